// The two synchronisation programs in the orders, clocks and failures that they meet in operation;
// every probe ends with the stored historical rows equal to the qualifying source rows as a multiset.
#include <algorithm>
#include <atomic>
#include <thread>

#include "db/transactions.hpp"
#include "pipelines/freshsync.hpp"
#include "pipelines/ledgersync.hpp"
#include "pipelines/salesquery.hpp"
#include "support/store_fixture.hpp"
#include "support/waiting.hpp"
#include "syncfixture.hpp"

namespace {

namespace sq = pipelines::salesquery;
using frame::Timestamp;

// The generated lines end on 2024-03-31; ledgerpull's clock lies after every entry.
const Timestamp kAfterAll = Timestamp::ymd(2024, 4, 1, 9, 30);
Timestamp on_last_day(int hour, int minute) { return Timestamp::ymd(2024, 3, 31, hour, minute); }

class SyncProbes : public synctest::SyncFixture {
  protected:
    void SetUp() override {
        SyncFixture::SetUp();
        generate();
    }

    void ledger(Timestamp now = kAfterAll) { pipelines::ledgersync::run_ledgerpull(factory(), now); }
    void fresh(Timestamp now) { pipelines::freshsync::run_freshpull(factory(), now); }

    // Copies of one qualifying line posted and entered on the last day before noon, entered again at
    // the given time: identical on every kept column to the original and to each other.
    void enter_twins(const std::string& entered_day, const std::string& entered_time, int copies, int pick = 0) {
        on_erp(
            fmt::format("CREATE TEMP TABLE one AS SELECT * FROM \"SD1\".copa WHERE vrgar = 'F' AND fkart = 'YF1'"
                        " AND kndnr LIKE '1%' AND matkl NOT LIKE 'Y%' AND vvcar > 0 AND budat = '2024-03-31'"
                        " AND cpudt = '2024-03-31' AND cputm < '12:00' ORDER BY kndnr, artnr, cputm OFFSET {} LIMIT 1;"
                        " UPDATE one SET cpudt = '{}', cputm = '{}';"
                        " INSERT INTO \"SD1\".copa SELECT one.* FROM one, generate_series(1, {});",
                        pick, entered_day, entered_time, copies));
    }

