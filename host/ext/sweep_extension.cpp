// Threaded sweep extension of the host.
#include "host/ext/sweep_extension.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "host/ext/sweep_packed.h"

namespace host {
namespace {

// Orders below this are swept in the caller's thread alone.
constexpr int kThreadedSweepMinOrder = 64;

inline std::int64_t row_start(std::int64_t r) { return r * (r + 1) / 2; }

}  // namespace

// A fixed set of threads that run one round of row ranges at a time; the
// caller's thread takes range 0.
struct SweepExtension {
    int threads = 1;
    std::vector<std::thread> workers;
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
    std::mutex sweep_lock;                     // one sweep at a time per extension

    void run_range(int index) const {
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

struct SweepJob {
    SweepExtension* ext = nullptr;
    SweepJobParameters params;
    SweepMatrixDescription desc;
    bool has_matrix = false;
    std::vector<double> u, v;
    std::vector<int> bounds;
};

SweepExtension* sweep_extension_open(int threads) {
    auto* ext = new (std::nothrow) SweepExtension;
    if (ext == nullptr) return nullptr;
    ext->threads = threads < 1 ? 1 : threads;
    try {
        for (int i = 1; i < ext->threads; ++i)
            ext->workers.emplace_back([ext, i] { ext->worker_loop(i); });
    } catch (const std::system_error&) {
        sweep_extension_close(ext);
        return nullptr;
    }
    return ext;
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
    const bool threaded = ext->threads > 1 && n >= kThreadedSweepMinOrder;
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
