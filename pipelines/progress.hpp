// Progress of the synchronisation programs: the console bar (chunks done of the expected total, the
// rate and the estimated time left; the console's status line, below its log lines, on a terminal
// only) and the closing lines of a run's log.
// Reads and writes no database.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <spdlog/logger.h>

namespace pipelines::progress {

class ProgressBar {
  public:
    // A total of 0 (unknown or empty) still counts and shows the steps taken.
    ProgressBar(std::string description, std::int64_t total);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(std::int64_t steps = 1);
    // Ends the bar's line; later calls change nothing.
    void close();

  private:
    void draw() const;

    std::string description_;
    std::int64_t total_;
    std::int64_t done_ = 0;
    std::chrono::steady_clock::time_point started_;
    bool closed_ = false;
};

// Wall-clock seconds since the epoch.
double wall_seconds();

// "<pipeline> completed in S seconds.", then "No new data to upload." or the average rate.
void log_closing(spdlog::logger& log, const std::string& pipeline, double started, std::int64_t total);

}  // namespace pipelines::progress
