// The model slot of a fresh process: nothing loads before the arguments pass their tests, a failed
// load is retried, and threads racing for the first load share one load. Each test needs a process
// whose slot has not been filled by an earlier test, so this file keeps them in definition order.
#include "Models/chronos/adapter.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace {

using Models::base::ForecastArgs;
using Models::base::Json;
using Models::chronos::adapter::ChronosAdapter;
namespace model = Models::chronos::model;

// Builds sixty weekly points, seven days apart from a fixed Friday, whose y cycles through 100 to
// 104 (100 + i % 5). With horizon 4 and "W-Fri" the adapter accepts these arguments, so each case
// below breaks only the fields it names.
ForecastArgs weekly_args() {
    ForecastArgs args;
    std::vector<frame::Timestamp> ds;
    std::vector<double> y;
    for (int i = 0; i < 60; ++i) {
        ds.push_back(frame::Timestamp::ymd(2023, 1, 6).add_days(7 * i));
        y.push_back(100 + i % 5);
    }
    args.data = frame::make_frame({{"ds", frame::Column::timestamps(ds)}, {"y", frame::Column::floats(y)}});
    args.horizon = 4;
    args.freq = "W-Fri";
    return args;
}

TEST(ChronosLoad, BadArgumentsFailBeforeAnyLoadNamingTheParameter) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<void(ForecastArgs&)> change;
        std::string message;
    };
    // Each case changes one or two fields of valid arguments and gives a fragment the error text
    // must contain. Matching a substring lets the NaN and negative cases check only the start of
    // their message, whose tail depends on the value.
    const std::vector<Case> cases = {
        {"horizon as text", [](auto& a) { a.horizon = "3"; }, "horizon must be a whole number of periods, got \"3\""},
        {"horizon null", [](auto& a) { a.horizon = nullptr; }, "horizon must be a whole number of periods, got null"},
        {"horizon NaN", [&](auto& a) { a.horizon = nan; }, "horizon must be a whole number of periods"},
        {"horizon with a fraction", [](auto& a) { a.horizon = 3.7; },
         "horizon must be a whole number of periods, got 3.7"},
        {"horizon negative", [](auto& a) { a.horizon = -1; }, "horizon must be between"},
        {"freq null", [](auto& a) { a.freq = nullptr; }, "freq must be text, got null"},
        {"params list", [](auto& a) { a.params = Json::array(); }, "params must be a mapping or null, got list"},
        {"n_bc_windows text", [](auto& a) { a.n_bc_windows = "8"; }, "n_bc_windows must be an integer, got text"},
        {"device null", [](auto& a) { a.device = nullptr; }, "device must be text, got null"},
        {"future_price text", [](auto& a) { a.future_price = "5"; }, "future_price must be a number or null, got text"},
        // kind tests run in parameter order
        {"horizon before freq",
         [](auto& a) {
             a.horizon = "x";
             a.freq = nullptr;
         },
         "horizon must be"},
        // conversions run before every kind test
        {"conversion first",
         [&](auto& a) {
             // Alone, the null freq would be reported as "freq must be text". The expected message
             // names n_bc_windows instead, even though freq is the earlier parameter.
             a.freq = nullptr;
             a.n_bc_windows = nan;
         },
         "n_bc_windows: cannot convert"},
    };
    // One adapter serves every case. None of these calls may load the model, so the count checked
    // after the loop shows validation ends before the first load.
    ChronosAdapter adapter;
    for (const auto& c : cases) {
        ForecastArgs args = weekly_args();
        c.change(args);
        try {
            adapter.fit_and_forecast(args);
            // Reaching this line means the call returned. Only std::invalid_argument is caught;
            // any other exception escapes and fails the test.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    EXPECT_EQ(model::load_count(), 0);
}

TEST(ChronosLoad, FailedLoadIsRetriedAndRacingThreadsShareOneLoad) {
    // The count is read, not assumed zero, because the slot and its counter live for the whole
    // process.
    const int before = model::load_count();
    // The next load attempt throws. The unchanged count afterwards shows a failed attempt neither
    // counts as a load nor fills the slot, so the next call tries again.
    model::fail_next_load();
    ChronosAdapter adapter;
    EXPECT_THROW(adapter.fit_and_forecast(weekly_args()), std::runtime_error);
    EXPECT_EQ(model::load_count(), before);

    constexpr int kThreads = 8;
    // All eight threads wait here and are released together, so their first calls race on the
    // still empty slot.
    std::barrier start(kThreads);
    std::vector<model::ModelPtr> seen(kThreads);
    std::vector<size_t> rows(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ChronosAdapter own;  // every adapter object shares the one slot
            start.arrive_and_wait();
            rows[t] = own.fit_and_forecast(weekly_args()).first.rows();
            // By now the slot is filled, so this call hands back the stored model whatever device
            // it names. Comparing these pointers across threads shows every thread got one and the
            // same object.
            seen[t] = ChronosAdapter::_get_model("cuda");
        });
    for (auto& th : threads) th.join();

    // One more load than before the failed attempt: eight racing calls caused a single load.
    EXPECT_EQ(model::load_count(), before + 1);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(rows[t], 4u);
        EXPECT_EQ(seen[t], seen[0]);
    }
    EXPECT_EQ(seen[0]->device, "cpu");  // a later device changes nothing
}

}  // namespace
