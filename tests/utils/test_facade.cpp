// The facade offers the pipelines' 36 names, each the owner's own function, checked while compiling;
// that it offers no other name is checked by compiling facade_probe.cpp through it (CMakeLists.txt).
#include "utils/facade.hpp"

#include <gtest/gtest.h>

namespace {

// Each name, taken through the facade, is the same function as its owner's.
#define SAME(owner, name) static_assert(&utils::facade::name == &owner::name, #name)
// For a name with several overloads: every one of them is reached through the facade.
#define SAME_OVERLOAD(owner, name, type) \
    static_assert(static_cast<type>(&utils::facade::name) == static_cast<type>(&owner::name), #name)

// The static_assert compares addresses, so it passes only when the facade's name denotes the
// owner's very function, as a using-declaration does. A wrapper with the same signature has
// another address and fails the build. Taking the address of an overloaded name needs a target
// type, which is why SAME_OVERLOAD exists.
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
// Sixteen query names come above, then four upload, four demand, seven distribution, one
// enrichment, one generate and three mltools names. That makes 36, with each overload set counted
// once.
SAME(db::upload, upload_forecasted_demand);
SAME(db::upload, upload_demand);
// Each cast selects one overload, so a facade that brought in only one of them fails to compile
// here. This overload takes an optional list of strings, and the next one takes a single string.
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
// The two overloads differ only in taking a Timestamp or a string.
SAME_OVERLOAD(forecast::distribution, generate_distribution_forecast_features,
              forecast::distribution::FloatTable (*)(frame::Timestamp));
SAME_OVERLOAD(forecast::distribution, generate_distribution_forecast_features,
              forecast::distribution::FloatTable (*)(const std::string&));
SAME(forecast::enrichment, enrich_demand);
// This overload takes a Timestamp and two further optional arguments, while the next one takes a
// Date and ends at the third Json.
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
// This file's checks all run while compiling and there is no TEST, so a mismatch shows as a build
// failure, not as a failed test.
SAME(utils::mltools, mean_absolute_percentage_error);
SAME(utils::mltools, get_datasets);
SAME(utils::mltools, scaling);

}  // namespace
