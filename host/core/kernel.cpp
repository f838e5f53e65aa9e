/*
 * Builds the one kernel object, a table of slots through which modules reach host functions and
 * objects. Its constructor first puts a failing stub in each of the first 40 slots, then
 * overwrites those that have a real entry. The entries turn raw pointers and lengths into calls on
 * the name/value store, the extension registry and the system queries. Both clock functions return
 * the configured fixed time when there is one, so everything timed through them is repeatable.
 */
#include "host/core/kernel.h"

#include <cpuid.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "host/core/host_runtime.h"
#include "host/core/log.h"
#include "host/core/message_object.h"
#include "host/core/name_value_store.h"
#include "host/core/nls_object.h"
#include "host/core/pool_services.h"
#include "host/core/run_config.h"
#include "host/core/step_exit.h"
#include "host/core/sync_objects.h"
#include "host/core/task_threads.h"

namespace host {
namespace {

inline constexpr int kRdrandByte = 119;
inline constexpr uint8_t kRdrandBit = 0x40;
inline constexpr int kProcessorRecordBytes = 120;
inline constexpr uint32_t kQueryProcessorFlags = 0x10200000u;
inline constexpr uint32_t kQueryClockFlags = 0x10800000u;
inline constexpr int kQueryRecordCounterWords[] = {5, 6};
inline constexpr int kKernelSlotsWithEntries = 40;

// ---- name/value store ----
int32_t kernelNvExists(HostKernel*, const char16_t* key, int64_t length) {
    // A null key or a length of zero or less counts as not present, whereas get and set answer
    // kNvBadArgument. The check also keeps a negative length from becoming a huge size_t.
    if (!key || length <= 0) return 0;
    return nameValueStore().exists(std::u16string_view(key, static_cast<std::size_t>(length))) ? 1
                                                                                               : 0;
}
int32_t kernelNvGet(HostKernel*, const char16_t* key, int64_t length, int32_t type, void* value,
                    int64_t* size) {
    if (!key || length <= 0) return static_cast<int32_t>(kNvBadArgument);
    return static_cast<int32_t>(nameValueStore().get(
        std::u16string_view(key, static_cast<std::size_t>(length)), type, value, size));
}
int32_t kernelNvSet(HostKernel*, const char16_t* key, int64_t length, int32_t type,
                    const void* value, int64_t size) {
    if (!key || length <= 0) return static_cast<int32_t>(kNvBadArgument);
    return static_cast<int32_t>(nameValueStore().set(
        std::u16string_view(key, static_cast<std::size_t>(length)), type, value, size));
}

// ---- extensions ----
constexpr std::string_view kAllowedExtensions[] = {"dovuzu", "qxeaa",  "qxefmt", "qxepdl",
                                                   "qxswp",  "qxznlo", "dodevad"};

// Guards g_extensions for both registration and loading.
std::mutex g_extMutex;
std::map<std::string, ExtensionFactory> g_extensions;

void* kernelExtensionLoad(HostKernel*, const char16_t* name, int64_t length, int64_t) {
    // Names over 64 UTF-16 units are turned away before any conversion; the caller sees the same
    // null as for an unknown extension.
    if (!name || length <= 0 || length > 64) return nullptr;
    return loadExtension(narrow(std::u16string_view(name, static_cast<std::size_t>(length))));
}

// ---- system queries ----

int32_t kernelSystemQuery(int32_t query, void* out, uint32_t flags) {
    if (!out) return kStatusNoTask;
    switch (query) {
        case kQuerySystemRecord: {
            auto* words = static_cast<int64_t*>(out);
            // The whole record is cleared first, so the caller's buffer must hold
            // kQuerySystemRecordWords 64-bit words and all but the two counters read as zero.
            std::memset(out, 0, kQuerySystemRecordWords * sizeof(int64_t));
            // The counter is read afresh for each word, so the two values can differ slightly
            // unless the clock is fixed.
            for (int w : kQueryRecordCounterWords) words[w] = nanosecondCounter();
            return 0;
        }
        case kQueryClock:
            // Every bit of the mask has to be set. Flags of 0x10A00000 satisfy both masks and get
            // the processor record, because this test comes first.
            if ((flags & kQueryProcessorFlags) == kQueryProcessorFlags) {
                auto* bytes = static_cast<uint8_t*>(out);
                // Clears 120 bytes; the RDRAND flag then goes into the last of them, byte 119.
                std::memset(bytes, 0, kProcessorRecordBytes);
                unsigned a = 0, b = 0, c = 0, d = 0;
                // If CPUID leaf 1 is not available the call returns 0 and the record stays all
                // zero, meaning no RDRAND.
                if (__get_cpuid(1, &a, &b, &c, &d) && (c & bit_RDRND))
                    bytes[kRdrandByte] |= kRdrandBit;
                return 0;
            }
            if ((flags & kQueryClockFlags) == kQueryClockFlags) {
                // The caller must provide room for two doubles on this path: the seconds and a
                // zero.
                auto* pair = static_cast<double*>(out);
                pair[0] = clockSeconds();
                pair[1] = 0.0;
                return 0;
            }
            return kStatusNoTask;
        case kQueryTrappedError:  // a 32-bit word
            *static_cast<uint32_t*>(out) = static_cast<uint32_t>(lastTrappedError());
            return 0;
        default:
            return kStatusNoTask;
    }
}

// ---- slots with no entry yet ----
template <int Slot>
void* kernelSlotMissing() {
    // Each slot has its own instantiation, so the message can name the slot without relying on the
    // caller's arguments.
    hostLog().internalError("host kernel slot " + std::to_string(Slot) + " not implemented");
    // Ends the step here; the function has no pointer to return, so control must not come back
    // from this call.
    exitStep(kStepHostRequestFailed);
}

// The fold expression stores one stub per index, for slots 0 to 39.
template <int... Slots>
void fillMissing(HostKernel& k, std::integer_sequence<int, Slots...>) {
    ((k.slot[Slots] = reinterpret_cast<void*>(&kernelSlotMissing<Slots>)), ...);
}

struct Kernel {
    HostKernel k{};
    Kernel() {
        // Has to run before the assignments below, or the stubs would overwrite the real entries.
        fillMissing(k, std::make_integer_sequence<int, kKernelSlotsWithEntries>{});
        // The static_cast makes the compiler check the function against the slot's declared type
        // before reinterpret_cast erases it. Keep both casts when adding an entry.
        k.slot[kKernelCreateEvent] =
            reinterpret_cast<void*>(static_cast<KernelCreateEventFn>(&kernelCreateEvent));
        k.slot[kKernelCreateLock] =
            reinterpret_cast<void*>(static_cast<KernelCreateLockFn>(&kernelCreateLock));
        k.slot[kKernelNamedPoolCreate] = reinterpret_cast<void*>(namedPoolCreateEntry());
        k.slot[kKernelExtensionLoad] =
            reinterpret_cast<void*>(static_cast<KernelExtensionLoadFn>(&kernelExtensionLoad));
        k.slot[kKernelStartThread] =
            reinterpret_cast<void*>(static_cast<KernelStartThreadFn>(&kernelStartThread));
        k.slot[kKernelCurrentTask] =
            reinterpret_cast<void*>(static_cast<KernelCurrentTaskFn>(&kernelCurrentTask));
        k.slot[kKernelNameValueExists] =
            reinterpret_cast<void*>(static_cast<KernelNameValueExistsFn>(&kernelNvExists));
        k.slot[kKernelNameValueGet] =
            reinterpret_cast<void*>(static_cast<KernelNameValueGetFn>(&kernelNvGet));
        k.slot[kKernelNameValueSet] =
            reinterpret_cast<void*>(static_cast<KernelNameValueSetFn>(&kernelNvSet));
        // This slot holds an object pointer, not a function, so it needs no cast.
        k.slot[kKernelMessageObject] = messageObject();
        k.slot[kKernelNlsObject] = nlsObject();
        k.slot[kKernelSystemQuery] =
            reinterpret_cast<void*>(static_cast<KernelSystemQueryFn>(&kernelSystemQuery));
        k.slot[kKernelTranscoder] = transcoderHolder();
        // Null replaces the stub, so a reader between steps finds no task instead of a function
        // address.
        k.slot[kKernelMainTask] = nullptr;  // set while a step runs
    }
};

Kernel& kernel() {
    static Kernel k;
    return k;
}

}  // namespace

HostKernel* kernelObject() { return &kernel().k; }

// The match is exact and case-sensitive. Registration and loading both go through this list, so a
// new extension must be added to it first.
bool isAllowedExtension(std::string_view name) {
    return std::find(std::begin(kAllowedExtensions), std::end(kAllowedExtensions), name) !=
           std::end(kAllowedExtensions);
}

bool registerExtension(std::string_view name, ExtensionFactory factory) {
    if (!isAllowedExtension(name)) return false;
    std::lock_guard lock(g_extMutex);
    // Registering a name again replaces its earlier factory.
    g_extensions[std::string(name)] = factory;
    return true;
}

void* loadExtension(std::string_view name) {
    if (!isAllowedExtension(name)) return nullptr;
    std::lock_guard lock(g_extMutex);
    auto it = g_extensions.find(std::string(name));
    // The factory runs on every load, with g_extMutex held, so it must not register or load an
    // extension itself. An allowed name that was never registered gives null.
    return it == g_extensions.end() ? nullptr : it->second();
}

int64_t nanosecondCounter() {
    // Zero is a valid fixed time; only a negative setting selects the real clock. A setting of
    // 1000 ms gives 1000000000 ns.
    const int64_t fixed = runConfig().fixedClockMs;
    if (fixed >= 0) return fixed * 1000000;
    // The steady clock never goes backwards, which suits intervals, but its origin is arbitrary
    // and it does not tell the date.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Unlike nanosecondCounter, this follows the system clock and can jump when that is adjusted. A
// fixed setting of 1000 gives 1.0, the same instant the counter reports.
double clockSeconds() {
    const int64_t fixed = runConfig().fixedClockMs;
    if (fixed >= 0) return static_cast<double>(fixed) / 1000.0;
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace host
