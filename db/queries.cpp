#include "db/queries.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace db::queries {

using frame::Frame;
using frame::Timestamp;
using sqlkit::quote_ident;

const std::vector<std::string> FILTER_COLUMNS = {db::transactions::CUSTOMER, db::transactions::MATERIAL_GROUP,
                                                 db::transactions::MATERIAL, db::transactions::OFFICE};

namespace {

namespace tx = db::transactions;
const std::string DATE = quote_ident(tx::DATE);
const std::string& OFFICE = tx::OFFICE;
const std::string& KG = tx::KILOGRAMS;
const std::string& CAR = tx::CARTONS;
const std::string& LINE_PRICE = tx::LINE_PRICE;
using tx::CUSTOMER_COLUMNS;
using tx::DESCRIPTIVE_COLUMNS;
using tx::MATERIAL_COLUMNS;

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::string table_of(const Json& schema) { return quote_ident(tx::table_name(schema)); }

std::string quantity_column(const std::string& target_column) {
    if (target_column != CAR && target_column != KG)
        throw std::invalid_argument("target column must be \"" + CAR + "\" or \"" + KG + "\", got '" + target_column +
                                    "'");
    return quote_ident(target_column);
}

std::string segment_column_of(const Json& schema, const std::optional<std::string>& given) {
    const std::string column =
        given ? *given : jsonio::as_string(jsonio::at(schema, "SegmentColumn"), "'SegmentColumn'");
    if (column != "Material Group" && column != "Material")
        throw std::invalid_argument("segment column must be \"Material Group\" or \"Material\", got '" + column + "'");
    return column;
}

std::string day_text(const Timestamp& t) { return t.date().str(); }

// "<column> is a finite number": in PostgreSQL NaN is greater than every number and the infinities
// pass every sign test, so one such line would turn a segment's sums into NaN or infinity.
std::string finite(const std::string& column) { return "abs(" + column + ") < 'Infinity'"; }
std::string and_finite(const std::string& column) { return " AND " + finite(column); }

// SUM(<term>) with its terms added in ascending order. A sum of floating-point numbers depends on the
// order of its terms, and the server adds rows in whatever order the plan reads them (parallel
// workers, a scan that starts mid-table, a plan chosen after new statistics): so the same rows would
// give sums that differ in their last digits from one run to the next. Sorted, they give the same
// bits every time (and the aggregate is neither split over workers nor hashed).
std::string ordered_sum(const std::string& term) { return "SUM(" + term + " ORDER BY " + term + ")"; }

// " AND <filters> AND <date bounds>" with the values added to params.
std::string conditions(const FilterDict& filter_dict, const std::optional<Timestamp>& start,
                       const std::optional<Timestamp>& end, sqlkit::Params& params) {
    check_filter(filter_dict);
    std::string sql;
    for (size_t k = 0; k < filter_dict.size(); ++k) {
        std::string name = "f";
        name += std::to_string(k);
        sql += " AND " + quote_ident(filter_dict[k].first) + " = :" + name;
        params.push_back({name, filter_dict[k].second});
    }
    if (start) {
        sql += " AND " + DATE + " >= CAST(:start AS date)";
        params.push_back({"start", day_text(*start)});
    }
    if (end) {
        sql += " AND " + DATE + " <= CAST(:end AS date)";
        params.push_back({"end", day_text(*end)});
    }
    return sql;
}

// "FROM <table> WHERE metadata_version = :version AND ..." for one segment.
std::string segment_rows(const Json& schema, const std::string& version, const FilterDict& filter_dict,
                         const std::optional<Timestamp>& start, const std::optional<Timestamp>& end,
                         sqlkit::Params& params) {
    std::string cond = conditions(filter_dict, start, end, params);
    params.push_back({"version", version});
    return " FROM " + table_of(schema) + " WHERE metadata_version = :version" + cond;
}

std::string describe(const FilterDict& filter_dict) {
    std::string text;
    for (const auto& [key, value] : filter_dict) text += (text.empty() ? "" : ", ") + key + "='" + value + "'";
    return "{" + text + "}";
}

std::string column_list(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + quote_ident(n);
    return out;
}

std::string limit_clause(const Json& segments_limit, sqlkit::Params& params) {
    if (!jsonio::truthy(segments_limit)) return "";
    params.push_back({"limit", jsonio::as_int(segments_limit, "'SegmentsLimit'")});
    return " LIMIT CAST(:limit AS bigint)";
}

// The signs of the sales and the return rows that the daily reads take.
const char* const SALES = ">=";
const char* const RETURNS = "<";

// "<qty> <sign> 0 AND <qty> is finite": a row of one kind (SALES or RETURNS) that the daily reads take.
std::string is_kind(const std::string& qty, const char* sign) { return qty + " " + sign + " 0" + and_finite(qty); }

// " AND <qty> <sign> 0" with a finite quantity: the rows of one kind (SALES or RETURNS) that the daily
// reads take; with no sign every row with a finite quantity, a return exactly when it is below 0.
std::string of_kind(const std::string& qty, const char* sign) {
    return sign ? " AND " + is_kind(qty, sign) : and_finite(qty);
}

// Daily rows of sales (sign ">= 0") or returns (sign "< 0"); with no sign both, told apart by the
// column is_return and returns last.
Frame daily_rows(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict, const Timestamp& start,
                 const std::optional<Timestamp>& end, const std::string& target_column, const char* sign) {
    const std::string qty = quantity_column(target_column);
    sqlkit::Params params;
    const std::string from = segment_rows(schema, HISTORICAL, filter_dict, start, end, params);
    const std::string office = quote_ident(OFFICE);
    const std::string kind = sign ? "" : ", " + qty + " < 0 AS is_return";
    const std::string by_kind = sign ? "" : ", is_return";
    return sqlkit::read_frame(engine,
                              "SELECT " + DATE + " AS ds, " + ordered_sum(qty) + " AS y, " + office + kind + from +
                                  of_kind(qty, sign) + " GROUP BY " + DATE + ", " + office + by_kind + " ORDER BY " +
                                  (sign ? "" : "is_return, ") + DATE + ", " + office,
                              params);
}

Frame rows_of_kind(const Frame& both, bool returns) {
    const frame::Column& is_return = both.col("is_return");
    frame::Mask keep(both.rows());
    for (size_t r = 0; r < both.rows(); ++r) keep[r] = (is_return.i()[r] != 0) == returns;
    Frame part = both.filter(keep).drop({"is_return"});
    part.reset_index();
    return part;
}

// The quantity columns whose kinds of rows query_segment_days tells apart.
const std::vector<std::string> QUANTITIES = {CAR, KG};

// ", bool_or(<test>) IS TRUE AS <day_kind_column>" for each quantity and kind of row (is_kind).
std::string day_kinds() {
    std::string out;
    for (const std::string& quantity : QUANTITIES)
        for (const char* sign : {SALES, RETURNS})
            out += ", bool_or(" + is_kind(quote_ident(quantity), sign) + ") IS TRUE AS " +
                   quote_ident(day_kind_column(quantity, sign == RETURNS));
    return out;
}

// The segments' positions per filter values, per set of filter columns (in their order); each
// filter checked.
using Positions = std::map<std::vector<std::string>, std::vector<size_t>>;
std::map<std::vector<std::string>, Positions> by_columns(const std::vector<FilterDict>& segments) {
    std::map<std::vector<std::string>, Positions> shapes;
    for (size_t i = 0; i < segments.size(); ++i) {
        check_filter(segments[i]);
        std::vector<std::string> columns, values;
        for (const auto& [column, value] : segments[i]) columns.push_back(column), values.push_back(value);
        shapes[columns][values].push_back(i);
    }
    return shapes;
}

// "(<columns>, <office>, <date>), ...": one grouping set for each set of filter columns.
std::string grouping_sets(const std::map<std::vector<std::string>, Positions>& shapes) {
    std::set<std::set<std::string>> sets;
    for (const auto& [columns, positions] : shapes) {
        std::set<std::string> set(columns.begin(), columns.end());
        set.insert(OFFICE);
        sets.insert(set);
    }
    std::string out;
    for (const auto& set : sets)
        out += (out.empty() ? "(" : ", (") + column_list({set.begin(), set.end()}) + ", " + DATE + ")";
    return out;
}

// What GROUPING(<grouped>) gives on the rows of the grouping set of `columns`: a bit for each column
// of `grouped` outside the set (and the office), the first column's the highest.
int64_t ungrouped_bits(const std::vector<std::string>& grouped, const std::vector<std::string>& columns) {
    int64_t bits = 0;
    for (const std::string& column : grouped) bits = bits << 1 | (column != OFFICE && !contains(columns, column));
    return bits;
}

// The values of the columns on the row; none when one is null, which no filter matches.
std::optional<std::vector<std::string>> values_at(const Frame& f, size_t r, const std::vector<std::string>& columns) {
    std::vector<std::string> values;
    for (const std::string& column : columns) {
        if (f.col(column).is_null(r)) return std::nullopt;
        values.push_back(f.col(column).text(r));
    }
    return values;
}

// The rows of the grouping sets that belong to the segments, each with the position of its segment
// ("segment"), without the filter columns.
Frame rows_of_segments(const Frame& groups, const std::map<std::vector<std::string>, Positions>& shapes,
                       const std::vector<std::string>& grouped) {
    std::vector<size_t> rows;
    std::vector<int64_t> segment;
    for (const auto& [columns, positions] : shapes) {
        const int64_t bits = ungrouped_bits(grouped, columns);
        for (size_t r = 0; r < groups.rows(); ++r) {
            const auto values = groups.col("ungrouped").i()[r] == bits ? values_at(groups, r, columns) : std::nullopt;
            const auto found = values ? positions.find(*values) : positions.end();
            if (found == positions.end()) continue;
            for (size_t i : found->second) rows.push_back(r), segment.push_back(int64_t(i));
        }
    }
    std::vector<std::string> dropped = {"ungrouped"};
    for (const std::string& column : grouped)
        if (column != OFFICE) dropped.push_back(column);
    Frame out = groups.take(rows).drop(dropped);
    out.set("segment", frame::Column::ints(std::move(segment)));
    out.reset_index();
    return out;
}

Frame segment_list(const Json& schema, sqlkit::Engine& engine, const std::string& group_column,
                   const std::string& segment_column, const Json& segments_limit, const std::string& extra_condition,
                   sqlkit::Params params) {
    const std::string groups = quote_ident(group_column) + ", " + quote_ident(segment_column);
    params.push_back({"version", HISTORICAL});
    const std::string kg = quote_ident(KG);
    std::string sql = "SELECT " + groups + ", " + ordered_sum(kg) + " FILTER (WHERE " + finite(kg) +
                      ") AS total_sales_kg FROM " + table_of(schema) + " WHERE metadata_version = :version" +
                      extra_condition + " GROUP BY " + groups + " ORDER BY total_sales_kg DESC NULLS LAST, " + groups;
    sql += limit_clause(segments_limit, params);
    return sqlkit::read_frame(engine, sql, params);
}

}  // namespace

