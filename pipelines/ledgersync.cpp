#include "pipelines/ledgersync.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include "config/log_config.hpp"
#include "db/transactions.hpp"
#include "pipelines/progress.hpp"
#include "pipelines/salesquery.hpp"

namespace pipelines::ledgersync {
namespace {

namespace sq = pipelines::salesquery;
using jsonio::Json;

// The newest day's delete, kept open on one store connection until the first chunk is appended with
// it (or until an empty result commits it alone), so that a failing copy never loses that day.
class PendingDayDelete {
  public:
    explicit PendingDayDelete(sqlkit::Engine& store)
        : conn_(store.connect()), tx_(std::make_unique<pqxx::work>(conn_.raw())) {}
    pqxx::work& tx() { return *tx_; }
    // Commits once the synchronisation lock is found still held.
    void commit(sqlkit::AdvisoryLock& lock) {
        lock.verify(*tx_);
        tx_->commit();
    }

  private:
    sqlkit::Connection conn_;
    std::unique_ptr<pqxx::work> tx_;
};

// The upper bound of the posting date: today, or SimulationDaysShift days before now.
std::string simulation_cutoff(const Json& schema, frame::Timestamp now) {
    const Json& shift = jsonio::at(schema, "SimulationDaysShift");
    if (!jsonio::truthy(shift)) return now.date().str();
    return now.add_days(-jsonio::as_double(shift, "SimulationDaysShift")).date().str();
}

// The newest posting day already stored as "historical", if any.
std::optional<frame::Date> newest_stored_day(sqlkit::Engine& store, const std::string& quoted_table) {
    frame::Frame newest = sq::on_store(store, [&] {
        return sqlkit::read_frame(
            store, "SELECT MAX(\"Date1\") AS max_date FROM " + quoted_table + " WHERE metadata_version = 'historical'");
    });
    if (newest.rows() == 0 || newest.col("max_date").is_null(0)) return std::nullopt;
    return std::get<frame::Timestamp>(newest.at(0, "max_date")).date();
}

// Deletes the newest stored day inside a transaction that stays open until the first chunk.
std::unique_ptr<PendingDayDelete> delete_newest_day(spdlog::logger& log, sqlkit::Engine& store,
                                                    const std::string& quoted_table, const std::string& day) {
    log.info("Deleting existing data for date: {} with metadata_version = 'historical'", day);
    try {
        auto pending = sq::on_store(store, [&] { return std::make_unique<PendingDayDelete>(store); });
        pqxx::result deleted = sq::on_store(store, [&] {
            return sqlkit::exec(
                pending->tx(),
                "DELETE FROM " + quoted_table + " WHERE \"Date1\" = :day AND metadata_version = 'historical'",
                {{"day", day}});
        });
        log.info("Successfully deleted {} records for date {}", deleted.affected_rows(), day);
        log.info("Using deleted date as cutoff date: {}", day);
        return pending;
    } catch (const std::exception& e) {
        log.error("Error deleting data for date {}: {}", day, e.what());
        throw;
    }
}

// Streams the source rows in chunks into the store; the first chunk commits the pending day delete.
// `total` counts the rows stored so far, also when a later chunk fails.
void copy_chunks(spdlog::logger& log, sqlkit::Engine& source, sqlkit::Engine& store, sqlkit::AdvisoryLock& lock,
                 std::unique_ptr<PendingDayDelete>& pending, const std::string& conditions,
                 const sqlkit::Params& params, const std::vector<std::string>& kept, const std::string& table,
                 std::int64_t& total) {
    const frame::Frame count =
        sq::on_source(source, [&] { return sqlkit::read_frame(source, sq::count_query(conditions), params); });
    const std::int64_t estimated_rows = std::int64_t(count.col("row_count").number(0));
    log.info("Estimated {} records to process", estimated_rows);

    progress::ProgressBar bar("Processing chunks", sq::expected_chunks(estimated_rows, CHUNK_SIZE));
    std::int64_t i = 0;
    const auto append = [&](const frame::Frame& chunk) {
        if (pending) {  // the day delete commits with the first chunk
            sq::append_chunk(pending->tx(), chunk, kept, table);
            pending->commit(lock);
            pending.reset();
        } else {
            sq::append_chunk(store, chunk, kept, table);
        }
    };
    sq::on_source(source, [&] {
        sq::for_each_chunk(source, sq::source_query(conditions, "ORDER BY \"SD1\".COPA.BUDAT ASC"), params, CHUNK_SIZE,
                           [&](const frame::Frame& chunk) {
                               const double chunk_start = progress::wall_seconds();
                               sq::on_store(store, [&] { append(chunk); });
                               total += std::int64_t(chunk.rows());
                               bar.update(1);
                               log.info("Chunk {}: Processed and uploaded {} records in {:.2f} seconds", ++i,
                                        chunk.rows(), progress::wall_seconds() - chunk_start);
                           });
    });
    bar.close();
}

// Reads the settings the program requires at start, whether or not it uses them further.
std::string require_settings(const Json& schema) {
    jsonio::at_path(schema, {"Segmentation", "date_column"});
    jsonio::at_path(schema, {"Segmentation", "target_column"});
    const std::string table = db::transactions::table_name(schema);
    jsonio::at_path(schema, {"DBConnectionConfig", "SOURCE_DB_TABLE"});
    jsonio::at_path(schema, {"DBConnectionConfig", "SOURCE_DB_SCHEMA"});
    return table;
}

}  // namespace

void run_ledgerpull(const ConfigFactory& make_config, frame::Timestamp now) {
    auto log = config::log_config::get_logger("ledgerpull");
    log->info("Starting the data sync pipeline.");

    const config::enginehub::DBConfig cfg = make_config();
    const Json& schema = cfg.get_schema();
    const std::string table = require_settings(schema);
    const std::vector<std::string> kept = sq::kept_columns(schema);
    sq::require_date_column(kept);
    const std::string quoted_table = sqlkit::quote_ident(table);

    // Held from the newest-day read to the last chunk, so that freshpull waits meanwhile.
    // Every later chunk's transaction checks it before committing (the store engine is guarded).
    const auto lock = sq::on_store(*cfg.get_engine(), [&] { return sq::lock_store(*cfg.get_engine(), table, *log); });
    log->info("Fetching maximum Date1 from table {}.", table);
    const std::optional<frame::Date> max_date = newest_stored_day(*cfg.get_engine(), quoted_table);
    log->debug("Max date fetched: {}", max_date ? max_date->str() : "None");

    std::string cutoff_date = DEFAULT_CUTOFF_DATE;
    std::unique_ptr<PendingDayDelete> pending;
    if (max_date) {
        cutoff_date = max_date->str();
        pending = delete_newest_day(*log, *cfg.get_engine(), quoted_table, cutoff_date);
    } else {
        log->info("No existing max date found; using default cutoff date: {}.", DEFAULT_CUTOFF_DATE);
    }

    const std::string upper = simulation_cutoff(schema, now);
    log->info("Fetching new data from source where Date1 <= {}.", upper);
    const std::string conditions = "AND \"SD1\".COPA.BUDAT <= :upper_bound\n" + sq::FIXED_FILTERS;
    const sqlkit::Params params{{"lower_bound", cutoff_date}, {"upper_bound", upper}};
    log->info("Starting incremental sync from source where Date1 >= '{}' AND Date1 <= '{}'", cutoff_date, upper);

    const double started = progress::wall_seconds();
    std::int64_t total = 0;
    try {
        copy_chunks(*log, *cfg.get_source_engine(), *cfg.get_engine(), *lock, pending, conditions, params, kept, table,
                    total);
        log->info("Total records processed and uploaded: {}", total);
    } catch (const std::exception& e) {
        log->error("Error during data sync: {}", e.what());
        progress::log_closing(*log, "Data sync pipeline", started, total);
        throw;
    }
    progress::log_closing(*log, "Data sync pipeline", started, total);
}

}  // namespace pipelines::ledgersync
