// Captured log records for the tests: the records of one named logger as "[level] message", kept
// whole and in arrival order while any number of threads log, and an assertion that expected lines
// appear in a given order with any other lines between them.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "config/log_config.hpp"

namespace logcapture {

// Attached to the logger on creation and detached on destruction; create it before the threads
// that log start, since a logger's list of sinks is not guarded.
class LogCapture {
  public:
    explicit LogCapture(const std::string& logger_name)
        : logger_(config::log_config::get_logger(logger_name)), sink_(std::make_shared<Sink>()) {
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }
    void clear() { sink_->clear(); }

  private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
      public:
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }
        void clear() {
            std::lock_guard lock(mutex_);
            lines_.clear();
        }

      protected:
        // Called with the sink's mutex held.
        void sink_it_(const spdlog::details::log_msg& msg) override {
            const auto level = spdlog::level::to_string_view(msg.level);
            lines_.push_back("[" + std::string(level.begin(), level.end()) + "] " +
                             std::string(msg.payload.begin(), msg.payload.end()));
        }
        void flush_() override {}

      private:
        std::vector<std::string> lines_;
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

// Passes when every expected line occurs in `lines` after the one matched before it. An expected
// line ending in "..." matches any line that starts with the text before the dots.
inline ::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& expected) {
    auto matches = [](const std::string& line, const std::string& want) {
        const bool prefix = want.size() >= 3 && want.compare(want.size() - 3, 3, "...") == 0;
        return prefix ? line.rfind(want.substr(0, want.size() - 3), 0) == 0 : line == want;
    };
    auto at = lines.begin();
    for (const auto& want : expected) {
        at = std::find_if(at, lines.end(), [&](const std::string& line) { return matches(line, want); });
        if (at == lines.end()) {
            auto failure = ::testing::AssertionFailure()
                           << "no line \"" << want << "\" after the lines matched before; got:";
            for (const auto& line : lines) failure << "\n  " << line;
            return failure;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace logcapture
