// Synthetic ERP reporting database: creates its schemas, tables and lookup function, and fills them with
// seeded, deterministic sales lines that behave like a distribution business's sales.
// Owns only the ERP-side schemas; it never touches the forecast store.
#pragma once

#include <cstdint>
#include <string>

#include <pqxx/pqxx>

namespace erpsim {

// Size and time span of the generated business.
struct Scale {
    int customers = 300;       // customers of the qualifying type; a few of other types are added
    int materials = 80;        // sellable materials, spread over the material groups
    int material_groups = 12;  // material groups (the excluded group "Y999" comes on top)
    int sales_offices = 6;     // sales offices (1 to 10), each with its own lead time
    double years = 2.0;        // years of daily lines ending at last_day
    std::string last_day;      // "%Y-%m-%d"; empty means today
    std::uint64_t seed = 42;
};

// Figures of the lines that pass the synchronisation's fixed filters.
struct Totals {
    std::int64_t rows = 0;
    std::int64_t cartons = 0;
    std::string kilograms;  // exact decimal text, three decimals
    std::string first_day;  // first and last generated posting day
    std::string last_day;
};

// The DDL of the ERP reporting database (schemas, tables, the function vexlo_lookup).
const std::string& schema_sql();

// Creates the schemas, tables and function when missing.
void create_schema(pqxx::connection& conn);

// Empties the generated tables, fills them for the given scale, records the totals in erpsim.totals and
// returns them. The same scale and seed always give the same rows, except that no line is entered
// after the local clock's reading. A database that holds tables erpsim did not create is refused
// (std::runtime_error naming them) unless force is set.
Totals generate(pqxx::connection& conn, const Scale& scale, bool force = false);

}  // namespace erpsim
