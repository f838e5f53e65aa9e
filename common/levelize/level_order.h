// Ordering the levels of a CLASS variable (ORDER=), resolving its reference
// level, building its coding matrix, and the range of a continuous variable.
#pragma once

#include <cstdint>
#include <vector>

#include "common/levelize/level_tables.h"

namespace ovr::levelize {

// Sorts fixed-size key records in place by a Shell sort, permuting perm alongside.
// primary: "L", "D", "S" or "X", optionally with a leading "-" (descending);
// secondary: the key after the 8-byte integer of "X".
void sort_key_records(char* records, int64_t count, int64_t* perm, const char* primary,
                      const char* secondary, int32_t keyLength, int32_t recordSize);

// Builds the variable's level list from its table: formatted texts, raw values and
// frequencies in ORDER= order, the reference level resolved (and moved last), the
// coding matrix and the sorted lookup order. Returns the level count.
int32_t finish_class_levels(LevelTableBuilder* builder, ModelDesc* model, int32_t index);

// Fills the coding matrix of a variable whose levels are final.
void build_coding_matrix(ModelVarEntry* entry);

// 0 no value, 1 constant, 2 varies; centre and half-range of the values seen.
int32_t continuous_range(const LevelTableBuilder* builder, int32_t index, double* centre,
                         double* halfRange);

bool is_order_code(int32_t code);

// The reference text, left-justified unless the variable is no-justify, without
// trailing blanks.
std::string prepared_reference(const ModelVarEntry& entry);

}  // namespace ovr::levelize
