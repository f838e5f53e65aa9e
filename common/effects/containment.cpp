/*
 * Decides how the span of one model effect relates to another's: equal, containing, contained or
 * unrelated. Set comparisons of the variable lists settle the cases they can, and the numeric span
 * test takes the remaining ones that involve constructed variables. The cache runs this decision
 * on demand for pairs of effect indices and fills both directions from one answer. Separately, a
 * check over the model's effects rejects unsupported mixtures of constructed variables with each
 * other or with plain variables, reporting the first one found.
 */
#include "common/effects/containment.h"

#include <algorithm>

namespace ovr::effects {

namespace {

int count_of(const std::vector<int32_t>& list, int32_t v) {
    return int(std::count(list.begin(), list.end(), v));
}

// True when every constructed variable of the larger list that the smaller
// does not hold exactly once is a collection without continuous members.
bool extras_are_class_collections(const ModelDesc& md, const EffectEntry& small,
                                  const EffectEntry& large) {
    for (int32_t k : large.construct_refs) {
        if (count_of(small.construct_refs, k) == 1) continue;
        const ConstructedVar& cv = md.constructs[std::size_t(k)];
        if (cv.kind != kKindCollection || !cv.cont_vars.empty()) return false;
    }
    return true;
}

// The numeric test of A against B with the given record.
int numeric_containment(const EffectEntry& a, const EffectEntry& b, const EffectTestInfo* record) {
    // The span test is asked in one direction first; the reverse runs only if that finds neither
    // equality nor containment. A "contains" from the reverse call is about B, so it is turned
    // into "contained" for A.
    const int r = effect_span_test(a, b, record);
    if (r == kSetEqual || r == kSetContains) return r;
    const int r2 = effect_span_test(b, a, record);
    return r2 == kSetContains ? kSetContained : r2;
}

bool subset_or_equal(int set_result) {
    return set_result == kSetEqual || set_result == kSetContained;
}

// Exactly one of A and B has constructed variables: W, the other N. Returns
// 1 when W contains N, 999 when it does not, kContainmentUnknown when only
// the numeric test can tell.
int one_sided(const ModelDesc& md, const EffectEntry& W, const EffectEntry& N) {
    const bool n_cont = !N.cont_vars.empty(), n_class = !N.class_vars.empty();
    const bool w_cont = !W.cont_vars.empty(), w_class = !W.class_vars.empty();
    if (W.construct_refs.size() == 1) {
        const ConstructedVar& c = md.constructs[std::size_t(W.construct_refs[0])];
        const bool c_class = !c.class_vars.empty(), c_cont = !c.cont_vars.empty();
        // N's continuous list has to match one of two lists whole, the constructed variable's or
        // W's own. With N holding x, a constructed variable over x passes even if W itself lists
        // z.
        if (n_cont && compare_int_sets(N.cont_vars, c.cont_vars) != kSetEqual &&
            compare_int_sets(N.cont_vars, W.cont_vars) != kSetEqual)
            return kSetUnrelated;
        // N has no variables at all here, so the question is whether W spans the intercept. Kinds
        // not listed are left to the numeric test.
        if (!n_cont && !n_class) {
            const bool spans_intercept = (c.kind == kKindCollection && c_class) ||
                                         (c.kind == kKindMultimember && c.class_vars.size() == 1) ||
                                         c.kind == kKindLag ||
                                         (c.kind == kKindSpline && c.spline.basis == 1);
            return spans_intercept ? kSetContains : kContainmentUnknown;
        }
        if (n_class && !n_cont) {
            if (!c_class && !w_class) return kSetUnrelated;
            // Example: N is A, and W is A with a collection of class variable B. The class lists
            // are equal and nothing is continuous, so W contains N without a numeric test.
            if (w_class && !w_cont && c_class && !c_cont &&
                compare_sets(N.class_vars, W.class_vars) == kSetEqual)
                return kSetContains;
            return kContainmentUnknown;
        }
        if (n_cont && !n_class) {
            if (!c_cont && !w_cont) return kSetUnrelated;
            if (w_cont && c.kind == kKindCollection && c_class && !c_cont &&
                compare_int_sets(N.cont_vars, W.cont_vars) == kSetEqual)
                return kSetContains;
            return kContainmentUnknown;
        }
        return kContainmentUnknown;
    }
    // W has two or more constructed variables from here on, since the caller passes a W with at
    // least one. Members are totalled over all of them, so a zero total means that none has a
    // member of that type.
    std::size_t class_members = 0, cont_members = 0;
    bool all_collections = true;
    for (int32_t k : W.construct_refs) {
        const ConstructedVar& c = md.constructs[std::size_t(k)];
        class_members += c.class_vars.size();
        cont_members += c.cont_vars.size();
        all_collections = all_collections && c.kind == kKindCollection;
    }
    if (class_members == 0 && !n_cont && n_class && !w_class) return kSetUnrelated;
    if (cont_members == 0 && !n_cont && !w_cont && n_class && w_class &&
        compare_sets(N.class_vars, W.class_vars) == kSetEqual)
        return kSetContains;
    // Unlike the test above, this one needs every constructed variable to be a collection, and N's
    // class list may be smaller than W's. N with A and x lies in W with A, B and x.
    if (cont_members == 0 && all_collections && n_cont && w_cont &&
        compare_int_sets(N.cont_vars, W.cont_vars) == kSetEqual &&
        subset_or_equal(compare_sets(N.class_vars, W.class_vars)))
        return kSetContains;
    return kContainmentUnknown;
}

}  // namespace

// The result is read from A's side: kSetContains means A contains B. Swapping the arguments swaps
// the two containment results.
int effect_containment(const ModelDesc& md, const EffectEntry& a, const EffectEntry& b,
                       const EffectTestRecords* records) {
    // Compares addresses, so only the very same entry stops here; two entries with equal contents
    // go through the tests below.
    if (&a == &b) return kSetEqual;
    const bool ca = !a.construct_refs.empty();
    const bool cb = !b.construct_refs.empty();
    if (!ca && !cb) {
        // Plain effects need identical continuous lists before their classes are compared: A*x and
        // B*z are unrelated whatever their class lists.
        if (compare_int_sets(a.cont_vars, b.cont_vars) != kSetEqual) return kSetUnrelated;
        // class(B) inside class(A): A contains B (1).
        return compare_sets(a.class_vars, b.class_vars);
    }
    if (ca && cb) {
        const bool cont_equal = compare_int_sets(a.cont_vars, b.cont_vars) == kSetEqual;
        const int cv = compare_int_sets(a.construct_refs, b.construct_refs);
        const int cls = compare_sets(a.class_vars, b.class_vars);
        if (cont_equal && cv == kSetEqual) return cls;
        // Example: both have class A, A refers to constructed variable 0 and B to 0 and 1. If 1 is
        // a collection of class variables only, A is contained in B.
        if (cont_equal && subset_or_equal(cls) && cv == kSetContained &&
            extras_are_class_collections(md, a, b))
            return kSetContained;
        if (cont_equal && (cls == kSetEqual || cls == kSetContains) && cv == kSetContains &&
            extras_are_class_collections(md, b, a))
            return kSetContains;
        // The record is taken for A, the first argument, even though the numeric test may also run
        // in the reverse direction.
        const EffectTestInfo* record = records ? records->of(md, a) : nullptr;
        return numeric_containment(a, b, record);
    }
    const EffectEntry& W = ca ? a : b;
    const EffectEntry& N = ca ? b : a;
    const EffectTestInfo* record = records ? records->of(md, W) : nullptr;
    // Without a record for W the pair counts as unrelated, even where the list comparisons in
    // one_sided could have given an answer.
    if (record == nullptr) return kSetUnrelated;
    const int r = one_sided(md, W, N);
    // one_sided answers from W's side, so the result is flipped when W is B. The numeric test
    // below gets A and B in their own order and needs no flip.
    if (r == kSetContains) return ca ? kSetContains : kSetContained;
    if (r == kSetUnrelated) return kSetUnrelated;
    return numeric_containment(a, b, record);
}

// kContainmentUnknown marks pairs not yet computed. The model is held by pointer and the table is
// sized once, so the model must outlive the cache and keep its number of effects.
ContainmentCache::ContainmentCache(const ModelDesc& model, const EffectTestRecords* test_records)
    : md(&model),
      records(test_records),
      table(model.effects.size() * model.effects.size(), kContainmentUnknown) {}

int32_t ContainmentCache::get(int32_t i, int32_t j) {
    const std::size_t n = md->effects.size();
    int32_t& slot = table[std::size_t(i) * n + std::size_t(j)];
    if (slot == kContainmentUnknown) {
        slot = effect_containment(*md, md->effects[std::size_t(i)], md->effects[std::size_t(j)],
                                  records);
        // Only the two containment results change sign in the mirrored slot; the others are
        // symmetric. With 3 effects, a 1 for (0, 2) goes in slot 2 and -1 in slot 6.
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
        // Several constructed variables may share an effect only if each is a spline or a
        // polynomial; one other kind is enough to reject it.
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
            // quiet suppresses only the message; the return value still reports the failure, and
            // later effects are not examined.
            if (!quiet) messages(catalogue, number);
            return 1;
        }
    }
    return 0;
}

}  // namespace ovr::effects
