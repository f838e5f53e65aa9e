// The host's threaded sweep extension qxswp as the modules reach it: loaded
// by name through the kernel's extension loader, its object creates sweep
// jobs; a job object takes the matrix description, sweeps ranges of pivots
// (any number of times, single pivots included) and is released.
//
// Before each pivot of a range is applied the job's worker routine, when
// there is one, is called once with (worker context, pivot, mark) from one
// thread at a time: mark '0' for a pivot that the extension sweeps, '1' for a
// pivot singular at the tolerance, whose row and column are then set to 0.
// The pivot string receives '1' for every pivot swept.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char16_t kSweepExtensionName[] = u"qxswp";
inline constexpr int64_t kSweepExtensionNameLength = 5;

// Extension object: slot 2 releases it, slot 9 creates a job.
inline constexpr int kSweepExtensionRelease = 2;
inline constexpr int kSweepExtensionCreateJob = 9;
// Job object: slot 2 releases it, slot 3 sets the matrix, slot 4 sweeps a range.
inline constexpr int kSweepJobRelease = 2;
inline constexpr int kSweepJobSetMatrix = 3;
inline constexpr int kSweepJobSweepRange = 4;

// Marks handed to the worker routine (the opposite of the pivot string's).
inline constexpr char kSweepWorkerMarkSwept = '0';
inline constexpr char kSweepWorkerMarkSingular = '1';

using SweepWorkerRoutine = void (*)(void* context, int32_t pivot, char mark);

// Parameter block of a job: tolerance, worker context, worker routine, a zero word.
struct SweepJobBlock {
    double tolerance;
    void* worker_context;
    SweepWorkerRoutine worker;
    void* zero;
};
static_assert(sizeof(SweepJobBlock) == 32);
static_assert(offsetof(SweepJobBlock, worker) == 16);

// Matrix description: the order, a zero, the packed matrix, a zero word, the
// pivot string of order characters.
struct SweepMatrixBlock {
    int32_t order;
    int32_t zero;
    double* matrix;
    void* zero_word;
    char* pivots;
};
static_assert(sizeof(SweepMatrixBlock) == 32);
static_assert(offsetof(SweepMatrixBlock, matrix) == 8);
static_assert(offsetof(SweepMatrixBlock, pivots) == 24);

// The matrix call's second and third arguments.
inline constexpr int64_t kSweepSetMatrixZero = 0;
inline constexpr int64_t kSweepSetMatrixOne = 1;
// Result of a job entry refused for a missing or invalid argument.
inline constexpr int32_t kSweepJobRefused = -1;

using SweepExtensionReleaseFn = int32_t (*)(void* extension);
// (extension, 0, job block) -> job object, null when refused.
using SweepJobCreateFn = void* (*)(void* extension, int64_t zero, const SweepJobBlock* block);
// (job, 0, 1, description, 0, 0) -> 0, or kSweepJobRefused.
using SweepJobSetMatrixFn = int32_t (*)(void* job, int64_t zero, int64_t one,
                                        const SweepMatrixBlock* description, int64_t, int64_t);
// (job, 0, first, last) -> the number of pivots swept, or kSweepJobRefused.
// An empty range (last < first) sweeps nothing and returns 0.
using SweepJobSweepRangeFn = int32_t (*)(void* job, int64_t zero, int32_t first, int32_t last);
using SweepJobReleaseFn = int32_t (*)(void* job);
