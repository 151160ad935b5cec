/*
 * Reads JSON text into the library's value tree while also accepting NaN, Infinity, decimals
 * beyond a double and whole numbers beyond 64 bits, and writes trees back as pure ASCII, one item
 * per line with two-space indentation. Reading runs blank_special_numbers first, which pads each
 * such number to a "0" of the same length and records it by its place among all numbers. A parse
 * callback then uses PointerTracker to put the recorded values back and to store wide integers'
 * digits by JSON pointer in Document::wide_integers. dump(Document) hands that map to Writer,
 * which writes the stored digits where the value is unchanged. The lookup and conversion helpers
 * raise Error or KeyError naming the key path and the value's type, never the value.
 */
#include "jsonio/jsonio.hpp"

#include "fsio/fsio.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace jsonio {
namespace {

// ---------------------------------------------------------------- reading

// A number written in a form the JSON library does not take (NaN, Infinity, -Infinity, or a decimal
// beyond the range of a double), or a whole number beyond 64 bits: its place among the document's
// numbers, its value and, for a whole number, its digits.
struct SpecialNumber {
    // Position among all number tokens in document order, counted the same way the parse callback
    // counts number values.
    std::size_t ordinal;
    double value;
    // Digits of a whole number beyond 64 bits; empty for NaN, the infinities and out-of-range
    // decimals.
    std::string digits;
};

struct Scan {
    // Same length as the input, so line and column positions do not move.
    std::string text;  // the text with special numbers blanked out to "0" plus blanks
    std::vector<SpecialNumber> specials;
};

bool is_separator(char c) {
    // Characters that end a bare token; the quote stops a token right before a string.
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"' || c == ' ' || c == '\t' ||
           c == '\n' || c == '\r';
}

// True when `token` follows the JSON number grammar.
bool is_json_number(std::string_view token) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
        return i > start;
    };
    if (i < token.size() && token[i] == '-') ++i;
    // A leading zero stands alone: "012" stops after the 0 and then fails the final end check.
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (!digits()) return false;
    }
    // Only a token consumed to its end counts, so "1.", "-" and "1e" are rejected.
    return i == token.size();
}

// True when the whole number `token` has an exact 64-bit form, signed or unsigned.
bool fits_64_bits(std::string_view token) {
    const char* end = token.data() + token.size();
    std::int64_t as_signed = 0;
    std::uint64_t as_unsigned = 0;
    // Signed is tried first, then unsigned, so 18446744073709551615 fits but 18446744073709551616
    // does not.
    const auto s = std::from_chars(token.data(), end, as_signed);
    if (s.ec == std::errc() && s.ptr == end) return true;
    const auto u = std::from_chars(token.data(), end, as_unsigned);
    return u.ec == std::errc() && u.ptr == end;
}

