#include "db/queries.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string_view>
#include <tuple>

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

// The day_kind_column names, one for each quantity and kind of row, quantity by quantity.
std::vector<std::string> kind_columns() {
    std::vector<std::string> names;
    for (const std::string& quantity : QUANTITIES)
        for (bool returns : {false, true}) names.push_back(day_kind_column(quantity, returns));
    return names;
}

// ", (<test>) IS TRUE AS <day_kind_column>" for each quantity and kind of row (is_kind): whether the
// row is one of that kind.
std::string row_kinds() {
    std::string out;
    for (const std::string& quantity : QUANTITIES)
        for (const char* sign : {SALES, RETURNS})
            out += ", (" + is_kind(quote_ident(quantity), sign) + ") IS TRUE AS " +
                   quote_ident(day_kind_column(quantity, sign == RETURNS));
    return out;
}

// The text of a field that is not null.
std::string_view text_of(const pqxx::field& field) { return {field.c_str(), field.size()}; }

// The filter values of a segment, or of a row on the same columns, as one key: each value followed by
// a NUL, which no text value holds.
void add_to_key(std::string& key, std::string_view value) {
    key.append(value);
    key.push_back('\0');
}

// The segments' positions per key of their filter values (add_to_key), per set of filter columns (in
// their order); each filter checked.
using Positions = std::map<std::string, std::vector<size_t>>;
using Shapes = std::map<std::vector<std::string>, Positions>;
Shapes by_columns(const std::vector<FilterDict>& segments) {
    Shapes shapes;
    for (size_t i = 0; i < segments.size(); ++i) {
        check_filter(segments[i]);
        std::vector<std::string> columns;
        std::string key;
        for (const auto& [column, value] : segments[i]) columns.push_back(column), add_to_key(key, value);
        shapes[columns][key].push_back(i);
    }
    return shapes;
}

// The segments of one set of filter columns, with the places of those columns among the fields that
// query_segment_days reads.
struct Shape {
    std::vector<pqxx::row::size_type> fields;
    const Positions* positions;
};

std::vector<Shape> shapes_in(const Shapes& shapes, const std::vector<std::string>& read) {
    std::vector<Shape> out;
    for (const auto& [columns, positions] : shapes) {
        Shape shape{{}, &positions};
        for (const std::string& column : columns)
            shape.fields.push_back(pqxx::row::size_type(std::find(read.begin(), read.end(), column) - read.begin()));
        out.push_back(std::move(shape));
    }
    return out;
}

// The key of the row's values of the shape's columns (add_to_key); false when one is null, which no
// filter matches.
bool row_key(const pqxx::row& row, const Shape& shape, std::string& key) {
    key.clear();
    for (const pqxx::row::size_type field : shape.fields) {
        if (row[field].is_null()) return false;
        add_to_key(key, text_of(row[field]));
    }
    return true;
}

// A segment's day at a sales office: the segment's position, the day, the office's position in
// SegmentDays::offices, and a bit for each kind of row (in the order of kind_columns) that the
// segment's rows of that day and office hold.
struct SegmentDay {
    size_t segment;
    int32_t day;
    size_t office;
    unsigned kinds;
};

// The historical rows that query_segment_days reads at a time.
constexpr size_t DAY_ROWS_PER_CHUNK = 20000;

// The days of the segments as their historical rows are read.
struct SegmentDays {
    std::vector<std::optional<std::string>> offices;  // in the order first read; none for rows naming none
    std::vector<SegmentDay> days;                     // merged (merge_days) up to `merged`, then as read
    size_t merged = 0;
};

// Sorts the days by segment, day and office and merges those of the same segment, day and office into
// one, with the kinds of rows of all.
void merge_days(std::vector<SegmentDay>& days) {
    const auto key = [](const SegmentDay& d) { return std::tie(d.segment, d.day, d.office); };
    std::sort(days.begin(), days.end(), [&](const SegmentDay& a, const SegmentDay& b) { return key(a) < key(b); });
    size_t kept = 0;
    for (const SegmentDay& d : days)
        if (kept > 0 && key(days[kept - 1]) == key(d))
            days[kept - 1].kinds |= d.kinds;
        else
            days[kept++] = d;
    days.resize(kept);
}

