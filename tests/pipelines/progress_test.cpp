// The console progress bar: its own line below the log lines on a terminal, nothing on a pipe.
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/log_config.hpp"
#include "pipelines/progress.hpp"

namespace {

// Runs body with stderr on the given descriptor, then puts stderr back.
template <class F>
void with_stderr_on(int fd, F&& body) {
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(fd, 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
}

void draw_bar_with_a_log_line() {
    config::log_config::setup_logging();
    pipelines::progress::ProgressBar bar("Processing chunks", 2);
    bar.update(1);
    config::log_config::get_logger("progress_test")->info("Chunk 1: done");
    bar.update(1);
    bar.close();
}

TEST(ProgressBar, OnATerminalLogLinesGoAboveTheBarsOwnLine) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    with_stderr_on(slave, draw_bar_with_a_log_line);
    ::close(slave);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(master);

    // The log line replaces the bar's line, ends with its own newline, and the bar is drawn below it.
    const size_t line = out.find("Chunk 1: done");
    ASSERT_NE(line, std::string::npos) << out;
    const size_t cleared = out.rfind("\r\033[K", line);
    ASSERT_NE(cleared, std::string::npos);
    EXPECT_EQ(out.find("Processing chunks", cleared), out.find("\r\n", line) + 2) << out;
    EXPECT_NE(out.find("Processing chunks:  50%"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "\r\n") << "the finished bar keeps its line";
}

TEST(ProgressBar, ElsewhereItPrintsNoBarCodes) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    with_stderr_on(::fileno(file), draw_bar_with_a_log_line);
    std::rewind(file);
    std::stringstream content;
    for (int c; (c = std::fgetc(file)) != EOF;) content << char(c);
    std::fclose(file);
    const std::string out = content.str();
    EXPECT_NE(out.find("Chunk 1: done"), std::string::npos) << out;
    EXPECT_EQ(out.find("Processing chunks"), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_EQ(out.find('\033'), std::string::npos) << out;
}

}  // namespace
