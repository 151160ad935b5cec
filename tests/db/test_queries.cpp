/*
 * Tests the segment queries against PostgreSQL stores built by store_fixture from lines of sales
 * data. A shared store holds lines of two customers, returns as negative quantities, lines under
 * other labels, and a customer name and a label made of quotes and SQL, which must be read back as
 * plain text. The tests cover the refusal of unknown filter keys before any statement, first and
 * last dates, daily sales and returns, the combined query against its two parts, segment lists,
 * enrichment fields, results under four threads, the per-segment day table, and sums that stay the
 * same bit for bit whatever order the rows are stored in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "db/queries.hpp"
#include "support/store_fixture.hpp"

using namespace db::queries;
using frame::Frame;
using frame::Timestamp;
using store_fixture::Line;

namespace {

// Quotes and SQL text, used both as a customer name and as a label; they must come back as stored
// text and leave the transactions table in place.
const std::string HOSTILE = "O'Brien\"; DROP TABLE transactions; --";

// One fixture line: day, cartons, customer, sales office, kilograms and a label that is historical
// unless given.
Line line(std::string date, double car, std::string customer, std::optional<std::string> office, double kg,
          std::string label = "historical") {
    Line l{std::move(date), car, std::move(customer)};
    l.office = std::move(office);
    l.kg = kg;
    l.label = std::move(label);
    return l;
}

}  // namespace

class Queries : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // C1 has historical lines on 2 and 5 January and a return on 4 January, stored out of date
        // order; its April and June lines carry other labels.
        engine_ = store_fixture::store(
            "queries", {line("2024-01-02", 10, "C1", "Riyadh", 100), line("2024-01-05", 4, "C1", "Jeddah", 40),
                        line("2024-01-04", -2, "C1", "Riyadh", -20), line("2024-02-01", 3, "C2", "Riyadh", 300),
                        line("2024-03-01", 1, HOSTILE, "Riyadh", 1), line("2024-04-05", 9, "C1", "Riyadh", 90, HOSTILE),
                        line("2024-06-07", 9, "C1", "Riyadh", 90, "Weekly_Running_Customer_MaterialGroup")});
    }
    // Built once and shared by every test of the suite.
    static inline sqlkit::EnginePtr engine_;
    const Json schema = store_fixture::schema();
    // The filter of C1, which matches its three historical January lines.
    const FilterDict c1 = {{"Customer", "C1"}, {"Material Group", "G1"}};
};

TEST_F(Queries, QuotesAndSqlInValuesAndLabelsAreReadAsText) {
    // The hostile label finds only the April line stored under it.
    EXPECT_EQ(get_latest_date1(schema, *engine_, {{"Customer", "C1"}}, HOSTILE), frame::Date::parse("2024-04-05"));
    // The hostile customer's only line is on 1 March.
    EXPECT_EQ(get_start_date(schema, *engine_, {{"Customer", HOSTILE}}), frame::Date::parse("2024-03-01"));
    EXPECT_TRUE(check_version(schema, *engine_, HOSTILE));
    EXPECT_EQ(get_Customer_segments(schema, *engine_, nullptr).rows(), 3u);  // the table is still there
}

TEST_F(Queries, UnknownFilterKeyIsRefusedBeforeAnySql) {
    // An engine that cannot connect: only a check made before any statement can answer.
    auto nowhere = sqlkit::Engine::create({"u", "p", "127.0.0.1", "1", "none"});
    // The second key is no known column and is refused, whatever SQL it spells.
    const FilterDict bad = {{"Customer", "C1"}, {"Customer\" OR 1=1 --", "x"}};
    EXPECT_THROW(get_start_date(schema, *nowhere, bad), std::invalid_argument);
    EXPECT_THROW(
        query_segment_sales(schema, *nowhere, bad, Timestamp::ymd(2024, 1, 1), std::nullopt, "Sales Qty (CAR)"),
        std::invalid_argument);
    try {
        get_latest_date1(schema, *nowhere, {{"Payer", "P"}}, "historical");
        FAIL();
    } catch (const std::invalid_argument& e) {
        // The message names the refused key in quotes.
        EXPECT_NE(std::string(e.what()).find("'Payer'"), std::string::npos);
    }
}

TEST_F(Queries, DatesAndSalesOfASegment) {
    // The earliest historical day, though 4 January was stored after 5 January.
    EXPECT_EQ(get_start_date(schema, *engine_, c1), frame::Date::parse("2024-01-02"));
    EXPECT_EQ(get_end_date(schema, *engine_, c1), frame::Date::parse("2024-01-05"));  // other labels not counted
    EXPECT_EQ(get_latest_date1(schema, *engine_, c1, "Weekly_Running_Customer_MaterialGroup"),
              frame::Date::parse("2024-06-07"));
    // No line under that label gives no date instead of an error.
    EXPECT_EQ(get_latest_date1(schema, *engine_, c1, "Daily_Frozen_Customer_MaterialGroup"), std::nullopt);
    // A filter that matches no line throws.
    EXPECT_THROW(get_start_date(schema, *engine_, {{"Customer", "nobody"}}), std::runtime_error);
    // Only sales count: 100 + 40 kg, while the 4 January return of -20 kg is left out.
    EXPECT_DOUBLE_EQ(get_sales_in_period(schema, *engine_, c1, Timestamp::ymd(2024, 1, 2), Timestamp::ymd(2024, 1, 5),
                                         "Net Sales Qty (KG)"),
                     140);
    // The only line from 3 to 4 January is the carton return, so the sum is 0.
    EXPECT_DOUBLE_EQ(get_sales_in_period(schema, *engine_, c1, Timestamp::ymd(2024, 1, 3), Timestamp::ymd(2024, 1, 4),
                                         "Sales Qty (CAR)"),
                     0);

    Frame sales =
        query_segment_sales(schema, *engine_, c1, Timestamp::ymd(2024, 1, 1), std::nullopt, "Sales Qty (CAR)");
    EXPECT_EQ(sales.names(), (std::vector<std::string>{"ds", "y", "Sales Office Desc. EN"}));
    // Sales rows only, by day: 10 then 4 cartons; the return belongs to the returns query.
    EXPECT_EQ(sales.col("y").to_doubles(), (std::vector<double>{10, 4}));
    EXPECT_EQ(sales.col("ds").ts(1), Timestamp::ymd(2024, 1, 5));
    Frame returns = query_segment_returns(schema, *engine_, c1, Timestamp::ymd(2024, 1, 1), Timestamp::ymd(2024, 1, 5),
                                          "Sales Qty (CAR)");
    EXPECT_EQ(returns.col("y").to_doubles(), (std::vector<double>{-2}));
    EXPECT_EQ(query_segment_sales(schema, *engine_, c1, Timestamp::ymd(2024, 1, 3), Timestamp::ymd(2024, 1, 4),
                                  "Sales Qty (CAR)")
                  .names()
                  .size(),
              3u);  // empty, with its columns
    // Payer is no quantity column and is refused.
    EXPECT_THROW(query_segment_sales(schema, *engine_, c1, Timestamp::ymd(2024, 1, 1), std::nullopt, "Payer"),
                 std::invalid_argument);
}

// The one query for sales and returns gives each part exactly as its own query does: columns, types,
// order and values, for both quantities and open, closed and empty ranges.
TEST_F(Queries, SalesAndReturnsInOneQueryEqualTheirOwnQueries) {
    // Flattens a frame to its names, then per column its type code and each cell as text, so
    // columns, types, order and values are all compared.
    const auto cells = [](const Frame& f) {
        std::vector<std::string> out = f.names();
        for (const auto& name : f.names()) {
            out.push_back(std::to_string(int(f.col(name).type())));
            for (size_t r = 0; r < f.rows(); ++r)
                out.push_back(f.col(name).is_null(r) ? "null" : frame::to_text(f.col(name).get(r)));
        }
        return out;
    };
    const std::optional<Timestamp> open;
    const std::vector<std::tuple<Timestamp, std::optional<Timestamp>, std::string>> cases = {
        {Timestamp::ymd(2024, 1, 1), open, "Sales Qty (CAR)"},
        {Timestamp::ymd(2024, 1, 1), open, "Net Sales Qty (KG)"},
        {Timestamp::ymd(2024, 1, 3), Timestamp::ymd(2024, 1, 4), "Sales Qty (CAR)"},  // returns only
        {Timestamp::ymd(2024, 1, 6), Timestamp::ymd(2024, 1, 9), "Sales Qty (CAR)"},  // nothing
    };
    for (const auto& [start, end, quantity] : cases) {
        const auto [sales, returns] = query_segment_sales_and_returns(schema, *engine_, c1, start, end, quantity);
        EXPECT_EQ(cells(sales), cells(query_segment_sales(schema, *engine_, c1, start, end, quantity))) << quantity;
        EXPECT_EQ(cells(returns), cells(query_segment_returns(schema, *engine_, c1, start, end, quantity))) << quantity;
    }
}

TEST_F(Queries, SegmentListsLargestFirstWithLimitAndWhitelist) {
    // Customers by total kilograms, largest first: C2 300, C1 100 + 40 - 20 = 120 with its return,
    // the hostile customer 1; the lines under other labels add nothing.
    Frame customers = get_Customer_segments(schema, *engine_, nullptr);
    EXPECT_EQ(customers.names(), (std::vector<std::string>{"Customer", "Material Group", "total_sales_kg"}));
    EXPECT_EQ(customers.col("Customer").s(), (std::vector<std::string>{"C2", "C1", HOSTILE}));
    EXPECT_EQ(customers.col("total_sales_kg").to_doubles(), (std::vector<double>{300, 120, 1}));
    // A limit of 1 keeps only the largest.
    EXPECT_EQ(get_Customer_segments(schema, *engine_, 1).rows(), 1u);

    auto whitelisted = store_fixture::schema(R"({"WhitelistCustomers": true})");
    Frame whitelist = frame::make_frame({{"Customer", frame::Column::texts({"C1", HOSTILE})}});
    // With WhitelistCustomers set, the list comes from the given whitelist, in its order.
    EXPECT_EQ(get_Customer_segments(whitelisted, *engine_, nullptr, std::nullopt, whitelist).col("Customer").s(),
              (std::vector<std::string>{"C1", HOSTILE}));
    // Once the schema asks for a whitelist, a call without one is refused.
    EXPECT_THROW(get_Customer_segments(whitelisted, *engine_, nullptr), std::invalid_argument);

    Frame offices = get_Location_segments(schema, *engine_, nullptr);
    // Riyadh, with 100 - 20 + 300 + 1 = 381 kg, comes before Jeddah's 40.
    EXPECT_EQ(offices.col("Sales Office Desc. EN").s(), (std::vector<std::string>{"Riyadh", "Jeddah"}));
    EXPECT_EQ(get_Location_MaterialGroup_segments(schema, *engine_, 1).rows(), 1u);
    // C1's office is Riyadh; an unknown customer gives none.
    EXPECT_EQ(get_sales_office_of_customer(schema, *engine_, "C1"), "Riyadh");
    EXPECT_EQ(get_sales_office_of_customer(schema, *engine_, "nobody"), std::nullopt);
}

TEST_F(Queries, EnrichmentDataOfCustomerAndLocationSegments) {
    EnrichmentData customer =
        get_enrichment_data(schema, *engine_, c1, Timestamp::ymd(2024, 1, 1), Timestamp::ymd(2024, 1, 31));
    // A copy keyed by name for lookups; the list itself keeps the field order checked below.
    std::map<std::string, frame::Value> by_name(customer.begin(), customer.end());
    EXPECT_EQ(by_name.at("Customer Name"), frame::Value(std::string("Name of C1")));
    EXPECT_EQ(by_name.at("Sales Office Desc. EN"), frame::Value(std::string("Jeddah")));  // newest line in the window
    EXPECT_EQ(customer.front().first, "Division Code");

    EnrichmentData office =
        get_enrichment_data(schema, *engine_, {{"Sales Office Desc. EN", "Riyadh"}, {"Material Group", "G1"}},
                            Timestamp::ymd(2024, 1, 1), Timestamp::ymd(2024, 12, 31));
    std::map<std::string, frame::Value> office_values(office.begin(), office.end());
    // An office segment has no single customer, so that field is null.
    EXPECT_TRUE(frame::is_null(office_values.at("Customer")));
    EXPECT_EQ(office_values.at("Material"), frame::Value(std::string("M1")));
    // Both kinds of segment give the same number of fields.
    EXPECT_EQ(office.size(), customer.size());
}

TEST_F(Queries, FourThreadsGiveTheSameResultsAsOne) {
    // A pooled engine on the shared store's settings, used by all threads at once.
    auto pooled = sqlkit::Engine::create(engine_->settings(), {4, 0, 30, std::nullopt, false});
    auto run = [&] {
        std::string out;
        for (int k = 0; k < 20; ++k) {
            Frame s =
                query_segment_sales(schema, *pooled, c1, Timestamp::ymd(2024, 1, 1), std::nullopt, "Sales Qty (CAR)");
            out += std::to_string(s.rows()) + ":" + std::to_string(s.col("y").number(0)) + ";";
            out += get_latest_date1(schema, *pooled, c1, HOSTILE).value_or(frame::Date{}).str();
            out += std::to_string(get_sales_in_period(schema, *pooled, c1, Timestamp::ymd(2024, 1, 1),
                                                      Timestamp::ymd(2024, 12, 31), "Sales Qty (CAR)"));
            out += std::to_string(
                get_enrichment_data(schema, *pooled, c1, Timestamp::ymd(2024, 1, 1), Timestamp::ymd(2024, 1, 31))
                    .size());
        }
        return out;
    };
    // The results of one thread alone are the reference for each of the four.
    const std::string alone = run();
    std::vector<std::future<std::string>> threads;
    for (int t = 0; t < 4; ++t) threads.push_back(std::async(std::launch::async, run));
    for (auto& t : threads) EXPECT_EQ(t.get(), alone);
}

namespace {

// The rows of a frame of query_segment_days, sorted: "<segment> <day> <office, - for none>: <carton
// sales> <carton returns> <kg sales> <kg returns>".
std::vector<std::string> segment_day_lines(const Frame& days) {
    std::vector<std::string> lines;
    const frame::Column& office = days.col("Sales Office Desc. EN");
    for (size_t r = 0; r < days.rows(); ++r) {
        std::string line = std::to_string(days.col("segment").i()[r]) + " " + days.col("day").ts(r).date().str() + " " +
                           (office.is_null(r) ? "-" : office.text(r)) + ":";
        for (const std::string quantity : {"Sales Qty (CAR)", "Net Sales Qty (KG)"})
            for (bool returns : {false, true})
                line += " " + std::to_string(days.col(day_kind_column(quantity, returns)).i()[r]);
        lines.push_back(line);
    }
    // Sorted, so the comparison ignores the order in which rows come out.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// For rows inserted directly, such as a row without a day or with non-finite quantities.
const std::string INSERT_ROWS =
    "INSERT INTO transactions (\"Date1\", \"Sales Qty (CAR)\", \"Net Sales Qty (KG)\", \"Customer\", "
    "\"Material Group\", \"Sales Office Desc. EN\", metadata_version) ";

}  // namespace

// The days of every segment at once, from one read of the historical rows: per segment, day and sales
// office (none when the rows name none), which kinds of rows they hold. The first and the last day of
// the sales are read; rows without a day or of other labels add nothing, and a quantity that is not a
// finite number holds neither kind; a row counts for every segment whose filter it matches, whatever
// its filter columns.
TEST(SegmentDaysQueries, EverySegmentsDaysPerOfficeFromOneRead) {
    const std::string forecast = "Weekly_Running_Customer_MaterialGroup";
    const auto engine = store_fixture::store(
        "segment_days",
        {line("2024-01-02", 10, "C1", "Riyadh", 100),  // the first day of the sales
         line("2024-01-02", -2, "C1", "Riyadh", 0),    // a carton return, 0 kg sold
         line("2024-01-03", 1, "C1", std::nullopt, -1), line("2024-01-03", -5, "C1", "Riyadh", -50, forecast),
         line("2024-02-29", 3, "C2", "Riyadh", 30),  // the last day of the sales
         line("2024-03-01", 1, "C1", "Riyadh", 1, forecast)});
    // A row with no day, which adds nothing, and one with NaN and Infinity as quantities, which
    // gives its day and office with neither kind.
    sqlkit::exec(*engine, INSERT_ROWS +
                              "VALUES (NULL, 7, 7, 'C1', 'G1', 'Riyadh', 'historical'), "
                              "('2024-01-03', 'NaN', 'Infinity', 'C1', 'G1', 'Jeddah', 'historical')");
    // Segment 1 filters by office, so it also takes C2's Riyadh line; segment 2 repeats segment 0
    // and gets its days again; segment 3 matches nothing and has no lines.
    const std::vector<FilterDict> segments = {{{"Customer", "C1"}, {"Material Group", "G1"}},
                                              {{"Material Group", "G1"}, {"Sales Office Desc. EN", "Riyadh"}},
                                              {{"Customer", "C1"}, {"Material Group", "G1"}},  // the same filter again
                                              {{"Customer", "nobody"}, {"Material Group", "G1"}}};
    // For segment 0 on 2 January, 10 and -2 cartons give both carton kinds, while 100 and 0 kg
    // give kilogram sales only, since zero counts as a sale.
    EXPECT_EQ(segment_day_lines(query_segment_days(store_fixture::schema(), *engine, segments)),
              (std::vector<std::string>{"0 2024-01-02 Riyadh: 1 1 1 0", "0 2024-01-03 -: 1 0 0 1",
                                        "0 2024-01-03 Jeddah: 0 0 0 0", "1 2024-01-02 Riyadh: 1 1 1 0",
                                        "1 2024-02-29 Riyadh: 1 0 1 0", "2 2024-01-02 Riyadh: 1 1 1 0",
                                        "2 2024-01-03 -: 1 0 0 1", "2 2024-01-03 Jeddah: 0 0 0 0"}));
}

// Rows enough for several chunks of the stream, each day and office of a segment in all of them: the
// days come out as a grouping of the rows gives them.
TEST(SegmentDaysQueries, RowsOverManyChunksGiveTheDaysOfAGrouping) {
    const auto engine = store_fixture::store("segment_days_many", {});
    // 45000 rows over 101 days, 53 customers and three office values; cartons run from -2 to 4 and
    // kilograms from -1 to 3, so both kinds occur.
    sqlkit::exec(*engine, INSERT_ROWS +
                              "SELECT DATE '2024-01-01' + n % 101, n % 7 - 2, n % 5 - 1, 'C' || n % 53, 'G1', "
                              "(ARRAY['Riyadh', 'Jeddah', NULL])[1 + n % 3], 'historical' "
                              "FROM generate_series(1, 45000) AS n");
    std::vector<FilterDict> segments;
    for (int c = 0; c < 53; ++c) segments.push_back({{"Customer", "C" + std::to_string(c)}, {"Material Group", "G1"}});
    // The reference: the same kinds from a plain grouping, with the customer's number as the
    // segment, which equals its index in segments.
    const Frame grouped =
        sqlkit::read_frame(*engine,
                           "SELECT \"Sales Office Desc. EN\", \"Date1\" AS day, "
                           "bool_or(\"Sales Qty (CAR)\" >= 0) AS \"Sales Qty (CAR) sales\", "
                           "bool_or(\"Sales Qty (CAR)\" < 0) AS \"Sales Qty (CAR) returns\", "
                           "bool_or(\"Net Sales Qty (KG)\" >= 0) AS \"Net Sales Qty (KG) sales\", "
                           "bool_or(\"Net Sales Qty (KG)\" < 0) AS \"Net Sales Qty (KG) returns\", "
                           "CAST(substr(\"Customer\", 2) AS bigint) AS segment FROM transactions GROUP BY 1, 2, 7");
    // 53, 101 and 3 share no factor, so the residues of n repeat every 53 × 101 × 3 = 16059 rows,
    // and 45000 rows reach every combination.
    EXPECT_EQ(grouped.rows(), 53u * 101 * 3);
    EXPECT_EQ(segment_day_lines(query_segment_days(store_fixture::schema(), *engine, segments)),
              segment_day_lines(grouped));
}

// A floating-point sum depends on the order of its terms. The same lines stored in the opposite
// order, so that every plan reads them the other way round, give every sum and share bit for bit
// (sales and returns whose tenths add up differently in the two orders).
TEST(QuerySums, TheSameLinesStoredInTheOppositeOrderGiveTheSameBits) {
    std::vector<Line> lines;
    // Among the M1 lines of 2 January, (0.1 + 0.2) + 0.3 gives 0.6000000000000001 and (0.3 + 0.2)
    // + 0.1 gives 0.6, so a sum that follows storage order would differ.
    const std::vector<std::tuple<const char*, double, const char*, double>> cells = {
        {"2024-01-02", 0.1, "M1", 1.0},  {"2024-01-02", 0.2, "M1", 2.0},  {"2024-01-02", 0.3, "M1", 3.0},
        {"2024-01-02", 0.3, "M2", 1.5},  {"2024-02-02", -0.1, "M1", 1.0}, {"2024-02-02", -0.2, "M1", 2.0},
        {"2024-02-02", -0.3, "M1", 3.0},
    };
    for (const auto& [date, tenths, material, price] : cells) {
        // The tenths serve as both the cartons and the kilograms of each line.
        Line l = line(date, tenths, "C1", "Riyadh", tenths);
        l.material = material;
        l.price = price;
        lines.push_back(l);
    }
    const std::vector<Line> reversed(lines.rbegin(), lines.rend());
    const auto forward_store = store_fixture::store("sums_forward", lines);
    const auto reversed_store = store_fixture::store("sums_reversed", reversed);

    const Json schema = store_fixture::schema();
    const FilterDict c1 = {{"Customer", "C1"}, {"Material Group", "G1"}};
    const Timestamp from = Timestamp::ymd(2024, 1, 1), to = Timestamp::ymd(2024, 3, 1);
    const std::string kg = "Net Sales Qty (KG)";
    // Floats are written as the shortest text that reads back to the same double, so any
    // difference in bits shows.
    const auto exact = [](const Frame& f) {
        std::string out;
        for (const auto& name : f.names()) {
            out += name + ":";
            const frame::Column& c = f.col(name);
            for (size_t r = 0; r < f.rows(); ++r)
                out +=
                    (c.type() == frame::DType::Float64 ? fmt::format("{}", c.f()[r]) : frame::to_text(c.get(r))) + " ";
        }
        return out;
    };
    const std::vector<std::pair<const char*, std::function<std::string(sqlkit::Engine&)>>> sums = {
        {"daily sales and returns",
         [&](sqlkit::Engine& e) {
             const auto [sales, returns] = query_segment_sales_and_returns(schema, e, c1, from, to, kg);
             return exact(sales) + exact(returns);
         }},
        {"daily sales", [&](sqlkit::Engine& e) { return exact(query_segment_sales(schema, e, c1, from, to, kg)); }},
        {"daily returns", [&](sqlkit::Engine& e) { return exact(query_segment_returns(schema, e, c1, from, to, kg)); }},
        {"customer segments", [&](sqlkit::Engine& e) { return exact(get_Customer_segments(schema, e, nullptr)); }},
        {"office segments", [&](sqlkit::Engine& e) { return exact(get_Location_segments(schema, e, nullptr)); }},
        {"price", [&](sqlkit::Engine& e) { return exact(query_segment_price(schema, e, c1, from, to)); }},
        {"sales in a period",
         [&](sqlkit::Engine& e) { return fmt::format("{}", get_sales_in_period(schema, e, c1, from, to, kg)); }},
        {"material shares",
         [&](sqlkit::Engine& e) {
             return exact(get_material_distribution(schema, e, c1, from, to, "Sales Qty (CAR)"));
         }},
    };
    // Each sum must give the same text from both stores.
    for (const auto& [what, sum] : sums) EXPECT_EQ(sum(*reversed_store), sum(*forward_store)) << what;
}
