// Configuration loading and database engines: reads config/schema-base.json once per process for the
// connection settings of the four databases, and DBConfig hands every program its `schema` and
// pooled engines. It runs no statement and never logs, prints or throws a credential.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "jsonio/jsonio.hpp"
#include "sqlkit/sqlkit.hpp"

namespace config::enginehub {

using Json = jsonio::Json;

inline const std::string SCHEMA_FILE_PATH = "config/schema-base.json";

// Connection settings: an object with exactly "username", "password", "host", "port", "database",
// values as the document holds them.
struct ConnectionConfigs {
    Json logs, db, upload, source;
};

// Reads a configuration document and builds the four connection settings from its
// DBConnectionConfig section; a missing section or key is a jsonio::KeyError naming it.
ConnectionConfigs load_connection_configs(const std::string& path);

// The module values, built from SCHEMA_FILE_PATH on first use and kept for the whole process.
const Json& SCHEMA();
const Json& LOGS_DB_CONNECTION_CONFIG();
const Json& DB_CONNECTION_CONFIG();
const Json& UPLOAD_DB_CONNECTION_CONFIG();
const Json& SOURCE_DB_CONNECTION_CONFIG();

// Settings for the SQL toolkit; a settings object without one of the five keys is a KeyError.
sqlkit::ConnSettings to_conn_settings(const Json& settings);
// A display form of the settings: postgresql://host:port/database, with no user or password.
std::string redacted_url(const Json& settings);

// min(4 * logical processors, 32): the pool size of parallel engines when none is given.
int default_max_workers(unsigned logical_processors);

class DBConfig {
  public:
    explicit DBConfig(std::string json_file_path = SCHEMA_FILE_PATH, const Json& db_config = DB_CONNECTION_CONFIG(),
                      const Json& upload_db_config = UPLOAD_DB_CONNECTION_CONFIG(),
                      const Json& source_db_config = SOURCE_DB_CONNECTION_CONFIG());

    Json load_schema() const;
    sqlkit::EnginePtr create_engine(const sqlkit::PoolOptions& options = {}) const;
    sqlkit::EnginePtr create_upload_engine(const sqlkit::PoolOptions& options = {}) const;
    sqlkit::EnginePtr create_source_engine(const sqlkit::PoolOptions& options = {}) const;
    const Json& get_schema() const { return schema; }
    sqlkit::EnginePtr get_engine() const { return engine; }
    sqlkit::EnginePtr get_upload_engine() const { return upload_engine; }
    sqlkit::EnginePtr get_source_engine() const { return source_engine; }
    // Three new engines (store, upload, ERP) with pool and overflow max_workers, timeout 30 s,
    // recycling after 1800 s and pre-ping.
    std::tuple<sqlkit::EnginePtr, sqlkit::EnginePtr, sqlkit::EnginePtr> get_parallel_engines(
        std::optional<int> max_workers = std::nullopt) const;

    std::string json_file_path;
    sqlkit::ConnSettings db_config, upload_db_config, source_db_config;
    std::string db_url, upload_db_url, source_db_url;  // redacted, for display only
    Json schema;
    sqlkit::EnginePtr engine, upload_engine, source_engine;
};

}  // namespace config::enginehub
