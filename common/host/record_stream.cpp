/*
 * Moves fixed-length records between a block buffer and a host utility file. One cursor serves
 * both directions: a read or flush seeks to it, except on a newly created file, and advances it
 * only after success. The pending field links the two, since a read sets it and a flush consumes
 * it.
 */
#include "common/host/record_stream.h"

#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/abi/utility_file.h"

namespace {

constexpr char kUtilityName[] = "UTILITY ";
constexpr int kNameLength = 8;
constexpr int32_t kSpecCount = 1;

double byte_offset(const RecordStream* s) {
    // Multiplying as doubles avoids 32-bit overflow: 3,000,000 records of 1,000 bytes lie at
    // offset 3,000,000,000.
    return static_cast<double>(s->position) * static_cast<double>(s->record_length);
}

int32_t write_failed() {
    hostIssueMessage(kCatalogueShared210, kMessageWriteFailed);
    return -1;
}

}  // namespace

HostUtilFile* open_utility_stream() {
    UtilFileSpec spec;
    std::memset(&spec, 0, sizeof spec);
    std::memset(spec.library, ' ', sizeof spec.library);
    std::memset(spec.member, ' ', sizeof spec.member);
    std::memcpy(spec.member_type, kUtilityName, kNameLength);
    spec.flags = kUtilFileFlags;
    spec.count = kSpecCount;
    HostUtilFile* file = nullptr;
    const int32_t status = hostUtilCreate(&file, &spec, 0);
    // Only the masked bits decide success, so a status with other bits set can still pass.
    if ((static_cast<uint32_t>(status) & kUtilCreateOkMask) != kUtilCreateOk) {
        hostReportReturnCode(0, status);
        return nullptr;
    }
    return file;
}

int32_t read_record_block(RecordStream* s, void** pointers) {
    const int32_t n = s->count < s->capacity ? s->count : s->capacity;
    if (n <= 0) return 0;
    const int64_t bytes = static_cast<int64_t>(n) * s->record_length;
    if (hostUtilSeek(s->file, byte_offset(s)) != 0 || hostUtilRead(s->file, s->buffer, bytes) < 0) {
        hostIssueMessage(kCatalogueShared210, kMessageReadFailed);
        return -1;
    }
    // The cursor now stands after the block, so a caller that wants to rewrite it in place must
    // first move position back. count is left for the caller to reduce.
    s->position += n;
    s->pending = n;
    if (pointers != nullptr) {
        char* base = static_cast<char*>(s->buffer);
        // The pointers lead into the block buffer, so the next read into it changes what they
        // show.
        for (int32_t i = 0; i < n; ++i)
            pointers[i] = base + static_cast<int64_t>(i) * s->record_length;
    }
    return n;
}

int32_t flush_record_stream(RecordStream* s) {
    if (s->pending == 0) return 0;
    int32_t position = s->position;
    if (s->file == nullptr) {
        HostUtilFile* file = open_utility_stream();
        if (file == nullptr) return -1;
        s->file = file;
        // A new file starts at record 0, whatever position the stream held before.
        position = s->position = 0;
    } else if (hostUtilSeek(s->file, byte_offset(s)) != 0) {
        return write_failed();
    }
    int32_t written;
    if (s->pending > 0) {
        if (hostUtilWrite(s->file, s->buffer, static_cast<int64_t>(s->pending) * s->record_length) <
            0)
            return write_failed();
        written = s->pending;
    } else {
        // A list of record pointers; a null entry ends it, and only what was
        // written counts.
        void* const* list = static_cast<void* const*>(s->buffer);
        written = 0;
        // With pending at -5 and a null third entry, two records are written and the cursor moves
        // by two. If a write fails midway, position and pending stay as they were, so a retry
        // starts again from the first record.
        for (int32_t i = 0; i < -s->pending && list[i] != nullptr; ++i) {
            if (hostUtilWrite(s->file, list[i], s->record_length) < 0) return write_failed();
            ++written;
        }
    }
    s->position = position + written;
    s->pending = 0;
    return written;
}
