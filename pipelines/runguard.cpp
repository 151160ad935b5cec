/*
 * Checks a run's settings before its segments are read, and keeps the run's advisory lock across a
 * lost store connection. check_run_settings and check_daily_window check the configuration at
 * start-up; check_segment_reads runs once segment_reads has found the offices and returns the
 * segments will use, and checks lead times and re-dated days against the FIRST_DAY..LAST_DAY
 * calendar. RunLock shares one state (Running, StoreAway, Taken), a message and a recovery count
 * under mutex_. before_attempt hands each segment the count, recovered_after compares it, and
 * recover probes every guarded engine before retaking the lock. DatabaseFailures and
 * SegmentFailures tally failed segments, and the fail_ functions turn those tallies into the run's
 * final error.
 */
#include "pipelines/runguard.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "db/transactions.hpp"
#include "forecast/demand.hpp"
#include "pipelines/runcore.hpp"

namespace pipelines::runguard {

// Keys of run switches; check_run_settings looks up each key of the flags it is given, without
// reading its value.
const std::vector<std::string> RUN_FLAGS = {"clear_old_run", "ForecastKG", "WhitelistCustomers",
                                            "IgnoreLocationMaterialGroupSegments", "ApproximateDailyUpdate"};

// The bounds that a stored date can take; they cap horizons, re-dated returns and the years of
// MaterialDistributionDuration.
const frame::Date FIRST_DAY = frame::Date::ymd(1, 1, 1);
const frame::Date LAST_DAY = frame::Date::ymd(9999, 12, 31);

namespace {

namespace tx = db::transactions;

// The key quoted as messages show it.
const std::string DURATION = "'MaterialDistributionDuration'";

// Only with material-group segments is MaterialDistributionDuration read and checked.
bool material_groups(const Json& schema) { return jsonio::at(schema, "SegmentColumn") == tx::MATERIAL_GROUP; }

// Strings are shown bare and other values as JSON text, so a message shows abc for a string and
// 2.5 for a number.
std::string shown(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A whole number from 1 to `most`; `name` is the key as messages show it, `beyond` says why a larger
// value cannot be taken.
int64_t whole_up_to(const Json& value, const std::string& name, int64_t most = std::numeric_limits<int64_t>::max(),
                    const std::string& beyond = "") {
    const int64_t n = jsonio::as_int(value, name);
    // A float with a fractional part is refused even where as_int yields a whole number: 3.0
    // passes as 3, while 2.5 fails.
    const bool fraction = value.is_number_float() && value.get<double>() != std::trunc(value.get<double>());
    if (fraction || n < 1)
        throw std::invalid_argument(fmt::format("{} must be a whole number from 1, got {}", name, shown(value)));
    // With the default `most`, only the lower bound applies.
    if (n > most)
        throw std::invalid_argument(fmt::format("{} must be at most {}, got {}: {}", name, most, shown(value), beyond));
    return n;
}

void check_one_of(const Json& value, const std::string& name, const std::vector<std::string>& allowed) {
    const std::string text = jsonio::as_string(value, name);
    if (std::find(allowed.begin(), allowed.end(), text) != allowed.end()) return;
    // With allowed {A, B}, the message reads must be "A" or "B".
    throw std::invalid_argument(fmt::format("{} must be \"{}\", got '{}'", name, fmt::join(allowed, "\" or \""), text));
}

// The lead time of an office as the demand rules look it up.
double looked_up_lead_time(const Json& schema, const std::string& office) {
    const Json& lead_times = jsonio::at(schema, "LeadTimePerLocation");
    // The entry is checked here first, so that a missing office gets a message that names it.
    if (!lead_times.is_object() || !lead_times.contains(office))
        throw std::invalid_argument(
            fmt::format("'LeadTimePerLocation' has no entry for the sales office '{}'", office));
    return forecast::demand::lead_time(schema, office);
}

// Each return of `days` (a year of them), re-dated by the year's shelf life less `lead` days as the
// demand rules re-date it, stays within the calendar of the store.
void check_redated(const Json& expiry, int year, const ReturnDays& days, double lead, const std::string& office) {
    const std::optional<double> shelf = forecast::demand::shelf_life(expiry, year);
    if (!shelf) return;  // the year's returns are not re-dated
    // With shelf 30 and lead 5 the delay is 25 days. A negative delay (shelf 3, lead 10 gives -7)
    // moves the return later, which the message below reports as "after".
    const double delay = *shelf - lead;
    if (std::isnan(delay)) return;
    // The whole calendar in days; a move longer than that cannot stay inside it from any start.
    const double span = double(LAST_DAY.days - FIRST_DAY.days);
    // Only the first and last return days of the year are tried, as the bounds of that year's
    // returns.
    for (const frame::Date day : {days.first, days.last}) {
        // A move longer than the calendar leaves it from any day (and is not computed).
        const std::optional<frame::Date> moved =
            std::abs(delay) > span
                ? std::nullopt
                : std::optional(forecast::demand::redated(frame::Timestamp::from_date(day), *shelf, lead)->date());
        if (moved && FIRST_DAY <= *moved && *moved <= LAST_DAY) continue;
        const bool later = delay < 0;
        throw std::invalid_argument(fmt::format(
            "'LeadTimePerLocation' > '{}' > 'Lead Time' ({} days) and 'expiry' > '{}' ({} days) re-date the return "
            "of {} to a day {} {}, the {} day that a stored date can take",
            office, lead, year, *shelf, day.str(), later ? "after" : "before", (later ? LAST_DAY : FIRST_DAY).str(),
            later ? "last" : "first"));
    }
}

// The parse error is replaced by one that shows the expected form and the text given.
frame::Date end_date(const std::string& text) {
    try {
        return runcore::parse_end_date(text);
    } catch (const std::exception&) {
        throw std::invalid_argument(
            fmt::format("'EndDate' must be empty or a calendar date \"%Y-%m-%d\", got '{}'", text));
    }
}

// The periods of `code` after the one that holds `day`, up to LAST_DAY.
int64_t periods_left(frame::Date day, const std::string& code) {
    // Whole periods are counted from the end of the period holding `day`. For a month, 9999-10-15
    // ends 9999-10-31, leaving 9999*12+12 - (9999*12+10) = 2 periods. Weeks truncate: 13 days left
    // count as 1.
    const frame::Date label = frame::period_end(day, code);
    const auto months = [](frame::Date d) { return int64_t(d.year()) * 12 + d.month(); };
    // The Year case breaks to the return after the switch.
    switch (frame::parse_period(code)) {
        case frame::Period::Day:
            return LAST_DAY.days - label.days;
        case frame::Period::Week:
            return (LAST_DAY.days - label.days) / 7;
        case frame::Period::Month:
            return months(LAST_DAY) - months(label);
        case frame::Period::Quarter:
            return (months(LAST_DAY) - months(label)) / 3;
        case frame::Period::Year:
            break;
    }
    return LAST_DAY.year() - label.year();
}

}  // namespace

void check_run_settings(const Json& schema, const std::vector<Horizon>& horizons,
                        const std::vector<std::string>& flags) {
    const Json& end = jsonio::at(schema, "EndDate");
    // Without an EndDate the horizons are counted from today.
    const frame::Date reference =
        jsonio::truthy(end) ? end_date(jsonio::as_string(end, "'EndDate'")) : frame::Date::today();
    // Each horizon's Running must be a whole number of periods whose last one still ends by
    // LAST_DAY. From 9999-12-01 a monthly horizon has 0 periods left, so every value fails.
    for (const auto& [key, period] : horizons)
        whole_up_to(jsonio::at_path(schema, {key, "Running"}), fmt::format("'{}' > 'Running'", key),
                    periods_left(reference, period),
                    fmt::format("counted from {} its last period would end after {}", reference.str(), LAST_DAY.str()));
    tx::table_name(schema);
    check_one_of(jsonio::at_path(schema, {"Segmentation", "date_column"}), "'Segmentation' > 'date_column'",
                 {tx::DATE});
    check_one_of(jsonio::at(schema, "SegmentColumn"), "'SegmentColumn'", {tx::MATERIAL_GROUP, tx::MATERIAL});
    // SegmentsLimit is optional; when set, it must be a whole number from 1.
    const Json& limit = jsonio::at(schema, "SegmentsLimit");
    if (jsonio::truthy(limit)) whole_up_to(limit, "'SegmentsLimit'");
    // Only the lower bound is checked here; the upper bound needs the earliest window end, which
    // check_segment_reads gets.
    if (material_groups(schema)) whole_up_to(jsonio::at(schema, "MaterialDistributionDuration"), DURATION);
    for (const auto& flag : flags) jsonio::at(schema, flag);
    // Called for its range check, so that a bad ReconnectSeconds stops the run at start and not at
    // the first lost connection.
    reconnect_seconds(schema);
}

void check_daily_window(const Json& schema) {
    const int64_t weeks =
        jsonio::as_int(jsonio::at_path(schema, {"WeeklyHorizon", "Running"}), "'WeeklyHorizon' > 'Running'");
    // 8 weekly periods give at most 56 daily ones.
    const int64_t longest = 7 * weeks;
    whole_up_to(jsonio::at_path(schema, {"DailyHorizon", "Running"}), "'DailyHorizon' > 'Running'", longest,
                fmt::format("the daily run spreads the {} weeks of 'WeeklyHorizon' > 'Running' over their days, which "
                            "fill the {} days after the last Friday of a segment's history, where its window starts",
                            weeks, longest));
}

void check_segment_reads(const Json& schema, const SegmentReads& reads) {
    // The years of MaterialDistributionDuration, counted back from the earliest history window
    // end, must not pass year 1: an end in 2024 allows at most 2023.
    if (reads.earliest_end && material_groups(schema)) {
        const SegmentEnd& end = *reads.earliest_end;
        whole_up_to(jsonio::at(schema, "MaterialDistributionDuration"), DURATION, end.day.year() - FIRST_DAY.year(),
                    fmt::format("counted back from {}, where the history window of segment {} ends, its years would "
                                "start before {}",
                                end.day.str(), end.segment, FIRST_DAY.str()));
    }
    // Without any lead-time lookup, expiry is not read at all.
    if (reads.offices.empty()) return;
    const Json& expiry = jsonio::at(schema, "expiry");
    for (const OfficeUse& use : reads.offices) {
        try {
            const double lead = looked_up_lead_time(schema, use.office);
            for (const auto& [year, days] : use.returns) check_redated(expiry, year, days, lead, use.office);
        } catch (const std::exception& e) {
            throw std::invalid_argument(
                fmt::format("{} (segment {} looks up the lead time of '{}')", e.what(), use.segment, use.office));
        }
    }
}

std::string run_lock_key(const std::string& family, const std::string& table) {
    // The key holds both the family and the table, so runs of another family, or on another table,
    // do not wait for this one.
    return "quorvane " + family + " forecasting run on " + table;
}

double reconnect_seconds(const Json& schema) {
    // An absent key gives 60 seconds. The negated range test also refuses NaN, which fails both
    // comparisons.
    if (!schema.contains("ReconnectSeconds")) return 60;
    const double seconds = jsonio::as_double(schema.at("ReconnectSeconds"), "'ReconnectSeconds'");
    if (!(seconds >= 0 && seconds <= MOST_RECONNECT_SECONDS))
        throw std::invalid_argument(fmt::format("'ReconnectSeconds' must be a number of seconds from 0 to {}, got {}",
                                                MOST_RECONNECT_SECONDS, schema.at("ReconnectSeconds").dump()));
    return seconds;
}

std::optional<std::chrono::steady_clock::duration> reconnect_pause(int tries,
                                                                   std::chrono::steady_clock::duration left) {
    // Once the budget is spent, no pause is given and the retries stop.
    if (left <= left.zero()) return std::nullopt;
    // Pauses double per try (1, 2, 4, 8 s) and stay at 16 s from try 5, but are never longer than
    // what is left: try 3 with 2.5 s left pauses 2.5 s.
    const std::chrono::steady_clock::duration wait = std::chrono::seconds(1 << std::clamp(tries - 1, 0, 4));
    return std::min(wait, left);
}

RunLock::RunLock(sqlkit::Engine& store, const std::string& family, const Json& schema, spdlog::logger& log)
    : family_(runcore::lower(family)),
      table_(tx::table_name(schema)),
      log_(log),
      budget_seconds_(reconnect_seconds(schema)) {
    // The lock key uses the family as given, while messages use the lower-cased form; the callback
    // logs while another run holds the lock.
    lock_ = std::make_unique<sqlkit::AdvisoryLock>(store, run_lock_key(family, table_),
                                                   sqlkit::FenceTable{tx::FENCE_TABLE, tx::TABLES_FILE}, [&] {
                                                       log.info("Waiting for the other {} run to finish with table {}.",
                                                                family_, table_);
                                                   });
    // The store engine is guarded first, so recover probes it too.
    guard(store);
}

void RunLock::guard(sqlkit::Engine& engine) {
    lock_->guard(engine);
    // Every guarded engine is probed again by recover.
    engines_.push_back(&engine);
}

size_t RunLock::before_attempt() const {
    std::lock_guard g(mutex_);
    // After the run has given up, every further segment fails at once; a StoreAway stop is thrown
    // as a connection error.
    if (state_ == State::StoreAway) throw sqlkit::ConnectionError(message_);
    if (state_ == State::Taken) throw std::runtime_error(message_);
    // The caller passes this count back to recovered_after.
    return recoveries_;
}

bool RunLock::recovered_after(const std::exception& e, size_t seen) {
    const bool lock_lost = dynamic_cast<const sqlkit::LockLost*>(&e) != nullptr;
    // Only a lost lock or a lost connection is recovered; any other error returns false.
    if (!lock_lost && !sqlkit::connection_error(e)) return false;
    // recovery_ lets one segment recover at a time. Two segments that both saw 0: the first
    // recovers and raises the count to 1, and the second then finds 1 != 0 and runs again without
    // probing.
    std::lock_guard one(recovery_);
    {
        std::lock_guard g(mutex_);
        // A recovery that already failed is not tried again.
        if (state_ != State::Running) return false;
        if (recoveries_ != seen) return true;  // another segment recovered meanwhile
    }
    log_.warn("{} ({}): waiting for the store, then taking the {} run's lock again.",
              lock_lost ? "The run's lock was lost" : "The connection to the store was lost", e.what(), family_);
    return recover(e.what());
}

// Why the lock could not be taken again.
std::string RunLock::why_not_retaken(sqlkit::AdvisoryLock::Retake retaken) const {
    switch (retaken) {
        case sqlkit::AdvisoryLock::Retake::HeldElsewhere:
            return fmt::format("another {} run holds it now", family_);
        case sqlkit::AdvisoryLock::Retake::FenceChanged:
            return fmt::format(
                "its fence row in table {} changed meanwhile: deleted, or its generation lowered, "
                "which no run does",
                tx::FENCE_TABLE);
        default:
            return fmt::format("another {} run took it over meanwhile", family_);
    }
}

// Tries to reach every guarded engine and to take the lock again, pausing between tries as
// reconnect_pause says, until the budget is spent. Each try opens new connections: a pooled session
// from before the loss would fail for the loss itself, however long ago, and the run would give up
// with that instead of the reason why the store cannot be reached now.
bool RunLock::recover(const std::string& first_reason) {
    using Clock = std::chrono::steady_clock;
    // A budget of 0 gives one try: after it fails, reconnect_pause returns nothing.
    const auto give_up =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget_seconds_));
    std::string reason = first_reason;
    for (int attempt = 1;; ++attempt) {
        try {
            for (sqlkit::Engine* engine : engines_) {
                engine->drop_idle();
                sqlkit::exec(*engine, "SELECT 1");
            }
            const sqlkit::AdvisoryLock::Retake retaken = lock_->retake();
            std::lock_guard g(mutex_);
            // A Taken state makes before_attempt and throw_if_taken throw this message from now
            // on.
            if (retaken != sqlkit::AdvisoryLock::Retake::Held) {
                state_ = State::Taken;
                message_ = fmt::format("the {} run lost its lock on table {} ({}) and {}; this run stops", family_,
                                       table_, first_reason, why_not_retaken(retaken));
                log_.error("{}", message_);
                return false;
            }
            ++recoveries_;
            log_.info(
                "The store answers again and the {} run's lock is held (try {}); the segment runs again "
                "from its start.",
                family_, attempt);
            return true;
        } catch (const std::exception& e) {
            // The latest reason is kept, so the final message says why the store cannot be reached
            // now.
            reason = e.what();
        }
        const auto pause = reconnect_pause(attempt, give_up - Clock::now());
        if (!pause) break;
        log_.warn("The store cannot be reached yet (try {}: {}); trying again in {:.1f} seconds.", attempt, reason,
                  std::chrono::duration<double>(*pause).count());
        std::this_thread::sleep_for(*pause);
    }
    std::lock_guard g(mutex_);
    // StoreAway makes gave_up_with return this reason, which fail_for_database_errors prefers over
    // the noted one.
    state_ = State::StoreAway;
    message_ = reason;
    log_.error("The store did not come back within {} seconds ({}); the remaining segments fail.", budget_seconds_,
               reason);
    return false;
}

