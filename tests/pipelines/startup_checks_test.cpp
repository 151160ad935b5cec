// The start-up checks of the forecasting programs against what their segments will read, started as
// processes in a temporary repository root over a small hand-made store: a configuration that only
// lacks what no read looks up runs and stores what it stores with the rest given; one that lacks what
// a read looks up, or whose lead time, shelf life or years of material shares would take a date out
// of the calendar, stops the program before its start-up cleaning, naming the key (and the office and
// a segment), and deletes nothing. Each bound runs at its largest value and stops one day further:
// those of the dates that the segments read, and the daily run's window against its weekly forecast.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/filebytes.hpp"
#include "support/runroot.hpp"
#include "support/store_fixture.hpp"

namespace {

using jsonio::Json;
using store_fixture::Line;
namespace fs = std::filesystem;

// A customer's sales lines of material M1 in group G1 at one office (none: lines that name no office),
// one on each day of `days`, of 10 cartons (negative: a return) and twice as many kilograms.
std::vector<Line> sales(const std::string& customer, const std::optional<std::string>& office,
                        const std::vector<std::string>& days, double cartons = 10) {
    std::vector<Line> lines;
    for (const auto& day : days) {
        lines.push_back({day, cartons, customer, "G1", "M1", office});
        lines.back().kg = 2 * cartons;
    }
    return lines;
}

// The days from `first` on, `step` days apart, `count` of them.
std::vector<std::string> days_from(const std::string& first, int step, int count) {
    std::vector<std::string> days;
    for (frame::Date d = frame::Date::parse(first); count-- > 0; d = d.add_days(step)) days.push_back(d.str());
    return days;
}

std::vector<Line> operator+(std::vector<Line> a, const std::vector<Line>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// C1 of group G1 at Abha from 2023-10-02 to 2024-06-26, every fourth day, with three returns.
const std::vector<Line> ABHA = sales("C1", "Abha", days_from("2023-10-02", 4, 68)) +
                               sales("C1", "Abha", {"2023-11-15"}, -2) + sales("C1", "Abha", {"2024-02-14"}, -3) +
                               sales("C1", "Abha", {"2024-04-10"}, -1);

// The days from one day to another.
int64_t days_between(const std::string& from, const std::string& to) {
    return frame::Date::parse(to).days - frame::Date::parse(from).days;
}

struct Program {
    const char* path;
    const char* name;
};
const Program WEEKLY{HEBDORUN, "hebdorun"};
const Program DAILY{DIURNALRUN, "diurnalrun"};
const Program YEARLY{ANNUALRUN, "annualrun"};

class StartupChecks : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        store_ = pgtest::fresh_store("startup_checks");
        pgtest::run_sql_file(store_, "sql/model_parameters.sql");
        config_ = runroot::aimed_config(store_, store_);
        config_["EndDate"] = "2024-05-31";
        config_["ForecastModel"] = "chronos";
        config_["ForecastKG"] = false;
        config_["clear_old_run"] = true;
        config_["IgnoreLocationMaterialGroupSegments"] = true;
        config_["LeadTimePerLocation"] = Json{{"Abha", {{"Lead Time", 3}}}};
    }

    void SetUp() override {
        engine = sqlkit::Engine::create(store_);
        root = runroot::make_root("startup_checks", config_);
    }
    void TearDown() override { fs::remove_all(root); }

    void store_only(const std::vector<Line>& lines) {
        sqlkit::exec(*engine, "TRUNCATE transactions, model_parameters");
        store_fixture::insert(*engine, lines);
    }
    void forecasts_deleted() {
        sqlkit::exec(*engine, "DELETE FROM transactions WHERE metadata_version <> 'historical'");
        sqlkit::exec(*engine, "TRUNCATE model_parameters");
    }

    // Runs the program with the configuration: its exit status, its output kept in `out`.
    int run(const Program& program, const Json& config) {
        runroot::write_config(root, config);
        const int status = runroot::run(root, program.path);
        out = filebytes::read_bytes(root / (std::string(program.name) + ".out"));
        return status;
    }

