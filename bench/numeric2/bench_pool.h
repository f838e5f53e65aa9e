// A persistent thread pool implementing the numeric library's work-splitting
// runner, standing in for the host thread pool in benchmarks. Workers spin
// briefly for the next round and then sleep on the round counter.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "common/numeric/sweep_parallel.h"

namespace bench {

// Runs a job function on the calling thread as index 0 and on workers with indices 1 to threads -
// 1. run stores the job in plain fields, then raises generation_ to start a round; each worker
// answers by raising done_. Since run waits for all workers, even those without a job, none can
// still be reading the fields when the next round writes them. Only one caller may use the pool at
// a time, and it must outlive the runners it hands out.
class WorkerPool {
  public:
    explicit WorkerPool(int threads) : threads_(threads) {
        // Started in the constructor body, when the atomics declared after workers_ are already
        // initialised.
        for (int i = 1; i < threads_; ++i) workers_.emplace_back([this, i] { loop(i); });
    }
    ~WorkerPool() {
        // Set before the new round is announced, so that a woken worker sees it and leaves its
        // loop.
        stop_.store(true);
        generation_.fetch_add(1);
        generation_.notify_all();
        for (auto& t : workers_) t.join();
    }
    ovr::numeric::ParallelRunner runner() {
        ovr::numeric::ParallelRunner r;
        r.run = &WorkerPool::run;
        r.context = this;
        r.threads = threads_;
        return r;
    }

  private:
    static int run(void* context, int jobs, ovr::numeric::ParallelJobFn fn, void* arg) {
        auto* pool = static_cast<WorkerPool*>(context);
        // A request for more jobs than threads is refused with 1 before anything runs.
        if (jobs > pool->threads_) return 1;
        pool->fn_ = fn;
        pool->arg_ = arg;
        pool->jobs_ = jobs;
        // Must be reset before the round starts, or early reports would be lost.
        pool->done_.store(0);
        pool->generation_.fetch_add(1, std::memory_order_release);
        pool->generation_.notify_all();
        fn(arg, 0);
        const int others = pool->threads_ - 1;
        for (int spin = 0; pool->done_.load(std::memory_order_acquire) < others; ++spin) {
            if (spin < kSpins) continue;
            // wait returns at once if the value has moved on from seen, so a report between the
            // load and the wait is not missed.
            const int seen = pool->done_.load(std::memory_order_acquire);
            if (seen < others) pool->done_.wait(seen, std::memory_order_acquire);
        }
        return 0;
    }
    void loop(int index) {
        unsigned seen = 0;
        for (;;) {
            unsigned g;
            for (int spin = 0; (g = generation_.load(std::memory_order_acquire)) == seen; ++spin)
                if (spin >= kSpins) generation_.wait(seen, std::memory_order_acquire);
            seen = g;
            if (stop_.load()) return;
            if (index < jobs_) fn_(arg_, index);
            // Pairs with the acquire load in run, making the job's results visible to the caller.
            done_.fetch_add(1, std::memory_order_release);
            done_.notify_one();
        }
    }

    static constexpr int kSpins = 4000;
    int threads_;
    std::vector<std::thread> workers_;
    std::atomic<unsigned> generation_{0};
    std::atomic<int> done_{0};
    std::atomic<bool> stop_{false};
    ovr::numeric::ParallelJobFn fn_ = nullptr;
    void* arg_ = nullptr;
    int jobs_ = 0;
};

}  // namespace bench
