#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <future>
#include <thread>

#include "db/transactions.hpp"
#include "support/pgtest.hpp"
#include "support/store_fixture.hpp"
#include "support/waiting.hpp"
#include "sqlkit/sqlkit.hpp"

using namespace sqlkit;

class Sqlkit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { db_ = new ConnSettings(pgtest::fresh_database("sqlkit")); }
    static ConnSettings* db_;
};
ConnSettings* Sqlkit::db_ = nullptr;

// The store's lock fence table, as the programs name it.
const FenceTable FENCE{db::transactions::FENCE_TABLE, db::transactions::TABLES_FILE};

TEST(SqlkitText, PositionalParametersSkipLiteralsAndCasts) {
    auto [sql, order] = positional("SELECT ':x', \":y\", a::date, :b, :a, :b -- :c\n");
    EXPECT_EQ(sql, "SELECT ':x', \":y\", a::date, $1, $2, $1 -- :c\n");
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
    struct Case {
        const char* sql;
        const char* rewritten;
        std::vector<std::string> order;
    };
    const std::vector<Case> comments = {
        {"SELECT /* :x */ :a", "SELECT /* :x */ $1", {"a"}},
        {"SELECT /* a\n :x ':' */ :a /* :y */, :b", "SELECT /* a\n :x ':' */ $1 /* :y */, $2", {"a", "b"}},
        {"SELECT /* outer /* :x */ still :y */ :a", "SELECT /* outer /* :x */ still :y */ $1", {"a"}},
        {"SELECT :a / 2 * :b", "SELECT $1 / 2 * $2", {"a", "b"}},
        {"SELECT :a /* never closed :x", "SELECT $1 /* never closed :x", {"a"}},
    };
    for (const auto& c : comments) {
        auto [text, names] = positional(c.sql);
        EXPECT_EQ(text, c.rewritten) << c.sql;
        EXPECT_EQ(names, c.order) << c.sql;
    }
    EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(array_literal({std::string("x\"y"), std::nullopt}), "{\"x\\\"y\",NULL}");
}

TEST_F(Sqlkit, ValuesAreBoundNeverPasted) {
    auto engine = Engine::create(*db_);
    exec(*engine, "CREATE TABLE t (name text, d date, x double precision)");
    const std::string evil = "x'); DROP TABLE t; --";
    exec(*engine, "INSERT INTO t VALUES (:n, :d, :x)",
         {{"n", evil}, {"d", frame::Timestamp::parse("2024-01-05")}, {"x", 1.5}});
    auto f = read_frame(*engine, "SELECT name, d, x FROM t WHERE name = :n", {{"n", evil}});
    ASSERT_EQ(f.rows(), 1u);
    EXPECT_EQ(f.col("name").text(0), evil);
    EXPECT_EQ(f.col("d").type(), frame::DType::Timestamp);
    EXPECT_EQ(f.col("d").ts(0).str(), "2024-01-05 00:00:00");
    EXPECT_THROW(exec(*engine, "SELECT :missing"), Error);
    auto empty = read_frame(*engine, "SELECT name, x FROM t WHERE false");
    EXPECT_EQ(empty.names(), (std::vector<std::string>{"name", "x"}));
}

TEST_F(Sqlkit, AppendStoresNullsAndIsAllOrNothing) {
    auto engine = Engine::create(*db_);
    exec(*engine, "CREATE TABLE a (\"Qty x\" double precision, n integer, s text, t timestamp)");
    frame::Frame f =
        frame::make_frame({{"Qty x", frame::Column::floats({1.25, frame::NaN})},
                           {"n", frame::Column::ints({1, 2})},
                           {"s", frame::Column::texts({"tab\there\\", "line\nbreak"})},
                           {"t", frame::Column::timestamps({frame::Timestamp::parse("2024-01-01 10:00:00.5"),
                                                            frame::Timestamp::parse("2024-01-02")})}});
    f.col("n").na()[1] = 1;
    append_frame(*engine, "a", f, {"Qty x", "n", "s", "t"});
    auto back = read_frame(*engine, "SELECT \"Qty x\", n, s, t, \"Qty x\" IS NULL AS q_null FROM a ORDER BY t");
    EXPECT_EQ(back.col("s").text(0), "tab\there\\");
    EXPECT_EQ(back.col("s").text(1), "line\nbreak");
    EXPECT_TRUE(back.col("q_null").get(1) == frame::Value(true));  // NULL, not the float NaN
    EXPECT_TRUE(back.col("n").is_null(1));
    EXPECT_EQ(back.col("t").ts(0).str(), "2024-01-01 10:00:00.500000");
    frame::Frame bad = frame::make_frame({{"n", frame::Column::texts({"3", "not a number"})}});
    EXPECT_ANY_THROW(append_frame(*engine, "a", bad, {"n"}));
    EXPECT_EQ(read_frame(*engine, "SELECT count(*) AS c FROM a").col("c").i()[0], 2);
}

