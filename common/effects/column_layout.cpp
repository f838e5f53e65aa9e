/*
 * Works out which constructed columns and class levels each design column combines, and finds the
 * row that matches an observation's levels. build_effect_layouts writes the combination tables; in
 * the reduced parameterization it first has build_reduced_level_table make the class part through
 * reduced_level_rows. level_combination_index goes the other way, by a binary search that needs
 * level_table sorted in the order of compare_row. DesignContext::attach sizes the work arrays to
 * the model.
 */
#include "common/effects/column_layout.h"

#include <algorithm>
#include <cstring>

namespace ovr::effects {

// Keeps the pointer without owning the model. A null model leaves the arrays as they were.
void DesignContext::attach(ModelDesc* model) {
    md = model;
    if (md == nullptr) return;
    values.assign(md->cont_vars.size(), 0.0);
    levels.assign(md->class_vars.size(), -1);
    int32_t widest = 1;
    for (const ModelVarEntry& v : md->class_vars) widest = std::max(widest, v.level_count);
    coding_work.assign(std::size_t(widest), 0.0);
    computed.assign(md->constructs.size(), 0);
    // Replaced only when the number of effects differs, so attaching again keeps existing work
    // entries.
    if (md->effect_work.size() != md->effects.size())
        md->effect_work.assign(md->effects.size(), {});
}

// Counts through the combinations in mixed radix, with the nested part slowest and the last
// variable of each part fastest. Crossed variables of 3 and 4 levels give 2 * 3 = 6 rows, and j =
// 4 splits into the digits (1, 1). Each row still stores the crossed digits before the nested
// ones.
std::vector<int32_t> reduced_level_rows(const std::vector<ReducedVar>& crossed,
                                        const std::vector<int32_t>& nested_levels) {
    const std::size_t nc = crossed.size(), nn = nested_levels.size();
    int64_t n = 1, m = 1;
    for (const ReducedVar& v : crossed) n *= v.levels - 1;
    for (int32_t L : nested_levels) m *= L;
    const int64_t w = int64_t(nc + nn);
    std::vector<int32_t> out;
    // A crossed variable with a single level has no reduced column, so the product is 0 and the
    // table stays empty.
    if (n * m * w <= 0) return out;
    out.reserve(std::size_t(n * m * w));
    std::vector<int32_t> nd(nn), cd(nc);
    for (int64_t i = 0; i < m; ++i) {
        int64_t r = i;
        for (std::size_t k = nn; k-- > 0;) {
            nd[k] = int32_t(r % nested_levels[k]);
            r /= nested_levels[k];
        }
        for (int64_t j = 0; j < n; ++j) {
            int64_t s = j;
            for (std::size_t k = nc; k-- > 0;) {
                const ReducedVar& v = crossed[k];
                const int32_t d = int32_t(s % (v.levels - 1));
                s /= v.levels - 1;
                const bool skips =
                    v.code == kCodeEffect || v.code == kCodeReference || v.code == kCodeOrdinal;
                // Steps over the reference level: with 4 levels and ref = 1 the digits 0, 1, 2
                // become levels 0, 2, 3. Other codes keep the digit as it is.
                cd[k] = skips && d >= v.ref ? d + 1 : d;
            }
            out.insert(out.end(), cd.begin(), cd.end());
            out.insert(out.end(), nd.begin(), nd.end());
        }
    }
    return out;
}

int build_reduced_level_table(const ModelDesc& md, EffectEntry& effect) {
    // Also keeps the row count below from dividing by zero.
    if (effect.class_count() == 0) return 0;
    std::vector<ReducedVar> crossed;
    for (int32_t v : effect.cross_vars) {
        const ModelVarEntry& var = md.class_vars[std::size_t(v)];
        crossed.push_back({var.level_count, var.level_mode, var.ref_level});
    }
    std::vector<int32_t> nested;
    for (int32_t v : effect.nest_vars) nested.push_back(md.class_vars[std::size_t(v)].level_count);
    effect.level_table_alt = reduced_level_rows(crossed, nested);
    effect.level_table_alt_rows =
        int32_t(effect.level_table_alt.size() / std::size_t(effect.class_count()));
    return 0;
}

int32_t reduced_class_width(const ModelDesc& md, const EffectEntry& effect, int32_t effect_index) {
    int64_t w = 1;
    for (std::size_t k = 0; k < effect.cross_vars.size(); ++k) {
        const int32_t L = md.class_vars[std::size_t(effect.cross_vars[k])].level_count;
        // With no intercept, the first crossed variable of the first effect keeps all its levels.
        // Levels 3 and 4 then give 3 * 3 = 9 columns instead of 2 * 3 = 6.
        const bool keeps_all = k == 0 && effect_index == 0 && md.no_intercept();
        w *= keeps_all ? L : L - 1;
    }
    for (int32_t v : effect.nest_vars) w *= md.class_vars[std::size_t(v)].level_count;
    return int32_t(w);
}

int build_effect_layouts(ModelDesc& md, const std::vector<int32_t>& list) {
    std::vector<int32_t> treated = list;
    // An empty list stands for all effects.
    if (treated.empty()) {
        for (int32_t i = 0; i < int32_t(md.effects.size()); ++i) treated.push_back(i);
    }
    for (int32_t i : treated) {
        EffectEntry& e = md.effects[std::size_t(i)];
        if (md.reduced() && e.class_count() > 0) build_reduced_level_table(md, e);
        const int32_t ncv = e.construct_ref_count();
        const int32_t ncl = e.class_count();
        if (ncv == 0 || md.constructs.empty()) {
            // Without constructs the class table serves directly as the combination table.
            e.combination_table = md.reduced() ? e.level_table_alt : e.level_table;
            e.combination_width = ncl;
            continue;
        }
        const int32_t B = std::max(1, e.class_combinations);
        std::vector<int64_t> r(static_cast<std::size_t>(ncv));
        // r[k] is how many columns pass before construct k moves on, with the class rows fastest.
        // Constructs of 2 and 3 columns with B = 4 give r = {12, 4}, so column 17 takes construct
        // columns 1 and 1 and class row 1.
        r[std::size_t(ncv - 1)] = B;
        for (int32_t k = ncv - 1; k-- > 0;)
            r[std::size_t(k)] =
                r[std::size_t(k + 1)] *
                md.constructs[std::size_t(e.construct_refs[std::size_t(k + 1)])].column_count;
        e.combination_width = ncv + ncl;
        e.combination_table.assign(
            std::size_t(e.combination_count) * std::size_t(e.combination_width), 0);
        for (int32_t c = 0; c < e.combination_count; ++c) {
            int32_t* row =
                e.combination_table.data() + std::size_t(c) * std::size_t(e.combination_width);
            for (int32_t k = 0; k < ncv; ++k) {
                const int32_t n =
                    md.constructs[std::size_t(e.construct_refs[std::size_t(k)])].column_count;
                row[k] = int32_t((c / r[std::size_t(k)]) % n);
            }
            // Class levels follow the construct indices, the order the labelling code reads.
            if (ncl > 0)
                std::memcpy(row + ncv, class_row(md, e, c % B), sizeof(int32_t) * std::size_t(ncl));
        }
    }
    return 0;
}

namespace {

// Compares a table row with the observation: nested part first, then crossed.
int compare_row(const EffectEntry& e, const int32_t* row, const int32_t* levels) {
    // A negative result means that the row sorts before the observation. Nested levels are
    // compared first although they are stored after the crossed ones, and `levels` is indexed by
    // class variable, not by position in the effect.
    const std::size_t nc = e.cross_vars.size();
    for (std::size_t k = 0; k < e.nest_vars.size(); ++k) {
        const int32_t o = levels[e.nest_vars[k]];
        if (row[nc + k] != o) return row[nc + k] < o ? -1 : 1;
    }
    for (std::size_t k = 0; k < nc; ++k) {
        const int32_t o = levels[e.cross_vars[k]];
        if (row[k] != o) return row[k] < o ? -1 : 1;
    }
    return 0;
}

}  // namespace

// Returns 0 for an effect without class variables, -1 when there is no table, and the row count
// when no row matches, so callers must check the result before using it as an index.
int32_t level_combination_index(const EffectEntry& e, const int32_t* levels) {
    const int32_t w = e.class_count();
    if (w == 0) return 0;
    if (e.level_table.empty() || e.level_table_rows == 0) return -1;
    const auto row = [&](int32_t i) {
        return e.level_table.data() + std::size_t(i) * std::size_t(w);
    };
    int32_t hi = e.level_table_rows - 1;
    if (!e.class_radix.empty()) {
        int64_t g = 0;
        for (int32_t k = 0; k < w; ++k) {
            g += int64_t(e.class_radix[std::size_t(k)]) * levels[e.class_vars[std::size_t(k)]];
            // Capping at each step keeps the sum within the table. Radix {4, 1} and levels 2 and 3
            // would give 11, but with 9 rows the bound stays 8. The search never looks beyond this
            // row.
            g = std::min<int64_t>(g, hi);
        }
        hi = int32_t(std::max<int64_t>(0, std::min<int64_t>(hi, g)));
    }
    // Both ends are tested first, because the loop below only visits rows strictly between them.
    if (compare_row(e, row(hi), levels) == 0) return hi;
    if (compare_row(e, row(0), levels) == 0) return 0;
    int32_t lo = 0;
    while (lo < hi - 1) {
        const int32_t mid = (lo + hi) / 2;
        const int c = compare_row(e, row(mid), levels);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid;
        else
            hi = mid;
    }
    return e.level_table_rows;
}

// Compares signed 32-bit integers in turn. Size and offset are in bytes, and a remainder under 4
// bytes is ignored: key_bytes = 10 compares two integers.
int compare_int_keys(const void* a, const void* b, int32_t key_bytes, int32_t key_offset) {
    const auto* pa = reinterpret_cast<const unsigned char*>(a) + key_offset;
    const auto* pb = reinterpret_cast<const unsigned char*>(b) + key_offset;
    for (int32_t i = 0; i < key_bytes / 4; ++i) {
        int32_t x, y;
        // Copying the bytes allows keys at addresses not aligned for int32_t.
        std::memcpy(&x, pa + 4 * i, 4);
        std::memcpy(&y, pb + 4 * i, 4);
        if (x < y) return -1;
        if (x > y) return 1;
    }
    return 0;
}

}  // namespace ovr::effects
