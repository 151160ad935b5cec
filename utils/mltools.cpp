/*
 * Implements the error metric, the dataset split and the two-stage scaling declared in the header.
 * get_datasets turns a frame into labelled float matrices through to_matrix and cell_as_float,
 * then shuffles row positions and copies rows into train and test parts with take_rows. scaling
 * fits a StandardScaler on the training rows, transforms both parts, then fits a MinMaxScaler on
 * the standardised training rows and applies it to both. That order matters: the min-max fit must
 * see standardised values. Apart from the constant list of target columns, no state is shared
 * between calls.
 */
#include "utils/mltools.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>

namespace utils::mltools {

// The order here fixes the column order of Y, with Saturday as column 0.
const std::vector<std::string> TARGET_COLUMNS = {"Sat", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri"};

namespace {

// Element i of a sequence, or its only element when it holds one value.
double broadcast_at(const std::vector<double>& v, size_t i) { return v.size() == 1 ? v[0] : v[i]; }

// Length of a paired walk where a one-element side is broadcast. For example, sizes 3 and 1 give
// 3, sizes 1 and 4 give 4, and sizes 3 and 2 throw. Two empty sequences give 0.
size_t paired_length(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() == b.size() || b.size() == 1) return a.size();
    if (a.size() == 1) return b.size();
    throw std::invalid_argument("y_true and y_pred have different lengths: " + std::to_string(a.size()) + " and " +
                                std::to_string(b.size()));
}

// A null cell becomes NaN and numeric types are cast. Text must parse in full: "2.5" gives 2.5,
// but "2.5kg" stops after 3 of 5 characters and throws. A parse failure inside stof is caught and
// also ends in the throw below.
float cell_as_float(const frame::Column& c, size_t row, const std::string& name) {
    if (c.is_null(row)) return std::numeric_limits<float>::quiet_NaN();
    switch (c.type()) {
        case frame::DType::Float64:
        case frame::DType::Int64:
        case frame::DType::Bool:
            return static_cast<float>(c.number(row));
        case frame::DType::Text: {
            const std::string& text = c.text(row);
            size_t used = 0;
            try {
                float v = std::stof(text, &used);
                if (used == text.size()) return v;
            } catch (const std::exception&) {
            }
            throw std::invalid_argument("column '" + name + "' holds a value that is not a number: '" + text + "'");
        }
        case frame::DType::Timestamp:
            break;
    }
    throw std::invalid_argument("column '" + name + "' is a date column, not a number");
}

// Column j of the matrix holds the frame column named columns[j]; the row labels are copied from
// the frame index.
LabelledMatrix to_matrix(const frame::Frame& f, const std::vector<std::string>& columns) {
    LabelledMatrix m{columns, f.index(), Eigen::MatrixXf(f.rows(), columns.size())};
    for (size_t j = 0; j < columns.size(); ++j) {
        const frame::Column& c = f.col(columns[j]);
        for (size_t i = 0; i < f.rows(); ++i) m.values(i, j) = cell_as_float(c, i, columns[j]);
    }
    return m;
}

// Rows are copied in the order listed, and each label moves with its row.
LabelledMatrix take_rows(const LabelledMatrix& m, const std::vector<size_t>& rows) {
    LabelledMatrix out{m.columns, {}, Eigen::MatrixXf(rows.size(), m.values.cols())};
    for (size_t k = 0; k < rows.size(); ++k) {
        out.labels.push_back(m.labels[rows[k]]);
        out.values.row(k) = m.values.row(rows[k]);
    }
    return out;
}

// 1 where a spread is zero, so that the column is only shifted.
Eigen::RowVectorXd nonzero(Eigen::RowVectorXd spread) {
    return spread.unaryExpr([](double s) { return s == 0.0 ? 1.0 : s; });
}

}  // namespace

double mean_absolute_percentage_error(const Numbers& y_true, const Numbers& y_pred) {
    const std::vector<double>& t = y_true.values;
    const std::vector<double>& p = y_pred.values;
    size_t n = paired_length(t, p);
    // With nothing to average, the mean would be 0/0.
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        double a = broadcast_at(t, i), b = broadcast_at(p, i);
        // The 1e-05 keeps a term finite when both values are 0, so a=b=0 adds 0. For a=10 and b=8
        // the term is 2/18.00001, about 0.111.
        sum += std::abs(a - b) / ((std::abs(a) + std::abs(b)) + 1e-05);
    }
    double score = 100.0 * (sum / double(n));
    return 100.0 < score ? 100.0 : score;  // a NaN score stays NaN
}

