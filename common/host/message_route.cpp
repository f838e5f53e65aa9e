/*
 * Installs a record of callbacks on a host writer, has the writer deliver its text through them to
 * a target, then removes the record. route_message_text drives this and prepares the transcoder.
 * During delivery route_wide_text converts UTF-16 chunks and route_byte_text cuts bytes into
 * pieces; both use write_piece, which picks the output call by the route's flags. The record lives
 * on the stack of route_message_text, so it has to be uninstalled before that function returns.
 */
#include "common/host/message_route.h"

#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"

namespace {

constexpr char16_t kSessionEncodingKey[] = u"QXNLS.ZRB_SESSION_CEI";
// Counts the characters without the terminator.
constexpr int64_t kSessionEncodingKeyLength = 21;

int64_t route_nothing(void*, ...) { return 0; }

// Class prefixes of the host's format language.
enum class Prefix { None, Note, Warning, Error };

const char* prefix_text(Prefix p) {
    switch (p) {
        case Prefix::Note:
            return "%3z";
        case Prefix::Warning:
            return "%2z";
        case Prefix::Error:
            return "%1z";
        case Prefix::None:
            break;
    }
    return "";
}

// The format for one piece: the prefix, then the text as an argument. Text from
// outside the module is never used as a format, so it cannot steer the host's
// formatter; raw pieces go as counted text, the others as C text.
const char* piece_format(Prefix p, bool counted) {
    // Both tables are indexed by the value of Prefix, so their order must follow the enumeration.
    static constexpr const char* kCounted[] = {"%*s", "%3z%*s", "%2z%*s", "%1z%*s"};
    static constexpr const char* kText[] = {"%s", "%3z%s", "%2z%s", "%1z%s"};
    return (counted ? kCounted : kText)[static_cast<int>(p)];
}

void write_piece(const MessageRouteRecord* route, Prefix p, const char* text, int64_t length) {
    const bool counted = (route->flags & kRouteRaw) != 0;
    const char* format = piece_format(p, counted);
    const int32_t n = static_cast<int32_t>(length);
    if (route->flags & kRouteFilePrintf) {
        // A counted format takes the int length before the text; otherwise the length goes unused
        // and the text must end in a zero byte.
        if (counted) {
            hostFilePrintf(route->target, format, n, text);
        } else {
            hostFilePrintf(route->target, format, text);
        }
    } else if (counted) {
        hostFileWrite(route->target, format, n, text);
    } else {
        hostFileWrite(route->target, format, text);
    }
}

bool ends_with_mark(const char* text, int64_t length) {
    if (length < kRouteMarkLength) return false;
    for (int i = 1; i <= kRouteMarkLength; ++i) {
        if (text[length - i] != kRouteMarkByte) return false;
    }
    return true;
}

// Converts a chunk of UTF-16 text into out (capacity kRouteConvertBytes + 1) and
// returns the byte count. Without a transcoder, or when it fails, each unit is
// narrowed to its low byte.
int64_t convert_chunk(void* transcoder, const char16_t* chunk, int64_t chars, char* out) {
    if (transcoder != nullptr) {
        int64_t length = chars;
        auto convert = slot_entry<TranscoderConvertFn>(transcoder, kTranscoderConvert);
        // A reported length outside the buffer is treated as a failure, which keeps the terminator
        // within the one spare byte.
        if (convert(transcoder, chunk, 2 * chars, out, kRouteConvertBytes, &length, 0) == 0 &&
            length >= 0 && length <= kRouteConvertBytes) {
            out[length] = '\0';
            return length;
        }
    }
    // U+0141 becomes 0x41 here. One byte per unit fits, as a chunk has at most 8180 units.
    for (int64_t i = 0; i < chars; ++i) out[i] = static_cast<char>(chunk[i] & 0xFF);
    out[chars] = '\0';
    return chars;
}

}  // namespace

