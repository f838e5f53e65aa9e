/*
 * Turns a target effect into one coefficient row per target column, spreading weight over the
 * columns of the other effects that fit it. lsmeans_coef_rows refuses unsuitable models and
 * targets, adjusts the factor of each effect, and hands over to build_level_rows, which marks
 * fitting columns, normalises them group by group and scales them. The column tables of the
 * effects are the shared ground: compatibility and grouping both read CLASS levels from them. For
 * rows at chosen continuous settings, constructed_columns_at must first remake the column weights
 * that lsmeans_coef_rows is then given.
 */
#include "common/effects/lsmeans_rows.h"

#include <algorithm>

#include "common/effects/containment.h"
#include "common/effects/design_context.h"
#include "common/effects/design_row.h"
#include "common/effects/effect_lookup.h"

namespace ovr::effects {

namespace {

inline constexpr int32_t kMsgTargetNotClassification = 792;

// The CLASS levels of column r: the column table's row after its constructed
// cells, or the row of the full level-combination table.
const int32_t* table_row(const EffectEntry& e, int32_t r) {
    if (!e.combination_table.empty() && e.combination_width > 0)
        return e.combination_table.data() + std::size_t(r) * std::size_t(e.combination_width) +
               std::size_t(e.construct_ref_count());
    // The CLASS combinations repeat along the columns, so the remainder picks the row: with 3
    // combinations, column 7 reads row 1. The max keeps the divisor from being zero.
    return e.level_table.data() + std::size_t(r % std::max(1, e.class_combinations)) * std::size_t(e.class_count());
}

// The run of columns from start whose nesting levels equal start's.
int32_t nesting_run_end(const EffectEntry& e, int32_t start, int32_t c) {
    // class_vars lists crossed variables before nested ones, so the nested levels begin ncross
    // cells into a row. The scan stops at the first difference and so relies on equal nestings
    // standing together: rows (0, 0), (1, 0), (0, 1) of crossed and nested level, scanned from 0,
    // end at 2.
    const int32_t ncross = int32_t(e.cross_vars.size());
    const int32_t nn = int32_t(e.nest_vars.size());
    const int32_t* s = table_row(e, start);
    int32_t g = start + 1;
    while (g < c) {
        const int32_t* r = table_row(e, g);
        if (!std::equal(r + ncross, r + ncross + nn, s + ncross)) break;
        ++g;
    }
    return g;
}

// Collection: blocks of P columns per continuous member, then one block of
// P x (levels) per CLASS member.
int32_t collection_group_end(const ModelDesc& md, const EffectEntry& e, const ConstructedVar& cv, int32_t start) {
    const int32_t P = std::max(1, e.class_combinations);
    const int32_t E = int32_t(cv.cont_vars.size());
    // With E = 1, P = 2 and one CLASS member of 3 levels, start 0 ends at 2. Start 2 is level 1,
    // the running end goes from 1 to 4, and the group ends at 8, or at 6 under reduced coding,
    // where the member has one column less.
    if (start < E * P) return start + P;
    int32_t end = E;
    const int32_t level = start / P;
    for (int32_t v : cv.class_vars) {
        const ModelVarEntry& m = md.class_vars[std::size_t(v)];
        end += std::max(0, md.reduced() ? m.level_count - 1 : m.level_count);
        if (level < end) break;
    }
    return P * end;
}

// The target's constructed variables: none, or exactly one that is a lag,
// or a multimember or collection without continuous members, and no
// continuous variables.
bool target_constructs_ok(const ModelDesc& md, const EffectEntry& T) {
    // Continuous variables are not looked at on this path; is_non_classification_effect turns them
    // away before it calls.
    if (T.construct_ref_count() == 0) return true;
    if (!T.cont_vars.empty() || T.construct_ref_count() != 1) return false;
    const ConstructedVar& cv = md.constructs[std::size_t(T.construct_refs[0])];
    return cv.kind == kKindLag ||
           ((cv.kind == kKindMultimember || cv.kind == kKindCollection) && cv.cont_vars.empty());
}

// A spline or polynomial crossed with CLASS variables keeps its own columns
// as they are, but averages over the CLASS combinations: each compatible
// column of [g0, g) is divided by the number of compatible columns that
// share its constructed columns (one run of class_combinations columns).
void average_class_part(const EffectEntry& J, double* block, int32_t g0, int32_t g) {
    const int32_t B = std::max(1, J.class_combinations);
    if (B == 1) return;
    // Runs are aligned to multiples of B and then clipped to the group. With B = 3, the values 1 1
    // 0 1 1 0 become 0.5 0.5 0 0.5 0.5 0: each run is divided by its own count of 2, so different
    // constructed columns are not averaged together.
    for (int32_t r0 = g0 - g0 % B; r0 < g; r0 += B) {
        const int32_t a = std::max(r0, g0), b = std::min(r0 + B, g);
        int32_t n = 0;
        for (int32_t l = a; l < b; ++l) n += block[l] != 0;
        if (n > 1)
            for (int32_t l = a; l < b; ++l) block[l] /= double(n);
    }
}

}  // namespace

// Without constructed variables, two columns disagree only where a CLASS variable found in both
// effects has different levels. For a target A at level 1, column (1, 0) of A*B fits and (0, 0)
// does not; B sets no condition.
int levels_compatible(const ModelDesc& md, const EffectEntry& T, int32_t i, const EffectEntry& J,
                      int32_t l) {
    if (T.construct_ref_count() > 0 || J.construct_ref_count() > 0) return levels_agree(md, T, i, J, l);
    if (T.class_count() == 0 || J.class_count() == 0) return 1;
    const int32_t* ti = table_row(T, i);
    const int32_t* jl = table_row(J, l);
    for (int32_t a = 0; a < T.class_count(); ++a) {
        const int32_t v = T.class_vars[std::size_t(a)];
        const int32_t b = find_element(J.class_vars.data(), J.class_count(), &v, 4);
        // An index equal to J's class count means that J lacks the variable, and jl must not be
        // read there.
        if (b < J.class_count() && ti[a] != jl[b]) return 0;
    }
    return 1;
}

int32_t group_end(const ModelDesc& md, const EffectEntry& e, int32_t start) {
    const int32_t c = e.combination_count;
    if (e.construct_ref_count() > 0) {
        const ConstructedVar& first = md.constructs[std::size_t(e.construct_refs[0])];
        // Only the first constructed variable decides whether the collection layout applies.
        if (first.kind == kKindCollection) return std::min(c, collection_group_end(md, e, first, start));
    }
    if (e.nest_vars.empty() || e.class_count() == 0) return c;
    // Without a table there are no nesting levels to compare, so the columns form one group.
    if (e.combination_table.empty() && e.level_table.empty()) return c;
    return nesting_run_end(e, start, c);
}

// One spline or whole polynomial settles it for the effect, even if its other constructed
// variables are of another kind.
bool no_normalise(const ModelDesc& md, const EffectEntry& e) {
    for (int32_t k : e.construct_refs) {
        const ConstructedVar& cv = md.constructs[std::size_t(k)];
        if (cv.kind == kKindSpline) return true;
        if (cv.kind == kKindPolynomial && !is_polynomial_member(md, k)) return true;
    }
    return false;
}

int is_non_classification_effect(const ModelDesc& md, int32_t i) {
    // An index out of range counts as unsuitable, so a caller need not check it first.
    if (i < 0 || i >= int32_t(md.effects.size())) return 1;
    const EffectEntry& e = md.effects[std::size_t(i)];
    if (!e.cont_vars.empty() || e.construct_ref_count() > 1) return 1;
    return target_constructs_ok(md, e) ? 0 : 1;
}

// With B(A), two levels of B in each of two levels of A, and a target that shares neither, the
// marks 1 1 1 1 become 0.5 within each group and 0.25 after division by the 2 groups, so the block
// sums to 1. t must be a valid index, and values either empty or one factor per effect.
int32_t build_level_rows(CoefRows& dst, const ModelDesc& md, int32_t t, const std::vector<double>& values,
                         const std::vector<double>* S, const EffectColumnWeights* weights,
                         CompatibleFn compatible) {
    const EffectEntry& T = md.effects[std::size_t(t)];
    const int32_t m = T.combination_count, n = md.column_count;
    dst = CoefRows(&md, m, n);
    const bool icpt = !md.no_intercept();
    for (int32_t i = 0; i < m; ++i) {
        double* row = dst.row(i);
        if (icpt) row[0] = 1.0;
        // The target passes through the same steps as the other effects. The loop skips effect 0
        // when there is an intercept, whose column is already set.
        for (int32_t j = icpt ? 1 : 0; j < int32_t(md.effects.size()); ++j) {
            const EffectEntry& J = md.effects[std::size_t(j)];
            double* block = row + J.first_column;
            const int32_t c = J.combination_count;
            for (int32_t l = 0; l < c; ++l) {
                if (compatible(md, T, i, J, l))
                    block[l] = S != nullptr ? (*S)[std::size_t(J.first_column + l)] : 1.0;
            }
            const bool keep = S == nullptr && no_normalise(md, J);
            int32_t groups = 0;
            for (int32_t g0 = 0; g0 < c;) {
                // The end found can lie at or before g0, as for a collection start past its last
                // member; the max still moves the loop forward.
                const int32_t g = std::max(g0 + 1, group_end(md, J, g0));
                double x = 0;
                for (int32_t l = g0; l < g; ++l) x += block[l];
                // A group with no fitting column, or with weights that sum to zero, is neither
                // divided nor counted, so the remaining groups share the full weight.
                if (x != 0) {
                    ++groups;
                    if (!keep)
                        for (int32_t l = g0; l < g; ++l) block[l] /= x;
                    else
                        average_class_part(J, block, g0, g);
                }
                g0 = g;
            }
            // At least 1, since an effect may have no group in use.
            const double k = std::max(1, groups);
            const std::vector<double>* w = weights != nullptr ? weights->of(std::size_t(j)) : nullptr;
            // Column weights take the place of values[j], hence the continue; the division by the
            // group count applies to both.
            if (w != nullptr) {
                const int32_t upto = std::min(c, int32_t(w->size()));
                for (int32_t l = 0; l < upto; ++l) block[l] *= (*w)[std::size_t(l)] / k;
                continue;
            }
            const double f = values.empty() ? 1.0 : values[std::size_t(j)];
            for (int32_t l = 0; l < c; ++l) block[l] *= f / k;
        }
    }
    return m;
}

std::optional<CoefRows> lsmeans_coef_rows(const ModelDesc& md, int32_t t,
                                          const std::vector<double>& values,
                                          const std::vector<double>* S,
                                          const MessageSink& messages,
                                          const EffectColumnWeights* weights, double W) {
    if (check_effect_kinds(md, false, false, messages) != 0) return std::nullopt;
    // A continuous target has no levels to average over either: it is
    // refused as the constructed kinds are.
    const bool valid = t >= 0 && t < int32_t(md.effects.size());
    if (!valid || is_non_classification_effect(md, t)) {
        const std::string name = valid ? md.effects[std::size_t(t)].name : "";
        messages(kCatalogueProcedure, kMsgTargetNotClassification,
                 {MessageArg::of(int64_t(name.size())), MessageArg::of(name)});
        return std::nullopt;
    }
    // Column weights and the adjusted values apply only when the model has
    // constructed variables.
    const bool constructed = !md.constructs.empty();
    // The adjustments go into a copy, so the caller's factors stay as given. A vector shorter than
    // the effect list, such as an empty one, is not adjusted.
    std::vector<double> v = values;
    if (constructed && v.size() >= md.effects.size()) {
        const EffectEntry& T = md.effects[std::size_t(t)];
        for (int32_t j = 0; j < int32_t(md.effects.size()); ++j) {
            const EffectEntry& J = md.effects[std::size_t(j)];
            for (int32_t k : J.construct_refs) {
                const ConstructedVar& cv = md.constructs[std::size_t(k)];
                // A NOEFFECT multimember averages over the observed share of
                // its columns.
                if (cv.kind == kKindMultimember && cv.noeffect && S != nullptr && W > 0 && j != t) {
                    // If the effect's columns sum to 80 in S and W is 100, its factor is
                    // multiplied by 0.8. W enters the rows nowhere else.
                    double s = 0;
                    for (int32_t l = 0; l < J.combination_count; ++l) s += (*S)[std::size_t(J.first_column + l)];
                    v[std::size_t(j)] *= s / W;
                }
                // A lag of R time levels spreads over R - 1 of them.
                if (cv.kind == kKindLag) {
                    const int c = effect_containment(md, J, T);
                    const int32_t R = cv.lag.period_levels;
                    // R = 4 gives a factor of 4/3; the test R > 1 keeps the divisor from being
                    // zero.
                    if ((c == 0 || c == 1) && R > 1) v[std::size_t(j)] *= double(R) / double(R - 1);
                }
            }
        }
    }
    CoefRows out;
    build_level_rows(out, md, t, v, S, constructed ? weights : nullptr, &levels_compatible);
    return out;
}

// Works in md itself: the values of the constructed variables are overwritten, so md must not
// serve another observation at the same time. Effects without constructed variables or without
// existing weights are passed over.
int32_t constructed_columns_at(ModelDesc& md, const std::vector<double>& x, EffectColumnWeights& weights) {
    DesignContext ctx(&md);
    std::fill(ctx.computed.begin(), ctx.computed.end(), 0);
    const std::size_t nx = std::min(x.size(), ctx.values.size());
    std::copy(x.begin(), x.begin() + std::ptrdiff_t(nx), ctx.values.begin());
    // Only continuous settings are given, so the CLASS variables get no level here.
    std::fill(ctx.levels.begin(), ctx.levels.end(), -1);
    for (int32_t e = 0; e < int32_t(md.effects.size()); ++e) {
        const EffectEntry& ef = md.effects[std::size_t(e)];
        if (ef.construct_ref_count() == 0 || weights.of(std::size_t(e)) == nullptr) continue;
        std::vector<double>& v = weights.weights[std::size_t(e)];
        v.resize(std::size_t(std::max(0, ef.combination_count)), 0.0);
        const int32_t C = int32_t(v.size());
        bool processed = false, first = true;
        for (int32_t k = 0; k < ef.construct_ref_count(); ++k) {
            const int32_t ref = ef.construct_refs[std::size_t(k)];
            ConstructedVar& cv = md.constructs[std::size_t(ref)];
            if (cv.kind == kKindSpline || cv.kind == kKindPolynomial) {
                const bool member = cv.kind == kKindPolynomial && is_polynomial_member(md, ref);
                ctx.computed[std::size_t(ref)] = 0;
                constructed_variable_columns(ctx, ref);
                // The weights become a product over the effect's splines and polynomials, so the
                // first of them replaces the old weights by 1.
                if (first) std::fill(v.begin(), v.end(), 1.0);
                first = false;
                for (int32_t l = 0; l < C; ++l) {
                    // A split polynomial's member reads the first cell of the row, the others the
                    // cell at their own position k. A column index outside the values makes the
                    // weight 0.
                    const int32_t cell = member ? 0 : k;
                    const int32_t col = ef.combination_table.empty()
                                            ? l
                                            : ef.combination_table[std::size_t(l) * std::size_t(ef.combination_width) +
                                                                   std::size_t(cell)];
                    v[std::size_t(l)] *=
                        col >= 0 && col < int32_t(cv.values.size()) ? cv.values[std::size_t(col)] : 0.0;
                }
                processed = true;
            } else if (cv.kind == kKindCollection) {
                ctx.computed[std::size_t(ref)] = 0;
                constructed_variable_columns(ctx, ref);
                const int32_t E = int32_t(cv.cont_vars.size());
                // The E continuous members come first in values; the columns of the CLASS members
                // after them are set to 1. The min covers a vector shorter than E.
                if (!cv.class_vars.empty())
                    std::fill(cv.values.begin() + std::min<std::ptrdiff_t>(E, std::ptrdiff_t(cv.values.size())),
                              cv.values.end(), 1.0);
                const int32_t P = ef.class_count() > 0 ? std::max(1, ef.class_combinations) : 1;
                // Each value is repeated over the P CLASS combinations: values 2.5 1 1 with P = 2
                // give the weights 2.5 2.5 1 1 1 1.
                for (int32_t col = 0; col < int32_t(cv.values.size()); ++col)
                    for (int32_t r = 0; r < P && col * P + r < C; ++r)
                        v[std::size_t(col * P + r)] = cv.values[std::size_t(col)];
                // build_level_rows divides by the number of groups, and a collection has one group
                // per member. Multiplying by the member count cancels that, so the members add up
                // instead of being averaged: with 2 members in use, 2 / 2 = 1.
                const double members = double(E + int32_t(cv.class_vars.size()));
                for (double& w : v) w *= members;
                processed = true;
            }
        }
        // Effects whose constructed variables are lags or multimembers alone keep their earlier
        // weights and take no continuous factor.
        if (processed)
            for (int32_t c : ef.cont_vars) {
                // A variable without a setting in x counts as 1 and leaves the weights as they
                // are.
                const double xc = std::size_t(c) < x.size() ? x[std::size_t(c)] : 1.0;
                for (double& w : v) w *= xc;
            }
    }
    return int32_t(md.effects.size());
}

}  // namespace ovr::effects
