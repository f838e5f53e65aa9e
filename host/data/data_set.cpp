/*
 * Answers variable lookups and value requests from columns held in memory. A getter resolves the
 * 1-based variable number through var, takes the row from cursor, then reads the column directly
 * or goes through Variable::formatted. Descriptors hold raw pointers into each Variable's strings,
 * so refresh_descriptors has to run after vars or their texts change. The handle carries a pointer
 * back to its DataSet, which from_handle recovers.
 */
#include "host/data/data_set.h"

#include <algorithm>
#include <cstring>

#include "host/data/names.h"
#include "host/data/requests.h"

namespace host::data {

// The order decides: an attached width wins even for text, then text falls back to its length, and
// only then do the numeric defaults apply. PROB is tested before integer_valued, so a PROB column
// of whole numbers still gets kDefaultProbWidth.
int Variable::default_width() const {
    if (format_attached && format.width > 0) return format.width;
    if (!is_numeric()) return length;
    if (format_attached && format.kind == FormatKind::kProb) return kDefaultProbWidth;
    return integer_valued ? kDefaultIntegerWidth : kDefaultNumericWidth;
}

std::string Variable::formatted(int64_t row) const {
    if (!is_numeric()) {
        std::string_view t = chr.at(size_t(row));
        // The cut comes before the blank trimming, so "ab cd" under width 3 becomes "ab " and then
        // "ab".
        if (format_attached && format.width > 0 && int(t.size()) > format.width) {
            t = t.substr(0, size_t(format.width));
        }
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        return std::string(t);
    }
    std::string s = format_with(format, num[size_t(row)], default_width());
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

void Variable::refresh_descriptor(int32_t number) {
    desc.name = name.data();
    desc.name_length = int16_t(name.size());
    desc.type = uint8_t(type);
    desc.length = length;
    desc.length2 = length;
    desc.var_number = number;
    desc.label = label.empty() ? nullptr : label.data();
    desc.label_length = int16_t(std::min<size_t>(label.size(), INT16_MAX));
    // Kept in a member because desc points into it; a local string would leave that pointer
    // dangling.
    format_name = format_attached ? std::string(format.name()) : std::string();
    desc.format_name = format_name.data();
    desc.format_name_length = int16_t(format_name.size());
    desc.format_name_length2 = desc.format_name_length;
    desc.format_width = int16_t(format_attached ? format.width : 0);
    desc.explicit_format_width = desc.format_width;
    desc.format_decimals = format_attached ? format.decimals : 0;
    // Kinds are shifted up by one so that 0 can mean no format.
    desc.format_index = format_attached ? int32_t(format.kind) + 1 : 0;
    desc.format_attribute = format_attached ? 1 : 0;
    desc.default_width = int16_t(default_width());
}

DataSet::DataSet() {
    handle.magic = kHostDataSetMagic;
    handle.flags = kHostDataSetHostRequests;
    handle.kind = kHandleKindInput;
    handle.read_routine = &data_request;
    handle.write_routine = nullptr;
    handle.host = this;
}

int32_t DataSet::find(std::string_view name) const {
    for (size_t i = 0; i < vars.size(); ++i) {
        if (names_equal(vars[i]->name, name)) return int32_t(i + 1);
    }
    return 0;
}

Variable* DataSet::var(int32_t number) const {
    if (number < 1 || size_t(number) > vars.size()) return nullptr;
    return vars[size_t(number - 1)].get();
}

std::string DataSet::display_name() const { return upper_name(library) + "." + upper_name(member); }

void DataSet::refresh_descriptors() {
    for (size_t i = 0; i < vars.size(); ++i) vars[i]->refresh_descriptor(int32_t(i + 1));
}

bool DataSet::get_number(int32_t v, double* out) const {
    const Variable* x = var(v);
    if (!x || !cursor.has_current()) return false;
    if (x->is_numeric()) {
        *out = x->num[size_t(cursor.row())];
        return true;
    }
    return false;
}

bool DataSet::get_formatted(int32_t v, int32_t width, char* out) const {
    const Variable* x = var(v);
    if (!x || !cursor.has_current() || width < 0) return false;
    const std::string s = x->formatted(cursor.row());
    // Writes exactly width bytes and no terminator, so the caller's buffer must hold that many.
    format_text(s, width, out);
    return true;
}

bool DataSet::get_text(int32_t v, std::string_view* out) const {
    const Variable* x = var(v);
    if (!x || !cursor.has_current()) return false;
    if (!x->is_numeric()) {
        *out = x->chr.at(size_t(cursor.row()));
        return true;
    }
    // The returned view points into this shared buffer, so the next get_text on a numeric variable
    // of this data set invalidates it. Character variables give a view into their own column
    // instead.
    text_scratch_ = x->formatted(cursor.row());
    *out = text_scratch_;
    return true;
}

DataSet* DataSet::from_handle(const void* handle) {
    if (!handle) return nullptr;
    const auto* h = static_cast<const HostDataSet*>(handle);
    // An output handle is refused here too, because host is cast to DataSet without further
    // checks.
    if (h->magic != kHostDataSetMagic || h->kind != kHandleKindInput || !h->host) return nullptr;
    return static_cast<DataSet*>(h->host);
}

}  // namespace host::data
