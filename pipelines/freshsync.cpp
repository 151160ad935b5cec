#include "pipelines/freshsync.hpp"

#include <chrono>

#include <fmt/format.h>

#include "config/log_config.hpp"
#include "db/transactions.hpp"
#include "pipelines/progress.hpp"
#include "pipelines/salesquery.hpp"

namespace pipelines::freshsync {
namespace {

namespace sq = pipelines::salesquery;
using jsonio::Json;

// The window's source rows, staged in the store for the length of the run's one transaction.
const std::string STAGING = "freshpull_window_rows";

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

std::string joined(const std::vector<std::string>& columns, const std::string& prefix) {
    std::string out;
    for (const auto& c : columns) out += (out.empty() ? "" : ", ") + prefix + sqlkit::quote_ident(c);
    return out;
}

// Reads the window's source rows, kept columns only, into a temporary table that ends with the
// transaction; returns the number of rows staged.
std::size_t stage_window(pqxx::work& tx, sqlkit::Engine& source, const std::string& table,
                         const std::vector<std::string>& kept, const std::string& conditions,
                         const sqlkit::Params& params) {
    tx.exec("CREATE TEMP TABLE " + sqlkit::quote_ident(STAGING) + " ON COMMIT DROP AS SELECT " + joined(kept, "") +
            " FROM " + sqlkit::quote_ident(table) + " WITH NO DATA");
    tx.exec("ALTER TABLE pg_temp." + sqlkit::quote_ident(STAGING) + " ADD COLUMN staged_pos bigserial");
    std::size_t staged = 0;
    const std::string order = "ORDER BY \"SD1\".COPA.CPUDT ASC, \"SD1\".COPA.CPUTM ASC";
    sq::for_each_chunk(source, sq::source_query(conditions, order), params, CHUNK_SIZE, [&](const frame::Frame& chunk) {
        frame::Frame rows = chunk.select(kept);
        if (rows.rows() > 0) staged += sqlkit::append_frame(tx, STAGING, rows, kept);
    });
    return staged;
}

// Deletes the historical rows stored since the window start that equal a staged row on every kept
// column (nulls equal), at most as many copies of each as the window holds. Rows of earlier windows
// and rows that the posting-date synchronisation stored are thereby left alone.
std::size_t clear_window(pqxx::work& tx, const std::string& table, const std::vector<std::string>& kept,
                         const std::string& since) {
    std::string match = "TRUE";
    for (const auto& c : kept)
        match += " AND t." + sqlkit::quote_ident(c) + " IS NOT DISTINCT FROM s." + sqlkit::quote_ident(c);
    const std::string group = kept.empty() ? "" : " GROUP BY " + joined(kept, "");
    const std::string partition = kept.empty() ? "" : "PARTITION BY " + joined(kept, "t.");
    const std::string sql =
        "WITH staged AS (SELECT " + joined(kept, "") + (kept.empty() ? "" : ", ") + "COUNT(*) AS copies FROM pg_temp." +
        sqlkit::quote_ident(STAGING) + group + "),\n"
        "matched AS (SELECT t.ctid AS row_id, s.copies, ROW_NUMBER() OVER (" + partition +
        " ORDER BY t.metadata_timestamp) AS n FROM " + sqlkit::quote_ident(table) + " t JOIN staged s ON " + match +
        " WHERE t.metadata_version = :version AND t.metadata_timestamp >= :since)\n"
        "DELETE FROM " + sqlkit::quote_ident(table) + " t USING matched m WHERE t.ctid = m.row_id AND m.n <= m.copies";
    return sqlkit::exec(tx, sql, {{"version", sq::METADATA_VERSION}, {"since", since}}).affected_rows();
}

// Appends staged rows first+1 .. first+count as historical rows; returns the number appended.
std::size_t append_staged(pqxx::work& tx, const std::string& table, const std::vector<std::string>& kept,
                          std::int64_t first, std::int64_t count) {
    const std::string sep = kept.empty() ? "" : ", ";
    const std::string sql = "INSERT INTO " + sqlkit::quote_ident(table) + " (" + joined(kept, "") + sep +
                            "metadata_version) SELECT " + joined(kept, "") + sep + "CAST(:version AS text) FROM pg_temp." +
                            sqlkit::quote_ident(STAGING) +
                            " WHERE staged_pos > :first AND staged_pos <= :last ORDER BY staged_pos";
    return sqlkit::exec(tx, sql, {{"version", sq::METADATA_VERSION}, {"first", first}, {"last", first + count}})
        .affected_rows();
}


}  // namespace

void run_freshpull(const ConfigFactory& make_config, frame::Timestamp now) {
    auto log = config::log_config::get_logger("freshpull");
    log->info("Starting hourly sync pipeline (lookback: {}h).", LOOKBACK_HOURS);

    const config::enginehub::DBConfig cfg = make_config();
    sqlkit::EnginePtr destination_engine = cfg.get_engine();
    sqlkit::EnginePtr source_engine = cfg.get_source_engine();
    const Json& schema = cfg.get_schema();
    const std::string table = db::transactions::table_name(schema);
    const std::vector<std::string> table_names = sq::kept_columns(schema);

    const Window window = window_from(now);
    log->info("Window: rows entered into source >= {}", window.ts);

    const std::string conditions =
        sq::FIXED_FILTERS +
        "AND (\"SD1\".COPA.CPUDT > :window_date OR (\"SD1\".COPA.CPUDT = :window_date AND \"SD1\".COPA.CPUTM >= :window_time))\n";
    const sqlkit::Params params{{"lower_bound", window.date}, {"window_date", window.date}, {"window_time", window.time}};

    // The clearing and every append share one transaction: a failed run leaves the store as it was.
    sqlkit::Connection conn = destination_engine->connect();
    pqxx::work tx(conn.raw());
    std::size_t staged = 0;
    try {
        staged = stage_window(tx, *source_engine, table, table_names, conditions, params);
        const std::size_t cleared = clear_window(tx, table, table_names, window.ts);
        log->info("Cleared {} rows inserted since {} (safe re-run).", cleared, window.ts);
    } catch (const std::exception& e) {
        log->error("Error clearing overlapping window: {}", e.what());
        throw;
    }

    log->info("Querying source for rows entered since {}.", window.ts);
    const double started = progress::wall_seconds();
    std::int64_t total_records_processed = 0;
    try {
        frame::Frame count = sqlkit::read_frame(*source_engine, sq::count_query(conditions), params);
        const std::int64_t estimated_rows = std::int64_t(count.col("row_count").number(0));
        log->info("Estimated {} records in the last {}h window.", estimated_rows, LOOKBACK_HOURS);
        if (estimated_rows == 0) {
            log->info("No new rows in window \u2014 nothing to sync.");
            tx.abort();  // nothing is copied, so nothing may be cleared either
        } else {
            progress::ProgressBar bar("Processing chunks", sq::expected_chunks(estimated_rows, CHUNK_SIZE));
            const std::int64_t chunks = std::max<std::int64_t>(1, sq::expected_chunks(std::int64_t(staged), CHUNK_SIZE));
            for (std::int64_t i = 0; i < chunks; ++i) {
                const double chunk_start = progress::wall_seconds();
                const std::size_t chunk_len = append_staged(tx, table, table_names, i * std::int64_t(CHUNK_SIZE), CHUNK_SIZE);
                const double chunk_time = progress::wall_seconds() - chunk_start;
                total_records_processed += std::int64_t(chunk_len);
                bar.update(1);
                log->info("Chunk {}: Processed and uploaded {} records in {:.2f} seconds", i + 1, chunk_len, chunk_time);
            }
            bar.close();
            tx.commit();
            log->info("Total records processed and uploaded: {}", total_records_processed);
        }
    } catch (const std::exception& e) {
        log->error("Error during hourly sync: {}", e.what());
        progress::log_closing(*log, "Hourly sync pipeline", started, total_records_processed);
        throw;
    }
    progress::log_closing(*log, "Hourly sync pipeline", started, total_records_processed);
}

}  // namespace pipelines::freshsync
