#include "pipelines/freshsync.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "config/log_config.hpp"
#include "db/transactions.hpp"
#include "pipelines/progress.hpp"
#include "pipelines/salesquery.hpp"

namespace pipelines::freshsync {
namespace {

namespace sq = pipelines::salesquery;
using jsonio::Json;

// The window's distinct rows with their counts, staged in the store for the run's one transaction.
const std::string STAGING = "freshpull_window_rows";
// Columns that the store's key index covers; stored copies are looked up through them.
const std::vector<std::string> LOOKUP_COLUMNS{db::transactions::DATE, db::transactions::CUSTOMER,
                                              db::transactions::MATERIAL};

struct Window {
    std::string date, time, ts;  // "%Y-%m-%d", "%H:%M:%S", "%Y-%m-%d %H:%M:%S"; fraction cut off
};

Window window_from(frame::Timestamp now) {
    const frame::Timestamp start{now.us - std::int64_t(LOOKBACK_HOURS) * 3600 * 1000000};
    const std::int64_t secs = start.time_of_day() / 1000000;
    Window w;
    w.date = start.date().str();
    w.time = fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
    w.ts = w.date + " " + w.time;
    return w;
}

const std::string ENTERED_IN_WINDOW =
    "(\"SD1\".COPA.CPUDT > :window_date OR (\"SD1\".COPA.CPUDT = :window_date AND \"SD1\".COPA.CPUTM >= :window_time))";

struct Run {
    std::shared_ptr<spdlog::logger> log;
    sqlkit::EnginePtr store, source;
    std::string table;
    std::vector<std::string> kept;
    Window window;
    std::string conditions;  // the fixed filters and the entry-time window
    sqlkit::Params params;
};

Run start_up(const ConfigFactory& make_config, frame::Timestamp now) {
    Run run;
    run.log = config::log_config::get_logger("freshpull");
    run.log->info("Starting hourly sync pipeline (lookback: {}h).", LOOKBACK_HOURS);
    const config::enginehub::DBConfig cfg = make_config();
    run.store = cfg.get_engine();
    run.source = cfg.get_source_engine();
    const Json& schema = cfg.get_schema();
    run.table = db::transactions::table_name(schema);
    run.kept = sq::kept_columns(schema);
    sq::require_date_column(run.kept);

    run.window = window_from(now);
    run.log->info("Window: rows entered into source >= {}", run.window.ts);
    run.conditions = sq::FIXED_FILTERS + "AND " + ENTERED_IN_WINDOW + "\n";
    run.params = {{"lower_bound", run.window.date}, {"window_date", run.window.date}, {"window_time", run.window.time}};
    return run;
}

std::string joined(const std::vector<std::string>& columns, const std::string& prefix) {
    std::string out;
    for (const auto& c : columns) out += (out.empty() ? "" : ", ") + prefix + sqlkit::quote_ident(c);
    return out;
}

// The kept columns that the source query delivers. A kept column that it does not deliver fails the
// first chunk of the copy, which rolls the clearing back with it.
std::vector<std::string> matched_columns(const std::vector<std::string>& kept) {
    std::vector<std::string> out;
    for (const auto& c : kept)
        if (std::find(sq::output_columns().begin(), sq::output_columns().end(), c) != sq::output_columns().end())
            out.push_back(c);
    return out;
}

// Every distinct source row (on the given columns, nulls equal) that the window holds, with its number
// of copies in the window and over all entry times. One statement, so both counts share one snapshot;
// the second count reads only the posting days that the window touches.
frame::Frame window_counts(const Run& run, const std::vector<std::string>& columns) {
    const std::string window_days =
        "AND \"SD1\".COPA.BUDAT IN (SELECT e.BUDAT FROM \"SD1\".COPA e WHERE e.BUDAT >= :lower_bound AND (e.CPUDT > "
        ":window_date OR (e.CPUDT = :window_date AND e.CPUTM >= :window_time)))\n";
    const std::string all_copies = sq::source_query(sq::FIXED_FILTERS + window_days, "");
    const std::string window_copies = sq::source_query(run.conditions, "");
    const std::string sql = "SELECT " + joined(columns, "") +
                            ",\n  COUNT(*) FILTER (WHERE NOT in_window) AS source_copies,"
                            " COUNT(*) FILTER (WHERE in_window) AS window_copies\nFROM (SELECT " +
                            joined(columns, "") + ", FALSE AS in_window FROM (\n" + all_copies +
                            "\n) a\nUNION ALL SELECT " + joined(columns, "") + ", TRUE FROM (\n" + window_copies +
                            "\n) w) rows\nGROUP BY " + joined(columns, "") +
                            "\nHAVING COUNT(*) FILTER (WHERE in_window) > 0";
    return sq::on_source(*run.source, [&] { return sqlkit::read_frame(*run.source, sql, run.params); });
}

// Stages the counted rows in a temporary table whose columns take the store's types, so that both
// sides are compared as the store holds them.
void stage_counts(pqxx::work& tx, const Run& run, const std::vector<std::string>& columns, const frame::Frame& counts) {
    const std::string staging = "pg_temp." + sqlkit::quote_ident(STAGING);
    tx.exec("CREATE TEMP TABLE " + sqlkit::quote_ident(STAGING) + " ON COMMIT DROP AS SELECT " + joined(columns, "") +
            " FROM " + sqlkit::quote_ident(run.table) + " WITH NO DATA");
    tx.exec("ALTER TABLE " + staging + " ADD COLUMN source_copies bigint, ADD COLUMN window_copies bigint");
    std::vector<std::string> staged = columns;
    staged.insert(staged.end(), {"source_copies", "window_copies"});
    sqlkit::append_frame(tx, STAGING, counts, staged);
    tx.exec("ANALYZE " + staging);
}

// The lookup columns among the matched ones, and which of them are null, per row of the counts: each
// pattern becomes one branch of the match, so that every branch can use the store's key index.
std::vector<std::string> lookup_columns(const std::vector<std::string>& columns) {
    std::vector<std::string> out;
    for (const auto& c : LOOKUP_COLUMNS)
        if (std::find(columns.begin(), columns.end(), c) != columns.end()) out.push_back(c);
    return out;
}

std::vector<std::vector<bool>> null_patterns(const frame::Frame& counts, const std::vector<std::string>& lookup) {
    std::vector<std::vector<bool>> patterns;
    for (size_t r = 0; r < counts.rows(); ++r) {
        std::vector<bool> p;
        for (const auto& c : lookup) p.push_back(counts.col(c).is_null(r));
        if (std::find(patterns.begin(), patterns.end(), p) == patterns.end()) patterns.push_back(p);
    }
    return patterns;
}

std::string match_branch(const Run& run, const std::vector<std::string>& columns,
                         const std::vector<std::string>& lookup, const std::vector<bool>& nulls) {
    std::string on, where;
    for (size_t k = 0; k < lookup.size(); ++k) {
        const std::string c = sqlkit::quote_ident(lookup[k]);
        on += (on.empty() ? "" : " AND ") + (nulls[k] ? "t." + c + " IS NULL" : "t." + c + " = w." + c);
        where += " AND w." + c + (nulls[k] ? " IS NULL" : " IS NOT NULL");
    }
    for (const auto& column : columns)
        if (std::find(lookup.begin(), lookup.end(), column) == lookup.end())
            on += " AND t." + sqlkit::quote_ident(column) + " IS NOT DISTINCT FROM w." + sqlkit::quote_ident(column);
    return "SELECT t.ctid AS stored_row, w.group_id, w.source_copies, w.window_copies FROM counted w JOIN " +
           sqlkit::quote_ident(run.table) + " t ON " + on + " WHERE t.metadata_version = :version" + where;
}

// For every distinct row of the window, deletes stored historical copies so that, once the window's
// copies are appended, the store holds as many as the source does: the stored copies plus the window's
// less the source's, never more than are stored. No other stored row is touched.
std::size_t clear_window(pqxx::work& tx, const Run& run) {
    const std::vector<std::string> columns = matched_columns(run.kept);
    const frame::Frame counts = window_counts(run, columns);
    if (counts.rows() == 0) return 0;
    return sq::on_store(*run.store, [&] {
        stage_counts(tx, run, columns, counts);
        const std::vector<std::string> lookup = lookup_columns(columns);
        std::string branches;
        for (const auto& nulls : null_patterns(counts, lookup))
            branches += (branches.empty() ? "" : "\nUNION ALL\n") + match_branch(run, columns, lookup, nulls);
        const std::string sql =
            "WITH counted AS (SELECT ROW_NUMBER() OVER () AS group_id, " + joined(columns, "") +
            ", SUM(source_copies) AS source_copies, SUM(window_copies) AS window_copies FROM pg_temp." +
            sqlkit::quote_ident(STAGING) + " GROUP BY " + joined(columns, "") +
            "),\n"
            "matched AS (" +
            branches +
            "),\n"
            "ranked AS (SELECT stored_row, source_copies, window_copies,"
            " ROW_NUMBER() OVER (PARTITION BY group_id) AS n, COUNT(*) OVER (PARTITION BY group_id) AS stored"
            " FROM matched)\n"
            "DELETE FROM " +
            sqlkit::quote_ident(run.table) +
            " WHERE ctid = ANY(ARRAY(SELECT stored_row FROM ranked"
            " WHERE n <= stored + window_copies - source_copies))";
        return std::size_t(sqlkit::exec(tx, sql, {{"version", sq::METADATA_VERSION}}).affected_rows());
    });
}

// The chunked copy of the timed part, appended inside the run's transaction. `total` counts the rows
// of the chunks completed, also when a later chunk fails.
void copy_window(pqxx::work& tx, const Run& run, std::int64_t estimated_rows, std::int64_t& total) {
    progress::ProgressBar bar("Processing chunks", sq::expected_chunks(estimated_rows, CHUNK_SIZE));
    const std::string order = "ORDER BY \"SD1\".COPA.CPUDT ASC, \"SD1\".COPA.CPUTM ASC";
    std::int64_t i = 0;
    sq::on_source(*run.source, [&] {
        sq::for_each_chunk(*run.source, sq::source_query(run.conditions, order), run.params, CHUNK_SIZE,
                           [&](const frame::Frame& chunk) {
                               const double chunk_start = progress::wall_seconds();
                               sq::on_store(*run.store,
                                            [&] { return sq::append_chunk(tx, chunk, run.kept, run.table); });
                               const double chunk_time = progress::wall_seconds() - chunk_start;
                               total += std::int64_t(chunk.rows());
                               bar.update(1);
                               run.log->info("Chunk {}: Processed and uploaded {} records in {:.2f} seconds", ++i,
                                             chunk.rows(), chunk_time);
                           });
    });
    bar.close();
}

// The timed part: the count, then the chunked copy, committed with the clearing.
void timed_copy(pqxx::work& tx, const Run& run, sqlkit::AdvisoryLock& lock) {
    run.log->info("Querying source for rows entered since {}.", run.window.ts);
    const double started = progress::wall_seconds();
    std::int64_t total_records_processed = 0;
    try {
        const frame::Frame count = sq::on_source(
            *run.source, [&] { return sqlkit::read_frame(*run.source, sq::count_query(run.conditions), run.params); });
        const std::int64_t estimated_rows = std::int64_t(count.col("row_count").number(0));
        run.log->info("Estimated {} records in the last {}h window.", estimated_rows, LOOKBACK_HOURS);
        if (estimated_rows == 0) {
            // Nothing is copied, so the clearing ends uncommitted with the run's transaction.
            run.log->info("No new rows in window \u2014 nothing to sync.");
        } else {
            copy_window(tx, run, estimated_rows, total_records_processed);
            sq::on_store(*run.store, [&] {
                lock.verify(tx);
                tx.commit();
            });
            run.log->info("Total records processed and uploaded: {}", total_records_processed);
        }
    } catch (const std::exception& e) {
        run.log->error("Error during hourly sync: {}", e.what());
        progress::log_closing(*run.log, "Hourly sync pipeline", started, total_records_processed);
        throw;
    }
    progress::log_closing(*run.log, "Hourly sync pipeline", started, total_records_processed);
}

}  // namespace

void run_freshpull(const ConfigFactory& make_config, frame::Timestamp now) {
    const Run run = start_up(make_config, now);

    // The clearing and every append share one transaction under the store's synchronisation lock: a
    // failed run leaves the store as it was, and ledgerpull waits meanwhile.
    std::unique_ptr<sqlkit::AdvisoryLock> lock;
    std::unique_ptr<sqlkit::Connection> conn;
    std::unique_ptr<pqxx::work> tx;
    try {
        sq::on_store(*run.store, [&] {
            lock = sq::lock_store(*run.store, run.table, *run.log);
            conn = std::make_unique<sqlkit::Connection>(run.store->connect());
            tx = std::make_unique<pqxx::work>(conn->raw());
        });
        const std::size_t cleared = clear_window(*tx, run);
        run.log->info("Cleared {} rows inserted since {} (safe re-run).", cleared, run.window.ts);
    } catch (const std::exception& e) {
        run.log->error("Error clearing overlapping window: {}", e.what());
        throw;
    }
    timed_copy(*tx, run, *lock);
}

}  // namespace pipelines::freshsync
