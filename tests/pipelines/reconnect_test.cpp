// How long a forecasting run waits for a lost store: the ReconnectSeconds that the start-up check lets
// through, the pauses between the tries, which grow from a second to sixteen and end with the
// budget, and the reason that a run which gave up reports; and what stops a run that cannot take its
// lock again.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "config/log_config.hpp"
#include "db/transactions.hpp"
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

// A write that finds the lock's fence row changed by hand stops the run once it tries to take the
// lock again: a row deleted or lowered, which no run does, is reported as a changed fence row, one
// raised, as a takeover by another run.
TEST(RunLockRecovery, AFenceRowChangedByHandStopsTheRunSayingWhat) {
    const sqlkit::ConnSettings store = pgtest::fresh_store("fence_changed_store");
    auto admin = sqlkit::Engine::create(store);
    sqlkit::exec(*admin, "CREATE TABLE fenced_writes (n int)");
    auto log = config::log_config::get_logger("reconnect_test");
    const jsonio::Json schema{{"TransactionsTable", {{"name", "transactions"}}}, {"ReconnectSeconds", 0}};
    const std::string fence = sqlkit::quote_ident(db::transactions::FENCE_TABLE);
    struct Case {
        const char* family;
        std::string change;
        std::string told;
    };
    const std::vector<Case> cases = {
        {"Weekly", "DELETE FROM " + fence + " WHERE lock_key = :key",
         "its fence row in table lock_fences changed meanwhile"},
        {"Daily", "UPDATE " + fence + " SET generation = generation - 1 WHERE lock_key = :key",
         "its fence row in table lock_fences changed meanwhile"},
        {"Monthly", "UPDATE " + fence + " SET generation = generation + 1 WHERE lock_key = :key",
         "another monthly run took it over meanwhile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        auto engine = sqlkit::Engine::create(store);
        rg::RunLock lock(*engine, c.family, schema, *log);
        sqlkit::exec(*admin, c.change, {{"key", rg::run_lock_key(c.family, "transactions")}});
        try {
            sqlkit::transaction(*engine,
                                [](pqxx::work& tx) { sqlkit::exec(tx, "INSERT INTO fenced_writes VALUES (1)"); });
            ADD_FAILURE() << "written under a changed fence row";
        } catch (const sqlkit::LockLost& e) {
            EXPECT_FALSE(lock.recovered_after(e, 0));
        }
        try {
            lock.throw_if_taken();
            ADD_FAILURE() << "the run goes on";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.told), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(sqlkit::read_frame(*admin, "SELECT COUNT(*) AS n FROM fenced_writes").col("n").i()[0], 0);
}

}  // namespace
