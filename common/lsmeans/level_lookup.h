// LS-means levels named by their formatted values, and covariates by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/effects/effect_messages.h"
#include "common/effects/model_desc.h"

namespace ovr::lsmeans {

inline constexpr int32_t kMsgLevelNotFound = 100;     // 183: value, effect
inline constexpr int32_t kMsgTooFewLevelValues = 176;  // 183: effect
inline constexpr int32_t kMsgTooManyLevelValues = 177;  // 183: effect
inline constexpr int32_t kMsgLevelsNotFound = 178;     // 183: effect

// Values that identify one level combination of the effect, and of one of its
// parts (0 .. c-1 its constructed variables, c its CLASS part).
int32_t effect_level_value_count(const effects::ModelDesc& md, const effects::EffectEntry& e);
int32_t component_value_count(const effects::ModelDesc& md, const effects::EffectEntry& e,
                              int32_t part);

// The level (or combination row) of one part that the texts select, or -1.
// Texts are compared exactly after leading and trailing blanks are removed.
int32_t find_component_level(const effects::ModelDesc& md, const effects::EffectEntry& e,
                             int32_t part, const std::vector<std::string>& values);

// The index of the level combination that values[first .. first+count-1]
// select, or -1 after a message of catalogue 183; count 0 gives 0. Extra
// values are reported and ignored.
int32_t lookup_level_values(int32_t count, const std::vector<std::string>& values, int32_t first,
                            const effects::ModelDesc& md, const effects::EffectEntry& e,
                            const effects::MessageSink& messages);

// The variable number (positive) of the first covariate of the model's effects
// named name (trailing blanks and case ignored), its index among the
// continuous variables in *index; 0 for an empty name or a model without
// covariates; -1 when none matches.
int32_t find_model_variable(const effects::ModelDesc& md, const std::string& name,
                            int32_t* index);

}  // namespace ovr::lsmeans
