/*
 * Turns the "Postprocess" JSON section into an optional Config, and caps forecast values to a band
 * around recent history. build_config first rejects unknown keys. It then reads each key over the
 * Config defaults and looks at Enabled last, so a bad value fails even when the section is off.
 * apply_to_series dispatches on Config::method. The z-score cap takes the newest finite history
 * values, computes their mean and sample standard deviation, and clamps each non-NaN forecast
 * value into mean ± z_threshold × sd.
 */
#include "postprocess/postprocess.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace postprocess {

namespace {

const char* const kSection = "'Postprocess'";

// Returns the exception rather than throwing it, so callers write `throw bad_key(...)`; the
// message ends with the offending value as JSON.
std::invalid_argument bad_key(const std::string& key, const std::string& expected, const Json& got) {
    return std::invalid_argument(std::string(kSection) + " > '" + key + "' must be " + expected + ", got " +
                                 got.dump());
}

// A missing key means off; any non-boolean, such as 1 or "true", is rejected rather than coerced.
bool enabled_flag(const Json& section) {
    if (!section.contains("Enabled")) return false;
    const Json& v = section.at("Enabled");
    if (!v.is_boolean()) throw bad_key("Enabled", "true or false", v);
    return v.get<bool>();
}

// "zscore_cap" is the only accepted value, so the result is either that string or the fallback.
std::string method_of(const Json& section, const std::string& fallback) {
    if (!section.contains("Method")) return fallback;
    const Json& v = section.at("Method");
    if (!v.is_string() || v.get<std::string>() != "zscore_cap") throw bad_key("Method", "\"zscore_cap\"", v);
    return v.get<std::string>();
}

double z_threshold_of(const Json& section, double fallback) {
    if (!section.contains("ZThreshold")) return fallback;
    const Json& v = section.at("ZThreshold");
    // is_number admits integers too, so 2 is accepted; zero, negatives and non-finite values are
    // rejected.
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() <= 0)
        throw bad_key("ZThreshold", "a number above 0", v);
    return v.get<double>();
}

int64_t window_of(const Json& section, int64_t fallback) {
    if (!section.contains("WindowRecent")) return fallback;
    const Json& v = section.at("WindowRecent");
    // A float such as 2.0 fails is_number_integer; the minimum of 2 matches the two values the
    // sample standard deviation needs.
    if (!v.is_number_integer() || v.get<int64_t>() < 2) throw bad_key("WindowRecent", "a whole number from 2", v);
    return v.get<int64_t>();
}

void check_known_keys(const Json& section) {
    // Runs before any value is read, so a misspelt key is reported even when the section is
    // disabled.
    for (const auto& [key, value] : section.items())
        if (key != "Enabled" && key != "Method" && key != "ZThreshold" && key != "WindowRecent")
            throw std::invalid_argument(std::string(kSection) + " has an unknown key '" + key +
                                        "' (known: Enabled, Method, ZThreshold, WindowRecent)");
}

std::vector<double> recent_observed(const std::vector<double>& history, int64_t window) {
    std::vector<double> out;
    // Walks from the newest value backwards, skipping NaN and infinities, until window values are
    // collected; e.g. {1, NaN, 3, 4} with window 2 gives {4, 3}; the newest-first order is
    // harmless because only mean and spread are taken.
    for (auto it = history.rbegin(); it != history.rend() && static_cast<int64_t>(out.size()) < window; ++it)
        if (std::isfinite(*it)) out.push_back(*it);
    return out;
}

std::vector<double> zscore_cap(const std::vector<double>& history, const std::vector<double>& forecast,
                               const Config& cfg) {
    const std::vector<double> recent = recent_observed(history, cfg.window_recent);
    // With fewer than two values the n−1 divisor below would be zero, so the forecast is returned
    // unchanged.
    if (recent.size() < 2) return forecast;
    double mean = 0.0;
    for (double v : recent) mean += v / static_cast<double>(recent.size());
    double ss = 0.0;
    for (double v : recent) ss += (v - mean) * (v - mean);
    // Sample standard deviation: for recent {4, 3}, mean 3.5, ss 0.5, sd ≈ 0.707, so z 3 gives a
    // band of about [1.38, 5.62].
    const double sd = std::sqrt(ss / static_cast<double>(recent.size() - 1));
    // A constant history gives sd 0 and a zero-width band; the negated comparison also catches
    // NaN.
    if (!(sd > 0) || !std::isfinite(sd)) return forecast;
    const double lo = mean - cfg.z_threshold * sd, hi = mean + cfg.z_threshold * sd;
    std::vector<double> out = forecast;
    for (double& v : out)
        if (!std::isnan(v)) v = std::clamp(v, lo, hi);
    return out;
}

}  // namespace

std::optional<Config> build_config(const Json& section) {
    // A null section is off without any key checks; a non-object is rejected.
    if (section.is_null()) return std::nullopt;
    if (!section.is_object())
        throw std::invalid_argument(std::string(kSection) + " must be a mapping, got " + section.dump());
    check_known_keys(section);
    Config cfg;
    cfg.method = method_of(section, cfg.method);
    cfg.z_threshold = z_threshold_of(section, cfg.z_threshold);
    cfg.window_recent = window_of(section, cfg.window_recent);
    // Enabled is consulted only after every other key has been validated.
    if (!enabled_flag(section)) return std::nullopt;
    return cfg;
}

std::vector<double> apply_to_series(const std::vector<double>& history, const std::vector<double>& forecast,
                                    const std::optional<Config>& cfg) {
    if (!cfg) return forecast;
    if (cfg->method == "zscore_cap") return zscore_cap(history, forecast, *cfg);
    // Reached only by a Config built directly with another method, since build_config accepts only
    // "zscore_cap".
    throw std::invalid_argument("unknown post-processing method '" + cfg->method + "'");
}

}  // namespace postprocess
