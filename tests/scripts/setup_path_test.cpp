// The README's "Setting up a store" path, followed as it stands: the shell block of that section, read
// from README.md, run by bash in a folder laid out as the repository root (its sql/ files, erpsim in
// build/) that the server user cannot enter, as a clone in root's home folder is. Only a scale is added
// to its erpsim command: a small business over every sales office that the generator knows. Then the
// sample configuration with the README's passwords (and the test cluster's port) is put in place, and
// ledgerpull and hebdorun are started there without arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/filebytes.hpp"
#include "support/runroot.hpp"

namespace {

namespace fs = std::filesystem;

const std::string ERPSIM_COMMAND = "build/tools/erpsim/erpsim --dbname erp_reporting\n";
const std::string SCALE =
    " --customers 14 --materials 6 --groups 2 --offices 10 --years 1 --last-day 2026-06-30 --seed 3";

// The first shell block of the README's section "Setting up a store", with SCALE added to its erpsim
// command.
std::string setup_block() {
    const std::string readme = filebytes::read_bytes(pgtest::repo_path("README.md"));
    const size_t section = readme.find("\n## Setting up a store\n");
    const size_t start = readme.find("\n```sh\n", section);
    const size_t end = readme.find("\n```\n", start + 1);
    if (section == std::string::npos || start == std::string::npos || end == std::string::npos ||
        readme.find("\n## ", section + 1) < start)
        throw std::runtime_error("README.md: no shell block under \"Setting up a store\"");
    std::string block = readme.substr(start + 7, end + 1 - (start + 7));
    const size_t erpsim = block.find(ERPSIM_COMMAND);
    if (erpsim == std::string::npos || block.find(ERPSIM_COMMAND, erpsim + 1) != std::string::npos)
        throw std::runtime_error("README.md: the set-up block has not one command '" + ERPSIM_COMMAND + "'");
    block.insert(erpsim + ERPSIM_COMMAND.size() - 1, SCALE);
    return block;
}

// A folder of mode 0700 laid out as the repository root, for the block: sql/ and build/tools/erpsim/erpsim.
fs::path clone_root() {
    const fs::path root = fs::temp_directory_path() / ("setup_path_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "config");
    fs::create_directories(root / "build/tools/erpsim");
    fs::permissions(root, fs::perms::owner_all);
    fs::create_directory_symlink(pgtest::repo_path("sql"), root / "sql");
    fs::create_symlink(ERPSIM, root / "build/tools/erpsim/erpsim");
    return root;
}

// The environment of the block. Root gets that of a fresh machine: nothing names a host, a user or a
// password, so the server's superuser is reached through runuser over the local socket (peer
// authentication), as on a Debian server; only the test cluster's port is kept. Another user owns the
// test cluster and reaches it through the PG* variables: runuser runs the command as that user.
std::string block_environment(const fs::path& root) {
    if (::geteuid() == 0) return "env -u PGHOST -u PGHOSTADDR -u PGUSER -u PGPASSWORD -u PGDATABASE";
    const fs::path stand_in = root / "stand-in";
    fs::create_directory(stand_in);
    std::ofstream(stand_in / "runuser") << "#!/bin/sh\n# runuser -u USER -- COMMAND...\nshift 3\nexec \"$@\"\n";
    fs::permissions(stand_in / "runuser", fs::perms::owner_all);
    return "PATH='" + stand_in.string() + "':\"$PATH\"";
}

// The README's databases and roles, dropped if an earlier run in this cluster left them.
void drop_readme_objects() {
    pqxx::connection c(sqlkit::conninfo(pgtest::cluster_settings()));
    pqxx::nontransaction tx(c);
    tx.exec("DROP DATABASE IF EXISTS forecast_store WITH (FORCE)");
    tx.exec("DROP DATABASE IF EXISTS erp_reporting WITH (FORCE)");
    tx.exec("DROP ROLE IF EXISTS quorvane, erp_reader, erp_loader");
}

// The sample configuration with the passwords that the README's block gives its roles, on the test
// cluster's port.
jsonio::Json readme_config() {
    jsonio::Json config = jsonio::read_file(pgtest::repo_path("config/schema-base.json"));
    jsonio::Json& conn = config["DBConnectionConfig"];
    for (const std::string prefix : {"", "UPLOAD_", "SOURCE_", "LOGS_"}) {
        conn[prefix + "DB_PORT"] = std::stoi(pgtest::cluster_settings().port);
        conn[prefix + "DB_PASSWORD"] = prefix == "SOURCE_" ? "erp-password" : "store-password";
    }
    return config;
}

long count(const std::string& sql) {
    sqlkit::ConnSettings store = pgtest::cluster_settings();
    store.database = "forecast_store";
    pqxx::connection c(sqlkit::conninfo(store));
    return pqxx::nontransaction(c).exec1(sql)[0].as<long>();
}

TEST(SetupPath, TheReadmeBlockSetsUpWhatTheSampleConfigurationRunsOver) {
    drop_readme_objects();
    const fs::path root = clone_root();
    if (::geteuid() == 0) {
        ASSERT_NE(runroot::run_command("/", "runuser -u postgres -- test -x '" + root.string() + "'").status, 0)
            << "the server user can enter " << root;
    }
    std::ofstream(root / "setup.sh") << setup_block();
    const runroot::Outcome setup = runroot::run_command(root, block_environment(root) + " bash -e setup.sh");
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;

    runroot::write_config(root, readme_config());
    ASSERT_EQ(runroot::run(root, LEDGERPULL), 0) << filebytes::read_bytes(root / "ledgerpull.out");
    // The sales name offices beyond the first six, which the sample's lead times must cover too.
    EXPECT_GT(count("SELECT count(DISTINCT \"Sales Office Desc. EN\") FROM transactions"), 6);

    EXPECT_EQ(runroot::run(root, HEBDORUN), 0) << filebytes::read_bytes(root / "hebdorun.out");
    EXPECT_GT(count("SELECT count(*) FROM transactions WHERE metadata_version LIKE 'Weekly_Running_%'"), 0);
    fs::remove_all(root);
}

}  // namespace
