// freshpull against a generated ERP database and a fresh store.
#include "pipelines/freshsync.hpp"
#include "pipelines/ledgersync.hpp"
#include "syncfixture.hpp"

namespace {

using logcapture::in_order;
using pipelines::freshsync::run_freshpull;

// Fixture that adds store queries and a capture of the "freshpull" log, so each test can compare
// stored row counts with numbers the pipeline logs.
class FreshpullTest : public synctest::SyncFixture {
  protected:
    long historical_rows() {
        // Counts only rows labelled 'historical', the rows these tests expect freshpull to write;
        // rows with other labels stay out of the count.
        return on_store("SELECT COUNT(*) FROM transactions WHERE metadata_version = 'historical'")[0][0].as<long>();
    }
    // The number in a logged line "<prefix>N..." of the last run.
    long logged_number(const std::string& prefix) {
        // Returns the number from the first matching line. std::stol stops at the first non-digit,
        // so "[info] Estimated 12 records..." gives 12. Tests clear the log before the run they
        // inspect.
        for (const auto& line : log.lines())
            if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
        // A non-fatal failure: -1 goes back so the caller's comparisons still run and fail
        // visibly.
        ADD_FAILURE() << "no line starting with " << prefix;
        return -1;
    }
    // Collects lines from the "freshpull" logger; log.clear() drops them so later checks see only
    // the next run.
    synctest::LogCapture log{"freshpull"};
};

TEST_F(FreshpullTest, RerunsStoreEachWindowLineOnceAndKeepOtherRows) {
    generate();
    const auto at = [](int hour, int minute) { return frame::Timestamp::ymd(2024, 3, 31, hour, minute); };

    run_freshpull(factory(), at(12, 0));  // an earlier window: lines entered from 11:00
    const long earlier = historical_rows();
    // Without this, logged_number would find the earlier run's estimate first.
    log.clear();
    run_freshpull(factory(), at(15, 0));  // entered from 14:00; overlaps the earlier window
    const long first_window = logged_number("[info] Estimated ");
    ASSERT_GT(first_window, 0);
    EXPECT_EQ(historical_rows(), earlier);  // every line of this window was stored by the earlier run once

    log.clear();
    // One minute later, the window nearly matches the previous run's. Freshpull must delete what
    // that run inserted before inserting again, so the Cleared count equals the Estimated count
    // and the stored total stays unchanged.
    run_freshpull(factory(), at(15, 1));
    const long second_window = logged_number("[info] Estimated ");
    EXPECT_EQ(logged_number("[info] Cleared "), second_window);
    EXPECT_EQ(historical_rows(), earlier);
    // Counts groups of rows that share all five columns; any such group would be a line stored
    // twice.
    auto dupes = on_store(
        "SELECT COUNT(*) FROM (SELECT 1 FROM transactions GROUP BY \"Date1\", \"Customer\", \"Material\","
        " \"Sales Qty (CAR)\", \"Billing Type\" HAVING COUNT(*) > 1) d");
    EXPECT_EQ(dupes[0][0].as<long>(), 0) << "generated lines are distinct on these columns within a day";
}

TEST_F(FreshpullTest, AfterLedgerpullEveryLineIsStoredOnce) {
    // Ledgerpull stores every generated line first, so the two freshpull runs that follow must
    // replace rows rather than add them.
    const erpsim::Totals totals = generate();
    pipelines::ledgersync::run_ledgerpull(factory(), frame::Timestamp::ymd(2024, 4, 1, 9, 0));
    ASSERT_EQ(historical_rows(), totals.rows);
    run_freshpull(factory(), frame::Timestamp::ymd(2024, 3, 31, 18, 0));
    run_freshpull(factory(), frame::Timestamp::ymd(2024, 3, 31, 18, 1));
    // The log is not cleared between the two runs, so this reads the first Cleared line captured.
    EXPECT_GT(logged_number("[info] Cleared "), 0);
    EXPECT_EQ(historical_rows(), totals.rows);
    auto sums = on_store("SELECT SUM(\"Sales Qty (CAR)\") FROM transactions");
    // The carton sum matching the generator's total shows no line was lost or doubled.
    EXPECT_EQ(std::lround(sums[0][0].as<double>()), totals.cartons);
}

TEST_F(FreshpullTest, WindowBoundsAcrossMidnight) {
    generate();  // generated lines end on 2024-03-31
    struct Case {
        const char* posted;
        const char* entered_day;
        const char* entered_time;
        int cartons;
        bool read;
    };
    const std::vector<Case> cases{
        {"2024-04-05", "2024-04-05", "23:20:05", 701, true},   // exactly the window start
        {"2024-04-05", "2024-04-05", "23:20:04", 702, false},  // one second earlier
        {"2024-04-06", "2024-04-06", "00:10:00", 703, true},   // the next day
        {"2024-04-05", "2024-04-06", "00:01:00", 704, true},   // posted on the window's day
        {"2024-04-04", "2024-04-06", "00:01:00", 705, false},  // posted before the window's day
    };
    // Each case is a copy of one qualifying generated line with the case's dates and cartons.
    for (const Case& c : cases)
        on_erp(
            fmt::format("CREATE TEMP TABLE one AS SELECT * FROM \"SD1\".copa WHERE vrgar = 'F' AND fkart = 'YF1'"
                        " AND kndnr LIKE '1%' AND matkl NOT LIKE 'Y%' AND artnr <> '5000060' LIMIT 1;"
                        " UPDATE one SET budat = '{}', cpudt = '{}', cputm = '{}', vvcar = {};"
                        " INSERT INTO \"SD1\".copa SELECT * FROM one;",
                        c.posted, c.entered_day, c.entered_time, c.cartons));
    // With a 1h lookback, this moment gives a window start of 2024-04-05 23:20:05, with the
    // fraction of a second dropped, as the next line checks.
    run_freshpull(factory(), frame::Timestamp::parse("2024-04-06 00:20:05.987654"));
    EXPECT_TRUE(in_order(log.lines(), {"[info] Window: rows entered into source >= 2024-04-05 23:20:05"}));
    for (const Case& c : cases) {
        auto r = on_store(fmt::format("SELECT COUNT(*) FROM transactions WHERE \"Sales Qty (CAR)\" = {}", c.cartons));
        EXPECT_EQ(r[0][0].as<long>(), c.read ? 1 : 0) << c.cartons;
    }
    // Only the three cases marked read count, since every generated line was entered before the
    // window.
    EXPECT_EQ(historical_rows(), 3);
}

TEST_F(FreshpullTest, EmptyWindowLogsTheZeroEstimateLines) {
    generate();
    // The window starts at 09:00 on 2024-05-01, after every generated line, so the run estimates 0
    // rows and uploads nothing.
    run_freshpull(factory(), frame::Timestamp::ymd(2024, 5, 1, 10, 0));
    EXPECT_TRUE(in_order(
        log.lines(),
        {"[info] Starting hourly sync pipeline (lookback: 1h).",
         "[info] Window: rows entered into source >= 2024-05-01 09:00:00",
         "[info] Cleared 0 rows inserted since 2024-05-01 09:00:00 (safe re-run).",
         "[info] Querying source for rows entered since 2024-05-01 09:00:00.",
         "[info] Estimated 0 records in the last 1h window.", "[info] No new rows in window \u2014 nothing to sync.",
         "[info] Hourly sync pipeline completed in ...", "[info] No new data to upload."}));
    EXPECT_EQ(historical_rows(), 0);
}

TEST_F(FreshpullTest, FailingSourceKeepsStoredRows) {
    generate();
    run_freshpull(factory(), frame::Timestamp::ymd(2024, 3, 31, 15, 0));
    const long before = historical_rows();
    ASSERT_GT(before, 0);
    // Removing this source function makes the next run fail at its first step, the clearing of the
    // overlapping window. The stored count stays as it was.
    on_erp("DROP FUNCTION vexlo_lookup");
    log.clear();
    EXPECT_THROW(run_freshpull(factory(), frame::Timestamp::ymd(2024, 3, 31, 15, 1)), std::exception);
    EXPECT_EQ(historical_rows(), before);
    EXPECT_TRUE(in_order(log.lines(), {"[info] Starting hourly sync pipeline (lookback: 1h).",
                                       "[error] Error clearing overlapping window: ..."}));
}

TEST_F(FreshpullTest, KeptColumnTheSourceLacksFailsTheFirstChunkAndKeepsStoredRows) {
    generate();
    run_freshpull(factory(), frame::Timestamp::ymd(2024, 3, 31, 15, 0));
    const long before = historical_rows();
    ASSERT_GT(before, 0);
    // Requests a column the source does not have; the run throws, yet the rows stored before stay.
    config["TransactionsTable"]["columns"].push_back(jsonio::Json{{"name", "Sales Qty (PAL)"}});
    log.clear();
    EXPECT_THROW(run_freshpull(factory(), frame::Timestamp::ymd(2024, 3, 31, 15, 1)), std::exception);
    EXPECT_EQ(historical_rows(), before);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 4u);
    // lines.end()[-3] is the third-to-last line: the error comes before the completion and upload
    // lines that end every run.
    EXPECT_EQ(lines.end()[-3].rfind("[error] Error during hourly sync: ", 0), 0u) << lines.end()[-3];
    EXPECT_EQ(lines.end()[-2].rfind("[info] Hourly sync pipeline completed in ", 0), 0u);
    EXPECT_EQ(lines.end()[-1], "[info] No new data to upload.");
}

}  // namespace
