// The LS-means simulation extension dodevad as a loadable slot object.
#pragma once

namespace host::ext {

// A new interface object (slot 11 creates a handle, slot 2 releases it).
void* createLsmeansSimExtension();

// Registers dodevad with the kernel; also done before every step.
void registerLsmeansSimExtension();

}  // namespace host::ext
