// Module-wide binding points of the sweep routines.
#include "common/numeric/sweep_service.h"

#include <atomic>

#include "common/numeric/sweep_packed.h"
#include "common/numeric/sweep_parallel.h"

namespace ovr::numeric {
namespace {

// Holds the module-wide hooks that the sweep routines look up when they run. The two function
// pointers are stored with release and loaded with acquire, so a thread that sees a new pointer
// also sees what was written before its installation.
std::atomic<PackedSweepFn> g_sweep_service{&sweep_kernel};
std::atomic<int (*)()> g_cpu_count_source{nullptr};
ParallelRunner g_default_runner;

}  // namespace

PackedSweepFn packed_sweep_service() { return g_sweep_service.load(std::memory_order_acquire); }

void set_packed_sweep_service(PackedSweepFn fn) {
    // Null restores the built-in kernel, so callers can call the result unchecked.
    g_sweep_service.store(fn != nullptr ? fn : &sweep_kernel, std::memory_order_release);
}

int host_cpu_count() {
    int (*source)() = g_cpu_count_source.load(std::memory_order_acquire);
    const int count = source != nullptr ? source() : 1;
    return count > 0 ? count : 1;
}

void set_host_cpu_count_source(int (*source)()) {
    g_cpu_count_source.store(source, std::memory_order_release);
}

ParallelRunner default_parallel_runner() { return g_default_runner; }
void set_default_parallel_runner(ParallelRunner runner) { g_default_runner = runner; }

}  // namespace ovr::numeric
