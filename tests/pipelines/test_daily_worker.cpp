// The daily segment worker against a real store: the daily labels it leaves, its skips and
// failures with their records and messages, the frozen cadence and reruns.
#include "daily_fixture.hpp"

#include "Models/chronos/model.hpp"

using namespace dailytest;

namespace {

// Suffix of the labels that segments with a customer write, as in "Daily_Running_" +
// CUSTOMER_SCOPE; segments given only a sales office write under LOCATION_SCOPE instead, as the
// first test's cases show.
const std::string CUSTOMER_SCOPE = "Customer_MaterialGroup";
const std::string LOCATION_SCOPE = "Location_MaterialGroup";

// Keys come back in the order the object yields them, so every comparison against a vector below
// checks key order as well as the set of keys.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, _] : object.items()) out.push_back(k);
    return out;
}

// The exact keys, in order, of a skip record; a failure record keeps these names but adds the
// error fields and the state snapshot between them.
const std::vector<std::string> SKIP_KEYS = {"success", "segment_index", "segment_filter", "reason"};
const std::vector<std::string> FAILURE_KEYS = {"success",       "segment_index",   "segment_filter", "error_type",
                                               "error_message", "error_traceback", "state",          "reason"};

// Reuses DailyStore unchanged; the separate name only groups these tests.
class DailyWorker : public DailyStore {};

}  // namespace

// Runs one customer segment and one sales-office segment over the same sales and checks the
// record's shape, the weekly totals of the spread forecast, and the day ranges of every labelled
// table each scope leaves.
TEST_F(DailyWorker, CustomerAndLocationSegmentsLeaveTheirDailyLabels) {
    std::vector<Line> lines = sales_of("C1");
    lines.push_back({"2024-01-08", -3, "C1", "G1", "M1", "Riyadh", -6});  // re-dated to before the first Saturday
    open("daily_worker_road", lines);
    struct Case {
        Cell customer, office;
        std::string scope, stored_customer;
    };
    // Each case fills one key and leaves the other null; a location segment's stored rows carry an
    // empty customer, hence the "" expected for it.
    const Case cases[] = {{"C1", std::nullopt, CUSTOMER_SCOPE, "C1"}, {std::nullopt, "Riyadh", LOCATION_SCOPE, ""}};
    for (const auto& c : cases) {
        const Json record = run(segment_table({{{c.customer, "G1", c.office}}}));
        ASSERT_TRUE(record.at("success").get<bool>()) << record.dump();
        // A successful record has exactly these five keys in this order, with no reason or error
        // fields.
        EXPECT_EQ(keys_of(record),
                  (std::vector<std::string>{"success", "segment_index", "segment_filter", "total_time", "steps"}));
        EXPECT_EQ(keys_of(record.at("steps")), dr::STEP_NAMES);
        // Besides matching dr::STEP_NAMES key for key, the material_distribution entry must be an
        // integer number.
        EXPECT_TRUE(record.at("steps").at("material_distribution").is_number_integer());

        // Every forecast week is spread over its days in full: 100, 110 and 120 cartons.
        const auto running = stored(*engine, "Daily_Running_" + c.scope);
        // Keys of weekly_sums are the week-ending Fridays, as the forecast map shows, and each
        // value sums the daily cartons of that week.
        const std::map<std::string, double> weeks = weekly_sums(running);
        const std::map<std::string, double> forecast = {{"2024-03-15", 100}, {"2024-03-22", 110}, {"2024-03-29", 120}};
        ASSERT_EQ(weeks.size(), forecast.size()) << c.scope;
        // A tight tolerance: splitting a week over days and materials must neither lose nor add
        // cartons.
        for (const auto& [friday, cartons] : forecast) EXPECT_NEAR(weeks.at(friday), cartons, 1e-9) << friday;
        std::set<std::string> materials;
        for (const auto& r : running) {
            EXPECT_NE(frame::Date::parse(r.day).weekday(), 6u) << r.day;  // no sales on Sundays: no rows
            EXPECT_NE(r.car, 0);
            EXPECT_EQ(r.customer, c.stored_customer);
            materials.insert(r.material);
        }
        EXPECT_EQ(materials, (std::set<std::string>{"M1", "M2"}));  // the group spread over its materials
        // On a first run nothing was frozen before, so the frozen table starts as an exact copy of
        // the running one.
        EXPECT_EQ(stored(*engine, "Daily_Frozen_" + c.scope), running);

        const auto demand = stored(*engine, "Daily_Demand_" + c.scope);
        ASSERT_FALSE(demand.empty());
        EXPECT_EQ(demand.front().day, "2024-01-06");  // the whole training part, from the first Saturday
        EXPECT_EQ(demand.back().day, "2024-03-08");
        // The corrected demand ends on the same day as the raw demand, the last day of the
        // training part.
        EXPECT_EQ(stored(*engine, "Daily_Demand_Corrected_" + c.scope).back().day, "2024-03-08");
        const auto test = stored(*engine, "Daily_Test_" + c.scope);
        ASSERT_FALSE(test.empty());
        EXPECT_EQ(test.front().day, "2024-03-09");
        EXPECT_EQ(test.back().day, "2024-03-11");  // the latest day is left out
        EXPECT_FALSE(stored(*engine, "Daily_Test_Corrected_" + c.scope).empty());
    }
}

