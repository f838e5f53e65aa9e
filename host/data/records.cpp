/*
 * Copies chosen variables of a data set's current row into the caller's memory or a buffer the
 * record owns. declare checks and sizes each field once, and load then walks the finished list for
 * every row. Fields keep pointers to the data set's variables, so the data set must outlive the
 * record's use.
 */
#include "host/data/records.h"

#include <algorithm>
#include <cstring>

#include "host/data/data_set.h"

namespace host::data {

namespace {
constexpr int32_t kRecordError = -1;
constexpr int64_t kMaxFieldEnd = int64_t(1) << 30;
}  // namespace

Record::Record(DataSet* ds, int32_t capacity) : ds_(ds), capacity_(std::max(capacity, 0)) {
    handle.magic = kHostRecordMagic;
    handle.host = this;
    fields_.reserve(size_t(capacity_));
}

Record* Record::from_handle(const void* h) {
    if (!h) return nullptr;
    const auto* r = static_cast<const HostRecordHandle*>(h);
    if (r->magic != kHostRecordMagic || !r->host) return nullptr;
    return static_cast<Record*>(r->host);
}

int32_t Record::declare(int32_t var, int64_t offset, void* storage, int32_t length, int32_t kind) {
    const Variable* v = ds_ ? ds_->var(var) : nullptr;
    if (!v || offset < 0 || length < 0) return kRecordError;
    // Length 0 takes the natural size: 8 bytes for a stored number, otherwise the variable's own
    // length.
    if (length == 0) length = v->is_numeric() && kind != kHostFieldFormatted ? 8 : v->length;
    if (!storage) {
        const int64_t end = offset + length;
        if (end > kMaxFieldEnd) return kRecordError;
        if (size_t(end) > own_.size()) {
            own_.resize(size_t(end), ' ');
            // Growing may move the bytes, so the handle's pointer and length are set again each
            // time.
            handle.buffer = own_.data();
            handle.buffer_length = int64_t(own_.size());
        }
    }
    // A stored number fills at most 8 bytes: length 4 copies its first 4, length 20 still copies
    // 8.
    const int32_t number_bytes = v->is_numeric() && kind != kHostFieldFormatted
                                     ? std::min<int32_t>(length, sizeof(double))
                                     : 0;
    fields_.push_back(Field{v, var, offset, storage, length, kind, number_bytes});
    return 0;
}

int32_t Record::load(void* buffer) {
    if (!ds_ || !ds_->cursor.has_current()) return kRecordError;
    char* base = static_cast<char*>(buffer ? buffer : handle.buffer);
    const int64_t row = ds_->cursor.row();
    for (const Field& f : fields_) {
        // A field's own storage wins over the buffer; with neither, the field is skipped.
        char* dst = f.storage ? static_cast<char*>(f.storage) : (base ? base + f.offset : nullptr);
        if (!dst) continue;
        const Variable& v = *f.v;
        if (f.number_bytes == int32_t(sizeof(double))) {
            std::memcpy(dst, v.num.data() + row, sizeof(double));  // the common case, inlined
        } else if (f.number_bytes > 0) {
            std::memcpy(dst, v.num.data() + row, size_t(f.number_bytes));
        } else if (f.kind == kHostFieldFormatted) {
            format_text(v.formatted(row), f.length, dst);
        } else {
            format_text(v.chr.at(size_t(row)), f.length, dst);
        }
    }
    return 0;
}

}  // namespace host::data
