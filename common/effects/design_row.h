// The design row of one observation: every effect's block in its own run of
// columns, with CLASS parts coded by their parameterization.
#pragma once

#include <cstdint>

#include "common/effects/design_context.h"

namespace ovr::effects {

// Writes the whole row (md.column_count doubles). Given values / levels are
// first copied into the context. Returns the number of effects.
int design_row(DesignContext& ctx, const double* values, const int32_t* levels, double* row);

// The CLASS and continuous part of effect e at block. 1 when a value was
// written (full coding, weight rows), the width under reduced coding, 0 when
// nothing was written.
int effect_columns(DesignContext& ctx, int32_t e, double* block);

// Coded row of level k over n columns with multiplier a (out cleared first).
void code_class_level(const ModelVarEntry& v, double* out, int32_t k, int32_t n, double a);

// Recomputes e's constructed variables and writes only e's block into row.
void effect_row_block(DesignContext& ctx, int32_t e, double* row);

// Blocks of count consecutive effects from a (0: a and the member copies after
// it); returns the number of columns covered.
int effect_group_row_block(DesignContext& ctx, int32_t a, int32_t count, double* row);

// Fills a constructed variable's values for the current observation.
void constructed_variable_columns(DesignContext& ctx, int32_t cv);

// The constructed variable whose values cv reads: the spline a split member
// takes its column from, else cv itself.
int32_t constructed_value_source(const ModelDesc& md, int32_t cv);

}  // namespace ovr::effects
