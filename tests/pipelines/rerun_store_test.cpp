// Reruns against a store written by the plain replacement: each forecasting program runs twice, with
// and without a change of the sales in between, once with the store writer as it works and once with
// every key rewritten; the two stores must hold the same rows, and a rerun over unchanged sales must
// write none.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "config/enginehub.hpp"
#include "db/upload.hpp"
#include "pipelines/dailyrun.hpp"
#include "pipelines/runcore.hpp"
#include "support/runroot.hpp"
#include "support/store_fixture.hpp"

namespace {

using jsonio::Json;
using store_fixture::Line;
namespace fs = std::filesystem;

// Wednesday sales of two customers in two groups that share material M1, a year up to EndDate: every
// Friday is a day without cartons. Kilograms vary on their own; those of group G1's five lines a day
// add up differently in the last digits when added in another order.
std::vector<Line> year_of_sales() {
    std::vector<Line> lines;
    frame::Date d = frame::Date::parse("2023-07-05");
    for (int week = 0; d <= frame::Date::parse("2024-06-26"); ++week, d = d.add_days(7))
        for (const auto& [customer, office] : {std::pair{"C1", "Riyadh"}, std::pair{"C2", "Jeddah"}}) {
            const double base = 10 + week % 7 + (customer[1] == '2' ? 3 : 0);
            lines.push_back({d.str(), base, customer, "G1", "M1", office, base * 1.7});
            lines.push_back({d.str(), base / 2, customer, "G1", "M2", office, base * 0.9});
            lines.push_back({d.str(), base / 4, customer, "G1", "M4", office, 0.3 * (1 + week % 4)});
            lines.push_back({d.str(), base / 8, customer, "G1", "M5", office, 0.7 * (1 + week % 5)});
            lines.push_back({d.str(), base / 8, customer, "G1", "M6", office, 1.1 * (1 + week % 3)});
            lines.push_back({d.str(), 4.0 + week % 3, customer, "G2", "M1", office, 7.0 + week % 5});
            lines.push_back({d.str(), 2, customer, "G2", "M3", office, 3.5});
        }
    return lines;
}

struct Program {
    const char* name;
    std::function<void()> run;
};

struct Change {
    const char* name;
    std::vector<Line> lines;
    const char* end_date;  // EndDate of the second run
};

class Rerun : public testing::Test {
  protected:
    void SetUp() override {
        // One database for every test: the programs read their connection settings once per process.
        static const sqlkit::ConnSettings settings = pgtest::fresh_store("rerun");
        engine = sqlkit::Engine::create(settings);
        pgtest::run_sql_file(settings, "sql/model_parameters.sql");
        config = runroot::aimed_config(settings, settings);
        config["EndDate"] = "2024-06-28";
        config["ForecastModel"] = "chronos";
        config["clear_old_run"] = false;
        root = runroot::make_root("rerun", config);
        fs::current_path(root);
    }
    void TearDown() override {
        db::upload::write_every_key(false);
        fs::current_path(pgtest::repo_path(""));
        fs::remove_all(root);
    }

    // Every stored row but its insertion time, in a fixed order.
    std::vector<std::string> content() const {
        return sqlkit::read_frame(*engine,
                                  "SELECT (to_jsonb(t) - 'metadata_timestamp')::text AS r FROM transactions AS t "
                                  "ORDER BY 1")
            .col("r")
            .s();
    }
    int64_t written_since_mark() const {
        return sqlkit::read_frame(*engine,
                                  "SELECT COUNT(*) AS n FROM transactions WHERE metadata_timestamp <> '2000-01-01'")
            .col("n")
            .i()[0];
    }

