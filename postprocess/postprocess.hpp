// Optional post-processing of forecasts: reads the "Postprocess" configuration section and adjusts
// a forecast against the recent history of its series. It touches no frame, database or model.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace postprocess {

using Json = nlohmann::ordered_json;

// Methods: "zscore_cap" limits every forecast value to mean ± z_threshold × standard deviation of
// the last window_recent observed history values.
struct Config {
    std::string method = "zscore_cap";
    double z_threshold = 3.0;
    int64_t window_recent = 52;
};

// The "Postprocess" section: "Enabled" (true/false, default false), "Method" (default
// "zscore_cap"), "ZThreshold" (number above 0, default 3.0), "WindowRecent" (whole number from 2,
// default 52). Null, an absent section ({}) or "Enabled" false give no configuration (off). Every
// key is checked also when off; a bad value or an unknown key is std::invalid_argument naming it.
std::optional<Config> build_config(const Json& section);

// The forecast after post-processing, one value per forecast value; no configuration leaves it
// unchanged, as does a history with fewer than two observed values or no spread. Missing values
// (NaN) stay missing.
std::vector<double> apply_to_series(const std::vector<double>& history, const std::vector<double>& forecast,
                                    const std::optional<Config>& cfg);

}  // namespace postprocess
