// SQL toolkit over libpqxx: pooled engines with pinned session settings, named-parameter
// statements, transaction blocks, advisory locks, frame reads (whole or in cursor chunks) and COPY
// appends. Knows no table of the system and never puts a credential into a log or an error text.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/frame.hpp"

namespace sqlkit {

// Connection settings of one database; handed to libpq as keyword parameters, never as a URL.
struct ConnSettings {
    std::string username;
    std::string password;
    std::string host;
    std::string port;
    std::string database;
};

struct PoolOptions {
    int pool_size = 5;
    int max_overflow = 10;
    double pool_timeout = 30;            // seconds
    std::optional<double> pool_recycle;  // seconds; none = never recycle
    bool pool_pre_ping = false;
};

// A database error whose text carries no credential.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// A PostgreSQL array literal ({"a","b",NULL}) for binding a list as one parameter.
std::string array_literal(const std::vector<std::optional<std::string>>& items);

class TimeoutError : public Error {
  public:
    using Error::Error;
};

// The connection to the server could not be opened, or the server ended it (a restart, a shutdown,
// a terminated backend): the class of error after which a new connection may well succeed.
class ConnectionError : public Error {
  public:
    using Error::Error;
};

// An advisory lock found no longer held by its session (the session ended), taken by another holder
// since (its generation moved on), or with its fence row changed otherwise (deleted, or its generation
// lowered), when a transaction that depends on it was about to commit; the transaction was rolled
// back.
class LockLost : public Error {
  public:
    using Error::Error;
};

// Whether an error is of the connection class: a ConnectionError, libpqxx's broken connection or
// commit of unknown outcome, or a server error of SQLSTATE class 08 or 57P01-57P05 (administrator
// command, crash, server starting up or shutting down, idle-session timeout).
bool connection_error(const std::exception& e);

// libpq keyword/value connection string, every value quoted.
std::string conninfo(const ConnSettings& s);
// One value of such a string: single-quoted, with quotes and backslashes escaped.
std::string quote_conn_value(const std::string& v);
// Masks the user name and the password in a text as whole tokens (libpq's messages name the user as
// user "NAME" or role "NAME"); a name that is only part of a longer word is left alone.
std::string scrub(std::string text, const ConnSettings& s);
// Where a database lives, for error texts: database "NAME" at HOST:PORT (never the user or password).
std::string location(const ConnSettings& s);
// "name" with embedded quotes doubled.
std::string quote_ident(const std::string& name);

// The time zone of the machine that runs the program, as PostgreSQL names it: TZ when set (a zone
// file path by the zone it holds, empty meaning UTC), else the zone that /etc/localtime names (UTC
// without that file); a zone known by no name is given as its current offset in hours east of UTC.
std::string local_time_zone();
// Fixes the session settings that reading results relies on, whatever the server, the database,
// the role or the environment (PGDATESTYLE, PGTZ, PGOPTIONS) set: dates and times in ISO form, and
// the program's local time zone (local_time_zone; its current offset where the server does not know
// the name), so that the server's local date and time are the program's, and floating-point values
// in their exact shortest form (extra_float_digits 3), so that a number read back equals the one
// written. The server's idle timeouts (idle_session_timeout, idle_in_transaction_session_timeout,
// where the server has them) are switched off: a program keeps pooled and lock-holding sessions idle
// on purpose, and one ended under it costs a failed statement or a lost lock. It also keeps libpqxx
// from opening the connection again once the server ended it, which would give a session without
// these settings and lose libpq's account of the loss. Every connection an engine opens gets them;
// code that opens a pqxx::connection of its own calls this on it.
void pin_session(pqxx::connection_base& c);

class Engine;

// A connection checked out of an engine's pool; returned when the handle is destroyed. A
// transaction still open then is rolled back; a connection found broken, or one whose handle was
// marked bad, is discarded instead of reused.
class Connection {
  public:
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&&) = delete;
    ~Connection();
    pqxx::connection& raw() { return *conn_; }
    void mark_bad() { bad_ = true; }

  private:
    friend class Engine;

    Connection(std::shared_ptr<Engine> engine, std::unique_ptr<pqxx::connection> conn,
               std::chrono::steady_clock::time_point opened);
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<pqxx::connection> conn_;
    std::chrono::steady_clock::time_point opened_;
    bool bad_ = false;
};

