// diurnalrun as a whole, run from a working directory of its own: start-up messages, the cleaning of
// old daily labels, an unknown model name, the empty segment table and the exit status.
#include "daily_fixture.hpp"

#include <filesystem>
#include <fstream>

#include "pipelines/program.hpp"

using namespace dailytest;
namespace fs = std::filesystem;

namespace {

// The labels that the start-up cleaning deletes (all rows, or from EndDate on) or keeps.
const std::vector<std::string> DELETED = {
    "Daily_Demand_Customer_MaterialGroup", "Daily_Demand_Corrected_Customer_MaterialGroup",
    "Daily_Test_Customer_MaterialGroup",   "Daily_Test_Corrected_Customer_MaterialGroup",
    "Daily_Demand_Location_MaterialGroup", "Daily_Demand_Corrected_Location_MaterialGroup",
    "Daily_Test_Location_MaterialGroup",   "Daily_Test_Corrected_Location_MaterialGroup",
    "Daily_Frozen_Customer_MaterialGroup"};
// The Running labels lose only the rows from EndDate on; the earlier day is kept.
const std::vector<std::string> RUNNING = {"Daily_Running_Customer_MaterialGroup",
                                          "Daily_Running_Location_MaterialGroup"};
// The Location Frozen label is not in DELETED and keeps its rows on both days.
const std::string LOCATION_FROZEN = "Daily_Frozen_Location_MaterialGroup";

// One row before and one on EndDate (2024-03-13) under every daily label.
std::vector<Line> earlier_daily_rows() {
    // Makes 12 labels × 2 days = 24 rows, one per label and day.
    std::vector<Line> lines;
    std::vector<std::string> labels = DELETED;
    labels.insert(labels.end(), RUNNING.begin(), RUNNING.end());
    labels.push_back(LOCATION_FROZEN);
    for (const auto& label : labels)
        for (const char* day : {"2024-03-12", "2024-03-13"})
            lines.push_back({day, 7, "C1", "G1", "M1", "Riyadh", 14, label});
    return lines;
}

// Gives each test its own temporary working directory, holding the config and Data files that the
// program reads by relative path; TearDown leaves and removes that directory.
class Diurnalrun : public DailyStore {
  protected:
    void start(const std::string& name, const std::vector<Line>& lines, const std::string& extra) {
        // One database for every test: the program's connection settings are read once per process.
        open("diurnalrun_store", lines, daily_schema(extra));
        // The old directory is saved before changing into the new one, so TearDown can return to
        // it. The process id in the name keeps parallel test processes apart, and remove_all
        // clears anything left from an earlier run.
        home = fs::current_path();
        dir = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "Data");
        fs::current_path(dir);
        // Starts from the fixture's schema and replaces only its connection block.
        Json config = schema;
        const Json db = pgtest::settings_json(store->settings());
        Json connection = Json::object();
        // All four prefixes, including the empty one, get the same store settings, so every
        // connection the program opens goes to the test database; the keys read like DB_HOST or
        // UPLOAD_DB_PORT.
        for (const char* prefix : {"", "UPLOAD_", "SOURCE_", "LOGS_"})
            for (const auto& [key, field] :
                 {std::pair{"USERNAME", "username"}, std::pair{"PASSWORD", "password"}, std::pair{"HOST", "host"},
                  std::pair{"PORT", "port"}, std::pair{"NAME", "database"}})
                connection[std::string(prefix) + "DB_" + key] = db.at(field);
        config["DBConnectionConfig"] = connection;
        // The relative paths resolve inside dir because the working directory was just changed.
        // Each temporary ofstream is flushed and closed at the end of its statement, before the
        // program reads the file.
        std::ofstream("config/schema-base.json") << config.dump(2);
        // These two ignored rows are the "2 ignored segments" in the start-up messages that the
        // tests expect.
        std::ofstream("Data/ignored_segments_weekly.csv") << "Customer,Material Group\nC7,G1\nC8,G9\n";
        std::ofstream("Data/blacklist_segments.csv") << "Customer,Material Group\n";
        std::ofstream("Data/customers_whitelist.csv") << "Customer\nC1\n";
    }
    // Does nothing if start never ran. It returns to the saved directory before deleting, so the
    // process is not left inside the removed one.
    void TearDown() override {
        if (!home.empty()) fs::current_path(home);
        if (!dir.empty()) fs::remove_all(dir);
    }
    // Runs the pipeline through run_program, which turns the run into an exit status. The summary
    // is passed out through the callback's capture.
    dr::RunSummary run_program_here(int& status) {
        dr::RunSummary summary;
        const char* const argv[] = {"diurnalrun"};
        status = pipelines::program::run_program(1, argv, {"diurnalrun", "", "", ""}, [&] {
            summary = dr::run_diurnalrun([] { return config::enginehub::DBConfig("./config/schema-base.json"); });
        });
        return summary;
    }
    // Counts the store rows that have this label on this date; the CAST lets the text parameter
    // compare with the date column.
    size_t count(const std::string& label, const std::string& day) {
        const frame::Frame f = sqlkit::read_frame(*engine,
                                                  "SELECT COUNT(*) AS n FROM transactions WHERE metadata_version = "
                                                  ":label AND \"Date1\" = CAST(:day AS date)",
                                                  {{"label", label}, {"day", day}});
        return size_t(f.col("n").i()[0]);
    }
    fs::path home, dir;
};

