#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "fsio/fsio.hpp"

namespace fs = std::filesystem;

namespace {

fs::path scratch_dir() {
    auto dir = fs::temp_directory_path() / ("fsio_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t entries(const fs::path& dir) { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }

mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 0;
}

}  // namespace

TEST(ReplaceFile, ReplacesWholeFileKeepsItsModeAndLeavesNoTemporary) {
    const auto dir = scratch_dir();
    const auto path = dir / "doc.json";
    fsio::replace_file(path, "a long first content\n");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    fsio::replace_file(path, "{}");
    EXPECT_EQ(slurp(path), "{}");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(dir), 1u);
}

TEST(ReplaceFile, NewFileFollowsTheUmaskWhichStaysUnchanged) {
    const auto dir = scratch_dir();
    const mode_t old = ::umask(027);
    fsio::replace_file(dir / "new.csv", "x\n");
    EXPECT_EQ(current_umask(), 027u);
    ::umask(old);
    EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "new.csv").permissions() & fs::perms::all), 0640u);
}

TEST(ReplaceFile, FailedReplaceLeavesTargetAndFolderAsTheyWere) {
    const auto dir = scratch_dir();
    // A folder in the target's place: the final rename fails after the content was written.
    fs::create_directories(dir / "target" / "inside");
    std::string message;
    try {
        fsio::replace_file(dir / "target", "new");
    } catch (const fsio::Error& e) {
        message = e.what();
    }
    EXPECT_NE(message.find((dir / "target").string()), std::string::npos) << message;
    EXPECT_NE(message.find("renaming"), std::string::npos) << message;
    EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
    EXPECT_EQ(entries(dir), 1u);
    EXPECT_THROW(fsio::replace_file(dir / "absent" / "x.csv", "x"), fsio::Error);
}

TEST(ReplaceFile, ConcurrentWritersEachLeaveAWholeFile) {
    const auto dir = scratch_dir();
    const auto path = dir / "shared.csv";
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) fsio::replace_file(path, std::string(1000, char('a' + t)));
        });
    for (auto& w : writers) w.join();
    const std::string content = slurp(path);
    ASSERT_EQ(content.size(), 1000u);
    EXPECT_EQ(content, std::string(1000, content[0]));
    EXPECT_EQ(entries(dir), 1u);
}