TEST_F(Sqlkit, StreamsInChunks) {
    auto engine = Engine::create(*db_);
    auto conn = engine->connect();
    pqxx::work tx(conn.raw());
    std::vector<size_t> sizes;
    stream_frames(tx, "SELECT g FROM generate_series(1, :n) g", {{"n", int64_t(25)}}, 10,
                  [&](const frame::Frame& f) { sizes.push_back(f.rows()); });
    EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
}

TEST_F(Sqlkit, StreamOptionsGiveTheEmptyFirstChunkAndTheCursorFraction) {
    auto engine = Engine::create(*db_);
    struct Case {
        StreamOptions options;
        std::vector<size_t> sizes;  // rows of each chunk of an empty result
        std::string fraction;       // the planner setting the cursor runs under
    };
    const std::vector<Case> cases{
        {{}, {}, "0.1"},
        {{.empty_first_chunk = true, .cursor_fraction = std::nullopt}, {0}, "0.1"},
        {{.empty_first_chunk = true, .cursor_fraction = 1.0}, {0}, "1"},
    };
    for (const Case& c : cases) {
        std::vector<size_t> sizes;
        std::vector<std::string> columns;
        stream_frames(
            *engine, "SELECT g FROM generate_series(1, 0) g", {}, 10,
            [&](const frame::Frame& f) { sizes.push_back(f.rows()), columns = f.names(); }, c.options);
        EXPECT_EQ(sizes, c.sizes);
        if (!sizes.empty()) {
            EXPECT_EQ(columns, std::vector<std::string>{"g"});
        }
        std::string fraction;
        stream_frames(
            *engine, "SELECT current_setting('cursor_tuple_fraction') AS f", {}, 10,
            [&](const frame::Frame& f) { fraction = f.col("f").text(0); }, c.options);
        EXPECT_EQ(fraction, c.fraction);
    }
}

TEST(SqlkitText, ScrubMasksCredentialsAsWholeTokens) {
    struct Case {
        std::string user, password, text, scrubbed;
    };
    const std::vector<Case> cases{
        {"e", "e", "connection failed: FATAL:  password authentication failed for user \"e\"",
         "connection failed: FATAL:  password authentication failed for user \"***\""},
        {"bob", "x", "FATAL:  role \"bob\" does not exist; bobby and x1 are other words",
         "FATAL:  role \"***\" does not exist; bobby and x1 are other words"},
        {"u", "s3cret", "invalid option near password=s3cret (s3cret2 differs)",
         "invalid option near password=*** (s3cret2 differs)"},
    };
    for (const Case& c : cases) {
        ConnSettings s;
        s.username = c.user;
        s.password = c.password;
        EXPECT_EQ(scrub(c.text, s), c.scrubbed);
    }
}

