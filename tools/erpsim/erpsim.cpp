/*
 * Generates a synthetic sales ledger with its master data and date dimension into PostgreSQL,
 * mixing in defective lines, and stores a totals row of what a correct synchronisation should
 * copy. generate checks the scale and refuses a database holding other tables unless forced. It
 * then creates the schema and builds a Model from one seeded Rng in a fixed order: offices,
 * materials, prices, customers. The data thus follows from the seed, the span and the order of
 * draws. Inside one transaction it truncates its tables, streams masters, calendar and ledger
 * lines through COPY writers, and records the Tally in erpsim.totals.
 */
#include "erpsim.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <pqxx/tablewriter>
#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

namespace erpsim {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// The first posting day that the synchronisation copies; lines before it are generated as noise only.
const sys_days kFirstCopiedDay = sys_days{std::chrono::year{2022} / 1 / 1};

// The calendar table runs from this many days before the first posting day to this many after the last.
constexpr days kCalendarBefore{60};
// last_day_of keeps the last day at least this many days before the end of year 9999, so the
// calendar written up to the last day plus this span stays within four-digit years.
constexpr days kCalendarAfter{400};

// Every date is written as "YYYY-MM-DD", the form the store reads.
const sys_days kFirstWritableDay = sys_days{std::chrono::year{1} / 1 / 1};
// last_day_of and posting_day_count measure from these bounds; 0001-01-01 plus 60 days makes
// 0001-03-02 the earliest allowed last day.
const sys_days kLastWritableDay = sys_days{std::chrono::year{9999} / 12 / 31};

// The numbers that bound the counts of a scale (see MAX_CUSTOMERS and MAX_MATERIALS).
constexpr int kFirstCustomer = 1000001;
constexpr int kFirstUnknownCustomer = 7000001;  // lines of customers without a master row
constexpr int kFirstOtherCustomer = 8000001;    // customers of other types
constexpr int kFirstMaterial = 5000001;
constexpr int kUnknownMaterial = 5999999;  // lines of a material without a master row
constexpr int kFirstExcludedMaterial = 9000001;
// The largest scale's customers end exactly where the unknown-customer numbers begin, and the
// thousand unknown numbers drawn in dropped_variant stay below the other-type customers, so no two
// kinds share a number.
static_assert(MAX_CUSTOMERS == kFirstUnknownCustomer - kFirstCustomer &&
              kFirstUnknownCustomer + 999 < kFirstOtherCustomer);
// Materials likewise end just below the unknown material number, which stays below the excluded
// packaging numbers.
static_assert(MAX_MATERIALS == kUnknownMaterial - kFirstMaterial && kUnknownMaterial < kFirstExcludedMaterial);

// ---------------------------------------------------------------------------------------------- dates

std::string format_day(sys_days day) {
    year_month_day ymd{day};
    // Zero-padded to four year digits; last_day_of keeps every written year within 1 to 9999, so
    // the text is always ten characters.
    return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

sys_days parse_day(const std::string& text) {
    int y = 0, end = 0;
    unsigned m = 0, d = 0;
    // %n stores how many characters were consumed, so trailing text such as "2024-03-14x" fails
    // the length check; the year must also lie within 1 to 9999.
    const bool read = std::sscanf(text.c_str(), "%d-%u-%u%n", &y, &m, &d, &end) == 3 &&
                      std::size_t(end) == text.size() && y >= 1 && y <= 9999;
    // Year 0 is used when the text did not read, so the day object is built in either case and one
    // throw covers both failures; ok() also rejects days such as 2023-02-29.
    const year_month_day ymd{std::chrono::year{read ? y : 0}, std::chrono::month{m}, std::chrono::day{d}};
    if (!read || !ymd.ok())
        throw std::invalid_argument("last day \"" + text + "\" is not a calendar day in the form YYYY-MM-DD");
    return sys_days{ymd};
}

std::tm local_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's struct instead of a shared static one.
    localtime_r(&now, &tm);
    return tm;
}

sys_days local_today() {
    const std::tm tm = local_now();
    // tm_year counts from 1900 and tm_mon from 0, so 2024-03-14 arrives as 124, 2 and 14.
    return sys_days{std::chrono::year{tm.tm_year + 1900} / unsigned(tm.tm_mon + 1) / unsigned(tm.tm_mday)};
}

// The last posting day of a scale, within the days whose calendar stays writable.
sys_days last_day_of(const Scale& scale) {
    // An empty last_day means today by the local clock.
    const sys_days last = scale.last_day.empty() ? local_today() : parse_day(scale.last_day);
    const sys_days earliest = kFirstWritableDay + kCalendarBefore;
    const sys_days latest = kLastWritableDay - kCalendarAfter;
    // Rejects a last day whose calendar, 60 days before the first day and 400 after the last,
    // would leave years 1 to 9999.
    if (last < earliest || last > latest)
        throw std::invalid_argument(
            fmt::format("last day {} lies outside {} to {}, the days whose calendar stays "
                        "within {} to {}",
                        format_day(last), format_day(earliest), format_day(latest), format_day(kFirstWritableDay),
                        format_day(kLastWritableDay)));
    return last;
}

// 0 = Sunday ... 6 = Saturday.
unsigned weekday_of(sys_days day) { return std::chrono::weekday{day}.c_encoding(); }

int day_of_year(sys_days day) {
    year_month_day ymd{day};
    // January 1 gives 1.
    return int((day - sys_days{ymd.year() / 1 / 1}).count()) + 1;
}

unsigned iso_week(sys_days day) {
    unsigned iso_wd = std::chrono::weekday{day}.iso_encoding();  // Monday 1 ... Sunday 7
    // The ISO week is the one holding the Thursday of the same Monday-to-Sunday week. For example,
    // 2021-01-01 is a Friday (5), so its Thursday is 2020-12-31, day 366, and (366 - 1) / 7 + 1 =
    // 53.
    sys_days thursday = day + days{4 - int(iso_wd)};
    return unsigned(day_of_year(thursday) - 1) / 7 + 1;
}

// Hijri month (1..12) and day of month by the Umm al-Qura calendar.
struct HijriDay {
    int month = 0;
    int day = 0;
};

// One ICU calendar in GMT with the Umm al-Qura locale is reused for every day; entry i describes
// first plus i days.
std::vector<HijriDay> hijri_days(sys_days first, int count) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(
        icu::TimeZone::getGMT()->clone(), icu::Locale("en@calendar=islamic-umalqura"), status));
    if (U_FAILURE(status)) throw std::runtime_error("ICU Umm al-Qura calendar unavailable");
    std::vector<HijriDay> out(count);
    for (int i = 0; i < count; ++i) {
        // Milliseconds since the epoch at noon UTC of the day (86400000 per day plus 43200000), so
        // the instant sits mid-day rather than on a day boundary.
        double ms = double((first + days{i}).time_since_epoch().count()) * 86400000.0 + 43200000.0;
        cal->setTime(ms, status);
        // UCAL_MONTH counts from 0, hence the plus one; UCAL_DATE is already the day of month.
        out[i].month = cal->get(UCAL_MONTH, status) + 1;
        out[i].day = cal->get(UCAL_DATE, status);
    }
    // ICU calls do nothing once status holds a failure, so this one check after the loop catches a
    // failure on any day.
    if (U_FAILURE(status)) throw std::runtime_error("Hijri conversion failed");
    return out;
}

