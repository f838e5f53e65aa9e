// The host's threaded sweep extension: sweep jobs over a packed symmetric
// matrix whose pivots are swept one after another, each pivot's update split
// among the extension's threads.
//
// Protocol: create a job from its parameter block, give it the matrix
// description, sweep ranges of pivots (any number of times, single pivots
// included), release it. Before each pivot of a range is applied, the
// job's worker routine (if any) is called once with (context, pivot, mark)
// from the thread that asked for the sweep: mark '0' when the extension
// sweeps the pivot, '1' when it finds it singular under the tolerance; a
// singular pivot's row and column are then set to zero. The pivot string
// receives '1' for every pivot swept.
#pragma once

#include <cstdint>

namespace host {

inline constexpr char kSweepWorkerSwept = '0';
inline constexpr char kSweepWorkerSingular = '1';

using SweepWorkerFn = void (*)(void* context, int pivot, char mark);

// Parameter block of a job: tolerance, worker context, worker routine, a
// zero word.
struct SweepJobParameters {
    double tolerance = 0.0;
    void* worker_context = nullptr;
    SweepWorkerFn worker = nullptr;
    void* reserved = nullptr;
};

// Matrix description: order, a zero, the packed matrix, a zero word, the
// pivot string (order characters).
struct SweepMatrixDescription {
    std::int32_t order = 0;
    std::int32_t reserved0 = 0;
    double* matrix = nullptr;
    void* reserved1 = nullptr;
    char* pivots = nullptr;
};

struct SweepExtension;
struct SweepJob;

// An extension with `threads` threads (the caller's thread counts as one);
// null when the threads cannot be started.
SweepExtension* sweep_extension_open(int threads);
void sweep_extension_close(SweepExtension* ext);

// Cores the machine has free right now: processors this process may run on,
// less the tasks running on them besides the caller (the kernel's count of
// runnable tasks). Without that count, all processors.
int machine_free_cores();

// A sweep is shared among the threads only when this many cores are free;
// otherwise it runs in the caller's thread, giving the same numbers. The
// probe is asked at most once per few milliseconds. Null restores the
// machine's probe (`machine_free_cores`).
using FreeCoreProbe = int (*)();
void sweep_extension_set_core_probe(SweepExtension* ext, FreeCoreProbe probe);
// The number of sweeps (ranges or single pivots) shared among the threads so
// far.
long sweep_extension_threaded_sweeps(const SweepExtension* ext);

SweepJob* sweep_job_create(SweepExtension* ext, const SweepJobParameters* params);
// 0, or -1 for a missing or invalid description.
int sweep_job_set_matrix(SweepJob* job, const SweepMatrixDescription* desc);
// Sweeps pivots first..last in order; returns the number swept, or -1 for a
// job without a matrix or a range outside [0, order).
int sweep_job_sweep(SweepJob* job, int first, int last);
void sweep_job_release(SweepJob* job);

}  // namespace host
