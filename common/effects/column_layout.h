// What each design column of an effect stands for: the column table, the
// reduced level table and the search of a level combination.
#pragma once

#include <cstdint>

#include "common/effects/design_context.h"

namespace ovr::effects {

// Column tables of the listed effects (all when the list is empty). Always 0.
int build_effect_layouts(ModelDesc& md, const std::vector<int32_t>& effects = {});

// The reduced level table of one effect (nothing for an effect without CLASS
// variables). Always 0.
int build_reduced_level_table(const ModelDesc& md, EffectEntry& effect);

// One crossed variable of the reduced table: its levels, parameterization code
// and reference level.
struct ReducedVar {
    int32_t levels = 0;
    int32_t code = 0;
    int32_t ref = 0;
};

// Rows of the reduced table (crossed entries, then nested): the nested
// combination outer, the crossed inner, the last variable fastest; codes 0, 2
// and 7 skip the reference level. Empty when some variable has no column.
std::vector<int32_t> reduced_level_rows(const std::vector<ReducedVar>& crossed,
                                        const std::vector<int32_t>& nested_levels);

// Row of the observation's combination in the effect's full table: 0 without
// CLASS variables, -1 without a table, the row count when not found. levels
// holds one level per CLASS variable of the model.
int32_t level_combination_index(const EffectEntry& effect, const int32_t* levels);

// Compares length/4 32-bit integers at the offset of two records: -1, 0, 1.
int compare_int_keys(const void* a, const void* b, int32_t key_bytes, int32_t key_offset);

// Under reduced coding: the number of columns of the effect's CLASS part.
int32_t reduced_class_width(const ModelDesc& md, const EffectEntry& effect, int32_t effect_index);

// The level in force for the CLASS-part column b (row b of the table in force).
inline const int32_t* class_row(const ModelDesc& md, const EffectEntry& e, int32_t b) {
    const std::vector<int32_t>& t = md.reduced() ? e.level_table_alt : e.level_table;
    return t.data() + std::size_t(b) * std::size_t(e.class_count());
}

}  // namespace ovr::effects