    // The text that a query of one value ("d") gives.
    std::string text_of(const std::string& sql) { return sqlkit::read_frame(*engine, sql).col("d").text(0); }
    // Every stored row but its insertion time.
    std::string stored() {
        return text_of(
            "SELECT COUNT(*) || ' ' || coalesce(md5(string_agg(j::text, '|' ORDER BY j::text)), '') AS d"
            " FROM (SELECT to_jsonb(t) - 'metadata_timestamp' AS j FROM transactions t) s");
    }
    // The rows dated outside 0001-01-01 to 9999-12-31, and the last stored day.
    std::string outside_the_calendar() {
        return text_of(
            "SELECT COUNT(*) FILTER (WHERE \"Date1\" NOT BETWEEN '0001-01-01' AND '9999-12-31') || ' outside, last '"
            " || to_char(MAX(\"Date1\"), 'YYYY-MM-DD') AS d FROM transactions");
    }
    // The days stored under the daily run's running labels, and the first and the last.
    std::string daily_running_days() {
        return text_of(
            "SELECT COUNT(DISTINCT \"Date1\") || ' days, ' || to_char(MIN(\"Date1\"), 'YYYY-MM-DD') || ' to '"
            " || to_char(MAX(\"Date1\"), 'YYYY-MM-DD') AS d FROM transactions"
            " WHERE metadata_version LIKE 'Daily\\_Running\\_%'");
    }

    static inline sqlkit::ConnSettings store_;
    static inline Json config_;
    sqlkit::EnginePtr engine;
    fs::path root;
    std::string out;
};

