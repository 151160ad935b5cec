// A small store for the daily run: customer C1 selling two materials of group G1 in Riyadh from
// 2024-01-01 to 2024-03-12 (never on Sundays, nothing in the week to Friday 2024-02-09), a scripted
// model whose weekly forecasts are 100, 110, 120, ..., and reads of the stored daily labels.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Models/registry.hpp"
#include "support/store_fixture.hpp"
#include "pipelines/dailyrun.hpp"
#include "support/logcapture.hpp"
#include "support/pgtest.hpp"

namespace dailytest {

using jsonio::Json;
using store_fixture::Line;
namespace dr = pipelines::dailyrun;

// Forecasts 100, 110, 120, ... for the periods asked; fails once, or every time, when told to.
class ScriptedModel : public Models::base::ModelAdapter {
  public:
    std::string name() const override { return "scripted"; }
    bool supports_params() const override { return false; }
    Models::base::ForecastResult fit_and_forecast(const Models::base::ForecastArgs& args) const override {
        if (fail_next.exchange(false) || fail_always) throw std::runtime_error("scripted model failure");
        const int n = args.horizon.get<int>();
        std::vector<double> y;
        for (int k = 0; k < n; ++k) y.push_back(100 + 10 * k);
        return {frame::make_frame({{"y", frame::Column::floats(y)}}), Json::object()};
    }
    static inline std::atomic<bool> fail_next{false};
    static inline std::atomic<bool> fail_always{false};
};

// Like ScriptedModel, with hyper-parameters: returns {"fitted": n} for its n-th fit and keeps the
// parameters it was handed.
class TunedModel : public ScriptedModel {
  public:
    std::string name() const override { return "tuned"; }
    bool supports_params() const override { return true; }
    Models::base::ForecastResult fit_and_forecast(const Models::base::ForecastArgs& args) const override {
        const std::lock_guard lock(mutex);
        handed.push_back(args.params);
        auto result = ScriptedModel::fit_and_forecast(args);
        result.second = Json{{"fitted", int(handed.size())}};
        return result;
    }
    static inline std::mutex mutex;
    static inline std::vector<Json> handed;
};

inline void register_scripted_model() {
    static const bool done = [] {
        Models::registry::register_adapter("tuned", std::make_shared<const TunedModel>());
        Models::registry::register_adapter("scripted", std::make_shared<const ScriptedModel>());
        return true;
    }();
    (void)done;
}

// The sales lines of one customer of group G1 in an office from 2024-01-01 to 2024-03-12.
inline std::vector<Line> sales_of(const std::string& customer, const std::string& office = "Riyadh") {
    std::vector<Line> lines;
    const frame::Date first = frame::Date::parse("2024-01-01"), last = frame::Date::parse("2024-03-12");
    const frame::Date gap_from = frame::Date::parse("2024-02-03"), gap_to = frame::Date::parse("2024-02-09");
    for (frame::Date d = first; d <= last; d = d.add_days(1)) {
        if (d.weekday() == 6 || (gap_from <= d && d <= gap_to)) continue;
        const double car = 10 + d.weekday();
        lines.push_back({d.str(), car, customer, "G1", "M1", office, car * 2});
        if (d.weekday() == 0) lines.push_back({d.str(), 5, customer, "G1", "M2", office, 10});
    }
    return lines;
}

// The configuration of the daily tests; `extra` members replace or add.
inline Json daily_schema(const std::string& extra = "{}") {
    Json s = store_fixture::schema(R"json({
        "Segmentation": {"date_column": "Date1", "target_column": "Sales Qty (CAR)"},
        "EndDate": "2024-03-13", "ForecastKG": true, "SalesSubtraction": false, "ForecastModel": "scripted",
        "WeeklyHorizon": {"Running": 3}, "DailyHorizon": {"Running": 21}, "clear_old_run": false,
        "IgnoreLocationMaterialGroupSegments": false,
        "LeadTimePerLocation": {"Riyadh": {"Lead Time": 2}, "Jeddah": {"Lead Time": 3}, "Qassim": {"Lead Time": 3}}})json");
    const Json more = jsonio::parse_text(extra, "extra");
    for (const auto& [k, v] : more.items()) s[k] = v;
    return s;
}

