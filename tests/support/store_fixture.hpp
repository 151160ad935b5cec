// Small hand-made stores for the database tests: one fresh transactions table per test suite and the
// one way every test writes its stored rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jsonio/jsonio.hpp"
#include "sqlkit/sqlkit.hpp"
#include "support/pgtest.hpp"

namespace store_fixture {

// One stored line; defaults describe a historical sale of customer C1, group G1 in Riyadh. A car of
// NaN and an empty optional are stored as NULL.
struct Line {
    std::string date;
    double car;
    std::optional<std::string> customer = "C1";
    std::optional<std::string> group = "G1";
    std::string material = "M1";
    std::optional<std::string> office = "Riyadh";
    std::optional<double> kg = std::nullopt;
    std::optional<std::string> label = "historical";  // none: a row without a label
    std::optional<double> price = std::nullopt;
};

inline frame::Value opt(const std::optional<std::string>& v) { return v ? frame::Value(*v) : frame::Value(); }
inline frame::Value opt(const std::optional<double>& v) { return v ? frame::Value(*v) : frame::Value(); }

inline void insert(sqlkit::Engine& engine, const std::vector<Line>& lines) {
    sqlkit::transaction(engine, [&](pqxx::work& tx) {
        for (const Line& l : lines)
            sqlkit::exec(tx,
                         "INSERT INTO transactions (\"Date1\", \"Sales Qty (CAR)\", \"Net Sales Qty (KG)\", "
                         "\"Customer\", \"Customer Name\", \"Material Group\", \"Material\", "
                         "\"Material Description EN\", \"Sales Office Desc. EN\", \"Division Code\", "
                         "\"NetSalesValue FI per CAR\", metadata_version) VALUES (CAST(:d AS date), :car, :kg, :c, "
                         ":cn, :g, :m, :md, :o, 'D1', :p, :label)",
                         {{"d", l.date},
                          {"car", l.car},
                          {"kg", opt(l.kg)},
                          {"c", opt(l.customer)},
                          {"cn", l.customer ? frame::Value("Name of " + *l.customer) : frame::Value()},
                          {"g", opt(l.group)},
                          {"m", l.material},
                          {"md", "About " + l.material},
                          {"o", opt(l.office)},
                          {"p", opt(l.price)},
                          {"label", opt(l.label)}});
    });
}

// A configuration with the keys the demand functions read; `extra` members replace or add.
inline jsonio::Json schema(const std::string& extra = "{}") {
    jsonio::Json s = jsonio::parse_text(R"({
        "TransactionsTable": {"name": "transactions"},
        "SegmentColumn": "Material Group", "SegmentsLimit": null, "WhitelistCustomers": false,
        "LeadTimePerLocation": {"Riyadh": {"Lead Time": 2}, "Qassim": {"Lead Time": 3}},
        "expiry": {"2024": 9.5}, "ApproximateDailyUpdate": false, "MaterialDistributionDuration": 1})",
                                        "test schema");
    const jsonio::Json more = jsonio::parse_text(extra, "extra");
    for (const auto& [k, v] : more.items()) s[k] = v;
    return s;
}

// A fresh store of this process with the given lines.
inline sqlkit::EnginePtr store(const std::string& name, const std::vector<Line>& lines) {
    auto engine = sqlkit::Engine::create(pgtest::fresh_store(name));
    insert(*engine, lines);
    return engine;
}

}  // namespace store_fixture
