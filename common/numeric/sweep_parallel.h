// Work-splitting runner through which the threaded numeric routines (the
// threaded sweep, the threaded column elimination) reach a thread pool.
//
// The numeric library starts no threads itself: a runner is handed in (or
// installed module-wide by the thread-pool binding) and is asked to run a
// number of independent jobs and to return when all of them are done.
#pragma once

namespace ovr::numeric {

using ParallelJobFn = void (*)(void* arg, int job);

struct ParallelRunner {
    // Runs job(arg, i) for every i in [0, jobs) and returns when all have
    // finished; jobs may run concurrently. Returns 0 on success, non-zero
    // when the jobs could not be queued or waited for.
    int (*run)(void* context, int jobs, ParallelJobFn job, void* arg) = nullptr;
    void* context = nullptr;
    int threads = 0;  // number of threads the runner offers

    bool usable() const { return run != nullptr && threads > 1; }
};

// The module-wide runner (none until the thread-pool binding installs one).
ParallelRunner default_parallel_runner();
void set_default_parallel_runner(ParallelRunner runner);

}  // namespace ovr::numeric
