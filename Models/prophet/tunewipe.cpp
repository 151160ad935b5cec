/*
 * Deletes all rows of model_parameters when the schema's CleanModelParameters flag is truthy,
 * logging either outcome.
 */
#include "Models/prophet/tunewipe.hpp"

#include "config/log_config.hpp"

namespace Models::prophet::tunewipe {

void clean_model_parameters(const jsonio::Json& schema, sqlkit::Engine& engine) {
    const bool clean = jsonio::truthy(jsonio::at(schema, "CleanModelParameters"));
    const auto log = config::log_config::get_logger(LOGGER_NAME);
    if (!clean) {
        log->info("Skipped cleaning model parameters as configured in the configuration file.");
        return;
    }
    // The deletion log line follows only if this call returns without throwing.
    sqlkit::transaction(engine, [](pqxx::work& tx) { tx.exec("DELETE FROM model_parameters"); });
    log->info("Deleted all stored model parameters.");
}

}  // namespace Models::prophet::tunewipe
