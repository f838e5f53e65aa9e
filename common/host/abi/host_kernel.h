// The host kernel and the slot objects it hands out (events, tasks, threads,
// locks, named pools, the national-language object). Every such object is an
// array of words: slot n is word n, and the host's private state follows.
#pragma once

#include <cstdint>

struct HostKernel;

// Reads slot n of a slot object as the given function or object type.
template <class T>
inline T slot_entry(const void* object, int n) {
    return reinterpret_cast<T>(static_cast<void* const*>(object)[n]);
}

// ---- Kernel slots ------------------------------------------------------------------------
inline constexpr int kKernelSlotCount = 256;
inline constexpr int kKernelCreateEvent = 2;
inline constexpr int kKernelCreateLock = 3;
inline constexpr int kKernelNamedPoolCreate = 6;
inline constexpr int kKernelExtensionLoad = 9;
inline constexpr int kKernelStartThread = 10;
inline constexpr int kKernelCurrentTask = 11;
inline constexpr int kKernelNameValueExists = 13;
inline constexpr int kKernelNameValueGet = 14;
inline constexpr int kKernelNameValueSet = 15;
inline constexpr int kKernelMessageObject = 26;  // a word: the message object, or null
inline constexpr int kKernelNlsObject = 27;      // a word: the national-language object
inline constexpr int kKernelSystemQuery = 33;
inline constexpr int kKernelTranscoder = 35;
inline constexpr int kKernelMainTask = 180;  // a word: the main task's kernel object

struct HostKernel {
    void* slot[kKernelSlotCount];
};

// Entry types of the kernel slots.
using KernelCreateEventFn = void* (*)(HostKernel*, const void* attributes, int64_t, int64_t);
using KernelCreateLockFn = void* (*)(HostKernel*, int64_t, int64_t, int64_t);
using KernelNamedPoolCreateFn = void* (*)(HostKernel*, int32_t* status, int64_t, const char* name);
using KernelExtensionLoadFn = void* (*)(HostKernel*, const char16_t* name, int64_t length, int64_t);
using KernelStartThreadFn = void* (*)(HostKernel*, void* start_block, int64_t, int64_t);
using KernelCurrentTaskFn = void* (*)(HostKernel*, int32_t count, void* const* objects,
                                      int32_t* index);
using KernelNameValueExistsFn = int32_t (*)(HostKernel*, const char16_t* key, int64_t length);
using KernelNameValueGetFn = int32_t (*)(HostKernel*, const char16_t* key, int64_t length,
                                         int32_t type, void* value, int64_t* size);
using KernelNameValueSetFn = int32_t (*)(HostKernel*, const char16_t* key, int64_t length,
                                         int32_t type, const void* value, int64_t size);
// Called without the kernel argument.
using KernelSystemQueryFn = int32_t (*)(int32_t query, void* out, uint32_t flags);

// ---- The message object (kernel slot 26) ---------------------------------------------
// Messages by full 32-bit number (the catalogue in the high half, the message
// in the low half) and formatted lines, each at a level: 1 informational,
// 2 note, 3 warning, 4 error. Arguments are an array of tagged values.
inline constexpr int kMessageObjectPrint = 5;
inline constexpr int kMessageObjectIssue = 7;

struct KernelMessageArg {
    enum Kind : int32_t { kInt, kLong, kDouble, kText, kWideText };
    Kind kind;
    int64_t length;  // texts: number of characters, -1 when NUL-terminated
    union {
        int64_t i;
        uint64_t u;
        double d;
        const char* s;
        const char16_t* w;
    };
};

// (object, level, number, arguments, count): 0 when issued.
using MessageObjectIssueFn = int32_t (*)(void* object, int32_t level, uint32_t number,
                                         const KernelMessageArg* args, int32_t count);
// (object, level, UTF-16 format, 0, arguments, count): 0 when printed.
using MessageObjectPrintFn = int32_t (*)(void* object, int32_t level, const char16_t* format,
                                         int64_t zero, const KernelMessageArg* args,
                                         int32_t count);

// Name/value value types.
inline constexpr int32_t kNameValueDouble = 2;
inline constexpr int32_t kNameValueInt64 = 3;
inline constexpr int32_t kNameValueText = 4;

