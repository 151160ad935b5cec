// The four frequency programs end to end: synthetic ERP data copied by ledgerpull, then each program
// started without arguments from a repository root whose configuration reaches the test databases.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/erpsim/erpsim.hpp"
#include "support/runroot.hpp"

namespace {

using jsonio::Json;
namespace fs = std::filesystem;

// Exit status of a program started in `dir` with its output kept in `dir`/<name>.out.
int run_in(const fs::path& dir, const std::string& program) {
    const std::string name = fs::path(program).filename().string();
    // The output file is named after the program's last path component, so LEDGERPULL writes
    // `dir`/ledgerpull.out. Running from `dir` lets the program find that root's configuration,
    // and stderr is merged into the same file.
    const std::string command = "cd '" + dir.string() + "' && '" + program + "' > '" + name + ".out' 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a wait status. A program ended by a signal gives -1, which never equals
    // an expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An unopened file yields an empty string, so failure messages still print when a program left no
// output.
std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Programs : public testing::Test {
  protected:
    // The synthetic ERP is small: 10 customers, 12 materials and two years of sales ending
    // 2024-03-31. The fixed seed 11 makes every run generate the same data.
    void SetUp() override {
        erp = pgtest::fresh_database("programs_erp");
        store = pgtest::fresh_store("programs_store");
        pgtest::run_sql_file(store, "sql/model_parameters.sql");
        pqxx::connection erp_conn(sqlkit::conninfo(erp));
        erpsim::Scale scale;
        scale.customers = 10;
        scale.materials = 12;
        scale.material_groups = 3;
        scale.sales_offices = 2;
        scale.years = 2.0;
        scale.last_day = "2024-03-31";
        scale.seed = 11;
        erpsim::generate(erp_conn, scale);

        Json config = runroot::aimed_config(store, erp);
        config["EndDate"] = "2024-03-29";
        config["ForecastModel"] = "chronos";
        config["ForecastKG"] = true;
        // Lead times per location are taken from the generated ERP, so the configuration matches
        // the data it is aimed at.
        config["LeadTimePerLocation"] = runroot::erp_lead_times(erp_conn);
        root = runroot::make_root("programs", config);
        engine = sqlkit::Engine::create(store);
    }
    // Only the repository root is removed; the databases stay behind.
    void TearDown() override { fs::remove_all(root); }

    // Counts stored rows under one metadata_version label, for example "historical" or
    // "Weekly_Running_Location_MaterialGroup".
    int64_t rows(const std::string& label) const {
        return sqlkit::read_frame(*engine, "SELECT COUNT(*) AS n FROM transactions WHERE metadata_version = :v",
                                  {{"v", label}})
            .col("n")
            .i()[0];
    }

    sqlkit::ConnSettings erp, store;
    sqlkit::EnginePtr engine;
    fs::path root;
};

TEST_F(Programs, EachFrequencyRunsOverTheSynchronisedSales) {
    // Every frequency program reads the "historical" rows that ledgerpull copied, so this copy
    // must succeed first.
    ASSERT_EQ(run_in(root, LEDGERPULL), 0) << read(root / "ledgerpull.out");
    ASSERT_GT(rows("historical"), 1000);
    struct Run {
        std::string program, freq, name;
        int64_t horizon;
    };
    for (const Run& run : {Run{HEBDORUN, "weekly", "Weekly", 13}, Run{MENSALRUN, "monthly", "Monthly", 12},
                           Run{TRIMRUN, "quarterly", "Quarterly", 4}, Run{ANNUALRUN, "yearly", "Yearly", 2}}) {
        SCOPED_TRACE(run.freq);
        ASSERT_EQ(run_in(root, run.program), 0) << read(root / "logs/quorvane.log");
        const std::string all = read(root / "logs/quorvane.log");
        // Every run appends to one log, so checks start at this frequency's own start line.
        // Without that line, substr throws and the test fails.
        const std::string log = all.substr(all.find("Starting the " + run.freq + " pipeline."));
        EXPECT_NE(log.find("Finished the " + run.freq + " pipeline"), std::string::npos);
        EXPECT_EQ(log.find("Error during segments"), std::string::npos) << log;
        size_t forecast = 0;
        for (size_t at = log.find("Successfully processed segment"); at != std::string::npos;
             at = log.find("Successfully processed segment", at + 1))
            ++forecast;
        EXPECT_GE(forecast, 20u) << log;
        for (const char* scope : {"Customer_MaterialGroup", "Location_MaterialGroup"}) {
            EXPECT_GT(rows(run.name + "_Running_" + scope), 0) << scope;
            EXPECT_GT(rows(run.name + "_Frozen_" + scope), 0) << scope;
            EXPECT_GT(rows(run.name + "_Demand_" + scope), 0) << scope;
        }
        const int64_t smoothed = rows(run.name + "_Demand_Corrected_Customer_MaterialGroup");
        // Only the weekly program stores corrected demand rows. For the other three frequencies
        // the count must be zero.
        EXPECT_EQ(smoothed > 0, run.freq == "weekly");
        // every running row is one forecast period of one material of a segment
        const frame::Frame periods = sqlkit::read_frame(
            *engine, "SELECT COUNT(DISTINCT \"Date1\") AS n FROM transactions WHERE metadata_version = :v",
            {{"v", run.name + "_Running_Location_MaterialGroup"}});
        EXPECT_EQ(periods.col("n").i()[0], run.horizon);
    }
    // A segment that fails (no carton sold: nothing to store) is logged; the run still ends with 0.
    const std::string no_cartons =
        "UPDATE transactions SET \"Sales Qty (CAR)\" = 0 WHERE metadata_version = 'historical'";
    // Zeroes the cartons of only the first customer and material group pair in sort order. That
    // segment fails while the others still succeed.
    sqlkit::exec(*engine, no_cartons +
                              " AND (\"Customer\", \"Material Group\") = (SELECT \"Customer\", \"Material Group\""
                              " FROM transactions WHERE \"Customer\" IS NOT NULL ORDER BY 1, 2 LIMIT 1)");
    ASSERT_EQ(run_in(root, MENSALRUN), 0) << read(root / "mensalrun.out");
    const std::string all = read(root / "logs/quorvane.log");
    // rfind selects the latest monthly run, since earlier monthly runs are in the same log.
    const std::string last_run = all.substr(all.rfind("Starting the monthly pipeline."));
    EXPECT_NE(last_run.find("Error during segments"), std::string::npos);
    EXPECT_NE(last_run.find("Successfully processed segment"), std::string::npos);
    EXPECT_NE(last_run.find("Finished the monthly pipeline"), std::string::npos);
    // A run in which every segment that it attempted failed ends non-zero with the first error.
    sqlkit::exec(*engine, no_cartons);
    // Exit status 1 is the one this failure reports, unlike the -1 of a killed program.
    EXPECT_EQ(run_in(root, MENSALRUN), 1);
    const std::string error = read(root / "mensalrun.out");
    EXPECT_NE(error.find("mensalrun: every segment that the run attempted failed"), std::string::npos) << error;
    EXPECT_NE(error.find("the first error: the "), std::string::npos) << error;
    // A run without its configuration stops before any segment with a non-zero status.
    fs::remove(root / "config/schema-base.json");
    EXPECT_NE(run_in(root, HEBDORUN), 0);
}

}  // namespace
