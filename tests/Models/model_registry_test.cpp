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
    ForecastResult fit_and_forecast(const ForecastArgs& args) const override {
        return {frame::Frame(), args.params.is_null() ? Json{{"alpha", 0.5}} : args.params};
    }
};

TEST(ModelRegistry, ChronosIsBuiltInAndShared) {
    const auto a = registry::get_adapter("chronos");
    EXPECT_EQ(a, registry::get_adapter("chronos"));
    EXPECT_EQ(a->name(), "chronos");
    EXPECT_FALSE(a->supports_params());
}

TEST(ModelRegistry, UnknownNameIsAnErrorNamingIt) {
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
    std::atomic<int> made{0};
    registry::register_adapter("scripted", [&made] {
        ++made;
        return std::make_shared<const ScriptedAdapter>();
    });
    const auto a = registry::get_adapter("scripted");
    EXPECT_EQ(a, registry::get_adapter("scripted"));
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(a->supports_params());
    EXPECT_EQ(a->fit_and_forecast(ForecastArgs{}).second, (Json{{"alpha", 0.5}}));

    const auto fixed = std::make_shared<const ScriptedAdapter>();
    registry::register_adapter("fixed", fixed);
    EXPECT_EQ(registry::get_adapter("fixed"), fixed);
}

}  // namespace
