// tunewipe: empties the model-parameter store when CleanModelParameters is set, so that the next
// forecasting runs tune every segment again. Run from the repository root, without arguments.
#include "Models/prophet/tunewipe.hpp"
#include "pipelines/program.hpp"

namespace {

const pipelines::program::Usage USAGE{
    "tunewipe",
    "Empties the model-parameter store when CleanModelParameters is set (otherwise it only logs), so that "
    "the next forecasting runs tune every segment again.",
    "config/schema-base.json.", "model_parameters in the forecast store: every row deleted; logs/quorvane.log."};

}  // namespace

int main(int argc, char** argv) {
    return pipelines::program::run_program(argc, argv, USAGE, [] {
        config::log_config::get_logger("clean_model_parameters")->info("Starting the clean_model_parameters process.");
        const config::enginehub::DBConfig db_config;
        const jsonio::Json& schema = db_config.get_schema();
        const sqlkit::EnginePtr engine = db_config.get_engine();
        Models::prophet::tunewipe::clean_model_parameters(schema, *engine);
    });
}
