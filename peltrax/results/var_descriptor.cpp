/*
 * Builds a host variable descriptor for a model variable the input data set does not hold. Name,
 * type and length come from the model entry; the label, format and informat come from its data-set
 * twin, if it has one. Each text is duplicated into the caller's pool, and its length field is
 * written after the copy so that a null pointer is paired with length 0.
 */
#include "peltrax/results/var_descriptor.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/host/host_pool.h"

namespace ovr::peltrax {
namespace {

// Allocates one byte more than the text from zeroed memory, so the copy ends in a null byte
// without a separate store. Empty text and a failed allocation both give null, which is why
// callers test the returned pointer before setting a length.
const char* copy_text(const char* text, int64_t length, HostPool* pool) {
    if (text == nullptr || length <= 0) return nullptr;
    auto* p = static_cast<char*>(pool_allocate(pool, length + 1, kPoolZeroed));
    if (p == nullptr) return nullptr;
    std::memcpy(p, text, size_t(length));
    return p;
}

}  // namespace

void copy_var_descriptor(const effects::ModelVarEntry& entry, HostVarDescriptor* out, HostPool* pool) {
    const HostVarDescriptor* twin = entry.var;
    out->name = copy_text(entry.name.data(), int64_t(entry.name.size()), pool);
    out->name_length = out->name != nullptr ? int16_t(entry.name.size()) : 0;
    out->type = entry.numeric ? kHostVarNumeric : kHostVarCharacter;
    // A numeric variable is 8 bytes whatever its twin says. A character variable takes a positive
    // twin length, say 20, and otherwise falls back to 8.
    const int32_t length = entry.numeric ? 8 : (twin != nullptr && twin->length > 0 ? twin->length : 8);
    out->length = length;
    out->length2 = length;
    // Without a twin the remaining fields keep the zeros the caller put there.
    if (twin == nullptr) return;
    out->label = copy_text(twin->label, twin->label_length, pool);
    out->label_length = out->label != nullptr ? twin->label_length : 0;
    // The format's name without its width: trailing periods and digits go
    // (the first character stays), BEST12. becomes BEST; a dropped digit
    // makes the width an explicit one.
    int64_t name_length = twin->format_name != nullptr ? std::max<int64_t>(twin->format_name_length, 0) : 0;
    bool digit_dropped = false;
    while (name_length > 1) {
        const char c = twin->format_name[name_length - 1];
        if (c != '.' && !std::isdigit(static_cast<unsigned char>(c))) break;
        // A period alone does not count: COMMA. becomes COMMA with the flag still false, so the
        // twin's own explicit width is kept below.
        digit_dropped = digit_dropped || c != '.';
        --name_length;
    }
    out->format_name = copy_text(twin->format_name, name_length, pool);
    out->format_name_length = out->format_name != nullptr ? int16_t(name_length) : 0;
    out->format_name_length2 = out->format_name != nullptr ? int16_t(name_length) : 0;
    out->format_width = twin->format_width;
    out->format_decimals = twin->format_decimals;
    out->format_index = twin->format_index;
    out->explicit_format_width = digit_dropped ? twin->format_width : twin->explicit_format_width;
    out->default_width = twin->default_width;
    out->format_attribute = twin->format_attribute;
    out->informat_name = copy_text(twin->informat_name, twin->informat_name_length, pool);
    out->informat_name_length = out->informat_name != nullptr ? twin->informat_name_length : 0;
    out->informat_width = twin->informat_width;
    out->informat_decimals = twin->informat_decimals;
}

}  // namespace ovr::peltrax
