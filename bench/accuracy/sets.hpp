// The accuracy benchmark's data and scores: reads the M4 wide files (Weekly-train-*.csv /
// Weekly-test-*.csv) and the M3 long files (M3-Yearly-..., M3-Quarterly-..., M3-Monthly-...) of a
// folder into sets of series, and scores forecasts with sMAPE and MASE as in the M4 competition.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace accuracy {

struct Series {
    std::string id;
    std::vector<double> train, test;
};

// One benchmark set: its series, its period code, the season length of seasonal naive and the
// seasonal period of the MASE scale.
struct Set {
    std::string name;
    std::string code;
    int season = 1;
    int mase_period = 1;
    std::vector<Series> series;
};

// Every set found in the folder, its series in the train file's order. A series id that appears twice
// in a file, a train series without test rows, an empty series or a cell that is not a number is an
// error naming the file (and the id or row).
std::vector<Set> read_sets(const std::filesystem::path& folder);

double smape(const std::vector<double>& actual, const std::vector<double>& forecast);
// None when the scale (the history's mean absolute difference over `period`) is zero: a forecast of
// a constant history cannot be scaled.
std::optional<double> mase(const std::vector<double>& train, const std::vector<double>& actual,
                           const std::vector<double>& forecast, int period);

// A forecast of one series, scored. "runaway": a value not finite or above ten times the history's
// maximum; "negative": a negative value for a history without one.
struct SeriesScore {
    double smape = 0, ms = 0;
    std::optional<double> mase;
    bool runaway = false, negative = false;
};
SeriesScore score_series(const Set& set, const Series& series, const std::vector<double>& forecast);

// Means over the series of a set (MASE over those that have one; `mase_left_out` counts the others)
// and the counts of runaway and negative forecasts.
struct SetScore {
    double smape = 0, mase = 0, ms = 0;
    int runaway = 0, negative = 0;
    size_t mase_left_out = 0;
};
SetScore mean_score(const std::vector<SeriesScore>& per_series);

}  // namespace accuracy