// Drops every line that mentions seconds, because those timings vary from run to run.
std::vector<std::string> without_timings(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& l) { return l.find("seconds") != std::string::npos; });
    return lines;
}

}  // namespace

TEST_F(Diurnalrun, CleaningOldLabelsThenAnEmptySegmentTable) {
    start("diurnal_clean", earlier_daily_rows(), R"({"clear_old_run": true})");
    logcapture::LogCapture log(dr::LOGGER_NAME);
    int status = -1;
    const dr::RunSummary summary = run_program_here(status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(summary.processed + summary.skipped, 0);
    EXPECT_EQ(without_timings(log.lines()),
              (std::vector<std::string>{
                  "[info] Starting the daily pipeline.", "[info] Using forecast model: scripted",
                  "[info] Segment granularity: Material Group \u2014 forecast will be distributed to individual "
                  "materials via historical proportions.",
                  "[info] Started getting the available Customer-Material Group segments",
                  "[info] Started getting the available Location-Material Group segments",
                  "[info] Started checking what the segments will read",
                  "[info] Checked what the segments will read: 0 segments attempted, 0 with a history window; 0 reads "
                  "look up the lead times of 0 sales offices; 0 days of returns re-dated (counted per quantity), in 0 "
                  "years",
                  "[info] Started cleaning old Daily data (Test and Demand versions).",
                  "[info] Started cleaning useless Daily data (Running version).",
                  "[info] Using ThreadPoolExecutor with 4 workers for parallel segment processing",
                  "[info] Created database engines with optimized connection pools (size: 4)",
                  "[info] Start processing 0 segments for daily forecast and ignoring 2 ignored segments",
                  "[info] Finished the daily pipeline", "[info] Segments processed: 0 out of 0",
                  "[info] Segments skipped: 0"}));
    // With clear_old_run set, every label in DELETED loses its rows on both days.
    for (const auto& label : DELETED)
        for (const char* day : {"2024-03-12", "2024-03-13"}) EXPECT_EQ(count(label, day), 0u) << label << day;
    for (const auto& label : RUNNING) {
        EXPECT_EQ(count(label, "2024-03-12"), 1u) << label;  // before EndDate: kept
        EXPECT_EQ(count(label, "2024-03-13"), 0u) << label;
    }
    for (const char* day : {"2024-03-12", "2024-03-13"}) EXPECT_EQ(count(LOCATION_FROZEN, day), 1u);
}

// run_diurnalrun is called directly, not through run_program, so the invalid_argument reaches
// EXPECT_THROW. It is thrown before any cleaning, so every row stays and no line mentions
// cleaning.
TEST_F(Diurnalrun, AnUnknownModelNameDeletesNothing) {
    start("diurnal_unknown_model", earlier_daily_rows(),
          R"({"clear_old_run": true, "ForecastModel": "no-such-model"})");
    logcapture::LogCapture log(dr::LOGGER_NAME);
    EXPECT_THROW(dr::run_diurnalrun([] { return config::enginehub::DBConfig("./config/schema-base.json"); }),
                 std::invalid_argument);
    std::vector<std::string> labels = DELETED;
    labels.insert(labels.end(), RUNNING.begin(), RUNNING.end());
    for (const auto& label : labels)
        for (const char* day : {"2024-03-12", "2024-03-13"}) EXPECT_EQ(count(label, day), 1u) << label << day;
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("cleaning"), std::string::npos) << line;
}