void check_filter(const FilterDict& filter_dict) {
    for (const auto& [key, value] : filter_dict)
        if (!contains(FILTER_COLUMNS, key))
            throw std::invalid_argument("segment filter key '" + key +
                                        "' is not one of \"Customer\", \"Material Group\", \"Material\", "
                                        "\"Sales Office Desc. EN\"");
}

SqlQuery selection_sql_query_text(const Json& schema, const FilterDict& filter_dict,
                                  const std::optional<Timestamp>& start_date, const std::optional<Timestamp>& end_date,
                                  const std::string& version) {
    SqlQuery q;
    q.sql =
        "SELECT *" + segment_rows(schema, version, filter_dict, start_date, end_date, q.params) + " ORDER BY " + DATE;
    return q;
}

bool check_version(const Json& schema, sqlkit::Engine& engine, const std::string& version) {
    Frame f = sqlkit::read_frame(
        engine, "SELECT EXISTS (SELECT 1 FROM " + table_of(schema) + " WHERE metadata_version = :version) AS found",
        {{"version", version}});
    return f.col("found").i()[0] != 0;
}

static frame::Date first_or_last_date(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                      const char* aggregate) {
    sqlkit::Params params;
    const std::string from = segment_rows(schema, HISTORICAL, filter_dict, std::nullopt, std::nullopt, params);
    Frame f = sqlkit::read_frame(engine, std::string("SELECT ") + aggregate + "(" + DATE + ") AS d" + from, params);
    if (f.col("d").is_null(0)) throw std::runtime_error("no historical rows for the segment " + describe(filter_dict));
    return f.col("d").ts(0).date();
}

