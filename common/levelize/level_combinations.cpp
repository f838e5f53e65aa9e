#include "common/levelize/level_combinations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/levelize/classify.h"
#include "common/levelize/level_tables.h"
#include "common/levelize/level_threads.h"

namespace ovr::levelize {

namespace {

void serial_combination_pass(LevelContext* ctx, std::vector<FixedKeyMap>* keys,
                             const std::vector<int32_t>& comboEffects, double* responses,
                             double* weight, double* frequency) {
    ModelDesc* m = ctx->model;
    bool perVariable = (m->flags2 & kModelPerVariableLevels) != 0;
    for (EffectEntry& e : m->effects) e.dataTable.clear();
    std::vector<int32_t> key;
    ctx->rewind(ctx);
    while (ctx->nextObservation(ctx)) {
        int32_t flags = classify_observation(ctx, responses, weight, frequency);
        if (!perVariable && (flags & ~(kObsClassMissing | kObsAllMembersMissing))) continue;
        for (size_t k = 0; k < comboEffects.size(); ++k) {
            const EffectEntry& e = m->effects[size_t(comboEffects[k])];
            key.clear();
            bool negative = false;
            for (int32_t j : e.nesting) key.push_back(ctx->classIndex[size_t(j)]);
            for (int32_t j : e.crossed) key.push_back(ctx->classIndex[size_t(j)]);
            for (int32_t v : key) negative |= v < 0;
            if (perVariable && negative) continue;
            bool inserted;
            (*keys)[k].insert(reinterpret_cast<const char*>(key.data()), 0, &inserted);
        }
    }
}

}  // namespace

void store_combination_table(EffectEntry* e, const FixedKeyMap& keys) {
    int32_t width = e->classCount();
    int32_t n = keys.size();
    std::vector<const int32_t*> rows(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) rows[size_t(i)] = reinterpret_cast<const int32_t*>(keys.key(i));
    // Numeric order of the signed indices (a byte order of the keys would misplace
    // indices from 256 on).
    std::sort(rows.begin(), rows.end(), [width](const int32_t* a, const int32_t* b) {
        return std::lexicographical_compare(a, a + width, b, b + width);
    });
    size_t nn = e->nesting.size(), nc = e->crossed.size();
    e->dataTable.assign(size_t(n) * size_t(width), 0);
    for (int32_t i = 0; i < n; ++i) {
        int32_t* dst = &e->dataTable[size_t(i) * size_t(width)];
        int32_t tmp;
        for (size_t k = 0; k < nc; ++k) {
            std::memcpy(&tmp, rows[size_t(i)] + nn + k, 4);
            dst[k] = tmp;
        }
        for (size_t k = 0; k < nn; ++k) {
            std::memcpy(&tmp, rows[size_t(i)] + k, 4);
            dst[nc + k] = tmp;
        }
    }
    e->distinctCount = n;
}

void find_level_combinations(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    std::vector<int32_t> comboEffects;
    for (size_t k = 0; k < m->effects.size(); ++k) {
        EffectEntry& e = m->effects[k];
        e.distinctCount = e.classCount() == 0 ? 1 : 0;
        if (e.classCount() > 0) comboEffects.push_back(int32_t(k));
    }
    if (m->classVars.empty() || comboEffects.empty()) return;
    auto fresh_keys = [&]() {
        std::vector<FixedKeyMap> keys(comboEffects.size());
        for (size_t k = 0; k < comboEffects.size(); ++k)
            keys[k].reset(4 * m->effects[size_t(comboEffects[k])].classCount());
        return keys;
    };
    std::vector<FixedKeyMap> keys = fresh_keys();
    bool withValues = !(m->flags1 & kModelCombosWithoutValues);
    std::vector<double> responses(size_t(std::max(ctx->responseCount, 1)));
    double weight = 0, frequency = 0;
    double* r = withValues ? responses.data() : nullptr;
    double* w = withValues ? &weight : nullptr;
    double* f = withValues ? &frequency : nullptr;
    bool done = false;
    if (ctx->useThreads && !comboEffects.empty()) {
        if (start_combination_threads(ctx)) {
            done = run_threaded_combination_pass(ctx, &keys, r, w, f);
            release_level_threads(ctx);
            // A failed threaded pass has been reported; the serial pass redoes it.
            if (!done) keys = fresh_keys();
        } else {
            release_level_threads(ctx);
        }
    }
    if (!done) serial_combination_pass(ctx, &keys, comboEffects, r, w, f);
    for (size_t k = 0; k < comboEffects.size(); ++k)
        store_combination_table(&m->effects[size_t(comboEffects[k])], keys[k]);
}

void set_label_widths(ModelDesc* m) {
    for (ModelVarEntry& e : m->classVars) {
        e.labelWidth = 0;
        e.rawWidth = 0;
        int32_t code = e.parameterization;
        int32_t digits = int32_t(std::log10(e.levelCount + 0.5));
        if (code == kCodeOEff || code == kCodeORef || code == kCodePoly || code == kCodeOOrd) {
            e.labelWidth = digits + 5;
        } else if (code == kCodeOPoly || code == kCodeOBath) {
            e.labelWidth = digits + 6;
        } else if (e.var && e.var->type == kHostVarCharacter) {
            for (int32_t i = 0; i < e.levelCount; ++i) {
                e.labelWidth = std::max<int32_t>(
                    e.labelWidth,
                    int32_t(trimmed(e.levels[size_t(i)].data(), uint32_t(e.formattedLength))));
                e.rawWidth = std::max<int32_t>(e.rawWidth, int32_t(e.raw[size_t(i)].bytes.size()));
            }
        }
    }
}

void lay_out_columns(ModelDesc* m) {
    bool dropLevel = (m->flags1 & kModelDropLevel) != 0;
    bool keepFirst = (m->flags1 & kModelNoIntercept) != 0;
    m->columnCount = 0;
    for (size_t k = 0; k < m->effects.size(); ++k) {
        EffectEntry& e = m->effects[k];
        e.firstColumn = m->columnCount;
        int64_t combos = 1;
        if (e.classCount() > 0) {
            if (!dropLevel) {
                combos = e.distinctCount;
            } else {
                for (size_t j = 0; j < e.crossed.size(); ++j) {
                    int32_t n = m->classVars[size_t(e.crossed[j])].levelCount;
                    combos *= (keepFirst && k == 0 && j == 0) ? n : n - 1;
                }
                for (int32_t v : e.nesting) combos *= m->classVars[size_t(v)].levelCount;
            }
        }
        e.levelComboCount = int32_t(combos);
        int64_t columns = combos;
        for (int32_t c : e.constructed) columns *= m->constructed[size_t(c)].columnCount;
        e.columnCount = int32_t(columns);
        m->columnCount += e.columnCount;
    }
}

namespace {

// The rows of the reduced grid of an effect whose first crossed variable keeps all
// its levels: used where the reduced table has fewer rows than the effect has
// level combinations.
void full_first_grid(const ModelDesc* m, const EffectEntry& e, std::vector<int32_t>* rows) {
    int32_t width = e.classCount();
    std::vector<int32_t> extent;
    for (size_t j = 0; j < e.crossed.size(); ++j) {
        int32_t n = m->classVars[size_t(e.crossed[j])].levelCount;
        extent.push_back(j == 0 ? n : n - 1);
    }
    for (int32_t v : e.nesting) extent.push_back(m->classVars[size_t(v)].levelCount);
    rows->assign(size_t(e.levelComboCount) * size_t(width), 0);
    std::vector<int32_t> at(static_cast<size_t>(width), 0);
    for (int32_t r = 0; r < e.levelComboCount; ++r) {
        std::copy(at.begin(), at.end(), rows->begin() + int64_t(r) * width);
        for (int32_t k = width - 1; k >= 0; --k) {
            if (++at[size_t(k)] < extent[size_t(k)]) break;
            at[size_t(k)] = 0;
        }
    }
}

}  // namespace

void build_column_tables(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    bool dropLevel = (m->flags1 & kModelDropLevel) != 0;
    if (dropLevel) {
        for (EffectEntry& e : m->effects) {
            if (e.classCount() == 0) continue;
            if (m->services && m->services->buildReducedLevelTable)
                m->services->buildReducedLevelTable(m, &e);
            e.hasReducedTable = true;
        }
    }
    for (EffectEntry& e : m->effects) {
        int32_t width = e.classCount();
        std::vector<int32_t> table = dropLevel ? e.reducedTable : e.dataTable;
        if (width > 0 && int64_t(table.size()) < int64_t(e.levelComboCount) * width)
            full_first_grid(m, e, &table);  // guard: a short reduced table
        if (e.constructed.empty()) {
            e.columnTable = std::move(table);
            e.columnTableWidth = width;
            continue;
        }
        size_t n = e.constructed.size();
        std::vector<int64_t> stride(n);
        stride[n - 1] = std::max(e.levelComboCount, 1);
        for (size_t k = n - 1; k > 0; --k)
            stride[k - 1] = stride[k] * m->constructed[size_t(e.constructed[k])].columnCount;
        int32_t rowWidth = width + int32_t(n);
        e.columnTableWidth = rowWidth;
        e.columnTable.assign(size_t(e.columnCount) * size_t(rowWidth), 0);
        for (int32_t c = 0; c < e.columnCount; ++c) {
            int32_t* row = &e.columnTable[size_t(c) * size_t(rowWidth)];
            for (size_t k = 0; k < n; ++k) {
                int32_t cols = std::max(m->constructed[size_t(e.constructed[k])].columnCount, 1);
                row[k] = int32_t((c / stride[k]) % cols);
            }
            if (width > 0) {
                int64_t r = c % std::max(e.levelComboCount, 1);
                std::copy_n(table.begin() + r * width, width, row + n);
            }
        }
    }
}

}  // namespace ovr::levelize
