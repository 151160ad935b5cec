/*
 * Exercises the store writer against a fresh database table. rows_of turns Row literals into
 * demand or forecast frames, upload_demand and upload_forecasted_demand write them under a version
 * label, and the tests read the table back through stored, content and written_since_mark. Each
 * test starts from an emptied transactions table and a schema naming that table, an EndDate and
 * Date1 as the date column; the write_every_key switch is set back to false by the test that
 * changes it. The cases pin down which stored rows an upload replaces, which input rows it keeps
 * out, how the clean functions pick rows by label and date, and that a failed write leaves the
 * table unchanged.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "db/upload.hpp"
#include "support/logcapture.hpp"
#include "support/pgtest.hpp"
#include "support/store_fixture.hpp"

using namespace db::upload;
using frame::Column;
using frame::Frame;

namespace {

// One input row; the defaults give one kilogram, the Riyadh office and no material group, so most
// cases only spell out date, customer, material and cartons.
struct Row {
    const char* date;  // nullptr: no date
    std::optional<std::string> customer;
    std::optional<std::string> material;
    double car;
    double kg = 1;
    std::string office = "Riyadh";
    std::optional<std::string> group = std::nullopt;
};

// Builds a frame with the demand column list, or the forecast list when with_kpi is set, typed as
// Date1 timestamps, float cartons, kilograms and kpi_ columns, integer Week No, Month and Quarter,
// and text for the rest. Columns a Row has no field for are filled with nulls, and kpi_CAR gets a
// fixed 12.5 so a forecast upload can be told apart by its score.
Frame rows_of(const std::vector<Row>& rows, bool with_kpi = true) {
    Frame f;
    for (const auto& name : with_kpi ? _FORECAST_COLUMNS : _DEMAND_COLUMNS) {
        Column c(frame::DType::Text);
        if (name == "Date1") c = Column(frame::DType::Timestamp);
        if (name == "Sales Qty (CAR)" || name == "Net Sales Qty (KG)" || name.rfind("kpi_", 0) == 0)
            c = Column(frame::DType::Float64);
        if (name == "Week No" || name == "Month" || name == "Quarter") c = Column(frame::DType::Int64);
        for (const auto& r : rows) {
            if (name == "Date1")
                c.push(r.date ? frame::Value(frame::Timestamp::parse(r.date)) : frame::Value());
            else if (name == "Customer")
                c.push(r.customer ? frame::Value(*r.customer) : frame::Value());
            else if (name == "Material")
                c.push(r.material ? frame::Value(*r.material) : frame::Value());
            else if (name == "Sales Qty (CAR)")
                c.push(r.car);
            else if (name == "Net Sales Qty (KG)")
                c.push(r.kg);
            else if (name == "Sales Office Desc. EN")
                c.push(r.office);
            else if (name == "Material Group")
                c.push(r.group ? frame::Value(*r.group) : frame::Value());
            else if (name == "kpi_CAR")
                c.push(12.5);
            else
                c.push_null();
        }
        f.set(name, std::move(c));
    }
    return f;
}

}  // namespace

class StoreWriter : public ::testing::Test {
  protected:
    // The store is created once for the whole suite; every test then opens its own engine on it.
    static void SetUpTestSuite() { settings_ = new sqlkit::ConnSettings(pgtest::fresh_store("upload")); }
    void SetUp() override {
        engine = sqlkit::Engine::create(*settings_);
        // Emptying the table here lets each test count rows from zero.
        sqlkit::exec(*engine, "TRUNCATE transactions");
        // EndDate is the date the cleaning test checks against when old values are kept.
        schema = jsonio::parse_text(R"({"TransactionsTable": {"name": "transactions"}, "EndDate": "2024-03-01",
                                        "Segmentation": {"date_column": "Date1"}})",
                                    "schema");
    }
    // The condition is pasted into the SQL as is. The ORDER BY makes row positions stable, and
    // since PostgreSQL sorts NULLs last in ascending order, rows without a customer come after
    // those with one on the same date.
    Frame stored(const std::string& where = "true") {
        return sqlkit::read_frame(*engine,
                                  "SELECT \"Date1\", \"Customer\", \"Material\", \"Sales Qty (CAR)\", "
                                  "\"Net Sales Qty (KG)\", \"Sales Office Desc. EN\", \"kpi_CAR\", metadata_version "
                                  "FROM transactions WHERE " +
                                      where + " ORDER BY \"Date1\", \"Customer\", \"Material\", \"Sales Qty (CAR)\"");
    }
    // Every stored row in a fixed order, every column but the insertion time.
    std::vector<std::string> content() {
        // Each row becomes its JSON text minus metadata_timestamp, so two tables compare equal
        // when their rows match column for column whenever they were written; sorting by that text
        // removes any dependence on insertion order.
        const Frame f = sqlkit::read_frame(
            *engine, "SELECT (to_jsonb(t) - 'metadata_timestamp')::text AS r FROM transactions AS t ORDER BY 1");
        return f.col("r").s();
    }
    // Rows stored since mark_stored_rows().
    int64_t written_since_mark() {
        // A row counts as written when its timestamp differs from the sentinel set by
        // mark_stored_rows; a NULL timestamp would not count, since <> with NULL is not true.
        return sqlkit::read_frame(*engine,
                                  "SELECT COUNT(*) AS n FROM transactions WHERE metadata_timestamp <> '2000-01-01'")
            .col("n")
            .i()[0];
    }
    // Stamps every present row with a fixed old timestamp, so a later upload that rewrites a row
    // gives it another stamp and shows up in written_since_mark.
    void mark_stored_rows() { sqlkit::exec(*engine, "UPDATE transactions SET metadata_timestamp = '2000-01-01'"); }
    // Allocated once in SetUpTestSuite and shared by every test of the suite.
    static sqlkit::ConnSettings* settings_;
    sqlkit::EnginePtr engine;
    jsonio::Json schema;
};
sqlkit::ConnSettings* StoreWriter::settings_ = nullptr;

// Label A first holds four weeks of one key and label B two weeks of the same key; the third
// upload sends six weeks of that key under A.
TEST_F(StoreWriter, EveryRowSupersedesItsKeyUnderItsLabelAndOnlyRowsWithCartonsAreStored) {
    upload_demand(rows_of({{"2024-01-05", "C1", "M1", 5},
                           {"2024-01-12", "C1", "M1", 40},
                           {"2024-01-19", "C1", "M1", 40},
                           {"2024-02-02", "C1", "M1", 40}},
                          false),
                  schema, *engine, "A");
    upload_demand(rows_of({{"2024-01-05", "C1", "M1", 9}, {"2024-01-12", "C1", "M1", 9}}, false), schema, *engine, "B");
    Frame next = rows_of({{"2024-01-05", "C1", "M1", 6, frame::NaN},
                          {"2024-01-12", "C1", "M1", 0},
                          {"2024-01-19", "C1", "M1", frame::NaN},
                          {"2024-01-26", "C1", "M1", -3},
                          {"2024-02-02", "C1", "M1", std::numeric_limits<double>::infinity()},
                          {"2024-02-09", "C1", "M1", -std::numeric_limits<double>::infinity()}},
                         false);
    // Cartons of 0, NaN or either infinity keep a row out of the table yet still clear the row its
    // key held under A; minus infinity on 02-09 had nothing to clear, negative cartons are kept,
    // and label B is left alone.
    upload_demand(next, schema, *engine, "A");
    Frame a = stored("metadata_version = 'A'");
    ASSERT_EQ(a.rows(), 2u);  // 01-05 replaced, 01-12 (0), 01-19 (NaN) and 02-02 (infinite) cleared, 01-26 added
    EXPECT_EQ(a.col("Sales Qty (CAR)").f(), (std::vector<double>{6, -3}));
    EXPECT_EQ(a.col("Date1").ts(1), frame::Timestamp::parse("2024-01-26"));
    EXPECT_TRUE(a.col("Net Sales Qty (KG)").is_null(0));  // NaN arrives as NULL
    EXPECT_TRUE(a.col("kpi_CAR").is_null(0));             // demand rows carry no score
    EXPECT_EQ(stored("metadata_version = 'B'").rows(), 2u);
    // Without a label argument the forecast rows land under Forecast and keep the 12.5 score
    // rows_of gives them.
    upload_forecasted_demand(rows_of({{"2024-01-05", "C1", "M1", 1}}), schema, *engine);
    EXPECT_EQ(stored("metadata_version = 'Forecast'").col("kpi_CAR").f()[0], 12.5);
}

TEST_F(StoreWriter, KeysWithMissingPartsReplaceExactlyTheirOwnRows) {
    // Each stored row is uploaded again with 1 carton; a row of another key must keep its quantity.
    const std::vector<Row> keys = {{"2024-01-05", "C1", "M1", 0},
                                   {"2024-01-05", std::nullopt, "M1", 0, 1, "Riyadh"},
                                   {"2024-01-05", std::nullopt, "M1", 0, 1, "Jeddah"},
                                   {"2024-01-05", "C1", std::nullopt, 0},
                                   {nullptr, "C1", "M1", 0},
                                   {nullptr, std::nullopt, std::nullopt, 0}};
    // For k = 1 the Riyadh row without customer is sent again with 1 carton, and the Jeddah row of
    // the same material and date must keep its 40, as must the four other keys.
    for (size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE(k);
        // Truncating inside the loop gives each key a fresh table of six rows at 40 cartons.
        sqlkit::exec(*engine, "TRUNCATE transactions");
        std::vector<Row> old_rows = keys;
        for (auto& r : old_rows) r.car = 40;
        upload_demand(rows_of(old_rows, false), schema, *engine, "L");
        Row again = keys[k];
        again.car = 1;
        upload_demand(rows_of({again}, false), schema, *engine, "L");
        const std::vector<double> cartons = stored().col("Sales Qty (CAR)").to_doubles();
        ASSERT_EQ(cartons.size(), keys.size());
        EXPECT_EQ(std::count(cartons.begin(), cartons.end(), 1.0), 1);
        EXPECT_EQ(std::count(cartons.begin(), cartons.end(), 40.0), long(keys.size()) - 1);
    }
}

TEST_F(StoreWriter, NothingToUploadAndMissingColumns) {
    // The capture covers only the first three uploads, across which exactly one debug line is
    // expected.
    auto log = std::make_unique<logcapture::LogCapture>("db.upload");
    upload_demand(Frame(), jsonio::Json::object(), *engine, "A");  // empty: schema not even read
    upload_demand(rows_of({{"2024-01-05", "C1", "M1", 40}}, false), schema, *engine, "A");
    upload_demand(rows_of({{"2024-01-05", "C1", "M1", 0}}, false), schema, *engine, "A");
    EXPECT_EQ(stored().rows(), 0u);  // the forecast of 0 clears the 40 stored before
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"[debug] No rows with demand to upload."}));
    // Resetting the capture ends it before the error cases below.
    log.reset();
    Frame no_material = rows_of({{"2024-01-05", "C1", "M1", 5}}, false).drop({"Material"});
    // A missing key column is an out_of_range error rather than being read as a null key.
    EXPECT_THROW(upload_demand(no_material, schema, *engine, "A"), std::out_of_range);
    Frame extra = rows_of({{"2024-01-05", "C1", "M1", 5}}, false);
    // A metadata_version column in the frame is overridden by the label argument, and a column the
    // table lacks does not make the upload fail.
    extra.set_constant("metadata_version", std::string("ignored"));
    extra.set_constant("unrelated", 1.0);
    upload_demand(extra, schema, *engine, "A");
    EXPECT_EQ(stored().col("metadata_version").text(0), "A");
}

TEST_F(StoreWriter, OfficeRowsWithoutCustomerAreKeyedByOffice) {
    upload_demand(rows_of({{"2024-01-05", std::nullopt, "M1", 5, 1, "Riyadh"},
                           {"2024-01-05", std::nullopt, "M1", 8, 1, "Jeddah"}},
                          false),
                  schema, *engine, "L");
    // Riyadh's row becomes 6 and Jeddah's 8 stays; with date, customer and material tied, the rows
    // sort by cartons.
    upload_demand(rows_of({{"2024-01-05", std::nullopt, "M1", 6, 1, "Riyadh"}}, false), schema, *engine, "L");
    Frame l = stored();
    ASSERT_EQ(l.rows(), 2u);  // no pile-up, and Jeddah's row survives Riyadh's upload
    EXPECT_EQ(l.col("Sales Qty (CAR)").f(), (std::vector<double>{6, 8}));
}

TEST_F(StoreWriter, FailedAppendLeavesTheTableUnchanged) {
    upload_demand(rows_of({{"2024-01-05", "C1", "M1", 5}}, false), schema, *engine, "A");
    Frame bad = rows_of({{"2024-01-05", "C1", "M1", 6}, {"2024-01-12", "C1", "M1", 7}}, false);
    // Week No becomes text holding a value that is not a week number, so the second upload throws;
    // the 5-carton row of 01-05 must remain, so clearing superseded rows and inserting new ones
    // commit together or not at all.
    bad.set("Week No", Column::texts({"1", "not a week"}));
    EXPECT_ANY_THROW(upload_demand(bad, schema, *engine, "A"));
    Frame a = stored();
    ASSERT_EQ(a.rows(), 1u);
    EXPECT_EQ(a.col("Sales Qty (CAR)").f()[0], 5);
}

TEST_F(StoreWriter, CleaningByLabelKeepOldValuesAndHostileLabels) {
    // The label carries SQL text; it must be stored and matched as a plain value so that no row is
    // lost to it.
    const std::string hostile = "x'); DELETE FROM transactions; --";
    upload_demand(
        rows_of({{"2024-02-23", "C1", "M1", 1}, {"2024-03-01", "C1", "M1", 2}, {"2024-03-08", "C1", "M1", 3}}, false),
        schema, *engine, "Running");
    upload_demand(rows_of({{"2024-01-05", "C1", "M1", 4}}, false), schema, *engine, hostile);
    // Two rows inserted directly: one keeps the fixture's label, one has its label cleared.
    store_fixture::Line historical{"2024-01-01", 1}, unlabelled{"2024-01-01", 1};
    unlabelled.label = std::nullopt;
    store_fixture::insert(*engine, {historical, unlabelled});
    // Passing no label at all is rejected rather than taken as every label.
    EXPECT_THROW(clean_forecast_version(schema, *engine, std::nullopt), std::invalid_argument);
    // With the flag set, Running keeps only rows dated before EndDate 2024-03-01: 02-23 stays,
    // 03-01 and 03-08 go.
    clean_forecast_version(schema, *engine, std::vector<std::string>{"Running"}, true);
    EXPECT_EQ(stored("metadata_version = 'Running'").rows(), 1u);  // only the row before EndDate stays
    // The label is quoted through pqxx so the check itself does not run the embedded SQL.
    EXPECT_EQ(stored("metadata_version = " + pqxx::connection(sqlkit::conninfo(*settings_)).quote(hostile)).rows(), 1u);
    // An empty list removes nothing, and the hostile label as a single string removes only its own
    // row, leaving Running's 02-23 row and the two inserted rows.
    clean_forecast_version(schema, *engine, std::vector<std::string>{});
    clean_forecast_version(schema, *engine, hostile);
    EXPECT_EQ(stored().rows(), 3u);
    // Without the flag every Running row goes; clean_forecast then leaves the fixture row and the
    // unlabelled row in place.
    clean_forecast_version(schema, *engine, "Running");
    clean_forecast(schema, *engine);
    Frame left = stored();
    ASSERT_EQ(left.rows(), 2u);  // "historical" and the unlabelled row
}

// Every write of the store writer, the cleaning too, commits only once the engine's commit check
// (a run's lock) has passed.
TEST_F(StoreWriter, WritesAndCleaningsRunTheEnginesCommitCheck) {
    upload_demand(rows_of({{"2024-01-05", "C1", "M1", 5}}, false), schema, *engine, "Running");
    // From here every commit attempt throws LockLost, as a lost run lock would.
    engine->set_commit_check([](pqxx::transaction_base&) { throw sqlkit::LockLost("the lock is gone"); });
    const std::vector<std::function<void()>> writes{
        [&] { upload_demand(rows_of({{"2024-01-12", "C1", "M1", 6}}, false), schema, *engine, "Running"); },
        [&] { clean_forecast_version(schema, *engine, "Running"); },
        [&] { clean_forecast(schema, *engine); },
    };
    // Each write must throw, and none may leave a change behind: the count stays at the single row
    // written before the check was set.
    for (const auto& write : writes) EXPECT_THROW(write(), sqlkit::LockLost);
    // An empty function removes the check before reading back.
    engine->set_commit_check({});
    EXPECT_EQ(stored().rows(), 1u);
}

TEST_F(StoreWriter, OnlyKeysWhoseRowsChangedAreWrittenAndTheTableEndsAsAPlainReplacementLeavesIt) {
    // Five rows over four keys; 0.1 + 0.2 differs from 0.3 in its last bit, and the same row has
    // null kilograms.
    const std::vector<Row> first = {{"2024-01-05", "C1", "M1", 5, 2.5},
                                    {"2024-01-05", "C1", "M1", 7},  // two rows of one key
                                    {"2024-01-12", "C1", "M1", 0.1 + 0.2, frame::NaN},
                                    {"2024-01-05", std::nullopt, "M1", 4, 1, "Riyadh"},
                                    {"2024-01-19", "C1", "M2", 3}};
    // Each case edits a copy of first and states how many rows the change-only mode must write.
    struct Case {
        const char* name;
        std::function<void(std::vector<Row>&)> change;
        int64_t written;
    };
    // Swapping the two rows of a key writes nothing, so a key's rows are compared without regard
    // to order, while 0.3 against 0.1 + 0.2 and 0 against null kilograms each count as a change.
    // Moving a customerless row to Jeddah writes one row, and setting a key's cartons to 0 writes
    // none, its old row only being removed.
    const std::vector<Case> cases = {
        {"unchanged", [](std::vector<Row>&) {}, 0},
        {"cartons of one key", [](std::vector<Row>& r) { r[4].car = 4; }, 1},
        {"one of two rows of a key", [](std::vector<Row>& r) { r.erase(r.begin() + 1); }, 1},
        {"the same value in another order", [](std::vector<Row>& r) { std::swap(r[0], r[1]); }, 0},
        {"a last digit", [](std::vector<Row>& r) { r[2].car = 0.3; }, 1},
        {"kilograms from null to 0", [](std::vector<Row>& r) { r[2].kg = 0; }, 1},
        {"the office of a row without customer", [](std::vector<Row>& r) { r[3].office = "Jeddah"; }, 1},
        {"no cartons any more", [](std::vector<Row>& r) { r[4].car = 0; }, 0},
        {"a new key",
         [](std::vector<Row>& r) {
             r.push_back({"2024-01-26", "C1", "M1", 8});
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Row> next = first;
        c.change(next);
        std::vector<std::string> expected;
        // The same sequence runs first writing every key, whose final table is the reference, then
        // writing only changed keys, which must end with the same content.
        for (bool every_key : {true, false}) {
            write_every_key(every_key);
            sqlkit::exec(*engine, "TRUNCATE transactions");
            upload_forecasted_demand(rows_of(first), schema, *engine, "L");
            upload_forecasted_demand(rows_of({{"2024-01-05", "C1", "M1", 9}}), schema, *engine, "Other");
            // Marking after both setup uploads means only the third upload's writes are counted.
            mark_stored_rows();
            upload_forecasted_demand(rows_of(next), schema, *engine, "L");
            if (every_key) expected = content();
        }
        EXPECT_EQ(content(), expected);
        // Read after the change-only pass, so the count is what that mode wrote.
        EXPECT_EQ(written_since_mark(), c.written);
    }
    // Puts the switch back to false for the tests that follow.
    write_every_key(false);
}

TEST_F(StoreWriter, AMaterialInTwoGroupsKeepsTheRowsOfBothSegments) {
    auto row = [](std::optional<std::string> customer, const std::string& group, double car,
                  const std::string& material = "M1") {
        return Row{"2024-01-05", std::move(customer), material, car, 1, "Riyadh", group};
    };
    // Runs once with customer C1 and once without a customer, where rows are told apart by office.
    for (const std::optional<std::string>& customer :
         {std::optional<std::string>("C1"), std::optional<std::string>()}) {
        SCOPED_TRACE(customer.value_or("location"));
        sqlkit::exec(*engine, "TRUNCATE transactions");
        // Set at the top of each pass because the pass ends by switching to Material.
        schema["SegmentColumn"] = "Material Group";
        // A row stored without a group is replaced as before.
        upload_demand(rows_of({{"2024-01-05", customer, "M1", 1, 1, "Riyadh"}}, false), schema, *engine, "Frozen");
        upload_demand(rows_of({row(customer, "G1", 5), row(customer, "G1", 6, "M2")}, false), schema, *engine,
                      "Frozen");
        // G2's M1 row is added beside G1's rather than replacing it: 5 and 8 sort by cartons
        // within M1, then M2's 6.
        upload_demand(rows_of({row(customer, "G2", 8)}, false), schema, *engine, "Frozen");
        EXPECT_EQ(stored().col("Sales Qty (CAR)").to_doubles(), (std::vector<double>{5, 8, 6}));
        // Sending G1 again replaces only G1's M1 row.
        upload_demand(rows_of({row(customer, "G1", 4)}, false), schema, *engine, "Frozen");
        EXPECT_EQ(stored().col("Sales Qty (CAR)").to_doubles(), (std::vector<double>{4, 8, 6}));
        // Segments by material: the material's row is one, whatever its group.
        schema["SegmentColumn"] = "Material";
        // With Material as the segment column the G3 row replaces both M1 rows, leaving 2 and M2's
        // 6.
        upload_demand(rows_of({row(customer, "G3", 2)}, false), schema, *engine, "Frozen");
        EXPECT_EQ(stored().col("Sales Qty (CAR)").to_doubles(), (std::vector<double>{2, 6}));
    }
}
