// Every service the random-number library asks of the host, behind one small
// table. The library reaches the host only through `rng_host()`; tests install
// a table of their own.
#pragma once

#include <cstdint>

#include "peltrax/rng/rng_types.h"

namespace ovr::rng {

// Name/value type codes and statuses.
inline constexpr int kValueDouble = 2;
inline constexpr int kValueInteger = 3;
inline constexpr int kValueText = 4;
inline constexpr uint32_t kNameValueAbsent = 0x803fc26au;
inline constexpr uint32_t kNameValueOtherType = 0x803fc009u;
inline constexpr uint32_t kNameValueOtherType2 = 0x803fc264u;

// System query 16 and its two requests.
inline constexpr int kQueryProcessor = 16;
inline constexpr uint32_t kQueryFlagsCpuRecord = 0x10200000u;
inline constexpr uint32_t kQueryFlagsClock = 0x10800000u;
inline constexpr int kCpuRecordBytes = 128;
inline constexpr int kCpuRecordRdrandByte = 119;
inline constexpr uint8_t kCpuRecordRdrandBit = 0x40;

struct RngHost {
    void* context;
    // The message object; both null when the host offers none.
    int32_t (*issue)(void* context, int level, uint32_t number, const RngArg* args, int count);
    int32_t (*print)(void* context, int level, const char16_t* format, const RngArg* args,
                     int count);
    // Reports a failed host request's status in the log.
    void (*report_status)(void* context, uint32_t status);
    // The name/value store; lengths in UTF-16 units, sizes in bytes.
    int (*nv_exists)(void* context, const char16_t* key, int64_t length);
    uint32_t (*nv_get)(void* context, const char16_t* key, int64_t length, int type, void* buffer,
                       int64_t* size);
    uint32_t (*nv_set)(void* context, const char16_t* key, int64_t length, int type,
                       const void* value, int64_t size);
    // Numbered system queries; returns 0 on success.
    int32_t (*system_query)(void* context, int number, void* out, uint32_t flags);
    // The sixth word of the system-query-8 record, and the current task's word.
    uint64_t (*query8_word)(void* context);
    uint64_t (*task_word)(void* context);
    // 8-bit text to UTF-16; returns 0 or a failure status.
    int32_t (*widen)(void* context, const char* source, int64_t bytes, char16_t* out,
                     int64_t out_bytes, int64_t* written);
};

// The table in force.
const RngHost& rng_host();
// Installs a table (null removes it: the kernel's services when the host has
// bound the module, else the defaults). Not for use while streams draw.
void rng_host_install(const RngHost* host);
// The table used when no host is attached: no message object, an empty
// name/value store, the processor's own feature flags and a steady clock.
const RngHost& rng_host_default();

// Whether the processor has the RDRAND instruction.
bool cpu_has_rdrand();

}  // namespace ovr::rng
