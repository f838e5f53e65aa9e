// Observed margins for LS-means: the weighted sum of the design rows of a
// margins data set, or the average design row at each level of the target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/effects/coef_rows.h"
#include "common/effects/design_context.h"
#include "common/effects/effect_messages.h"

namespace ovr::effects {

inline constexpr int32_t kCatalogueData = 183;
inline constexpr int32_t kMsgNoMarginObservations = 182;
// Classification bits that leave an observation out of the margins.
inline constexpr uint32_t kMarginSkipBits = 0xB7;

// A response variable as the margins pass sees it.
struct NamedVariable {
    std::string name;
    bool numeric = true;
};

// What hiding the CLASS variables named like responses changed.
struct HiddenClassVars {
    bool changed = false;
    std::vector<ModelVarEntry> class_vars;           // the model's array before
    std::vector<std::vector<int32_t>> effect_class;  // every effect's CLASS list before
};

// Marks each model CLASS variable named like a response variable (same type,
// same length, equal names ignoring case) that no effect uses, directly or as
// a CLASS member of one of its constructed variables, and removes the marked
// ones from the model, renumbering the effects' CLASS lists.
HiddenClassVars hide_response_class_vars(ModelDesc& md,
                                         const std::vector<NamedVariable>& responses);
void restore_hidden_class_vars(ModelDesc& md, HiddenClassVars& saved);

// The accumulation of one margins pass over classified observations.
class MarginsPass {
  public:
    // t: the target effect; by_level: one average row per column of t.
    // Whether the margins data set is the analysis data or another one, the
    // continuous variables count with value 1 in observed-margins mode.
    MarginsPass(DesignContext& ctx, int32_t t, bool by_level);

    // One observation, already loaded into the context and classified (its
    // effect work filled) with the classification result, weight and
    // frequency. Returns 1 when it counted, 0 when skipped.
    int add(uint32_t classification, double weight, double frequency);

    int32_t used() const { return used_; }

    // By-level rows: each row divided by its count, missing where the count
    // is 0. None after message 183/182 (status 1012) when nothing was used.
    std::optional<CoefRows> by_level_rows(const MessageSink& messages, int32_t* status) const;

    // Observed margins: S (one sum per design column) and W. False after
    // message 183/182 (status 1012) when nothing was used.
    bool margins(std::vector<double>& S, double& W, const MessageSink& messages,
                 int32_t* status) const;

  private:
    DesignContext& ctx_;
    int32_t t_;
    bool by_level_;
    int32_t used_ = 0;
    std::vector<double> row_;
    CoefRows rows_;
    std::vector<double> counts_;
    std::vector<double> S_;
    double W_ = 0;
};

}  // namespace ovr::effects
