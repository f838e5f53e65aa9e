/*
 * Builds objects made of 128 pointer words, where a caller finds a function or another object at
 * an agreed slot number. All of them sit in one static set that is built on first use. The main
 * object hands out the transcoders and the measurer through its own slots and carries the loader
 * as a plain word. The functions ignore their object pointer and keep no state between calls, so
 * their results follow from the arguments and constant tables alone.
 */
#include "host/core/nls_object.h"

#include <algorithm>
#include <cstring>

#include "common/host/abi/host_abi.h"
#include "host/core/char_tables.h"

namespace host {
namespace {

inline constexpr int kObjectWords = 128;
inline constexpr int kNlsLoaderWord = 5;
inline constexpr int kLoaderLoadTable = 9;
inline constexpr int kMeasurerRelease = 2;
inline constexpr int kMeasurerReset = 19;
inline constexpr int kMeasurerFit = 40;
inline constexpr int kMeasurerWidth = 102;
inline constexpr int kDescriptionBytes = 256;
inline constexpr uint8_t kBytesPerCharacter = 1;
inline constexpr int32_t kNlsFailed = -1;

struct SlotObject {
    void* words[kObjectWords] = {};
};

// The function's type is lost here, so the compiler cannot compare it with the type a caller casts
// the slot back to. A changed signature must be changed on both sides.
template <class F>
void put(SlotObject& o, int slot, F* fn) {
    o.words[slot] = reinterpret_cast<void*>(fn);
}

// Every byte of the description is 1, so the field of the largest number of
// bytes per character reads 1 wherever a reader looks for it.
uint8_t g_description[kDescriptionBytes];

int32_t nlsDescribe(void*, int64_t, void** out) {
    if (!out) return kNlsFailed;
    *out = g_description;
    return 0;
}

// ---- transcoders ----
int32_t transcoderRelease(void*) { return 0; }

// UTF-16 to bytes: each unit narrowed to its low byte (the callers' own fallback too).
int32_t narrowConvert(void*, const char16_t* text, int64_t bytes, char* out, int64_t capacity,
                      int64_t* length, int64_t) {
    if (!text || !out || bytes < 0 || capacity <= 0) return kNlsFailed;
    // bytes / 2 gives the UTF-16 units, and one byte of capacity is kept for the terminator. With
    // 10 bytes of text and a capacity of 4, three characters and the NUL are written, and the cut
    // still returns 0.
    const int64_t n = std::min<int64_t>(bytes / 2, capacity - 1);
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<char>(text[i] & 0xFF);
    out[n] = '\0';
    if (length) *length = n;
    return 0;
}

// Bytes to UTF-16 (Latin-1 widening).
int32_t widenConvert(void*, const char* text, int64_t bytes, char16_t* out, int64_t capacity,
                     int64_t* written, int64_t) {
    if (!text || !out || bytes < 0 || capacity < 0) return kNlsFailed;
    // Here capacity counts bytes, so it holds half as many units, and no terminator is added. Five
    // bytes into a capacity of 8 give 4 units, *written = 8 and kNlsFailed, because the text was
    // cut.
    const int64_t n = std::min<int64_t>(bytes, capacity / 2);
    // Going through unsigned char avoids sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
    if (written) *written = n * 2;
    return n == bytes ? 0 : kNlsFailed;
}

struct Objects {
    SlotObject nls, narrow, widen, measurer, loader;
    Objects() {
        std::memset(g_description, kBytesPerCharacter, sizeof g_description);
        put(narrow, kTranscoderRelease, &transcoderRelease);
        put(narrow, kTranscoderConvert, &narrowConvert);
        put(widen, kTranscoderRelease, &transcoderRelease);
        put(widen, kTranscoderConvert, &widenConvert);
        // The unary + turns the lambda into a plain function pointer, without which put could not
        // deduce F.
        put(
            measurer, kMeasurerRelease, +[](void*) -> int32_t { return 0; });
        put(
            measurer, kMeasurerReset, +[](void*) -> int32_t { return 0; });
        put(
            measurer, kMeasurerWidth,
            +[](void*, const char*, int64_t length, int64_t* width) -> int32_t {
                if (!width || length < 0) return kNlsFailed;
                *width = length;  // one column per byte
                return 0;
            });
        put(
            measurer, kMeasurerFit,
            +[](void*, void*, int64_t width) -> int64_t { return width < 0 ? 0 : width; });
        put(
            loader, kLoaderLoadTable,
            +[](void*, const char*, int64_t, int64_t) -> void* { return nullptr; });
        put(nls, kNlsDescribe, &nlsDescribe);
        // instance() is called when the slot is used, not while the constructor runs. Calling it
        // during construction would re-enter the initialisation of the static it returns.
        put(
            nls, kNlsTranscoder, +[](void*, int64_t, int64_t direction, int64_t) -> void* {
                return direction == kTranscodeToWide ? &instance().widen : &instance().narrow;
            });
        put(
            nls, kNlsUpcase, +[](void*, int64_t c, int64_t) -> int64_t {
                return c < 256 ? upperLatin1(static_cast<uint8_t>(c)) : c;
            });
        put(
            nls, kNlsLowcase, +[](void*, int64_t c, int64_t) -> int64_t {
                return c < 256 ? lowerLatin1(static_cast<uint8_t>(c)) : c;
            });
        put(
            nls, kNlsMeasurer, +[](void*, int64_t, int64_t, void** out) -> int32_t {
                if (!out) return kNlsFailed;
                *out = &instance().measurer;
                return 0;
            });
        put(
            nls, kNlsDefaultEncoding, +[](void*) -> int64_t { return kEncodingPassThrough; });
        put(
            nls, kNlsClass, +[](void*, int64_t c, int64_t mask) -> int64_t {
                if (c < 0 || c > 255) return 0;
                return (charClassTable()[static_cast<uint8_t>(c)] &
                        (kClassUpper | kClassLower | kClassDigit))
                           ? mask
                           : 0;
            });
        // An object pointer, not a function, so it is stored directly instead of through put.
        nls.words[kNlsLoaderWord] = &loader;
    }
    static Objects& instance();
};

Objects& Objects::instance() {
    static Objects o;
    return o;
}

}  // namespace

void* nlsObject() { return &Objects::instance().nls; }
void* transcoderHolder() { return &Objects::instance().widen; }

}  // namespace host
