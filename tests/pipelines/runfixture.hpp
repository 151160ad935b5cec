// A standard-run workspace for tests: a fresh store database (transactions and model parameters),
// a temporary repository root holding config/schema-base.json aimed at it and the Data/ lists, a
// scripted model that records what it was given, a logger whose lines the test can read, and
// helpers that seed historical rows and read stored ones.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>

#include "Models/registry.hpp"
#include "config/log_config.hpp"
#include "pipelines/runcore.hpp"
#include "support/runroot.hpp"

namespace runtest {

using frame::Column;
using frame::Date;
using frame::Timestamp;
using jsonio::Json;
namespace rc = pipelines::runcore;

// What one forecast call received.
struct Call {
    // The training frame's "y" column as doubles; params and price_series are kept exactly as the
    // arguments carried them.
    std::vector<double> y;
    Json params;
    std::optional<std::vector<double>> price;
};

// A model that forecasts script(training y) in every period and hands back {"calls": n}.
class ScriptedAdapter : public Models::base::ModelAdapter {
  public:
    // params only decides what supports_params reports; SetUp registers one instance of each kind,
    // as "scripted" and "scripted_params".
    explicit ScriptedAdapter(bool params) : params_(params) {}
    std::string name() const override { return "scripted"; }
    bool supports_params() const override { return params_; }
    // Locks the static mutex because calls and script are shared by every instance. The result has
    // horizon rows of default timestamps, each y equal to script(training y), or 7.0 when no
    // script is set. The returned count includes this call, so the first call of a test reports
    // {"calls": 1}.
    Models::base::ForecastResult fit_and_forecast(const Models::base::ForecastArgs& args) const override {
        const std::lock_guard lock(mutex);
        calls.push_back({args.data.col("y").to_doubles(), args.params, args.price_series});
        const double value = script ? script(calls.back().y) : 7.0;
        // horizon is a Json read as size_t; for example, a horizon of 13 gives a 13-row frame.
        const size_t n = args.horizon.get<size_t>();
        frame::Frame f = frame::make_frame({{"ds", frame::Column::timestamps(std::vector<Timestamp>(n))},
                                            {"y", frame::Column::floats(std::vector<double>(n, value))}});
        return {f, Json{{"calls", calls.size()}}};
    }
    // These static members are shared by both registered adapters across all tests in the process.
    // SetUp clears calls and script, so a test sets script after SetUp and reads calls after the
    // run.
    static inline std::mutex mutex;
    static inline std::vector<Call> calls;
    static inline std::function<double(const std::vector<double>&)> script;

  private:
    bool params_;
};

// Runs SQL text of several statements.
inline void run_script(const sqlkit::ConnSettings& db, const std::string& sql) {
    pqxx::connection c(sqlkit::conninfo(db));
    pqxx::nontransaction tx(c);
    tx.exec(sql);
}

// The two group column names that process passes to _process_segment.
inline const std::string GROUP_CUSTOMER = "Customer_MaterialGroup";
inline const std::string GROUP_LOCATION = "Location_MaterialGroup";

class RunStore : public testing::Test {
  protected:
    // Registration and the reset of the shared adapter state come first, so no script or calls
    // leak from an earlier test. The store is recreated and model_parameters.sql is run before the
    // engine connects. The schema aims both databases at the same store and then pins EndDate, the
    // model, no KG forecast and no clearing before make_root writes it. The working directory then
    // moves to root so that relative paths used by the code under test resolve there.
    void SetUp() override {
        Models::registry::register_adapter("scripted", std::make_shared<const ScriptedAdapter>(false));
        Models::registry::register_adapter("scripted_params", std::make_shared<const ScriptedAdapter>(true));
        ScriptedAdapter::calls.clear();
        ScriptedAdapter::script = nullptr;
        db = pgtest::fresh_store("runcore");
        pgtest::run_sql_file(db, "sql/model_parameters.sql");
        engine = sqlkit::Engine::create(db);
        schema = runroot::aimed_config(db, db);
        schema["EndDate"] = "2024-06-28";
        schema["ForecastModel"] = "scripted";
        schema["ForecastKG"] = false;
        schema["clear_old_run"] = false;
        root = runroot::make_root("runcore", schema);
        std::filesystem::current_path(root);
        // Each line goes to the log stream as level|message, so logged() compares against whole
        // lines such as "info|text". The debug level keeps debug lines too.
        logger = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
        logger->set_pattern("%l|%v");
        logger->set_level(spdlog::level::debug);
    }
    // Leaves root before removing it by returning to the repository path.
    void TearDown() override {
        std::filesystem::current_path(pgtest::repo_path(""));
        std::filesystem::remove_all(root);
    }

    // Writes raw bytes under root and overwrites any existing file; parent directories must
    // already exist.
    void write_file(const std::string& relative, const std::string& text) const {
        std::ofstream(root / relative, std::ios::binary) << text;
    }
    // Call this after changing schema in a test; the copy under root is still the one written by
    // SetUp until then.
    void write_config() const { runroot::write_config(root, schema); }

