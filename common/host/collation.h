// Ordering of names and key values: case-insensitive name comparison through the
// host's collation or upper-case table, and the order of integers, byte strings and
// doubles with the special missing values placed before every number.
#pragma once

#include <cstdint>

// 0 when the two blank-padded names are equal ignoring case, else -p or +p with p
// the 1-based position of the first difference (negative when a sorts first).
// Passed on to hostNlsCompare when national-language collation is in force.
int32_t collate_compare(const char* a, int32_t a_length, const char* b, int32_t b_length,
                        void* extra);

// The rank of a double among the special missing values: 0 for a number, 1 for ._,
// 2 for ., 3 to 28 for .A to .Z, 193 for any other NaN or infinity.
int32_t missing_rank(double x);

// -1, 0 or 1 comparing the keys at key_offset of two records: bytes when the key
// length is positive, signed 32-bit integers when it is 0, doubles (missing values
// first, by rank) when it is negative.
int32_t compare_key_values(const void* a, const void* b, int32_t key_length, int32_t key_offset);

// -1 when x sorts before y in the order of compare_key_values on doubles; 0 when
// they are equal; 2 when x sorts after y.
int32_t compare_missing_aware(double x, double y);