// "~" and "/" inside a member name, escaped for a JSON pointer.
std::string pointer_token(std::string_view key) {
    // Example: "a/b~c" becomes "a~1b~0c".
    std::string out;
    for (const char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// Follows the parser's events to know the JSON pointer of the value being read.
class PointerTracker {
  public:
    void on(Json::parse_event_t event, const Json& parsed) {
        using Event = Json::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                // A container that is itself an array element advances its parent's count before
                // its own level is pushed.
                element_begins();
                levels_.push_back({event == Event::array_start, 0, {}});
                break;
            case Event::key:
                // Each object level holds only its newest key; the next key event overwrites it.
                levels_.back().key = pointer_token(parsed.get_ref<const std::string&>());
                break;
            case Event::value:
                element_begins();
                break;
            case Event::object_end:
            case Event::array_end:
                levels_.pop_back();
                break;
        }
    }
    std::string pointer() const {
        std::string out;
        // elements counts the elements begun so far, so the current one is elements - 1. Example:
        // the third item of member "x" gives "/x/2".
        for (const auto& level : levels_) out += "/" + (level.array ? std::to_string(level.elements - 1) : level.key);
        return out;
    }

  private:
    struct Level {
        bool array;
        std::size_t elements;
        std::string key;
    };
    void element_begins() {
        if (!levels_.empty() && levels_.back().array) ++levels_.back().elements;
    }
    std::vector<Level> levels_;
};

// Drops the entries at `pointer` and below it: a repeated member replaces the whole earlier value.
void forget_below(std::map<std::string, std::string>& kept, const std::string& pointer) {
    // The map is ordered, so every entry starting with pointer follows lower_bound. The check
    // below keeps "/ab" while dropping "/a" and "/a/0".
    for (auto it = kept.lower_bound(pointer); it != kept.end() && it->first.rfind(pointer, 0) == 0;) {
        if (it->first.size() == pointer.size() || it->first[pointer.size()] == '/') {
            it = kept.erase(it);
        } else {
            ++it;
        }
    }
}

[[noreturn]] void fail_at(const std::string& source, std::size_t line, std::size_t column, std::string_view what) {
    throw Error(fmt::format("{}: invalid JSON: parse error at line {}, column {}: {}", source, line, column, what));
}

// Walks the text outside strings, token by token, and replaces the numbers the JSON library cannot
// read by a plain 0 of the same length, remembering their values. Everything else is left for the
// library to judge, so its error positions stay those of the original text.
Scan blank_special_numbers(const std::string& text, const std::string& source) {
    Scan scan{text, {}};
    std::string& out = scan.text;
    std::size_t numbers = 0, line = 1, line_start = 0, i = 0;
    // line and line_start serve only to place the "integer too large" error.
    while (i < out.size()) {
        const char c = out[i];
        if (c == '\n') {
            ++line;
            line_start = ++i;
        } else if (c == '"') {
            // Skips a string, stepping over each escaped character so that \" does not end it. An
            // unterminated string runs to the end of the text and is left for the library to
            // report.
            for (++i; i < out.size() && out[i] != '"'; ++i) {
                if (out[i] == '\\') ++i;
            }
            ++i;
        } else if (is_separator(c)) {
            ++i;
        } else {
            const std::size_t start = i;
            while (i < out.size() && !is_separator(out[i])) ++i;
            const std::string_view token(out.data() + start, i - start);
            const bool numeric = token == "NaN" || token == "Infinity" || token == "-Infinity" || is_json_number(token);
            if (!numeric) continue;  // a literal or garbage: the library decides
            double value = std::numeric_limits<double>::quiet_NaN();
            std::string digits;
            if (token == "Infinity") {
                value = std::numeric_limits<double>::infinity();
            } else if (token == "-Infinity") {
                value = -std::numeric_limits<double>::infinity();
            } else if (token != "NaN") {
                // strtod gives plus or minus infinity for magnitudes beyond a double.
                value = std::strtod(std::string(token).c_str(), nullptr);
                const bool whole = token.find_first_of(".eE") == std::string_view::npos;
                // A whole number too long even for a double has no usable value, so it is rejected
                // here with its position.
                if (whole && std::isinf(value)) {
                    fail_at(source, line, start - line_start + 1, fmt::format("integer too large: '{}'", token));
                }
                // A wide whole number keeps a finite double plus its digits. A decimal that
                // overflowed falls through as an infinity. Any other number is counted and left
                // for the library.
                if (whole && !fits_64_bits(token)) {
                    digits = token;
                } else if (!std::isinf(value)) {
                    ++numbers;
                    continue;
                }
            }
            // Special and ordinary numbers share one count, matching the callback's ordinal.
            scan.specials.push_back({numbers++, value, std::move(digits)});
            // Example: "1e400", five characters, becomes "0" followed by four blanks.
            out.replace(start, token.size(), "0" + std::string(token.size() - 1, ' '));
        }
    }
    return scan;
}

// "[json.exception.parse_error.101] parse error at ...; last read: '...'" -> "parse error at ...".
// The text read is left out, since the document may hold passwords.
std::string library_message(const std::exception& e) {
    std::string_view text = e.what();
    if (!text.empty() && text.front() == '[') {
        const auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    if (const auto read = text.find("; last read:"); read != std::string_view::npos) text = text.substr(0, read);
    return std::string(text);
}

// ---------------------------------------------------------------- writing

void append_escaped(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t cp = byte;
        std::size_t length = 1;
        if (byte >= 0x80) {
            // The lead byte gives the sequence length. A continuation byte (0x80..0xBF) in lead
            // position gives 0 and fails, as does a sequence cut off by the end of the text.
            length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
            if (length == 0 || i + length > text.size()) throw Error("text is not valid UTF-8");
            // 0x7F >> length keeps the lead byte's payload bits: 5 for two bytes, 4 for three, 3
            // for four.
            cp = byte & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) throw Error("text is not valid UTF-8");
                cp = (cp << 6) | (next & 0x3F);
            }
        }
        i += length;
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                // Only printable ASCII is written as it is, so the output never holds bytes above
                // 0x7E.
                if (cp >= 0x20 && cp <= 0x7E) {
                    out += static_cast<char>(cp);
                } else if (cp > 0xFFFF) {
                    const char32_t v = cp - 0x10000;
                    out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
                } else {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
                }
        }
    }
    out += '"';
}