// The cases filed against the check, the offices that only some reads look up, and each bound at
// its largest value and one day further, per program:
// - accepted: no segment fails, no date out of the calendar is stored (the last stored day is
//   `last_day` when given, the days of the daily running labels `daily_running`) and, with `before`,
//   the run stores what it stores with the configuration `before`, which gives what the case lacks;
// - refused: after a whole run with `before`, the run stops naming each of `named` (the key, or the
//   office and a segment) and deletes nothing although clear_old_run is set.
TEST_F(StartupChecks, RefuseWhatTheSegmentsWouldFailOnAndNothingElse) {
    const auto lead_times = [](Json entries) {
        return [entries](Json& c) {
            for (const auto& [office, entry] : entries.items()) c["LeadTimePerLocation"][office] = entry;
        };
    };
    const auto set = [](const std::vector<std::string>& path, Json value) {
        return [path, value](Json& c) {
            Json* member = &c;
            for (const auto& key : path) member = &(*member)[key];
            *member = value;
        };
    };
    const auto both = [](std::function<void(Json&)> a, std::function<void(Json&)> b) {
        return [a, b](Json& c) { a(c), b(c); };
    };
    const std::function<void(Json&)> as_it_is = [](Json&) {};
    const Json head_office = {{"Head Office", {{"Lead Time", 5}}}};
    const std::string c3 = "{'Customer': 'C3', 'Material Group': 'G1'}";
    const std::string c5 = "{'Customer': 'C5', 'Material Group': 'G1'}";
    const std::string end_of_calendar = "9999-12-31";
    // C7 sells monthly from 2021 and takes back on 2023-11-15, which the yearly run re-dates by the
    // shelf life of 2023 (75 days) less the lead time: the largest one moves it to 9999-12-31.
    const std::vector<Line> monthly =
        sales("C7", "Abha", days_from("2021-01-05", 30, 41)) + sales("C7", "Abha", {"2023-11-15"}, -4);
    const int64_t longest_lead = days_between("2023-09-01", end_of_calendar);  // 2023-11-15 less 75 days
    // C1's first return of 2024, on 2024-02-14, re-dated back to 0001-01-01 by the longest shelf life.
    const int64_t longest_shelf_life = days_between("0001-01-01", "2024-02-14") + 3;
    // C6 sells up to 2023-09-27, so its history window ends on Friday 2023-09-22 without EndDate.
    const std::vector<Line> until_2023 = ABHA + sales("C6", "Abha", days_from("2023-03-01", 7, 31));
    // The daily window of 2 forecast weeks, counted like them from the last Friday before C1's last day
    // (Wednesday 2024-06-26) without EndDate: its current week's days come first.
    const auto daily_window = [&](int days) {
        return both(set({"EndDate"}, ""),
                    both(set({"WeeklyHorizon", "Running"}, 2), set({"DailyHorizon", "Running"}, days)));
    };
    // C8's weekly history window runs from Saturday 2024-04-06 to Friday 2024-05-24: its rows in it name no
    // office but on that last day, Edge Office's (a read up to the day before would look up the fallback
    // office, given). Abha's three days after EndDate outnumber it in the reads that run on to the last row.
    const std::vector<Line> edge_on_last_day =
        ABHA + sales("C8", "Abha", {"2024-04-01"}) + sales("C8", std::nullopt, days_from("2024-04-10", 7, 7)) +
        sales("C8", "Edge Office", {"2024-05-24"}) + sales("C8", "Abha", {"2024-06-04", "2024-06-11", "2024-06-18"});
    const std::string c8 = "{'Customer': 'C8', 'Material Group': 'G1'}";
    const Json qassim = {{"Qassim", {{"Lead Time", 1}}}};
    // C9's last row, its only return of 2025, lies on Thursday 2025-01-02: the day before the cut of the
    // incomplete week that ends on Friday 2025-01-03, so the weekly history re-dates it.
    const std::vector<Line> return_before_cut =
        ABHA + sales("C9", "Abha", days_from("2024-01-03", 7, 52)) + sales("C9", "Abha", {"2025-01-02"}, -2);

    struct Expect {
        const Program* program;
        bool accepted;
        std::vector<std::string> named;  // refused: in the error
    };
    struct Case {
        const char* what;
        std::vector<Line> lines;
        std::function<void(Json&)> setting, before;  // before: none for an accepted bound
        std::vector<Expect> expects;
        const char* last_day = nullptr;
        const char* daily_running = nullptr;
    };
    const std::vector<Case> cases = {
        {"Head Office on 3 days of C1's, Abha on 68: only Abha is looked up",
         ABHA + sales("C1", "Head Office", {"2024-03-05", "2024-03-12", "2024-03-19"}),
         set({"EndDate"}, ""),
         both(set({"EndDate"}, ""), lead_times(head_office)),
         {{&WEEKLY, true, {}}, {&DAILY, true, {}}}},
        {"Head Office only after EndDate",
         ABHA + sales("C1", "Head Office", {"2024-06-05", "2024-06-12", "2024-06-19"}),
         as_it_is,
         lead_times(head_office),
         {{&WEEKLY, true, {}}, {&DAILY, true, {}}}},
        {"a location segment whose rows all lie after EndDate: skipped, its office never looked up",
         ABHA + sales("C2", "Late Office", {"2024-06-04", "2024-06-11", "2024-06-18"}),
         set({"IgnoreLocationMaterialGroupSegments"}, false),
         both(set({"IgnoreLocationMaterialGroupSegments"}, false), lead_times({{"Late Office", {{"Lead Time", 1}}}})),
         {{&WEEKLY, true, {}}, {&DAILY, true, {}}}},
        {"an entry that nothing looks up and a shelf-life member that is no year",
         ABHA,
         both(lead_times({{"Closed Office", Json::object()}, {"Old Office", {{"Lead Time", nullptr}}}}),
              set({"expiry", "_comment"}, "days of shelf life per year")),
         as_it_is,
         {{&WEEKLY, true, {}}, {&DAILY, true, {}}}},
        {"rows that name no office look up the fallback office",
         ABHA + sales("C3", std::nullopt, days_from("2024-01-10", 7, 6)),
         as_it_is,
         lead_times({{"Qassim", {{"Lead Time", 1}}}}),
         {{&WEEKLY, false, {"'Qassim'", c3}}, {&DAILY, false, {"'Qassim'", c3}}}},
        {"Head Office most frequent up to EndDate, Abha after it: only the weekday shares of the daily "
         "run look Head Office up",
         ABHA + sales("C5", "Head Office", {"2024-02-07", "2024-02-14", "2024-02-21"}) +
             sales("C5", "Abha", {"2024-06-04", "2024-06-07", "2024-06-11", "2024-06-14", "2024-06-18"}),
         as_it_is,
         lead_times(head_office),
         {{&WEEKLY, true, {}}, {&DAILY, false, {"'Head Office'", c5}}}},
        {"an office on the window's last day only: the daily run's weekday shares look it up",
         edge_on_last_day,
         lead_times(qassim),
         both(lead_times(qassim), lead_times({{"Edge Office", {{"Lead Time", 1}}}})),
         {{&DAILY, false, {"'Edge Office'", c8}}}},
        {"a return on the day before the cut, with a shelf life that is no number",
         return_before_cut,
         set({"expiry", "2025"}, "sixty"),
         as_it_is,
         {{&WEEKLY, false, {"'2025'"}}}},
        {"the years of material shares counted back from C6's end reach 0001",
         until_2023,
         both(set({"EndDate"}, ""), set({"MaterialDistributionDuration"}, 2022)),
         nullptr,
         {{&WEEKLY, true, {}}, {&DAILY, true, {}}}},
        {"the years of material shares one further",
         until_2023,
         both(set({"EndDate"}, ""), set({"MaterialDistributionDuration"}, 2023)),
         both(set({"EndDate"}, ""), set({"MaterialDistributionDuration"}, 2022)),
         {{&WEEKLY, false, {"'MaterialDistributionDuration'"}}, {&DAILY, false, {"'MaterialDistributionDuration'"}}}},
        {"the longest lead time re-dates a return to the last day of the calendar",
         monthly,
         set({"LeadTimePerLocation", "Abha", "Lead Time"}, longest_lead),
         nullptr,
         {{&YEARLY, true, {}}},
         "9999-12-31"},
        {"a lead time one day longer",
         monthly,
         set({"LeadTimePerLocation", "Abha", "Lead Time"}, longest_lead + 1),
         set({"LeadTimePerLocation", "Abha", "Lead Time"}, longest_lead),
         {{&YEARLY, false, {"'Lead Time'", "'Abha'"}}}},
        {"the longest shelf life re-dates a return to the first day of the calendar",
         ABHA,
         set({"expiry", "2024"}, longest_shelf_life),
         nullptr,
         {{&WEEKLY, true, {}}, {&DAILY, true, {}}}},
        {"a shelf life one day longer",
         ABHA,
         set({"expiry", "2024"}, longest_shelf_life + 1),
         set({"expiry", "2024"}, longest_shelf_life),
         {{&WEEKLY, false, {"'2024'"}}, {&DAILY, false, {"'2024'"}}}},
        {"the longest daily window that the weekly forecast fills",
         ABHA,
         daily_window(14),
         nullptr,
         {{&DAILY, true, {}}},
         nullptr,
         "14 days, 2024-06-22 to 2024-07-05"},
        {"a daily window one day longer",
         ABHA,
         daily_window(15),
         daily_window(14),
         {{&DAILY, false, {"'DailyHorizon' > 'Running' must be at most 14, got 15", "'WeeklyHorizon' > 'Running'"}}}},
    };
    for (const Case& c : cases)
        for (const Expect& e : c.expects) {
            SCOPED_TRACE(std::string(e.program->name) + ": " + c.what);
            Json config = config_, before = config_;
            c.setting(config);
            if (c.before) c.before(before);
            store_only(c.lines);
            if (!e.accepted) {
                ASSERT_EQ(run(*e.program, before), 0) << out;
                const std::string whole = stored();
                EXPECT_NE(run(*e.program, config), 0) << out;
                for (const auto& text : e.named) EXPECT_NE(out.find(text), std::string::npos) << out;
                EXPECT_EQ(stored(), whole);
                continue;
            }
            std::optional<std::string> with_before;
            if (c.before) {
                EXPECT_EQ(run(*e.program, before), 0) << out;
                with_before = stored();
                forecasts_deleted();
            }
            EXPECT_EQ(run(*e.program, config), 0) << out;
            EXPECT_EQ(out.find("[error]"), std::string::npos) << "a segment failed: " << out;
            if (with_before) {
                EXPECT_EQ(stored(), *with_before);
            }
            const std::string calendar = outside_the_calendar();
            EXPECT_EQ(calendar.substr(0, calendar.find(',')), "0 outside") << calendar;
            if (c.last_day) {
                EXPECT_EQ(calendar, "0 outside, last " + std::string(c.last_day));
            }
            if (c.daily_running) {
                EXPECT_EQ(daily_running_days(), c.daily_running);
            }
        }
}

}  // namespace
