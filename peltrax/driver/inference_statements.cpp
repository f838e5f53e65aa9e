// The inference statements (LSMEANS, LSMESTIMATE, ESTIMATE, COVTEST): their
// checks and the simulation seed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "peltrax/driver/statement_parts.h"
#include "common/host/random_seed.h"

namespace ovr::peltrax::stmt {
namespace {

struct SeedState {
    bool set = false;          // a statement gave a seed
    bool needed_lsm = false;   // an LSMEANS or LSMESTIMATE simulation needs one
    bool needed_joint = false; // a constrained joint test needs one
    bool needed_est = false;   // an ESTIMATE simulation needs one
};

bool slot_given(const abi::StatementNode* n, int k, double* v) { return slot_number(n, k, v) && !std::isnan(*v); }

void take_seed(PelFitContext* ctx, SeedState& st, const abi::StatementNode* n, double v) {
    int32_t seed;
    if (v >= 2147483647.0) {
        hostIssueMessage(kCataloguePeltrax, msg::kSeedTooLarge, int32_t(2147483647));
        fail(ctx, n, kStepModelError);
    } else if (v < 0) {
        hostIssueMessage(kCataloguePeltrax, msg::kSeedNegative);
        seed = -1;
    } else {
        seed = int32_t(v);
    }
    if (st.set && seed != ctx->seed) {
        hostIssueMessage(kCataloguePeltrax, msg::kSeedReplaced, seed);
        ctx->running_status = std::max(ctx->running_status, kStepWarning);
    }
    ctx->seed = seed;
    st.set = true;
}

// The statement's options that take a default in place of a value out of
// their range: ALPHA= (slot `alpha_slot`, -1 none), NSAMP=0 and the
// estimability tolerance SINGULAR= or EPSILON= (`tolerance_slot`).
void option_notes(const abi::StatementNode* n, int alpha_slot, int tolerance_slot, const char* what) {
    double v = 0;
    // NSAMP= of ADJUST=SIMULATE( ) (slot 36) or of the statement or its JOINT( ) (25).
    if ((slot_given(n, 36, &v) && v == 0) || (slot_given(n, 25, &v) && v == 0))
        hostIssueMessage(kCataloguePeltrax, msg::kNsampZero, what);
    if (alpha_slot >= 0 && slot_given(n, alpha_slot, &v) && !(v > 0 && v < 1))
        hostIssueMessage(kCataloguePeltrax, msg::kAlphaRange, what);
    if (slot_given(n, tolerance_slot, &v) && !(v > 0 && v < 1))
        hostIssueMessage(kCataloguePeltrax, msg::kToleranceRange, what);
}

bool first_code_is(const abi::StatementNode* n, int k, int32_t code) {
    const std::vector<int32_t> c = slot_codes(n, k);
    return !c.empty() && c[0] == code;
}

}  // namespace

void inference_statements(PelFitContext* ctx) {
    constexpr int32_t kSimulate = -5;
    SeedState st;
    bool lsm_seed = false;
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr; n = n->next) {
        if (std::strncmp(n->keyword, "LSMEAN", 6) != 0 || std::strncmp(n->keyword, "LSMEST", 6) == 0) continue;
        option_notes(n, 5, 3, "LSMEANS");
        double v = 0;
        if (first_code_is(n, 8, kSimulate)) {
            st.needed_lsm = true;
            if (slot_given(n, 24, &v)) {
                take_seed(ctx, st, n, v);
                lsm_seed = true;
            }
        }
    }
    if (lsm_seed) resolve_random_seed(&ctx->seed, 1);
    bool lsme_seed = false;
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr; n = n->next) {
        if (std::strncmp(n->keyword, "LSMEST", 6) != 0) continue;
        option_notes(n, 5, 3, "LSMESTIMATE");
        double v = 0;
        if (first_code_is(n, 7, kSimulate) && !lsm_seed) {
            st.needed_lsm = true;
            if (slot_given(n, 24, &v) || slot_given(n, 32, &v)) {
                take_seed(ctx, st, n, v);
                lsme_seed = true;
            }
        }
        const bool constrained = abi::node_flag(n, 11) &&
                                 (abi::node_flag(n, 18) || abi::node_flag(n, 19) || slot_of(n, 31) != nullptr);
        if (constrained && !st.set) {
            st.needed_joint = true;
            // The statement's SEED=, else the one inside JOINT( ).
            if (slot_given(n, 32, &v) || slot_given(n, 24, &v)) {
                take_seed(ctx, st, n, v);
                lsme_seed = true;
            }
        }
    }
    if (lsme_seed) resolve_random_seed(&ctx->seed, 1);
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr; n = n->next)
        if (std::strcmp(n->keyword, "CONTRAST") == 0) option_notes(n, -1, 10, "CONTRAST");
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr; n = n->next) {
        if (std::strcmp(n->keyword, "ESTIMATE") != 0) continue;
        option_notes(n, 30, 26, "ESTIMATE");
        double v = 0;
        if (!st.set && first_code_is(n, 33, kSimulate)) {
            st.needed_est = true;
            if (slot_given(n, 24, &v)) {
                take_seed(ctx, st, n, v);
                resolve_random_seed(&ctx->seed, 1);
            }
        }
    }
    // A simulation that needs a seed nobody gave gets one from the clock.
    if (!st.set && (st.needed_lsm || st.needed_joint || st.needed_est)) {
        ctx->seed = 0;
        resolve_random_seed(&ctx->seed, 1);
        const char* reason = st.needed_lsm && st.needed_joint ? "constrained joint tests and ADJUST=SIMULATE"
                             : st.needed_joint                ? "constrained joint tests"
                             : st.needed_lsm                  ? "ADJUST=SIMULATE"
                                                              : nullptr;
        if (reason != nullptr) hostIssueMessage(kCataloguePeltrax, msg::kSeedChosen, reason, ctx->seed);
    }
}

