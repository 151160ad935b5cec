// diurnalrun: forecasts every segment in whole weeks on four threads and publishes its daily actuals,
// daily running window and daily frozen forecast. Run from the repository root, without arguments.
#include "pipelines/dailyrun.hpp"
#include "pipelines/program.hpp"
#include "pipelines/runcore.hpp"

int main(int argc, char** argv) {
    const auto usage = pipelines::program::forecasting_usage(
        "diurnalrun",
        "The daily forecasting run: forecasts every segment in whole weeks on four threads, spreads the weeks "
        "over their days and stores its daily rows.",
        "Daily", pipelines::runcore::WEEKLY.ignored_segments_file,
        "its Demand and Test labels, its customer Frozen label and its Running rows from EndDate on");
    return pipelines::program::run_program(
        argc, argv, usage, [] { pipelines::dailyrun::run_diurnalrun([] { return config::enginehub::DBConfig(); }); });
}
