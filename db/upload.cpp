#include "db/upload.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <unordered_map>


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

// Segments by material group spread their rows over the group's materials, and a material sold
// in two groups then gets a row from each segment: the group is part of such rows' key.
static bool keyed_by_group(const Json& schema) {
    const Json segment_column = jsonio::get_or(schema, "SegmentColumn", nullptr);
    return segment_column.is_string() && segment_column.get<std::string>() == tx::MATERIAL_GROUP;
}

void upload_forecasted_demand(const frame::Frame& df, const Json& schema, sqlkit::Engine& engine,
                              const std::string& version) {
    if (df.empty()) return;
    _upsert(df, table_name_of(schema), engine, version, _FORECAST_COLUMNS, keyed_by_group(schema));
}

void upload_demand(const frame::Frame& df, const Json& schema, sqlkit::Engine& engine, const std::string& version) {
    if (df.empty()) return;
    _upsert(df, table_name_of(schema), engine, version, _DEMAND_COLUMNS, keyed_by_group(schema));
}

namespace {

std::atomic<bool> rewrite_every_key{false};

frame::Mask rows_with_cartons(const frame::Frame& df) {
    const frame::Column& car = df.col(tx::CARTONS);
    frame::Mask keep(df.rows());
    for (size_t r = 0; r < df.rows(); ++r)
        keep[r] = !car.is_null(r) && std::isfinite(car.number(r)) && car.number(r) != 0;
    return keep;
}

std::optional<std::string> key_text(const frame::Column& c, size_t r) {
    if (c.is_null(r)) return std::nullopt;
    if (c.type() == frame::DType::Timestamp) return c.ts(r).date().str();
    return frame::to_text(c.get(r));
}

// One key of the frame: date, customer and material; the sales office when the row has no
// customer; the material group when the rows are keyed by it and the row has one.
struct Key {
    std::optional<std::string> date, customer, material, office, group;
};

// The distinct keys of a frame's rows in the order of their first appearance, and the key of every row.
struct Keys {
    std::vector<Key> keys;
    std::vector<size_t> of_row;
};

void add_part(std::string& id, const std::optional<std::string>& part) {
    if (!part) {
        id += '-';
        return;
    }
    id += std::to_string(part->size());
    id += ':';
    id += *part;
}

Keys keys_of(const frame::Frame& rows, bool key_by_group) {
    const bool has_office = rows.has(OFFICE);
    const bool by_group = key_by_group && rows.has(tx::MATERIAL_GROUP);
    const frame::Column& dates = rows.col(tx::DATE);
    const frame::Column& customers = rows.col(tx::CUSTOMER);
    const frame::Column& materials = rows.col(tx::MATERIAL);
    Keys out;
    out.of_row.reserve(rows.rows());
    std::unordered_map<std::string, size_t> index;
    for (size_t r = 0; r < rows.rows(); ++r) {
        Key k{key_text(dates, r), key_text(customers, r), key_text(materials, r), std::nullopt, std::nullopt};
        if (!k.customer && has_office) k.office = key_text(rows.col(OFFICE), r);
        if (by_group) k.group = key_text(rows.col(tx::MATERIAL_GROUP), r);
        std::string id;
        for (const auto* part : {&k.date, &k.customer, &k.material, &k.office, &k.group}) add_part(id, *part);
        const auto [it, added] = index.emplace(std::move(id), out.keys.size());
        if (added) out.keys.push_back(std::move(k));
        out.of_row.push_back(it->second);
    }
    return out;
}

// Keys (by their number) that lack the same parts: one statement serves them all.
struct KeyGroup {
    bool no_date = false, no_customer = false, no_material = false;
    std::vector<size_t> members;
};

std::vector<KeyGroup> group_by_missing_parts(const std::vector<Key>& keys, const std::vector<size_t>& which) {
    std::vector<KeyGroup> groups(8);
    for (size_t i : which) {
        const Key& k = keys[i];
        KeyGroup& g = groups[(k.date ? 0 : 1) | (k.customer ? 0 : 2) | (k.material ? 0 : 4)];
        g.no_date = !k.date, g.no_customer = !k.customer, g.no_material = !k.material;
        g.members.push_back(i);
    }
    std::erase_if(groups, [](const KeyGroup& g) { return g.members.empty(); });
    return groups;
}

// One key part of a statement: plain equality where the keys hold a value, so that the key index
// serves the statement, and IS NULL where they all miss it.
std::string key_condition(const std::string& column, bool missing, const std::string& key_part) {
    return " AND t." + quote_ident(column) + (missing ? " IS NULL" : " = k." + key_part);
}

// The keys of a group as a row source `k` joined to the table `t`. The label comes with every key
// instead of standing in the statement as a constant: for a constant label the planner trusts the
// label's row estimate, which is stale right after the label was cleaned or first written, and may
// then read every row of the label; joined like a key part, each key is looked up through the key
// index whatever the statistics say. A key with a material group matches stored rows of that group
// and stored rows without one.
struct KeyJoin {
    std::string keys_source, condition;
    sqlkit::Params params;
};

KeyJoin key_join(const std::vector<Key>& keys, const KeyGroup& g, const std::string& version) {
    std::vector<std::optional<std::string>> dates, customers, materials, offices, groups, numbers;
    for (size_t i : g.members) {
        const Key& k = keys[i];
        dates.push_back(k.date), customers.push_back(k.customer), materials.push_back(k.material);
        offices.push_back(k.office), groups.push_back(k.group), numbers.push_back(std::to_string(i));
    }
    const std::vector<std::optional<std::string>> versions(g.members.size(), version);
    KeyJoin j;
    j.keys_source =
        "unnest(CAST(:dates AS date[]), CAST(:customers AS text[]), CAST(:materials AS text[]), "
        "CAST(:offices AS text[]), CAST(:groups AS text[]), CAST(:versions AS text[]), CAST(:numbers AS bigint[])) "
        "AS k(d, c, m, o, g, v, i)";
    j.condition = "t.metadata_version = k.v" + key_condition(tx::DATE, g.no_date, "d") +
                  key_condition(tx::CUSTOMER, g.no_customer, "c") + key_condition(tx::MATERIAL, g.no_material, "m") +
                  " AND (k.g IS NULL OR t." + quote_ident(tx::MATERIAL_GROUP) + " IS NULL OR t." +
                  quote_ident(tx::MATERIAL_GROUP) + " = k.g)";
    if (g.no_customer) j.condition += " AND t." + quote_ident(OFFICE) + " IS NOT DISTINCT FROM k.o";
    j.params = {{"dates", sqlkit::array_literal(dates)},         {"customers", sqlkit::array_literal(customers)},
                {"materials", sqlkit::array_literal(materials)}, {"offices", sqlkit::array_literal(offices)},
                {"groups", sqlkit::array_literal(groups)},       {"versions", sqlkit::array_literal(versions)},
                {"numbers", sqlkit::array_literal(numbers)}};
    return j;
}

// Deletes the stored rows of the listed keys under the label: one statement per way a key can
// lack parts.
void delete_keys(pqxx::transaction_base& work, const std::string& table, const std::vector<Key>& keys,
                 const std::vector<size_t>& which, const std::string& version) {
    for (const KeyGroup& g : group_by_missing_parts(keys, which)) {
        const KeyJoin j = key_join(keys, g, version);
        sqlkit::exec(work,
                     "DELETE FROM " + quote_ident(table) + " AS t USING " + j.keys_source + " WHERE " + j.condition,
                     j.params);
    }
}

// A cell as the table holds it once written: numbers by their exact value, a midnight timestamp
// as its date, text by its characters; a type tag keeps a number apart from the same text.
void append_stored_form(std::string& out, const frame::Column& c, size_t r) {
    if (c.is_null(r)) {
        out += 'n';
        return;
    }
    switch (c.type()) {
        case frame::DType::Float64:
        case frame::DType::Int64: {
            char buf[64];
            const auto res = std::to_chars(buf, buf + sizeof buf, c.number(r));
            out += 'f';
            out.append(buf, res.ptr);
            out += ';';
            return;
        }
        case frame::DType::Timestamp: {
            const frame::Timestamp t = c.ts(r);
            out += t.time_of_day() == 0 ? "d" + t.date().str() : "t" + t.str();
            out += ';';
            return;
        }
        case frame::DType::Bool:
            out += c.i()[r] ? "b1" : "b0";
            return;
        case frame::DType::Text:
            out += 's';
            out += std::to_string(c.s()[r].size());
            out += ':';
            out += c.s()[r];
            return;
    }
}

std::string row_form(const std::vector<const frame::Column*>& cols, size_t r) {
    std::string out;
    for (const frame::Column* c : cols) append_stored_form(out, *c, r);
    return out;
}

// Per key, the rows stored under the label, each in its stored form.
std::vector<std::vector<std::string>> stored_rows(pqxx::transaction_base& work, const std::string& table,
                                                  const std::vector<Key>& keys, const std::vector<std::string>& columns,
                                                  const std::string& version) {
    std::vector<std::vector<std::string>> out(keys.size());
    std::vector<size_t> all(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) all[i] = i;
    std::string selected;
    for (const auto& c : columns) selected += ", t." + quote_ident(c);
    for (const KeyGroup& g : group_by_missing_parts(keys, all)) {
        const KeyJoin j = key_join(keys, g, version);
        const frame::Frame f =
            sqlkit::read_frame(work,
                               "SELECT k.i AS key_number" + selected + " FROM " + quote_ident(table) + " AS t JOIN " +
                                   j.keys_source + " ON " + j.condition,
                               j.params);
        std::vector<const frame::Column*> cols;
        for (const auto& c : columns) cols.push_back(&f.col(c));
        const frame::Column& number = f.col("key_number");
        for (size_t r = 0; r < f.rows(); ++r) out[size_t(number.i()[r])].push_back(row_form(cols, r));
    }
    return out;
}

// The keys whose stored rows differ from the new ones (as multisets): the keys to rewrite, and among
// them those with stored rows to delete.
struct Rewrite {
    std::vector<size_t> keys, stored;
};

Rewrite changed_keys(pqxx::transaction_base& work, const std::string& table, const frame::Frame& df,
                     const frame::Mask& keep, const Keys& keys, const std::vector<std::string>& columns,
                     const std::string& version) {
    Rewrite changed;
    if (rewrite_every_key) {
        for (size_t i = 0; i < keys.keys.size(); ++i) changed.keys.push_back(i);
        changed.stored = changed.keys;
        return changed;
    }
    // Floating-point values are read back exactly: every session of an engine is pinned so.
    std::vector<std::vector<std::string>> stored = stored_rows(work, table, keys.keys, columns, version);
    // A key without stored rows changes exactly when it has a new row: only the keys with stored
    // rows need the new rows' stored form.
    std::vector<std::vector<std::string>> fresh(keys.keys.size());
    std::vector<bool> has_fresh(keys.keys.size(), false);
    std::vector<const frame::Column*> cols;
    for (const auto& c : columns) cols.push_back(&df.col(c));
    for (size_t r = 0; r < df.rows(); ++r) {
        if (!keep[r]) continue;
        const size_t key = keys.of_row[r];
        has_fresh[key] = true;
        if (!stored[key].empty()) fresh[key].push_back(row_form(cols, r));
    }
    for (size_t i = 0; i < keys.keys.size(); ++i) {
        if (stored[i].empty()) {
            if (has_fresh[i]) changed.keys.push_back(i);
            continue;
        }
        std::sort(stored[i].begin(), stored[i].end());
        std::sort(fresh[i].begin(), fresh[i].end());
        if (stored[i] == fresh[i]) continue;
        changed.keys.push_back(i);
        changed.stored.push_back(i);
    }
    return changed;
}

}  // namespace

