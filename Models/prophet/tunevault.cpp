#include "Models/prophet/tunevault.hpp"

#include "config/enginehub.hpp"

#include <cmath>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace Models::prophet::tunevault {

namespace {

// One line per message even when several threads print at once.
void print_line(const std::string& text) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << text + "\n" << std::flush;
}

// The configuration's name of each client connection keyword.
const std::map<std::string, std::string> SETTING_OF_KEYWORD = {{"host", "host"},         {"port", "port"},
                                                               {"database", "database"}, {"dbname", "database"},
                                                               {"user", "username"},     {"password", "password"}};

// The connection keywords as the engines' settings: a null or missing keyword is left to libpq's
// default, as in every engine; a keyword libpq is not given here is an error naming it.
sqlkit::ConnSettings connection_settings(const Json& db_config) {
    if (!db_config.is_object()) throw std::invalid_argument("the connection settings must be a mapping");
    Json named = {
        {"username", nullptr}, {"password", nullptr}, {"host", nullptr}, {"port", nullptr}, {"database", nullptr}};
    for (const auto& [keyword, value] : db_config.items()) {
        const auto it = SETTING_OF_KEYWORD.find(keyword);
        if (it == SETTING_OF_KEYWORD.end())
            throw std::invalid_argument("unknown connection keyword '" + keyword +
                                        "' (expected host, port, database, user or password)");
        named[it->second] = value;
    }
    return config::enginehub::to_conn_settings(named);
}

// Opens a connection, with the session settings of every engine's connection. A failure is the
// client's error, with the user name and the password masked in its text.
std::unique_ptr<pqxx::connection> open_connection(const sqlkit::ConnSettings& settings) {
    try {
        auto c = std::make_unique<pqxx::connection>(sqlkit::conninfo(settings));
        sqlkit::pin_session(*c);
        return c;
    } catch (const pqxx::broken_connection& e) {
        throw pqxx::broken_connection(sqlkit::scrub(e.what(), settings));
    }
}

// The connection a thread keeps between calls, with the settings it was opened with: every call runs
// its own transaction on it and ends it, so a call sees nothing of the one before but the saved
// connection set-up.
struct KeptConnection {
    std::string conninfo;
    std::unique_ptr<pqxx::connection> conn;
};

KeptConnection& kept_connection() {
    thread_local KeptConnection kept;
    return kept;
}

// Runs one call's transaction on the thread's kept connection for these settings, opened when there
// is none (an error of the opening reaches the caller unchanged). A kept connection that the server
// has closed since the last call is replaced by a new one and the transaction runs there, as it
// would have on a connection of its own; any other error is handed to on_error (inside the handler,
// so that it may rethrow it), and a connection left broken by it is dropped.
template <class Body, class OnError>
auto on_kept_connection(const Json& db_config, Body&& body, OnError&& on_error) {
    const sqlkit::ConnSettings settings =
        connection_settings(db_config.is_null() ? _default_db_config() : db_config);
    const std::string info = sqlkit::conninfo(settings);
    KeptConnection& kept = kept_connection();
    bool reused = kept.conn && kept.conninfo == info;
    if (!reused) {
        kept.conn.reset();
        kept.conn = open_connection(settings);
        kept.conninfo = info;
    }
    for (;;) {
        try {
            return body(*kept.conn);
        } catch (const pqxx::broken_connection& e) {
            if (reused) {
                reused = false;
                kept.conn.reset();
                kept.conn = open_connection(settings);
                continue;
            }
            kept.conn.reset();
            return on_error(e);
        } catch (const std::exception& e) {
            if (!kept.conn->is_open()) kept.conn.reset();
            return on_error(e);
        }
    }
}

std::string json_text(const std::string& key, const Json& data_dict) {
    if (auto where = jsonio::first_non_finite(data_dict))
        throw std::invalid_argument("the parameters of key '" + key + "' hold a number that is not finite at " +
                                    *where + "; JSON has no form for it");
    return data_dict.dump(-1, ' ', true);
}

}  // namespace

Json _default_db_config() {
    const Json& settings = config::enginehub::DB_CONNECTION_CONFIG();
    Json out = Json::object();
    out["host"] = settings.at("host");
    out["database"] = settings.at("database");
    out["user"] = settings.at("username");
    out["password"] = settings.at("password");
    out["port"] = settings.at("port");
    return out;
}

bool _check_table_exists(pqxx::transaction_base& tx, const std::string& table_name) {
    const pqxx::result r = tx.exec_params(
        "SELECT EXISTS (SELECT 1 FROM information_schema.tables "
        "WHERE table_schema = 'public' AND table_name = $1)",
        table_name);
    return r.at(0).at(0).as<bool>();
}

void upload_model_parameters(const std::string& key, const Json& data_dict, const Json& db_config,
                             const std::string& table_name) {
    on_kept_connection(
        db_config,
        [&](pqxx::connection& conn) {
            pqxx::work tx(conn);  // rolls back when left without a commit
            if (!_check_table_exists(tx, table_name))
                throw std::runtime_error("Table '" + table_name + "' does not exist.");
            const std::string table = tx.quote_name(table_name);
            tx.exec_params("INSERT INTO " + table +
                               " (\"key\", \"parameters\") VALUES ($1, $2::jsonb) "
                               "ON CONFLICT (\"key\") DO UPDATE SET \"parameters\" = EXCLUDED.\"parameters\"",
                           key, json_text(key, data_dict));
            tx.commit();
        },
        [](const std::exception& e) {
            print_line(std::string("Error during upload: ") + e.what());
            throw;
        });
}

Json get_model_parameters(const std::string& key, const Json& db_config, const std::string& table_name) {
    return on_kept_connection(
        db_config,
        [&](pqxx::connection& conn) {
            Json result = nullptr;
            pqxx::work tx(conn);  // rolls back when left without a commit
            if (!_check_table_exists(tx, table_name)) {
                print_line("Table '" + table_name + "' does not exist.");
            } else {
                const pqxx::result r = tx.exec_params(
                    "SELECT \"parameters\" FROM " + tx.quote_name(table_name) + " WHERE \"key\" = $1", key);
                if (!r.empty()) result = Json::parse(r[0][0].c_str());
            }
            tx.commit();
            return result;
        },
        [](const std::exception& e) -> Json {
            print_line(std::string("Error during retrieval: ") + e.what());
            return nullptr;
        });
}

}  // namespace Models::prophet::tunevault