// A pooled connection factory for one database, safe to share between threads. Creating it opens
// nothing; connections open on first use. Once a connection comes back broken (a lost server, a
// restart), every idle connection returned before that is tested before reuse, as with
// pool_pre_ping, so one outage costs one failed statement, not one per pooled connection.
class Engine : public std::enable_shared_from_this<Engine> {
  public:
    static std::shared_ptr<Engine> create(ConnSettings settings, PoolOptions options = {});
    ~Engine();

    // Takes a connection, waiting up to pool_timeout when pool and overflow are all in use.
    Connection connect();
    const PoolOptions& options() const { return options_; }
    const ConnSettings& settings() const { return settings_; }

    // A check that every transaction block of the engine (transaction<pqxx::work>) runs inside its
    // transaction just before the commit; it throws to roll the block back. A block runs the check
    // that was in place when it opened. Empty: none.
    using CommitCheck = std::function<void(pqxx::transaction_base&)>;
    void set_commit_check(CommitCheck check);
    CommitCheck commit_check() const;

    // Closes every idle connection, so that the next checkout opens a new one: for a caller that has
    // just lost the server and must learn whether it answers now, not what an old session says.
    void drop_idle();

    // Pool counters, for monitoring and tests.
    size_t idle() const;
    size_t checked_out() const;
    size_t opened() const;  // connections opened over the engine's life

  private:
    friend class Connection;
    Engine(ConnSettings settings, PoolOptions options);
    std::unique_ptr<pqxx::connection> open_connection();
    Connection fresh_connection_after_checkout();
    bool usable(pqxx::connection& c, std::chrono::steady_clock::time_point opened, bool after_failure) const;
    void give_back(std::unique_ptr<pqxx::connection> c, std::chrono::steady_clock::time_point opened, bool bad);

    ConnSettings settings_;
    PoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable returned_;
    struct Idle {
        std::unique_ptr<pqxx::connection> conn;
        std::chrono::steady_clock::time_point opened;
        size_t failures_seen;  // broken connections the engine had met when this one was returned
    };
    std::deque<Idle> idle_;
    size_t out_ = 0;
    size_t opened_ = 0;
    size_t failures_ = 0;  // connections found broken on return
    CommitCheck commit_check_;
};

using EnginePtr = std::shared_ptr<Engine>;

// Named parameters (":name" in the statement text); every value is bound, never pasted.
using Params = std::vector<std::pair<std::string, frame::Value>>;

// Rewrites ":name" placeholders to "$n" (skipping quotes, identifiers, "--" and "/* */" comments
// and "::" casts) and returns the positional order of the names.
std::pair<std::string, std::vector<std::string>> positional(const std::string& sql);

pqxx::result exec(pqxx::transaction_base& tx, const std::string& sql, const Params& params = {});
// Runs one statement on a pooled connection, committed on its own (one statement is all or nothing,
// so no transaction block is opened around it).
pqxx::result exec(Engine& engine, const std::string& sql, const Params& params = {});

// When the connection was lost, throws an Error with libpq's own account of it (the server's reason,
// where it sent one), scrubbed of the credentials; otherwise returns.
void throw_if_lost(pqxx::connection_base& c, const ConnSettings& s);

// Runs body inside one transaction (Tx: pqxx::work; pqxx::nontransaction for a body of one
// statement, which commits on its own) on one pooled connection; commits when body returns and
// rolls back when it throws. A pqxx::work block runs the engine's commit check before committing.
// A lost connection is reported by libpq's reason for it.
template <class Tx = pqxx::work, class F>
auto transaction(Engine& engine, F&& body) {
    auto conn = engine.connect();
    const Engine::CommitCheck check =
        std::is_same_v<Tx, pqxx::nontransaction> ? Engine::CommitCheck() : engine.commit_check();
    Tx tx(conn.raw());
    try {
        if constexpr (std::is_void_v<decltype(body(tx))>) {
            body(tx);
            if (check) check(tx);
            tx.commit();
        } else {
            auto result = body(tx);
            if (check) check(tx);
            tx.commit();
            return result;
        }
    } catch (const Error&) {
        throw;
    } catch (const std::exception&) {
        throw_if_lost(conn.raw(), engine.settings());
        throw;
    }
}

// Reads a result set into a frame: integers as Int64, floating and numeric as Float64, date and
// timestamp as Timestamp, bool as Bool, everything else as Text. An empty result keeps its columns.
frame::Frame to_frame(const pqxx::result& r);
frame::Frame read_frame(pqxx::transaction_base& tx, const std::string& sql, const Params& params = {});
frame::Frame read_frame(Engine& engine, const std::string& sql, const Params& params = {});

