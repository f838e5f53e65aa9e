/*
 * Expands variable-list notations such as x1-x5, a--d or ab: into names or into entries of a data
 * set's variable table. The selection switches on the list type: a numbered range is first
 * generated as names, which are then looked up one by one, while the other kinds work on the table
 * directly. Names are uppercased on both sides before comparison, so case does not matter.
 * Failures give an empty result with `error` set; on success `error` is left untouched, and a
 * selection may be empty without an error, so a caller has to clear it beforehand to tell the two
 * apart.
 */
#include "host/parser/variable_lists.h"

#include <cctype>
#include <charconv>

namespace host::parser {
namespace {

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// Splits "abc12" into "abc" and 12; false without trailing digits.
bool split_number(std::string_view s, std::string_view& prefix, long& number, size_t& digits) {
    size_t k = s.size();
    while (k > 0 && std::isdigit(static_cast<unsigned char>(s[k - 1]))) --k;
    // Nine digits at most, so the number fits even a 32-bit long and from_chars cannot overflow. A
    // name made only of digits passes with an empty prefix.
    if (k == s.size() || s.size() - k > 9) return false;
    prefix = s.substr(0, k);
    digits = s.size() - k;
    std::from_chars(s.data() + k, s.data() + s.size(), number);
    return true;
}

int position(const std::vector<VariableInfo>& vars, std::string_view name) {
    std::string u = upper(name);
    for (size_t i = 0; i < vars.size(); ++i)
        if (upper(vars[i].name) == u) return static_cast<int>(i);
    return -1;
}

}  // namespace

std::vector<std::string> numbered_range(std::string_view first, std::string_view last,
                                        std::string& error) {
    std::string_view p1, p2;
    long a = 0, b = 0;
    size_t d1 = 0, d2 = 0;
    if (!split_number(first, p1, a, d1) || !split_number(last, p2, b, d2) ||
        upper(p1) != upper(p2)) {
        error = "the range " + std::string(first) + "-" + std::string(last) +
                " needs two names with the same prefix and a number";
        return {};
    }
    long step = a <= b ? 1 : -1;
    // The product is the distance between the ends, one less than the number of names: x1-x100000
    // has distance 99999 and passes, x1-x100001 is refused.
    if ((b - a) * step >= kMaxGeneratedNames) {
        error = "the range " + std::string(first) + "-" + std::string(last) + " has too many names";
        return {};
    }
    std::vector<std::string> names;
    for (long n = a;; n += step) {
        // x08-x10 gives x08, x09, x10 because both ends have two digits; x8-x10 stays unpadded.
        std::string digits = std::to_string(n);
        // Leading zeros are kept when both ends are written with the same width.
        if (d1 == d2 && digits.size() < d1) digits.insert(0, d1 - digits.size(), '0');
        names.push_back(std::string(p1) + digits);
        // Testing after the push includes the last name and lets equal ends give one name.
        if (n == b) break;
    }
    return names;
}

std::vector<VariableInfo> select_variables(const std::vector<VariableInfo>& vars, ListType type,
                                           std::string_view first, std::string_view last,
                                           std::string& error) {
    std::vector<VariableInfo> out;
    switch (type) {
        case ListType::NumberedRange: {
            // When the range is malformed this loop sees no names, and the empty result goes back
            // with the error already set.
            for (const std::string& n : numbered_range(first, last, error)) {
                int i = position(vars, n);
                if (i < 0) {
                    error = "the variable " + n + " of the range is not in the data set";
                    return {};
                }
                out.push_back(vars[i]);
            }
            return out;
        }
        case ListType::NameRange:
        case ListType::NumericRange:
        case ListType::CharacterRange: {
            int a = position(vars, first), b = position(vars, last);
            if (a < 0 || b < 0) {
                error =
                    "the variable " + std::string(a < 0 ? first : last) + " is not in the data set";
                return {};
            }
            if (a > b) {
                error = "the range " + std::string(first) + "--" + std::string(last) +
                        " runs backwards";
                return {};
            }
            for (int i = a; i <= b; ++i) {
                if (type == ListType::NumericRange && vars[i].character) continue;
                if (type == ListType::CharacterRange && !vars[i].character) continue;
                out.push_back(vars[i]);
            }
            return out;
        }
        case ListType::Prefix: {
            // A name shorter than the prefix compares unequal; an empty prefix matches every
            // variable.
            std::string p = upper(first);
            for (const VariableInfo& v : vars)
                if (upper(v.name).compare(0, p.size(), p) == 0) out.push_back(v);
            return out;
        }
        case ListType::All:
            return vars;
        case ListType::AllNumeric:
        case ListType::AllCharacter:
            for (const VariableInfo& v : vars)
                if (v.character == (type == ListType::AllCharacter)) out.push_back(v);
            return out;
    }
    error = "unknown list type";
    return {};
}

}  // namespace host::parser
