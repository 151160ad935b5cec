// cutoff_bump: moves EndDate of config/schema-base.json one day on. Run from the repository root,
// without arguments; prints "EndDate wasn't used" when EndDate is not set, nothing on success. Reads
// no connection settings and sets up no logging.
#include <iostream>

#include "pipelines/enddate.hpp"
#include "pipelines/program.hpp"

namespace {

const pipelines::program::Usage USAGE{
    "cutoff_bump",
    "Moves EndDate one day on; prints \"EndDate wasn't used\" and changes nothing when EndDate is empty or "
    "null.",
    "config/schema-base.json.",
    "EndDate in config/schema-base.json (the whole file written back); no database, no log."};

}  // namespace

int main(int argc, char** argv) {
    return pipelines::program::run_job(argc, argv, USAGE, [] {
        if (!pipelines::enddate::advance_end_date("config/schema-base.json")) std::cout << "EndDate wasn't used\n";
    });
}
