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

// The delete of the days that the copy replaces, kept open on one store connection until the first
// chunk is appended with it (or until an empty result commits it alone), so that a failing copy never
// loses those days.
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

// Runs body, statements on the store's progress table; a store without the table, or a role without
// the rights on it, raises an error naming the database (once) and what to do. The first of them, the
// read and the write at the start of a copy, come before anything is deleted.
template <class F>
decltype(auto) on_progress_table(const sqlkit::ConnSettings& where, F&& body) {
    return sqlkit::on_required_table(
        {db::transactions::PROGRESS_TABLE, "that records how far ledgerpull's last copy came", "SELECT, INSERT, UPDATE",
         db::transactions::TABLES_FILE},
        where, body);
}

// The progress table's row of the transactions table, written inside `tx`: the copy has not
// completed and resumes from `resume_day` ("%Y-%m-%d"), or with none, the copy has completed.
void record_progress(pqxx::transaction_base& tx, const sqlkit::ConnSettings& where, const std::string& table,
                     const std::optional<std::string>& resume_day) {
    on_progress_table(where, [&] {
        sqlkit::exec(tx,
                     "INSERT INTO " + sqlkit::quote_ident(db::transactions::PROGRESS_TABLE) +
                         " (table_name, completed, resume_day) VALUES (:table, CAST(:day AS date) IS NULL,"
                         " CAST(:day AS date)) ON CONFLICT (table_name) DO UPDATE SET completed = EXCLUDED.completed,"
                         " resume_day = EXCLUDED.resume_day",
                     {{"table", table}, {"day", resume_day ? frame::Value(*resume_day) : frame::Value()}});
    });
}

// The same in a transaction of its own, which the lock verifies before it commits.
void record_progress(sqlkit::Engine& store, const std::string& table, const std::optional<std::string>& resume_day) {
    sq::on_store(store, [&] {
        sqlkit::transaction(store, [&](pqxx::work& tx) { record_progress(tx, store.settings(), table, resume_day); });
    });
}

