// ledgerpull: copies the ERP sales lines into the transactions table by posting date, resuming at the
// newest stored day, or where a copy that did not complete stopped. Run from the repository root,
// without arguments.
#include "pipelines/ledgersync.hpp"
#include "pipelines/program.hpp"

namespace {

const pipelines::program::Usage USAGE{
    "ledgerpull",
    "Copies the ERP sales lines into the transactions table by posting date, from the newest stored day on "
    "(or from where a copy that did not complete stopped).",
    "config/schema-base.json; the sales lines of the ERP reporting database (SOURCE_DB_...); "
    "the newest stored day of the historical rows of the transactions table, and in sync_progress "
    "whether the last copy completed.",
    "the historical rows of the transactions table: the newest stored day is deleted and copied "
    "again with every later line (after a copy that did not complete, every day from where it "
    "stopped); its record in sync_progress; logs/quorvane.log."};

}  // namespace

int main(int argc, char** argv) {
    return pipelines::program::run_program(argc, argv, USAGE, [] {
        pipelines::ledgersync::run_ledgerpull([] { return config::enginehub::DBConfig(); }, frame::Timestamp::now());
    });
}
