// Small hand-made stores for the database tests: one fresh transactions table per test suite, the
// one way every test writes its stored rows, the checks that a run left the store whole, a gate
// that holds a program's upload so that it can be stopped at an exact point and a cut that ends the
// session of one segment's uploads or of a copy's chunks from a chosen one on; the holders of an
// advisory lock, the sessions waiting for a row and an idle-session timeout for the locks' tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "jsonio/jsonio.hpp"
#include "sqlkit/sqlkit.hpp"
#include "support/pgtest.hpp"
#include "support/waiting.hpp"

namespace store_fixture {

// One stored line; defaults describe a historical sale of customer C1, group G1 in Riyadh. A car of
// NaN and an empty optional are stored as NULL.
struct Line {
    std::string date;
    double car;
    std::optional<std::string> customer = "C1";
    std::optional<std::string> group = "G1";
    std::string material = "M1";
    std::optional<std::string> office = "Riyadh";
    std::optional<double> kg = std::nullopt;
    std::optional<std::string> label = "historical";  // none: a row without a label
    std::optional<double> price = std::nullopt;
};

inline frame::Value opt(const std::optional<std::string>& v) { return v ? frame::Value(*v) : frame::Value(); }
inline frame::Value opt(const std::optional<double>& v) { return v ? frame::Value(*v) : frame::Value(); }

inline void insert(sqlkit::Engine& engine, const std::vector<Line>& lines) {
    sqlkit::transaction(engine, [&](pqxx::work& tx) {
        for (const Line& l : lines)
            sqlkit::exec(tx,
                         "INSERT INTO transactions (\"Date1\", \"Sales Qty (CAR)\", \"Net Sales Qty (KG)\", "
                         "\"Customer\", \"Customer Name\", \"Material Group\", \"Material\", "
                         "\"Material Description EN\", \"Sales Office Desc. EN\", \"Division Code\", "
                         "\"NetSalesValue FI per CAR\", metadata_version) VALUES (CAST(:d AS date), :car, :kg, :c, "
                         ":cn, :g, :m, :md, :o, 'D1', :p, :label)",
                         {{"d", l.date},
                          {"car", l.car},
                          {"kg", opt(l.kg)},
                          {"c", opt(l.customer)},
                          {"cn", l.customer ? frame::Value("Name of " + *l.customer) : frame::Value()},
                          {"g", opt(l.group)},
                          {"m", l.material},
                          {"md", "About " + l.material},
                          {"o", opt(l.office)},
                          {"p", opt(l.price)},
                          {"label", opt(l.label)}});
    });
}

// A configuration with the keys the demand functions read; `extra` members replace or add.
inline jsonio::Json schema(const std::string& extra = "{}") {
    jsonio::Json s = jsonio::parse_text(R"({
        "TransactionsTable": {"name": "transactions"},
        "SegmentColumn": "Material Group", "SegmentsLimit": null, "WhitelistCustomers": false,
        "LeadTimePerLocation": {"Riyadh": {"Lead Time": 2}, "Qassim": {"Lead Time": 3}},
        "expiry": {"2024": 9.5}, "ApproximateDailyUpdate": false, "MaterialDistributionDuration": 1})",
                                        "test schema");
    const jsonio::Json more = jsonio::parse_text(extra, "extra");
    for (const auto& [k, v] : more.items()) s[k] = v;
    return s;
}

// A fresh store of this process with the given lines.
inline sqlkit::EnginePtr store(const std::string& name, const std::vector<Line>& lines) {
    auto engine = sqlkit::Engine::create(pgtest::fresh_store(name));
    insert(*engine, lines);
    return engine;
}

