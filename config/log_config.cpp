#include "config/log_config.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace config::log_config {
namespace {

constexpr const char* PATTERN = "%Y-%m-%d %H:%M:%S.%e [%l] %n: %v";

// The sink every logger writes to; setup_logging attaches the real destinations to it.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& shared_sink() {
    static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

std::mutex& setup_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The status line below the console's records; empty when none is shown.
struct Status {
    std::mutex mutex;
    std::string text;
};
Status& status() {
    static Status s;
    return s;
}

// Clears the terminal line the cursor stands on.
constexpr const char* CLEAR_LINE = "\r\033[K";

// The console: records go to the coloured stderr sink, each printed above the status line, which is
// then drawn again below it.
class StatusConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    StatusConsoleSink() : inner_(std::make_shared<spdlog::sinks::stderr_color_sink_mt>()) {}
    void set_console_pattern(const std::string& pattern) { inner_->set_pattern(pattern); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::lock_guard lock(status().mutex);
        if (!status().text.empty()) std::fputs(CLEAR_LINE, stderr);
        inner_->log(msg);
        inner_->flush();
        if (!status().text.empty()) std::fputs(status().text.c_str(), stderr);
        std::fflush(stderr);
    }
    void flush_() override { inner_->flush(); }

  private:
    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> inner_;
};

}  // namespace

bool console_is_terminal() {
    const char* term = std::getenv("TERM");
    return ::isatty(::fileno(stderr)) == 1 && !(term && std::strcmp(term, "dumb") == 0);
}

void show_status(const std::string& text) {
    if (!console_is_terminal()) return;
    const std::lock_guard lock(status().mutex);
    status().text = text;
    std::fputs(CLEAR_LINE, stderr);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void end_status() {
    if (!console_is_terminal()) return;
    const std::lock_guard lock(status().mutex);
    if (status().text.empty()) return;
    status().text.clear();
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void setup_logging() {
    const std::lock_guard lock(setup_mutex());
    static bool done = false;
    if (done) return;

    auto console = std::make_shared<StatusConsoleSink>();
    console->set_level(spdlog::level::info);
    console->set_console_pattern(PATTERN);

    std::filesystem::create_directories(std::filesystem::path(LOG_FILE).parent_path());
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(LOG_FILE);
    file->set_level(spdlog::level::debug);
    file->set_pattern(PATTERN);

    shared_sink()->add_sink(console);
    shared_sink()->add_sink(file);
    done = true;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    const std::lock_guard lock(setup_mutex());
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
    logger->set_level(spdlog::level::debug);
    // Every record reaches the file at once, so a program that dies keeps its last lines.
    logger->flush_on(spdlog::level::debug);
    spdlog::register_logger(logger);
    return logger;
}

TaskTimer::TaskTimer(std::string task_name, std::shared_ptr<spdlog::logger> logger)
    : task_name_(std::move(task_name)),
      logger_(std::move(logger)),
      started_(std::chrono::steady_clock::now()),
      exceptions_at_start_(std::uncaught_exceptions()) {
    logger_->info("Started {}", task_name_);
}

TaskTimer::~TaskTimer() {
    try {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
        if (std::uncaught_exceptions() > exceptions_at_start_) {
            logger_->error("Failed {} after {:.2f} seconds", task_name_, took.count());
        } else {
            logger_->info("Finished {} in {:.2f} seconds", task_name_, took.count());
        }
    } catch (...) {
        // Logging must never turn a finished task into a failure.
    }
}

}  // namespace config::log_config
