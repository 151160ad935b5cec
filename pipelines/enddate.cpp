/*
 * Computes the calendar day after a configuration's EndDate and writes it back to the file. The
 * digit and character readers share a position that they move through the text. next_day checks
 * the date and any trailing time of day, then adds one day with std::chrono. advance_end_date
 * reads the document, leaves it untouched when EndDate is falsy, and adds the path and key to any
 * parse error.
 */
#include "pipelines/enddate.hpp"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "fsio/fsio.hpp"
#include "jsonio/jsonio.hpp"

namespace pipelines::enddate {
namespace {

// Reads `min`..`max` digits at `pos` into `value`; false when fewer than `min` are there.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t min, std::size_t max, unsigned& value) {
    std::size_t count = 0;
    value = 0;
    // Reading stops after `max` digits even if more follow, so any extra digit fails at the next
    // separator check.
    while (count < max && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
        ++count;
    }
    return count >= min;
}

bool read_char(std::string_view text, std::size_t& pos, char expected) {
    if (pos >= text.size() || text[pos] != expected) return false;
    ++pos;
    return true;
}

// H:MM, H:MM:SS or H:MM:SS.ffffff from `pos` to the end of the text.
bool is_time_of_day(std::string_view text, std::size_t pos) {
    unsigned hour = 0, minute = 0, second = 0, fraction = 0;
    if (!read_digits(text, pos, 1, 2, hour) || hour > 23 || !read_char(text, pos, ':') ||
        !read_digits(text, pos, 2, 2, minute) || minute > 59)
        return false;
    if (read_char(text, pos, ':')) {
        if (!read_digits(text, pos, 2, 2, second) || second > 59) return false;
        // The fraction is optional, but a '.' with no digits after it rejects the text.
        if (read_char(text, pos, '.') && !read_digits(text, pos, 1, 6, fraction)) return false;
    }
    // Any trailing text, such as a zone suffix, rejects the time.
    return pos == text.size();
}

}  // namespace

std::string next_day(const std::string& end_date) {
    using namespace std::chrono;
    const std::string_view text = end_date;
    std::size_t pos = 0;
    unsigned y = 0, m = 0, d = 0;
    const bool date_part = read_digits(text, pos, 4, 4, y) && read_char(text, pos, '-') &&
                           read_digits(text, pos, 1, 2, m) && read_char(text, pos, '-') &&
                           read_digits(text, pos, 1, 2, d);
    // This is built even when parsing failed; the check below rejects it then, and ok() rejects
    // impossible dates such as 2023-02-29.
    const year_month_day day{year{static_cast<int>(y)}, month{m}, std::chrono::day{d}};
    const bool rest_fits =
        pos == text.size() || ((text[pos] == ' ' || text[pos] == 'T') && is_time_of_day(text, pos + 1));
    if (!date_part || !day.ok() || !rest_fits) {
        throw std::invalid_argument(
            fmt::format("'{}' is not a date in the form YYYY-MM-DD (optionally with a time of day)", end_date));
    }
    // The result drops any time of day and pads with zeros: "2023-12-31 10:00" gives "2024-01-01".
    const year_month_day next{sys_days{day} + days{1}};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                       static_cast<unsigned>(next.day()));
}

bool advance_end_date(const std::string& path) {
    jsonio::Document doc = jsonio::read_document(path);
    const jsonio::Json& end_date = jsonio::at(doc.root, "EndDate");
    // A false return means the file was not rewritten.
    if (!jsonio::truthy(end_date)) return false;
    std::string next;
    try {
        next = next_day(jsonio::as_string(end_date, "'EndDate'"));
    } catch (const std::exception& e) {
        throw jsonio::Error(fmt::format("{}: configuration key 'EndDate': {}", path, e.what()));
    }
    doc.root["EndDate"] = next;
    fsio::replace_file(path, jsonio::dump(doc));
    return true;
}

}  // namespace pipelines::enddate
