#include "sqlkit/sqlkit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <random>
#include <string_view>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <pqxx/stream_to>

namespace sqlkit {
// One row already in COPY text form (cells escaped, separated by tabs, null as \N).
struct CopyLine {
    const std::string& text;
};
}  // namespace sqlkit

// pqxx::stream_to takes its rows as tuples of typed fields, so the number of columns must be known
// when compiling, while a frame's columns are known only at run time. For this row type the stream
// writes the line that append_frame has already escaped, through its own line writer.
namespace pqxx {
template <>
inline stream_to& stream_to::operator<< <sqlkit::CopyLine>(const sqlkit::CopyLine& row) {
    write_raw_line(row.text);
    return *this;
}
}  // namespace pqxx

namespace sqlkit {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- settings

static void replace_all_exact(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
}

std::string quote_conn_value(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string conninfo(const ConnSettings& s) {
    std::string out;
    auto add = [&](const char* key, const std::string& v) {
        if (v.empty()) return;
        if (!out.empty()) out += ' ';
        out += key;
        out += '=';
        out += quote_conn_value(v);
    };
    add("host", s.host);
    add("port", s.port);
    add("dbname", s.database);
    add("user", s.username);
    add("password", s.password);
    return out;
}

namespace {

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Replaces every occurrence of what that stands as a whole token: no letter, digit or underscore
// directly before or after it.
void replace_tokens(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (size_t pos = text.find(what); pos != std::string::npos;) {
        const size_t end = pos + what.size();
        const bool whole = (pos == 0 || !word_char(text[pos - 1])) && (end == text.size() || !word_char(text[end]));
        if (whole) {
            text.replace(pos, what.size(), with);
            pos = text.find(what, pos + with.size());
        } else {
            pos = text.find(what, pos + 1);
        }
    }
}

}  // namespace

std::string scrub(std::string text, const ConnSettings& s) {
    replace_tokens(text, s.password, "***");
    if (!s.username.empty())
        for (const char* place : {"user \"", "role \""})
            replace_all_exact(text, place + s.username + "\"", std::string(place) + "***\"");
    return text;
}

std::string location(const ConnSettings& s) {
    return "database \"" + s.database + "\" at " + (s.host.empty() ? "localhost" : s.host) + ":" +
           (s.port.empty() ? "5432" : s.port);
}

std::string quote_ident(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string array_literal(const std::vector<std::optional<std::string>>& items) {
    std::string out = "{";
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += ',';
        if (!items[k]) {
            out += "NULL";
            continue;
        }
        out += '"';
        for (char c : *items[k]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

// ---------------------------------------------------------------- session settings

namespace {

// The zone a zone file stands for: its path from the zoneinfo folder on ("Europe/Berlin").
std::optional<std::string> zone_of_file(const std::string& path) {
    std::error_code ec;
    const std::string real = std::filesystem::canonical(path, ec).string();
    const std::string folder = "/zoneinfo/";
    const size_t at = ec ? std::string::npos : real.rfind(folder);
    if (at == std::string::npos) return std::nullopt;
    return real.substr(at + folder.size());
}

// The current offset from UTC in hours, east positive, as PostgreSQL reads a number for TimeZone.
std::string utc_offset_hours() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{}", double(local.tm_gmtoff) / 3600.0);
}

void set_time_zone(pqxx::connection_base& c, const std::string& zone) {
    pqxx::nontransaction q(c);
    q.exec_params("SELECT set_config('TimeZone', $1, false)", zone);
}

}  // namespace

std::string local_time_zone() {
    if (const char* tz = std::getenv("TZ")) {
        std::string zone = tz[0] == ':' ? tz + 1 : tz;
        if (zone.empty()) return "UTC";
        if (zone.front() != '/') return zone;
        return zone_of_file(zone).value_or(utc_offset_hours());
    }
    if (!std::filesystem::exists("/etc/localtime")) return "UTC";
    return zone_of_file("/etc/localtime").value_or(utc_offset_hours());
}

void pin_session(pqxx::connection_base& c) {
    // libpqxx would open a lost connection again behind the caller's back (to roll back a failed
    // transaction, say): a session without these settings, and libpq's account of the loss gone
    // before the caller could read it. A lost connection stays lost.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    c.inhibit_reactivation(true);
#pragma GCC diagnostic pop
    pqxx::nontransaction(c).exec(
        "SET DateStyle = ISO; SET extra_float_digits = 3;"
        " SELECT set_config(name, '0', false) FROM pg_settings"
        " WHERE name IN ('idle_session_timeout', 'idle_in_transaction_session_timeout')");
    try {
        set_time_zone(c, local_time_zone());
    } catch (const pqxx::sql_error&) {
        set_time_zone(c, utc_offset_hours());  // a zone name the server does not know
    }
}

// ---------------------------------------------------------------- pool

namespace {
// libpqxx keeps its PGconn private; an explicit instantiation, which the language exempts from access
// checks, names the member so that libpq's own view of the connection can be read.
using PGconnMember = pqxx::internal::pq::PGconn* pqxx::connection_base::*;
PGconnMember pgconn_member();
template <PGconnMember M>
struct PGconnAccess {
    friend PGconnMember pgconn_member() { return M; }
};
template struct PGconnAccess<&pqxx::connection_base::m_conn>;
}  // namespace

// Ends a transaction that a caller left open (a raw BEGIN); libpq knows from the server's last
// answer whether one is open, so an idle connection costs no round trip. False when the connection
// is broken, busy or its transaction has failed; such a connection is discarded, which ends it too.
static bool ready_for_reuse(pqxx::connection& c) {
    PGconn* raw = c.*pgconn_member();
    if (raw == nullptr || PQstatus(raw) != CONNECTION_OK) return false;
    switch (PQtransactionStatus(raw)) {
        case PQTRANS_IDLE:
            return true;
        case PQTRANS_INTRANS:
            try {
                pqxx::nontransaction(c).exec("ROLLBACK");
                return true;
            } catch (const std::exception&) {
                return false;
            }
        default:
            return false;
    }
}

Connection::Connection(std::shared_ptr<Engine> engine, std::unique_ptr<pqxx::connection> conn, Clock::time_point opened)
    : engine_(std::move(engine)), conn_(std::move(conn)), opened_(opened) {}

Connection::Connection(Connection&& o) noexcept
    : engine_(std::move(o.engine_)), conn_(std::move(o.conn_)), opened_(o.opened_), bad_(o.bad_) {}

Connection::~Connection() {
    if (engine_) engine_->give_back(std::move(conn_), opened_, bad_);
}

std::shared_ptr<Engine> Engine::create(ConnSettings settings, PoolOptions options) {
    return std::shared_ptr<Engine>(new Engine(std::move(settings), options));
}

Engine::Engine(ConnSettings settings, PoolOptions options) : settings_(std::move(settings)), options_(options) {}

Engine::~Engine() = default;

std::unique_ptr<pqxx::connection> Engine::open_connection() {
    try {
        auto c = std::make_unique<pqxx::connection>(conninfo(settings_));
        pin_session(*c);
        return c;
    } catch (const std::exception& e) {
        throw ConnectionError("cannot connect to database: " + scrub(e.what(), settings_));
    }
}

bool Engine::usable(pqxx::connection& c, Clock::time_point opened, bool after_failure) const {
    if (!c.is_open()) return false;
    if (options_.pool_recycle && std::chrono::duration<double>(Clock::now() - opened).count() > *options_.pool_recycle)
        return false;
    if (!options_.pool_pre_ping && !after_failure) return true;
    try {
        pqxx::nontransaction ping(c);
        ping.exec("SELECT 1");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

Connection Engine::connect() {
    std::unique_lock lock(mutex_);
    auto deadline = Clock::now() +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.pool_timeout));
    const size_t limit = size_t(std::max(0, options_.pool_size + options_.max_overflow));
    for (;;) {
        if (!idle_.empty()) {
            Idle pooled = std::move(idle_.back());
            idle_.pop_back();
            ++out_;
            const bool after_failure = pooled.failures_seen != failures_;
            lock.unlock();
            if (usable(*pooled.conn, pooled.opened, after_failure))
                return Connection(shared_from_this(), std::move(pooled.conn), pooled.opened);
            pooled.conn.reset();  // stale: replace it below with a fresh one
            return fresh_connection_after_checkout();
        }
        if (out_ < limit) {
            ++out_;
            lock.unlock();
            return fresh_connection_after_checkout();
        }
        if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && out_ >= limit)
            throw TimeoutError(
                fmt::format("no database connection became free within {} seconds "
                            "(pool size {}, overflow {})",
                            options_.pool_timeout, options_.pool_size, options_.max_overflow));
    }
}

// Opens a connection for a slot already counted as checked out; frees the slot on failure.
Connection Engine::fresh_connection_after_checkout() {
    try {
        auto c = open_connection();
        {
            std::lock_guard g(mutex_);
            ++opened_;
        }
        return Connection(shared_from_this(), std::move(c), Clock::now());
    } catch (...) {
        {
            std::lock_guard g(mutex_);
            --out_;
        }
        returned_.notify_one();
        throw;
    }
}

void Engine::give_back(std::unique_ptr<pqxx::connection> c, Clock::time_point opened, bool bad) {
    // A transaction left open (a raw BEGIN) ends here, before the connection can be reused.
    if (c && !bad && (!c->is_open() || !ready_for_reuse(*c))) bad = true;
    std::unique_ptr<pqxx::connection> discard;
    {
        std::lock_guard g(mutex_);
        --out_;
        if (c && (bad || !c->is_open())) ++failures_;
        if (c && !bad && c->is_open() && idle_.size() < size_t(std::max(0, options_.pool_size)))
            idle_.push_back(Idle{std::move(c), opened, failures_});
        else
            discard = std::move(c);
    }
    returned_.notify_one();
    discard.reset();  // closes outside the lock
}

void Engine::set_commit_check(CommitCheck check) {
    std::lock_guard g(mutex_);
    commit_check_ = std::move(check);
}

Engine::CommitCheck Engine::commit_check() const {
    std::lock_guard g(mutex_);
    return commit_check_;
}

void Engine::drop_idle() {
    std::deque<Idle> dropped;
    {
        std::lock_guard g(mutex_);
        dropped.swap(idle_);
    }
    // closed here, outside the lock
}

size_t Engine::idle() const {
    std::lock_guard g(mutex_);
    return idle_.size();
}
size_t Engine::checked_out() const {
    std::lock_guard g(mutex_);
    return out_;
}
size_t Engine::opened() const {
    std::lock_guard g(mutex_);
    return opened_;
}

// ---------------------------------------------------------------- statements

// The position just after the block comment that opens at `start`; block comments nest, as in
// PostgreSQL. An unclosed comment runs to the end of the text.
static size_t block_comment_end(const std::string& sql, size_t start) {
    int depth = 0;
    size_t k = start;
    while (k + 1 < sql.size()) {
        if (sql[k] == '/' && sql[k + 1] == '*') {
            ++depth;
            k += 2;
        } else if (sql[k] == '*' && sql[k + 1] == '/') {
            k += 2;
            if (--depth == 0) return k;
        } else {
            ++k;
        }
    }
    return sql.size();
}

std::pair<std::string, std::vector<std::string>> positional(const std::string& sql) {
    std::string out;
    std::vector<std::string> order;
    auto ident_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t k = 0; k < sql.size();) {
        char c = sql[k];
        if (c == '\'' || c == '"') {  // literal or quoted identifier: copy up to its closing quote
            size_t end = k + 1;
            while (end < sql.size()) {
                if (sql[end] == c) {
                    if (end + 1 < sql.size() && sql[end + 1] == c)
                        end += 2;
                    else
                        break;
                } else {
                    ++end;
                }
            }
            out.append(sql, k, end - k + 1);
            k = end + 1;
        } else if (c == '-' && k + 1 < sql.size() && sql[k + 1] == '-') {
            size_t end = sql.find('\n', k);
            if (end == std::string::npos) end = sql.size();
            out.append(sql, k, end - k);
            k = end;
        } else if (c == '/' && k + 1 < sql.size() && sql[k + 1] == '*') {
            const size_t end = block_comment_end(sql, k);
            out.append(sql, k, end - k);
            k = end;
        } else if (c == ':' && k + 1 < sql.size() && sql[k + 1] == ':') {
            out += "::";
            k += 2;
        } else if (c == ':' && k + 1 < sql.size() &&
                   (std::isalpha(static_cast<unsigned char>(sql[k + 1])) || sql[k + 1] == '_')) {
            size_t end = k + 1;
            while (end < sql.size() && ident_char(sql[end])) ++end;
            std::string name = sql.substr(k + 1, end - k - 1);
            auto it = std::find(order.begin(), order.end(), name);
            size_t pos = size_t(it - order.begin());
            if (it == order.end()) order.push_back(name);
            out += "$" + std::to_string(pos + 1);
            k = end;
        } else {
            out += c;
            ++k;
        }
    }
    return {out, order};
}

static std::optional<std::string> param_text(const frame::Value& v) {
    if (frame::is_null(v)) return std::nullopt;
    if (auto t = std::get_if<frame::Timestamp>(&v)) return t->str();
    if (auto d = std::get_if<double>(&v)) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, *d);
        return std::string(buf, r.ptr);
    }
    return frame::to_text(v);
}

