/*
 * Implements an in-memory table of typed columns: calendar dates and microsecond timestamps,
 * columns, frames of named columns with row labels, and grouping, resampling and merging over
 * them. Dates count days from 1970-01-01 and timestamps count microseconds, and chrono's civil
 * calendar converts between counts and year, month and day. A Column keeps one storage vector
 * chosen by its DType, plus a null-flag vector for the types that need one, and most cell
 * conversions go through push and get as a Value variant. A Frame holds parallel name and column
 * vectors of equal length and an int64 label per row; filter, head, tail and sort_by all funnel
 * into take. Grouping, distinct rows and merges match rows by string keys built in row_key, and
 * resample bins rows by period ends from period_end and next_period_end.
 */
#include "frame/frame.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fmt/format.h>
#include <numeric>
#include <unordered_map>

namespace frame {

namespace chr = std::chrono;

// ---------------------------------------------------------------- dates and times

Date Date::ymd(int year, unsigned month, unsigned day) {
    // chrono builds the civil date unchecked, so ok() is what rejects values such as month 13 or
    // 2023-02-29; the result is the day count since 1970-01-01, negative before it.
    chr::year_month_day d{chr::year{year}, chr::month{month}, chr::day{day}};
    if (!d.ok()) throw std::invalid_argument(fmt::format("invalid date {}-{}-{}", year, month, day));
    return Date{int32_t(chr::sys_days{d}.time_since_epoch().count())};
}

// Inverse of ymd: turns the stored day count back into year, month and day through sys_days.
static chr::year_month_day civil(const Date& d) { return chr::year_month_day{chr::sys_days{chr::days{d.days}}}; }

int Date::year() const { return int(civil(*this).year()); }
unsigned Date::month() const { return unsigned(civil(*this).month()); }
unsigned Date::day() const { return unsigned(civil(*this).day()); }
// iso_encoding gives Monday 1 through Sunday 7, so subtracting 1 numbers Monday 0 through Sunday
// 6, which iso_week and period_end rely on.
unsigned Date::weekday() const { return chr::weekday{chr::sys_days{chr::days{days}}}.iso_encoding() - 1; }

unsigned Date::iso_week() const {
    // The Thursday of this ISO week decides the week's year; count weeks from that year's start.
    Date thursday = add_days(3 - int(weekday()));
    Date jan1 = ymd(thursday.year(), 1, 1);
    // Worked example: 2021-01-01 is a Friday (weekday 4), so its Thursday is 2020-12-31, which
    // lies 365 days after 2020-01-01, giving 365 / 7 + 1 = 53.
    return unsigned((thursday.days - jan1.days) / 7 + 1);
}

std::string Date::str() const { return fmt::format("{:04d}-{:02d}-{:02d}", year(), month(), day()); }

Date Date::add_years(int n) const {
    auto c = civil(*this);
    int y = int(c.year()) + n;
    unsigned m = unsigned(c.month()), dd = unsigned(c.day());
    // Only 29 February can fall off the calendar when the year changes, so it is clamped:
    // 2024-02-29 plus one year gives 2025-02-28 instead of an ymd exception.
    if (m == 2 && dd == 29 && !chr::year{y}.is_leap()) dd = 28;
    return ymd(y, m, dd);
}

// Reads exactly digits characters as one integer and advances p only on success; a short field
// such as '3-' fails because from_chars stops before the requested width.
static bool parse_int(const char*& p, const char* end, int digits, int& out) {
    if (end - p < digits) return false;
    auto r = std::from_chars(p, p + digits, out);
    if (r.ec != std::errc() || r.ptr != p + digits) return false;
    p += digits;
    return true;
}

static bool expect(const char*& p, const char* end, char c) {
    if (p == end || *p != c) return false;
    ++p;
    return true;
}

Date Date::parse(const std::string& text) {
    const char* p = text.data();
    const char* end = p + text.size();
    int y, m, d;
    // The chain runs left to right and stops at the first failure; the final p == end rejects
    // trailing text, so '2024-03-05x' and '2024-3-5' both throw, and ymd then checks the calendar.
    if (!(parse_int(p, end, 4, y) && expect(p, end, '-') && parse_int(p, end, 2, m) && expect(p, end, '-') &&
          parse_int(p, end, 2, d) && p == end))
        throw std::invalid_argument("not a date in the form YYYY-MM-DD: '" + text + "'");
    return ymd(y, unsigned(m), unsigned(d));
}

// Takes the date part of the local wall-clock time that Timestamp::now builds.
Date Date::today() { return Timestamp::now().date(); }

Timestamp Timestamp::ymd(int year, unsigned month, unsigned day, int hour, int minute, double second) {
    // Adds the clock fields as microseconds to the date's midnight; second is rounded to the
    // nearest microsecond, so 1.5 adds 1,500,000.
    return Timestamp{from_date(Date::ymd(year, month, day)).us + hour * 3600 * US_PER_SECOND +
                     minute * 60 * US_PER_SECOND + int64_t(std::llround(second * US_PER_SECOND))};
}

Timestamp Timestamp::parse(const std::string& text) {
    if (text.size() < 10) throw std::invalid_argument("not a timestamp: '" + text + "'");
    // The first ten characters must form a date; a text of exactly ten characters means midnight
    // of that day.
    Timestamp t = from_date(Date::parse(text.substr(0, 10)));
    if (text.size() == 10) return t;
    const char* p = text.data() + 10;
    const char* end = text.data() + text.size();
    int h, mi, s;
    // After the date comes a space or 'T' and then HH:MM:SS; the comma operator steps past the
    // separator only once it has matched, and each later step runs only if the one before
    // succeeded.
    bool ok = (*p == ' ' || *p == 'T') && (++p, parse_int(p, end, 2, h)) && expect(p, end, ':') &&
              parse_int(p, end, 2, mi) && expect(p, end, ':') && parse_int(p, end, 2, s);
    int64_t frac = 0;
    if (ok && p != end && *p == '.') {
        ++p;
        // Fraction digits are weighted from tenths down to millionths: '.25' gives 2 * 100000 + 5
        // * 10000 = 250000 microseconds; past the sixth digit scale is 0, so further digits are
        // consumed but add nothing.
        int64_t scale = 100000;
        while (p != end && *p >= '0' && *p <= '9') {
            frac += (*p - '0') * scale;
            scale /= 10;
            ++p;
        }
    }
    // Any failed step, or characters left after the seconds or fraction, rejects the whole text.
    if (!ok || p != end) throw std::invalid_argument("not a timestamp: '" + text + "'");
    t.us += (int64_t(h) * 3600 + mi * 60 + s) * US_PER_SECOND + frac;
    return t;
}

Timestamp Timestamp::now() {
    // Takes the calendar fields from the local time zone and only the sub-second part from the
    // system clock, so the stored value is the local wall-clock time counted as if it were an
    // epoch offset.
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    auto micros =
        chr::duration_cast<chr::microseconds>(chr::system_clock::now().time_since_epoch()).count() % US_PER_SECOND;
    return Timestamp{ymd(local.tm_year + 1900, unsigned(local.tm_mon + 1), unsigned(local.tm_mday), local.tm_hour,
                         local.tm_min, local.tm_sec)
                         .us +
                     micros};
}

// Division rounded toward negative infinity where C++ truncates toward zero: floor_div(-1,
// 86400000000) is -1, not 0, so an instant just before the epoch belongs to 1969-12-31. b must be
// nonzero.
static int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Date Timestamp::date() const { return Date{int32_t(floor_div(us, US_PER_DAY))}; }
// Because date() floors, the result is always in [0, US_PER_DAY), negative timestamps included.
int64_t Timestamp::time_of_day() const { return us - int64_t(date().days) * US_PER_DAY; }
// Fractional days are allowed and rounded to the microsecond, so 0.5 adds exactly half a day.
Timestamp Timestamp::add_days(double d) const { return Timestamp{us + int64_t(std::llround(d * US_PER_DAY))}; }

std::string Timestamp::str() const {
    int64_t tod = time_of_day();
    int64_t secs = tod / US_PER_SECOND, micros = tod % US_PER_SECOND;
    std::string s = fmt::format("{} {:02d}:{:02d}:{:02d}", date().str(), secs / 3600, secs / 60 % 60, secs % 60);
    // The fraction is written only when nonzero and always as six digits, so ten microseconds
    // print as '.000010' and whole seconds print without a dot; Timestamp::parse reads both forms
    // back.
    if (micros) s += fmt::format(".{:06d}", micros);
    return s;
}

// ---------------------------------------------------------------- values and columns

const char* dtype_name(DType t) {
    switch (t) {
        case DType::Float64:
            return "float64";
        case DType::Int64:
            return "int64";
        case DType::Text:
            return "text";
        case DType::Timestamp:
            return "timestamp";
        case DType::Bool:
            return "bool";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

// Only two representations count as null: the empty alternative and a NaN double; an empty string
// or a zero is a value.
bool is_null(const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return true;
    if (auto d = std::get_if<double>(&v)) return std::isnan(*d);
    return false;
}

std::string to_text(const Value& v) {
    struct V {
        // Nulls and NaN become the empty string, so once written as text a null cannot be told
        // apart from an empty text cell.
        std::string operator()(std::monostate) const { return ""; }
        std::string operator()(double d) const {
            if (std::isnan(d)) return "";
            char buf[64];
            // to_chars without a precision writes the shortest form that reads back to the same
            // double, so 0.1 prints as '0.1'.
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            return std::string(buf, r.ptr);
        }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(Timestamp t) const { return t.str(); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
    };
    return std::visit(V{}, v);
}

// Float64 columns keep no null flags: a NaN in f_ is the null, so na_ stays empty here.
Column Column::floats(std::vector<double> v) {
    Column c(DType::Float64);
    c.f_ = std::move(v);
    return c;
}
Column Column::ints(std::vector<int64_t> v) {
    Column c(DType::Int64);
    // Int64, Text and Timestamp columns carry a parallel na_ vector of 0/1 flags, one per row,
    // starting all 0 since the inputs hold no nulls.
    c.na_.assign(v.size(), 0);
    c.i_ = std::move(v);
    return c;
}
Column Column::texts(std::vector<std::string> v) {
    Column c(DType::Text);
    c.na_.assign(v.size(), 0);
    c.s_ = std::move(v);
    return c;
}
Column Column::timestamps(std::vector<Timestamp> v) {
    Column c(DType::Timestamp);
    c.na_.assign(v.size(), 0);
    c.i_.reserve(v.size());
    // Timestamps share the int64 vector i_ with Int64 columns, stored as raw microseconds.
    for (auto t : v) c.i_.push_back(t.us);
    return c;
}
Column Column::bools(std::vector<bool> v) {
    Column c(DType::Bool);
    // Bool columns also live in i_ as 0 and 1 but have no na_ and cannot hold null.
    c.i_.assign(v.begin(), v.end());
    return c;
}
Column Column::nulls(DType type, size_t n) {
    Column c(type);
    // Goes through push_null, so asking for a Bool column of nulls with n above 0 throws.
    for (size_t k = 0; k < n; ++k) c.push_null();
    return c;
}
Column Column::constant(const Value& v, size_t n) {
    // The type follows the variant alternative; a double, and also the empty alternative, give
    // Float64, so constant of a null yields n NaN rows.
    DType t = DType::Float64;
    if (std::holds_alternative<int64_t>(v))
        t = DType::Int64;
    else if (std::holds_alternative<std::string>(v))
        t = DType::Text;
    else if (std::holds_alternative<Timestamp>(v))
        t = DType::Timestamp;
    else if (std::holds_alternative<bool>(v))
        t = DType::Bool;
    Column c(t);
    c.reserve(n);
    for (size_t k = 0; k < n; ++k) c.push(v);
    return c;
}

// Each type reports the length of the vector that holds its values; Int64, Timestamp and Bool all
// use i_.
size_t Column::size() const {
    switch (type_) {
        case DType::Float64:
            return f_.size();
        case DType::Text:
            return s_.size();
        default:
            return i_.size();
    }
}

// No bounds check is made: r must be below size().
bool Column::is_null(size_t r) const {
    switch (type_) {
        case DType::Float64:
            return std::isnan(f_[r]);
        case DType::Bool:
            return false;
        default:
            return na_[r] != 0;
    }
}

Value Column::get(size_t r) const {
    // Null cells come back as the empty alternative whatever the column type, never as NaN.
    if (is_null(r)) return std::monostate{};
    switch (type_) {
        case DType::Float64:
            return f_[r];
        case DType::Int64:
            return i_[r];
        case DType::Text:
            return s_[r];
        case DType::Timestamp:
            return Timestamp{i_[r]};
        case DType::Bool:
            return i_[r] != 0;
    }
    return std::monostate{};
}

void Column::push_null() {
    switch (type_) {
        case DType::Float64:
            // For the flagged types a placeholder (empty string or 0) still fills the value
            // vector, so storage and na_ keep the same length as size().
            f_.push_back(NaN);
            return;
        case DType::Text:
            s_.emplace_back();
            na_.push_back(1);
            return;
        case DType::Bool:
            throw std::invalid_argument("a bool column cannot hold null");
        default:
            i_.push_back(0);
            na_.push_back(1);
            return;
    }
}

void Column::push(const Value& v) {
    // Any null Value, a NaN double included, is routed to push_null, so pushing NaN into an Int64
    // column gives a flagged null and pushing a null into a Bool column throws.
    if (frame::is_null(v)) return push_null();
    auto mismatch = [&] {
        return std::invalid_argument(fmt::format("cannot store '{}' in a {} column", to_text(v), dtype_name(type_)));
    };
    switch (type_) {
        case DType::Float64:
            // Float64 accepts ints and bools converted to double, true becoming 1.0; text and
            // timestamps throw.
            if (auto d = std::get_if<double>(&v))
                f_.push_back(*d);
            else if (auto i = std::get_if<int64_t>(&v))
                f_.push_back(double(*i));
            else if (auto b = std::get_if<bool>(&v))
                f_.push_back(*b ? 1.0 : 0.0);
            else
                throw mismatch();
            return;
        // Int64 accepts a double only when it is whole, so 3.0 stores 3 while 2.5 throws.
        case DType::Int64:
            if (auto i = std::get_if<int64_t>(&v))
                i_.push_back(*i);
            else if (auto b = std::get_if<bool>(&v))
                i_.push_back(*b);
            else if (auto d = std::get_if<double>(&v); d && std::trunc(*d) == *d)
                i_.push_back(int64_t(*d));
            else
                throw mismatch();
            // The flag is pushed after the value, so a throw above leaves both vectors untouched.
            na_.push_back(0);
            return;
        case DType::Text:
            // Text accepts anything, storing non-strings as their to_text form, e.g. int 7 as '7'
            // and true as 'true'.
            if (auto s = std::get_if<std::string>(&v))
                s_.push_back(*s);
            else
                s_.push_back(to_text(v));
            na_.push_back(0);
            return;
        case DType::Timestamp:
            if (auto t = std::get_if<Timestamp>(&v))
                i_.push_back(t->us);
            else
                throw mismatch();
            na_.push_back(0);
            return;
        case DType::Bool:
            if (auto b = std::get_if<bool>(&v))
                i_.push_back(*b);
            else
                throw mismatch();
            return;
    }
}

// Reserves the vectors the type uses; Bool shares the last branch, which also reserves na_
// although Bool pushes never add flags.
void Column::reserve(size_t n) {
    if (type_ == DType::Float64)
        f_.reserve(n);
    else if (type_ == DType::Text)
        s_.reserve(n), na_.reserve(n);
    else
        i_.reserve(n), na_.reserve(n);
}

// Copies raw storage for the listed rows in the given order, so rows may repeat or be reordered;
// indexes are not range checked.
Column Column::take(const std::vector<size_t>& rows) const {
    Column c(type_);
    auto gather = [&](const auto& src, auto& dst) {
        dst.reserve(rows.size());
        for (size_t r : rows) dst.push_back(src[r]);
    };
    if (type_ == DType::Float64)
        gather(f_, c.f_);
    else if (type_ == DType::Text)
        gather(s_, c.s_);
    else
        gather(i_, c.i_);
    // Only the flagged types carry na_, and gathering it with the same rows keeps each null
    // aligned with its value.
    if (type_ != DType::Float64 && type_ != DType::Bool) gather(na_, c.na_);
    return c;
}

Column Column::cast(DType to) const {
    // Casting to the same type returns a plain copy.
    if (to == type_) return *this;
    Column c(to);
    c.reserve(size());
    // Other casts rebuild the column cell by cell through push, so push's rules decide what
    // converts: Float64 2.5 to Int64 throws, anything to Text becomes its to_text, and nulls stay
    // null except when casting to Bool, which throws.
    for (size_t r = 0; r < size(); ++r) {
        Value v = get(r);
        // Text to Float64 is the one case push cannot do, so the whole string must parse as a
        // number: '2.5' works, while ' 2.5' or '2.5kg' throws.
        if (to == DType::Float64 && std::holds_alternative<std::string>(v)) {
            const auto& s = std::get<std::string>(v);
            double d;
            auto res = std::from_chars(s.data(), s.data() + s.size(), d);
            if (res.ec != std::errc() || res.ptr != s.data() + s.size())
                throw std::invalid_argument("not a number: '" + s + "'");
            v = d;
        }
        c.push(v);
    }
    return c;
}

// Text and Timestamp cells read as NaN, so sums and resamples skip them instead of failing; bools
// give 0.0 or 1.0.
double Column::number(size_t r) const {
    if (is_null(r)) return NaN;
    switch (type_) {
        case DType::Float64:
            return f_[r];
        case DType::Int64:
        case DType::Bool:
            return double(i_[r]);
        default:
            return NaN;
    }
}

std::vector<double> Column::to_doubles() const {
    // For Float64 the storage is copied directly, nulls already being NaN.
    if (type_ == DType::Float64) return f_;
    std::vector<double> out(size());
    for (size_t r = 0; r < out.size(); ++r) out[r] = number(r);
    return out;
}

// ---------------------------------------------------------------- frames

void Frame::set_index(std::vector<int64_t> labels) {
    if (labels.size() != rows()) throw std::invalid_argument("row labels do not match the row count");
    index_ = std::move(labels);
}

// Renumbers the existing labels 0, 1, 2, ... without changing their count.
void Frame::reset_index() { std::iota(index_.begin(), index_.end(), 0); }

bool Frame::has(const std::string& name) const { return std::find(names_.begin(), names_.end(), name) != names_.end(); }

// Delegates to the const lookup and strips const, so one search serves both overloads; the column
// belongs to this non-const frame.
Column& Frame::col(const std::string& name) { return const_cast<Column&>(static_cast<const Frame&>(*this).col(name)); }

const Column& Frame::col(const std::string& name) const {
    auto it = std::find(names_.begin(), names_.end(), name);
    // Lookup is linear over names_; a missing name throws out_of_range instead of returning a
    // default.
    if (it == names_.end()) throw std::out_of_range("frame has no column '" + name + "'");
    return cols_[size_t(it - names_.begin())];
}

Frame& Frame::set(const std::string& name, Column c) {
    // The first column fixes the row count and labels rows 0..n-1; later columns must match that
    // count.
    if (cols_.empty()) {
        index_.resize(c.size());
        reset_index();
    } else if (c.size() != rows()) {
        throw std::invalid_argument(fmt::format("column '{}' has {} rows, the frame {}", name, c.size(), rows()));
    }
    auto it = std::find(names_.begin(), names_.end(), name);
    // Replacing a column keeps its position; a new name is appended at the end.
    if (it != names_.end()) {
        cols_[size_t(it - names_.begin())] = std::move(c);
    } else {
        names_.push_back(name);
        cols_.push_back(std::move(c));
    }
    return *this;
}

Frame& Frame::set_constant(const std::string& name, const Value& v) { return set(name, Column::constant(v, rows())); }

// Each requested name is looked up through col, so an unknown name throws; the result takes the
// listed order and keeps the original row labels.
Frame Frame::select(const std::vector<std::string>& names) const {
    Frame out;
    for (const auto& n : names) {
        out.names_.push_back(n);
        out.cols_.push_back(col(n));
    }
    out.index_ = index_;
    return out;
}

// Names in the argument that the frame lacks are ignored, and the kept columns stay in the frame's
// order.
Frame Frame::drop(const std::vector<std::string>& names) const {
    std::vector<std::string> keep;
    for (const auto& n : names_)
        if (std::find(names.begin(), names.end(), n) == names.end()) keep.push_back(n);
    return select(keep);
}

// Only names change; names absent from mapping stay as they are, and columns and labels are copied
// unchanged.
Frame Frame::rename(const std::map<std::string, std::string>& mapping) const {
    Frame out = *this;
    for (auto& n : out.names_)
        if (auto it = mapping.find(n); it != mapping.end()) n = it->second;
    return out;
}

// Row labels follow their rows, so a filtered or sorted frame keeps the labels of the rows it came
// from.
Frame Frame::take(const std::vector<size_t>& rows) const {
    Frame out;
    out.names_ = names_;
    for (const auto& c : cols_) out.cols_.push_back(c.take(rows));
    out.index_.reserve(rows.size());
    for (size_t r : rows) out.index_.push_back(index_[r]);
    return out;
}

Frame Frame::filter(const Mask& keep) const {
    if (keep.size() != rows()) throw std::invalid_argument("mask length does not match the row count");
    std::vector<size_t> rows;
    for (size_t r = 0; r < keep.size(); ++r)
        if (keep[r]) rows.push_back(r);
    return take(rows);
}

Frame Frame::head(size_t n) const {
    // An n larger than the row count returns every row.
    std::vector<size_t> rows(std::min(n, this->rows()));
    std::iota(rows.begin(), rows.end(), 0);
    return take(rows);
}

Frame Frame::tail(size_t n) const {
    size_t k = std::min(n, rows());
    std::vector<size_t> rows(k);
    // Counts up from rows() - k: with 10 rows and n = 3 this takes rows 7, 8 and 9.
    std::iota(rows.begin(), rows.end(), this->rows() - k);
    return take(rows);
}

// Three-way comparison of two cells of one column; nulls sort after values and equal each other.
static int compare_cells(const Column& c, size_t a, size_t b) {
    bool na = c.is_null(a), nb = c.is_null(b);
    if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
    // Int64, Timestamp and Bool all compare their i_ values, so timestamps order by time and false
    // comes before true.
    switch (c.type()) {
        case DType::Float64:
            return c.f()[a] < c.f()[b] ? -1 : (c.f()[b] < c.f()[a] ? 1 : 0);
        case DType::Text:
            return c.s()[a].compare(c.s()[b]) < 0 ? -1 : (c.s()[a] == c.s()[b] ? 0 : 1);
        default:
            return c.i()[a] < c.i()[b] ? -1 : (c.i()[b] < c.i()[a] ? 1 : 0);
    }
}

Frame Frame::sort_by(const std::vector<std::string>& keys, bool ascending) const {
    std::vector<const Column*> kc;
    for (const auto& k : keys) kc.push_back(&col(k));
    std::vector<size_t> order(rows());
    std::iota(order.begin(), order.end(), 0);
    // stable_sort keeps rows that tie on every key in their original order, and later keys only
    // break ties of earlier ones.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        for (const Column* c : kc) {
            int r = compare_cells(*c, a, b);
            if (r != 0) {
                bool nulls = c->is_null(a) || c->is_null(b);
                // A comparison involving a null ignores ascending, so nulls end last in both
                // directions: descending [3, null, 5] gives 5, 3, null.
                return nulls ? r < 0 : (ascending ? r < 0 : r > 0);
            }
        }
        return false;
    });
    return take(order);
}

Frame make_frame(std::vector<std::pair<std::string, Column>> columns) {
    Frame f;
    // Columns go in through set in order, so all must share the first one's length, and a repeated
    // name replaces the earlier column in place.
    for (auto& [name, c] : columns) f.set(name, std::move(c));
    return f;
}

// The common type of two columns that meet in a concatenation or a merge.
static DType common_type(DType a, DType b) {
    // Int64 with Bool also becomes Float64; any mix of Text or Timestamp with another type falls
    // back to Text.
    if (a == b) return a;
    auto numeric = [](DType t) { return t == DType::Float64 || t == DType::Int64 || t == DType::Bool; };
    if (numeric(a) && numeric(b)) return DType::Float64;
    return DType::Text;
}

Frame concat(const std::vector<Frame>& frames) {
    std::vector<std::string> names;
    std::map<std::string, DType> types;
    // The first pass gathers column names in first-seen order and widens each name's type over
    // every frame that has it.
    for (const auto& f : frames)
        for (size_t k = 0; k < f.cols(); ++k) {
            const auto& n = f.names()[k];
            auto it = types.find(n);
            if (it == types.end()) {
                names.push_back(n);
                types[n] = f.col(k).type();
            } else {
                it->second = common_type(it->second, f.col(k).type());
            }
        }
    Frame out;
    std::vector<int64_t> labels;
    for (const auto& n : names) {
        Column c(types[n]);
        for (const auto& f : frames) {
            // Frames with no columns contribute neither rows nor labels.
            if (f.cols() == 0) continue;
            if (!f.has(n)) {
                // A frame lacking the column contributes one null per row, which throws if the
                // column's type is Bool.
                for (size_t r = 0; r < f.rows(); ++r) c.push_null();
                continue;
            }
            // Cells pass through get and push, so values convert to the widened type: Int64 into
            // Float64 becomes a double, and a Timestamp into Text becomes its str form.
            const Column& src = f.col(n);
            if (src.type() == c.type() && c.type() != DType::Text) {
                for (size_t r = 0; r < src.size(); ++r) c.push(src.get(r));
            } else {
                for (size_t r = 0; r < src.size(); ++r) c.push(src.get(r));
            }
        }
        out.set(n, std::move(c));
    }
    for (const auto& f : frames)
        if (f.cols() > 0) labels.insert(labels.end(), f.index().begin(), f.index().end());
    // With no column names at all the result stays an empty frame.
    if (!names.empty()) out.set_index(std::move(labels));
    return out;
}

// The key text of a number: whole values within the Int64 range as that integer, so that Int64 1
// and Float64 1.0 meet and 0.0 and -0.0 are one value; any other double by its bits.
static void append_number_key(std::string& key, double d) {
    if (d == 0) d = 0;  // -0.0 becomes 0.0
    // The bounds stay just inside the int64 range of about ±9.22e18 so the cast cannot overflow;
    // infinities fail them and take the bit form.
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
        key += std::to_string(static_cast<int64_t>(d));
        return;
    }
    // The 0x03 marker keeps a raw bit pattern from matching the digits of an integer key.
    key += '\x03';
    key.append(reinterpret_cast<const char*>(&d), sizeof d);
}

