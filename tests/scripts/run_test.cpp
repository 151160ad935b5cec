// scripts/run.sh at a small scale on a cluster of its own: every row of its summary agrees with the
// store, the console shows each program's progress and outcome while the whole logs go to the files
// that the summary names, and a second run without --fresh resumes without duplicating anything,
// while a third one on the same folder is refused without touching the cluster or the configuration.
// Its folder sits below one of mode 0700, as a clone in root's home folder does. Beside it, the cheap
// cases: options without their values, and the package check without root or sudo.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "db/transactions.hpp"
#include "jsonio/jsonio.hpp"
#include "pipelines/runguard.hpp"
#include "sqlkit/sqlkit.hpp"
#include "support/pgtest.hpp"
#include "support/runroot.hpp"
#include "support/waiting.hpp"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> PROGRAMS = {"ledgerpull", "hebdorun",   "mensalrun", "trimrun",
                                           "annualrun",  "diurnalrun", "freshpull"};
const std::set<std::string> SYNC_PROGRAMS = {"ledgerpull", "freshpull"};
// A few dozen segments: 8 customers and 2 sales offices over 3 material groups.
const std::string SCALE = "--customers 8 --materials 10 --groups 3 --offices 2 --years 1.5 --seed 7 --model chronos";

struct ProgramRow {
    std::string run, forecast, skipped, failed, wall, status;
};
struct AccuracyRow {
    long segments = 0, periods = 0;
    double smape = 0;
    std::optional<double> mase;
};
struct Summary {
    std::map<std::string, ProgramRow> programs;
    std::vector<std::string> order;
    std::map<std::string, std::map<std::string, long>> skipped;  // program -> reason -> segments
    std::map<std::string, long> families;
    std::map<std::string, AccuracyRow> accuracy;
    std::set<std::string> forecast_labels;
    // What follows a row's figures: the mark of rows stored by an earlier run.
    std::map<std::string, std::string> family_marks, accuracy_marks, label_marks;
    std::string accuracy_meaning, store_error;
    std::map<std::string, std::string> logs;
    std::string data_folder, removal;
};

struct Outcome {
    int status = -1;
    std::string output;
};