// The position of the field's office in `offices` (a store has a few sales offices), added when new.
size_t office_position(const pqxx::field& office, std::vector<std::optional<std::string>>& offices) {
    const auto same = [&](const std::optional<std::string>& o) {
        return office.is_null() ? !o : o && *o == text_of(office);
    };
    const auto found = std::find_if(offices.begin(), offices.end(), same);
    if (found != offices.end()) return size_t(found - offices.begin());
    offices.push_back(office.is_null() ? std::nullopt : std::optional<std::string>(office.c_str()));
    return offices.size() - 1;
}

// Adds historical rows (the filter columns that the shapes read, the office first, then the day at
// `day_field` and the kinds of kind_columns) to the days of the segments whose filters they match. The days are merged whenever
// they have doubled since they last were, so that they take memory for the segments' days and offices
// rather than for the rows.
void add_rows(const pqxx::result& rows, pqxx::row::size_type day_field, const std::vector<Shape>& shapes,
              SegmentDays& found) {
    const size_t kinds = kind_columns().size();
    std::string key;
    for (const pqxx::row& row : rows) {
        unsigned held = 0;
        for (size_t k = 0; k < kinds; ++k)
            held |= unsigned(row[day_field + 1 + pqxx::row::size_type(k)].as<bool>()) << k;
        const int32_t day = frame::Date::parse(row[day_field].c_str()).days;
        const size_t office = office_position(row[0], found.offices);
        for (const Shape& shape : shapes) {
            const Positions& positions = *shape.positions;
            const auto match = row_key(row, shape, key) ? positions.find(key) : positions.end();
            if (match == positions.end()) continue;
            for (size_t i : match->second) found.days.push_back({i, day, office, held});
        }
    }
    if (found.days.size() < 2 * found.merged) return;
    merge_days(found.days);
    found.merged = found.days.size();
}

// The frame of query_segment_days from the days of the segments, in the order of the segments and
// their days.
Frame day_frame(SegmentDays& found) {
    merge_days(found.days);
    std::vector<int64_t> segment;
    std::vector<Timestamp> day;
    std::vector<std::string> office;
    std::vector<uint8_t> no_office;
    const std::vector<std::string> kinds = kind_columns();
    std::vector<std::vector<bool>> held(kinds.size());
    for (const SegmentDay& d : found.days) {
        segment.push_back(int64_t(d.segment));
        day.push_back(Timestamp::from_date(frame::Date{d.day}));
        office.push_back(found.offices[d.office].value_or(""));
        no_office.push_back(!found.offices[d.office]);
        for (size_t k = 0; k < kinds.size(); ++k) held[k].push_back(d.kinds >> k & 1);
    }
    frame::Column offices = frame::Column::texts(std::move(office));
    offices.na() = std::move(no_office);
    Frame out;
    out.set(OFFICE, std::move(offices));
    out.set("day", frame::Column::timestamps(std::move(day)));
    for (size_t k = 0; k < kinds.size(); ++k) out.set(kinds[k], frame::Column::bools(std::move(held[k])));
    out.set("segment", frame::Column::ints(std::move(segment)));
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
    const Shapes shapes = by_columns(segments);
    if (shapes.empty()) return Frame();
    std::vector<std::string> read = {OFFICE};
    for (const auto& [columns, positions] : shapes)
        for (const std::string& column : columns)
            if (!contains(read, column)) read.push_back(column);
    const std::vector<Shape> matched = shapes_in(shapes, read);
    const auto day_field = pqxx::row::size_type(read.size());
    SegmentDays found;
    sqlkit::stream_results(engine,
                           "SELECT " + column_list(read) + ", " + DATE + row_kinds() + " FROM " + table_of(schema) +
                               " WHERE metadata_version = :version AND " + DATE + " IS NOT NULL",
                           {{"version", HISTORICAL}}, DAY_ROWS_PER_CHUNK,
                           [&](const pqxx::result& rows) { add_rows(rows, day_field, matched, found); },
                           {.cursor_fraction = 1.0});
    return day_frame(found);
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