// ---------------------------------------------------------------------------------------------- random

// A small deterministic random source; the distributions are written out so that results do not depend
// on the standard library's implementation.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : gen_(seed) {}
    // The top 53 bits of a 64-bit draw scaled by 2^-53 give a double in [0, 1).
    double uniform() { return double(gen_() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Since uniform() stays below 1, the product stays below hi - lo + 1: range(1, 4) yields 1, 2,
    // 3 or 4.
    int range(int lo, int hi) { return lo + int(uniform() * double(hi - lo + 1)); }  // inclusive
    bool chance(double p) { return uniform() < p; }
    double normal() {
        // Box-Muller transform; the floor of 1e-300 keeps log away from zero.
        double u1 = std::max(uniform(), 1e-300), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
    double lognormal(double mu, double sigma) { return std::exp(mu + sigma * normal()); }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        // Needs a non-empty vector; the index is drawn uniformly from 0 to size - 1.
        return v[std::size_t(range(0, int(v.size()) - 1))];
    }

  private:
    std::mt19937_64 gen_;
};

// ---------------------------------------------------------------------------------------------- master data

struct GroupKind {
    // Prefix of the material group code: "DAI" becomes "DAI01" in build_materials.
    const char* stem;
    const char* desc;
    const char* desc2;
    // "10" and "20" match the two rows written to the division table.
    const char* division;
    double season_amp;    // relative swing of the yearly cycle
    int season_peak;      // day of year of the peak
    double ramadan;       // demand factor during Ramadan
    double pre_ramadan;   // factor in the two weeks before Ramadan
    double elasticity;    // price elasticity of demand
    const char* product;  // product word for descriptions
    const char* product_ar;
};

// Material groups cycle through these 15 kinds by group index modulo 15.
const std::array<GroupKind, 15> kGroupKinds{{
    {"DAI", "Dairy & Laban", "Chilled", "10", 0.10, 120, 1.35, 1.30, 1.2, "Laban", "لبن"},
    {"JUI", "Juices & Nectars", "Beverages", "10", 0.25, 200, 1.60, 1.40, 1.5, "Juice", "عصير"},
    {"WAT", "Bottled Water", "Beverages", "10", 0.35, 210, 1.20, 1.10, 0.8, "Water", "مياه"},
    {"BIS", "Biscuits & Wafers", "Bakery", "10", 0.10, 20, 1.20, 1.30, 1.8, "Biscuit", "بسكويت"},
    {"SNK", "Chips & Snacks", "Snacks", "10", 0.10, 220, 0.85, 1.10, 2.0, "Chips", "رقائق"},
    {"DAT", "Dates & Dried Fruit", "Dry Food", "10", 0.20, 60, 2.20, 2.00, 1.0, "Dates", "تمر"},
    {"RIC", "Rice & Grains", "Dry Food", "10", 0.05, 300, 1.30, 1.60, 0.7, "Rice", "أرز"},
    {"OIL", "Cooking Oil & Ghee", "Dry Food", "10", 0.05, 330, 1.40, 1.50, 0.9, "Oil", "زيت"},
    {"CAN", "Canned Food", "Dry Food", "10", 0.10, 330, 1.20, 1.30, 1.1, "Beans", "فول"},
    {"TEA", "Tea & Coffee", "Hot Beverages", "10", 0.20, 15, 1.10, 1.20, 1.0, "Tea", "شاي"},
    {"PAS", "Pasta & Noodles", "Dry Food", "10", 0.08, 350, 1.25, 1.30, 1.3, "Pasta", "معكرونة"},
    {"CON", "Confectionery", "Snacks", "10", 0.15, 300, 1.10, 1.20, 1.6, "Candy", "حلوى"},
    {"FRZ", "Frozen Foods", "Frozen", "10", 0.15, 180, 1.30, 1.40, 1.2, "Samosa", "سمبوسة"},
    {"HHC", "Household Cleaning", "Non-Food", "20", 0.05, 90, 0.95, 1.30, 1.4, "Detergent", "منظف"},
    {"TIS", "Tissue & Paper", "Non-Food", "20", 0.05, 90, 1.00, 1.20, 1.2, "Tissue", "مناديل"},
}};

// build_offices clamps the office count to MAX_SALES_OFFICES, so office index i always falls
// inside this array.
const std::array<const char*, MAX_SALES_OFFICES> kOffices{"Riyadh", "Jeddah", "Qassim", "Dammam", "Medina",
                                                          "Makkah", "Abha",   "Tabuk",  "Hail",   "Jazan"};
const std::array<const char*, 12> kBrands{"Nakheel", "Safwa", "Rawabi", "Wadi", "Sahara", "Jood",
                                          "Bayan",   "Marai", "Najd",   "Asil", "Faris",  "Lulu"};
const std::array<const char*, 10> kShopWords{"Al Noor",  "Al Baraka", "Al Hilal", "Al Waha", "Al Salam",
                                             "Al Rayan", "Al Amal",   "Al Fajr",  "Al Yusr", "Al Manar"};
const std::array<const char*, 4> kShopKinds{"Market", "Grocery", "Supermarket", "Trading"};
const std::array<const char*, 8> kRepNames{"Ahmed Saleh",  "Fahad Otaibi",  "Khalid Harbi", "Omar Zahrani",
                                           "Saad Qahtani", "Yousef Shehri", "Majed Dosari", "Nasser Anazi"};

// Size decides order rates, line sizes, assortment share and channel, and whether a customer may
// start late, stop early or pay through a chain.
enum class Size { large, medium, small };

struct Customer {
    std::string kunnr, name, ktokd;
    // The payer is the customer itself or, for some small shops, a large customer.
    std::string payer, payer_name;
    std::string rep_code, rep_name;
    int office = 0;
    std::string vkgrp, vtweg;
    Size size = Size::small;
    bool intercompany = false;
    // Demand parameters set by size in build_customers; other-type customers keep zeros here, as
    // generate_day never walks their list.
    double order_rate = 0, item_rate = 0, line_size = 0, growth = 0, discount = 0;
    int first_day = 0, last_day = 0;  // active day indexes
    // Indexes into Model::materials.
    std::vector<int> assortment;
};

struct Material {
    std::string matnr, matkl, desc_en, desc_ar;
    // Group index; the GroupKind is picked by this index modulo 15.
    int group = 0;
    std::string gewei;
    std::string ntgew;          // decimal text as stored
    std::int64_t kg_milli = 0;  // kilograms per carton in thousandths, by the unit rule
    int pieces = 0;
    // Decides whether a piece conversion row is written to the unit table.
    bool has_piece_unit = true;
    std::int64_t base_price = 0;      // cents per carton at the start
    std::vector<std::int64_t> price;  // list price per day index
    std::vector<bool> promo;          // promotion per day index
};

struct Office {
    std::string vkbur, name;
    // Drawn from 1 to 4 days; it shortens the wait before expired goods come back and is written
    // to erpsim.office_lead_times.
    int lead_time = 1;
};

// ---------------------------------------------------------------------------------------------- output

std::string money(std::int64_t cents) {
    // The sign is written apart so division and remainder work on a non-negative amount: -1234
    // becomes "-12.34", and -5 becomes "-0.05", which a signed remainder would not give.
    const char* sign = cents < 0 ? "-" : "";
    std::int64_t a = cents < 0 ? -cents : cents;
    return fmt::format("{}{}.{:02}", sign, a / 100, a % 100);
}

std::string milli(std::int64_t thousandths) {
    // Same rule in thousandths: 25000 gives "25.000", 12345 gives "12.345".
    const char* sign = thousandths < 0 ? "-" : "";
    std::int64_t a = thousandths < 0 ? -thousandths : thousandths;
    return fmt::format("{}{}.{:03}", sign, a / 1000, a % 1000);
}

// COPY text rows for one table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class CopyWriter {
  public:
    // Each writer streams one table and must be completed before the next opens on the same
    // transaction, as a libpqxx transaction serves one stream at a time.
    CopyWriter(pqxx::transaction_base& tx, const std::string& table) : writer_(tx, table) {}
    // The text must already be one row in COPY text format: tab-separated fields, \N for null.
    void line(const std::string& text) { writer_.write_raw_line(text); }
    void complete() { writer_.complete(); }

  private:
    pqxx::tablewriter writer_;
};
#pragma GCC diagnostic pop