// A hashable key of one row over some columns; nulls are distinct from every value and numbers
// compare by value whatever their column type.
static std::string row_key(const std::vector<const Column*>& cols, size_t r) {
    std::string key;
    for (const Column* c : cols) {
        // Per column the key holds a marker, 0x01 for null or 0x02 for a value, then the value
        // text and a 0x00 terminator, so a null never equals an empty string and ('ab', 'c')
        // differs from ('a', 'bc').
        if (c->is_null(r)) {
            key += '\x01';
        } else {
            key += '\x02';
            // Float64 cells go through append_number_key while Int64 cells print as their integer
            // via to_text, so Int64 1 and Float64 1.0 produce the same '1'.
            if (c->type() == DType::Float64)
                append_number_key(key, c->f()[r]);
            else
                key += to_text(c->get(r));
        }
        key += '\x00';
    }
    return key;
}

static std::vector<const Column*> columns_of(const Frame& f, const std::vector<std::string>& names) {
    std::vector<const Column*> out;
    for (const auto& n : names) out.push_back(&f.col(n));
    return out;
}

// Returns the first row of each distinct key combination in row order; emplace leaves an existing
// key in place, so later duplicates are dropped.
std::vector<size_t> distinct_rows(const Frame& f, const std::vector<std::string>& keys) {
    auto kc = columns_of(f, keys);
    std::unordered_map<std::string, size_t> seen;
    std::vector<size_t> out;
    for (size_t r = 0; r < f.rows(); ++r)
        if (seen.emplace(row_key(kc, r), r).second) out.push_back(r);
    return out;
}