Datasets get_datasets(const frame::Frame& week_dataset) {
    for (const auto& day : TARGET_COLUMNS)
        if (!week_dataset.has(day)) throw std::invalid_argument("week dataset has no column '" + day + "'");
    std::vector<std::string> features;
    for (const auto& name : week_dataset.names())
        if (std::find(TARGET_COLUMNS.begin(), TARGET_COLUMNS.end(), name) == TARGET_COLUMNS.end())
            features.push_back(name);
    size_t n = week_dataset.rows();
    // With a single row, the test part would take it and leave training empty.
    if (n < 2) throw std::invalid_argument("week dataset needs at least 2 rows to split, has " + std::to_string(n));

    Datasets d;
    d.X = to_matrix(week_dataset, features);
    d.Y = to_matrix(week_dataset, TARGET_COLUMNS);
    d.INPUT_SHAPE = {static_cast<int64_t>(features.size())};

    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Seeded from random_device, so repeated calls on the same frame give different splits.
    std::mt19937_64 rng{std::random_device{}()};
    std::shuffle(order.begin(), order.end(), rng);
    // This is ceil(n/5): n=2 gives 1 test row, n=10 gives 2 and n=11 gives 3.
    size_t n_test = (n + 4) / 5;
    std::vector<size_t> test(order.begin(), order.begin() + n_test), train(order.begin() + n_test, order.end());
    d.X_train = take_rows(d.X, train);
    d.X_test = take_rows(d.X, test);
    d.y_train = take_rows(d.Y, train);
    d.y_test = take_rows(d.Y, test);
    return d;
}

StandardScaler StandardScaler::fit(const Eigen::MatrixXf& rows) {
    Eigen::MatrixXd x = rows.cast<double>();
    Eigen::RowVectorXd mean = x.colwise().mean();
    // Divides by n rather than n-1, which gives the population variance.
    Eigen::RowVectorXd var = (x.rowwise() - mean).array().square().colwise().mean();
    return {mean, nonzero(var.array().sqrt())};
}

Eigen::MatrixXf StandardScaler::transform(const Eigen::MatrixXf& rows) const {
    // The arithmetic runs in double, and the result is narrowed back to float.
    return ((rows.cast<double>().rowwise() - mean).array().rowwise() / scale.array()).cast<float>();
}

MinMaxScaler MinMaxScaler::fit(const Eigen::MatrixXf& rows) {
    Eigen::MatrixXd x = rows.cast<double>();
    Eigen::RowVectorXd lo = x.colwise().minCoeff();
    Eigen::RowVectorXd hi = x.colwise().maxCoeff();
    // For a constant column such as all 3.0, the range of 0 becomes 1 and every transformed value
    // is 0.
    return {lo, nonzero(hi - lo)};
}

Eigen::MatrixXf MinMaxScaler::transform(const Eigen::MatrixXf& rows) const {
    return ((rows.cast<double>().rowwise() - min).array().rowwise() / range.array()).cast<float>();
}

Scaled scaling(const Eigen::MatrixXf& X_train, const Eigen::MatrixXf& X_test) {
    if (X_train.rows() == 0) throw std::invalid_argument("scaling needs at least one training row");
    if (X_test.cols() != X_train.cols())
        throw std::invalid_argument("test rows have " + std::to_string(X_test.cols()) + " columns, training rows " +
                                    std::to_string(X_train.cols()));
    Scaled s;
    // Test rows never affect the fitted parameters, so normalised test values can fall below 0 or
    // above 1.
    s.scaler = StandardScaler::fit(X_train);
    Eigen::MatrixXf train_scaled = s.scaler.transform(X_train);
    Eigen::MatrixXf test_scaled = s.scaler.transform(X_test);
    s.normalizer = MinMaxScaler::fit(train_scaled);
    s.X_train_normalized = s.normalizer.transform(train_scaled);
    s.X_test_normalized = s.normalizer.transform(test_scaled);
    return s;
}

}  // namespace utils::mltools