// With the customer whitelist switched on, each case puts a bad segment at index 1 of a two-row
// table and runs only that row; a skip gives a four-key record and a single info line, and after
// all cases no forecast rows exist.
TEST_F(DailyWorker, SkipsGiveTheirMessagesAndRecordsAndWriteNothing) {
    std::vector<Line> lines = sales_of("C1");
    // C3's four sales lines are too few for a model; the last case's message gives the point
    // counts they leave in each split.
    for (const char* day : {"2024-02-27", "2024-03-05", "2024-03-06", "2024-03-07"})
        lines.push_back({day, 4, "C3", "G1", "M1", "Jeddah", 8});
    open("daily_worker_skips", lines, daily_schema(R"({"WhitelistCustomers": true})"));
    struct Case {
        std::array<Cell, 3> row;
        std::string reason, message;
    };
    const Case cases[] = {
        {{"C9", "G1", std::nullopt},
         "invalid_combination",
         "Skipping segment {'Material Group': 'G1'}: no valid pairing found \u2014 segment must have either "
         "(Customer + Material Group) or (Sales Office + Material Group), but Customer was absent from the "
         "whitelist or null and no Sales Office was present."},
        {{"", "G1", std::nullopt},
         "missing_Customer",
         "Skipping segment {'Customer': '', 'Material Group': 'G1'}: field 'Customer' is an empty string \u2014 "
         "cannot build a valid database query filter."},
        {{"C1", "", std::nullopt},
         "missing_Material Group",
         "Skipping segment {'Customer': 'C1', 'Material Group': ''}: field 'Material Group' is an empty string "
         "\u2014 cannot build a valid database query filter."},
        {{"C3", "G1", std::nullopt},
         "insufficient_data",
         "Skipping segment {'Customer': 'C3', 'Material Group': 'G1'}: not enough historical data \u2014 weekly "
         "training split has 1 point(s) and daily has 2 point(s), need at least 2 in each to fit a model."},
    };
    const std::vector<Line> c3 = {{"2024-02-27", 4, "C3"}};
    // The empty customer is whitelisted too, and its case reports missing_Customer rather than
    // invalid_combination, while C9, not listed, gets invalid_combination.
    whitelist = frame::make_frame({{"Customer", frame::Column::texts({"C1", "C3", ""})}});
    for (const auto& c : cases) {
        // Made inside the loop so each case sees only the lines its own run logged.
        logcapture::LogCapture log(dr::LOGGER_NAME);
        // Row 0 is a valid segment that is never run here; segment_index 1 in the record confirms
        // only the case's row was processed.
        const frame::Frame table = segment_table({{{"C1", "G1", std::nullopt}}, c.row});
        const Json record = run(table, 1);
        EXPECT_EQ(keys_of(record), SKIP_KEYS);
        EXPECT_FALSE(record.at("success").get<bool>());
        EXPECT_EQ(record.at("segment_index"), 1);
        EXPECT_EQ(record.at("reason"), c.reason);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[info] " + c.message});
    }
    // Every row not labelled historical would have come from a run, so a count of zero shows none
    // of the skips wrote anything.
    const frame::Frame written = sqlkit::read_frame(*engine,
                                                    "SELECT COUNT(*) AS n FROM transactions WHERE "
                                                    "metadata_version <> 'historical'");
    EXPECT_EQ(written.col("n").i()[0], 0);
}

