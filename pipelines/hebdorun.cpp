// hebdorun: the weekly forecasting run over every segment. Run from the repository root, without arguments.
#include "pipelines/program.hpp"
#include "pipelines/runcore.hpp"

int main() {
    using namespace pipelines::runcore;
    return pipelines::program::run_program("hebdorun", [] { run_standard_pipeline(WEEKLY); });
}