void RunLock::throw_if_taken() const {
    std::lock_guard g(mutex_);
    // Only a taken lock throws here; StoreAway is reported through gave_up_with.
    if (state_ == State::Taken) throw std::runtime_error(message_);
}

std::optional<std::string> RunLock::gave_up_with() const {
    std::lock_guard g(mutex_);
    if (state_ != State::StoreAway) return std::nullopt;
    return message_;
}

std::unique_ptr<RunLock> lock_run(sqlkit::Engine& store, const std::string& family, const Json& schema,
                                  spdlog::logger& log) {
    return std::make_unique<RunLock>(store, family, schema, log);
}

bool database_error(const std::exception& e) {
    return dynamic_cast<const sqlkit::Error*>(&e) != nullptr || dynamic_cast<const pqxx::failure*>(&e) != nullptr;
}

void DatabaseFailures::note(const std::string& next) {
    // The first reason is kept unless it is not a server message and `next` is. "timeout" then
    // "ERROR: x" keeps "ERROR: x", and a later "FATAL: y" does not replace it.
    const auto from_server = [](const std::string& text) {
        return text.find("FATAL:") != std::string::npos || text.find("ERROR:") != std::string::npos;
    };
    ++count;
    if (reason.empty() || (!from_server(reason) && from_server(next))) reason = next;
}

