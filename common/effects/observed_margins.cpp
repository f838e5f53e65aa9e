#include "common/effects/observed_margins.h"

#include <algorithm>
#include <cmath>

#include "common/effects/design_row.h"
#include "common/effects/effect_names.h"

namespace ovr::effects {

namespace {

bool class_var_used(const ModelDesc& md, int32_t v) {
    for (const EffectEntry& e : md.effects) {
        if (std::find(e.class_vars.begin(), e.class_vars.end(), v) != e.class_vars.end())
            return true;
        for (int32_t k : e.construct_refs) {
            const auto& members = md.constructs[std::size_t(k)].class_vars;
            if (std::find(members.begin(), members.end(), v) != members.end()) return true;
        }
    }
    return false;
}

}  // namespace

HiddenClassVars hide_response_class_vars(ModelDesc& md,
                                         const std::vector<NamedVariable>& responses) {
    HiddenClassVars saved;
    const int32_t n = int32_t(md.class_vars.size());
    std::vector<uint8_t> marked(static_cast<std::size_t>(n), 0);
    bool any = false;
    for (const NamedVariable& r : responses) {
        for (int32_t v = 0; v < n; ++v) {
            const ModelVarEntry& c = md.class_vars[std::size_t(v)];
            if (c.numeric != r.numeric || !names_equal(c.name, r.name)) continue;
            if (class_var_used(md, v)) continue;
            marked[std::size_t(v)] = 1;
            any = true;
            break;
        }
    }
    if (!any) return saved;
    saved.changed = true;
    saved.class_vars = md.class_vars;
    std::vector<int32_t> below(static_cast<std::size_t>(n), 0);
    std::vector<ModelVarEntry> kept;
    for (int32_t v = 0, m = 0; v < n; ++v) {
        below[std::size_t(v)] = m;
        if (marked[std::size_t(v)])
            ++m;
        else
            kept.push_back(md.class_vars[std::size_t(v)]);
    }
    md.class_vars = std::move(kept);
    for (EffectEntry& e : md.effects) {
        saved.effect_class.push_back(e.class_vars);
        for (int32_t& v : e.class_vars) v -= below[std::size_t(v)];
    }
    return saved;
}

void restore_hidden_class_vars(ModelDesc& md, HiddenClassVars& saved) {
    if (!saved.changed) return;
    md.class_vars = std::move(saved.class_vars);
    for (std::size_t i = 0; i < md.effects.size() && i < saved.effect_class.size(); ++i)
        md.effects[i].class_vars = std::move(saved.effect_class[i]);
    saved = HiddenClassVars{};
}

MarginsPass::MarginsPass(DesignContext& ctx, int32_t t, bool by_level)
    : ctx_(ctx), t_(t), by_level_(by_level) {
    const ModelDesc& md = *ctx.md;
    row_.assign(static_cast<std::size_t>(md.column_count), 0.0);
    if (t_ < 0 || t_ >= int32_t(md.effects.size())) t_ = -1;  // no target: nothing counts
    if (by_level_) {
        const int32_t rows = t_ < 0 ? 0 : md.effects[std::size_t(t_)].combination_count;
        rows_ = CoefRows(&md, rows, md.column_count);
        counts_.assign(static_cast<std::size_t>(rows), 0.0);
    } else {
        S_.assign(static_cast<std::size_t>(md.column_count), 0.0);
    }
}

int MarginsPass::add(uint32_t classification, double weight, double frequency) {
    if ((classification & kMarginSkipBits) != 0 || t_ < 0) return 0;
    ModelDesc& md = *ctx_.md;
    const EffectEntry& T = md.effects[std::size_t(t_)];
    const double c = std::trunc(frequency) * weight;
    ++used_;
    if (!by_level_) {
        // Continuous effects count with value 1 (after a rebinding the
        // continuous variables are not read at all).
        if (!md.cont_vars.empty()) {
            for (std::size_t i = 0; i < md.effects.size(); ++i)
                if (!md.effects[i].cont_vars.empty()) md.effect_work[i].value = 1.0;
            for (int32_t k : T.construct_refs)
                for (int32_t x : md.constructs[std::size_t(k)].cont_vars)
                    ctx_.values[std::size_t(x)] = 1.0;
        }
        design_row(ctx_, nullptr, nullptr, row_.data());
        for (std::size_t j = 0; j < row_.size(); ++j) S_[j] += c * row_[j];
        W_ += c;
        return 1;
    }
    const int32_t part = md.effect_work[std::size_t(t_)].position;
    design_row(ctx_, nullptr, nullptr, row_.data());
    auto add_to = [&](int32_t r) {
        if (r < 0 || r >= rows_.rows) return;
        counts_[std::size_t(r)] += c;
        double* dst = rows_.row(r);
        for (std::size_t j = 0; j < row_.size(); ++j) dst[j] += c * row_[j];
    };
    if (T.construct_refs.empty()) {
        add_to(part);
        return 1;
    }
    // Every column the observation sets in the target's constructed variable.
    const ConstructedVar& cv = md.constructs[std::size_t(T.construct_refs[0])];
    const int32_t P = std::max(1, T.class_combinations);
    for (int32_t q = 0; q < int32_t(cv.values.size()); ++q) {
        if (cv.values[std::size_t(q)] == 0.0) continue;
        add_to(T.class_count() > 0 ? q * P + part : q);
    }
    return 1;
}

std::optional<CoefRows> MarginsPass::by_level_rows(const MessageSink& messages,
                                                   int32_t* status) const {
    if (used_ == 0) {
        messages(kCatalogueData, kMsgNoMarginObservations);
        if (status) *status = kStatusStepError;
        return std::nullopt;
    }
    CoefRows out = rows_;
    for (int32_t r = 0; r < out.rows; ++r) {
        double* row = out.row(r);
        const double n = counts_[std::size_t(r)];
        for (int32_t j = 0; j < out.columns; ++j) row[j] = n == 0.0 ? missing_value() : row[j] / n;
    }
    return out;
}

bool MarginsPass::margins(std::vector<double>& S, double& W, const MessageSink& messages,
                          int32_t* status) const {
    if (used_ == 0) {
        messages(kCatalogueData, kMsgNoMarginObservations);
        if (status) *status = kStatusStepError;
        return false;
    }
    S = S_;
    W = W_;
    return true;
}

}  // namespace ovr::effects
