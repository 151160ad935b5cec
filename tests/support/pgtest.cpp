/*
 * Every helper starts from cluster_settings, which reads the PG* environment: fresh_database
 * copies it and swaps in a per-process database, login_role copies given settings and swaps in a
 * role and a TCP host, and fresh_store chains fresh_database with the transactions SQL file.
 * Repository files are found under QUORVANE_ROOT.
 */
#include "pgtest.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#ifndef QUORVANE_ROOT
// With this fallback, repository paths are taken relative to the test's working folder.
#define QUORVANE_ROOT "."
#endif

namespace pgtest {

// An empty variable counts as unset, so PGPASSWORD="" yields the fallback.
static std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

sqlkit::ConnSettings cluster_settings() {
    // Either PGPORT or PGHOST is enough; the other values then fall back to the defaults.
    if (!std::getenv("PGPORT") && !std::getenv("PGHOST"))
        throw std::runtime_error("no test database cluster: run the tests through scripts/test.sh");
    return {env("PGUSER", "postgres"), env("PGPASSWORD", ""), env("PGHOST", "localhost"), env("PGPORT", "5432"),
            env("PGDATABASE", "postgres")};
}

std::string repo_path(const std::string& relative_path) { return std::string(QUORVANE_ROOT) + "/" + relative_path; }

// Roles belong to the whole cluster, not to `db`, so creating a name that already exists throws.
sqlkit::ConnSettings login_role(const sqlkit::ConnSettings& db, const std::string& role, const std::string& password) {
    pqxx::connection c(sqlkit::conninfo(db));
    pqxx::nontransaction(c).exec("CREATE ROLE " + sqlkit::quote_ident(role) + " LOGIN PASSWORD " + c.quote(password));
    sqlkit::ConnSettings as_role = db;
    as_role.username = role;
    as_role.password = password;
    as_role.host = "127.0.0.1";
    return as_role;
}

sqlkit::ConnSettings fresh_database(const std::string& base_name) {
    // ctest runs each test in its own process, several at once: every process gets its own database.
    const std::string name = base_name + "_" + std::to_string(::getpid());
    auto admin = cluster_settings();
    pqxx::connection c(sqlkit::conninfo(admin));
    pqxx::nontransaction tx(c);
    // WITH (FORCE) also ends connections left open on an earlier database of that name.
    tx.exec("DROP DATABASE IF EXISTS " + sqlkit::quote_ident(name) + " WITH (FORCE)");
    tx.exec("CREATE DATABASE " + sqlkit::quote_ident(name));
    admin.database = name;
    return admin;
}

void run_sql_file(const sqlkit::ConnSettings& db, const std::string& relative_path) {
    std::ifstream in(repo_path(relative_path));
    if (!in) throw std::runtime_error("cannot read " + relative_path);
    std::stringstream ss;
    ss << in.rdbuf();
    pqxx::connection c(sqlkit::conninfo(db));
    pqxx::nontransaction tx(c);
    // The whole file goes in one exec without a transaction, so statements that ran before a
    // failing one stay applied.
    tx.exec(ss.str());
}

sqlkit::ConnSettings fresh_store(const std::string& name) {
    auto db = fresh_database(name);
    run_sql_file(db, "sql/transactions.sql");
    return db;
}

jsonio::Json settings_json(const sqlkit::ConnSettings& s) {
    return jsonio::Json{{"username", s.username},
                        {"password", s.password},
                        {"host", s.host},
                        {"port", s.port},
                        {"database", s.database}};
}

}  // namespace pgtest
