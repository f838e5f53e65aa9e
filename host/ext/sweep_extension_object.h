// The threaded sweep extension qxswp as a loadable slot object.
#pragma once

namespace host::ext {

// A new extension object whose threads number the host's cores
// ("host.cpucorecount"); null when its threads cannot be started.
void* createSweepExtension();

// Registers qxswp with the kernel; also done before every step.
void registerSweepExtension();

}  // namespace host::ext