pqxx::result exec(pqxx::transaction_base& tx, const std::string& sql, const Params& params) {
    auto [text, order] = positional(sql);
    std::vector<std::optional<std::string>> values;
    for (const auto& name : order) {
        auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
        if (it == params.end()) throw Error("no value bound for the statement parameter ':" + name + "'");
        values.push_back(param_text(it->second));
    }
    std::vector<const char*> pointers;
    for (const auto& v : values) pointers.push_back(v ? v->c_str() : nullptr);
    return tx.exec_params(text, pqxx::prepare::make_dynamic_params(pointers));
}

pqxx::result exec(Engine& engine, const std::string& sql, const Params& params) {
    return transaction<pqxx::nontransaction>(engine, [&](pqxx::transaction_base& tx) { return exec(tx, sql, params); });
}

// ---------------------------------------------------------------- frames

namespace {

enum Oid : pqxx::oid {
    BOOL = 16,
    INT8 = 20,
    INT2 = 21,
    INT4 = 23,
    FLOAT4 = 700,
    FLOAT8 = 701,
    NUMERIC = 1700,
    DATE = 1082,
    TIMESTAMP = 1114,
    TIMESTAMPTZ = 1184
};

frame::DType dtype_of(pqxx::oid t) {
    switch (t) {
        case BOOL:
            return frame::DType::Bool;
        case INT2:
        case INT4:
        case INT8:
            return frame::DType::Int64;
        case FLOAT4:
        case FLOAT8:
        case NUMERIC:
            return frame::DType::Float64;
        case DATE:
        case TIMESTAMP:
        case TIMESTAMPTZ:
            return frame::DType::Timestamp;
        default:
            return frame::DType::Text;
    }
}

void push_field(frame::Column& c, const pqxx::field& f) {
    if (f.is_null()) {
        if (c.type() == frame::DType::Bool) throw Error("NULL in boolean column '" + std::string(f.name()) + "'");
        return c.push_null();
    }
    const char* s = f.c_str();
    size_t n = f.size();
    switch (c.type()) {
        case frame::DType::Float64: {
            double d;
            auto r = std::from_chars(s, s + n, d);
            if (r.ec != std::errc()) d = std::strtod(s, nullptr);  // "NaN", "Infinity"
            c.f().push_back(d);
            return;
        }
        case frame::DType::Int64: {
            int64_t i = 0;
            std::from_chars(s, s + n, i);
            c.i().push_back(i);
            c.na().push_back(0);
            return;
        }
        case frame::DType::Timestamp: {
            std::string text(s, n);
            // timestamptz carries an offset after the seconds; the wall-clock part is kept.
            if (text.size() > 19) {
                size_t off = text.find_first_of("+-", 19);
                if (off != std::string::npos) text.resize(off);
            }
            c.push(frame::Timestamp::parse(text));
            return;
        }
        case frame::DType::Bool:
            c.push(s[0] == 't');
            return;
        case frame::DType::Text:
            c.s().emplace_back(s, n);
            c.na().push_back(0);
            return;
    }
}

}  // namespace

