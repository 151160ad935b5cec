// Captures the records of one named logger as "[level] message", for tests that check what a
// program logged.
#pragma once

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include "config/log_config.hpp"

namespace logcapture {

class LogCapture {
  public:
    explicit LogCapture(const std::string& logger_name) : logger_(config::log_config::get_logger(logger_name)) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Records end with a record separator, since an error text may span several lines.
        sink_->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("[%l] %v", spdlog::pattern_time_type::local, "\x1e"));
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line, '\x1e');) out.push_back(line);
        return out;
    }
    void clear() { out_.str(""); }

  private:
    std::shared_ptr<spdlog::logger> logger_;
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace logcapture
