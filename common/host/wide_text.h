// UTF-16 text: lengths, case mapping and comparisons. Lengths count 16-bit code
// units. Case mapping goes through the kernel's national-language object where the
// host has one (code units from 128 up), else through the module's own tables.
#pragma once

#include <cstdint>

int64_t wide_length(const char16_t* text);  // 0 for a null pointer
void wide_upcase(char16_t* text, int64_t length);
void wide_lowcase(char16_t* text, int64_t length);
// 1 when the lengths are equal and the texts are equal after lower-casing both
// through the module's own tables; else 0.
int32_t wide_equal_nocase(const char16_t* a, int64_t a_length, const char16_t* b, int64_t b_length);

// One code unit through the module's own byte-delta tables.
char16_t wide_upcase_char(char16_t c);
char16_t wide_lowcase_char(char16_t c);

// Plain routines.
void copy_wide_text(const char16_t* source, char16_t* destination);
int32_t all_wide_equal(char16_t value, const char16_t* data, int64_t length);
void fill_wide(char16_t* buffer, char16_t value, int64_t length);
int32_t compare_wide(const char16_t* a, const char16_t* b, int64_t length);  // -1, 0, 1
int64_t index_of_other_wide(const char16_t* data, int64_t length, char16_t value);
// In place through the 32-bit delta tables (never through the host).
void wide_upcase_plain(char16_t* text, int64_t length);
void wide_lowcase_plain(char16_t* text, int64_t length);
// Blank-padded comparison ignoring case: 0 identical; 1 or -1 differing only in
// case; 2 or -2 differing after lower-casing or in a non-blank extra part.
int32_t compare_wide_nocase(const char16_t* a, int64_t a_length, const char16_t* b,
                            int64_t b_length);
