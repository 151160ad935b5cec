// Error metric, dataset split and scaling.
#include "utils/mltools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace {

namespace ml = utils::mltools;
using frame::Column;
using frame::Frame;

// The expected scores match 100 × the mean of |t − p| / (|t| + |p| + 1e-5) over the pairs. For
// example, 100 and 90 give 10 / 190.00001 ≈ 5.263158. A pair of zeros gives 0 instead of a
// division by zero, and 0 against 5 gives 5 / 5.00001 ≈ 99.9998. Because the denominator is
// symmetric, swapping truth and prediction must not change the score.
TEST(Metric, WorkedValuesBothWaysRound) {
    struct Case {
        ml::Numbers t, p;
        double score;
    } cases[] = {
        {100.0, 90.0, 5.263158},       {0.0, 0.0, 0},
        {0.0, 5.0, 99.999800},         {-5.0, 5.0, 99.999900},
        {{100, 0}, {90, 0}, 2.631579}, {{10, 20, 30}, {12, 18, 33}, 6.371988},
        {0.000001, 0.0, 9.090909},     {{100, 100, 100, 100}, {100, 100, 100, 0}, 24.9999975},
        {{7, 7}, {7, 7}, 0},
    };
    for (const auto& c : cases) {
        // The tolerance is 5e-7 because the expected scores are written rounded to six decimals.
        EXPECT_NEAR(ml::mean_absolute_percentage_error(c.t, c.p), c.score, 5e-7) << c.score;
        // This compares exactly, not within a tolerance: both argument orders must produce the
        // same double.
        EXPECT_EQ(ml::mean_absolute_percentage_error(c.t, c.p), ml::mean_absolute_percentage_error(c.p, c.t));
    }
}

// A single number on either side is repeated to the other side's length. Two sequences of
// different lengths are an invalid_argument.
TEST(Metric, SingleNumberIsPairedWithEveryElement) {
    EXPECT_EQ(ml::mean_absolute_percentage_error(100.0, {90, 100, 80}),
              ml::mean_absolute_percentage_error({100, 100, 100}, {90, 100, 80}));
    EXPECT_EQ(ml::mean_absolute_percentage_error({90, 100, 80}, 100.0),
              ml::mean_absolute_percentage_error({90, 100, 80}, {100, 100, 100}));
    EXPECT_THROW(ml::mean_absolute_percentage_error({1, 2}, {1, 2, 3}), std::invalid_argument);
}

// Under the formula above, each case leaves the result undefined. An empty pair has no terms to
// average. A NaN poisons its term. An infinity gives inf / inf, or inf − inf when both sides are
// infinite.
TEST(Metric, UndefinedTermsGiveNaN) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        ml::Numbers t, p;
    } cases[] = {
        {std::vector<double>{}, std::vector<double>{}},
        {frame::NaN, 1.0},
        {{1, 2}, {1, frame::NaN}},
        {inf, 1.0},
        {1.0, -inf},
        {inf, inf},
    };
    for (const auto& c : cases) EXPECT_TRUE(std::isnan(ml::mean_absolute_percentage_error(c.t, c.p)));
}

// A week table with the day columns in the order Mon..Sun, two features and row labels 100, 101, ...
Frame week_table(size_t n) {
    std::vector<double> week, year;
    std::vector<std::vector<double>> days(7);
    for (size_t r = 0; r < n; ++r) {
        week.push_back(double(r));
        year.push_back(2000.0 + double(r));
        // Day d of row r holds r + 0.1 × (d + 1). So row 2 has Mon = 2.1 and Sat = 2.6, which lets
        // a test tell each day and each row apart.
        for (size_t d = 0; d < 7; ++d) days[d].push_back(double(r) + 0.1 * double(d + 1));  // Mon = .1 .. Sun = .7
    }
    Frame f = frame::make_frame({{"week", Column::floats(week)}});
    const char* names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    for (size_t d = 0; d < 7; ++d) f.set(names[d], Column::floats(days[d]));
    // "year" is stored as an integer column, so the features mix float and int columns.
    f.set("year", Column::ints(std::vector<int64_t>(year.begin(), year.end())));
    std::vector<int64_t> labels(n);
    for (size_t r = 0; r < n; ++r) labels[r] = int64_t(100 + r);
    // The labels start at 100 so that a row label can never be mistaken for a row position.
    f.set_index(labels);
    return f;
}

// The train size is floor(0.8 × n) and the test gets the rest: 10 gives 8/2, 11 gives 8.8 → 8/3,
// and 2 gives 1.6 → 1/1. One row would leave no training row and is rejected.
TEST(Datasets, SplitSizesAndRowsStayPairedByLabel) {
    struct Case {
        size_t n, train, test;
    } cases[] = {{10, 8, 2}, {11, 8, 3}, {2, 1, 1}, {5, 4, 1}};
    for (const auto& c : cases) {
        Frame input = week_table(c.n);
        ml::Datasets d = ml::get_datasets(input);
        EXPECT_EQ(d.X_train.values.rows(), long(c.train)) << c.n;
        EXPECT_EQ(d.X_test.values.rows(), long(c.test)) << c.n;
        EXPECT_EQ(d.X_train.labels, d.y_train.labels);
        EXPECT_EQ(d.X_test.labels, d.y_test.labels);
        // The union of both parts, as a multiset, must equal the index. This proves that every
        // label lands in exactly one part, without requiring the split to keep row order.
        std::multiset<int64_t> all(d.X_train.labels.begin(), d.X_train.labels.end());
        all.insert(d.X_test.labels.begin(), d.X_test.labels.end());
        EXPECT_EQ(std::vector<int64_t>(all.begin(), all.end()), input.index());
        // Feature column 0 ("week") and target column 0 ("Sat") must both agree with each row's
        // own label. This shows that X and y rows were split together.
        for (const auto* part : {&d.X_train, &d.X_test})
            for (long k = 0; k < part->values.rows(); ++k)  // feature "week" is the label less 100
                EXPECT_EQ(part->values(k, 0), float(part->labels[size_t(k)] - 100));
        for (const auto* part : {&d.y_train, &d.y_test})
            for (long k = 0; k < part->values.rows(); ++k)  // "Sat" is row + .6
                EXPECT_FLOAT_EQ(part->values(k, 0), float(part->labels[size_t(k)] - 100) + 0.6f);
    }
    EXPECT_THROW(ml::get_datasets(week_table(1)), std::invalid_argument);
}

