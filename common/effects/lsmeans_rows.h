// Coefficient rows of least-squares means: one row per level of the target
// effect, averaging every other effect over the levels compatible with it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/effects/coef_rows.h"
#include "common/effects/effect_messages.h"
#include "common/effects/effect_sums.h"

namespace ovr::effects {

// 1 when column l of effect J agrees with column i of the target T: on the
// CLASS variables they share, and through the members of their constructed
// variables when either has some.
int levels_compatible(const ModelDesc& md, const EffectEntry& T, int32_t i, const EffectEntry& J,
                      int32_t l);
using CompatibleFn = int (*)(const ModelDesc&, const EffectEntry&, int32_t, const EffectEntry&, int32_t);

// End (exclusive) of the group of columns of effect e that begins at start:
// the run of columns whose nesting levels equal those of start, one block
// of class combinations per continuous member of a collection, and one
// block per CLASS member of it.
int32_t group_end(const ModelDesc& md, const EffectEntry& e, int32_t start);

// True when effect e's own columns keep their weights unnormalised with
// equal weights: it has a spline, or a polynomial that is not one member of
// a split statement.
bool no_normalise(const ModelDesc& md, const EffectEntry& e);

// Fills dst (T's column count rows, zeroed here) over the model's columns:
// 1 at the intercept, and for every other effect its compatible columns
// weighted by S (or 1), each group normalised, then scaled by the effect's
// column weights (when it has them) or by values[j], over the number of
// non-empty groups. Returns the number of rows.
int32_t build_level_rows(CoefRows& dst, const ModelDesc& md, int32_t t, const std::vector<double>& values,
                         const std::vector<double>* S, const EffectColumnWeights* weights,
                         CompatibleFn compatible);

// The rows of target t with equal weights, or weights S (one per design
// column) with total weight W when given; values holds one factor per
// effect. Effects with constructed variables use their column weights when
// `weights` holds them. Effect kinds that cannot be averaged give their
// message and no rows; so does a target with constructed variables other
// than one lag, multimember or collection without continuous members
// (839/792).
std::optional<CoefRows> lsmeans_coef_rows(const ModelDesc& md, int32_t t,
                                          const std::vector<double>& values,
                                          const std::vector<double>* S,
                                          const MessageSink& messages,
                                          const EffectColumnWeights* weights = nullptr, double W = 0);

// The column weights of every effect that has them (from a data pass) and
// constructed variables, remade at the settings x of the continuous
// variables (one per continuous variable of the model): the splines' and
// polynomials' columns at x, the collections' columns, times the effect's
// continuous values. Returns the number of effects.
int32_t constructed_columns_at(ModelDesc& md, const std::vector<double>& x, EffectColumnWeights& weights);

// 1 when effect i cannot be an LS-means target.
int is_non_classification_effect(const ModelDesc& md, int32_t i);

}  // namespace ovr::effects
