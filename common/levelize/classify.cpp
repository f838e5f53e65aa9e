#include "common/levelize/classify.h"

#include <algorithm>
#include <cstring>

#include "common/host/float_utils.h"
#include "common/levelize/level_tables.h"

namespace ovr::levelize {

namespace {

bool masked(const ModelUsageMask* u, const std::string& marks, size_t i) {
    return u && u->active == '1' && i < marks.size() && marks[i] == '0';
}

// Compares a stored row with the observation's key: the nesting part first,
// then the crossed part, each in ascending level index.
int compare_row(const EffectEntry& e, const int32_t* row, const int32_t* cls) {
    size_t nc = e.crossed.size();
    for (size_t k = 0; k < e.nesting.size(); ++k) {
        int32_t a = row[nc + k], b = cls[size_t(e.nesting[k])];
        if (a != b) return a < b ? -1 : 1;
    }
    for (size_t k = 0; k < nc; ++k) {
        int32_t a = row[k], b = cls[size_t(e.crossed[k])];
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

void lag_values(LevelContext* ctx, ModelDesc* m, int32_t* flags) {
    const ModelUsageMask* u = m->usage;
    for (size_t ci = 0; ci < m->constructed.size(); ++ci) {
        ConstructedVar& cv = m->constructed[ci];
        if (cv.kind != kKindLag || !cv.lag || (u && masked(u, u->constructed, ci))) continue;
        LagRecord& r = *cv.lag;
        r.lagValue = -1;
        if (r.invalid) {
            *flags |= kObsEffectMissing;
            continue;
        }
        const LagTable* t = r.external;
        if (!t) {
            if (r.alternate) {
                double s = r.split >= 0 ? ctx->values[size_t(r.split)] : 0.0;
                if (is_missing(s)) {
                    *flags |= kObsEffectMissing;
                    continue;
                }
                t = s == 0 ? r.alternate : &r.own;
            } else {
                t = &r.own;
            }
        }
        int32_t s = -1;
        if (t->hasTree) {
            std::vector<int32_t> key(r.subjects.size());
            bool ok = true;
            for (size_t k = 0; k < r.subjects.size(); ++k) {
                key[k] = ctx->classIndex[size_t(r.subjects[k])];
                if (key[k] < 0) ok = false;
            }
            if (ok) s = find_lag_subject(*t, key.data(), int32_t(key.size()));
        } else if (!r.subjects.empty()) {
            s = ctx->classIndex[size_t(r.subjects[0])];
        }
        int32_t p = ctx->classIndex[size_t(r.period)];
        if (s < 0 || p < 0 || s >= t->subjectCount)
            r.lagValue = -1;
        else if (p < r.nlag)
            r.lagValue = -2;
        else {
            size_t at = size_t(s) * size_t(r.periodCount) + size_t(p - r.nlag);
            const std::vector<int32_t>& entries = lag_entries(r, *t);
            r.lagValue = at < entries.size() ? entries[at] - 1 : -1;
        }
        if (r.lagValue == -1) *flags |= kObsEffectMissing;
    }
}

}  // namespace

int32_t find_lag_subject(const LagTable& t, const int32_t* key, int32_t length) {
    auto it =
        std::lower_bound(t.subjectKeys.begin(), t.subjectKeys.end(), key,
                         [length](const std::vector<int32_t>& a, const int32_t* k) {
                             return std::lexicographical_compare(a.begin(), a.end(), k, k + length);
                         });
    if (it == t.subjectKeys.end() || !std::equal(it->begin(), it->end(), key)) return -1;
    return int32_t(it - t.subjectKeys.begin());
}

int32_t find_combination_row(const EffectEntry& e, const int32_t* cls) {
    int32_t width = e.classCount();
    int32_t rows = width > 0 ? int32_t(e.dataTable.size() / size_t(width)) : 0;
    if (rows == 0) return 0;
    const int32_t* t = e.dataTable.data();
    int64_t g = rows - 1;
    if (!e.strides.empty()) {
        // The rows are the present combinations in grid order: the row of a
        // combination never lies above its grid position.
        g = 0;
        size_t nc = e.crossed.size();
        for (size_t k = 0; k < e.strides.size() && k < size_t(width); ++k) {
            int32_t var = k < nc ? e.crossed[k] : e.nesting[k - nc];
            g = std::min<int64_t>(g + int64_t(e.strides[k]) * cls[size_t(var)], rows - 1);
        }
        if (g < 0) g = 0;
    }
    if (compare_row(e, t + g * width, cls) == 0) return int32_t(g);
    if (compare_row(e, t, cls) == 0) return 0;
    if (g < 2) return rows;
    int64_t lo = 0, hi = g;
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
    ModelUsageMask& u = m->ownUsage;
    u.active = '0';
    u.effects.assign(m->effects.size(), '1');
    u.constructed.assign(m->constructed.size(), '0');
    u.continuous.assign(m->continuousVars.size(), '0');
    u.classes.assign(m->classVars.size(), '0');
    for (const EffectEntry& e : m->effects) {
        for (int32_t j : e.continuous) u.continuous[size_t(j)] = '1';
        for (int32_t j : e.crossed) u.classes[size_t(j)] = '1';
        for (int32_t j : e.nesting) u.classes[size_t(j)] = '1';
        for (int32_t c : e.constructed) {
            u.constructed[size_t(c)] = '1';
            const ConstructedVar& cv = m->constructed[size_t(c)];
            for (int32_t j : cv.members) u.classes[size_t(j)] = '1';
            for (int32_t j : cv.continuous) u.continuous[size_t(j)] = '1';
            if (cv.lag) {
                for (int32_t j : cv.lag->subjects) u.classes[size_t(j)] = '1';
                if (cv.lag->period != 0) u.classes[size_t(cv.lag->period)] = '1';
            }
        }
    }
    for (int32_t r = 0; r < ctx->responseCount; ++r) {
        const HostVarDescriptor* rv = ctx->responses ? ctx->responses[r].var : nullptr;
        if (!rv) continue;
        for (size_t i = 0; i < m->classVars.size(); ++i)
            if (m->classVars[i].var && m->classVars[i].var->var_number == rv->var_number)
                u.classes[i] = '1';
    }
    m->usage = &u;
}

int32_t classify_observation(LevelContext* ctx, double* responses, double* weight,
                             double* frequency) {
    ModelDesc* m = ctx->model;
    int32_t flags = 0;
    ctx->observationValues(ctx, "zcywf", ctx->values.data(), ctx->classText.data(), responses,
                           weight, frequency);
    const ModelUsageMask* u = m->usage;
    bool dropLevel = (m->flags1 & kModelDropLevel) != 0;
    bool usedMissing = false;
    std::vector<int32_t> filter;
    if (ctx->classFilter) {
        filter.assign(m->classVars.size(), 0);
        ctx->classFilter(filter.data(), m->owner);
    }
    for (size_t i = 0; i < m->classVars.size(); ++i) {
        const ModelVarEntry& e = m->classVars[i];
        if (!e.var || (u && masked(u, u->classes, i))) continue;
        int32_t level = find_level_index(e, ctx->classText[i]);
        ctx->classIndex[i] = level;
        if (level >= 0 || (!filter.empty() && filter[i] == 0)) continue;
        bool isResponse = false;
        for (int32_t* slot : ctx->responseClassSlot)
            if (slot == &ctx->classIndex[i]) isResponse = true;
        if (isResponse) {
            flags |= kObsResponseMissing;
            continue;
        }
        flags |= kObsEffectMissing | kObsClassMissing;
        if (dropLevel) {
            if (!m->usage) build_usage_mask(ctx, m);
            if (m->usage->classes[i] == '1') usedMissing = true;
        }
        u = m->usage;
    }
    if (m->lagTablesReady) lag_values(ctx, m, &flags);
    if ((flags & kObsEffectMissing) && !m->constructed.empty()) {
        bool pass = true;
        for (size_t ei = 0; ei < m->effects.size() && pass; ++ei) {
            if (u && masked(u, u->effects, ei)) continue;
            const EffectEntry& e = m->effects[ei];
            if (!e.constructed.empty() && !check_effect_missing(&flags, ctx, m, int32_t(ei))) {
                pass = false;
                break;
            }
            for (int32_t j : e.crossed)
                if (ctx->classIndex[size_t(j)] == -1) pass = false;
            for (int32_t j : e.nesting)
                if (ctx->classIndex[size_t(j)] == -1) pass = false;
        }
        if (pass) {
            flags &= ~kObsEffectMissing;
            usedMissing = false;
        }
    }
    for (size_t j = 0; j < m->continuousVars.size(); ++j) {
        const ModelVarEntry& v = m->continuousVars[j];
        if (!v.var || (u && masked(u, u->continuous, j))) continue;
        double& x = ctx->values[j];
        if (is_missing(x)) {
            flags |= kObsEffectMissing | kObsContinuousMissing;
            continue;
        }
        if (!(m->flags1 & kModelKeepRawContinuous))
            x = v.halfRange > 0 ? (x - v.centre) / v.halfRange : 0;
    }
    if (ctx->extraVarB && is_missing(ctx->extraVarB->value)) flags |= kObsEffectMissing;
    if (ctx->extraVarC && is_missing(ctx->extraVarC->value)) flags |= kObsResponseMissing;
    if (responses && has_nan(responses, ctx->responseCount)) flags |= kObsResponseMissing;
    if (ctx->extraVarA && is_missing(ctx->extraVarA->value)) flags |= kObsResponseMissing;
    bool zeroOk = (m->flags2 & kModelZeroWeightsAllowed) != 0;
    auto bad = [zeroOk](double v) { return is_missing(v) || (zeroOk ? v < 0 : v <= 0); };
    if (weight && ctx->weights && bad(*weight)) flags |= kObsBadWeight;
    if (frequency && ctx->freqVar && bad(*frequency)) flags |= kObsBadWeight;
    if (m->obsSlots.size() < m->effects.size()) m->obsSlots.resize(m->effects.size());
    for (size_t ei = 0; ei < m->effects.size(); ++ei) {
        if (u && masked(u, u->effects, ei)) continue;
        const EffectEntry& e = m->effects[ei];
        if (!e.constructed.empty()) check_effect_missing(&flags, ctx, m, int32_t(ei));
        double product = 1.0;
        for (int32_t j : e.continuous) {
            if (!m->continuousVars[size_t(j)].var) continue;
            double x = ctx->values[size_t(j)];
            if (is_missing(product) || is_missing(x))
                product = missing_value();
            else
                product *= x;
            if (is_missing(product)) flags |= kObsNotPlaced;
        }
        m->obsSlots[ei].product = product;
    }
    if (!dropLevel) {
        for (size_t ei = 0; ei < m->effects.size(); ++ei) {
            if (u && masked(u, u->effects, ei)) continue;
            const EffectEntry& e = m->effects[ei];
            int32_t& row = m->obsSlots[ei].row;
            if (e.columnCount == 0)
                row = -1;
            else if (e.classCount() == 0)
                row = 0;
            else if (e.dataTable.empty())
                row = -1;
            else {
                row = find_combination_row(e, ctx->classIndex.data());
                if (row == int32_t(e.dataTable.size() / size_t(e.classCount())))
                    flags |= kObsEffectMissing | kObsNotPlaced;
            }
        }
    }
    if (usedMissing) flags |= kObsNotPlaced;
    return flags;
}

int32_t classify_with_responses(LevelContext* ctx, double* responses) {
    return (classify_observation(ctx, responses, nullptr, nullptr) & kObsUnusable) ? 0 : 1;
}

int32_t classify_with_weight(LevelContext* ctx, double* weight) {
    return (classify_observation(ctx, nullptr, weight, nullptr) & kObsUnusable) ? 0 : 1;
}

}  // namespace ovr::levelize