TEST_F(Sqlkit, PoolWaitsThenTimesOutAndClosesOverflow) {
    PoolOptions o;
    o.pool_size = 2;
    o.max_overflow = 2;
    o.pool_timeout = 0.5;
    auto engine = Engine::create(*db_, o);
    EXPECT_EQ(engine->opened(), 0u);  // lazy
    {
        std::vector<Connection> held;
        for (int k = 0; k < 4; ++k) held.push_back(engine->connect());
        auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(engine->connect(), TimeoutError);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    }
    EXPECT_EQ(engine->idle(), 2u);  // the two overflow connections were closed on return
    EXPECT_EQ(engine->checked_out(), 0u);
    // A waiting checkout gets a connection as soon as one comes back.
    o.pool_timeout = 5;
    auto small = Engine::create(*db_, PoolOptions{1, 0, 5, std::nullopt, false});
    auto first = std::make_unique<Connection>(small->connect());
    std::promise<void> asking;
    auto waiter = std::async(std::launch::async, [&] {
        asking.set_value();
        return small->connect().raw().is_open();
    });
    asking.get_future().wait();
    // Whether or not it already waits inside connect(), it cannot get a connection before this one returns.
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    first.reset();
    EXPECT_TRUE(waiter.get());
}

TEST_F(Sqlkit, OpenTransactionIsRolledBackOnReturn) {
    auto engine = Engine::create(*db_, PoolOptions{1, 0, 5, std::nullopt, false});
    exec(*engine, "CREATE TABLE open_tx (v integer)");
    {
        auto c = engine->connect();
        pqxx::nontransaction raw(c.raw());
        raw.exec("BEGIN");
        raw.exec("INSERT INTO open_tx VALUES (1)");
    }
    EXPECT_EQ(engine->idle(), 1u);  // kept, after the rollback
    EXPECT_EQ(read_frame(*engine, "SELECT count(*) AS n FROM open_tx").col("n").i()[0], 0);
    EXPECT_EQ(engine->opened(), 1u);
}

TEST_F(Sqlkit, ConnectionReturnedInAFailedTransactionIsReplaced) {
    auto engine = Engine::create(*db_, PoolOptions{1, 0, 5, std::nullopt, false});
    {
        auto c = engine->connect();
        pqxx::nontransaction raw(c.raw());
        raw.exec("BEGIN");
        EXPECT_THROW(raw.exec("SELECT 1 / 0"), pqxx::sql_error);
    }
    EXPECT_EQ(engine->idle(), 0u);  // discarded, which ends the failed transaction
    EXPECT_EQ(read_frame(*engine, "SELECT 1 AS one").col("one").i()[0], 1);
    EXPECT_EQ(engine->opened(), 2u);
}

TEST_F(Sqlkit, RecycleAndPrePingReplaceConnections) {
    auto recycled = Engine::create(*db_, PoolOptions{1, 0, 5, 0.0, false});
    { auto c = recycled->connect(); }  // older than 0 seconds on its return, however fast the machine
    { auto c = recycled->connect(); }
    EXPECT_EQ(recycled->opened(), 2u);

    auto pinged = Engine::create(*db_, PoolOptions{1, 0, 5, std::nullopt, true});
    int pid;
    {
        auto c = pinged->connect();
        pid = pqxx::nontransaction(c.raw()).exec("SELECT pg_backend_pid()")[0][0].as<int>();
    }
    auto other = Engine::create(*db_);
    exec(*other, "SELECT pg_terminate_backend(:pid)", {{"pid", int64_t(pid)}});
    ASSERT_TRUE(waiting::wait_until([&] {
        return read_frame(*other,
                          "SELECT pg_stat_clear_snapshot(), COUNT(*) AS n FROM pg_stat_activity WHERE pid = :pid",
                          {{"pid", int64_t(pid)}})
                   .col("n")
                   .i()[0] == 0;
    }));
    auto f = read_frame(*pinged, "SELECT 1 AS one");  // no error reaches the caller
    EXPECT_EQ(f.col("one").i()[0], 1);
    EXPECT_EQ(pinged->opened(), 2u);
}