// Dropping a configuration key makes the segment throw; the exception becomes a failure record
// with message, traceback and named state, and the logger gets five error lines in a fixed order.
TEST_F(DailyWorker, AnErrorBecomesAFailureRecordWithFiveLines) {
    open("daily_worker_errors", sales_of("C1"));
    struct Case {
        std::string drop;  // configuration key left out
        std::string filter, type, step;
        std::vector<std::string> more_state;  // named values beyond those of every failure
    };
    // Without Segmentation the run fails at its start, before the segment filter is known, so the
    // filter reads "Unknown"; without ForecastKG it fails later in get_kg_demand, by which time
    // more named values exist.
    const Case cases[] = {
        {"Segmentation", "Unknown", "KeyError", "start", {}},
        {"ForecastKG",
         "{'Customer': 'C1', 'Material Group': 'G1'}",
         "KeyError",
         "get_kg_demand",
         {"car_demand_start", "car_forecast_start", "car_key", "cust_ver", "date_column", "date_range_start",
          "history_upload_start", "key", "kg_demand_start", "loc_ver", "seg_col", "seg_suffix", "value",
          "version_prefix"}},
    };
    // Names present in the state of every failure, whatever step raised it.
    const std::vector<std::string> always = {
        "customer_version", "daily_running_horizon", "error_trace",   "location_version",   "num_segments",
        "running_horizon",  "segment_col",           "segment_index", "segment_start_time", "time_agg"};
    for (const auto& c : cases) {
        // A fresh copy per case, so each case lacks only its own key.
        Json config = schema;
        config.erase(c.drop);
        logcapture::LogCapture log(dr::LOGGER_NAME);
        const Json record = run_with(config, segment_table({{{"C1", "G1", std::nullopt}}}));
        EXPECT_EQ(keys_of(record), FAILURE_KEYS);
        EXPECT_EQ(record.at("reason"), "exception");
        EXPECT_EQ(record.at("segment_filter"), c.filter);
        EXPECT_EQ(record.at("error_type"), c.type);
        const std::string message = record.at("error_message");
        // The KeyError message must name the dropped key.
        EXPECT_NE(message.find(c.drop), std::string::npos) << message;
        const std::string trace = record.at("error_traceback");
        EXPECT_NE(trace.find("in step " + c.step), std::string::npos) << trace;
        // The traceback names the failing step and ends its text with "type: message", the same
        // message the record carries.
        EXPECT_NE(trace.find(c.type + ": " + message), std::string::npos) << trace;

        std::vector<std::string> state = always;
        state.insert(state.end(), c.more_state.begin(), c.more_state.end());
        // Sorted because the state object is expected to yield its keys in sorted order.
        std::sort(state.begin(), state.end());
        EXPECT_EQ(keys_of(record.at("state")), state) << c.drop;
        EXPECT_EQ(record.at("state").at("running_horizon"), 3);
        // The trace stored in state is the same text as the record's error_traceback.
        EXPECT_EQ(record.at("state").at("error_trace"), trace);

        // The traceback line itself spans several lines, yet it arrives as a single logger entry.
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"[error] Error processing segment 0:", "[error] Error type: " + c.type,
                                            "[error] Error message: " + message, "[error] Traceback:\n" + trace,
                                            "[error] Segment filter: " + c.filter}));
    }
}