frame::Frame to_frame(const pqxx::result& r) {
    std::vector<frame::Column> cols;
    for (pqxx::row::size_type k = 0; k < r.columns(); ++k) {
        cols.emplace_back(dtype_of(r.column_type(k)));
        cols.back().reserve(r.size());
    }
    for (const auto& row : r)
        for (pqxx::row::size_type k = 0; k < r.columns(); ++k) push_field(cols[k], row[k]);
    frame::Frame f;
    for (pqxx::row::size_type k = 0; k < r.columns(); ++k) f.set(r.column_name(k), std::move(cols[k]));
    return f;
}

frame::Frame read_frame(pqxx::transaction_base& tx, const std::string& sql, const Params& params) {
    return to_frame(exec(tx, sql, params));
}

frame::Frame read_frame(Engine& engine, const std::string& sql, const Params& params) {
    return transaction<pqxx::nontransaction>(engine,
                                             [&](pqxx::transaction_base& tx) { return read_frame(tx, sql, params); });
}

namespace {

// libpqxx 6 loses the server's error text when a connection closes while it reads a result: it asks
// for the client encoding first, which then fails with "not connected". libpq still holds the text
// (the member access is declared with the pool, which reads libpq's transaction state).

// Reads what the server sent meanwhile: a connection that it closed (while the caller worked on
// something else) ends here with the server's reason, before libpqxx would lose it. The reason comes
// as an error message that libpq, finding it while idle, hands to the notice hooks. A FATAL or PANIC
// message ends the session even when the end of the connection has not arrived yet (the server
// closes it only after the message, and a busy machine may take its time).
struct NoticeCatch {
    PQnoticeReceiver forward;
    std::string text;
    bool ending = false;
};

void catch_notice(void* arg, const PGresult* res) {
    auto* c = static_cast<NoticeCatch*>(arg);
    c->text += PQresultErrorMessage(res);
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) c->ending = true;
    if (c->forward) c->forward(nullptr, res);
}

