// Host services of output data sets (212/71, 68, 69, 70, 28) and of values
// in a field: the character format (162/4 hostFormatText) and numbers
// (39/63 hostFormatNumber), written as the data sets format their values.
#include <cstring>

#include "host/core/services.h"
#include "host/data/data_context.h"
#include "host/data/formats.h"

namespace host_svc {

namespace {

using host::data::DataSet;
using host::data::OutputDataSet;

constexpr int32_t kFailed = -1;
constexpr uintptr_t kSmallestPointer = 4096;

}  // namespace

// Begins the definitions: (output data set, variable count, flags, &output record).
int32_t hostDefineOutVar(void* output, int32_t count, int32_t flags, void* record_out) {
    OutputDataSet* o = OutputDataSet::from_handle(output);
    if (!o) o = OutputDataSet::from_record(output);
    if (record_out) *static_cast<void**>(record_out) = o ? &o->record : nullptr;
    if (!o) return kFailed;
    return o->begin(count, flags);
}

// (output record, input data set, list of variable numbers or none, count, 0).
int32_t hostAttachVars(void* record, void* input, void* list, int32_t count, int64_t) {
    OutputDataSet* o = OutputDataSet::from_record(record);
    DataSet* in = DataSet::from_handle(input);
    if (!o || !in) return kFailed;
    return o->attach(in, static_cast<const int32_t*>(list), count);
}

// (output record, descriptor, 0, value location, 0, 0, 0): a variable bound to the location.
int32_t hostWriteObs(void* record, void* descriptor, int64_t, void* location, int64_t, void*,
                     void*) {
    OutputDataSet* o = OutputDataSet::from_record(record);
    if (!o) return kFailed;
    return o->add_variable(static_cast<const HostVarDescriptor*>(descriptor), location);
}

// (output record [, counts]): ends the definitions and opens the file.
int32_t hostOutDataSetClose(void* record, void*) {
    OutputDataSet* o = OutputDataSet::from_record(record);
    if (!o) o = OutputDataSet::from_handle(record);
    if (!o) return kFailed;
    host::data::Diagnostic err;
    const int32_t rc = o->end_variables(&err);
    if (rc != 0) host::data::report(err);
    return rc;
}

// (output record, 0): one row from the bound cells.
int32_t hostOutRecordRelease(void* record, int64_t, void*) {
    OutputDataSet* o = OutputDataSet::from_record(record);
    return o ? o->gather_row() : kFailed;
}

// (text, length or -1, format, out): $w. The format is a variable descriptor
// (its format width, else its length) or a width given as a small number;
// a negative width keeps the text's own length.
int32_t hostFormatText(const char* text, int64_t length, void* format, char* out) {
    if (!out) return 0;
    int64_t width = -1;
    const auto word = reinterpret_cast<uintptr_t>(format);
    if (word >= kSmallestPointer) {
        const auto* d = static_cast<const HostVarDescriptor*>(format);
        width = d->format_width > 0 ? d->format_width : d->length;
    } else if (format) {
        width = int64_t(int32_t(word));
    }
    size_t n = 0;
    if (text) {
        const size_t bound = width >= 0 ? size_t(width) : size_t(host::data::kMaxCharWidth);
        n = length >= 0 ? size_t(length) : strnlen(text, bound);
    }
    if (width < 0) width = int64_t(n);
    width = std::min<int64_t>(width, host::data::kMaxCharWidth);
    host::data::format_text(std::string_view(text ? text : "", text ? n : 0), int(width), out);
    return int32_t(width);
}

// A number right-aligned in exactly width bytes (decimals 99: BESTw.), the
// same text the data-set service gives formatted values.
int32_t hostFormatNumber(double value, int32_t width, int32_t decimals, char* buffer) {
    if (!buffer || width <= 0) return 0;
    host::data::format_number(value, width, decimals, buffer);
    return width;
}

}  // namespace host_svc
