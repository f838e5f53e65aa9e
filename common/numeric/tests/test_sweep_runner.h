// A work-splitting runner over std::thread, standing in for the host thread
// pool in tests: one thread per job, joined before returning.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "common/numeric/sweep_parallel.h"

namespace ovr::numeric::testing {

struct ThreadRunnerStats {
    std::atomic<int> calls{0};
};

inline int run_on_threads(void* context, int jobs, ParallelJobFn job, void* arg) {
    if (context != nullptr) ++static_cast<ThreadRunnerStats*>(context)->calls;
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(jobs));
    for (int i = 0; i < jobs; ++i) pool.emplace_back([=] { job(arg, i); });
    for (std::thread& t : pool) t.join();
    return 0;
}

inline ParallelRunner thread_runner(int threads, ThreadRunnerStats* stats = nullptr) {
    ParallelRunner r;
    r.run = &run_on_threads;
    r.context = stats;
    r.threads = threads;
    return r;
}

}  // namespace ovr::numeric::testing