struct StreamOptions {
    // An empty result still gives one chunk, without rows, that holds the result's columns.
    bool empty_first_chunk = false;
    // The planner's cursor_tuple_fraction for this cursor (1.0 when every row will be read); none
    // keeps the server's setting.
    std::optional<double> cursor_fraction;
};

// Streams a query through a server-side cursor, chunk_rows rows per result, in result order.
void stream_results(pqxx::transaction_base& tx, const std::string& sql, const Params& params, size_t chunk_rows,
                    const std::function<void(const pqxx::result&)>& on_chunk, const StreamOptions& options = {});
// The same in a transaction of its own on a pooled connection.
void stream_results(Engine& engine, const std::string& sql, const Params& params, size_t chunk_rows,
                    const std::function<void(const pqxx::result&)>& on_chunk, const StreamOptions& options = {});
// stream_results with each chunk read into a frame (to_frame).
void stream_frames(pqxx::transaction_base& tx, const std::string& sql, const Params& params, size_t chunk_rows,
                   const std::function<void(const frame::Frame&)>& on_chunk, const StreamOptions& options = {});
// The same in a transaction of its own on a pooled connection.
void stream_frames(Engine& engine, const std::string& sql, const Params& params, size_t chunk_rows,
                   const std::function<void(const frame::Frame&)>& on_chunk, const StreamOptions& options = {});

// Appends the listed columns of a frame with COPY, followed by constant columns given as
// (name, value); null, NaN and not-a-time become NULL. Returns the number of rows written. Within
// a transaction, all rows or none are stored.
using Constants = std::vector<std::pair<std::string, frame::Value>>;
size_t append_frame(pqxx::transaction_base& tx, const std::string& table, const frame::Frame& f,
                    const std::vector<std::string>& columns, const Constants& constants = {});
size_t append_frame(Engine& engine, const std::string& table, const frame::Frame& f,
                    const std::vector<std::string>& columns, const Constants& constants = {});

// Runs body; an error that escapes it comes back as an Error that names the database:
// "<label> database "NAME" at HOST:PORT: <reason>", the reason scrubbed of the credentials. An error
// that already names a database passes unchanged.
class ContextError : public Error {
  public:
    using Error::Error;
};
[[noreturn]] void rethrow_with_context(const std::string& label, const ConnSettings& s);
// The text of such an error for `reason`, kept on one line.
std::string context_message(const std::string& label, const ConnSettings& s, const std::string& reason);
template <class F>
decltype(auto) with_context(const std::string& label, const ConnSettings& s, F&& body) {
    try {
        return body();
    } catch (const ContextError&) {
        throw;
    } catch (const std::exception&) {
        rethrow_with_context(label, s);
    }
}

// The table that fences an advisory lock's writers: one row per fenced database of a lock key, with
// the current generation (lock_key text PRIMARY KEY, generation bigint NOT NULL). It must exist in the
// lock's database and in every other database that a guarded engine reaches, and the role that
// connects to each needs SELECT, INSERT and UPDATE on it; `created_by` names what creates it, for the
// error that a database without it raises.
struct FenceTable {
    std::string name;
    std::string created_by;
};

// A table that a program needs in a database that it did not set up: its name, what it is for
// (`purpose`, a relative clause such as "that fences ..."), the rights that its statements need (as
// "SELECT, INSERT, UPDATE") and what creates it (`created_by`).
struct RequiredTable {
    std::string name;
    std::string purpose;
    std::string rights;
    std::string created_by;
};

// The error for a required table that the database at `where` lacks: it names the table, what it is
// for, the database (once, whatever label with_context would add) and what creates it.
ContextError missing_table(const RequiredTable& table, const ConnSettings& where);
// The error of a statement on a required table that the server refused the connecting role (SQLSTATE
// 42501, the server's text in `reason`) in the database at `where`: it names the database and the
// GRANT of the table's rights that the role lacks, the role given by a placeholder, never by its name.
ContextError missing_rights(const RequiredTable& table, const ConnSettings& where, const std::string& reason);

// Runs body, statements on `table` alone in the database at `where`; a database without the table
// comes back as missing_table, a refusal for want of the rights as missing_rights.
template <class F>
decltype(auto) on_required_table(const RequiredTable& table, const ConnSettings& where, F&& body) {
    try {
        return body();
    } catch (const pqxx::undefined_table&) {
        throw missing_table(table, where);
    } catch (const pqxx::insufficient_privilege& e) {
        throw missing_rights(table, where, e.what());
    }
}

