// trimrun: the quarterly forecasting run over every segment. Run from the repository root, without arguments.
#include "pipelines/program.hpp"
#include "pipelines/runcore.hpp"

int main(int argc, char** argv) {
    using namespace pipelines::runcore;
    const auto usage = pipelines::program::forecasting_usage(
        "trimrun", "The quarterly forecasting run: forecasts every segment and stores its quarterly rows.",
        QUARTERLY.name, QUARTERLY.ignored_segments_file,
        "its Demand and Test labels and its Running rows from EndDate on");
    return pipelines::program::run_program(argc, argv, usage, [] { run_standard_pipeline(QUARTERLY); });
}
