/*
 * Draws the console progress bar and writes the closing lines of a run's log. A ProgressBar starts
 * its steady clock when built and redraws its whole status line through show_status at
 * construction and after every update, working out the percentage, rate and time left from that
 * clock. close ends the status line through end_status once, and the destructor calls close, so a
 * bar that goes out of scope still ends its line. wall_seconds and log_closing work as a pair: the
 * start taken from the first is passed back to the second, which logs the duration and the average
 * rate.
 */
#include "pipelines/progress.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/log_config.hpp"

namespace pipelines::progress {
namespace {

std::string clock_text(double seconds) {
    // Adding 0.5 before truncating rounds to the nearest second: 59.6 s becomes 60 and shows
    // "01:00", while 3725 s shows "1:02:05" with the hour unpadded.
    auto s = static_cast<std::int64_t>(seconds + 0.5);
    return s >= 3600 ? fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60)
                     : fmt::format("{:02}:{:02}", s / 60, s % 60);
}

}  // namespace

ProgressBar::ProgressBar(std::string description, std::int64_t total)
    : description_(std::move(description)),
      total_(std::max<std::int64_t>(0, total)),
      started_(std::chrono::steady_clock::now()) {
    draw();
}

ProgressBar::~ProgressBar() { close(); }

void ProgressBar::update(std::int64_t steps) {
    // Steps after close are ignored, so a closed bar never writes its line again.
    if (closed_) return;
    done_ += steps;
    draw();
}

void ProgressBar::close() {
    if (closed_) return;
    closed_ = true;
    config::log_config::end_status();
}

void ProgressBar::draw() const {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const double rate = elapsed > 0 ? double(done_) / elapsed : 0.0;
    std::string line;
    if (total_ > 0) {
        // Capping at the total keeps the bar within its 30 columns: 15 of 40 done fills int(15 /
        // 40 * 30) = 11 columns and shows 38%, and 50 of 40 fills all 30.
        const std::int64_t shown = std::min(done_, total_);
        const int width = 30;
        const int filled = int(double(shown) / double(total_) * width);
        const double left = rate > 0 ? double(std::max<std::int64_t>(0, total_ - done_)) / rate : 0.0;
        // The time left shows "?" until a rate is known, unless the count has already reached the
        // total.
        line = fmt::format("{}: {:3.0f}%|{}{}| {}/{} [{}<{}, {:.2f} chunks/s]", description_,
                           100.0 * double(shown) / double(total_), std::string(size_t(filled), '#'),
                           std::string(size_t(width - filled), ' '), done_, total_, clock_text(elapsed),
                           rate > 0 || done_ >= total_ ? clock_text(left) : "?", rate);
    } else {
        line = fmt::format("{}: {} [{}, {:.2f} chunks/s]", description_, done_, clock_text(elapsed), rate);
    }
    config::log_config::show_status(line);
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void log_closing(spdlog::logger& log, const std::string& pipeline, double started, std::int64_t total) {
    const double duration = wall_seconds() - started;
    log.info("{} completed in {:.2f} seconds.", pipeline, duration);
    // A zero total logs the no-data line in place of a rate.
    if (total == 0) {
        log.info("No new data to upload.");
    } else {
        log.info("Average processing rate: {:.2f} records/second", duration > 0 ? double(total) / duration : 0.0);
    }
}

}  // namespace pipelines::progress
