// Elimination of dependent columns from the coefficient rows of one effect's
// hypothesis (Type 2 reduction, Type 3 orthogonalisation).
#pragma once

#include <cstdint>
#include <vector>

#include "common/numeric/sweep_parallel.h"

namespace ovr::numeric {

struct EliminationContext;

// Codes of the callbacks.
inline constexpr int kEffectFirstColumn = 1;  // EliminationEffect::columns
inline constexpr int kEffectColumnCount = 0;
inline constexpr int kCountColumns = 1;  // EliminationContext::counts
inline constexpr int kCountEffects = 0;
inline constexpr int kOptionNoIntercept = 2;  // EliminationContext::option
inline constexpr int kContains = 1;           // EliminationContext::contains results
inline constexpr int kContainsEqual = 0;
inline constexpr int kContainedBy = -1;
inline constexpr int kContainsUnrelated = 999;

// Modes of eliminate_dependent_columns.
inline constexpr int kEliminateType2 = 0;
inline constexpr int kEliminateType3 = 3;

// Order from which the caller asks for threads, and the number of active rows
// above which one projection is split among jobs.
inline constexpr int kEliminationMinOrder = 300;
inline constexpr int kEliminationSplitRows = 299;

struct EliminationEffect {
    int (*columns)(const EliminationEffect* effect, int what);  // first column or count
    int (*aux)(const EliminationEffect* effect, int what);      // the caller's own; unused here
    void* record;
};

struct EliminationShared {
    double tolerance = 0.0;
    double norm2 = 0.0;  // squared norm of the current row
    const double* current = nullptr;
    double* const* rows = nullptr;
    int n = 0;
    const std::int32_t* list = nullptr;  // active row indices
    std::int32_t* flags = nullptr;
};

struct EliminationJob {
    std::int32_t first = 0;
    std::int32_t end = 0;  // exclusive
    EliminationShared* shared = nullptr;
};

// Threads of the Type 3 step. The caller sets runner, threads, min_order
// (kEliminationMinOrder) and force; the rest is the run's state.
struct EliminationThreads {
    ParallelRunner runner;
    int threads = 0;
    int min_order = kEliminationMinOrder;
    bool force = false;
    bool pool_failed = false;  // set when threads were asked for but no runner was usable
    EliminationShared shared;
    std::vector<EliminationJob> jobs;
};

struct EliminationContext {
    std::int32_t* (*active_flags)(EliminationContext* ctx);
    double (*tolerance)(EliminationContext* ctx);
    void* owner;
    double** rows;  // n rows of n doubles
    EliminationEffect* effects;
    int (*counts)(EliminationContext* ctx, int what);
    int (*option)(EliminationContext* ctx, int what);
    int (*contains)(EliminationContext* ctx, int l, int e);  // does effect l contain effect e
    void* owner2;
    EliminationThreads* threads;  // null: serial
};

// Mode 0: Type 2 reduction; mode 3: the further Type 3 orthogonalisation.
// Works in place on the rows and the active flags; other modes do nothing.
// When threads were asked for but no runner is usable, the run goes on
// serially and threads->pool_failed is set (the caller issues its message).
void eliminate_dependent_columns(int mode, EliminationContext* ctx, int effect);

// Projects the current row out of the rows at the job's list positions.
void elimination_worker(const EliminationJob& job);

}  // namespace ovr::numeric
