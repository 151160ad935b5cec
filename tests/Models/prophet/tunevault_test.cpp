// The model-parameter store against a real PostgreSQL database: round trip through JSONB, one row
// per key, the missing table, refused values and connections that cannot be opened.
#include "Models/prophet/tunevault.hpp"

#include "support/pgtest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace tv = Models::prophet::tunevault;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using tv::Json;

Json keywords(const sqlkit::ConnSettings& s) {
    // Turns connection settings into the keyword mapping the store takes, username becoming
    // "user"; every test builds its store arguments this way.
    return Json{
        {"host", s.host}, {"database", s.database}, {"user", s.username}, {"password", s.password}, {"port", s.port}};
}

// A fresh database per test, so that tests may run in parallel processes.
Json fresh(bool with_table) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The database is named after the running test. Only with_table creates the model_parameters
    // table from the SQL file.
    const auto db = pgtest::fresh_database(std::string("qv_tunevault_") + info->name());
    if (with_table) pgtest::run_sql_file(db, "sql/model_parameters.sql");
    return keywords(db);
}

void run(const Json& db, const std::string& sql) {
    // Reaches the database directly, outside the store, to set up or inspect it. A nontransaction
    // applies each statement at once.
    pqxx::connection c(sqlkit::conninfo({db["user"], db["password"], db["host"], db["port"], db["database"]}));
    pqxx::nontransaction(c).exec(sql);
}

size_t rows(const Json& db) {
    pqxx::connection c(sqlkit::conninfo({db["user"], db["password"], db["host"], db["port"], db["database"]}));
    return pqxx::nontransaction(c).exec("SELECT 1 FROM model_parameters").size();
}

// Content equality, whatever the order of the entries.
bool same(const Json& a, const Json& b) { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); }

TEST(Tunevault, RoundTripThroughJsonbWithOneRowPerKey) {
    const Json db = fresh(true);
    const Json first = {{"seasonality_mode", "multiplicative"},
                        {"changepoints", 25},
                        {"scale", 0.05},
                        {"nested", {{"list", {1, 2.5, "Ω"}}, {"flag", true}, {"none", nullptr}}}};
    const Json second = {{"scale", 0.1}};
    // Spaces and "=" in the key are used as they stand.
    const std::string key = "Customer=C100 Material Group=G7 W-Fri CAR";

    // Output is captured from here to the end of the test: a run with no errors must print
    // nothing.
    CaptureStdout();
    tv::upload_model_parameters(key, first, db);
    const Json back = tv::get_model_parameters(key, db);
    EXPECT_TRUE(same(back, first)) << back.dump();
    // Through JSONB, 25 stays an integer and 0.05 a float, and the non-ASCII text survives.
    EXPECT_TRUE(back["changepoints"].is_number_integer());
    EXPECT_TRUE(back["scale"].is_number_float());
    EXPECT_EQ(back["nested"]["list"][2], "Ω");

    tv::upload_model_parameters(key, second, db);
    EXPECT_TRUE(same(tv::get_model_parameters(key, db), second));
    // The second upload replaced the row for the key instead of adding one.
    EXPECT_EQ(rows(db), 1u);

    // keys match exactly; an empty mapping stays a mapping, a null value reads back as null
    tv::upload_model_parameters("Customer=C100 Material Group=G7 W-Fri KG", Json::object(), db);
    // These keys differ from the first only in a word or in letter case, so each gets its own row:
    // three in all.
    tv::upload_model_parameters("customer=C100 Material Group=G7 W-Fri CAR", nullptr, db);
    EXPECT_EQ(rows(db), 3u);
    EXPECT_EQ(tv::get_model_parameters("Customer=C100 Material Group=G7 W-Fri KG", db), Json::object());
    // A stored null reads back as null, just like the key with a trailing space that was never
    // stored.
    EXPECT_TRUE(tv::get_model_parameters("customer=C100 Material Group=G7 W-Fri CAR", db).is_null());
    EXPECT_TRUE(tv::get_model_parameters(key + " ", db).is_null());
    EXPECT_TRUE(same(tv::get_model_parameters(key, db), second));
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(Tunevault, NonFiniteNumbersAreRefusedAndTheStoredValueKept) {
    const Json db = fresh(true);
    const double inf = std::numeric_limits<double>::infinity();
    // A value is stored first, so the test can show a refused upload leaves it unchanged.
    tv::upload_model_parameters("k", {{"a", 1}}, db);
    // Both a NaN at the top level and a negative infinity inside a nested array are refused.
    for (const Json& bad : {Json{{"a", std::nan("")}}, Json{{"b", {{"c", {1.0, -inf}}}}}}) {
        CaptureStdout();
        try {
            tv::upload_model_parameters("k", bad, db);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("not finite"), std::string::npos);
            // The upload prints the error with its prefix, then throws it on.
            EXPECT_EQ(GetCapturedStdout(), std::string("Error during upload: ") + e.what() + "\n");
        }
    }
    EXPECT_EQ(tv::get_model_parameters("k", db), (Json{{"a", 1}}));
}