// Forces one failure, then checks that a failed segment is not treated as done, that its retry
// succeeds, and that a third run with no new data is skipped as "calculated before".
TEST_F(DailyWorker, AFailedSegmentRunsAgainAndASucceededOneIsSkipped) {
    open("daily_worker_rerun", sales_of("C1"));
    const frame::Frame table = segment_table({{{"C1", "G1", std::nullopt}}});
    // The flag makes the next fit throw "scripted model failure"; the second run succeeding shows
    // the flag was used up by the first.
    ScriptedModel::fail_next = true;
    const Json failed = run(table);
    EXPECT_EQ(failed.at("reason"), "exception");
    EXPECT_EQ(failed.at("error_message"), "scripted model failure");
    // A failed segment stores no corrected demand.
    EXPECT_TRUE(stored(*engine, "Daily_Demand_Corrected_" + CUSTOMER_SCOPE).empty());

    EXPECT_TRUE(run(table).at("success").get<bool>());
    EXPECT_FALSE(stored(*engine, "Daily_Running_" + CUSTOMER_SCOPE).empty());

    // Captured only around the third run, so the single expected line is the up-to-date skip
    // message.
    logcapture::LogCapture log(dr::LOGGER_NAME);
    const Json again = run(table);
    EXPECT_EQ(keys_of(again), SKIP_KEYS);
    EXPECT_EQ(again.at("reason"), "calculated before");
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[info] Skipping segment {'Customer': 'C1', 'Material Group': 'G1'}: forecast is "
                               "already up-to-date \u2014 last training date 2024-03-08 matches the latest "
                               "uploaded forecast, no new data since last run."});
}

// Only a stored probe day equal to the newest training Friday makes a segment up to date: with
// EndDate moved back, the stored day is newer than the training part and the segment runs again.
TEST_F(DailyWorker, AnEndDateMovedBackForecastsAgain) {
    // Runs the same segment with EndDate 2024-03-13 and then 2024-03-06; the second run must not
    // be skipped even though a forecast is already stored.
    open("daily_worker_moved_back", sales_of("C1"));
    const frame::Frame table = segment_table({{{"C1", "G1", std::nullopt}}});
    // Both runs must succeed: the earlier EndDate leaves the stored probe day newer than the
    // training part, not equal to it.
    for (const char* end_date : {"2024-03-13", "2024-03-06"}) {
        Json config = schema;
        config["EndDate"] = end_date;
        const Json record = run_with(config, table);
        ASSERT_TRUE(record.at("success").get<bool>()) << end_date << " " << record.dump();
    }
    // The first forecast week after the training part that ends 2024-03-01 was forecast.
    EXPECT_NEAR(weekly_sums(stored(*engine, "Daily_Running_" + CUSTOMER_SCOPE)).at("2024-03-08"), 100, 1e-9);
}

// A frozen forecast is only extended once its cadence has passed since its last stored day, and an
// extension only appends; rows already frozen are never rewritten.
TEST_F(DailyWorker, FrozenForecastGrowsOnlyOnceItsCadenceHasPassed) {
    open("daily_worker_frozen", sales_of("C1"));
    const frame::Frame table = segment_table({{{"C1", "G1", std::nullopt}}});
    auto run_on = [&](const std::string& end_date) {
        Json config = schema;
        config["EndDate"] = end_date;
        const Json record = run_with(config, table);
        ASSERT_TRUE(record.at("success").get<bool>()) << end_date << " " << record.dump();
    };
    const std::string frozen = "Daily_Frozen_" + CUSTOMER_SCOPE;
    run_on("2024-03-13");
    const auto first = stored(*engine, frozen);
    EXPECT_EQ(first, stored(*engine, "Daily_Running_" + CUSTOMER_SCOPE));
    // The first frozen forecast reaches the last forecast Friday.
    EXPECT_EQ(first.back().day, "2024-03-29");

    run_on("2024-03-16");  // 3-day cadence from 2024-03-29 not yet passed
    EXPECT_EQ(stored(*engine, frozen), first);

    run_on("2024-04-03");  // passed: only the window days after 2024-03-29 are added
    const auto grown = stored(*engine, frozen);
    ASSERT_GT(grown.size(), first.size());
    // The grown table starts with exactly the first run's rows, so the days already frozen kept
    // their values.
    EXPECT_EQ(std::vector<Stored>(grown.begin(), grown.begin() + long(first.size())), first);
    EXPECT_EQ(grown[first.size()].day, "2024-03-30");
}

