// How long a forecasting run waits for a lost store: the ReconnectSeconds that the start-up check lets
// through, the pauses between the tries, which grow from a second to sixteen and end with the
// budget, and the reason that a run which gave up reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "config/log_config.hpp"
#include "support/pgtest.hpp"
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

// A store that refuses connections after every session was ended, while the engine's pool still
// holds a session from before: the run gives up with the server's refusal, not with the end of that
// old session.
TEST(ReconnectGivesUp, WithTheReasonWhyTheStoreCannotBeReachedNow) {
    const sqlkit::ConnSettings store = pgtest::fresh_store("reconnect_store");
    auto admin = sqlkit::Engine::create(pgtest::cluster_settings());
    auto engine = sqlkit::Engine::create(store);
    auto log = config::log_config::get_logger("reconnect_test");
    rg::RunLock lock(*engine, "Weekly", jsonio::Json{{"TransactionsTable", {{"name", "transactions"}}}, {"ReconnectSeconds", 0}}, *log);
    sqlkit::exec(*engine, "SELECT 1");
    ASSERT_GT(engine->idle(), 0u);
    const auto accept = [&](bool yes) {
        sqlkit::exec(*admin, fmt::format("ALTER DATABASE {} ALLOW_CONNECTIONS {}", sqlkit::quote_ident(store.database),
                                         yes ? "true" : "false"));
    };
    accept(false);
    sqlkit::exec(*admin,
                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = :db AND pid <> pg_backend_pid()",
                 {{"db", store.database}});
    EXPECT_FALSE(lock.recovered_after(sqlkit::ConnectionError("connection lost"), 0));
    accept(true);
    ASSERT_TRUE(lock.gave_up_with().has_value());
    EXPECT_NE(lock.gave_up_with()->find("is not currently accepting connections"), std::string::npos)
        << *lock.gave_up_with();
}

}  // namespace