    // The program run twice from the same sales, with the change stored in between; the store after
    // the second run and the rows that run wrote.
    std::pair<std::vector<std::string>, int64_t> twice(const Program& program, const Change& change) const {
        sqlkit::exec(*engine, "TRUNCATE transactions, model_parameters");
        store_fixture::insert(*engine, year_of_sales());
        config["EndDate"] = "2024-06-28";
        runroot::write_config(root, config);
        program.run();
        store_fixture::insert(*engine, change.lines);
        config["EndDate"] = change.end_date;
        runroot::write_config(root, config);
        sqlkit::exec(*engine, "UPDATE transactions SET metadata_timestamp = '2000-01-01'");
        program.run();
        return {content(), written_since_mark()};
    }

    sqlkit::EnginePtr engine;
    mutable Json config;
    fs::path root;
};

const std::vector<Program>& programs() {
    namespace rc = pipelines::runcore;
    static const std::vector<Program> all = {{"hebdorun", [] { rc::run_standard_pipeline(rc::WEEKLY); }},
                                             {"mensalrun", [] { rc::run_standard_pipeline(rc::MONTHLY); }},
                                             {"diurnalrun", [] {
                                                  pipelines::dailyrun::run_diurnalrun([] {
                                                      return config::enginehub::DBConfig("./config/schema-base.json");
                                                  });
                                              }}};
    return all;
}

TEST_F(Rerun, EveryProgramLeavesTheStoreAsThePlainReplacementAndWritesNothingOverUnchangedSales) {
    const std::vector<Change> changes = {
        {"no change", {}, "2024-06-28"},
        // A sale on a stored Friday that had none, and a week later a new week of sales.
        {"a new day of sales", {{"2024-06-21", 9, "C1", "G1", "M1"}}, "2024-06-28"},
        {"a new week of sales",
         {{"2024-07-03", 9, "C1", "G1", "M1"}, {"2024-07-03", 5, "C2", "G2", "M3"}},
         "2024-07-05"},
        // Dated 2024-07-03, it goes back by the shelf life of 2024 (90 days) less Riyadh's lead time
        // (2 days) into the stored week ending 2024-04-12.
        {"a return moved into a stored period", {{"2024-07-03", -4, "C1", "G1", "M1"}}, "2024-07-05"},
    };
    for (const Program& program : programs())
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(program.name) + ", " + change.name);
            db::upload::write_every_key(true);
            const auto [expected, rewritten] = twice(program, change);
            db::upload::write_every_key(false);
            const auto [store, written] = twice(program, change);
            EXPECT_EQ(store, expected);
            if (change.lines.empty()) {
                EXPECT_EQ(written, 0);
            } else if (rewritten > 0) {
                EXPECT_LT(written, rewritten);
            }
        }
}

// Two runs that recompute every label over the same sales store the same values to the last bit,
// although the second reads the sales stored in the opposite order: a sum whose terms the server
// adds in the order it reads them would differ in its last digits, and a rerun would rewrite keys.
TEST_F(Rerun, TwoRunsOverTheSameSalesStoreTheSameBitsInWhateverOrderTheSalesAreRead) {
    config["clear_old_run"] = true;
    runroot::write_config(root, config);
    for (const Program& program : programs()) {
        SCOPED_TRACE(program.name);
        sqlkit::exec(*engine, "TRUNCATE transactions, model_parameters");
        store_fixture::insert(*engine, year_of_sales());
        program.run();
        const std::vector<std::string> first = content();
        sqlkit::transaction(*engine, [](pqxx::work& tx) {
            sqlkit::exec(tx, "CREATE TEMPORARY TABLE reversed AS SELECT * FROM transactions ORDER BY ctid DESC");
            sqlkit::exec(tx, "TRUNCATE transactions");
            sqlkit::exec(tx, "INSERT INTO transactions SELECT * FROM reversed");
            sqlkit::exec(tx, "DROP TABLE reversed");
        });
        program.run();
        const std::vector<std::string> second = content();
        std::vector<std::string> changed;
        std::set_difference(second.begin(), second.end(), first.begin(), first.end(), std::back_inserter(changed));
        EXPECT_EQ(second.size(), first.size());
        EXPECT_EQ(changed.size(), 0u) << "first changed row: " << (changed.empty() ? "" : changed.front());
    }
}

}  // namespace