// A shell command's exit status and standard output.
Outcome run_command(const std::string& command) {
    Outcome out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start " + command);
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.output.append(buffer, n);
    int raw = pclose(pipe);
    out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The arguments of scripts/run.sh on the folder `var`; it builds into this build folder (the
// environment's QUORVANE_BUILD_DIR).
std::vector<std::string> script_arguments(const fs::path& var, const std::string& options) {
    std::vector<std::string> out = {"--var", var.string()};
    for (const std::string& w : words(options)) out.push_back(w);
    return out;
}

Outcome run_script(const fs::path& var, const std::string& options) {
    std::string command = "'" + pgtest::repo_path("scripts/run.sh") + "'";
    for (const std::string& arg : script_arguments(var, options)) command += " '" + arg + "'";
    return run_command(command + " 2>&1");
}

// The rest of a line after its first `skip` words.
std::string rest_after(const std::string& line, size_t skip) {
    std::istringstream in(line);
    std::string word;
    for (size_t i = 0; i < skip; ++i) in >> word;
    std::string rest;
    std::getline(in >> std::ws, rest);
    return rest;
}

Summary parse_summary(const std::string& output) {
    Summary s;
    const size_t start = output.find("==== Summary\n");
    if (start == std::string::npos) throw std::runtime_error("no summary in the output");
    std::istringstream in(output.substr(start + std::string("==== Summary\n").size()));
    std::string line, section;
    while (std::getline(in, line)) {
        const auto w = words(line);
        if (w.empty()) {
            section.clear();
            continue;
        }
        if (section.empty()) {
            // The header: "program", "skipped", "label", "accuracy", "forecasts", "logs", "data" or the
            // closing text.
            section = w[0];
            if (section == "data") {
                const std::string rest = rest_after(line, 2);
                s.data_folder = rest.substr(0, rest.find(" ("));
            }
            if (line.starts_with("the store could not be read")) s.store_error = line;
            continue;
        }
        if (section == "program") {
            std::string status = w[6];
            for (size_t i = 7; i < w.size(); ++i) status += " " + w[i];
            s.programs[w[0]] = {w[1], w[2], w[3], w[4], w[5], status};
            s.order.push_back(w[0]);
        } else if (section == "skipped") {
            s.skipped[w[0]][rest_after(line, 2)] = std::stol(w[1]);
        } else if (section == "label") {
            s.families[w[0]] = std::stol(w[1]);
            s.family_marks[w[0]] = rest_after(line, 2);
        } else if (section == "accuracy" && line.starts_with("  ")) {
            s.accuracy_meaning = rest_after(line, 0);
        } else if (section == "accuracy") {
            AccuracyRow row{std::stol(w[1]), std::stol(w[2]), std::stod(w[3]), std::nullopt};
            if (w[4] != "-") row.mase = std::stod(w[4]);
            s.accuracy[w[0]] = row;
            s.accuracy_marks[w[0]] = rest_after(line, 5);
        } else if (section == "forecasts") {
            s.forecast_labels.insert(w[0]);
            s.label_marks[w[0]] = rest_after(line, 1);
        } else if (section == "logs") {
            s.logs[w[0]] = rest_after(line, 1);
        } else if (section == "data" && line.starts_with("remove it with: ")) {
            s.removal = line.substr(std::string("remove it with: ").size());
        }
    }
    return s;
}

bool built(const std::string& program) {
    for (const auto& entry : fs::recursive_directory_iterator(QUORVANE_BUILD_DIR))
        if (entry.is_regular_file() && entry.path().filename() == program &&
            entry.path().string().find("/CMakeFiles/") == std::string::npos)
            return true;
    return false;
}

long number(pqxx::work& tx, const std::string& sql) { return tx.exec1(sql)[0].as<long>(); }

using Text = std::optional<std::string>;
Text text(const pqxx::field& f) { return f.is_null() ? Text{} : Text{f.c_str()}; }

// The store as the run left it, read through the cluster's own socket.
class Store {
  public:
    Store(const fs::path& pgdata, const jsonio::Json& config)
        : conn_("host=" + sqlkit::quote_conn_value(pgdata.string()) +
                " port=" + std::to_string(config["DBConnectionConfig"]["DB_PORT"].get<int>()) +
                " user=postgres dbname=" + config["DBConnectionConfig"]["DB_NAME"].get<std::string>()),
          erp_("host=" + sqlkit::quote_conn_value(pgdata.string()) +
               " port=" + std::to_string(config["DBConnectionConfig"]["SOURCE_DB_PORT"].get<int>()) +
               " user=postgres dbname=" + config["DBConnectionConfig"]["SOURCE_DB_NAME"].get<std::string>()),
          table_(sqlkit::quote_ident(config["TransactionsTable"]["name"].get<std::string>())),
          segment_column_(sqlkit::quote_ident(config["SegmentColumn"].get<std::string>())) {}

    long count(const std::string& where) {
        pqxx::work tx(conn_);
        return number(tx, "SELECT count(*) FROM " + table_ + " WHERE " + where);
    }
    long source_rows() {
        pqxx::work tx(erp_);
        return number(tx, "SELECT rows FROM erpsim.totals");
    }
    // Segments of the stored history, as the forecasting runs list them.
    long segments() {
        pqxx::work tx(conn_);
        long n = 0;
        for (const std::string side : {"\"Customer\"", "\"Sales Office Desc. EN\""})
            n += number(tx, "SELECT count(*) FROM (SELECT 1 FROM " + table_ +
                                " WHERE metadata_version = 'historical' GROUP BY " + side + ", " + segment_column_ +
                                ") s");
        return n;
    }
    // Segments with rows under a label kind of one frequency, in either scope.
    long segments_under(const std::string& frequency, const std::string& kind) {
        pqxx::work tx(conn_);
        const std::string suffix = segment_column_ == "\"Material\"" ? "Material" : "MaterialGroup";
        return number(tx, "SELECT count(*) FROM (SELECT 1 FROM " + table_ + " WHERE metadata_version IN ('" +
                              frequency + "_" + kind + "_Customer_" + suffix + "', '" + frequency + "_" + kind +
                              "_Location_" + suffix + "') GROUP BY metadata_version, " +
                              "CASE WHEN metadata_version LIKE '%\\_Customer\\_%' THEN \"Customer\" " +
                              "ELSE \"Sales Office Desc. EN\" END, " + segment_column_ + ") s");
    }
    std::map<std::string, long> rows_per_label() {
        pqxx::work tx(conn_);
        std::map<std::string, long> out;
        for (const auto& r : tx.exec("SELECT metadata_version, count(*) FROM " + table_ + " GROUP BY 1"))
            out[text(r[0]).value_or("")] = r[1].as<long>();
        return out;
    }
    // The time at which each label's newest row was stored, to the second.
    std::map<std::string, std::string> newest_per_label() {
        pqxx::work tx(conn_);
        std::map<std::string, std::string> out;
        for (const auto& r : tx.exec("SELECT metadata_version, to_char(max(metadata_timestamp), "
                                     "'YYYY-MM-DD HH24:MI:SS') FROM " +
                                     table_ + " GROUP BY 1"))
            out[text(r[0]).value_or("")] = r[1].as<std::string>();
        return out;
    }
    // Rows of a label that repeat another row's date, customer, sales office and material.
    long repeated_keys() {
        pqxx::work tx(conn_);
        return number(tx, "SELECT coalesce(sum(n - 1), 0) FROM (SELECT count(*) AS n FROM " + table_ +
                              " WHERE metadata_version <> 'historical' GROUP BY metadata_version, \"Date1\", "
                              "\"Customer\", \"Sales Office Desc. EN\", \"Material\") s");
    }
    // Cartons per week of a customer segment's weekly forecast.
    std::map<std::string, double> weekly_forecast(const std::string& customer, const std::string& segment) {
        pqxx::work tx(conn_);
        std::map<std::string, double> out;
        for (const auto& r : tx.exec_params("SELECT \"Date1\"::text, sum(\"Sales Qty (CAR)\") FROM " + table_ +
                                                " WHERE metadata_version LIKE 'Weekly\\_Running\\_Customer\\_%' AND "
                                                "\"Customer\" = $1 AND " +
                                                segment_column_ + " = $2 GROUP BY 1",
                                            customer, segment))
            out[r[0].as<std::string>()] = r[1].as<double>();
        return out;
    }
    struct Point {
        std::string label, ds;
        std::optional<std::string> customer, office, material, group;
        double y;
    };
    std::vector<Point> forecast_points() {
        pqxx::work tx(conn_);
        std::vector<Point> out;
        for (const auto& r :
             tx.exec("SELECT metadata_version, \"Date1\"::text, \"Customer\", \"Sales Office Desc. EN\", \"Material\", "
                     "\"Material Group\", \"Sales Qty (CAR)\" FROM " +
                     table_ + " WHERE metadata_version <> 'historical' AND \"Sales Qty (CAR)\" IS NOT NULL"))
            out.push_back({r[0].as<std::string>(), r[1].as<std::string>(), text(r[2]), text(r[3]), text(r[4]),
                           text(r[5]), r[6].as<double>()});
        return out;
    }

  private:
    pqxx::connection conn_, erp_;
    std::string table_, segment_column_;
};

std::string family_of(const std::string& label) {
    static const std::regex scope("_(Customer|Location)_[A-Za-z]+$");
    return std::regex_replace(label, scope, "");
}

// Forecast against actuals per frequency, computed here from the stored rows one by one.
std::map<std::string, AccuracyRow> accuracy_of(const std::vector<Store::Point>& points) {
    static const std::regex grammar(
        "^(Weekly|Monthly|Quarterly|Yearly|Daily)_(Running|Test|Demand)_(Customer|Location)_(MaterialGroup|Material)$");
    using Segment = std::tuple<std::string, std::string, std::string, std::string>;   // freq, scope, entity, item
    std::map<Segment, std::map<std::string, std::map<std::string, double>>> by_kind;  // kind -> ds -> y
    for (const auto& p : points) {
        std::smatch m;
        if (!std::regex_match(p.label, m, grammar)) continue;
        const auto& entity = m[3] == "Customer" ? p.customer : p.office;
        const auto& item = m[4] == "Material" ? p.material : p.group;
        if (!entity || !item) continue;
        by_kind[{m[1], m[3], *entity, *item}][m[2]][p.ds] += p.y;
    }
    struct Totals {
        long segments = 0, periods = 0;
        double smape = 0, mase_sum = 0;
        long mase_count = 0;
    };
    std::map<std::string, Totals> totals;
    for (auto& [segment, kinds] : by_kind) {
        double error = 0;
        long periods = 0;
        for (const auto& [ds, forecast] : kinds["Running"]) {
            auto actual = kinds["Test"].find(ds);
            if (actual == kinds["Test"].end()) continue;
            const double a = actual->second, scale = std::abs(forecast) + std::abs(a);
            totals[std::get<0>(segment)].smape += scale == 0 ? 0 : 200 * std::abs(forecast - a) / scale;
            error += std::abs(forecast - a);
            ++periods;
        }
        if (periods == 0) continue;
        Totals& t = totals[std::get<0>(segment)];
        ++t.segments;
        t.periods += periods;
        double change = 0;
        long changes = 0;
        const double* previous = nullptr;
        for (const auto& [ds, y] : kinds["Demand"]) {
            if (previous) change += std::abs(y - *previous), ++changes;
            previous = &y;
        }
        if (changes > 0 && change > 0) {
            t.mase_sum += (error / double(periods)) / (change / double(changes));
            ++t.mase_count;
        }
    }
    std::map<std::string, AccuracyRow> out;
    for (const auto& [freq, t] : totals) {
        AccuracyRow row{t.segments, t.periods, t.smape / double(t.periods), std::nullopt};
        if (t.mase_count > 0) row.mase = t.mase_sum / double(t.mase_count);
        out[freq] = row;
    }
    return out;
}

std::string frequency_of(const std::string& program) {
    static const std::map<std::string, std::string> names = {{"hebdorun", "Weekly"},
                                                             {"mensalrun", "Monthly"},
                                                             {"trimrun", "Quarterly"},
                                                             {"annualrun", "Yearly"},
                                                             {"diurnalrun", "Daily"}};
    return names.at(program);
}

// `failing`: the programs that this run makes fail.
void expect_summary_matches_store(const Summary& summary, Store& store, const std::set<std::string>& failing = {}) {
    EXPECT_EQ(summary.order, PROGRAMS);
    for (const auto& name : PROGRAMS) {
        SCOPED_TRACE(name);
        const ProgramRow& row = summary.programs.at(name);
        if (!built(name)) {
            EXPECT_EQ(row.status, "not built");
            continue;
        }
        EXPECT_GE(std::stod(row.wall), 0.0);
        if (failing.count(name)) {
            EXPECT_TRUE(row.status.starts_with("failed (exit ")) << row.status;
            continue;
        }
        EXPECT_EQ(row.status, "ok");
        if (SYNC_PROGRAMS.count(name)) {
            EXPECT_EQ(row.run + row.forecast + row.skipped + row.failed, "----");
            continue;
        }
        const long run = std::stol(row.run), forecast = std::stol(row.forecast), skipped = std::stol(row.skipped);
        EXPECT_EQ(run, store.segments());
        // A forecast segment stores its history; the daily run stores its smoothed history last.
        const std::string frequency = frequency_of(name);
        EXPECT_EQ(forecast, store.segments_under(frequency, frequency == "Daily" ? "Demand_Corrected" : "Demand"));
        EXPECT_EQ(std::stol(row.failed), 0);
        EXPECT_EQ(forecast + skipped + std::stol(row.failed), run);
        // The skipped segments by the reason that the program logged.
        long by_reason = 0;
        if (summary.skipped.count(name))
            for (const auto& [reason, n] : summary.skipped.at(name)) {
                EXPECT_TRUE(std::regex_match(reason, std::regex("not enough historical data|forecast is already "
                                                                "up-to-date|no valid pairing found|field '.*' is an "
                                                                "empty string")))
                    << reason;
                by_reason += n;
            }
        EXPECT_EQ(by_reason, skipped);
    }

    // The rows of a frequency whose program failed or did not run are marked as an earlier run's, with
    // the time of the newest of them (the failing programs of these runs store nothing).
    std::set<std::string> earlier;
    for (const auto& name : PROGRAMS)
        if (!SYNC_PROGRAMS.count(name) && (failing.count(name) || !built(name))) earlier.insert(frequency_of(name));
    std::map<std::string, std::string> family_newest, frequency_newest, label_marks;
    const auto mark = [&](const std::string& frequency, const std::string& newest) {
        return earlier.count(frequency) ? "from an earlier run, stored " + newest : "";
    };
    std::map<std::string, long> families;
    std::set<std::string> forecast_labels;
    const auto newest = store.newest_per_label();
    for (const auto& [label, n] : store.rows_per_label()) {
        const std::string family = label.empty() ? "(none)" : family_of(label);
        const std::string frequency = label.substr(0, label.find('_'));
        families[family] += n;
        family_newest[family] = std::max(family_newest[family], newest.at(label));
        frequency_newest[frequency] = std::max(frequency_newest[frequency], newest.at(label));
        if (std::regex_search(label, std::regex("^[A-Za-z]+_(Running|Frozen)_"))) {
            forecast_labels.insert(label);
            label_marks[label] = mark(frequency, newest.at(label));
        }
    }
    EXPECT_EQ(summary.families, families);
    EXPECT_EQ(summary.forecast_labels, forecast_labels);
    EXPECT_EQ(summary.label_marks, label_marks);
    std::map<std::string, std::string> family_marks;
    for (const auto& [family, time] : family_newest)
        family_marks[family] = mark(family.substr(0, family.find('_')), time);
    EXPECT_EQ(summary.family_marks, family_marks);

    // One line under the header says what the figures measure.
    EXPECT_TRUE(std::regex_search(summary.accuracy_meaning, std::regex("Test actuals.*MASE below 1")))
        << summary.accuracy_meaning;
    const auto expected = accuracy_of(store.forecast_points());
    ASSERT_EQ(summary.accuracy.size(), expected.size());
    for (const auto& [freq, want] : expected) {
        SCOPED_TRACE(freq);
        EXPECT_EQ(summary.accuracy_marks.at(freq), mark(freq, frequency_newest[freq]));
        const AccuracyRow& got = summary.accuracy.at(freq);
        EXPECT_EQ(got.segments, want.segments);
        EXPECT_EQ(got.periods, want.periods);
        EXPECT_NEAR(got.smape, want.smape, 0.006);
        ASSERT_EQ(got.mase.has_value(), want.mase.has_value());
        if (want.mase) {
            EXPECT_NEAR(*got.mase, *want.mase, 0.0006);
        }
    }
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long logged_number(const std::string& output, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex(pattern))) return -1;
    return std::stol(m[1]);
}

// The console before the summary: per program, the progress lines (segments done, in their order) and
// one outcome line after them; no log line of a program reaches it. Returns the outcome lines.
std::map<std::string, std::string> expect_console(const std::string& output, const Summary& summary,
                                                  const fs::path& var, const std::set<std::string>& failing = {}) {
    const std::string console = output.substr(0, output.find("==== Summary"));
    EXPECT_EQ(console.find("Successfully processed segment"), std::string::npos) << console;
    EXPECT_EQ(console.find("] hebdorun: "), std::string::npos) << console;
    static const std::regex progress(
        "^([a-z]+): ([0-9]+) of ([0-9]+) segments done, ([0-9]+) failed, "
        "([0-9]+:[0-9]{2}|\\?) left$");
    static const std::regex outcome("^([a-z]+): (ok in [0-9.]+ s|failed \\(exit [0-9]+\\) after [0-9.]+ s)(.*)$");
    std::map<std::string, std::string> outcomes;
    std::map<std::string, std::vector<long>> done;
    std::vector<std::string> order;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, progress)) {
            EXPECT_EQ(outcomes.count(m[1]), 0u) << "progress after the outcome: " << line;
            EXPECT_EQ(m[3].str(), summary.programs.at(m[1]).run) << line;
            EXPECT_EQ(m[4].str(), "0") << line;
            done[m[1]].push_back(std::stol(m[2]));
        } else if (std::regex_match(line, m, outcome)) {
            outcomes[m[1]] = line;
            order.push_back(m[1]);
        }
    }
    EXPECT_EQ(order, PROGRAMS) << console;
    for (const auto& name : PROGRAMS) {
        SCOPED_TRACE(name);
        // The summary names the program's log file, which holds the program's own lines.
        const auto log = summary.logs.find(name);
        if (log == summary.logs.end()) {
            ADD_FAILURE() << "the summary names no log of " << name;
        } else {
            EXPECT_EQ(log->second, (var / "logs" / (name + ".log")).string());
            EXPECT_NE(read_text(log->second).find("] " + name + ": "), std::string::npos);
        }
        if (failing.count(name) || SYNC_PROGRAMS.count(name)) continue;
        const ProgramRow& row = summary.programs.at(name);
        EXPECT_EQ(outcomes[name], name + ": ok in " + row.wall + " s, " + row.run + " segments: " + row.forecast +
                                      " forecast, " + row.skipped + " skipped, " + row.failed + " failed");
        // An occasional line: at every tenth of the segments, before the last one.
        const long total = std::stol(row.run);
        const auto& seen = done[name];
        EXPECT_EQ(seen.size(), size_t(std::min<long>(9, total - 1))) << console;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_LT(seen[i], total);
            if (i > 0) {
                EXPECT_GT(seen[i], seen[i - 1]);
            }
        }
    }
    return outcomes;
}

