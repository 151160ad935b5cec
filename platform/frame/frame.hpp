// Columnar frames: named, ordered, typed columns with row labels, and the table operations the
// forecasting code needs (selection, sorting, grouping, period aggregation, merges, CSV).
// Knows nothing about databases or configuration; SQL transfer lives in the SQL toolkit.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace frame {

constexpr int64_t US_PER_SECOND = 1000000LL;
constexpr int64_t US_PER_DAY = 86400LL * US_PER_SECOND;
inline const double NaN = std::numeric_limits<double>::quiet_NaN();

// A calendar date without time of day, counted in days since 1970-01-01.
struct Date {
    int32_t days = 0;

    static Date ymd(int year, unsigned month, unsigned day);
    static Date parse(const std::string& text);  // "%Y-%m-%d"; throws std::invalid_argument
    static Date today();                         // current local date
    int year() const;
    unsigned month() const;
    unsigned day() const;
    unsigned weekday() const;  // 0 = Monday ... 6 = Sunday
    unsigned quarter() const { return (month() - 1) / 3 + 1; }
    unsigned iso_week() const;  // ISO 8601 week number 1..53
    std::string str() const;    // "%Y-%m-%d"
    Date add_days(int n) const { return Date{days + n}; }
    Date add_years(int n) const;  // Feb 29 clamps to Feb 28
    auto operator<=>(const Date&) const = default;
};

// A naive local date-time at microsecond resolution.
struct Timestamp {
    int64_t us = 0;

    static Timestamp from_date(Date d) { return Timestamp{int64_t(d.days) * US_PER_DAY}; }
    static Timestamp ymd(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, double second = 0);
    // "%Y-%m-%d", "%Y-%m-%d %H:%M:%S[.ffffff]" or with 'T'; throws std::invalid_argument
    static Timestamp parse(const std::string& text);
    static Timestamp now();  // current local time
    Date date() const;
    int64_t time_of_day() const;  // microseconds since midnight
    Timestamp add_days(double days) const;
    std::string str() const;  // "%Y-%m-%d %H:%M:%S" with ".ffffff" when not whole seconds
    auto operator<=>(const Timestamp&) const = default;
};

enum class DType { Float64, Int64, Text, Timestamp, Bool };
const char* dtype_name(DType t);

// A single cell; monostate is null.
using Value = std::variant<std::monostate, double, int64_t, std::string, Timestamp, bool>;
bool is_null(const Value& v);
std::string to_text(const Value& v);  // "" for null

// One typed column. Float64 marks null with NaN; Int64, Text and Timestamp carry a null mask;
// Bool is never null.
class Column {
  public:
    explicit Column(DType type = DType::Float64) : type_(type) {}
    static Column floats(std::vector<double> v);
    static Column ints(std::vector<int64_t> v);
    static Column texts(std::vector<std::string> v);
    static Column timestamps(std::vector<Timestamp> v);
    static Column bools(std::vector<bool> v);
    static Column nulls(DType type, size_t n);
    static Column constant(const Value& v, size_t n);  // type follows the value; null gives Float64

    DType type() const { return type_; }
    size_t size() const;
    bool is_null(size_t row) const;
    Value get(size_t row) const;
    void push(const Value& v);  // converts numbers between Float64/Int64; throws on a type mismatch
    void push_null();
    void reserve(size_t n);
    Column take(const std::vector<size_t>& rows) const;
    Column cast(DType to) const;

    // Typed access; the vectors are the storage itself.
    std::vector<double>& f() { return f_; }
    const std::vector<double>& f() const { return f_; }
    std::vector<int64_t>& i() { return i_; }  // Int64 values, Timestamp microseconds, Bool 0/1
    const std::vector<int64_t>& i() const { return i_; }
    std::vector<std::string>& s() { return s_; }
    const std::vector<std::string>& s() const { return s_; }
    std::vector<uint8_t>& na() { return na_; }  // 1 = null (Int64, Text, Timestamp)
    const std::vector<uint8_t>& na() const { return na_; }

    double number(size_t row) const;  // numeric view; NaN for null or text
    Timestamp ts(size_t row) const { return Timestamp{i_[row]}; }
    const std::string& text(size_t row) const { return s_[row]; }
    std::vector<double> to_doubles() const;

  private:
    DType type_;
    std::vector<double> f_;
    std::vector<int64_t> i_;
    std::vector<std::string> s_;
    std::vector<uint8_t> na_;
};

using Mask = std::vector<bool>;

// A table of named columns of equal length with one row label per row.
class Frame {
  public:
    Frame() = default;

    size_t rows() const { return index_.size(); }
    size_t cols() const { return names_.size(); }
    bool empty() const { return rows() == 0 || cols() == 0; }
    const std::vector<std::string>& names() const { return names_; }
    const std::vector<int64_t>& index() const { return index_; }
    void set_index(std::vector<int64_t> labels);
    void reset_index();  // labels 0..n-1