// The targets are the seven day columns rotated to start at Saturday. Every other column becomes a
// feature, in frame order, and INPUT_SHAPE holds the feature count.
TEST(Datasets, TargetsRunSaturdayToFridayAndFeaturesKeepFrameOrder) {
    ml::Datasets d = ml::get_datasets(week_table(4));
    EXPECT_EQ(d.Y.columns, (std::vector<std::string>{"Sat", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri"}));
    EXPECT_EQ(d.X.columns, (std::vector<std::string>{"week", "year"}));
    EXPECT_EQ(d.INPUT_SHAPE, (std::vector<int64_t>{2}));
    EXPECT_EQ(d.X.labels, (std::vector<int64_t>{100, 101, 102, 103}));
    EXPECT_FLOAT_EQ(d.Y.values(2, 0), 2.6f);  // Sat
    EXPECT_FLOAT_EQ(d.Y.values(2, 6), 2.5f);  // Fri
    EXPECT_FLOAT_EQ(d.X.values(3, 1), 2003.0f);
}

TEST(Datasets, BadTablesAreErrors) {
    // A table missing one of the seven day columns is rejected.
    EXPECT_THROW(ml::get_datasets(week_table(4).drop({"Wed"})), std::invalid_argument);
    Frame with_dates = week_table(4);
    // A timestamp column cannot be a feature.
    with_dates.set("ds", Column::timestamps(std::vector<frame::Timestamp>(4)));
    EXPECT_THROW(ml::get_datasets(with_dates), std::invalid_argument);
    Frame with_text = week_table(4);
    // Text columns are accepted only when every cell parses as a number: "x" fails the table,
    // while "2.5" becomes a float.
    with_text.set("note", Column::texts({"1", "2.5", "x", "4"}));
    EXPECT_THROW(ml::get_datasets(with_text), std::invalid_argument);
    with_text.set("note", Column::texts({"1", "2.5", "3", "4"}));
    // "note" is the third feature after "week" and "year", hence column 2.
    EXPECT_FLOAT_EQ(ml::get_datasets(with_text).X.values(1, 2), 2.5f);
}

// The scaler standardizes with the training mean and population deviation, then the normalizer
// maps by the training min and range. Together they equal a plain training min-max map. Column 0
// has mean 2.5 and variance (2.25 + 0.25 + 2.25 + 0.25) / 4 = 1.25. A test value of 0 maps to (0 −
// 1) / 3, below zero.
TEST(Scaling, BothStepsTogetherAreTheTrainingMinMaxMap) {
    Eigen::MatrixXf train(4, 3), test(2, 3);
    train << 1, 5, 10,  //
        2, 5, 30,       //
        4, 5, 20,       //
        3, 5, 40;
    test << 0, 7, 50,  //
        5, 5, 25;
    ml::Scaled s = ml::scaling(train, test);
    const float lo[] = {1, 5, 10}, range[] = {3, 1, 30};
    for (long j = 0; j < 3; ++j) {
        for (long i = 0; i < train.rows(); ++i) {
            float expected = j == 1 ? 0.0f : (train(i, j) - lo[j]) / range[j];
            EXPECT_NEAR(s.X_train_normalized(i, j), expected, 1e-5);
        }
        for (long i = 0; i < test.rows(); ++i) {
            // A constant training column only shifts the test values; others are never clipped.
            float expected = j == 1 ? test(i, j) - 5 : (test(i, j) - lo[j]) / range[j];
            EXPECT_NEAR(s.X_test_normalized(i, j), expected, 1e-5);
        }
    }
    // The tolerance of 1e-12 holds because the mean and scale are compared as doubles, computed
    // from float data.
    EXPECT_NEAR(s.scaler.mean(0), 2.5, 1e-12);
    EXPECT_NEAR(s.scaler.scale(0), std::sqrt(1.25), 1e-12);  // population deviation
    // The constant column's zero deviation and zero range are both replaced by 1, so test value 7
    // maps to 7 − 5 = 2.
    EXPECT_EQ(s.scaler.scale(1), 1.0);
    EXPECT_EQ(s.normalizer.range(1), 1.0);
    // Applying the returned scaler and normalizer again must reproduce the stored test result, so
    // they can be reused on new data.
    EXPECT_TRUE(s.normalizer.transform(s.scaler.transform(test)).isApprox(s.X_test_normalized));

    // An empty training matrix, or test data with a different column count, is rejected.
    EXPECT_THROW(ml::scaling(Eigen::MatrixXf(0, 3), test), std::invalid_argument);
    EXPECT_THROW(ml::scaling(train, Eigen::MatrixXf(2, 2)), std::invalid_argument);
}

}  // namespace
