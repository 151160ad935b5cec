// Console progress bar of the synchronisation programs: a description, chunks done of the expected
// total, the rate and the estimated time left, redrawn in place on stderr. Writes nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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

}  // namespace pipelines::progress
