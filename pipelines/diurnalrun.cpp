// diurnalrun: forecasts every segment in whole weeks on four threads and publishes its daily actuals,
// daily running window and daily frozen forecast. Run from the repository root, without arguments.
#include "pipelines/dailyrun.hpp"
#include "pipelines/program.hpp"

int main() {
    return pipelines::program::run_program("diurnalrun", [] {
        pipelines::dailyrun::run_diurnalrun([] { return config::enginehub::DBConfig("./config/schema-base.json"); });
    });
}
