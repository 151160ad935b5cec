// The standard run against a seeded store: segment table, start-up cleaning, segment identity and
// skips, uploads with their labels, order and rows, the frozen cadence, forecasting options and
// failures part-way.
#include "runfixture.hpp"

#include <cmath>

#include "db/upload.hpp"
#include "forecast/demand.hpp"
#include "postprocess/postprocess.hpp"

namespace runtest {
namespace {

using frame::Frame;
using Segments = RunStore;
using Cleaning = RunStore;
using Identity = RunStore;
using Uploads = RunStore;
using Forecasting = RunStore;
using Driver = RunStore;

const rc::SegmentRow C1{"C1", "G1", std::nullopt};

std::vector<std::string> texts(const Frame& f, const std::string& column) {
    std::vector<std::string> out;
    for (size_t r = 0; r < f.rows(); ++r)
        out.push_back(f.col(column).is_null(r) ? "<null>" : frame::to_text(f.col(column).get(r)));
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Labels in the order the store received their rows (each label once, at its first row).
void record_write_order(const sqlkit::ConnSettings& db) {
    run_script(db,
               "CREATE TABLE write_log (seq bigserial, label text);"
               "CREATE FUNCTION log_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "INSERT INTO write_log (label) VALUES (NEW.metadata_version); RETURN NEW; END $$;"
               "CREATE TRIGGER log_write AFTER INSERT ON transactions FOR EACH ROW EXECUTE FUNCTION log_write();");
}
std::vector<std::string> write_order(sqlkit::Engine& engine) {
    const Frame f = sqlkit::read_frame(
        engine, "SELECT label FROM write_log WHERE label <> 'historical' GROUP BY label ORDER BY MIN(seq)");
    return texts(f, "label");
}

TEST_F(Segments, CustomersFirstListsMatchExactTextLocationsUnfiltered) {
    sale("2024-01-03", "123", "G1", 50);
    sale("2024-01-03", "00123", "G1", 40);
    sale("2024-01-03", "C1", "G1", 30);
    sale("2024-01-03", "C2", "G2", 20);
    sale("2024-01-03", "", "G2", 10, -1, "M1", "Jeddah");
    schema["IgnoreLocationMaterialGroupSegments"] = false;
    Frame ignored =
        frame::make_frame({{"Customer", Column::texts({"00123"})}, {"Material Group", Column::texts({"G1"})}});
    Frame blacklist =
        frame::make_frame({{"Customer", Column::texts({"C2", "C1"})}, {"Material Group", Column::texts({"G2", "G9"})}});
    const Frame segments =
        rc::_load_segments(schema, *engine, ignored, blacklist, "Material Group", logger, std::nullopt);
    EXPECT_EQ(segments.names(),
              (std::vector<std::string>{"Customer", "Material Group", "total_sales_kg", "Sales Office Desc. EN"}));
    EXPECT_EQ(texts(segments, "Customer"), (std::vector<std::string>{"123", "C1", "<null>", "<null>", "<null>"}));
    EXPECT_EQ(texts(segments, "Sales Office Desc. EN"),
              (std::vector<std::string>{"<null>", "<null>", "Riyadh", "Riyadh", "Jeddah"}));
    EXPECT_EQ(segments.index(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(texts(ignored, "key"), (std::vector<std::string>{"00123_G1"}));
    EXPECT_EQ(texts(blacklist, "key"), (std::vector<std::string>{"C2_G2", "C1_G9"}));
    EXPECT_TRUE(lines().size() >= 2);  // the two logged queries, no warning
    for (const auto& line : lines()) EXPECT_EQ(line.rfind("warning", 0), std::string::npos) << line;
}

TEST_F(Segments, ListsWithoutTheSegmentColumnWarnAndLocationsCanBeSwitchedOff) {
    sale("2024-01-03", "C1", "G1", 30);
    sale("2024-01-03", "C2", "G2", 20);
    schema["IgnoreLocationMaterialGroupSegments"] = true;
    Frame ignored = frame::make_frame({{"Customer", Column::texts({"C1"})}, {"MaterialGroup", Column::texts({"G1"})}});
    Frame blacklist = frame::make_frame({{"Customer", Column::texts({"C2"})}, {"Material", Column::texts({"G2"})}});
    const Frame segments = rc::_load_segments(schema, *engine, ignored, blacklist, "Material Group", logger);
    EXPECT_EQ(texts(segments, "Customer"), (std::vector<std::string>{"C1", "C2"}));
    EXPECT_TRUE(segments.has("Sales Office Desc. EN"));
    EXPECT_FALSE(ignored.has("key"));
    EXPECT_TRUE(
        logged("warning|ignored_segments CSV missing column 'Material Group' — skipping ignored segments "
               "filter. Update CSV to match SegmentColumn='Material Group'."));
    EXPECT_TRUE(
        logged("warning|blacklist_segments CSV missing column 'Material Group' — skipping blacklist filter. "
               "Update CSV to match SegmentColumn='Material Group'."));

    Frame all_ignored =
        frame::make_frame({{"Customer", Column::texts({"C1", "C2"})}, {"Material Group", Column::texts({"G1", "G2"})}});
    Frame none =
        frame::make_frame({{"Customer", Column(frame::DType::Text)}, {"Material Group", Column(frame::DType::Text)}});
    const Frame empty = rc::_load_segments(schema, *engine, all_ignored, none, "Material Group", logger);
    EXPECT_EQ(empty.rows(), 0u);
    EXPECT_EQ(empty.names(),
              (std::vector<std::string>{"Customer", "Material Group", "total_sales_kg", "Sales Office Desc. EN"}));
}

TEST_F(Segments, ListFilesAreTextWithBomDroppedAndAMissingOneIsNamed) {
    write_file("Data/blacklist_segments.csv",
               "\xEF\xBB\xBF"
               "Customer,Material Group\n00123,G1\n,G2\nNA,\n");
    const Frame list = rc::read_segment_list("Data/blacklist_segments.csv");
    EXPECT_EQ(texts(list, "Customer"), (std::vector<std::string>{"00123", "<null>", "NA"}));
    EXPECT_EQ(texts(list, "Material Group"), (std::vector<std::string>{"G1", "G2", "<null>"}));
    try {
        rc::read_segment_list("Data/ignored_segments_daily.csv");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Data/ignored_segments_daily.csv"), std::string::npos) << e.what();
    }
}

TEST_F(Cleaning, LabelsPerFrequencyRunningCutAtEndDateLocationFrozenKept) {
    for (const rc::FrequencyConfig* f : {&rc::WEEKLY, &rc::MONTHLY, &rc::QUARTERLY, &rc::YEARLY}) {
        SCOPED_TRACE(f->name);
        sqlkit::exec(*engine, "TRUNCATE transactions");
        for (const std::string& scope : {GROUP_CUSTOMER, GROUP_LOCATION})
            for (const char* kind : {"Running", "Frozen", "Demand", "Demand_Corrected", "Test", "Test_Corrected"})
                for (const char* day : {"2024-06-27", "2024-06-28"})
                    stored_row(rc::version_label(f->name, kind, scope), day, "C1", "G1");
        stored_row("historical", "2024-06-28", "C1", "G1");
        rc::_clean_old_versions(schema, *engine, *f, GROUP_CUSTOMER, GROUP_LOCATION, logger);
        const Frame left = sqlkit::read_frame(
            *engine, "SELECT metadata_version || ' ' || to_char(\"Date1\", 'MM-DD') AS r FROM transactions");
        std::vector<std::string> expected;
        for (const std::string& scope : {GROUP_CUSTOMER, GROUP_LOCATION}) {
            if (scope == GROUP_LOCATION || !f->clean_frozen)
                for (const char* day : {"06-27", "06-28"})
                    expected.push_back(rc::version_label(f->name, "Frozen", scope) + " " + day);
            expected.push_back(rc::version_label(f->name, "Running", scope) + " 06-27");
        }
        expected.push_back("historical 06-28");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted(texts(left, "r")), expected);
    }
    const std::string freq = "weekly";
    EXPECT_TRUE(logged("info|Started cleaning old " + freq + " data (Test and Demand versions)."));
    EXPECT_TRUE(logged("info|Started cleaning useless " + freq + " data (Running version)."));
}

TEST_F(Identity, FilterChecksSkipOrFailBeforeAnyQuery) {
    write_file("Data/customers_whitelist.csv", "Customer\nW1\n0042\n");
    struct Case {
        rc::SegmentRow row;
        Json whitelist_customers;  // null: the key is missing
        std::string line;
    };
    const std::string pairing =
        ": no valid pairing found — segment must have either (Customer + Material Group) or "
        "(Sales Office + Material Group), but Customer was absent from the whitelist or null "
        "and no Sales Office was present.";
    const std::vector<Case> cases = {
        {{"42", "G7", std::nullopt}, true, "info|Skipping segment {'Material Group': 'G7'}" + pairing},
        {{"C1", std::nullopt, std::nullopt}, false, "info|Skipping segment {'Customer': 'C1'}" + pairing},
        {{std::nullopt, "G7", std::nullopt}, false, "info|Skipping segment {'Material Group': 'G7'}" + pairing},
        {{std::nullopt, std::nullopt, "North"},
         false,
         "info|Skipping segment {'Sales Office Desc. EN': 'North'}" + pairing},
        {{"", "G7", std::nullopt}, true, "info|Skipping segment {'Material Group': 'G7'}" + pairing},
        {{"", "G7", std::nullopt},
         false,
         "info|Skipping segment {'Customer': '', 'Material Group': 'G7'}: field 'Customer' is an empty string — cannot "
         "build a valid database query filter."},
        {{std::nullopt, "G7", ""},
         false,
         "info|Skipping segment {'Material Group': 'G7', 'Sales Office Desc. EN': ''}: field 'Sales Office Desc. EN' "
         "is an empty string — cannot build a valid database query filter."},
        {{"42", "G7", std::nullopt}, nullptr, "error|Error during segments 5 ({}) processing: "},
    };
    for (const auto& c : cases) {
        log.str("");
        if (c.whitelist_customers.is_null())
            schema.erase("WhitelistCustomers");
        else
            schema["WhitelistCustomers"] = c.whitelist_customers;
        EXPECT_FALSE(process(c.row, rc::WEEKLY, 4));
        ASSERT_EQ(lines().size(), 1u) << log.str();
        EXPECT_EQ(lines()[0].substr(0, c.line.size()), c.line);
    }
    // A whitelisted customer needs no WhitelistCustomers key; whitelisting compares exact text ("0042" is not "42").
    sale("2024-06-26", "W1", "G7", 5);
    schema.erase("WhitelistCustomers");
    log.str("");
    EXPECT_FALSE(process({"W1", "G7", std::nullopt}));
    EXPECT_EQ(lines()[0].rfind("info|Skipping segment {'Customer': 'W1', 'Material Group': 'G7'}: not enough", 0), 0u)
        << log.str();
    // A whitelist without its column fails every customer segment.
    write_file("Data/customers_whitelist.csv", "Client\nW1\n");
    schema["WhitelistCustomers"] = false;
    log.str("");
    EXPECT_FALSE(process(C1));
    EXPECT_EQ(lines()[0].rfind("error|Error during segments 1 ({}) processing: ", 0), 0u) << log.str();
}

TEST_F(Identity, TooShortAndUpToDateSegmentsAreSkipped) {
    weekly_sales("C1", "G1", 26);  // Wednesdays 2024-01-03 .. 2024-06-26
    sale("2024-06-12", "C2", "G1", 5);
    sale("2024-06-19", "C2", "G1", 5);  // the week of 06-14 and of 06-21 ... but the first one is left out
    sale("2024-06-26", "C3", "G1", 5);  // test week only
    EXPECT_FALSE(process({"C2", "G1", std::nullopt}));
    EXPECT_FALSE(process({"C3", "G1", std::nullopt}));
    EXPECT_TRUE(
        logged("info|Skipping segment {'Customer': 'C2', 'Material Group': 'G1'}: not enough historical data — "
               "training split has 1 data point(s), need at least 2 to fit a model."));
    EXPECT_TRUE(
        logged("info|Skipping segment {'Customer': 'C3', 'Material Group': 'G1'}: not enough historical data — "
               "training split has 0 data point(s), need at least 2 to fit a model."));
    EXPECT_TRUE(process(C1));
    EXPECT_FALSE(process(C1));
    EXPECT_TRUE(
        logged("info|Skipping segment {'Customer': 'C1', 'Material Group': 'G1'}: forecast is already "
               "up-to-date — last training date 2024-06-21 matches the latest uploaded forecast, no new data "
               "since last run."));
    // The monthly run probes its plain Demand label and has its own window (January left out, June the test month).
    EXPECT_TRUE(process(C1, rc::MONTHLY));
    EXPECT_FALSE(process(C1, rc::MONTHLY));
    EXPECT_TRUE(
        logged("info|Skipping segment {'Customer': 'C1', 'Material Group': 'G1'}: forecast is already "
               "up-to-date — last training date 2024-05-31 matches the latest uploaded forecast, no new data "
               "since last run."));
    EXPECT_EQ(stored("Monthly_Demand_Customer_MaterialGroup").rows(), 4u);  // February to May
}

TEST_F(Uploads, LabelsInOrderWithWholeHistoryAndTestParts) {
    weekly_sales("C1", "G1", 26);
    record_write_order(db);
    ASSERT_TRUE(process(C1));
    EXPECT_EQ(write_order(*engine),
              (std::vector<std::string>{
                  "Weekly_Running_Customer_MaterialGroup", "Weekly_Frozen_Customer_MaterialGroup",
                  "Weekly_Test_Customer_MaterialGroup", "Weekly_Test_Corrected_Customer_MaterialGroup",
                  "Weekly_Demand_Customer_MaterialGroup", "Weekly_Demand_Corrected_Customer_MaterialGroup"}));
    EXPECT_TRUE(logged("info|Successfully processed segment 1 out of 40: {'Customer': 'C1', 'Material Group': 'G1'}"));
    const Frame running = stored("Weekly_Running_Customer_MaterialGroup");
    ASSERT_EQ(running.rows(), 13u);
    EXPECT_EQ(texts(running, "day").front(), "2024-06-28");
    const Frame demand = stored("Weekly_Demand_Customer_MaterialGroup");
    ASSERT_EQ(demand.rows(), 24u);  // weeks 2024-01-12 .. 2024-06-21: the first week is left out
    EXPECT_EQ(texts(demand, "day").front(), "2024-01-12");
    EXPECT_EQ(demand.col("car").f()[0], 11);
    const Frame corrected = stored("Weekly_Demand_Corrected_Customer_MaterialGroup");
    EXPECT_EQ(corrected.col("car").f()[0], 11);  // ends kept
    EXPECT_EQ(corrected.col("car").f()[1], 12);  // (11 + 12 + 13) / 3
    EXPECT_EQ(stored("Weekly_Test_Customer_MaterialGroup").col("car").f(), (std::vector<double>{35}));
    EXPECT_EQ(stored("Weekly_Test_Corrected_Customer_MaterialGroup").col("car").f(), (std::vector<double>{35}));

    sqlkit::exec(*engine, "TRUNCATE write_log");
    ASSERT_TRUE(process(C1, rc::MONTHLY));
    EXPECT_EQ(
        write_order(*engine),
        (std::vector<std::string>{"Monthly_Running_Customer_MaterialGroup", "Monthly_Frozen_Customer_MaterialGroup",
                                  "Monthly_Test_Customer_MaterialGroup", "Monthly_Demand_Customer_MaterialGroup"}));
}

TEST_F(Uploads, AReturnMovedIntoAStoredWeekChangesItsDemandOnTheNextRun) {
    weekly_sales("C1", "G1", 26);
    ASSERT_TRUE(process(C1));
    const auto week_of = [&](const std::string& day) {
        const Frame f = stored("Weekly_Demand_Customer_MaterialGroup");
        for (size_t r = 0; r < f.rows(); ++r)
            if (f.col("day").text(r) == day) return f.col("car").f()[r];
        return frame::NaN;
    };
    EXPECT_EQ(week_of("2024-04-05"), 23);
    // A return on Wednesday 2024-07-03 goes back by the shelf life of 2024 (90 days) less the lead
    // time of Riyadh (2 days): to Saturday 2024-04-06, the week ending 2024-04-12 (cartons 24).
    sale("2024-07-03", "C1", "G1", -4);
    sale("2024-07-03", "C1", "G1", 30);
    sale("2024-07-10", "C1", "G1", 31);
    schema["EndDate"] = "2024-07-05";
    ASSERT_TRUE(process(C1)) << log.str();
    EXPECT_EQ(week_of("2024-04-12"), 20);
    EXPECT_EQ(week_of("2024-04-05"), 23);
    EXPECT_EQ(week_of("2024-06-28"), 35);
}

TEST_F(Uploads, FrozenRowsWhenNoneAndThenOnlyLaterDatesOnceTheCadenceHasPassed) {
    db::queries::FilterDict filter = {{"Customer", "C1"}, {"Material Group", "G1"}};
    const std::string label = "Weekly_Frozen_Customer_MaterialGroup";
    auto forecast = [](const std::vector<std::string>& days) {
        Frame f;
        std::vector<frame::Timestamp> ds;
        for (const auto& d : days) ds.push_back(frame::Timestamp::parse(d));
        f.set("Date1", Column::timestamps(ds));
        for (const auto& c : db::upload::_FORECAST_COLUMNS)
            if (c != "Date1") f.set(c, Column::constant(frame::Value{}, days.size()));
        f.set("Sales Qty (CAR)", Column::floats(std::vector<double>(days.size(), 5)));
        f.set("Customer", Column::constant(std::string("C1"), days.size()));
        f.set("Material Group", Column::constant(std::string("G1"), days.size()));
        f.set("Material", Column::constant(std::string("M1"), days.size()));
        return f;
    };
    schema["EndDate"] = "2024-01-01";  // before the forecast dates: the first freeze takes everything
    rc::_upload_frozen(forecast({"2024-03-29", "2024-04-05"}), schema, *engine, *engine, filter, "Weekly",
                       GROUP_CUSTOMER, 13, 7, "Date1");
    EXPECT_EQ(texts(stored(label), "day"), (std::vector<std::string>{"2024-03-29", "2024-04-05"}));
    const auto next = forecast({"2024-04-05", "2024-07-05", "2024-07-12"});
    // 13 weeks of 7 days after 2024-04-05 is 2024-07-05; one day earlier nothing is added.
    schema["EndDate"] = "2024-07-04";
    rc::_upload_frozen(next, schema, *engine, *engine, filter, "Weekly", GROUP_CUSTOMER, 13, 7, "Date1");
    EXPECT_EQ(count(label), 2u);
    schema["EndDate"] = "2024-7-5";
    sqlkit::exec(*engine, "UPDATE transactions SET \"Sales Qty (CAR)\" = 9 WHERE metadata_version = :v",
                 {{"v", label}});
    rc::_upload_frozen(next, schema, *engine, *engine, filter, "Weekly", GROUP_CUSTOMER, 13, 7, "Date1");
    const Frame after = stored(label);
    EXPECT_EQ(texts(after, "day"), (std::vector<std::string>{"2024-03-29", "2024-04-05", "2024-07-05", "2024-07-12"}));
    EXPECT_EQ(after.col("car").f(), (std::vector<double>{9, 9, 5, 5}));  // frozen rows keep their values
    // The monthly cadence counts 28 days a period: 3 periods after 2024-07-31 is 2024-10-23.
    const std::string monthly = "Monthly_Frozen_Customer_MaterialGroup";
    rc::_upload_frozen(forecast({"2024-07-31"}), schema, *engine, *engine, filter, "Monthly", GROUP_CUSTOMER, 3, 28,
                       "Date1");
    for (const auto& [end, rows] : std::vector<std::pair<std::string, size_t>>{{"2024-10-22", 1}, {"2024-10-23", 2}}) {
        schema["EndDate"] = end;
        rc::_upload_frozen(forecast({"2024-07-31", "2024-08-31"}), schema, *engine, *engine, filter, "Monthly",
                           GROUP_CUSTOMER, 3, 28, "Date1");
        EXPECT_EQ(count(monthly), rows) << end;
    }
}

TEST_F(Uploads, AFailurePartWayKeepsTheEarlierLabelsAndTheNextSegmentGoesOn) {
    weekly_sales("C1", "G1", 26);
    weekly_sales("C2", "G1", 26);
    run_script(db,
               "CREATE FUNCTION refuse_test() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "IF NEW.\"Customer\" = 'C1' THEN RAISE EXCEPTION 'test rows refused'; END IF; RETURN NEW; END $$;"
               "CREATE TRIGGER refuse_test BEFORE INSERT ON transactions FOR EACH ROW "
               "WHEN (NEW.metadata_version = 'Weekly_Test_Customer_MaterialGroup') EXECUTE FUNCTION refuse_test();");
    EXPECT_FALSE(process(C1, rc::WEEKLY, 2));
    EXPECT_TRUE(process({"C2", "G1", std::nullopt}, rc::WEEKLY, 3));
    const auto all = lines();
    const auto failure = std::find_if(all.begin(), all.end(), [](const auto& l) { return l.rfind("error|", 0) == 0; });
    ASSERT_NE(failure, all.end());
    EXPECT_EQ(
        failure->rfind("error|Error during segments 3 ({'Customer': 'C1', 'Material Group': 'G1'}) processing: ", 0),
        0u);
    EXPECT_NE(failure->find("test rows refused"), std::string::npos);
    const Frame per_label = sqlkit::read_frame(
        *engine,
        "SELECT metadata_version || ' ' || \"Customer\" AS r FROM transactions WHERE metadata_version <> "
        "'historical' GROUP BY 1");
    EXPECT_EQ(
        sorted(texts(per_label, "r")),
        (std::vector<std::string>{
            "Weekly_Demand_Corrected_Customer_MaterialGroup C2", "Weekly_Demand_Customer_MaterialGroup C2",
            "Weekly_Frozen_Customer_MaterialGroup C1", "Weekly_Frozen_Customer_MaterialGroup C2",
            "Weekly_Running_Customer_MaterialGroup C1", "Weekly_Running_Customer_MaterialGroup C2",
            "Weekly_Test_Corrected_Customer_MaterialGroup C2", "Weekly_Test_Customer_MaterialGroup C2"}));
    // Without the training part, the up-to-date mark, the failed segment is forecast again next time.
    run_script(db, "DROP TRIGGER refuse_test ON transactions");
    EXPECT_TRUE(process(C1, rc::WEEKLY, 2));
}

TEST_F(Uploads, MaterialGroupRowsAreSpreadOverTheirMaterials) {
    Date d = Date::parse("2024-01-03");
    for (int k = 0; k < 26; ++k, d = d.add_days(7)) {
        sale(d.str(), "C1", "G1", 30, -1, "M1");
        sale(d.str(), "C1", "G1", 10, -1, "M2");
    }
    ASSERT_TRUE(process(C1));
    const Frame running = stored("Weekly_Running_Customer_MaterialGroup");
    ASSERT_EQ(running.rows(), 26u);
    EXPECT_EQ(texts(running, "material")[0], "M1");
    EXPECT_DOUBLE_EQ(running.col("car").f()[0], 7 * 0.75);
    EXPECT_DOUBLE_EQ(running.col("car").f()[1], 7 * 0.25);
    const Frame demand = stored("Weekly_Demand_Customer_MaterialGroup");
    EXPECT_EQ(demand.rows(), 48u);
    EXPECT_DOUBLE_EQ(demand.col("car").f()[0] + demand.col("car").f()[1], 40);
}

TEST_F(Forecasting, KilogramsOwnModelOrCartonValuesAndTheScoreOfTheFirstOverlap) {
    weekly_sales("C1", "G1", 25);
    sale("2024-06-26", "C1", "G1", 100, 300);  // the test week: 100 cartons, 300 kg
    // kilogram histories start at twice the cartons
    ScriptedAdapter::script = [](const std::vector<double>& y) { return y.front() > 15 ? 250.0 : 80.0; };
    ASSERT_TRUE(process(C1));
    Frame running = stored("Weekly_Running_Customer_MaterialGroup");
    ASSERT_EQ(running.rows(), 13u);
    const double kpi = 100 * 20 / (180 + 1e-05);
    for (size_t r = 0; r < running.rows(); ++r) {
        EXPECT_EQ(running.col("car").f()[r], 80);
        EXPECT_EQ(running.col("kg").f()[r], 80);
        EXPECT_NEAR(running.col("kpi_CAR").f()[r], kpi, 1e-9);
        EXPECT_NEAR(running.col("kpi_KG").f()[r], kpi, 1e-9);
    }
    EXPECT_EQ(texts(stored("Weekly_Test_Customer_MaterialGroup"), "kg"), (std::vector<std::string>{"100"}));
    EXPECT_EQ(ScriptedAdapter::calls.size(), 1u);

    schema["ForecastKG"] = true;
    schema["EndDate"] = "2024-07-05";  // a new week of training: not up to date
    sale("2024-07-03", "C1", "G1", 100, 300);
    ASSERT_TRUE(process(C1));
    EXPECT_EQ(ScriptedAdapter::calls.size(), 3u);
    running = stored("Weekly_Running_Customer_MaterialGroup");
    ASSERT_EQ(texts(running, "day")[1], "2024-07-05");
    EXPECT_EQ(running.col("car").f()[1], 80);
    EXPECT_EQ(running.col("kg").f()[1], 250);
    EXPECT_NEAR(running.col("kpi_CAR").f()[1], kpi, 1e-9);
    EXPECT_NEAR(running.col("kpi_KG").f()[1], 100 * 50 / (550 + 1e-05), 1e-9);
    EXPECT_EQ(texts(stored("Weekly_Test_Customer_MaterialGroup"), "kg"), (std::vector<std::string>{"100", "300"}));
}

TEST_F(Forecasting, PriceCovariateFailureWarnsAndTheForecastGoesOnWithoutPrice) {
    Date d = Date::parse("2024-01-03");
    for (int k = 0; k < 26; ++k, d = d.add_days(7)) sale(d.str(), "C1", "G1", 10 + k, -1, "M1", "Riyadh", 2.5 + k);
    schema["PriceCovariate"] = {{"Enabled", true}, {"Transform", "relative"}, {"RelativeWindow", 2}};
    ASSERT_TRUE(process(C1));
    ASSERT_EQ(ScriptedAdapter::calls.size(), 1u);
    EXPECT_FALSE(ScriptedAdapter::calls[0].price.has_value());
    const auto all = lines();
    ASSERT_GE(all.size(), 1u);
    EXPECT_EQ(all[0].rfind("warning|Price covariate fetch failed for {'Customer': 'C1', 'Material Group': 'G1'}: ", 0),
              0u);
    EXPECT_EQ(all[0].substr(all[0].size() - std::string(" — continuing without price.").size()),
              " — continuing without price.");

    schema["PriceCovariate"]["Transform"] = "log";
    schema["EndDate"] = "2024-07-05";
    sale("2024-07-03", "C1", "G1", 5, -1, "M1", "Riyadh", 3);
    ASSERT_TRUE(process(C1));
    ASSERT_EQ(ScriptedAdapter::calls.size(), 2u);
    ASSERT_TRUE(ScriptedAdapter::calls[1].price.has_value());
    EXPECT_EQ(ScriptedAdapter::calls[1].price->size(), ScriptedAdapter::calls[1].y.size());
    EXPECT_NEAR(ScriptedAdapter::calls[1].price->front(), std::log(3.5), 1e-12);
}

TEST_F(Forecasting, ParametersReadAndStoredOnlyWhenTheModelTakesThemAndNoneAreStored) {
    weekly_sales("C1", "G1", 26);
    const std::string key = "Customer=C1 Material Group=G1 W-Fri CAR";
    const auto stored_params = [&] {
        return sqlkit::read_frame(*engine, "SELECT key, parameters::text AS p FROM model_parameters ORDER BY key");
    };
    ASSERT_TRUE(process(C1));
    EXPECT_EQ(stored_params().rows(), 0u);
    EXPECT_TRUE(ScriptedAdapter::calls[0].params.is_null());

    schema["ForecastModel"] = "scripted_params";
    schema["ForecastKG"] = true;
    schema["EndDate"] = "2024-07-05";
    sale("2024-07-03", "C1", "G1", 30);
    ASSERT_TRUE(process(C1));
    Frame params = stored_params();
    EXPECT_EQ(texts(params, "key"), (std::vector<std::string>{key, "Customer=C1 Material Group=G1 W-Fri KG"}));
    EXPECT_EQ(texts(params, "p"), (std::vector<std::string>{"{\"calls\": 2}", "{\"calls\": 3}"}));

    schema["EndDate"] = "2024-07-12";
    sale("2024-07-10", "C1", "G1", 30);
    ASSERT_TRUE(process(C1));
    EXPECT_EQ(ScriptedAdapter::calls[3].params, (Json{{"calls", 2}}));
    EXPECT_EQ(ScriptedAdapter::calls[4].params, (Json{{"calls", 3}}));
    EXPECT_EQ(texts(stored_params(), "p"), (std::vector<std::string>{"{\"calls\": 2}", "{\"calls\": 3}"}));
}

TEST_F(Forecasting, AFailedParameterWriteFailsTheSegmentBeforeAnyUpload) {
    weekly_sales("C1", "G1", 26);
    schema["ForecastModel"] = "scripted_params";
    sqlkit::exec(*engine, "DROP TABLE model_parameters");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(process(C1));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Error during upload: "), std::string::npos) << printed;
    ASSERT_EQ(lines().size(), 1u) << log.str();
    EXPECT_EQ(
        lines()[0].rfind("error|Error during segments 1 ({'Customer': 'C1', 'Material Group': 'G1'}) processing: ", 0),
        0u);
    EXPECT_EQ(count("Weekly_Running_Customer_MaterialGroup"), 0u);
}

// Sales of 20 cartons in three weeks of four, none in the last training week: the weekly run hands
// the model the training part unsmoothed, and both models forecast the demand rate, not the empty
// last week.
TEST_F(Forecasting, ATrainingPartWithEmptyWeeksIsForecastUnsmoothedAndNotFromItsEmptyLastWeek) {
    Date d = Date::parse("2024-01-03");
    for (int k = 0; k < 26; ++k, d = d.add_days(7))
        if (k % 4 != 2 && k != 24) sale(d.str(), "C1", "G1", 20);
    ASSERT_TRUE(process(C1));
    const Frame history = forecast::demand::get_historical_demand(
        schema, *engine, {{"Customer", "C1"}, {"Material Group", "G1"}}, frame::Timestamp::parse("2024-01-06"),
        std::nullopt, "Sales Qty (CAR)", "W-Fri");
    std::vector<double> train = history.col("y").to_doubles();
    train.pop_back();  // the test week
    ASSERT_EQ(train.back(), 0);
    EXPECT_EQ(ScriptedAdapter::calls[0].y, train);

    for (const std::string model : {"chronos", "prophet"}) {
        SCOPED_TRACE(model);
        sqlkit::exec(*engine, "DELETE FROM transactions WHERE metadata_version <> 'historical'");
        schema["ForecastModel"] = model;
        ASSERT_TRUE(process(C1));
        const Frame running = stored("Weekly_Running_Customer_MaterialGroup");
        ASSERT_EQ(running.rows(), 13u);
        for (double car : running.col("car").f()) EXPECT_NEAR(car, 15, 5);
    }
}

TEST_F(Forecasting, PostProcessingSeesTheUnsmoothedHistoryWhileTheModelTrainsOnTheSmoothedOne) {
    Date d = Date::parse("2024-01-03");
    for (int k = 0; k < 26; ++k, d = d.add_days(7)) sale(d.str(), "C1", "G1", k % 2 ? 40 : 10);
    ScriptedAdapter::script = [](const std::vector<double>&) { return 1000.0; };
    const postprocess::Config cfg{"zscore_cap", 1.0, 52};
    ASSERT_TRUE(process(C1, rc::WEEKLY, 0, cfg));
    const Frame history = forecast::demand::get_historical_demand(
        schema, *engine, {{"Customer", "C1"}, {"Material Group", "G1"}}, frame::Timestamp::parse("2024-01-06"),
        std::nullopt, "Sales Qty (CAR)", "W-Fri");
    std::vector<double> train = history.col("y").to_doubles();
    train.pop_back();  // the test week
    EXPECT_EQ(ScriptedAdapter::calls[0].y, rc::_smooth(Column::floats(train)).f());
    const double capped = postprocess::apply_to_series(train, {1000.0}, cfg)[0];
    ASSERT_LT(capped, 1000);
    EXPECT_NE(capped, postprocess::apply_to_series(ScriptedAdapter::calls[0].y, {1000.0}, cfg)[0]);
    const Frame running = stored("Weekly_Running_Customer_MaterialGroup");
    for (double car : running.col("car").f()) EXPECT_DOUBLE_EQ(car, capped);
}

TEST_F(Driver, AMissingWhitelistStopsTheRunBeforeTheCleaning) {
    for (const char* label : {"Weekly_Demand_Customer_MaterialGroup", "Weekly_Test_Location_MaterialGroup",
                              "Weekly_Frozen_Customer_MaterialGroup", "Weekly_Running_Customer_MaterialGroup"})
        stored_row(label, "2024-07-05", "C1", "G1");
    schema["clear_old_run"] = true;
    write_config();
    std::filesystem::remove(root / "Data/customers_whitelist.csv");
    try {
        rc::run_standard_pipeline(rc::WEEKLY);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Data/customers_whitelist.csv"), std::string::npos) << e.what();
    }
    EXPECT_EQ(sqlkit::read_frame(*engine, "SELECT COUNT(*) AS n FROM transactions").col("n").i()[0], 4);
}

TEST_F(Driver, RunLogsItsStartEverySegmentsProgressAndItsEnd) {
    weekly_sales("C1", "G1", 26);
    sale("2024-06-26", "C2", "G1", 3);
    stored_row("Weekly_Demand_Customer_MaterialGroup", "2023-01-06", "C9", "G1");
    write_file("Data/ignored_segments_weekly.csv", "Customer,Material Group\nC7,G1\n");
    schema["clear_old_run"] = true;
    write_config();
    const auto program_logger = config::log_config::get_logger("hebdorun");
    program_logger->sinks().push_back(logger->sinks().front());
    rc::run_standard_pipeline(rc::WEEKLY);
    program_logger->sinks().pop_back();
    std::vector<std::string> own;
    for (const auto& line : lines())
        if (line.find("Started ") == std::string::npos && line.find("Finished cleaning") == std::string::npos &&
            line.find("Finished getting") == std::string::npos)
            own.push_back(line.substr(0, std::min(line.size(), line.find("Avg:"))));
    EXPECT_EQ(own, (std::vector<std::string>{
                       "info|Starting the weekly pipeline.", "info|Using forecast model: scripted",
                       "info|Postprocessing disabled.",
                       "info|Segment granularity: Material Group — forecast will be distributed to individual "
                       "materials via historical proportions.",
                       "info|Start processing 3 segments for weekly forecast and ignoring 1 ignored segments",
                       "info|Successfully processed segment 1 out of 3: {'Customer': 'C1', 'Material Group': 'G1'}",
                       "info|Progress: 1/3 | ",
                       "info|Skipping segment {'Customer': 'C2', 'Material Group': 'G1'}: not enough historical data "
                       "— training split has 0 data point(s), need at least 2 to fit a model.",
                       "info|Progress: 2/3 | ",
                       "info|Successfully processed segment 3 out of 3: {'Material Group': 'G1', 'Sales Office Desc. "
                       "EN': 'Riyadh'}",
                       "info|Progress: 3/3 | ", "info|Finished the weekly pipeline"}));
    const std::string last_progress = lines()[lines().size() - 2];
    EXPECT_EQ(last_progress.substr(last_progress.size() - 12), "ETA: 0.0 min");
    EXPECT_EQ(count("Weekly_Running_Location_MaterialGroup"), 13u);
    EXPECT_EQ(texts(stored("Weekly_Demand_Customer_MaterialGroup"), "day").front(), "2024-01-12");  // cleaned first
}

TEST_F(Driver, EmptyMonthlyRunAtMaterialLevelWithPostProcessing) {
    schema["SegmentColumn"] = "Material";
    schema["Postprocess"] = {{"Enabled", true}, {"Method", "zscore_cap"}, {"ZThreshold", 3}, {"WindowRecent", 52}};
    write_config();
    write_file("Data/ignored_segments_monthly.csv", "Customer,Material\n");
    write_file("Data/blacklist_segments.csv", "Customer,Material\n");
    const auto program_logger = config::log_config::get_logger("mensalrun");
    program_logger->sinks().push_back(logger->sinks().front());
    rc::run_standard_pipeline(rc::MONTHLY);
    program_logger->sinks().pop_back();
    std::vector<std::string> own;
    for (const auto& line : lines())
        if (line.find("Started ") == std::string::npos && line.find("Finished getting") == std::string::npos)
            own.push_back(line);
    EXPECT_EQ(own, (std::vector<std::string>{
                       "info|Starting the monthly pipeline.", "info|Using forecast model: scripted",
                       "info|Postprocessing enabled — method=zscore_cap, z_threshold=3.0, window=52",
                       "info|Segment granularity: individual Material — forecasts are at Material level, material "
                       "distribution cross-merge is skipped.",
                       "info|Start processing 0 segments for monthly forecast and ignoring 0 ignored segments",
                       "info|Finished the monthly pipeline"}));
}

}  // namespace
}  // namespace runtest
