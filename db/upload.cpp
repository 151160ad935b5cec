#include "db/upload.hpp"

#include <algorithm>

#include "config/log_config.hpp"

namespace db::upload {

using sqlkit::quote_ident;

namespace tx = db::transactions;

namespace {

// Date and quantities, the descriptive columns up to the calendar's place, the calendar columns,
// the rest of the descriptive columns, then the scores: the order of the table.
std::vector<std::string> forecast_columns() {
    const auto& d = tx::DESCRIPTIVE_COLUMNS;
    const auto calendar_at = d.begin() + 10;  // after "Dist.Channel EN"
    std::vector<std::string> out = {tx::DATE, tx::CARTONS, tx::KILOGRAMS};
    out.insert(out.end(), d.begin(), calendar_at);
    out.insert(out.end(), tx::CALENDAR_COLUMNS.begin(), tx::CALENDAR_COLUMNS.end());
    out.insert(out.end(), calendar_at, d.end());
    out.push_back(tx::KPI_CARTONS);
    out.push_back(tx::KPI_KILOGRAMS);
    return out;
}

}  // namespace

const std::vector<std::string> _FORECAST_COLUMNS = forecast_columns();
const std::vector<std::string> _DEMAND_COLUMNS(_FORECAST_COLUMNS.begin(), _FORECAST_COLUMNS.end() - 2);
const std::vector<std::string> _KEY_COLS = {tx::DATE, tx::CUSTOMER, tx::MATERIAL};

static const std::string& OFFICE = tx::OFFICE;

static std::string table_name_of(const Json& schema) { return tx::table_name(schema); }

void upload_forecasted_demand(const frame::Frame& df, const Json& schema, sqlkit::Engine& engine,
                              const std::string& version) {
    if (df.empty()) return;
    _upsert(df, table_name_of(schema), engine, version, _FORECAST_COLUMNS);
}

void upload_demand(const frame::Frame& df, const Json& schema, sqlkit::Engine& engine, const std::string& version) {
    if (df.empty()) return;
    _upsert(df, table_name_of(schema), engine, version, _DEMAND_COLUMNS);
}

namespace {

frame::Mask rows_with_cartons(const frame::Frame& df) {
    const frame::Column& car = df.col(tx::CARTONS);
    frame::Mask keep(df.rows());
    for (size_t r = 0; r < df.rows(); ++r) {
        double v = car.number(r);
        keep[r] = !car.is_null(r) && !(v == 0);
    }
    return keep;
}

std::optional<std::string> key_text(const frame::Column& c, size_t r) {
    if (c.is_null(r)) return std::nullopt;
    if (c.type() == frame::DType::Timestamp) return c.ts(r).date().str();
    return frame::to_text(c.get(r));
}

// The distinct keys of some rows, split by which of their parts are missing. A row without a
// customer (a sales-office row) is keyed by its office too.
struct KeyGroup {
    bool no_date = false, no_customer = false, no_material = false;
    std::vector<std::optional<std::string>> dates, customers, materials, offices;
};

std::vector<KeyGroup> distinct_keys(const frame::Frame& rows) {
    std::vector<std::string> key_cols = _KEY_COLS;
    const bool has_office = rows.has(OFFICE);
    if (has_office) key_cols.push_back(OFFICE);
    std::vector<KeyGroup> groups(8);
    for (size_t r : frame::distinct_rows(rows, key_cols)) {
        auto date = key_text(rows.col(tx::DATE), r);
        auto customer = key_text(rows.col(tx::CUSTOMER), r);
        auto material = key_text(rows.col(tx::MATERIAL), r);
        KeyGroup& g = groups[(date ? 0 : 1) | (customer ? 0 : 2) | (material ? 0 : 4)];
        g.no_date = !date, g.no_customer = !customer, g.no_material = !material;
        g.dates.push_back(date);
        g.customers.push_back(customer);
        g.materials.push_back(material);
        g.offices.push_back(!customer && has_office ? key_text(rows.col(OFFICE), r) : std::nullopt);
    }
    std::erase_if(groups, [](const KeyGroup& g) { return g.dates.empty(); });
    return groups;
}

// One key part of the delete: plain equality where the keys hold a value, so that the key index
// serves the statement, and IS NULL where they all miss it.
std::string key_condition(const std::string& column, bool missing, const std::string& key_part) {
    return " AND t." + quote_ident(column) + (missing ? " IS NULL" : " = k." + key_part);
}

// Deletes the stored rows of the group's keys under the label, in one statement. The label comes
// with every key instead of standing in the statement as a constant: for a constant label the
// planner trusts the label's row estimate, which is stale right after the label was cleaned or
// first written, and may then read every row of the label; joined like a key part, each key is
// looked up through the key index whatever the statistics say.
void delete_group(pqxx::transaction_base& work, const std::string& table, const KeyGroup& g,
                  const std::string& version) {
    std::string sql = "DELETE FROM " + quote_ident(table) +
                      " AS t USING unnest(CAST(:dates AS date[]), CAST(:customers AS text[]), "
                      "CAST(:materials AS text[]), CAST(:offices AS text[]), CAST(:versions AS text[])) "
                      "AS k(d, c, m, o, v) WHERE t.metadata_version = k.v" +
                      key_condition(tx::DATE, g.no_date, "d") + key_condition(tx::CUSTOMER, g.no_customer, "c") +
                      key_condition(tx::MATERIAL, g.no_material, "m");
    if (g.no_customer) sql += " AND t." + quote_ident(OFFICE) + " IS NOT DISTINCT FROM k.o";
    const std::vector<std::optional<std::string>> versions(g.dates.size(), version);
    sqlkit::exec(work, sql,
                 {{"dates", sqlkit::array_literal(g.dates)},
                  {"customers", sqlkit::array_literal(g.customers)},
                  {"materials", sqlkit::array_literal(g.materials)},
                  {"offices", sqlkit::array_literal(g.offices)},
                  {"versions", sqlkit::array_literal(versions)}});
}

// Deletes the stored rows of every distinct key of `rows` under the label: one statement for the
// complete keys, and one for each way a key can lack parts.
void delete_keys(pqxx::transaction_base& work, const std::string& table, const frame::Frame& rows,
                 const std::string& version) {
    for (const KeyGroup& g : distinct_keys(rows)) delete_group(work, table, g, version);
}

}  // namespace

void _upsert(const frame::Frame& df, const std::string& table_name, sqlkit::Engine& engine, const std::string& version,
             const std::vector<std::string>& columns) {
    frame::Mask keep = rows_with_cartons(df);
    bool all_kept = std::find(keep.begin(), keep.end(), false) == keep.end();
    const frame::Frame kept = all_kept ? df : df.filter(keep);
    for (const auto& c : columns) df.col(c);  // a missing column fails before any statement runs
    // Every row handed in supersedes what is stored under its key, a row without cartons too: its
    // key is cleared and nothing is appended for it.
    sqlkit::transaction(engine, [&](pqxx::work& work) {
        delete_keys(work, table_name, df, version);
        if (kept.rows() > 0) sqlkit::append_frame(work, table_name, kept, columns, {{tx::VERSION, version}});
    });
    if (kept.rows() == 0) config::log_config::get_logger("db.upload")->debug("No rows with demand to upload.");
}

void clean_forecast_version(const Json& schema, sqlkit::Engine& engine,
                            const std::optional<std::vector<std::string>>& metadata_versions, bool keep_old_value) {
    if (!metadata_versions) throw std::invalid_argument("metadata_versions must be specified");
    std::vector<std::optional<std::string>> labels(metadata_versions->begin(), metadata_versions->end());
    if (labels.empty()) labels.push_back(std::string());
    const std::string table = table_name_of(schema);
    std::string sql = "DELETE FROM " + quote_ident(table) + " WHERE metadata_version = ANY(CAST(:labels AS text[]))";
    sqlkit::Params params = {{"labels", sqlkit::array_literal(labels)}};
    if (keep_old_value) {
        const Json& end_date = jsonio::at(schema, "EndDate");
        std::string cutoff =
            jsonio::truthy(end_date) ? jsonio::as_string(end_date, "'EndDate'") : frame::Date::today().str();
        std::string date_column = jsonio::as_string(jsonio::at_path(schema, {"Segmentation", "date_column"}),
                                                    "'Segmentation' > 'date_column'");
        sql += " AND " + quote_ident(date_column) + " >= :cutoff";
        params.push_back({"cutoff", cutoff});
    }
    sqlkit::exec(engine, sql, params);
}

void clean_forecast_version(const Json& schema, sqlkit::Engine& engine, const std::string& metadata_version,
                            bool keep_old_value) {
    clean_forecast_version(schema, engine, std::vector<std::string>{metadata_version}, keep_old_value);
}

void clean_forecast(const Json& schema, sqlkit::Engine& engine) {
    sqlkit::exec(engine, "DELETE FROM " + quote_ident(table_name_of(schema)) + " WHERE metadata_version <> :label",
                 {{"label", tx::HISTORICAL}});
}

}  // namespace db::upload