void ensure_connected(pqxx::connection_base& c) {
    PGconn* raw = c.*pgconn_member();
    if (raw == nullptr) throw Error("connection lost");
    NoticeCatch notices{nullptr, {}};
    bool open = PQconsumeInput(raw) == 1;
    if (open) {
        notices.forward = PQsetNoticeReceiver(raw, catch_notice, &notices);
        PQisBusy(raw);  // parses what arrived
        PQsetNoticeReceiver(raw, notices.forward, nullptr);
        open = PQconsumeInput(raw) == 1;  // finds the end of a closed connection
    }
    if (open && PQstatus(raw) == CONNECTION_OK && !notices.ending) return;
    throw ConnectionError("connection lost: " + notices.text + PQerrorMessage(raw));
}

}  // namespace

void throw_if_lost(pqxx::connection_base& c, const ConnSettings& s) {
    PGconn* raw = c.*pgconn_member();
    if (raw == nullptr) return;
    // A server that ended the connection may have sent its reason before libpq read the end itself.
    if (PQstatus(raw) == CONNECTION_OK && PQconsumeInput(raw) == 1 && PQstatus(raw) == CONNECTION_OK) return;
    const std::string reason = PQerrorMessage(raw);
    if (!reason.empty()) throw ConnectionError(scrub("connection lost: " + reason, s));
}

