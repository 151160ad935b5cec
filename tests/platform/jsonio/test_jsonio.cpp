/*
 * Tests the jsonio library. It covers parsing, with member order, duplicate keys and special
 * numbers, and parse errors that name the source and position without quoting document content. It
 * also covers file errors that name the path, the indented written form and its number formatting,
 * and round trips. Document is shown keeping the digits of integers beyond 64 bits. The rest
 * covers truthiness, lookups whose errors name the key path, and conversions to integer, text and
 * double that name the given context. Tests call jsonio through the parse and error_of helpers.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "jsonio/jsonio.hpp"

namespace {

using jsonio::Json;

// Parses under the source name doc.json, which every parse error message has to quote.
Json parse(const std::string& text) { return jsonio::parse_text(text, "doc.json"); }

// Returns the message of a jsonio::Error, or "<no error>" if none is thrown, so tests can match
// text. Other exception types propagate.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const jsonio::Error& e) {
        return e.what();
    }
    return "<no error>";
}

// The name uses gtest's random seed and the test's name. The folder is emptied first, then
// recreated.
std::filesystem::path scratch_dir() {
    auto dir = std::filesystem::temp_directory_path() /
               ("jsonio_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(JsonParse, KeepsOrderAndLastValueOfDuplicateAtFirstPlace) {
    // The repeated key z keeps its first position but takes the last value, 4.
    const Json doc = parse(R"({"z": 1, "a": {"y": 2, "b": 3}, "z": 4, "m": [1, 2]})");
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(doc["z"], 4);
    // Nested objects keep their written order too: y before b.
    EXPECT_EQ(doc["a"].begin().key(), "y");
}

TEST(JsonParse, NumbersKeepTheirKind) {
    const Json doc = parse(R"([1, -7, 18446744073709551615, 1.0, 2e3, NaN, Infinity, -Infinity, 1e400,
                              "NaN", {"Infinity": -Infinity}, 12345678901234567890123])");
    EXPECT_TRUE(doc[0].is_number_integer());
    EXPECT_EQ(doc[1].get<std::int64_t>(), -7);
    // The largest unsigned 64-bit value stays an integer instead of becoming a double.
    EXPECT_EQ(doc[2].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_TRUE(doc[3].is_number_float());
    EXPECT_TRUE(doc[4].is_number_float());
    // NaN, Infinity and -Infinity are accepted as bare words, outside standard JSON.
    EXPECT_TRUE(std::isnan(doc[5].get<double>()));
    EXPECT_EQ(doc[6].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(doc[7].get<double>(), -std::numeric_limits<double>::infinity());
    // A number too large for a double reads as infinity rather than failing.
    EXPECT_EQ(doc[8].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(doc[9], "NaN");  // a text stays a text
    EXPECT_EQ(doc[10]["Infinity"].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(doc[11].get<double>(), 12345678901234567890123.0);  // beyond 64 bits: a double
    // A lone special number as the whole document.
    EXPECT_TRUE(std::isnan(parse(" NaN ").get<double>()));
}

TEST(JsonParse, ErrorsNameTheSourceAndPosition) {
    struct Case {
        std::string text;
        std::string expected;  // part of the message
    };
    const std::vector<Case> cases = {
        {"{\"a\": 1,\n  \"b\": }", "line 2, column 8"},
        {"\xEF\xBB\xBF{}", "line 1, column 1: byte-order mark"},
        {"{\"a\": 1} x", "line 1, column 10"},
        {"{\"a\": \"x\ty\"}", "line 1, column 9"},
        {"{\"DB_PASSWORD\": \"s3cret\u0001\"}", "line 1, column 24"},
        {"[nan]", "line 1, column 3"},
        {"[-NaN]", "line 1"},
        {"[NaN1]", "line 1"},
        {"[1,\n 99999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "9999999999999999999999999999999999999999999999999999999999999999]",
         "line 2, column 2: integer too large"},
        {"", "line 1, column 1"},
    };
    for (const auto& c : cases) {
        const std::string message = error_of([&] { parse(c.text); });
        // Every message starts from the source name and the words "invalid JSON".
        EXPECT_NE(message.find("doc.json: invalid JSON"), std::string::npos) << c.text << " -> " << message;
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.text << " -> " << message;
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;  // no document content
    }
}

TEST(JsonFile, MissingFileNamesThePath) {
    const auto path = (scratch_dir() / "absent.json").string();
    // Reading a missing file must name that path in the error.
    EXPECT_NE(error_of([&] { jsonio::read_file(path); }).find(path), std::string::npos);
}

TEST(JsonFile, WriteFailureNamesThePath) {
    const auto bad = (scratch_dir() / "no-such-folder" / "doc.json").string();
    // Writing into a folder that does not exist fails, and the error names the full path.
    EXPECT_NE(error_of([&] { jsonio::write_file_atomic(bad, "{}"); }).find(bad), std::string::npos);
}

TEST(JsonDump, WrittenForm) {
    const Json doc = parse(
        R"({"b": [1, {}, [], {"x": null, "y": true}], "\u00e9t\u00e9": "a/b\"\\\n\r\t\b\f\u007f\u0001\ud83d\ude00", "n": -3, "e": {}})");
    const std::string expected =
        "{\n"
        "  \"b\": [\n"
        "    1,\n"
        "    {},\n"
        "    [],\n"
        "    {\n"
        "      \"x\": null,\n"
        "      \"y\": true\n"
        "    }\n"
        "  ],\n"
        "  \"\\u00e9t\\u00e9\": \"a/b\\\"\\\\\\n\\r\\t\\b\\f\\u007f\\u0001\\ud83d\\ude00\",\n"
        "  \"n\": -3,\n"
        "  \"e\": {}\n"
        "}";
    EXPECT_EQ(jsonio::dump(doc), expected);
    EXPECT_EQ(jsonio::dump(Json::array()), "[]");
    EXPECT_EQ(jsonio::dump(Json("plain")), "\"plain\"");
}

TEST(JsonDump, Numbers) {
    // Doubles are written in their shortest round-tripping digits, and whole values keep a
    // trailing ".0". Exponent form starts at 1e16 and below 0.0001, with a sign and at least two
    // exponent digits. Specials print as NaN, Infinity and -Infinity.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1.0"},
        {0.25, "0.25"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1.5e-07, "1.5e-07"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345680000.0, "1.2345678901234568e+20"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {-0.0, "-0.0"},
        {-2.5e300, "-2.5e+300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(jsonio::dump(Json(value)), text) << text;
    // Integers stay integers at both 64-bit extremes.
    EXPECT_EQ(jsonio::dump(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(jsonio::dump(Json(18446744073709551615ULL)), "18446744073709551615");
}

TEST(JsonDump, ReadingTheWrittenFormGivesTheSameDocument) {
    const Json doc = parse(
        R"({"k": [0.1, 1e-7, 3, -0.0, 1e300, "\u65e5\u672c", {"z": {"y": []}}], "dup": 1, "f": false, "dup": 2})");
    // Dumping and parsing again must give an equal document and identical text. The duplicate dup
    // has already collapsed to its last value.
    const Json again = parse(jsonio::dump(doc));
    EXPECT_EQ(again, doc);
    EXPECT_EQ(jsonio::dump(again), jsonio::dump(doc));
    // NaN does not compare equal, so check it apart.
    EXPECT_TRUE(std::isnan(parse(jsonio::dump(parse("[NaN]")))[0].get<double>()));
}

TEST(JsonDocument, WholeNumbersBeyond64BitsKeepTheirDigits) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"12345678901234567890123", "12345678901234567890123"},
        {"[-98765432109876543210987654321, 18446744073709551616, 18446744073709551615, -9223372036854775809]",
         "[\n  -98765432109876543210987654321,\n  18446744073709551616,\n  18446744073709551615,\n"
         "  -9223372036854775809\n]"},
        {R"({"a/b": {"c~d": [1, 12345678901234567890123]}, "f": 1e22})",
         "{\n  \"a/b\": {\n    \"c~d\": [\n      1,\n      12345678901234567890123\n    ]\n  },\n  \"f\": 1e+22\n}"},
        // A repeated member: the value read last decides, whatever the kind of the earlier one.
        {R"({"x": 12345678901234567890123, "y": [Infinity, 22222222222222222222222], "x": 1.5})",
         "{\n  \"x\": 1.5,\n  \"y\": [\n    Infinity,\n    22222222222222222222222\n  ]\n}"},
        {R"({"x": {"deep": 12345678901234567890123}, "x": {"deep": 7}})", "{\n  \"x\": {\n    \"deep\": 7\n  }\n}"},
        {R"({"x": 1.5, "x": 12345678901234567890123})", "{\n  \"x\": 12345678901234567890123\n}"},
    };
    for (const auto& c : cases) {
        const jsonio::Document doc = jsonio::parse_document(c.text, "doc.json");
        EXPECT_EQ(jsonio::dump(doc), c.written) << c.text;
        EXPECT_EQ(doc.root, parse(c.text)) << c.text;  // readers see the same values as before
    }
}

TEST(JsonDocument, ChangedValueIsWrittenAsItNowIs) {
    jsonio::Document doc =
        jsonio::parse_document(R"({"big": 12345678901234567890123, "other": 98765432109876543210})", "doc.json");
    // Only the changed member loses its kept digits, and the untouched big integer is still
    // written in full.
    doc.root["big"] = 2.5;
    EXPECT_EQ(jsonio::dump(doc), "{\n  \"big\": 2.5,\n  \"other\": 98765432109876543210\n}");
    // Without the kept digits the double form is all that is left.
    EXPECT_EQ(jsonio::dump(doc.root), "{\n  \"big\": 2.5,\n  \"other\": 9.876543210987654e+19\n}");
}

// The byte 0xFF cannot occur in UTF-8, so dump throws rather than writing it.
TEST(JsonDump, RejectsTextThatIsNotUtf8) { EXPECT_THROW(jsonio::dump(Json(std::string("a\xFF"))), jsonio::Error); }

TEST(JsonTruth, Table) {
    // False are false, null, zero of any kind and sign, the empty string, [] and {}. Everything
    // else is true, including the strings "false" and "0", NaN, [0] and the largest unsigned
    // value.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"false", false},    {"null", false},      {"0", false},
        {"0.0", false},      {"-0.0", false},      {"\"\"", false},
        {"[]", false},       {"{}", false},        {"true", true},
        {"\"false\"", true}, {"\"0\"", true},      {"1", true},
        {"-1", true},        {"0.5", true},        {"NaN", true},
        {"[0]", true},       {"{\"a\": 0}", true}, {"18446744073709551615", true},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(jsonio::truthy(parse(text)), expected) << text;
}

TEST(JsonLookup, KeyErrorsNameTheKeyAndItsPath) {
    const Json doc = parse(R"({"TransactionsTable": {"columns": []}, "List": [1]})");
    // Keys are quoted and joined with " > " from the root down to the missing one.
    EXPECT_EQ(error_of([&] {
                  jsonio::at_path(doc, {"TransactionsTable", "name"});
              }),
              "missing configuration key 'TransactionsTable' > 'name'");
    EXPECT_EQ(error_of([&] { jsonio::at(doc, "EndDate"); }), "missing configuration key 'EndDate'");
    EXPECT_THROW(jsonio::at_path(doc, {"Absent", "x"}), jsonio::KeyError);
    // Asking an array for a named key is also a lookup error, and it names the array's key.
    EXPECT_NE(error_of([&] { jsonio::at_path(doc, {"List", "x"}); }).find("'List'"), std::string::npos);
    EXPECT_EQ(jsonio::at_path(doc, {"TransactionsTable", "columns"}), Json::array());

    // The fallback is used only when the key is absent. A present key of another type, such as the
    // List array, is returned as it is.
    EXPECT_EQ(jsonio::get_or(doc, "PriceCovariate", Json::object()), Json::object());
    EXPECT_EQ(jsonio::get_or(doc, "List", Json::object()), parse("[1]"));
}

TEST(JsonLookup, IntegerConversion) {
    // Doubles truncate toward zero, so 3.7 gives 3 and -3.7 gives -3. Booleans give 1 and 0.
    // Strings may carry padding spaces and one sign.
    const std::vector<std::pair<std::string, std::int64_t>> good = {
        {"52", 52},   {"-3", -3},       {"3.7", 3},    {"-3.7", -3},   {"true", 1},
        {"false", 0}, {"\" 12 \"", 12}, {"\"+7\"", 7}, {"\"-7\"", -7}, {"9223372036854775807", INT64_MAX},
    };
    for (const auto& [text, expected] : good) EXPECT_EQ(jsonio::as_int(parse(text), "'W'"), expected) << text;
    // Rejected: fractional and empty strings, a doubled sign, trailing letters, null, arrays,
    // non-finite values, and doubles beyond the signed 64-bit range, starting at 2^63. Each error
    // names the context label passed in.
    for (const std::string text :
         {"\"3.5\"", "\"\"", "\"+-3\"", "\"12a\"", "null", "[]", "NaN", "Infinity", "1e300", "9223372036854775808"}) {
        const std::string message =
            error_of([&] { jsonio::as_int(parse(text), "'PriceCovariate' > 'RelativeWindow'"); });
        EXPECT_NE(message.find("'PriceCovariate' > 'RelativeWindow'"), std::string::npos) << text << " -> " << message;
    }
}

TEST(JsonLookup, TextAndDoubleConversion) {
    EXPECT_EQ(jsonio::as_string(parse("\"log\""), "'Transform'"), "log");
    EXPECT_NE(error_of([&] { jsonio::as_string(parse("5"), "'Transform'"); }).find("'Transform'"), std::string::npos);
    // as_double accepts numbers, numeric strings with padding, booleans and the string "nan". It
    // rejects "--1" and null.
    EXPECT_EQ(jsonio::as_double(parse("5"), "x"), 5.0);
    EXPECT_EQ(jsonio::as_double(parse("\" -2.5 \""), "x"), -2.5);
    EXPECT_EQ(jsonio::as_double(parse("true"), "x"), 1.0);
    EXPECT_TRUE(std::isnan(jsonio::as_double(parse("\"nan\""), "x")));
    EXPECT_THROW(jsonio::as_double(parse("\"--1\""), "x"), jsonio::Error);
    EXPECT_THROW(jsonio::as_double(parse("null"), "x"), jsonio::Error);
    // An error for a value of the wrong type must not repeat that value in its message.
    EXPECT_EQ(error_of([&] { jsonio::as_string(parse("12345"), "'DB_PASSWORD'"); }).find("12345"), std::string::npos);
}

}  // namespace
