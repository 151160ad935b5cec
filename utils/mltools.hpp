// General numeric routines shared across the system: the forecast error metric, and the split and
// scaling of a weekly table for learning the day-of-week distribution. No configuration, no state,
// no logging; nothing here reads or writes a store.
#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "frame/frame.hpp"

namespace utils::mltools {

// One number or a sequence of numbers; a single number is paired with every element of a sequence.
struct Numbers {
    std::vector<double> values;
    Numbers(double v) : values{v} {}
    Numbers(std::vector<double> v) : values(std::move(v)) {}
    Numbers(std::initializer_list<double> v) : values(v) {}
};

// 100 * mean(|t - p| / ((|t| + |p|) + 1e-05)), at most 100. NaN for an empty input or a NaN or
// infinite value. Two sequences of different lengths (neither of length 1) are an error.
double mean_absolute_percentage_error(const Numbers& y_true, const Numbers& y_pred);

// A 32-bit float matrix with its column names and one row label per row.
struct LabelledMatrix {
    std::vector<std::string> columns;
    std::vector<int64_t> labels;
    Eigen::MatrixXf values;
};

// The target columns of get_datasets, Saturday to Friday.
extern const std::vector<std::string> TARGET_COLUMNS;

struct Datasets {
    LabelledMatrix X_train;
    LabelledMatrix X_test;
    LabelledMatrix y_train;
    LabelledMatrix y_test;
    std::vector<int64_t> INPUT_SHAPE;  // one element: the number of feature columns
    LabelledMatrix X;                  // every row, in input order
    LabelledMatrix Y;
};

// Targets "Sat".."Fri" and features (every other column, in frame order), as 32-bit floats, split
// at random: the test part is the first ceil(n / 5) positions of an unseeded permutation. Errors: a
// missing day column, a feature that is not a number, fewer than 2 rows.
Datasets get_datasets(const frame::Frame& week_dataset);

// Per column (x - mean) / scale; scale is the population standard deviation, 1 where it is 0.
struct StandardScaler {
    Eigen::RowVectorXd mean;
    Eigen::RowVectorXd scale;
    static StandardScaler fit(const Eigen::MatrixXf& rows);
    Eigen::MatrixXf transform(const Eigen::MatrixXf& rows) const;
};

// Per column (x - min) / range; range is max - min, 1 where it is 0. Never clips.
struct MinMaxScaler {
    Eigen::RowVectorXd min;
    Eigen::RowVectorXd range;
    static MinMaxScaler fit(const Eigen::MatrixXf& rows);
    Eigen::MatrixXf transform(const Eigen::MatrixXf& rows) const;
};

struct Scaled {
    Eigen::MatrixXf X_train_normalized;
    Eigen::MatrixXf X_test_normalized;
    StandardScaler scaler;
    MinMaxScaler normalizer;
};

// Standardises, then min-max normalises, both fitted on the training rows only; the test rows are
// only transformed. Errors: no training rows, or test rows with another number of columns.
Scaled scaling(const Eigen::MatrixXf& X_train, const Eigen::MatrixXf& X_test);

}  // namespace utils::mltools