void stream_results(pqxx::transaction_base& tx, const std::string& sql, const Params& params, size_t chunk_rows,
                    const std::function<void(const pqxx::result&)>& on_chunk, const StreamOptions& options) {
    static std::atomic<unsigned> counter{0};
    const std::string cursor = quote_ident("sqlkit_cursor_" + std::to_string(++counter));
    chunk_rows = std::max<size_t>(1, chunk_rows);
    if (options.cursor_fraction)
        exec(tx, "SELECT set_config('cursor_tuple_fraction', :fraction, true)",
             {{"fraction", std::to_string(*options.cursor_fraction)}});
    exec(tx, "DECLARE " + cursor + " NO SCROLL CURSOR FOR " + sql, params);
    const std::string fetch = "FETCH FORWARD " + std::to_string(chunk_rows) + " FROM " + cursor;
    for (bool first = true;; first = false) {
        ensure_connected(tx.conn());
        pqxx::result r = tx.exec(fetch);
        if (r.empty() && !(first && options.empty_first_chunk)) break;
        on_chunk(r);  // the caller's work; the server may end the connection meanwhile
        if (r.size() < chunk_rows) break;
    }
    ensure_connected(tx.conn());
    tx.exec("CLOSE " + cursor);
}

void stream_results(Engine& engine, const std::string& sql, const Params& params, size_t chunk_rows,
                    const std::function<void(const pqxx::result&)>& on_chunk, const StreamOptions& options) {
    transaction(engine, [&](pqxx::work& tx) { stream_results(tx, sql, params, chunk_rows, on_chunk, options); });
}

void stream_frames(pqxx::transaction_base& tx, const std::string& sql, const Params& params, size_t chunk_rows,
                   const std::function<void(const frame::Frame&)>& on_chunk, const StreamOptions& options) {
    stream_results(
        tx, sql, params, chunk_rows, [&](const pqxx::result& r) { on_chunk(to_frame(r)); }, options);
}

void stream_frames(Engine& engine, const std::string& sql, const Params& params, size_t chunk_rows,
                   const std::function<void(const frame::Frame&)>& on_chunk, const StreamOptions& options) {
    transaction(engine, [&](pqxx::work& tx) { stream_frames(tx, sql, params, chunk_rows, on_chunk, options); });
}

namespace {

void append_copy_text(std::string& line, const std::string& s) {
    for (char c : s) {
        switch (c) {
            case '\\':
                line += "\\\\";
                break;
            case '\t':
                line += "\\t";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            default:
                line += c;
        }
    }
}

void append_copy_cell(std::string& line, const frame::Column& c, size_t r) {
    if (c.is_null(r)) {
        line += "\\N";
        return;
    }
    char buf[64];
    switch (c.type()) {
        case frame::DType::Float64: {
            double d = c.f()[r];
            if (std::isinf(d)) {
                line += d > 0 ? "Infinity" : "-Infinity";
                return;
            }
            auto res = std::to_chars(buf, buf + sizeof buf, d);
            line.append(buf, res.ptr);
            return;
        }
        case frame::DType::Int64: {
            auto res = std::to_chars(buf, buf + sizeof buf, c.i()[r]);
            line.append(buf, res.ptr);
            return;
        }
        case frame::DType::Timestamp:
            // A midnight value is written as a plain date, which date and timestamp columns both take.
            line += c.ts(r).time_of_day() == 0 ? c.ts(r).date().str() : c.ts(r).str();
            return;
        case frame::DType::Bool:
            line += c.i()[r] ? "t" : "f";
            return;
        case frame::DType::Text:
            append_copy_text(line, c.s()[r]);
            return;
    }
}

}  // namespace

