// Handles the modules give back through hostRelease. String objects and
// callables are the core's own; other parts of the host (bridges, output
// objects, data sets) add a handler that answers true for their handles.
#pragma once

namespace host {

using ReleaseHandler = bool (*)(void* handle);
void addReleaseHandler(ReleaseHandler handler);
// Offers the handle to each handler in turn; false when none knew it.
bool releaseThroughHandlers(void* handle);

}  // namespace host
