// Period codes, their errors, and calendar offsets with day clipping.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "utils/covarfeed.hpp"

namespace {

namespace cf = utils::covarfeed;
using frame::Timestamp;

// Returns the message of an invalid_argument, or "no error" when f returns normally. Any other
// exception type propagates and fails the test.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

// Only the four run codes, in this exact case and spelling, are accepted. get_year_offset instead
// takes the calendar codes that get_pandas_freq returns, so a run code such as "Y" or "W-Fri" is
// unsupported there.
TEST(PeriodCodes, RunCodesMapToCalendarCodesAndNothingElseIsAccepted) {
    EXPECT_EQ(cf::get_pandas_freq("Y"), "A");
    EXPECT_EQ(cf::get_pandas_freq("M"), "M");
    EXPECT_EQ(cf::get_pandas_freq("Q"), "Q");
    EXPECT_EQ(cf::get_pandas_freq("W-Fri"), "W-FRI");
    for (std::string bad : {"W-FRI", "w-fri", "A", "D", "Y "})
        EXPECT_EQ(error_of([&] { cf::get_pandas_freq(bad); }),
                  "Invalid time_agg: " + bad + ". Must be one of Y, M, Q, W-Fri.");
    for (std::string bad : {"W-FRI", "A", "D"})
        EXPECT_EQ(error_of([&] { cf::get_forecast_offset(bad, 1); }), "Invalid time_agg: " + bad);
    for (std::string bad : {"Y", "W-Fri", "D", "m"})
        EXPECT_EQ(error_of([&] { cf::get_year_offset(bad); }), "Unsupported frequency: " + bad);
}

// A quarter moves four months, so Q with horizon 4 moves 16 months. When the target month is
// shorter, the day is clipped: 2024-01-31 plus one month is 2024-02-29. Horizon 0 does not move,
// and a negative horizon moves back.
TEST(PeriodCodes, ForecastOffsetsMoveByTheirPeriodsWithTheDayClipped) {
    struct Case {
        std::string time_agg;
        int horizon;
        std::string from, to;
    } cases[] = {
        {"Q", 4, "2024-03-31", "2025-07-31"},  // 4 months per quarter
        {"M", 1, "2024-01-31", "2024-02-29"},     {"M", 1, "2023-02-28", "2023-03-28"},
        {"Y", 1, "2024-02-29", "2025-02-28"},     {"W-Fri", 0, "2024-01-05", "2024-01-05"},
        {"W-Fri", 3, "2024-01-05", "2024-01-26"}, {"M", -1, "2024-01-15", "2023-12-15"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Timestamp::parse(c.from) + cf::get_forecast_offset(c.time_agg, c.horizon), Timestamp::parse(c.to))
            << c.time_agg << " " << c.horizon << " from " << c.from;
}

// W-FRI goes back a fixed 365 days, so the weekday changes. The other codes go back one calendar
// year with the day clipped, taking 2024-02-29 to 2023-02-28.
TEST(PeriodCodes, YearOffsetsTakenBack) {
    struct Case {
        std::string freq, from, to;
    } cases[] = {
        {"W-FRI", "2024-01-05", "2023-01-05"},  // 365 days: from a Friday to a Thursday
        {"M", "2024-02-29", "2023-02-28"},
        {"Q", "2024-06-30", "2023-06-30"},
        {"A", "2024-12-31", "2023-12-31"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Timestamp::parse(c.from) - cf::get_year_offset(c.freq), Timestamp::parse(c.to)) << c.freq;
    EXPECT_EQ((Timestamp::parse("2024-01-05") - cf::get_year_offset("W-FRI")).date().weekday(), 3u);  // Thursday
}

TEST(PeriodCodes, OffsetAppliesYearsAndMonthsBeforeWeeksAndDaysAndKeepsTheTime) {
    cf::CalendarOffset all{.years = 1, .months = 1, .weeks = 1, .days = 1};
    // 2024-01-31 + 1 year 1 month = 2025-02-28 (clipped), then + 8 days.
    EXPECT_EQ(Timestamp::parse("2024-01-31 13:45:00") + all, Timestamp::parse("2025-03-08 13:45:00"));
    // Subtraction negates every component, in the same order: 2025-03-08 less 1 year 1 month is
    // 2024-02-08, less 8 days.
    EXPECT_EQ(Timestamp::parse("2025-03-08") - all, Timestamp::parse("2024-01-31"));
}

}  // namespace
