// freshpull: copies the ERP sales lines entered during the last hour into the transactions table.
// Run from the repository root, without arguments, once an hour.
#include <exception>
#include <iostream>

#include "config/log_config.hpp"
#include "pipelines/freshsync.hpp"

int main() {
    try {
        config::enginehub::SCHEMA();  // the connection settings load first, as the program starts
        config::log_config::setup_logging();
        pipelines::freshsync::run_freshpull(
            [] { return config::enginehub::DBConfig("./config/schema-base.json"); }, frame::Timestamp::now());
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "freshpull: " << e.what() << "\n";
        return 1;
    }
}
