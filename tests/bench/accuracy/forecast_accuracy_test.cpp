// The accuracy benchmark program on a tiny weekly set, one of whose two series has a constant history
// (a MASE scale of zero): every method's line scores the other series alone and counts the constant
// one as left out, and so does the closing summary line.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

struct Output {
    int status = -1;
    std::vector<std::string> lines;
};

Output run_benchmark(const fs::path& folder) {
    const std::string command = "'" + std::string(FORECAST_ACCURACY) + "' '" + folder.string() + "' 2>&1";
    Output run;
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return run;
    std::string line;
    for (int c; (c = std::fgetc(out)) != EOF;) {
        if (c != '\n') {
            line += char(c);
            continue;
        }
        run.lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) run.lines.push_back(line);
    const int raw = ::pclose(out);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

TEST(ForecastAccuracy, EveryLineCountsTheSeriesLeftOutOfTheMeanMase) {
    const fs::path dir = fs::temp_directory_path() / ("forecast_accuracy_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A alternates by 2 (scale 2); B is constant.
    std::ofstream(dir / "Weekly-train-x.csv") << "id,v1,v2,v3,v4,v5,v6,v7,v8,v9,v10,v11,v12\n"
                                                 "A,2,4,2,4,2,4,2,4,2,4,2,4\n"
                                                 "B,7,7,7,7,7,7,7,7,7,7,7,7\n";
    std::ofstream(dir / "Weekly-test-x.csv") << "id,v1,v2\nA,5,5\nB,7,7\n";
    const Output run = run_benchmark(dir);
    fs::remove_all(dir);
    std::string all;
    for (const auto& line : run.lines) all += line + "\n";
    ASSERT_EQ(run.status, 0) << all;

    const std::regex method_line(
        "accuracy Weekly (\\S+) smape=\\S+ mase=\\S+ mase-left-out=1 ms=\\S+ runaway=[0-9]+ negative=[0-9]+");
    std::vector<std::string> methods;
    for (const auto& line : run.lines) {
        std::smatch m;
        if (std::regex_match(line, m, method_line)) methods.push_back(m[1]);
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"naive", "seasonal-naive", "prophet", "prophet-cached", "chronos"}))
        << all;
    // The last value of A (4) for both weeks: sMAPE 200/9 for A and 0 for B, MASE 1/2 for A alone.
    EXPECT_NE(all.find("accuracy Weekly naive smape=11.111 mase=0.500 mase-left-out=1 "), std::string::npos) << all;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_TRUE(
        std::regex_match(run.lines.back(), std::regex("accuracy prophet smape=\\S+ mase=\\S+ mase-left-out=1 ms=\\S+")))
        << all;
}

}  // namespace