// System queries.
inline constexpr int32_t kQuerySystemRecord = 8;  // fills 25 words; word 6 is a ns counter
inline constexpr int32_t kQueryClock = 16;
inline constexpr int32_t kQueryTrappedError = 33;
inline constexpr uint32_t kQueryFlags = 0x10000000u;
inline constexpr int kQuerySystemRecordWords = 25;

// ---- Task objects ------------------------------------------------------------------------
inline constexpr int kTaskIdWord = 7;
inline constexpr int kTaskRemoveErrorCallback = 10;
inline constexpr int kTaskRegisterErrorCallback = 11;
inline constexpr int kTaskReturnToTrap = 13;
inline constexpr int kTaskWait = 14;
inline constexpr int kTaskWaitAll = 15;
inline constexpr int kTaskInterrupt = 16;
// (task, count, objects, index out, wait all, timeout); timeout -1 waits without limit.
using TaskWaitFn = int32_t (*)(void* task, int32_t count, void* const* objects, int32_t* index,
                               int32_t wait_all, int64_t timeout);
inline constexpr int64_t kWaitForever = -1;

// ---- Thread objects ----------------------------------------------------------------------
inline constexpr int kThreadJoin = 2;
inline constexpr int kThreadRequestStop = 26;
inline constexpr int kThreadResume = 27;
// Start block words: routine, argument and end event.
inline constexpr int kStartBlockRoutine = 0;
inline constexpr int kStartBlockArgument = 3;
inline constexpr int kStartBlockEndEvent = 5;

// ---- Event objects -----------------------------------------------------------------------
inline constexpr int kEventRelease = 2;
inline constexpr int kEventReset = 4;
inline constexpr int kEventSignal = 5;

// ---- Lock objects ------------------------------------------------------------------------
inline constexpr int kLockDestroy = 2;
inline constexpr int kLockAcquire = 3;
inline constexpr int kLockRelease = 4;

// ---- Named pools -------------------------------------------------------------------------
inline constexpr int kNamedPoolRelease = 2;
inline constexpr int kNamedPoolAllocate = 3;
inline constexpr int kNamedPoolFree = 4;
using NamedPoolReleaseFn = int32_t (*)(void* pool);
using NamedPoolAllocateFn = void* (*)(void* pool, int64_t bytes, uint32_t flags);
using NamedPoolFreeFn = int32_t (*)(void* pool, void* block);

// ---- National-language object ------------------------------------------------------------
inline constexpr int kNlsDescribe = 13;
inline constexpr int kNlsTranscoder = 16;
inline constexpr int kNlsUpcase = 31;
inline constexpr int kNlsLowcase = 32;
inline constexpr int kNlsMeasurer = 64;
inline constexpr int kNlsDefaultEncoding = 78;
inline constexpr int kNlsClass = 106;
using NlsTranscoderFn = void* (*)(void* nls, int64_t encoding, int64_t, int64_t);
using NlsDefaultEncodingFn = int64_t (*)(void* nls);

// Transcoder: slot 2 releases it, slot 4 converts UTF-16 to the session encoding.
inline constexpr int kTranscoderRelease = 2;
inline constexpr int kTranscoderConvert = 4;
using TranscoderReleaseFn = int32_t (*)(void* transcoder);
using TranscoderConvertFn = int32_t (*)(void* transcoder, const char16_t* text, int64_t bytes,
                                        char* out, int64_t capacity, int64_t* length, int64_t);

// The third argument of kNlsTranscoder picks the direction: kTranscodeFromWide
// (0) makes the converter above, kTranscodeToWide (1) one whose slot 4 turns
// text of the encoding into UTF-16 (a TranscoderWidenFn; capacity and the
// count written are in bytes).
inline constexpr int64_t kTranscodeFromWide = 0;
inline constexpr int64_t kTranscodeToWide = 1;
using TranscoderWidenFn = int32_t (*)(void* transcoder, const char* text, int64_t bytes,
                                      char16_t* out, int64_t capacity, int64_t* written, int64_t);
// A converter's answer when the text was cut to the room given (not a failure).
inline constexpr uint32_t kTranscodeTruncated = 0x803fe807u;
