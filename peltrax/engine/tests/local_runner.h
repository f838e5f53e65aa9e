// A thread runner with the host's contract for the tests of the threaded
// passes: the step routine serially on behalf of the workers (under one
// lock, as the main thread serves them one at a time), the work on the
// workers' own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/host/thread_runner.h"

namespace peng_test {

inline int32_t local_runner(ThreadRunSpec* spec) {
    std::mutex main;
    std::atomic<bool> end{false};
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < spec->item_count; ++i)
        threads.emplace_back([&, i] {
            for (;;) {
                int32_t status = kStepContinue;
                {
                    std::lock_guard<std::mutex> lock(main);
                    if (end) return;
                    spec->step(spec->items[i], &status, i);
                    if (status == kStepEndRun) end = true;
                }
                spec->work(spec->items[i]);
                if (status == kStepEndRun) return;
            }
        });
    for (std::thread& t : threads) t.join();
    spec->result = 0;
    return 0;
}

}  // namespace peng_test