// Under the degrees-of-freedom methods that give each row its own df, an
// LS-means adjustment by simulation still takes the statement's unless
// ADJDFE=ROW asks for the rows'.
void simulate_row_df_note(PelFitContext* ctx) {
    constexpr int32_t kSimulate = -5;
    if (ctx->method == kMethodNone || ctx->ddfm < 4) return;
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr; n = n->next) {
        const bool lsmeans = std::strncmp(n->keyword, "LSMEAN", 6) == 0 && std::strncmp(n->keyword, "LSMEST", 6) != 0;
        const bool lsmestimate = std::strncmp(n->keyword, "LSMEST", 6) == 0;
        if ((lsmeans && first_code_is(n, 8, kSimulate) && !abi::node_flag(n, 35)) ||
            (lsmestimate && first_code_is(n, 7, kSimulate) && !abi::node_flag(n, 9))) {
            hostIssueMessage(kCataloguePeltrax, msg::kSimulateStatementDf);
            return;
        }
    }
}

// LSMEANS options that slice or group the LS-means by an effect take
// classification effects: an EFFECT statement's constructed effect has no
// levels to slice by.
void lsmeans_slice_effects(PelFitContext* ctx) {
    const struct {
        int slot;
        const char* what;
        bool slice;
    } options[] = {{14, "LSMEANS / SLICE=", false},
                   {10, "LSMEANS / SLICEDIFF=", false},
                   {17, "LSMEANS / PLOT=MEANPLOT(SLICEBY=)", false},
                   {18, "LSMEANS / PLOT=MEANPLOT(PLOTBY=)", false},
                   {14, "SLICE / SLICEBY=", true}};
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr; n = n->next) {
        const bool slice = std::strncmp(n->keyword, "SLICE", 5) == 0;
        if (!slice && (std::strncmp(n->keyword, "LSMEAN", 6) != 0 || std::strncmp(n->keyword, "LSMEST", 6) == 0))
            continue;
        for (const auto& o : options) {
            if (o.slice != slice) continue;
            const fx::StatementEffectList* l = ctx->session->effect_list_of(n, int16_t(o.slot));
            if (l == nullptr) continue;
            for (const fx::EffectTerm* t : l->effects.effects)
                for (const std::vector<int32_t>* list : {&t->cross_items, &t->nest_items, &t->cont_items})
                    for (int32_t c : *list)
                        if (fx::is_effect_name_code(c)) {
                            hostIssueMessage(kCataloguePeltrax, msg::kConstructedNotAllowed, o.what);
                            fail(ctx, n, kStepModelError);
                        }
        }
    }
}

// The mixture weights and degrees of freedom a COVTEST statement gives for
// its statistic's distribution are non-negative numbers; an ALPHA= outside
// (0, 1) is noted and 0.05 used.
void covtest_weights(PelFitContext* ctx) {
    constexpr int kSlotDf = 10, kSlotWght = 11;
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr && ctx->counts->covtest != 0; n = n->next) {
        if (std::strcmp(n->keyword, "COVTEST") != 0) continue;
        constexpr int kSlotAlpha = 2;
        if (double v = 0; slot_given(n, kSlotAlpha, &v) && !(v > 0 && v < 1))
            hostIssueMessage(kCataloguePeltrax, msg::kAlphaRange, "COVTEST");
        for (const auto& [slot, message] : {std::pair{kSlotWght, msg::kCovtestWeight}, std::pair{kSlotDf, msg::kCovtestDf}})
            for (double v : slot_doubles(n, slot))
                if (!std::isfinite(v) || v < 0) {
                    hostIssueMessage(kCataloguePeltrax, message);
                    fail(ctx, n, kStepModelError);
                }
    }
}

// CODE reaches the item-store bridge, which keeps its items but writes no
// scoring program: it is named in a warning, so that the step does not read
// as if it had written one.
void statements_not_carried_out(PelFitContext* ctx) {
    const struct {
        const char* keyword;
        const char* instead;
    } words[] = {{"CODE", "OUTPUT gives the predictions"}};
    for (const auto& w : words) {
        abi::StatementNode* n = nullptr;
        if (find_statements(w.keyword, &n) == 0) continue;
        hostIssueMessage(kCataloguePeltrax, msg::kStatementNotCarriedOut, w.keyword, w.instead);
        ctx->running_status = std::max(ctx->running_status, kStepWarning);
    }
}

}  // namespace ovr::peltrax::stmt
