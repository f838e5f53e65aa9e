// Every thread of the host starts through startHostThread, so that a test
// setting can refuse starts as a system without threads left would.
#pragma once

#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

namespace host {

inline std::atomic<int64_t> g_failThreadAfter{-1};
inline std::atomic<int64_t> g_threadStarts{0};

// Test setting: the threads asked for after the first n cannot be started
// (n < 0: every start is tried).
inline void setFailThreadAfter(int64_t n) {
    g_failThreadAfter = n;
    g_threadStarts = 0;
}

// Takes one start off the test budget; false when the start must fail.
inline bool threadStartAllowed() {
    const int64_t limit = g_failThreadAfter.load();
    return limit < 0 || g_threadStarts.fetch_add(1) < limit;
}

// A start that is refused, by the operating system or by the test setting,
// throws std::system_error, which each caller turns into fewer threads or a
// clear error.
template <class Fn, class... Args>
std::thread startHostThread(Fn&& fn, Args&&... args) {
    if (!threadStartAllowed())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread could be started");
    return std::thread(std::forward<Fn>(fn), std::forward<Args>(args)...);
}

}  // namespace host
