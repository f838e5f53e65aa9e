/*
 * Keeps typed values (double, 64-bit integer or UTF-16 text) under keys that ignore ASCII case.
 * Values cross the interface as raw bytes with a type code and a size in bytes, and get demands
 * the type that was stored. reset replaces the contents with the host's own entries, and
 * setFromText picks a type for a plain text before handing it to set. The mutex guards the map;
 * since set locks it, setFromText does not.
 */
#include "host/core/name_value_store.h"

#include <charconv>
#include <cstring>

#include "host/core/system_options.h"

namespace host {
namespace {

// Folds only a to z; other letters, such as é, must match exactly. Each access to the map has to
// use the folded key, or the entry would not be found.
std::u16string foldKey(std::u16string_view key) {
    std::u16string k(key);
    for (char16_t& c : k)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return k;
}

}  // namespace

std::u16string widen(std::string_view latin1) {
    std::u16string out;
    out.reserve(latin1.size());
    // The unsigned type matters: byte 0xE9 becomes U+00E9 and is not sign-extended.
    for (unsigned char c : latin1) out.push_back(c);
    return out;
}

std::string narrow(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return out;
}

void NameValueStore::reset() {
    std::lock_guard lock(mutex_);
    values_.clear();
    const int64_t cpus = hardwareCpuCount();
    values_[foldKey(u"host.cpucount")] = cpus;
    values_[foldKey(u"host.cpucorecount")] = cpus;
    values_[foldKey(u"QXNLS.ZRB_SESSION_CEI")] = kSessionEncoding;
}

bool NameValueStore::exists(std::u16string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.count(foldKey(key)) != 0;
}

// On entry *size is the room in buffer, on success the bytes written. Nothing is converted: a
// stored integer asked for as a double gives kNvWrongType.
uint32_t NameValueStore::get(std::u16string_view key, int32_t type, void* buffer,
                             int64_t* size) const {
    if (!buffer || !size) return kNvBadArgument;
    std::lock_guard lock(mutex_);
    auto it = values_.find(foldKey(key));
    if (it == values_.end()) return kNvAbsent;
    const Value& v = it->second;
    switch (type) {
        case kNvTypeDouble:
            if (!std::holds_alternative<double>(v)) return kNvWrongType;
            if (*size < 8) return kNvBadArgument;
            std::memcpy(buffer, &std::get<double>(v), 8);
            *size = 8;
            return kNvOk;
        case kNvTypeInt64:
            if (!std::holds_alternative<int64_t>(v)) return kNvWrongType;
            if (*size < 8) return kNvBadArgument;
            std::memcpy(buffer, &std::get<int64_t>(v), 8);
            *size = 8;
            return kNvOk;
        case kNvTypeText: {
            if (!std::holds_alternative<std::u16string>(v)) return kNvWrongType;
            const std::u16string& t = std::get<std::u16string>(v);
            const int64_t bytes = static_cast<int64_t>(t.size() * sizeof(char16_t));
            // The needed size is reported even when the room is too small. For "abc" with room 4,
            // *size becomes 6 and nothing is copied, so the caller can retry. No terminator is
            // added.
            const int64_t room = *size;
            *size = bytes;
            if (room < bytes) return kNvBadArgument;
            std::memcpy(buffer, t.data(), static_cast<std::size_t>(bytes));
            return kNvOk;
        }
        default:
            return kNvBadArgument;
    }
}

uint32_t NameValueStore::set(std::u16string_view key, int32_t type, const void* value,
                             int64_t size) {
    // A null value is allowed only with size 0, which makes an empty text; the numeric types then
    // fail their own size test.
    if (key.empty() || (!value && size > 0) || size < 0) return kNvBadArgument;
    Value v;
    switch (type) {
        case kNvTypeDouble: {
            if (size < 8) return kNvBadArgument;
            double d;
            std::memcpy(&d, value, 8);
            v = d;
            break;
        }
        case kNvTypeInt64: {
            if (size < 8) return kNvBadArgument;
            int64_t n;
            std::memcpy(&n, value, 8);
            v = n;
            break;
        }
        case kNvTypeText: {
            // The size is in bytes, and an odd last byte is dropped: 5 bytes give 2 characters.
            std::u16string t(static_cast<std::size_t>(size) / sizeof(char16_t), u'\0');
            if (!t.empty()) std::memcpy(t.data(), value, t.size() * sizeof(char16_t));
            v = std::move(t);
            break;
        }
        default:
            return kNvBadArgument;
    }
    std::lock_guard lock(mutex_);
    values_[foldKey(key)] = std::move(v);
    return kNvOk;
}

// Tries integer, then double, then text, and each number must use up the whole value. "12" is
// stored as an integer, "1.5" as a double and "12 " as text. An integer too large for 64 bits
// falls through and becomes a double.
void NameValueStore::setFromText(std::string_view key, std::string_view value) {
    const char* b = value.data();
    const char* e = b + value.size();
    int64_t n = 0;
    auto ri = std::from_chars(b, e, n);
    if (!value.empty() && ri.ec == std::errc{} && ri.ptr == e) {
        set(widen(key), kNvTypeInt64, &n, 8);
        return;
    }
    double d = 0;
    auto rd = std::from_chars(b, e, d);
    if (!value.empty() && rd.ec == std::errc{} && rd.ptr == e) {
        set(widen(key), kNvTypeDouble, &d, 8);
        return;
    }
    const std::u16string t = widen(value);
    set(widen(key), kNvTypeText, t.data(), static_cast<int64_t>(t.size() * sizeof(char16_t)));
}

NameValueStore& nameValueStore() {
    static NameValueStore s;
    return s;
}

}  // namespace host
