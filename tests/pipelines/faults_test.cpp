// The weekly and the daily program under faults, started as processes in a temporary repository
// root over synchronised synthetic sales: killed at an early, a middle and a late segment and run
// again; a log folder, Data/ or segment list that cannot be used. Every case ends with the store
// checked: no key twice within a label, every segment as after one whole run, and nothing of
// another frequency or label touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "support/runroot.hpp"
#include "support/store_fixture.hpp"
#include "tools/erpsim/erpsim.hpp"

namespace {

using jsonio::Json;
namespace fs = std::filesystem;

struct Program {
    std::string path;
    std::string labels;  // the labels that it writes, as a regular expression
};
const Program WEEKLY{HEBDORUN, "^Weekly_.*_MaterialGroup$"};
const Program DAILY{DIURNALRUN, "^Daily_.*_MaterialGroup$"};

// Rows that neither run may touch, on and after EndDate, for a customer that the runs forecast:
// labels of another frequency, and labels of its own frequency at the level of single materials.
const std::vector<std::string> OTHER_LABELS = {
    "Monthly_Running_Customer_MaterialGroup", "Monthly_Demand_Customer_MaterialGroup",
    "Weekly_Running_Customer_Material",       "Weekly_Demand_Customer_Material",
    "Daily_Running_Customer_Material",        "Daily_Demand_Customer_Material"};

class Faults : public testing::Test {
  protected:
    // One ERP database, one store synchronised from it and one repository root for the whole suite.
    static void SetUpTestSuite() {
        const sqlkit::ConnSettings erp = pgtest::fresh_database("faults_erp");
        store_ = pgtest::fresh_store("faults_store");
        pgtest::run_sql_file(store_, "sql/model_parameters.sql");
        pqxx::connection erp_conn(sqlkit::conninfo(erp));
        erpsim::Scale scale;
        scale.customers = 8;
        scale.materials = 9;
        scale.material_groups = 3;
        scale.sales_offices = 2;
        scale.years = 2.0;
        scale.last_day = "2024-03-31";
        scale.seed = 24;
        erpsim::generate(erp_conn, scale);
        config_ = runroot::aimed_config(store_, erp);
        config_["EndDate"] = "2024-03-29";
        config_["ForecastModel"] = "chronos";
        config_["ForecastKG"] = true;
        config_["clear_old_run"] = false;
        config_["LeadTimePerLocation"] = runroot::erp_lead_times(erp_conn);
        const fs::path root = runroot::make_root("faults", config_);
        ASSERT_EQ(runroot::run(root, LEDGERPULL), 0) << runroot::read_text(root / "ledgerpull.out");
    }

    void SetUp() override {
        engine = sqlkit::Engine::create(store_);
        root = runroot::make_root("faults", config_);
    }
    void TearDown() override { fs::remove_all(root); }

    // Back to the synchronised sales alone, plus the rows of other labels.
    void reset() {
        sqlkit::exec(*engine, "DELETE FROM transactions WHERE metadata_version IS DISTINCT FROM 'historical'");
        sqlkit::exec(*engine, "TRUNCATE model_parameters");
        const frame::Frame sold = sqlkit::read_frame(
            *engine, "SELECT \"Customer\" AS c, \"Material Group\" AS g, \"Material\" AS m FROM transactions"
                     " ORDER BY 1, 2, 3 LIMIT 1");
        std::vector<store_fixture::Line> lines;
        for (const auto& label : OTHER_LABELS)
            for (const char* day : {"2024-03-29", "2024-04-05"}) {
                lines.push_back({day, 3, sold.col("c").text(0), sold.col("g").text(0), sold.col("m").text(0)});
                lines.back().label = label;
            }
        store_fixture::insert(*engine, lines);
    }

    // The program's rows per label and segment after one whole run on a reset store.
    const std::vector<std::string>& reference(const Program& program) {
        static std::map<std::string, std::vector<std::string>> done;
        auto it = done.find(program.path);
        if (it != done.end()) return it->second;
        reset();
        runroot::write_config(root, config_);
        EXPECT_EQ(runroot::run(root, program.path), 0) << output(program);
        auto rows = store_fixture::segment_rows(*engine, program.labels);
        EXPECT_GT(rows.size(), 20u);
        return done.emplace(program.path, std::move(rows)).first->second;
    }

    // Segments that stored rows under the label of a regular expression in the reference run.
    size_t segments_with(const Program& program, const std::string& label_regex) {
        const std::regex re(label_regex);
        size_t n = 0;
        for (const auto& line : reference(program))
            if (std::regex_search(line.substr(0, line.find(' ')), re)) ++n;
        return n;
    }

    // The lines of one list that the other lacks, each marked "missing" or "extra".
    static std::vector<std::string> differences(const std::vector<std::string>& got,
                                                const std::vector<std::string>& expected) {
        std::vector<std::string> out;
        for (const auto& line : expected)
            if (!std::binary_search(got.begin(), got.end(), line)) out.push_back("missing: " + line);
        for (const auto& line : got)
            if (!std::binary_search(expected.begin(), expected.end(), line)) out.push_back("extra: " + line);
        return out;
    }

