/*
 * Turns the combinations of class levels found in the input into the columns of the model. One
 * pass over the observations, threaded, through column access or row by row, gathers the
 * combinations as keys, which are stored per effect as sorted level tables. Their row counts, or
 * the level counts under kModelDropLevel, then size the column range of each effect, and a last
 * step writes which construct columns and level indices each column stands for. Results pass from
 * step to step through the ModelDesc, so combinations must be found before columns are laid out,
 * and columns laid out before their tables are built.
 */
#include "common/levelize/level_combinations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/effects/column_layout.h"
#include "common/levelize/classify.h"
#include "common/levelize/column_access.h"
#include "common/levelize/combination_columns.h"
#include "common/levelize/combination_keys.h"
#include "common/levelize/level_tables.h"
#include "common/levelize/level_threads.h"

namespace ovr::levelize {

namespace {

// Reads the input from its start, one observation at a time, so it does not depend on how far an
// earlier attempt got. The caller must pass freshly planned keys, since this only adds to them.
void serial_combination_pass(LevelContext* ctx, CombinationKeys* keys,
                             std::vector<FixedKeyMap>* local, double* responses, double* weight,
                             double* frequency) {
    ModelDesc* m = ctx->model;
    bool perVariable = (m->model_flags2 & kModelPerVariableLevels) != 0;
    for (EffectEntry& e : m->effects) e.level_table.clear();
    std::vector<int32_t> scratch(size_t(keys->longestKey), 0);
    ctx->rewind(ctx);
    while (ctx->nextObservation(ctx)) {
        int32_t flags = classify_observation(ctx, responses, weight, frequency);
        // An observation whose only flags are the two missing-class ones still goes on to the key
        // step; another flag drops it for all effects at once, unless levels are kept per
        // variable.
        if (!perVariable && (flags & ~(kObsClassMissing | kObsAllMembersMissing))) continue;
        add_observation_keys(keys, ctx->classIndex.data(), local, scratch.data(), false);
    }
}

}  // namespace

// Sorts the distinct keys of one effect and writes them as its level table. A key holds the nested
// variables' indices first, so they are the leading sort criterion, while a table row holds the
// crossed variables first.
void store_combination_table(EffectEntry* e, const FixedKeyMap& keys) {
    int32_t width = e->class_count();
    int32_t n = keys.size();
    std::vector<const int32_t*> rows(static_cast<size_t>(n));
    // These point into the storage of the map, so sorting moves pointers and leaves the keys where
    // they are.
    for (int32_t i = 0; i < n; ++i) rows[size_t(i)] = reinterpret_cast<const int32_t*>(keys.key(i));
    // Numeric order of the signed indices (a byte order of the keys would misplace
    // indices from 256 on).
    if (width <= 2) {
        // One or two indices: sort them packed into one word, each biased so
        // that the unsigned order is the signed one.
        std::vector<std::pair<uint64_t, const int32_t*>> packed(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            int32_t v[2] = {0, 0};
            std::memcpy(v, rows[size_t(i)], 4 * size_t(width));
            uint64_t w = 0;
            // Flipping the sign bit maps -1 to 0x7FFFFFFF and 0 to 0x80000000, so -1 sorts first.
            // The first index ends up in the high half and decides before the second.
            for (int32_t j = 0; j < width; ++j) w = (w << 32) | (uint32_t(v[j]) ^ 0x80000000u);
            packed[size_t(i)] = {w, rows[size_t(i)]};
        }
        std::sort(packed.begin(), packed.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (int32_t i = 0; i < n; ++i) rows[size_t(i)] = packed[size_t(i)].second;
    } else {
        std::sort(rows.begin(), rows.end(), [width](const int32_t* a, const int32_t* b) {
            return std::lexicographical_compare(a, a + width, b, b + width);
        });
    }
    size_t nn = e->nest_vars.size(), nc = e->cross_vars.size();
    e->level_table.assign(size_t(n) * size_t(width), 0);
    for (int32_t i = 0; i < n; ++i) {
        int32_t* dst = &e->level_table[size_t(i) * size_t(width)];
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
    e->level_table_rows = n;
}

void find_level_combinations(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    std::vector<int32_t> comboEffects;
    for (size_t k = 0; k < m->effects.size(); ++k) {
        EffectEntry& e = m->effects[k];
        // An effect without class variables has a single, empty combination; the others start at 0
        // until their table is stored.
        e.level_table_rows = e.class_count() == 0 ? 1 : 0;
        if (e.class_count() > 0) comboEffects.push_back(int32_t(k));
    }
    if (m->class_vars.empty() || comboEffects.empty()) return;
    int64_t rows = ctx->columns ? ctx->columns->rows : ctx->observationCount;
    CombinationKeys keys;
    std::vector<FixedKeyMap> local;
    // Plans the keys anew and empties the local maps. Needed before each retry, because a pass
    // that stopped midway may have left part of its keys behind.
    auto fresh_keys = [&]() {
        plan_combination_keys(&keys, *m, comboEffects, rows);
        reset_local_keys(keys, &local);
    };
    fresh_keys();
    bool withValues = !(m->model_flags & kModelCombosWithoutValues);
    // At least one element, so that the pointer is not null when values are wanted but there are
    // no responses; null tells the passes that no values are wanted.
    std::vector<double> responses(size_t(std::max(ctx->responseCount, 1)));
    double weight = 0, frequency = 0;
    double* r = withValues ? responses.data() : nullptr;
    double* w = withValues ? &weight : nullptr;
    double* f = withValues ? &frequency : nullptr;
    bool done = false;
    if (ctx->useThreads) {
        if (start_combination_threads(ctx)) {
            done = run_threaded_combination_pass(ctx, &keys, &local, r, w, f);
            release_level_threads(ctx);
            // A failed threaded pass has been reported; the serial pass redoes it.
            if (!done) fresh_keys();
        } else {
            release_level_threads(ctx);
        }
    }
    if (!done && !combination_pass_from_columns(ctx, &keys, &local, r, w, f)) {
        fresh_keys();
        serial_combination_pass(ctx, &keys, &local, r, w, f);
    }
    store_combination_tables(m, keys, local);
}

void set_label_widths(ModelDesc* m) {
    for (ModelVarEntry& e : m->class_vars) {
        e.label_width = 0;
        e.raw_width = 0;
        int32_t code = e.level_mode;
        // One less than the number of decimal digits: 9 levels give 0, 10 give 1. The added 0.5
        // keeps exact powers of ten clear of rounding, and no levels give log10(0.5), which
        // truncates to 0.
        int32_t digits = int32_t(std::log10(e.level_count + 0.5));
        if (code == kCodeOEff || code == kCodeORef || code == kCodePoly || code == kCodeOOrd) {
            e.label_width = digits + 5;
        } else if (code == kCodeOPoly || code == kCodeOBath) {
            e.label_width = digits + 6;
        } else if (e.var && e.var->type == kHostVarCharacter) {
            for (int32_t i = 0; i < e.level_count; ++i) {
                e.label_width = std::max<int32_t>(
                    e.label_width, int32_t(trimmed(e.level_texts_padded[size_t(i)].data(),
                                                   uint32_t(e.level_width))));
                e.raw_width =
                    std::max<int32_t>(e.raw_width, int32_t(e.level_raw[size_t(i)].bytes.size()));
            }
        }
    }
}

// Gives each effect a contiguous range of columns, in effect order. Its size is the number of
// class combinations times the column counts of its constructs.
void lay_out_columns(ModelDesc* m) {
    bool dropLevel = (m->model_flags & kModelDropLevel) != 0;
    bool keepFirst = (m->model_flags & kModelNoIntercept) != 0;
    m->column_count = 0;
    for (size_t k = 0; k < m->effects.size(); ++k) {
        EffectEntry& e = m->effects[k];
        e.first_column = m->column_count;
        int64_t combos = 1;
        if (e.class_count() > 0) {
            if (!dropLevel) {
                combos = e.level_table_rows;
            } else {
                for (size_t j = 0; j < e.cross_vars.size(); ++j) {
                    int32_t n = m->class_vars[size_t(e.cross_vars[j])].level_count;
                    // A crossed variable gives up one level, except the first one of the first
                    // effect in a model without intercept. Crossing 3 and 4 levels gives 2 * 3 = 6
                    // combinations, or 3 * 3 = 9 with that exception. Nested variables keep all
                    // levels.
                    combos *= (keepFirst && k == 0 && j == 0) ? n : n - 1;
                }
                for (int32_t v : e.nest_vars) combos *= m->class_vars[size_t(v)].level_count;
            }
        }
        e.class_combinations = int32_t(combos);
        int64_t columns = combos;
        for (int32_t c : e.construct_refs) columns *= m->constructs[size_t(c)].column_count;
        e.combination_count = int32_t(columns);
        m->column_count += e.combination_count;
    }
}

namespace {

// The rows of the reduced grid of an effect whose first crossed variable keeps all
// its levels: used where the reduced table has fewer rows than the effect has
// level combinations.
void full_first_grid(const ModelDesc* m, const EffectEntry& e, std::vector<int32_t>* rows) {
    int32_t width = e.class_count();
    std::vector<int32_t> extent;
    for (size_t j = 0; j < e.cross_vars.size(); ++j) {
        int32_t n = m->class_vars[size_t(e.cross_vars[j])].level_count;
        extent.push_back(j == 0 ? n : n - 1);
    }
    for (int32_t v : e.nest_vars) extent.push_back(m->class_vars[size_t(v)].level_count);
    rows->assign(size_t(e.class_combinations) * size_t(width), 0);
    std::vector<int32_t> at(static_cast<size_t>(width), 0);
    for (int32_t r = 0; r < e.class_combinations; ++r) {
        std::copy(at.begin(), at.end(), rows->begin() + int64_t(r) * width);
        // Counts like an odometer with the last variable fastest: extents 3 and 2 give (0,0),
        // (0,1), (1,0) and so on.
        for (int32_t k = width - 1; k >= 0; --k) {
            if (++at[size_t(k)] < extent[size_t(k)]) break;
            at[size_t(k)] = 0;
        }
    }
}

}  // namespace

void build_column_tables(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    bool dropLevel = (m->model_flags & kModelDropLevel) != 0;
    if (dropLevel) {
        for (EffectEntry& e : m->effects) {
            if (e.class_count() == 0) continue;
            if (ctx->services && ctx->services->buildReducedLevelTable)
                ctx->services->buildReducedLevelTable(m, &e);
            else
                effects::build_reduced_level_table(*m, e);
            e.has_level_table_alt = true;
        }
    }
    for (EffectEntry& e : m->effects) {
        int32_t width = e.class_count();
        const std::vector<int32_t>& from = dropLevel ? e.level_table_alt : e.level_table;
        std::vector<int32_t> table;
        assign_large(&table, from.size());
        std::copy(from.begin(), from.end(), table.begin());
        if (width > 0 && int64_t(table.size()) < int64_t(e.class_combinations) * width)
            full_first_grid(m, e, &table);  // guard: a short reduced table
        if (e.construct_refs.empty()) {
            e.combination_table = std::move(table);
            e.combination_width = width;
            continue;
        }
        size_t n = e.construct_refs.size();
        std::vector<int64_t> stride(n);
        // Class combinations vary fastest, then the last construct, and the first construct
        // slowest. With 3 combinations and constructs of 2 and 4 columns the strides are 12 and 3,
        // so column 16 is construct columns 1 and 1 with class row 1.
        stride[n - 1] = std::max(e.class_combinations, 1);
        for (size_t k = n - 1; k > 0; --k)
            stride[k - 1] = stride[k] * m->constructs[size_t(e.construct_refs[k])].column_count;
        int32_t rowWidth = width + int32_t(n);
        e.combination_width = rowWidth;
        e.combination_table.assign(size_t(e.combination_count) * size_t(rowWidth), 0);
        for (int32_t c = 0; c < e.combination_count; ++c) {
            int32_t* row = &e.combination_table[size_t(c) * size_t(rowWidth)];
            for (size_t k = 0; k < n; ++k) {
                int32_t cols = std::max(m->constructs[size_t(e.construct_refs[k])].column_count, 1);
                row[k] = int32_t((c / stride[k]) % cols);
            }
            if (width > 0) {
                // The class indices follow the n construct columns in the row, and the same class
                // rows repeat for each choice of construct columns.
                int64_t r = c % std::max(e.class_combinations, 1);
                std::copy_n(table.begin() + r * width, width, row + n);
            }
        }
    }
}

}  // namespace ovr::levelize
