// Demand series of every segment of a 5,000,000-row store: time per segment and the share of it
// spent in the store query the series reads (sales and returns in one). Last line: "demand
// own-share F", F the fraction spent outside that query.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>

#include "forecast/demand.hpp"
#include "support/pgtest.hpp"

using Clock = std::chrono::steady_clock;
using frame::Timestamp;

static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Customers C0000..C0999, each with groups G0 and G1; three years of daily lines, one in twenty
// a return; each customer's lines belong to one of four offices.
static void seed(sqlkit::Engine& engine, int segments, int lines_per_segment) {
    sqlkit::exec(engine,
                 "INSERT INTO transactions (\"Date1\", \"Sales Qty (CAR)\", \"Net Sales Qty (KG)\", \"Customer\", "
                 "\"Material Group\", \"Material\", \"Sales Office Desc. EN\", metadata_version) "
                 "SELECT DATE '2022-01-01' + (g * 7 + s) % 1095, "
                 "CASE WHEN g % 20 = 0 THEN -((g + s) % 7 + 1) ELSE (g * 13 + s) % 50 + 1 END, "
                 "((g * 13 + s) % 50 + 1) * 2.5, "
                 "'C' || lpad((s / 2)::text, 4, '0'), 'G' || (s % 2), 'M' || (s % 2) || '-' || (g % 5), "
                 "(ARRAY['Riyadh', 'Jeddah', 'Dammam', 'Qassim'])[1 + (s / 2) % 4], 'historical' "
                 "FROM generate_series(0, CAST(:segments AS int) - 1) s, "
                 "generate_series(0, CAST(:lines AS int) - 1) g",
                 {{"segments", int64_t(segments)}, {"lines", int64_t(lines_per_segment)}});
    sqlkit::exec(engine, "ANALYZE transactions");
}

int main(int argc, char** argv) {
    const int segments = argc > 1 ? std::stoi(argv[1]) : 2000;
    const int lines = argc > 2 ? std::stoi(argv[2]) : 2500;
    auto engine = sqlkit::Engine::create(pgtest::fresh_store("bench_demand"));
    auto schema = jsonio::parse_text(R"({"TransactionsTable": {"name": "transactions"},
        "LeadTimePerLocation": {"Riyadh": {"Lead Time": 2}, "Jeddah": {"Lead Time": 4},
                                "Dammam": {"Lead Time": 3}, "Qassim": {"Lead Time": 3}},
        "expiry": {"2022": 180, "2023": 180, "2024": 150}, "ApproximateDailyUpdate": false})",
                                     "bench");
    auto t0 = Clock::now();
    seed(*engine, segments, lines);
    {
        auto conn = engine->connect();
        pqxx::nontransaction tx(conn.raw());
        tx.exec("VACUUM ANALYZE transactions");
    }
    std::printf("seeded %d rows over %d segments in %.1f s\n", segments * lines, segments, seconds_since(t0));

    auto filter_of = [](int s) {
        return db::queries::FilterDict{{"Customer", fmt::format("C{:04d}", s / 2)},
                                       {"Material Group", fmt::format("G{}", s % 2)}};
    };
    const Timestamp start = Timestamp::ymd(2022, 1, 1);
    const std::string car = "Sales Qty (CAR)";
    // Warm the cache once so that both timed passes see the same state.
    for (int s = 0; s < segments; ++s)
        db::queries::query_segment_sales_and_returns(schema, *engine, filter_of(s), start, std::nullopt, car);

    // Each part runs twice per segment and counts its faster run, so cache order and noise do not
    // favour either side.
    double total = 0, queries = 0;
    size_t periods = 0;
    for (int s = 0; s < segments; ++s) {
        const auto filter = filter_of(s);
        double best_queries = 1e9, best_total = 1e9;
        for (int round = 0; round < 2; ++round) {
            auto q0 = Clock::now();
            db::queries::query_segment_sales_and_returns(schema, *engine, filter, start, std::nullopt, car);
            best_queries = std::min(best_queries, seconds_since(q0));
            auto d0 = Clock::now();
            auto series = forecast::demand::get_historical_demand(schema, *engine, filter, start, std::nullopt, car);
            best_total = std::min(best_total, seconds_since(d0));
            if (round == 0) periods += series.rows();
        }
        queries += best_queries;
        total += best_total;
    }
    // Not clipped: a share below zero means the timed query is not the one the series reads.
    const double own = total > 0 ? (total - queries) / total : 0.0;
    std::printf("get_historical_demand: %.3f ms per segment (%d segments, %zu weekly periods)\n",
                1000 * total / segments, segments, periods);
    std::printf("store query alone:     %.3f ms per segment (%.1f %% of the total)\n", 1000 * queries / segments,
                100 * (1 - own));
    std::printf("demand own-share %.3f\n", own);
}
