// The PROC statement: the method and its settings, the empirical covariance,
// the iteration history, the singularity tolerances and the threads.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "peltrax/driver/statement_parts.h"
#include "common/host/thread_options.h"
#include "peltrax/engine/engine.h"
#include "peltrax/graphics/iteration_history.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/results/subject_gradients.h"

namespace ovr::peltrax::stmt {
namespace {

// A count option of the integral approximation: the given value when it is
// a whole number in [low, 2^31 - 1], else the default.
int32_t count_option(const abi::StatementNode* proc, int k, int64_t low, int32_t fallback) {
    double v = 0;
    int64_t n = 0;
    if (!slot_number(proc, k, &v) || !option_to_count(v, low, 2147483647, &n)) return fallback;
    return int32_t(n);
}

// The settings of METHOD=LAPLACE and METHOD=QUAD: the random-effects mode
// search, the ridge, the detail and prediction-variance requests, and for
// QUAD the choice of the quadrature points.
void integral_options(PelFitContext* ctx, const abi::StatementNode* proc, bool quad) {
    namespace ps = slots::proc;
    IntegralApproxState* st = intapprox_new_state(ctx);
    double v = 0;
    if (slot_number(proc, ps::kSlotEbsstol, &v) && v >= 0) st->eb_increase_tolerance = v;
    if (slot_number(proc, ps::kSlotEbtol, &v) && v >= 0) st->eb_convergence_tolerance = v;
    if (slot_number(proc, ps::kSlotEbssfrac, &v) && v > 0 && v < 1) st->eb_shrink_factor = v;
    if (slot_number(proc, ps::kSlotRidge, &v) && v > 0) st->ridge_start = v;
    st->eb_max_shrink_steps = count_option(proc, ps::kSlotEbsubstep, 0, st->eb_max_shrink_steps);
    st->eb_max_iterations = count_option(proc, ps::kSlotEbstep, 1, st->eb_max_iterations);
    st->eb_messages = abi::node_flag(proc, ps::kFlagEbdetails);
    st->prediction_variance = abi::node_flag(proc, ps::kFlagPredvar);
    st->fast_quadrature = quad && abi::node_flag(proc, ps::kFlagFastquad);
    // DENSE: the Hessian of the random-effects mode search is factored as a
    // dense matrix, also where the sparse factor would be taken.
    if (abi::node_flag(proc, ps::kFlagDense)) st->sparse_hessian = 0;
    if (!quad) return;
    QuadratureState* qs = proc_new<QuadratureState>(ctx);
    qs->qpoints = count_option(proc, ps::kSlotQpoints, 1, 0);
    qs->qmin = ctx->qmin;
    qs->qmax = ctx->qmax;
    qs->qtol = slot_number(proc, ps::kSlotQtol, &v) ? v : 1e-4;
    qs->qfac = count_option(proc, ps::kSlotQfac, 1, 10);
    qs->initpl = count_option(proc, ps::kSlotInitpl, 0, 0);
    qs->check = abi::node_flag(proc, ps::kFlagQcheck);
    ctx->quadrature = qs;
}

// PROC options the grammar takes that change nothing in this procedure:
// each is named in a note, so that none passes as if it had worked.
void options_without_effect(const abi::StatementNode* proc) {
    static const struct {
        int flag;
        const char* name;
    } flags[] = {{16, "CHOL"},           {14, "VDIRECT"},     {76, "NOBSDETAIL"},     {49, "HESSFIDI"},
                 {94, "EMPIRICALNOW"},  {37, "FUNCTION"},    {38, "GRADIENT"},      {39, "HESSIAN"},
                 {36, "SILENT"},        {35, "NOSILENT"},       {1, "NOOPTSCALE"},   {4, "SECONDORDER"},    {18, "FORCEQ"},
                 {68, "CHOLMMEQ"},      {79, "LEVELIZEONLY"}, {72, "NODROPGR"},
                 {73, "SINGG"},         {55, "XREF"},        {33, "PROFILE"},        {5, "INITTMV"},
                 {22, "NOINITTMV"}};
    static const struct {
        int slot;
        const char* name;
    } values[] = {{39, "CF="}, {17, "FDIGITS="}};
    for (const auto& f : flags)
        if (abi::node_flag(proc, f.flag)) hostIssueMessage(kCataloguePeltrax, msg::kOptionWithoutEffect, f.name);
    for (const auto& v : values)
        if (slot_of(proc, v.slot) != nullptr) hostIssueMessage(kCataloguePeltrax, msg::kOptionWithoutEffect, v.name);
}

}  // namespace

// SPARSITY=: a stored working row whose share of zeros exceeds the value is
// written as index and value pairs.
void storage_options(PelFitContext* ctx, const abi::StatementNode* proc) {
    double v = 0;
    ctx->sparse_threshold = slot_number(proc, slots::proc::kSlotSparsity, &v) ? v : 0.5;
}

// C1, NOC1, TURN= and EPS=: the log likelihood of a built-in distribution is
// continued beyond the safe range of its mean (TURN=NONE 42, HARD 43, the
// default, SOFT 44) unless NOC1 is given or the statements assign _LOGL_. An
// EPS= value is the safe range's tolerance.
void continuation_options(PelFitContext* ctx, const abi::StatementNode* proc) {
    constexpr int kFlagNoc1 = 40, kSlotTurn = 37, kSlotC1Eps = 38;
    ctx->loglik_continuation = nullptr;
    if (abi::node_flag(proc, kFlagNoc1) || (ctx->specials != nullptr && ctx->specials->logl_assigned)) return;
    auto* c = proc_new<LoglikContinuation>(ctx);
    double v = 0;
    c->kind = slot_number(proc, kSlotTurn, &v) && v >= kContinueNone && v <= kContinueMatched ? int32_t(v)
                                                                                            : kContinuePenalty;
    if (slot_number(proc, kSlotC1Eps, &v) && std::isfinite(v) && ctx->bounds != nullptr) ctx->bounds->small = v;
    c->tolerance = ctx->bounds != nullptr ? ctx->bounds->small : 1e-13;
    ctx->loglik_continuation = c;
}

void proc_options(PelFitContext* ctx, const abi::StatementNode* proc) {
    options_without_effect(proc);
    namespace ps = slots::proc;
    double v = 0;
    // Method: pseudo-likelihood codes fold into 1 with their variant.
    ctx->method_given = slot_number(proc, ps::kSlotMethod, &v) ? int32_t(v) : -2;
    int32_t code = ctx->method_given >= 0 ? ctx->method_given : kMethodRspl;
    ctx->restricted = code == kMethodLaplace || code == kMethodQuad ? 0 : !abi::node_flag(proc, ps::kFlagNoreml);
    ctx->no_profile = abi::node_flag(proc, ps::kFlagNoprofile) ? 1 : 0;
    // NOBOUND of the PROC statement, as of the PARMS statement: the
    // covariance parameters are not bounded.
    if (abi::node_flag(proc, ps::kFlagNobound)) ctx->no_bounds = 1;
    if (code >= kMethodRspl && code <= kMethodMmpl) {
        int32_t variant = code;
        if (ctx->restricted) {
            if (variant == kMethodMspl || variant == kMethodMmpl) ctx->restricted = 0;
        } else if (variant == kMethodRspl || variant == kMethodRmpl) {
            ++variant;
        }
        ctx->pl_variant = variant;
        code = kMethodRspl;
    }
    ctx->method = code;
    ctx->composite_options = nullptr;
    if (code == kMethodComposite) {
        // The pairs of the composite likelihood: COVTYPE=FULL (1) or IND (2,
        // the default), the largest index difference and distance of a pair.
        CompositeOptions* co = proc_new<CompositeOptions>(ctx);
        co->covtype = slot_number(proc, ps::kSlotCovtype, &v) && int32_t(v) == 1 ? 1 : 2;
        co->max_ndiff = slot_number(proc, ps::kSlotMaxndiff, &v) && v >= 1 && v < 2147483647.0 ? int32_t(v) : 2147483647;
        co->max_distance = slot_number(proc, ps::kSlotMaxdist, &v) && v >= 0 ? v : 1.7976931348623157e308;
        ctx->composite_options = co;
        // The asymptotic covariance of the covariance parameters is not
        // formed by the composite fit.
        if (abi::node_flag(proc, ps::kFlagAsycov) || abi::node_flag(proc, ps::kFlagAsycorr))
            hostIssueMessage(kCataloguePeltrax, msg::kCompositeNoAsycov);
    }
    // The empirical kind is kept one higher, so that 0 means none.
    ctx->empirical_covariance = 0;
    if (abi::node_flag(proc, ps::kFlagEmpirical)) {
        double kind = 0;
        slot_number(proc, ps::kSlotEmpiricalKind, &kind);
        ctx->empirical_covariance = uint8_t(std::clamp(int32_t(kind), 0, 5) + 1);
    }
    ctx->empirical_requested = ctx->empirical_covariance;
    // FIROEEQ(r): the leverage bound, at most just below 1.
    ctx->empirical_bound = 0.75;
    if (slot_number(proc, ps::kSlotEmpiricalBound, &v) && v > 0) ctx->empirical_bound = std::min(v, 0.9999999999988898);
    ctx->mbn = nullptr;
    if (ctx->empirical_covariance == 6) {
        ctx->mbn = proc_new<MbnSpec>(ctx);
        ctx->mbn->mbn_d = slot_number(proc, ps::kSlotMbnD, &v) && v >= 1 ? v : 2.0;
        ctx->mbn->mbn_r = slot_number(proc, ps::kSlotMbnR, &v) && v >= 0 && v <= 1 ? v : 1.0;
        ctx->mbn->mbn_df = abi::node_flag(proc, ps::kFlagMbnNodf) ? 0 : 1;
    }
    ctx->nofit = abi::node_flag(proc, ps::kFlagNofit);
    ctx->lognote = abi::node_flag(proc, ps::kFlagLognote);
    // The iteration history: off, with ITDETAILS columns, or without the
    // MaxGradient column (also under fast quadrature).
    IterHistoryOptions& history = iteration_history_options();
    history = IterHistoryOptions{};
    history.off = abi::node_flag(proc, ps::kFlagNoitprint);
    history.itdetails = abi::node_flag(proc, ps::kFlagItdetails);
    history.hide_max_gradient = abi::node_flag(proc, ps::kFlagNoMaxGradient) ||
                                (code == kMethodQuad && abi::node_flag(proc, ps::kFlagFastquad));
    plot_requests(ctx, proc);
    if (abi::node_flag(proc, ps::kFlagSubgradient))
        if (const abi::OptionSlot* sg = slot_of(proc, ps::kSlotSubgradient)) request_subject_gradients(ctx, sg->value.handle);
    ctx->namelen = slot_number(proc, ps::kSlotNamelen, &v) ? int32_t(v) : 20;
    storage_options(ctx, proc);
    continuation_options(ctx, proc);
    // IC=: NONE (1) leaves the information criteria out, PQ (2) counts the
    // fixed effects among the parameters of a restricted fit, Q (3) does not.
    ctx->ic_mode = slot_number(proc, ps::kSlotIc, &v) && v >= 1 && v <= 3 ? uint8_t(v) : 0;
    if (slot_of(proc, ps::kSlotNoclprint) != nullptr) {
        ctx->noclprint_given = 1;
        ctx->noclprint_levels = slot_number(proc, ps::kSlotNoclprint, &v) && v >= 1 ? int32_t(v) : 0;
    }
    // The outer loop's convergence and length, and the iterations of the
    // starting fit (a negative count gives the default).
    ctx->pconv = slot_number(proc, ps::kSlotPconv, &v) ? v : 1.110223024625157e-08;
    ctx->abspconv = slot_number(proc, ps::kSlotAbspconv, &v) ? v : fx::missing_value();
    ctx->maxopt = slot_number(proc, ps::kSlotMaxopt, &v) ? v : fx::missing_value();
    ctx->inititer = slot_number(proc, ps::kSlotInititer, &v) && v >= 0 ? int32_t(std::min(v, 2147483647.0)) : 4;
    // OSDEBUG$= (0 to 15): 2 lists the starting covariance parameters, 3 the
    // subject tree of the data pass, 5 and more the G and V matrices, 10 and
    // more the R matrix of each sub-subject.
    ctx->debug_level = slot_number(proc, ps::kSlotDebug, &v) && v >= 0 && v <= 15 ? int32_t(v) : 0;
    // SCORING=n: the expected information (Fisher scoring) stands for the
    // Hessian in the first n iterations of each fit (the model's conflicts
    // are checked with the MODEL statement).
    ctx->scoring_count = -1;
    if (slot_number(proc, ps::kSlotScoring, &v) && v != -1) {
        if (code == kMethodLaplace || code == kMethodQuad) {
            hostIssueMessage(kCataloguePeltrax, msg::kScoringMethod, "SCORING=",
                             code == kMethodLaplace ? "LAPLACE" : "QUAD");
            fail(ctx, proc, kStepModelError);
        }
        ctx->scoring_count = int32_t(std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 2147483647.0));
        ctx->scoring_left = ctx->scoring_count;
        ctx->scoring = ctx->saved_scoring = 1;
    }
    // EXPHESSIAN: the final Hessian of the fit is the expected one (Fisher
    // scoring in force while it is computed); the model's conflicts switch
    // it off with the MODEL statement.
    ctx->scoring_final_hessian = abi::node_flag(proc, ps::kFlagExphessian) ? 1 : 0;
    if (ctx->scoring_final_hessian && (code == kMethodLaplace || code == kMethodQuad)) {
        hostIssueMessage(kCataloguePeltrax, msg::kScoringMethod, "EXPHESSIAN",
                         code == kMethodLaplace ? "LAPLACE" : "QUAD");
        fail(ctx, proc, kStepModelError);
    }
    // The expected information of a restricted fit is tr(P V_j P V_k);
    // SCOREMOD (with SCORING= or EXPHESSIAN) asks for the modified form,
    // which adds the restricted correction in place of subtracting it.
    const bool modified =
        abi::node_flag(proc, ps::kFlagScoremod) && (ctx->scoring_count >= 0 || ctx->scoring_final_hessian);
    ctx->scoring_reml_minus = modified ? 0 : 1;
    constexpr double kSing = 1.110223024625157e-12;
    ctx->singular = slot_number(proc, ps::kSlotSingular, &v) && std::isfinite(v) ? std::max(v, 1.110223024625157e-16)
                                                                                 : kSing;
    ctx->singres = slot_number(proc, ps::kSlotSingres, &v) ? v : kSing;
    ctx->singchol = slot_number(proc, ps::kSlotSingchol, &v) ? (std::isfinite(v) ? v : ctx->singular) : kSing;
    ctx->bounds->singular = ctx->singular;
    ctx->bounds->singres = ctx->singres;
    ctx->bounds->singchol = ctx->singchol;
    if (code == kMethodQuad) {
        // Quadrature points: QMIN= must stay below QMAX= (defaults 1 and 31).
        double qmin = 1, qmax = 31, qtol = 1e-4;
        slot_number(proc, ps::kSlotQmin, &qmin);
        slot_number(proc, ps::kSlotQmax, &qmax);
        ctx->qmin = int32_t(std::clamp(qmin, 1.0, 2147483647.0));
        ctx->qmax = int32_t(std::clamp(qmax, 1.0, 2147483647.0));
        if (!(qmin < qmax)) {
            hostIssueMessage(kCataloguePeltrax, msg::kQminQmax, int64_t(ctx->qmin), int64_t(ctx->qmax));
            fail(ctx, proc, kStepModelError);
        }
        if (slot_number(proc, ps::kSlotQtol, &qtol) && !(qtol >= 1.110223024625157e-15)) {
            hostIssueMessage(kCataloguePeltrax, msg::kQtolTooSmall, 1.110223024625157e-15);
            fail(ctx, proc, kStepModelError);
        }
    }
    if (code == kMethodLaplace || code == kMethodQuad)
        integral_options(ctx, proc, code == kMethodQuad);
    else if (abi::node_flag(proc, ps::kFlagDense))
        // The other methods have no mode search whose Hessian DENSE could
        // keep dense.
        hostIssueMessage(kCataloguePeltrax, msg::kOptionWithoutEffect, "DENSE");
    // Threads: NTHREADS= sizes the chunk arrays, so it must be a whole number
    // from 0 to 1024 (0 keeps threading off).
    uint8_t threads_option = 0;
    int32_t cpus = 1;
    read_thread_options(&threads_option, &cpus);
    const int32_t forced = thread_test_switch("peltrax", 7);
    const bool thread_flag = abi::node_flag(proc, ps::kFlagThread) && !abi::node_flag(proc, ps::kFlagNoThreadsInside);
    int64_t chunks = int64_t(cpus) * 2;
    bool considered = thread_flag || forced == 1;
    if (slot_number(proc, ps::kSlotNthreads, &v)) {
        int64_t n = 0;
        if (!option_to_count(v, 0, 1024, &n)) {
            hostIssueMessage(kCataloguePeltrax, msg::kNthreadsRange, v);
            fail(ctx, proc, kStepModelError);
        }
        chunks = n;
        if (n == 0) considered = false;
    }
    // BUFSIZE= gives the observations a chunk buffer holds (0: sized from
    // the data).
    int64_t records = 0;
    if (slot_number(proc, ps::kSlotBufsize, &v) && !option_to_count(v, 0, 2147483647, &records)) {
        hostIssueMessage(kCataloguePeltrax, msg::kBufsizeRange, v);
        fail(ctx, proc, kStepModelError);
    }
    ctx->threads_on = considered && threads_option != 0 && chunks > 0;
    ctx->chunk_info = ChunkThreadInfo{};
    ctx->obs_chunks = nullptr;
    if (!ctx->threads_on) return;
    // The chunk records of the threaded observation passes; their buffers
    // are sized by the first pass that uses them.
    ObsChunkSet* set = proc_new<ObsChunkSet>(ctx);
    set->request_level = -1;
    set->chunk_count = int32_t(chunks);
    set->records_per_chunk_option = int32_t(records);
    set->chunk_ptrs = proc_new<void*>(ctx, chunks);
    set->chunks = proc_new<ObsChunk>(ctx, chunks);
    for (int32_t i = 0; i < set->chunk_count; ++i) {
        set->chunks[i].index = i;
        set->chunks[i].fit = ctx;
        set->chunk_ptrs[i] = &set->chunks[i];
    }
    ctx->obs_chunks = set;
    ctx->chunk_info.chunks = set->chunk_count;
    ctx->chunk_info.buffer_size = set->records_per_chunk_option;
}

}  // namespace ovr::peltrax::stmt