    bool has(const std::string& name) const;
    Column& col(const std::string& name);  // throws std::out_of_range naming the column
    const Column& col(const std::string& name) const;
    Column& col(size_t pos) { return cols_[pos]; }
    const Column& col(size_t pos) const { return cols_[pos]; }
    Value at(size_t row, const std::string& name) const { return col(name).get(row); }

    // Replaces a column in place, or appends it last. The first column of an empty frame sets
    // the row count; later columns must match it.
    Frame& set(const std::string& name, Column c);
    Frame& set_constant(const std::string& name, const Value& v);

    Frame select(const std::vector<std::string>& names) const;  // throws on a missing column
    Frame drop(const std::vector<std::string>& names) const;    // missing names are ignored
    Frame rename(const std::map<std::string, std::string>& mapping) const;
    Frame filter(const Mask& keep) const;               // keeps labels
    Frame take(const std::vector<size_t>& rows) const;  // keeps labels
    Frame head(size_t n) const;
    Frame tail(size_t n) const;
    // Stable sort by the given columns; nulls last.
    Frame sort_by(const std::vector<std::string>& keys, bool ascending = true) const;

  private:
    std::vector<std::string> names_;
    std::vector<Column> cols_;
    std::vector<int64_t> index_;
};

// Builds a frame from columns given in order.
Frame make_frame(std::vector<std::pair<std::string, Column>> columns);

// Stacks frames; the result has the union of their columns (first-seen order), missing cells
// null, and keeps the row labels.
Frame concat(const std::vector<Frame>& frames);

// Distinct key combinations in first-appearance order (nulls equal each other); returns the
// first row of each.
std::vector<size_t> distinct_rows(const Frame& f, const std::vector<std::string>& keys);

// Sum of the value columns per distinct key combination, keys ascending; nulls skipped.
Frame group_sum(const Frame& f, const std::vector<std::string>& keys, const std::vector<std::string>& values);

// ---- fills ----
// NaN takes the nearest earlier value (forward) or the nearest later one (backward); a NaN with no
// such value stays NaN.
void forward_fill(std::vector<double>& v);
void backward_fill(std::vector<double>& v);

// ---- periods ----
// Period codes: "W-Fri"/"W-FRI" (Saturday..Friday, labelled by the Friday), "M", "Q", "Y"/"A"
// (labelled by the last day), "D". Labels are at 00:00.
enum class Period { Day, Week, Month, Quarter, Year };
Period parse_period(const std::string& code);  // throws std::invalid_argument naming the code
bool is_period_code(const std::string& code);
Date period_end(Date d, const std::string& code);           // the label of d's period
Date next_period_end(Date label, const std::string& code);  // the label after a label
// n labels starting at the period of start (start itself when it is a label), keeping its time.
std::vector<Timestamp> period_range(Timestamp start, size_t n, const std::string& code);

enum class Agg { Sum, Mean, First, Last };
// Aggregates value columns by the period of date_col. Every period from the first date's to the
// last date's is produced, ascending; an empty period sums to 0, has a null mean and null
// first/last; nulls are skipped. Rows with a null date are left out. Output: date_col then the
// value columns, as Float64.
Frame resample(const Frame& f, const std::string& date_col, const std::string& code,
               const std::vector<std::pair<std::string, Agg>>& values);

// ---- merges ----
enum class How { Inner, Left, Outer };
// Joins on equal keys (nulls match nulls). Inner and left keep the left row order; outer sorts by
// the keys. Duplicated keys give every pairing. Non-key columns present on both sides get the
// suffixes "_x" and "_y".
Frame merge(const Frame& left, const Frame& right, const std::vector<std::string>& on, How how);
// Every left row with every right row, left-major; left's columns then right's.
Frame cross_join(const Frame& left, const Frame& right);

// ---- CSV ----
// Content that read_csv cannot take as CSV: no header row, an unterminated quoted field, a row with
// more fields than the header (or fewer, where not allowed), a repeated column name. A file that
// cannot be opened or read raises a plain std::runtime_error instead.
struct CsvFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct CsvOptions {
    bool short_rows = false;  // a row with fewer fields than the header reads its missing cells as null
    // When set: a line of blanks alone is skipped, and each skipped line and each short row read is
    // told to it by its line number and what was done.
    std::function<void(size_t line, const std::string& what)> tolerate = nullptr;
};
// Reads every column as text; an empty field is null; the header row is required. Errors name
// the file and the line.
Frame read_csv(const std::string& path, const CsvOptions& options = {});
// Writes header and rows (null as empty) and replaces the file atomically.
void write_csv(const Frame& f, const std::string& path);

}  // namespace frame
