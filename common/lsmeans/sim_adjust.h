// Multiplicity-adjusted p-values and critical values through the host's
// LS-means simulation extension: the module side of the exchange (option
// record, handle, callbacks, results back into the caller's SimRequest), the
// grid settings, the progress note and the simulation report in the log.
#pragma once

#include <cstdint>
#include <string>

#include "common/host/abi/lsmeans_sim_extension.h"

namespace ovr::lsmeans {

// Messages of the adjustment.
inline constexpr int32_t kMsgSimSeverity = 444;       // catalogue 172: see the notes above
inline constexpr int32_t kMsgSimUnavailable = 445;    // catalogue 172: no adjusted values
inline constexpr int32_t kMsgSimProgress = 174;       // catalogue 183: done, total, times
inline constexpr int32_t kMsgSimProgressLarge = 64;   // catalogue 183: the same as doubles

// Runs one adjustment; everything comes back in the request. Without the
// extension or a handle the request gets no results, message 172/445 and
// proc_status 4. A stop that ends the step ends it with 1012 after clean-up.
void simulate_adjusted_p(SimRequest& request);

// Fills a zeroed record from the grid keys of the name/value store; texts go
// into blocks of the pool. The texts are kept as text and never acted on.
// Returns 0.
int32_t read_grid_options(HostPool* pool, GridOptions* grid);

// Reads a grid number: name characters only, digits in base 10 until an X
// switches to base 16, A-F adding 10-15; another name character gives 0, a
// value beyond 32 bits gives 0.
int32_t read_grid_number(const char16_t* text, int64_t length);

// The handle's callbacks: the progress note (always 0), and the SubsetSim
// report (1 when the options ask for none).
int32_t sim_progress_note(SimHandle* handle, double elapsed, double done);
int32_t subset_sim_table(SimHandle* handle);

// "h:mm:ss" of a number of seconds; empty when the hours do not fit 31 bits
// or the value is not finite or negative.
std::string elapsed_text(double seconds);

// The simulation report: as log lines when the options ask for the log report
// and there is no output manager.
void sim_result_tables(SimHandle* handle, void* output);

}  // namespace ovr::lsmeans
