// The record through which a host writer object delivers its text to a module's
// callbacks, and the chained name lists the statement parser builds.
#pragma once

#include <cstddef>
#include <cstdint>

struct MessageRouteRecord;

using RouteNothingFn = int64_t (*)(void*, ...);
using RouteByteTextFn = int32_t (*)(MessageRouteRecord* route, const char* bytes, int64_t length);
using RouteWideTextFn = int32_t (*)(MessageRouteRecord* route, const char16_t* text, int64_t length,
                                    int32_t type);

inline constexpr uint32_t kRouteTag = 0x6f76656e;
// Route flags.
inline constexpr uint32_t kRouteRaw = 1;         // hand the text on without a "%s" wrapper
inline constexpr uint32_t kRouteFilePrintf = 4;  // hostFilePrintf instead of hostFileWrite
inline constexpr uint32_t kRouteClasses = 8;     // labels replaced by class prefixes
// Handler kind of the writer's install slot.
inline constexpr int32_t kRouteHandlerKind = 0x20000;

struct MessageRouteRecord {
    uint32_t tag;  // 0
    uint32_t reserved4[3];
    RouteNothingFn nothing1;  // 16
    RouteNothingFn nothing2;  // 24
    void* reserved32[2];
    RouteByteTextFn byte_text;  // 48
    RouteWideTextFn wide_text;  // 56
    void* reserved64[6];
    void* target;      // 112
    void* transcoder;  // 120
    uint32_t flags;    // 128
    uint32_t reserved132;
};
static_assert(offsetof(MessageRouteRecord, nothing1) == 16);
static_assert(offsetof(MessageRouteRecord, nothing2) == 24);
static_assert(offsetof(MessageRouteRecord, byte_text) == 48);
static_assert(offsetof(MessageRouteRecord, wide_text) == 56);
static_assert(offsetof(MessageRouteRecord, target) == 112);
static_assert(offsetof(MessageRouteRecord, transcoder) == 120);
static_assert(offsetof(MessageRouteRecord, flags) == 128);
static_assert(sizeof(MessageRouteRecord) == 136);

// Writer object slots.
inline constexpr int kWriterDeliver = 3;
inline constexpr int kWriterHasOutput = 10;
inline constexpr int kWriterInstall = 11;
using WriterDeliverFn = int32_t (*)(void* writer);
using WriterHasOutputFn = int64_t (*)(void* writer, void* self, int64_t flags);
using WriterInstallFn = int32_t (*)(void* writer, int32_t kind, int64_t, MessageRouteRecord* route,
                                    int64_t, int64_t, int64_t, int64_t, int64_t);

// A block of a chained name list: the next block at byte 8, the index of the
// block's last name at byte 20, and from byte 24 on its names, each one length
// byte followed by that many characters. Names are numbered from 0 across blocks.
struct NameListBlock {
    uint64_t reserved0;   // 0
    NameListBlock* next;  // 8
    int32_t capacity;     // 16: bytes of names the block holds
    int32_t last_index;   // 20
    uint8_t names[1];     // 24: the names run on past the declared byte
};
static_assert(offsetof(NameListBlock, next) == 8);
static_assert(offsetof(NameListBlock, last_index) == 20);
static_assert(offsetof(NameListBlock, names) == 24);