void fail_for_database_errors(const DatabaseFailures& failures, const RunLock& run_lock, size_t num_segments,
                              const sqlkit::ConnSettings& store, const sqlkit::ConnSettings& upload,
                              spdlog::logger& log) {
    // The upload location is named only when it differs from the store's.
    const bool same = sqlkit::location(upload) == sqlkit::location(store);
    const std::string label = fmt::format("{} of {} segments failed for a database error: {}store", failures.count,
                                          num_segments, same ? "" : "upload " + sqlkit::location(upload) + " or ");
    // "<label> database "NAME" at HOST:PORT: <reason on one line>"
    const std::string message =
        sqlkit::context_message(label, store, run_lock.gave_up_with().value_or(failures.reason));
    log.error("{}", message);
    // Always throws after logging.
    throw sqlkit::Error(message);
}

void SegmentFailures::note(const std::string& error) {
    // Every failure is counted; only the first error text is kept.
    if (count++ == 0) first = error;
}

void fail_if_every_attempt_failed(const SegmentFailures& failures, size_t processed, spdlog::logger& log) {
    // Throws only when something failed and nothing succeeded; a run whose segments were all
    // skipped (0 failures, 0 processed) passes.
    if (failures.count == 0 || processed > 0) return;
    const std::string message =
        fmt::format("every segment that the run attempted failed ({} of them); the first error: {}", failures.count,
                    failures.first);
    log.error("{}", message);
    throw std::runtime_error(message);
}

}  // namespace pipelines::runguard
