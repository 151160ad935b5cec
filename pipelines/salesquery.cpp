/*
 * Builds the ERP sales source and count queries from SQL texts compiled into the program, reads
 * the source in chunks through a cursor, turns each chunk into historical rows of the transactions
 * table and appends them, and takes the store lock that the two synchronisation programs share.
 * The query texts lose their opening comment lines once, at static initialisation, and the two
 * query builders then append the caller's conditions. kept_columns gives the column list that
 * require_date_column checks and that historical_rows and append_chunk copy, with the version
 * column added.
 */
#include "pipelines/salesquery.hpp"

#include <algorithm>
#include <stdexcept>

namespace pipelines::salesquery {
namespace {

// The query files, compiled in; their opening comment lines are not part of the query text.
std::string without_header(const std::string& text) {
    // Skips only the comment lines at the very start: each must begin with "--" in its first
    // column, and the first line that does not (a blank one included) ends the header, so later
    // "--" lines stay in the query.
    size_t pos = 0;
    while (text.compare(pos, 2, "--") == 0) pos = text.find('\n', pos) + 1;
    return text.substr(pos);
}

const std::string COUNT_SELECT = without_header(
#include "count_select.sql.inc"
);

// Adds a newline only when the text is non-empty and lacks one, e.g. "AND a = 1" becomes "AND a =
// 1\n"; an empty text stays empty, so no blank line is added.
std::string with_newline(std::string text) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

}  // namespace

const std::string SOURCE_SELECT = without_header(
#include "source_select.sql.inc"
);

const std::string FIXED_FILTERS = without_header(
#include "fixed_filters.sql.inc"
);

const std::vector<std::string>& output_columns() {
    // Built once, on the first call, and returned by reference; each name stands for the
    // select-list column at its position, so the two orders must stay the same.
    static const std::vector<std::string> names{"Year.Month",
                                                "Month",
                                                "Company Name",
                                                "Division Code",
                                                "Division Desc. EN",
                                                "Sales Office Desc. EN",
                                                "Sales Grp Desc. EN",
                                                "Dist. Chnl Code",
                                                "Dist.Channel EN",
                                                "Profit Center",
                                                "Company Code",
                                                "Sales Office",
                                                "Sales Group",
                                                "Customer",
                                                "Payer",
                                                "Payer Name",
                                                "Sales Rep. Code",
                                                "Sales Rep. Name",
                                                "Customer Name",
                                                "Material Group description EN",
                                                "Material Group",
                                                "Material Group description EN2",
                                                "Material",
                                                "Material Description BG",
                                                "Material Description AF",
                                                "Material Description AR",
                                                "Material Description EN",
                                                "Net Sales Value 2",
                                                "Total Sales Revenue",
                                                "Sales Revenue Before Returns",
                                                "Net weight",
                                                "Date1",
                                                "Quarter",
                                                "Year.Quarter",
                                                "Week No",
                                                "Year.Week",
                                                "Sales Revenue (SAR)",
                                                "Net Sales COPA (SAR)",
                                                "NetSalesValue FI per KG",
                                                "NetSalesValue FI per CAR",
                                                "Sales Qty (CAR)",
                                                "Net Sales Qty (KG)",
                                                "Net Sales Qty (PC)",
                                                "Delivered Qty (KG)",
                                                "Circual Price",
                                                "Billing Type",
                                                "Intercompany Billing",
                                                "Delivered Qty (CAR)"};
    return names;
}

// Every condition line ends with a newline, so a trailing comment never swallows the next clause.
std::string source_query(const std::string& conditions, const std::string& order_by) {
    // With no conditions, order_by follows SOURCE_SELECT directly, which ends with its own
    // newline.
    return SOURCE_SELECT + with_newline(conditions) + order_by;
}

std::string count_query(const std::string& conditions) { return COUNT_SELECT + with_newline(conditions); }

std::vector<std::string> kept_columns(const jsonio::Json& schema) {
    const jsonio::Json& columns = jsonio::at_path(schema, {"TransactionsTable", "columns"});
    std::vector<std::string> kept;
    // A columns member that is not an array gives an empty list, which require_date_column would
    // reject for lacking the date column.
    if (!columns.is_array()) return kept;
    for (const auto& element : columns)
        if (element.is_object() && element.contains("name")) kept.push_back(jsonio::as_string(element["name"], "name"));
    return kept;
}

frame::Frame historical_rows(const frame::Frame& chunk, const std::vector<std::string>& kept) {
    frame::Frame rows = chunk.select(kept);
    rows.set(db::transactions::VERSION, frame::Column::constant(METADATA_VERSION, rows.rows()));
    return rows;
}

namespace {
std::vector<std::string> with_version(std::vector<std::string> kept) {
    // Names the kept columns and then the version column that historical_rows adds, as the column
    // list handed to append_frame.
    kept.push_back(db::transactions::VERSION);
    return kept;
}
}  // namespace

std::size_t append_chunk(pqxx::transaction_base& tx, const frame::Frame& chunk, const std::vector<std::string>& kept,
                         const std::string& table) {
    frame::Frame rows = historical_rows(chunk, kept);
    // Returns 0 before append_frame, so nothing is sent to the table; for_each_chunk hands over
    // such a chunk when the result is empty.
    if (rows.rows() == 0) return 0;
    return sqlkit::append_frame(tx, table, rows, with_version(kept));
}

// Because empty_first_chunk is set, the callback runs at least once, and receives the column
// names, even when the query finds no rows.
void for_each_chunk(sqlkit::Engine& source, const std::string& sql, const sqlkit::Params& params,
                    std::size_t chunk_rows, const std::function<void(const frame::Frame&)>& on_chunk) {
    // The whole result is read, so the planner should plan for all rows, not for the first few.
    sqlkit::stream_frames(source, sql, params, chunk_rows, on_chunk,
                          {.empty_first_chunk = true, .cursor_fraction = 1.0});
}

void require_date_column(const std::vector<std::string>& kept) {
    if (std::find(kept.begin(), kept.end(), DATE_COLUMN) == kept.end())
        throw std::runtime_error("TransactionsTable > columns must name \"" + DATE_COLUMN +
                                 "\": the synchronisation finds the newest stored day and matches stored rows by it");
}

// The table name is part of the key, so synchronisations of different tables never wait for each
// other, while both programs writing one table share it.
std::string lock_key(const std::string& table) { return "quorvane sales synchronisation of " + table; }

std::unique_ptr<sqlkit::AdvisoryLock> lock_store(sqlkit::Engine& store, const std::string& table, spdlog::logger& log) {
    auto lock = std::make_unique<sqlkit::AdvisoryLock>(
        store, lock_key(table), sqlkit::FenceTable{db::transactions::FENCE_TABLE, db::transactions::TABLES_FILE},
        [&] { log.info("Waiting for the other synchronisation program to finish with table {}.", table); });
    // The store engine is guarded before the lock is returned, so every transaction block the
    // caller runs on it checks the lock before committing.
    lock->guard(store);
    return lock;
}

std::int64_t expected_chunks(std::int64_t estimated_rows, std::int64_t chunk_rows) {
    // A zero or negative estimate means no chunks; otherwise the quotient rounds up, e.g. 2,500
    // rows at 1,000 per chunk give 2 + 1 = 3 chunks, and exactly 2,000 give 2.
    if (estimated_rows <= 0) return 0;
    return estimated_rows / chunk_rows + (estimated_rows % chunk_rows > 0 ? 1 : 0);
}

}  // namespace pipelines::salesquery