TEST(Tunevault, MissingOrBrokenTable) {
    const Json db = fresh(false);
    // A table of the same name exists only in schema "other". The store still reports the table as
    // missing.
    run(db, "CREATE SCHEMA other; CREATE TABLE other.model_parameters (key text PRIMARY KEY, parameters jsonb)");

    CaptureStdout();
    EXPECT_TRUE(tv::get_model_parameters("k", db).is_null());
    // A read prints the missing table and returns null; an upload prints the same text and then
    // throws it as a runtime_error.
    EXPECT_EQ(GetCapturedStdout(), "Table 'model_parameters' does not exist.\n");

    CaptureStdout();
    try {
        tv::upload_model_parameters("k", {{"a", 1}}, db);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Table 'model_parameters' does not exist.");
    }
    EXPECT_EQ(GetCapturedStdout(), "Error during upload: Table 'model_parameters' does not exist.\n");

    // a table of that name without the expected columns: the read prints and gives null
    run(db, "CREATE TABLE public.model_parameters (key text)");
    CaptureStdout();
    EXPECT_TRUE(tv::get_model_parameters("k", db).is_null());
    // rfind with position 0 tests only that the output starts with the prefix.
    EXPECT_EQ(GetCapturedStdout().rfind("Error during retrieval: ", 0), 0u);
    CaptureStdout();
    EXPECT_ANY_THROW(tv::upload_model_parameters("k", {{"a", 1}}, db));
    EXPECT_EQ(GetCapturedStdout().rfind("Error during upload: ", 0), 0u);
}

TEST(Tunevault, UnopenableConnectionRaisesSilentlyWithoutCredentials) {
    Json db = keywords(pgtest::cluster_settings());
    db["user"] = "vault_user_x";
    // The password holds a quote, a backslash and a space, so the connection string must escape it
    // to be read at all.
    db["password"] = "pw-1'\\ x";
    db["database"] = "no_such_database";
    for (int call = 0; call < 2; ++call) {
        CaptureStdout();
        try {
            if (call == 0)
                tv::get_model_parameters("k", db);
            else
                tv::upload_model_parameters("k", {{"a", 1}}, db);
            ADD_FAILURE() << "no error";
        } catch (const pqxx::broken_connection& e) {
            const std::string message = e.what();
            // Neither the user name nor the password may appear in the connection error.
            EXPECT_EQ(message.find("vault_user_x"), std::string::npos) << message;
            EXPECT_EQ(message.find("pw-1"), std::string::npos) << message;
        }
        // Connection failures are raised without the "Error during" line the other failures print.
        EXPECT_EQ(GetCapturedStdout(), "");
    }
}

TEST(Tunevault, NullKeywordsAreLeftToTheClientDefaultsAsInTheEngines) {
    Json db = fresh(true);
    Json defaults = db;
    // A null keyword is left out, so the client library's defaults, here the test cluster's
    // environment, fill it in.
    defaults["host"] = nullptr;  // the test cluster's PGHOST then applies, as in an engine
    defaults["password"] = nullptr;
    tv::upload_model_parameters("k", {{"a", 1}}, defaults);
    EXPECT_EQ(tv::get_model_parameters("k", db), (Json{{"a", 1}}));

    Json unknown = db;
    unknown["sslmode_typo"] = "x";
    // An unrecognised keyword is refused before any connection is tried.
    EXPECT_THROW(tv::get_model_parameters("k", unknown), std::invalid_argument);
}

