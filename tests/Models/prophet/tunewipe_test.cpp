// Emptying the model-parameter store against a real database: the function with the flag set and
// not set, and the program run from a folder laid out like the repository root, including a store
// without the table.
#include "Models/prophet/tunewipe.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/filebytes.hpp"
#include "support/logcapture.hpp"
#include "support/pgtest.hpp"

namespace {

namespace fs = std::filesystem;
using filebytes::read_bytes;
using jsonio::Json;
using Models::prophet::tunewipe::clean_model_parameters;

// The two info lines the module writes; the tests match them whole in the captured log and as
// parts of the program's standard error.
const std::string DELETED = "Deleted all stored model parameters.";
const std::string SKIPPED = "Skipped cleaning model parameters as configured in the configuration file.";

// A fresh store holding model_parameters with two rows, or no such table at all.
sqlkit::ConnSettings store_with_parameters(bool with_table) {
    // The test's name keeps each test's database apart from the others'.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto db = pgtest::fresh_database(std::string("tunewipe_") + info->name());
    if (with_table) {
        // Without the table the store is left empty, which the missing-table cases need.
        pgtest::run_sql_file(db, "sql/model_parameters.sql");
        // Two rows, so a skipping call leaves 2 and an emptying call leaves 0.
        sqlkit::exec(*sqlkit::Engine::create(db),
                     "INSERT INTO model_parameters VALUES ('a', '{\"x\": 1}'), ('b', '{\"y\": [2.5]}')");
    }
    return db;
}

std::size_t stored_rows(const sqlkit::ConnSettings& db) {
    // Counts rows by fetching one column per row; it needs the table, so callers only ask when the
    // table exists.
    return sqlkit::exec(*sqlkit::Engine::create(db), "SELECT 1 FROM model_parameters").size();
}

TEST(CleanModelParameters, FlagDecidesWhetherEveryRowGoes) {
    const auto db = store_with_parameters(true);
    struct Case {
        Json flag;
        std::size_t rows_left;
        std::string line;
    };
    // Only the flag's truth decides: false and 0 skip, while the text "false" is not empty and so
    // empties the table.
    const std::vector<Case> cases = {
        {false, 2, SKIPPED},   {0, 2, SKIPPED},    {"", 2, SKIPPED},
        {"false", 0, DELETED}, {true, 0, DELETED}, {true, 0, DELETED},  // an empty table is emptied all the same
    };
    for (const auto& c : cases) {
        // A fresh engine per case, so opened() counts only the connections of this one call.
        const auto engine = sqlkit::Engine::create(db);
        // Captured per case, so each case sees exactly its own single line.
        logcapture::LogCapture log(Models::prophet::tunewipe::LOGGER_NAME);
        clean_model_parameters(Json{{"CleanModelParameters", c.flag}}, *engine);
        EXPECT_EQ(stored_rows(db), c.rows_left) << c.flag;
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[info] " + c.line}) << c.flag;
        if (c.line == SKIPPED) {
            // Skipping is decided from the configuration alone, before any connection is made.
            EXPECT_EQ(engine->opened(), 0u) << "no connection when skipping";
        }
    }
}

TEST(CleanModelParameters, MissingFlagOrTableThrowsWithoutSuccessLine) {
    const auto db = store_with_parameters(false);
    const auto engine = sqlkit::Engine::create(db);
    logcapture::LogCapture log(Models::prophet::tunewipe::LOGGER_NAME);
    // A missing flag is a key error, raised before any connection is opened.
    EXPECT_THROW(clean_model_parameters(Json::object(), *engine), jsonio::KeyError);
    EXPECT_EQ(engine->opened(), 0u);
    // This store has no table, so the delete itself fails; the test only asks that something is
    // thrown.
    EXPECT_ANY_THROW(clean_model_parameters(Json{{"CleanModelParameters", true}}, *engine));
    // Neither failure may write the deleted or skipped line, nor any other line on this logger.
    EXPECT_TRUE(log.lines().empty());
}

// The program in a folder of its own whose config/schema-base.json reaches the test database.
class TunewipeProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own folder with a config subfolder, named after the test.
        root = filebytes::fresh_folder(
            std::string("tunewipe_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(), "config");
    }
    void TearDown() override { fs::remove_all(root); }

    // Exit status of one run; its standard error is kept in `log`.
    int run(const sqlkit::ConnSettings& db, const Json& flag) {
        // Each of the four connection sets the program reads, one per key prefix, points at the
        // same test database.
        Json connections = Json::object();
        const Json settings = pgtest::settings_json(db);
        for (const std::string prefix : {"LOGS_", "", "UPLOAD_", "SOURCE_"}) {
            connections[prefix + "DB_USERNAME"] = settings["username"];
            connections[prefix + "DB_PASSWORD"] = settings["password"];
            connections[prefix + "DB_HOST"] = settings["host"];
            connections[prefix + "DB_PORT"] = settings["port"];
            connections[prefix + "DB_NAME"] = settings["database"];
        }
        // Written again before each run, so one folder serves every case of the test.
        std::ofstream(root / "config" / "schema-base.json")
            << Json{{"DBConnectionConfig", connections}, {"CleanModelParameters", flag}}.dump(2);
        // The program runs with the folder as its working directory so that
        // config/schema-base.json is found; standard output is dropped and standard error goes to
        // err.txt.
        const std::string command = "cd '" + root.string() + "' && '" + TUNEWIPE + "' >/dev/null 2>err.txt";
        const int status = std::system(command.c_str());
        log = read_bytes(root / "err.txt");
        // A run ended by a signal reports -1, which fails the success check of every case.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path root;
    std::string log;
};

TEST_F(TunewipeProgram, EmptiesKeepsOrFails) {
    struct Case {
        bool with_table;
        Json flag;
        bool succeeds;
        std::size_t rows_left;
        std::string module_line;  // empty: neither module line
    };
    const std::vector<Case> cases = {
        {true, true, true, 0, DELETED},
        {true, false, true, 2, SKIPPED},
        {false, true, false, 0, ""},
    };
    for (const auto& c : cases) {
        // A fresh database per case; the third case has no table.
        const auto db = store_with_parameters(c.with_table);
        const int status = run(db, c.flag);
        EXPECT_EQ(status == 0, c.succeeds) << log;
        if (c.with_table) {
            EXPECT_EQ(stored_rows(db), c.rows_left);
        }
        // The start line appears on every run, the failing one included.
        EXPECT_NE(log.find("clean_model_parameters: Starting the clean_model_parameters process."), std::string::npos)
            << log;
        for (const std::string& line : {DELETED, SKIPPED}) {
            // Exactly the expected module line appears and the other one does not; where no module
            // line is expected, neither appears.
            EXPECT_EQ(log.find(line) != std::string::npos, line == c.module_line) << line << "\n" << log;
        }
        if (!c.module_line.empty()) {
            // The module line carries the module's logger name as its prefix.
            EXPECT_NE(log.find(std::string(Models::prophet::tunewipe::LOGGER_NAME) + ": " + c.module_line),
                      std::string::npos)
                << log;
        }
        // Searching for an empty text would match at position zero of any log, so the check runs
        // only when a password is set.
        if (!db.password.empty()) {
            EXPECT_EQ(log.find(db.password), std::string::npos) << "credential in the log";
        }
    }
}

}  // namespace