size_t append_frame(pqxx::transaction_base& tx, const std::string& table, const frame::Frame& f,
                    const std::vector<std::string>& columns, const Constants& constants) {
    std::vector<const frame::Column*> cols;
    std::vector<std::string> quoted;
    for (const auto& name : columns) {
        cols.push_back(&f.col(name));
        quoted.push_back(quote_ident(name));
    }
    std::string tail;  // the constant columns' cells, the same on every line
    for (const auto& [name, value] : constants) {
        quoted.push_back(quote_ident(name));
        frame::Column one = frame::Column::constant(value, 1);
        tail += '\t';
        append_copy_cell(tail, one, 0);
    }
    pqxx::stream_to writer(tx, quote_ident(table), quoted);
    std::string line;
    for (size_t r = 0; r < f.rows(); ++r) {
        line.clear();
        for (size_t k = 0; k < cols.size(); ++k) {
            if (k) line += '\t';
            append_copy_cell(line, *cols[k], r);
        }
        if (cols.empty() && !tail.empty())
            line.append(tail, 1);
        else
            line += tail;
        writer << CopyLine{line};
    }
    writer.complete();
    return f.rows();
}

size_t append_frame(Engine& engine, const std::string& table, const frame::Frame& f,
                    const std::vector<std::string>& columns, const Constants& constants) {
    return transaction(engine, [&](pqxx::work& tx) { return append_frame(tx, table, f, columns, constants); });
}

// ---------------------------------------------------------------- errors and locks

ContextError missing_table(const RequiredTable& table, const ConnSettings& where) {
    return ContextError("the table \"" + table.name + "\" " + table.purpose + " is missing from " + location(where) +
                        ": apply " + table.created_by + " to that database");
}

void rethrow_with_context(const std::string& label, const ConnSettings& s) {
    std::string reason;
    try {
        throw;
    } catch (const std::exception& e) {
        reason = e.what();
    }
    throw ContextError(context_message(label, s, reason));
}

std::string context_message(const std::string& label, const ConnSettings& s, const std::string& reason) {
    // libpq's reasons span several lines, indented by tabs; the error text keeps them on one.
    std::string flat;
    for (char c : scrub(reason, s)) {
        if (c == '\n' || c == '\t' || c == '\r') {
            if (!flat.empty() && flat.back() != ' ') flat += ' ';
        } else {
            flat += c;
        }
    }
    while (!flat.empty() && flat.back() == ' ') flat.pop_back();
    return label + " " + location(s) + ": " + flat;
}

ContextError missing_rights(const RequiredTable& table, const ConnSettings& where, const std::string& reason) {
    return ContextError(context_message("the role that connects to", where, reason) +
                        "; grant it the rights on table \"" + table.name +
                        "\" there, as the table's owner or a superuser: GRANT " + table.rights + " ON " + table.name +
                        " TO <that role>");
}

bool connection_error(const std::exception& e) {
    if (dynamic_cast<const ConnectionError*>(&e) || dynamic_cast<const pqxx::broken_connection*>(&e) ||
        dynamic_cast<const pqxx::in_doubt_error*>(&e))
        return true;
    const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e);
    if (sql == nullptr) return false;
    const std::string state = sql->sqlstate();
    return state.rfind("08", 0) == 0 ||
           (state.rfind("57P0", 0) == 0 && state.size() == 5 && state[4] >= '1' && state[4] <= '5');
}

namespace {

// The granted advisory locks of one session on the lock's key and on its own token: both, while the
// session that took the lock lives.
const std::string HOLDER_QUERY =
    "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 AND pid = :pid"
    " AND database = CAST(:database AS oid) AND (classid::bigint << 32 | objid::bigint) IN"
    " (hashtextextended(:key, 0), CAST(:token AS bigint))";

long long random_token() {
    std::random_device device;
    return static_cast<long long>((uint64_t(device()) << 32) ^ uint64_t(device()));
}

bool same_server(const ConnSettings& a, const ConnSettings& b) { return a.host == b.host && a.port == b.port; }

// The rights that the fence's statements need on its table: raising a row (INSERT ... ON CONFLICT DO
// UPDATE ... RETURNING) and reading it FOR SHARE.
const std::string FENCE_RIGHTS = "SELECT, INSERT, UPDATE";

}  // namespace

AdvisoryLock::AdvisoryLock(Engine& engine, const std::string& key, const FenceTable& fence,
                           const std::function<void()>& on_wait)
    : engine_(engine.shared_from_this()), key_(key), fence_(fence) {
    take(true, on_wait);
    start_generations();
}

