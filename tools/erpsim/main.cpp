// erpsim: fills an ERP reporting database with synthetic sales. Connection from the PG* environment
// variables (or --dbname); prints the totals of the lines that the synchronisation copies.
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "erpsim.hpp"

namespace {

void usage() {
    std::cerr << "usage: erpsim [--dbname NAME] [--customers N] [--materials N] [--groups N] [--offices N]\n"
                 "              [--years X] [--last-day YYYY-MM-DD] [--seed N] [--force]\n"
                 "Creates the synthetic ERP tables when missing and EMPTIES them on every run before filling them.\n"
                 "It refuses a database that holds tables it did not create, unless --force is given.\n";
}

}  // namespace

int main(int argc, char** argv) {
    erpsim::Scale scale;
    std::string dbname;
    bool force = false;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                usage();
                return 0;
            }
            if (arg == "--force") {
                force = true;
                continue;
            }
            if (i + 1 >= argc) {
                usage();
                return 2;
            }
            std::string value = argv[++i];
            if (arg == "--dbname")
                dbname = value;
            else if (arg == "--customers")
                scale.customers = std::stoi(value);
            else if (arg == "--materials")
                scale.materials = std::stoi(value);
            else if (arg == "--groups")
                scale.material_groups = std::stoi(value);
            else if (arg == "--offices")
                scale.sales_offices = std::stoi(value);
            else if (arg == "--years")
                scale.years = std::stod(value);
            else if (arg == "--last-day")
                scale.last_day = value;
            else if (arg == "--seed")
                scale.seed = std::stoull(value);
            else {
                usage();
                return 2;
            }
        }
        pqxx::connection conn(dbname.empty() ? std::string() : "dbname=" + dbname);
        erpsim::Totals t = erpsim::generate(conn, scale, force);
        std::cout << fmt::format("erpsim: {} to {}: {} qualifying lines, {} cartons, {} kg\n", t.first_day, t.last_day,
                                 t.rows, t.cartons, t.kilograms);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "erpsim: " << e.what() << "\n";
        return 1;
    }
}
