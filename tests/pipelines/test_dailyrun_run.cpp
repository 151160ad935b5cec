// The daily run without a database: the completion-order pool and the reporting of finished segments.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>

#include "pipelines/dailyrun.hpp"
#include "pipelines/workpool.hpp"
#include "support/logcapture.hpp"
#include "support/waiting.hpp"

namespace dr = pipelines::dailyrun;
using dr::Json;

namespace {

// Returns the lines that contain part anywhere, in their original order and with repeats kept, so
// the size of the result counts matching log lines; an empty part matches every line.
std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

}  // namespace

// The pool is built with 3 and 8. The test checks that all eight items come back, that no more
// than three jobs ever run at once, and that a job's exception comes back in its outcome instead
// of ending the loop.
TEST(CompletionPool, OutcomesComeInCompletionOrderWithErrorsKept) {
    // Job 1 finishes only once job 2's outcome was taken, job 0 only once seven outcomes were:
    // the outcomes must come 2 before 1 and 0 last, whatever the scheduler does.
    std::promise<void> two_taken, seven_taken;
    // Shared futures let the worker lambda wait on them through a const reference; each promise
    // can hand out its future only once, so the sharing happens here.
    const std::shared_future<void> after_two = two_taken.get_future().share(),
                                   after_seven = seven_taken.get_future().share();
    // The wait is bounded by waiting::GENEROUS, so a broken ordering makes the held job throw
    // instead of hanging the test; that error then fails the test when its outcome is read.
    const auto hold_until = [](const std::shared_future<void>& event) {
        if (event.wait_for(waiting::GENEROUS) != std::future_status::ready) throw std::logic_error("never released");
    };
    // running counts the jobs inside the function right now, and most keeps the highest count
    // seen, which is checked against 3 at the end.
    std::atomic<int> running{0}, most{0};
    pipelines::workpool::CompletionPool<int> pool(3, 8, [&](size_t item) {
        int now = ++running;
        // This raises most to now only if now is larger. On failure compare_exchange_weak reloads
        // seen, so the loop stops once most is at least now or the swap succeeds; for example most
        // 2 and now 3 swaps in 3.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Item 0 is released only after seven outcomes were taken, so it can only come out eighth.
        if (item == 0) hold_until(after_seven);
        // Item 1 is released only after item 2's outcome was taken, so item 2 always comes out
        // before item 1.
        if (item == 1) hold_until(after_two);
        // The count drops before item 5 throws, so a failing job does not leave running too high.
        --running;
        if (item == 5) throw std::runtime_error("job 5 failed");
        return int(item) * 10;
    });
    std::vector<size_t> order;
    std::set<size_t> seen;
    // next gives an empty optional once every outcome has been handed out, which ends the loop.
    while (auto outcome = pool.next()) {
        order.push_back(outcome->item);
        seen.insert(outcome->item);
        // Releasing from the consumer side ties item 1's completion to the order in which outcomes
        // are read, not to how the jobs were scheduled.
        if (outcome->item == 2) two_taken.set_value();
        if (order.size() == 7) seven_taken.set_value();
        if (outcome->item == 5)
            EXPECT_THROW(outcome->get(), std::runtime_error);
        else
            EXPECT_EQ(outcome->get(), int(outcome->item) * 10);
    }
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(order.front(), 2u);
    EXPECT_EQ(order.back(), 0u);
    EXPECT_EQ(std::find(order.begin(), order.end(), 2u) < std::find(order.begin(), order.end(), 1u), true);
    EXPECT_LE(most.load(), 3);
    // Once the pool is drained, further calls keep returning an empty optional.
    EXPECT_FALSE(pool.next().has_value());
}

namespace {

// Builds the record that a worker returns for a successful segment: every name in STEP_NAMES gets
// 0.0, then get_date_range gets first_step, so the averages in the summary come from that step
// alone. segment_index is 0 here, yet the expected log lines name other segments, so the reports
// go by row position.
Json success(const std::string& filter, double total, double first_step) {
    Json steps = Json::object();
    for (const auto& name : dr::STEP_NAMES) steps[name] = 0.0;
    steps["get_date_range"] = first_step;
    steps["material_distribution"] = 0;
    return Json{
        {"success", true}, {"segment_index", 0}, {"segment_filter", filter}, {"total_time", total}, {"steps", steps}};
}

// Builds a one-column table with Customer values C0 to C<rows-1>; rows 0 gives an empty table.
frame::Frame table_of(size_t rows) {
    std::vector<std::string> customers;
    for (size_t r = 0; r < rows; ++r) customers.push_back("C" + std::to_string(r));
    return frame::make_frame({{"Customer", frame::Column::texts(customers)}});
}

}  // namespace