// EndDate is read as the settings check and the standard runs read it: a one-digit month and day
// are the same date as their two-digit forms.
TEST_F(DailyWorker, EndDateWithOneDigitMonthAndDayIsTheSameDate) {
    // "2024-3-8" must give the same training end as "2024-03-08" would.
    open("daily_worker_short_end", sales_of("C1"));
    const frame::Frame table = segment_table({{{"C1", "G1", std::nullopt}}});
    Json config = schema;
    config["EndDate"] = "2024-3-8";
    const Json record = run_with(config, table);
    ASSERT_TRUE(record.at("success").get<bool>()) << record.dump();
    // The training part ends with the week before the one that 2024-03-08 ends.
    EXPECT_EQ(stored(*engine, "Daily_Demand_" + CUSTOMER_SCOPE).back().day, "2024-03-01");
}

// A running row stored earlier for Sunday 2024-03-10 with 40 cartons must not survive a run that
// forecasts that day as zero; days without cartons are not stored, so the old row has to be
// removed rather than kept.
TEST_F(DailyWorker, ARunningDayForecastAsZeroLosesItsEarlierValue) {
    std::vector<Line> lines = sales_of("C1");
    lines.push_back({"2024-03-10", 40, "C1", "G1", "M1", "Riyadh", 80, "Daily_Running_" + CUSTOMER_SCOPE});
    open("daily_worker_stale", lines);
    ASSERT_TRUE(run(segment_table({{{"C1", "G1", std::nullopt}}})).at("success").get<bool>());
    for (const auto& r : stored(*engine, "Daily_Running_" + CUSTOMER_SCOPE)) EXPECT_NE(r.day, "2024-03-10");
}

// Eight customer segments run on dr::MAX_WORKERS threads through run_segments; the chronos model
// must load once in total, and each connection pool must have opened between 1 and 8 connections
// with none still checked out afterwards.
TEST_F(DailyWorker, FourThreadsLoadTheModelOnceAndStayWithinThePools) {
    const std::vector<std::string> customers = {"C1", "C4", "C5", "C6", "C7", "C8", "C9", "C10"};
    std::vector<Line> lines;
    std::vector<std::array<Cell, 3>> rows;
    for (const auto& c : customers) {
        const auto more = sales_of(c);
        lines.insert(lines.end(), more.begin(), more.end());
        rows.push_back({c, "G1", std::nullopt});
    }
    open("daily_worker_threads", lines, daily_schema(R"({"ForecastModel": "chronos"})"));
    // Read before the run, so the check below counts only loads made by this run.
    const int loads_before = Models::chronos::model::load_count();
    const frame::Frame table = segment_table(rows);

    // Built once and shared by every worker thread, so the threads use the same engines and the
    // same loaded model.
    const dr::DailyContext shared = context(schema);
    const dr::RunSummary summary = dr::run_segments(
        table, dr::MAX_WORKERS, [&](const dr::SegmentRow& row) { return dr::_process_segment(row, shared); },
        config::log_config::get_logger(dr::LOGGER_NAME), dr::wall_clock());

    EXPECT_EQ(summary.processed, int64_t(customers.size()));
    EXPECT_EQ(Models::chronos::model::load_count(), loads_before + 1);
    for (const auto* e : {engine.get(), upload_engine.get()}) {
        EXPECT_GT(e->opened(), 0u);
        EXPECT_LE(e->opened(), 8u);
        EXPECT_EQ(e->checked_out(), 0u);
    }
}

