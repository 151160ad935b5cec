// Enrichment of a segment's result frame before upload: the store's date column name, the segment's
// descriptive columns from the query module, the calendar columns, and for material groups the
// spread over the group's materials. Works on a copy; reads the store only through the query module.
#pragma once

#include <optional>
#include <string>

#include "db/queries.hpp"
#include "frame/frame.hpp"
#include "jsonio/jsonio.hpp"
#include "sqlkit/sqlkit.hpp"

namespace forecast::enrichment {

using Json = jsonio::Json;
using db::queries::FilterDict;

// Adds "Week No", "Month", "Quarter", "Year.Week" (calendar year with ISO week), "Year.Month" and
// "Year.Quarter", computed from the timestamp column `date_column`, to a copy of the frame.
frame::Frame add_calendar_columns(const frame::Frame& f, const std::string& date_column);

// What enrichment sets on a segment's rows, read once for all its frames: the enrichment data and,
// when SegmentColumn is "Material Group", the material table of MaterialDistributionDuration years
// before end_date.
struct SegmentColumns {
    db::queries::EnrichmentData data;
    std::optional<frame::Frame> materials;
};
SegmentColumns read_segment_columns(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                    const frame::Timestamp& start_date, const frame::Timestamp& end_date);

// enrich_demand over columns read before; reads nothing from the store.
frame::Frame enrich_with(const frame::Frame& demand, const Json& schema, const SegmentColumns& columns,
                         const std::string& date_column);

// `ds` renamed to `date_column`, the enrichment data set on every row, the calendar columns added;
// when SegmentColumn is "Material Group", every row spread over the group's materials by their
// carton shares within MaterialDistributionDuration years before end_date.
frame::Frame enrich_demand(const frame::Frame& demand, const Json& schema, sqlkit::Engine& engine,
                           const FilterDict& filter_dict, const frame::Timestamp& start_date,
                           const frame::Timestamp& end_date, const std::string& date_column);

}  // namespace forecast::enrichment
