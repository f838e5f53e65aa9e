/*
 * Finds a name by its running number in linked blocks of length-prefixed names, and builds a field
 * or C string from a variable number of text pieces. Neither function allocates: get_list_name
 * returns a pointer into the list itself, and gather_buffers writes to the caller's buffer. They
 * share no state.
 */
#include "common/host/text_gather.h"

#include <cstdarg>
#include <cstring>

#include "common/host/blank_text.h"

int32_t get_list_name(const NameListBlock* list, int32_t n, const char** text, int32_t* length) {
    if (n < 0) return 1;
    int32_t first = 0;
    for (const NameListBlock* block = list; block != nullptr; block = block->next) {
        if (block->last_index >= n) {
            const uint8_t* p = block->names;
            // With blocks ending at 2 and 4, n = 4 gives first = 3, so one name is skipped by its
            // length byte plus its characters.
            for (int32_t i = first; i < n; ++i) p += 1 + *p;
            *length = *p;
            *text = reinterpret_cast<const char*>(p + 1);
            return 0;
        }
        first = block->last_index + 1;
    }
    return 1;
}

int32_t gather_buffers(char* dest, int32_t width, int32_t separator, int32_t count, ...) {
    const bool c_text = width < 0;
    // ~width equals -width - 1 and cannot overflow: -6 leaves 5 bytes of text beside the NUL.
    const int32_t capacity = c_text ? ~width : width;
    int32_t room = capacity;
    int32_t placed = 0;
    va_list ap;
    va_start(ap, count);
    for (int32_t i = 0; i < count && room > 0; ++i) {
        const char* piece = va_arg(ap, const char*);
        int32_t length = va_arg(ap, int32_t);
        if (piece == nullptr || length < 0) length = 0;
        const int32_t n = length < room ? length : room;
        if (n > 0) std::memmove(dest + placed, piece, static_cast<std::size_t>(n));
        placed += n;
        room -= n;
        if (separator >= 0 && i + 1 < count && room > 0) {
            dest[placed++] = static_cast<char>(separator);
            --room;
        }
    }
    va_end(ap);
    if (c_text) {
        dest[placed] = '\0';
    } else {
        std::memset(dest + placed, kBlank, static_cast<std::size_t>(capacity - placed));
    }
    return placed;
}

int32_t constant_one() { return 1; }
