#include "common/effects/lsmeans_rows.h"

#include <algorithm>

#include "common/effects/containment.h"
#include "common/effects/effect_lookup.h"

namespace ovr::effects {

namespace {

inline constexpr int32_t kMsgTargetNotClassification = 792;

const int32_t* table_row(const EffectEntry& e, int32_t r) {
    if (!e.combination_table.empty() && e.combination_width > 0)
        return e.combination_table.data() + std::size_t(r) * std::size_t(e.combination_width) +
               std::size_t(e.construct_ref_count());
    return e.level_table.data() + std::size_t(r) * std::size_t(e.class_count());
}

bool has_nesting(const EffectEntry& e) { return !e.nest_vars.empty(); }

}  // namespace

int levels_compatible(const ModelDesc& md, const EffectEntry& T, int32_t i, const EffectEntry& J,
                      int32_t l) {
    (void)md;
    if (T.class_count() == 0 || J.class_count() == 0) return 1;
    const int32_t* ti = table_row(T, i % std::max(1, T.class_combinations));
    const int32_t* jl = table_row(J, l % std::max(1, J.class_combinations));
    for (int32_t a = 0; a < T.class_count(); ++a) {
        const int32_t v = T.class_vars[std::size_t(a)];
        const int32_t b = find_element(J.class_vars.data(), J.class_count(), &v, 4);
        if (b < J.class_count() && ti[a] != jl[b]) return 0;
    }
    return 1;
}

int32_t group_end(const ModelDesc& md, const EffectEntry& e, int32_t start) {
    (void)md;
    const int32_t c = e.combination_count;
    if (!has_nesting(e) || e.class_count() == 0) return c;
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

int is_non_classification_effect(const ModelDesc& md, int32_t i) {
    if (i < 0 || i >= int32_t(md.effects.size())) return 1;
    const EffectEntry& e = md.effects[std::size_t(i)];
    if (!e.cont_vars.empty() || e.construct_ref_count() > 1) return 1;
    if (e.construct_ref_count() == 1) {
        const ConstructedVar& cv = md.constructs[std::size_t(e.construct_refs[0])];
        const bool ok =
            cv.kind == kKindLag ||
            ((cv.kind == kKindMultimember || cv.kind == kKindCollection) && cv.cont_vars.empty());
        return ok ? 0 : 1;
    }
    return 0;
}

std::optional<CoefRows> lsmeans_coef_rows(const ModelDesc& md, int32_t t,
                                          const std::vector<double>& values,
                                          const std::vector<double>* S,
                                          const MessageSink& messages) {
    if (check_effect_kinds(md, false, false, messages) != 0) return std::nullopt;
    if (is_non_classification_effect(md, t)) {
        const std::string name =
            t >= 0 && t < int32_t(md.effects.size()) ? md.effects[std::size_t(t)].name : "";
        messages(kCatalogueProcedure, kMsgTargetNotClassification,
                 {MessageArg::of(int64_t(name.size())), MessageArg::of(name)});
        return std::nullopt;
    }
    const EffectEntry& T = md.effects[std::size_t(t)];
    const int32_t m = T.combination_count, n = md.column_count;
    CoefRows out(&md, m, n);
    const bool icpt = !md.no_intercept();
    for (int32_t i = 0; i < m; ++i) {
        double* row = out.row(i);
        if (icpt) row[0] = 1.0;
        for (int32_t j = icpt ? 1 : 0; j < int32_t(md.effects.size()); ++j) {
            const EffectEntry& J = md.effects[std::size_t(j)];
            double* block = row + J.first_column;
            const int32_t c = J.combination_count;
            for (int32_t l = 0; l < c; ++l) {
                if (levels_compatible(md, T, i, J, l))
                    block[l] = S != nullptr ? (*S)[std::size_t(J.first_column + l)] : 1.0;
            }
            bool no_normalise = false;
            for (int32_t k : J.construct_refs) {
                const ConstructedVar& cv = md.constructs[std::size_t(k)];
                no_normalise |= cv.kind == kKindSpline || cv.kind == kKindPolynomial;
            }
            int32_t groups = 0;
            for (int32_t g0 = 0; g0 < c;) {
                const int32_t g = std::max(g0 + 1, group_end(md, J, g0));
                double x = 0;
                for (int32_t l = g0; l < g; ++l) x += block[l];
                if (x != 0) {
                    ++groups;
                    if (!(S == nullptr && no_normalise)) {
                        for (int32_t l = g0; l < g; ++l) block[l] /= x;
                    }
                }
                g0 = g;
            }
            const double f = values.empty() ? 1.0 : values[std::size_t(j)];
            for (int32_t l = 0; l < c; ++l) block[l] *= f / std::max(1, groups);
        }
    }
    return out;
}

}  // namespace ovr::effects