    std::string output(const Program& program) const {
        return runroot::read_text(root / (fs::path(program.path).filename().string() + ".out"));
    }

    static inline sqlkit::ConnSettings store_;
    static inline Json config_;
    sqlkit::EnginePtr engine;
    fs::path root;
};

TEST_F(Faults, KilledAtASegmentThenRunAgainLeavesTheStoreAsOneWholeRun) {
    enum Where { FIRST, MIDDLE, LAST };
    struct Case {
        const Program* program;
        const char* held_label;  // the upload that the program is killed in
        Where where;
        bool clear_old_run;
    };
    const std::vector<Case> cases{
        {&WEEKLY, "^Weekly_Running_", FIRST, false},
        // The test periods go up after the segment's up-to-date mark was once stored.
        {&WEEKLY, "^Weekly_Test_Corrected_", MIDDLE, false},
        {&WEEKLY, "^Weekly_Test_Corrected_", LAST, false},
        {&WEEKLY, "^Weekly_Test_Corrected_", MIDDLE, true},
        {&DAILY, "^Daily_Demand_(Customer|Location)", FIRST, false},
        {&DAILY, "^Daily_Running_", MIDDLE, false},
        {&DAILY, "^Daily_Demand_Corrected_", LAST, false},
        {&DAILY, "^Daily_Running_", MIDDLE, true},
    };
    for (const Case& c : cases) {
        const size_t uploads = segments_with(*c.program, c.held_label);
        ASSERT_GT(uploads, 2u) << c.held_label;
        const long nth = c.where == FIRST ? 1 : c.where == MIDDLE ? long(uploads / 2) : long(uploads);
        SCOPED_TRACE(fmt::format("{} killed in upload {} of {} of {}, clear_old_run {}", c.program->path, nth, uploads,
                                 c.held_label, c.clear_old_run));
        Json config = config_;
        config["clear_old_run"] = c.clear_old_run;
        runroot::write_config(root, config);
        reset();
        const std::string others = store_fixture::others_digest(*engine, c.program->labels);
        {
            store_fixture::UploadGate gate(store_, c.held_label, nth);
            runroot::Process run(root, c.program->path);
            ASSERT_TRUE(runroot::wait_until([&] { return gate.held() || !run.running(); }));
            ASSERT_TRUE(run.running()) << "ended before the held upload: " << output(*c.program);
            EXPECT_EQ(run.kill(), 128 + SIGKILL);
        }
        EXPECT_EQ(store_fixture::duplicated_keys(*engine), std::vector<std::string>{});
        ASSERT_EQ(runroot::run(root, c.program->path), 0) << output(*c.program);
        EXPECT_EQ(store_fixture::duplicated_keys(*engine), std::vector<std::string>{});
        EXPECT_EQ(differences(store_fixture::segment_rows(*engine, c.program->labels), reference(*c.program)),
                  std::vector<std::string>{});
        EXPECT_EQ(store_fixture::others_digest(*engine, c.program->labels), others);
    }
}

// As root every folder is writable, so the unusable paths are of the wrong kind: a file where a
// folder belongs or a folder where a file belongs. The program stops with a non-zero status, names
// the path, and deletes nothing although clear_old_run is set.
TEST_F(Faults, UnusableLogFolderDataFolderOrSegmentListStopsBeforeAnythingIsDeleted) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        const char* named;  // in the program's error output
    };
    const auto file_at = [](const char* relative) {
        return [relative](const fs::path& root) {
            fs::remove_all(root / relative);
            std::ofstream(root / relative) << "not a folder\n";
        };
    };
    const auto folder_at = [](const char* relative) {
        return [relative](const fs::path& root) {
            fs::remove_all(root / relative);
            fs::create_directories(root / relative);
        };
    };
    const std::vector<Case> cases{
        {"log folder is a file", file_at("logs"), "logs"},
        {"log file is a folder", folder_at("logs/quorvane.log"), "logs/quorvane.log"},
        {"Data is a file", file_at("Data"), "'Data/ignored_segments_weekly.csv' is "},
        {"blacklist missing", [](const fs::path& root) { fs::remove(root / "Data/blacklist_segments.csv"); },
         "'Data/blacklist_segments.csv' is missing"},
        {"whitelist is a folder", folder_at("Data/customers_whitelist.csv"),
         "'Data/customers_whitelist.csv' is not a file"},
    };
    Json config = config_;
    config["clear_old_run"] = true;
    for (const Program* program : {&WEEKLY, &DAILY}) {
        reset();
        // Rows that the start-up cleaning deletes, from an earlier whole run of the program.
        root = runroot::make_root("faults", config_);
        ASSERT_EQ(runroot::run(root, program->path), 0) << output(*program);
        const std::string before = store_fixture::others_digest(*engine, "$^");
        for (const Case& c : cases) {
            SCOPED_TRACE(program->path + ": " + c.what);
            root = runroot::make_root("faults", config);
            c.spoil(root);
            EXPECT_NE(runroot::run(root, program->path), 0);
            const std::string error = output(*program);
            EXPECT_NE(error.find(c.named), std::string::npos) << error;
            EXPECT_EQ(store_fixture::others_digest(*engine, "$^"), before);
        }
    }
}

}  // namespace