// A segment table: one row per (customer, group, office), each possibly missing.
using Cell = std::optional<std::string>;
inline frame::Frame segment_table(const std::vector<std::array<Cell, 3>>& rows) {
    frame::Frame f;
    const char* names[] = {"Customer", "Material Group", "Sales Office Desc. EN"};
    for (size_t c = 0; c < 3; ++c) {
        frame::Column col(frame::DType::Text);
        for (const auto& r : rows) r[c] ? col.push(*r[c]) : col.push_null();
        f.set(names[c], col);
    }
    return f;
}

// One stored daily row: its day, material, customer (empty when null), cartons and kilograms.
struct Stored {
    std::string day, material, customer;
    double car, kg;
    bool operator==(const Stored&) const = default;
};

inline std::vector<Stored> stored(sqlkit::Engine& engine, const std::string& label) {
    const frame::Frame f = sqlkit::read_frame(
        engine,
        "SELECT to_char(\"Date1\", 'YYYY-MM-DD') AS day, \"Material\" AS material, "
        "COALESCE(\"Customer\", '') AS customer, \"Sales Qty (CAR)\" AS car, \"Net Sales Qty (KG)\" AS kg "
        "FROM transactions "
        "WHERE metadata_version = :label ORDER BY 1, 2",
        {{"label", label}});
    std::vector<Stored> out;
    for (size_t r = 0; r < f.rows(); ++r)
        out.push_back({f.col("day").text(r), f.col("material").text(r), f.col("customer").text(r),
                       f.col("car").number(r), f.col("kg").number(r)});
    return out;
}

// Cartons per Saturday-to-Friday week (by its Friday) of the stored rows.
inline std::map<std::string, double> weekly_sums(const std::vector<Stored>& rows) {
    std::map<std::string, double> out;
    for (const auto& r : rows) out[frame::period_end(frame::Date::parse(r.day), "W-Fri").str()] += r.car;
    return out;
}

// A store with the given lines, and the values that every segment of a run shares.
class DailyStore : public ::testing::Test {
  protected:
    void open(const std::string& name, const std::vector<Line>& lines, const Json& config = daily_schema()) {
        register_scripted_model();
        store = store_fixture::store(name, lines);
        schema = config;
        const sqlkit::PoolOptions pooled{4, 4, 30, 1800.0, true};
        engine = sqlkit::Engine::create(store->settings(), pooled);
        upload_engine = sqlkit::Engine::create(store->settings(), pooled);
    }

    dr::DailyContext context(const Json& config) {
        return dr::DailyContext{config,
                                *engine,
                                *upload_engine,
                                ignored,
                                "W-Fri",
                                config.at("WeeklyHorizon").at("Running"),
                                config.at("DailyHorizon").at("Running"),
                                "Material Group",
                                "Customer_MaterialGroup",
                                "Location_MaterialGroup",
                                whitelist,
                                *Models::registry::get_adapter(config.at("ForecastModel").get<std::string>()),
                                1};
    }

    Json run(const frame::Frame& table, size_t row = 0) { return run_with(schema, table, row); }
    Json run_with(const Json& config, const frame::Frame& table, size_t row = 0) {
        return dr::_process_segment(dr::SegmentRow{table, row}, context(config));
    }

    sqlkit::EnginePtr store, engine, upload_engine;
    Json schema;
    frame::Frame ignored = frame::make_frame({{"Customer", frame::Column(frame::DType::Text)}});
    frame::Frame whitelist = frame::make_frame({{"Customer", frame::Column::texts({"C1"})}});
};

}  // namespace dailytest
