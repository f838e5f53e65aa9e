/*
 * Places one observation in a model. classify_observation fetches the raw values, turns class
 * texts into level indexes, derives lag values from them, scales the continuous values, and then
 * stores a product and a table row for each effect in effect_work. Each stage reads what an
 * earlier one left in the context, so their order matters. Problems are gathered as flag bits and
 * do not stop the work, and the two wrappers reduce the flags to 1 for usable or 0.
 */
#include "common/levelize/classify.h"

#include <algorithm>
#include <cstring>

#include "common/host/float_utils.h"
#include "common/levelize/level_tables.h"

namespace ovr::levelize {

namespace {

// Hides an item only under an active mask with an explicit '0'; a missing mask or an index past
// the marks leaves it in use.
bool masked(const ModelUsageMask* u, const std::string& marks, size_t i) {
    return u && u->active == '1' && i < marks.size() && marks[i] == '0';
}

// Compares a stored row with the observation's key: the nesting part first,
// then the crossed part, each in ascending level index.
int compare_row(const EffectEntry& e, const int32_t* row, const int32_t* cls) {
    // Rows store the crossed levels first and the nested ones after them, but the nested part
    // sorts first. With one variable of each kind, row {2, 5} is compared by 5 and then by 2.
    size_t nc = e.cross_vars.size();
    for (size_t k = 0; k < e.nest_vars.size(); ++k) {
        int32_t a = row[nc + k], b = cls[size_t(e.nest_vars[k])];
        if (a != b) return a < b ? -1 : 1;
    }
    for (size_t k = 0; k < nc; ++k) {
        int32_t a = row[k], b = cls[size_t(e.cross_vars[k])];
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

// Needs classIndex filled for this observation. A lag marked invalid gets -1 without a lookup, and
// -1 counts as a missing effect.
void lag_values(LevelContext* ctx, ModelDesc* m, int32_t* flags) {
    const ModelUsageMask* u = m->subset_mask;
    for (size_t ci = 0; ci < m->constructs.size(); ++ci) {
        ConstructedVar& cv = m->constructs[ci];
        if (cv.kind != kKindLag || (u && masked(u, u->constructed, ci))) continue;
        LagOpts& r = cv.lag;
        r.lag_value =
            r.invalid ? -1 : effects::lag_level(r, ctx->classIndex.data(), ctx->values.data());
        if (r.lag_value == -1) *flags |= kObsEffectMissing;
    }
}

}  // namespace

// Returns the row count when the combination is absent, so callers must compare against it. Rows
// must be sorted in compare_row's order.
int32_t find_combination_row(const EffectEntry& e, const int32_t* cls) {
    int32_t width = e.class_count();
    int32_t rows = width > 0 ? int32_t(e.level_table.size() / size_t(width)) : 0;
    if (rows == 0) return 0;
    const int32_t* t = e.level_table.data();
    // Without radixes the last row is the upper bound of the search.
    int64_t g = rows - 1;
    if (!e.class_radix.empty()) {
        // The rows are the present combinations in grid order: the row of a
        // combination never lies above its grid position.
        g = 0;
        size_t nc = e.cross_vars.size();
        for (size_t k = 0; k < e.class_radix.size() && k < size_t(width); ++k) {
            int32_t var = k < nc ? e.cross_vars[k] : e.nest_vars[k - nc];
            // With radixes {3, 1} and levels {1, 2} the grid position is 1*3 + 2 = 5; in a table
            // of 5 rows it is cut to 4.
            g = std::min<int64_t>(g + int64_t(e.class_radix[k]) * cls[size_t(var)], rows - 1);
        }
        // A missing level of -1 can pull the sum below zero.
        if (g < 0) g = 0;
    }
    // When every combination is present, the grid position is the row itself and this first
    // comparison finds it.
    if (compare_row(e, t + g * width, cls) == 0) return int32_t(g);
    // The bisection below never compares its two starting ends, so both are tested beforehand.
    if (compare_row(e, t, cls) == 0) return 0;
    if (g < 2) return rows;
    int64_t lo = 0, hi = g;
    // Rows lo and hi have already been compared, so the search ends when nothing lies between
    // them.
    while (lo < hi - 1) {
        int64_t mid = (lo + hi) / 2;
        int c = compare_row(e, t + mid * width, cls);
        if (c == 0) return int32_t(mid);
        if (c < 0)
            lo = mid;
        else
            hi = mid;
    }
    return rows;
}

void build_usage_mask(LevelContext* ctx, ModelDesc* m) {
    ModelUsageMask& u = m->own_subset_mask;
    // Inactive, so masked() hides nothing through this mask; classify_observation reads its class
    // marks directly.
    u.active = '0';
    u.effects.assign(m->effects.size(), '1');
    u.constructed.assign(m->constructs.size(), '0');
    u.continuous.assign(m->cont_vars.size(), '0');
    u.classes.assign(m->class_vars.size(), '0');
    for (const EffectEntry& e : m->effects) {
        for (int32_t j : e.cont_vars) u.continuous[size_t(j)] = '1';
        for (int32_t j : e.cross_vars) u.classes[size_t(j)] = '1';
        for (int32_t j : e.nest_vars) u.classes[size_t(j)] = '1';
        for (int32_t c : e.construct_refs) {
            u.constructed[size_t(c)] = '1';
            const ConstructedVar& cv = m->constructs[size_t(c)];
            for (int32_t j : cv.class_vars) u.classes[size_t(j)] = '1';
            for (int32_t j : cv.cont_vars) u.continuous[size_t(j)] = '1';
            // A lag also depends on variables that are not in the construct's own lists.
            if (cv.kind == kKindLag) {
                for (int32_t j : cv.lag.within_vars) u.classes[size_t(j)] = '1';
                if (cv.lag.period_var != 0) u.classes[size_t(cv.lag.period_var)] = '1';
            }
        }
    }
    // Responses that are class variables are matched by variable number and marked as used too.
    for (int32_t r = 0; r < ctx->responseCount; ++r) {
        const HostVarDescriptor* rv = ctx->responses ? ctx->responses[r].var : nullptr;
        if (!rv) continue;
        for (size_t i = 0; i < m->class_vars.size(); ++i)
            if (m->class_vars[i].var && m->class_vars[i].var->var_number == rv->var_number)
                u.classes[i] = '1';
    }
    // Points into the model itself, so it holds only while the model stays at its address.
    m->subset_mask = &u;
}

int32_t classify_observation(LevelContext* ctx, double* responses, double* weight,
                             double* frequency) {
    ModelDesc* m = ctx->model;
    int32_t flags = 0;
    ctx->observationValues(ctx, "zcywf", ctx->values.data(), ctx->classText.data(), responses,
                           weight, frequency);
    const ModelUsageMask* u = m->subset_mask;
    bool dropLevel = (m->model_flags & kModelDropLevel) != 0;
    bool usedMissing = false;
    std::vector<int32_t> filter;
    if (ctx->classFilter) {
        // Zeroed before the callback runs: a variable left at 0 has its missing level ignored.
        // Without a callback every missing level counts.
        filter.assign(m->class_vars.size(), 0);
        ctx->classFilter(filter.data(), m->owner);
    }
    for (size_t i = 0; i < m->class_vars.size(); ++i) {
        const ModelVarEntry& e = m->class_vars[i];
        if (!e.var || (u && masked(u, u->classes, i))) continue;
        int32_t level = find_level_index(e, ctx->classText[i]);
        ctx->classIndex[i] = level;
        if (level >= 0 || (!filter.empty() && filter[i] == 0)) continue;
        bool isResponse = false;
        // A response is recognised by the address of its classIndex element, so that array must
        // not be reallocated once the slots are set.
        for (int32_t* slot : ctx->responseClassSlot)
            if (slot == &ctx->classIndex[i]) isResponse = true;
        if (isResponse) {
            flags |= kObsResponseMissing;
            continue;
        }
        flags |= kObsEffectMissing | kObsClassMissing;
        if (dropLevel) {
            // Built at the first missing level and then kept for later observations.
            if (!m->subset_mask) build_usage_mask(ctx, m);
            if (m->subset_mask->classes[i] == '1') usedMissing = true;
        }
        // The build may just have set the mask, so the local pointer is refreshed.
        u = m->subset_mask;
    }
    if (m->lag_state_flag) lag_values(ctx, m, &flags);
    // A missing class level may belong to no effect in use. If each unmasked effect passes, the
    // effect flag is withdrawn, while kObsClassMissing stays set. This has to precede the
    // continuous loop, which can raise the same flag for its own reasons.
    if ((flags & kObsEffectMissing) && !m->constructs.empty()) {
        bool pass = true;
        for (size_t ei = 0; ei < m->effects.size() && pass; ++ei) {
            if (u && masked(u, u->effects, ei)) continue;
            const EffectEntry& e = m->effects[ei];
            if (!e.construct_refs.empty() && !check_effect_missing(&flags, ctx, m, int32_t(ei))) {
                pass = false;
                break;
            }
            for (int32_t j : e.cross_vars)
                if (ctx->classIndex[size_t(j)] == -1) pass = false;
            for (int32_t j : e.nest_vars)
                if (ctx->classIndex[size_t(j)] == -1) pass = false;
        }
        if (pass) {
            flags &= ~kObsEffectMissing;
            usedMissing = false;
        }
    }
    for (size_t j = 0; j < m->cont_vars.size(); ++j) {
        const ModelVarEntry& v = m->cont_vars[j];
        if (!v.var || (u && masked(u, u->continuous, j))) continue;
        double& x = ctx->values[j];
        if (is_missing(x)) {
            flags |= kObsEffectMissing | kObsContinuousMissing;
            continue;
        }
        if (!(m->model_flags & kModelKeepRawContinuous))
            x = v.half_range > 0 ? (x - v.centre) / v.half_range : 0;
    }
    if (ctx->extraVarB && is_missing(ctx->extraVarB->value)) flags |= kObsEffectMissing;
    if (ctx->extraVarC && is_missing(ctx->extraVarC->value)) flags |= kObsResponseMissing;
    if (responses && has_nan(responses, ctx->responseCount)) flags |= kObsResponseMissing;
    if (ctx->extraVarA && is_missing(ctx->extraVarA->value)) flags |= kObsResponseMissing;
    bool zeroOk = (m->model_flags2 & kModelZeroWeightsAllowed) != 0;
    // Missing and negative values are bad in either mode; zero is bad only when the model does not
    // allow it.
    auto bad = [zeroOk](double v) { return is_missing(v) || (zeroOk ? v < 0 : v <= 0); };
    if (weight && ctx->weights && bad(*weight)) flags |= kObsBadWeight;
    if (frequency && ctx->freqVar && bad(*frequency)) flags |= kObsBadWeight;
    if (m->effect_work.size() < m->effects.size()) m->effect_work.resize(m->effects.size());
    for (size_t ei = 0; ei < m->effects.size(); ++ei) {
        if (u && masked(u, u->effects, ei)) continue;
        const EffectEntry& e = m->effects[ei];
        if (!e.construct_refs.empty()) check_effect_missing(&flags, ctx, m, int32_t(ei));
        // An effect without continuous variables keeps the value 1.0, and once a product is
        // missing it stays missing.
        double product = 1.0;
        for (int32_t j : e.cont_vars) {
            if (!m->cont_vars[size_t(j)].var) continue;
            double x = ctx->values[size_t(j)];
            if (is_missing(product) || is_missing(x))
                product = missing_value();
            else
                product *= x;
            if (is_missing(product)) flags |= kObsNotPlaced;
        }
        m->effect_work[ei].value = product;
    }
    // With drop-level set, no rows are looked up and position is left as it was.
    if (!dropLevel) {
        for (size_t ei = 0; ei < m->effects.size(); ++ei) {
            if (u && masked(u, u->effects, ei)) continue;
            const EffectEntry& e = m->effects[ei];
            int32_t& row = m->effect_work[ei].position;
            // -1 means the effect has no row; an effect without class variables has the single row
            // 0.
            if (e.combination_count == 0)
                row = -1;
            else if (e.class_count() == 0)
                row = 0;
            else if (e.level_table.empty())
                row = -1;
            else {
                row = find_combination_row(e, ctx->classIndex.data());
                // A result equal to the row count means the combination is not in the table.
                if (row == int32_t(e.level_table.size() / size_t(e.class_count())))
                    flags |= kObsEffectMissing | kObsNotPlaced;
            }
        }
    }
    if (usedMissing) flags |= kObsNotPlaced;
    return flags;
}

// The null weight and frequency skip both weight checks.
int32_t classify_with_responses(LevelContext* ctx, double* responses) {
    return (classify_observation(ctx, responses, nullptr, nullptr) & kObsUnusable) ? 0 : 1;
}

// With null responses the NaN check on them is skipped, but the other response checks still apply.
int32_t classify_with_weight(LevelContext* ctx, double* weight) {
    return (classify_observation(ctx, nullptr, weight, nullptr) & kObsUnusable) ? 0 : 1;
}

}  // namespace ovr::levelize
