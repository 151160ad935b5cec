// The ERP sales source query shared by the two synchronisation programs: its select and fixed filters,
// the row-count estimate, the kept columns and the conversion of a chunk of source rows into
// historical rows of the transactions table. It reads the ERP database and appends only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "db/transactions.hpp"
#include "frame/frame.hpp"
#include "jsonio/jsonio.hpp"
#include "sqlkit/sqlkit.hpp"

namespace pipelines::salesquery {

// Label of every row the synchronisation copies.
inline const std::string& METADATA_VERSION = db::transactions::HISTORICAL;
// The kept column that holds a row's posting day.
inline const std::string& DATE_COLUMN = db::transactions::DATE;
// How error texts name the two databases.
inline const std::string STORE_DATABASE = "store";
inline const std::string SOURCE_DATABASE = "ERP source";

// The select list of the 48 output columns, the join chain and the posting-date lower bound, bound as
// the parameter ":lower_bound" (a "%Y-%m-%d" text). Ends with a newline.
extern const std::string SOURCE_SELECT;

// The seven fixed filters, one "AND ..." line each with its reason as a line comment.
extern const std::string FIXED_FILTERS;

// The 48 output column names, in select-list order.
const std::vector<std::string>& output_columns();

// SOURCE_SELECT, then the further conditions (each line beginning with AND), then the ORDER BY clause.
std::string source_query(const std::string& conditions, const std::string& order_by);

// One row, one integer column "row_count": the rows that satisfy the same lower bound and conditions
// over the sales lines joined with the customer master only.
std::string count_query(const std::string& conditions);

// The `name` members of TransactionsTable > columns, in list order; elements that are not objects or
// have no `name` are skipped. A missing section or key is a jsonio::KeyError.
std::vector<std::string> kept_columns(const jsonio::Json& schema);

// The chunk's kept columns (a copy) followed by metadata_version = "historical".
frame::Frame historical_rows(const frame::Frame& chunk, const std::vector<std::string>& kept);

// Converts a chunk and appends it to the named table inside the given transaction; an empty chunk
// appends nothing. Returns the number of rows appended.
std::size_t append_chunk(pqxx::transaction_base& tx, const frame::Frame& chunk, const std::vector<std::string>& kept,
                         const std::string& table);

// Runs a query on the engine through a server-side cursor planned for reading every row, and hands over
// its result chunk_rows rows at a time, in result order. An empty result still gives one chunk, without
// rows, holding its columns.
void for_each_chunk(sqlkit::Engine& source, const std::string& sql, const sqlkit::Params& params,
                    std::size_t chunk_rows, const std::function<void(const frame::Frame&)>& on_chunk);

// Run body; an error that escapes names the store or the ERP source database by host, port and name.
template <class F>
decltype(auto) on_store(sqlkit::Engine& store, F&& body) {
    return sqlkit::with_context(STORE_DATABASE, store.settings(), std::forward<F>(body));
}
template <class F>
decltype(auto) on_source(sqlkit::Engine& source, F&& body) {
    return sqlkit::with_context(SOURCE_DATABASE, source.settings(), std::forward<F>(body));
}

// Fails unless the kept columns hold "Date1", naming TransactionsTable > columns.
void require_date_column(const std::vector<std::string>& kept);

// The lock that both synchronisation programs hold on the store while they clear and copy, so that
// one waits for the other; the wait is logged at info level. Each taking starts a new generation in
// the store's fence table, which waits for a write in flight of the program that held it before.
// Every transaction block of the store engine checks it before committing; a transaction of their
// own checks it with verify(). A program that finds it lost or taken over fails with
// sqlkit::LockLost and writes nothing more; the next run repairs, as after any failed copy.
std::unique_ptr<sqlkit::AdvisoryLock> lock_store(sqlkit::Engine& store, const std::string& table, spdlog::logger& log);
// The lock's key.
std::string lock_key(const std::string& table);

// Chunks needed for an estimated number of rows: the quotient rounded up.
std::int64_t expected_chunks(std::int64_t estimated_rows, std::int64_t chunk_rows);

}  // namespace pipelines::salesquery
