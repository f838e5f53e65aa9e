// The format extension qxefmt: its format session and the prepared formats
// (format handles) that the host hangs on a variable descriptor.
//
// A module loads the extension by name, asks it for a format session (slot 15)
// and hands the session the host object of hostExt0Slot412 (session slot 10).
// hostExt39Slot347 (task, that object, data set, kHostPrepareVariables, list of
// variable numbers, count, 0, extension) prepares the variables' formats: each
// call leaves a new format handle in the descriptor's format_handle and the id
// of the host's prepared format in format_id, and returns that id (0 on
// failure). The caller owns the handle and releases it through its slot 2;
// hostExt39Slot25 (task, id, main task record, descriptor) releases the
// prepared format. Handles are independent objects: several threads may format
// at once, each through handles of its own.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char16_t kFormatExtensionName[] = u"qxefmt";
inline constexpr int64_t kFormatExtensionNameLength = 6;

// Extension object: slot 2 releases it (kExtensionRelease), slot 15 makes a session.
inline constexpr int kFormatExtensionSession = 15;
using FormatExtensionSessionFn = void* (*)(void* extension);

// Format session: slot 2 closes it, slot 10 hands it the host object (0: ready).
inline constexpr int kFormatSessionClose = 2;
inline constexpr int kFormatSessionAttach = 10;
using FormatSessionCloseFn = int32_t (*)(void* session);
using FormatSessionAttachFn = int32_t (*)(void* session, void* host_object);

// One value to format. Numbers go in as an 8-byte double, text as bytes; with
// kFormatWideText text goes in and comes out as UTF-16 (the session's encoding
// is then not the pass-through one), and lengths count characters.
struct HostFormatRequest {
    int32_t width;            //  0 formatted width; 0 takes the format's own
    int32_t decimals;         //  4 numeric formats only
    int32_t flags;            //  8 kFormatInputText, kFormatWideText
    int32_t output_length;    // 12 out: characters written (0: no text)
    const void* input;        // 16 the double, or the text
    int64_t input_length;     // 24 8 for a double; the text's length
    void* output;             // 32 where the text goes
    int64_t output_capacity;  // 40 characters of room at output
};
static_assert(sizeof(HostFormatRequest) == 48);
static_assert(offsetof(HostFormatRequest, input) == 16);
static_assert(offsetof(HostFormatRequest, output) == 32);
inline constexpr int32_t kFormatInputText = 0x1;
inline constexpr int32_t kFormatWideText = 0x2;

// Format handle: slot 2 releases it, slot 4 formats one value (0: text written).
inline constexpr int kFormatHandleRelease = 2;
inline constexpr int kFormatHandleFormat = 4;
using FormatHandleReleaseFn = int32_t (*)(void* handle);
using FormatHandleFormatFn = int32_t (*)(void* handle, HostFormatRequest* request);

// hostExt39Slot292 answers a format index with its name in this many bytes,
// blank-padded.
inline constexpr int32_t kHostFormatNameBytes = 32;
