/*
 * Meters thread starts against a limit: with 2, fetch_add returns 0, 1, then 2, so the third start
 * is refused.
 */
#include "host/core/thread_start.h"

#include <atomic>

namespace host {
namespace {

std::atomic<int64_t> g_failThreadAfter{-1};
std::atomic<int64_t> g_threadStarts{0};

}  // namespace

void setFailThreadAfter(int64_t n) {
    g_failThreadAfter = n;
    g_threadStarts = 0;
}

bool threadStartAllowed() {
    const int64_t limit = g_failThreadAfter.load();
    return limit < 0 || g_threadStarts.fetch_add(1) < limit;
}

}  // namespace host
