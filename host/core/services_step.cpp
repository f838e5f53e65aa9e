// The step's exit and termination callback, start-up records, system
// options and the debug setting (extension 39), macro variables (extension
// 49) and the symbol context they are reached through.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "host/core/kept_text.h"
#include "host/core/macro_vars.h"
#include "host/core/services.h"
#include "host/core/step_exit.h"
#include "host/core/step_runner.h"
#include "host/core/system_options.h"

namespace host_svc {
namespace {

inline constexpr int32_t kOptionAbsent = 1;
inline constexpr int32_t kMacroUnavailable = -1;
inline constexpr int32_t kMaxNameLength = 32;

// A negative length means that the text ends at its null byte; otherwise exactly length bytes are
// taken. The view points into the caller's text and must not outlive it.
std::string_view name(const char* text, int64_t length) {
    if (!text) return {};
    return length < 0 ? std::string_view(text)
                      : std::string_view(text, static_cast<std::size_t>(length));
}

// The symbol context is the one table of macro variables.
int g_symbolContext;

}  // namespace

// Control does not come back to the module: exitStep leaves the worker thread or throws StepExit.
void hostExitStep(int32_t status, int32_t) { host::exitStep(status); }

// A later call replaces the callback and null removes it. runStep clears it when a step starts and
// again before calling it, so each step must set its own.
int32_t hostSetTerminationCallback(HostTerminationFn cb, int32_t) {
    host::setTerminationCallback(cb);
    return 0;
}

int64_t hostExt39Slot116(int64_t) { return 0; }
int64_t hostExt39Slot117(int64_t) { return 0; }
int64_t hostExt39Slot119(int64_t) { return 0; }

// Clears eight bytes, so word must point at that much writable memory.
int32_t hostDebugFill(void*, void* word) {
    if (word) std::memset(word, 0, sizeof(int64_t));
    return 0;
}

int32_t hostDebugAttach(void*, void*) { return 0; }

// The first argument is not used: the DEBUG option is read whatever is asked for. An absent and an
// empty setting look alike, as null with length 0.
const char* hostGetDebugSetting(const char*, int32_t* length) {
    const std::string value = host::systemOptions().text("DEBUG").value_or("");
    if (length) *length = static_cast<int32_t>(value.size());
    if (value.empty()) return nullptr;
    return host::keepText(value);
}

// When the option is absent, value and valueLength keep what they held. An option that is present
// but empty answers 0 with length 0.
int32_t hostGetOptionText(const char* option, int32_t length, int64_t, int64_t, int64_t,
                          const char** value, int32_t* valueLength, int64_t, void*) {
    auto text = host::systemOptions().text(name(option, length));
    if (!text) return kOptionAbsent;
    if (value) *value = host::keepText(*text);
    if (valueLength) *valueLength = static_cast<int32_t>(text->size());
    return 0;
}

int32_t hostGetOptionNumber(const char* option, int32_t length, int64_t, int64_t, int64_t,
                            double* value, int64_t, int64_t) {
    auto number = host::systemOptions().number(name(option, length));
    if (!number) return kOptionAbsent;
    if (value) *value = *number;
    return 0;
}

int32_t hostMaxNameLength() { return kMaxNameLength; }

// The address only has to be non-null and stable, since hostGetMacroVar and hostSetMacroVar ignore
// their context argument.
void* hostGetSymbolContext(void*, int64_t) { return &g_symbolContext; }

// On failure value is left as it was, so the caller must test the result before using it.
int32_t hostGetMacroVar(void*, const char* var, int32_t length, double* value, int32_t, int64_t) {
    auto number = host::macroVariables().number(name(var, length));
    if (!number) return kMacroUnavailable;
    if (value) *value = *number;
    return 0;
}

int32_t hostSetMacroVar(void*, const char* var, int32_t length, double value, int32_t, int64_t) {
    // A length of 0 is refused, while a negative one passes and means a null-terminated name.
    if (!var || length == 0) return kMacroUnavailable;
    host::macroVariables().setNumber(name(var, length), value);
    return 0;
}

}  // namespace host_svc

namespace host_svc {

// Names of effects and levels pass through unchanged: the session encoding
// keeps bytes as they are.
int32_t hostExt39Slot193(int64_t, char*, int32_t) { return 0; }

}  // namespace host_svc
