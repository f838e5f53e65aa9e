/*
 * Compares and upper-cases names by ASCII letters alone, ignoring the locale, and hands validation
 * and lower-casing to the core name helpers.
 */
#include "host/data/names.h"

#include "host/core/names.h"

namespace host::data {
namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
}  // namespace

bool is_valid_name(std::string_view name) { return host::isSafeName(name); }

bool names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Bytes outside A-Z must match exactly: "Abc" equals "aBC", but accented letters differing
        // in case stay distinct.
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string lower_name(std::string_view name) { return host::lowerAscii(name); }

std::string upper_name(std::string_view name) {
    std::string s(name);
    for (char& c : s) c = upper(c);
    return s;
}

}  // namespace host::data
