// Threaded sweep extension of the host.
#include "host/ext/sweep_extension.h"

#include <sched.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/numeric/sweep_blocked.h"
#include "common/numeric/sweep_packed.h"
#include "host/core/thread_start.h"
#include "host/ext/sweep_packed.h"

namespace host {
namespace {

// Orders below this are swept in the caller's thread alone.
constexpr int kThreadedSweepMinOrder = 64;
// A run of pivots in panels shares each panel's update among the threads only
// from this order on: below it one panel's update is a few row blocks and the
// round trip to the threads costs more than it saves (bench/numeric2,
// BM_SweepExtension: n = 300 took 2.2 ms on one thread and 3.3 ms on eight;
// n = 1000 50 ms and 41 ms).
constexpr int kThreadedBlockedMinOrder = 600;

// How long an answer of the free-core probe stands before it is asked again.
constexpr auto kCoreProbeInterval = std::chrono::milliseconds(5);

inline std::int64_t row_start(std::int64_t r) { return r * (r + 1) / 2; }

int allowed_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

// The kernel's count of runnable tasks, or -1 when it cannot be read.
int running_tasks() {
    std::FILE* f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return -1;
    char line[256];
    int running = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "procs_running ", 14) == 0) {
            running = std::atoi(line + 14);
            break;
        }
    }
    std::fclose(f);
    return running;
}

}  // namespace

int machine_free_cores() {
    const int cpus = allowed_cpus();
    const int running = running_tasks();
    if (running < 1) return cpus;
    const int others = running - 1;  // the caller is one of them
    return others >= cpus ? 0 : cpus - others;
}

// A fixed set of threads that run one round of row ranges (or of the jobs
// of a blocked panel update) at a time; the caller's thread takes range 0.
struct SweepExtension {
    int threads = 1;
    std::vector<std::thread> workers;
    bool workers_tried = false;  // workers_ready has run
    std::mutex lock;
    std::condition_variable wake, finished;
    unsigned round = 0;
    int pending = 0;
    bool stopping = false;
    // The current round.
    double* matrix = nullptr;
    int pivot = 0;
    const double* u = nullptr;
    const double* v = nullptr;
    const std::vector<int>* bounds = nullptr;  // threads + 1 row bounds
    // A round of jobs instead: thread i runs jobs i, i + threads, ...
    ovr::numeric::ParallelJobFn job = nullptr;
    void* job_arg = nullptr;
    int jobs = 0;
    std::mutex sweep_lock;                     // one sweep at a time per extension
    // The free-core rule (under sweep_lock).
    FreeCoreProbe probe = &machine_free_cores;
    std::chrono::steady_clock::time_point probed{};
    bool cores_free = false;
    long threaded_sweeps = 0;

    // True when the machine has a core free for each thread.
    bool threads_can_win() {
        const auto now = std::chrono::steady_clock::now();
        if (probed == std::chrono::steady_clock::time_point{} || now - probed >= kCoreProbeInterval) {
            cores_free = probe() >= threads;
            probed = now;
        }
        return cores_free;
    }

    void run_range(int index) const {
        if (job != nullptr) {
            for (int j = index; j < jobs; j += threads) job(job_arg, j);
            return;
        }
        sweep_parts::update_rows(matrix, pivot, u, v, (*bounds)[index], (*bounds)[index + 1]);
    }