// Takes the lock on a fresh connection (waiting for it when `wait`), then the token lock, and notes
// the session. False when it is held elsewhere and `wait` is off.
bool AdvisoryLock::take(bool wait, const std::function<void()>& on_wait) {
    held_ = false;
    conn_.reset();
    conn_.emplace(engine_->connect());
    pqxx::nontransaction q(conn_->raw());
    const std::string lock_key = "hashtextextended(" + q.quote(key_) + ", 0)";
    if (!q.exec("SELECT pg_try_advisory_lock(" + lock_key + ")")[0][0].as<bool>()) {
        if (!wait) return false;
        if (on_wait) on_wait();
        q.exec("SELECT pg_advisory_lock(" + lock_key + ")");
    }
    Holder holder;
    holder.token = random_token();
    q.exec("SELECT pg_advisory_lock(" + std::to_string(holder.token) + ")");
    const pqxx::row who = q.exec1("SELECT pg_backend_pid(), oid FROM pg_database WHERE datname = current_database()");
    holder.pid = who[0].as<long long>();
    holder.database = who[1].as<long long>();
    holder_ = holder;
    held_ = true;
    return true;
}

// Lets the lock go on its session; a connection that fails meanwhile is closed, which ends it.
void AdvisoryLock::let_go() {
    if (!conn_ || !held_) return;
    held_ = false;
    try {
        pqxx::nontransaction q(conn_->raw());
        q.exec("SELECT pg_advisory_unlock(hashtextextended(" + q.quote(key_) + ", 0)), pg_advisory_unlock(" +
               std::to_string(holder_.token) + ")");
    } catch (const std::exception&) {
        conn_->mark_bad();
    }
}

AdvisoryLock::~AdvisoryLock() {
    for (const auto& guarded : guarded_)
        if (auto engine = guarded.engine.lock()) engine->set_commit_check({});
    let_go();
}

// Runs body, statements on the fence table of the database at `where`; a database without the table,
// or a role without the rights on it, raises an error naming the database (once, whatever label the
// caller adds) and what to do.
template <class F>
decltype(auto) AdvisoryLock::on_fence(const ConnSettings& where, F&& body) const {
    return on_required_table(
        {fence_.name, "that fences the advisory lock \"" + key_ + "\"", FENCE_RIGHTS, fence_.created_by}, where, body);
}

long long AdvisoryLock::raise_generation(pqxx::transaction_base& tx, const std::string& row,
                                         const ConnSettings& where) const {
    return on_fence(where, [&] {
        return exec(tx,
                    "INSERT INTO " + quote_ident(fence_.name) +
                        " AS f (lock_key, generation) VALUES (:row, 1) ON CONFLICT (lock_key)"
                        " DO UPDATE SET generation = f.generation + 1 RETURNING generation",
                    {{"row", row}})[0][0]
            .as<long long>();
    });
}

long long AdvisoryLock::raise_generation(Engine& engine, const std::string& row) const {
    return transaction<pqxx::nontransaction>(
        engine, [&](pqxx::transaction_base& tx) { return raise_generation(tx, row, engine.settings()); });
}

// Starts a new generation of the lock, just taken, in the lock's database, then in every other
// database that a guarded engine reaches (each row waits for the writes in flight that hold it).
// TakenOver when the lock's generation had moved on since this object last held it (another holder
// came in between), FenceChanged when its row went back (deleted or lowered: no taking does that);
// the generation written under then stays the last one held, so that every later check and retake
// fails too, and the lock is let go. A failure lets it go too, so that the next retake starts again.
AdvisoryLock::Retake AdvisoryLock::start_generations() {
    Retake started = Retake::Held;
    try {
        started = raise_generations();
    } catch (...) {
        let_go();
        throw;
    }
    if (started != Retake::Held) let_go();
    return started;
}

AdvisoryLock::Retake AdvisoryLock::raise_generations() {
    const auto last = generations_.find(key_);
    const long long now = [&] {
        pqxx::nontransaction q(conn_->raw());
        return raise_generation(q, key_, engine_->settings());
    }();
    if (last != generations_.end() && now != last->second + 1)
        return now <= last->second ? Retake::FenceChanged : Retake::TakenOver;
    // The other databases that a guarded engine still reaches (the others' rows are dropped).
    generations_ = {{key_, now}};
    for (const Guarded& guarded : guarded_)
        if (auto engine = guarded.engine.lock(); engine && !generations_.count(guarded.row))
            generations_[guarded.row] = raise_generation(*engine, guarded.row);
    return Retake::Held;
}

// The lock's own row in its own database; under the key and the database's place in another one (so
// that two settings that reach one database under different names never share a row).
std::string AdvisoryLock::fence_row(const ConnSettings& where) const {
    const ConnSettings& own = engine_->settings();
    if (where.host == own.host && where.port == own.port && where.database == own.database) return key_;
    return key_ + " in " + location(where);
}