// The weekly runs' lock on the store, held while the object lives: a weekly run waits for it meanwhile.
class HeldWeeklyLock {
  public:
    HeldWeeklyLock(const fs::path& pgdata, const jsonio::Json& config)
        : engine_(sqlkit::Engine::create({"postgres", "", pgdata.string(),
                                          std::to_string(config["DBConnectionConfig"]["DB_PORT"].get<int>()),
                                          config["DBConnectionConfig"]["DB_NAME"].get<std::string>()})),
          lock_(*engine_, pipelines::runguard::run_lock_key("Weekly", config["TransactionsTable"]["name"]),
                {db::transactions::FENCE_TABLE, db::transactions::TABLES_FILE}) {}

  private:
    std::shared_ptr<sqlkit::Engine> engine_;
    sqlkit::AdvisoryLock lock_;
};

class RunScript : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QUORVANE_BUILD_DIR", QUORVANE_BUILD_DIR, 1);
        parent_ = fs::temp_directory_path() / ("qvrun-" + std::to_string(getpid()));
        fs::remove_all(parent_);
        fs::create_directory(parent_);
        fs::permissions(parent_, fs::perms::owner_all);
        var_ = parent_ / "var";
        pgdata_ = var_ / "pg";
    }
    void TearDown() override {
        if (fs::exists(pgdata_ / "postmaster.pid")) stop_server("fast");
        fs::remove_all(pgdata_);
        fs::remove_all(parent_);
    }
    void stop_server(const std::string& mode) {
        const std::string as_server = geteuid() == 0 ? "cd / && runuser -u postgres -- " : "";
        std::system((as_server + "/usr/lib/postgresql/15/bin/pg_ctl stop -m " + mode + " -w -D '" + pgdata_.string() +
                     "' >/dev/null")
                        .c_str());
    }
    // Runs the script; the cluster's data folder is the one it names, or var/pg.
    Outcome run(const std::string& options) {
        Outcome out = run_script(var_, options);
        std::smatch m;
        if (std::regex_search(out.output, m, std::regex("the cluster's data folder is ([^\n]+)"))) pgdata_ = m[1].str();
        return out;
    }
    // Starts the script in the background on the kept cluster, and waits until its weekly run waits for
    // a HeldWeeklyLock: true once it does.
    bool start_until_weekly_waits(std::optional<runroot::Process>& script, const std::string& options) {
        const fs::path weekly_log = var_ / "logs/hebdorun.log";
        fs::remove(weekly_log);
        script.emplace(parent_, pgtest::repo_path("scripts/run.sh"), script_arguments(var_, options));
        const auto waits = [&] {
            return read_text(weekly_log).find("Waiting for the other weekly run") != std::string::npos;
        };
        waiting::wait_until([&] { return waits() || !script->running(); });
        return waits();
    }
    // The process id of the cluster's server, "" when it is not running.
    std::string server_pid() const {
        const std::string pid_file = read_text(pgdata_ / "postmaster.pid");
        return pid_file.substr(0, pid_file.find('\n'));
    }
    jsonio::Json config() const { return jsonio::read_file(config_path().string()); }
    fs::path config_path() const { return var_ / "run/config/schema-base.json"; }
    fs::path parent_, var_, pgdata_;
};

