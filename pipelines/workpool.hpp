// A fixed pool of worker threads that runs one job per item and hands the outcomes back in the
// order in which the jobs finish. Jobs start in submission order; an exception of a job is kept
// and raised again when its outcome is taken. Holds no business rule.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pipelines::workpool {

template <class Result>
class CompletionPool {
  public:
    // The outcome of one job: the item's position in submission order and its result or error.
    struct Outcome {
        size_t item;
        std::optional<Result> result;
        std::exception_ptr error;
        // The job's result, or its exception raised again.
        Result get() const {
            if (error) std::rethrow_exception(error);
            return *result;
        }
    };

    // Starts `workers` threads that run job(0) ... job(items - 1), at most `workers` at a time.
    CompletionPool(size_t workers, size_t items, std::function<Result(size_t)> job)
        : items_(items), job_(std::move(job)) {
        for (size_t k = 0; k < workers && k < items; ++k) threads_.emplace_back([this] { work(); });
    }
    CompletionPool(const CompletionPool&) = delete;
    CompletionPool& operator=(const CompletionPool&) = delete;
    // Waits until every submitted job has finished; nothing is cancelled.
    ~CompletionPool() {
        for (auto& t : threads_) t.join();
    }

    // The next finished job's outcome, waiting for it; none once every outcome was taken.
    std::optional<Outcome> next() {
        std::unique_lock lock(mutex_);
        if (taken_ == items_) return std::nullopt;
        finished_cv_.wait(lock, [this] { return !finished_.empty(); });
        Outcome outcome = std::move(finished_.front());
        finished_.pop_front();
        ++taken_;
        return outcome;
    }

  private:
    void work() {
        for (;;) {
            size_t item;
            {
                std::lock_guard lock(mutex_);
                if (next_item_ == items_) return;
                item = next_item_++;
            }
            Outcome outcome{item, std::nullopt, nullptr};
            try {
                outcome.result.emplace(job_(item));
            } catch (...) {
                outcome.error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                finished_.push_back(std::move(outcome));
            }
            finished_cv_.notify_one();
        }
    }

    const size_t items_;
    std::function<Result(size_t)> job_;
    std::mutex mutex_;
    std::condition_variable finished_cv_;
    std::deque<Outcome> finished_;
    size_t next_item_ = 0;
    size_t taken_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace pipelines::workpool
