// in_test_cluster (scripts/lib/setup.sh) with a stand-in pg_virtualenv first on PATH, whose first
// starts fail before the command runs, as a cluster that lost its port to another one does: a cluster
// that did not start is created again, up to five times, while the command runs once whatever it
// returns, so that a failing test run is never hidden behind a later pass.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/filebytes.hpp"
#include "support/pgtest.hpp"

namespace fs = std::filesystem;

namespace {

// Stands in for pg_virtualenv: counts its starts, fails the first $FAILED_STARTS of them, and runs the
// command after its options in the others.
const char* const STAND_IN = R"sh(#!/bin/sh
echo start >> "$COUNTS/starts"
[ "$(wc -l < "$COUNTS/starts")" -le "$FAILED_STARTS" ] && exit 1
while getopts 'tv:' option;
do :; done
shift $((OPTIND - 1))
exec "$@"
)sh";

// in_test_cluster running a command that counts its runs and exits with $COMMAND_STATUS.
const char* const DRIVER = R"sh(. "$SETUP"
in_test_cluster sh -c 'echo run >> "$COUNTS/runs"; exit "$COMMAND_STATUS"'
)sh";

// Lines in a count file: none when it does not exist.
long count(const fs::path& file) {
    const std::string text = fs::exists(file) ? filebytes::read_bytes(file) : "";
    return long(std::count(text.begin(), text.end(), '\n'));
}

TEST(InTestCluster, RetriesOnlyAClusterThatDidNotStart) {
    struct Case {
        int failed_starts;   // of the cluster
        int command_status;  // of the command run in it
        long starts, runs;   // expected
        int status;          // of in_test_cluster
    };
    const Case cases[] = {
        {0, 0, 1, 1, 0},  // started, passed
        {0, 3, 1, 1, 3},  // started, failed: run once, its status kept
        {1, 3, 2, 1, 3},  // started again, failed: not run again until a run passes
        {1, 0, 2, 1, 0},  // started again, passed
        {4, 0, 5, 1, 0},  // started on the last try
        {9, 0, 5, 0, 1},  // never started: five tries, pg_virtualenv's status
    };
    const fs::path dir = fs::temp_directory_path() / ("in_test_cluster_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin/pg_virtualenv") << STAND_IN;
    fs::permissions(dir / "bin/pg_virtualenv", fs::perms::owner_all);
    std::ofstream(dir / "driver.sh") << DRIVER;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.failed_starts << " failed starts, command status " << c.command_status);
        const fs::path counts = dir / "counts";
        fs::remove_all(counts);
        fs::create_directories(counts);
        const std::string command = "PATH='" + (dir / "bin").string() + "':\"$PATH\" COUNTS='" + counts.string() +
                                    "' FAILED_STARTS=" + std::to_string(c.failed_starts) +
                                    " COMMAND_STATUS=" + std::to_string(c.command_status) + " SETUP='" +
                                    pgtest::repo_path("scripts/lib/setup.sh") + "' bash '" +
                                    (dir / "driver.sh").string() + "' 2>/dev/null";
        const int raw = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(raw)) << command;
        EXPECT_EQ(WEXITSTATUS(raw), c.status);
        EXPECT_EQ(count(counts / "starts"), c.starts);
        EXPECT_EQ(count(counts / "runs"), c.runs);
    }
    fs::remove_all(dir);
}

}  // namespace