// The weekly forecast that the command printed with --keep lists, week by week, against the store's.
void expect_weekly_command(const std::string& output, Store& store) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m,
                                  std::regex("The weekly forecast of one segment \\(customer (.+), Material Group "
                                             "(.+)\\):\n  (.+ <<'SQL'\n.+\nSQL)\n")))
        << output;
    const std::map<std::string, double> expected = store.weekly_forecast(m[1], m[2]);
    ASSERT_FALSE(expected.empty());
    // As a newcomer's shell runs it: no PG* settings of the test cluster around.
    const Outcome printed = run_command("unset PGHOST PGPORT PGUSER PGPASSWORD PGDATABASE PGOPTIONS; " + m[3].str());
    ASSERT_EQ(printed.status, 0) << printed.output;
    std::map<std::string, double> listed;
    static const std::regex row("^ *([0-9]{4}-[0-9]{2}-[0-9]{2}) *\\| *([-0-9.e+]+) *\\|.*$");
    std::istringstream in(printed.output);
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, m, row)) listed[m[1]] = std::stod(m[2]);
    ASSERT_EQ(listed.size(), expected.size()) << printed.output;
    for (const auto& [week, cartons] : expected) EXPECT_NEAR(listed[week], cartons, 1e-9 * (1 + std::abs(cartons)));
}

