// The forecast generator: period labels after the end of training, the models behind
// "ForecastModel", the parameter cache, empty histories, forecast quality and bad arguments.
#include "forecast/generate.hpp"

#include "Models/registry.hpp"
#include "series.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

namespace gen = forecast::generate;
using frame::Date;
using frame::Timestamp;
using gen::Json;

// A model whose k-th forecast period is worth k, labelled after the last history period; it hands
// back the parameters it was given, or {"step": 1}.
class StepAdapter : public Models::base::ModelAdapter {
  public:
    std::string name() const override { return "step"; }
    bool supports_params() const override { return true; }
    // Takes the last training row's date as a period end and labels the n requested periods after
    // it, so the k-th row's y equals k and shows how many leading periods the caller dropped. It
    // reads the last row directly, so it needs a non-empty history.
    Models::base::ForecastResult fit_and_forecast(const Models::base::ForecastArgs& args) const override {
        const size_t n = args.horizon.get<size_t>();
        const std::string freq = args.freq.get<std::string>();
        const Date last = frame::period_end(args.data.col("ds").ts(args.data.rows() - 1).date(), freq);
        std::vector<Timestamp> ds;
        std::vector<double> y;
        for (Date d = frame::next_period_end(last, freq); ds.size() < n; d = frame::next_period_end(d, freq)) {
            ds.push_back(Timestamp::from_date(d));
            y.push_back(double(ds.size()));
        }
        frame::Frame f = frame::make_frame({{"ds", frame::Column::timestamps(ds)}, {"y", frame::Column::floats(y)}});
        return {f, args.params.is_null() ? Json{{"step", 1}} : args.params};
    }
};

// Schemas naming the model to use through ForecastModel.
const Json kStep = {{"ForecastModel", "step"}};
const Json kProphet = {{"ForecastModel", "prophet"}};
const Json kChronos = {{"ForecastModel", "chronos"}};

class Generate : public testing::Test {
  protected:
    // Registers the step adapter once for the suite so kStep resolves by name.
    static void SetUpTestSuite() { Models::registry::register_adapter("step", std::make_shared<const StepAdapter>()); }
};

// Builds rows of constant y 5 whose labels end at last_label; each earlier label is the period end
// taken on the day before the later one, and inserting at the front keeps the labels ascending.
frame::Frame history_until(Date last_label, const std::string& code, int rows) {
    std::vector<Timestamp> ds;
    Date d = last_label;
    for (int i = 0; i < rows; ++i) {
        ds.insert(ds.begin(), Timestamp::from_date(d));
        d = frame::period_end(d.add_days(-1), code);
    }
    return frame::make_frame(
        {{"ds", frame::Column::timestamps(ds)}, {"y", frame::Column::floats(std::vector<double>(ds.size(), 5.0))}});
}

// Row labels as strings, which for midnight timestamps take the form at_midnight builds.
std::vector<std::string> dates_of(const frame::Frame& f) {
    std::vector<std::string> out;
    for (size_t r = 0; r < f.rows(); ++r) out.push_back(f.col("ds").ts(r).str());
    return out;
}

std::string at_midnight(const std::string& date) { return date + " 00:00:00"; }

