// Every program given arguments that it does not take, as a new user tries them: --help and -h print
// the usage on stdout and end with 0, anything else prints it on stderr and ends with 2, and nothing
// is read or changed: the store and every file of the repository root stay as they were, and no log
// folder appears. The configuration would let each program change something if it ran.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/filebytes.hpp"
#include "support/runroot.hpp"
#include "support/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using filebytes::read_bytes;

// Every file and folder below `root`, with the bytes of the files.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        files[fs::relative(entry.path(), root).string()] = entry.is_directory() ? "<folder>" : read_bytes(entry.path());
    return files;
}

class Arguments : public ::testing::Test {
  protected:
    void SetUp() override {
        store = pgtest::fresh_store("arguments");
        pgtest::run_sql_file(store, "sql/model_parameters.sql");
        engine = sqlkit::Engine::create(store);
        using store_fixture::Line;
        store_fixture::insert(
            *engine,
            {Line{"2023-01-06", 4}, Line{"2023-01-13", 5},
             Line{"2024-04-05", 6, "C1", "G1", "M1", "Riyadh", std::nullopt, "Weekly_Running_Customer_MaterialGroup"},
             Line{"2024-04-05", 7, "C1", "G1", "M1", "Riyadh", std::nullopt, "Daily_Running_Customer_MaterialGroup"}});
        sqlkit::exec(*engine, "INSERT INTO model_parameters (key, parameters) VALUES ('k', '{}')");

        jsonio::Json config = runroot::aimed_config(store, store);
        config["EndDate"] = "2024-03-29";
        config["ForecastModel"] = "chronos";
        for (const char* flag : {"clear_old_run", "CleanModelParameters", "InactiveCustomerIgnore"})
            config[flag] = true;
        for (const char* months : {"CustomerInactivityMonthsWeekly", "CustomerInactivityMonthsMonthly",
                                   "CustomerInactivityMonthsQuarterly", "CustomerInactivityMonthsYearly"})
            config[months] = 1;
        root = runroot::make_root("arguments", config);
    }
    void TearDown() override { fs::remove_all(root); }

    // The stored rows of both tables, in one text.
    std::string stored() const {
        const auto all = [&](const std::string& table) {
            return sqlkit::read_frame(
                       *engine,
                       "SELECT COALESCE(string_agg(t::text, ';' ORDER BY t::text), '') AS s FROM " + table + " t")
                .col("s")
                .s()[0];
        };
        return all("transactions") + "|" + all("model_parameters");
    }

    sqlkit::ConnSettings store;
    sqlkit::EnginePtr engine;
    fs::path root;
};

TEST_F(Arguments, EveryProgramAnswersWithItsUsageAndChangesNothing) {
    const std::string stored_before = stored();
    const auto files_before = tree(root);
    ASSERT_TRUE(files_before.count("config/schema-base.json"));
    ASSERT_NE(stored_before.find("Weekly_Running"), std::string::npos);

    // erpsim, if it went on, would meet the store, which holds tables of someone else.
    const std::string erpsim_env = "PGDATABASE='" + store.database + "'";
    const std::vector<std::pair<std::string, std::string>> programs{
        {LEDGERPULL, ""}, {FRESHPULL, ""},   {HEBDORUN, ""},      {MENSALRUN, ""},
        {TRIMRUN, ""},    {ANNUALRUN, ""},   {DIURNALRUN, ""},    {INACTIVITY_SWEEP, ""},
        {TUNEWIPE, ""},   {CUTOFF_BUMP, ""}, {ERPSIM, erpsim_env}};
    struct Case {
        std::string args;
        int status;
        std::string named;  // in the refusal's first line
    };
    const std::vector<Case> cases{{"--help", 0, ""},
                                  {"-h", 0, ""},
                                  {"--dry-run", 2, "--dry-run"},
                                  {"now", 2, "now"},
                                  {"--help now", 2, "'--help' 'now'"}};
    for (const auto& [program, env] : programs) {
        const std::string name = fs::path(program).filename().string();
        for (const Case& c : cases) {
            SCOPED_TRACE(name + " " + c.args);
            const runroot::Outcome o = runroot::run_command(root, env + " '" + program + "' " + c.args);
            EXPECT_EQ(o.status, c.status) << o.out << o.err;
            const std::string& usage = c.status == 0 ? o.out : o.err;
            EXPECT_EQ(usage.find("usage: " + name), usage.find("usage: ")) << usage;
            EXPECT_NE(usage.find("usage: " + name), std::string::npos) << usage;
            EXPECT_EQ(c.status == 0 ? o.err : o.out, "");
            EXPECT_NE(usage.substr(0, usage.find('\n')).find(c.named), std::string::npos) << usage;
            if (name != "erpsim") {
                for (const char* part : {"Reads:", "Changes:", "repository root", "without arguments"})
                    EXPECT_NE(usage.find(part), std::string::npos) << part << "\n" << usage;
            }
        }
        EXPECT_EQ(stored(), stored_before) << name;
        EXPECT_EQ(tree(root), files_before) << name;
    }
}

}  // namespace
