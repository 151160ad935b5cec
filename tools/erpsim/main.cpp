// erpsim: fills an ERP reporting database with synthetic sales. Connection from the PG* environment
// variables (or --dbname); prints the totals of the lines that the synchronisation copies. Every
// option is read and checked before it connects; a command line it refuses ends it with status 2.
// --help and -h are answered only alone, as by the other programs.
#include <charconv>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "erpsim.hpp"
#include "sqlkit/sqlkit.hpp"

namespace {

const erpsim::Scale DEFAULTS;

const std::string USAGE = fmt::format(
    "usage: erpsim [--dbname NAME] [--customers N] [--materials N] [--groups N] [--offices N]\n"
    "              [--years X] [--last-day YYYY-MM-DD] [--seed N] [--force]\n"
    "Creates the synthetic ERP tables when missing and EMPTIES them on every run before filling them, in\n"
    "the database --dbname names or the PG* environment variables name.\n"
    "It refuses a database that holds tables it did not create, unless --force is given.\n"
    "  --customers  customers of the qualifying type, {} to {} (default {})\n"
    "  --materials  sellable materials, {} to {} (default {})\n"
    "  --groups     material groups, from {} (default {})\n"
    "  --offices    sales offices, {} to {} (default {})\n"
    "  --years      years of daily sales ending on the last day, at least one day (default {})\n"
    "  --last-day   the last posting day (default today)\n"
    "  --seed       seed of the generator, 0 to {} (default {})\n",
    erpsim::MIN_CUSTOMERS, erpsim::MAX_CUSTOMERS, DEFAULTS.customers, erpsim::MIN_MATERIALS, erpsim::MAX_MATERIALS,
    DEFAULTS.materials, erpsim::MIN_MATERIAL_GROUPS, DEFAULTS.material_groups, erpsim::MIN_SALES_OFFICES,
    erpsim::MAX_SALES_OFFICES, DEFAULTS.sales_offices, DEFAULTS.years, erpsim::MAX_SEED, DEFAULTS.seed);

// A command line that erpsim refuses; the message names the option and the value.
struct Refused : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct Options {
    erpsim::Scale scale;
    std::string dbname;
    bool force = false;
    bool help = false;
};

// `value` read whole as a decimal whole number from `low` to `high`.
template <class T>
T whole_number(const std::string& option, const std::string& value, T low, T high) {
    T n{};
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, n);
    if (error == std::errc::invalid_argument || stop != end)
        throw Refused(fmt::format("{}: '{}' is not a whole number from {} to {}", option, value, low, high));
    if (error == std::errc::result_out_of_range || n < low || n > high)
        throw Refused(fmt::format("{}: {} is out of range, from {} to {}", option, value, low, high));
    return n;
}

// `value` read whole as a number of years; its range is checked with the last day.
double years(const std::string& option, const std::string& value) {
    double n = 0;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, n);
    if (error != std::errc() || stop != end)
        throw Refused(fmt::format("{}: '{}' is not a number of years", option, value));
    return n;
}

using Setter = std::function<void(Options&, const std::string& option, const std::string& value)>;

// The options that take a value.
const std::map<std::string, Setter> VALUED{
    {"--dbname",
     [](Options& o, const std::string& opt, const std::string& v) {
         // An empty name would leave the connection to the PG* environment: the server's default database.
         if (v.empty()) throw Refused(opt + ": the database name is empty");
         o.dbname = v;
     }},
    {"--customers",
     [](Options& o, const std::string& opt, const std::string& v) {
         o.scale.customers = whole_number(opt, v, erpsim::MIN_CUSTOMERS, erpsim::MAX_CUSTOMERS);
     }},
    {"--materials",
     [](Options& o, const std::string& opt, const std::string& v) {
         o.scale.materials = whole_number(opt, v, erpsim::MIN_MATERIALS, erpsim::MAX_MATERIALS);
     }},
    {"--groups",
     [](Options& o, const std::string& opt, const std::string& v) {
         o.scale.material_groups = whole_number(opt, v, erpsim::MIN_MATERIAL_GROUPS, std::numeric_limits<int>::max());
     }},
    {"--offices",
     [](Options& o, const std::string& opt, const std::string& v) {
         o.scale.sales_offices = whole_number(opt, v, erpsim::MIN_SALES_OFFICES, erpsim::MAX_SALES_OFFICES);
     }},
    {"--years", [](Options& o, const std::string& opt, const std::string& v) { o.scale.years = years(opt, v); }},
    {"--last-day", [](Options& o, const std::string&, const std::string& v) { o.scale.last_day = v; }},
    {"--seed", [](Options& o, const std::string& opt,
                  const std::string& v) { o.scale.seed = whole_number(opt, v, std::uint64_t{0}, erpsim::MAX_SEED); }},
};

// Runs `check`; what it refuses is refused under `option`.
void checked(const std::string& option, const std::function<void()>& check) {
    try {
        check();
    } catch (const std::invalid_argument& e) {
        throw Refused(option + ": " + e.what());
    }
}

bool is_help(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// The whole command line, each argument quoted.
std::string quoted_arguments(int argc, char** argv) {
    std::string given;
    for (int i = 1; i < argc; ++i) given += fmt::format("{}'{}'", i > 1 ? " " : "", argv[i]);
    return given;
}

// The command line read and checked; a lone --help or -h asks for the usage.
Options read_options(int argc, char** argv) {
    Options o;
    if (argc == 2 && is_help(argv[1])) {
        o.help = true;
        return o;
    }
    std::set<std::string> given;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (is_help(arg))
            throw Refused(
                fmt::format("{} takes no other arguments, but was given {}", arg, quoted_arguments(argc, argv)));
        if (arg == "--force") {
            o.force = true;
            continue;
        }
        const auto option = VALUED.find(arg);
        if (option == VALUED.end())
            throw Refused(arg.starts_with("-") ? "unknown option '" + arg + "'" : "unexpected argument '" + arg + "'");
        if (!given.insert(arg).second) throw Refused(arg + " is given twice");
        if (i + 1 >= argc) throw Refused(arg + " needs a value");
        option->second(o, arg, argv[++i]);
    }
    checked("--last-day", [&] { erpsim::last_posting_day(o.scale); });
    checked("--years", [&] { erpsim::posting_day_count(o.scale); });
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = read_options(argc, argv);
    } catch (const Refused& e) {
        std::cerr << "erpsim: " << e.what() << "\n" << USAGE;
        return 2;
    }
    if (options.help) {
        std::cout << USAGE;
        return 0;
    }
    try {
        pqxx::connection conn(options.dbname.empty() ? std::string()
                                                     : "dbname=" + sqlkit::quote_conn_value(options.dbname));
        erpsim::Totals t = erpsim::generate(conn, options.scale, options.force);
        std::cout << fmt::format("erpsim: {} to {}: {} qualifying lines, {} cartons, {} kg\n", t.first_day, t.last_day,
                                 t.rows, t.cartons, t.kilograms);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "erpsim: " << e.what() << "\n";
        return 1;
    }
}