// Checks the ForecastKG and SalesSubtraction switches: subtraction changes only the current week's
// days after the last sale, never takes a day below zero, and without a kilogram forecast the
// kilograms copy the cartons.
TEST_F(DailyWorker, KilogramAndSalesSubtractionSwitches) {
    open("daily_worker_switches", sales_of("C1"));
    const frame::Frame table = segment_table({{{"C1", "G1", std::nullopt}}});
    const std::string running = "Daily_Running_" + CUSTOMER_SCOPE;
    auto run_switched = [&](bool forecast_kg, bool sales_subtraction) {
        // Removes all forecast rows first, so each switched run starts as if none had run before
        // and is not skipped.
        sqlkit::exec(*engine, "DELETE FROM transactions WHERE metadata_version <> 'historical'");
        Json config = schema;
        config["ForecastKG"] = forecast_kg;
        config["SalesSubtraction"] = sales_subtraction;
        const Json record = run_with(config, table);
        EXPECT_EQ(keys_of(record.at("steps")), dr::STEP_NAMES);
        return stored(*engine, running);
    };
    const auto plain = run_switched(true, false);
    ASSERT_FALSE(plain.empty());
    // The current week's days after the last day of sales (Tuesday 2024-03-12) add up to the week's
    // forecast (100 cartons, 100 kg) less what was sold since Saturday: 41 cartons and 82 kg, and more
    // once a sale of the Sunday is stored. No day goes below zero: sales beyond the forecast leave
    // nothing for the rest of the week, and days without cartons are not stored. Every other day stays.
    struct Case {
        double sunday_car, sunday_kg, rest_car, rest_kg;
    };
    // Worked from 100 cartons and 100 kg less 41 and 82 sold: no Sunday sale leaves 59 and 18; a
    // Sunday of 30 and 10 leaves 29 and 8; 10 and 100 leaves 49 cartons but kilograms of -82,
    // clipped to 0; 5000 and 10000 leaves nothing.
    const Case cases[] = {{0, 0, 59, 18}, {30, 10, 29, 8}, {10, 100, 49, 0}, {5000, 10000, 0, 0}};
    // The rest of the week, Wednesday through Friday; plain string comparison is enough because
    // the days are ISO text.
    const auto in_rest = [](const Stored& r) { return r.day >= "2024-03-13" && r.day <= "2024-03-15"; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sunday_car);
        // Clears any Sunday sale from the previous case, so cases do not add up.
        sqlkit::exec(*engine, "DELETE FROM transactions WHERE \"Date1\" = '2024-03-10'");
        if (c.sunday_car > 0)
            store_fixture::insert(*engine, {{"2024-03-10", c.sunday_car, "C1", "G1", "M1", "Riyadh", c.sunday_kg}});
        std::vector<Stored> kept, plain_kept;
        double rest_car = 0, rest_kg = 0;
        for (const auto& r : run_switched(true, true)) {
            if (!in_rest(r)) {
                kept.push_back(r);
                continue;
            }
            // Zero-carton days are not stored, so every rest day seen must be positive; kilograms
            // may reach zero.
            EXPECT_GT(r.car, 0) << r.day;
            EXPECT_GE(r.kg, 0) << r.day;
            rest_car += r.car;
            rest_kg += r.kg;
        }
        for (const auto& r : plain)
            if (!in_rest(r)) plain_kept.push_back(r);
        // Outside the rest of the week the subtracting run must equal the plain run row for row.
        EXPECT_EQ(kept, plain_kept);
        EXPECT_NEAR(rest_car, c.rest_car, 1e-9);
        EXPECT_NEAR(rest_kg, c.rest_kg, 1e-9);
    }
    // Without a kilogram forecast the kilograms repeat the cartons.
    for (const auto& r : run_switched(false, false)) EXPECT_EQ(r.kg, r.car) << r.day;
}

// A weekly forecast below zero is clipped: its week stores no daily rows.
class DippingModel : public ScriptedModel {
  public:
    std::string name() const override { return "dipping"; }
    // Replaces the three weekly forecasts with 100, -50 and 120, so the middle week is the one to
    // be clipped.
    Models::base::ForecastResult fit_and_forecast(const Models::base::ForecastArgs& args) const override {
        auto result = ScriptedModel::fit_and_forecast(args);
        result.first.set("y", frame::Column::floats({100, -50, 120}));
        return result;
    }
};

TEST_F(DailyWorker, AWeeklyForecastBelowZeroIsClipped) {
    // Registered under the name the configuration's ForecastModel selects.
    Models::registry::register_adapter("dipping", std::make_shared<const DippingModel>());
    open("daily_worker_clip", sales_of("C1"), daily_schema(R"({"ForecastModel": "dipping"})"));
    ASSERT_TRUE(run(segment_table({{{"C1", "G1", std::nullopt}}})).at("success").get<bool>());
    const auto weeks = weekly_sums(stored(*engine, "Daily_Running_" + CUSTOMER_SCOPE));
    // The clipped week stores no rows at all, while the weeks around it keep their forecasts.
    EXPECT_EQ(weeks.count("2024-03-22"), 0u);
    EXPECT_NEAR(weeks.at("2024-03-29"), 120, 1e-9);
}

