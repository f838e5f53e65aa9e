// Between-within degrees of freedom of the fixed effects: the split of the
// residual df into the between-subject part and the within-subject part, the
// grouping of the within effects by containment and the df of each effect.
// Plain arrays in, so that both procedures gather their own inputs.
#pragma once

#include <cstdint>
#include <vector>

namespace ovr::effects {

// Containment answer of two fixed effects, as effect_containment gives it:
// 0 same, 1 a contains b, -1 b contains a, 999 neither.
using BetWithinContainFn = int32_t (*)(void* data, int32_t a, int32_t b);

struct BetWithinInput {
    int32_t effect_count = 0;
    const uint8_t* within = nullptr;      // per effect: varies within a subject
    const double* within_count = nullptr; // per effect: its within-subject count
    const double* rank = nullptr;         // per effect: its rank
    double between_count = 0;             // subjects with a used observation
    double residual_df = 0;               // N - rank(X)
    BetWithinContainFn containment = nullptr;
    void* containment_data = nullptr;
};

struct BetWithin {
    double between_df = 0;        // u
    double within_df = 0;         // t
    std::vector<int32_t> group;   // per effect: its group number (negative: not the head)
    std::vector<double> count;    // per effect: the within count after the reductions
};

// u = between count - sum of the between effects' ranks, t = residual df - u,
// then the grouping of the within effects and the reduction of their counts.
void betwithin_terms(const BetWithinInput& in, BetWithin* out);

// The between-within df of effect k; `has_continuous` marks an effect with
// continuous variables, `single_un` a fit whose only structure is an
// unbanded unstructured R (every effect then takes u).
double betwithin_effect_df(const BetWithinInput& in, const BetWithin& bw, int32_t k, bool has_continuous,
                           bool single_un);

}  // namespace ovr::effects