// Keys stored more than once under one label (date, customer, material, label, and the sales office
// for rows without a customer), one "label: n keys" line per label; historical rows are sales lines,
// which may repeat, and are left out.
inline std::vector<std::string> duplicated_keys(sqlkit::Engine& engine) {
    const frame::Frame f = sqlkit::read_frame(
        engine,
        "SELECT metadata_version AS label, COUNT(*) AS n FROM (SELECT metadata_version FROM transactions"
        " WHERE metadata_version IS DISTINCT FROM 'historical' GROUP BY \"Date1\", \"Customer\", \"Material\","
        " metadata_version, CASE WHEN \"Customer\" IS NULL THEN \"Sales Office Desc. EN\" END"
        " HAVING COUNT(*) > 1) d GROUP BY metadata_version ORDER BY 1");
    std::vector<std::string> out;
    for (size_t r = 0; r < f.rows(); ++r)
        out.push_back(fmt::format("{}: {} keys", f.col("label").text(r), f.col("n").i()[r]));
    return out;
}

// Per label matching the regular expression and per segment (customer, material group, sales office):
// the rows and their cartons, one "label | customer | group | office | rows | cartons" line each, sorted.
inline std::vector<std::string> segment_rows(sqlkit::Engine& engine, const std::string& label_regex) {
    const frame::Frame f = sqlkit::read_frame(
        engine,
        "SELECT concat_ws(' | ', metadata_version, coalesce(\"Customer\", '-'), coalesce(\"Material Group\", '-'),"
        " coalesce(\"Sales Office Desc. EN\", '-'), COUNT(*), round(SUM(\"Sales Qty (CAR)\")::numeric, 3)) AS line"
        " FROM transactions WHERE metadata_version ~ :re GROUP BY metadata_version, \"Customer\", \"Material Group\","
        " \"Sales Office Desc. EN\" ORDER BY 1",
        {{"re", label_regex}});
    std::vector<std::string> out;
    for (size_t r = 0; r < f.rows(); ++r) out.push_back(f.col("line").text(r));
    return out;
}

// A digest of every stored row whose label does not match the regular expression (rows without a
// label included): equal before and after a run that touched nothing but its own labels.
inline std::string others_digest(sqlkit::Engine& engine, const std::string& label_regex) {
    const frame::Frame f = sqlkit::read_frame(
        engine,
        "SELECT COUNT(*)::text || ' ' || coalesce(md5(string_agg(t::text, '|' ORDER BY t::text)), '') AS d"
        " FROM transactions t WHERE NOT coalesce(metadata_version ~ :re, false)",
        {{"re", label_regex}});
    return f.col("d").text(0);
}

// Holds the n-th statement that inserts rows into the transactions table with a label matching the
// regular expression: its transaction waits, uncommitted, inside the statement until release(), or,
// held `AT_COMMIT`, inside its COMMIT (in a deferred trigger, after everything that the program runs
// before committing, as a commit that waits for a synchronous standby would). held() tells when a
// program has reached the gate; a program killed there has committed nothing of that statement.
// Statements are counted whether or not their transaction commits.
class UploadGate {
  public:
    enum Hold { IN_STATEMENT, AT_COMMIT };
    UploadGate(const sqlkit::ConnSettings& db, const std::string& label_regex, long nth, Hold hold = IN_STATEMENT)
        : holder_(sqlkit::conninfo(db)) {
        pqxx::nontransaction tx(holder_);
        tx.exec("SELECT pg_advisory_lock(" + std::to_string(KEY) + ")");
        const std::string wait = fmt::format("PERFORM pg_advisory_lock({}); PERFORM pg_advisory_unlock({});", KEY, KEY);
        tx.exec(fmt::format(
            "DROP TRIGGER IF EXISTS upload_gate ON transactions; DROP TRIGGER IF EXISTS upload_gate_commit ON"
            " transactions; DROP SEQUENCE IF EXISTS upload_gate_seq; CREATE SEQUENCE upload_gate_seq;"
            " CREATE OR REPLACE FUNCTION upload_gate() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
            " IF EXISTS (SELECT 1 FROM added WHERE metadata_version ~ {}) THEN"
            "  IF nextval('upload_gate_seq') = {} THEN {} END IF;"
            " END IF; RETURN NULL; END $$;"
            " CREATE TRIGGER upload_gate AFTER INSERT ON transactions REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION upload_gate();"
            // Marks the transaction; its first row's deferred trigger waits.
            " CREATE OR REPLACE FUNCTION upload_gate_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
            " IF current_setting('upload_gate.at_commit', true) = 'on' THEN"
            "  PERFORM set_config('upload_gate.at_commit', 'off', true); {}"
            " END IF; RETURN NULL; END $$;",
            tx.quote(label_regex), nth,
            hold == IN_STATEMENT ? wait : "PERFORM set_config('upload_gate.at_commit', 'on', true);", wait));
        if (hold == AT_COMMIT)
            tx.exec(
                "CREATE CONSTRAINT TRIGGER upload_gate_commit AFTER INSERT ON transactions DEFERRABLE INITIALLY"
                " DEFERRED FOR EACH ROW EXECUTE FUNCTION upload_gate_commit()");
    }
    UploadGate(const UploadGate&) = delete;
    UploadGate& operator=(const UploadGate&) = delete;
    ~UploadGate() {
        try {
            release();
        } catch (...) {
        }
    }