frame::Date get_start_date(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict) {
    return first_or_last_date(schema, engine, filter_dict, "MIN");
}

frame::Date get_end_date(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict) {
    return first_or_last_date(schema, engine, filter_dict, "MAX");
}

std::optional<frame::Date> get_latest_date1(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                            const std::string& version) {
    sqlkit::Params params;
    const std::string from = segment_rows(schema, version, filter_dict, std::nullopt, std::nullopt, params);
    Frame f = sqlkit::read_frame(engine, "SELECT MAX(" + DATE + ") AS d" + from, params);
    if (f.col("d").is_null(0)) return std::nullopt;
    return f.col("d").ts(0).date();
}

frame::Frame get_Customer_segments(const Json& schema, sqlkit::Engine& engine, const Json& segments_limit,
                                   const std::optional<std::string>& segment_column,
                                   const std::optional<frame::Frame>& customers_whitelist) {
    const std::string segment = segment_column_of(schema, segment_column);
    std::string condition;
    sqlkit::Params params;
    if (jsonio::truthy(jsonio::at(schema, "WhitelistCustomers"))) {
        if (!customers_whitelist)
            throw std::invalid_argument("WhitelistCustomers is set but no customer whitelist was given");
        if (!customers_whitelist->has("Customer"))
            throw std::invalid_argument("the customer whitelist has no column \"Customer\"");
        const frame::Column& c = customers_whitelist->col("Customer");
        std::vector<std::optional<std::string>> customers;
        for (size_t r = 0; r < customers_whitelist->rows(); ++r)
            if (!c.is_null(r)) customers.push_back(frame::to_text(c.get(r)));
        condition = " AND " + quote_ident("Customer") + " = ANY(CAST(:whitelist AS text[]))";
        params.push_back({"whitelist", sqlkit::array_literal(customers)});
    }
    return segment_list(schema, engine, "Customer", segment, segments_limit, condition, params);
}

