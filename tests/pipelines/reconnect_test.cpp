// How long a forecasting run waits for a lost store: the ReconnectSeconds that the start-up check lets
// through, and the pauses between the tries, which grow from a second to sixteen and end with the
// budget.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "pipelines/runguard.hpp"

namespace {

namespace rg = pipelines::runguard;
using Seconds = std::chrono::duration<double>;

TEST(ReconnectSeconds, FromNoneToADaySixtyWhenAbsent) {
    EXPECT_EQ(rg::reconnect_seconds(jsonio::Json::object()), 60);
    for (const double good : {0.0, 0.25, 60.0, 86400.0}) {
        SCOPED_TRACE(good);
        EXPECT_EQ(rg::reconnect_seconds(jsonio::Json{{"ReconnectSeconds", good}}), good);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const jsonio::Json& bad : {jsonio::Json(-1), jsonio::Json(-0.001), jsonio::Json(86400.5), jsonio::Json(1e300),
                                    jsonio::Json(nan), jsonio::Json(inf), jsonio::Json("sixty")}) {
        SCOPED_TRACE(bad.dump());
        try {
            rg::reconnect_seconds(jsonio::Json{{"ReconnectSeconds", bad}});
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("'ReconnectSeconds'"), std::string::npos) << e.what();
        }
    }
}

// The pauses of one wait whose every try fails at once, in seconds; a wait that does not end within
// far more tries than a day's budget allows is reported.
std::vector<double> pauses_within(double budget) {
    auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(budget));
    std::vector<double> pauses;
    for (int tries = 1; tries <= 100000; ++tries) {
        const auto pause = rg::reconnect_pause(tries, left);
        if (!pause) return pauses;
        pauses.push_back(Seconds(*pause).count());
        left -= *pause;
    }
    ADD_FAILURE() << "the wait for a budget of " << budget << " seconds does not end";
    return pauses;
}

TEST(ReconnectPause, OneTwoFourEightThenSixteenSecondsUntilTheBudgetIsSpent) {
    struct Case {
        double budget;
        std::vector<double> pauses;
    };
    const std::vector<Case> cases = {
        {0, {}}, {0.5, {0.5}}, {1, {1}}, {2.5, {1, 1.5}}, {60, {1, 2, 4, 8, 16, 16, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        EXPECT_EQ(pauses_within(c.budget), c.pauses);
    }
    // The longest budget, a day: 1 + 2 + 4 + 8 seconds, then 5399 pauses of 16 seconds and one of 1.
    const std::vector<double> day = pauses_within(rg::MOST_RECONNECT_SECONDS);
    ASSERT_EQ(day.size(), 5404u);
    EXPECT_EQ(std::vector<double>(day.begin(), day.begin() + 6), (std::vector<double>{1, 2, 4, 8, 16, 16}));
    EXPECT_EQ(day.back(), 1);
    EXPECT_EQ(std::accumulate(day.begin(), day.end(), 0.0), 86400.0);
}

}  // namespace