TEST(Tunevault, DefaultSettingsComeFromTheForecastStoreConnection) {
    const Json k = tv::_default_db_config();
    std::vector<std::string> names;
    for (const auto& [name, value] : k.items()) names.push_back(name);
    // The default mapping has exactly these five keys, in this order.
    EXPECT_EQ(names, (std::vector<std::string>{"host", "database", "user", "password", "port"}));
}

}  // namespace

namespace {

// The server process of each stored key: a table of that name records the session that wrote a row.
std::vector<int64_t> writers(const Json& db) {
    pqxx::connection c(sqlkit::conninfo({db["user"], db["password"], db["host"], db["port"], db["database"]}));
    std::vector<int64_t> pids;
    // Rows come in key order, so with keys "a", "b", "c" and "e" the pids line up with the uploads
    // in the order they were made.
    for (const auto& row : pqxx::nontransaction(c).exec("SELECT pid FROM kept_parameters ORDER BY key"))
        pids.push_back(row[0].as<int64_t>());
    return pids;
}

}  // namespace

TEST(Tunevault, ACallerKeepsOneConnectionAndOneLostMeanwhileIsReplacedUnnoticed) {
    const Json db = fresh(false);
    run(db,
        "CREATE TABLE kept_parameters (key text PRIMARY KEY, parameters jsonb, "
        "pid integer DEFAULT pg_backend_pid())");
    CaptureStdout();
    // The last argument names the table the store uses instead of model_parameters.
    tv::upload_model_parameters("a", {{"x", 1}}, db, "kept_parameters");
    EXPECT_EQ(tv::get_model_parameters("a", db, "kept_parameters"), (Json{{"x", 1}}));
    tv::upload_model_parameters("b", {{"x", 2}}, db, "kept_parameters");
    std::vector<int64_t> pids = writers(db);
    ASSERT_EQ(pids.size(), 2u);
    // Both uploads ran in the same server process: the caller kept one connection between calls.
    EXPECT_EQ(pids[0], pids[1]);

    // The server ends the session between two calls: both kinds of call go on as on a new connection.
    run(db, "SELECT pg_terminate_backend(" + std::to_string(pids[0]) + ", 60000)");
    EXPECT_EQ(tv::get_model_parameters("b", db, "kept_parameters"), (Json{{"x", 2}}));
    // Ends every other session on this database, so whatever connection the read before used is
    // gone before the next upload.
    run(db, "SELECT pg_terminate_backend(pid, 60000) FROM pg_stat_activity WHERE datname = current_database() "
            "AND pid <> pg_backend_pid()");
    tv::upload_model_parameters("c", {{"x", 3}}, db, "kept_parameters");
    EXPECT_EQ(GetCapturedStdout(), "");
    pids = writers(db);
    // Row "c" was written by a new server process, and no error was printed.
    EXPECT_NE(pids[2], pids[0]);

    // A failing call rolls back its own transaction and leaves the connection to the next call.
    CaptureStdout();
    // The NaN makes this upload fail. The read after it shows nothing was stored for "d".
    EXPECT_ANY_THROW(tv::upload_model_parameters("d", {{"x", std::nan("")}}, db, "kept_parameters"));
    EXPECT_TRUE(tv::get_model_parameters("d", db, "kept_parameters").is_null());
    tv::upload_model_parameters("e", {{"x", 5}}, db, "kept_parameters");
    EXPECT_EQ(GetCapturedStdout().rfind("Error during upload: ", 0), 0u);
    pids = writers(db);
    ASSERT_EQ(pids.size(), 4u);
    // Row "e" came from the same process as "c": the failed call left its connection in use for
    // the next call.
    EXPECT_EQ(pids[3], pids[2]);
}
