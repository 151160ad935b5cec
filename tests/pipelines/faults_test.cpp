// The weekly and the daily program under faults, started as processes in a temporary repository
// root over synchronised synthetic sales: killed at an early, a middle and a late segment and run
// again; a log folder, Data/ or segment list that cannot be used; a bad setting; the store database
// lost in the middle of a run; a segment that loses its connection on every attempt; two runs at
// once. Every case ends with the store checked: no key twice within a label, every segment as after
// one whole run, and nothing of another frequency or label touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "db/transactions.hpp"
#include "pipelines/runcore.hpp"
#include "pipelines/runguard.hpp"
#include "support/filebytes.hpp"
#include "support/runroot.hpp"
#include "support/store_fixture.hpp"
#include "support/waiting.hpp"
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

// How long a test waits for a run that gave up waiting for the store to end: it ends at once, its
// remaining segments failing without touching the store. A bound that a loaded machine stays far
// below, which only ends a test whose run would otherwise never end.
constexpr std::chrono::seconds GIVE_UP_BOUND{120};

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
        ASSERT_EQ(runroot::run(root, LEDGERPULL), 0) << filebytes::read_bytes(root / "ledgerpull.out");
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
        const frame::Frame sold =
            sqlkit::read_frame(*engine,
                               "SELECT \"Customer\" AS c, \"Material Group\" AS g, \"Material\" AS m FROM transactions"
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

    // The store after a run that must leave it as one whole run of the program: no key twice within a
    // label, the program's rows per segment as in the reference run, the rows of other labels as
    // their digest `others` was.
    void expect_one_whole_run(const Program& program, const std::string& others) {
        EXPECT_EQ(store_fixture::duplicated_keys(*engine), std::vector<std::string>{});
        EXPECT_EQ(differences(store_fixture::segment_rows(*engine, program.labels), reference(program)),
                  std::vector<std::string>{})
            << program.path;
        EXPECT_EQ(store_fixture::others_digest(*engine, program.labels), others);
    }

    // The pauses between a run's tries to reach a lost store, as its log gives them, in seconds.
    static std::vector<std::string> logged_pauses(const std::string& log) {
        static const std::regex pause("trying again in ([0-9.]+) seconds");
        std::vector<std::string> out;
        for (std::sregex_iterator it(log.begin(), log.end(), pause), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    }

    std::string output(const Program& program) const {
        return filebytes::read_bytes(root / (fs::path(program.path).filename().string() + ".out"));
    }

    // Waits until the program holds the gate's upload open; it must still be running then.
    void wait_until_held(store_fixture::UploadGate& gate, runroot::Process& run, const Program& program) {
        ASSERT_TRUE(waiting::wait_until([&] { return gate.held() || !run.running(); }));
        ASSERT_TRUE(run.running()) << "ended before the held upload: " << output(program);
    }

    // Empties the store and runs the program once whole with `config`: rows that a later start-up
    // cleaning would delete. Returns the digest of every stored row.
    std::string after_one_whole_run(const Program& program, const Json& config) {
        reset();
        root = runroot::make_root("faults", config);
        EXPECT_EQ(runroot::run(root, program.path), 0) << output(program);
        return store_fixture::others_digest(*engine, "$^");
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
            ASSERT_NO_FATAL_FAILURE(wait_until_held(gate, run, *c.program));
            EXPECT_EQ(run.kill(), 128 + SIGKILL);
        }
        EXPECT_EQ(store_fixture::duplicated_keys(*engine), std::vector<std::string>{});
        ASSERT_EQ(runroot::run(root, c.program->path), 0) << output(*c.program);
        expect_one_whole_run(*c.program, others);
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
        const std::string before = after_one_whole_run(*program, config_);
        ASSERT_FALSE(HasFailure());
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

// A setting that the run reads, bad or missing, stops the program with a non-zero status and an
// error naming the key before the start-up cleaning deletes anything: also a horizon, a duration, a
// lead time or a shelf life that would take a date out of the calendar, and a sales office that the
// segments look up without a lead time.
TEST_F(Faults, ABadSettingStopsTheRunBeforeAnythingIsDeleted) {
    struct Case {
        std::vector<std::string> path;  // the member changed; its last key is named in the error
        Json value;                     // null with `remove`: the member is taken away
        bool remove;
        const Program* only;  // the one program that reads it, or none for both
    };
    // An office of the synchronised sales, so that both runs meet it.
    const std::string office = config_["LeadTimePerLocation"].begin().key();
    const std::vector<Case> cases{
        {{"WeeklyHorizon", "Running"}, -3, false, nullptr},
        // past the last day that a stored date can take
        {{"WeeklyHorizon", "Running"}, 1000000000000, false, nullptr},
        {{"DailyHorizon", "Running"}, 1e12, false, &DAILY},
        {{"MaterialDistributionDuration"}, 1e12, false, nullptr},
        {{"WeeklyHorizon", "Running"}, 2.5, false, nullptr},
        {{"DailyHorizon", "Running"}, "fourteen", false, &DAILY},
        {{"EndDate"}, "29/03/2024", false, nullptr},
        {{"EndDate"}, "2024-02-30", false, nullptr},
        {{"Segmentation", "date_column"}, "Date2", false, nullptr},
        {{"SegmentsLimit"}, -5, false, nullptr},
        {{"SegmentsLimit"}, "many", false, nullptr},
        {{"SegmentColumn"}, "Customer", false, nullptr},
        {{"MaterialDistributionDuration"}, 0, false, nullptr},
        {{"LeadTimePerLocation"}, Json::array(), false, nullptr},
        {{"LeadTimePerLocation"}, Json::object(), false, nullptr},
        {{"LeadTimePerLocation", office}, nullptr, true, nullptr},
        // re-dating the office's returns of 2023 to before 0001-01-01
        {{"LeadTimePerLocation", office, "Lead Time"}, -3652059, false, nullptr},
        {{"expiry", "2023"}, "sixty", false, nullptr},
        {{"expiry", "2023"}, 3652059, false, nullptr},
        {{"ForecastKG"}, nullptr, true, nullptr},
        {{"SalesSubtraction"}, nullptr, true, &DAILY},
        {{"ReconnectSeconds"}, -1, false, nullptr},
        // longer than a day: far beyond any wait the run's clock arithmetic can take
        {{"ReconnectSeconds"}, 1e300, false, nullptr},
    };
    Json config = config_;
    config["clear_old_run"] = true;
    for (const Program* program : {&WEEKLY, &DAILY}) {
        const std::string before = after_one_whole_run(*program, config);
        ASSERT_FALSE(HasFailure());
        for (const Case& c : cases) {
            if (c.only && c.only != program) continue;
            Json bad = config;
            Json* parent = &bad;
            for (size_t k = 0; k + 1 < c.path.size(); ++k) parent = &(*parent)[c.path[k]];
            if (c.remove)
                parent->erase(c.path.back());
            else
                (*parent)[c.path.back()] = c.value;
            SCOPED_TRACE(program->path + ": " + c.path.back() + " " + (c.remove ? "missing" : c.value.dump()));
            runroot::write_config(root, bad);
            EXPECT_NE(runroot::run(root, program->path), 0);
            const std::string error = output(*program);
            EXPECT_NE(error.find("'" + c.path.back() + "'"), std::string::npos) << error;
            EXPECT_EQ(store_fixture::others_digest(*engine, "$^"), before);
        }
    }
}

// The lock fence table missing from the store or from an upload database of its own stops the
// program with an error naming the table, the database and the file that creates it, before the
// start-up cleaning (clear_old_run is set) deletes anything.
TEST_F(Faults, ADatabaseWithoutTheFenceTableStopsTheRunBeforeAnythingIsDeleted) {
    const sqlkit::ConnSettings upload = pgtest::fresh_store("faults_upload");
    struct Restore {  // the store's fence table comes back however the test ends
        ~Restore() { pgtest::run_sql_file(store_, db::transactions::TABLES_FILE); }
    } restore;
    reset();
    std::vector<store_fixture::Line> cleaned;  // rows that each program's cleaning would delete
    for (const char* label : {"Weekly_Demand_Customer_MaterialGroup", "Daily_Demand_Customer_MaterialGroup"}) {
        cleaned.push_back({"2024-03-01", 5});
        cleaned.back().label = label;
    }
    store_fixture::insert(*engine, cleaned);
    const std::string before = store_fixture::others_digest(*engine, "$^");
    for (const sqlkit::ConnSettings* lacking : {&upload, static_cast<const sqlkit::ConnSettings*>(&store_)}) {
        sqlkit::exec(*sqlkit::Engine::create(*lacking), "DROP TABLE " + db::transactions::FENCE_TABLE);
        Json config = config_;
        config["clear_old_run"] = true;
        config["DBConnectionConfig"]["UPLOAD_DB_NAME"] = upload.database;
        runroot::write_config(root, config);
        for (const Program* program : {&WEEKLY, &DAILY}) {
            SCOPED_TRACE(program->path + " without the fence table in " + lacking->database);
            EXPECT_NE(runroot::run(root, program->path), 0);
            const std::string error = output(*program);
            for (const std::string& named : {"\"" + db::transactions::FENCE_TABLE + "\"",
                                             "database \"" + lacking->database + "\"", db::transactions::TABLES_FILE})
                EXPECT_NE(error.find(named), std::string::npos) << named << " in " << error;
            EXPECT_EQ(store_fixture::others_digest(*engine, "$^"), before);
        }
    }
}

// The store database lost while a segment uploads: a restart (every connection ended, new ones
// refused until the run has tried once to reconnect, then accepted again) or a stop (no new
// connection accepted). After a restart the run waits (1, 2, 4, ... seconds between its tries, as it
// logs them), reconnects, takes its lock again and runs the lost segment again: it ends with status 0
// and the store as after one whole run. After a stop it gives up once ReconnectSeconds have passed
// and ends with a non-zero status and an error naming the database and the reason why it could not
// reconnect; the next run completes the store.
TEST_F(Faults, AStoreRestartedInARunCostsNoSegmentAndAStoppedOneFailsTheRun) {
    struct Case {
        const Program* program;
        const char* held_label;
        bool restarted;
    };
    const std::vector<Case> cases{{&WEEKLY, "^Weekly_Running_", true},
                                  {&WEEKLY, "^Weekly_Test_", false},
                                  {&DAILY, "^Daily_Running_", true},
                                  {&DAILY, "^Daily_Test_", false}};
    auto admin = sqlkit::Engine::create(pgtest::cluster_settings());
    const std::string store_name = store_.database;
    auto accept_connections = [&](bool accept) {
        sqlkit::exec(*admin, fmt::format("ALTER DATABASE {} ALLOW_CONNECTIONS {}", sqlkit::quote_ident(store_name),
                                         accept ? "true" : "false"));
    };
    struct Reopen {  // the store accepts connections again however a case ends
        std::function<void(bool)> accept;
        ~Reopen() { accept(true); }
    };
    for (const Case& c : cases) {
        const Reopen reopen{accept_connections};
        SCOPED_TRACE(fmt::format("{} {}", c.program->path, c.restarted ? "restarted" : "stopped"));
        const long nth = long(segments_with(*c.program, c.held_label) / 2);
        reset();
        Json config = config_;
        if (!c.restarted) config["ReconnectSeconds"] = 1;
        root = runroot::make_root("faults", config);
        const std::string others = store_fixture::others_digest(*engine, c.program->labels);
        const auto log = [&] {  // this run's lines
            const std::string all = filebytes::read_bytes(root / "logs/quorvane.log");
            return all.substr(all.rfind("Starting the "));
        };
        {
            store_fixture::UploadGate gate(store_, c.held_label, nth);
            runroot::Process run(root, c.program->path);
            ASSERT_NO_FATAL_FAILURE(wait_until_held(gate, run, *c.program));
            accept_connections(false);
            sqlkit::exec(*admin,
                         "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = :db"
                         " AND pid <> pg_backend_pid()",
                         {{"db", store_name}});
            if (c.restarted) {
                EXPECT_TRUE(waiting::wait_until([&] {
                    return log().find("The store cannot be reached yet") != std::string::npos || !run.running();
                }));
                accept_connections(true);
                EXPECT_EQ(run.wait(), 0) << output(*c.program);
                EXPECT_NE(log().find("The store answers again"), std::string::npos) << log();
                const std::vector<std::string> pauses = logged_pauses(log());
                const std::vector<std::string> schedule = {"1.0", "2.0", "4.0", "8.0", "16.0", "16.0"};
                EXPECT_FALSE(pauses.empty()) << log();
                EXPECT_EQ(pauses, std::vector<std::string>(schedule.begin(),
                                                           schedule.begin() + std::min(pauses.size(), schedule.size())))
                    << log();
            } else {
                // With a budget of one second a run tries at most twice: a third try, or a run that does
                // not end, fails the test instead of hanging it.
                waiting::wait_until([&] { return !run.running() || log().find("(try 3:") != std::string::npos; },
                                    GIVE_UP_BOUND);
                ASSERT_FALSE(run.running()) << "the run went on trying past its one second: " << log();
                EXPECT_EQ(run.wait(), 1);
                const std::string out = output(*c.program);
                const std::string error = out.substr(out.rfind(fs::path(c.program->path).filename().string() + ": "));
                EXPECT_NE(error.find("segments failed for a database error"), std::string::npos) << error;
                // The database by name, then why the run could not reconnect: the server's words, not
                // those of the connection's end.
                EXPECT_TRUE(std::regex_search(
                    error, std::regex("database \"" + store_name + "\" at [^ ]+:[0-9]+: .*is not currently accepting")))
                    << error;
                EXPECT_NE(log().find("The store did not come back within 1 seconds"), std::string::npos) << log();
            }
        }
        accept_connections(true);
        engine = sqlkit::Engine::create(store_);
        sqlkit::exec(*engine, "DROP TRIGGER IF EXISTS upload_gate ON transactions");
        if (!c.restarted) {
            ASSERT_EQ(runroot::run(root, c.program->path), 0) << output(*c.program);
        }
        expect_one_whole_run(*c.program, others);
    }
}

// A segment whose every upload ends its session, while the store stays reachable for everything else,
// runs SEGMENT_ATTEMPTS times: the run recovers after each of its losses but the last, then the
// segment fails alone and the run ends with a non-zero status; the next run completes the store.
TEST_F(Faults, ASegmentThatKeepsLosingItsConnectionRunsThreeTimesThenFails) {
    for (const auto& [program, family] : {std::pair{&WEEKLY, "Weekly"}, std::pair{&DAILY, "Daily"}}) {
        SCOPED_TRACE(program->path);
        const std::string running = fmt::format("^{}_Running_Customer_", family);
        // A customer segment of the reference run: "label | customer | group | office | rows | cartons".
        const std::regex row(running + "\\S* \\| (.+?) \\| (.+?) \\| ");
        std::smatch segment;
        ASSERT_TRUE(std::any_of(reference(*program).begin(), reference(*program).end(),
                                [&](const std::string& line) { return std::regex_search(line, segment, row); }));
        reset();
        root = runroot::make_root("faults", config_);
        const std::string others = store_fixture::others_digest(*engine, program->labels);
        {
            store_fixture::UploadCut cut(store_, running, segment[1], segment[2]);
            EXPECT_EQ(runroot::run(root, program->path), 1) << output(*program);
            EXPECT_EQ(cut.cuts(), pipelines::runguard::SEGMENT_ATTEMPTS) << output(*program);
            EXPECT_NE(output(*program).find(": 1 of "), std::string::npos) << output(*program);
        }
        ASSERT_EQ(runroot::run(root, program->path), 0) << output(*program);
        expect_one_whole_run(*program, others);
    }
}

// Two copies of one program take turns: the second waits, with its log line, until the first ends
// (held here in the middle of its first segment's upload), then runs; the store is as after one
// whole run. So it stays when the first loses its lock meanwhile: its backend ended (the second
// then runs at once; the first finds the lock gone at its next commit and stops, having written
// nothing more, since another run held the lock in between: also when that run, limited to one
// segment, deleted the first's earlier segments in its cleaning, which the next run then forecasts
// again), or ended while the first's upload was committing (the second waits for that commit
// before it writes), or an idle-session timeout of the database passed while the lock's session was
// idle. The weekly and the daily program write different labels and do not wait for each other.
TEST_F(Faults, TwoRunsAtOnceLeaveTheStoreAsAfterOneRunOfEach) {
    for (const Program* program : {&WEEKLY, &DAILY}) reference(*program);  // while the root holds config_
    enum Fault { NONE, LOCK_ENDED, LOCK_TAKEN, IDLE_TIMEOUT, LOCK_ENDED_IN_COMMIT };
    struct Case {
        const Program* program;
        bool clear_old_run;
        Fault fault;
        long held_upload = 1;         // the first's Running upload that is held
        bool second_limited = false;  // the second runs one segment (SegmentsLimit 1)
    };
    const std::vector<Case> cases{
        {&WEEKLY, false, NONE},
        {&WEEKLY, true, NONE},
        {&DAILY, false, NONE},
        {&DAILY, true, NONE},
        {&WEEKLY, false, LOCK_ENDED},
        {&WEEKLY, true, LOCK_ENDED},
        {&WEEKLY, true, LOCK_ENDED, 3, true},
        {&DAILY, true, LOCK_ENDED},
        {&WEEKLY, true, LOCK_TAKEN},
        {&WEEKLY, false, LOCK_ENDED_IN_COMMIT, 3},
        {&WEEKLY, true, IDLE_TIMEOUT},
        {&DAILY, false, IDLE_TIMEOUT},
    };
    auto admin = sqlkit::Engine::create(pgtest::cluster_settings());
    for (const Case& c : cases) {
        const Program* program = c.program;
        const std::string family = program == &WEEKLY ? "Weekly" : "Daily";
        SCOPED_TRACE(fmt::format("two of {}, clear_old_run {}, fault {}, held upload {}, second limited {}",
                                 program->path, c.clear_old_run, int(c.fault), c.held_upload, c.second_limited));
        Json config = config_;
        config["clear_old_run"] = c.clear_old_run;
        reset();
        root = runroot::make_root("faults", config);
        const std::string others = store_fixture::others_digest(*engine, program->labels);
        const std::string waiting = fmt::format("Waiting for the other {} run to finish with table transactions.",
                                                pipelines::runcore::lower(family));
        const std::string lock_key = pipelines::runguard::run_lock_key(family, "transactions");
        const auto lock_holders = [&] { return store_fixture::lock_holders(*engine, lock_key); };
        // The first stopped, leaving its segment to the next run, and no run of the second completed the store.
        bool repair = c.second_limited;
        {
            store_fixture::UploadGate gate(
                store_, family == "Weekly" ? "^Weekly_Running_" : "^Daily_Running_", c.held_upload,
                c.fault == LOCK_ENDED_IN_COMMIT ? store_fixture::UploadGate::AT_COMMIT
                                                : store_fixture::UploadGate::IN_STATEMENT);
            std::optional<store_fixture::IdleTimeout> idle;
            if (c.fault == IDLE_TIMEOUT) idle.emplace(store_, "1s");  // for the sessions opened from now on
            runroot::Process first(root, program->path);
            ASSERT_NO_FATAL_FAILURE(wait_until_held(gate, first, *program));
            if (c.fault == IDLE_TIMEOUT) {
                // The timeout has passed for the first run's sessions, idle since before the gate held it.
                EXPECT_TRUE(idle->wait_passed());
                idle->reset();
            }
            const fs::path second_root = root / "second";
            fs::create_directories(second_root / "config");
            Json second_config = config;
            if (c.second_limited) second_config["SegmentsLimit"] = 1;
            runroot::write_config(second_root, second_config);
            fs::copy(root / "Data", second_root / "Data");
            const auto second_log = [&] { return filebytes::read_bytes(second_root / "logs/quorvane.log"); };
            const auto first_log = [&] { return filebytes::read_bytes(root / "logs/quorvane.log"); };
            std::optional<runroot::Process> second;
            if (c.fault != LOCK_TAKEN) {
                second.emplace(second_root, program->path);
                ASSERT_TRUE(waiting::wait_until(
                    [&] { return second_log().find(waiting) != std::string::npos || !second->running(); }));
                ASSERT_TRUE(second->running()) << "the second did not wait: " << second_log();
            }
            if (c.fault == LOCK_ENDED || c.fault == LOCK_TAKEN || c.fault == LOCK_ENDED_IN_COMMIT) {
                ASSERT_EQ(lock_holders().size(), 1u);
                sqlkit::exec(*admin, "SELECT pg_terminate_backend(:pid)", {{"pid", lock_holders()[0]}});
            }
            // The first, having lost its lock to the second, stops with an error saying so.
            const auto expect_stopped = [&] {
                EXPECT_EQ(first.wait(), 1) << output(*program);
                EXPECT_TRUE(std::regex_search(
                    output(*program),
                    std::regex("another " + pipelines::runcore::lower(family) +
                               " run (holds it now|took it over meanwhile); this run stops")))
                    << output(*program);
                EXPECT_NE(first_log().find("The run's lock was lost"), std::string::npos) << first_log();
            };
            if (c.fault == LOCK_ENDED) {
                EXPECT_EQ(second->wait(), 0) << second_log();  // while the first is held
                gate.release();
                expect_stopped();
                if (program == &WEEKLY) {
                    EXPECT_NE(output(*program).find("took it over meanwhile"), std::string::npos) << output(*program);
                }
            } else if (c.fault == LOCK_ENDED_IN_COMMIT) {
                // The second takes the lock and waits for the first's commit in flight.
                EXPECT_TRUE(waiting::wait_until([&] {
                    return !second->running() || store_fixture::waiting_for_rows(*engine) > 0;
                }));
                EXPECT_TRUE(second->running()) << "the second did not wait for the commit: " << second_log();
                gate.release();
                EXPECT_EQ(second->wait(), 0) << second_log();
                expect_stopped();
            } else if (c.fault == LOCK_TAKEN) {
                const sqlkit::ConnSettings held_by_test = store_;
                pqxx::connection other_run(sqlkit::conninfo(held_by_test));
                ASSERT_TRUE(waiting::wait_until([&] { return lock_holders().size() == 0; }));
                pqxx::nontransaction(other_run).exec_params("SELECT pg_advisory_lock(hashtextextended($1, 0))", lock_key);
                const std::string before = store_fixture::others_digest(*engine, "$^");
                gate.release();
                EXPECT_EQ(first.wait(), 1);
                EXPECT_NE(output(*program).find("and another weekly run holds it now; this run stops"),
                          std::string::npos)
                    << output(*program);
                EXPECT_EQ(store_fixture::others_digest(*engine, "$^"), before) << "written after the lock was lost";
                repair = true;
            } else {
                gate.release();
                EXPECT_EQ(first.wait(), 0) << output(*program);
                EXPECT_EQ(second->wait(), 0) << second_log();
            }
        }
        EXPECT_EQ(store_fixture::duplicated_keys(*engine), std::vector<std::string>{});
        if (repair) {
            ASSERT_EQ(runroot::run(root, program->path), 0) << output(*program);
        }
        expect_one_whole_run(*program, others);
    }

    // The weekly run held in its first upload; the daily run goes through meanwhile.
    reset();
    root = runroot::make_root("faults", config_);
    const std::string others = store_fixture::others_digest(*engine, "^(Weekly|Daily)_.*_MaterialGroup$");
    {
        store_fixture::UploadGate gate(store_, "^Weekly_Running_", 1);
        runroot::Process weekly(root, WEEKLY.path);
        ASSERT_TRUE(waiting::wait_until([&] { return gate.held() || !weekly.running(); }));
        ASSERT_TRUE(weekly.running()) << output(WEEKLY);
        EXPECT_EQ(runroot::run(root, DAILY.path), 0) << output(DAILY);
        gate.release();
        EXPECT_EQ(weekly.wait(), 0) << output(WEEKLY);
    }
    EXPECT_EQ(store_fixture::duplicated_keys(*engine), std::vector<std::string>{});
    for (const Program* program : {&WEEKLY, &DAILY})
        EXPECT_EQ(differences(store_fixture::segment_rows(*engine, program->labels), reference(*program)),
                  std::vector<std::string>{})
            << program->path;
    EXPECT_EQ(store_fixture::others_digest(*engine, "^(Weekly|Daily)_.*_MaterialGroup$"), others);
}

}  // namespace