frame::Frame get_Location_segments(const Json& schema, sqlkit::Engine& engine, const Json& segments_limit,
                                   const std::optional<std::string>& segment_column) {
    return segment_list(schema, engine, OFFICE, segment_column_of(schema, segment_column), segments_limit, "", {});
}

frame::Frame get_Customer_MaterialGroup_segments(const Json& schema, sqlkit::Engine& engine, const Json& segments_limit,
                                                 const std::optional<frame::Frame>& customers_whitelist) {
    return get_Customer_segments(schema, engine, segments_limit, "Material Group", customers_whitelist);
}

frame::Frame get_Location_MaterialGroup_segments(const Json& schema, sqlkit::Engine& engine,
                                                 const Json& segments_limit) {
    return get_Location_segments(schema, engine, segments_limit, "Material Group");
}

std::optional<std::string> get_sales_office_of_customer(const Json& schema, sqlkit::Engine& engine,
                                                        const std::string& customer) {
    sqlkit::Params params;
    const std::string from =
        segment_rows(schema, HISTORICAL, {{"Customer", customer}}, std::nullopt, std::nullopt, params);
    const std::string office = quote_ident(OFFICE);
    Frame f =
        sqlkit::read_frame(engine,
                           "SELECT " + office + " AS office" + from + " AND " + office + " IS NOT NULL GROUP BY " +
                               office + " ORDER BY COUNT(*) DESC, " + office + " COLLATE \"C\" LIMIT 1",
                           params);
    if (f.rows() == 0) return std::nullopt;
    return f.col("office").text(0);
}

frame::Frame query_segment_sales(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                 const Timestamp& start_date, const std::optional<Timestamp>& end_date,
                                 const std::string& target_column) {
    return daily_rows(schema, engine, filter_dict, start_date, end_date, target_column, SALES);
}

frame::Frame query_segment_returns(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                   const Timestamp& start_date, const std::optional<Timestamp>& end_date,
                                   const std::string& target_column) {
    return daily_rows(schema, engine, filter_dict, start_date, end_date, target_column, RETURNS);
}

std::string day_kind_column(const std::string& quantity, bool returns) {
    return quantity + (returns ? " returns" : " sales");
}

frame::Frame query_segment_days(const Json& schema, sqlkit::Engine& engine, const std::vector<FilterDict>& segments) {
    const auto shapes = by_columns(segments);
    if (shapes.empty()) return Frame();
    std::vector<std::string> grouped = {OFFICE};
    for (const auto& [columns, positions] : shapes)
        for (const std::string& column : columns)
            if (!contains(grouped, column)) grouped.push_back(column);
    const Frame groups = sqlkit::read_frame(
        engine,
        "SELECT GROUPING(" + column_list(grouped) + ") AS ungrouped, " + column_list(grouped) + ", " + DATE +
            " AS day" + day_kinds() + " FROM " + table_of(schema) + " WHERE metadata_version = :version AND " + DATE +
            " IS NOT NULL GROUP BY GROUPING SETS (" + grouping_sets(shapes) + ")",
        {{"version", HISTORICAL}});
    return rows_of_segments(groups, shapes, grouped);
}

std::pair<frame::Frame, frame::Frame> query_segment_sales_and_returns(
    const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict, const Timestamp& start_date,
    const std::optional<Timestamp>& end_date, const std::string& target_column) {
    const Frame both = daily_rows(schema, engine, filter_dict, start_date, end_date, target_column, nullptr);
    return {rows_of_kind(both, false), rows_of_kind(both, true)};
}

