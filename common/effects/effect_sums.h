// Effect totals and column weights from the column sums of a data pass.
#pragma once

#include <cstdint>
#include <vector>

#include "common/effects/model_desc.h"

namespace ovr::effects {

// Column weights kept per effect between a data pass and the LS-means rows at
// chosen settings. An effect without a vector (has[i] == 0) keeps none.
struct EffectColumnWeights {
    std::vector<std::vector<double>> weights;  // per effect, combination_count entries
    std::vector<uint8_t> has;                  // per effect

    void resize(std::size_t effects) {
        if (weights.size() < effects) weights.resize(effects);
        if (has.size() < effects) has.resize(effects, 0);
    }
    const std::vector<double>* of(std::size_t effect) const {
        return effect < has.size() && has[effect] ? &weights[effect] : nullptr;
    }
};

// True for a polynomial entry that is one member of a split statement.
bool is_polynomial_member(const ModelDesc& md, int32_t construct);

// One scaled total per effect (a times the sum of its column sums, divided by
// its divisor when one is given that is neither missing nor 0), and for
// effects with splines, polynomials or collections with continuous inputs a
// new column-weight vector. Does nothing without column sums or output.
void accumulate_effect_sums(const ModelDesc& md, const double* column_sums, double* out,
                            const double* divisors, double a, EffectColumnWeights& weights);

}  // namespace ovr::effects
