// The model registry: one shared adapter per name, the built-in Chronos adapter, registered
// adapters and unknown names.
#include "Models/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using Models::base::ForecastArgs;
using Models::base::ForecastResult;
using Models::base::Json;
namespace registry = Models::registry;

// A scripted adapter with tunable parameters: echoes the parameters it is given.
class ScriptedAdapter : public Models::base::ModelAdapter {
  public:
    std::string name() const override { return "scripted"; }
    bool supports_params() const override { return true; }
    // Echoes the parameters it is given, or {"alpha": 0.5} when they are null. The result shows
    // whether arguments passed through the registry unchanged.
    ForecastResult fit_and_forecast(const ForecastArgs& args) const override {
        return {frame::Frame(), args.params.is_null() ? Json{{"alpha", 0.5}} : args.params};
    }
};

TEST(ModelRegistry, ChronosIsBuiltInAndShared) {
    const auto a = registry::get_adapter("chronos");
    // Both lookups yield the same pointer: the registry keeps one adapter per name rather than
    // building one per call.
    EXPECT_EQ(a, registry::get_adapter("chronos"));
    EXPECT_EQ(a->name(), "chronos");
    EXPECT_FALSE(a->supports_params());
}

TEST(ModelRegistry, UnknownNameIsAnErrorNamingIt) {
    // Names match exactly, so a differently cased name and the empty name are both unknown. The
    // message quotes the name in single quotes, giving '' for the empty one.
    for (const std::string name : {"prophet-x", "Chronos", ""}) {
        try {
            registry::get_adapter(name);
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("'" + name + "'"), std::string::npos) << e.what();
        }
    }
}

TEST(ModelRegistry, RegisteredFactoryRunsOnceAndObjectsAreKept) {
    // The counter is atomic because the factory runs inside the registry, which may call it from
    // any thread.
    std::atomic<int> made{0};
    registry::register_adapter("scripted", [&made] {
        ++made;
        return std::make_shared<const ScriptedAdapter>();
    });
    const auto a = registry::get_adapter("scripted");
    EXPECT_EQ(a, registry::get_adapter("scripted"));
    // After two lookups the factory has run exactly once; its object is kept and handed out again.
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(a->supports_params());
    // ForecastArgs{} has null params, so the scripted default comes back.
    EXPECT_EQ(a->fit_and_forecast(ForecastArgs{}).second, (Json{{"alpha", 0.5}}));

    const auto fixed = std::make_shared<const ScriptedAdapter>();
    registry::register_adapter("fixed", fixed);
    // Registering a ready object rather than a factory hands back that very object.
    EXPECT_EQ(registry::get_adapter("fixed"), fixed);
}

}  // namespace

namespace {

// A weekly history of 30 values ending on Friday 2024-06-28, its dates in the given column.
ForecastArgs weekly_history(frame::Column ds) {
    ForecastArgs args;
    // Thirty constant values of 10, so only the date column and the horizon differ between the
    // cases below.
    args.data = frame::make_frame({{"ds", std::move(ds)}, {"y", frame::Column::floats(std::vector<double>(30, 10.0))}});
    args.horizon = 3;
    args.freq = "W-Fri";
    args.n_bc_windows = 0;
    return args;
}

frame::Column weekly_dates() {
    std::vector<frame::Timestamp> ds;
    // Oldest first: the dates run from 29 weeks before the fixed Friday up to that Friday.
    for (int k = 29; k >= 0; --k) ds.push_back(frame::Timestamp::ymd(2024, 6, 28).add_days(-7.0 * k));
    return frame::Column::timestamps(ds);
}

}  // namespace

// Both adapters take a horizon and read the history's dates by the same rules.
TEST(ModelAdapters, OneHorizonRuleAndOneReadingOfTheDates) {
    const frame::Column dates = weekly_dates();
    std::vector<std::string> texts;
    // The same dates as text, to show that text dates are read like timestamps.
    for (size_t r = 0; r < dates.size(); ++r) texts.push_back(dates.ts(r).str());
    frame::Column with_gap = weekly_dates();
    // The last row becomes missing (value 0, na flag 1), so the history has no last date.
    with_gap.i()[29] = 0, with_gap.na()[29] = 1;
    struct Case {
        const char* what;
        Json horizon;
        frame::Column ds;
        std::optional<size_t> rows;  // none: std::invalid_argument
    };
    // A float without a fraction counts as a whole number. A fraction, a negative number, text,
    // null, integer dates and a missing last date are all refused with std::invalid_argument.
    const std::vector<Case> cases = {
        {"integer", 3, weekly_dates(), 3},
        {"float without fraction", 3.0, weekly_dates(), 3},
        {"dates as text", 2, frame::Column::texts(texts), 2},
        {"fraction", 3.7, weekly_dates(), std::nullopt},
        {"negative", -1, weekly_dates(), std::nullopt},
        {"text", "3", weekly_dates(), std::nullopt},
        {"null", nullptr, weekly_dates(), std::nullopt},
        {"dates as numbers", 3, frame::Column::ints(std::vector<int64_t>(30, 20240628)), std::nullopt},
        {"empty last date", 3, with_gap, std::nullopt},
    };
    // Running the same cases through both adapters shows they share the horizon and date rules.
    for (const std::string model : {"chronos", "prophet"}) {
        const auto adapter = registry::get_adapter(model);
        for (const auto& c : cases) {
            ForecastArgs args = weekly_history(c.ds);
            args.horizon = c.horizon;
            if (!c.rows) {
                EXPECT_THROW(adapter->fit_and_forecast(args), std::invalid_argument) << model << ": " << c.what;
                continue;
            }
            const frame::Frame f = adapter->fit_and_forecast(args).first;
            ASSERT_EQ(f.rows(), *c.rows) << model << ": " << c.what;
            // The first forecast date is one week after the last history date.
            EXPECT_EQ(f.col("ds").ts(0), frame::Timestamp::ymd(2024, 7, 5)) << model << ": " << c.what;
        }
    }
}