// A server restart breaks every pooled connection at once; without pre-ping the first statement
// meets it, and the other idle connections are then tested before reuse instead of failing in turn.
TEST_F(Sqlkit, AfterABrokenConnectionIdleOnesAreTestedBeforeReuse) {
    auto engine = Engine::create(*db_, PoolOptions{3, 0, 5, std::nullopt, false});
    std::vector<int64_t> pids;
    {
        std::vector<Connection> held;
        for (int k = 0; k < 3; ++k) {
            held.push_back(engine->connect());
            pids.push_back(pqxx::nontransaction(held.back().raw()).exec("SELECT pg_backend_pid()")[0][0].as<int64_t>());
        }
    }
    ASSERT_EQ(engine->idle(), 3u);
    auto admin = Engine::create(*db_);
    for (int64_t pid : pids) exec(*admin, "SELECT pg_terminate_backend(:pid)", {{"pid", pid}});
    const std::string gone = "SELECT count(*) AS n FROM pg_stat_activity WHERE pid = ANY(CAST(:pids AS int[]))";
    const std::string listed =
        array_literal({std::to_string(pids[0]), std::to_string(pids[1]), std::to_string(pids[2])});
    ASSERT_TRUE(waiting::wait_until([&] { return read_frame(*admin, gone, {{"pids", listed}}).col("n").i()[0] == 0; }));

    EXPECT_THROW(read_frame(*engine, "SELECT 1 AS one"), std::exception);  // the first use meets the outage
    std::vector<Connection> again;  // both remaining idle connections, held at once
    for (int k = 0; k < 2; ++k) {
        again.push_back(engine->connect());
        EXPECT_NO_THROW(pqxx::nontransaction(again.back().raw()).exec("SELECT 1")) << k;
    }
    EXPECT_EQ(engine->opened(), 5u);  // each stale one replaced by a new connection
}

// The server ends the session while a statement runs (the statement's own backend is told to end and
// stops at once): in a transaction, in a stream's fetch and alone, the error holds the server's
// reason, and the connection is neither opened again behind the caller's back nor kept in the pool.
TEST_F(Sqlkit, ASessionEndedInAStatementReportsTheServersReason) {
    auto admin = Engine::create(*db_);
    exec(*admin,
         "CREATE OR REPLACE FUNCTION end_own_session() RETURNS int LANGUAGE plpgsql AS $$ BEGIN"
         " PERFORM pg_terminate_backend(pg_backend_pid()); RETURN 0; END $$");
    const std::vector<std::pair<const char*, std::function<void(Engine&)>>> cases = {
        {"transaction",
         [](Engine& e) { transaction(e, [](pqxx::work& tx) { exec(tx, "SELECT end_own_session()"); }); }},
        {"stream",
         [](Engine& e) {
             stream_frames(e, "SELECT g, CASE WHEN g = 3 THEN end_own_session() END FROM generate_series(1, 9) g", {},
                           2, [](const frame::Frame&) {});
         }},
        {"one statement", [](Engine& e) { exec(e, "SELECT end_own_session()"); }},
    };
    for (const auto& [what, run] : cases) {
        auto engine = Engine::create(*db_);
        std::string error;
        try {
            run(*engine);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("terminating connection due to administrator command"), std::string::npos)
            << what << ": " << error;
        EXPECT_EQ(engine->idle(), 0u) << what;
    }
}

TEST_F(Sqlkit, CredentialsWithSpecialCharactersAndScrubbedErrors) {
    const std::string user = "odd user@x", password = "p@ss:w/rd %1' x";
    ConnSettings s = pgtest::login_role(*db_, user, password);
    auto ok = Engine::create(s);
    EXPECT_EQ(read_frame(*ok, "SELECT current_user AS u").col("u").text(0), user);
    s.password = "wrong-Secret-42";
    try {
        read_frame(*Engine::create(s), "SELECT 1");
        FAIL() << "connected with a wrong password";
    } catch (const Error& e) {
        std::string text = e.what();
        EXPECT_EQ(text.find("wrong-Secret-42"), std::string::npos) << text;
        EXPECT_EQ(text.find(user), std::string::npos) << text;
    }
}

