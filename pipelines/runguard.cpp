#include "pipelines/runguard.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "db/transactions.hpp"
#include "pipelines/runcore.hpp"

namespace pipelines::runguard {

const std::vector<std::string> RUN_FLAGS = {"clear_old_run", "ForecastKG", "WhitelistCustomers",
                                            "IgnoreLocationMaterialGroupSegments", "ApproximateDailyUpdate"};

namespace {

namespace tx = db::transactions;

// A whole number from 1; `name` is the key as messages show it.
int64_t positive_whole(const Json& value, const std::string& name) {
    const int64_t n = jsonio::as_int(value, name);
    const bool fraction = value.is_number_float() && value.get<double>() != std::trunc(value.get<double>());
    if (fraction || n < 1)
        throw std::invalid_argument(fmt::format("{} must be a whole number from 1, got {}", name,
                                                value.is_string() ? value.get<std::string>() : value.dump()));
    return n;
}

void check_one_of(const Json& value, const std::string& name, const std::vector<std::string>& allowed) {
    const std::string text = jsonio::as_string(value, name);
    if (std::find(allowed.begin(), allowed.end(), text) != allowed.end()) return;
    throw std::invalid_argument(fmt::format("{} must be \"{}\", got '{}'", name, fmt::join(allowed, "\" or \""), text));
}

// Every member of an object section read as a number by the segments.
void check_numbers(const Json& schema, const std::string& section, const std::string& inner) {
    const Json& members = jsonio::at(schema, section);
    if (!members.is_object()) throw std::invalid_argument(fmt::format("'{}' must be an object", section));
    for (const auto& [key, entry] : members.items()) {
        std::string name = fmt::format("'{}' > '{}'", section, key);
        const Json& value = inner.empty() ? entry : jsonio::at(entry, inner, name);
        if (!inner.empty()) name += fmt::format(" > '{}'", inner);
        if (!std::isfinite(jsonio::as_double(value, name)))
            throw std::invalid_argument(fmt::format("{} must be a finite number", name));
    }
}

void check_end_date(const std::string& text) {
    try {
        runcore::parse_end_date(text);
    } catch (const std::exception&) {
        throw std::invalid_argument(
            fmt::format("'EndDate' must be empty or a calendar date \"%Y-%m-%d\", got '{}'", text));
    }
}

}  // namespace

void check_run_settings(const Json& schema, const std::vector<std::string>& horizon_keys,
                        const std::vector<std::string>& flags) {
    for (const auto& key : horizon_keys)
        positive_whole(jsonio::at_path(schema, {key, "Running"}), fmt::format("'{}' > 'Running'", key));
    const Json& end = jsonio::at(schema, "EndDate");
    if (jsonio::truthy(end)) check_end_date(jsonio::as_string(end, "'EndDate'"));
    tx::table_name(schema);
    check_one_of(jsonio::at_path(schema, {"Segmentation", "date_column"}), "'Segmentation' > 'date_column'",
                 {tx::DATE});
    check_one_of(jsonio::at(schema, "SegmentColumn"), "'SegmentColumn'", {tx::MATERIAL_GROUP, tx::MATERIAL});
    const Json& limit = jsonio::at(schema, "SegmentsLimit");
    if (jsonio::truthy(limit)) positive_whole(limit, "'SegmentsLimit'");
    if (jsonio::at(schema, "SegmentColumn") == tx::MATERIAL_GROUP)
        positive_whole(jsonio::at(schema, "MaterialDistributionDuration"), "'MaterialDistributionDuration'");
    check_numbers(schema, "LeadTimePerLocation", "Lead Time");
    check_numbers(schema, "expiry", "");
    for (const auto& flag : flags) jsonio::at(schema, flag);
}

std::string run_lock_key(const std::string& family, const std::string& table) {
    return "quorvane " + family + " forecasting run on " + table;
}

std::unique_ptr<sqlkit::AdvisoryLock> lock_run(sqlkit::Engine& store, const std::string& family, const Json& schema,
                                               spdlog::logger& log) {
    const std::string table = tx::table_name(schema);
    return std::make_unique<sqlkit::AdvisoryLock>(store, run_lock_key(family, table), [&] {
        log.info("Waiting for the other {} run to finish with table {}.", runcore::lower(family), table);
    });
}

bool database_error(const std::exception& e) {
    return dynamic_cast<const sqlkit::Error*>(&e) != nullptr || dynamic_cast<const pqxx::failure*>(&e) != nullptr;
}

void DatabaseFailures::note(const std::string& next) {
    const auto from_server = [](const std::string& text) {
        return text.find("FATAL:") != std::string::npos || text.find("ERROR:") != std::string::npos;
    };
    ++count;
    if (reason.empty() || (!from_server(reason) && from_server(next))) reason = next;
}

void fail_for_database_errors(const DatabaseFailures& failures, size_t num_segments,
                              const sqlkit::ConnSettings& store, const sqlkit::ConnSettings& upload,
                              spdlog::logger& log) {
    const bool same = sqlkit::location(upload) == sqlkit::location(store);
    const std::string label = fmt::format("{} of {} segments failed for a database error: {}store", failures.count,
                                          num_segments, same ? "" : "upload " + sqlkit::location(upload) + " or ");
    // "<label> database "NAME" at HOST:PORT: <reason on one line>"
    const std::string message = sqlkit::context_message(label, store, failures.reason);
    log.error("{}", message);
    throw sqlkit::Error(message);
}

}  // namespace pipelines::runguard