TEST(RunSegments, ReportsEveryKindOfOutcomeAndASummaryThatAddsUp) {
    // Row 0 finishes last; rows 3 and 5 tie for the slowest and the earlier finisher is named.
    const std::vector<Json> records = {
        success("{'Customer': 'C0'}", 2.0, 0.5),
        Json{{"success", false},
             {"segment_index", 1},
             {"segment_filter", "{'Customer': 'C1'}"},
             {"reason", "insufficient_data"}},
        Json{{"success", false},
             {"segment_index", 2},
             {"segment_filter", "{'Customer': 'C2'}"},
             {"error_type", "KeyError"},
             {"error_message", "missing key"},
             {"reason", "exception"}},
        success("{'Customer': 'C3'}", 4.0, 1.0),
        Json{{"success", false}, {"segment_index", 4}},  // no segment_filter: an error while it is reported
        success("{'Customer': 'C5'}", 4.0, 3.0),
        Json{{"success", false}, {"segment_index", 6}, {"segment_filter", "{}"}},  // no reason
    };
    logcapture::LogCapture log(dr::LOGGER_NAME);
    // The table has one more row than there are records. The extra row 7 makes the worker throw,
    // and that is checked as "segment 8 ... worker escaped".
    const frame::Frame segments = table_of(records.size() + 1);
    // Rows are reported in the order 1, 2, ..., 7, 0: each waits until the row before it is reported
    // (every report names "segment <row + 1> "), row 0 until row 7 is.
    const auto reported = [&](size_t row) {
        // The trailing space keeps, for example, segment 1 from matching a line about segment 1x.
        const std::string mark = "segment " + std::to_string(row + 1) + " ";
        return !matching(log.lines(), mark).empty();
    };
    const auto summary = dr::run_segments(
        segments, 4,
        [&](const dr::SegmentRow& row) -> Json {
            // Row 0 waits on the last row (7), and every other row waits on the row before it; for
            // example row 3 waits until a line containing "segment 3 " is logged.
            const size_t before = row.position == 0 ? records.size() : row.position - 1;
            // Row 1 starts the chain without waiting. If a wait times out, the logic_error becomes
            // an error line that the exact checks below would not expect.
            if (row.position != 1 && !waiting::wait_until([&] { return reported(before); }))
                throw std::logic_error("row " + std::to_string(before) + " was never reported");
            if (row.position == records.size()) throw std::runtime_error("worker escaped");
            return records[row.position];
        },
        config::log_config::get_logger(dr::LOGGER_NAME), dr::wall_clock());
    // processed counts rows 0, 3 and 5. skipped counts the other five rows, so failures,
    // exceptions and escaped errors all count as skipped.
    EXPECT_EQ(summary.processed, 3);
    EXPECT_EQ(summary.skipped, 5);
    const auto lines = log.lines();

    EXPECT_EQ(matching(lines, "Successfully processed segment 1 out of 8").size(), 1u);
    EXPECT_EQ(matching(lines, "[info] Skipped segment 2 due to insufficient_data: {'Customer': 'C1'}").size(), 1u);
    EXPECT_EQ(matching(lines, "[error] Failed to process segment 3 ({'Customer': 'C2'}): missing key").size(), 1u);
    // Row 4 has no segment_filter, so reporting it fails and is logged as an error for segment 5.
    EXPECT_EQ(matching(lines, "[error] Error during segment 5 processing:").size(), 1u);
    // A failed record without a reason is reported as unknown.
    EXPECT_EQ(matching(lines, "[info] Skipped segment 7 due to unknown: {}").size(), 1u);
    EXPECT_EQ(matching(lines, "[error] Error during segment 8 processing: worker escaped").size(), 1u);
    // Row 3 has a total of 4.0 and a get_date_range time of 1.0, so the step line shows 1.0/4.0 =
    // 25.0%.
    EXPECT_EQ(matching(lines, "[info] Time taken for segment 4: 4.00 seconds").size(), 1u);
    EXPECT_EQ(matching(lines, "[info]   - Time for get_date_range: 1.00 seconds (25.0%)").size(), 1u);
    // Each of the three successes logs one line per step name.
    EXPECT_EQ(matching(lines, "  - Time for ").size(), 3 * dr::STEP_NAMES.size());

    // Progress lines: none before the first success, one after every later finished segment.
    const auto progress = matching(lines, "Progress: ");
    ASSERT_FALSE(progress.empty());
    // The average is (2+4+4)/3 = 3.33, shown as 3.3. The count 8/8 includes skipped segments, and
    // with none left the ETA is 0.0.
    EXPECT_EQ(progress.back(), "[info] Progress: 8/8 | Avg: 3.3s/segment | ETA: 0.0 min (parallel x4)");
    // Finds the index of the first success line, so that only the lines before it are searched for
    // progress.
    size_t first_success = 0;
    while (lines[first_success].find("Successfully processed") == std::string::npos) ++first_success;
    EXPECT_TRUE(matching({lines.begin(), lines.begin() + long(first_success)}, "Progress: ").empty());

    // The summary ends with four opening lines, one overall average, one line per step, and then
    // the slowest and the fastest segment. tail[1] is not checked.
    const std::vector<std::string> tail(lines.end() - 4 - 1 - long(dr::STEP_NAMES.size()) - 2, lines.end());
    EXPECT_EQ(tail[0], "[info] Finished the daily pipeline");
    EXPECT_EQ(tail[2], "[info] Segments processed: 3 out of 8");
    EXPECT_EQ(tail[3], "[info] Segments skipped: 5");
    // 10 seconds over 3 successes gives 3.33.
    EXPECT_EQ(tail[4], "[info] Average time per segment: 3.33 seconds");
    // The mean of 0.5, 1.0 and 3.0 is 1.5; the 4.5 seconds are 45.0% of the 10 seconds total.
    EXPECT_EQ(tail[5], "[info] Average time for get_date_range: 1.50 seconds (45.0%)");
    // tail[16] is the twelfth step line, where material_distribution sits in STEP_NAMES.
    EXPECT_EQ(tail[5 + 11], "[info] Average time for material_distribution: 0.00 seconds (0.0%)");
    // Rows 3 and 5 both took 4.00 seconds; the chain reports row 3 first, so it is the one named.
    EXPECT_EQ(tail[tail.size() - 2], "[info] Slowest segment: {'Customer': 'C3'} - 4.00 seconds");
    // Row 0 is the fastest even though it is reported last.
    EXPECT_EQ(tail.back(), "[info] Fastest segment: {'Customer': 'C0'} - 2.00 seconds");
}

