// Blank-padded text fields: a pointer and a width, no terminator, the tail filled
// with blanks (0x20, the only byte that counts as a blank). Bytes compare as
// unsigned values. Nothing here allocates or calls the host.
#pragma once

#include <cstdint>

inline constexpr char kBlank = ' ';
inline constexpr int32_t kIntToFieldOverflow = static_cast<int32_t>(0x8000200du);

// Lengths of NUL-terminated text; 0 for a null pointer.
int64_t c_string_length(const char* text);
int64_t text_length(const char* text);

// The length without trailing blanks; 0 for a null text, a zero length or an
// all-blank field.
uint64_t trimmed_length(const char* text, uint64_t length);

// Justifies the content of a field in place: mode 'L'/'l' left, 'R'/'r' right,
// 'C'/'c' centre (the odd blank goes behind); any other mode moves nothing. Stores
// the content length and its offset after the call through the pointers that are
// not null.
void text_justify(char* field, int32_t width, char mode, int32_t* length, int32_t* offset);

// Writes value right-aligned in decimal into a field of width >= 1. When it does
// not fit, fills the field with '*' and returns kIntToFieldOverflow; else 0.
int32_t int_to_field(int32_t value, char* field, int32_t width);

// Copies into a field and returns the count copied. Width >= 0: blank-padded
// field of that width. Negative width: C text with room for -width - 1 bytes and
// a NUL after them. Overlapping areas are allowed.
int32_t copy_to_field(const char* source, int32_t source_length, char* field, int32_t width);

// 0-based index of the first byte equal to b; -1 when absent, for a null pointer or
// a length that is not positive.
int32_t find_byte(const char* data, int32_t length, char b);

// 1 when every byte equals b (also for a length that is not positive), else 0.
int32_t all_bytes_equal(char b, const char* data, int32_t length);
int32_t all_bytes_equal_n(char b, const char* data, int64_t length);

// 0-based position of the pattern in the text, or -1. A negative pattern length
// means a NUL-terminated pattern; an empty or null pattern gives 0.
int32_t find_substring(const char* text, int32_t text_length, const char* pattern,
                       int32_t pattern_length);

// 0-based position of the first byte of the text not in the set; -1 when every
// byte belongs to it or the text is empty; 0 when the set is empty.
int64_t find_first_not_in_set(const char* text, uint64_t text_length, const char* set,
                              uint64_t set_length);

// Compares two blank-padded texts as though the shorter were extended with blanks:
// 0 when equal, else +p or -p with p the 1-based position of the first difference
// (negative when a sorts first). A null pointer is an empty text.
int64_t compare_bytes_pos(const char* a, uint64_t a_length, const char* b, uint64_t b_length);

int32_t max_int(int32_t a, int32_t b);
int32_t min_int(int32_t a, int32_t b);

// Smallest k with 2^k >= n; 0 for n of 0 or 1; 63 for every n above 2^31.
int32_t ceil_log2(uint32_t n);

// Plain byte routines.
void copy_c_text(const char* source, char* destination);
void upcase_ascii(char* buffer, uint64_t length);
void lowcase_ascii(char* buffer, uint64_t length);
void fill_bytes(char* buffer, char b, uint64_t length);
int32_t compare_bytes(const char* a, const char* b, uint64_t length);
void copy_bytes(const char* source, char* destination, uint64_t length);
void move_bytes(const char* source, char* destination, uint64_t length);
int64_t index_of_byte(const char* data, uint64_t length, char b);
int64_t index_of_other_byte(const char* data, uint64_t length, char b);
