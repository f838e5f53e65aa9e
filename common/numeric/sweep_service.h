// Binding points of the sweep routines: the packed sweep service that serial
// sweeps go through, and the processor count used when a caller asks for
// "as many threads as processors". Both have module-side defaults until the
// host binding installs the host's own.
#pragma once

namespace ovr::numeric {

// (A, k, n, mask, work of n doubles, tolerance) -> SweepStatus.
using PackedSweepFn = int (*)(double* A, int k, int n, char* mask, double* work, double tol);

// The service serial sweeps use; sweep_kernel until another is installed.
PackedSweepFn packed_sweep_service();
void set_packed_sweep_service(PackedSweepFn fn);

// The host's processor count; 1 until the binding installs a source.
int host_cpu_count();
void set_host_cpu_count_source(int (*source)());

}  // namespace ovr::numeric