    // Splits the captured log on newlines, one entry per logged line with the newline removed.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(log.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Matches a whole line, including its "level|" prefix, not a substring.
    bool logged(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    // One historical line of customer (empty: none) and material group on a day.
    void sale(const std::string& day, const std::string& customer, const std::string& group, double car, double kg = -1,
              const std::string& material = "M1", const std::string& office = "Riyadh",
              std::optional<double> price = std::nullopt) const {
        // An empty customer is stored as SQL NULL, and an absent price as NULL. A negative kg (the
        // default -1) stores twice the cartons, so sale(day, c, g, 5) stores 10 kg. Every row is
        // labelled 'historical'.
        sqlkit::exec(*engine,
                     "INSERT INTO transactions (\"Date1\", \"Customer\", \"Material Group\", \"Material\", "
                     "\"Sales Office Desc. EN\", \"Sales Qty (CAR)\", \"Net Sales Qty (KG)\", "
                     "\"NetSalesValue FI per CAR\", metadata_version) VALUES (CAST(:d AS date), :c, :g, :m, :o, :car, "
                     ":kg, :price, 'historical')",
                     {{"d", day},
                      {"c", customer.empty() ? frame::Value{} : frame::Value{customer}},
                      {"g", group},
                      {"m", material},
                      {"o", office},
                      {"car", car},
                      {"kg", kg < 0 ? 2 * car : kg},
                      {"price", price ? frame::Value{*price} : frame::Value{}}});
    }
    // One sale every Wednesday from `first` on, `weeks` weeks, cartons 10, 11, 12, ...
    void weekly_sales(const std::string& customer, const std::string& group, int weeks,
                      const std::string& first = "2024-01-03") const {
        // For example, weeks 3 from 2024-01-03 inserts 2024-01-03 with 10 cartons, 01-10 with 11
        // and 01-17 with 12. Stepping 7 days keeps a Wednesday start on Wednesdays.
        Date d = Date::parse(first);
        for (int k = 0; k < weeks; ++k, d = d.add_days(7)) sale(d.str(), customer, group, 10 + k);
    }
    // Inserts a row under any metadata_version label, with 1 carton, material M1 and no kilograms,
    // for tests that need rows other than historical ones.
    void stored_row(const std::string& label, const std::string& day, const std::string& customer,
                    const std::string& group, const std::string& office = "Riyadh") const {
        sqlkit::exec(*engine,
                     "INSERT INTO transactions (\"Date1\", \"Customer\", \"Material Group\", \"Material\", "
                     "\"Sales Office Desc. EN\", \"Sales Qty (CAR)\", metadata_version) VALUES (CAST(:d AS date), :c, "
                     ":g, 'M1', :o, 1, :v)",
                     {{"d", day},
                      {"c", customer.empty() ? frame::Value{} : frame::Value{customer}},
                      {"g", group},
                      {"o", office},
                      {"v", label}});
    }
    // Rows of a label: Date1 as text, cartons, kilograms, kpi_CAR, kpi_KG, Material, by date and material.
    frame::Frame stored(const std::string& label) const {
        // Ordering by date, then material, makes row positions fixed for assertions; the day comes
        // back as YYYY-MM-DD text.
        return sqlkit::read_frame(*engine,
                                  "SELECT to_char(\"Date1\", 'YYYY-MM-DD') AS day, \"Sales Qty (CAR)\" AS car, "
                                  "\"Net Sales Qty (KG)\" AS kg, \"kpi_CAR\", \"kpi_KG\", \"Material\" AS material "
                                  "FROM transactions WHERE metadata_version = :v ORDER BY \"Date1\", \"Material\"",
                                  {{"v", label}});
    }
    // Counts by reading the label's whole frame.
    size_t count(const std::string& label) const { return stored(label).rows(); }

    // The per-segment work of a customer segment of the weekly run (or the given frequency).
    bool process(const rc::SegmentRow& row, const rc::FrequencyConfig& freq = rc::WEEKLY, size_t i = 0,
                 const std::optional<postprocess::Config>& pp = std::nullopt) {
        const frame::Frame whitelist = frame::read_csv((root / "Data/customers_whitelist.csv").string());
        const auto adapter = Models::registry::get_adapter(schema["ForecastModel"].get<std::string>());
        return rc::_process_segment(i, row, schema, *engine, *engine, "Material Group", GROUP_CUSTOMER, GROUP_LOCATION,
                                    whitelist, freq, 13, adapter, 40, logger, pp);
    }

    // SetUp fills every member from here on for each test.
    sqlkit::ConnSettings db;
    sqlkit::EnginePtr engine;
    Json schema;
    std::filesystem::path root;
    // Declared before logger, so it is destroyed after the sink that writes into it.
    std::ostringstream log;
    rc::Logger logger;
};

}  // namespace runtest
