/*
 * Works on text given as a pointer and a length, mostly fixed-width fields whose tail is blank.
 * Each routine stands alone and keeps no state; results go into the caller's buffer or come back
 * as a length, position or sign. The trimming and comparing scans take eight bytes at a time and
 * settle the exact position byte by byte. Bytes are cast to unsigned wherever their order matters
 * or they index a table, since plain char may be signed.
 */
#include "common/host/blank_text.h"

#include <cstring>

namespace {

inline uint8_t ub(char c) { return static_cast<uint8_t>(c); }

// All eight bytes are alike, so the comparison holds in either byte order.
constexpr uint64_t kEightBlanks = 0x2020202020202020ull;

}  // namespace

int64_t c_string_length(const char* text) {
    return text == nullptr ? 0 : static_cast<int64_t>(std::strlen(text));
}

int64_t text_length(const char* text) { return c_string_length(text); }

uint64_t trimmed_length(const char* text, uint64_t length) {
    if (text == nullptr) return 0;
    uint64_t n = length;
    // Drops whole blank words from the end, copying each because the address need not be aligned.
    // The first word with another byte in it is left to the byte loop.
    while (n >= 8) {
        uint64_t word;
        std::memcpy(&word, text + n - 8, sizeof word);
        if (word != kEightBlanks) break;
        n -= 8;
    }
    while (n > 0 && text[n - 1] == kBlank) --n;
    return n;
}

void text_justify(char* field, int32_t width, char mode, int32_t* length, int32_t* offset) {
    int32_t first = 0;
    while (first < width && field[first] == kBlank) ++first;
    // An all-blank field has no content to place, so it stays as it is. Past this point a
    // non-blank byte exists, which also stops the backward scan below.
    if (width <= 0 || first == width) {
        if (length) *length = 0;
        if (offset) *offset = 0;
        return;
    }
    int32_t last = width - 1;
    while (field[last] == kBlank) --last;
    const int32_t a = last - first + 1;
    int32_t target;
    switch (mode) {
        case 'L':
        case 'l':
            target = 0;
            break;
        case 'R':
        case 'r':
            target = width - a;
            break;
        case 'C':
        case 'c':
            // The uneven blank goes behind: width 8 with 3 content bytes gives 8 - 6 = 2 blanks in
            // front and 3 behind.
            target = width - ((width + a + 1) >> 1);
            break;
        default:
            target = first;
            break;
    }
    // Old and new place may overlap, hence memmove. Only the vacated bytes are then blanked: in a
    // field of 6 holding "ab" at offset 2, mode 'R' moves it to offset 4 and blanks offsets 2 and
    // 3.
    if (target != first) {
        std::memmove(field + target, field + first, static_cast<std::size_t>(a));
        if (target < first) {
            std::memset(field + target + a, kBlank, static_cast<std::size_t>(first - target));
        } else {
            std::memset(field + first, kBlank, static_cast<std::size_t>(target - first));
        }
    }
    if (length) *length = a;
    if (offset) *offset = target;
}

int32_t int_to_field(int32_t value, char* field, int32_t width) {
    int32_t pos = width;
    // Work on the non-positive value so that the most negative integer needs no negation.
    int32_t v = value > 0 ? -value : value;
    // Digits are written from the right, at least one, so 0 gives "0". The remainder of a
    // non-positive v is 0 or negative, so subtracting it from '0' gives the digit.
    do {
        if (pos == 0) {
            std::memset(field, '*', static_cast<std::size_t>(width));
            return kIntToFieldOverflow;
        }
        field[--pos] = static_cast<char>('0' - v % 10);
        v /= 10;
    } while (v != 0);
    // The sign needs a place of its own: -42 fits a width of 3, but in a width of 2 the digits
    // leave no room and the field becomes "**".
    if (value < 0) {
        if (pos == 0) {
            std::memset(field, '*', static_cast<std::size_t>(width));
            return kIntToFieldOverflow;
        }
        field[--pos] = '-';
    }
    std::memset(field, kBlank, static_cast<std::size_t>(pos));
    return 0;
}

int32_t copy_to_field(const char* source, int32_t source_length, char* field, int32_t width) {
    const bool c_text = width < 0;
    // For a negative width, ~width equals -width - 1 and cannot overflow. A width of -9 gives room
    // for 8 bytes, with the NUL at field[8] at the latest.
    const int32_t capacity = c_text ? ~width : width;
    int32_t n = 0;
    if (source != nullptr) {
        n = source_length < capacity ? source_length : capacity;
        // A negative source length counts as empty; the field is still terminated or blanked.
        if (n < 0) n = 0;
        std::memmove(field, source, static_cast<std::size_t>(n));
    }
    if (c_text) {
        field[n] = '\0';
    } else {
        std::memset(field + n, kBlank, static_cast<std::size_t>(capacity - n));
    }
    return n;
}

int32_t find_byte(const char* data, int32_t length, char b) {
    if (data == nullptr || length <= 0) return -1;
    const void* p = std::memchr(data, ub(b), static_cast<std::size_t>(length));
    return p == nullptr ? -1 : static_cast<int32_t>(static_cast<const char*>(p) - data);
}

int32_t all_bytes_equal(char b, const char* data, int32_t length) {
    return all_bytes_equal_n(b, data, length);
}

int32_t all_bytes_equal_n(char b, const char* data, int64_t length) {
    for (int64_t i = 0; i < length; ++i) {
        if (data[i] != b) return 0;
    }
    return 1;
}