void AdvisoryLock::verify_on(pqxx::transaction_base& tx, const Holder& holder) const {
    const long long held = exec(tx, HOLDER_QUERY,
                                {{"pid", int64_t(holder.pid)},
                                 {"database", std::to_string(holder.database)},
                                 {"key", key_},
                                 {"token", std::to_string(holder.token)}})[0][0]
                               .as<long long>();
    if (held != 2)
        throw LockLost("the advisory lock \"" + key_ + "\" is no longer held: the session that took it (process " +
                       std::to_string(holder.pid) + ") has ended");
}

void AdvisoryLock::verify_on_own_connection(const Holder& holder) {
    std::lock_guard g(mutex_);
    try {
        if (!conn_) throw Error("no connection");
        pqxx::nontransaction q(conn_->raw());
        verify_on(q, holder);
    } catch (const LockLost&) {
        throw;
    } catch (const std::exception& e) {
        throw LockLost("the advisory lock \"" + key_ +
                       "\" is no longer held: its connection failed: " + scrub(e.what(), engine_->settings()));
    }
}

// The row stays locked, shared, until `tx` ends: a taking of the lock waits for it. A row that is gone
// or whose generation went down was changed by something other than a taking, which only raises it.
void AdvisoryLock::check_generation(pqxx::transaction_base& tx, const std::string& row, long long generation,
                                    const ConnSettings& where) const {
    const pqxx::result now = on_fence(where, [&] {
        return exec(tx, "SELECT generation FROM " + quote_ident(fence_.name) + " WHERE lock_key = :row FOR SHARE",
                    {{"row", row}});
    });
    const std::string written = "generation " + std::to_string(generation);
    const auto changed = [&](const std::string& how) {
        return LockLost("the fence row \"" + row + "\" of the advisory lock in table \"" + fence_.name +
                        "\" changed: " + how);
    };
    if (now.empty()) throw changed("it was deleted (" + written + ")");
    const long long current = now[0][0].as<long long>();
    if (current < generation)
        throw changed("its generation went down from " + std::to_string(generation) + " to " +
                      std::to_string(current) + ", which no taking of the lock does");
    if (current != generation)
        throw LockLost("the advisory lock \"" + key_ + "\" was taken over: another holder took it since this one did" +
                       " (" + written + ", now " + std::to_string(current) + ")");
}

void AdvisoryLock::verify(pqxx::transaction_base& tx) {
    Holder holder;
    long long generation = 0;
    {
        std::lock_guard g(mutex_);
        holder = holder_;
        generation = generations_.at(key_);
    }
    verify_on(tx, holder);
    check_generation(tx, key_, generation, engine_->settings());
}

void AdvisoryLock::install(Engine& engine, const std::string& row) {
    // the session that holds the lock now and the generation it writes under; the caller holds mutex_
    const Holder holder = holder_;
    const long long generation = generations_.at(row);
    // The session is looked up first: on the lock's own connection that takes mutex_, which a retake
    // holds while it waits for the rows that writes in flight hold.
    const ConnSettings where = engine.settings();
    if (same_server(where, engine_->settings()))
        engine.set_commit_check([this, holder, row, generation, where](pqxx::transaction_base& tx) {
            verify_on(tx, holder);
            check_generation(tx, row, generation, where);
        });
    else
        engine.set_commit_check([this, holder, row, generation, where](pqxx::transaction_base& tx) {
            verify_on_own_connection(holder);
            check_generation(tx, row, generation, where);
        });
}

void AdvisoryLock::guard(Engine& engine) {
    std::lock_guard g(mutex_);
    const std::string row = fence_row(engine.settings());
    if (!generations_.count(row)) generations_[row] = raise_generation(engine, row);
    guarded_.push_back({engine.weak_from_this(), row});
    install(engine, row);
}

AdvisoryLock::Retake AdvisoryLock::retake() {
    std::lock_guard g(mutex_);
    if (conn_ && held_) {
        try {
            pqxx::nontransaction q(conn_->raw());
            verify_on(q, holder_);
            check_generation(q, key_, generations_.at(key_), engine_->settings());
            return Retake::Held;  // the session that took it lives and holds it
        } catch (const std::exception&) {
            // Let go on a session that lives, so that the taking below does not find it held by a
            // session that is still closing.
            let_go();
            conn_->mark_bad();
        }
    }
    if (!take(false, {})) return Retake::HeldElsewhere;
    // Taken over or fence changed: the checks in place keep the old session and generation, so they
    // keep failing.
    if (const Retake started = start_generations(); started != Retake::Held) return started;
    for (const auto& guarded : guarded_)
        if (auto engine = guarded.engine.lock()) install(*engine, guarded.row);
    return Retake::Held;
}

}  // namespace sqlkit
