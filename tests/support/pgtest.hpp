// Test support for the database suites: the throwaway cluster that scripts/test.sh starts
// (through the PG* environment), one fresh database per suite, and SQL files of the repository.
#pragma once

#include <string>

#include "jsonio/jsonio.hpp"
#include "sqlkit/sqlkit.hpp"

namespace pgtest {

// Settings of the cluster's maintenance database, from PGHOST, PGPORT, PGUSER, PGPASSWORD.
sqlkit::ConnSettings cluster_settings();
// Drops and creates a database of this process (the name gets the process id) and returns
// settings that reach it.
sqlkit::ConnSettings fresh_database(const std::string& name);
// Runs a SQL file of the repository (path relative to its root) against a database.
void run_sql_file(const sqlkit::ConnSettings& db, const std::string& relative_path);
// Creates the transactions table (sql/transactions.sql) in a fresh database named name.
sqlkit::ConnSettings fresh_store(const std::string& name);
// Creates a role that logs in with the password and returns settings that reach `db` as that role,
// over TCP so that the password is checked (the local socket's peer rule would not ask for it).
sqlkit::ConnSettings login_role(const sqlkit::ConnSettings& db, const std::string& role, const std::string& password);
// Settings as the configuration's connection mappings hold them (username, password, host, port,
// database), for a DBConfig that reaches a test database.
jsonio::Json settings_json(const sqlkit::ConnSettings& s);
// Absolute path of a repository file.
std::string repo_path(const std::string& relative_path);

}  // namespace pgtest
