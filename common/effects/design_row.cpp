/*
 * Turns the current observation into design columns, with each effect filling its own run of the
 * row from first_column on. The CLASS and continuous part is placed first, as a single indicator
 * column, a coded run or a weighted run, and is then expanded in place by the effect's constructed
 * variables as a Kronecker product. Value and position of each effect are read from
 * md.effect_work, which must already describe the observation. The entry points clear the columns
 * and compute the constructed variables first, because the block writer relies on zeros and on
 * ready values.
 */
#include "common/effects/design_row.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/effects/column_layout.h"

namespace ovr::effects {

// In effect and reference coding the reference level has no column of its own, so levels above it
// move down by one: with ref_level 1 and n = 3, level 0 sets out[0], level 2 sets out[1], and
// level 1 gives all -a or all zeros. k is used as an index, so it must not be a missing (negative)
// level.
void code_class_level(const ModelVarEntry& v, double* out, int32_t k, int32_t n, double a) {
    if (n <= 0) return;
    std::fill(out, out + n, 0.0);
    const int32_t ref = v.ref_level;
    switch (v.level_mode) {
        case kCodeEffect:
        case kCodeReference:
            if (k < ref) {
                if (k < n) out[k] = a;
            } else if (k == ref) {
                if (v.level_mode == kCodeEffect) std::fill(out, out + n, -a);
            } else if (k - 1 < n) {
                out[k - 1] = a;
            }
            return;
        case kCodePolynomial: {
            // Numeric levels use their own value as the base, others their position counted from
            // 1. A value of 3 with n = 2 and a = 1 gives 3, 9.
            const double x = v.numeric && std::size_t(k) < v.level_values.size()
                                 ? v.level_values[std::size_t(k)]
                                 : double(k + 1);
            if (x == 0) return;
            double p = x;
            for (int32_t i = 0; i < n; ++i, p *= x) out[i] = p * a;
            return;
        }
        case kCodeOrdinal:
            // Level k switches on the first k columns: k = 2 with n = 3 gives a, a, 0.
            for (int32_t i = 0; i < std::min(k, n); ++i) out[i] = a;
            return;
        case kCodeThermometer: {
            const double m = double(n + 1);
            // The scale depends only on the level count m: 1 for two levels, 0.75 for three. With
            // three levels and a = 1, level 1 gives 0.75, -0.75.
            const double d = a * std::sqrt(1.5 * m / (m * m - 1.0));
            for (int32_t i = 0; i < n; ++i) out[i] = i < k ? d : -d;
            return;
        }
        default: {
            const int32_t cols = v.coding_columns;
            // A level whose row is not wholly inside the coding matrix leaves out at zero instead
            // of reading past the end.
            if (cols <= 0 || std::size_t(k + 1) * std::size_t(cols) > v.coding.size()) return;
            const double* m = v.coding.data() + std::size_t(k) * std::size_t(cols);
            for (int32_t i = 0; i < std::min(n, cols); ++i) out[i] = a * m[i];
            return;
        }
    }
}

namespace {

bool first_variable_keeps_all_levels(const ModelDesc& md, int32_t e) {
    return e == 0 && md.no_intercept();
}

// The coding digit of a level under reduced coding (inverse of the reduced
// table's mapping).
int32_t coding_digit(const ModelVarEntry& v, int32_t level) {
    const bool skips = v.level_mode == kCodeEffect || v.level_mode == kCodeReference ||
                       v.level_mode == kCodeOrdinal;
    return skips && level > v.ref_level ? level - 1 : level;
}

// Missing wins even over zero: a column already set to 0 becomes missing when a later weight is
// missing.
double times_weight(double column, double weight) {
    if (is_missing(column) || is_missing(weight)) return missing_value();
    return column * weight;
}

// Starts each of the B columns at the effect's value and multiplies in one factor per CLASS
// variable. The order of the variables matters when weights are missing: a later unweighted
// mismatch resets a missing column to 0, while a missing weight after a 0 makes the column
// missing.
int weighted_columns(DesignContext& ctx, int32_t e, double* block) {
    const ModelDesc& md = *ctx.md;
    const EffectEntry& ef = md.effects[std::size_t(e)];
    const int32_t B = std::max(1, ef.class_combinations);
    const int32_t ncv = ef.construct_ref_count();
    const int32_t ncross = int32_t(ef.cross_vars.size());
    const int32_t width = ef.combination_width > 0 ? ef.combination_width : ef.class_count();
    const double value = md.effect_work[std::size_t(e)].value;
    const std::vector<int32_t>& table = ef.combination_table.empty()
                                            ? (md.reduced() ? ef.level_table_alt : ef.level_table)
                                            : ef.combination_table;
    // Rows of combination_table begin with one entry per constructed variable, which the offset
    // steps over. After that, crossed variables come before nesting ones.
    const int32_t offset = ef.combination_table.empty() ? 0 : ncv;
    std::fill(block, block + B, value);
    const auto level_of = [&](int32_t c, int32_t j) {
        return table[std::size_t(c) * std::size_t(width) + std::size_t(offset + j)];
    };
    for (int32_t j = int32_t(ef.nest_vars.size()); j-- > 0;) {
        const int32_t var = ef.nest_vars[std::size_t(j)];
        const double* w = ctx.weight_row(var);
        for (int32_t c = 0; c < B; ++c) {
            const int32_t lv = level_of(c, ncross + j);
            if (w != nullptr)
                block[c] = times_weight(block[c], w[lv]);
            else if (ctx.levels[std::size_t(var)] != lv)
                block[c] = 0;
        }
    }
    for (int32_t j = 0; j < ncross; ++j) {
        const int32_t var = ef.cross_vars[std::size_t(j)];
        const ModelVarEntry& v = md.class_vars[std::size_t(var)];
        const double* w = ctx.weight_row(var);
        const int32_t obs = ctx.levels[std::size_t(var)];
        const bool all_levels = j == 0 && first_variable_keeps_all_levels(md, e);
        for (int32_t c = 0; c < B; ++c) {
            const int32_t lv = level_of(c, j);
            if (w != nullptr) {
                block[c] = times_weight(block[c], w[lv]);
            } else if (!md.reduced() || all_levels) {
                // Full coding: the column is the indicator of its own level.
                if (obs != lv) block[c] = 0;
            } else if (obs < 0) {
                // A missing level has no coded row to look up, so the column gets 0.
                block[c] = 0;
            } else {
                // Reduced coding: the coded row of the observation's level, read
                // at this column's coding digit.
                const int32_t n = v.level_count - 1;
                code_class_level(v, ctx.coding_work.data(), obs, n, 1.0);
                block[c] =
                    times_weight(block[c], ctx.coding_work[std::size_t(coding_digit(v, lv))]);
            }
        }
    }
    return 1;
}

}  // namespace

// Outside the weighted path only the columns that receive a value are touched, so the caller must
// have zeroed the block.
int effect_columns(DesignContext& ctx, int32_t e, double* block) {
    const ModelDesc& md = *ctx.md;
    const EffectEntry& ef = md.effects[std::size_t(e)];
    if (!ctx.weight_rows.empty()) {
        for (int32_t v : ef.class_vars) {
            if (ctx.weight_row(v) != nullptr) return weighted_columns(ctx, e, block);
        }
    }
    const double value = md.effect_work[std::size_t(e)].value;
    if (md.reduced()) {
        // The nesting levels form a mixed-radix cell number, last variable fastest: level counts 2
        // and 3 with levels 1 and 2 give t = 1 * 3 + 2 = 5. Each cell owns o consecutive columns.
        int64_t t = 0;
        for (int32_t v : ef.nest_vars) {
            t = t * md.class_vars[std::size_t(v)].level_count + ctx.levels[std::size_t(v)];
        }
        int64_t o = 1;
        for (std::size_t k = 0; k < ef.cross_vars.size(); ++k) {
            const int32_t L = md.class_vars[std::size_t(ef.cross_vars[k])].level_count;
            o *= (k == 0 && first_variable_keeps_all_levels(md, e)) ? L : L - 1;
        }
        // A crossed variable with one level has no reduced columns, which leaves the whole effect
        // without any.
        if (o == 0) return 0;
        if (ef.cross_vars.empty()) {
            block[t] = value;
            return 1;
        }
        double* target = block + t * o;
        const ModelVarEntry& v0 = md.class_vars[std::size_t(ef.cross_vars[0])];
        const int32_t l0 = ctx.levels[std::size_t(ef.cross_vars[0])];
        int64_t width;
        if (first_variable_keeps_all_levels(md, e)) {
            std::fill(target, target + v0.level_count, 0.0);
            target[l0] = value;
            width = v0.level_count;
        } else {
            // The effect's value enters once, through the first variable; the later ones are coded
            // with multiplier 1.0 so that it is not applied again.
            code_class_level(v0, target, l0, v0.level_count - 1, value);
            width = v0.level_count - 1;
        }
        for (std::size_t k = 1; k < ef.cross_vars.size(); ++k) {
            const ModelVarEntry& v = md.class_vars[std::size_t(ef.cross_vars[k])];
            const int32_t n = v.level_count - 1;
            code_class_level(v, ctx.coding_work.data(), ctx.levels[std::size_t(ef.cross_vars[k])],
                             n, 1.0);
            // Runs from the back because entry i spreads over i * n to i * n + n - 1 while the
            // entries below i are still to be read. Target 2, 3 with coded values 1, 5 becomes 2,
            // 10, 3, 15.
            for (int64_t i = width; i-- > 0;) {
                const double b = target[i];
                for (int32_t m = n; m-- > 0;)
                    target[i * n + m] = b * ctx.coding_work[std::size_t(m)];
            }
            width *= n;
        }
        return int(width);
    }
    const int32_t p = md.effect_work[std::size_t(e)].position;
    if (p < 0 || p >= std::max(1, ef.class_combinations)) return 0;
    block[p] = value;
    return 1;
}

namespace {

// Writes e's block at row + first column: the base part, then the Kronecker
// expansion by its constructed variables back to front.
void write_effect_block(DesignContext& ctx, int32_t e, double* row) {
    ModelDesc& md = *ctx.md;
    const EffectEntry& ef = md.effects[std::size_t(e)];
    double* block = row + ef.first_column;
    int32_t remaining = ef.construct_ref_count();
    int64_t w;
    // An effect with no variables at all also takes this branch; only one made purely of
    // constructed variables is seeded from the last of them.
    if (!ef.cont_vars.empty() || !ef.class_vars.empty() || remaining == 0) {
        effect_columns(ctx, e, block);
        w = std::max(1, ef.class_combinations);
    } else {
        const ConstructedVar& last =
            md.constructs[std::size_t(ef.construct_refs[std::size_t(remaining - 1)])];
        std::memcpy(block, last.values.data(), sizeof(double) * std::size_t(last.column_count));
        w = last.column_count;
        --remaining;
    }
    for (int32_t k = remaining; k-- > 0;) {
        const ConstructedVar& cv = md.constructs[std::size_t(ef.construct_refs[std::size_t(k)])];
        const int32_t n = cv.column_count;
        // Copy m = 0 lies on top of the source and so must be written last. With w = 3 and n = 2,
        // columns 3 to 5 get the block times the second value before columns 0 to 2 are scaled by
        // the first.
        for (int32_t m = n; m-- > 0;) {
            const double vm = cv.values[std::size_t(m)];
            double* dst = block + int64_t(m) * w;
            for (int64_t i = w; i-- > 0;) dst[i] = vm * block[i];
        }
        w *= n;
    }
}

}  // namespace

int design_row(DesignContext& ctx, const double* values, const int32_t* levels, double* row) {
    ModelDesc& md = *ctx.md;
    // Null or the context's own array means the data is already loaded; memcpy must not be given
    // overlapping ranges.
    if (values != nullptr && !ctx.values.empty() && values != ctx.values.data())
        std::memcpy(ctx.values.data(), values, sizeof(double) * ctx.values.size());
    if (levels != nullptr && !ctx.levels.empty() && levels != ctx.levels.data())
        std::memcpy(ctx.levels.data(), levels, sizeof(int32_t) * ctx.levels.size());
    if (!md.constructs.empty()) {
        std::fill(ctx.computed.begin(), ctx.computed.end(), 0);
        for (int32_t k = 0; k < int32_t(md.constructs.size()); ++k)
            constructed_variable_columns(ctx, k);
    }
    std::fill(row, row + md.column_count, 0.0);
    for (int32_t e = 0; e < int32_t(md.effects.size()); ++e) write_effect_block(ctx, e, row);
    return int(md.effects.size());
}

void effect_row_block(DesignContext& ctx, int32_t e, double* row) {
    ModelDesc& md = *ctx.md;
    const EffectEntry& ef = md.effects[std::size_t(e)];
    for (int32_t k : ef.construct_refs) {
        ctx.computed[std::size_t(k)] = 0;
        // A split member reads its column from another variable, so that source is marked stale
        // too; otherwise the previous observation's spline could be reused.
        ctx.computed[std::size_t(constructed_value_source(md, k))] = 0;
        constructed_variable_columns(ctx, k);
    }
    std::fill(row + ef.first_column, row + ef.first_column + ef.combination_count, 0.0);
    write_effect_block(ctx, e, row);
}

int effect_group_row_block(DesignContext& ctx, int32_t a, int32_t count, double* row) {
    ModelDesc& md = *ctx.md;
    const EffectEntry& first = md.effects[std::size_t(a)];
    if (count == 0) {
        count = 1;
        while (std::size_t(a + count) < md.effects.size()) {
            const EffectEntry& n = md.effects[std::size_t(a + count)];
            if (!n.is_copy || n.construct_ref_count() != first.construct_ref_count()) break;
            ++count;
        }
    }
    std::fill(ctx.computed.begin(), ctx.computed.end(), 0);
    int64_t W = 0;
    for (int32_t i = 0; i < count; ++i) {
        const EffectEntry& ef = md.effects[std::size_t(a + i)];
        for (int32_t k : ef.construct_refs) constructed_variable_columns(ctx, k);
        W += ef.combination_count;
    }
    // Cleared as one run of W columns, which presumes that the members' blocks follow one another.
    std::fill(row + first.first_column, row + first.first_column + W, 0.0);
    for (int32_t i = 0; i < count; ++i) {
        // Members take over the value and position of effect a, overwriting their own entries, so
        // only a has to be set up for the observation.
        if (i > 0) md.effect_work[std::size_t(a + i)] = md.effect_work[std::size_t(a)];
        write_effect_block(ctx, a + i, row);
    }
    return int(W);
}

}  // namespace ovr::effects