    void worker_loop(int index) {
        unsigned seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(lock);
                wake.wait(hold, [&] { return stopping || round != seen; });
                if (stopping) return;
                seen = round;
            }
            run_range(index);
            std::lock_guard<std::mutex> hold(lock);
            if (--pending == 0) finished.notify_one();
        }
    }

    // Starts the workers the first time a sweep shares its work, so that a
    // run whose sweeps all stay on one thread starts none. False when they
    // could not all be started: the extension then works on one thread.
    bool workers_ready() {
        if (workers_tried) return threads > 1;
        workers_tried = true;
        try {
            for (int i = 1; i < threads; ++i)
                workers.push_back(startHostThread([this, i] { worker_loop(i); }));
        } catch (const std::system_error&) {
            {
                std::lock_guard<std::mutex> hold(lock);
                stopping = true;
            }
            wake.notify_all();
            for (std::thread& t : workers) t.join();
            workers.clear();
            stopping = false;
            threads = 1;
        }
        return threads > 1;
    }

    void run_round() {
        {
            std::lock_guard<std::mutex> hold(lock);
            pending = threads - 1;
            ++round;
        }
        wake.notify_all();
        run_range(0);
        std::unique_lock<std::mutex> hold(lock);
        finished.wait(hold, [&] { return pending == 0; });
    }
};

namespace {

// The extension's threads as the runner of a blocked sweep's panel updates.
int run_jobs(void* context, int jobs, ovr::numeric::ParallelJobFn fn, void* arg) {
    auto* ext = static_cast<SweepExtension*>(context);
    ext->job = fn;
    ext->job_arg = arg;
    ext->jobs = jobs;
    ext->run_round();
    ext->job = nullptr;
    return 0;
}

}  // namespace

struct SweepJob {
    SweepExtension* ext = nullptr;
    SweepJobParameters params;
    SweepMatrixDescription desc;
    bool has_matrix = false;
    std::vector<double> u, v;
    std::vector<int> bounds;
    ovr::numeric::SweepBlockWork block;  // work areas of the blocked road
    int swept = 0;                       // pivots swept by the current range
};

namespace {

// The worker's report and the zeroed row and column of a refused pivot, and
// the report of a pivot about to be swept, on the blocked road.
void refused_pivot(void* context, double* a, int n, int k) {
    auto* job = static_cast<SweepJob*>(context);
    if (job->params.worker != nullptr) job->params.worker(job->params.worker_context, k, kSweepWorkerSingular);
    double* row = a + row_start(k);
    for (int j = 0; j <= k; ++j) row[j] = 0.0;
    for (int j = k + 1; j < n; ++j) a[row_start(j) + k] = 0.0;
}

void pivot_to_sweep(void* context, const double*, int, int k) {
    auto* job = static_cast<SweepJob*>(context);
    if (job->params.worker != nullptr) job->params.worker(job->params.worker_context, k, kSweepWorkerSwept);
    ++job->swept;
}

}  // namespace

SweepExtension* sweep_extension_open(int threads) {
    auto* ext = new (std::nothrow) SweepExtension;
    if (ext == nullptr) return nullptr;
    ext->threads = threads < 1 ? 1 : threads;
    return ext;
}

void sweep_extension_set_core_probe(SweepExtension* ext, FreeCoreProbe probe) {
    if (ext == nullptr) return;
    std::lock_guard<std::mutex> hold(ext->sweep_lock);
    ext->probe = probe != nullptr ? probe : &machine_free_cores;
    ext->probed = {};
}

long sweep_extension_threaded_sweeps(const SweepExtension* ext) {
    return ext == nullptr ? 0 : ext->threaded_sweeps;
}

void sweep_extension_close(SweepExtension* ext) {
    if (ext == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(ext->lock);
        ext->stopping = true;
    }
    ext->wake.notify_all();
    for (std::thread& t : ext->workers) t.join();
    delete ext;
}

SweepJob* sweep_job_create(SweepExtension* ext, const SweepJobParameters* params) {
    if (ext == nullptr || params == nullptr) return nullptr;
    auto* job = new (std::nothrow) SweepJob;
    if (job == nullptr) return nullptr;
    job->ext = ext;
    job->params = *params;
    return job;
}

