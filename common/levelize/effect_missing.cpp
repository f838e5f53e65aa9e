/*
 * Decides for one observation whether an effect can be used, by testing the constructed variables
 * the effect refers to against the values and class indexes held in the context. Each kind has its
 * own test, and the first failing variable ends the search. The outcome goes back as 1 or 0 and
 * also into the caller's flags, so after one failing effect later calls with the same flags return
 * 0 at once.
 */
#include "common/levelize/classify.h"
#include "common/levelize/level_tables.h"

namespace ovr::levelize {

int32_t check_effect_missing(int32_t* flags, LevelContext* ctx, ModelDesc* m, int32_t effect) {
    if (*flags & kObsNotPlaced) return 0;
    EffectEntry& e = m->effects[size_t(effect)];
    e.missing_flag = 0;
    bool fail = false;
    for (int32_t ci : e.construct_refs) {
        const ConstructedVar& cv = m->constructs[size_t(ci)];
        switch (cv.kind) {
            case kKindMultimember: {
                size_t members = cv.class_vars.size();
                size_t w = cv.cont_vars.size();
                // Member k pairs with weight k, and a missing weight counts only where that member
                // has a level. Members beyond the last weight are not tested here.
                if (members >= 1 && w != 0)
                    for (size_t k = 0; k < members && k < w && !fail; ++k)
                        if (ctx->classIndex[size_t(cv.class_vars[k])] >= 0 &&
                            is_missing(ctx->values[size_t(cv.cont_vars[k])]))
                            fail = true;
                if (fail) break;
                int64_t sum = 0;
                double weightTotal = 0;
                for (size_t k = 0; k < members; ++k) {
                    int32_t level = ctx->classIndex[size_t(cv.class_vars[k])];
                    sum += level;
                    if (cv.weight_check && w != 0 && level >= 0 && k < w)
                        weightTotal += ctx->values[size_t(cv.cont_vars[k])];
                }
                // Relies on -1 being the lowest index: three members at -1 sum to -3, while -1, 0,
                // -1 gives -2 and goes on.
                if (sum == -int64_t(members)) {
                    if (!cv.all_missing_allowed) {
                        fail = true;
                        break;
                    }
                    *flags |= kObsAllMembersMissing;
                    e.missing_flag = 1;
                    continue;
                }
                // Weights can cancel: 2 and -2 total 0, which fails the effect just as a missing
                // total does.
                if (cv.weight_check && w != 0 && (is_missing(weightTotal) || weightTotal == 0))
                    fail = true;
                break;
            }
            case kKindSpline:
            case kKindPolynomial:
                for (int32_t j : cv.cont_vars)
                    if (is_missing(ctx->values[size_t(j)])) fail = true;
                break;
            case kKindCollection:
                for (int32_t j : cv.class_vars)
                    if (ctx->classIndex[size_t(j)] == -1) fail = true;
                for (int32_t j : cv.cont_vars)
                    if (is_missing(ctx->values[size_t(j)])) fail = true;
                break;
            case kKindLag:
                if (m->lag_state_flag && cv.lag.lag_value == -1) fail = true;
                break;
            default:
                break;
        }
        if (fail) {
            *flags |= kObsEffectMissing | kObsNotPlaced;
            return 0;
        }
    }
    return 1;
}

}  // namespace ovr::levelize