    // Whether a statement waits at the gate now.
    bool held() {
        return pqxx::nontransaction(holder_)
                   .exec("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND classid = 0"
                         " AND objsubid = 1 AND database = (SELECT oid FROM pg_database WHERE datname ="
                         " current_database()) AND objid = " +
                         std::to_string(KEY))[0][0]
                   .as<long>() > 0;
    }
    // Lets the held statement go on and removes the gate; it waits for the transaction that was held
    // to end (a killed program's transaction ends by rolling back).
    void release() {
        if (released_) return;
        released_ = true;
        pqxx::nontransaction tx(holder_);
        tx.exec("SELECT pg_advisory_unlock(" + std::to_string(KEY) + ")");
        tx.exec(
            "DROP TRIGGER IF EXISTS upload_gate ON transactions; DROP TRIGGER IF EXISTS upload_gate_commit ON"
            " transactions; DROP SEQUENCE IF EXISTS upload_gate_seq");
    }

  private:
    static constexpr long KEY = 240024;
    pqxx::connection holder_;
    bool released_ = false;
};

// Ends the session of every statement that inserts rows of one segment (customer and material group)
// into the transactions table under a label matching the regular expression, as a store that drops
// the connection would, while the store stays reachable for every other statement; or, given a
// number n instead of a segment, of the n-th such statement of any rows and of every later one (a
// copy cut after its (n-1)-th chunk). Statements are counted whether or not their transaction
// commits. cuts() counts the statements so ended.
class UploadCut {
  public:
    UploadCut(const sqlkit::ConnSettings& db, const std::string& label_regex, const std::string& customer,
              const std::string& group)
        : UploadCut(db, label_regex, 1, [&](pqxx::connection& c) {
              return fmt::format(" AND \"Customer\" = {} AND \"Material Group\" = {}", c.quote(customer),
                                 c.quote(group));
          }) {}
    UploadCut(const sqlkit::ConnSettings& db, const std::string& label_regex, long from_nth)
        : UploadCut(db, label_regex, from_nth, [](pqxx::connection&) { return std::string(); }) {}
    UploadCut(const UploadCut&) = delete;
    UploadCut& operator=(const UploadCut&) = delete;
    ~UploadCut() {
        try {
            pqxx::nontransaction(conn_).exec(
                "DROP TRIGGER IF EXISTS upload_cut ON transactions; DROP SEQUENCE IF EXISTS upload_cut_seq;"
                " DROP SEQUENCE IF EXISTS upload_cut_seen");
        } catch (...) {
        }
    }

    long cuts() {
        return pqxx::nontransaction(conn_)
            .exec1("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM upload_cut_seq")[0]
            .as<long>();
    }