TEST_F(Diurnalrun, MixedSegmentsAreAllCountedAndTheStatusIsZero) {
    std::vector<Line> lines = sales_of("C1");
    for (const auto& c : {"C4", "C7"}) {
        const auto more = sales_of(c);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    // One row for C3 in Jeddah: too little history for either C3 or Jeddah.
    lines.push_back({"2024-03-05", 4, "C3", "G1", "M1", "Jeddah", 8});
    start("diurnal_mixed", lines, R"({"clear_old_run": false})");
    // Makes the next forecast fail, giving exactly one failed segment.
    ScriptedModel::fail_next = true;
    logcapture::LogCapture log(dr::LOGGER_NAME);
    int status = -1;
    const dr::RunSummary summary = run_program_here(status);
    EXPECT_EQ(status, 0);
    // Customers C1, C3, C4 (C7 is on the ignored list) and the offices Jeddah and Riyadh: one forecast
    // fails, C3 and Jeddah have too little history.
    EXPECT_EQ(summary.processed, 2);
    // Three are skipped: one failure and two with too little history. Because not every attempted
    // segment failed, the status stays 0.
    EXPECT_EQ(summary.skipped, 3);
    const auto all = log.lines();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "[info] Start processing 5 segments for daily forecast and ignoring 2 ignored segments"),
              all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "[info] Segments processed: 2 out of 5"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "[info] Segments skipped: 3"), all.end());
    // rfind with position 0 is a prefix test.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& l) { return l.rfind("[error] Failed to process segment", 0) == 0; }),
              1);
}

// When every segment that the run attempted failed, the program ends non-zero with the first error;
// the segments skipped for too little history are not attempted.
TEST_F(Diurnalrun, EveryAttemptedSegmentFailedEndsTheRunWithTheFirstError) {
    std::vector<Line> lines = sales_of("C1");
    lines.push_back({"2024-03-05", 4, "C3", "G1", "M1", "Jeddah", 8});
    start("diurnal_all_failed", lines, R"({"clear_old_run": false})");
    // The flag is static, so it is reset right after the run to keep it from reaching later tests.
    ScriptedModel::fail_always = true;
    logcapture::LogCapture log(dr::LOGGER_NAME);
    int status = -1;
    run_program_here(status);
    ScriptedModel::fail_always = false;
    // Only the two attempted segments count toward "every attempted failed"; the status is 1 and
    // the first error is the last log line.
    EXPECT_EQ(status, 1);
    const auto all = log.lines();
    EXPECT_EQ(all.back(),
              "[error] every segment that the run attempted failed (2 of them); the first error: scripted model "
              "failure");
}

TEST_F(Diurnalrun, StoredParametersAreHandedOnAndWrittenOncePerKey) {
    start("diurnal_params", sales_of("C1"), R"({"ForecastModel": "tuned"})");
    // Creates the model_parameters table that the tuned model reads from and writes to.
    pgtest::run_sql_file(store->settings(), "sql/model_parameters.sql");
    // handed records, in call order, the stored parameters given to the model on each fit.
    TunedModel::handed.clear();
    const frame::Frame table = segment_table({{{"C1", "G1", std::nullopt}}});
    auto stored_parameters = [&] {
        std::map<std::string, std::string> out;
        const frame::Frame f = sqlkit::read_frame(*engine, "SELECT key, parameters::text AS p FROM model_parameters");
        for (size_t r = 0; r < f.rows(); ++r) out[f.col("key").text(r)] = f.col("p").text(r);
        return out;
    };
    // Each key is made of the segment, the frequency W-Fri and one quantity, CAR or KG, so one
    // segment writes two keys.
    const std::map<std::string, std::string> first_fits = {
        {"Customer=C1 Material Group=G1 W-Fri CAR", R"({"fitted": 1})"},
        {"Customer=C1 Material Group=G1 W-Fri KG", R"({"fitted": 2})"}};
    ASSERT_TRUE(run(table).at("success").get<bool>());
    EXPECT_EQ(stored_parameters(), first_fits);

    // A second run with a later EndDate fits again, but the stored rows must not change.
    Json later = schema;
    later["EndDate"] = "2024-03-16";
    ASSERT_TRUE(run_with(later, table).at("success").get<bool>());
    EXPECT_EQ(stored_parameters(), first_fits);  // not replaced by the later fits
    // There are two hand-offs per run. The first run got null because nothing was stored yet; the
    // second run got the fits stored by the first, in the same order. handed[1] is not checked.
    ASSERT_EQ(TunedModel::handed.size(), 4u);
    EXPECT_EQ(TunedModel::handed[0], nullptr);
    EXPECT_EQ(TunedModel::handed[2], (Json{{"fitted", 1}}));
    EXPECT_EQ(TunedModel::handed[3], (Json{{"fitted", 2}}));
}
