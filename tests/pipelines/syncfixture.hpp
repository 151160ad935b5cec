// Shared set-up of the synchronisation tests: an ERP database filled by the generator (or by hand), a
// fresh store with the transactions table, a configuration file naming them, and the captured lines of
// a program's logger.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/enginehub.hpp"
#include "config/log_config.hpp"
#include "db/upload.hpp"
#include "support/logcapture.hpp"
#include "support/pgtest.hpp"
#include "tools/erpsim/erpsim.hpp"

namespace synctest {

using jsonio::Json;

using pgtest::settings_json;

// The demand columns the forecasting runs read, as TransactionsTable > columns entries.
inline Json demand_columns() {
    Json cols = Json::array();
    for (const auto& name : db::upload::_DEMAND_COLUMNS) cols.push_back(Json{{"name", name}});
    return cols;
}

using logcapture::LogCapture;

// A small generated business ending 2024-03-31.
inline erpsim::Scale small_scale() {
    erpsim::Scale s;
    s.customers = 120;
    s.materials = 60;
    s.material_groups = 5;
    s.sales_offices = 3;
    s.years = 0.25;
    s.last_day = "2024-03-31";
    s.seed = 11;
    return s;
}

class SyncFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        erp = pgtest::fresh_database("sync_erp");
        store = pgtest::fresh_store("sync_store");
        config_path =
            (std::filesystem::temp_directory_path() / ("sync_config_" + std::to_string(::getpid()) + ".json")).string();
        config = Json{{"DBConnectionConfig", {{"SOURCE_DB_TABLE", "COPA"}, {"SOURCE_DB_SCHEMA", "SD1"}}},
                      {"TransactionsTable", {{"name", "transactions"}, {"columns", demand_columns()}}},
                      {"Segmentation", {{"date_column", "Date1"}, {"target_column", "Sales Qty (CAR)"}}},
                      {"SimulationDaysShift", 0}};
    }
    void TearDown() override { std::filesystem::remove(config_path); }

    erpsim::Totals generate(const erpsim::Scale& scale = small_scale()) {
        pqxx::connection c(sqlkit::conninfo(erp));
        return erpsim::generate(c, scale);
    }

    // Builds the run's configuration from the current `config`, as the programs do at start-up; the
    // store is reached with the given settings (another role's) or with the fixture's.
    std::function<config::enginehub::DBConfig()> factory() { return factory(store); }
    std::function<config::enginehub::DBConfig()> factory(const sqlkit::ConnSettings& store_as) {
        // Replaced whole: a program started by an earlier call may be reading it right now.
        jsonio::write_file_atomic(config_path, config.dump(2));
        return [this, store_as] {
            return config::enginehub::DBConfig(config_path, settings_json(store_as), settings_json(store_as),
                                               settings_json(erp));
        };
    }

    pqxx::result on_store(const std::string& sql) {
        pqxx::connection c(sqlkit::conninfo(store));
        sqlkit::pin_session(c);  // dates read back as ISO text, as the programs read them
        pqxx::work tx(c);
        auto r = tx.exec(sql);
        tx.commit();
        return r;
    }
    pqxx::result on_erp(const std::string& sql) {
        pqxx::connection c(sqlkit::conninfo(erp));
        sqlkit::pin_session(c);  // dates read back as ISO text, as the programs read them
        pqxx::work tx(c);
        auto r = tx.exec(sql);
        tx.commit();
        return r;
    }

    sqlkit::ConnSettings erp, store;
    std::string config_path;
    Json config;
};

}  // namespace synctest