  private:
    // `rows` gives the further condition on the inserted rows, quoted on the connection.
    UploadCut(const sqlkit::ConnSettings& db, const std::string& label_regex, long from_nth,
              const std::function<std::string(pqxx::connection&)>& rows)
        : conn_(sqlkit::conninfo(db)) {
        pqxx::nontransaction tx(conn_);
        tx.exec(fmt::format(
            "DROP TRIGGER IF EXISTS upload_cut ON transactions; DROP SEQUENCE IF EXISTS upload_cut_seq;"
            " DROP SEQUENCE IF EXISTS upload_cut_seen; CREATE SEQUENCE upload_cut_seq;"
            " CREATE SEQUENCE upload_cut_seen;"
            " CREATE OR REPLACE FUNCTION upload_cut() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
            " IF EXISTS (SELECT 1 FROM added WHERE metadata_version ~ {}{}) THEN"
            "  IF nextval('upload_cut_seen') >= {} THEN"
            "   PERFORM nextval('upload_cut_seq'); PERFORM pg_terminate_backend(pg_backend_pid());"
            "  END IF;"
            " END IF; RETURN NULL; END $$;"
            " CREATE TRIGGER upload_cut AFTER INSERT ON transactions REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION upload_cut()",
            tx.quote(label_regex), rows(conn_), from_nth));
    }

    pqxx::connection conn_;
};

// The backends of the engine's database that hold the advisory lock on `key`, taken as
// sqlkit::AdvisoryLock takes it. pg_locks covers the whole cluster, where other tests run too: only
// this database's locks count.
inline std::vector<int64_t> lock_holders(sqlkit::Engine& engine, const std::string& key) {
    const frame::Frame f = sqlkit::read_frame(
        engine,
        "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1"
        " AND (classid::bigint << 32 | objid::bigint) = hashtextextended(:key, 0)"
        " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
        {{"key", key}});
    return f.col("pid").i();
}

// The sessions of the engine's database that wait for another transaction to end (for a row that it
// holds): a taking of a lock waits so for a write in flight under an earlier holder.
inline int64_t waiting_for_rows(sqlkit::Engine& engine) {
    return sqlkit::read_frame(engine,
                              "SELECT COUNT(*) AS n FROM pg_stat_activity WHERE datname = current_database()"
                              " AND wait_event_type = 'Lock' AND wait_event IN ('transactionid', 'tuple')")
        .col("n")
        .i()[0];
}

// An idle-session timeout of one database, for the sessions opened while the object lives; reset
// when it ends, however a test ends.
class IdleTimeout {
  public:
    IdleTimeout(const sqlkit::ConnSettings& db, const std::string& value)
        : admin_(sqlkit::Engine::create(pgtest::cluster_settings())), db_(db) {
        alter("SET idle_session_timeout = " + pqxx::connection(sqlkit::conninfo(db_)).quote(value));
    }
    IdleTimeout(const IdleTimeout&) = delete;
    IdleTimeout& operator=(const IdleTimeout&) = delete;
    ~IdleTimeout() {
        try {
            reset();
        } catch (...) {
        }
    }

    // Waits until a session opened now, idle from now on, has been ended by the timeout: the timeout
    // has then passed for every session that was idle already (unless something switched it off).
    bool wait_passed() {
        pqxx::connection witness(sqlkit::conninfo(db_));
        const auto pid = pqxx::nontransaction(witness).exec1("SELECT pg_backend_pid()")[0].as<int64_t>();
        return waiting::wait_until([&] {
            return sqlkit::read_frame(*admin_, "SELECT 1 FROM pg_stat_activity WHERE pid = :pid", {{"pid", pid}})
                       .rows() == 0;
        });
    }
    void reset() { alter("RESET idle_session_timeout"); }

  private:
    void alter(const std::string& change) {
        sqlkit::exec(*admin_, "ALTER DATABASE " + sqlkit::quote_ident(db_.database) + " " + change);
    }
    sqlkit::EnginePtr admin_;
    sqlkit::ConnSettings db_;
};

}  // namespace store_fixture
