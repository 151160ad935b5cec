/*
 * Tests the configuration hub: loading the connection file, turning one connection block into
 * settings, the default worker count and the DBConfig holder. Loading errors must name the file,
 * the line of a parse error or the missing key. A loaded block keeps the order username, password,
 * host, port, database, takes the port as number or text, and leaves null values out of the
 * connection string. DBConfig reads its schema file once at construction, builds its engine
 * without connecting, and hands out new engine triples with the requested pool size.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "config/enginehub.hpp"
#include "support/pgtest.hpp"

using namespace config::enginehub;

namespace {

std::string write_temp(const std::string& name, const std::string& text) {
    std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

// A complete DBConnectionConfig with all twenty keys (four prefixes by five fields), the port as
// the number 5432 and every other value "v"; drop leaves one key out.
std::string connection_section(const std::string& drop = "") {
    std::string out = "{\"DBConnectionConfig\": {";
    bool first = true;
    for (std::string prefix : {"", "UPLOAD_", "SOURCE_", "LOGS_"})
        for (std::string key : {"USERNAME", "PASSWORD", "HOST", "PORT", "NAME"}) {
            std::string name = prefix + "DB_" + key;
            if (name == drop) continue;
            // The first flag puts a comma before every entry but the first.
            out += std::string(first ? "" : ", ") + "\"" + name + "\": " + (key == "PORT" ? "5432" : "\"v\"");
            first = false;
        }
    return out + "}}";
}

// Returns the message of the exception thrown, or empty text when none is thrown, which then fails
// the caller's find.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ConfigLoading, ErrorsNameTheFileOrKey) {
    EXPECT_NE(error_of([] {
                  load_connection_configs("/nonexistent/schema-base.json");
              }).find("/nonexistent/schema-base.json"),
              std::string::npos);
    // The stray word sits on the third line of the text, which the parse error must report.
    std::string bad = write_temp("bad.json", "{\n  \"a\": 1,\n  oops\n}");
    std::string msg = error_of([&] { load_connection_configs(bad); });
    EXPECT_NE(msg.find("bad.json"), std::string::npos) << msg;
    EXPECT_NE(msg.find("line 3"), std::string::npos) << msg;
    std::string no_logs = write_temp("nologs.json", connection_section("LOGS_DB_HOST"));
    msg = error_of([&] { load_connection_configs(no_logs); });
    EXPECT_NE(msg.find("LOGS_DB_HOST"), std::string::npos) << msg;
}

TEST(ConfigLoading, PortAsNumberOrTextAndOrderKept) {
    auto c = load_connection_configs(write_temp("ok.json", connection_section()));
    std::vector<std::string> keys;
    for (auto& [k, v] : c.db.items()) keys.push_back(k);
    // The unprefixed set comes back under lower-case names in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"username", "password", "host", "port", "database"}));
    auto as_number = to_conn_settings(c.db);
    c.db["port"] = "5432";
    // The port given as the text "5432" gives the same port as the number.
    EXPECT_EQ(to_conn_settings(c.db).port, as_number.port);
    Json missing = c.db;
    missing.erase("password");
    EXPECT_THROW(to_conn_settings(missing), jsonio::KeyError);
    // The redacted URL must not show the user and password, both "v" here.
    EXPECT_EQ(redacted_url(c.db).find("v:v@"), std::string::npos);
}

TEST(ConfigLoading, NullSettingsAreLeftToTheClientDefaults) {
    auto c = load_connection_configs(write_temp("nulls.json", connection_section()));
    c.db["host"] = nullptr;
    c.db["password"] = nullptr;
    // Null host and password are left out of the connection string instead of being written as
    // null.
    const std::string info = sqlkit::conninfo(to_conn_settings(c.db));
    EXPECT_EQ(info.find("host="), std::string::npos) << info;
    EXPECT_EQ(info.find("password="), std::string::npos) << info;
    EXPECT_EQ(info.find("null"), std::string::npos) << info;
    EXPECT_NE(info.find("port='5432'"), std::string::npos) << info;
}

TEST(ParallelEngines, PoolSizes) {
    // Four workers per given count, capped at 32: 2 gives 8, 8 gives 32 and 64 still gives 32.
    EXPECT_EQ(default_max_workers(2), 8);
    EXPECT_EQ(default_max_workers(4), 16);
    EXPECT_EQ(default_max_workers(8), 32);
    EXPECT_EQ(default_max_workers(64), 32);
}

TEST(DBConfigEngines, SchemaFromPathEnginesFromSettingsAndLazy) {
    auto settings = jsonio::parse_text(R"({"username": "nobody", "password": "x", "host": "127.0.0.1",
                                          "port": "1", "database": "none"})",
                                       "settings");
    std::string path = write_temp("schema.json", "{\"EndDate\": \"2024-03-01\"}");
    DBConfig cfg(path, settings, settings, settings);  // unreachable databases: construction still works
    EXPECT_EQ(cfg.get_schema()["EndDate"], "2024-03-01");
    std::ofstream(path) << "{\"EndDate\": \"2025-01-01\"}";  // read at construction, kept after
    EXPECT_EQ(cfg.get_schema()["EndDate"], "2024-03-01");
    EXPECT_EQ(cfg.load_schema()["EndDate"], "2025-01-01");
    // The engine connects only when used; port 1 is unreachable, so the query fails.
    EXPECT_THROW(sqlkit::read_frame(*cfg.get_engine(), "SELECT 1"), sqlkit::Error);
    auto [a, b, c] = cfg.get_parallel_engines(100);
    EXPECT_EQ(a->options().pool_size, 100);
    EXPECT_EQ(a->options().max_overflow, 100);
    EXPECT_TRUE(a->options().pool_pre_ping);
    EXPECT_EQ(*a->options().pool_recycle, 1800);
    auto [d, e, f] = cfg.get_parallel_engines(4);
    // The parallel engines are never the main engine, and a second call builds new ones again.
    for (auto& eng : {a, b, c, d, e, f}) EXPECT_NE(eng, cfg.get_engine());
    EXPECT_NE(a, d);
    // A missing schema file fails at construction.
    EXPECT_THROW(DBConfig(path + ".missing", settings, settings, settings), jsonio::Error);
}
