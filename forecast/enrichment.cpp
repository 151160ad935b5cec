/*
 * Prepares a segment's result frame for upload. read_segment_columns fetches the segment's
 * descriptive values and, when the segment column is the material group, a carton-share table over
 * a window of years ending at end_date. enrich_with renames ds, sets those values as constant
 * columns and adds calendar columns. For material groups it also cross-joins every row with the
 * material table and scales cartons and kilograms by each material's share. enrich_demand chains
 * the two; a caller that enriches several frames of one segment can read the columns once and call
 * enrich_with for each frame.
 */
#include "forecast/enrichment.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "config/log_config.hpp"
#include "db/transactions.hpp"

namespace forecast::enrichment {

using frame::Column;
using frame::Frame;

// Short aliases for the carton and kilogram column names, which are the two quantities the
// material spread scales.
static const std::string& CAR = db::transactions::CARTONS;
static const std::string& KG = db::transactions::KILOGRAMS;

// A non-timestamp column is rejected before any column is built, so nothing is half-made. The six
// new columns are filled row by row and set on a copy of the frame.
Frame add_calendar_columns(const Frame& f, const std::string& date_column) {
    const Column& dates = f.col(date_column);
    if (dates.type() != frame::DType::Timestamp)
        throw std::invalid_argument("column '" + date_column + "' holds " + frame::dtype_name(dates.type()) +
                                    " values, not dates");
    Column week(frame::DType::Int64), month(frame::DType::Int64), quarter(frame::DType::Int64);
    Column year_week(frame::DType::Text), year_month(frame::DType::Text), year_quarter(frame::DType::Text);
    for (size_t r = 0; r < f.rows(); ++r) {
        if (dates.is_null(r)) {
            // A null date gives a null in all six columns, so each new column keeps the frame's
            // row count.
            for (Column* c : {&week, &month, &quarter, &year_week, &year_month, &year_quarter}) c->push_null();
            continue;
        }
        // Only the date part counts; the time of day never changes a label.
        const frame::Date d = dates.ts(r).date();
        week.push(int64_t(d.iso_week()));
        month.push(int64_t(d.month()));
        quarter.push(int64_t(d.quarter()));
        // The calendar year, never the ISO week-numbering year: 2024-12-30 is "2024.01".
        year_week.push(fmt::format("{:04d}.{:02d}", d.year(), d.iso_week()));
        // The month is zero-padded to two digits so text order matches time order; for example,
        // 2024-03-15 gives "2024.03".
        year_month.push(fmt::format("{:04d}.{:02d}", d.year(), d.month()));
        // The quarter is a single unpadded digit; for example, 2024-03-15 gives "2024.1".
        year_quarter.push(fmt::format("{}.{}", d.year(), d.quarter()));
    }
    Frame out = f;
    out.set("Week No", std::move(week));
    out.set("Month", std::move(month));
    out.set("Quarter", std::move(quarter));
    out.set("Year.Week", std::move(year_week));
    out.set("Year.Month", std::move(year_month));
    out.set("Year.Quarter", std::move(year_quarter));
    return out;
}

// Multiplies row by row and returns float values. The share column is indexed by the quantity's
// row count, so both columns must come from the same frame.
static Column scaled(const Column& quantity, const Column& share) {
    std::vector<double> out(quantity.size());
    for (size_t r = 0; r < quantity.size(); ++r) out[r] = quantity.number(r) * share.number(r);  // null stays null
    return Column::floats(std::move(out));
}

// True only when the configured SegmentColumn equals the material-group column name. Any other
// segment column is forecast per material directly, so its rows are not spread.
static bool spread_over_materials(const Json& schema) {
    return jsonio::as_string(jsonio::at(schema, "SegmentColumn"), "'SegmentColumn'") == db::transactions::MATERIAL_GROUP;
}

// The enrichment data is always read over start_date to end_date. The material table is read only
// for material-group segments, with cartons as the share quantity.
SegmentColumns read_segment_columns(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                    const frame::Timestamp& start_date, const frame::Timestamp& end_date) {
    SegmentColumns out;
    out.data = db::queries::get_enrichment_data(schema, engine, filter_dict, start_date, end_date);
    if (!spread_over_materials(schema)) return out;
    const int64_t years =
        jsonio::as_int(jsonio::at(schema, "MaterialDistributionDuration"), "'MaterialDistributionDuration'");
    // The window goes back whole years from end_date; for example, end_date 2024-06-30 with a
    // duration of 2 starts the window at 2022-06-30.
    const frame::Timestamp window_start = frame::Timestamp::from_date(end_date.date().add_years(int(-years)));
    out.materials = db::queries::get_material_distribution(schema, engine, filter_dict, window_start, end_date, CAR);
    return out;
}

Frame enrich_with(const Frame& demand, const Json& schema, const SegmentColumns& columns,
                  const std::string& date_column) {
    // A frame that already uses date_column keeps its names, so both model output and store-shaped
    // frames can be passed in.
    Frame out = demand.has("ds") ? demand.rename({{"ds", date_column}}) : demand;
    // Each descriptive value becomes a column holding that same value on every row.
    for (const auto& [column, value] : columns.data) out.set_constant(column, value);
    out = add_calendar_columns(out, date_column);

    if (!spread_over_materials(schema)) {
        config::log_config::get_logger("forecast.enrichment")
            ->info(
                "Skipping material distribution cross-merge — SegmentColumn='{}' forecasts at individual "
                "material level directly.",
                jsonio::as_string(jsonio::at(schema, "SegmentColumn"), "'SegmentColumn'"));
        return out;
    }

    // Reached when the columns were read while the schema did not name the material group; the
    // spread cannot be made without the table.
    if (!columns.materials) throw std::invalid_argument("the material table of the segment was not read");
    const Frame& materials = *columns.materials;
    // Columns that the material table also has are dropped from the demand side before the join.
    // The join then has no duplicate names, and the material table's values win.
    std::vector<std::string> shared;
    for (const auto& name : materials.names())
        if (out.has(name)) shared.push_back(name);
    // The result has demand rows times material rows; for example, 10 days and 3 materials give 30
    // rows.
    Frame spread = frame::cross_join(out.drop(shared), materials);
    spread.reset_index();
    // Any demand-side "y" was dropped above, so this is the material table's share. With shares
    // 0.6 and 0.4, a row of 100 cartons becomes 60 and 40.
    const Column& share = spread.col("y");
    spread.set(CAR, scaled(spread.col(CAR), share));
    spread.set(KG, scaled(spread.col(KG), share));
    return spread;
}

// Reads the segment columns and enriches in one call, so each call reads the store again.
Frame enrich_demand(const Frame& demand, const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                    const frame::Timestamp& start_date, const frame::Timestamp& end_date,
                    const std::string& date_column) {
    return enrich_with(demand, schema, read_segment_columns(schema, engine, filter_dict, start_date, end_date),
                       date_column);
}

}  // namespace forecast::enrichment
