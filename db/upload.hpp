// The store writer: writes frames of the forecasting runs into the transactions table under a
// version label, replacing stored rows of the same key, and deletes whole labels. It never
// creates or alters the table and never touches "historical" rows unless a caller names them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/transactions.hpp"
#include "frame/frame.hpp"
#include "jsonio/jsonio.hpp"
#include "sqlkit/sqlkit.hpp"

namespace db::upload {

using Json = jsonio::Json;

// The transactions-table columns of forecast rows (38), of demand rows (the first 36), and the row key.
extern const std::vector<std::string> _FORECAST_COLUMNS;
extern const std::vector<std::string> _DEMAND_COLUMNS;
extern const std::vector<std::string> _KEY_COLS;

void upload_forecasted_demand(const frame::Frame& df, const Json& schema, sqlkit::Engine& engine,
                              const std::string& version = "Forecast");
void upload_demand(const frame::Frame& df, const Json& schema, sqlkit::Engine& engine, const std::string& version);

// In one transaction, replaces the stored rows of every key of df under the label by the rows that
// have cartons (not null, finite, not 0): a key whose new row has none is left empty. Only keys
// whose stored rows differ from the new ones are deleted and appended, so an unchanged frame writes
// nothing. A row without a customer is keyed by its sales office too; with key_by_group (the
// uploads set it when SegmentColumn is "Material Group") a row with a material group is keyed by
// it too and replaces stored rows of that group or of none. Any failure leaves the table as it was.
void _upsert(const frame::Frame& df, const std::string& table_name, sqlkit::Engine& engine, const std::string& version,
             const std::vector<std::string>& columns, bool key_by_group = false);

// How many rows of df the writer stores: those whose carton quantity is present, finite and not 0.
size_t _rows_with_cartons(const frame::Frame& df);

// With every_key set, _upsert deletes and appends every key of the frame, changed or not: the plain
// replacement that tests compare stores against. Off by default.
void write_every_key(bool every_key);

// Deletes the rows of the listed labels (std::nullopt: an error). With keep_old_value, only rows
// dated on or after EndDate (or today when EndDate is empty) go.
void clean_forecast_version(const Json& schema, sqlkit::Engine& engine,
                            const std::optional<std::vector<std::string>>& metadata_versions,
                            bool keep_old_value = false);
void clean_forecast_version(const Json& schema, sqlkit::Engine& engine, const std::string& metadata_version,
                            bool keep_old_value = false);

// Deletes every row whose label is not "historical".
void clean_forecast(const Json& schema, sqlkit::Engine& engine);

}  // namespace db::upload