// Shortest text that reads back to the same double, always with a point or an exponent: fixed
// notation for decimal exponents -4..15, else d.ddde+XX (1.0, 0.25, 1e-05, 1e+16).
void append_double(std::string& out, double value) {
    if (std::isnan(value)) {
        // Bare NaN and Infinity are not standard JSON, but parse_document reads them back.
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
        return;
    }
    char buffer[64];
    // Scientific to_chars gives the shortest digits that round-trip, plus the decimal exponent.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, result.ptr - buffer);  // "-d.ddde+XX"
    const auto e_pos = sci.find('e');
    const bool negative = sci.front() == '-';
    std::string digits;
    for (const char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
        if (c != '.') digits += c;
    }
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    if (negative) out += '-';
    // Example: 0.00001 stays scientific as 1e-05. 0.25 is "2.5e-01", digits 25, exponent -1,
    // giving "0." followed by 25.
    if (exponent < -4 || exponent >= 16) {
        out += digits.front();
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
    } else if (exponent < 0) {
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        // whole is the number of digits before the point. 1500 is digits 15 with exponent 3, so
        // whole is 4 and the text is "1500.0"; 1234.5 gives "1234.5".
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits + std::string(whole - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, whole) + "." + digits.substr(whole);
        }
    }
}

// Writes a value in the written form; with `kept` set, a double that a kept whole number became is
// written with that number's digits.
class Writer {
  public:
    // An empty map counts as none, so no pointer is built while writing.
    explicit Writer(const std::map<std::string, std::string>* kept) : kept_(kept && !kept->empty() ? kept : nullptr) {}

    void value(const Json& value, int depth) {
        switch (value.type()) {
            case Json::value_t::object:
            case Json::value_t::array:
                container(value, depth);
                return;
            case Json::value_t::string:
                append_escaped(out_, value.get_ref<const std::string&>());
                return;
            case Json::value_t::boolean:
                out_ += value.get<bool>() ? "true" : "false";
                return;
            case Json::value_t::number_integer:
                out_ += std::to_string(value.get<std::int64_t>());
                return;
            case Json::value_t::number_unsigned:
                out_ += std::to_string(value.get<std::uint64_t>());
                return;
            case Json::value_t::number_float:
                number(value.get<double>());
                return;
            case Json::value_t::null:
                out_ += "null";
                return;
            default:
                throw Error(fmt::format("cannot write a JSON value of type {}", value.type_name()));
        }
    }
    // Callable only on an rvalue, so the writer is not used after its buffer has been moved out.
    std::string text() && { return std::move(out_); }

  private:
    // An object or a list, one item per line; items() gives a list element's index as its key.
    void container(const Json& value, int depth) {
        const bool object = value.is_object();
        out_ += object ? '{' : '[';
        // Empty containers stay on one line as {} or [].
        if (value.empty()) {
            out_ += object ? '}' : ']';
            return;
        }
        out_ += '\n';
        bool first = true;
        for (const auto& item : value.items()) {
            if (!first) out_ += ",\n";
            first = false;
            out_.append(static_cast<std::size_t>(2 * (depth + 1)), ' ');
            if (object) {
                append_escaped(out_, item.key());
                out_ += ": ";
            }
            const std::size_t outer = pointer_.size();
            // pointer_ follows the value's JSON pointer only when digits are kept; resizing
            // afterwards restores the parent's pointer after each item.
            if (kept_) pointer_.append("/").append(pointer_token(item.key()));
            this->value(item.value(), depth + 1);
            pointer_.resize(outer);
        }
        out_ += '\n';
        out_.append(static_cast<std::size_t>(2 * depth), ' ');
        out_ += object ? '}' : ']';
    }