// Without EndDate the segment's last data date is its reference end, and "today" of the frozen
// cadence is the clock's: a frozen forecast stored for 2024-03-20 is long due.
TEST_F(DailyWorker, WithoutEndDateTheStoreGivesTheEndAndTheClockGivesToday) {
    // Puts a frozen row on 2024-03-20 before the run; with no EndDate the training part still ends
    // 2024-03-08 from the store's last data, and the clock's today makes the frozen cadence due,
    // so the frozen table grows from 2024-03-21 through 2024-03-29.
    std::vector<Line> lines = sales_of("C1");
    lines.push_back({"2024-03-20", 1, "C1", "G1", "M1", "Riyadh", 2, "Daily_Frozen_" + CUSTOMER_SCOPE});
    open("daily_worker_no_end", lines, daily_schema(R"({"EndDate": ""})"));
    ASSERT_TRUE(run(segment_table({{{"C1", "G1", std::nullopt}}})).at("success").get<bool>());
    EXPECT_EQ(stored(*engine, "Daily_Demand_" + CUSTOMER_SCOPE).back().day, "2024-03-08");
    EXPECT_EQ(stored(*engine, "Daily_Test_" + CUSTOMER_SCOPE).front().day, "2024-03-09");
    const auto frozen = stored(*engine, "Daily_Frozen_" + CUSTOMER_SCOPE);
    ASSERT_GT(frozen.size(), 1u);
    EXPECT_EQ(frozen[0].day, "2024-03-20");
    EXPECT_EQ(frozen[1].day, "2024-03-21");
    EXPECT_EQ(frozen.back().day, "2024-03-29");
}

// Sales lines of NaN and Infinity count for nothing; a segment whose enrichment gives no rows (an
// EndDate beyond its material-share window) fails naming the cause and stores nothing.
TEST_F(DailyWorker, NonFiniteLinesAreLeftOutAndASegmentWithoutSharesFails) {
    // One M3 line is made NaN and a C1 line of Infinity is inserted straight into the store;
    // neither may change the weekly totals or appear in the stored demand.
    std::vector<Line> lines = sales_of("C1");
    lines.push_back({"2024-02-20", frame::NaN, "C1", "G1", "M3", "Riyadh", 1});
    open("daily_worker_nonfinite", lines);
    sqlkit::exec(*engine,
                 "UPDATE transactions SET \"Sales Qty (CAR)\" = 'NaN', \"Net Sales Qty (KG)\" = 'NaN' "
                 "WHERE \"Material\" = 'M3'");
    // Written with raw SQL so the quantities reach the table as Infinity under the historical
    // label.
    sqlkit::exec(*engine,
                 "INSERT INTO transactions (\"Date1\", \"Customer\", \"Material Group\", \"Material\", "
                 "\"Sales Office Desc. EN\", \"Sales Qty (CAR)\", \"Net Sales Qty (KG)\", metadata_version) VALUES "
                 "('2024-02-21', 'C1', 'G1', 'M1', 'Riyadh', 'Infinity', 'Infinity', 'historical')");
    const frame::Frame table = segment_table({{{"C1", "G1", std::nullopt}}});
    ASSERT_TRUE(run(table).at("success").get<bool>());
    const auto weeks = weekly_sums(stored(*engine, "Daily_Running_" + CUSTOMER_SCOPE));
    EXPECT_NEAR(weeks.at("2024-03-15"), 100, 1e-9);
    for (const auto& r : stored(*engine, "Daily_Demand_" + CUSTOMER_SCOPE)) {
        EXPECT_TRUE(std::isfinite(r.car) && std::isfinite(r.kg)) << r.day;
        EXPECT_NE(r.material, "M3");
    }

    // Removes the first run's forecasts so the failing run is not skipped as already calculated.
    sqlkit::exec(*engine, "DELETE FROM transactions WHERE metadata_version <> 'historical'");
    Json far = schema;
    // An EndDate past the material-share window leaves the enrichment with no rows.
    far["EndDate"] = "2025-06-01";
    const Json failed = run_with(far, table);
    EXPECT_EQ(failed.at("reason"), "exception");
    // rfind with start position 0 only matches at the front, so this checks that the message
    // begins with the quoted text.
    EXPECT_EQ(failed.at("error_message")
                  .get<std::string>()
                  .rfind("the enrichment of the Daily_Demand_Customer_MaterialGroup rows gave no rows: no material", 0),
              0u)
        << failed.dump();
    // The failed segment stored nothing, even though the same store held forecasts before the
    // cleanup.
    EXPECT_EQ(sqlkit::read_frame(*engine,
                                 "SELECT COUNT(*) AS n FROM transactions WHERE metadata_version <> "
                                 "'historical'")
                  .col("n")
                  .i()[0],
              0);
}

