// Marking inactive customer segments as ignored (program inactivity_sweep): one aggregate query of
// every customer segment's newest positive historical sale, and the four ignored-segment lists under
// Data/ rewritten from it. Reads the transactions table only and writes nothing but those lists.
#pragma once

#include <array>
#include <functional>

#include "config/enginehub.hpp"
#include "frame/frame.hpp"

namespace pipelines::inactivity {

using ConfigFactory = std::function<config::enginehub::DBConfig()>;

// One ignored-segment list: the configuration key of its inactivity threshold in months and its
// file, relative to the working directory.
struct IgnoredList {
    const char* threshold_key;
    const char* path;
};

// The lists in the order in which they are computed and written: weekly, monthly, quarterly, yearly.
inline constexpr std::array<IgnoredList, 4> IGNORED_LISTS = {{
    {"CustomerInactivityMonthsWeekly", "Data/ignored_segments_weekly.csv"},
    {"CustomerInactivityMonthsMonthly", "Data/ignored_segments_monthly.csv"},
    {"CustomerInactivityMonthsQuarterly", "Data/ignored_segments_quarterly.csv"},
    {"CustomerInactivityMonthsYearly", "Data/ignored_segments_yearly.csv"},
}};

// One run. Logs its start, builds the configuration with `make_config` and, when
// InactiveCustomerIgnore is set, lists every customer segment whose newest positive sale lies before
// today less 30 days per threshold month (a number from 0). Today is EndDate when it is set, else the
// date of `now`. Every setting, all four thresholds included, is read before the first list is written.
void run_inactivity_sweep(const ConfigFactory& make_config, frame::Timestamp now);

}  // namespace pipelines::inactivity
