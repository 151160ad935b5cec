/*
 * Tests how a date column gets calendar columns, and how enrich_demand turns forecast rows into
 * output rows. It spreads a material-group forecast over materials by each material's carton share
 * in the fixture store. When the segment is already one material, it keeps the rows and logs a
 * line. Its log record reaches the program's log file. SetUpTestSuite builds one store shared by
 * every Enrichment test, and result_frame builds the forecast rows each test passes in.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/log_config.hpp"
#include "forecast/enrichment.hpp"
#include "support/logcapture.hpp"
#include "support/store_fixture.hpp"

using namespace forecast::enrichment;
using frame::Column;
using frame::Frame;
using frame::Timestamp;
using store_fixture::Line;

namespace {

// Builds a frame shaped like a forecast result, with kpi_CAR fixed at 12.5 on every row so the
// tests can check that columns other than quantities are copied unchanged onto each spread row.
Frame result_frame(std::vector<Timestamp> ds, std::vector<double> car, std::vector<double> kg) {
    const size_t n = ds.size();
    return frame::make_frame({{"ds", Column::timestamps(std::move(ds))},
                              {"Sales Qty (CAR)", Column::floats(std::move(car))},
                              {"Net Sales Qty (KG)", Column::floats(std::move(kg))},
                              {"kpi_CAR", Column::floats(std::vector<double>(n, 12.5))}});
}

}  // namespace

TEST(Calendar, CalendarYearWithIsoWeek) {
    struct Case {
        Timestamp day;
        int64_t week, month, quarter;
        std::string year_week, year_month, year_quarter;
    };
    // 2024-12-30 lies in ISO week 1, yet the year stays the calendar year, giving "2024.01".
    // 2021-01-01 lies in ISO week 53, giving "2021.53". The hour 15 shows the time of day is
    // ignored, and only the week and month are padded to two digits.
    const std::vector<Case> cases = {
        {Timestamp::ymd(2024, 8, 5), 32, 8, 3, "2024.32", "2024.08", "2024.3"},
        {Timestamp::ymd(2024, 12, 30, 15), 1, 12, 4, "2024.01", "2024.12", "2024.4"},
        {Timestamp::ymd(2021, 1, 1), 53, 1, 1, "2021.53", "2021.01", "2021.1"},
    };
    for (const auto& c : cases) {
        Frame f = add_calendar_columns(frame::make_frame({{"Date1", Column::timestamps({c.day})}}), "Date1");
        EXPECT_EQ(f.names(), (std::vector<std::string>{"Date1", "Week No", "Month", "Quarter", "Year.Week",
                                                       "Year.Month", "Year.Quarter"}));
        EXPECT_EQ(f.at(0, "Week No"), frame::Value(c.week));
        EXPECT_EQ(f.at(0, "Month"), frame::Value(c.month));
        EXPECT_EQ(f.at(0, "Quarter"), frame::Value(c.quarter));
        EXPECT_EQ(f.at(0, "Year.Week"), frame::Value(c.year_week));
        EXPECT_EQ(f.at(0, "Year.Month"), frame::Value(c.year_month));
        EXPECT_EQ(f.at(0, "Year.Quarter"), frame::Value(c.year_quarter));
    }
}

class Enrichment : public ::testing::Test {
  protected:
    // Group G1 of C1 in the year before 2024-02-29: M1 sold 10 + 15 cartons, M2 75; M3 sold a day
    // before the window opens (2023-02-28, the clamped 29 February).
    static void SetUpTestSuite() {
        engine_ = store_fixture::store("enrichment", {{"2023-02-28", 10},
                                                      {"2024-01-10", 15},
                                                      {"2024-01-11", -5},
                                                      {"2024-02-29", 75, "C1", "G1", "M2"},
                                                      {"2023-02-27", 1000, "C1", "G1", "M3"}});
    }
    // Inline static, so every test of the suite reuses the one store without a definition outside
    // the class.
    static inline sqlkit::EnginePtr engine_;
    // A customer plus material group segment, the group level whose single forecast row gets
    // spread over materials.
    const db::queries::FilterDict segment = {{"Customer", "C1"}, {"Material Group", "G1"}};
};

TEST_F(Enrichment, MaterialGroupRowsAreSpreadByCartonSharesAndSumBack) {
    Frame input = result_frame({Timestamp::ymd(2024, 3, 1)}, {8}, {4});
    Frame out = enrich_demand(input, store_fixture::schema(), *engine_, segment, Timestamp::ymd(2023, 1, 1),
                              Timestamp::ymd(2024, 2, 29), "Date1");
    ASSERT_EQ(out.rows(), 2u);
    EXPECT_EQ(out.col("Material").s(), (std::vector<std::string>{"M2", "M1"}));
    EXPECT_EQ(out.col("Material Description EN").s(), (std::vector<std::string>{"About M2", "About M1"}));
    // Each share is a material's cartons over the group's: M2 75 / 100 = 0.75, M1 25 / 100 = 0.25.
    // The M1 return of -5 does not lower M1's share, and M3's 1000 is left out. Both quantities
    // are then scaled by the share: 8 cartons become 6 and 2, and 4 kg become 3 and 1.
    EXPECT_EQ(out.col("y").to_doubles(), (std::vector<double>{0.75, 0.25}));
    EXPECT_EQ(out.col("Sales Qty (CAR)").to_doubles(), (std::vector<double>{6, 2}));
    EXPECT_EQ(out.col("Net Sales Qty (KG)").to_doubles(), (std::vector<double>{3, 1}));
    EXPECT_EQ(out.at(1, "Customer Name"), frame::Value(std::string("Name of C1")));
    EXPECT_EQ(out.at(1, "kpi_CAR"), frame::Value(12.5));
    // 2024-03-01 falls in ISO week 9, padded to "09".
    EXPECT_EQ(out.at(0, "Year.Week"), frame::Value(std::string("2024.09")));
    // The input's columns first (ds renamed), the material table's columns last, y included.
    EXPECT_EQ(out.names().front(), "Date1");
    EXPECT_EQ(out.names()[1], "Sales Qty (CAR)");
    EXPECT_EQ(out.names().back(), "y");
    // Material sits sixth from the end, so five material-table columns follow it, with y last.
    EXPECT_EQ(out.names()[out.cols() - 6], "Material");
    // Renaming ds to Date1 happens on a copy, so the input frame keeps its ds column.
    EXPECT_FALSE(input.has("Date1"));  // the caller's frame is unchanged
    // Every column the store writer uploads is there.
    for (const char* name : {"Division Code", "Sales Office Desc. EN", "Material Group", "Customer", "Material",
                             "Week No", "Billing Type", "Intercompany Billing"})
        EXPECT_TRUE(out.has(name)) << name;
}

TEST_F(Enrichment, MaterialSegmentsLogAndKeepTheirRows) {
    logcapture::LogCapture log("forecast.enrichment");
    // SegmentColumn set to Material marks the forecast as already per material. The row is not
    // spread, y never appears, and the 8 cartons stay as they are.
    const auto schema = store_fixture::schema(R"({"SegmentColumn": "Material"})");
    const db::queries::FilterDict material = {{"Customer", "C1"}, {"Material", "M1"}};

    Frame out = enrich_demand(result_frame({Timestamp::ymd(2024, 3, 1)}, {8}, {4}), schema, *engine_, material,
                              Timestamp::ymd(2023, 1, 1), Timestamp::ymd(2024, 2, 29), "Date1");
    EXPECT_EQ(out.rows(), 1u);
    EXPECT_FALSE(out.has("y"));
    EXPECT_EQ(out.at(0, "Sales Qty (CAR)"), frame::Value(8.0));
    EXPECT_EQ(out.at(0, "Material"), frame::Value(std::string("M1")));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[info] Skipping material distribution cross-merge — SegmentColumn='Material' "
                                        "forecasts at individual material level directly."}));

    // Even with no rows, the calendar and material columns are added, so the output keeps its full
    // set of columns.
    Frame empty = result_frame({}, {}, {});
    Frame enriched_empty = enrich_demand(empty, schema, *engine_, material, Timestamp::ymd(2023, 1, 1),
                                         Timestamp::ymd(2024, 2, 29), "Date1");
    EXPECT_EQ(enriched_empty.rows(), 0u);
    EXPECT_TRUE(enriched_empty.has("Year.Week") && enriched_empty.has("Customer"));
}

// The enrichment library takes its logger itself; its record must reach the one log file that the
// program set up, not a private copy of the sinks. The test runs in a folder of its own, so the log
// file holds this process's records only.
TEST_F(Enrichment, ModuleLoggerOfASharedLibraryWritesToTheLogFile) {
    // The process id keeps parallel test processes out of one folder, and the folder is cleared
    // first in case a run with the same id left files.
    const auto folder = std::filesystem::temp_directory_path() / ("enrichment_log_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto previous = std::filesystem::current_path();
    // Logging is set up after the move into the folder, so the log file named by LOG_FILE is
    // created there, which is where the test later reads it.
    std::filesystem::current_path(folder);
    config::log_config::setup_logging();
    enrich_demand(result_frame({Timestamp::ymd(2024, 3, 1)}, {8}, {4}),
                  store_fixture::schema(R"({"SegmentColumn": "Material"})"), *engine_,
                  {{"Customer", "C1"}, {"Material", "M1"}}, Timestamp::ymd(2023, 1, 1), Timestamp::ymd(2024, 2, 29),
                  "Date1");
    // The working directory goes back right after the call, so later tests run where they started.
    std::filesystem::current_path(previous);

    std::ifstream in(folder / config::log_config::LOG_FILE);
    std::stringstream text;
    text << in.rdbuf();
    // The logger name in the expected text shows the record went through the program's log format
    // and not a private logger of the library.
    EXPECT_NE(text.str().find("[info] forecast.enrichment: Skipping material distribution cross-merge"),
              std::string::npos)
        << text.str();
    std::filesystem::remove_all(folder);
}