// The day that the last copy into the table must be resumed from, when it did not complete.
std::optional<frame::Date> unfinished_copy(sqlkit::Engine& store, const std::string& table) {
    const frame::Frame row = sq::on_store(store, [&] {
        return on_progress_table(store.settings(), [&] {
            return sqlkit::read_frame(store,
                                      "SELECT resume_day FROM " +
                                          sqlkit::quote_ident(db::transactions::PROGRESS_TABLE) +
                                          " WHERE table_name = :table AND NOT completed",
                                      {{"table", table}});
        });
    });
    if (row.rows() == 0) return std::nullopt;
    return std::get<frame::Timestamp>(row.at(0, "resume_day")).date();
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

// The newest posting day among a chunk's rows, if any of them has one.
std::optional<std::string> newest_day(const frame::Frame& chunk) {
    const frame::Column& days = chunk.col(sq::DATE_COLUMN);
    std::optional<frame::Timestamp> newest;
    for (std::size_t r = 0; r < chunk.rows(); ++r)
        if (!days.is_null(r) && (!newest || days.ts(r) > *newest)) newest = days.ts(r);
    if (!newest) return std::nullopt;
    return newest->date().str();
}

// Where the copy starts: the day whose historical rows it replaces (none: nothing is stored, it
// starts at the default cutoff date), and whether it replaces every day from it on, after a copy
// that did not complete, or that day only, the newest stored one.
struct Start {
    std::optional<frame::Date> day;
    bool unfinished = false;
};

Start start_of_copy(spdlog::logger& log, sqlkit::Engine& store, const std::string& table,
                    const std::string& quoted_table) {
    if (const std::optional<frame::Date> resume = unfinished_copy(store, table)) {
        log.warn(
            "The previous copy into table {} did not complete; resuming from {}, where it stopped, and replacing "
            "the historical rows stored from that day on.",
            table, resume->str());
        return {resume, true};
    }
    log.info("Fetching maximum Date1 from table {}.", table);
    const std::optional<frame::Date> max_date = newest_stored_day(store, quoted_table);
    log.debug("Max date fetched: {}", max_date ? max_date->str() : "None");
    return {max_date, false};
}

// Deletes the start's day (and with `unfinished` every later one) inside a transaction that stays
// open until the first chunk.
std::unique_ptr<PendingDayDelete> delete_from_start(spdlog::logger& log, sqlkit::Engine& store,
                                                    const std::string& quoted_table, const std::string& day,
                                                    bool unfinished) {
    const std::string days = unfinished ? "from date " + day + " on" : "for date " + day;
    log.info("Deleting existing data {} with metadata_version = 'historical'", unfinished ? days : "for date: " + day);
    try {
        auto pending = sq::on_store(store, [&] { return std::make_unique<PendingDayDelete>(store); });
        pqxx::result deleted = sq::on_store(store, [&] {
            return sqlkit::exec(pending->tx(),
                                "DELETE FROM " + quoted_table + " WHERE \"Date1\" " + (unfinished ? ">=" : "=") +
                                    " :day AND metadata_version = 'historical'",
                                {{"day", day}});
        });
        log.info("Successfully deleted {} records {}", deleted.affected_rows(), days);
        log.info("Using deleted date as cutoff date: {}", day);
        return pending;
    } catch (const std::exception& e) {
        log.error("Error deleting data {}: {}", days, e.what());
        throw;
    }
}

// Streams the source rows in chunks into the store; the first chunk commits the pending day delete.
// Each chunk's transaction records the newest posting day stored so far (from `cutoff_date` on) as
// the day to resume from. `total` counts the rows stored so far, also when a later chunk fails.
void copy_chunks(spdlog::logger& log, sqlkit::Engine& source, sqlkit::Engine& store, sqlkit::AdvisoryLock& lock,
                 std::unique_ptr<PendingDayDelete>& pending, const std::string& conditions,
                 const sqlkit::Params& params, const std::vector<std::string>& kept, const std::string& table,
                 const std::string& cutoff_date, std::int64_t& total) {
    const frame::Frame count =
        sq::on_source(source, [&] { return sqlkit::read_frame(source, sq::count_query(conditions), params); });
    const std::int64_t estimated_rows = std::int64_t(count.col("row_count").number(0));
    log.info("Estimated {} records to process", estimated_rows);

    progress::ProgressBar bar("Processing chunks", sq::expected_chunks(estimated_rows, CHUNK_SIZE));
    std::int64_t i = 0;
    std::string resume_day = cutoff_date;
    const auto append = [&](const frame::Frame& chunk) {
        resume_day = newest_day(chunk).value_or(resume_day);
        const auto store_chunk = [&](pqxx::transaction_base& tx) {
            sq::append_chunk(tx, chunk, kept, table);
            record_progress(tx, store.settings(), table, resume_day);
        };
        if (pending) {  // the day delete commits with the first chunk
            store_chunk(pending->tx());
            pending->commit(lock);
            pending.reset();
        } else {
            sqlkit::transaction(store, [&](pqxx::work& tx) { store_chunk(tx); });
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

    // Held from the progress read to the last chunk, so that freshpull waits meanwhile.
    // Every later transaction checks it before committing (the store engine is guarded).
    const auto lock = sq::on_store(*cfg.get_engine(), [&] { return sq::lock_store(*cfg.get_engine(), table, *log); });
    const Start start = start_of_copy(*log, *cfg.get_engine(), table, quoted_table);
    const std::string cutoff_date = start.day ? start.day->str() : DEFAULT_CUTOFF_DATE;
    if (!start.day) log->info("No existing max date found; using default cutoff date: {}.", DEFAULT_CUTOFF_DATE);
    // From now until a completed copy says otherwise, the next run resumes from the cutoff date.
    record_progress(*cfg.get_engine(), table, cutoff_date);
    std::unique_ptr<PendingDayDelete> pending;
    if (start.day) pending = delete_from_start(*log, *cfg.get_engine(), quoted_table, cutoff_date, start.unfinished);

    const std::string upper = simulation_cutoff(schema, now);
    log->info("Fetching new data from source where Date1 <= {}.", upper);
    const std::string conditions = "AND \"SD1\".COPA.BUDAT <= :upper_bound\n" + sq::FIXED_FILTERS;
    const sqlkit::Params params{{"lower_bound", cutoff_date}, {"upper_bound", upper}};
    log->info("Starting incremental sync from source where Date1 >= '{}' AND Date1 <= '{}'", cutoff_date, upper);

    const double started = progress::wall_seconds();
    std::int64_t total = 0;
    try {
        copy_chunks(*log, *cfg.get_source_engine(), *cfg.get_engine(), *lock, pending, conditions, params, kept, table,
                    cutoff_date, total);
        record_progress(*cfg.get_engine(), table, std::nullopt);
        log->info("Total records processed and uploaded: {}", total);
    } catch (const std::exception& e) {
        log->error("Error during data sync: {}", e.what());
        progress::log_closing(*log, "Data sync pipeline", started, total);
        throw;
    }
    progress::log_closing(*log, "Data sync pipeline", started, total);
}

}  // namespace pipelines::ledgersync
