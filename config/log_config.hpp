// Logging of every program: one shared set of sinks (console and log file) that all named loggers
// write to, and the task runner that logs the start and duration of a step. It holds no settings of
// its own and never logs configuration values.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace config::log_config {

// Path of the log file, relative to the working directory.
inline constexpr const char* LOG_FILE = "logs/quorvane.log";

// Attaches the console (stderr, info and above) and the log file (debug and above) to the shared
// sinks. Safe to call any number of times and from any thread: later calls change nothing.
void setup_logging();

// A status line (a progress bar) kept below the console's log lines: drawn in place, and drawn again
// under every record that the console prints meanwhile. On a console that is not a terminal (a pipe,
// a file, CI) nothing of it is printed.
void show_status(const std::string& text);
// Leaves the last status line where it stands; later records are printed below it.
void end_status();
// Whether the console (stderr) is a terminal that takes the status line's control codes.
bool console_is_terminal();

// The logger of that name, created on first use. Every logger writes to the shared sinks, so records
// of loggers taken before setup_logging reach the log as well once it is set up.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Logs "Started <task>" on creation, and "Finished <task> in S seconds" when destroyed normally, or
// "Failed <task> after S seconds" at error when destroyed while an exception passes.
class TaskTimer {
  public:
    TaskTimer(std::string task_name, std::shared_ptr<spdlog::logger> logger);
    ~TaskTimer();
    TaskTimer(const TaskTimer&) = delete;
    TaskTimer& operator=(const TaskTimer&) = delete;

  private:
    std::string task_name_;
    std::shared_ptr<spdlog::logger> logger_;
    std::chrono::steady_clock::time_point started_;
    int exceptions_at_start_;
};

// Calls f(args...) and returns its result unchanged (void too); an exception passes through as it is.
template <class F, class... A>
decltype(auto) run_and_log(const std::string& task_name, const std::shared_ptr<spdlog::logger>& logger_obj, F&& f,
                           A&&... args) {
    TaskTimer timer(task_name, logger_obj);
    return std::invoke(std::forward<F>(f), std::forward<A>(args)...);
}

}  // namespace config::log_config