// Fields are joined as they stand, without COPY escaping, so they must hold no tab, newline or
// backslash other than a deliberate \N.
std::string join_fields(std::initializer_list<std::string> fields) {
    std::string out;
    bool first = true;
    for (const auto& f : fields) {
        if (!first) out += '\t';
        out += f;
        first = false;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------- model

struct Model {
    Scale scale;
    Rng rng;
    // first is set in generate from last and ndays.
    sys_days first, last;
    // Number of posting days; every per-day vector is this long.
    int ndays = 0;
    // Hijri month and day of each day index, read by calendar_factor.
    std::vector<HijriDay> hijri;
    std::vector<Office> offices;
    std::vector<Customer> customers;        // qualifying type
    std::vector<Customer> other_customers;  // other customer types, for dropped lines
    std::vector<Material> materials;
    std::vector<Material> excluded_materials;  // group "Y999"
    // Index in materials of the slow seller with the unknown weight unit; -1 until build_materials
    // runs.
    int unknown_unit_material = -1;
    sys_days now_day;  // the generator's clock: no line is entered after it
    // Seconds since local midnight when generate started.
    int now_secs = 0;

    // The Rng is seeded here, so every later draw follows from the seed and the order of calls.
    explicit Model(const Scale& s) : scale(s), rng(s.seed) {}
    // i may be negative, which generate_early_lines uses for days before first.
    sys_days day(int i) const { return first + days{i}; }
};

void build_offices(Model& m) {
    int n = std::clamp(m.scale.sales_offices, MIN_SALES_OFFICES, MAX_SALES_OFFICES);
    // Office i gets number 1100 + 10 i, so up to ten offices run 1100 to 1190 and their first
    // three digits, used for sales groups, stay distinct.
    for (int i = 0; i < n; ++i)
        m.offices.push_back({fmt::format("{}", 1100 + 10 * i), kOffices[std::size_t(i)], m.rng.range(1, 4)});
}

void build_materials(Model& m) {
    // Raised to MIN_MATERIAL_GROUPS but not capped; kinds repeat once it exceeds 15.
    int groups = std::max(MIN_MATERIAL_GROUPS, m.scale.material_groups);
    int count = std::clamp(m.scale.materials, MIN_MATERIALS, MAX_MATERIALS);
    for (int i = 0; i < count; ++i) {
        Material mat;
        mat.group = i % groups;
        const GroupKind& g = kGroupKinds[std::size_t(mat.group) % kGroupKinds.size()];
        mat.matnr = fmt::format("{}", kFirstMaterial + i);
        // Material i falls in group i modulo groups, and the number after the stem counts the
        // kind's repeat: with 20 groups, group 17 is kind 2 and gets "WAT02".
        mat.matkl = fmt::format("{}{:02}", g.stem, mat.group / int(kGroupKinds.size()) + 1);
        const char* brand = kBrands[std::size_t(m.rng.range(0, int(kBrands.size()) - 1))];
        // Pieces per carton; 12 and 24 appear twice, so they are drawn twice as often.
        mat.pieces = std::array{6, 12, 12, 24, 24, 36, 48}[std::size_t(m.rng.range(0, 6))];
        mat.desc_en = fmt::format("{} {} {}x{}", brand, g.product, mat.pieces, m.rng.range(1, 20) * 50);
        mat.desc_ar = fmt::format("{} {}", g.product_ar, mat.pieces);
        mat.has_piece_unit = m.rng.chance(0.9);
        double kg = m.rng.uniform(3.0, 20.0);
        double unit_draw = m.rng.uniform();
        if (unit_draw < 0.15) {  // net weight kept in grams
            std::int64_t grams = std::int64_t(std::lround(kg * 1000.0));
            mat.gewei = "G", mat.ntgew = fmt::format("{}", grams), mat.kg_milli = grams;
        } else if (unit_draw < 0.20) {  // net weight kept in tonnes, four decimals
            // Ten-thousandths of a tonne are tenths of a kilogram: 12.34 kg rounds to 123, written
            // "0.0123", and kg_milli becomes 12300, that is 12.3 kg.
            std::int64_t t_e4 = std::int64_t(std::lround(kg * 10.0));
            mat.gewei = "TO", mat.ntgew = fmt::format("0.{:04}", t_e4), mat.kg_milli = t_e4 * 100;
        } else {
            std::int64_t g3 = std::int64_t(std::lround(kg * 1000.0));
            // Kilograms to three decimals: 12.345 kg gives 12345 and "12.345".
            mat.gewei = "KG", mat.ntgew = milli(g3), mat.kg_milli = g3;
        }
        // Whole units of 20 to 220 times 100 cents plus 0, 25, 50 or 75 cents, so every base price
        // is a multiple of 25 cents.
        mat.base_price = std::int64_t(std::lround(m.rng.uniform(20.0, 220.0))) * 100 + m.rng.range(0, 3) * 25;
        m.materials.push_back(std::move(mat));
    }
    // One slow seller whose weight unit the conversion rule does not know: its kilograms come out as 0.
    m.unknown_unit_material = count - 1;
    Material& odd = m.materials.back();
    // The weight is overwritten after the material's draws, so the draw sequence matches that of
    // any other material.
    odd.gewei = "LB", odd.ntgew = "11.0000", odd.kg_milli = 0;

    // Three packaging materials in group Y999; build_prices skips them, and lines reach them only
    // through dropped variants.
    for (int i = 0; i < 3; ++i) {
        Material mat;
        mat.matnr = fmt::format("{}", kFirstExcludedMaterial + i);
        mat.matkl = "Y999";
        mat.desc_en = fmt::format("Wooden pallet type {}", i + 1);
        mat.desc_ar = "منصة خشبية";
        mat.gewei = "KG", mat.ntgew = "25.000", mat.kg_milli = 25000, mat.pieces = 1;
        mat.base_price = 3500;
        m.excluded_materials.push_back(std::move(mat));
    }
}

// List prices change one to three times a year (mostly upwards); promotions cut the price for two weeks.
void build_prices(Model& m) {
    for (auto& mat : m.materials) {
        mat.price.assign(std::size_t(m.ndays), mat.base_price);
        mat.promo.assign(std::size_t(m.ndays), false);
        std::int64_t price = mat.base_price;
        // The first list price change falls between day 60 and 240, the first promotion between
        // day 20 and 180.
        int next_change = m.rng.range(60, 240);
        int next_promo = m.rng.range(20, 180);
        for (int d = 0; d < m.ndays; ++d) {
            if (d == next_change) {
                // The new price is rounded to a multiple of 25 cents: 5025 times 1.05 is 5276.25,
                // divided by 25 is 211.05, so 211 * 25 = 5275.
                price = std::int64_t(std::llround(double(price) * m.rng.uniform(0.96, 1.12) / 25.0)) * 25;
                next_change = d + m.rng.range(120, 300);
            }
            if (d == next_promo) {
                // The promotion covers 14 days from d, cut at the last day; the next one starts 90
                // to 240 days after this one began.
                for (int k = d; k < std::min(m.ndays, d + 14); ++k) mat.promo[std::size_t(k)] = true;
                next_promo = d + m.rng.range(90, 240);
            }
            // Written for every day, so days before the first change keep the base price.
            mat.price[std::size_t(d)] = price;
        }
    }
}

std::string customer_name(Rng& rng, int i) {
    // The shop word and kind are drawn before any early return, so every customer consumes the
    // same two draws.
    std::string name = fmt::format("{} {} {}", kShopWords[std::size_t(rng.range(0, int(kShopWords.size()) - 1))],
                                   kShopKinds[std::size_t(rng.range(0, int(kShopKinds.size()) - 1))], i + 1);
    // Some masters hold their names in Arabic, and one an overlong name, as real masters do.
    if (i % 7 == 3) return fmt::format("بقالة {} {}", "النور", i + 1);
    if (i == 5) {
        name += " - Branch of the Eastern Province Wholesale and Retail Trading Establishment for Foodstuffs, ";
        name += "Beverages, Household Goods and General Supplies (formerly Al Noor Grocery), Dammam Second Industrial ";
        name += "City, Street 45, Building 12";
    }
    return name;
}

void assign_sales_org(Model& m, Customer& c) {
    // Office, then rep 0 to 2 within it: office index 2 (1120) with rep 1 gives code "R11201" and
    // name index (2*3 + 1) % 8 = 7.
    c.office = m.rng.range(0, int(m.offices.size()) - 1);
    int rep = m.rng.range(0, 2);
    c.rep_code = fmt::format("R{}{}", m.offices[std::size_t(c.office)].vkbur, rep);
    c.rep_name = kRepNames[std::size_t((c.office * 3 + rep) % int(kRepNames.size()))];
}

void build_customers(Model& m) {
    // Sizes go by position: the first n/20 (at least one) are large, the next 3n/10 (at least one)
    // medium, the rest small. For n = 100: 0-4 large, 5-34 medium, 35-99 small.
    int n = std::clamp(m.scale.customers, MIN_CUSTOMERS, MAX_CUSTOMERS);
    int large = std::max(1, n / 20);
    int medium = std::max(1, n * 3 / 10);
    std::vector<int> sellable;
    // The slow seller with the unknown weight unit is kept out of random assortments.
    for (int i = 0; i < int(m.materials.size()); ++i)
        if (i != m.unknown_unit_material) sellable.push_back(i);

    for (int i = 0; i < n; ++i) {
        Customer c;
        c.kunnr = fmt::format("{}", kFirstCustomer + i);
        c.name = customer_name(m.rng, i);
        c.ktokd = "Y001";
        c.size = i < large ? Size::large : i < large + medium ? Size::medium : Size::small;
        assign_sales_org(m, c);
        bool modern = c.size == Size::large || (c.size == Size::medium && m.rng.chance(0.4));
        // Large customers are always modern trade "10"; medium ones are modern with chance 0.4,
        // else "20"; small ones are "40" with chance 0.15, else "30".
        c.vtweg = modern ? "10" : c.size == Size::medium ? "20" : (m.rng.chance(0.15) ? "40" : "30");
        c.vkgrp = fmt::format("{}{}", m.offices[std::size_t(c.office)].vkbur.substr(0, 3), modern ? "M" : "T");
        c.intercompany = c.size == Size::medium && m.rng.chance(0.03);
        // Small shops often belong to a chain that pays for them.
        if (c.size == Size::small && i > large && m.rng.chance(0.2)) {
            // i > large means the large customers at 0 to large - 1 are already in m.customers, so
            // the parent index is valid.
            const Customer& parent = m.customers[std::size_t(m.rng.range(0, large - 1))];
            c.payer = parent.kunnr, c.payer_name = parent.name;
        } else {
            c.payer = c.kunnr, c.payer_name = c.name;
        }
        double share = 0;
        switch (c.size) {
            case Size::large:
                c.order_rate = 0.9, c.item_rate = 0.45, c.line_size = m.rng.lognormal(std::log(25.0), 0.4), share = 0.5;
                break;
            case Size::medium:
                c.order_rate = 0.4, c.item_rate = 0.35, c.line_size = m.rng.lognormal(std::log(6.0), 0.4), share = 0.2;
                break;
            case Size::small:
                c.order_rate = 0.12, c.item_rate = 0.4, c.line_size = m.rng.lognormal(std::log(2.0), 0.3), share = 0.08;
                break;
        }
        // Yearly growth drawn around 4% with a spread of 8%, so some customers shrink.
        c.growth = 0.04 + 0.08 * m.rng.normal();
        c.discount = m.rng.uniform(0.0, 0.08);
        c.first_day = 0, c.last_day = m.ndays - 1;
        // Only non-large customers may start late (10%) or stop early (8%); the end is drawn no
        // earlier than the start.
        if (c.size != Size::large && m.rng.chance(0.10)) c.first_day = m.rng.range(0, m.ndays - 1);           // new
        if (c.size != Size::large && m.rng.chance(0.08)) c.last_day = m.rng.range(c.first_day, m.ndays - 1);  // lost
        // Assortment size is the size's share of the sellable materials, at least two: 200
        // sellable at share 0.2 gives 40, drawn without repeats.
        int k = std::max(2, int(std::lround(share * double(sellable.size()))));
        std::vector<int> pool = sellable;
        for (int j = 0; j < k && !pool.empty(); ++j) {
            int at = m.rng.range(0, int(pool.size()) - 1);
            c.assortment.push_back(pool[std::size_t(at)]);
            pool.erase(pool.begin() + at);
        }
        m.customers.push_back(std::move(c));
    }
    // Two small shops also take the slow seller with the unknown weight unit.
    for (int j = 0; j < 2 && j < n; ++j)
        m.customers[std::size_t(n - 1 - j)].assortment.push_back(m.unknown_unit_material);

    // Customers of other types (employees and branches) whose lines the synchronisation drops.
    int others = std::max(3, n / 20);
    // At least three other-type customers, alternating Y002 and Y003; their demand fields stay
    // zero.
    for (int i = 0; i < others; ++i) {
        Customer c;
        c.kunnr = fmt::format("{}", kFirstOtherCustomer + i);
        c.ktokd = i % 2 == 0 ? "Y002" : "Y003";
        c.name = c.ktokd == "Y002" ? fmt::format("Employee Sales {}", i + 1) : fmt::format("Branch Transfer {}", i + 1);
        c.payer = c.kunnr, c.payer_name = c.name;
        assign_sales_org(m, c);
        c.vtweg = "30";
        c.vkgrp = fmt::format("{}T", m.offices[std::size_t(c.office)].vkbur.substr(0, 3));
        m.other_customers.push_back(std::move(c));
    }
}

// Demand factor of one material group on one day: season, Ramadan and the Eids.
double calendar_factor(const Model& m, const GroupKind& g, int d) {
    // A yearly cosine around 1 with amplitude season_amp and peak on season_peak: for WAT (0.35,
    // day 210) the factor is 1.35 on day 210 and near 0.65 half a year later.
    double doy = double(day_of_year(m.day(d)));
    double f = 1.0 + g.season_amp * std::cos(6.283185307179586 * (doy - g.season_peak) / 365.25);
    // hijri holds one entry per day index, so d must lie in 0 to ndays - 1.
    const HijriDay& h = m.hijri[std::size_t(d)];
    // The branches are tested in order, so each day takes at most one Hijri factor.
    if (h.month == 9)
        f *= g.ramadan;
    else if (h.month == 8 && h.day >= 16)
        f *= g.pre_ramadan;  // stocking up before Ramadan
    else if (h.month == 10 && h.day <= 3)
        f *= 0.35;  // Eid al-Fitr holidays
    else if (h.month == 12 && h.day >= 9 && h.day <= 13)
        f *= 0.5;  // Eid al-Adha holidays
    else if (h.month == 12 && h.day < 9)
        f *= 1.1;  // Hajj season
    return f;
}

// Weekday factor on order probability (week-end on Friday).
double weekday_factor(unsigned wd) {
    // Indexed by weekday_of, Sunday 0; Friday's 0.20 gives the week-end dip.
    static const std::array<double, 7> f{1.10, 1.00, 1.00, 1.05, 1.15, 0.20, 1.05};  // Sun..Sat
    return f[wd];
}

// ---------------------------------------------------------------------------------------------- lines

struct LineSpec {
    int day = 0;
    // Non-owning pointers into the Model's lists, which are complete before any spec is made and
    // do not grow afterwards.
    const Customer* customer = nullptr;
    const Material* material = nullptr;
    // Negative for returns.
    std::int64_t cartons = 0;
    std::int64_t price = 0;  // cents per carton
    bool promo = false;
    const char* fkart = "YF1";  // nullptr: empty
    const char* vrgar = "F";    // nullptr: empty
    std::string kndnr;          // overrides the customer's number when set
    bool empty_matkl = false;
    bool short_delivery = false;
    bool null_values = false;       // some value fields left empty
    bool unknown_material = false;  // a material number that the material master lacks
};

// A material number that no master row holds; its lines still qualify.

struct PendingReturn {
    int customer = 0, material = 0;
    std::int64_t cartons = 0;
    // schedule_return replaces this with the return's billing type.
    const char* fkart = "YR1";
};

class LineWriter {
  public:
    LineWriter(Model& m, CopyWriter& out) : m_(m), out_(out) {}

    void write(const LineSpec& s) {
        const Customer& c = *s.customer;
        const Material& mat = *s.material;
        const Office& office = m_.offices[std::size_t(c.office)];
        sys_days budat = m_.day(s.day);
        // These draws come from the model's Rng, so every written line, dropped variants and early
        // lines included, shifts all draws after it.
        double entry_draw = m_.rng.uniform();
        // Entry lag: 88% same day, 10% next day, 2% two days, never after the last posting day.
        int delay = entry_draw < 0.88 ? 0 : entry_draw < 0.98 ? 1 : 2;
        sys_days cpudt = std::min(budat + days{delay}, m_.last);
        // Hours repeat in kEntryHours to weight them: 9 and 10 appear three times each.
        int hour = kEntryHours[std::size_t(m_.rng.range(0, int(kEntryHours.size()) - 1))];
        int secs = hour * 3600 + m_.rng.range(0, 3599);
        if (cpudt == m_.now_day && secs > m_.now_secs) secs = m_.rng.range(0, m_.now_secs);  // nothing entered later
        // Packaging materials carry no group kind and fall in the non-food division "20".
        const GroupKind* g = mat.matkl == "Y999" ? nullptr : &kGroupKinds[std::size_t(mat.group) % kGroupKinds.size()];
        std::string division = g ? g->division : "20";

        // Worked example: 10 cartons at 5000 cents, discount 0.0537, promotion on. Gross is 50000.
        // The discount truncates to 53 per mille, 2650; the promotion takes 15%, 7500; vvs06 is
        // 1%, 500. Revenue is 39850, net 39350, fi_cross -250.
        std::int64_t gross = s.cartons * s.price;
        // Free goods and samples give away the whole gross as discount, so their revenue and net
        // are zero and they take no promotion or 1% deduction.
        bool free_goods = s.fkart && (std::string_view(s.fkart) == "YL1" || std::string_view(s.fkart) == "YG1" ||
                                      std::string_view(s.fkart) == "YSL1" || std::string_view(s.fkart) == "YSG1");
        std::int64_t vvs02 = free_goods ? gross : gross * std::int64_t(c.discount * 1000) / 1000;
        std::int64_t vvs03 = !free_goods && s.promo ? gross * 15 / 100 : 0;
        std::int64_t vvs05 = 0;
        std::int64_t vvs06 = free_goods ? 0 : gross / 100;
        std::int64_t revenue = gross - vvs02 - vvs03 + vvs05;
        std::int64_t net = revenue - vvs06;
        std::int64_t fi_cross = -(gross * 5 / 1000);
        // Short delivery leaves one carton out only when more than one was ordered; return lines,
        // being negative, are never shortened.
        std::int64_t delivered = s.short_delivery && s.cartons > 1 ? s.cartons - 1 : s.cartons;

        // The profit centre is "P", the division and the office's first two digits: division 10 at
        // office 1120 gives "P1011".
        out_.line(join_fields({"100",
                               format_day(budat),
                               format_day(cpudt),
                               fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60),
                               c.intercompany ? "2000" : "1000",
                               office.vkbur,
                               c.vkgrp,
                               c.vtweg,
                               division,
                               fmt::format("P{}{}", division, office.vkbur.substr(0, 2)),
                               s.kndnr.empty() ? c.kunnr : s.kndnr,
                               c.payer,
                               c.payer_name,
                               c.rep_code,
                               c.rep_name,
                               s.unknown_material ? std::to_string(kUnknownMaterial) : mat.matnr,
                               s.empty_matkl ? "\\N" : mat.matkl,
                               s.fkart ? s.fkart : "\\N",
                               s.vrgar ? s.vrgar : "\\N",
                               c.intercompany ? "X" : "",
                               money(gross),
                               money(vvs02),
                               money(vvs03),
                               "0.00",
                               s.null_values ? "\\N" : money(vvs05),
                               money(vvs06),
                               "0.00",
                               "0.00",
                               "0.00",
                               "0.00",
                               s.null_values ? "\\N" : "0.00",
                               money(revenue),
                               money(net),
                               s.null_values ? "\\N" : money(fi_cross),
                               fmt::format("{}", s.cartons),
                               fmt::format("{}", s.cartons),
                               fmt::format("{}", delivered),
                               fmt::format("{}", delivered)}));
    }

  private:
    static constexpr std::array<int, 20> kEntryHours{7,  8,  8,  9,  9,  9,  10, 10, 10, 11,
                                                     11, 12, 13, 14, 14, 15, 16, 17, 19, 21};
    Model& m_;
    CopyWriter& out_;
};

// Sums what the synchronisation should copy: lines on copied days, each duplicate counted.
struct Tally {
    std::int64_t rows = 0, cartons = 0, kg_milli = 0;
    void add(const LineSpec& s) {
        ++rows;
        cartons += s.cartons;
        // Lines carrying the unknown material number add no kilograms; the LB material adds 0
        // through its kg_milli.
        if (!s.unknown_material) kg_milli += s.cartons * s.material->kg_milli;
    }
};

// 2% free goods, 1% free samples, otherwise a normal invoice; intercompany customers get the S
// variants.
const char* billing_type(const Customer& c, Rng& rng) {
    double r = rng.uniform();
    if (r < 0.02) return c.intercompany ? "YSL1" : "YL1";  // free goods
    if (r < 0.03) return c.intercompany ? "YSG1" : "YG1";  // free samples
    return c.intercompany ? "YSF1" : "YF1";
}

// A copy of a qualifying line with one defect that the synchronisation's fixed filters must drop.
LineSpec dropped_variant(Model& m, const LineSpec& base) {
    LineSpec s = base;
    // Nine defects, one chance in nine each; the copy keeps every other field of the qualifying
    // line.
    switch (m.rng.range(0, 8)) {
        case 0:
            s.customer = &m.rng.pick(m.other_customers);
            break;
        case 1:
            // Numbers 7000001 to 7001000, which no master row holds.
            s.kndnr = fmt::format("{}", kFirstUnknownCustomer + m.rng.range(0, 999));
            break;  // no master row
        case 2:
            s.material = &m.rng.pick(m.excluded_materials);
            break;
        case 3:
            s.vrgar = "B";
            break;
        case 4:
            s.vrgar = "C";
            break;
        case 5:
            s.vrgar = nullptr;
            break;
        case 6:
            s.fkart = nullptr;
            break;
        case 7:
            s.cartons = 0;
            break;  // value-only correction
        default:
            s.empty_matkl = true;
            break;
    }
    return s;
}

// By year modulo 3: 2024 gives 90 days, 2023 gives 75.
int shelf_life_days(int year) { return std::array{60, 75, 90}[std::size_t(year % 3)]; }

void schedule_return(Model& m, std::map<int, std::vector<PendingReturn>>& pending, const LineSpec& s,
                     int customer_index, int material_index) {
    PendingReturn r{customer_index, material_index, 0, nullptr};
    // 5% to 30% of the sold cartons, at least one, returned as a negative quantity: 40 cartons at
    // 0.1 gives -4.
    std::int64_t back = std::max<std::int64_t>(1, std::llround(double(s.cartons) * m.rng.uniform(0.05, 0.3)));
    r.cartons = -back;
    int when;
    if (m.rng.chance(0.7)) {  // expired goods come back after the shelf life less the office's lead time
        int year = int(year_month_day{m.day(s.day)}.year());
        // A 2024 sale on day 100 at an office with lead time 2 comes back near day 100 + 90 - 2 =
        // 188, give or take three days.
        when =
            s.day + shelf_life_days(year) - m.offices[std::size_t(s.customer->office)].lead_time + m.rng.range(-3, 3);
        r.fkart = s.customer->intercompany ? "YSR2" : "YR2";
    } else {  // damaged goods come back within days
        when = s.day + m.rng.range(2, 10);
        r.fkart = s.customer->intercompany ? "YSR3" : (m.rng.chance(0.5) ? "YR1" : "YR3");
    }
    // Returns that would fall after the last posting day are never written.
    if (when < m.ndays) pending[when].push_back(r);
}

double price_effect(const Model& m, const Material& mat, const GroupKind& g, int d) {
    // The base price grows 3% a year. The effect is the effective price over that base, raised to
    // minus the elasticity: a promotion at the inflated base with elasticity 2 gives 0.85^-2,
    // about 1.38.
    double inflation = std::pow(1.03, double(d) / 365.25);
    double effective = double(mat.price[std::size_t(d)]) * (mat.promo[std::size_t(d)] ? 0.85 : 1.0);
    return std::pow(effective / (double(mat.base_price) * inflation), -g.elasticity);
}

void generate_day(Model& m, int d, LineWriter& out, Tally& tally, std::map<int, std::vector<PendingReturn>>& pending) {
    sys_days day = m.day(d);
    // Lines before the first copied day are written but not tallied.
    bool copied = day >= kFirstCopiedDay;
    double wd = weekday_factor(weekday_of(day));
    double years_in = double(d) / 365.25;

    // emit adds the random defects, writes the line, and counts it only on copied days.
    auto emit = [&](const LineSpec& spec) {
        LineSpec s = spec;
        // Lines that broke synchronisations before: empty value fields and an unknown material.
        s.null_values = m.rng.chance(0.01);
        s.unknown_material = m.rng.chance(0.002);
        const int copies = m.rng.chance(0.003) ? 2 : 1;  // an identical line entered twice
        for (int k = 0; k < copies; ++k) {
            out.write(s);
            // Each copy of a duplicate is tallied, so the totals expect both rows.
            if (copied) tally.add(s);
        }
        // Dropped variants are written but never tallied.
        if (m.rng.chance(0.015)) out.write(dropped_variant(m, s));
    };

    for (int ci = 0; ci < int(m.customers.size()); ++ci) {
        const Customer& c = m.customers[std::size_t(ci)];
        if (d < c.first_day || d > c.last_day) continue;
        // Daily order chance: a small customer (0.12) on a Friday (0.20) orders with chance 0.024;
        // capped at 1.
        if (!m.rng.chance(std::min(1.0, c.order_rate * wd))) continue;
        double trend = std::exp(c.growth * years_in);
        for (int mi : c.assortment) {
            const Material& mat = m.materials[std::size_t(mi)];
            const GroupKind& g = kGroupKinds[std::size_t(mat.group) % kGroupKinds.size()];
            // Growth trend, season and Hijri calendar, and price response multiply.
            double mult = trend * calendar_factor(m, g, d) * price_effect(m, mat, g, d);
            // The square root damps the multiplier's effect on whether a line appears; the
            // quantity below takes it in full.
            if (!m.rng.chance(std::min(0.95, c.item_rate * std::sqrt(mult)))) continue;
            double qty = c.line_size * mult * m.rng.lognormal(0.0, 0.35);
            LineSpec s;
            s.day = d, s.customer = &c, s.material = &mat;
            // At least one carton.
            s.cartons = std::max<std::int64_t>(1, std::llround(qty));
            s.price = mat.price[std::size_t(d)];
            s.promo = mat.promo[std::size_t(d)];
            s.fkart = billing_type(c, m.rng);
            s.short_delivery = m.rng.chance(0.03);
            emit(s);
            // About 2.5% of lines schedule a return, kept by indexes in the map until its day.
            if (m.rng.chance(0.025)) schedule_return(m, pending, s, ci, mi);
        }
    }

    // Returns come after the day's orders; each was scheduled at least two days earlier, so none
    // joins today's list while it is read.
    auto due = pending.find(d);
    if (due != pending.end()) {
        for (const PendingReturn& r : due->second) {
            LineSpec s;
            s.day = d, s.customer = &m.customers[std::size_t(r.customer)],
            s.material = &m.materials[std::size_t(r.material)];
            // Returns are priced at the return day's list price.
            s.cartons = r.cartons, s.price = s.material->price[std::size_t(d)], s.fkart = r.fkart;
            emit(s);
        }
        // Erased once emitted, so the map holds only future days.
        pending.erase(due);
    }
}

// A few lines posted before the first copied day, which the synchronisation must never take.
void generate_early_lines(Model& m, LineWriter& out) {
    if (m.first < kFirstCopiedDay) return;  // the generated span already reaches before it
    // Index of the first copied day; the lines fall 1 to 28 days before it, negative indexes
    // before first.
    int first_copied = int((kFirstCopiedDay - m.first).count());
    for (int i = 0; i < 50; ++i) {
        LineSpec s;
        s.day = first_copied - m.rng.range(1, 28);
        s.customer = &m.rng.pick(m.customers);
        s.material = &m.materials[std::size_t(m.rng.pick(s.customer->assortment))];
        s.cartons = m.rng.range(1, 10), s.price = s.material->base_price;
        // Written with the default billing YF1 and type F, and never tallied.
        out.write(s);
    }
}

// ---------------------------------------------------------------------------------------------- tables

void write_masters(pqxx::work& tx, const Model& m) {
    {
        // Company 1000, and 2000 for the intercompany lines written by LineWriter.
        CopyWriter w(tx, "\"ORG_General\".company_code_t001");
        w.line("1000\tNahda Food Distribution Co.");
        w.line("2000\tNahda Trading Est.");
        w.complete();
    }
    {
        CopyWriter w(tx, "\"ORG_SD\".division_tspa");
        w.line("10\tFood");
        w.line("20\tNon-Food");
        w.complete();
    }
    {
        CopyWriter w(tx, "\"ORG_SD\".dist_chanl_tvtw");
        // Channels 10, 20, 30 and 40, as set on customers.
        for (auto l : {"10\tModern Trade", "20\tWholesale", "30\tTraditional Trade", "40\tHoReCa"}) w.line(l);
        w.complete();
    }
    {
        CopyWriter offices(tx, "\"ORG_SD\".sales_office_tvbur");
        for (const auto& o : m.offices) offices.line(o.vkbur + "\t" + o.name);
        offices.complete();
        CopyWriter groups(tx, "\"ORG_SD\".sales_grp_tvkgr");
        for (const auto& o : m.offices) {
            // Sales groups follow the customer rule: the office's first three digits plus M or T.
            groups.line(o.vkbur.substr(0, 3) + "M\t" + o.name + " Modern Trade");
            groups.line(o.vkbur.substr(0, 3) + "T\t" + o.name + " Traditional Trade");
        }
        groups.complete();
        CopyWriter leads(tx, "erpsim.office_lead_times");
        for (const auto& o : m.offices) leads.line(fmt::format("{}\t{}\t{}", o.vkbur, o.name, o.lead_time));
        leads.complete();
    }
    {
        CopyWriter w(tx, "\"MD_BP\".customer_general_kna1");
        // Other-type customers get master rows; the unknown numbers from 7000001 get none.
        for (const auto* list : {&m.customers, &m.other_customers})
            for (const auto& c : *list) w.line(join_fields({c.kunnr, c.name, c.ktokd}));
        w.complete();
    }
    {
        CopyWriter mara(tx, "\"MD_General\".material_basic_mara");
        for (const auto* list : {&m.materials, &m.excluded_materials}) {
            for (const auto& mat : *list) {
                bool excluded = mat.matkl == "Y999";
                // Packaging materials keep group 0, so their kind descriptions are replaced by
                // "Packaging".
                const GroupKind& g = kGroupKinds[std::size_t(mat.group) % kGroupKinds.size()];
                mara.line(join_fields({mat.matnr, mat.matkl, excluded ? "Packaging" : g.desc,
                                       excluded ? "Packaging" : g.desc2, mat.desc_en, mat.desc_ar, mat.desc_en + " BG",
                                       mat.desc_en + " AF", mat.ntgew, mat.gewei}));
            }
        }
        mara.complete();
        CopyWriter marm(tx, "\"MD_General\".material_uom_marm");
        // One row for each sold material that drew has_piece_unit, carrying its piece count.
        for (const auto& mat : m.materials)
            if (mat.has_piece_unit) marm.line(fmt::format("100\t{}\tPC\t1\t{}", mat.matnr, mat.pieces));
        marm.complete();
    }
}

void write_calendar(pqxx::work& tx, sys_days from, sys_days to) {
    CopyWriter w(tx, "\"DATE_DIM\".date_dim");
    for (sys_days d = from; d <= to; d += days{1}) {
        year_month_day ymd{d};
        int y = int(ymd.year());
        unsigned mo = unsigned(ymd.month()), q = (mo - 1) / 3 + 1, wk = iso_week(d);
        // Example for 2024-05-20, tab-separated: 2024-05-20, 2024.05, 5, 2, 2024.2, 21, 2024.21;
        // the week label pairs the ISO week with the calendar year.
        w.line(fmt::format("{}\t{}.{:02}\t{}\t{}\t{}.{}\t{}\t{}.{:02}", format_day(d), y, mo, mo, q, y, q, wk, y, wk));
    }
    w.complete();
}

// Truncated at the start of every run; with quotes removed, the list refuse_foreign_tables
// compares against.
const char* kGeneratedTables[] = {"\"SD1\".copa",
                                  "\"MD_BP\".customer_general_kna1",
                                  "\"MD_General\".material_basic_mara",
                                  "\"MD_General\".material_uom_marm",
                                  "\"ORG_SD\".sales_grp_tvkgr",
                                  "\"ORG_SD\".dist_chanl_tvtw",
                                  "\"ORG_SD\".sales_office_tvbur",
                                  "\"ORG_SD\".division_tspa",
                                  "\"ORG_General\".company_code_t001",
                                  "\"DATE_DIM\".date_dim",
                                  "erpsim.totals",
                                  "erpsim.office_lead_times"};

// Every table of the database outside the system schemas, as schema.table.
std::vector<std::string> user_tables(pqxx::connection& conn) {
    pqxx::nontransaction q(conn);
    std::vector<std::string> out;
    // In the LIKE pattern the backslash escapes the underscore, so only schemas starting with a
    // literal pg_ are skipped.
    for (const auto& row : q.exec("SELECT table_schema || '.' || table_name FROM information_schema.tables "
                                  "WHERE table_schema NOT IN ('pg_catalog', 'information_schema') "
                                  "AND table_schema NOT LIKE 'pg\\_%' ORDER BY 1"))
        out.push_back(row[0].as<std::string>());
    return out;
}

// The generator empties its tables, so it works only in a database that holds no table of anyone
// else. Its own tables count as its own only where its totals table shows an earlier run.
void refuse_foreign_tables(pqxx::connection& conn) {
    const std::vector<std::string> tables = user_tables(conn);
    // Without erpsim.totals no table counts as generated, so a database holding only "SD1".copa is
    // refused.
    const bool ours = std::find(tables.begin(), tables.end(), "erpsim.totals") != tables.end();
    std::vector<std::string> foreign;
    for (const auto& t : tables) {
        const bool generated =
            std::any_of(std::begin(kGeneratedTables), std::end(kGeneratedTables), [&](const char* g) {
                std::string name = g;
                // Quotes are removed to match the unquoted names from information_schema.
                name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
                return name == t;
            });
        if (!(ours && generated)) foreign.push_back(t);
    }
    if (foreign.empty()) return;
    std::string list;
    for (const auto& t : foreign) list += (list.empty() ? "" : ", ") + t;
    throw std::runtime_error("the database holds tables that erpsim did not create (" + list +
                             "); erpsim empties its tables on every run, so it refuses such a database unless --force "
                             "is given");
}

}  // namespace