// Dates come back in ISO form, floating-point numbers exactly, and the session's local time is the
// program's, whatever the database, the client environment and the program's TZ say.
TEST(SqlkitSession, EveryConnectionReadsIsoDatesInTheProgramsTimeZone) {
    const ConnSettings db = pgtest::fresh_database("sqlkit_session");
    for (const char* setting : {"DateStyle = 'SQL, DMY'", "TimeZone = 'Pacific/Kiritimati'"})
        exec(*Engine::create(db), "ALTER DATABASE " + quote_ident(db.database) + " SET " + setting);
    const std::vector<std::pair<std::string, std::string>> client = {
        {"PGDATESTYLE", "Postgres, MDY"},
        {"PGTZ", "America/Caracas"},
        {"PGOPTIONS", "-c DateStyle=German -c extra_float_digits=-15"}};
    const char* saved_tz = std::getenv("TZ");
    const std::optional<std::string> old_tz = saved_tz ? std::optional<std::string>(saved_tz) : std::nullopt;
    for (const auto& [name, value] : client) ::setenv(name.c_str(), value.c_str(), 1);

    struct Case {
        std::optional<std::string> tz;  // the program's TZ; none = unset
        std::string zone;               // the session's TimeZone; empty = not checked
    } cases[] = {
        {"Asia/Kolkata", "Asia/Kolkata"},
        {":/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
        {"", "UTC"},
        {"Nowhere/Atlantis", ""},  // unknown to the server: its current offset instead
        {std::nullopt, ""},        // the machine's zone
    };
    for (const auto& c : cases) {
        if (c.tz)
            ::setenv("TZ", c.tz->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const std::string what = c.tz.value_or("unset");

        auto engine = Engine::create(db);
        const frame::Frame f = read_frame(*engine,
                                          "SELECT DATE '2024-01-31' AS d, TIMESTAMP '2024-01-31 13:45:00' AS t, "
                                          "current_setting('DateStyle') AS style, current_setting('TimeZone') AS zone, "
                                          "EXTRACT(TIMEZONE FROM now())::bigint AS offset_seconds, "
                                          "CAST(0.1 AS double precision) + CAST(0.2 AS double precision) AS sum");
        EXPECT_EQ(f.col("d").ts(0).str(), "2024-01-31 00:00:00") << what;
        EXPECT_EQ(f.col("t").ts(0).str(), "2024-01-31 13:45:00") << what;
        EXPECT_EQ(f.col("style").text(0).rfind("ISO", 0), 0u) << what << ": " << f.col("style").text(0);
        if (!c.zone.empty()) {
            EXPECT_EQ(f.col("zone").text(0), c.zone) << what;
        }
        EXPECT_EQ(f.col("offset_seconds").i()[0], local.tm_gmtoff) << what;
        EXPECT_EQ(f.col("sum").f()[0], 0.1 + 0.2) << what;
    }

    for (const auto& [name, value] : client) ::unsetenv(name.c_str());
    if (old_tz)
        ::setenv("TZ", old_tz->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// A lock whose session the server ended: every transaction block of a guarded engine then rolls back
// with LockLost, also after another session took the lock; once the lock is free, retake() takes it
// and commits go through again, except those of blocks opened before. An engine's sessions keep no
// idle timeout, whatever the database sets.
TEST_F(Sqlkit, ALostLockFailsTheCommitsOfGuardedEnginesUntilItIsTakenAgain) {
    pgtest::run_sql_file(*db_, db::transactions::TABLES_FILE);
    auto admin = Engine::create(*db_);
    exec(*admin, "CREATE TABLE locked_writes (n int)");
    exec(*admin, "ALTER DATABASE " + quote_ident(db_->database) + " SET idle_session_timeout = '1h'");
    auto engine = Engine::create(*db_);
    const std::string key = "sqlkit test lock";
    AdvisoryLock lock(*engine, key, FENCE);
    for (const char* timeout : {"idle_session_timeout", "idle_in_transaction_session_timeout"})
        EXPECT_EQ(read_frame(*engine, "SELECT current_setting(:name) AS t", {{"name", timeout}}).col("t").text(0), "0");
    exec(*admin, "ALTER DATABASE " + quote_ident(db_->database) + " RESET idle_session_timeout");
    lock.guard(*engine);
    const auto write = [&](int n) {
        transaction(*engine, [&](pqxx::work& tx) { exec(tx, "INSERT INTO locked_writes VALUES (:n)", {{"n", n}}); });
    };
    const auto holder = [&] {
        const auto pids = store_fixture::lock_holders(*admin, key);
        return pids.empty() ? int64_t(0) : pids[0];
    };
    const auto written = [&] { return read_frame(*admin, "SELECT n FROM locked_writes ORDER BY n").col("n").i(); };
    write(1);
    const int64_t first = holder();
    exec(*admin, "SELECT pg_terminate_backend(:pid)", {{"pid", first}});
    ASSERT_TRUE(waiting::wait_until([&] { return holder() == 0; }));
    EXPECT_THROW(write(2), LockLost);

    pqxx::connection other(conninfo(*db_));
    pqxx::nontransaction(other).exec_params("SELECT pg_advisory_lock(hashtextextended($1, 0))", key);
    EXPECT_EQ(lock.retake(), AdvisoryLock::Retake::HeldElsewhere);
    EXPECT_THROW(write(3), LockLost);
    pqxx::nontransaction(other).exec_params("SELECT pg_advisory_unlock(hashtextextended($1, 0))", key);

    auto opened_before = engine->connect();
    pqxx::work stale(opened_before.raw());
    const Engine::CommitCheck stale_check = engine->commit_check();
    EXPECT_EQ(lock.retake(), AdvisoryLock::Retake::Held);  // nobody started a generation in between
    EXPECT_NE(holder(), first);
    write(4);
    EXPECT_THROW(stale_check(stale), LockLost);
    EXPECT_EQ(written(), (std::vector<int64_t>{1, 4}));

    // A generation moved by another holder fails the check, although the session lives.
    exec(*admin, "UPDATE " + quote_ident(FENCE.name) + " SET generation = generation + 1 WHERE lock_key = :key",
         {{"key", key}});
    try {
        write(5);
        ADD_FAILURE() << "written under a moved generation";
    } catch (const LockLost& e) {
        EXPECT_NE(std::string(e.what()).find("was taken over"), std::string::npos) << e.what();
    }
    EXPECT_EQ(written(), (std::vector<int64_t>{1, 4}));
}

// A taking of the lock by another holder waits for the write in flight under the earlier one (it
// checked the lock and is committing), in the lock's database and in another database that a guarded
// engine writes to; after it, the earlier holder writes nothing more, and once the lock is free it
// takes it again only to find it taken over, and lets it go.
TEST_F(Sqlkit, ATakeoverWaitsForTheWriteInFlightAndFencesTheEarlierHolder) {
    const ConnSettings other_db = pgtest::fresh_database("sqlkit_upload");
    for (const ConnSettings* db : {static_cast<const ConnSettings*>(db_), &other_db})
        pgtest::run_sql_file(*db, db::transactions::TABLES_FILE);
    auto admin = Engine::create(*db_);
    const std::string key = "sqlkit fenced lock";
    struct Case {
        const char* name;
        const ConnSettings* written;
    };
    for (const Case& c : {Case{"the lock's database", db_}, Case{"another database", &other_db}}) {
        SCOPED_TRACE(c.name);
        auto on_written = Engine::create(*c.written);
        exec(*on_written, "DROP TABLE IF EXISTS fenced_writes");
        exec(*on_written, "CREATE TABLE fenced_writes (n int)");
        const auto lock_holders = [&] { return store_fixture::lock_holders(*admin, key); };
        auto first_store = Engine::create(*db_), first_writer = Engine::create(*c.written);
        AdvisoryLock first(*first_store, key, FENCE);
        first.guard(*first_writer);
        const auto write = [&](Engine& writer, int n) {
            transaction(writer, [&](pqxx::work& tx) { exec(tx, "INSERT INTO fenced_writes VALUES (:n)", {{"n", n}}); });
        };
        write(*first_writer, 1);
        auto conn = first_writer->connect();
        pqxx::work in_flight(conn.raw());
        exec(in_flight, "INSERT INTO fenced_writes VALUES (2)");
        first_writer->commit_check()(in_flight);

        ASSERT_EQ(lock_holders().size(), 1u);
        exec(*admin, "SELECT pg_terminate_backend(:pid)", {{"pid", lock_holders()[0]}});
        ASSERT_TRUE(waiting::wait_until([&] { return lock_holders().empty(); }));
        auto second_store = Engine::create(*db_), second_writer = Engine::create(*c.written);
        auto taking = std::async(std::launch::async, [&] {
            auto second = std::make_unique<AdvisoryLock>(*second_store, key, FENCE);
            second->guard(*second_writer);
            return second;
        });
        const auto taken = [&] { return taking.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        EXPECT_TRUE(waiting::wait_until([&] { return store_fixture::waiting_for_rows(*on_written) > 0 || taken(); }));
        EXPECT_FALSE(taken()) << "the taking did not wait for the write in flight";
        in_flight.commit();
        auto second = taking.get();
        write(*second_writer, 3);
        EXPECT_THROW(write(*first_writer, 4), LockLost);
        EXPECT_EQ(first.retake(), AdvisoryLock::Retake::HeldElsewhere);

        second.reset();
        EXPECT_EQ(first.retake(), AdvisoryLock::Retake::TakenOver);
        EXPECT_TRUE(lock_holders().empty()) << "the lock taken over was not let go";
        EXPECT_THROW(write(*first_writer, 5), LockLost);
        EXPECT_EQ(first.retake(), AdvisoryLock::Retake::TakenOver);
        EXPECT_EQ(read_frame(*on_written, "SELECT n FROM fenced_writes ORDER BY n").col("n").i(),
                  (std::vector<int64_t>{1, 2, 3}));
    }
}

// A retake after the lock's session ended starts a new generation in the other database that a
// guarded engine writes to as well as in the lock's own: there it waits for the write in flight of
// the session before (it checked the lock and is committing), and the database's fence row moves on.
TEST_F(Sqlkit, ARetakeStartsANewGenerationInEveryGuardedDatabase) {
    const ConnSettings other_db = pgtest::fresh_database("sqlkit_retaken");
    for (const ConnSettings* db : {static_cast<const ConnSettings*>(db_), &other_db})
        pgtest::run_sql_file(*db, db::transactions::TABLES_FILE);
    auto admin = Engine::create(*db_), other_admin = Engine::create(other_db);
    exec(*other_admin, "CREATE TABLE retaken_writes (n int)");
    const std::string key = "sqlkit retaken lock";
    auto store = Engine::create(*db_), writer = Engine::create(other_db);
    AdvisoryLock lock(*store, key, FENCE);
    lock.guard(*writer);
    // The other database holds the one fence row, the writer's.
    const auto generation = [&] {
        return read_frame(*other_admin, "SELECT generation FROM " + quote_ident(FENCE.name)).col("generation").i();
    };
    const std::vector<int64_t> before = generation();
    ASSERT_EQ(before.size(), 1u);
    auto conn = writer->connect();
    pqxx::work in_flight(conn.raw());
    exec(in_flight, "INSERT INTO retaken_writes VALUES (1)");
    writer->commit_check()(in_flight);

    const auto lock_holders = [&] { return store_fixture::lock_holders(*admin, key); };
    ASSERT_EQ(lock_holders().size(), 1u);
    exec(*admin, "SELECT pg_terminate_backend(:pid)", {{"pid", lock_holders()[0]}});
    ASSERT_TRUE(waiting::wait_until([&] { return lock_holders().empty(); }));
    auto retaking = std::async(std::launch::async, [&] { return lock.retake(); });
    const auto retaken = [&] { return retaking.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    EXPECT_TRUE(waiting::wait_until([&] { return store_fixture::waiting_for_rows(*other_admin) > 0 || retaken(); }));
    EXPECT_FALSE(retaken()) << "the retake did not wait for the write in flight in the other database";
    in_flight.commit();
    EXPECT_EQ(retaking.get(), AdvisoryLock::Retake::Held);
    EXPECT_EQ(generation(), std::vector<int64_t>{before[0] + 1});
    transaction(*writer, [&](pqxx::work& tx) { exec(tx, "INSERT INTO retaken_writes VALUES (2)"); });
    EXPECT_EQ(read_frame(*other_admin, "SELECT n FROM retaken_writes ORDER BY n").col("n").i(),
              (std::vector<int64_t>{1, 2}));
}

// A fence row changed by hand while the session that holds the lock lives: a row deleted or a
// generation lowered is told as a changed fence row, by the commit check and by the retake after it,
// since no taking does that; a generation raised is what a taking does, and is told as a takeover.
// Either way nothing more is written under the lock, and the retake lets it go.
TEST_F(Sqlkit, AFenceRowChangedByHandIsToldApartFromATakeover) {
    pgtest::run_sql_file(*db_, db::transactions::TABLES_FILE);
    auto admin = Engine::create(*db_);
    exec(*admin, "CREATE TABLE hand_fenced_writes (n int)");
    const std::string fence = quote_ident(FENCE.name);
    struct Case {
        const char* what;
        std::string change;
        const char* told;
        AdvisoryLock::Retake retaken;
    };
    const std::vector<Case> cases = {
        {"deleted", "DELETE FROM " + fence + " WHERE lock_key = :key", "changed: it was deleted",
         AdvisoryLock::Retake::FenceChanged},
        {"lowered", "UPDATE " + fence + " SET generation = generation - 1 WHERE lock_key = :key",
         "changed: its generation went down from 1 to 0", AdvisoryLock::Retake::FenceChanged},
        {"raised", "UPDATE " + fence + " SET generation = generation + 1 WHERE lock_key = :key", "was taken over",
         AdvisoryLock::Retake::TakenOver},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string key = std::string("sqlkit fence row ") + c.what;
        auto engine = Engine::create(*db_);
        AdvisoryLock lock(*engine, key, FENCE);
        lock.guard(*engine);
        const auto write = [&](int n) {
            transaction(*engine, [&](pqxx::work& tx) {
                exec(tx, "INSERT INTO hand_fenced_writes VALUES (:n)", {{"n", n}});
            });
        };
        exec(*admin, c.change, {{"key", key}});
        try {
            write(1);
            ADD_FAILURE() << "written under a changed fence row";
        } catch (const LockLost& e) {
            EXPECT_NE(std::string(e.what()).find(c.told), std::string::npos) << e.what();
        }
        EXPECT_EQ(lock.retake(), c.retaken);
        EXPECT_TRUE(store_fixture::lock_holders(*admin, key).empty()) << "the lock was not let go";
        EXPECT_THROW(write(2), LockLost);
    }
    EXPECT_EQ(read_frame(*admin, "SELECT COUNT(*) AS n FROM hand_fenced_writes").col("n").i()[0], 0);
}

// A database without the fence table, the lock's or a guarded engine's, stops the lock with an error
// that names the table, the database and the file that creates it; the lock is let go.
TEST_F(Sqlkit, ADatabaseWithoutTheFenceTableIsNamed) {
    const ConnSettings bare = pgtest::fresh_database("sqlkit_bare");
    pgtest::run_sql_file(*db_, db::transactions::TABLES_FILE);
    auto admin = Engine::create(*db_);
    const std::string key = "sqlkit lock without a fence";
    for (const bool lock_on_bare : {true, false}) {
        SCOPED_TRACE(lock_on_bare ? "the lock's database" : "a guarded engine's database");
        // Kept beyond the lock, so that a connection left holding it would stay open in the pool.
        auto lock_engine = Engine::create(lock_on_bare ? bare : *db_), guarded = Engine::create(bare);
        try {
            AdvisoryLock lock(*lock_engine, key, FENCE);
            lock.guard(*guarded);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            const std::string text = e.what();
            for (const std::string& named : {std::string("\"lock_fences\""), "database \"" + bare.database + "\"",
                                             std::string("sql/transactions.sql")})
                EXPECT_NE(text.find(named), std::string::npos) << named << " in " << text;
        }
        EXPECT_TRUE(store_fixture::lock_holders(*admin, key).empty());
        EXPECT_TRUE(store_fixture::lock_holders(*Engine::create(bare), key).empty());
    }
}