    void number(double value) {
        if (kept_) {
            const auto found = kept_->find(pointer_);
            // The digits are written only while the double still equals what they read as, so a
            // value changed after reading is written as a double. Example: 18446744073709551616
            // reads as about 1.8446744073709552e19 and is written back with all its digits.
            if (found != kept_->end() && std::strtod(found->second.c_str(), nullptr) == value) {
                out_ += found->second;
                return;
            }
        }
        append_double(out_, value);
    }

    const std::map<std::string, std::string>* kept_;
    std::string pointer_;
    std::string out_;
};

// ---------------------------------------------------------------- lookups

std::string strip_blanks(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\n\r\f\v");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\n\r\f\v");
    return std::string(text.substr(begin, end - begin + 1));
}

// Reads a whole text as a number: surrounding blanks and one leading sign allowed.
template <class Number>
bool parse_number_text(std::string_view raw, Number& result) {
    std::string text = strip_blanks(raw);
    const std::size_t body = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // Rejects empty text, a sign alone and a second sign, as in "+-5".
    if (body >= text.size() || text[body] == '+' || text[body] == '-') return false;
    if (text[0] == '+') text.erase(0, 1);  // from_chars takes '-' only
    // The whole text must be consumed. For an integer target "2.5" stops at the point and fails,
    // and an out-of-range value fails through its error code.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    return ec == std::errc() && end == text.data() + text.size();
}

[[noreturn]] void conversion_error(const Json& value, std::string_view name, std::string_view kind) {
    // The value itself stays out of the text: it may be a credential.
    throw Error(fmt::format("configuration value {} cannot be read as {} (it is {})", name, kind, value.type_name()));
}

std::string key_path(std::string_view where, std::string_view key) {
    // Example: where 'a' and key b give 'a' > 'b'.
    return where.empty() ? fmt::format("'{}'", key) : fmt::format("{} > '{}'", where, key);
}

}  // namespace

Document parse_document(const std::string& text, const std::string& source_name) {
    // A UTF-8 byte-order mark is rejected with a position instead of being passed to the library.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) fail_at(source_name, 1, 1, "byte-order mark before the text");
    const Scan scan = blank_special_numbers(text, source_name);
    Document doc;
    try {
        // Without special numbers the plain parse needs no callback, and wide_integers stays
        // empty.
        if (scan.specials.empty()) {
            doc.root = Json::parse(scan.text);
            return doc;
        }
        std::size_t ordinal = 0, next = 0;
        PointerTracker where;
        // A key event first updates the tracker, then drops digits held for that member, since a
        // repeated member replaces the earlier value. Each number value advances the ordinal; the
        // one matching the next special gets its recorded value and, for a wide integer, has its
        // digits stored under its pointer.
        const auto restore = [&](int, Json::parse_event_t event, Json& parsed) {
            where.on(event, parsed);
            if (event == Json::parse_event_t::key) forget_below(doc.wide_integers, where.pointer());
            if (event == Json::parse_event_t::value && parsed.is_number()) {
                if (next < scan.specials.size() && scan.specials[next].ordinal == ordinal) {
                    const SpecialNumber& special = scan.specials[next++];
                    parsed = special.value;
                    if (!special.digits.empty()) doc.wide_integers[where.pointer()] = special.digits;
                }
                ++ordinal;
            }
            // Returning true keeps every value.
            return true;
        };
        doc.root = Json::parse(scan.text, restore);
        return doc;
    } catch (const Json::exception& e) {
        // library_message leaves the text read out of the error.
        throw Error(fmt::format("{}: invalid JSON: {}", source_name, library_message(e)));
    }
}

Json parse_text(const std::string& text, const std::string& source_name) {
    return parse_document(text, source_name).root;
}

