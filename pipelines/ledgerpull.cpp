// ledgerpull: copies the ERP sales lines into the transactions table by posting date, resuming at the
// newest stored day. Run from the repository root, without arguments.
#include <exception>
#include <iostream>

#include "config/log_config.hpp"
#include "pipelines/ledgersync.hpp"

int main() {
    try {
        config::enginehub::SCHEMA();  // the connection settings load first, as the program starts
        config::log_config::setup_logging();
        pipelines::ledgersync::run_ledgerpull(
            [] { return config::enginehub::DBConfig("./config/schema-base.json"); }, frame::Timestamp::now());
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "ledgerpull: " << e.what() << "\n";
        return 1;
    }
}