// Keeps the weekly carton series it is handed (the first of each segment's two fits).
class RecordingModel : public ScriptedModel {
  public:
    std::string name() const override { return "recording"; }
    Models::base::ForecastResult fit_and_forecast(const Models::base::ForecastArgs& args) const override {
        // fit_and_forecast may be called from worker threads, and all instances share the static
        // list, so each append is taken under the lock.
        const std::lock_guard lock(mutex);
        handed.push_back(args.data.col("y").to_doubles());
        return ScriptedModel::fit_and_forecast(args);
    }
    static inline std::mutex mutex;
    static inline std::vector<std::vector<double>> handed;
};

// The weekly series the model is given is smoothed like the standard run's: a training part with an
// empty week (the fixture's week to 2024-02-09) goes unsmoothed, so that week's 0 reaches the model;
// without it, alternating weeks reach the model as their centred means.
TEST_F(DailyWorker, AWeeklyTrainingPartWithAnEmptyWeekReachesTheModelUnsmoothed) {
    Models::registry::register_adapter("recording", std::make_shared<const RecordingModel>());
    const Json config = daily_schema(R"({"ForecastModel": "recording", "ForecastKG": false})");
    const frame::Frame table = segment_table({{{"C1", "G1", std::nullopt}}});

    // Cleared before each run, since the list is static and outlives runs.
    RecordingModel::handed.clear();
    open("daily_worker_sparse", sales_of("C1"), config);
    ASSERT_TRUE(run(table).at("success").get<bool>());
    // With ForecastKG off each segment fits once, so a single series is recorded.
    ASSERT_EQ(RecordingModel::handed.size(), 1u);
    const std::vector<double>& sparse = RecordingModel::handed[0];
    // The empty week's 0 arrives unchanged, so no smoothing was applied.
    EXPECT_NE(std::find(sparse.begin(), sparse.end(), 0.0), sparse.end());

    std::vector<Line> steady;
    const frame::Date first = frame::Date::parse("2024-01-06");
    for (frame::Date d = first; d <= frame::Date::parse("2024-03-12"); d = d.add_days(1)) {
        // Daily cartons alternate by week: weeks 0, 2, 4 sell 10 a day, 70 a week; weeks 1, 3, 5
        // sell 30 a day, 210 a week.
        const double car = ((d.days - first.days) / 7) % 2 ? 30 : 10;
        steady.push_back({d.str(), car, "C1", "G1", "M1", "Riyadh", car});
    }
    RecordingModel::handed.clear();
    open("daily_worker_steady", steady, config);
    ASSERT_TRUE(run(table).at("success").get<bool>());
    ASSERT_EQ(RecordingModel::handed.size(), 1u);
    const std::vector<double>& smooth = RecordingModel::handed[0];
    // At least four weeks, so there are inner weeks with a neighbour on each side.
    ASSERT_GE(smooth.size(), 4u);
    // Inner weeks of 70 and 210 cartons become their centred means, 350/3 and 490/3.
    for (size_t k = 1; k + 1 < smooth.size(); ++k) {
        const bool centred = std::abs(smooth[k] - 350.0 / 3) < 1e-9 || std::abs(smooth[k] - 490.0 / 3) < 1e-9;
        EXPECT_TRUE(centred) << k << ": " << smooth[k];
    }
}
