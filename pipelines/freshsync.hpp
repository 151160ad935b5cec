// Hourly synchronisation by entry time (program freshpull): copies the ERP sales lines entered during
// the last hour into the transactions table, replacing the copies that earlier runs stored of those
// same lines. Touches only historical rows of that table.
#pragma once

#include <functional>

#include "config/enginehub.hpp"
#include "frame/frame.hpp"

namespace pipelines::freshsync {

using ConfigFactory = std::function<config::enginehub::DBConfig()>;

inline constexpr int LOOKBACK_HOURS = 1;
inline constexpr std::size_t CHUNK_SIZE = 10000;

// One run. `make_config` builds the configuration once the start line is logged; `now` is the local
// wall-clock time whose last hour forms the window. Errors are logged and then rethrown.
void run_freshpull(const ConfigFactory& make_config, frame::Timestamp now);

}  // namespace pipelines::freshsync
