// Host services of temporary data sets (212/53, 45, 25, 11) and of the record
// sort with keys (481/4).
#include <cstring>

#include "host/core/services.h"
#include "host/data/data_context.h"
#include "host/data/sort_rows.h"

namespace host_svc {

namespace {

using host::data::DataSet;

constexpr int32_t kFailed = -1;
constexpr int32_t kMaxTempName = 32;

}  // namespace

// (&temporary data set, creation block beginning with the name, name length).
int32_t hostExt212Slot53(void* out, void* block, int32_t length) {
    host::data::StepData* st = host::data::current_step();
    if (out) *static_cast<HostDataSet**>(out) = nullptr;
    if (!st || !out || !block || length <= 0 || length > kMaxTempName) return kFailed;
    std::string name(static_cast<const char*>(block), size_t(length));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    try {
        *static_cast<HostDataSet**>(out) = &st->create_temporary(name).handle;
    } catch (const host::data::DataError& e) {
        host::data::report(e.diag);
        return kFailed;
    }
    return 0;
}

// (data set, kHostTempOpenRead or kHostTempClose).
int32_t hostExt212Slot45(void* h, int32_t mode) {
    host::data::StepData* st = host::data::current_step();
    if (!st) return kFailed;
    if (mode == kHostTempOpenRead) return st->read_temporary(h) ? 0 : kFailed;
    if (mode == kHostTempClose) {
        if (DataSet* ds = DataSet::from_handle(h)) ds->cursor.whole(ds->nobs);
        return 0;
    }
    return kFailed;
}

// (data set, buffer): the next record into the buffer.
int32_t hostExt212Slot25(void* h, void* buffer) {
    DataSet* ds = DataSet::from_handle(h);
    if (!ds || !buffer) return kFailed;
    if (!ds->cursor.next_row()) return kHostTempRecordEnd;
    char* out = static_cast<char*>(buffer);
    const auto row = size_t(ds->cursor.row());
    for (const auto& v : ds->vars) {
        if (v->is_numeric()) {
            std::memcpy(out, &v->num[row], sizeof(double));
            out += sizeof(double);
        } else {
            host::data::format_text(v->chr.at(row), v->length, out);
            out += v->length;
        }
    }
    return 0;
}

// (temporary data set, 0): releases it.
int32_t hostExt212Slot11(void* h, int64_t) {
    host::data::StepData* st = host::data::current_step();
    return st && st->release_temporary(h) ? 0 : kFailed;
}

// (sort block, leading key or 0, key count, keys): sorts by the keys; a
// kHostSortDescending entry makes the next key descending.
int32_t hostExt481Slot4(void* block, int32_t leading, int32_t count, int32_t* keys) {
    auto* b = static_cast<HostSortBlock*>(block);
    host::data::StepData* st = host::data::current_step();
    DataSet* in = b ? DataSet::from_handle(b->input) : nullptr;
    if (!in || !st || count < 0 || (count > 0 && !keys)) return kFailed;
    std::vector<host::data::ByKey> by;
    if (leading > 0) by.push_back({leading, false});
    bool descending = false;
    for (int32_t i = 0; i < count; ++i) {
        if (keys[i] == kHostSortDescending) {
            descending = true;
            continue;
        }
        by.push_back({keys[i], descending});
        descending = false;
    }
    if (!b->output || b->output == b->input) {
        return host::data::sort_rows(*in, by) ? 0 : kFailed;
    }
    auto copy = host::data::copy_rows(*in, 0, in->nobs);
    if (!host::data::sort_rows(*copy, by)) return kFailed;
    return st->read_temporary(b->output, std::move(copy)) ? 0 : kFailed;
}

}  // namespace host_svc
