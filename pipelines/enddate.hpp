// Moving the configured EndDate one day on (program cutoff_bump): reads the configuration file,
// changes only EndDate and writes the whole document back in the JSON layer's written form.
// Touches no database, sets up no logging and reads no other member.
#pragma once

#include <string>

namespace pipelines::enddate {

// The day after `end_date`, as "%Y-%m-%d". The text must be "%Y-%m-%d" (four-digit year, one- or
// two-digit month and day), optionally followed by a blank or "T" and a time of day (H:MM,
// H:MM:SS or H:MM:SS.ffffff), which is dropped. Anything else throws std::invalid_argument.
std::string next_day(const std::string& end_date);

// Moves EndDate of the configuration at `path` one day on and replaces the file with the whole
// document; returns false, leaving the file as it was, when EndDate is not set. A file that cannot
// be read, is not strict UTF-8 JSON with an object at the top, lacks EndDate or holds one that is
// not a date throws before anything is written.
bool advance_end_date(const std::string& path);

}  // namespace pipelines::enddate
