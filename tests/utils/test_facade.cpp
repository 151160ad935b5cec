// The facade offers exactly the pipelines' 36 names, each the owner's own function.
#include "utils/facade.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each name, taken through the facade, is the same function as its owner's.
#define SAME(owner, name) static_assert(&utils::facade::name == &owner::name, #name)
// For a name with several overloads: every one of them is reached through the facade.
#define SAME_OVERLOAD(owner, name, type) \
    static_assert(static_cast<type>(&utils::facade::name) == static_cast<type>(&owner::name), #name)

SAME(db::queries, selection_sql_query_text);
SAME(db::queries, check_version);
SAME(db::queries, get_latest_date1);
SAME(db::queries, get_Customer_segments);
SAME(db::queries, get_Customer_MaterialGroup_segments);
SAME(db::queries, get_Location_segments);
SAME(db::queries, get_Location_MaterialGroup_segments);
SAME(db::queries, get_sales_office_of_customer);
SAME(db::queries, get_start_date);
SAME(db::queries, get_end_date);
SAME(db::queries, query_segment_raw);
SAME(db::queries, query_segment_sales);
SAME(db::queries, query_segment_returns);
SAME(db::queries, get_material_distribution);
SAME(db::queries, get_sales_in_period);
SAME(db::queries, get_enrichment_data);
SAME(db::upload, upload_forecasted_demand);
SAME(db::upload, upload_demand);
SAME_OVERLOAD(db::upload, clean_forecast_version,
              void (*)(const db::upload::Json&, sqlkit::Engine&, const std::optional<std::vector<std::string>>&, bool));
SAME_OVERLOAD(db::upload, clean_forecast_version,
              void (*)(const db::upload::Json&, sqlkit::Engine&, const std::string&, bool));
SAME(db::upload, clean_forecast);
SAME(forecast::demand, get_historical_demand);
SAME(forecast::demand, get_weekly_historical_return);
SAME(forecast::demand, get_weekly_historical_sales);
SAME(forecast::demand, get_weekly_historical_sales_distribution);
SAME(forecast::distribution, get_hijri_details);
SAME(forecast::distribution, get_weekly_historical_distribution);
SAME(forecast::distribution, get_weekly_forecasted_distribution_total_average);
SAME(forecast::distribution, get_weekly_forecasted_distribution_weekly_avg_over_years);
SAME(forecast::distribution, weekly_to_daily_conversion);
SAME(forecast::distribution, weekly_to_daily_conversion_demand);
SAME_OVERLOAD(forecast::distribution, generate_distribution_forecast_features,
              forecast::distribution::FloatTable (*)(frame::Timestamp));
SAME_OVERLOAD(forecast::distribution, generate_distribution_forecast_features,
              forecast::distribution::FloatTable (*)(const std::string&));
SAME(forecast::enrichment, enrich_demand);
SAME_OVERLOAD(forecast::generate, generate_forecast,
              forecast::generate::ForecastResult (*)(const forecast::generate::Json&, const frame::Frame&,
                                                     const frame::Timestamp&, const forecast::generate::Json&,
                                                     const std::string&, bool, const forecast::generate::Json&,
                                                     const std::optional<std::vector<double>>&,
                                                     const std::optional<double>&));
SAME_OVERLOAD(forecast::generate, generate_forecast,
              forecast::generate::ForecastResult (*)(const forecast::generate::Json&, const frame::Frame&,
                                                     const frame::Date&, const forecast::generate::Json&,
                                                     const std::string&, bool, const forecast::generate::Json&));
SAME(utils::mltools, mean_absolute_percentage_error);
SAME(utils::mltools, get_datasets);
SAME(utils::mltools, scaling);

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The facade's namespace body holds using-declarations of these names, in this order, and nothing
// else: no function, constant or type of its own, and no further name such as get_price_series.
TEST(Facade, OffersExactlyThePipelineNamesAndNothingElse) {
    const std::vector<std::string> expected = {"selection_sql_query_text",
                                               "check_version",
                                               "get_latest_date1",
                                               "get_Customer_segments",
                                               "get_Customer_MaterialGroup_segments",
                                               "get_Location_segments",
                                               "get_Location_MaterialGroup_segments",
                                               "get_sales_office_of_customer",
                                               "get_start_date",
                                               "get_end_date",
                                               "query_segment_raw",
                                               "query_segment_sales",
                                               "query_segment_returns",
                                               "get_material_distribution",
                                               "get_sales_in_period",
                                               "get_enrichment_data",
                                               "upload_forecasted_demand",
                                               "upload_demand",
                                               "clean_forecast_version",
                                               "clean_forecast",
                                               "get_historical_demand",
                                               "get_weekly_historical_return",
                                               "get_weekly_historical_sales",
                                               "get_weekly_historical_sales_distribution",
                                               "get_hijri_details",
                                               "get_weekly_historical_distribution",
                                               "get_weekly_forecasted_distribution_total_average",
                                               "get_weekly_forecasted_distribution_weekly_avg_over_years",
                                               "weekly_to_daily_conversion",
                                               "weekly_to_daily_conversion_demand",
                                               "generate_distribution_forecast_features",
                                               "enrich_demand",
                                               "generate_forecast",
                                               "mean_absolute_percentage_error",
                                               "get_datasets",
                                               "scaling"};

    std::string text = read_file(std::string(QUORVANE_ROOT) + "/utils/facade.hpp");
    size_t open = text.find("namespace utils::facade {");
    size_t close = text.find("}  // namespace utils::facade");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    std::istringstream body(text.substr(open, close - open));
    std::getline(body, text);  // the namespace line itself

    const std::regex using_decl(R"(using (\w+(?:::\w+)*)::(\w+);)");
    std::vector<std::string> offered;
    for (std::string line; std::getline(body, line);) {
        if (line.empty()) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, using_decl)) << "not a using-declaration: " << line;
        offered.push_back(m[2]);
    }
    EXPECT_EQ(offered, expected);
}

}  // namespace
