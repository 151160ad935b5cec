// inactivity_sweep: rewrites the four ignored-segment lists under Data/ with the customer segments
// that have not sold for the configured number of months. Run from the repository root, without
// arguments.
#include "pipelines/inactivity.hpp"
#include "pipelines/program.hpp"

namespace {

const pipelines::program::Usage USAGE{
    "inactivity_sweep",
    "Writes the customer segments without sales for the configured months into the ignored-segment lists, "
    "when InactiveCustomerIgnore is set (otherwise it only logs).",
    "config/schema-base.json; the historical rows of the transactions table.",
    "Data/ignored_segments_weekly.csv, Data/ignored_segments_monthly.csv, Data/ignored_segments_quarterly.csv "
    "and Data/ignored_segments_yearly.csv, each rebuilt whole; logs/quorvane.log."};

}  // namespace

int main(int argc, char** argv) {
    return pipelines::program::run_program(argc, argv, USAGE, [] {
        pipelines::inactivity::run_inactivity_sweep([] { return config::enginehub::DBConfig(); },
                                                    frame::Timestamp::now());
    });
}
