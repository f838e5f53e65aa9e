#include "common/levelize/combination_columns.h"

#include <algorithm>
#include <cstring>

#include "common/levelize/classify.h"
#include "common/levelize/column_access.h"
#include "common/levelize/level_cache.h"

namespace ovr::levelize {

namespace {

bool missing(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}

// What the classification of an observation asks of the model here: only CLASS
// levels, continuous values and the FREQ value can make it unusable.
bool simple_model(const LevelContext* ctx, const ModelDesc* m, const double* responses,
                  const double* weight) {
    const ColumnAccess* src = ctx->columns;
    if (!src || !src->numbers || !src->texts || !src->formatted) return false;
    if (ctx->classFilter || !m->constructs.empty() || (m->model_flags & kModelDropLevel)) return false;
    if (m->subset_mask && m->subset_mask->active == '1') return false;
    if ((responses && ctx->responseCount > 0) || (weight && ctx->weights)) return false;
    if (ctx->extraVarA || ctx->extraVarB || ctx->extraVarC) return false;
    for (const ModelVarEntry& e : m->class_vars) {
        if (!e.var) return false;
        bool served = e.var->type == kHostVarNumeric
                          ? src->numbers(src->state, e.var, 0, 0, nullptr)
                          : src->texts(src->state, e.var, 0, 0, nullptr, 1);
        if (!served) return false;
    }
    for (const ModelVarEntry& v : m->cont_vars)
        if (v.var && !src->numbers(src->state, v.var, 0, 0, nullptr)) return false;
    return true;
}

}  // namespace

bool combination_pass_from_columns(LevelContext* ctx, std::vector<FixedKeyMap>* keys,
                                   const std::vector<int32_t>& comboEffects, double* responses,
                                   double* weight, double* frequency) {
    ModelDesc* m = ctx->model;
    if (!simple_model(ctx, m, responses, weight)) return false;
    const ColumnAccess* src = ctx->columns;
    const HostVarDescriptor* freqVar = frequency && ctx->freqVar ? ctx->freqVar->var : nullptr;
    if (frequency && ctx->freqVar &&
        (!freqVar || !src->numbers(src->state, freqVar, 0, 0, nullptr)))
        return false;
    bool perVariable = (m->model_flags2 & kModelPerVariableLevels) != 0;
    bool zeroOk = (m->model_flags2 & kModelZeroWeightsAllowed) != 0;
    for (EffectEntry& e : m->effects) e.level_table.clear();
    ctx->rewind(ctx);

    size_t nc = m->class_vars.size(), nz = m->cont_vars.size();
    const size_t rows = size_t(kSweepBlockRows);
    std::vector<NumericLevelCache> numericLevels(nc);
    std::vector<FixedKeyMap> textLevels(nc);
    std::vector<std::vector<double>> numbers(nc);
    std::vector<std::vector<char>> texts(nc);
    std::vector<int32_t> width(nc, 8);
    std::vector<std::vector<int32_t>> level(nc, std::vector<int32_t>(rows, -1));
    for (size_t i = 0; i < nc; ++i) {
        const ModelVarEntry& e = m->class_vars[i];
        if (e.var->type == kHostVarNumeric) {
            numericLevels[i].reset();
            numbers[i].assign(rows, 0.0);
        } else {
            width[i] = std::max(e.var->length, 1);
            textLevels[i].reset(width[i]);
            texts[i].assign(rows * size_t(width[i]), ' ');
        }
    }
    std::vector<std::vector<double>> continuous(nz, std::vector<double>(rows, 0.0));
    std::vector<double> freq(rows, 1.0);
    std::vector<char> text(size_t(std::max(m->level_width_max, 1)), ' ');
    std::vector<int32_t> key;
    auto level_of_row = [&](size_t i, int64_t row) {
        const ModelVarEntry& e = m->class_vars[i];
        std::fill(text.begin(), text.end(), ' ');
        if (!src->formatted(src->state, e, row, text.data(), e.level_width)) return -2;
        return find_level_index(e, text.data());
    };

    for (int64_t first = 0; first < src->rows; first += kSweepBlockRows) {
        int32_t n = int32_t(std::min<int64_t>(kSweepBlockRows, src->rows - first));
        for (size_t i = 0; i < nc; ++i) {
            const ModelVarEntry& e = m->class_vars[i];
            int32_t* out = level[i].data();
            if (e.var->type == kHostVarNumeric) {
                if (!src->numbers(src->state, e.var, first, n, numbers[i].data())) return false;
                NumericLevelCache& cache = numericLevels[i];
                for (int32_t r = 0; r < n; ++r) {
                    uint64_t bits;
                    std::memcpy(&bits, &numbers[i][size_t(r)], 8);
                    uint64_t h = NumericLevelCache::hash(bits);
                    NumericLevelCache::Slot* s = cache.find(bits, h);
                    // The cache holds the level index + 1 (0: no level).
                    if (s) {
                        out[r] = s->node - 1;
                        continue;
                    }
                    out[r] = level_of_row(i, first + r);
                    if (out[r] == -2) return false;
                    cache.insert(bits, h, out[r] + 1);
                }
            } else {
                size_t w = size_t(width[i]);
                if (!src->texts(src->state, e.var, first, n, texts[i].data(), int32_t(w)))
                    return false;
                FixedKeyMap& cache = textLevels[i];
                for (int32_t r = 0; r < n; ++r) {
                    const char* raw = texts[i].data() + size_t(r) * w;
                    int32_t at = cache.find(raw);
                    if (at >= 0) {
                        out[r] = cache.value(at);
                        continue;
                    }
                    out[r] = level_of_row(i, first + r);
                    if (out[r] == -2) return false;
                    bool inserted;
                    cache.insert(raw, out[r], &inserted);
                }
            }
        }
        for (size_t j = 0; j < nz; ++j)
            if (m->cont_vars[j].var &&
                !src->numbers(src->state, m->cont_vars[j].var, first, n, continuous[j].data()))
                return false;
        if (freqVar && !src->numbers(src->state, freqVar, first, n, freq.data())) return false;
        for (int32_t r = 0; r < n; ++r) {
            bool usable = true;
            for (size_t i = 0; i < nc && usable; ++i) usable = level[i][size_t(r)] >= 0;
            for (size_t j = 0; j < nz && usable; ++j)
                usable = !(m->cont_vars[j].var && missing(continuous[j][size_t(r)]));
            if (usable && freqVar) {
                double f = freq[size_t(r)];
                usable = !(missing(f) || (zeroOk ? f < 0 : f <= 0));
            }
            if (!usable && !perVariable) continue;
            for (size_t k = 0; k < comboEffects.size(); ++k) {
                const EffectEntry& e = m->effects[size_t(comboEffects[k])];
                key.clear();
                bool negative = false;
                for (int32_t j : e.nest_vars) key.push_back(level[size_t(j)][size_t(r)]);
                for (int32_t j : e.cross_vars) key.push_back(level[size_t(j)][size_t(r)]);
                for (int32_t v : key) negative |= v < 0;
                if (perVariable && negative) continue;
                bool inserted;
                (*keys)[k].insert(reinterpret_cast<const char*>(key.data()), 0, &inserted);
            }
        }
    }
    return true;
}

}  // namespace ovr::levelize
