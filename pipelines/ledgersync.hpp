// Incremental synchronisation by posting date (program ledgerpull): resumes at the newest stored
// historical day, replaces that day and copies every later qualifying ERP sales line into the
// transactions table. After a copy that did not complete (as the store's progress table,
// db::transactions PROGRESS_TABLE, records), it resumes instead from where that copy stopped and
// replaces every stored historical day from there on. Touches only historical rows of that table
// and the table's row of the progress table.
#pragma once

#include <functional>

#include "config/enginehub.hpp"
#include "frame/frame.hpp"

namespace pipelines::ledgersync {

using ConfigFactory = std::function<config::enginehub::DBConfig()>;

inline const std::string DEFAULT_CUTOFF_DATE = "2018-01-01";
inline constexpr std::size_t CHUNK_SIZE = 10000;

// One run. `make_config` builds the configuration once the start line is logged; `now` is the local
// wall-clock time that fixes today. Errors are logged as the run's ERROR lines and then rethrown.
void run_ledgerpull(const ConfigFactory& make_config, frame::Timestamp now);

}  // namespace pipelines::ledgersync
