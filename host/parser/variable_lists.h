// Variable lists written with ranges and prefixes: x1-x5 (numbered), a--d
// (name range), a-numeric-d, a-character-d, ab: (prefix), _NUMERIC_ and
// _CHARACTER_.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/parser/parser_hooks.h"

namespace host::parser {

enum class ListType : int {
    NumberedRange = 2,
    NameRange = 3,
    NumericRange = 4,
    CharacterRange = 5,
    Prefix = 6,
    AllNumeric = 7,
    AllCharacter = 8,
    All = 9,
};

inline constexpr int kMaxGeneratedNames = 100000;

// The names of a numbered range ("x1", "x5" gives x1 to x5); empty with
// `error` set when the two ends do not form one.
std::vector<std::string> numbered_range(std::string_view first, std::string_view last,
                                        std::string& error);

// The variables a list selects from a data set's variables, in data-set
// order (numbered ranges in their own order).
std::vector<VariableInfo> select_variables(const std::vector<VariableInfo>& vars, ListType type,
                                           std::string_view first, std::string_view last,
                                           std::string& error);

}  // namespace host::parser
