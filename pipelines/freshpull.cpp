// freshpull: copies the ERP sales lines entered during the last hour into the transactions table.
// Run from the repository root, without arguments, once an hour.
#include "pipelines/freshsync.hpp"
#include "pipelines/program.hpp"

int main() {
    return pipelines::program::run_program("freshpull", [] {
        pipelines::freshsync::run_freshpull([] { return config::enginehub::DBConfig("./config/schema-base.json"); },
                                            frame::Timestamp::now());
    });
}