// An empty table never calls the worker and logs only the four opening summary lines: no averages,
// no slowest and no fastest segment.
TEST(RunSegments, AnEmptyTableGivesTheZeroSummary) {
    logcapture::LogCapture log(dr::LOGGER_NAME);
    const auto summary = dr::run_segments(
        table_of(0), 4, [](const dr::SegmentRow&) -> Json { throw std::logic_error("never called"); },
        config::log_config::get_logger(dr::LOGGER_NAME), dr::wall_clock());
    EXPECT_EQ(summary.processed, 0);
    EXPECT_EQ(summary.skipped, 0);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[info] Finished the daily pipeline");
    EXPECT_EQ(lines[2], "[info] Segments processed: 0 out of 0");
    EXPECT_EQ(lines[3], "[info] Segments skipped: 0");
}

// The time left is the mean segment time times the segments left, shared among the workers.
TEST(RunSegments, TheEstimateSharesTheSegmentsLeftAmongTheWorkers) {
    // Five segments of 6.0 seconds each: after the first one, 4 are left, so 6 × 4 / 60 = 0.4
    // minutes, divided by the workers gives 0.4 and 0.2.
    for (const int workers : {1, 2}) {
        logcapture::LogCapture log(dr::LOGGER_NAME);
        dr::run_segments(
            table_of(5), workers, [](const dr::SegmentRow&) { return success("{'Customer': 'C'}", 6.0, 1.0); },
            config::log_config::get_logger(dr::LOGGER_NAME), dr::wall_clock());
        const auto progress = matching(log.lines(), "Progress: ");
        // Every segment succeeds here, so each one logs a progress line.
        ASSERT_EQ(progress.size(), 5u);
        EXPECT_EQ(progress[0], fmt::format("[info] Progress: 1/5 | Avg: 6.0s/segment | ETA: {:.1f} min (parallel x{})",
                                           0.4 / workers, workers));
    }
}
