/*
 * Turns the column sums of a data pass into one scaled total per effect and, for effects built
 * from constructed variables, one weight per column. accumulate_effect_sums walks the effects,
 * counts the kinds of constructs each refers to and lets those counts choose between the spline
 * and polynomial rule and the collection rule. The weights go into the caller's
 * EffectColumnWeights, where the has flag marks the effects that received a vector.
 */
#include "common/effects/effect_sums.h"

#include <algorithm>

#include "common/numeric/vector_kernels.h"

namespace ovr::effects {

bool is_polynomial_member(const ModelDesc& md, int32_t construct) {
    if (construct < 0 || construct >= int32_t(md.constructs.size())) return false;
    if (md.constructs[std::size_t(construct)].kind != kKindPolynomial) return false;
    // Each map entry covers the half-open range from first to first + count: (4, 3) covers
    // constructs 4, 5 and 6. The first range that holds the construct decides, and a range of one
    // is no split.
    for (const auto& [first, count] : md.effect_stmt_map)
        if (construct >= first && construct < first + count) return count > 1;
    return false;
}

namespace {

struct ConstructCounts {
    int32_t splines = 0, split_splines = 0;
    int32_t collections = 0;  // collections with continuous inputs
    int32_t polys = 0, poly_members = 0;
};

ConstructCounts count_constructs(const ModelDesc& md, const EffectEntry& e) {
    ConstructCounts n;
    for (int32_t k = 0; k < e.construct_ref_count(); ++k) {
        const int32_t ref = e.construct_refs[std::size_t(k)];
        const ConstructedVar& cv = md.constructs[std::size_t(ref)];
        if (cv.kind == kKindSpline) {
            ++n.splines;
            // split_splines counts a subset of splines, as poly_members does of polys, so equal
            // counts later mean that every one is split.
            if (cv.spline.split) ++n.split_splines;
        } else if (cv.kind == kKindCollection && !cv.cont_vars.empty()) {
            ++n.collections;
        } else if (cv.kind == kKindPolynomial) {
            ++n.polys;
            if (is_polynomial_member(md, ref)) ++n.poly_members;
        }
    }
    return n;
}

// The weights of a spline or polynomial effect: each column's own sum, or,
// crossed with CLASS variables, the sum of the run of class_combinations
// columns that share its constructed columns (the constructed columns' weight
// over every CLASS combination, which the LS-means rows share among the
// combinations they average over); every member of a split statement takes
// the effect's total.
void constructed_weights(const EffectEntry& e, const double* s, double a, double total,
                         bool all_members, std::vector<double>& w) {
    const int32_t C = e.combination_count;
    // Tested before all_members, so an effect without CLASS variables keeps separate column
    // weights even when its statement is split.
    if (e.class_count() == 0) {
        for (int32_t c = 0; c < C; ++c) w[std::size_t(c)] = a * s[c];
    } else if (all_members) {
        std::fill(w.begin(), w.end(), total);
    } else {
        // A step of at least 1 keeps the loop below moving when class_combinations is 0.
        const int32_t B = std::max(1, e.class_combinations);
        for (int32_t r = 0; r < C; r += B) {
            // With C = 6, B = 3, a = 1 and sums 1 to 6, the first three weights are 6 and the last
            // three 15. The clamp covers a short last run.
            const int32_t end = std::min(C, r + B);
            const double run = a * numeric::vector_sum(s + r, end - r);
            std::fill(w.begin() + r, w.begin() + end, run);
        }
    }
}

void collection_weights(const ModelDesc& md, const EffectEntry& e, const double* s, double a,
                        std::vector<double>& w) {
    // Only the first construct is read; the caller comes here only for effects with a single
    // reference.
    const ConstructedVar& cv = md.constructs[std::size_t(e.construct_refs[0])];
    const int32_t E = int32_t(cv.cont_vars.size());
    const int32_t J = int32_t(cv.class_vars.size());
    const double b = a * double(E + J);
    const int32_t C = e.combination_count;
    if (e.class_count() > 0) {
        const int32_t B = std::max(1, e.class_combinations);
        // One run of B columns per continuous input, then one per CLASS input, B times its levels
        // long. Two continuous inputs, B = 3 and one 4-level CLASS input give runs of 3, 3 and 12.
        std::vector<int32_t> runs(static_cast<std::size_t>(E), B);
        for (int32_t j : cv.class_vars)
            runs.push_back(B * md.class_vars[std::size_t(j)].level_count);
        int32_t start = 0;
        for (int32_t len : runs) {
            const int32_t end = std::min(C, start + len);
            if (end <= start) break;
            const double run = numeric::vector_sum(s + start, end - start);
            std::fill(w.begin() + start, w.begin() + end, run);
            start = end;
        }
        for (double& v : w) v *= b;
        return;
    }
    // Without crossing, the first E columns hold the continuous inputs and get scaled sums; the
    // columns after them get the plain input count E + J.
    for (int32_t c = 0; c < C; ++c)
        w[std::size_t(c)] = c < E ? b * s[c] : (J > 0 ? double(E + J) : 0.0);
}

}  // namespace

void accumulate_effect_sums(const ModelDesc& md, const double* column_sums, double* out,
                            const double* divisors, double a, EffectColumnWeights& weights) {
    if (column_sums == nullptr || out == nullptr) return;
    weights.resize(md.effects.size());
    for (std::size_t i = 0; i < md.effects.size(); ++i) {
        const EffectEntry& e = md.effects[i];
        const double* s = column_sums + e.first_column;
        const int32_t C = e.combination_count;
        double total = a * numeric::vector_sum(s, C);
        if (divisors != nullptr && !is_missing(divisors[i]) && divisors[i] != 0.0)
            total /= divisors[i];
        out[i] = total;
        const ConstructCounts n = count_constructs(md, e);
        if (n.splines + n.collections + n.polys == 0) continue;
        std::vector<double>& w = weights.weights[i];
        // Zeros come first because collection_weights writes only the columns its runs reach.
        w.assign(static_cast<std::size_t>(C), 0.0);
        weights.has[i] = 1;
        // Splines take precedence: when an effect has any, the polynomial counts play no part in
        // all_members.
        if (n.splines > 0 || n.polys > 0)
            constructed_weights(
                e, s, a, total,
                n.splines > 0 ? n.split_splines == n.splines : n.poly_members == n.polys, w);
        else if (n.collections > 0 && e.construct_ref_count() <= 1)
            collection_weights(md, e, s, a, w);
    }
}

}  // namespace ovr::effects
