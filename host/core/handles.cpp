/*
 * Keeps a process-wide list of release handlers and offers a handle to them in the order they were
 * added, stopping at the first that answers true.
 */
#include "host/core/handles.h"

#include <mutex>
#include <vector>

namespace host {
namespace {

std::mutex g_mutex;
std::vector<ReleaseHandler>& handlers() {
    static std::vector<ReleaseHandler> h;
    return h;
}

}  // namespace

void addReleaseHandler(ReleaseHandler handler) {
    std::lock_guard lock(g_mutex);
    handlers().push_back(handler);
}

bool releaseThroughHandlers(void* handle) {
    // The handlers run on a copy with the mutex released, so a handler may add another or release
    // a further handle without deadlock.
    std::vector<ReleaseHandler> copy;
    {
        std::lock_guard lock(g_mutex);
        copy = handlers();
    }
    for (ReleaseHandler h : copy)
        if (h(handle)) return true;
    return false;
}

}  // namespace host
