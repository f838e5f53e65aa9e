/*
 * Checks and folds names with tests on plain ASCII ranges, so the results do not depend on the
 * locale.
 */
#include "host/core/names.h"

namespace host {
namespace {
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool isSafeName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || !isLetter(name[0])) return false;
    for (char c : name)
        if (!isLetter(c) && !isDigit(c)) return false;
    return true;
}

std::string safeProgramName(std::string_view name) {
    std::string base;
    for (char c : name) {
        if (base.size() == kMaxNameLength) break;
        base += (isLetter(c) || isDigit(c)) ? c : '_';
    }
    // The digit is replaced rather than prefixed, so the length stays within the limit: "9ab"
    // becomes "_ab", and a lone "7" becomes "_".
    if (!base.empty() && isDigit(base[0])) base[0] = '_';
    return base.empty() ? "program" : base;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace host