frame::Frame query_segment_price(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                 const Timestamp& start_date, const std::optional<Timestamp>& end_date) {
    sqlkit::Params params;
    const std::string from = segment_rows(schema, HISTORICAL, filter_dict, start_date, end_date, params);
    const std::string qty = quote_ident(CAR), price = quote_ident(LINE_PRICE);
    return sqlkit::read_frame(engine,
                              "SELECT " + DATE + " AS ds, " + ordered_sum(price + " * " + qty) + " / " +
                                  ordered_sum(qty) + " AS price_per_car" + from + " AND " + qty + " > 0 AND " + price +
                                  " > 0" + and_finite(qty) + and_finite(price) + " GROUP BY " + DATE + " ORDER BY " +
                                  DATE,
                              params);
}

frame::Frame query_segment_raw(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                               const std::optional<Timestamp>& start_date, const std::optional<Timestamp>& end_date) {
    SqlQuery q = selection_sql_query_text(schema, filter_dict, start_date, end_date);
    return sqlkit::read_frame(engine, q.sql, q.params);
}

double get_sales_in_period(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                           const Timestamp& start, const Timestamp& end, const std::string& target_column) {
    const std::string qty = quantity_column(target_column);
    sqlkit::Params params;
    const std::string from = segment_rows(schema, HISTORICAL, filter_dict, start, end, params);
    Frame f = sqlkit::read_frame(engine,
                                 "SELECT CAST(COALESCE(" + ordered_sum(qty) + ", 0) AS double precision) AS total" +
                                     from + " AND " + qty + " >= 0" + and_finite(qty),
                                 params);
    return f.col("total").number(0);
}

EnrichmentData get_enrichment_data(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                   const Timestamp& start_date, const Timestamp& end_date) {
    sqlkit::Params params;
    const std::string from = segment_rows(schema, HISTORICAL, filter_dict, std::nullopt, std::nullopt, params);
    params.push_back({"wstart", day_text(start_date)});
    params.push_back({"wend", day_text(end_date)});
    Frame newest = sqlkit::read_frame(engine,
                                      "SELECT " + column_list(DESCRIPTIVE_COLUMNS) + from + " ORDER BY (" + DATE +
                                          " BETWEEN CAST(:wstart AS date) AND CAST(:wend AS date)) DESC, " + DATE +
                                          " DESC LIMIT 1",
                                      params);
    const bool has_customer =
        std::any_of(filter_dict.begin(), filter_dict.end(), [](const auto& kv) { return kv.first == "Customer"; });
    EnrichmentData data;
    for (const std::string& column : DESCRIPTIVE_COLUMNS) {
        frame::Value v;
        if (newest.rows() > 0 && (has_customer || !contains(CUSTOMER_COLUMNS, column))) v = newest.at(0, column);
        for (const auto& [key, value] : filter_dict)
            if (key == column) v = value;
        data.push_back({column, v});
    }
    return data;
}

frame::Frame get_material_distribution(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                       const Timestamp& start_date, const Timestamp& end_date,
                                       const std::string& target_column) {
    const std::string qty = quantity_column(target_column);
    sqlkit::Params params;
    const std::string from = segment_rows(schema, HISTORICAL, filter_dict, start_date, end_date, params);
    const std::string material = quote_ident("Material");
    const std::string columns = column_list(MATERIAL_COLUMNS);
    std::string described;
    for (const auto& c : MATERIAL_COLUMNS) described += (described.empty() ? "" : ", ") + ("l." + quote_ident(c));
    const std::string sql = "WITH sold AS (SELECT " + columns + ", " + DATE + " AS day, " + qty + " AS qty" + from +
                            " AND " + qty + " > 0" + and_finite(qty) + " AND " + material +
                            " IS NOT NULL), "
                            "totals AS (SELECT " +
                            material + ", " + ordered_sum("qty") + " AS total FROM sold GROUP BY " + material +
                            "), "
                            "latest AS (SELECT DISTINCT ON (" +
                            material + ") " + columns + " FROM sold ORDER BY " + material +
                            ", day DESC) "
                            "SELECT " +
                            described + ", CAST(t.total / (SELECT " + ordered_sum("total") +
                            " FROM totals) AS double precision) AS y "
                            "FROM totals t JOIN latest l ON l." +
                            material + " = t." + material + " ORDER BY y DESC, l." + material + " COLLATE \"C\"";
    return sqlkit::read_frame(engine, sql, params);
}

}  // namespace db::queries
