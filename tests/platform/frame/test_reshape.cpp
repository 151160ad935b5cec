// Reshaping helpers of the frame library: melt, pivot of a two-key sum, row shares, column means,
// zero filling and the zero-filled outer join.
#include <gtest/gtest.h>

#include "frame/reshape.hpp"

using namespace frame;

namespace {

// Midnight of the given day in January 2024, used as the pivot and join key.
Timestamp day(int d) { return Timestamp::ymd(2024, 1, d); }

TEST(Reshape, MeltRunsValueColumnsOuterAndRowsInner) {
    Frame f = make_frame({{"id", Column::texts({"a", "b"})},
                          {"x", Column::floats({1, 2})},
                          {"y", Column::ints({3, 4})},
                          {"dropped", Column::floats({9, 9})}});
    // Value columns run outer and rows inner: all x rows, then all y rows. The Int64 y values come
    // out as floats, and the index is renumbered 0 to 3. dropped is absent because it is named
    // neither as an id nor as a value column.
    Frame m = melt(f, {"id"}, {"x", "y"}, "var", "val");
    ASSERT_EQ(m.names(), (std::vector<std::string>{"id", "var", "val"}));
    EXPECT_EQ(m.col("id").s(), (std::vector<std::string>{"a", "b", "a", "b"}));
    EXPECT_EQ(m.col("var").s(), (std::vector<std::string>{"x", "x", "y", "y"}));
    EXPECT_EQ(m.col("val").f(), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(m.index(), (std::vector<int64_t>{0, 1, 2, 3}));
}

TEST(Reshape, PivotSumFillsMissingPairsWithZeroAndKeepsColumnOrder) {
    Frame f = make_frame({{"k", Column::timestamps({day(12), day(5), day(12), day(5)})},
                          {"c", Column::texts({"b", "a", "b", "c"})},
                          {"v", Column::floats({1, 2, 3, NaN})}});
    // Rows are sorted by key, so 01-05 comes before 01-12, and columns follow the given order c,
    // b, a. b sums 1+3 = 4 on 01-12, and pairs with no rows get 0.
    Frame p = pivot_sum(f, "k", "c", "v", {"c", "b", "a"});
    ASSERT_EQ(p.names(), (std::vector<std::string>{"k", "c", "b", "a"}));
    ASSERT_EQ(p.rows(), 2u);
    EXPECT_EQ(p.col("k").ts(0), day(5));
    EXPECT_EQ(p.col("a").f(), (std::vector<double>{2, 0}));
    EXPECT_EQ(p.col("b").f(), (std::vector<double>{0, 4}));
    EXPECT_EQ(p.col("c").f(), (std::vector<double>{0, 0}));  // the null value adds nothing

    // An empty input still yields the key column and every expected category column.
    Frame none = pivot_sum(f.head(0), "k", "c", "v", {"a", "b"});
    EXPECT_EQ(none.names(), (std::vector<std::string>{"k", "a", "b"}));
    EXPECT_EQ(none.rows(), 0u);

    EXPECT_THROW(pivot_sum(f, "k", "c", "v", {"a", "b"}), std::invalid_argument);  // "c" is not expected
}

TEST(Reshape, RowSharesTurnZeroTotalsIntoZeros) {
    Frame f = make_frame(
        {{"label", Column::texts({"w1", "w2"})}, {"a", Column::floats({1, 0})}, {"b", Column::floats({3, 0})}});
    // Each cell is divided by its row's total over the listed columns, giving 1/4 and 3/4. A zero
    // total gives 0 rather than the NaN of 0/0, and label is carried through unchanged.
    Frame s = row_shares(f, {"a", "b"});
    EXPECT_EQ(s.col("label").s(), f.col("label").s());
    EXPECT_EQ(s.col("a").f(), (std::vector<double>{0.25, 0}));
    EXPECT_EQ(s.col("b").f(), (std::vector<double>{0.75, 0}));
}

TEST(Reshape, ColumnMeansSkipNullsAndGiveNoneForEmptyColumns) {
    Frame f = make_frame({{"a", Column::floats({1, NaN, 3})}, {"b", Column::nulls(DType::Float64, 3)}});
    // Nulls are skipped, so (1+3)/2 = 2. A column with no values gives an empty optional rather
    // than NaN.
    auto means = column_means(f, {"a", "b"});
    EXPECT_EQ(means[0], 2.0);
    EXPECT_FALSE(means[1].has_value());
}

TEST(Reshape, OuterJoinZeroFillFillsEveryNullIncludingText) {
    Frame left = make_frame({{"ds", Column::timestamps({day(5), day(12)})}, {"share", Column::floats({0.5, NaN})}});
    Frame right = make_frame({{"ds", Column::timestamps({day(19), day(12)})},
                              {"qty", Column::ints({7, 8})},
                              {"label", Column::texts({"v1", "v2"})}});
    // Rows come out in key order 01-05, 01-12, 01-19. Cells missing on either side, and the NaN
    // share, become zero, and the text column gets the string "0".
    Frame j = outer_join_zero_fill(left, right, {"ds"});
    ASSERT_EQ(j.rows(), 3u);
    EXPECT_EQ(j.col("ds").ts(2), day(19));
    EXPECT_EQ(j.col("share").f(), (std::vector<double>{0.5, 0, 0}));
    EXPECT_EQ(j.col("qty").i(), (std::vector<int64_t>{0, 8, 7}));
    EXPECT_EQ(j.col("label").s(), (std::vector<std::string>{"0", "v2", "v1"}));
    for (size_t k = 0; k < j.cols(); ++k)
        for (size_t r = 0; r < j.rows(); ++r) EXPECT_FALSE(j.col(k).is_null(r));
}

}  // namespace
