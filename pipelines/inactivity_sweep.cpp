// inactivity_sweep: rewrites the four ignored-segment lists under Data/ with the customer segments
// that have not sold for the configured number of months. Run from the repository root, without
// arguments.
#include "pipelines/inactivity.hpp"
#include "pipelines/program.hpp"

int main() {
    return pipelines::program::run_program("inactivity_sweep", [] {
        pipelines::inactivity::run_inactivity_sweep(
            [] { return config::enginehub::DBConfig("./config/schema-base.json"); }, frame::Timestamp::now());
    });
}
