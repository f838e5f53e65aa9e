// The level combinations of the effects: the serial pass, the tables built from
// the distinct keys, the per-column level tables and the column layout.
#pragma once

#include <cstdint>
#include <vector>

#include "common/levelize/fixed_key_map.h"
#include "common/levelize/level_context.h"

namespace ovr::levelize {

// Runs the combination pass (threaded when the context allows it, with a serial
// redo when the workers fail) and builds every effect's data combination table.
void find_level_combinations(LevelContext* ctx);

// Turns the distinct keys of an effect (nesting then crossed indices) into its
// data combination table, rows sorted numerically by the nesting indices first.
void store_combination_table(EffectEntry* effect, const FixedKeyMap& keys);

// First column, level-combination count and column count of every effect.
void lay_out_columns(ModelDesc* model);

// The per-column level table of every effect.
void build_column_tables(LevelContext* ctx);

// Label and raw widths of the CLASS variables.
void set_label_widths(ModelDesc* model);

}  // namespace ovr::levelize