const std::string& schema_sql() {
    // Built once, on the first call, from the SQL text included at compile time.
    static const std::string sql =
#include "erp_schema.sql.inc"
        ;
    return sql;
}

void create_schema(pqxx::connection& conn) {
    // Runs in its own committed transaction, before the generating transaction opens.
    pqxx::work tx(conn);
    tx.exec(schema_sql());
    tx.commit();
}

// Same validation as generate, so an out-of-range last day throws here too.
std::string last_posting_day(const Scale& scale) { return format_day(last_day_of(scale)); }

int posting_day_count(const Scale& scale) {
    const sys_days last = last_day_of(scale);
    const sys_days earliest_first = kFirstWritableDay + kCalendarBefore;
    // Days from the earliest allowed first day to the last day, inclusive.
    const double most = double((last - earliest_first).count() + 1);
    // NaN compares false both ways and would slip past the range test below.
    if (!std::isfinite(scale.years))
        throw std::invalid_argument(fmt::format("{} is not a number of years", scale.years));
    // Two years give round(730.5) = 731 days; round takes halves away from zero.
    const double count = std::round(scale.years * 365.25);
    if (count < 1 || count > most)
        throw std::invalid_argument(fmt::format(
            "{} years come to {} days, but from one day to {} days (from {} to the last day {}) can be generated: "
            "from {:.4f} to {:.4f} years",
            scale.years, count, most, format_day(earliest_first), format_day(last), std::ceil(0.5 / 365.25 * 1e4) / 1e4,
            std::floor((most + 0.49) / 365.25 * 1e4) / 1e4));
    return int(count);
}

