// The main road over generated data: synchronise a synthetic ERP database into a store, build one
// customer segment's weekly demand and price covariate, forecast it, enrich and upload the forecast.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "db/queries.hpp"
#include "db/upload.hpp"
#include "tools/erpsim/erpsim.hpp"
#include "forecast/demand.hpp"
#include "forecast/enrichment.hpp"
#include "forecast/generate.hpp"
#include "pipelines/ledgersync.hpp"
#include "support/pgtest.hpp"

using frame::Timestamp;
using jsonio::Json;
using pgtest::settings_json;

namespace {

// The sample configuration, pointed at the test databases' lead times and the generator's shelf lives.
Json run_config(pqxx::connection& erp) {
    // Starts from the repository's sample config and overrides the end date, the model, the price
    // covariate and the lead times.
    Json config = jsonio::read_file(pgtest::repo_path("config/schema-base.json"));
    config["EndDate"] = "2024-03-29";
    config["ForecastModel"] = "prophet";
    config["PriceCovariate"]["Enabled"] = true;
    Json lead = Json::object();
    // Lead times come from the generated ERP's office table, keyed by its sodescen column.
    for (const auto& row :
         pqxx::nontransaction(erp).exec("SELECT sodescen, lead_time_days FROM erpsim.office_lead_times"))
        lead[row[0].c_str()] = Json{{"Lead Time", row[1].as<int>()}};
    config["LeadTimePerLocation"] = lead;
    return config;
}

}  // namespace

TEST(MainRoad, SyncedSegmentIsForecastEnrichedAndUploaded) {
    auto erp = pgtest::fresh_database("road_erp");
    auto store = pgtest::fresh_store("road_store");
    pqxx::connection erp_conn(sqlkit::conninfo(erp));
    // A small generated data set with a fixed seed, so every run produces the same data.
    erpsim::Scale scale;
    scale.customers = 40;
    scale.materials = 24;
    scale.material_groups = 4;
    scale.sales_offices = 3;
    scale.years = 2.0;
    scale.last_day = "2024-03-31";
    scale.seed = 5;
    erpsim::generate(erp_conn, scale);

    // The process id in the file name keeps parallel runs from sharing the config file.
    const std::string path = std::filesystem::temp_directory_path() / ("road_" + std::to_string(::getpid()) + ".json");
    std::ofstream(path) << run_config(erp_conn).dump(2);
    auto make_config = [&] {
        // The store's settings are passed twice and the ERP's once, so the synced data is read
        // from the store.
        return config::enginehub::DBConfig(path, settings_json(store), settings_json(store), settings_json(erp));
    };
    // Copies the ERP data into the store up to this time; the queries below read the store, so
    // this must come first.
    pipelines::ledgersync::run_ledgerpull(make_config, Timestamp::parse("2024-03-31 23:00:00"));

    const auto cfg = make_config();
    const Json& schema = cfg.get_schema();
    sqlkit::Engine& engine = *cfg.get_engine();
    // Only the first segment returned is forecast.
    frame::Frame segments = db::queries::get_Customer_segments(schema, engine, 3);
    ASSERT_GT(segments.rows(), 0u);
    const db::queries::FilterDict filter = {{"Customer", segments.col("Customer").text(0)},
                                            {"Material Group", segments.col("Material Group").text(0)}};

    const Timestamp start = Timestamp::parse("2022-01-01"), end = Timestamp::parse("2024-03-29");
    frame::Frame demand =
        forecast::demand::get_historical_demand(schema, engine, filter, start, end, "Sales Qty (CAR)");
    // More than 52 weekly rows means over a year of history for the model.
    ASSERT_GT(demand.rows(), 52u);
    // Weekday 4 is Friday, matching the W-Fri frequency passed below.
    for (size_t r = 0; r < demand.rows(); ++r) ASSERT_EQ(demand.col("ds").ts(r).date().weekday(), 4u);  // Fridays

    std::vector<Timestamp> ds;
    for (size_t r = 0; r < demand.rows(); ++r) ds.push_back(demand.col("ds").ts(r));
    auto price = forecast::demand::get_price_series(schema, engine, filter, start, end, "W-Fri", ds);
    ASSERT_TRUE(price.has_value());
    // There is one training price per demand week, so the covariate lines up with the history.
    ASSERT_EQ(price->price_train.size(), demand.rows());

    // Forecasts 13 weeks past the last history date, with the price series as a covariate.
    auto [fc, params] = forecast::generate::generate_forecast(schema, demand, ds.back(), 13, "W-Fri", true, nullptr,
                                                              price->price_train, price->future_price);
    ASSERT_EQ(fc.rows(), 13u);
    EXPECT_FALSE(jsonio::first_non_finite(params).has_value());
    double total = 0;
    for (double y : fc.col("y").f()) {
        ASSERT_TRUE(std::isfinite(y));
        total += std::max(0.0, y);
    }
    EXPECT_GT(total, 0);

    // Negative forecasts are clipped to zero, and the same values serve as both CAR and KG.
    frame::Frame out = frame::make_frame({{"ds", fc.col("ds")}});
    frame::Column car = frame::Column::floats(fc.col("y").to_doubles());
    for (double& v : car.f()) v = std::max(0.0, v);
    out.set("Sales Qty (CAR)", car);
    out.set("Net Sales Qty (KG)", car);
    out.set_constant("kpi_CAR", 0.0);
    out.set_constant("kpi_KG", 0.0);
    frame::Frame enriched = forecast::enrichment::enrich_demand(out, schema, engine, filter, start, end, "Date1");
    // The enriched frame must carry every column that the upload writes.
    for (const auto& column : db::upload::_FORECAST_COLUMNS) EXPECT_TRUE(enriched.has(column)) << column;

    db::upload::upload_forecasted_demand(enriched, schema, *cfg.get_upload_engine(),
                                         "Weekly_Running_Customer_MaterialGroup");
    frame::Frame stored =
        sqlkit::read_frame(engine,
                           "SELECT COUNT(DISTINCT \"Date1\") AS weeks, SUM(\"Sales Qty (CAR)\") AS car, "
                           "COUNT(DISTINCT \"Material\") AS materials FROM transactions WHERE metadata_version = :v",
                           {{"v", std::string("Weekly_Running_Customer_MaterialGroup")}});
    EXPECT_EQ(stored.col("weeks").i()[0], 13);
    EXPECT_GT(stored.col("materials").i()[0], 0);
    // The tolerance is relative (1e-6 of the total), so the uploaded per-material quantities must
    // add back to the clipped forecast total.
    EXPECT_NEAR(stored.col("car").f()[0], total, 1e-6 * total);  // the material spread sums back
    std::filesystem::remove(path);
}
