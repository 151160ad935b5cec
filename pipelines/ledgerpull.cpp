// ledgerpull: copies the ERP sales lines into the transactions table by posting date, resuming at the
// newest stored day. Run from the repository root, without arguments.
#include "pipelines/ledgersync.hpp"
#include "pipelines/program.hpp"

int main() {
    return pipelines::program::run_program("ledgerpull", [] {
        pipelines::ledgersync::run_ledgerpull([] { return config::enginehub::DBConfig("./config/schema-base.json"); },
                                              frame::Timestamp::now());
    });
}
