#include "common/effects/containment.h"

namespace ovr::effects {

int effect_containment(const ModelDesc& md, const EffectEntry& a, const EffectEntry& b) {
    (void)md;
    if (&a == &b) return kSetEqual;
    const bool ca = !a.construct_refs.empty();
    const bool cb = !b.construct_refs.empty();
    if (!ca && !cb) {
        if (compare_int_sets(a.cont_vars, b.cont_vars) != kSetEqual) return kSetUnrelated;
        // class(B) inside class(A): A contains B (1).
        return compare_sets(a.class_vars, b.class_vars);
    }
    if (ca && cb && compare_int_sets(a.cont_vars, b.cont_vars) == kSetEqual &&
        compare_int_sets(a.construct_refs, b.construct_refs) == kSetEqual) {
        return compare_sets(a.class_vars, b.class_vars);
    }
    return kSetUnrelated;
}

ContainmentCache::ContainmentCache(const ModelDesc& model)
    : md(&model), table(model.effects.size() * model.effects.size(), kContainmentUnknown) {}

int32_t ContainmentCache::get(int32_t i, int32_t j) {
    const std::size_t n = md->effects.size();
    int32_t& slot = table[std::size_t(i) * n + std::size_t(j)];
    if (slot == kContainmentUnknown) {
        slot = effect_containment(*md, md->effects[std::size_t(i)], md->effects[std::size_t(j)]);
        const int32_t mirror = (slot == 1 || slot == -1) ? -slot : slot;
        table[std::size_t(j) * n + std::size_t(i)] = mirror;
    }
    return slot;
}

}  // namespace ovr::effects

namespace ovr::effects {

int check_effect_kinds(const ModelDesc& md, bool quiet, bool skip, const MessageSink& messages) {
    if (skip) return 0;
    constexpr int32_t kMsgMixedKinds = 793, kMsgLagWithOthers = 794, kMsgNoEffectWithOthers = 795;
    constexpr int32_t kMsgUnknownKind = 40;
    for (const EffectEntry& e : md.effects) {
        const std::size_t n = e.construct_refs.size();
        if (n == 0) continue;
        const bool others = !e.class_vars.empty() || !e.cont_vars.empty();
        int32_t catalogue = kCatalogueProcedure, number = 0;
        if (n >= 2) {
            for (int32_t k : e.construct_refs) {
                const int32_t kind = md.constructs[std::size_t(k)].kind;
                if (kind != kKindSpline && kind != kKindPolynomial) number = kMsgMixedKinds;
            }
        } else {
            const ConstructedVar& cv = md.constructs[std::size_t(e.construct_refs[0])];
            if (cv.kind == kKindLag && others)
                number = kMsgLagWithOthers;
            else if (cv.kind == kKindMultimember && cv.noeffect && others)
                number = kMsgNoEffectWithOthers;
            else if (cv.kind < kKindMultimember || cv.kind > kKindLag) {
                catalogue = kCatalogueEffects;
                number = kMsgUnknownKind;
            }
        }
        if (number != 0) {
            if (!quiet) messages(catalogue, number);
            return 1;
        }
    }
    return 0;
}

}  // namespace ovr::effects