    // Rows as texts, one field per kept column, sorted: a multiset.
    static std::vector<std::string> multiset(const frame::Frame& f) {
        std::vector<std::string> rows;
        for (size_t r = 0; r < f.rows(); ++r) {
            std::string row;
            for (const auto& name : f.names())
                row += (f.col(name).is_null(r) ? std::string("\\N") : frame::to_text(f.at(r, name))) + "\x1f";
            rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // With `missing_allowed`, only rows stored beyond the source's count as a difference.
    void expect_store_equals_source(const std::string& probe, bool missing_allowed = false) {
        const std::vector<std::string> kept = sq::kept_columns(config);
        std::string columns;
        for (const auto& c : kept) columns += (columns.empty() ? "" : ", ") + sqlkit::quote_ident(c);
        auto source = sqlkit::Engine::create(erp);
        auto stored = sqlkit::Engine::create(store);
        const auto expected = multiset(sqlkit::read_frame(
            *source, "SELECT " + columns + " FROM (" + sq::source_query(sq::FIXED_FILTERS, "") + ") q",
            {{"lower_bound", std::string("2018-01-01")}}));
        const auto got = multiset(
            sqlkit::read_frame(*stored, "SELECT " + columns + " FROM transactions WHERE metadata_version = :label",
                               {{"label", db::transactions::HISTORICAL}}));
        std::vector<std::string> missing, extra;
        std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
        std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(extra));
        EXPECT_TRUE((missing_allowed || missing.empty()) && extra.empty()) << probe << ": " << missing.size() << " source rows missing, "
                                                      << extra.size() << " stored rows extra of " << expected.size();
    }
};

TEST_F(SyncProbes, StoreEqualsSourceAfterEveryRunOrder) {
    struct Probe {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Probe> probes{
        {"identical lines inside and outside the window",
         [this] {
             ledger();
             enter_twins("2024-03-31", "14:55:00", 1, 0);  // its twin was entered and stored before
             enter_twins("2024-03-31", "14:40:00", 2, 1);  // two more copies, both inside the window
             enter_twins("2024-03-31", "12:55:00", 1, 2);  // before the window, stored by nobody yet
             ledger();
             enter_twins("2024-03-31", "14:58:00", 1, 2);
             fresh(on_last_day(15, 0));
         }},
        {"two freshpull runs a minute apart",
         [this] {
             ledger();
             enter_twins("2024-03-31", "14:30:00", 1);
             fresh(on_last_day(15, 0));
             fresh(on_last_day(15, 1));
         }},
        {"ledgerpull after freshpull",
         [this] {
             ledger(Timestamp::ymd(2024, 3, 30, 23, 0));
             fresh(on_last_day(12, 0));
             fresh(on_last_day(13, 0));
             ledger();
         }},
        {"freshpull after ledgerpull",
         [this] {
             ledger();
             fresh(on_last_day(22, 0));
         }},
        {"the store's clock in another time zone",
         [this] {
             on_store("ALTER DATABASE " + sqlkit::quote_ident(store.database) + " SET timezone = 'Pacific/Kiritimati'");
             ledger();
             enter_twins("2024-03-31", "14:50:00", 1);
             fresh(on_last_day(15, 0));
             fresh(on_last_day(15, 30));
         }},
    };
    for (const Probe& probe : probes) {
        on_store("TRUNCATE transactions");
        on_erp(
            "DELETE FROM \"SD1\".copa WHERE cpudt = '2024-03-31' AND cputm IN ('14:55', '14:40', '12:55', '14:58',"
            " '14:30', '14:50')");
        probe.run();
        expect_store_equals_source(probe.name);
    }
}

TEST_F(SyncProbes, ProgramsStartedTogetherTakeTurns) {
    synctest::LogCapture ledger_log{"ledgerpull"}, fresh_log{"freshpull"};
    ledger(Timestamp::ymd(2024, 3, 31, 0, 0));
    enter_twins("2024-03-31", "14:30:00", 2);
    {
        // Both start while the lock is taken, so both must wait, and then run one after the other.
        auto held =
            sq::lock_store(*sqlkit::Engine::create(store), "transactions", *config::log_config::get_logger("test"));
        std::thread a([&] { ledger(); });
        std::thread b([&] { fresh(on_last_day(15, 0)); });
        const bool both_wait = waiting::wait_until([&] {
            return on_store("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND database ="
                            " (SELECT oid FROM pg_database WHERE datname = current_database())")[0][0]
                       .as<long>() == 2;
        });
        held.reset();
        a.join();
        b.join();
        ASSERT_TRUE(both_wait);
    }
    const std::string waiting =
        "[info] Waiting for the other synchronisation program to finish with table transactions.";
    for (const auto* log : {&ledger_log, &fresh_log}) {
        const auto lines = log->lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), waiting), lines.end());
    }
    expect_store_equals_source("started together");
}

