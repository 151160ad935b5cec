/*
 * Reads the DBConnectionConfig section of a JSON file into four connection-settings objects, and
 * turns them into toolkit settings, display URLs and pooled engines. On first use, module_values
 * reads SCHEMA_FILE_PATH twice: once whole as the schema and once for the settings. The accessor
 * functions return references into that single static. DBConfig's members are initialised in their
 * declaration order, so the schema and engines are built only after the settings they use.
 */
#include "config/enginehub.hpp"

#include <thread>

namespace config::enginehub {

static const char* const KEYS[] = {"username", "password", "host", "port", "database"};

// KEYS and suffixes are paired by position, so their orders must match, and the bound 5 is both
// arrays' length. For example, prefix "LOGS_" with "NAME" reads LOGS_DB_NAME into "database".
static Json settings_from(const Json& section, const std::string& prefix) {
    const char* suffixes[] = {"USERNAME", "PASSWORD", "HOST", "PORT", "NAME"};
    Json out = Json::object();
    for (int k = 0; k < 5; ++k)
        out[KEYS[k]] = jsonio::at(section, prefix + "DB_" + suffixes[k], "'DBConnectionConfig'");
    return out;
}

ConnectionConfigs load_connection_configs(const std::string& path) {
    Json doc = jsonio::read_file(path);
    const Json& section = jsonio::at(doc, "DBConnectionConfig");
    ConnectionConfigs c;
    c.logs = settings_from(section, "LOGS_");
    // The empty prefix reads the plain DB_USERNAME through DB_NAME keys.
    c.db = settings_from(section, "");
    c.upload = settings_from(section, "UPLOAD_");
    c.source = settings_from(section, "SOURCE_");
    return c;
}

namespace {
struct ModuleValues {
    Json schema;
    ConnectionConfigs configs;
};
const ModuleValues& module_values() {
    // Built once, at first use; a failure propagates and a later use tries again.
    static const ModuleValues values = [] {
        ModuleValues v;
        v.schema = jsonio::read_file(SCHEMA_FILE_PATH);
        v.configs = load_connection_configs(SCHEMA_FILE_PATH);
        return v;
    }();
    return values;
}
}  // namespace

const Json& SCHEMA() { return module_values().schema; }
const Json& LOGS_DB_CONNECTION_CONFIG() { return module_values().configs.logs; }
const Json& DB_CONNECTION_CONFIG() { return module_values().configs.db; }
const Json& UPLOAD_DB_CONNECTION_CONFIG() { return module_values().configs.upload; }
const Json& SOURCE_DB_CONNECTION_CONFIG() { return module_values().configs.source; }

// Strings pass unchanged, null becomes empty, and any other value gives its JSON text, so a
// numeric port 5432 becomes "5432".
static std::string value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

sqlkit::ConnSettings to_conn_settings(const Json& s) {
    auto get = [&](const char* key) { return value_text(jsonio::at(s, key, "connection settings")); };
    return {get("username"), get("password"), get("host"), get("port"), get("database")};
}

std::string redacted_url(const Json& s) {
    auto c = to_conn_settings(s);
    return "postgresql://" + c.host + ":" + c.port + "/" + c.database;
}

int default_max_workers(unsigned logical_processors) {
    // Zero processors, which hardware_concurrency returns when unknown, counts as 1 and gives 4.
    // Six give 24, and sixteen give 64, capped to 32.
    return int(std::min<unsigned>(4 * std::max(1u, logical_processors), 32));
}

DBConfig::DBConfig(std::string path, const Json& db, const Json& upload, const Json& source)
    : json_file_path(std::move(path)),
      db_config(to_conn_settings(db)),
      upload_db_config(to_conn_settings(upload)),
      source_db_config(to_conn_settings(source)),
      db_url(redacted_url(db)),
      upload_db_url(redacted_url(upload)),
      source_db_url(redacted_url(source)),
      schema(load_schema()),
      engine(create_engine()),
      upload_engine(create_upload_engine()),
      source_engine(create_source_engine()) {}

Json DBConfig::load_schema() const { return jsonio::read_file(json_file_path); }

sqlkit::EnginePtr DBConfig::create_engine(const sqlkit::PoolOptions& o) const {
    return sqlkit::Engine::create(db_config, o);
}
sqlkit::EnginePtr DBConfig::create_upload_engine(const sqlkit::PoolOptions& o) const {
    return sqlkit::Engine::create(upload_db_config, o);
}
sqlkit::EnginePtr DBConfig::create_source_engine(const sqlkit::PoolOptions& o) const {
    return sqlkit::Engine::create(source_db_config, o);
}

std::tuple<sqlkit::EnginePtr, sqlkit::EnginePtr, sqlkit::EnginePtr> DBConfig::get_parallel_engines(
    std::optional<int> max_workers) const {
    // A given max_workers is used as is, without the cap.
    int n = max_workers.value_or(default_max_workers(std::thread::hardware_concurrency()));
    sqlkit::PoolOptions o;
    o.pool_size = n;
    o.max_overflow = n;
    o.pool_timeout = 30;
    o.pool_recycle = 1800;
    o.pool_pre_ping = true;
    // Each call builds three new engines, apart from those the constructor keeps.
    return {create_engine(o), create_upload_engine(o), create_source_engine(o)};
}

}  // namespace config::enginehub
