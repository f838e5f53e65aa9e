// One directive of the host format language ("%-8g", "%*s", "%3z", ...):
// parsing, and the arguments it takes from the argument list. The engine and
// the catalogue check share this parser, so what a text consumes is decided
// in one place.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace host::text {

// What one directive takes from the argument list, in order.
enum class ArgKind {
    Int32,         // int
    Int64,         // long, long long
    Double,        // double
    Text,          // NUL-terminated text
    CountedText,   // int length, then the text
    StringObject,  // host string object
    Pointer,       // any pointer, printed as an address
};

enum class SizeModifier { None, Short, Long, LongLong };

struct Directive {
    std::size_t length = 0;  // bytes of the directive, '%' included
    bool leftAlign = false;
    bool zeroPad = false;
    bool plusSign = false;
    bool spaceSign = false;
    bool alternate = false;
    int width = -1;  // -1 when absent
    bool widthFromArg = false;
    int precision = -1;  // -1 when absent
    bool precisionFromArg = false;
    bool countedText = false;  // "%*s" / "%*v": the star is the text's length
    SizeModifier size = SizeModifier::None;
    char conversion = 0;
};

// Parses the directive that starts at fmt[pos] (which is '%'). Returns
// nothing when the text there is not a directive of the language; the engine
// then copies it as it stands.
std::optional<Directive> parseDirective(std::string_view fmt, std::size_t pos);

// The arguments the directive consumes, in the order it takes them.
std::vector<ArgKind> consumedArgs(const Directive& d);

// Every argument the whole format consumes; nothing when the format holds a
// '%' that is not a directive of the language (reported through *bad).
std::vector<ArgKind> consumedArgs(std::string_view fmt, bool* bad = nullptr);

}  // namespace host::text
