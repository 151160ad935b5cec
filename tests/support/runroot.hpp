// A repository root for starting forecasting runs in tests and benchmarks: a temporary folder that
// holds config/schema-base.json aimed at test databases and header-only segment lists under Data/,
// and the programs started there as processes, waited for, or killed, or run to their end with
// their output kept.
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pqxx/pqxx>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/filebytes.hpp"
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

// A program started in a repository root (without arguments, unless given), its console output kept
// in <root>/<program name>.out. The destructor kills a program that still runs.
class Process {
  public:
    Process(const std::filesystem::path& root, const std::string& program, const std::vector<std::string>& args = {})
        : output_(root / (std::filesystem::path(program).filename().string() + ".out")) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed for " + program);
        if (pid_ == 0) {
            if (::chdir(root.c_str()) != 0) ::_exit(126);
            const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) ::_exit(126);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (running()) kill();
    }

    // Whether the program has not ended yet (reaps it when it has).
    bool running() {
        if (status_) return false;
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) keep(raw);
        return !status_;
    }
    // Waits for the end: the exit status, or 128 + the signal that ended it.
    int wait() {
        if (!status_) {
            int raw = 0;
            while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
            }
            keep(raw);
        }
        return *status_;
    }
    // Ends the program at once with SIGKILL, as a power cut or the kernel's out-of-memory killer would.
    int kill() {
        if (running()) ::kill(pid_, SIGKILL);
        return wait();
    }
    std::string output() const { return filebytes::read_bytes(output_); }
    pid_t pid() const { return pid_; }

  private:
    void keep(int raw) { status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

    std::filesystem::path output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// How a command ended: its exit status (-1 when a signal ended it) and what it wrote on stdout and
// on stderr.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs a shell command line in `dir` to its end; its output is kept meanwhile in files of the system's
// temporary folder (outside `dir` when that is a folder below it).
inline Outcome run_command(const std::filesystem::path& dir, const std::string& command) {
    const std::string kept =
        (std::filesystem::temp_directory_path() / ("command_" + std::to_string(::getpid()))).string();
    const std::string line = "cd '" + dir.string() + "' && " + command + " >'" + kept + ".out' 2>'" + kept + ".err'";
    const int status = std::system(line.c_str());
    Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, filebytes::read_bytes(kept + ".out"),
              filebytes::read_bytes(kept + ".err")};
    std::filesystem::remove(kept + ".out");
    std::filesystem::remove(kept + ".err");
    return o;
}

// Runs a program in a repository root to its end: the exit status.
inline int run(const std::filesystem::path& root, const std::string& program) { return Process(root, program).wait(); }

}  // namespace runroot