TEST_F(Generate, LabelsFollowTheEndOfTrainingForEveryPeriodCode) {
    struct Case {
        const char* code;
        Timestamp end;
        const char* last_history;  // label of the last training row
        std::vector<std::string> expected;
        double first_y;  // the model's step kept first: periods before it were dropped
    };
    // When the end lies past the last history label, only periods after the end are kept. For Q
    // with history to 2024-06-30 and end 2024-11-15, the step model's 09-30 period (y 1) is
    // dropped and the forecast starts at 12-31 with y 2; for W-Fri with history to 05-10 and end
    // 05-24, both 05-17 and 05-24 go, so the first y is 3.
    const std::vector<Case> cases = {
        {"W-Fri", Timestamp::ymd(2024, 5, 24), "2024-05-24", {"2024-05-31", "2024-06-07", "2024-06-14"}, 1},
        {"W-Fri", Timestamp::ymd(2024, 5, 22, 13), "2024-05-17", {"2024-05-24", "2024-05-31", "2024-06-07"}, 1},
        {"W-Fri", Timestamp::ymd(2024, 5, 24), "2024-05-10", {"2024-05-31", "2024-06-07", "2024-06-14"}, 3},
        {"M", Timestamp::ymd(2024, 1, 31), "2024-01-31", {"2024-02-29", "2024-03-31", "2024-04-30"}, 1},
        {"M", Timestamp::ymd(2024, 2, 10), "2024-01-31", {"2024-02-29", "2024-03-31", "2024-04-30"}, 1},
        {"Q", Timestamp::ymd(2024, 3, 31), "2024-03-31", {"2024-06-30", "2024-09-30", "2024-12-31"}, 1},
        {"Q", Timestamp::ymd(2024, 11, 15), "2024-06-30", {"2024-12-31", "2025-03-31", "2025-06-30"}, 2},
        {"Y", Timestamp::ymd(2023, 12, 31), "2023-12-31", {"2024-12-31", "2025-12-31", "2026-12-31"}, 1},
        {"Y", Timestamp::ymd(2024, 6, 30), "2023-12-31", {"2024-12-31", "2025-12-31", "2026-12-31"}, 1},
        {"D", Timestamp::ymd(2024, 2, 28, 18), "2024-02-28", {"2024-02-29", "2024-03-01", "2024-03-02"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " ending " + c.end.str());
        const frame::Frame train = history_until(Date::parse(c.last_history), c.code, 6);
        // Each call asks for 3 periods with no stored parameters.
        const auto [fc, params] = gen::generate_forecast(kStep, train, c.end, 3, c.code, true, nullptr);
        std::vector<std::string> expected;
        for (const auto& d : c.expected) expected.push_back(at_midnight(d));
        EXPECT_EQ(dates_of(fc), expected);
        EXPECT_EQ(fc.col("y").to_doubles(), (std::vector<double>{c.first_y, c.first_y + 1, c.first_y + 2}));
    }
    // the daily program passes a calendar date
    const auto [fc, params] = gen::generate_forecast(kStep, history_until(Date::ymd(2024, 5, 24), "W-Fri", 4),
                                                     Date::ymd(2024, 5, 24), 2, "W-Fri", true, nullptr);
    EXPECT_EQ(dates_of(fc), (std::vector<std::string>{at_midnight("2024-05-31"), at_midnight("2024-06-07")}));
}

TEST_F(Generate, ChronosAndProphetGiveTheForecastPairThePipelinesRelyOn) {
    const Date end = Date::ymd(2024, 6, 28);
    // 156 weekly values ending on the Friday 2024-06-28.
    const auto y = gentest::seasonal_weeks(156, 20.0, 4);
    const frame::Frame train = gentest::weeks_ending(y, end);
    const std::vector<double> price(y.size(), 10.0);
    for (const Json& schema : {kChronos, kProphet}) {
        SCOPED_TRACE(schema.dump());
        const bool prophet = schema == kProphet;
        // Only the prophet call passes a price for each training week, a further price and a
        // timestamp end; chronos gets a plain date.
        const auto [fc, params] = prophet ? gen::generate_forecast(schema, train, Timestamp::from_date(end), 13,
                                                                   "W-Fri", true, nullptr, price, 11.0)
                                          : gen::generate_forecast(schema, train, end, 13, "W-Fri", true, nullptr);
        // Both models must give 13 weekly rows from the Friday after the end, a zero kpi column
        // and the Forecast label.
        EXPECT_EQ(fc.names(), (std::vector<std::string>{"ds", "y", "kpi", "metadata_version"}));
        ASSERT_EQ(fc.rows(), 13u);
        EXPECT_EQ(fc.col("ds").ts(0), Timestamp::ymd(2024, 7, 5));
        EXPECT_EQ(fc.col("ds").ts(12), Timestamp::ymd(2024, 9, 27));
        for (size_t r = 0; r < fc.rows(); ++r) {
            EXPECT_TRUE(std::isfinite(fc.col("y").number(r)));
            EXPECT_EQ(fc.col("kpi").number(r), 0.0);
            EXPECT_EQ(fc.col("metadata_version").text(r), "Forecast");
        }
        ASSERT_TRUE(params.is_object());
        // Chronos returns an empty mapping, prophet a non-empty one whose numbers are all finite.
        EXPECT_EQ(params.empty(), !prophet);
        for (const auto& [key, value] : params.items()) {
            if (value.is_number()) {
                EXPECT_TRUE(std::isfinite(value.get<double>())) << key;
            }
        }
    }
}

TEST_F(Generate, ReturnedParametersReproduceTheForecast) {
    const Date end = Date::ymd(2024, 6, 28);
    const frame::Frame train = gentest::weeks_ending(gentest::seasonal_weeks(200, 25.0, 8), end);
    const auto [first, params] = gen::generate_forecast(kProphet, train, end, 13, "W-Fri", true, nullptr);
    EXPECT_EQ(params["form"], "blend");
    // Feeding the returned parameters back must give the same forecast, with the parameters handed
    // back unchanged.
    const auto [again, echoed] = gen::generate_forecast(kProphet, train, end, 13, "W-Fri", true, params);
    EXPECT_EQ(again.col("y").to_doubles(), first.col("y").to_doubles());
    EXPECT_EQ(echoed, params);

    // Mappings that hold no tuned configuration are tuned again: an empty one, the last-value
    // fallback of a history that was short when it was stored, or one of an older form.
    const std::vector<Json> untuned_forms = {Json::object(), Json{{"form", "last_value"}},
                                             Json{{"form", "model"}, {"members", 1}}};
    // Each untuned mapping must come back as the same parameters a call without any produced, so
    // tuning on one history repeats exactly.
    for (const Json& untuned : untuned_forms) {
        const auto [fc, tuned] = gen::generate_forecast(kProphet, train, end, 13, "W-Fri", true, untuned);
        EXPECT_EQ(tuned, params) << untuned.dump();
        EXPECT_EQ(fc.col("y").to_doubles(), first.col("y").to_doubles());
    }
    // Three weeks of history fall back to repeating the last value, 5, and return that form as the
    // parameters.
    const auto [short_fc, short_params] =
        gen::generate_forecast(kProphet, gentest::weeks_ending({3, 4, 5}, end), end, 2, "W-Fri", true, nullptr);
    EXPECT_EQ(short_params, (Json{{"form", "last_value"}}));
    EXPECT_EQ(short_fc.col("y").to_doubles(), (std::vector<double>{5, 5}));
}

TEST_F(Generate, TrainingWithoutObservationsIsForecastAsZero) {
    const Date end = Date::ymd(2024, 6, 28);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const frame::Frame no_rows = gentest::weeks_ending({}, end);
    for (const Json& schema : {kChronos, kProphet}) {
        // A frame with columns but no rows, one with no columns, and rows that are all NaN each
        // count as no observations: three zero rows labelled from the week after the end, with an
        // empty parameter mapping.
        for (const frame::Frame& train : {no_rows, frame::Frame(), gentest::weeks_ending({nan, nan}, end)}) {
            const auto [fc, params] = gen::generate_forecast(schema, train, end, 3, "W-Fri", true, nullptr);
            EXPECT_EQ(fc.col("y").to_doubles(), (std::vector<double>{0, 0, 0}));
            EXPECT_EQ(fc.col("ds").ts(0), Timestamp::ymd(2024, 7, 5));
            EXPECT_EQ(fc.col("metadata_version").text(2), "Forecast");
            EXPECT_EQ(params, Json::object());
        }
    }
}

// Averages absolute differences over actual's length; f must be at least that long.
double mean_abs_error(const std::vector<double>& actual, const std::vector<double>& f) {
    double sum = 0;
    for (size_t k = 0; k < actual.size(); ++k) sum += std::fabs(actual[k] - f[k]);
    return sum / double(actual.size());
}

TEST_F(Generate, TunedModelBeatsNaiveForecastsAndFollowsALevelShift) {
    const int n = 260, h = 13;
    const Date end = Date::ymd(2024, 6, 28);
    for (unsigned seed : {1u, 2u, 3u}) {
        // For each seed, 260 weeks train the model and the next 13 are held out as the truth.
        const auto all = gentest::seasonal_weeks(n + h, 30.0, seed);
        const std::vector<double> hist(all.begin(), all.begin() + n), actual(all.begin() + n, all.end());
        const auto [fc, params] = gen::generate_forecast(kProphet, gentest::weeks_ending(hist, end), end, h, "W-Fri");
        const double model = mean_abs_error(actual, fc.col("y").to_doubles());
        // The naive forecast repeats the last training value; the seasonal one copies the 13
        // training weeks that start 52 weeks before the held-out weeks.
        const double naive = mean_abs_error(actual, std::vector<double>(h, hist.back()));
        const double seasonal_naive = mean_abs_error(actual, {hist.end() - 52, hist.end() - 52 + h});
        EXPECT_LT(model, naive) << seed;
        EXPECT_LT(model, seasonal_naive) << seed;
    }

    std::mt19937 rng(7);
    std::normal_distribution<double> eps(0.0, 4.0);
    std::vector<double> shifted;
    // 120 weeks around 100, then 30 weeks around 200, with noise of standard deviation 4; every
    // forecast must stay within 20 of the new level.
    for (int i = 0; i < 150; ++i) shifted.push_back((i < 120 ? 100.0 : 200.0) + eps(rng));
    const auto [fc, params] = gen::generate_forecast(kProphet, gentest::weeks_ending(shifted, end), end, h, "W-Fri");
    for (double v : fc.col("y").to_doubles()) EXPECT_NEAR(v, 200.0, 20.0);
}

TEST_F(Generate, BadArgumentsAreErrorsNamingTheirCause) {
    const Date end = Date::ymd(2024, 6, 28);
    const frame::Frame train = gentest::weeks_ending({1, 2, 3, 4}, end);
    // The same four values, but the last label falls a week after the end passed in.
    const frame::Frame past_end = gentest::weeks_ending({1, 2, 3, 4}, end.add_days(7));
    struct Case {
        Json schema;
        const frame::Frame* train;
        Json horizon;
        std::string code;
        Json params;
        std::optional<std::vector<double>> price;
        std::string expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Every case changes one argument of an otherwise valid call and gives text the error message
    // must contain; the horizon is passed as JSON so a string or fraction reaches its check, and a
    // NaN parameter is named by its path /alpha.
    const std::vector<Case> cases = {
        {{{"ForecastModel", "nosuch"}}, &train, 3, "W-Fri", nullptr, std::nullopt, "'nosuch'"},
        {Json::object(), &train, 3, "W-Fri", nullptr, std::nullopt, "'ForecastModel'"},
        {{{"ForecastModel", 7}}, &train, 3, "W-Fri", nullptr, std::nullopt, "'ForecastModel'"},
        {kStep, &train, -1, "W-Fri", nullptr, std::nullopt, "horizon"},
        {kStep, &train, 2.5, "W-Fri", nullptr, std::nullopt, "horizon"},
        {kStep, &train, "13", "W-Fri", nullptr, std::nullopt, "horizon"},
        {kStep, &train, 3, "W", nullptr, std::nullopt, "time_agg 'W'"},
        {kStep, &train, 3, "W-Fri", nullptr, std::vector<double>{1, 2}, "price_series"},
        {kStep, &past_end, 3, "W-Fri", nullptr, std::nullopt, "past the end of training"},
        {kStep, &train, 3, "W-Fri", Json{{"alpha", nan}}, std::nullopt, "not finite at /alpha"},
        {kProphet, &train, 3, "W-Fri", Json::array(), std::nullopt, "params must be a mapping"},
    };
    for (const Case& c : cases) {
        try {
            // Every call passes a timestamp end, the case's price series and a further price of
            // 1.0.
            gen::generate_forecast(c.schema, *c.train, Timestamp::from_date(end), c.horizon, c.code, true, c.params,
                                   c.price, 1.0);
            // Reached only if the call returned, which fails the case; a thrown error is instead
            // checked for its cause text.
            ADD_FAILURE() << "no error for " << c.expected;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

}  // namespace