size_t _rows_with_cartons(const frame::Frame& df) {
    const frame::Mask keep = rows_with_cartons(df);
    return size_t(std::count(keep.begin(), keep.end(), true));
}

void write_every_key(bool every_key) { rewrite_every_key = every_key; }

void _upsert(const frame::Frame& df, const std::string& table_name, sqlkit::Engine& engine, const std::string& version,
             const std::vector<std::string>& columns, bool key_by_group) {
    const frame::Mask keep = rows_with_cartons(df);
    for (const auto& c : columns) df.col(c);  // a missing column fails before any statement runs
    const bool any_kept = std::find(keep.begin(), keep.end(), true) != keep.end();
    // Every row handed in supersedes what is stored under its key, a row without cartons too: its
    // key is cleared and nothing is appended for it. Keys whose stored rows already equal the new
    // ones are left as they are.
    const Keys keys = keys_of(df, key_by_group);
    sqlkit::transaction(engine, [&](pqxx::work& work) {
        const Rewrite changed = changed_keys(work, table_name, df, keep, keys, columns, version);
        if (!changed.stored.empty()) delete_keys(work, table_name, keys.keys, changed.stored, version);
        std::vector<bool> rewrite(keys.keys.size(), false);
        for (size_t i : changed.keys) rewrite[i] = true;
        frame::Mask append(df.rows());
        for (size_t r = 0; r < df.rows(); ++r) append[r] = keep[r] && rewrite[keys.of_row[r]];
        const auto appended = size_t(std::count(append.begin(), append.end(), true));
        if (appended == df.rows())
            sqlkit::append_frame(work, table_name, df, columns, {{tx::VERSION, version}});
        else if (appended > 0)
            sqlkit::append_frame(work, table_name, df.filter(append), columns, {{tx::VERSION, version}});
    });
    if (!any_kept) config::log_config::get_logger("db.upload")->debug("No rows with demand to upload.");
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
    // A transaction block, so that the engine's commit check (a run's lock) covers the delete.
    sqlkit::transaction(engine, [&](pqxx::work& work) { sqlkit::exec(work, sql, params); });
}

void clean_forecast_version(const Json& schema, sqlkit::Engine& engine, const std::string& metadata_version,
                            bool keep_old_value) {
    clean_forecast_version(schema, engine, std::vector<std::string>{metadata_version}, keep_old_value);
}

void clean_forecast(const Json& schema, sqlkit::Engine& engine) {
    sqlkit::transaction(engine, [&](pqxx::work& work) {
        sqlkit::exec(work, "DELETE FROM " + quote_ident(table_name_of(schema)) + " WHERE metadata_version <> :label",
                     {{"label", tx::HISTORICAL}});
    });
}

}  // namespace db::upload
