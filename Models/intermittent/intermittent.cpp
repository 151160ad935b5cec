#include "Models/intermittent/intermittent.hpp"

#include <cmath>

namespace Models::intermittent {

namespace {

constexpr double kIntermittentInterval = 1.32;
// Smoothing constants of the demand size and of the demand probability: the usual 0.1 of the
// intermittent-demand literature, low enough that one large order moves the forecast little.
constexpr double kSizeSmoothing = 0.1;
constexpr double kProbabilitySmoothing = 0.1;

// The observed values from the first demand on.
std::vector<double> from_first_demand(const std::vector<double>& y) {
    std::vector<double> out;
    for (double v : y) {
        if (!std::isfinite(v)) continue;
        if (out.empty() && !(v > 0)) continue;
        out.push_back(v);
    }
    return out;
}

}  // namespace

double average_demand_interval(const std::vector<double>& y) {
    const std::vector<double> x = from_first_demand(y);
    size_t demands = 0;
    for (double v : x) demands += v > 0;
    return demands ? static_cast<double>(x.size()) / static_cast<double>(demands) : 0.0;
}

bool has_empty_periods(const std::vector<double>& y) { return average_demand_interval(y) > 1.0; }

bool is_intermittent(const std::vector<double>& y) { return average_demand_interval(y) >= kIntermittentInterval; }

double expected_demand(const std::vector<double>& y) {
    const std::vector<double> x = from_first_demand(y);
    double size = 0.0, demands = 0.0;
    for (double v : x)
        if (v > 0) {
            size += v;
            ++demands;
        }
    if (demands == 0) return 0.0;
    size /= demands;
    double probability = demands / static_cast<double>(x.size());
    for (double v : x) {
        const bool demand = v > 0;
        probability += kProbabilitySmoothing * ((demand ? 1.0 : 0.0) - probability);
        if (demand) size += kSizeSmoothing * (v - size);
    }
    return probability * size;
}

}  // namespace Models::intermittent