// Groups are numbered in order of first appearance; firsts records each group's first row, and
// sums holds one running total per value column and group.
Frame group_sum(const Frame& f, const std::vector<std::string>& keys, const std::vector<std::string>& values) {
    auto kc = columns_of(f, keys);
    auto vc = columns_of(f, values);
    std::unordered_map<std::string, size_t> group_of;
    std::vector<size_t> firsts;
    std::vector<std::vector<double>> sums(values.size());
    for (size_t r = 0; r < f.rows(); ++r) {
        auto [it, fresh] = group_of.emplace(row_key(kc, r), firsts.size());
        if (fresh) {
            firsts.push_back(r);
            // A new group starts at 0.0 in every sum vector, so a group whose values are all null
            // or text sums to 0.0.
            for (auto& s : sums) s.push_back(0.0);
        }
        for (size_t v = 0; v < vc.size(); ++v) {
            double x = vc[v]->number(r);
            // Nulls, and text or timestamp cells that number turns into NaN, add nothing.
            if (!std::isnan(x)) sums[v][it->second] += x;
        }
    }
    // Key cells come from each group's first row; the result is then sorted by the keys, nulls
    // last, and relabelled 0..n-1.
    Frame out = f.select(keys).take(firsts);
    for (size_t v = 0; v < values.size(); ++v) out.set(values[v], Column::floats(sums[v]));
    out = out.sort_by(keys);
    out.reset_index();
    return out;
}

