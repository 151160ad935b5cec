// Moving EndDate one day on: the rewritten form against golden files, calendar roll-overs, the
// strict date form, files left byte for byte as they were whenever nothing may be written, and the
// program's own output and exit status.
#include "pipelines/enddate.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "jsonio/jsonio.hpp"
#include "support/filebytes.hpp"

namespace {

namespace fs = std::filesystem;
using filebytes::read_bytes;
using pipelines::enddate::advance_end_date;
using pipelines::enddate::next_day;

// Binary mode writes the bytes with no newline translation, and the temporary stream is closed at
// the end of the statement, so the file is complete when this returns.
void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Masking with perms::all keeps only the owner, group and other read/write/execute bits, so set-id
// and sticky bits never affect a comparison.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

const fs::perms OWNER_ONLY = fs::perms::owner_read | fs::perms::owner_write;

// A fresh folder per test holding config/schema-base.json, as the repository root does.
class EndDateFile : public ::testing::Test {
  protected:
    // The folder is named after the running test, so no two tests share a configuration file.
    void SetUp() override {
        root = filebytes::fresh_folder(
            std::string("enddate_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(), "config");
        config = root / "config" / "schema-base.json";
    }
    void TearDown() override { fs::remove_all(root); }

    // Permissions are set after writing, so the file ends with exactly `mode` whatever the process
    // umask would have given.
    void write_config(const std::string& bytes, fs::perms mode = OWNER_ONLY) {
        write_bytes(config, bytes);
        fs::permissions(config, mode);
    }
    // A count of one means only the configuration is there: no temporary or backup file was left
    // beside it.
    std::size_t files_in_config_folder() const {
        return std::distance(fs::directory_iterator(root / "config"), fs::directory_iterator());
    }
    // Expects advance_end_date to fail and to leave the file exactly as it was.
    void expect_refused_untouched(const std::string& bytes) {
        write_config(bytes);
        EXPECT_THROW(advance_end_date(config.string()), std::exception) << bytes;
        EXPECT_EQ(read_bytes(config), bytes);
        EXPECT_EQ(mode_of(config), OWNER_ONLY);
        EXPECT_EQ(files_in_config_folder(), 1u);
    }

    fs::path root, config;
};

TEST_F(EndDateFile, RewritesTheWholeDocumentInTheWrittenForm) {
    const fs::path golden = fs::path(QUORVANE_ROOT) / "tests/pipelines/golden";
    write_config(read_bytes(golden / "schema-hand-written.json"));
    ASSERT_TRUE(advance_end_date(config.string()));
    EXPECT_EQ(read_bytes(config), read_bytes(golden / "schema-rewritten.json"));
    EXPECT_EQ(mode_of(config), OWNER_ONLY);  // the file holds passwords
    EXPECT_EQ(files_in_config_folder(), 1u);

    // Read back, every value is the one the hand-written file held, bar EndDate.
    jsonio::Json expected = jsonio::read_file((golden / "schema-hand-written.json").string());
    // Only EndDate may differ after the rewrite; comparing dumps of the parsed documents checks
    // values and ignores layout.
    expected["EndDate"] = "2024-02-29";
    EXPECT_EQ(jsonio::dump(jsonio::read_file(config.string())), jsonio::dump(expected));

    // A second call reads the rewritten form back, so the program must accept its own output; here
    // it steps past the leap day.
    ASSERT_TRUE(advance_end_date(config.string()));  // a second run moves it once more
    EXPECT_EQ(jsonio::read_file(config.string())["EndDate"], "2024-03-01");
}

// 2000 is a leap year because it is divisible by 400, and 1900 is not because it is divisible by
// 100 only; one-digit months and days are padded on output, and any time of day is dropped.
TEST(NextDay, RollsOverMonthsYearsAndLeapDays) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2024-02-28", "2024-02-29"},
        {"2024-02-29", "2024-03-01"},
        {"2023-02-28", "2023-03-01"},
        {"2023-12-31", "2024-01-01"},
        {"2024-04-30", "2024-05-01"},
        {"2000-02-28", "2000-02-29"},
        {"1900-02-28", "1900-03-01"},
        {"2024-3-5", "2024-03-06"},
        {"2024-05-01 18:30", "2024-05-02"},
        {"2024-05-01 23:59:59", "2024-05-02"},
        {"2024-05-01T00:00:00.123456", "2024-05-02"},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(next_day(given), expected) << given;
}

// The date must be the whole text, with a four-digit year and a real calendar day; a time needs
// hours and two-digit minutes within range, and a fraction needs at least one digit.
TEST(NextDay, RefusesEveryOtherForm) {
    for (const std::string text : {"03/04/2024",
                                   "04.03.2024",
                                   "2024/03/04",
                                   "20240304",
                                   "24-03-04",
                                   "2024-02-30",
                                   "2023-02-29",
                                   "2024-13-01",
                                   "2024-00-10",
                                   "2024-01-00",
                                   " 2024-01-01",
                                   "2024-01-01 ",
                                   "2024-01-01x",
                                   "2024-01-01 25:00",
                                   "2024-01-01 18",
                                   "2024-01-01 18:5",
                                   "2024-01-01 18:30:60",
                                   "2024-01-01 18:30:00.",
                                   "2024-001-01",
                                   "May 1, 2024",
                                   ""}) {
        // Each form must fail with std::invalid_argument specifically, not just any exception.
        EXPECT_THROW(next_day(text), std::invalid_argument) << text;
    }
}

// Each value counts as EndDate not being set: the call returns false and writes nothing, so even
// the group-read bit is kept.
TEST_F(EndDateFile, EndDateNotSetLeavesTheFileByteForByte) {
    for (const std::string value : {"\"\"", "null", "false", "0", "[]", "{}"}) {
        const std::string bytes =
            "{\n    \"EndDate\": " + value + ",\n    \"Big\": 123456789012345678901234567890\n}\n";
        write_config(bytes, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_FALSE(advance_end_date(config.string())) << value;
        EXPECT_EQ(read_bytes(config), bytes);
        EXPECT_EQ(mode_of(config), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
}

// The refused documents include a bad date form, a non-string date, invalid UTF-8, a byte-order
// mark, a missing EndDate, a non-object root and truncated JSON.
TEST_F(EndDateFile, BadDocumentsAreRefusedWithoutWriting) {
    for (const std::string& bytes : {
             std::string("{\"EndDate\": \"03/04/2024\"}"),
             std::string("{\"EndDate\": \"2024-02-30\"}"),
             std::string("{\"EndDate\": 20240304}"),
             std::string("{\"EndDate\": true}"),
             std::string("{\"EndDate\": \"2024-01-01\", \"Note\": \"caf\xE9\"}"),       // Latin-1, not UTF-8
             std::string("{\"EndDate\": \"2024-01-01\", \"Note\": \"\xED\xA0\x80\"}"),  // an encoded surrogate
             std::string("{\"EndDate\": \"2024-01-01\", \"Note\": \"\xC0\xAF\"}"),      // an overlong form
             std::string("\xEF\xBB\xBF{\"EndDate\": \"2024-01-01\"}"),
             std::string("{\"SegmentColumn\": \"Material\"}"),
             std::string("[\"2024-01-01\"]"),
             std::string("{\"EndDate\": \"2024-01-01\""),
         }) {
        expect_refused_untouched(bytes);
    }
    // A missing file must fail without the call creating one.
    fs::remove(config);
    EXPECT_THROW(advance_end_date(config.string()), std::exception);
    EXPECT_FALSE(fs::exists(config));
}

// A file-size limit makes writing the replacement fail (permissions would not stop root).
TEST_F(EndDateFile, FailedWriteKeepsBytesAndMode) {
    // The 200-byte padding makes the rewritten file larger than the 64-byte limit set below.
    const std::string bytes =
        "{\n    \"EndDate\": \"2024-12-31\",\n    \"Padding\": \"" + std::string(200, 'x') + "\"\n}";
    write_config(bytes);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the test
    // process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, so the saved value can be restored below without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(advance_end_date(config.string()), std::exception);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(read_bytes(config), bytes);
    EXPECT_EQ(mode_of(config), OWNER_ONLY);
    EXPECT_EQ(files_in_config_folder(), 1u);  // no temporary file left behind
}

// Started by root (from root's crontab), on a configuration that is a link to the service account's
// file: the link stays, and the file keeps its owner, group and mode, so the account still reads it.
TEST_F(EndDateFile, ConfigurationReachedThroughALinkKeepsItsOwnerAndTheLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    const fs::path real = root / "deployed.json";
    write_bytes(real, "{\"EndDate\": \"2024-02-28\"}");
    // The file gets an owner other than root, so keeping ownership means the rewrite did not leave
    // a root-owned replacement.
    ASSERT_EQ(::chown(real.c_str(), 12345, 12345), 0);
    fs::permissions(real, OWNER_ONLY);
    // The link target is relative to the config folder, so it resolves to root/deployed.json.
    fs::create_symlink("../deployed.json", config);

    ASSERT_TRUE(advance_end_date(config.string()));
    EXPECT_TRUE(fs::is_symlink(config));
    // Rewritten output uses two-space indentation and ends without a newline.
    EXPECT_EQ(read_bytes(real), "{\n  \"EndDate\": \"2024-02-29\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 12345u);
    EXPECT_EQ(mode_of(real), OWNER_ONLY);
}

// The program itself, run from a folder laid out like the repository root.
TEST_F(EndDateFile, ProgramPrintsOnlyWhenEndDateIsNotSet) {
    const auto run = [&] {
        // The program is started from inside root, and both paths are single-quoted for the shell;
        // stdout and stderr go to separate files there.
        const std::string command = "cd '" + root.string() + "' && '" + CUTOFF_BUMP + "' >out.txt 2>err.txt";
        const int status = std::system(command.c_str());
        // A run killed by a signal reports -1, so it never passes for a normal exit status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    write_config("{\"EndDate\": \"\"}");
    EXPECT_EQ(run(), 0);
    // The notice goes to stdout, the exit status stays 0 and the file is left untouched.
    EXPECT_EQ(read_bytes(root / "out.txt"), "EndDate wasn't used\n");
    EXPECT_EQ(read_bytes(config), "{\"EndDate\": \"\"}");

    write_config("{\"EndDate\": \"2023-12-31\"}");
    EXPECT_EQ(run(), 0);
    // A successful advance prints nothing.
    EXPECT_EQ(read_bytes(root / "out.txt"), "");
    EXPECT_EQ(read_bytes(config), "{\n  \"EndDate\": \"2024-01-01\"\n}");

    write_config("{\"EndDate\": \"31/12/2023\"}");
    // A bad form fails with stdout empty, the offending text named on stderr, and the file
    // unchanged.
    EXPECT_NE(run(), 0);
    EXPECT_EQ(read_bytes(root / "out.txt"), "");
    EXPECT_NE(read_bytes(root / "err.txt").find("31/12/2023"), std::string::npos);
    EXPECT_EQ(read_bytes(config), "{\"EndDate\": \"31/12/2023\"}");

    fs::remove(config);
    // A missing configuration must also give a non-zero status.
    EXPECT_NE(run(), 0);
}

}  // namespace
