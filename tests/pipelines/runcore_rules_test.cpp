// The standard run's rules that need no store: frequency descriptions, smoothing, labels, the printed
// filter, the model-parameter key, the EndDate form, the alignment of history windows and the
// longest horizons and durations that the start-up check lets through.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "pipelines/runcore.hpp"

namespace {

namespace rc = pipelines::runcore;
using frame::Column;
using frame::Date;

TEST(FrequencyConfig, FourDescriptionsAndTheDefaultSwitches) {
    struct Row {
        const rc::FrequencyConfig& f;
        std::string name, code, horizon, list, program;
        int64_t frozen;
        bool adjust, smooth, upload_smoothed, clean_frozen;
    };
    const std::vector<Row> rows = {
        {rc::WEEKLY, "Weekly", "W-Fri", "WeeklyHorizon", "Data/ignored_segments_weekly.csv", "hebdorun", 7, true, true,
         true, true},
        {rc::MONTHLY, "Monthly", "M", "MonthlyHorizon", "Data/ignored_segments_monthly.csv", "mensalrun", 28, true,
         false, false, false},
        {rc::QUARTERLY, "Quarterly", "Q", "QuarterlyHorizon", "Data/ignored_segments_quarterly.csv", "trimrun", 88,
         false, false, false, false},
        {rc::YEARLY, "Yearly", "Y", "YearlyHorizon", "Data/ignored_segments_yearly.csv", "annualrun", 365, false, false,
         false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.f.name, r.name);
        EXPECT_EQ(r.f.time_agg, r.code);
        EXPECT_EQ(r.f.horizon_key, r.horizon);
        EXPECT_EQ(r.f.ignored_segments_file, r.list);
        EXPECT_EQ(r.f.frozen_days, r.frozen);
        EXPECT_EQ(r.f.adjust_start_date, r.adjust);
        EXPECT_EQ(r.f.apply_smoothing, r.smooth);
        EXPECT_EQ(r.f.upload_smoothed, r.upload_smoothed);
        EXPECT_EQ(r.f.clean_frozen, r.clean_frozen);
        EXPECT_EQ(rc::program_name(r.f), r.program);
    }
    const rc::FrequencyConfig plain{"Fortnightly", "W-Fri", "FortnightHorizon", 14, "Data/x.csv"};
    EXPECT_TRUE(plain.adjust_start_date);
    EXPECT_FALSE(plain.apply_smoothing || plain.upload_smoothed || plain.clean_frozen);
    EXPECT_EQ(rc::program_name(plain), "fortnightly");
}

TEST(Smooth, CentredMeanKeepsEndsAndValuesNextToGaps) {
    const double na = frame::NaN;
    struct Case {
        std::vector<double> in, out;
    };
    const std::vector<Case> cases = {
        {{10, 20, 60, 20, 10}, {10, 30, 100.0 / 3, 30, 10}},  {{}, {}}, {{4}, {4}}, {{4, 9}, {4, 9}},
        {{10, 20, na, 40, 50, 90}, {10, 20, na, 40, 60, 90}},
    };
    for (const auto& c : cases) {
        const Column in = Column::floats(c.in);
        const Column out = rc::_smooth(in);
        ASSERT_EQ(out.size(), c.out.size());
        for (size_t k = 0; k < c.out.size(); ++k) {
            if (std::isnan(c.out[k]))
                EXPECT_TRUE(out.is_null(k)) << k;
            else
                EXPECT_DOUBLE_EQ(out.f()[k], c.out[k]) << k;
        }
        EXPECT_EQ(in.f().size(), c.in.size());  // the input is left as it was
    }
    const Column ints = Column::ints({5, 6, 7, 9});
    const Column smoothed = rc::_smooth(ints);
    EXPECT_EQ(smoothed.type(), frame::DType::Float64);
    EXPECT_EQ(smoothed.f(), (std::vector<double>{5, 6, 22.0 / 3, 9}));
    EXPECT_EQ(ints.i(), (std::vector<int64_t>{5, 6, 7, 9}));
}

TEST(Labels, ScopesDropEveryBlankAndLabelsKeepTheFrequencyName) {
    EXPECT_EQ(rc::customer_version("Material Group"), "Customer_MaterialGroup");
    EXPECT_EQ(rc::location_version("Material Group"), "Location_MaterialGroup");
    EXPECT_EQ(rc::customer_version("Material"), "Customer_Material");
    EXPECT_EQ(rc::location_version(" A  B "), "Location_AB");
    EXPECT_EQ(rc::version_label("Weekly", "Demand_Corrected", "Customer_MaterialGroup"),
              "Weekly_Demand_Corrected_Customer_MaterialGroup");
}

TEST(PrintedFilter, InsertionOrderAndQuotedTexts) {
    EXPECT_EQ(rc::print_filter({}), "{}");
    EXPECT_EQ(rc::print_filter({{"Customer", "C100"}, {"Material Group", "G7"}}),
              "{'Customer': 'C100', 'Material Group': 'G7'}");
    EXPECT_EQ(rc::print_filter({{"Material Group", "G7"}, {"Sales Office Desc. EN", "North"}}),
              "{'Material Group': 'G7', 'Sales Office Desc. EN': 'North'}");
    EXPECT_EQ(rc::print_filter({{"Customer", "O'Brien"}}), "{'Customer': \"O'Brien\"}");
    EXPECT_EQ(rc::print_filter({{"Customer", "a'b\"c\\d"}}), "{'Customer': 'a\\'b\"c\\\\d'}");
    EXPECT_EQ(rc::print_filter({{"Customer", ""}}), "{'Customer': ''}");
}

TEST(ModelParameterKey, FilterEntriesThenPeriodCodeThenQuantity) {
    EXPECT_EQ(rc::model_parameter_key({{"Customer", "417"}, {"Material Group", "MG01"}}, "W-Fri", "CAR"),
              "Customer=417 Material Group=MG01 W-Fri CAR");
    EXPECT_EQ(rc::model_parameter_key({{"Customer", "417"}, {"Material Group", "MG01"}}, "M", "KG"),
              "Customer=417 Material Group=MG01 M KG");
    EXPECT_EQ(rc::model_parameter_key({{"Material Group", "MG01"}, {"Sales Office Desc. EN", "North"}}, "Q", "CAR"),
              "Material Group=MG01 Sales Office Desc. EN=North Q CAR");
}

TEST(EndDate, YearMonthDayWithOneOrTwoDigitsAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> good = {{"2024-05-31", "2024-05-31"},
                                                                   {"2024-5-1", "2024-05-01"},
                                                                   {"2024-12-9", "2024-12-09"},
                                                                   {"2024-02-29", "2024-02-29"},
                                                                   {"2024-1-10", "2024-01-10"}};
    for (const auto& [text, date] : good) EXPECT_EQ(rc::parse_end_date(text).str(), date) << text;
    for (const std::string bad : {"31/05/2024", "2024-05-31 00:00:00", "2024-05-31 ", " 2024-05-31", "24-05-31",
                                  "2024-13-01", "2024-02-30", "2023-02-29", "2024-05-310", "2024-05", ""})
        EXPECT_THROW(rc::parse_end_date(bad), std::invalid_argument) << bad;
}

TEST(HistoryWindow, StartAndEndMoveToWholePeriods) {
    struct Case {
        std::string code, date, next_start, previous_end;
    };
    const std::vector<Case> cases = {
        {"W-Fri", "2024-05-29", "2024-06-01", "2024-05-24"},  // Wednesday
        {"W-Fri", "2024-05-25", "2024-06-01", "2024-05-24"},  // Saturday, first day of its week
        {"W-Fri", "2024-05-31", "2024-06-01", "2024-05-24"},  // Friday, last day of its week
        {"W-Fri", "2024-06-01", "2024-06-08", "2024-05-31"}, {"M", "2024-03-01", "2024-04-01", "2024-02-29"},
        {"M", "2024-05-31", "2024-06-01", "2024-04-30"},     {"Q", "2024-05-15", "2024-07-01", "2024-03-31"},
        {"Q", "2024-01-01", "2024-04-01", "2023-12-31"},     {"Y", "2024-05-15", "2025-01-01", "2023-12-31"},
        {"Y", "2024-12-31", "2025-01-01", "2023-12-31"},
    };
    for (const auto& c : cases) {
        const Date d = Date::parse(c.date);
        EXPECT_EQ(rc::next_period_start(d, c.code).str(), c.next_start) << c.code << " " << c.date;
        EXPECT_EQ(rc::previous_period_end(d, c.code).str(), c.previous_end) << c.code << " " << c.date;
    }
}

// Counted from EndDate, the longest horizon of each period keeps every date of the run by 9999-12-31:
// it passes, one more stops the run naming the key; so does one second more than the longest wait
// for a lost store. The material shares' years, lead times and shelf lives are bounded by what the
// segments read (SegmentReads below).
TEST(RunSettings, HorizonsAndDurationsReachTheEndsOfTheCalendarAndNoFurther) {
    const jsonio::Json schema = jsonio::parse_text(R"({
        "EndDate": "2024-03-29", "TransactionsTable": {"name": "transactions"},
        "Segmentation": {"date_column": "Date1"}, "SegmentColumn": "Material Group", "SegmentsLimit": null,
        "MaterialDistributionDuration": 1, "LeadTimePerLocation": {"Riyadh": {"Lead Time": 2}},
        "expiry": {"2024": 90}, "YearlyHorizon": {"Running": 2}, "QuarterlyHorizon": {"Running": 4},
        "MonthlyHorizon": {"Running": 12}, "WeeklyHorizon": {"Running": 13}, "DailyHorizon": {"Running": 14}})",
                                                   "schema");
    const std::vector<pipelines::runguard::Horizon> horizons = {{"YearlyHorizon", "Y"},
                                                                {"QuarterlyHorizon", "Q"},
                                                                {"MonthlyHorizon", "M"},
                                                                {"WeeklyHorizon", "W-Fri"},
                                                                {"DailyHorizon", "D"}};
    struct Case {
        std::vector<std::string> path;
        int64_t most;
    };
    const std::vector<Case> cases = {
        {{"YearlyHorizon", "Running"}, 7975},      // 2024-12-31 + 7975 years = 9999-12-31
        {{"QuarterlyHorizon", "Running"}, 31903},  // 2024-03-31 + 95709 months = 9999-12-31
        {{"MonthlyHorizon", "Running"}, 95709},
        {{"WeeklyHorizon", "Running"}, 416155},  // the last Friday by 9999-12-31
        {{"DailyHorizon", "Running"}, 2913085},
        {{"ReconnectSeconds"}, 86400},  // a day, the longest wait for a lost store
    };
    for (const Case& c : cases)
        for (const int64_t value : {c.most, c.most + 1}) {
            SCOPED_TRACE(fmt::format("{} = {}", fmt::join(c.path, " > "), value));
            jsonio::Json changed = schema;
            jsonio::Json* member = &changed;
            for (const auto& key : c.path) member = &(*member)[key];
            *member = value;
            if (value == c.most) {
                EXPECT_NO_THROW(pipelines::runguard::check_run_settings(changed, horizons, {}));
                continue;
            }
            try {
                pipelines::runguard::check_run_settings(changed, horizons, {});
                ADD_FAILURE() << "passed";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find("'" + c.path.back() + "'"), std::string::npos) << e.what();
            }
        }
}

