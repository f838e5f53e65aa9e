// The crossproducts shared by the effects with constructed variables, and the
// numeric test of whether one effect's columns lie in another's space.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/effects/model_desc.h"

namespace ovr::effects {

// Bound on the residual crossproducts of the second effect's columns,
// relative to their sums of squares above 1.
inline constexpr double kSpanTolerance = 1.110223024625157e-9;

// One record shared by every effect of a model that has constructed variables.
struct EffectTestInfo {
    std::vector<double> crossproducts;  // packed lower triangle by rows, order n
    int32_t order = 0;
};

// The shared record and which effects point to it.
struct EffectTestRecords {
    std::unique_ptr<EffectTestInfo> shared;
    std::vector<uint8_t> attached;  // per effect

    // The record of effect e of md, or none.
    const EffectTestInfo* of(const ModelDesc& md, const EffectEntry& e) const;
};

// Copies the packed crossproduct matrix S of order n into one shared record
// and points every effect with constructed variables at it. 0 on success (also
// when no effect has constructed variables), 1 when n is 0, S is missing or
// an allocation fails.
int attach_effect_test_records(const ModelDesc& md, const double* S, int32_t n,
                               EffectTestRecords& records);

// Frees the shared record and clears every effect's pointer to it.
void release_effect_test_records(EffectTestRecords& records);

// 0 when X and Y have as many columns and Y's lie in the space of X's, 1 when
// they lie in it and the counts differ, 999 otherwise or without a record.
int effect_span_test(const EffectEntry& X, const EffectEntry& Y, const EffectTestInfo* record);

}  // namespace ovr::effects