int32_t find_substring(const char* text, int32_t text_len, const char* pattern,
                       int32_t pattern_length) {
    if (pattern == nullptr) return 0;
    const int64_t m =
        pattern_length < 0 ? c_string_length(pattern) : static_cast<int64_t>(pattern_length);
    // Tested before the text, so an empty pattern gives 0 even when the text is null or empty.
    if (m == 0) return 0;
    if (text == nullptr || text_len <= 0 || m > text_len) return -1;
    for (int64_t start = 0; start + m <= text_len; ++start) {
        if (std::memcmp(text + start, pattern, static_cast<std::size_t>(m)) == 0) {
            return static_cast<int32_t>(start);
        }
    }
    return -1;
}

int64_t find_first_not_in_set(const char* text, uint64_t text_len, const char* set,
                              uint64_t set_length) {
    if (text == nullptr || text_len == 0) return -1;
    // One table entry per byte value makes each text byte a single lookup, whatever the size of
    // the set.
    bool member[256] = {};
    for (uint64_t i = 0; i < set_length; ++i) member[ub(set[i])] = true;
    for (uint64_t i = 0; i < text_len; ++i) {
        if (!member[ub(text[i])]) return static_cast<int64_t>(i);
    }
    return -1;
}

int64_t compare_bytes_pos(const char* a, uint64_t a_length, const char* b, uint64_t b_length) {
    if (a == nullptr) a_length = 0;
    if (b == nullptr) b_length = 0;
    const uint64_t n = a_length < b_length ? a_length : b_length;
    uint64_t j = 0;
    while (j + 8 <= n) {
        uint64_t wa;
        uint64_t wb;
        std::memcpy(&wa, a + j, 8);
        std::memcpy(&wb, b + j, 8);
        // The words only show that a difference exists. Its position and direction come from the
        // byte loop, as the order of two words would depend on the machine's byte order.
        if (wa != wb) break;
        j += 8;
    }
    for (; j < n; ++j) {
        if (a[j] != b[j]) {
            // Counting from 1 leaves room for a sign even when the first byte differs.
            const int64_t p = static_cast<int64_t>(j) + 1;
            return ub(a[j]) < ub(b[j]) ? -p : p;
        }
    }
    if (a_length == b_length) return 0;
    const bool a_longer = a_length > b_length;
    const char* longer = a_longer ? a : b;
    const uint64_t longer_length = a_longer ? a_length : b_length;
    // The rest of the longer text is compared with blanks. "ab" against "abc" gives -3, while "ab"
    // against "ab" and a tab gives +3, because a tab lies below a blank.
    for (uint64_t i = n; i < longer_length; ++i) {
        if (longer[i] != kBlank) {
            const int64_t p = static_cast<int64_t>(i) + 1;
            const bool below = ub(longer[i]) < ub(kBlank);
            // The longer text sorts first exactly when its byte lies below a blank.
            return (below == a_longer) ? -p : p;
        }
    }
    return 0;
}

int32_t max_int(int32_t a, int32_t b) { return a > b ? a : b; }

int32_t min_int(int32_t a, int32_t b) { return a < b ? a : b; }

int32_t ceil_log2(uint32_t n) {
    constexpr int32_t kGiveUp = 63;
    uint32_t power = 1;
    int32_t k = 0;
    // For n = 5 the power runs 1, 2, 4, 8 and k ends at 3. Once the power has wrapped to 0 it
    // stays there, so only kGiveUp ends the loop.
    while (power < n && k < kGiveUp) {
        power <<= 1;  // wraps to 0 after 2^31, so larger n run on to 63
        ++k;
    }
    return k;
}

void copy_c_text(const char* source, char* destination) {
    if (destination == nullptr) return;
    if (source == nullptr) {
        destination[0] = '\0';
        return;
    }
    // The extra byte carries the NUL, so the destination needs the text's length plus one.
    std::memmove(destination, source, std::strlen(source) + 1);
}

void upcase_ascii(char* buffer, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        if (buffer[i] >= 'a' && buffer[i] <= 'z') buffer[i] = static_cast<char>(buffer[i] - 32);
    }
}

void lowcase_ascii(char* buffer, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        if (buffer[i] >= 'A' && buffer[i] <= 'Z') buffer[i] = static_cast<char>(buffer[i] + 32);
    }
}

void fill_bytes(char* buffer, char b, uint64_t length) { std::memset(buffer, ub(b), length); }

// Compares exactly `length` bytes of both, with no blank extension, and gives only the sign.
int32_t compare_bytes(const char* a, const char* b, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) return ub(a[i]) < ub(b[i]) ? -1 : 1;
    }
    return 0;
}

// The areas must not overlap; move_bytes allows that. With length 0 neither pointer is used.
void copy_bytes(const char* source, char* destination, uint64_t length) {
    if (length > 0) std::memcpy(destination, source, length);
}

void move_bytes(const char* source, char* destination, uint64_t length) {
    if (length > 0) std::memmove(destination, source, length);
}

int64_t index_of_byte(const char* data, uint64_t length, char b) {
    if (data == nullptr) return -1;
    for (uint64_t i = 0; i < length; ++i) {
        if (data[i] == b) return static_cast<int64_t>(i);
    }
    return -1;
}

int64_t index_of_other_byte(const char* data, uint64_t length, char b) {
    if (data == nullptr) return -1;
    for (uint64_t i = 0; i < length; ++i) {
        if (data[i] != b) return static_cast<int64_t>(i);
    }
    return -1;
}