Document read_document(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(fmt::format("cannot open '{}': {}", path, std::strerror(errno)));
    std::ostringstream content;
    content << in.rdbuf();
    // Only a hard stream failure is reported; reaching end of file is expected after reading
    // everything.
    if (in.bad()) throw Error(fmt::format("cannot read '{}'", path));
    return parse_document(content.str(), path);
}

Json read_file(const std::string& path) { return read_document(path).root; }

std::string dump(const Json& doc) {
    // No kept digits, so every float is written by append_double.
    Writer writer(nullptr);
    writer.value(doc, 0);
    return std::move(writer).text();
}

std::string dump(const Document& doc) {
    Writer writer(&doc.wide_integers);
    writer.value(doc.root, 0);
    return std::move(writer).text();
}

void write_file_atomic(const std::string& path, const std::string& text) {
    try {
        fsio::replace_file(path, text);
    } catch (const fsio::Error& e) {
        // Rewrapped so callers catch a single error type; the message keeps the path and the
        // failed step.
        throw Error(e.what());
    }
}

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;  // NaN is true
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        case Json::value_t::binary:
            return !value.get_binary().empty();
        default:
            return false;  // null, discarded
    }
}

const Json& at(const Json& obj, std::string_view key, std::string_view where) {
    if (!obj.is_object()) {
        // A non-object raises Error, while a missing key raises KeyError, so callers can tell a
        // wrong shape from an absent setting.
        throw Error(fmt::format("configuration value {} is not an object, cannot look up '{}'",
                                where.empty() ? "at the top level" : where, key));
    }
    const auto found = obj.find(key);
    if (found == obj.end()) throw KeyError(fmt::format("missing configuration key {}", key_path(where, key)));
    return *found;
}

const Json& at_path(const Json& root, std::initializer_list<std::string_view> keys) {
    const Json* current = &root;
    std::string where;
    for (const auto key : keys) {
        // where grows after each step, so an error names the keys already passed: for keys a, b
        // with b missing, the message names 'a' > 'b'.
        current = &at(*current, key, where);
        where = key_path(where, key);
    }
    return *current;
}

Json get_or(const Json& obj, std::string_view key, const Json& fallback) {
    // Returns a copy; unlike at, the message carries no path.
    if (!obj.is_object()) throw Error(fmt::format("configuration value is not an object, cannot look up '{}'", key));
    const auto found = obj.find(key);
    return found == obj.end() ? fallback : *found;
}

std::string as_string(const Json& value, std::string_view name) {
    // No conversion here: a number is an error.
    if (!value.is_string()) conversion_error(value, name, "text");
    return value.get<std::string>();
}

std::int64_t as_int(const Json& value, std::string_view name) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // An unsigned value above the largest int64 falls through to the error.
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(v);
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
        const double cut = std::trunc(value.get<double>());
        // NaN and the infinities fail both comparisons; 2^63 itself is out of range.
        if (cut >= -9223372036854775808.0 && cut < 9223372036854775808.0) return static_cast<std::int64_t>(cut);
    } else if (value.is_string()) {
        std::int64_t result = 0;
        // The text must hold a whole number, so "2.5" fails.
        if (parse_number_text(value.get_ref<const std::string&>(), result)) return result;
    }
    conversion_error(value, name, "an integer");
}

double as_double(const Json& value, std::string_view name) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    // Integer values are converted to double, which can round above 2^53.
    if (value.is_number()) return value.get<double>();
    double result = 0;
    // Surrounding blanks and a leading '+' are accepted, as parse_number_text allows.
    if (value.is_string() && parse_number_text(value.get_ref<const std::string&>(), result)) return result;
    conversion_error(value, name, "a number");
}

static std::optional<std::string> non_finite_at(const Json& v, const std::string& path) {
    // Reports the first non-finite float in depth-first order as a pointer, with "/" for the root
    // itself; array items use their index as name.
    if (v.is_number_float() && !std::isfinite(v.get<double>())) return path.empty() ? "/" : path;
    if (v.is_structured())
        for (const auto& [name, item] : v.items())
            if (auto found = non_finite_at(item, path + "/" + name)) return found;
    return std::nullopt;
}

std::optional<std::string> first_non_finite(const Json& value) { return non_finite_at(value, ""); }

}  // namespace jsonio
