// Objects of the host's output service: their class records, method entries and
// the 32-byte argument entries of a request.
#pragma once

#include <cstddef>
#include <cstdint>

struct OutputObject;
struct OutputRequestArg;

// A handler: (object, data word, value or request code, argument count, arguments).
// Returns a 32-bit host status.
using OutputHandlerFn = int32_t (*)(OutputObject* object, void* data, int32_t value, int32_t count,
                                    OutputRequestArg* args);

// A handler record: the routine, and a 32-bit value handed to it with every call.
struct OutputHandlerRecord {
    OutputHandlerFn routine;
    int32_t value;
};
static_assert(offsetof(OutputHandlerRecord, value) == 8);

// One method of a class, chained with the other methods of its bucket.
struct OutputMethodEntry {
    OutputMethodEntry* next;
    void* data;
    OutputHandlerRecord* handler;
    uint32_t method;
};
static_assert(offsetof(OutputMethodEntry, next) == 0);
static_assert(offsetof(OutputMethodEntry, data) == 8);
static_assert(offsetof(OutputMethodEntry, handler) == 16);
static_assert(offsetof(OutputMethodEntry, method) == 24);

// A class record. The default handler serves the direct requests: set properties
// (code 1), get properties (2), release (4) and the class request (10).
struct OutputClassRecord {
    OutputClassRecord* parent;    // null at the root of the chain
    OutputMethodEntry** buckets;  // indexed by method AND mask
    OutputHandlerFn default_handler;
    void* default_data;
    uint32_t mask;
};
static_assert(offsetof(OutputClassRecord, parent) == 0);
static_assert(offsetof(OutputClassRecord, buckets) == 8);
static_assert(offsetof(OutputClassRecord, default_handler) == 16);
static_assert(offsetof(OutputClassRecord, default_data) == 24);
static_assert(offsetof(OutputClassRecord, mask) == 32);

// Request codes of the default handler.
inline constexpr int32_t kOutputSetProperties = 1;
inline constexpr int32_t kOutputGetProperties = 2;
inline constexpr int32_t kOutputRelease = 4;
inline constexpr int32_t kOutputClassRequest = 10;

// An output object: its first word is its class record.
struct OutputObject {
    OutputClassRecord* cls;
};

// One argument entry of a request (32 bytes). The host reads and writes it in place.
struct OutputRequestArg {
    uint16_t property;
    uint8_t tag;
    uint8_t unused[5];
    union {
        int32_t i32;  // low half: 32-bit integer
        int64_t i64;
        double d;
        void* ptr;
        const void* cptr;
        struct {
            int32_t slot;  // filled by the host (tag 13)
            int32_t word;  // set by the caller (tag 13)
        } out;
        uint8_t flag;
    } value;
    uint64_t text_length;  // tag 20
    const char* text;      // tag 20
};
static_assert(offsetof(OutputRequestArg, property) == 0);
static_assert(offsetof(OutputRequestArg, tag) == 2);
static_assert(offsetof(OutputRequestArg, value) == 8);
static_assert(offsetof(OutputRequestArg, text_length) == 16);
static_assert(offsetof(OutputRequestArg, text) == 24);
static_assert(sizeof(OutputRequestArg) == 32);

// Type tags.
inline constexpr uint8_t kTagFlag = 1;
inline constexpr uint8_t kTagInt = 3;
inline constexpr uint8_t kTagInt2 = 4;
inline constexpr uint8_t kTagDouble = 5;
inline constexpr uint8_t kTagFormat = 7;
inline constexpr uint8_t kTagObject = 12;
inline constexpr uint8_t kTagOutSlot = 13;
inline constexpr uint8_t kTagBuffer = 17;
inline constexpr uint8_t kTagCountedText = 20;
inline constexpr uint8_t kTagGraphData = 27;
inline constexpr uint8_t kTagString = 66;
inline constexpr uint8_t kTagStoredPath = 67;
