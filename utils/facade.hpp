// One name space for the functions the forecasting pipelines call: each name below is the owning
// module's own function, so a call through here is the owner's call. Holds no logic, constant or
// state of its own; new code includes the owning modules directly.
#pragma once

#include "db/queries.hpp"
#include "db/upload.hpp"
#include "forecast/demand.hpp"
#include "forecast/distribution.hpp"
#include "forecast/enrichment.hpp"
#include "forecast/generate.hpp"
#include "utils/mltools.hpp"

namespace utils::facade {

using db::queries::selection_sql_query_text;
using db::queries::check_version;
using db::queries::get_latest_date1;
using db::queries::get_Customer_segments;
using db::queries::get_Customer_MaterialGroup_segments;
using db::queries::get_Location_segments;
using db::queries::get_Location_MaterialGroup_segments;
using db::queries::get_sales_office_of_customer;
using db::queries::get_start_date;
using db::queries::get_end_date;
using db::queries::query_segment_raw;
using db::queries::query_segment_sales;
using db::queries::query_segment_returns;
using db::queries::get_material_distribution;
using db::queries::get_sales_in_period;
using db::queries::get_enrichment_data;

using db::upload::upload_forecasted_demand;
using db::upload::upload_demand;
using db::upload::clean_forecast_version;
using db::upload::clean_forecast;

using forecast::demand::get_historical_demand;
using forecast::demand::get_weekly_historical_return;
using forecast::demand::get_weekly_historical_sales;
using forecast::demand::get_weekly_historical_sales_distribution;

using forecast::distribution::get_hijri_details;
using forecast::distribution::get_weekly_historical_distribution;
using forecast::distribution::get_weekly_forecasted_distribution_total_average;
using forecast::distribution::get_weekly_forecasted_distribution_weekly_avg_over_years;
using forecast::distribution::weekly_to_daily_conversion;
using forecast::distribution::weekly_to_daily_conversion_demand;
using forecast::distribution::generate_distribution_forecast_features;

using forecast::enrichment::enrich_demand;

using forecast::generate::generate_forecast;

using utils::mltools::mean_absolute_percentage_error;
using utils::mltools::get_datasets;
using utils::mltools::scaling;

}  // namespace utils::facade
