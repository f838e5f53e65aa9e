// The option slots and grammar flags the driver reads, each parsed by the
// host's statement parser with the PELTRAX grammar and read back by its name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/statement_parts.h"
#include "peltrax/records/driver_slots.h"
#include "peltrax/driver/grammar/grammar_descriptor.h"
#include "peltrax/engine/engine.h"

namespace ovr::peltrax {
namespace {

namespace abi = ovr::abi;

// Parses the step and returns a copy of the first node of the keyword
// (with pointers into the step's records, read inside the step).
struct Probe {
    // Tests assert this first: when no node has the keyword, the remaining members keep their
    // defaults and say nothing about the grammar.
    bool found = false;
    bool flag = false;
    // Kept apart from the value because 0 is a legitimate setting: METHOD=LAPLACE is expected to
    // store 0, which is also the default of slot_value.
    bool slot_present = false;
    double slot_value = 0;
    // The continued log likelihood the node asks for: its kind (-1 for no
    // record), its tolerance and the fit's smallest valid mean.
    int32_t continuation = -1;
    // Stays 0 when the node asks for no continuation, so it is meaningful only if the kind is not
    // -1.
    double tolerance = 0;
    double tiny = 0;
};

// With `ctx`, the node's storage options are also read into it.
Probe probe(const std::string& text, const char* keyword, int flag, int slot, PelFitContext* ctx = nullptr) {
    // The host lives only as long as this call, so everything the caller needs is copied into the
    // plain values of Probe before returning.
    host::testkit::TestHost h;
    bind_host(h.object(), nullptr);
    Probe p;
    h.runStep(
        [&] {
            // The order matters: the step is begun, its statement list is fetched, and the compile
            // call then fills that list from the step text. Only after that is there a chain of
            // nodes to walk.
            begin_procedure_step();
            auto* list = reinterpret_cast<abi::StatementListRecord*>(statement_list());
            hostProgCompile(build_grammar_descriptor(), list, 0, nullptr, 0, nullptr, nullptr, 1, nullptr);
            for (const abi::StatementNode* n = list->first; n != nullptr; n = n->next) {
                // The comparison is exact and case-sensitive. Callers pass the keyword in capitals
                // although the step texts are written in lower case.
                if (std::strcmp(n->keyword, keyword) != 0) continue;
                p.found = true;
                if (ctx != nullptr) {
                    stmt::storage_options(ctx, n);
                    stmt::continuation_options(ctx, n);
                    // A null record is a valid outcome, as under NOC1; the kind then keeps its
                    // default of -1.
                    if (ctx->loglik_continuation != nullptr) {
                        p.continuation = ctx->loglik_continuation->kind;
                        p.tolerance = ctx->loglik_continuation->tolerance;
                    }
                    // Read after the options have been applied, so an EPS= value that changed the
                    // caller's bounds shows up here. A caller that supplies no bounds leaves tiny
                    // at 0.
                    if (ctx->bounds != nullptr) p.tiny = ctx->bounds->small;
                    // Cleared while the step is still running, so the caller's context, which
                    // outlives the step, does not keep a pointer to a record of the step.
                    ctx->loglik_continuation = nullptr;
                }
                // A negative index means that the caller does not ask for a flag, and the result
                // stays false.
                if (flag >= 0) p.flag = abi::node_flag(n, flag);
                // The count is tested before the options are indexed, so a slot number beyond what
                // the node carries reads as absent and not as memory past the array.
                if (slot >= 0 && slot < n->slot_count && n->options[slot].present) {
                    p.slot_present = true;
                    p.slot_value = n->options[slot].value.number;
                }
                // Only the first node with the keyword is read; later statements of the same kind
                // are ignored.
                break;
            }
        },
        text);
    return p;
}

TEST(Slots, EachOptionLandsWhereTheDriverReadsIt) {
    namespace ps = slots::proc;
    namespace ms = slots::model;
    namespace rs = slots::random;
    // Each row names the step text, the statement to look at and what to read from it. A flag or
    // slot of -1 leaves that half unchecked, while a row such as THREAD(NTHREADS=2) checks both.
    struct Case {
        const char* text;
        const char* keyword;
        int flag;
        int slot;
        double value;  // expected slot value when the slot is checked (NaN: presence only)
    };
    // Marks slots where only presence counts, such as a variable or a list of numbers. NaN never
    // compares equal to itself, so the loop must detect it with isnan.
    const double any = std::nan("");
    // Some rows share a target on purpose: MAXDIST=2.5 and MAXLAG=4 both land in kSlotMaxdist, and
    // SUBGRADIENT= and SUBGRAD set the same flag. To cover a new option, add a row; the loop below
    // needs no change.
    const Case cases[] = {
        {"peltrax nofit; model y = x;", "PELTRAX", ps::kFlagNofit, -1, 0},
        {"peltrax lognote; model y = x;", "PELTRAX", ps::kFlagLognote, -1, 0},
        {"peltrax noreml; model y = x;", "PELTRAX", ps::kFlagNoreml, -1, 0},
        {"peltrax plots=none; model y = x;", "PELTRAX", ps::kFlagPlotsNone, -1, 0},
        {"peltrax subgradient=sg; model y = x;", "PELTRAX", ps::kFlagSubgradient, -1, 0},
        {"peltrax subgrad; model y = x;", "PELTRAX", ps::kFlagSubgradient, -1, 0},
        {"peltrax method=quad(qmin=3 qmax=9 qtol=0.001); model y = x;", "PELTRAX", -1, ps::kSlotQmin, 3},
        {"peltrax method=quad(qmax=9); model y = x;", "PELTRAX", -1, ps::kSlotQmax, 9},
        {"peltrax qtol=0.001; model y = x;", "PELTRAX", -1, ps::kSlotQtol, 0.001},
        {"peltrax method=laplace; model y = x;", "PELTRAX", -1, ps::kSlotMethod, 0},
        {"peltrax method=quad(qpoints=7); model y = x;", "PELTRAX", -1, ps::kSlotQpoints, 7},
        {"peltrax method=quad(initpl=3); model y = x;", "PELTRAX", -1, ps::kSlotInitpl, 3},
        {"peltrax method=quad(qfac=4); model y = x;", "PELTRAX", -1, ps::kSlotQfac, 4},
        {"peltrax method=quad(qcheck); model y = x;", "PELTRAX", ps::kFlagQcheck, -1, 0},
        {"peltrax method=quad(fastquad); model y = x;", "PELTRAX", ps::kFlagFastquad, -1, 0},
        {"peltrax method=laplace(ebstep=30); model y = x;", "PELTRAX", -1, ps::kSlotEbstep, 30},
        {"peltrax method=laplace(ebsubstep=9); model y = x;", "PELTRAX", -1, ps::kSlotEbsubstep, 9},
        {"peltrax method=laplace(ebssfrac=0.5); model y = x;", "PELTRAX", -1, ps::kSlotEbssfrac, 0.5},
        {"peltrax method=laplace(ebtol=1e-9); model y = x;", "PELTRAX", -1, ps::kSlotEbtol, 1e-9},
        {"peltrax method=laplace(ebsstol=1e-7); model y = x;", "PELTRAX", -1, ps::kSlotEbsstol, 1e-7},
        {"peltrax method=laplace(ebdetails); model y = x;", "PELTRAX", ps::kFlagEbdetails, -1, 0},
        {"peltrax ridge=0.001; model y = x;", "PELTRAX", -1, ps::kSlotRidge, 0.001},
        {"peltrax predvar; model y = x;", "PELTRAX", ps::kFlagPredvar, -1, 0},
        {"peltrax nthreads=4; model y = x;", "PELTRAX", -1, ps::kSlotNthreads, 4},
        {"peltrax thread(nthreads=2); model y = x;", "PELTRAX", ps::kFlagThread, ps::kSlotNthreads, 2},
        {"peltrax covtype=full; model y = x;", "PELTRAX", -1, ps::kSlotCovtype, 1},
        {"peltrax covtype=ind; model y = x;", "PELTRAX", -1, ps::kSlotCovtype, 2},
        {"peltrax method=composite(maxndiff=3); model y = x;", "PELTRAX", -1, ps::kSlotMaxndiff, 3},
        {"peltrax method=composite(maxdist=2.5); model y = x;", "PELTRAX", -1, ps::kSlotMaxdist, 2.5},
        {"peltrax method=composite(maxlag=4); model y = x;", "PELTRAX", -1, ps::kSlotMaxdist, 4},
        {"peltrax method=composite(covtype=full); model y = x;", "PELTRAX", -1, ps::kSlotCovtype, 1},
        {"peltrax asycov; model y = x;", "PELTRAX", ps::kFlagAsycov, -1, 0},
        {"peltrax asycorr; model y = x;", "PELTRAX", ps::kFlagAsycorr, -1, 0},
        {"peltrax namelen=50; model y = x;", "PELTRAX", -1, ps::kSlotNamelen, 50},
        {"peltrax singular=1e-10; model y = x;", "PELTRAX", -1, ps::kSlotSingular, 1e-10},
        {"peltrax osdebug=5; model y = x;", "PELTRAX", -1, ps::kSlotDebug, 5},
        {"peltrax; model y = x / noint;", "MODEL", ms::kFlagNoint, -1, 0},
        {"peltrax; model y = x / dist=gamma;", "MODEL", -1, ms::kSlotDist, 5},
        {"peltrax; model y = x / link=power(0.5);", "MODEL", -1, ms::kSlotPower, 0.5},
        {"peltrax; model y = x / link=cumlogit;", "MODEL", -1, ms::kSlotLink, 11},
        {"peltrax; model y = x / dist=t(7);", "MODEL", -1, ms::kSlotTdf, 7},
        {"peltrax; model y = x / ddfm=kr;", "MODEL", -1, ms::kSlotDdfm, 5},
        {"peltrax; model y = x / ddf=3,4;", "MODEL", -1, ms::kSlotDdf, any},
        {"peltrax; model y/n = x;", "MODEL", -1, ms::kSlotTrials, any},
        {"peltrax; model y = x / offset=o;", "MODEL", -1, ms::kSlotOffset, any},
        {"peltrax; model y = x / dist=byobs(d);", "MODEL", -1, ms::kSlotDistVar, any},
        {"peltrax; model y = x / link=byobs(k);", "MODEL", -1, ms::kSlotLinkVar, any},
        {"peltrax; model y = x; random a / nofullz;", "RANDOM", rs::kFlagNofullz, -1, 0},
        {"peltrax; model y = x; random a / weight=w;", "RANDOM", -1, rs::kSlotWeight, any},
        {"peltrax; model y = x; random a / type=ar(2);", "RANDOM", -1, rs::kSlotTypeParam, 2},
        {"peltrax; model y = x; random a / type=toep;", "RANDOM", -1, rs::kSlotType, 6},
        {"peltrax; model y = x; random a / residual;", "RANDOM", rs::kFlagResidual, -1, 0},
        {"peltrax; model y = x; random a / v=2;", "RANDOM", -1, rs::kSlotV, any},
        {"peltrax; model y = a; slice a / stepdown(type=logical);", "SLICE", slots::slice::kFlagLogicalStepdown, -1, 0},
        // The requests of the fit's tables.
        {"peltrax hessian; model y = x;", "PELTRAX", ps::kFlagHessian, -1, 0},
        {"peltrax gradient; model y = x;", "PELTRAX", ps::kFlagGradient, -1, 0},
        {"peltrax; model y = x / solution;", "MODEL", ms::kFlagSolution, -1, 0},
        {"peltrax; model y = x / covb;", "MODEL", ms::kFlagCovb, -1, 0},
        {"peltrax; model y = x / covbi;", "MODEL", ms::kFlagCovbi, -1, 0},
        {"peltrax; model y = x / corrb;", "MODEL", ms::kFlagCorrb, -1, 0},
        {"peltrax; model y = x / oddsratio;", "MODEL", ms::kFlagOddsratio, -1, 0},
        {"peltrax; model y = x / cl;", "MODEL", ms::kFlagCl, -1, 0},
        {"peltrax; model y = x / chisq;", "MODEL", ms::kFlagChisq, -1, 0},
        {"peltrax; model y = x / intercept;", "MODEL", ms::kFlagIntercept, -1, 0},
        {"peltrax; model y = x / alpha=0.1;", "MODEL", -1, ms::kSlotAlpha, 0.1},
        {"peltrax; model y = x / htype=1,3;", "MODEL", -1, ms::kSlotHtype, any},
        {"peltrax; model y = x; nloptions technique=levmar;", "NLOPTIONS", -1, slots::nloptions::kSlotTechnique,
         slots::nloptions::kTechniqueLevmar},
        {"peltrax; model y = x; nloptions tech=nrridg;", "NLOPTIONS", -1, slots::nloptions::kSlotTechnique, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Probe p = probe(c.text, c.keyword, c.flag, c.slot);
        // A fatal check: a keyword that is not found ends the whole test here, so later rows are
        // not tried. The checks on flag and slot are non-fatal and let the table continue.
        ASSERT_TRUE(p.found);
        if (c.flag >= 0) {
            EXPECT_TRUE(p.flag);
        }
        if (c.slot >= 0) {
            EXPECT_TRUE(p.slot_present);
            if (!std::isnan(c.value)) {
                // Allows a few units in the last place, which suits fractions such as 0.001 that
                // have no exact binary form.
                EXPECT_DOUBLE_EQ(p.slot_value, c.value);
            }
        }
    }
    // PLOT=ALL of a SLICE statement is not its logical step-down.
    EXPECT_FALSE(probe("peltrax; model y = a; slice a / plot=all;", "SLICE", 19, -1).flag);
    // The grammar flag 20 that NOFULLZ once set stays clear.
    EXPECT_FALSE(probe("peltrax; model y = x; random a / nofullz;", "RANDOM", 20, -1).flag);
    // LSMESTIMATE F is the joint test.
    EXPECT_TRUE(probe("peltrax; model y = a; lsmestimate a 1 -1 / f;", "LSMESTIMATE", 11, -1).flag);
}

TEST(Slots, SparsityChoosesTheStoredRowForm) {
    // Rows of 20 leading values with 0, 1, 10, 11, 19 and 20 zeros, under the
    // default threshold (one half) and SPARSITY= 0.05 and 0.95: pairs only
    // when the share of zeros is strictly above the threshold.
    const int zeros[] = {0, 1, 10, 11, 19, 20};
    // The counts sit on and next to the three thresholds. Of 20 values, 10 zeros are exactly one
    // half and stay dense, while 11 give 0.55 and become pairs; 1 zero is exactly 0.05 and 19 are
    // exactly 0.95, so these stay dense under their own settings too.
    const struct {
        const char* text;
        bool pairs[6];
    } cases[] = {
        {"peltrax; model y = x;", {false, false, false, true, true, true}},
        {"peltrax sparsity=0.05; model y = x;", {false, false, true, true, true, true}},
        {"peltrax sparse=0.95; model y = x;", {false, false, false, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PelFitContext ctx{};
        // Starts from an impossible share, so the expected results depend on the options being
        // read: if -1 remained, even a row without zeros would lie above the threshold, yet the
        // first column expects false throughout.
        ctx.sparse_threshold = -1;
        // No flag or slot is requested; the probe is called for its effect on the context, whose
        // threshold the loop below then uses.
        ASSERT_TRUE(probe(c.text, "PELTRAX", -1, -1, &ctx).found);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(work_row_as_pairs(&ctx, zeros[i], 20), c.pairs[i]) << zeros[i];
    }
}

TEST(Slots, ContinuationOfTheLogLikelihoodFollowsC1AndNoc1) {
    // HARD (43) unless TURN= says otherwise; none under NOC1 or when the
    // statements assign _LOGL_; EPS= is the tolerance and the smallest
    // valid mean of the fit.
    const struct {
        // The last row combines TURN=SOFT with an assigned _LOGL_ and expects no record, so the
        // assignment wins over an explicit C1 request.
        const char* text;
        bool logl_assigned;
        // Compared with the probe's continuation, where -1 stands for no record.
        int32_t kind;
        double tiny;
    } cases[] = {
        {"peltrax; model y = x;", false, 43, 1e-13},
        {"peltrax c1; model y = x;", false, 43, 1e-13},
        {"peltrax c1(turn=none); model y = x;", false, 42, 1e-13},
        {"peltrax c1(turn=hard); model y = x;", false, 43, 1e-13},
        {"peltrax c1(turn=soft eps=1e-9); model y = x;", false, 44, 1e-9},
        {"peltrax noc1; model y = x;", false, -1, 1e-13},
        {"peltrax c1(turn=soft); model y = x;", true, -1, 1e-13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PelFitContext ctx{};
        // Rebuilt for each row, because reading the options can change it: the EPS=1e-9 row lowers
        // nothing for its neighbours, and the NOC1 row after it again expects 1e-13.
        MeanBounds bounds{1e-13, 1.3407807929942596e+154, -1e+20, 0, 0, 0, 1e-08};
        SpecialVarFlags specials{};
        specials.logl_assigned = c.logl_assigned ? 1 : 0;
        // The context only points to these locals, so they must stay in scope until the probe has
        // returned.
        ctx.bounds = &bounds;
        ctx.specials = &specials;
        const Probe p = probe(c.text, "PELTRAX", -1, -1, &ctx);
        ASSERT_TRUE(p.found);
        EXPECT_EQ(p.continuation, c.kind);
        // Exact equality is intended: the number is either the untouched starting value or the one
        // given in EPS=, with no arithmetic expected in between.
        EXPECT_EQ(p.tiny, c.tiny);
        // The tolerance exists only with a record. It is expected to equal the smallest valid
        // mean: 1e-9 for both in the EPS= row, and 1e-13 for both in the other rows that have a
        // record.
        if (c.kind >= 0) EXPECT_EQ(p.tolerance, c.tiny);
    }
}

}  // namespace
}  // namespace ovr::peltrax
