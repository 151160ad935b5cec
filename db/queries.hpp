// Every read of the forecast store that the forecasting runs make: segment lists, daily sales,
// returns and prices, stored dates, descriptive data of a segment. It only reads the transactions
// table; values are always bound, identifiers always quoted, and filter keys checked first.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/frame.hpp"
#include "db/transactions.hpp"
#include "jsonio/jsonio.hpp"
#include "sqlkit/sqlkit.hpp"

namespace db::queries {

using Json = jsonio::Json;

// A segment filter: (column, value) pairs in the order the caller built them.
using FilterDict = std::vector<std::pair<std::string, std::string>>;

// The column → value mapping of get_enrichment_data, in column order.
using EnrichmentData = std::vector<std::pair<std::string, frame::Value>>;

// A statement with ":name" placeholders and the values bound to them.
struct SqlQuery {
    std::string sql;
    sqlkit::Params params;
};

// The columns a segment filter may name.
extern const std::vector<std::string> FILTER_COLUMNS;
// The label of the copied sales rows.
using db::transactions::HISTORICAL;

// Throws std::invalid_argument naming the key when a filter names a column outside FILTER_COLUMNS.
void check_filter(const FilterDict& filter_dict);

// The statement selecting every column of the segment's rows under `version` within the dates
// (either bound may be absent; both inclusive), oldest first.
SqlQuery selection_sql_query_text(const Json& schema, const FilterDict& filter_dict,
                                  const std::optional<frame::Timestamp>& start_date = std::nullopt,
                                  const std::optional<frame::Timestamp>& end_date = std::nullopt,
                                  const std::string& version = HISTORICAL);

// Whether any row is stored under the label.
bool check_version(const Json& schema, sqlkit::Engine& engine, const std::string& version);

// First and last day of the segment's historical rows; a segment without rows is an error.
frame::Date get_start_date(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict);
frame::Date get_end_date(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict);

// Latest "Date1" stored under the label for the segment; none when the label holds no such row.
std::optional<frame::Date> get_latest_date1(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                            const std::string& version);

// Segments of the stored history with their total kilograms, largest first: "Customer", the
// segment column and "total_sales_kg". `segments_limit` limits the rows when truthy.
// `segment_column` replaces SegmentColumn when given. With WhitelistCustomers truthy only the
// customers of the whitelist's "Customer" column are kept (the whitelist is then required).
frame::Frame get_Customer_segments(const Json& schema, sqlkit::Engine& engine, const Json& segments_limit,
                                   const std::optional<std::string>& segment_column = std::nullopt,
                                   const std::optional<frame::Frame>& customers_whitelist = std::nullopt);
// The same per sales office: "Sales Office Desc. EN", the segment column and "total_sales_kg".
frame::Frame get_Location_segments(const Json& schema, sqlkit::Engine& engine, const Json& segments_limit,
                                   const std::optional<std::string>& segment_column = std::nullopt);
// The two lists with "Material Group" as the segment column, whatever SegmentColumn says.
frame::Frame get_Customer_MaterialGroup_segments(const Json& schema, sqlkit::Engine& engine, const Json& segments_limit,
                                                 const std::optional<frame::Frame>& customers_whitelist = std::nullopt);
frame::Frame get_Location_MaterialGroup_segments(const Json& schema, sqlkit::Engine& engine,
                                                 const Json& segments_limit);

// The sales office on most of the customer's historical rows (ties: the smallest name); none
// when the customer has no row with an office.
std::optional<std::string> get_sales_office_of_customer(const Json& schema, sqlkit::Engine& engine,
                                                        const std::string& customer);

// Daily rows of the segment's historical sales (quantity >= 0) or returns (quantity < 0) of the
// target column, one row per day and sales office: `ds` (timestamp, 00:00), `y`,
// "Sales Office Desc. EN". `end_date` none leaves the range open.
frame::Frame query_segment_sales(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                 const frame::Timestamp& start_date, const std::optional<frame::Timestamp>& end_date,
                                 const std::string& target_column);
frame::Frame query_segment_returns(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                   const frame::Timestamp& start_date, const std::optional<frame::Timestamp>& end_date,
                                   const std::string& target_column);
// Both of the above from one query: (sales, returns).
std::pair<frame::Frame, frame::Frame> query_segment_sales_and_returns(
    const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict, const frame::Timestamp& start_date,
    const std::optional<frame::Timestamp>& end_date, const std::string& target_column);
// ---- what the reads of a run will take, for every segment at once (its start-up checks) ----

// The column of query_segment_days that tells whether a segment's rows of a day and office hold
// sales (returns: returns) of the quantity column as query_segment_sales (query_segment_returns)
// takes them: "Sales Qty (CAR) sales", "Sales Qty (CAR) returns", ...
std::string day_kind_column(const std::string& quantity, bool returns);

// Per segment ("segment": its position in `segments`), day ("day") and sales office ("Sales Office
// Desc. EN", null for the rows that name none) on which the segment's filter has historical rows: for
// the carton and the kilogram column, whether those rows hold sales and returns (the day_kind_column
// columns; a row with a quantity that is not a finite number holds neither). Rows without a day are
// left out; segments without rows are absent. One statement streams the historical rows once, and
// they are matched with the filters and folded into the segments' days here, in the order of the
// segments and their days.
frame::Frame query_segment_days(const Json& schema, sqlkit::Engine& engine, const std::vector<FilterDict>& segments);

// Daily price per carton: `ds`, `price_per_car` (the carton-weighted mean of the sales lines'
// "NetSalesValue FI per CAR"), oldest first; empty when the segment has no priced sales line. A
// line without a positive price (free goods) is left out, so a day of such lines has no price.
frame::Frame query_segment_price(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                 const frame::Timestamp& start_date, const std::optional<frame::Timestamp>& end_date);
// Every column of the segment's historical rows within the dates, oldest first.
frame::Frame query_segment_raw(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                               const std::optional<frame::Timestamp>& start_date,
                               const std::optional<frame::Timestamp>& end_date);

// Quantity of the target column sold (sales lines) from start to end, both days included; 0 when none.
double get_sales_in_period(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                           const frame::Timestamp& start, const frame::Timestamp& end,
                           const std::string& target_column);

// The descriptive columns of the segment's newest historical row in the window (the newest row at
// all when the window holds none); the filter's own values win, and a segment without a customer
// gets no customer columns (null). Every column is present, null when unknown.
EnrichmentData get_enrichment_data(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                   const frame::Timestamp& start_date, const frame::Timestamp& end_date);

// One row per material of the segment within the window: "Material", its four descriptions and its
// share `y` of the segment's target quantity sold; largest share first. Empty when nothing sold.
frame::Frame get_material_distribution(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                       const frame::Timestamp& start_date, const frame::Timestamp& end_date,
                                       const std::string& target_column = db::transactions::CARTONS);

}  // namespace db::queries
