// Names of chained name lists, and fields gathered from pieces of text.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"

// The n-th name (from 0) of a chained name list: 0 with its characters and length,
// or 1 when the list is null or has no name n (the outputs are then untouched).
int32_t get_list_name(const NameListBlock* list, int32_t n, const char** text, int32_t* length);

// Concatenates count pieces, passed as (const char* text, int32_t length) pairs,
// into dest. Width w >= 0: a blank-padded field of w bytes. Width w < 0: C text with
// room for -w - 1 bytes and a NUL after them. A separator >= 0 is placed between
// two pieces while room is left. Returns the bytes placed (pieces and separators).
// A piece with a negative length or a null text counts as empty.
int32_t gather_buffers(char* dest, int32_t width, int32_t separator, int32_t count, ...);

// Returns 1.
int32_t constant_one();
