// Kernel services (extension 0), handles (extension 1), collation
// (extension 4) and the timer (extension 164).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "host/core/char_tables.h"
#include "host/core/handles.h"
#include "host/core/kept_text.h"
#include "host/core/kernel.h"
#include "host/core/log.h"
#include "host/core/module_loader.h"
#include "host/core/run_config.h"
#include "host/core/services.h"
#include "host/messages/catalogue.h"
#include "host/text/string_object.h"

namespace host_svc {
namespace {

inline constexpr int32_t kRequestFailed = -1;
inline constexpr int32_t kEntryCallbackResult = 1;

// Guards g_callables. hostRelease gives it up before it calls releaseThroughHandlers, so no
// handler runs with the lock held.
std::mutex g_callableMutex;
std::map<void*, int64_t> g_callables;  // routine -> references

}  // namespace

// The handle is the routine's own address, so a second call for the same routine gives the same
// handle and raises its count to 2; it then takes two releases to drop the entry.
int32_t hostMakeCallable(void* routine, HostCallable* handle, void*, void*) {
    if (!routine || !handle) return kRequestFailed;
    std::lock_guard lock(g_callableMutex);
    ++g_callables[routine];
    *handle = routine;
    return 0;
}

// Tries the kinds of handle in turn: string object, counted callable, then the handlers. The
// answer is 0 in each case, null included, so a caller cannot learn from it whether the handle was
// known.
int32_t hostRelease(void* handle) {
    if (!handle) return 0;
    if (host::text::releaseString(handle)) return 0;
    {
        std::lock_guard lock(g_callableMutex);
        auto it = g_callables.find(handle);
        if (it != g_callables.end()) {
            if (--it->second <= 0) g_callables.erase(it);
            return 0;
        }
    }
    host::releaseThroughHandlers(handle);  // anything else nobody knows is ignored
    return 0;
}

int32_t hostEntryCallback() { return kEntryCallbackResult; }

// Bridge modules: the name is 8 characters, blank-padded; only allow-listed
// modules of the module directory are loaded.
int32_t hostLoadModule(void** module, const char* name, int32_t, int32_t, void*, int32_t) {
    if (!module || !name) return kRequestFailed;
    *module = nullptr;
    // The name need not end with a null byte, as strnlen stops at kModuleNameLength. "ABC"
    // followed by five blanks is looked up as "ABC".
    std::string_view n(name, strnlen(name, kModuleNameLength));
    while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
    std::string error;
    const host::LoadedModule* m = host::loadModule(n, &error);
    if (!m) {
        // The caller gets only kRequestFailed and a null module; the reason goes to the log as a
        // debug message.
        host::hostLog().debug("The module " + std::string(n) + " cannot be loaded: " + error + ".");
        return kRequestFailed;
    }
    *module = const_cast<host::LoadedModule*>(m);
    return 0;
}

// The entry routine of a loaded bridge: its entry table's main entry.
int32_t hostModuleInterface(void* module, void** entry) {
    // The module must be the pointer hostLoadModule stored, because it is cast straight back to
    // LoadedModule.
    if (!module || !entry) return kRequestFailed;
    *entry = reinterpret_cast<void*>(static_cast<host::LoadedModule*>(module)->main);
    return 0;
}

// Record keeping the host does not need: answered with success.
int32_t hostAttachComponent(int32_t, const char*, int32_t) { return 0; }
int32_t hostExt0Slot408(int32_t, int64_t, void*, void*, int64_t) { return 0; }

// An unknown message still answers 0 and shows itself by a null text and a length of -1. The local
// t ends with the call, so the pointer handed out comes from keepText.
int32_t hostMessageText(int32_t catalogue, int32_t number, const char** text, int32_t* length) {
    auto t = host::msg::messageText(catalogue, number);
    if (text) *text = t ? host::keepText(*t) : nullptr;
    if (length) *length = t ? static_cast<int32_t>(t->size()) : -1;
    return 0;
}

// A fixed clock of 0 is a valid time; only a negative setting selects the system clock.
double hostTimeMillis() {
    const int64_t fixed = host::runConfig().fixedClockMs;
    if (fixed >= 0) return static_cast<double>(fixed);
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives seconds where hostTimeMillis gives milliseconds: a fixed clock of 2500 yields 2.5 here and
// 2500 there. With a fixed clock two calls differ by 0.
double hostCpuTime() {
    const int64_t fixed = host::runConfig().fixedClockMs;
    if (fixed >= 0) return static_cast<double>(fixed) / 1000.0;
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

int32_t hostNlsUpcase(char* text, int64_t length) {
    if (!text || length < 0) return kRequestFailed;
    for (int64_t i = 0; i < length; ++i)
        text[i] = static_cast<char>(host::upperLatin1(static_cast<uint8_t>(text[i])));
    return 0;
}

// The answer has 32 bits, so a larger amount is reported as INT32_MAX kilobytes.
int32_t hostAvailableMemory(int32_t* kilobytes, int64_t) {
    if (!kilobytes) return kRequestFailed;
    int64_t kb = host::runConfig().memsizeKb;
    if (kb < 0) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
        // The page size is divided first: 1000 free pages of 4096 bytes count 4 KB each and give
        // 4000. If sysconf cannot tell, the answer is 0 and not an error.
        kb = pages > 0 && pageSize > 0 ? static_cast<int64_t>(pages) * (pageSize / 1024) : 0;
    }
    *kilobytes = static_cast<int32_t>(std::min<int64_t>(kb, INT32_MAX));
    return 0;
}

// Returns 0 for equal and 1 for different, ignoring case. A null on either side counts as
// different, even when both are null.
int32_t hostNameEquals(const void* nameObject, const char* literal, int64_t length) {
    if (!nameObject || !literal) return 1;
    const std::string_view a = host::text::isStringObject(nameObject)
                                   ? host::text::stringText(nameObject)
                                   : std::string_view(static_cast<const char*>(nameObject));
    const std::string_view b = length < 0
                                   ? std::string_view(literal)
                                   : std::string_view(literal, static_cast<std::size_t>(length));
    // Settles unequal lengths first, so the loop may index b by the size of a.
    if (a.size() != b.size()) return 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (host::upperLatin1(static_cast<uint8_t>(a[i])) !=
            host::upperLatin1(static_cast<uint8_t>(b[i])))
            return 1;
    return 0;
}

// Orders by unsigned bytes, and on a tie the shorter text comes first: "AB" against "ABC" gives
// -1. Blanks are not ignored, and a null text or a negative length counts as empty.
int32_t hostNlsCompare(const char* a, int64_t la, const char* b, int64_t lb, void*) {
    const std::size_t na = a && la > 0 ? static_cast<std::size_t>(la) : 0;
    const std::size_t nb = b && lb > 0 ? static_cast<std::size_t>(lb) : 0;
    // memcmp needs valid pointers even for zero bytes, hence the empty literals in place of null.
    const int c = std::memcmp(a ? a : "", b ? b : "", std::min(na, nb));
    if (c != 0) return c < 0 ? -1 : 1;
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

}  // namespace host_svc
