// JSON documents of the system: strict reading (member order kept, NaN/Infinity accepted), the one
// written form used for rewriting the configuration, atomic file replacement, typed lookups and the
// truthiness rule. It knows nothing about what the documents mean and touches no database.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jsonio {

// Objects keep their members in document order; a repeated member keeps its first place.
using Json = nlohmann::ordered_json;

// A document that cannot be read, parsed or written, or a value of the wrong kind.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A required member that is missing; the text names the member and where it was looked for.
struct KeyError : Error {
    using Error::Error;
};

// Parses `text`; `source_name` (usually the file path) heads every error text, which also gives the
// line and column of the fault. Whole numbers beyond 64 bits become doubles.
Json parse_text(const std::string& text, const std::string& source_name);

// Reads and parses a whole file; a missing or unreadable file is an Error naming the path.
Json read_file(const std::string& path);

// A document read for rewriting. `root` holds whole numbers beyond 64 bits as doubles, as
// parse_text does; `wide_integers` keeps their digits, keyed by the JSON pointer of the value
// ("/a/0/b", "" for the root), so that writing the document gives them back unchanged.
struct Document {
    Json root;
    std::map<std::string, std::string> wide_integers;
};

Document parse_document(const std::string& text, const std::string& source_name);
Document read_document(const std::string& path);

// The written form: 2-blank indent, one member or element per line, ASCII only, no final newline.
std::string dump(const Json& doc);
// The same form; a value that is still the double read from a kept whole number is written with
// that number's digits.
std::string dump(const Document& doc);

// Replaces the file at `path` with `text` as a whole: a temporary file in the same folder is written,
// flushed to disk and renamed over the target.
void write_file_atomic(const std::string& path, const std::string& text);

// false, null, 0, 0.0, "", [] and {} are false; everything else (NaN and the text "false" too) is true.
bool truthy(const Json& value);

// Member `key` of the object `obj`, or a KeyError "missing configuration key <where> > '<key>'".
// `where` is the quoted path of `obj` as it should appear in the message ("'Section' > 'key'"),
// empty for the top level.
const Json& at(const Json& obj, std::string_view key, std::string_view where = {});

// Walks `keys` down from `root`; a missing member is a KeyError naming the whole path up to it.
const Json& at_path(const Json& root, std::initializer_list<std::string_view> keys);

// Member `key` when `obj` has it, else `fallback`.
Json get_or(const Json& obj, std::string_view key, const Json& fallback);

// The JSON-pointer-like path ("/a/0/b", "/" for the root) of the first number that is not
// finite, if any; such a number has no JSON form.
std::optional<std::string> first_non_finite(const Json& value);

// Conversions; `name` identifies the value in the error text (for example "'PriceCovariate' >
// 'RelativeWindow'").
std::string as_string(const Json& value, std::string_view name);
// Integer conversion: integers unchanged, floats cut toward zero, true/false as 1/0, text holding a
// whole number (optional sign, surrounding blanks). Anything else, NaN and infinities are errors.
std::int64_t as_int(const Json& value, std::string_view name);
// Numbers and true/false as a double, and text holding a decimal number, "nan" or "inf".
double as_double(const Json& value, std::string_view name);

}  // namespace jsonio