TEST_F(SyncProbes, ColumnListWithoutDate1StopsBeforeAnyDatabaseWork) {
    ledger();
    jsonio::Json& columns = config["TransactionsTable"]["columns"];
    columns.erase(std::remove(columns.begin(), columns.end(), jsonio::Json{{"name", db::transactions::DATE}}),
                  columns.end());
    synctest::LogCapture ledger_log{"ledgerpull"}, fresh_log{"freshpull"};
    for (const auto& run : std::vector<std::function<void()>>{[&] { ledger(); }, [&] { fresh(on_last_day(15, 0)); }}) {
        try {
            run();
            ADD_FAILURE() << "no start-up error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("TransactionsTable > columns"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("\"" + db::transactions::DATE + "\""), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(ledger_log.lines(), std::vector<std::string>{"[info] Starting the data sync pipeline."});
    EXPECT_EQ(fresh_log.lines(), std::vector<std::string>{"[info] Starting hourly sync pipeline (lookback: 1h)."});
    config["TransactionsTable"]["columns"] = synctest::demand_columns();
    expect_store_equals_source("column list without Date1");
}

// The synchronisation lock lost while ledgerpull is held in its first chunk's append and freshpull
// waits for the lock: its backend ended (freshpull then takes it at once), or ended while that
// chunk's commit was in flight (freshpull takes it and waits for the commit before it clears and
// copies), or an idle-session timeout of the database passed while the lock's session was idle
// (freshpull keeps waiting). A program that lost the lock commits nothing more and fails saying so
// (ledgerpull, whose chunk in flight had checked the lock and so commits, when it would mark its copy
// completed); nothing is stored twice, and the next ledgerpull leaves the store equal to the source.
TEST_F(SyncProbes, ALostLockStopsTheProgramThatLostIt) {
    enum Fault { LOCK_ENDED, LOCK_ENDED_IN_COMMIT, IDLE_TIMEOUT };
    const sqlkit::Params key{{"key", sq::lock_key("transactions")}, {"db", store.database}};
    auto admin = sqlkit::Engine::create(pgtest::cluster_settings());
    auto on_the_store = sqlkit::Engine::create(store);
    const auto count = [&](const std::string& sql) {
        return sqlkit::read_frame(*admin, sql, key).col("n").i()[0];
    };
    // The session that holds the lock (0 when none does).
    const auto holder = [&] {
        const auto pids = store_fixture::lock_holders(*on_the_store, sq::lock_key("transactions"));
        return pids.empty() ? int64_t(0) : pids[0];
    };
    // pg_locks covers the whole cluster, where other tests run too: only the store's locks count.
    const std::string in_store = " AND database = (SELECT oid FROM pg_database WHERE datname = :db)";
    const std::string waiting_for_it =
        "SELECT COUNT(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objsubid = 1"
        " AND (classid::bigint << 32 | objid::bigint) = hashtextextended(:key, 0)" + in_store;
    const std::string any_wait_but_the_gate =
        "SELECT COUNT(*) AS n FROM pg_locks WHERE NOT granted AND NOT (locktype = 'advisory' AND classid = 0"
        " AND objid = 240024)" + in_store;
    for (const Fault fault : {LOCK_ENDED, LOCK_ENDED_IN_COMMIT, IDLE_TIMEOUT}) {
        SCOPED_TRACE(fault == LOCK_ENDED             ? "lock's backend ended"
                     : fault == LOCK_ENDED_IN_COMMIT ? "lock's backend ended in a commit"
                                                     : "idle timeout");
        on_store("TRUNCATE transactions");
        on_erp("DELETE FROM \"SD1\".copa WHERE cpudt = '2024-03-31' AND cputm = '14:30'");
        ledger(Timestamp::ymd(2024, 3, 31, 0, 0));
        enter_twins("2024-03-31", "14:30:00", 2);
        std::string ledger_error, fresh_error;
        std::atomic<bool> ledger_done{false}, fresh_done{false};
        {
            store_fixture::UploadGate gate(store, "^historical$", 1,
                                           fault == LOCK_ENDED_IN_COMMIT ? store_fixture::UploadGate::AT_COMMIT
                                                                         : store_fixture::UploadGate::IN_STATEMENT);
            std::optional<store_fixture::IdleTimeout> idle;
            if (fault == IDLE_TIMEOUT) idle.emplace(store, "1s");  // for the sessions opened from now on
            std::thread a([&] {
                try {
                    ledger();
                } catch (const std::exception& e) {
                    ledger_error = e.what();
                }
                ledger_done = true;
            });
            std::thread b;
            const auto join = [&] {
                gate.release();
                a.join();
                if (b.joinable()) b.join();
            };
            if (!waiting::wait_until([&] { return gate.held() || ledger_done; }) || ledger_done) {
                join();
                FAIL() << "ledgerpull did not reach its first chunk: " << ledger_error;
            }
            const int64_t first_holder = holder();
            if (fault == IDLE_TIMEOUT) {
                // The timeout has passed for ledgerpull's sessions, idle since before the gate held it.
                EXPECT_TRUE(idle->wait_passed());
                idle->reset();
            }
            b = std::thread([&] {
                try {
                    fresh(on_last_day(15, 0));
                } catch (const std::exception& e) {
                    fresh_error = e.what();
                }
                fresh_done = true;
            });
            EXPECT_TRUE(waiting::wait_until([&] { return count(any_wait_but_the_gate) > 0 || fresh_done; }));
            EXPECT_EQ(count(waiting_for_it), 1) << "freshpull does not wait for the lock";
            EXPECT_EQ(holder(), first_holder) << "ledgerpull's lock ended";
            if (fault != IDLE_TIMEOUT) {
                sqlkit::exec(*admin, "SELECT pg_terminate_backend(:pid)", {{"pid", first_holder}});
                EXPECT_TRUE(waiting::wait_until([&] {
                    const int64_t now = holder();
                    return now != 0 && now != first_holder;
                }));
            }
            if (fault == LOCK_ENDED_IN_COMMIT) {
                EXPECT_TRUE(
                    waiting::wait_until([&] { return store_fixture::waiting_for_rows(*on_the_store) > 0 || fresh_done; }));
                EXPECT_FALSE(fresh_done) << "freshpull did not wait for ledgerpull's commit: " << fresh_error;
            }
            join();
        }
        if (fault == IDLE_TIMEOUT)
            EXPECT_EQ(ledger_error, "");
        else  // in its one chunk's commit, or once that chunk, checked while it held the lock, has committed
            EXPECT_NE(ledger_error.find("is no longer held"), std::string::npos) << ledger_error;
        EXPECT_EQ(fresh_error, "");
        expect_store_equals_source("after the two programs", true);
        ledger();
        expect_store_equals_source("after the next ledgerpull");
    }
}

// A connection lost mid-copy: the store's own backend ends while it appends a chunk, or the store
// ends the ERP source's backend meanwhile. The error names the database and the server's reason and
// holds no credential; the next run leaves the store equal to the source.
TEST_F(SyncProbes, LostConnectionNamesTheDatabaseAndTheNextRunRepairs) {
    struct Case {
        const char* program;
        const char* killed;  // "store" or "ERP source"
        const char* after;   // the trigger fires on the first chunk holding a day after this one
    };
    const std::vector<Case> cases{
        {"ledgerpull", "store", "2024-03-28"},  // in the second chunk: the first is committed by then
        {"ledgerpull", "ERP source", "2024-03-28"},
        {"freshpull", "store", "2000-01-01"},
        {"freshpull", "ERP source", "2000-01-01"},
    };
    const sqlkit::ConnSettings cluster = pgtest::cluster_settings();
    for (const Case& c : cases) {
        const std::string program = c.program, killed = c.killed;
        on_store("TRUNCATE transactions");
        if (program == "freshpull") ledger();
        const std::string victim = killed == "store" ? "pg_backend_pid()"
                                                     : "(SELECT pid FROM pg_stat_activity WHERE datname = '" +
                                                           erp.database + "' AND pid <> pg_backend_pid())";
        on_store(
            "CREATE FUNCTION lose_connection() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
            " IF EXISTS (SELECT 1 FROM added WHERE \"Date1\" > '" +
            std::string(c.after) +
            "') THEN"
            " PERFORM pg_terminate_backend(pid) FROM (SELECT " +
            victim +
            " AS pid) v WHERE pid IS NOT NULL;"
            // The victim is gone before the statement ends (this backend ends here when it is the victim).
            // Its reason may reach the program before the end of its connection does, however long
            // after: the program must report it either way, so nothing here waits for the socket.
            " FOR i IN 1..30000 LOOP PERFORM pg_stat_clear_snapshot(); EXIT WHEN NOT EXISTS (SELECT 1 FROM"
            " pg_stat_activity WHERE datname = '" +
            erp.database +
            "' AND pid <> pg_backend_pid()); PERFORM pg_sleep(0.01); END LOOP;"
            " END IF; RETURN NULL; END $$;"
            " CREATE TRIGGER lose_connection AFTER INSERT ON transactions REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION lose_connection()");
        const auto run = [&] { program == "ledgerpull" ? ledger() : fresh(on_last_day(15, 0)); };
        std::string error;
        try {
            run();
        } catch (const std::exception& e) {
            error = e.what();
        }
        const std::string where =
            fmt::format("{} database \"{}\" at {}:{}: ", killed, killed == "store" ? store.database : erp.database,
                        cluster.host, cluster.port);
        EXPECT_NE(error.find(where), std::string::npos) << c.program << " / " << c.killed << ": " << error;
        EXPECT_NE(error.find("terminating connection due to administrator command"), std::string::npos) << error;
        EXPECT_EQ(error.find(cluster.username), std::string::npos) << error;
        if (!cluster.password.empty()) {
            EXPECT_EQ(error.find(cluster.password), std::string::npos) << error;
        }

        if (program == "ledgerpull") {
            const long committed = on_store("SELECT COUNT(*) FROM transactions")[0][0].as<long>();
            EXPECT_GE(committed, long(pipelines::ledgersync::CHUNK_SIZE)) << "the first chunk stays committed";
        } else {
            expect_store_equals_source("a failed freshpull changes nothing");
        }

        on_store("DROP TRIGGER lose_connection ON transactions; DROP FUNCTION lose_connection()");
        run();
        expect_store_equals_source(program + " after losing the " + killed + " connection");
    }
}

// ledgerpull cut short after a chosen chunk (the store ends the session of the next chunk's append),
// then freshpull, which stores lines of the last day: the next ledgerpull says that the copy before
// it did not complete and resumes from the newest posting day that this copy committed (or, when it
// committed no chunk, from the day it started at), replacing every stored historical day from there
// on. On a first load, on a nightly copy after a completed one, and with two cut copies in a row, the
// store ends equal to the source: no line missing, none twice.
TEST_F(SyncProbes, ACopyCutShortIsResumedWhereItStopped) {
    struct Case {
        const char* name;
        int completed_before;    // the SimulationDaysShift of a completed copy before the cut ones; -1: none
        std::vector<long> cuts;  // per cut copy, the chunks it commits
    };
    const std::vector<Case> cases{
        {"a first load cut after two chunks", -1, {2}},
        {"a first load cut before its first chunk", -1, {0}},
        {"two copies cut in a row", -1, {1, 1}},
        {"a copy cut before its first chunk after a cut one", -1, {1, 0}},
        {"a nightly copy cut after one chunk", 60, {1}},
        {"a nightly copy cut before its first chunk", 60, {0}},
    };
    erpsim::Scale scale = synctest::small_scale();
    scale.customers = 240;  // three chunks from the first day, two from the middle of the span
    generate(scale);
    synctest::LogCapture log{"ledgerpull"};
    // The newest stored historical day, or the day a first load starts at.
    const auto newest_stored = [&] {
        const auto r = on_store("SELECT MAX(\"Date1\")::text FROM transactions WHERE metadata_version = 'historical'");
        return r[0][0].is_null() ? pipelines::ledgersync::DEFAULT_CUTOFF_DATE : r[0][0].as<std::string>();
    };
    const auto expect_resumed_from = [&](const std::string& day) {
        EXPECT_TRUE(logcapture::in_order(
            log.lines(),
            {"[warning] The previous copy into table transactions did not complete; resuming from " + day +
                 ", where it stopped, and replacing the historical rows stored from that day on.",
             "[info] Deleting existing data from date " + day + " on with metadata_version = 'historical'",
             "[info] Using deleted date as cutoff date: " + day}));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_store("TRUNCATE transactions, " + db::transactions::PROGRESS_TABLE);
        on_erp("DELETE FROM \"SD1\".copa WHERE cpudt = '2024-03-31' AND cputm IN ('14:30', '15:30')");
        if (c.completed_before >= 0) {
            config["SimulationDaysShift"] = c.completed_before;
            ledger();
            config["SimulationDaysShift"] = 0;
        }
        std::string resume = newest_stored();
        for (size_t k = 0; k < c.cuts.size(); ++k) {
            log.clear();
            {
                store_fixture::UploadCut cut(store, "^historical$", c.cuts[k] + 1);
                EXPECT_THROW(ledger(), std::exception);
                ASSERT_EQ(cut.cuts(), 1) << "the copy was not cut: it has fewer chunks";
            }
            if (k > 0) expect_resumed_from(resume);
            if (c.cuts[k] > 0) resume = newest_stored();  // its last committed chunk's newest day
            enter_twins("2024-03-31", k == 0 ? "14:30:00" : "15:30:00", 1, int(k));
            fresh(on_last_day(15 + int(k), 0));
        }
        log.clear();
        ledger();
        expect_resumed_from(resume);
        expect_store_equals_source(c.name);
    }
}

// ledgerpull stopped while freshpull went on: ledgerpull resumes from the newest day that freshpull
// stored and misses the days in between, until SimulationDaysShift walks it back to its last full day.
TEST_F(SyncProbes, SimulationShiftRecoversTheDaysThatLedgerpullMissed) {
    synctest::LogCapture log{"ledgerpull"};
    config["SimulationDaysShift"] = 12;  // ledgerpull's last run covered posting days up to 2024-03-20
    ledger();
    config["SimulationDaysShift"] = 0;
    fresh(on_last_day(15, 0));
    ledger();
    const long gap =
        on_store("SELECT COUNT(*) FROM transactions WHERE \"Date1\" BETWEEN '2024-03-21' AND '2024-03-28'")[0][0]
            .as<long>();
    EXPECT_EQ(gap, 0) << "the days between the two ledgerpull runs stay missing";

    // The remedy: the shift that puts the bound on the last full day, one run per later stored day,
    // until a run deletes and fetches that day again; then the shift back to 0 for one more run.
    config["SimulationDaysShift"] = 12;
    for (int run = 0; run < 20; ++run) {
        log.clear();
        ledger();
        const auto lines = log.lines();
        if (std::find(lines.begin(), lines.end(), "[info] Using deleted date as cutoff date: 2024-03-20") !=
            lines.end())
            break;
    }
    config["SimulationDaysShift"] = 0;
    ledger();
    expect_store_equals_source("after the remedy");
}

// A store without the lock's fence table, or whose role has no rights on it, stops each program at its
// start with an error that names the store database once, the table and the remedy: the file that
// creates the table, or the GRANT that the role lacks, the role by a placeholder (its name, like its
// password, is a credential). Nothing stored changes.
TEST_F(SyncProbes, AStoreWithoutTheFenceTableOrItsRightsIsNamedOnceWithTheRemedy) {
    ledger();
    const std::string& fence = db::transactions::FENCE_TABLE;
    const std::string role = "sync_fence_role_" + std::to_string(::getpid()), password = "fence-Secret-42";
    const sqlkit::ConnSettings as_role = pgtest::login_role(store, role, password);
    on_store("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO " + role);
    on_store("REVOKE ALL ON " + fence + " FROM " + role);
    struct Case {
        const char* what;
        sqlkit::ConnSettings settings;
        std::string change, remedy;
    };
    const std::vector<Case> cases = {
        {"a role without rights on the fence table", as_role, "",
         "GRANT SELECT, INSERT, UPDATE ON " + fence + " TO <that role>"},
        {"no fence table", store, "DROP TABLE " + fence,
         "apply " + db::transactions::TABLES_FILE + " to that database"},
    };
    const auto times = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    for (const Case& c : cases) {
        if (!c.change.empty()) on_store(c.change);
        const std::vector<std::pair<const char*, std::function<void()>>> programs = {
            {"ledgerpull", [&] { pipelines::ledgersync::run_ledgerpull(factory(c.settings), kAfterAll); }},
            {"freshpull", [&] { pipelines::freshsync::run_freshpull(factory(c.settings), on_last_day(15, 0)); }},
        };
        for (const auto& [program, run] : programs) {
            SCOPED_TRACE(std::string(program) + ": " + c.what);
            try {
                run();
                ADD_FAILURE() << "no error";
            } catch (const std::exception& e) {
                const std::string text = e.what();
                EXPECT_EQ(times(text, "database \"" + store.database + "\""), 1u) << text;
                for (const std::string& named : {"\"" + fence + "\"", c.remedy})
                    EXPECT_NE(text.find(named), std::string::npos) << named << " in " << text;
                for (const std::string& secret : {role, password})
                    EXPECT_EQ(text.find(secret), std::string::npos) << text;
            }
        }
    }
    pgtest::run_sql_file(store, db::transactions::TABLES_FILE);
    expect_store_equals_source("after the refused runs");
}

}  // namespace
