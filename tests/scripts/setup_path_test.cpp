// The README's "Setting up a store" path with generated data: the sample configuration as it stands
// (only its connection values aimed at the test cluster), a synthetic ERP database over every sales
// office the generator knows, then ledgerpull and hebdorun started without arguments.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/runroot.hpp"
#include "tools/erpsim/erpsim.hpp"

namespace {

namespace fs = std::filesystem;

TEST(SetupPath, SampleConfigurationRunsOverGeneratedData) {
    const sqlkit::ConnSettings erp = pgtest::fresh_database("setup_erp");
    const sqlkit::ConnSettings store = pgtest::fresh_store("setup_store");
    pgtest::run_sql_file(store, "sql/model_parameters.sql");
    pqxx::connection erp_conn(sqlkit::conninfo(erp));
    erpsim::generate(erp_conn, {.customers = 14,
                                .materials = 6,
                                .material_groups = 2,
                                .sales_offices = 10,
                                .years = 1.0,
                                .last_day = "2026-06-30",
                                .seed = 3});

    const fs::path root = runroot::make_root("setup_path", runroot::aimed_config(store, erp));
    ASSERT_EQ(runroot::run(root, LEDGERPULL), 0) << filebytes::read_bytes(root / "ledgerpull.out");
    // The sales name offices beyond the first six, which the sample's lead times must cover too.
    pqxx::connection store_conn(sqlkit::conninfo(store));
    const long offices = pqxx::nontransaction(store_conn)
                             .exec1("SELECT count(DISTINCT \"Sales Office Desc. EN\") FROM transactions")[0]
                             .as<long>();
    EXPECT_GT(offices, 6);

    EXPECT_EQ(runroot::run(root, HEBDORUN), 0) << filebytes::read_bytes(root / "hebdorun.out");
    const long forecasts =
        pqxx::nontransaction(store_conn)
            .exec1("SELECT count(*) FROM transactions WHERE metadata_version LIKE 'Weekly_Running_%'")[0]
            .as<long>();
    EXPECT_GT(forecasts, 0);
    fs::remove_all(root);
}

}  // namespace