// ---------------------------------------------------------------- fills

void forward_fill(std::vector<double>& v) {
    // Carries the last non-NaN value forward; leading NaNs have nothing before them and stay NaN:
    // [NaN, 1, NaN, 3] becomes [NaN, 1, 1, 3].
    double prev = NaN;
    for (double& x : v) {
        if (std::isnan(x))
            x = prev;
        else
            prev = x;
    }
}

void backward_fill(std::vector<double>& v) {
    double next = NaN;
    // Walks from the end; i-- > 0 visits size-1 down to 0 and does nothing on an empty vector. [1,
    // NaN, 3, NaN] becomes [1, 3, 3, NaN].
    for (size_t i = v.size(); i-- > 0;) {
        if (std::isnan(v[i]))
            v[i] = next;
        else
            next = v[i];
    }
}

// ---------------------------------------------------------------- periods

Period parse_period(const std::string& code) {
    // Codes are matched exactly, so 'w-fri' or 'm' throw; 'A' is accepted as a second code for a
    // year.
    if (code == "W-Fri" || code == "W-FRI") return Period::Week;
    if (code == "M") return Period::Month;
    if (code == "Q") return Period::Quarter;
    if (code == "Y" || code == "A") return Period::Year;
    if (code == "D") return Period::Day;
    throw std::invalid_argument("unknown period code '" + code + "' (expected W-Fri, M, Q, Y or D)");
}