int32_t route_wide_text(MessageRouteRecord* route, const char16_t* text, int64_t length,
                        int32_t type) {
    if (length <= 0) return 0;
    Prefix prefix = Prefix::None;
    // Types 0 and 1 pass unchanged. For the others the text up to the first colon, and one blank
    // after it, give way to a prefix: "NOTE: done" with type 2 becomes the note prefix and "done".
    // Text without a colon is left whole.
    if ((route->flags & kRouteClasses) && type != 0 && type != 1) {
        int64_t colon = 0;
        while (colon < length && text[colon] != u':') ++colon;
        if (colon < length) {
            int64_t start = colon + 1;
            if (start < length && text[start] == u' ') ++start;
            // Nothing follows the colon, so nothing is written, not even the prefix.
            if (start >= length) return 0;
            text += start;
            length -= start;
            // Types other than 2 and 3 that get this far take the error prefix.
            prefix = type == kRouteTypeNote      ? Prefix::Note
                     : type == kRouteTypeWarning ? Prefix::Warning
                                                 : Prefix::Error;
        }
    }
    // Room in front of the converted text for a prefix of up to three characters.
    constexpr int64_t kFront = 4;
    static thread_local char buffer[kFront + kRouteConvertBytes + 1];
    char* converted = buffer + kFront;
    for (int64_t done = 0; done < length;) {
        // A text of 20000 units goes out as 8180, 8180 and 3640, each with the prefix. At two
        // bytes a unit a full chunk needs 16360 of the 16380 bytes.
        const int64_t chars = length - done < kRouteChunkChars ? length - done : kRouteChunkChars;
        const int64_t bytes = convert_chunk(route->transcoder, text + done, chars, converted);
        if ((route->flags & kRouteRaw) && ends_with_mark(converted, bytes)) {
            const char* p = prefix_text(prefix);
            const std::size_t p_length = std::strlen(p);
            // hostExt39Slot105 is given a single string, so the prefix is copied directly in front
            // of the text, into the front room. The mark bytes stay at the end.
            std::memcpy(converted - p_length, p, p_length);
            hostExt39Slot105(route->target, converted - p_length);
        } else {
            write_piece(route, prefix, converted, bytes);
        }
        done += chars;
    }
    return 0;
}

int32_t route_byte_text(MessageRouteRecord* route, const char* bytes, int64_t length) {
    char piece[kRouteBytePiece + 1];
    for (int64_t done = 0; done < length;) {
        const int64_t n = length - done < kRouteBytePiece ? length - done : kRouteBytePiece;
        // Copied so that each piece can be terminated: 2500 bytes become 999, 999 and 502.
        std::memcpy(piece, bytes + done, static_cast<std::size_t>(n));
        piece[n] = '\0';
        write_piece(route, Prefix::None, piece, n);
        done += n;
    }
    return 0;
}

int32_t route_message_text(void* target, void* writer, uint32_t flags) {
    auto has_output = slot_entry<WriterHasOutputFn>(writer, kWriterHasOutput);
    if ((has_output(writer, writer, flags) & 0xFF) == 0) return 0;

    HostKernel* kernel = g_host.kernel;
    void* nls = kernel->slot[kKernelNlsObject];
    int64_t encoding = 0;
    int64_t size = sizeof encoding;
    auto get = reinterpret_cast<KernelNameValueGetFn>(kernel->slot[kKernelNameValueGet]);
    // A nonzero result makes the NLS object's default encoding the fallback. Without an NLS object
    // no transcoder is made, and wide text is narrowed to low bytes.
    if (get(kernel, kSessionEncodingKey, kSessionEncodingKeyLength, kNameValueInt64, &encoding,
            &size) != 0 &&
        nls != nullptr) {
        encoding = slot_entry<NlsDefaultEncodingFn>(nls, kNlsDefaultEncoding)(nls);
    }
    void* transcoder = nullptr;
    if (nls != nullptr) {
        transcoder = slot_entry<NlsTranscoderFn>(nls, kNlsTranscoder)(nls, encoding, 0, 0);
    }

    MessageRouteRecord route{};
    route.tag = kRouteTag;
    route.nothing1 = route_nothing;
    route.nothing2 = route_nothing;
    route.byte_text = route_byte_text;
    route.wide_text = route_wide_text;
    route.target = target;
    route.transcoder = transcoder;
    route.flags = flags;

    auto install = slot_entry<WriterInstallFn>(writer, kWriterInstall);
    auto release = [&] {
        if (transcoder != nullptr) {
            slot_entry<TranscoderReleaseFn>(transcoder, kTranscoderRelease)(transcoder);
        }
    };
    if (install(writer, kRouteHandlerKind, 0, &route, 0, 0, 0, 0, 0) != 0) {
        release();
        return kStatusRouteRefused;
    }
    slot_entry<WriterDeliverFn>(writer, kWriterDeliver)(writer);
    // The null record takes the route off before the transcoder is released, since the wide-text
    // callback reaches the transcoder through the record.
    install(writer, kRouteHandlerKind, 0, nullptr, 0, 0, 0, 0, 0);
    release();
    return 0;
}
