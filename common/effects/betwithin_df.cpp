// Between-within degrees of freedom of the fixed effects.
#include "common/effects/betwithin_df.h"

#include <algorithm>
#include <cmath>

namespace ovr::effects {
namespace {

constexpr int32_t kNoRelation = 999;

}  // namespace

void betwithin_terms(const BetWithinInput& in, BetWithin* out) {
    const int32_t m = in.effect_count;
    double between_rank = 0;
    for (int32_t k = 0; k < m; ++k)
        if (!in.within[k]) between_rank += in.rank[k];
    // Example: 40 subjects and between effects of ranks 1 and 3 give 36, and a residual df of 200
    // leaves 164 within.
    out->between_df = in.between_count - between_rank;
    out->within_df = in.residual_df - out->between_df;
    out->group.assign(size_t(m), 0);
    out->count.assign(in.within_count, in.within_count + m);
    // With no within df, every group stays 0 and the counts stay unreduced.
    if (out->within_df == 0) return;
    std::vector<int32_t>& g = out->group;
    std::vector<double>& w = out->count;
    int32_t next = 1;
    for (int32_t pos = 0; pos < m; ++pos) {
        if (!in.within[pos]) continue;
        bool related = false;
        for (int32_t k = 0; k < pos; ++k) {
            // Only within effects with equal counts can share a group. The counts in w are still
            // the original ones here.
            if (!in.within[k] || w[size_t(k)] != w[size_t(pos)]) continue;
            const int32_t c = in.containment(in.containment_data, k, pos);
            if (c == kNoRelation) continue;
            related = true;
            // Here `pos` contains `k`, so it joins the group of head `k` as a member, marked by
            // the negative number.
            if (c == -1) {
                if (g[size_t(k)] > 0) g[size_t(pos)] = -g[size_t(k)];
            } else if (c == 1) {
                // Here `k` contains `pos`, so the contained effect takes over as head: with `k` at
                // 2, `pos` becomes 2 and `k` becomes -2.
                if (g[size_t(k)] > 0) {
                    g[size_t(pos)] = g[size_t(k)];
                    g[size_t(k)] = -g[size_t(k)];
                }
            }
        }
        if (!related) g[size_t(pos)] = next++;
    }
    // Counts of contained heads come off their containers, then the ranks of
    // every member of a group off its head.
    for (int32_t k = 0; k < m; ++k) {
        if (!in.within[k] || g[size_t(k)] < 0) continue;
        for (int32_t l = 0; l < m; ++l) {
            if (l == k || !in.within[l] || g[size_t(l)] < 0) continue;
            // Subtracts the original count, not the reduced one, so the result does not depend on
            // the order of the effects.
            if (in.containment(in.containment_data, k, l) == 1) w[size_t(k)] -= in.within_count[l];
        }
    }
    for (int32_t k = 0; k < m; ++k) {
        if (!in.within[k] || g[size_t(k)] < 0) continue;
        for (int32_t l = 0; l < m; ++l)
            if (in.within[l] && std::abs(g[size_t(l)]) == g[size_t(k)]) w[size_t(k)] -= in.rank[l];
    }
}

double betwithin_effect_df(const BetWithinInput& in, const BetWithin& bw, int32_t k, bool has_continuous,
                           bool single_un) {
    if (!in.within[k] || single_un) return bw.between_df;
    if (has_continuous) return bw.within_df;
    // Both vectors are empty when betwithin_terms has not filled `bw`; the effect then uses its
    // own count.
    const int32_t gk = bw.group.empty() ? 0 : bw.group[size_t(k)];
    double count = bw.count.empty() ? in.within_count[k] : bw.count[size_t(k)];
    if (gk < 0) {
        // The head of the group; when it was itself taken into another group
        // the effect keeps its own count.
        for (int32_t l = 0; l < in.effect_count; ++l)
            if (in.within[l] && bw.group[size_t(l)] == -gk) {
                count = bw.count[size_t(l)];
                break;
            }
    }
    // The count never gives more than the within df: 55 against 50 returns 50.
    return std::min(bw.within_df, count);
}

}  // namespace ovr::effects
