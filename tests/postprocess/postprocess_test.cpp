// Post-processing: the configuration section, the z-score cap and what leaves a forecast alone.
#include "postprocess/postprocess.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using postprocess::Json;

TEST(Postprocess, SectionGivesConfigurationOnlyWhenEnabled) {
    EXPECT_FALSE(postprocess::build_config(Json::object()));
    EXPECT_FALSE(postprocess::build_config(nullptr));
    // A disabled section gives no configuration even when all its other keys are valid.
    EXPECT_FALSE(postprocess::build_config(
        {{"Enabled", false}, {"Method", "zscore_cap"}, {"ZThreshold", 3.0}, {"WindowRecent", 52}}));

    // With only Enabled set, the defaults are the zscore_cap method, a threshold of 3.0 and a
    // recent window of 52 values.
    const auto defaults = postprocess::build_config({{"Enabled", true}});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->method, "zscore_cap");
    EXPECT_EQ(defaults->z_threshold, 3.0);
    EXPECT_EQ(defaults->window_recent, 52);

    // Integer values are accepted for ZThreshold and read back as doubles, so 2 becomes 2.0.
    const auto set = postprocess::build_config({{"Enabled", true}, {"ZThreshold", 2}, {"WindowRecent", 8}});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->z_threshold, 2.0);
    EXPECT_EQ(set->window_recent, 8);
}

TEST(Postprocess, BadSectionsNameTheKey) {
    // Each case pairs a bad section with text that its error message must contain; the
    // WindowRecent 2.5 case shows that key types are checked even when Enabled is false.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::array(), "'Postprocess' must be a mapping"},
        {{{"Enabled", "yes"}}, "'Enabled'"},
        {{{"Enabled", true}, {"Method", "median"}}, "'Method'"},
        {{{"Enabled", true}, {"ZThreshold", 0}}, "'ZThreshold'"},
        {{{"Enabled", true}, {"WindowRecent", 1}}, "'WindowRecent'"},
        {{{"Enabled", false}, {"WindowRecent", 2.5}}, "'WindowRecent'"},
        {{{"Enabled", true}, {"ZMax", 3}}, "unknown key 'ZMax'"},
    };
    for (const auto& [section, expected] : cases) {
        try {
            postprocess::build_config(section);
            // Reached only if build_config returned instead of throwing; the dumped section
            // identifies the failing case.
            ADD_FAILURE() << section.dump();
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
}

TEST(Postprocess, ZScoreCapLimitsOutliersToTheRecentHistory) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // recent window 10, 12, 14 (older 1000 lies outside it): mean 12, sd 2, z 1.5 caps at 9 and 15
    const std::vector<double> history = {1000, nan, 10, 12, nan, 14};
    // Fields in order are method, threshold and window; NaNs are skipped before the window is
    // taken, and the spread is the sample deviation, with squared deviations 4+0+4 over 2 giving
    // 2.
    const postprocess::Config cfg{"zscore_cap", 1.5, 3};
    // The values below 9 (8 and -5) rise to 9, 40 falls to 15, 11 passes through and NaN stays
    // NaN.
    const auto out = postprocess::apply_to_series(history, {8, 11, 40, nan, -5}, cfg);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_DOUBLE_EQ(out[0], 9.0);
    EXPECT_EQ(out[1], 11.0);
    EXPECT_DOUBLE_EQ(out[2], 15.0);
    EXPECT_TRUE(std::isnan(out[3]));
    EXPECT_DOUBLE_EQ(out[4], 9.0);
}

TEST(Postprocess, ForecastUnchangedWithoutConfigurationOrSpread) {
    const std::vector<double> forecast = {5, 500, -3};
    const postprocess::Config cfg{"zscore_cap", 1.0, 4};
    EXPECT_EQ(postprocess::apply_to_series({1, 2, 3}, forecast, std::nullopt), forecast);
    EXPECT_EQ(postprocess::apply_to_series({1, 2, 3}, forecast, postprocess::build_config({{"Enabled", false}})),
              forecast);
    // A constant history has zero spread, and one value or none gives no spread at all, so the
    // forecast comes back as is.
    EXPECT_EQ(postprocess::apply_to_series({7, 7, 7}, forecast, cfg), forecast);
    EXPECT_EQ(postprocess::apply_to_series({7}, forecast, cfg), forecast);
    EXPECT_EQ(postprocess::apply_to_series({}, forecast, cfg), forecast);
    EXPECT_TRUE(postprocess::apply_to_series({1, 2, 3}, {}, cfg).empty());
}

}  // namespace
