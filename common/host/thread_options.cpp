/*
 * Reads the host settings that steer threading from three sources: system options, macro variables
 * and the kernel's name-value entries. Small readers in the unnamed namespace turn a failed lookup
 * into a fixed outcome, and the public functions combine their values. Only a failed option read
 * ends the step; a missing macro variable gives -1 and a missing core count falls back to 1.
 */
#include "common/host/thread_options.h"

#include <cmath>
#include <cstring>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"

namespace {

constexpr char kThreadsOption[] = "THREADS";
constexpr char kCpuCountOption[] = "CPUCOUNT";
constexpr char kThreadsProblem[] = "problem with global threads option";
constexpr char kCpuCountProblem[] = "problem with global cpucount option";
constexpr char kTestThread[] = "_testthread";
constexpr char kTestThreadFormat[] = "_testthread%*s";
// Must equal the length of kTestThread without its NUL, as it is used for the lookup and for
// sizing the keyed name.
constexpr int32_t kTestThreadLength = 11;
constexpr int32_t kMacroNumeric = 78;
constexpr char16_t kCoreCountKey[] = u"host.cpucorecount";
constexpr char16_t kCpuCountKey[] = u"host.cpucount";

double read_option(const char* name, const char* problem) {
    double value = 0;
    if (hostGetOptionNumber(name, static_cast<int32_t>(std::strlen(name)), 0, 0, 0, &value, 0, 0) !=
        0) {
        hostLogInternalError(problem);
        hostExitStep(kStepError, 0);
    }
    return value;
}

// -1 when absent or not finite, else 1 for a non-zero value and 0 for zero.
int32_t read_switch(void* context, const char* name, int32_t length) {
    double value = 0;
    // A failed lookup and a NaN or infinite value both count as not set, so neither is mistaken
    // for a 0 that forces the unthreaded path.
    if (hostGetMacroVar(context, name, length, &value, kMacroNumeric, 0) != 0 ||
        !std::isfinite(value))
        return -1;
    return value != 0 ? 1 : 0;
}

// Returns 0 for an absent key and for a failed read as well as for a stored 0, so callers cannot
// tell these apart and test for a positive count.
int64_t name_value_count(const char16_t* key, int64_t length) {
    HostKernel* k = g_host.kernel;
    if (!reinterpret_cast<KernelNameValueExistsFn>(k->slot[kKernelNameValueExists])(k, key, length))
        return 0;
    int64_t value = 0;
    int64_t size = sizeof value;
    if (reinterpret_cast<KernelNameValueGetFn>(k->slot[kKernelNameValueGet])(
            k, key, length, kNameValueInt64, &value, &size) != 0)
        return 0;
    return value;
}

}  // namespace

void read_thread_options(uint8_t* threads, int32_t* cpu_count) {
    *threads = read_option(kThreadsOption, kThreadsProblem) != 0 ? 1 : 0;
    *cpu_count = static_cast<int32_t>(read_option(kCpuCountOption, kCpuCountProblem));
}

int32_t thread_test_switch(const char* key, int32_t key_length) {
    void* context = hostGetSymbolContext(current_task_handle(), 0);
    int32_t result = read_switch(context, kTestThread, kTestThreadLength);
    if (key_length > 0) {
        // The name, its key and the terminating NUL.
        const int32_t size = kTestThreadLength + key_length + 1;
        char* name = static_cast<char*>(pool_allocate(long_lived_pool(), size, kPoolLongLived));
        if (name == nullptr) return result;
        const int32_t length = hostFormat(name, size, kTestThreadFormat, key_length, key);
        const int32_t keyed = read_switch(context, name, length);
        // The key can only raise the result: plain 0 with keyed 1 gives 1, while plain 1 with
        // keyed 0 stays 1.
        if (keyed >= 0 && keyed > result) result = keyed;
        pool_release(long_lived_pool(), name);
    }
    return result;
}

int32_t host_core_count() {
    // The length is in char16_t units without the NUL, 17 for this key.
    int64_t n = name_value_count(kCoreCountKey, sizeof kCoreCountKey / sizeof(char16_t) - 1);
    if (n <= 0) n = name_value_count(kCpuCountKey, sizeof kCpuCountKey / sizeof(char16_t) - 1);
    return n > 0 ? static_cast<int32_t>(n) : 1;
}
