// Hyper-parameters of the tuned model kept in the model-parameter store (a real PostgreSQL
// database) reproduce the forecast they came with.
#include "forecast/generate.hpp"

#include "Models/prophet/tunevault.hpp"
#include "series.hpp"
#include "support/pgtest.hpp"

#include <gtest/gtest.h>

namespace {

namespace gen = forecast::generate;
namespace tv = Models::prophet::tunevault;
using gen::Json;

// Runs two series through one store round trip each: the tuned series and the three-value series
// named in the comment below. For each, the parameters from the first forecast are uploaded and
// read back, then passed in again, and the test expects the same values and the same parameters
// back.
TEST(GenerateParamsStore, StoredParametersReproduceTheForecast) {
    const auto db = pgtest::fresh_database("qv_generate_params");
    // The store's SQL file runs on the new database before any upload or read.
    pgtest::run_sql_file(db, "sql/model_parameters.sql");
    // Both store calls get the same connection keywords, taken from the fresh database's fields.
    const Json keywords = {{"host", db.host},
                           {"database", db.database},
                           {"user", db.username},
                           {"password", db.password},
                           {"port", db.port}};
    const Json schema = {{"ForecastModel", "prophet"}};
    const frame::Date end = frame::Date::ymd(2024, 6, 28);
    // a tuned series and one short enough for the last-value fallback
    for (const frame::Frame& train :
         {gentest::weeks_ending(gentest::seasonal_weeks(180, 20.0, 5), end), gentest::weeks_ending({4, 6, 5}, end)}) {
        // No stored parameters are passed here (nullptr); the second element returned is what gets
        // uploaded.
        const auto [first, params] = gen::generate_forecast(schema, train, end, 13, "W-Fri", true, nullptr);
        // Both series share this key, so in the second pass the read must return that series' own
        // upload, not the first one's.
        const std::string key = "Customer=417 Material Group=MG01 W-Fri CAR";
        tv::upload_model_parameters(key, params, keywords);
        const Json stored = tv::get_model_parameters(key, keywords);
        ASSERT_TRUE(stored.is_object());
        const auto [again, echoed] = gen::generate_forecast(schema, train, end, 13, "W-Fri", true, stored);
        // The values must match exactly, with no tolerance; the parameter dump is printed on
        // failure.
        EXPECT_EQ(again.col("y").to_doubles(), first.col("y").to_doubles()) << params.dump();
        // Both sides are dumped and parsed again, so plain JSON values are compared.
        EXPECT_EQ(nlohmann::json::parse(echoed.dump()), nlohmann::json::parse(params.dump()));
    }
}

}  // namespace