TEST_F(RunScript, FreshRunAndResumeAgreeWithTheStore) {
    bool all_built = true;
    for (const auto& name : PROGRAMS) all_built = all_built && built(name);

    const Outcome first = run("--keep --fresh " + SCALE);
    ASSERT_NE(first.output.find("==== Summary"), std::string::npos) << first.output;
    // The server user (when run as root) cannot enter the folder: the cluster lives where it can.
    if (geteuid() == 0) {
        EXPECT_EQ(pgdata_.parent_path(), "/var/lib") << first.output;
        EXPECT_TRUE(pgdata_.filename().string().starts_with("quorvane-run-")) << pgdata_;
    } else {
        EXPECT_EQ(pgdata_, var_ / "pg") << first.output;
    }
    EXPECT_EQ(first.status == 0, all_built) << first.output;
    EXPECT_EQ(fs::status(config_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const jsonio::Json cfg = config();
    EXPECT_EQ(cfg["ForecastModel"], "chronos");
    for (const char* key : {"DB_PASSWORD", "UPLOAD_DB_PASSWORD", "SOURCE_DB_PASSWORD", "LOGS_DB_PASSWORD"}) {
        const std::string password = cfg["DBConnectionConfig"][key];
        EXPECT_GE(password.size(), 32u) << key;
        EXPECT_EQ(first.output.find(password), std::string::npos) << key << " was printed";
    }
    Store store(pgdata_, cfg);
    EXPECT_EQ(store.count("metadata_version = 'historical'"), store.source_rows());
    EXPECT_GT(store.segments(), 20);
    const Summary first_summary = parse_summary(first.output);
    expect_summary_matches_store(first_summary, store);
    if (all_built) {
        const auto outcomes = expect_console(first.output, first_summary, var_);
        EXPECT_TRUE(std::regex_match(
            outcomes.at("ledgerpull"),
            std::regex("ledgerpull: ok in [0-9.]+ s, " + std::to_string(store.source_rows()) + " rows copied")))
            << outcomes.at("ledgerpull");
    }
    // Too little history for some frequencies at this scale: skipped segments, with their reason.
    EXPECT_FALSE(first_summary.skipped.empty()) << first.output;
    EXPECT_EQ(first_summary.data_folder, pgdata_.string());
    EXPECT_EQ(first_summary.removal, "rm -rf '" + pgdata_.string() + "'   (once the cluster is stopped)");
    if (built("hebdorun")) expect_weekly_command(first.output, store);

    // The newest stored day is copied again, and only that day.
    const long newest_day =
        store.count("metadata_version = 'historical' AND \"Date1\" = (SELECT max(\"Date1\") FROM " +
                    sqlkit::quote_ident(cfg["TransactionsTable"]["name"]) + " WHERE metadata_version = 'historical')");
    auto labels_before = store.rows_per_label();
    const long repeated_before = store.repeated_keys();

    // The monthly run meets a segment list that it cannot read and fails at its start: the summary marks
    // the monthly rows as an earlier run's. While the weekly run waits for its lock, held here, a second
    // script on the same folder (with another scale, which the kept data refuses) is refused at once:
    // the cluster and the configuration stay as they were, and the first run completes.
    std::ofstream(var_ / "run/Data/ignored_segments_monthly.csv") << "Customer,Material Group\nC1,G1,extra\n";
    Outcome second;
    {
        std::optional<HeldWeeklyLock> weekly_lock(std::in_place, pgdata_, cfg);
        std::optional<runroot::Process> resumed;
        ASSERT_TRUE(start_until_weekly_waits(resumed, "--keep " + SCALE)) << resumed->output();
        const std::string config_before = read_text(config_path()), server_before = server_pid();
        const Outcome refused = run("--customers 31 --model chronos");
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.output, "run.sh: another scripts/run.sh (process " + std::to_string(resumed->pid()) +
                                      ") is running on " + var_.string() + "; it must end first\n");
        EXPECT_EQ(read_text(config_path()), config_before);
        EXPECT_EQ(server_pid(), server_before);
        EXPECT_TRUE(resumed->running());
        weekly_lock.reset();
        second.status = resumed->wait();
        second.output = resumed->output();
    }
    ASSERT_NE(second.output.find("==== Summary"), std::string::npos) << second.output;
    EXPECT_EQ(second.status, 1) << second.output;
    EXPECT_NE(second.output.find("Keeping the ERP reporting database"), std::string::npos);
    const Summary second_summary = parse_summary(second.output);
    if (all_built) {
        const auto outcomes = expect_console(second.output, second_summary, var_, {"mensalrun"});
        EXPECT_EQ(outcomes.at("ledgerpull"), "ledgerpull: ok in " + second_summary.programs.at("ledgerpull").wall +
                                                 " s, " + std::to_string(newest_day) + " rows copied");
        // A failed program: its last lines on the console, the error among them, then its whole log.
        const size_t failed_at = second.output.find(outcomes.at("mensalrun"));
        const std::string closing = "\n  whole log: " + (var_ / "logs/mensalrun.log").string() + "\n";
        const std::string shown =
            second.output.substr(failed_at, second.output.find(closing, failed_at) + closing.size() - failed_at);
        EXPECT_TRUE(std::regex_match(shown, std::regex("mensalrun: failed \\(exit 1\\) after [0-9.]+ s; its last "
                                                       "lines:\n(  \\| .*\n)+  whole log: .*\n")))
            << shown;
        EXPECT_TRUE(std::regex_search(shown, std::regex("\n  \\| .*ignored_segments_monthly\\.csv.*line 2.*\n")))
            << shown;
        // The program's own log lines of the resumed copy, in its log file.
        const std::string ledgerpull_log = read_text(var_ / "logs/ledgerpull.log");
        EXPECT_EQ(logged_number(ledgerpull_log, "Successfully deleted ([0-9]+) records for date"), newest_day);
        EXPECT_EQ(logged_number(ledgerpull_log, "ledgerpull: Total records processed and uploaded: ([0-9]+)"),
                  newest_day);
    }

    Store again(pgdata_, config());
    EXPECT_EQ(again.count("metadata_version = 'historical'"), again.source_rows());
    EXPECT_EQ(again.repeated_keys(), repeated_before);
    for (const auto& [label, n] : again.rows_per_label()) EXPECT_LE(n, labels_before[label]) << label;
    expect_summary_matches_store(second_summary, again, {"mensalrun"});

    // Kept ERP data of another scale is neither regenerated nor taken silently; the kept cluster, which
    // that run did not start, runs on without --keep, and the configuration keeps its passwords.
    const std::string config_kept = read_text(config_path()), server_kept = server_pid();
    const Outcome other_scale = run("--customers 9 --model chronos");
    EXPECT_EQ(other_scale.status, 2);
    EXPECT_NE(other_scale.output.find("add --fresh for another scale"), std::string::npos) << other_scale.output;
    EXPECT_EQ(server_pid(), server_kept);
    EXPECT_FALSE(server_kept.empty());
    EXPECT_EQ(read_text(config_path()), config_kept);

    // The server fails while the weekly run waits for its lock: every program from then on fails, and
    // the summary still comes, with the store's part left to its reason.
    std::optional<runroot::Process> broken;
    {
        HeldWeeklyLock weekly_lock(pgdata_, config());
        ASSERT_TRUE(start_until_weekly_waits(broken, "--keep " + SCALE)) << broken->output();
        stop_server("immediate");
    }
    EXPECT_EQ(broken->wait(), 1) << broken->output();
    const Summary broken_summary = parse_summary(broken->output());
    EXPECT_TRUE(broken_summary.store_error.starts_with("the store could not be read")) << broken->output();
    for (const auto& name : PROGRAMS)
        EXPECT_EQ(broken_summary.programs.at(name).status.starts_with("failed (exit "), name != "ledgerpull") << name;
    EXPECT_TRUE(broken_summary.families.empty());
    EXPECT_EQ(broken->output().find("pgrep"), std::string::npos) << broken->output();
}

// An option given without its value stops the script at once, naming the option.
TEST(RunScriptOptions, AnOptionWithoutItsValueIsNamed) {
    for (const std::string option :
         {"--var", "--customers", "--model", "--materials", "--groups", "--offices", "--years", "--seed"}) {
        SCOPED_TRACE(option);
        const Outcome out = run_command("'" + pgtest::repo_path("scripts/run.sh") + "' --fresh " + option + " 2>&1");
        EXPECT_EQ(out.status, 2) << out.output;
        EXPECT_TRUE(out.output.starts_with("run.sh: " + option + " needs a value (")) << out.output;
    }
}

// The package check as root, as a user with sudo and as one without: apt-get is called directly, through
// sudo, or not at all, and then the missing packages and the command that installs them are named.
TEST(SetupScript, MissingPackagesAreInstalledOrNamed) {
    const fs::path bin = fs::temp_directory_path() / ("qvsetup-" + std::to_string(getpid()));
    fs::remove_all(bin);
    fs::create_directory(bin);
    const auto write_tool = [&](const std::string& name, const std::string& body) {
        std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    for (const char* tool : {"dpkg-query", "grep"}) fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
    write_tool("apt-get", "echo \"apt-get $*\" >>\"" + (bin / "calls").string() + "\"");
    struct Case {
        std::string user_id;
        bool sudo;
        int status;
        std::string calls;
    };
    const std::string install = "apt-get install -y -q --no-install-recommends quorvane-no-such-package\n";
    for (const Case& c :
         {Case{"0", false, 0, "apt-get update -q\n" + install},
          Case{"1000", true, 0, "sudo apt-get update -q\nsudo " + install}, Case{"1000", false, 1, ""}}) {
        SCOPED_TRACE(c.user_id + (c.sudo ? " with sudo" : " without sudo"));
        fs::remove(bin / "calls");
        fs::remove(bin / "sudo");
        write_tool("id", "echo " + c.user_id);
        if (c.sudo) write_tool("sudo", "echo \"sudo $*\" >>\"" + (bin / "calls").string() + "\"");
        const Outcome out = run_command(
            "PATH='" + bin.string() + "' /bin/bash -c 'source \"$1\"; quorvane_packages+=(quorvane-no-such-package); " +
            "install_missing_packages' run.sh '" + pgtest::repo_path("scripts/lib/setup.sh") + "' 2>&1");
        EXPECT_EQ(out.status, c.status) << out.output;
        EXPECT_EQ(read_text(bin / "calls"), c.calls);
        if (c.status != 0) {
            EXPECT_EQ(out.output,
                      "run.sh: these Debian packages are missing: quorvane-no-such-package\n"
                      "Installing them needs root (or sudo). As root, run:\n"
                      "  apt-get update && apt-get install -y --no-install-recommends quorvane-no-such-package\n");
        }
    }
    fs::remove_all(bin);
}

}  // namespace
