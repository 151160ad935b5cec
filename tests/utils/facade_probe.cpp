// Compiled by the facade tests, never run: names that the owning modules hold beside the pipelines'
// ones. Taken from their owners this compiles; taken from the facade every one must be refused.
#include "utils/facade.hpp"

#ifdef PROBE_THROUGH_FACADE
#define FROM(owner) utils::facade
#else
#define FROM(owner) owner
#endif

namespace probe {
using FROM(forecast::demand)::get_price_series;
using FROM(db::queries)::query_segment_price;
using FROM(db::upload)::_upsert;
using FROM(forecast::enrichment)::add_calendar_columns;
using FROM(forecast::generate)::forecast_dates;
}  // namespace probe