bool is_period_code(const std::string& code) {
    // Uses parse_period's exception as the answer, so the accepted codes are defined in one place.
    try {
        parse_period(code);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// year_month_day_last yields the last day of the month, leap years included: month 2 of 2024 gives
// the 29th.
static Date month_end(int y, unsigned m) {
    return Date{int32_t(chr::sys_days{chr::year_month_day_last{chr::year{y}, chr::month_day_last{chr::month{m}}}}
                            .time_since_epoch()
                            .count())};
}

Date period_end(Date d, const std::string& code) {
    switch (parse_period(code)) {
        case Period::Day:
            return d;
        case Period::Week:
            // Moves forward to the Friday on or after d: a Saturday (weekday 5) adds (4 - 5 + 7) %
            // 7 = 6 days, a Friday adds 0.
            return d.add_days((4 - int(d.weekday()) + 7) % 7);  // Friday is weekday 4
        case Period::Month:
            return month_end(d.year(), d.month());
        case Period::Quarter:
            return month_end(d.year(), d.quarter() * 3);
        case Period::Year:
            // Year leaves the switch and takes 31 December below.
            break;
    }
    return month_end(d.year(), 12);
}

// Expects label to already be a period end. Day and week steps are fixed; the others step one day
// into the next period and take its end, so 31 January with 'M' gives 1 February and then 28 or 29
// February.
Date next_period_end(Date label, const std::string& code) {
    switch (parse_period(code)) {
        case Period::Day:
            return label.add_days(1);
        case Period::Week:
            return label.add_days(7);
        default:
            return period_end(label.add_days(1), code);
    }
}

// The first element is the period end on or after start's date, and every element keeps start's
// time of day; n = 0 gives an empty vector.
std::vector<Timestamp> period_range(Timestamp start, size_t n, const std::string& code) {
    std::vector<Timestamp> out;
    int64_t tod = start.time_of_day();
    Date d = period_end(start.date(), code);
    for (size_t k = 0; k < n; ++k, d = next_period_end(d, code))
        out.push_back(Timestamp{Timestamp::from_date(d).us + tod});
    return out;
}

Frame resample(const Frame& f, const std::string& date_col, const std::string& code,
               const std::vector<std::pair<std::string, Agg>>& values) {
    // Labels each row by the end of its period, builds one bin per period from the earliest to the
    // latest label, periods with no rows included, and aggregates each value column into its bins.
    const Column& dc = f.col(date_col);
    std::vector<Date> labels(f.rows());
    std::optional<Date> lo, hi;
    for (size_t r = 0; r < f.rows(); ++r) {
        // Rows with a null date get no label and are skipped in both passes.
        if (dc.is_null(r)) continue;
        // The date column is read through i_ as microseconds, so it must hold timestamps.
        labels[r] = period_end(Timestamp{dc.i()[r]}.date(), code);
        if (!lo || labels[r] < *lo) lo = labels[r];
        if (!hi || *hi < labels[r]) hi = labels[r];
    }
    std::vector<Date> bins;
    // Stepping with next_period_end from one period end yields each following end, so every label
    // found above is among the bins; with no dated rows there are no bins and the output has zero
    // rows.
    if (lo)
        for (Date d = *lo; d <= *hi; d = next_period_end(d, code)) bins.push_back(d);
    std::unordered_map<int32_t, size_t> bin_of;
    for (size_t b = 0; b < bins.size(); ++b) bin_of[bins[b].days] = b;

    Frame out;
    std::vector<Timestamp> ts;
    for (Date d : bins) ts.push_back(Timestamp::from_date(d));
    out.set(date_col, Column::timestamps(ts));
    for (const auto& [name, agg] : values) {
        const Column& vc = f.col(name);
        // Empty bins report 0 for Sum and NaN for Mean, First and Last.
        std::vector<double> acc(bins.size(), agg == Agg::Sum ? 0.0 : NaN);
        std::vector<size_t> count(bins.size(), 0);
        for (size_t r = 0; r < f.rows(); ++r) {
            if (dc.is_null(r)) continue;
            double x = vc.number(r);
            // Null or non-numeric values are skipped and not counted.
            if (std::isnan(x)) continue;
            // operator[] cannot insert here, since every label is a bin.
            size_t b = bin_of[labels[r].days];
            switch (agg) {
                case Agg::Sum:
                    acc[b] += x;
                    break;
                case Agg::Mean:
                    // Mean sums here and divides by the count afterwards: values 2 and 4 in one
                    // bin give 6 / 2 = 3.
                    acc[b] = count[b] ? acc[b] + x : x;
                    break;
                case Agg::First:
                    // First and Last follow row order, not date order, within each bin.
                    if (!count[b]) acc[b] = x;
                    break;
                case Agg::Last:
                    acc[b] = x;
                    break;
            }
            ++count[b];
        }
        if (agg == Agg::Mean)
            for (size_t b = 0; b < bins.size(); ++b)
                if (count[b]) acc[b] /= double(count[b]);
        out.set(name, Column::floats(std::move(acc)));
    }
    return out;
}

// ---------------------------------------------------------------- merges

static void push_from(Column& dst, const Column& src, std::optional<size_t> row) {
    // An absent row, the unmatched side of a join, becomes a null cell.
    if (row)
        dst.push(src.get(*row));
    else
        dst.push_null();
}

Frame merge(const Frame& left, const Frame& right, const std::vector<std::string>& on, How how) {
    // Rows match by row_key, so keys compare by value across Int64 and Float64, and rows whose
    // keys are both null match each other.
    auto lk = columns_of(left, on), rk = columns_of(right, on);
    std::unordered_map<std::string, std::vector<size_t>> right_rows;
    // Right rows are grouped by key in their original order, so each left row pairs with all its
    // matches in right-frame order.
    for (size_t r = 0; r < right.rows(); ++r) right_rows[row_key(rk, r)].push_back(r);

    std::vector<std::pair<std::optional<size_t>, std::optional<size_t>>> pairs;
    std::vector<bool> right_used(right.rows(), false);
    for (size_t l = 0; l < left.rows(); ++l) {
        auto it = right_rows.find(row_key(lk, l));
        if (it == right_rows.end()) {
            // Unmatched left rows are kept for every join but Inner.
            if (how != How::Inner) pairs.push_back({l, std::nullopt});
            continue;
        }
        for (size_t r : it->second) {
            pairs.push_back({l, r});
            right_used[r] = true;
        }
    }
    // Only Outer adds the right rows no left row matched, after all the left-driven pairs.
    if (how == How::Outer)
        for (size_t r = 0; r < right.rows(); ++r)
            if (!right_used[r]) pairs.push_back({std::nullopt, r});

    auto is_key = [&](const std::string& n) { return std::find(on.begin(), on.end(), n) != on.end(); };
    Frame out;
    for (size_t k = 0; k < on.size(); ++k) {
        // Key columns take the common type of both sides and read from the left row when there is
        // one, otherwise from the right.
        Column c(common_type(lk[k]->type(), rk[k]->type()));
        for (auto& [l, r] : pairs) {
            if (l)
                c.push(lk[k]->get(*l));
            else
                c.push(rk[k]->get(*r));
        }
        out.set(on[k], std::move(c));
    }
    auto add_side = [&](const Frame& side, const Frame& other, bool is_left) {
        for (const auto& n : side.names()) {
            if (is_key(n)) continue;
            // A non-key name present on both sides gets _x on the left copy and _y on the right;
            // names found on one side only keep their name.
            std::string name = other.has(n) ? n + (is_left ? "_x" : "_y") : n;
            Column c(side.col(n).type());
            for (auto& pr : pairs) push_from(c, side.col(n), is_left ? pr.first : pr.second);
            out.set(name, std::move(c));
        }
    };
    add_side(left, right, true);
    add_side(right, left, false);
    // Keep the left frame's column order: keys where the left had them.
    std::vector<std::string> order;
    // Final order: the left frame's columns as they were, keys included, followed by the
    // right-only columns and the _y copies.
    for (const auto& n : left.names()) order.push_back(is_key(n) || !right.has(n) ? n : n + "_x");
    for (const auto& n : out.names())
        if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
    out = out.select(order);
    // Outer results are sorted by the keys, nulls last, so unmatched right rows move into key
    // order; other joins keep left-row order.
    if (how == How::Outer) out = out.sort_by(on);
    out.reset_index();
    return out;
}

Frame cross_join(const Frame& left, const Frame& right) {
    std::vector<size_t> lrows, rrows;
    // Pairs every left row with every right row, left-major: 2 left rows and 3 right rows give 6
    // rows ordered l0r0, l0r1, l0r2, l1r0, l1r1, l1r2.
    for (size_t l = 0; l < left.rows(); ++l)
        for (size_t r = 0; r < right.rows(); ++r) lrows.push_back(l), rrows.push_back(r);
    Frame out = left.take(lrows);
    Frame rt = right.take(rrows);
    // Right columns whose names the output already has get _y; left columns keep their names.
    for (const auto& n : rt.names()) out.set(out.has(n) ? n + "_y" : n, rt.col(n));
    out.reset_index();
    return out;
}

}  // namespace frame
