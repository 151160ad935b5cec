// Synthetic ERP reporting database: creates its schemas, tables and lookup function, and fills them with
// seeded, deterministic sales lines that behave like a distribution business's sales.
// Owns only the ERP-side schemas; it never touches the forecast store.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <pqxx/pqxx>

namespace erpsim {

// The counts that a scale may ask for. Customer numbers run from 1000001 up to the numbers that lines
// of customers without a master row use (from 7000001); material numbers from 5000001 up to the
// number of lines whose material has no master row (5999999); one material is the slow seller with an
// unknown weight unit; ten sales offices are known. generate() clamps a count outside to its bounds.
inline constexpr int MIN_CUSTOMERS = 1, MAX_CUSTOMERS = 6000000;
inline constexpr int MIN_MATERIALS = 2, MAX_MATERIALS = 999998;
inline constexpr int MIN_MATERIAL_GROUPS = 1;
inline constexpr int MIN_SALES_OFFICES = 1, MAX_SALES_OFFICES = 10;
// erpsim.totals keeps the seed as a bigint.
inline constexpr std::uint64_t MAX_SEED = std::uint64_t(std::numeric_limits<std::int64_t>::max());

// Size and time span of the generated business.
struct Scale {
    int customers = 300;       // customers of the qualifying type; a few of other types are added
    int materials = 80;        // sellable materials, spread over the material groups
    int material_groups = 12;  // material groups (the excluded group "Y999" comes on top)
    int sales_offices = 6;     // sales offices, each with its own lead time
    double years = 2.0;        // years of daily lines ending at last_day (years x 365.25 days, rounded)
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

// The last generated posting day, "%Y-%m-%d": last_day, or today when it is empty. Throws
// std::invalid_argument, naming the accepted days, when last_day is not a calendar day "YYYY-MM-DD" or
// lies so early or late that the calendar written around it (from 60 days before the first posting
// day to 400 days after the last) would leave 0001-01-01 to 9999-12-31, the days of "YYYY-MM-DD".
std::string last_posting_day(const Scale& scale);

// The number of generated posting days, years x 365.25 rounded. Throws std::invalid_argument, naming
// the accepted years, when years is not a finite number, comes to less than one day, or reaches back
// from the last posting day so far that the calendar would begin before 0001-01-01.
int posting_day_count(const Scale& scale);

// The DDL of the ERP reporting database (schemas, tables, the function vexlo_lookup).
const std::string& schema_sql();

// Creates the schemas, tables and function when missing.
void create_schema(pqxx::connection& conn);

// Empties the generated tables, fills them for the given scale, records the totals in erpsim.totals and
// returns them. The same scale and seed always give the same rows, except that no line is entered
// after the local clock's reading. Days that last_posting_day or posting_day_count refuse are refused
// before any database work; a database that holds tables erpsim did not create is refused
// (std::runtime_error naming them) unless force is set.
Totals generate(pqxx::connection& conn, const Scale& scale, bool force = false);

}  // namespace erpsim
