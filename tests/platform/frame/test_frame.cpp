/*
 * Tests the frame library's calendar types, period arithmetic, resampling, frame operations,
 * merges and CSV reading and writing. Each test builds small frames with make_frame from Column
 * factories, runs one library call, and checks the result by column values, null flags, names,
 * types or the exception type thrown. Timestamps come from the ts shorthand. The CSV tests write
 * into gtest's temporary directory, and the second one removes its per-process folder when it
 * ends.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "frame/frame.hpp"

using namespace frame;

// Shorthand that keeps timestamp literals short in the case tables; it adds nothing to
// Timestamp::parse.
static Timestamp ts(const char* s) { return Timestamp::parse(s); }

TEST(Dates, CalendarFieldsAndParsing) {
    Date d = Date::parse("2024-12-30");
    EXPECT_EQ(d.year(), 2024);
    EXPECT_EQ(d.weekday(), 0u);   // Monday
    EXPECT_EQ(d.iso_week(), 1u);  // ISO week 1 of 2025, paired by callers with the calendar year
    // 2021-01-03 is a Sunday that still belongs to the last ISO week of 2020, a year with 53 ISO
    // weeks.
    EXPECT_EQ(Date::parse("2021-01-03").iso_week(), 53u);
    // Going back one year from a leap day lands on the last day of February, not in March.
    EXPECT_EQ(Date::parse("2024-02-29").add_years(-1).str(), "2023-02-28");
    // A month of 13 and slash separators are both rejected with invalid_argument rather than
    // normalised.
    EXPECT_THROW(Date::parse("2024-13-01"), std::invalid_argument);
    EXPECT_THROW(Date::parse("2024/01/01"), std::invalid_argument);
    Timestamp t = ts("2024-01-05 06:30:00.25");
    // Fractional seconds print padded to six digits, so .25 comes back as .250000.
    EXPECT_EQ(t.str(), "2024-01-05 06:30:00.250000");
    // Fractional days are allowed: 1.5 days is 36 hours, so 01-05 06:30 becomes 01-03 18:30.
    EXPECT_EQ(t.add_days(-1.5).str(), "2024-01-03 18:30:00.250000");
    // An hour before the start of 1970 must still map to its own day, 1969-12-31, and not to the
    // day after.
    EXPECT_EQ(ts("1969-12-31 23:00:00").date().str(), "1969-12-31");
}

TEST(Periods, LabelsOfEachCode) {
    struct Case {
        const char* date;
        const char* code;
        const char* label;
    };
    // 2024-01-05 is a Friday, so it is its own W-Fri label, and the Saturday 01-06 moves to the
    // next Friday. The weekly code matches in either case. M gives the month's last day (February
    // 2024 has 29), Q the quarter's last day, and Y and A both the year's last day.
    const Case cases[] = {
        {"2024-01-05", "W-Fri", "2024-01-05"}, {"2024-01-06", "W-FRI", "2024-01-12"},
        {"2024-01-04", "W-Fri", "2024-01-05"}, {"2024-02-10", "M", "2024-02-29"},
        {"2024-05-01", "Q", "2024-06-30"},     {"2024-12-31", "Q", "2024-12-31"},
        {"2023-03-03", "Y", "2023-12-31"},     {"2023-03-03", "A", "2023-12-31"},
        {"2023-03-03", "D", "2023-03-03"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(period_end(Date::parse(c.date), c.code).str(), c.label) << c.date << " " << c.code;
    // A weekly code anchored on any day other than Friday throws invalid_argument here.
    EXPECT_THROW(period_end(Date::parse("2024-01-01"), "W-MON"), std::invalid_argument);
}

TEST(Periods, RangeKeepsTimeOfDayAndStartsOnAnchor) {
    // The range starts at the period holding the first timestamp and steps one period at a time,
    // keeping 10:00 on each element: 01-05, 01-12, 01-19.
    auto r = period_range(ts("2024-01-05 10:00:00"), 3, "W-Fri");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].str(), "2024-01-05 10:00:00");
    EXPECT_EQ(r[2].str(), "2024-01-19 10:00:00");
    // Monthly steps land on month ends, so 01-31 is followed by 02-29 rather than a date in March.
    auto m = period_range(ts("2024-01-31"), 2, "M");
    EXPECT_EQ(m[1].date().str(), "2024-02-29");
}

TEST(Resample, EveryPeriodWithSumMeanFirstLast) {
    Frame f = make_frame(
        {{"ds", Column::timestamps({ts("2024-01-01 09:00:00"), ts("2024-01-02"), ts("2024-01-20"), ts("2024-01-03")})},
         {"y", Column::floats({1, 2, 5, NaN})}});
    // Every week from the first label to the last gets a row, including empty weeks. The labels
    // are 01-05, 01-12, 01-19 and 01-26, so row 3 is the week holding 01-20.
    Frame w = resample(f, "ds", "W-Fri", {{"y", Agg::Sum}});
    EXPECT_EQ(w.col("ds").ts(3).str(), "2024-01-26 00:00:00");  // a Saturday opens the next week
    // Writes the raw microsecond count into the timestamp column's integer storage. Moving the
    // third stamp to Friday 01-19 shrinks the range to three weeks.
    f.col("ds").i()[2] = ts("2024-01-19").us;
    w = resample(f, "ds", "W-Fri", {{"y", Agg::Sum}});
    ASSERT_EQ(w.rows(), 3u);
    EXPECT_EQ(w.col("ds").ts(1).str(), "2024-01-12 00:00:00");
    // Sum: 1+2 plus the skipped NaN gives 3, the empty week 01-12 gives 0, and 01-19 gives 5.
    EXPECT_EQ(w.col("y").f(), (std::vector<double>{3, 0, 5}));
    Frame m = resample(f, "ds", "W-Fri", {{"y", Agg::Mean}});
    // The null is left out of both the count and the total, so the mean is (1+2)/2 = 1.5.
    EXPECT_DOUBLE_EQ(m.col("y").f()[0], 1.5);
    // An empty week's mean is NaN, whereas its sum is 0.
    EXPECT_TRUE(std::isnan(m.col("y").f()[1]));
    Frame fl = resample(f, "ds", "W-Fri", {{"y", Agg::Last}});
    EXPECT_EQ(fl.col("y").f()[0], 2);  // the null on 01-03 is skipped
    // An input with no rows still yields the aggregated column, with zero rows.
    Frame none = resample(f.head(0), "ds", "M", {{"y", Agg::Sum}});
    EXPECT_EQ(none.rows(), 0u);
    EXPECT_TRUE(none.has("y"));
}

TEST(Frames, SelectSortFilterConcat) {
    Frame f = make_frame({{"k", Column::texts({"b", "a", "b"})}, {"v", Column::floats({1, 2, 3})}});
    // Selecting an unknown column throws out_of_range.
    EXPECT_THROW(f.select({"missing"}), std::out_of_range);
    Frame s = f.sort_by({"k"});
    EXPECT_EQ(s.col("v").f(), (std::vector<double>{2, 1, 3}));  // stable among equal keys
    // index() keeps each row's original position, so the sort exposes the permutation 1, 0, 2.
    EXPECT_EQ(s.index(), (std::vector<int64_t>{1, 0, 2}));
    Frame g = make_frame({{"v", Column::ints({7})}, {"w", Column::texts({"x"})}});
    // The result's columns are the union of the inputs' columns in first-seen order, and cells
    // missing from a frame become nulls. v is Int64 in g and Float64 in f, and comes out as
    // Float64.
    Frame c = concat({f, g});
    EXPECT_EQ(c.names(), (std::vector<std::string>{"k", "v", "w"}));
    EXPECT_EQ(c.rows(), 4u);
    EXPECT_TRUE(c.col("k").is_null(3));
    EXPECT_TRUE(c.col("w").is_null(0));
    EXPECT_EQ(c.col("v").type(), DType::Float64);
    // Groups come out in key order, not in order of first appearance: a gets 2 and b gets 1+3 = 4.
    Frame sums = group_sum(f, {"k"}, {"v"});
    EXPECT_EQ(sums.col("v").f(), (std::vector<double>{2, 4}));
}

TEST(Frames, MergesAndCrossJoin) {
    Frame l = make_frame({{"ds", Column::ints({1, 2, 4})}, {"a", Column::floats({10, 20, 40})}});
    Frame r = make_frame({{"ds", Column::ints({2, 3})}, {"b", Column::floats({200, 300})}});
    // Only ds = 2 appears on both sides.
    Frame inner = merge(l, r, {"ds"}, How::Inner);
    EXPECT_EQ(inner.rows(), 1u);
    Frame left = merge(l, r, {"ds"}, How::Left);
    EXPECT_EQ(left.rows(), 3u);
    // The left row with ds = 1 has no partner, so its b is null.
    EXPECT_TRUE(left.col("b").is_null(0));
    Frame outer = merge(l, r, {"ds"}, How::Outer);
    // An outer merge yields keys in sorted order, and the right-only key 3 has a null a.
    EXPECT_EQ(outer.col("ds").i(), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(outer.col("a").is_null(2));
    // Two rows by two rows gives four rows, with the left rows outermost. The right's clashing ds
    // column is renamed ds_y.
    Frame x = cross_join(l.head(2), r);
    ASSERT_EQ(x.rows(), 4u);
    EXPECT_EQ(x.names(), (std::vector<std::string>{"ds", "a", "ds_y", "b"}));
    EXPECT_EQ(x.col("a").f(), (std::vector<double>{10, 10, 20, 20}));
}

TEST(Frames, KeysCompareNumbersByValue) {
    struct Case {
        const char* what;
        Column left, right;
        bool match;
    };
    // Keys that are equal as numbers match across Int64 and Float64, and so do the two signed
    // zeros. 0.1+0.2 is not exactly 0.3 in binary. 2^53+1 has no exact double, so it must not be
    // rounded to 2^53 and matched. A null Int64 matches NaN.
    const std::vector<Case> cases = {
        {"Int64 1 and Float64 1.0", Column::ints({1}), Column::floats({1.0}), true},
        {"Float64 0.0 and -0.0", Column::floats({0.0}), Column::floats({-0.0}), true},
        {"Int64 0 and Float64 -0.0", Column::ints({0}), Column::floats({-0.0}), true},
        {"Int64 -3 and Float64 -3.0", Column::ints({-3}), Column::floats({-3.0}), true},
        {"Int64 1 and Float64 1.5", Column::ints({1}), Column::floats({1.5}), false},
        {"Float64 0.1 + 0.2 and 0.3", Column::floats({0.1 + 0.2}), Column::floats({0.3}), false},
        {"Int64 2^53 + 1 and Float64 2^53", Column::ints({9007199254740993}), Column::floats({9007199254740992.0}),
         false},
        {"null Int64 and NaN", Column::nulls(DType::Int64, 1), Column::floats({NaN}), true},
    };
    for (const auto& c : cases) {
        Frame l = make_frame({{"k", c.left}, {"a", Column::floats({1})}});
        Frame r = make_frame({{"k", c.right}, {"b", Column::floats({2})}});
        EXPECT_EQ(merge(l, r, {"k"}, How::Inner).rows(), c.match ? 1u : 0u) << c.what;
        // The distinct-row check runs only when both key columns share a type, so concat keeps
        // that type unchanged.
        if (c.left.type() != c.right.type()) continue;
        const Frame both = concat({l.select({"k"}), r.select({"k"})});
        EXPECT_EQ(distinct_rows(both, {"k"}).size(), c.match ? 1u : 2u) << c.what;  // and one group
    }
}

TEST(Csv, RoundTripAndErrorsNameTheFile) {
    std::string path = ::testing::TempDir() + "frame_test.csv";
    // The second cell holds a comma and quotes, so the writer has to quote it and double the inner
    // quotes. The all-null note column must read back as nulls.
    Frame f = make_frame({{"Customer", Column::texts({"C1", "a,\"b\""})}, {"note", Column::nulls(DType::Text, 2)}});
    write_csv(f, path);
    Frame back = read_csv(path);
    EXPECT_EQ(back.col("Customer").s(), f.col("Customer").s());
    EXPECT_TRUE(back.col("note").is_null(1));
    std::ofstream(path) << "a,b\n1\n";
    try {
        read_csv(path);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos);
    }
    // A file that does not exist also throws runtime_error.
    EXPECT_THROW(read_csv(path + ".missing"), std::runtime_error);
}

// What is not CSV is a format error, which a caller may treat as "no content"; a file that cannot be
// read is another error. Short rows read as nulls only where the caller allows them.
TEST(Csv, FormatErrorsAreToldApartFromReadErrorsAndShortRowsAreOptional) {
    // The process id keeps concurrent runs of the test binary from sharing the folder.
    const std::string dir = ::testing::TempDir() + "frame_csv_errors_" + std::to_string(::getpid());
    // A folder named like a CSV file gives a path that exists but cannot be read as a file, which
    // is the read-error case.
    std::filesystem::create_directories(dir + "/folder.csv");
    struct Case {
        std::string content;  // empty: the folder itself is read
        bool short_rows;
        std::string outcome;  // "format", "read" or the cells of column b, nulls as "-"
    } cases[] = {
        {"", false, "read"},
        {"a,b\n", false, ""},
        {"a,b\n1\n2,x\n", false, "format"},
        {"a,b\n1\n2,x\n", true, "-x"},
        {"a,b\n1,2,3\n", true, "format"},
        {"a,b\n\"1,2\n", true, "format"},
        {"\n", true, "format"},
        {"a,a\n1,2\n", true, "format"},
    };
    // A header alone gives zero rows and an empty outcome. A short row fails unless short_rows is
    // set; with it, the missing b reads as null, giving "-x". An overlong row, an unclosed quote,
    // a blank header line and a repeated column name are format errors even when short rows are
    // allowed.
    for (const auto& c : cases) {
        std::string path = dir + "/folder.csv";
        // Writes in binary mode so the newlines reach the file unchanged, and points path at the
        // new file. An empty content leaves path on the folder.
        if (!c.content.empty()) std::ofstream(path = dir + "/file.csv", std::ios::binary) << c.content;
        std::string outcome;
        try {
            const Frame f = read_csv(path, {.short_rows = c.short_rows});
            // Concatenates column b's cells, writing "-" for nulls, so the whole result compares
            // as one string.
            for (size_t r = 0; r < f.rows(); ++r) outcome += f.col("b").is_null(r) ? "-" : f.col("b").text(r);
        } catch (const CsvFormatError& e) {
            // This handler comes before the runtime_error one, which keeps the format and read
            // outcomes apart.
            outcome = "format";
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        } catch (const std::runtime_error& e) {
            outcome = "read";
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.content << " short_rows=" << c.short_rows;
    }
    // Removes the folder and the file written for the cases.
    std::filesystem::remove_all(dir);
}
