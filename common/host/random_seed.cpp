/*
 * Settles the random seed of an invocation and, on request, publishes it as a macro variable. The
 * seed is replaced in place through the pointer, so a start call fixes the value that the caller
 * goes on with.
 */
#include "common/host/random_seed.h"

#include <cmath>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"

namespace {

constexpr char kStartName[] = "SYSRANDOM";
constexpr char kEndName[] = "SYSRANEND";
constexpr int32_t kNameLength = 9;
constexpr int32_t kMacroSetNumeric = 70;
constexpr int32_t kSeedLimit = 2147483647;
constexpr double kMillisToSeconds = 0.001;
constexpr double kFractionScale = 1000000000.0;

bool usable(int32_t seed) { return seed > 0 && seed < kSeedLimit; }

}  // namespace

// A millisecond clock leaves about a thousand distinct values per second in
// the fraction; callers rely on this form, so it is kept.
int32_t clock_seed(double millis) {
    const double t = millis * kMillisToSeconds;
    const double f = t - std::trunc(t);
    // Adding 1 keeps a whole second from giving 0, which usable() rejects. A reading of 1500 ms
    // has the fraction 0.5 and gives 500000001.
    return static_cast<int32_t>(std::trunc(f * kFractionScale)) + 1;
}

int32_t resolve_random_seed(int32_t* seed, int32_t mode) {
    void* context = nullptr;
    if (mode != kSeedKeep) context = hostGetSymbolContext(current_task_handle(), 0);
    // This comes before the usability check, so the end value is published even when it could not
    // serve as a seed.
    if (mode == kSeedPublishEnd)
        return hostSetMacroVar(context, kEndName, kNameLength, static_cast<double>(*seed),
                               kMacroSetNumeric, 0);
    if (!usable(*seed)) *seed = clock_seed(hostTimeMillis());
    if (mode == kSeedPublishStart)
        return hostSetMacroVar(context, kStartName, kNameLength, static_cast<double>(*seed),
                               kMacroSetNumeric, 0);
    return *seed;
}