int sweep_job_set_matrix(SweepJob* job, const SweepMatrixDescription* desc) {
    if (job == nullptr || desc == nullptr || desc->order < 1 || desc->matrix == nullptr ||
        desc->pivots == nullptr)
        return -1;
    job->desc = *desc;
    job->has_matrix = true;
    const int n = desc->order;
    job->u.assign(static_cast<std::size_t>(n), 0.0);
    job->v.assign(static_cast<std::size_t>(n), 0.0);
    // Row ranges of about equal numbers of entries: job i ends at
    // trunc(sqrt(i+1)·trunc(n·sqrt(1/threads))), the last at n.
    const int threads = job->ext->threads;
    job->bounds.assign(static_cast<std::size_t>(threads) + 1, 0);
    const double width = std::trunc(n * std::sqrt(1.0 / threads));
    for (int i = 0; i < threads; ++i) {
        int end = i + 1 == threads ? n : static_cast<int>(std::trunc(std::sqrt(i + 1.0) * width));
        if (end > n) end = n;
        if (end < job->bounds[i]) end = job->bounds[i];
        job->bounds[i + 1] = end;
    }
    return 0;
}

int sweep_job_sweep(SweepJob* job, int first, int last) {
    if (job == nullptr || !job->has_matrix) return -1;
    const int n = job->desc.order;
    if (first < 0 || last >= n) return -1;
    double* a = job->desc.matrix;
    char* pivots = job->desc.pivots;
    SweepExtension* ext = job->ext;
    std::lock_guard<std::mutex> one_at_a_time(ext->sweep_lock);
    const bool blocked =
        last - first + 1 >= ovr::numeric::kSweepBlockedMinPivots && n >= ovr::numeric::kSweepBlockedMinOrder;
    // Threads only where they can win: a large enough order and a free core
    // for each of them (a busy machine makes every round wait for the slowest).
    const int min_order = blocked ? kThreadedBlockedMinOrder : kThreadedSweepMinOrder;
    const bool threaded =
        ext->threads > 1 && n >= min_order && ext->threads_can_win() && ext->workers_ready();
    if (threaded) ++ext->threaded_sweeps;
    if (blocked) {
        // A run of pivots: panels through matrix products, each panel's update
        // shared among the threads (the same bits on any number of them).
        ovr::numeric::SweepRunOptions options;
        options.tol = job->params.tolerance;
        options.on_refused = &refused_pivot;
        options.before_pivot = &pivot_to_sweep;
        options.context = job;
        job->block.runner.run = &run_jobs;
        job->block.runner.context = ext;
        job->block.runner.threads = ext->threads;
        job->block.threads = threaded ? ext->threads : 1;
        job->swept = 0;
        const int rc = ovr::numeric::sweep_range_blocked(a, n, first, last + 1, pivots, options, &job->block);
        return rc == ovr::numeric::kSweepDone ? job->swept : -1;
    }
    int swept = 0;
    for (int k = first; k <= last; ++k) {
        const double d = a[row_start(k) + k];
        if (!sweep_parts::pivot_taken(d, job->params.tolerance)) {
            if (job->params.worker != nullptr)
                job->params.worker(job->params.worker_context, k, kSweepWorkerSingular);
            double* row = a + row_start(k);
            for (int j = 0; j <= k; ++j) row[j] = 0.0;
            for (int j = k + 1; j < n; ++j) a[row_start(j) + k] = 0.0;
            continue;
        }
        if (job->params.worker != nullptr)
            job->params.worker(job->params.worker_context, k, kSweepWorkerSwept);
        if (!threaded) {
            sweep_packed(a, k, n, pivots, job->u.data(), job->params.tolerance);
        } else {
            sweep_parts::prepare(a, k, n, pivots, job->u.data(), job->v.data(),
                                 job->params.tolerance);
            sweep_parts::finish_pivot_row(a, k, job->u.data());
            ext->matrix = a;
            ext->pivot = k;
            ext->u = job->u.data();
            ext->v = job->v.data();
            ext->bounds = &job->bounds;
            ext->run_round();
        }
        ++swept;
    }
    return swept;
}

void sweep_job_release(SweepJob* job) { delete job; }

}  // namespace host
