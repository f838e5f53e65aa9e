// Binds the numeric library to the module's host: the processor-capability
// word, the host's packed sweep service, its processor count, thread pools of
// the host for the threaded routines, and the host's log and messages for the
// few reports the numeric routines make.
#pragma once

#include <cstdint>

#include "common/host/thread_pool.h"
#include "common/numeric/elim_columns.h"
#include "common/numeric/kdtree.h"
#include "common/numeric/sweep_parallel.h"
#include "common/numeric/sweep_threaded.h"

namespace ovr::numeric {

// Message issued once per elimination run whose threads could not be started.
inline constexpr std::int32_t kEliminationPoolCatalogue = 172;
inline constexpr std::int32_t kEliminationPoolMessage = 600;
// Log text of a sweep asked for a pivot outside the matrix.
inline constexpr const char* kSweepInvalidPivotFormat = "sweep: invalid k: %i";

// Installs the host's capability word, its packed sweep service, its
// processor count ("host.cpucount", read when asked for) and a module-wide
// runner that makes a host pool for each run. Touches no host service itself;
// called at the start of each procedure main.
void bind_numeric_to_host();

// A runner over one pool of the host's thread-pool extension, created on the
// first run and terminated with the object. Each job is one queued item; a
// failure to queue or to wait ends the step with 1012. When the pool cannot
// be created a run returns non-zero and create_failed() says so.
class HostPoolRunner {
  public:
    explicit HostPoolRunner(int threads);
    ~HostPoolRunner();
    HostPoolRunner(const HostPoolRunner&) = delete;
    HostPoolRunner& operator=(const HostPoolRunner&) = delete;

    ParallelRunner runner();
    bool create_failed() const { return failed_; }

  private:
    static int run(void* context, int jobs, ParallelJobFn job, void* arg);

    ThreadPoolHandle handle_{};
    int threads_;
    bool started_ = false;
    bool failed_ = false;
};

// Number of host pools that could not be created since the module started.
std::int64_t host_pool_failures();

// Holding a HostPoolRunner for a series of sweeps keeps one pool for all of
// them; the module-wide runner makes a pool for each pivot.
//
// One sweep as the procedures call it: `sweep`, with "sweep: invalid k: %i"
// logged for a pivot outside the matrix and the host's notice 0/211 sent
// after each sweep carried out. A null work area is refused (status 2).
int host_sweep(double* A, int k, char* mask, double tol, SweepWork* w);

// `eliminate_dependent_columns`, issuing 172/600 when its threads could not
// be had (the run itself goes on in one thread). With the module-wide runner
// the run gets one host pool of its own for all its rows.
void host_eliminate_dependent_columns(int mode, EliminationContext* ctx, int effect);

// Sends the k-d tree's log text to the host's log.
void log_kdtree_to_host(KdTreeIndex* index);

}  // namespace ovr::numeric
