/*
 * Tests the logging set-up: repeated calls to setup_logging, the logger registry, the log capture
 * under concurrent writers and the run_and_log wrapper. Records are checked by counting texts in
 * the shared log file, so each test gives its records texts that no earlier run can have written.
 * A capture collects the lines of one logger name, and in_order checks that the given lines occur
 * among them in that order.
 */
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "config/log_config.hpp"
#include "support/logcapture.hpp"

namespace {

namespace lc = config::log_config;

// Counts the occurrences of needle in the whole log file, resuming one character after each match.
std::size_t count_in_log(const std::string& needle) {
    std::ifstream in(lc::LOG_FILE);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    std::size_t count = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++count;
    return count;
}

// The log file outlives the test, so every record carries a text of its own.
std::string unique_text(const std::string& stem) {
    // The process id and the clock ticks make the text differ between runs and tests.
    return stem + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

TEST(Logging, RepeatedSetupWritesEachRecordOnceFromEveryLogger) {
    // A module logger taken before the set-up reaches the log as well.
    auto early = lc::get_logger("db.upload");
    lc::setup_logging();
    // A second set-up must not add a second output, or each record would appear twice.
    lc::setup_logging();
    auto program = lc::get_logger("runcore");
    // The same name gives back the same logger object.
    EXPECT_EQ(lc::get_logger("runcore"), program);

    const std::string debug_line = unique_text("debug record");
    const std::string info_line = unique_text("info record");
    early->debug(debug_line);
    program->info(info_line);
    // A set-up after the records were written must not repeat them.
    lc::setup_logging();

    // The debug record of the early logger reaches the file, exactly once.
    EXPECT_EQ(count_in_log("[debug] db.upload: " + debug_line), 1U);
    EXPECT_EQ(count_in_log("[info] runcore: " + info_line), 1U);
}

TEST(Logging, CaptureKeepsRecordsOfConcurrentLoggersWholeAndInOrder) {
    constexpr int kThreads = 4, kRecords = 500;
    logcapture::LogCapture capture("capture.concurrent");
    {
        // The jthreads join when this block ends, so every record is written before the capture is
        // read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                auto logger = lc::get_logger("capture.concurrent");
                for (int k = 0; k < kRecords; ++k) logger->info("thread {} record {}", t, k);
            });
    }
    const auto lines = capture.lines();
    // 4 threads times 500 records gives 2000 lines, none lost or split.
    ASSERT_EQ(lines.size(), size_t(kThreads * kRecords));
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string> own;
        for (int k = 0; k < kRecords; ++k)
            own.push_back("[info] thread " + std::to_string(t) + " record " + std::to_string(k));
        // Each thread's own records keep their order, however the threads interleave.
        EXPECT_TRUE(logcapture::in_order(lines, own)) << "thread " << t;
    }
    // The check fails when two lines are asked for in the reverse of their order.
    EXPECT_FALSE(logcapture::in_order(lines, {"[info] thread 0 record 1", "[info] thread 0 record 0"}));
    EXPECT_TRUE(logcapture::in_order(lines, {"[info] thread 1 record 4...", "[info] thread 1 record 5..."}));
}

TEST(RunAndLog, ReturnsResultAndLogsTheTask) {
    lc::setup_logging();
    auto logger = lc::get_logger("forecast.enrichment");
    const std::string task = unique_text("adding numbers");
    // The wrapped function's result, 2 + 3 = 5, comes back through the wrapper.
    EXPECT_EQ(lc::run_and_log(
                  task, logger, [](int a, int b) { return a + b; }, 2, 3),
              5);
    // One start line and one finish line name the task.
    EXPECT_EQ(count_in_log("Started " + task), 1U);
    EXPECT_EQ(count_in_log("Finished " + task + " in "), 1U);

    // Arguments pass unchanged, also by reference, and a move-only result comes back.
    int calls = 0;
    // calls is passed by reference, so the lambda's increment reaches it.
    lc::run_and_log(
        "void task", logger, [](int& n) { ++n; }, calls);
    EXPECT_EQ(calls, 1);
    auto owned = lc::run_and_log("make", logger, [] { return std::make_unique<int>(7); });
    EXPECT_EQ(*owned, 7);
}

TEST(RunAndLog, ErrorPassesThroughWithItsType) {
    lc::setup_logging();
    auto logger = lc::get_logger("runcore");
    struct TaskError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const std::string task = unique_text("failing task");
    try {
        // The thrown TaskError must reach the caller as itself, with its own type.
        lc::run_and_log(task, logger, []() -> int { throw TaskError("boom"); });
        FAIL() << "no error";
    } catch (const TaskError& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    // The failure is logged at error level under the logger's name, and no finish line is written.
    EXPECT_EQ(count_in_log("[error] runcore: Failed " + task), 1U);
    EXPECT_EQ(count_in_log("Finished " + task), 0U);
}

}  // namespace
