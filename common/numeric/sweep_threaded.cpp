// Threaded sweep over a work-splitting runner.
#include "common/numeric/sweep_threaded.h"

#include <cmath>
#include <ctime>

#include "common/numeric/sweep_packed.h"
#include "common/numeric/sweep_service.h"

namespace ovr::numeric {
namespace {

// Splits each pivot's rank-one update by rows and hands the pieces to a runner. Setup fixes the
// row ranges once per order; each sweep then prepares the pivot on the calling thread, points
// every job at the same matrix and multipliers, and waits for the runner. Jobs write disjoint rows
// and only read the shared vectors, so they need no locking.
void run_sweep_job(void* arg, int job) { sweep_worker(static_cast<SweepJob*>(arg)[job]); }

}  // namespace

int sweep_setup(int threads, int n, int min_order, bool force, SweepWork* w,
                ParallelRunner runner) {
    w->n = n;
    w->elapsed = 0.0;
    w->jobs.clear();
    const int order = min_order == 0 ? kSweepThreadMinOrder : min_order;
    const bool threaded = (threads > 1 && (n >= order || force)) && runner.run != nullptr;
    if (!threaded) {
        w->serial = true;
        w->threads = 1;
        w->work.assign(static_cast<std::size_t>(n > 0 ? n : 0), 0.0);
        return 0;
    }
    w->serial = false;
    w->threads = threads;
    w->runner = runner;
    w->work.assign(2 * static_cast<std::size_t>(n), 0.0);
    w->jobs.assign(static_cast<std::size_t>(threads), SweepJob{});
    // Row j holds j + 1 entries, so work grows with the square of the end row and the cuts follow
    // square roots. For n = 1000 and 4 threads, width is 500 and the ends are 500, 707, 866 and
    // 1000.
    const double width = std::trunc(n * std::sqrt(1.0 / threads));
    int start = 0;
    for (int i = 0; i < threads; ++i) {
        int end = i + 1 == threads ? n : static_cast<int>(std::trunc(std::sqrt(i + 1.0) * width));
        if (end > n) end = n;
        if (end < start) end = start;
        w->jobs[i].first_row = start;
        w->jobs[i].end_row = end;
        w->jobs[i].n = n;
        start = end;
    }
    return 0;
}

void sweep_release(SweepWork* w) {
    w->work.clear();
    w->work.shrink_to_fit();
    w->jobs.clear();
    w->jobs.shrink_to_fit();
    w->runner = ParallelRunner{};
    w->serial = true;
}

void sweep_worker(const SweepJob& job) {
    sweep_update_rows(job.A, job.k, job.u, job.v, job.first_row, job.end_row);
}

int sweep(double* A, int k, char* mask, double tol, SweepWork* w) {
    const int n = w->n;
    if (A == nullptr || mask == nullptr || k < 0 || k >= n) return kSweepInvalidPivot;
    if (w->serial) return packed_sweep_service()(A, k, n, mask, w->work.data(), tol);
    double* u = w->work.data();
    double* v = u + n;
    const int status = sweep_prepare_pivot(A, k, n, mask, u, v, tol);
    if (status != kSweepDone) return status;
    // The pivot row can be finished before the update because the multipliers sit in v, not in
    // that row as in sweep_kernel.
    sweep_finish_pivot_row(A, k, u);
    for (SweepJob& job : w->jobs) {
        job.k = k;
        job.A = A;
        job.u = u;
        job.v = v;
    }
    const std::clock_t started = std::clock();
    const int rc = w->runner.run(w->runner.context, static_cast<int>(w->jobs.size()), run_sweep_job,
                                 w->jobs.data());
    w->elapsed += static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
    // Preparation has already changed the matrix and mask, so a runner failure cannot be retried
    // on them.
    return rc == 0 ? kSweepDone : kSweepRunnerFailed;
}

}  // namespace ovr::numeric
