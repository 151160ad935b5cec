// The set-up the forecasting benchmarks share: a synthetic ERP database and an empty store in the
// cluster of the PG* variables, a configuration aimed at both, and the sales copied by ledgerpull.
// It changes nothing outside the databases it creates and the repository root the caller makes.
#pragma once

#include <string>

#include "config/enginehub.hpp"
#include "pipelines/ledgersync.hpp"
#include "support/pgtest.hpp"
#include "support/runroot.hpp"
#include "tools/erpsim/erpsim.hpp"

namespace benchsupport {

// The scale of the weekly and rerun benchmarks: `customers` customers over two years to 2024-06-30.
inline erpsim::Scale two_years(int customers) {
    erpsim::Scale scale;
    scale.customers = customers;
    scale.materials = 60;
    scale.material_groups = 10;
    scale.sales_offices = 4;
    scale.years = 2.0;
    scale.last_day = "2024-06-30";
    scale.seed = 3;
    return scale;
}

struct Generated {
    sqlkit::ConnSettings erp, store;
    jsonio::Json config;  // aimed at both, with the ERP's lead times, location material-group segments ignored
};

// Databases "<name>_erp" (generated at this scale) and "<name>_store" (with the model-parameter table).
inline Generated generate(const std::string& name, const erpsim::Scale& scale) {
    Generated g{pgtest::fresh_database(name + "_erp"), pgtest::fresh_store(name + "_store"), {}};
    pgtest::run_sql_file(g.store, "sql/model_parameters.sql");
    pqxx::connection erp_conn(sqlkit::conninfo(g.erp));
    erpsim::generate(erp_conn, scale);
    g.config = runroot::aimed_config(g.store, g.erp);
    g.config["LeadTimePerLocation"] = runroot::erp_lead_times(erp_conn);
    g.config["IgnoreLocationMaterialGroupSegments"] = true;
    return g;
}

// The configuration of the repository root the programs run in.
inline config::enginehub::DBConfig root_config() { return config::enginehub::DBConfig(); }

// ledgerpull from the working directory's configuration, with its clock at 23:00 on the last day.
inline void copy_sales(const std::string& last_day) {
    pipelines::ledgersync::run_ledgerpull(root_config, frame::Timestamp::parse(last_day + " 23:00:00"));
}

}  // namespace benchsupport
