// ledgerpull against a generated ERP database and a fresh store.
#include <cmath>

#include <unistd.h>

#include "db/transactions.hpp"
#include "pipelines/ledgersync.hpp"
#include "support/store_fixture.hpp"
#include "syncfixture.hpp"

namespace {

using logcapture::in_order;
using pipelines::ledgersync::run_ledgerpull;

// Fixed clock for every run in this file, so each copy's upper bound is 2024-04-01, as the
// expected "Date1 <= 2024-04-01" log line shows.
const frame::Timestamp kNow = frame::Timestamp::ymd(2024, 4, 1, 9, 30);

class LedgerpullTest : public synctest::SyncFixture {
  protected:
    struct Stored {
        long rows;
        long cartons;
        double kilograms;
    };
    // Sums only rows labelled 'historical'. COALESCE makes an empty table yield 0 instead of NULL,
    // so the first assertions compare against zeros rather than failing on a null read.
    Stored stored() {
        auto r = on_store(
            "SELECT COUNT(*), COALESCE(SUM(\"Sales Qty (CAR)\"), 0), COALESCE(SUM(\"Net Sales Qty (KG)\"), 0)"
            " FROM transactions WHERE metadata_version = 'historical'");
        // The carton sum arrives as a double and is rounded, so it can be compared exactly with
        // the integer total from the generator.
        return {r[0][0].as<long>(), std::lround(r[0][1].as<double>()), r[0][2].as<double>()};
    }
    void expect_matches(const erpsim::Totals& t) {
        Stored s = stored();
        EXPECT_EQ(s.rows, t.rows);
        EXPECT_EQ(s.cartons, t.cartons);
        // The tolerance is relative: one millionth of the expected kilograms, parsed from text. An
        // expected total of zero leaves no tolerance, so the match must then be exact.
        EXPECT_NEAR(s.kilograms, std::stod(t.kilograms), 1e-6 * std::abs(std::stod(t.kilograms)));
    }
    // Captures the "ledgerpull" logger for the fixture's lifetime; tests clear it between runs so
    // order checks see only the latest run.
    synctest::LogCapture log{"ledgerpull"};
};

TEST_F(LedgerpullTest, FirstRunCopiesQualifyingLinesAndResumeReplacesNewestDay) {
    const erpsim::Totals totals = generate();
    // The logged chunk size is 10000 rows, so more rows than that guarantee at least two chunks.
    ASSERT_GT(totals.rows, 10000) << "the fixture should span several chunks";
    run_ledgerpull(factory(), kNow);
    expect_matches(totals);
    auto lines = log.lines();
    EXPECT_TRUE(in_order(
        lines,
        {"[info] Starting the data sync pipeline.", "[info] Fetching maximum Date1 from table transactions.",
         "[debug] Max date fetched: None", "[info] No existing max date found; using default cutoff date: 2018-01-01.",
         "[info] Fetching new data from source where Date1 <= 2024-04-01.",
         "[info] Starting incremental sync from source where Date1 >= '2018-01-01' AND "
         "Date1 <= '2024-04-01'",
         fmt::format("[info] Estimated {} records to process", totals.rows),
         "[info] Chunk 1: Processed and uploaded 10000 records in ...",
         fmt::format("[info] Total records processed and uploaded: {}", totals.rows),
         "[info] Average processing rate: ..."}));
    // rfind with position 0 tests for a prefix, counting only lines that begin with "[info] Chunk
    // ".
    const auto chunks = std::count_if(lines.begin(), lines.end(),
                                      [](const std::string& line) { return line.rfind("[info] Chunk ", 0) == 0; });
    // Ceiling division: 25000 rows give (25000 + 9999) / 10000 = 3 chunks.
    EXPECT_EQ(chunks, (totals.rows + 9999) / 10000);

    // A row of another label on the newest day must stay.
    store_fixture::Line other_label{"2024-03-31", 5};
    // Another label on the newest stored day; the check at the end of the test expects this row to
    // be the only non-historical row left.
    other_label.label = "Daily_Running_Customer_MaterialGroup";
    store_fixture::insert(*sqlkit::Engine::create(store), {other_label});
    // Counted after the insert, but the filter excludes the other label, so this is exactly the
    // number of historical rows that the resumed run should delete and fetch again.
    const long newest_day = on_store(
                                "SELECT COUNT(*) FROM transactions WHERE \"Date1\" = '2024-03-31'"
                                " AND metadata_version = 'historical'")[0][0]
                                .as<long>();
    log.clear();
    run_ledgerpull(factory(), kNow);
    // Unchanged totals show the newest day was replaced, not added a second time.
    expect_matches(totals);
    EXPECT_TRUE(in_order(log.lines(),
                         {"[debug] Max date fetched: 2024-03-31",
                          "[info] Deleting existing data for date: 2024-03-31 with metadata_version = 'historical'",
                          fmt::format("[info] Successfully deleted {} records for date 2024-03-31", newest_day),
                          "[info] Using deleted date as cutoff date: 2024-03-31",
                          fmt::format("[info] Estimated {} records to process", newest_day)}));
    EXPECT_EQ(on_store("SELECT COUNT(*) FROM transactions WHERE metadata_version <> 'historical'")[0][0].as<long>(), 1);
}

TEST_F(LedgerpullTest, FailingSourceQueryKeepsHistory) {
    const erpsim::Totals totals = generate();
    run_ledgerpull(factory(), kNow);
    // Removing a function from the ERP database makes the source query fail on every later run.
    on_erp("DROP FUNCTION vexlo_lookup");
    for (int run = 0; run < 2; ++run) {  // a fault that persists must not erode the stored days
        log.clear();
        EXPECT_THROW(run_ledgerpull(factory(), kNow), std::exception);
        // Checked after each failed run, so a second failure cannot remove days the first one
        // kept.
        expect_matches(totals);
    }
    EXPECT_TRUE(in_order(log.lines(), {"[error] Error during data sync: ...",
                                       "[info] Data sync pipeline completed in ...", "[info] No new data to upload."}));
}

// A store without the progress table, or whose role may not read and write it, stops ledgerpull at
// start-up, before anything is deleted, with an error that names the table, the database (once) and
// the remedy, and no user name.
TEST_F(LedgerpullTest, AProgressTableMissingOrOutOfReachStopsTheRunBeforeAnythingIsDeleted) {
    const erpsim::Totals totals = generate();
    run_ledgerpull(factory(), kNow);
    // The process id in the role name keeps test processes that share the cluster from colliding.
    const std::string role = "ledger_role_" + std::to_string(::getpid());
    const std::string password = "role-Secret-7";
    // The destructor runs the undo however the scope is left, including a fatal assertion's early
    // return. It captures store and role by reference; both are declared before it and outlive it.
    struct Restore {  // the table comes back and the role goes however the test ends
        std::function<void()> undo;
        ~Restore() { undo(); }
    } restore{[&] {
        pgtest::run_sql_file(store, db::transactions::TABLES_FILE);
        on_store("DROP OWNED BY " + role + "; DROP ROLE " + role);
    }};
    const sqlkit::ConnSettings as_role = pgtest::login_role(store, role, password);
    on_store("GRANT SELECT, INSERT, UPDATE, DELETE ON transactions TO " + role + "; GRANT SELECT, INSERT, UPDATE ON " +
             db::transactions::FENCE_TABLE + " TO " + role);
    const std::string database = "database \"" + store.database + "\"";
    struct Case {
        const char* name;
        std::string change;  // on the store, as its owner
        // A reference to either store or as_role, both of which outlive the cases.
        const sqlkit::ConnSettings& as;
        std::vector<std::string> named;
    };
    // The cases run in order. The third grants only SELECT after the second revoked everything, so
    // the role can read the table but not write it.
    const std::vector<Case> cases{
        {"without the table", "DROP TABLE " + db::transactions::PROGRESS_TABLE, store,
         {"\"" + db::transactions::PROGRESS_TABLE + "\"", database, db::transactions::TABLES_FILE}},
        {"without the rights to read it", "REVOKE ALL ON " + db::transactions::PROGRESS_TABLE + " FROM " + role,
         as_role,
         {database, "GRANT SELECT, INSERT, UPDATE ON " + db::transactions::PROGRESS_TABLE + " TO <that role>"}},
        {"without the rights to write it", "GRANT SELECT ON " + db::transactions::PROGRESS_TABLE + " TO " + role,
         as_role,
         {database, "GRANT SELECT, INSERT, UPDATE ON " + db::transactions::PROGRESS_TABLE + " TO <that role>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Applying the tables file before each case brings the progress table back after the first
        // case drops it.
        pgtest::run_sql_file(store, db::transactions::TABLES_FILE);
        on_store(c.change);
        try {
            run_ledgerpull(factory(c.as), kNow);
            // Non-fatal, so the history check below still runs when no error is raised.
            ADD_FAILURE() << "no start-up error";
        } catch (const std::exception& e) {
            const std::string text = e.what();
            for (const std::string& named : c.named)
                EXPECT_NE(text.find(named), std::string::npos) << named << " in " << text;
            // First and last positions are equal only when the database name occurs at most once.
            // Its absence is already reported by the loop above.
            EXPECT_EQ(text.find(database), text.rfind(database)) << "the database is named twice: " << text;
            EXPECT_EQ(text.find(role), std::string::npos) << text;
        }
        // History must be intact after every case, proving the start-up error came before any
        // delete.
        expect_matches(totals);
    }
}

TEST_F(LedgerpullTest, KeptColumnsDecideWhatIsStored) {
    generate();
    // The list mixes entries with a name, a bare string and an entry with only a label. The
    // assertions below require the bare string and the label-only entry to store nothing.
    config["TransactionsTable"]["columns"] = jsonio::Json::parse(
        R"j([{"name": "Date1"}, {"name": "Customer"}, "Material Group", {"label": "Payer"}, {"name": "Material"},
            {"name": "Sales Qty (CAR)"}, {"name": "NetSalesValue FI per KG"}])j");
    run_ledgerpull(factory(), kNow);
    auto r = on_store(
        "SELECT COUNT(*), COUNT(\"Date1\"), COUNT(\"Customer\"), COUNT(\"Material\"), COUNT(\"Sales Qty (CAR)\"),"
        " COUNT(\"Material Group\"), COUNT(\"Payer\"), COUNT(\"Net Sales Qty (KG)\"), COUNT(\"Customer Name\")"
        " FROM transactions");
    const long rows = r[0][0].as<long>();
    ASSERT_GT(rows, 0);
    // Positions 1, 2 and 4 (Date1, Customer, Sales Qty) must be filled on every row.
    for (int k : {1, 2, 4}) EXPECT_EQ(r[0][k].as<long>(), rows) << k;
    // More than 90%: with 1000 rows, more than 900 must have a Material.
    EXPECT_GT(r[0][3].as<long>(), rows * 9 / 10) << "only lines of materials without a master row lack it";
    // Positions 5 to 8 are columns not kept, so they must be entirely null.
    for (int k = 5; k <= 8; ++k) EXPECT_EQ(r[0][k].as<long>(), 0) << k;

    // The generated slow seller has a weight unit the kilogram rule does not know: empty per-KG value.
    auto per_kg = on_store(
        "SELECT COUNT(*) FILTER (WHERE \"NetSalesValue FI per KG\" IS NOT NULL),"
        " COUNT(*) FROM transactions WHERE \"Material\" = '5000060'");
    // Requires that the material has rows, so the zero count below is meaningful.
    EXPECT_GT(per_kg[0][1].as<long>(), 0);
    EXPECT_EQ(per_kg[0][0].as<long>(), 0);
}

TEST_F(LedgerpullTest, SimulationShiftBoundsTheCopyAndAnEmptyWindowLogsOneEmptyChunk) {
    generate();
    // With a shift of 10 days the bound is 2024-04-01 minus 10, so the newest copied day must be
    // 2024-03-22.
    config["SimulationDaysShift"] = 10;
    run_ledgerpull(factory(), kNow);
    EXPECT_EQ(on_store("SELECT MAX(\"Date1\")::text FROM transactions")[0][0].as<std::string>(), "2024-03-22");

    // A clock before the first copied day: nothing qualifies.
    pgtest::run_sql_file(store, "sql/transactions.sql");
    // Emptying the table makes the next run behave as a first load starting from the default
    // cutoff.
    on_store("TRUNCATE transactions");
    config["SimulationDaysShift"] = 0;
    log.clear();
    // A clock in 2021 puts the window before every generated day, so no row qualifies.
    run_ledgerpull(factory(), frame::Timestamp::ymd(2021, 6, 1, 8, 0));
    // An empty window still logs one chunk with 0 records before reporting nothing to upload.
    EXPECT_TRUE(in_order(
        log.lines(),
        {"[info] Estimated 0 records to process", "[info] Chunk 1: Processed and uploaded 0 records in ...",
         "[info] Total records processed and uploaded: 0", "[info] No new data to upload."}));
}

}  // namespace
