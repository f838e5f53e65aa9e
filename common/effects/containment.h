// Whether one effect contains another, and the cache of the answers.
#pragma once

#include <vector>

#include "common/effects/effect_lookup.h"
#include "common/effects/effect_messages.h"
#include "common/effects/effect_test_records.h"

namespace ovr::effects {

inline constexpr int32_t kContainmentUnknown = -99;

// 0 same or equivalent, 1 a contains b, -1 b contains a, 999 neither. Effects
// with constructed variables are decided by their variable lists where these
// settle it, else by the numeric column-space test on the attached
// crossproducts; without test records those cases give 999.
int effect_containment(const ModelDesc& md, const EffectEntry& a, const EffectEntry& b,
                       const EffectTestRecords* records = nullptr);

// Lazily filled table of containment answers of one model.
struct ContainmentCache {
    const ModelDesc* md = nullptr;
    const EffectTestRecords* records = nullptr;
    std::vector<int32_t> table;  // effects x effects, kContainmentUnknown until computed

    explicit ContainmentCache(const ModelDesc& model,
                              const EffectTestRecords* test_records = nullptr);
    int32_t get(int32_t i, int32_t j);
};

}  // namespace ovr::effects

namespace ovr::effects {

// Checks the constructed variables of every effect: two or more that are not
// all splines or polynomials (839/793), a lag with other variables (839/794),
// a NOEFFECT multimember with other variables (839/795), an unknown kind
// (174/40). Returns 1 at the first failure (its message issued unless quiet),
// 0 when none fails or skip is set.
int check_effect_kinds(const ModelDesc& md, bool quiet, bool skip, const MessageSink& messages);

}  // namespace ovr::effects
