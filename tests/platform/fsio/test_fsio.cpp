/*
 * Tests fsio::replace_file. It must replace a file's whole content while keeping its mode, owner
 * and group, and write through chains of relative and absolute symbolic links while leaving them
 * as links. It must create a link's missing target, give new files the umask's mode, leave the
 * target and folder untouched when the final rename fails, and leave a whole file under concurrent
 * writers. Each test works in its own scratch folder and then counts that folder's entries to show
 * that no temporary file remains. The ownership test runs only as root.
 */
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

// The name uses the process id and the current test's name, so tests and parallel runs never share
// a folder. The folder is emptied first so leftovers from an earlier run cannot change the entry
// counts.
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

// Counts only the folder's direct entries, not what lies inside subfolders.
size_t entries(const fs::path& dir) { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }

// Reads the umask from /proc/self/status, because umask() can only report it by changing it. The
// value after "Umask:" is octal. Returns 0 if that line is not found.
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
    // A long first content followed by a short second one shows the file is replaced, not
    // overwritten in place with the old tail left behind.
    fsio::replace_file(path, "a long first content\n");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    fsio::replace_file(path, "{}");
    EXPECT_EQ(slurp(path), "{}");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // One entry only: no temporary file is left beside the target.
    EXPECT_EQ(entries(dir), 1u);
}

// Run as root (as the nightly jobs may be): the rewritten file keeps an owner and group that are
// not the process's, also when it is reached through symbolic links, which stay links.
TEST(ReplaceFile, KeepsOwnerAndGroupAndWritesThroughSymbolicLinks) {
    // Giving the target to another owner needs root, so the test skips otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    const auto dir = scratch_dir();
    fs::create_directories(dir / "real" / "deep");
    fs::create_directories(dir / "links");
    struct Case {
        std::string what;
        fs::path written, target;
        std::vector<std::pair<fs::path, fs::path>> links;  // link, what it names
    } cases[] = {
        {"plain file", dir / "real" / "plain.json", dir / "real" / "plain.json", {}},
        {"relative link", dir / "links" / "rel.json", dir / "real" / "rel.json", {{dir / "links" / "rel.json", "../real/rel.json"}}},
        {"absolute link to a link",
         dir / "links" / "chain.json",
         dir / "real" / "deep" / "chain.json",
         {{dir / "links" / "chain.json", dir / "real" / "hop.json"}, {dir / "real" / "hop.json", "deep/chain.json"}}},
    };
    for (const auto& c : cases) {
        std::ofstream(c.target) << "old content";
        // Gives the target an owner and group that are not the process's, so kept ownership can be
        // seen after the rewrite.
        ASSERT_EQ(::chown(c.target.c_str(), 12345, 12345), 0) << c.what;
        fs::permissions(c.target, fs::perms::owner_read | fs::perms::owner_write);
        // Links are made after the target. In the chain case the absolute link leads to hop.json,
        // whose relative text resolves from hop's own folder into deep.
        for (const auto& [link, names] : c.links) fs::create_symlink(names, link);

        // The write goes through the first link, or to the file itself in the plain case.
        fsio::replace_file(c.written, "new");
        EXPECT_EQ(slurp(c.target), "new") << c.what;
        struct stat st {};
        ASSERT_EQ(::stat(c.target.c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_uid, 12345u) << c.what;
        EXPECT_EQ(st.st_gid, 12345u) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
        for (const auto& [link, names] : c.links) {
            EXPECT_TRUE(fs::is_symlink(link)) << c.what;
            // The link must keep its exact original text, relative or absolute, not be replaced by
            // a regular file.
            EXPECT_EQ(fs::read_symlink(link), names) << c.what;
        }
    }
    // No temporary file is left in any of the folders.
    EXPECT_EQ(entries(dir / "real"), 4u);  // plain, rel, hop and deep
    EXPECT_EQ(entries(dir / "real" / "deep"), 1u);
    EXPECT_EQ(entries(dir / "links"), 2u);
}

TEST(ReplaceFile, LinkToAMissingFileCreatesThatFile) {
    const auto dir = scratch_dir();
    // A relative link whose target does not exist yet.
    fs::create_symlink("target.csv", dir / "link.csv");
    fsio::replace_file(dir / "link.csv", "x\n");
    EXPECT_TRUE(fs::is_symlink(dir / "link.csv"));
    EXPECT_EQ(slurp(dir / "target.csv"), "x\n");
    // The folder holds only the link and its new target.
    EXPECT_EQ(entries(dir), 2u);
}

TEST(ReplaceFile, NewFileFollowsTheUmaskWhichStaysUnchanged) {
    const auto dir = scratch_dir();
    // With umask 027 the new file is expected at 0640: 0666 less group write and every bit for
    // others.
    const mode_t old = ::umask(027);
    fsio::replace_file(dir / "new.csv", "x\n");
    // replace_file must leave the process umask as it found it.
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
    // The message must name the target path and the renaming step that failed.
    EXPECT_NE(message.find((dir / "target").string()), std::string::npos) << message;
    EXPECT_NE(message.find("renaming"), std::string::npos) << message;
    EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
    // Only the target folder remains, so the temporary written before the failed rename was
    // removed.
    EXPECT_EQ(entries(dir), 1u);
    // A missing parent folder fails with fsio::Error instead of creating the folder.
    EXPECT_THROW(fsio::replace_file(dir / "absent" / "x.csv", "x"), fsio::Error);
}

TEST(ReplaceFile, ConcurrentWritersEachLeaveAWholeFile) {
    const auto dir = scratch_dir();
    const auto path = dir / "shared.csv";
    std::vector<std::thread> writers;
    // Four threads each write 1000 copies of their own letter, 50 times. Whichever write lands
    // last, the file must hold a single letter throughout and be exactly 1000 bytes long.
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
