// The default host table: used until the module's host binding installs the
// table that forwards to the host's kernel object.
#include "peltrax/rng/rng_host.h"

#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "common/host/abi/host_kernel.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"

namespace ovr::rng {
namespace {

int nv_exists_none(void*, const char16_t*, int64_t) { return 0; }

// Leaves the buffer and size untouched, so a caller must look at the status before reading either.
uint32_t nv_get_none(void*, const char16_t*, int64_t, int, void*, int64_t*) {
    return kNameValueAbsent;
}

// Returns 0 but keeps nothing: a later nv_get_none for the same key still reports the value
// absent.
uint32_t nv_set_none(void*, const char16_t*, int64_t, int, const void*, int64_t) { return 0; }


// Answers query 16 with its two known flag values; other requests and a null output give -1. The
// caller's buffer must hold 128 bytes for the processor record or two doubles for the clock.
int32_t system_query_local(void*, int number, void* out, uint32_t flags) {
    if (number != kQueryProcessor || out == nullptr) return -1;
    if (flags == kQueryFlagsCpuRecord) {
        auto* record = static_cast<uint8_t*>(out);
        // The whole record is cleared first, so a reader finds zero in every feature bit except,
        // possibly, the RDRAND one.
        std::memset(record, 0, kCpuRecordBytes);
        if (cpu_has_rdrand()) record[kCpuRecordRdrandByte] |= kCpuRecordRdrandBit;
        return 0;
    }
    if (flags == kQueryFlagsClock) {
        // A steady clock never runs backwards, but its starting point is unspecified, so only
        // differences between readings carry meaning.
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const double pair[2] = {std::chrono::duration<double>(now).count(), 0.0};
        std::memcpy(out, pair, sizeof pair);
        return 0;
    }
    return -1;
}

uint64_t query8_word_local(void*) { return static_cast<uint64_t>(getpid()); }

// The hash stays the same for the life of a thread, though two threads are not guaranteed
// different values.
uint64_t task_word_local(void*) {
    return static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// Maps each byte to the code unit of the same value, so byte 0xE9 becomes U+00E9. Neither a
// terminator nor an error marks the end: text that does not fit is cut, the status is still 0, and
// the written byte count shows how much was stored.
int32_t widen_local(void*, const char* source, int64_t bytes, char16_t* out, int64_t out_bytes,
                    int64_t* written) {
    int64_t n = 0;
    // The output limit is in bytes and a unit takes two: with out_bytes = 5 the loop stops after
    // two units and reports 4 bytes written.
    for (; n < bytes && (n + 1) * 2 <= out_bytes; ++n)
        out[n] = static_cast<char16_t>(static_cast<unsigned char>(source[n]));
    if (written) *written = n * 2;
    return 0;
}

// Entries are positional and must follow the field order of RngHost. Besides the context, issue,
// print and report_status are null here, so callers have to test those three before calling them.
const RngHost kDefaultHost = {nullptr,           nullptr,         nullptr,     nullptr,
                              nv_exists_none,    nv_get_none,     nv_set_none, system_query_local,
                              query8_word_local, task_word_local, widen_local};

// ---- The host's kernel object --------------------------------------------------------
// Operations of the kernel's message object and of its transcoder as this
// library calls them. The argument list of a message or a printed line is an
// array of RngArg records and its count.
constexpr int kTranscoderWiden = 4;
constexpr int kSystemRecordCounterWord = 5;  // the record's sixth word
using TranscoderWidenFn = int32_t (*)(void* transcoder, const char* source, int64_t bytes,
                                      char16_t* out, int64_t capacity, int64_t* written,
                                      int64_t zero);

HostKernel* kernel() { return g_host.kernel; }
// Dereferences the kernel pointer without a test. That holds as long as the k_ functions are
// reached through kKernelHost, which rng_host() hands out only when the pointer is set.
void* message_object() { return kernel()->slot[kKernelMessageObject]; }

// Without a message object the message is dropped and 0 is returned.
int32_t k_issue(void*, int level, uint32_t number, const RngArg* args, int count) {
    void* object = message_object();
    if (!object) return 0;
    return slot_entry<MessageObjectIssueFn>(object, kMessageObjectIssue)(object, level, number, args,
                                                                   count);
}

// The host's print entry takes an extra argument, passed as 0, between the format and the argument
// list.
int32_t k_print(void*, int level, const char16_t* format, const RngArg* args, int count) {
    void* object = message_object();
    if (!object) return 0;
    return slot_entry<MessageObjectPrintFn>(object, kMessageObjectPrint)(object, level, format, 0, args,
                                                                   count);
}

// The host takes a signed code, so a status with its top bit set, such as kNameValueAbsent,
// arrives as a negative number.
void k_report(void*, uint32_t status) { hostReportReturnCode(0, static_cast<int32_t>(status)); }

int k_exists(void*, const char16_t* key, int64_t length) {
    HostKernel* k = kernel();
    return reinterpret_cast<KernelNameValueExistsFn>(k->slot[kKernelNameValueExists])(k, key,
                                                                                      length);
}

// The status is converted to unsigned so that it compares directly with the kNameValue constants.
uint32_t k_get(void*, const char16_t* key, int64_t length, int type, void* buffer, int64_t* size) {
    HostKernel* k = kernel();
    return static_cast<uint32_t>(reinterpret_cast<KernelNameValueGetFn>(
        k->slot[kKernelNameValueGet])(k, key, length, type, buffer, size));
}

uint32_t k_set(void*, const char16_t* key, int64_t length, int type, const void* value,
               int64_t size) {
    HostKernel* k = kernel();
    return static_cast<uint32_t>(reinterpret_cast<KernelNameValueSetFn>(
        k->slot[kKernelNameValueSet])(k, key, length, type, value, size));
}

// Unlike the name/value entries, this kernel function is not passed the kernel pointer.
int32_t k_query(void*, int number, void* out, uint32_t flags) {
    return reinterpret_cast<KernelSystemQueryFn>(kernel()->slot[kKernelSystemQuery])(number, out,
                                                                                     flags);
}

// A failed query yields 0, which a caller cannot tell from a word that really is 0.
uint64_t k_query8_word(void*) {
    uint64_t record[kQuerySystemRecordWords] = {};
    if (k_query(nullptr, kQuerySystemRecord, record, kQueryFlags) != 0) return 0;
    return record[kSystemRecordCounterWord];
}

uint64_t k_task_word(void*) {
    HostKernel* k = kernel();
    auto current = reinterpret_cast<KernelCurrentTaskFn>(k->slot[kKernelCurrentTask]);
    // Both the entry point and the task it returns may be null; either case ends in the value 0.
    void* task = current ? current(k, 0, nullptr, nullptr) : nullptr;
    return task ? static_cast<const uint64_t*>(task)[kTaskIdWord] : 0;
}

int32_t k_widen(void*, const char* source, int64_t bytes, char16_t* out, int64_t out_bytes,
                int64_t* written) {
    void* transcoder = kernel()->slot[kKernelTranscoder];
    // With no transcoder the plain byte-by-byte widening is used, with the same byte limits and
    // written count.
    if (!transcoder) return widen_local(nullptr, source, bytes, out, out_bytes, written);
    return slot_entry<TranscoderWidenFn>(transcoder, kTranscoderWiden)(transcoder, source, bytes,
                                                                       out, out_bytes, written, 0);
}

// Here issue and print are set even if the kernel has no message object, so a null test on them
// does not reveal that case.
const RngHost kKernelHost = {nullptr, k_issue, k_print,       k_report,    k_exists, k_get,
                             k_set,   k_query, k_query8_word, k_task_word, k_widen};

// Borrowed, not owned: the installed table must stay alive until it is replaced or removed. The
// pointer is not atomic, so changing it while other threads call rng_host() is a data race.
const RngHost* g_installed = nullptr;

}  // namespace

bool cpu_has_rdrand() {
#if defined(__x86_64__) || defined(__i386__)
    // CPUID leaf 1: ECX bit 30 reports the RDRAND instruction.
    unsigned a = 0, b = 0, c = 0, d = 0;
    // A result of 0 means the processor does not offer leaf 1, in which case the registers hold no
    // answer.
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    return (c & (1u << 30)) != 0;
#else
    return false;
#endif
}

// An installed table wins; otherwise the kernel's services once the host has
// bound the module, else the local defaults.
const RngHost& rng_host() {
    // The choice is made anew on each call, so a reference obtained before the host binds its
    // kernel may still name the default table. Fetching the table again picks up the change.
    if (g_installed) return *g_installed;
    if (g_host.kernel) return kKernelHost;
    return kDefaultHost;
}

void rng_host_install(const RngHost* host) { g_installed = host; }

const RngHost& rng_host_default() { return kDefaultHost; }

}  // namespace ovr::rng