// What the attempted segments read, checked against the settings: the lead time of each office
// they look up, the shelf life of each year of the returns they re-date with it, and the years of
// material shares counted back from the earliest end of their history windows. Each bound passes at
// its largest value (a fraction of a day more still re-dates to the same day) and stops the run one
// day further, naming the key; what no segment reads passes whatever it holds.
TEST(SegmentReads, SettingsThatTheSegmentsReadReachTheEndsOfTheCalendarAndNoFurther) {
    const jsonio::Json schema = jsonio::parse_text(R"({
        "SegmentColumn": "Material Group", "MaterialDistributionDuration": 1,
        "LeadTimePerLocation": {"Riyadh": {"Lead Time": 2}, "Closed Office": {}, "Jeddah": {"Lead Time": null}},
        "expiry": {"_comment": "days per year", "2024": 90, "2030": "sixty"}})",
                                                   "schema");
    // Riyadh's segments re-date returns of 2024 from 2024-01-05 to 2024-03-01; the earliest history
    // window ends on 2024-03-22.
    const pipelines::runguard::SegmentReads reads{
        {{"Riyadh", "{'Customer': 'C1'}", {{2024, {Date::parse("2024-01-05"), Date::parse("2024-03-01")}}}}},
        pipelines::runguard::SegmentEnd{Date::parse("2024-03-22"), "{'Customer': 'C2'}"}};
    struct Case {
        std::vector<std::string> path;
        jsonio::Json value;
        std::string named;  // in the error; empty when the value passes
    };
    const std::vector<Case> cases = {
        {{"MaterialDistributionDuration"}, 2023, ""},  // back to 0001-03-22
        {{"MaterialDistributionDuration"}, 2024, "'MaterialDistributionDuration'"},
        // 2024-03-01 moves on to 9999-12-31, or back from 2024-01-05 to 0001-01-01
        {{"LeadTimePerLocation", "Riyadh", "Lead Time"}, 2913203, ""},
        {{"LeadTimePerLocation", "Riyadh", "Lead Time"}, 2913203.5, ""},
        {{"LeadTimePerLocation", "Riyadh", "Lead Time"}, 2913204, "'Lead Time'"},
        {{"LeadTimePerLocation", "Riyadh", "Lead Time"}, -738799, ""},
        {{"LeadTimePerLocation", "Riyadh", "Lead Time"}, -738800, "'Lead Time'"},
        {{"LeadTimePerLocation", "Riyadh", "Lead Time"}, 1e300, "'Lead Time'"},
        {{"LeadTimePerLocation", "Riyadh", "Lead Time"}, "two", "'Lead Time'"},
        {{"LeadTimePerLocation", "Riyadh"}, jsonio::Json::object(), "'Lead Time'"},
        {{"LeadTimePerLocation", "Riyadh"}, nullptr, "'Riyadh'"},
        {{"expiry", "2024"}, 738891, ""},
        {{"expiry", "2024"}, 738892, "'2024'"},
        {{"expiry", "2024"}, -2913111, ""},
        {{"expiry", "2024"}, -2913112, "'2024'"},
        {{"expiry", "2024"}, "ninety", "'2024'"},
        // A year without a shelf life keeps its returns where they are.
        {{"expiry", "2024"}, nullptr, ""},
        {{"expiry"}, jsonio::Json::array(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} = {}", fmt::join(c.path, " > "), c.value.dump()));
        jsonio::Json changed = schema;
        jsonio::Json* parent = &changed;
        for (size_t k = 0; k + 1 < c.path.size(); ++k) parent = &(*parent)[c.path[k]];
        if (c.value.is_null())
            parent->erase(c.path.back());
        else
            (*parent)[c.path.back()] = c.value;
        if (c.named.empty()) {
            EXPECT_NO_THROW(pipelines::runguard::check_segment_reads(changed, reads));
            continue;
        }
        try {
            pipelines::runguard::check_segment_reads(changed, reads);
            ADD_FAILURE() << "passed";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
            // the segment that looks the lead time up, or whose history window ends first
            const std::string segment = c.path.front() == "MaterialDistributionDuration" ? "C2" : "C1";
            EXPECT_NE(std::string(e.what()).find("{'Customer': '" + segment + "'}"), std::string::npos) << e.what();
        }
    }
    // Segments that read no lead time and no material shares: nothing is looked at.
    jsonio::Json bare = schema;
    bare.erase("LeadTimePerLocation");
    bare.erase("expiry");
    bare["MaterialDistributionDuration"] = 1e12;
    EXPECT_NO_THROW(pipelines::runguard::check_segment_reads(bare, {}));
}

}  // namespace
