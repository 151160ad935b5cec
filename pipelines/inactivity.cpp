#include "pipelines/inactivity.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/log_config.hpp"
#include "db/transactions.hpp"

namespace pipelines::inactivity {
namespace {

using jsonio::Json;

// One group of the activity query. The customer or the segment value is absent for the group of
// the rows in which that column is empty.
struct SegmentActivity {
    std::optional<std::string> customer;
    std::optional<std::string> segment;
    std::optional<frame::Timestamp> max_date;
};

// The newest date with a positive carton quantity per customer segment among the historical rows
// (before the end date when `before_end_date`); a segment without one gets 1990-01-01.
std::string activity_query(const std::string& table, const std::string& segment_col, bool before_end_date) {
    namespace tx = db::transactions;
    const std::string customer = sqlkit::quote_ident(tx::CUSTOMER);
    const std::string segment = sqlkit::quote_ident(segment_col);
    const std::string date = sqlkit::quote_ident(tx::DATE);
    return fmt::format(
        "SELECT {0}, {1}, MAX(CASE WHEN {2} > 0 THEN {3} ELSE '1990-01-01' END) AS \"MaxDate\" FROM {4} "
        "WHERE {5} = :label{6} GROUP BY {0}, {1}",
        customer, segment, sqlkit::quote_ident(tx::CARTONS), date, sqlkit::quote_ident(table),
        sqlkit::quote_ident(tx::VERSION), before_end_date ? " AND " + date + " < :end_date" : "");
}

std::optional<std::string> text_of(const pqxx::field& field) {
    if (field.is_null()) return std::nullopt;
    return std::string(field.c_str());
}

// The groups with their values in the text form the database gives them.
std::vector<SegmentActivity> read_activity(sqlkit::Engine& engine, const std::string& sql,
                                           const sqlkit::Params& params) {
    const pqxx::result result = sqlkit::exec(engine, sql, params);
    std::vector<SegmentActivity> rows;
    rows.reserve(result.size());
    for (const auto& row : result) {
        const auto max_date = text_of(row[2]);
        rows.push_back({text_of(row[0]), text_of(row[1]),
                        max_date ? std::optional(frame::Timestamp::parse(*max_date)) : std::nullopt});
    }
    return rows;
}

// EndDate at midnight; a text that is not a date is an error naming the key.
frame::Timestamp end_date_midnight(const Json& end_date) {
    const std::string text = jsonio::as_string(end_date, "'EndDate'");
    try {
        return frame::Timestamp::from_date(frame::Timestamp::parse(text).date());
    } catch (const std::invalid_argument&) {
        throw jsonio::Error(
            fmt::format("configuration key 'EndDate' is not a date in the form YYYY-MM-DD: '{}'", text));
    }
}

// A threshold in months as a number of days (30 per month, fractions allowed, none below 0).
double threshold_days(const Json& schema, const char* key) {
    const Json& months = jsonio::at(schema, key);
    if (!months.is_number() || !std::isfinite(months.get<double>()) || months.get<double>() < 0) {
        throw jsonio::Error(fmt::format("configuration key '{}' must be a finite number of months from 0", key));
    }
    return 30.0 * months.get<double>();
}

// The segments inactive before `cutoff` with both values present, in the activity table's order.
frame::Frame inactive_segments(const std::vector<SegmentActivity>& activity, frame::Timestamp cutoff,
                               const std::string& segment_col) {
    std::vector<std::string> customers, segments;
    for (const auto& row : activity) {
        if (row.max_date && *row.max_date < cutoff && row.customer && row.segment) {
            customers.push_back(*row.customer);
            segments.push_back(*row.segment);
        }
    }
    return frame::make_frame({{db::transactions::CUSTOMER, frame::Column::texts(std::move(customers))},
                              {segment_col, frame::Column::texts(std::move(segments))}});
}

}  // namespace

void run_inactivity_sweep(const ConfigFactory& make_config, frame::Timestamp now) {
    const auto log = config::log_config::get_logger("inactivity_sweep");
    log->info("Starting the inactivity_sweep process.");
    const config::enginehub::DBConfig db_config = make_config();
    const sqlkit::EnginePtr engine = db_config.get_engine();
    const Json& schema = db_config.get_schema();

    if (!jsonio::truthy(jsonio::at(schema, "InactiveCustomerIgnore"))) {
        log->info("Skipped the customer filter pipeline as configured in the configuration file.");
        return;
    }
    const std::string segment_col = jsonio::as_string(jsonio::at(schema, "SegmentColumn"), "'SegmentColumn'");
    const Json& end_date = jsonio::at(schema, "EndDate");
    const bool before_end_date = jsonio::truthy(end_date);
    const frame::Timestamp today =
        before_end_date ? end_date_midnight(end_date) : frame::Timestamp::from_date(now.date());
    const std::string table = db::transactions::table_name(schema);

    sqlkit::Params params = {{"label", db::transactions::HISTORICAL}};
    if (before_end_date) params.emplace_back("end_date", end_date.get<std::string>());
    const auto activity = read_activity(*engine, activity_query(table, segment_col, before_end_date), params);

    std::vector<frame::Frame> lists;
    for (const auto& list : IGNORED_LISTS) {
        lists.push_back(
            inactive_segments(activity, today.add_days(-threshold_days(schema, list.threshold_key)), segment_col));
    }
    for (std::size_t i = 0; i < IGNORED_LISTS.size(); ++i) frame::write_csv(lists[i], IGNORED_LISTS[i].path);
    log->info("Updated ignored_segments files with inactive customers (SegmentColumn='{}').", segment_col);
}

}  // namespace pipelines::inactivity
