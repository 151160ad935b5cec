// A repository root for starting forecasting runs in tests and benchmarks: a temporary folder that
// holds config/schema-base.json aimed at test databases and header-only segment lists under Data/.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <pqxx/pqxx>
#include <unistd.h>

#include "support/pgtest.hpp"

namespace runroot {

using jsonio::Json;

// The sample configuration with every connection aimed at `store`, the ERP one at `erp`.
inline Json aimed_config(const sqlkit::ConnSettings& store, const sqlkit::ConnSettings& erp) {
    Json config = jsonio::read_file(pgtest::repo_path("config/schema-base.json"));
    for (const auto& [prefix, db] : {std::pair<std::string, sqlkit::ConnSettings>{"", store},
                                     {"UPLOAD_", store},
                                     {"LOGS_", store},
                                     {"SOURCE_", erp}}) {
        Json& conn = config["DBConnectionConfig"];
        conn[prefix + "DB_USERNAME"] = db.username;
        conn[prefix + "DB_PASSWORD"] = db.password;
        conn[prefix + "DB_HOST"] = db.host;
        conn[prefix + "DB_PORT"] = db.port;
        conn[prefix + "DB_NAME"] = db.database;
    }
    return config;
}

// LeadTimePerLocation for the sales offices of a synthetic ERP database.
inline Json erp_lead_times(pqxx::connection& erp) {
    Json lead = Json::object();
    for (const auto& row :
         pqxx::nontransaction(erp).exec("SELECT sodescen, lead_time_days FROM erpsim.office_lead_times"))
        lead[row[0].c_str()] = Json{{"Lead Time", row[1].as<int>()}};
    return lead;
}

inline void write_config(const std::filesystem::path& root, const Json& config) {
    std::ofstream(root / "config/schema-base.json") << config.dump(2);
}

// A fresh folder <tmp>/<name>_<pid> with the configuration and every segment list (header only).
inline std::filesystem::path make_root(const std::string& name, const Json& config) {
    const auto root = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "config");
    std::filesystem::create_directories(root / "Data");
    for (const char* list : {"ignored_segments_weekly", "ignored_segments_monthly", "ignored_segments_quarterly",
                             "ignored_segments_yearly", "blacklist_segments"})
        std::ofstream(root / "Data" / (std::string(list) + ".csv")) << "Customer,Material Group\n";
    std::ofstream(root / "Data/customers_whitelist.csv") << "Customer\n";
    write_config(root, config);
    return root;
}

}  // namespace runroot