// A session-level advisory lock held on one connection of an engine while the object lives; the
// lock ends with the object (or with its session: the process dies, the server ends the backend or
// restarts). A second holder of the same key waits; on_wait is called once before such a wait.
//
// Every taking of the lock (the first and each retake) starts a new generation of it: right after
// the lock is granted it raises the key's generation in the fence table of the lock's database and
// of every other database that a guarded engine reaches. Every transaction block of a guarded engine
// confirms, inside its own transaction just before its commit, that the generation it writes under
// is still the current one there, and holds that row shared until it ends. A later taking raises the
// row and so waits for a write in flight to end, and a write that comes after it finds the
// generation moved and rolls back: no write of an earlier holder commits after the first write of a
// later one. The check also looks the holding session up in pg_locks, so that a lost session is
// noticed before anyone takes the lock over.
//
// The holding session is known by its backend process id, its database and a second advisory lock
// on a random key that only it holds (a process id alone may be reused by a later backend). Its
// idle timeouts are off (pin_session). Safe to share between threads.
class AdvisoryLock {
  public:
    // Takes the lock and starts its generation. A database without the fence table raises a
    // ContextError naming the table, the database and fence.created_by; a role without its rights
    // there, one naming the database and the GRANT that it lacks (missing_rights).
    AdvisoryLock(Engine& engine, const std::string& key, const FenceTable& fence,
                 const std::function<void()>& on_wait = {});
    ~AdvisoryLock();
    AdvisoryLock(const AdvisoryLock&) = delete;
    AdvisoryLock& operator=(const AdvisoryLock&) = delete;

    // Throws LockLost unless the session that took the lock holds it still and its generation is the
    // current one. `tx` runs on the lock's database: the check and the caller's writes commit or fail
    // together, and a later taking waits until `tx` has ended.
    void verify(pqxx::transaction_base& tx);
    // While the object lives, every transaction block of `engine` verifies the lock just before its
    // commit, inside its own transaction: the generation in the fence table of the engine's database
    // (an engine on a database other than the lock's starts a generation of its own there, under the
    // key and that database), and the holding session in pg_locks, which covers the lock's server
    // only: an engine on another server has the session looked up on the lock's own connection.
    void guard(Engine& engine);

    // The outcome of retake().
    enum class Retake {
        Held,           // held again (or never lost), and nobody else took it in between
        HeldElsewhere,  // another session holds it now
        TakenOver,      // another holder took it since this object last held it; let go again
        FenceChanged,   // its fence row went back since (deleted, or its generation lowered, which no
                        // taking does); let go again
    };
    // Takes the lock again after its session ended (or its generation changed), without waiting, and
    // starts a new generation. When another holder raised the generation in between, or the fence row
    // went back, the lock is let go again and the guarded engines keep failing their checks, so that
    // nothing more is written under it. A lost connection of the lock's engine raises ConnectionError.
    // Transaction blocks opened before a new session took it fail their check.
    Retake retake();

  private:
    struct Holder {
        long long pid = 0, database = 0, token = 0;
    };
    struct Guarded {
        std::weak_ptr<Engine> engine;
        std::string row;  // the fence row of its database
    };
    bool take(bool wait, const std::function<void()>& on_wait);
    void let_go();
    Retake start_generations();
    Retake raise_generations();
    template <class F>
    decltype(auto) on_fence(const ConnSettings& where, F&& body) const;
    long long raise_generation(pqxx::transaction_base& tx, const std::string& row, const ConnSettings& where) const;
    long long raise_generation(Engine& engine, const std::string& row) const;
    std::string fence_row(const ConnSettings& where) const;
    void install(Engine& engine, const std::string& row);
    void verify_on(pqxx::transaction_base& tx, const Holder& holder) const;
    void verify_on_own_connection(const Holder& holder);
    void check_generation(pqxx::transaction_base& tx, const std::string& row, long long generation,
                          const ConnSettings& where) const;

    std::shared_ptr<Engine> engine_;
    std::string key_;
    FenceTable fence_;
    std::mutex mutex_;
    std::optional<Connection> conn_;
    Holder holder_;
    bool held_ = false;                             // whether the last take got the lock
    std::map<std::string, long long> generations_;  // per fence row: the generation written under
    std::vector<Guarded> guarded_;
};

}  // namespace sqlkit
