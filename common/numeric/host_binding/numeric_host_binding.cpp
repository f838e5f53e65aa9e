// The numeric library's binding to the module's host.
#include "common/numeric/host_binding/numeric_host_binding.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/sweep_service.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {
namespace {

constexpr char16_t kCpuCountKey[] = u"host.cpucount";
constexpr int64_t kCpuCountKeyLength = sizeof kCpuCountKey / sizeof(char16_t) - 1;
// Threads the module-wide runner offers: each run makes a pool of as many
// threads as it has jobs, up to the host pool's own limit.
constexpr int kFreshPoolMaxThreads = 1024;
// Room for the invalid-pivot text with any 32-bit pivot.
constexpr int kLogTextSize = 64;

std::atomic<std::int64_t> g_pool_failures{0};

// The host's "host.cpucount"; 1 when absent, unreadable or not positive.
int host_cpu_count_from_kernel() {
    HostKernel* k = g_host.kernel;
    if (k == nullptr) return 1;
    std::int64_t value = 0;
    std::int64_t size = sizeof value;
    if (reinterpret_cast<KernelNameValueGetFn>(k->slot[kKernelNameValueGet])(
            k, kCpuCountKey, kCpuCountKeyLength, kNameValueInt64, &value, &size) != 0 ||
        value < 1)
        return 1;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

int host_packed_sweep(double* A, int k, int n, char* mask, double* work, double tol) {
    return hostSweepPacked(A, k, n, mask, work, tol);
}

// One queued item of a run: the job number and the run's body.
struct PoolItem {
    ParallelJobFn job;
    void* arg;
    int index;
};

std::int64_t run_pool_item(void*, void* item) {
    const auto* it = static_cast<const PoolItem*>(item);
    it->job(it->arg, it->index);
    return 0;
}

// The default runner: a pool of the host for the length of one run.
int run_on_fresh_pool(void*, int jobs, ParallelJobFn job, void* arg) {
    HostPoolRunner pool(jobs);
    const ParallelRunner r = pool.runner();
    return r.run(r.context, jobs, job, arg);
}

void log_to_host(const char* text) { hostLogInternalError(text); }

}  // namespace

HostPoolRunner::HostPoolRunner(int threads) : threads_(threads > 1 ? threads : 1) {}

HostPoolRunner::~HostPoolRunner() {
    if (started_) zpudlterm(&handle_);
}

ParallelRunner HostPoolRunner::runner() {
    ParallelRunner r;
    r.run = &HostPoolRunner::run;
    r.context = this;
    r.threads = threads_;
    return r;
}

int HostPoolRunner::run(void* context, int jobs, ParallelJobFn job, void* arg) {
    auto* self = static_cast<HostPoolRunner*>(context);
    if (jobs < 1) return 0;
    if (!self->started_) {
        self->started_ = true;
        if (zpudi(&self->handle_, self->threads_, 0, &run_pool_item) != 0) {
            self->failed_ = true;
            g_pool_failures.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (self->failed_) return 1;
    std::vector<PoolItem> items(static_cast<std::size_t>(jobs));
    for (int i = 0; i < jobs; ++i) {
        items[i] = PoolItem{job, arg, i};
        zpudlenq(&self->handle_, &items[i]);
    }
    return zpudlwt(&self->handle_) == 0 ? 0 : 1;
}

std::int64_t host_pool_failures() { return g_pool_failures.load(std::memory_order_relaxed); }

void bind_numeric_to_host() {
    set_cpu_capability_word(g_host.cpu_flags);
    set_packed_sweep_service(&host_packed_sweep);
    set_host_cpu_count_source(&host_cpu_count_from_kernel);
    ParallelRunner runner;
    runner.run = &run_on_fresh_pool;
    runner.threads = kFreshPoolMaxThreads;
    set_default_parallel_runner(runner);
}

int host_sweep(double* A, int k, char* mask, double tol, SweepWork* w) {
    if (w == nullptr) return kSweepInvalidPivot;
    const int status = sweep(A, k, mask, tol, w);
    if (status == kSweepInvalidPivot) {
        char text[kLogTextSize];
        std::snprintf(text, sizeof text, kSweepInvalidPivotFormat, k);
        hostLogInternalError(text);
    } else if (status == kSweepDone) {
        hostExt0Slot211(0, 0, 0, 0, g_host.load_context);
    }
    return status;
}

void host_eliminate_dependent_columns(int mode, EliminationContext* ctx, int effect) {
    const std::int64_t failures = host_pool_failures();
    EliminationThreads* th = ctx != nullptr ? ctx->threads : nullptr;
    if (th != nullptr && th->runner.run == &run_on_fresh_pool) {
        // One pool for the whole run instead of one per projected row.
        HostPoolRunner pool(th->threads);
        const ParallelRunner module_wide = th->runner;
        th->runner = pool.runner();
        eliminate_dependent_columns(mode, ctx, effect);
        th->runner = module_wide;
    } else {
        eliminate_dependent_columns(mode, ctx, effect);
    }
    const bool failed = th != nullptr && th->pool_failed;
    if (failed || host_pool_failures() != failures)
        hostIssueMessage(kEliminationPoolCatalogue, kEliminationPoolMessage);
}

void log_kdtree_to_host(KdTreeIndex* index) { index->log_internal_error = &log_to_host; }

}  // namespace ovr::numeric
