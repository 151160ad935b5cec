// The model-parameter store: tuned hyper-parameters kept as one JSON object per key in the table
// model_parameters of the forecast store database. Each call runs one transaction of its own on a
// connection that its thread keeps for the same settings (never one of the engines' pools);
// messages go to standard output and never carry credentials.
#pragma once

#include <pqxx/pqxx>

#include <nlohmann/json.hpp>

#include <string>

namespace Models::prophet::tunevault {

using Json = nlohmann::ordered_json;

// Client connection keywords (host, database, user, password, port) from the forecast store's
// connection settings; a missing setting throws.
Json _default_db_config();

// True when `table_name` is a table of schema "public" that the connected user can see. Runs
// inside the caller's transaction and commits nothing.
bool _check_table_exists(pqxx::transaction_base& tx, const std::string& table_name);

// `db_config` holds the client connection keywords host, port, database (or dbname), user and
// password; a null or missing one is left to the client's defaults, another keyword is refused.

// Stores `data_dict` under `key`, replacing what was stored. Any failure after connecting is
// printed as "Error during upload: <message>" and thrown again; a mapping holding a number that
// is not finite is refused. A connection that cannot be opened throws without printing.
void upload_model_parameters(const std::string& key, const Json& data_dict, const Json& db_config = nullptr,
                             const std::string& table_name = "model_parameters");

// The value stored under `key`, or null when there is none, the table is missing or the read
// failed (each printed). A connection that cannot be opened throws without printing.
Json get_model_parameters(const std::string& key, const Json& db_config = nullptr,
                          const std::string& table_name = "model_parameters");

}  // namespace Models::prophet::tunevault
