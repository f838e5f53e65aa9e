// Ctrl-C during a step. The signal only raises a flag and the interrupt word
// of the step's main task (threads that watch that word stop at their next
// check). The step itself ends at its next call of a host service that
// allocates or writes to the log on the main thread: the host writes one
// error and leaves the step with kStepInterrupted, so the step's output data
// sets are dropped as for any failed step, and the run stops there.
#pragma once

#include <cstdint>

namespace host {

inline constexpr int32_t kStepInterrupted = 1012;

// A step that has not reached such a call this many seconds after Ctrl-C
// (a long computation that calls no host service) is not waited for: the
// host writes the error, removes the temporary files of the outputs being
// written and ends the process with `exitStatus`.
inline constexpr int kInterruptGraceSeconds = 5;

// Installs the SIGINT handler and the thread that watches for a step that
// does not stop (ovr calls it once).
void installInterruptHandler(int exitStatus);
// What the handler does; async-signal-safe. Tests call it directly.
void requestInterrupt();
bool interruptRequested();
// Forgets a request (a new run starts).
void clearInterrupt();
// On the main thread of a running step with a request pending: writes the
// error and ends the step. Elsewhere it returns.
void pollInterrupt();

}  // namespace host
