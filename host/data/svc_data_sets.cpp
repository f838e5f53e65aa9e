// Host services of extension 212 (and 48/39, 48/42, 39/3) that read data
// sets: BY groups, requests, value getters, records, descriptors and
// information items.
#include <cstdarg>
#include <cstring>

#include "host/core/services.h"
#include "host/data/data_context.h"
#include "host/data/names.h"
#include "host/data/requests.h"

namespace host_svc {

namespace {

using host::data::DataSet;
using host::data::OutputDataSet;
using host::data::Record;

constexpr int32_t kFailed = -1;
constexpr int32_t kNotFound = 1;
constexpr uintptr_t kSmallestPointer = 4096;  // below: a number passed where a list may stand

// Shortens len only; the text itself is not changed. Text of blanks alone ends with length 0.
void trim_right(const char*& text, int32_t& len) {
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\0')) --len;
}

// Writes a counted name: a 16-bit length, then the text.
void put_counted(void* out, const std::string& s) {
    // "ABC" takes five bytes: the 16-bit value 3, then the letters with no terminating zero. The
    // caller's buffer must hold two bytes more than the name, and memcpy makes its alignment
    // irrelevant.
    const auto n = int16_t(s.size());
    std::memcpy(out, &n, sizeof n);
    std::memcpy(static_cast<char*>(out) + sizeof n, s.data(), s.size());
}

// Fills exactly width bytes without a terminating zero: "ABC" in width 5 gets two blanks, and a
// longer text is cut.
void put_padded(void* out, const std::string& s, size_t width) {
    char* o = static_cast<char*>(out);
    const size_t n = std::min(s.size(), width);
    std::memcpy(o, s.data(), n);
    std::memset(o + n, ' ', width - n);
}

// A data set already named in the block wins; ds only fills an empty place. A null block gives
// null.
HostDataSet* block_data_set(void* block, HostDataSet* ds) {
    auto* rq = static_cast<HostDataRequest*>(block);
    if (rq && !rq->data_set) rq->data_set = ds;
    return rq ? rq->data_set : nullptr;
}

}  // namespace

// Returns 1 when a group has begun. Both the end of the data and an error return 0; for unsorted
// data the flag set below tells the two apart.
int32_t hostNextByGroup(HostDataSet* h) {
    DataSet* ds = DataSet::from_handle(h);
    if (!ds) return 0;
    host::data::Diagnostic err;
    // Preset to a different number, so the kNotSorted test below can succeed only if next_group
    // stored that number itself.
    err.number = host::data::DataMsg::kCsvError;
    err.subject.clear();
    if (ds->cursor.next_group(*ds, &err)) {
        // The new group has no current observation until a request reads one.
        ds->handle.current_observation = nullptr;
        host::data::by_group_begun(h);
        return 1;
    }
    if (err.number == host::data::DataMsg::kNotSorted) {
        host::data::report(err);
        ds->handle.flags |= kHostDataSetNotSorted;
    }
    return 0;
}

// Goes back to the start of the current BY group, not of the data set. The end flag is cleared
// with it, or the group would still look finished. For an output data set nothing is done and the
// call succeeds.
int32_t hostDataSetRewind(HostDataSet* h, int32_t) {
    if (DataSet* ds = DataSet::from_handle(h)) {
        ds->cursor.rewind_group();
        ds->handle.current_observation = nullptr;
        ds->handle.flags &= uint8_t(~kHostDataSetAtEnd);
        return 0;
    }
    return OutputDataSet::from_handle(h) ? 0 : kFailed;
}

int32_t hostDataSetClose(void*, HostDataSet* h) {
    // An option data set: ready for a full pass from its first observation.
    DataSet* ds = DataSet::from_handle(h);
    if (!ds) return kFailed;
    ds->cursor.whole(ds->nobs);
    ds->handle.current_observation = nullptr;
    return 0;
}

int32_t hostBindVariable(HostDataSet*, void* option_data_set) {
    // The parser made the handle only when the file parsed.
    return DataSet::from_handle(option_data_set) ? 0 : kFailed;
}

// The request code is the one the caller put in the block; the slot services below set a fixed
// code first and so overwrite the caller's.
int32_t hostDataSetRequest(void* block, HostDataSet* ds) {
    block_data_set(block, ds);
    return host::data::data_request(static_cast<HostDataRequest*>(block));
}

int32_t hostExt212Slot12(void* block, HostDataSet* ds) {
    block_data_set(block, ds);
    auto* rq = static_cast<HostDataRequest*>(block);
    if (rq) rq->code = kHostRequestNext;
    // The strict form returns 1 at the end of the group, where the plain request returns 0 and
    // only leaves the observation null.
    return host::data::data_request_strict(rq);
}

int32_t hostExt212Slot17(void* block, HostDataSet* ds) {
    block_data_set(block, ds);
    auto* rq = static_cast<HostDataRequest*>(block);
    if (rq) rq->code = kHostRequestObsNumber;
    return host::data::data_request(rq);
}

int32_t hostExt212Slot18(void* block, HostDataSet* ds) {
    block_data_set(block, ds);
    auto* rq = static_cast<HostDataRequest*>(block);
    if (rq) rq->code = kHostRequestRewind;
    return host::data::data_request(rq);
}

int32_t hostCompleteRead(void* block, int32_t status, int32_t kind) {
    return host::data::complete_request(static_cast<HostDataRequest*>(block), status, kind);
}

int32_t hostExt212Slot72(HostDataSet*) { return 0; }

// Checks that variable numbers exist in the data set. The handle may also be that of a record,
// which then stands for its data set.
int32_t hostExt39Slot3(void* h, int32_t, void* list, int32_t count) {
    DataSet* ds = DataSet::from_handle(h);
    if (!ds) {
        if (Record* r = Record::from_handle(h)) ds = r->data_set();
    }
    if (!ds) return kFailed;
    // A value below 4096 is taken as the variable number itself: a list "pointer" of 3 asks about
    // variable 3, and count is not used.
    if (reinterpret_cast<uintptr_t>(list) < kSmallestPointer) {
        return ds->var(int32_t(reinterpret_cast<uintptr_t>(list))) ? 0 : kFailed;
    }
    const auto* numbers = static_cast<const int32_t*>(list);
    // One unknown number fails the whole list; a count of zero or less passes with nothing
    // checked.
    for (int32_t i = 0; i < count; ++i) {
        if (!ds->var(numbers[i])) return kFailed;
    }
    return 0;
}

// Looks a name up without its trailing blanks and zero bytes, and gives its 1-based number. An
// unknown name, a bad argument and a handle of neither kind all return kNotFound.
int32_t hostFindVariable(HostDataSet* h, const char* name, int32_t len, int32_t* number, int64_t) {
    // Cleared first, so the caller finds 0 after any failed lookup.
    if (number) *number = 0;
    if (!name || len < 0) return kNotFound;
    trim_right(name, len);
    const std::string_view n(name, size_t(len));
    int32_t k = 0;
    if (DataSet* ds = DataSet::from_handle(h)) {
        k = ds->find(n);
    } else if (OutputDataSet* o = OutputDataSet::from_handle(h)) {
        // Numbers start at 1, so k == 0 means "not found yet" and ends the loop at the first
        // match.
        for (int32_t i = 1; i <= o->var_count() && k == 0; ++i) {
            const HostVarDescriptor* d = o->descriptor(i);
            if (host::data::names_equal(std::string_view(d->name, size_t(d->name_length)), n))
                k = i;
        }
    }
    if (k == 0) return kNotFound;
    if (number) *number = k;
    return 0;
}

// The handle is tried as an input data set, then as an output data set, then as an output record.
// The descriptor handed out is the data set's own, not a copy.
int32_t hostGetVariableDescriptor(HostDataSet* h, int32_t n, HostVarDescriptor** out) {
    HostVarDescriptor* d = nullptr;
    if (DataSet* ds = DataSet::from_handle(h)) {
        if (host::data::Variable* v = ds->var(n)) d = &v->desc;
    } else if (OutputDataSet* o = OutputDataSet::from_handle(h)) {
        d = o->descriptor(n);
    } else if (OutputDataSet* r = OutputDataSet::from_record(h)) {
        d = r->descriptor(n);  // the output record stands for its data set
    }
    // Stored on failure too, so the caller gets null rather than an old pointer.
    if (out) *out = d;
    return d ? 0 : kFailed;
}

int32_t hostInitVariableDescriptor(HostVarDescriptor* d) {
    if (!d) return kFailed;
    std::memset(d, 0, sizeof *d);
    return 0;
}

int32_t hostGetNumValue(HostDataSet* h, int32_t var, int32_t, double* out) {
    DataSet* ds = DataSet::from_handle(h);
    double v;
    // v is read only after get_number succeeds; on failure *out keeps its former value.
    if (!ds || !out || !ds->get_number(var, &v)) return kFailed;
    *out = v;
    return 0;
}

// length is the width handed to the formatting, so out must have room for that many characters.
int32_t hostGetCharValue(HostDataSet* h, int32_t var, int32_t length, char* out) {
    DataSet* ds = DataSet::from_handle(h);
    if (!ds || !out || length < 0) return kFailed;
    return ds->get_formatted(var, length, out) ? 0 : kFailed;
}

// Returns the text length, so 0 means an empty value and kFailed is negative. The text is not
// copied here and may lack a terminating zero, so callers must go by the returned length.
int32_t hostGetCharValueRef(HostDataSet* h, int32_t var, int32_t, const char** out) {
    DataSet* ds = DataSet::from_handle(h);
    std::string_view t;
    if (!ds || !out || !ds->get_text(var, &t)) return kFailed;
    *out = t.data();
    return int32_t(t.size());
}

// Needs a current step as well as a data set, because the step opens the record and can later
// release it by its handle.
int32_t hostRecordOpen(HostDataSet* h, int32_t n, void** out) {
    DataSet* ds = DataSet::from_handle(h);
    host::data::StepData* st = host::data::current_step();
    // Cleared before the checks, so a failed call leaves null.
    if (out) *out = nullptr;
    if (!ds || !st || !out) return kFailed;
    *out = &st->open_record(*ds, n).handle;
    return 0;
}

int32_t hostRecordGetValue(void* rec, int32_t var, int64_t offset, void* storage, int32_t length,
                           int32_t kind, int64_t, int64_t) {
    Record* r = Record::from_handle(rec);
    return r ? r->declare(var, offset, storage, length, kind) : kFailed;
}

int32_t hostRecordClose(void* rec) {
    Record* r = Record::from_handle(rec);
    if (!r) return kFailed;
    r->close();
    return 0;
}

int32_t hostRecordLoad(void* rec, void* buffer) {
    Record* r = Record::from_handle(rec);
    return r ? r->load(buffer) : kFailed;
}

int32_t hostDataSetRelease(void* handle, int32_t, void*) {
    host::data::StepData* st = host::data::current_step();
    // The result is 0 whether or not the handle was a record of this step.
    if (st && st->release_record(handle)) return 0;
    return 0;  // data sets live until the step ends
}

int32_t hostDataSetInfo(void* h, int32_t item, void* out, va_list) {
    DataSet* ds = DataSet::from_handle(h);
    // Tried only when h is no input data set; from here on exactly one of ds and o is set.
    OutputDataSet* o = ds ? nullptr : OutputDataSet::from_handle(h);
    if ((!ds && !o) || !out) return kFailed;
    const std::string library = ds ? ds->library : std::string(host::data::kWorkLibrary);
    const std::string member = ds ? ds->member : o->member();
    const int64_t nobs = ds ? ds->nobs : o->rows();
    const int32_t nvars = ds ? ds->var_count() : o->var_count();
    // The item decides how much is written to out: a 32-bit or 64-bit integer, a blank-padded
    // library name or a counted member name. The caller must supply a buffer that fits the item.
    switch (item) {
        case kInfoUsable:
        case kInfoKept:
            *static_cast<int32_t*>(out) = 0;
            return 0;
        case kInfoObsCount:
        case kInfoObsCountAlt:
            *static_cast<int64_t*>(out) = nobs;
            return 0;
        case kInfoLibrary:
            put_padded(out, host::data::upper_name(library), kHostLibraryNameSize);
            return 0;
        case kInfoMember:
        case kInfoCountedMember:
            put_counted(out, member);
            return 0;
        case kInfoObsNumbers:
            *static_cast<int32_t*>(out) = 1;
            return 0;
        case kInfoVarCount:
        case kInfoVarCountAlt:
            *static_cast<int32_t*>(out) = nvars;
            return 0;
        default:
            return kFailed;
    }
}

int32_t hostDataSetGetInfo(HostDataSet* h, void* out) {
    DataSet* ds = DataSet::from_handle(h);
    if (!ds || !out) return kFailed;
    // Filled locally and copied out in one step, so out needs no alignment; the braces zero the
    // fields not set below.
    HostDataSetInfoBlock b{};
    b.filled = 1;
    b.variable_count = ds->var_count();
    b.observation_count = ds->nobs;
    put_padded(b.library, host::data::upper_name(ds->library), sizeof b.library);
    put_padded(b.member, ds->member, sizeof b.member);
    b.member_length = int16_t(ds->member.size());
    b.by_count = int16_t(ds->cursor.by().size());
    b.flags = 1;
    std::memcpy(out, &b, sizeof b);
    return 0;
}

}  // namespace host_svc

namespace host_svc {

// (data set, descriptor, format name, length): gives the descriptor's
// variable that format ("BEST12.", "8.2", "$20." ...); non-zero when the
// variable or the format is not known, or the format does not suit its type.
int32_t hostExt212Slot115(void* h, void* descriptor, const char* format, int32_t length) {
    DataSet* ds = DataSet::from_handle(h);
    const auto* d = static_cast<const HostVarDescriptor*>(descriptor);
    if (!ds || !d || !format || length <= 0) return kFailed;
    // The descriptor serves only for its variable number; the format goes to the variable with
    // that number in h.
    host::data::Variable* v = ds->var(d->var_number);
    if (!v) return kFailed;
    const auto spec = host::data::parse_format(std::string_view(format, size_t(length)));
    // Equal sides mean a mismatch: a character format on a numeric variable gives true == true,
    // and a numeric format on a character variable gives false == false.
    if (!spec || (spec->kind == host::data::FormatKind::kChar) == v->is_numeric()) return kFailed;
    v->format = *spec;
    v->format_attached = true;
    // Comes after the format is stored, so that the descriptor is refreshed from the new one.
    v->refresh_descriptor(d->var_number);
    return 0;
}

}  // namespace host_svc
