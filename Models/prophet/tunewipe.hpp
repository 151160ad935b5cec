// Emptying the model-parameter store on demand: every row of model_parameters in the forecast store
// database goes in one committed statement when CleanModelParameters is set. The table itself stays;
// nothing here creates, drops or reads it.
#pragma once

#include "jsonio/jsonio.hpp"
#include "sqlkit/sqlkit.hpp"

namespace Models::prophet::tunewipe {

// The logger of this module, which clean_model_parameters writes to.
inline constexpr const char* LOGGER_NAME = "Models.prophet.tunewipe";

// Deletes every stored model parameter when CleanModelParameters is set, on one connection of
// `engine`, and only then logs that it did; otherwise logs that it skipped and takes no connection.
// A missing key, a database that cannot be reached or a missing table throws, with nothing deleted.
void clean_model_parameters(const jsonio::Json& schema, sqlkit::Engine& engine);

}  // namespace Models::prophet::tunewipe
