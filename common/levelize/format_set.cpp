/*
 * Prepares host formats for a list of variables and turns raw values into formatted text through
 * readers that share one set. create_format_set makes a pool that holds the set, its arrays and
 * buffers, then build_set fetches the session encoding, the format handles and the buffer sizes.
 * format_class_value writes to its reader and to no field of the set, so two threads must not use
 * one reader at once. free_format_set takes complete and half-built sets alike, which is why unset
 * pointers must be null.
 */
#include "common/levelize/format_set.h"

#include <algorithm>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"

namespace ovr::levelize {

namespace {

constexpr char kPoolName[] = "Format pool";
constexpr char16_t kEncodingKey[] = u"QXNLS.ZRB_SESSION_CEI";
// Characters of the key without its terminator, not bytes; it must change together with the key.
constexpr int64_t kEncodingKeyLength = 21;
// Converters end their text with a terminator: the formatted-text area keeps
// one byte of room for it.
constexpr int64_t kTerminatorRoom = 1;

// Gives null for a size of zero or less. Callers treat null as a failed allocation, so the sizes
// passed in must be positive.
void* pool_block(FormatSet* s, int64_t bytes) {
    if (bytes <= 0) return nullptr;
    return slot_entry<NamedPoolAllocateFn>(s->pool, kNamedPoolAllocate)(s->pool, bytes,
                                                                        kNamedPoolZeroed);
}

// Asks for at least one element, so a null result means failure and not an empty array.
template <class T>
T* pool_array(FormatSet* s, int32_t count) {
    return static_cast<T*>(pool_block(s, int64_t(sizeof(T)) * std::max(count, 1)));
}

void release_converter(void** converter) {
    if (*converter) slot_entry<TranscoderReleaseFn>(*converter, kTranscoderRelease)(*converter);
    *converter = nullptr;
}

// The width and raw length of one variable by the width mode.
void widths_of(const HostVarDescriptor& d, int32_t widthMode, int32_t* width, int32_t* raw) {
    bool numeric = d.type == kHostVarNumeric;
    // A number with neither format name nor format width gets 12, and such a text its default
    // width. A named format that declares no width yields 0 here and is replaced further down.
    if (widthMode == kWidthOfFormat) {
        bool formatted = d.format_name_length != 0 || d.format_width != 0;
        *width = formatted ? d.format_width : numeric ? kWidthUnformattedNumber : d.default_width;
        *raw = d.length;
    } else if (widthMode == kWidthOfFormatDefaultRaw) {
        *width = d.format_width;
        *raw = d.default_width;
    } else {
        *width = widthMode == 0 ? kWidthWhenZero : widthMode;
        *raw = d.length;
    }
    // A format without a declared width formats in the variable's default width.
    if (*width <= 0) *width = d.default_width > 0 ? d.default_width : kWidthUnformattedNumber;
    // Buffer sizes are built from these lengths, so they are kept above zero: 8 bytes for a
    // number, 1 for text.
    if (*raw <= 0) *raw = numeric ? int32_t(sizeof(double)) : 1;
}

// Steps 2 to 7 of creating a set whose pool exists; a status on failure.
int32_t build_set(FormatSet* s, const int32_t* numbers, int32_t widthMode) {
    HostKernel* k = g_host.kernel;
    s->nlsObject = k->slot[kKernelNlsObject];
    if (!s->nlsObject) return kFormatSetNoResource;
    int64_t size = sizeof s->encoding;
    if (reinterpret_cast<KernelNameValueGetFn>(k->slot[kKernelNameValueGet])(
            k, kEncodingKey, kEncodingKeyLength, kNameValueInt64, &s->encoding, &size) != 0)
        return kFormatSetNoEncoding;
    s->formatExtension = reinterpret_cast<KernelExtensionLoadFn>(k->slot[kKernelExtensionLoad])(
        k, kFormatExtensionName, kFormatExtensionNameLength, 0);
    if (!s->formatExtension) return kFormatSetNoResource;
    s->formatSession = slot_entry<FormatExtensionSessionFn>(
        s->formatExtension, kFormatExtensionSession)(s->formatExtension);
    void* hostObject = hostExt0Slot412(0);
    if (!s->formatSession || !hostObject ||
        slot_entry<FormatSessionAttachFn>(s->formatSession, kFormatSessionAttach)(s->formatSession,
                                                                                  hostObject) != 0)
        return kFormatSetNoResource;
    bool anyText = false;
    // Every reader gets handles of its own, so the host prepares each variable once per reader.
    // Widths and types do not depend on the reader and are taken in the first round only.
    for (int32_t r = 0; r < s->readerCount; ++r) {
        FormatReader& reader = s->readers[r];
        reader.set = s;
        reader.formatHandles = pool_array<void*>(s, s->variableCount);
        if (!reader.formatHandles) return kFormatSetNoResource;
        for (int32_t i = 0; i < s->variableCount; ++i) {
            HostVarDescriptor* d = nullptr;
            if (hostGetVariableDescriptor(s->dataSet, numbers[i], &d) != 0 || !d)
                return kFormatSetNoResource;
            if (r == 0) {
                int32_t width = 0, raw = 0;
                widths_of(*d, widthMode, &width, &raw);
                s->types[i] = d->type;
                s->decimals[i] = d->format_decimals;
                s->variableNumbers[i] = numbers[i];
                s->formatWidths[i] = d->format_width;
                s->widths[i] = width;
                s->largestWidth = std::max(s->largestWidth, width);
                s->largestRawLength = std::max(s->largestRawLength, raw);
                anyText |= d->type != kHostVarNumeric;
            }
            int32_t number = numbers[i];
            // The descriptor is shared by all rounds. Clearing its handle first keeps the previous
            // reader's handle from being taken for a new one; a handle still null after the
            // request is the sign of failure.
            d->format_handle = nullptr;
            hostExt39Slot347(main_task_record()->task_handle, hostObject, s->dataSet,
                             kHostPrepareVariables, &number, 1, 0, s->formatExtension);
            reader.formatHandles[i] = d->format_handle;
            if (!reader.formatHandles[i]) return kFormatSetNoResource;
        }
    }
    // Needs its own loop, as the largest width and raw length are final only after every variable
    // has been seen.
    for (int32_t r = 0; r < s->readerCount; ++r) {
        FormatReader& reader = s->readers[r];
        // Raw value, formatted text and terminator lie in one block. With raw length 8 and width
        // 12 it has 21 bytes, and output starts at offset 8 with its terminator at offset 20 at
        // most.
        reader.rawBuffer = static_cast<char*>(
            pool_block(s, int64_t(s->largestRawLength) + s->largestWidth + kTerminatorRoom));
        // Two bytes per character leave room for UTF-16 text.
        reader.workBuffer = static_cast<char*>(pool_block(s, 2 * int64_t(s->largestWidth)));
        if (anyText)
            reader.conversionBuffer = static_cast<char*>(
                pool_block(s, 2 * int64_t(std::max(s->largestWidth, s->largestRawLength))));
        if (!reader.rawBuffer || !reader.workBuffer || (anyText && !reader.conversionBuffer))
            return kFormatSetNoResource;
        reader.output = reader.rawBuffer + s->largestRawLength;
    }
    return kFormatSetOk;
}

}  // namespace

FormatSet* create_format_set(HostDataSet* dataSet, const int32_t* variableNumbers,
                             int32_t variableCount, int32_t readerCount, int32_t* status,
                             int32_t widthMode) {
    int32_t ignored = 0;
    if (!status) status = &ignored;
    if (!variableNumbers || variableCount <= 0 || readerCount <= 0) {
        *status = kFormatSetBadArguments;
        return nullptr;
    }
    HostKernel* k = g_host.kernel;
    int32_t poolStatus = 0;
    void* pool = k && k->slot[kKernelNamedPoolCreate]
                     ? reinterpret_cast<KernelNamedPoolCreateFn>(k->slot[kKernelNamedPoolCreate])(
                           k, &poolStatus, 0, kPoolName)
                     : nullptr;
    if (!pool) {
        *status = kFormatSetNoResource;
        return nullptr;
    }
    auto* s = static_cast<FormatSet*>(slot_entry<NamedPoolAllocateFn>(pool, kNamedPoolAllocate)(
        pool, sizeof(FormatSet), kNamedPoolZeroed));
    if (!s) {
        slot_entry<NamedPoolReleaseFn>(pool, kNamedPoolRelease)(pool);
        *status = kFormatSetNoResource;
        return nullptr;
    }
    std::memset(s, 0, sizeof *s);
    // Must precede the first pool_array call, which allocates through s->pool.
    s->pool = pool;
    s->readerCount = readerCount;
    s->variableCount = variableCount;
    s->dataSet = dataSet;
    s->readers = pool_array<FormatReader>(s, readerCount);
    s->types = pool_array<int32_t>(s, variableCount);
    s->widths = pool_array<int32_t>(s, variableCount);
    s->formatWidths = pool_array<int32_t>(s, variableCount);
    s->decimals = pool_array<int32_t>(s, variableCount);
    s->variableNumbers = pool_array<int32_t>(s, variableCount);
    int32_t rc = kFormatSetNoResource;
    if (s->readers && s->types && s->widths && s->formatWidths && s->decimals &&
        s->variableNumbers) {
        std::memset(s->readers, 0, sizeof(FormatReader) * size_t(readerCount));
        rc = build_set(s, variableNumbers, widthMode);
    }
    *status = rc;
    if (rc != kFormatSetOk) {
        // Whatever was prepared before the failure is given back as well.
        free_format_set(&s);
        return nullptr;
    }
    return s;
}

// Handles and converters go first, then the session, the variables' prepared state and the
// extension. The pool comes last because the earlier steps still read the set's arrays.
void free_format_set(FormatSet** set) {
    if (!set || !*set) return;
    FormatSet* s = *set;
    for (int32_t r = 0; s->readers && r < s->readerCount; ++r) {
        FormatReader& reader = s->readers[r];
        for (int32_t i = 0; reader.formatHandles && i < s->variableCount; ++i) {
            void* h = reader.formatHandles[i];
            if (h) slot_entry<FormatHandleReleaseFn>(h, kFormatHandleRelease)(h);
            reader.formatHandles[i] = nullptr;
        }
        if (reader.formatHandles)
            slot_entry<NamedPoolFreeFn>(s->pool, kNamedPoolFree)(s->pool, reader.formatHandles);
        reader.formatHandles = nullptr;
        release_converter(&reader.outputConverter);
        release_converter(&reader.inputConverter);
    }
    if (s->formatSession)
        slot_entry<FormatSessionCloseFn>(s->formatSession, kFormatSessionClose)(s->formatSession);
    s->formatSession = nullptr;
    if (s->formatExtension) {
        for (int32_t i = 0; s->variableNumbers && i < s->variableCount; ++i) {
            int32_t number = s->variableNumbers[i];
            HostVarDescriptor* d = nullptr;
            // build_set stores a number just before it prepares the variable, so after an early
            // failure the entries not reached are still 0 and are skipped.
            if (number <= 0 || hostGetVariableDescriptor(s->dataSet, number, &d) != 0 || !d)
                continue;
            if (d->format_id != 0)
                hostExt39Slot25(main_task_record()->task_handle, int32_t(d->format_id),
                                main_task_record(), d);
            d->format_id = 0;
            d->format_handle = nullptr;
            hostExt39Slot3(s->dataSet, kHostPrepareVariables, &number, 1);
        }
        slot_entry<ExtensionReleaseFn>(s->formatExtension, kExtensionRelease)(s->formatExtension);
    }
    // The set lies in its own pool, so the pool pointer is copied out before the release frees
    // both.
    void* pool = s->pool;
    *set = nullptr;
    slot_entry<NamedPoolReleaseFn>(pool, kNamedPoolRelease)(pool);
}

// Formats into workBuffer, then copies or converts the text to output. outputLength changes only
// on success, so after any other result it still describes an earlier value and the caller must
// look at the result first.
int32_t format_class_value(FormatReader* reader, int32_t j) {
    FormatSet* s = reader ? reader->set : nullptr;
    if (!s) return kFormatValueNoSet;
    if (j < 0 || j >= s->variableCount) return kFormatValueBadIndex;
    // A session that is not the pass-through one formats UTF-16 text.
    bool convert = s->encoding != kEncodingPassThrough;
    bool numeric = s->types[j] == kHostVarNumeric;
    // Makes a converter at first use and keeps it in the reader until free_format_set. A failed
    // attempt leaves the slot null, and the next call tries again.
    auto converter = [&](void** slot, int64_t direction) {
        if (!*slot)
            *slot = slot_entry<NlsTranscoderFn>(s->nlsObject, kNlsTranscoder)(
                s->nlsObject, s->encoding, direction, 0);
        return *slot;
    };
    HostFormatRequest rq{};
    // For converted numbers the host gets the format's own width, and the padding to the
    // variable's width is done below.
    rq.width = numeric && convert ? s->formatWidths[j] : s->widths[j];
    rq.output = reader->workBuffer;
    rq.output_capacity = s->largestWidth;
    if (numeric) {
        rq.decimals = s->decimals[j];
        rq.input = &reader->number;
        rq.input_length = sizeof(double);
    } else {
        rq.flags = kFormatInputText;
        rq.input = reader->rawBuffer;
        // The caller sets rawLength; limiting it keeps the read inside the raw part of the buffer,
        // ahead of the output area.
        rq.input_length = std::clamp(reader->rawLength, 0, s->largestRawLength);
        if (convert) {
            void* in = converter(&reader->inputConverter, kTranscodeToWide);
            if (!in) return kFormatValueNoSet;
            int64_t written = 0;
            // Bytes, equal to the size build_set gave conversionBuffer; the two must change
            // together.
            int64_t room = 2 * int64_t(std::max(s->largestWidth, s->largestRawLength));
            if (slot_entry<TranscoderWidenFn>(in, kTranscoderConvert)(
                    in, reader->rawBuffer, rq.input_length,
                    reinterpret_cast<char16_t*>(reader->conversionBuffer), room, &written, 0) != 0)
                return kFormatValueNoText;
            rq.input = reader->conversionBuffer;
            // The converter counts bytes and the request UTF-16 units: 10 bytes written are 5
            // units.
            rq.input_length = written / 2;
        }
    }
    if (convert) rq.flags |= kFormatWideText;
    void* handle = reader->formatHandles[j];
    if (!handle ||
        slot_entry<FormatHandleFormatFn>(handle, kFormatHandleFormat)(handle, &rq) != 0 ||
        rq.output_length <= 0)
        return kFormatValueNoText;
    int32_t length = std::min(rq.output_length, s->largestWidth);
    if (!convert) {
        std::memcpy(reader->output, reader->workBuffer, size_t(length));
        reader->outputLength = length;
        return kFormatValueOk;
    }
    void* out = converter(&reader->outputConverter, kTranscodeFromWide);
    if (!out) return kFormatValueNoSet;
    auto* wide = reinterpret_cast<const char16_t*>(reader->workBuffer);
    // Right-aligns numbers: a 3-character result in a width of 12 gets 9 leading blanks. Text
    // starts at the left edge without padding.
    int32_t lead = numeric ? std::max(0, s->widths[j] - length) : 0;
    lead = std::min(lead, s->largestWidth - length);
    std::memset(reader->output, ' ', size_t(lead));
    int64_t converted = 0;
    // The room passed includes the terminator byte, which outputLength then leaves out. One
    // character can take several bytes in some encodings, so the result may outgrow the room.
    uint32_t rc = uint32_t(slot_entry<TranscoderConvertFn>(out, kTranscoderConvert)(
        out, wide, 2 * int64_t(length), reader->output + lead,
        s->largestWidth - lead + kTerminatorRoom, &converted, 0));
    // Cut text is still accepted, but a cut number would read as another value and is refused.
    if (numeric ? rc != 0 : rc != 0 && rc != kTranscodeTruncated) return kFormatValueConversion;
    reader->outputLength =
        lead + int32_t(std::clamp<int64_t>(converted, 0, s->largestWidth - lead));
    return kFormatValueOk;
}

}  // namespace ovr::levelize