Totals generate(pqxx::connection& conn, const Scale& scale, bool force) {
    Model m(scale);
    // Both checks run before the database is touched.
    m.last = last_day_of(scale);
    m.ndays = posting_day_count(scale);
    // The check runs before create_schema adds any table.
    if (!force) refuse_foreign_tables(conn);
    create_schema(conn);
    const std::tm now = local_now();
    // The clock is read once; now_day is today even when the last day lies elsewhere, and entry
    // times are capped only on that day.
    m.now_day = local_today();
    m.now_secs = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;
    // first = last - (ndays - 1): 731 days ending 2024-03-14 start on 2022-03-15.
    m.first = m.last - days{m.ndays - 1};
    // The calendar starts 60 days before the first posting day or the first copied day, whichever
    // is earlier, so early lines up to 28 days before the copied day have calendar rows.
    sys_days calendar_from = std::min(m.first, kFirstCopiedDay) - kCalendarBefore;
    // calendar_factor reads these for every day index.
    m.hijri = hijri_days(m.first, m.ndays);
    // Build order fixes the draw sequence; customers need offices and materials, and prices need
    // ndays.
    build_offices(m);
    build_materials(m);
    build_prices(m);
    build_customers(m);

    pqxx::work tx(conn);
    // All writes share one transaction, so a failure before the commit leaves the earlier data in
    // place.
    for (const char* table : kGeneratedTables) tx.exec(std::string("TRUNCATE ") + table);
    // Indexes are dropped before the bulk COPY and built once after it.
    tx.exec("DROP INDEX IF EXISTS \"SD1\".copa_budat_idx");
    tx.exec("DROP INDEX IF EXISTS \"SD1\".copa_entry_idx");
    write_masters(tx, m);
    write_calendar(tx, calendar_from, m.last + kCalendarAfter);

    Tally tally;
    {
        CopyWriter copa(tx, "\"SD1\".copa");
        LineWriter out(m, copa);
        // Early lines go first in the copa stream, before day 0.
        generate_early_lines(m, out);
        std::map<int, std::vector<PendingReturn>> pending;
        for (int d = 0; d < m.ndays; ++d) generate_day(m, d, out, tally, pending);
        copa.complete();
    }
    tx.exec("CREATE INDEX copa_budat_idx ON \"SD1\".copa (budat)");
    tx.exec("CREATE INDEX copa_entry_idx ON \"SD1\".copa (cpudt, cputm)");

    // Kilograms are reported as text with three decimals.
    Totals totals{tally.rows, tally.cartons, milli(tally.kg_milli), format_day(m.first), format_day(m.last)};
    tx.exec_params(
        "INSERT INTO erpsim.totals (seed, first_day, last_day, rows, cartons, kilograms) "
        "VALUES ($1, $2, $3, $4, $5, $6)",
        std::to_string(scale.seed), totals.first_day, totals.last_day, totals.rows, totals.cartons, totals.kilograms);
    tx.commit();
    // ANALYZE runs after the commit, outside any transaction block.
    pqxx::nontransaction(conn).exec("ANALYZE");
    return totals;
}

}  // namespace erpsim
