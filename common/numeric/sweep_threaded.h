// Threaded sweep: the rank-one update of each pivot split by rows among the
// jobs of a work-splitting runner.
#pragma once

#include <vector>

#include "common/numeric/sweep_parallel.h"

namespace ovr::numeric {

// Order below which sweeps run serially unless forced.
inline constexpr int kSweepThreadMinOrder = 250;

// One job: rows [first_row, end_row) of the matrix.
struct SweepJob {
    int first_row = 0;
    int end_row = 0;
    int n = 0;
    int k = 0;
    double* A = nullptr;
    const double* v = nullptr;
    const double* u = nullptr;
};

// Work area of the threaded sweep, valid from sweep_setup to sweep_release.
struct SweepWork {
    ParallelRunner runner;
    int threads = 0;
    int n = 0;
    std::vector<SweepJob> jobs;
    std::vector<double> work;  // u (n doubles) then v (n doubles); u alone when serial
    bool serial = true;
    double elapsed = 0.0;  // processor seconds spent in threaded sweeps
};

// Fills w for matrices of order n. Serial (every sweep through the packed
// sweep service) when threads <= 1 or n is below min_order (0 means
// kSweepThreadMinOrder) and force is false, or when the runner is not usable.
// Job i ends at trunc(sqrt(i+1)·w), w = trunc(n·sqrt(1/threads)); the last
// job ends at n, so every job updates about the same number of entries.
int sweep_setup(int threads, int n, int min_order, bool force, SweepWork* w, ParallelRunner runner);
void sweep_release(SweepWork* w);

// One sweep on pivot k with the status of sweep_kernel; bit-identical to it.
int sweep(double* A, int k, char* mask, double tol, SweepWork* w);

// The job body: the rank-one update of the job's rows.
void sweep_worker(const SweepJob& job);

}  // namespace ovr::numeric
