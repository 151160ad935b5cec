// freshpull: copies the ERP sales lines entered during the last hour into the transactions table.
// Run from the repository root, without arguments, once an hour.
#include "pipelines/freshsync.hpp"
#include "pipelines/program.hpp"

namespace {

const pipelines::program::Usage USAGE{
    "freshpull", "Copies the ERP sales lines entered during the last hour into the transactions table.",
    "config/schema-base.json; the sales lines of the ERP reporting database (SOURCE_DB_...) entered "
    "during the hour before it starts; the historical rows of the transactions table.",
    "the historical rows of the transactions table: the stored copies of those lines are replaced "
    "by them, in one transaction; logs/quorvane.log."};

}  // namespace

int main(int argc, char** argv) {
    return pipelines::program::run_program(argc, argv, USAGE, [] {
        pipelines::freshsync::run_freshpull([] { return config::enginehub::DBConfig(); }, frame::Timestamp::now());
    });
}
