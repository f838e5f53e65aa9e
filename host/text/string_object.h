// Host string objects: reference-counted UTF-8 texts handed to modules as
// opaque pointers. Every object belongs to the step that made it and is freed
// when the step ends, whatever its count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host::text {

inline constexpr uint32_t kStringObjectTag = 0x5354524Fu;  // "STRO"

struct StringObject {
    uint32_t tag = kStringObjectTag;
    int32_t references = 1;
    std::string text;
};

// Makes a string object owned by the current step.
StringObject* makeString(std::string_view text);
// The object's text, or an empty text for anything that is not a live string object.
std::string_view stringText(const void* object);
bool isStringObject(const void* object);
// Adds or drops one reference; the object is freed at zero. Returns false when
// the pointer is not a live string object.
bool retainString(const void* object);
bool releaseString(const void* object);
// Frees every string object of the step.
void releaseAllStrings();
std::size_t liveStringCount();
// Length in characters (UTF-8 sequences counted once).
int64_t utf8Length(std::string_view text);

}  // namespace host::text
