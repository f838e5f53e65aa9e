// Statement processing: one host parse of the whole step, then the statements
// one kind at a time into the fit context.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/effects/effect_host_messages.h"
#include "common/effects/effect_names.h"
#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/host/host_context.h"
#include "common/host/random_seed.h"
#include "common/host/thread_options.h"
#include "common/levelize/model_desc.h"
#include "common/host/step_startup.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/driver_messages.h"
#include "peltrax/records/driver_slots.h"
#include "peltrax/driver/fit_setup.h"
#include "peltrax/driver/generated_code.h"
#include "common/host/find_statements.h"
#include "peltrax/driver/grammar/grammar_descriptor.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/engine/engine.h"
#include "peltrax/records/est_records.h"
#include "peltrax/graphics/iteration_history.h"
#include "peltrax/graphics/residual_graphics.h"
#include "peltrax/results/subject_gradients.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/results/var_descriptor.h"

namespace ovr::peltrax {
namespace {

namespace fx = ovr::effects;

// The context of the compile in progress (the host's callbacks receive only
// the compiled program).
PelFitContext* g_compiling = nullptr;

PelFitContext* compiling_context(void* program) {
    auto* p = static_cast<HostProgram*>(program);
    if (p != nullptr && p->owner != nullptr) return static_cast<PelFitContext*>(p->owner);
    return g_compiling;
}

const abi::OptionSlot* slot_of(const abi::StatementNode* n, int k) {
    if (n == nullptr || n->options == nullptr || k < 0 || k >= n->slot_count) return nullptr;
    const abi::OptionSlot* s = &n->options[k];
    return s->present ? s : nullptr;
}

bool slot_number(const abi::StatementNode* n, int k, double* v) {
    const abi::OptionSlot* s = slot_of(n, k);
    if (s == nullptr) return false;
    *v = s->value.number;
    return true;
}

// Codes of a list slot (variable numbers, or -2 - i for the i-th new name).
std::vector<int32_t> slot_codes(const abi::StatementNode* n, int k) {
    std::vector<int32_t> out;
    const abi::OptionSlot* s = slot_of(n, k);
    if (s == nullptr || s->list == nullptr) return out;
    const auto* codes = static_cast<const int32_t*>(s->list);
    for (int32_t i = 0; i < s->value.count; ++i) out.push_back(codes[i]);
    return out;
}

std::vector<double> slot_doubles(const abi::StatementNode* n, int k) {
    std::vector<double> out;
    const abi::OptionSlot* s = slot_of(n, k);
    if (s == nullptr || s->list == nullptr) return out;
    const auto* v = static_cast<const double*>(s->list);
    for (int32_t i = 0; i < s->value.count; ++i) out.push_back(v[i]);
    return out;
}

// A name of a statement's list: a data-set variable's name or a new name.
std::string code_name(PelFitContext* ctx, const abi::StatementNode* n, int32_t code) {
    fx::DataSetVariables vars = fx::read_data_set_variables(ctx->input);
    return vars.name_of(*n, code);
}

// A name kept for the procedure's run (NUL-terminated).
const char* proc_name(PelFitContext* ctx, const std::string& name) {
    auto* text = static_cast<char*>(proc_alloc(ctx, int64_t(name.size()) + 1));
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = 0;
    return text;
}

::ProgramSymbol* find_var(PelFitContext* ctx, const char* name) {
    return static_cast<::ProgramSymbol*>(hostProgFindVar(name, int32_t(std::strlen(name)), ctx->program));
}

::ProgramSymbol* declare(PelFitContext* ctx, const char* name, double* cell, double value) {
    *cell = value;
    auto* s = static_cast<::ProgramSymbol*>(
        hostProgDeclareVar(name, int32_t(std::strlen(name)), kProgTypeNumeric, 8, cell, ctx->program));
    return s;
}

bool assigned(const ::ProgramSymbol* s) { return s != nullptr && (s->flags & kProgFlagAssigned) != 0; }
bool used(const ::ProgramSymbol* s) { return s != nullptr && (s->flags & kProgFlagUsed) != 0; }

[[noreturn]] void fail(PelFitContext* ctx, const abi::StatementNode* node, int32_t status) {
    exit_at_statement(ctx, node, status);
}

void require_numeric(PelFitContext* ctx, const ::ProgramSymbol* s, const abi::StatementNode* node) {
    if (s == nullptr || s->type == kProgTypeNumeric) return;
    hostIssueMessage(kCataloguePeltrax, msg::kNotNumeric, int32_t(s->name_length), s->name);
    fail(ctx, node, kStepModelError);
}

const char* statement_word() {
    auto* in = static_cast<abi::StatementInputRecord*>(hostExt40Slot31(nullptr, nullptr, nullptr, nullptr));
    return in != nullptr ? in->statement_word : "";
}

int32_t statement_line() {
    auto* in = static_cast<abi::StatementInputRecord*>(hostExt40Slot31(nullptr, nullptr, nullptr, nullptr));
    return in != nullptr ? in->line : 0;
}

// An error found while the statement is being parsed: its node does not exist
// yet, so the note takes the word and line from the statement input.
[[noreturn]] void fail_in_parse(PelFitContext* ctx, const char* word, int32_t status) {
    const std::string w(word);
    hostIssueMessage(kCataloguePeltrax, msg::kStatementLine, int32_t(w.size()), w.c_str(), statement_line());
    exit_procedure(status, 0, ctx->program);
}

constexpr uint16_t kPropGraphicsEnabled = 1334;

void checked_output(PelFitContext* ctx, int32_t status) {
    if (status >= 0) return;
    hostReportReturnCode(0, status);
    exit_procedure(status, 0, ctx->program);
}

// ---- PROC statement ------------------------------------------------------------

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

// The residual variants a plot's words ask for, in request order: per scale
// (the linear predictor's, then with ILINK the data's) conditional (BLUP) and
// marginal (NOBLUP). Neither BLUP nor NOBLUP: marginal, made conditional per
// BY group when the fit has G-side random effects (`by_model`).
std::vector<int32_t> residual_variants(bool ilink, bool noilink, bool blup, bool noblup, bool* by_model) {
    if (!ilink) noilink = true;
    *by_model = !blup && !noblup;
    if (*by_model) noblup = true;
    std::vector<int32_t> out;
    for (const bool data_scale : {false, true}) {
        if (data_scale ? !ilink : !noilink) continue;
        for (const bool conditional : {true, false})
            if (conditional ? blup : noblup) out.push_back((data_scale ? 2 : 0) + (conditional ? 1 : 0));
    }
    return out;
}

// The box plots of PLOTS=BOXPLOT: the effect kinds named (all kinds that
// exist when none is), residuals raw, studentized (STUDENT) or Pearson
// (PEARSON), one request per scale (ILINK, NOILINK) and kind (BLUP, NOBLUP)
// as for the panels, the observed response too with OBSERVED, level numbers
// with USEINDEX, NPANELPOS=n levels per graph, the levels as blocks of their
// CLASS variables with BLOCK (BLOCKSTAT: with the block statistics).
void box_plot_requests(const abi::StatementNode* proc, GraphicsRequests* g) {
    namespace ps = slots::proc;
    BoxPlotRequest base;
    bool ilink = false, noilink = false, blup = false, noblup = false;
    int32_t kinds = 0;
    for (int32_t c : slot_codes(proc, ps::kSlotBoxPlot)) {
        switch (-c) {
            case 1: ilink = true; break;
            case 2: noilink = true; break;
            case 3: blup = true; break;
            case 4: noblup = true; break;
            case 5: base.observed = 1; break;
            case 7: base.residual_kind = kResidualStudent; break;
            case 8: base.level_numbers = 1; break;
            case 9: kinds |= kBoxFixed; break;
            case 10: kinds |= kBoxRandom; break;
            case 11: kinds |= kBoxSubject; break;
            case 12: kinds |= kBoxGroup; break;
            case 14: base.residual_kind = kResidualRaw; break;
            case 15: base.residual_kind = kResidualPearson; break;
            case 17: base.block = 1; break;
            case 18: base.block_statistics = 1; break;
            default: break;
        }
    }
    base.effect_kinds = kinds != 0 ? kinds : kBoxAllKinds;
    double n = 0;
    if (slot_number(proc, ps::kSlotBoxPanel, &n) && std::isfinite(n) && n >= 1)
        base.panel_levels = n >= 2147483647.0 ? 2147483647 : int32_t(n);
    bool by_model = false;
    for (const int32_t variant : residual_variants(ilink, noilink, blup, noblup, &by_model)) {
        BoxPlotRequest r = base;
        r.residual_variant = variant;
        r.conditional_by_model = by_model ? 1 : 0;
        g->box.push_back(r);
    }
}

// PLOTS=ODDSRATIO(RANGE= NPANELPOS= LOGBASE= ORDER= STATS). A RANGE= whose
// lower bound is not below its upper one is noted and dropped; a LOGBASE=
// other than E, 2 or 10 ends the step.
void odds_ratio_plot_options(PelFitContext* ctx, const abi::StatementNode* proc, OddsRatioPlotRequest* r) {
    namespace ps = slots::proc;
    *r = OddsRatioPlotRequest{};
    const double missing = missing_value();
    r->range_min = r->range_max = missing;
    double v = 0;
    if (slot_number(proc, ps::kSlotOddsRatioMin, &v)) r->range_min = v;
    if (slot_number(proc, ps::kSlotOddsRatioMax, &v)) r->range_max = v;
    if (std::isfinite(r->range_min) && std::isfinite(r->range_max) && !(r->range_min < r->range_max)) {
        hostIssueMessage(kCataloguePeltrax, msg::kOddsRatioRangeOrder, r->range_min, r->range_max);
        r->range_min = r->range_max = missing;
    }
    if (slot_number(proc, ps::kSlotOddsRatioPanel, &v) && std::isfinite(v))
        r->panel = int32_t(std::clamp(v, -2147483647.0, 2147483647.0));
    if (slot_number(proc, ps::kSlotOddsRatioLogBase, &v)) {
        if (v != 0 && v != 1 && v != 2 && v != 10) {
            hostIssueMessage(kCataloguePeltrax, msg::kOddsRatioLogBase, v);
            fail(ctx, proc, kStepError);
        }
        r->log_base = int32_t(v);
    }
    if (slot_number(proc, ps::kSlotOddsRatioOrder, &v)) r->order = v < 0 ? -1 : v > 0 ? 1 : 0;
    r->clip = abi::node_flag(proc, ps::kFlagOddsRatioClip);
    r->stats = abi::node_flag(proc, ps::kFlagOddsRatioStats);
}

// The residual panels of PLOTS=: one request per scale (ILINK, NOILINK) and
// kind (BLUP conditional, NOBLUP marginal) given with a panel keyword,
// marginal on the linear predictor's scale by default; ALL asks for the three
// panels, the box plots and the odds-ratio plot, NONE for none. ODDSRATIO(NPANELPOS=n) spreads
// the odds ratios evenly over panels of at most n.
void plot_requests(PelFitContext* ctx, const abi::StatementNode* proc) {
    namespace ps = slots::proc;
    GraphicsRequests& g = graphics_requests();
    g = GraphicsRequests{};
    if (!abi::node_flag(proc, ps::kFlagPlots) || abi::node_flag(proc, ps::kFlagPlotsNone)) return;
    const bool all = abi::node_flag(proc, ps::kFlagPlotsAll);
    const bool unpack_all = abi::node_flag(proc, ps::kFlagPlotsUnpack);
    const struct {
        int flag, slot, plot, residual;
    } panels[] = {{ps::kFlagResidualPanel, ps::kSlotResidualPanel, kPlotResidualPanel, kResidualRaw},
                  {ps::kFlagStudentPanel, ps::kSlotStudentPanel, kPlotStudentPanel, kResidualStudent},
                  {ps::kFlagPearsonPanel, ps::kSlotPearsonPanel, kPlotPearsonPanel, kResidualPearson}};
    for (const auto& p : panels) {
        if (!all && !abi::node_flag(proc, p.flag)) continue;
        bool ilink = false, noilink = false, blup = false, noblup = false, unpack = unpack_all;
        for (int32_t c : slot_codes(proc, p.slot)) {
            ilink |= c == -1;
            noilink |= c == -2;
            blup |= c == -3;
            noblup |= c == -4;
            unpack |= c == -13;
        }
        bool by_model = false;
        for (const int32_t variant : residual_variants(ilink, noilink, blup, noblup, &by_model)) {
            ResidualPlotRequest r;
            r.plot_kind = p.plot;
            r.residual_kind = p.residual;
            r.predicted_variant = r.residual_variant = variant;
            r.unpack = unpack ? 1 : 0;
            r.conditional_by_model = by_model ? 1 : 0;
            g.residual.push_back(r);
        }
    }
    if (all || abi::node_flag(proc, ps::kFlagBoxPlot)) box_plot_requests(proc, &g);
    g.odds_ratio_plot = all || abi::node_flag(proc, ps::kFlagOddsRatioPlot);
    if (g.odds_ratio_plot) odds_ratio_plot_options(ctx, proc, &g.odds_ratio);
    LsmPlotOptions& l = g.lsmeans;
    l.anom = abi::node_flag(proc, ps::kFlagAnomPlot);
    l.diff = abi::node_flag(proc, ps::kFlagDiffPlot);
    l.control = abi::node_flag(proc, ps::kFlagControlPlot);
    l.mean = abi::node_flag(proc, ps::kFlagMeanPlot);
    l.absolute = !abi::node_flag(proc, ps::kFlagDiffNoAbs);
    l.no_lines = abi::node_flag(proc, ps::kFlagDiffNoLines);
    l.center = abi::node_flag(proc, ps::kFlagDiffCenter) || l.no_lines;
    l.mean_limits = abi::node_flag(proc, ps::kFlagMeanCl);
    l.mean_band = abi::node_flag(proc, ps::kFlagMeanBand);
    l.mean_join = abi::node_flag(proc, ps::kFlagMeanJoin);
    l.mean_order = abi::node_flag(proc, ps::kFlagMeanAscending) ? 1 : abi::node_flag(proc, ps::kFlagMeanDescending) ? 2 : 0;
    g.graphics_on = g.residual.empty() && g.box.empty() && !g.odds_ratio_plot ? 0 : 1;
}

// PROC options the grammar takes that change nothing in this procedure:
// each is named in a note, so that none passes as if it had worked.
void options_without_effect(const abi::StatementNode* proc) {
    static const struct {
        int flag;
        const char* name;
    } flags[] = {{16, "CHOL"},           {14, "VDIRECT"},     {76, "NOBSDETAIL"},     {49, "HESSFIDI"},
                 {94, "EMPIRICALNOW"},  {34, "C1"},          {40, "NOC1"},          {36, "SILENT"},
                 {35, "NOSILENT"},       {1, "NOOPTSCALE"},   {4, "SECONDORDER"},    {18, "FORCEQ"},
                 {68, "CHOLMMEQ"},      {79, "LEVELIZEONLY"}, {70, "DENSE"},        {72, "NODROPGR"},
                 {73, "SINGG"},         {55, "XREF"}};
    static const struct {
        int slot;
        const char* name;
    } values[] = {{40, "SPARSITY="}, {39, "CF="}, {17, "FDIGITS="}, {37, "TURN="}};
    for (const auto& f : flags)
        if (abi::node_flag(proc, f.flag)) hostIssueMessage(kCataloguePeltrax, msg::kOptionWithoutEffect, f.name);
    for (const auto& v : values)
        if (slot_of(proc, v.slot) != nullptr) hostIssueMessage(kCataloguePeltrax, msg::kOptionWithoutEffect, v.name);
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
    if (code == kMethodLaplace || code == kMethodQuad) integral_options(ctx, proc, code == kMethodQuad);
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

// ---- LSMEANS, LSMESTIMATE and ESTIMATE: checks and the simulation seed -------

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

void alpha_nsamp_notes(const abi::StatementNode* n, int alpha_slot, const char* what) {
    double v = 0;
    // NSAMP= of ADJUST=SIMULATE( ) (slot 36) or of the statement or its JOINT( ) (25).
    if ((slot_given(n, 36, &v) && v == 0) || (slot_given(n, 25, &v) && v == 0))
        hostIssueMessage(kCataloguePeltrax, msg::kNsampZero, what);
    if (slot_given(n, alpha_slot, &v) && !(v > 0 && v < 1)) hostIssueMessage(kCataloguePeltrax, msg::kAlphaRange, what);
}

bool first_code_is(const abi::StatementNode* n, int k, int32_t code) {
    const std::vector<int32_t> c = slot_codes(n, k);
    return !c.empty() && c[0] == code;
}

void inference_statements(PelFitContext* ctx) {
    constexpr int32_t kSimulate = -5;
    SeedState st;
    bool lsm_seed = false;
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr; n = n->next) {
        if (std::strncmp(n->keyword, "LSMEAN", 6) != 0 || std::strncmp(n->keyword, "LSMEST", 6) == 0) continue;
        alpha_nsamp_notes(n, 5, "LSMEANS");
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
        alpha_nsamp_notes(n, 5, "LSMESTIMATE");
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
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr; n = n->next) {
        if (std::strcmp(n->keyword, "ESTIMATE") != 0) continue;
        alpha_nsamp_notes(n, 30, "ESTIMATE");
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

// ---- RANDOM statements ----------------------------------------------------------

// Level weights: WEIGHT= of a G-side RANDOM statement weights its level, the
// MODEL's OBSWEIGHT= each observation; both only with METHOD=QUAD. An R-side
// statement has no level to weight.
void level_weight_statements(PelFitContext* ctx) {
    bool level_weights = ctx->obs_weight_name != nullptr;
    for (int32_t i = 0; i < ctx->random_count; ++i) {
        const RandomStatement& r = ctx->randoms[i];
        if (r.weight_name == nullptr) continue;
        if (r.residual) {
            hostIssueMessage(kCataloguePeltrax, msg::kResidualLevelWeight);
            fail(ctx, r.node, kStepModelError);
        }
        level_weights = true;
    }
    if (level_weights && ctx->method != kMethodQuad) {
        hostIssueMessage(kCataloguePeltrax, msg::kLevelWeightsNeedQuad);
        fail(ctx, ctx->random_count > 0 ? ctx->randoms[0].node : ctx->model_node, kStepModelError);
    }
}

// TYPE=GANTE$ and the spatial kind LINPOW$ of the grammar, which no
// structure of the fit builds.
constexpr int32_t kTypeGante = 29;
constexpr int32_t kSpKindLinpow = 7;

void random_statements(PelFitContext* ctx) {
    namespace rs = slots::random;
    std::vector<const abi::StatementNode*> nodes;
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr; n = n->next)
        if (std::strcmp(n->keyword, "RANDOM") == 0) nodes.push_back(n);
    ctx->random_count = int32_t(nodes.size());
    ctx->randoms = proc_new<RandomStatement>(ctx, std::max<int64_t>(1, int64_t(nodes.size())));
    for (size_t i = 0; i < nodes.size(); ++i) {
        const abi::StatementNode* n = nodes[i];
        RandomStatement& r = ctx->randoms[i];
        r.node = n;
        double v = 1;
        r.cov_type = slot_number(n, rs::kSlotType, &v) ? int32_t(v) : 1;
        r.fa_variant = r.cov_type == -14 ? 1 : r.cov_type == -13 ? 2 : 0;
        if (r.cov_type == -14 || r.cov_type == -13) r.cov_type = kCovFA;
        double param = 1;
        bool has_param = false, bad_param = false;
        if (r.cov_type == 13 || r.cov_type == 19) {
            // ARMA(1,1): a list of exactly the two orders 1 and 1.
            const std::vector<double> orders = slot_doubles(n, rs::kSlotTypeParam);
            has_param = slot_of(n, rs::kSlotTypeParam) != nullptr;
            bad_param = has_param && (orders.size() != 2 || orders[0] != 1 || orders[1] != 1);
        } else {
            has_param = slot_number(n, rs::kSlotTypeParam, &param);
            if (has_param && param == -999) param = 2147483647;
            // Types 4, 5, 20 and 22 take no order but 1; no order is below 1.
            const bool first_order_only = r.cov_type == 4 || r.cov_type == 5 || r.cov_type == 20 || r.cov_type == 22;
            bad_param = has_param && (!(param >= 1) || (first_order_only && param != 1));
        }
        // ARMAH(1,1), GANTE and SP(LINPOW) have no element formula: their
        // blocks would be zero or the identity, a fit of another model.
        const bool no_elements = r.cov_type == kCovARMAH11 || r.cov_type == kTypeGante ||
                                 (r.cov_type == kCovSP && has_param && param == kSpKindLinpow);
        if (bad_param || no_elements) {
            hostIssueMessage(kCataloguePeltrax, msg::kBadCovType);
            fail(ctx, n, kStepModelError);
        }
        r.type_param = has_param && !bad_param ? int32_t(std::min(param, 2147483647.0)) : 1;
        r.residual = abi::node_flag(n, rs::kFlagResidual) || slot_of(n, rs::kSlotResidual) != nullptr ||
                     slot_of(n, rs::kSlotResid) != nullptr;
        r.nofullz = abi::node_flag(n, rs::kFlagNofullz);
        if (r.nofullz && !r.residual) ctx->nofullz = 1;
        const std::vector<int32_t> w = slot_codes(n, rs::kSlotWeight);
        r.weight_var = w.empty() ? 0 : w[0];
        r.weight_name = w.empty() ? nullptr : proc_name(ctx, code_name(ctx, n, w[0]));
        // V=, VC=, VCI=, VCORR=, VI= name subjects by number from 1.
        for (int k : {rs::kSlotV, rs::kSlotVc, rs::kSlotVci, rs::kSlotVcorr, rs::kSlotVi}) {
            for (double s : slot_doubles(n, k)) {
                if (std::isnan(s) || s >= 1) continue;
                hostIssueMessage(kCataloguePeltrax, msg::kVSubjectBelowOne, s);
                ctx->running_status = std::max(ctx->running_status, 0);
            }
        }
    }
    if (ctx->random_count == 0) ctx->method = kMethodNone;
}

// A direct product's block is the crossing A*B of two CLASS variables: the
// levels of A index the unstructured factor, those of B the second factor,
// row (level of A) * (levels of B) + (level of B). Any other effect list
// would leave the two orders unknown.
void direct_product_statement(PelFitContext* ctx, int32_t r) {
    const RandomStatement& st = ctx->randoms[r];
    const char* name = st.cov_type == kCovUNxAR1 ? "UN@AR(1)" : st.cov_type == kCovUNxCS ? "UN@CS" : "UN@UN";
    const fx::StatementEffectList* l = ctx->session->effect_list("RANDOM", r, 1);
    const fx::EffectTerm* t = l != nullptr && l->effects.effects.size() == 1 ? l->effects.effects.front() : nullptr;
    const bool crossing = t != nullptr && t->cont_items.empty() && t->nest_items.empty() && t->nestv_items.empty() &&
                          t->cross_items.size() == 2 && t->cross_items[0] != t->cross_items[1];
    if (!crossing) {
        hostIssueMessage(kCataloguePeltrax, msg::kProductShape, name);
        fail(ctx, st.node, kStepModelError);
    }
}

// An R-side statement names at most one effect, of CLASS variables only,
// and not beside the residual keyword: each row's level of it is the row's
// place in the block.
void residual_effect_statement(PelFitContext* ctx, int32_t r) {
    namespace rs = slots::random;
    const RandomStatement& st = ctx->randoms[r];
    const fx::StatementEffectList* l = ctx->session->effect_list("RANDOM", r, 1);
    const size_t count = l != nullptr ? l->effects.effects.size() : 0;
    if (count == 0) return;
    if (count > 1) {
        hostIssueMessage(kCataloguePeltrax, msg::kRsideEffects);
        fail(ctx, st.node, kStepSyntaxError);
    }
    if (slot_of(st.node, rs::kSlotResidual) != nullptr || slot_of(st.node, rs::kSlotResid) != nullptr) {
        hostIssueMessage(kCataloguePeltrax, msg::kRsideEffectAndResidual);
        fail(ctx, st.node, kStepSyntaxError);
    }
    const fx::EffectTerm* t = l->effects.effects.front();
    if (!t->cont_items.empty() || !t->nestv_items.empty() || t->cross_items.size() + t->nest_items.size() == 0) {
        hostIssueMessage(kCataloguePeltrax, msg::kRsideContinuous, int32_t(t->name.size()), t->name.c_str());
        fail(ctx, st.node, kStepModelError);
    }
}

// TYPE=SP coordinates and the LDATA= data set of TYPE=LIN, after the model is
// built: a coordinate variable joins the continuous variables the data pass
// reads (once, however many statements name it), so that every used
// observation carries its coordinates in its work-file record.
void random_inputs(PelFitContext* ctx) {
    namespace rs = slots::random;
    fx::ModelDesc* md = ctx->model;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        RandomStatement& st = ctx->randoms[r];
        const abi::StatementNode* n = st.node;
        if (st.residual) residual_effect_statement(ctx, r);
        // The knot range belongs to the radial smoother alone.
        if (st.cov_type != kCovRSMOOTH)
            for (const auto& [slot, option] : {std::pair{rs::kSlotKnotMax, "KNOTMAX="},
                                               std::pair{rs::kSlotKnotMin, "KNOTMIN="}})
                if (slot_of(n, slot) != nullptr) {
                    hostIssueMessage(kCataloguePeltrax, msg::kKnotRangeIgnored, option);
                    ctx->running_status = std::max(ctx->running_status, kStepWarning);
                }
        if (st.cov_type == kCovUNxAR1 || st.cov_type == kCovUNxCS || st.cov_type == kCovUNxUN)
            direct_product_statement(ctx, r);
        double rule = 2;
        st.coord_rule = slot_number(n, rs::kSlotGcoord, &rule) && rule >= 1 && rule <= 3 ? int32_t(rule) : 2;
        if (st.cov_type == kCovSP) {
            const std::vector<int32_t> codes = slot_codes(n, rs::kSlotCoords);
            if (codes.empty() || codes.size() > size_t(kMaxCoordinates)) {
                hostIssueMessage(kCataloguePeltrax, msg::kCoordinateCount, kMaxCoordinates);
                fail(ctx, n, kStepModelError);
            }
            for (int32_t code : codes) {
                const std::string name = code_name(ctx, n, code);
                HostVarDescriptor* d = nullptr;
                if (code < 1 || hostGetVariableDescriptor(ctx->input, code, &d) != 0 || d == nullptr ||
                    d->type != kHostVarNumeric) {
                    hostIssueMessage(kCataloguePeltrax, msg::kNotNumeric, int32_t(name.size()), name.c_str());
                    fail(ctx, n, kStepModelError);
                }
                int32_t at = -1;
                for (size_t j = 0; j < md->cont_vars.size() && at < 0; ++j)
                    if (fx::names_equal(md->cont_vars[j].name, name)) at = int32_t(j);
                if (at < 0) {
                    fx::ModelVarEntry e;
                    e.name = name;
                    e.numeric = true;
                    e.var = d;
                    md->cont_vars.push_back(e);
                    at = int32_t(md->cont_vars.size()) - 1;
                }
                st.coord_at[st.coord_count++] = at;
            }
        }
        if (st.cov_type == kCovPSPLINE) {
            // Degree 3, ten interior knots, third differences, penalty kind 2.
            double v = 0;
            st.spline_degree = slot_number(n, rs::kSlotTypeParam, &v) ? int32_t(v) : 3;
            const std::vector<double> knots = slot_doubles(n, rs::kSlotKnotCount);
            st.spline_knots = knots.empty() ? 10 : int32_t(knots[0]);
            st.spline_difference = slot_number(n, rs::kSlotDifference, &v) ? int32_t(v) : 3;
            st.spline_penalty = slot_number(n, rs::kSlotPenalty, &v) ? int32_t(v) : 2;
            st.spline_condition = slot_number(n, rs::kSlotCondition, &v) ? v : 500.0;
            st.print_knots = abi::node_flag(n, rs::kFlagKnotInfo);
        }
        if (st.cov_type == kCovRSMOOTH) {
            double v = 0;
            const double nan = std::nan("");
            st.smoother_order = slot_number(n, rs::kSlotTypeParam, &v) ? v : nan;
            st.knot_method = slot_number(n, rs::kSlotKnotMethod, &v) ? int32_t(v) : 0;
            st.knot_type = slot_number(n, rs::kSlotKnotType, &v) && v != 0 ? 1 : 0;
            st.bucket_size = slot_number(n, rs::kSlotBucket, &v) ? v : nan;
            st.requested_knots = slot_number(n, rs::kSlotKnotsRequested, &v) && v >= 1 && v < 1e15 ? int64_t(v) : -1;
            st.knot_nearest = abi::node_flag(n, rs::kFlagNearest);
            st.no_log_term = abi::node_flag(n, rs::kFlagNoLog);
            st.print_tree = abi::node_flag(n, rs::kFlagTreeInfo);
            st.print_knots = abi::node_flag(n, rs::kFlagKnotInfo);
            const std::vector<double> counts = slot_doubles(n, rs::kSlotKnotCount);
            st.grid_count_n = int32_t(std::min(counts.size(), size_t(kMaxCoordinates)));
            for (int32_t j = 0; j < st.grid_count_n; ++j) {
                const double c = counts[size_t(j)];
                st.grid_counts[j] = c >= 2 && c <= 1e6 ? int32_t(c) : (c > 1e6 ? 1000000 : 2);
            }
            const std::vector<double> lo = slot_doubles(n, rs::kSlotKnotMin);
            const std::vector<double> hi = slot_doubles(n, rs::kSlotKnotMax);
            for (int32_t j = 0; j < kMaxCoordinates; ++j) {
                st.knot_lower[j] = size_t(j) < lo.size() ? lo[size_t(j)] : nan;
                st.knot_upper[j] = size_t(j) < hi.size() ? hi[size_t(j)] : nan;
            }
            if (st.knot_method == 1) {
                const abi::OptionSlot* o = slot_of(n, rs::kSlotKnotData);
                auto* ds = o != nullptr ? static_cast<HostDataSet*>(o->value.handle) : nullptr;
                if (ds == nullptr) {
                    hostIssueMessage(kCataloguePeltrax, msg::kOptionDataSetUnreadable, "KNOTMETHOD=");
                    fail(ctx, n, kStepError);
                }
                st.knot_data = ds;
            }
        }
        if (const abi::OptionSlot* o = slot_of(n, rs::kSlotLdata)) {
            auto* ds = static_cast<HostDataSet*>(o->value.handle);
            if (ds == nullptr || hostBindVariable(ctx->input, ds) != 0) {
                hostIssueMessage(kCataloguePeltrax, msg::kOptionDataSetUnreadable, "LDATA=");
                fail(ctx, n, kStepError);
            }
            st.ldata = ds;
        }
    }
}

// ---- MODEL statement: distribution, link and response ---------------------------

int32_t default_link(int32_t dist) {
    switch (dist) {
        case kDistPoisson:
        case kDistGamma:
        case kDistNegBin:
        case kDistGeometric:
        case kDistExponential:
            return kLinkLog;
        case kDistBinomial:
        case kDistBinary:
        case kDistBeta:
            return kLinkLogit;
        case kDistInvGauss:
            return kLinkPowerMinus2;
        case kDistMultinomial:
            return kLinkCumLogit;
        default:
            return kLinkIdentity;
    }
}

// A BYOBS variable must be in the data set or assigned by the statements.
struct ByObsVariable {
    ::ProgramSymbol* symbol = nullptr;
    const char* name = nullptr;
    bool numeric = true;
};

ByObsVariable byobs_variable(PelFitContext* ctx, const abi::StatementNode* m, int slot) {
    ByObsVariable out;
    const std::vector<int32_t> codes = slot_codes(m, slot);
    if (codes.empty()) return out;
    const std::string name = code_name(ctx, m, codes[0]);
    ::ProgramSymbol* s = find_var(ctx, name.c_str());
    HostVarDescriptor* d = nullptr;
    if (codes[0] >= 1 && hostGetVariableDescriptor(ctx->input, codes[0], &d) == 0 && d != nullptr) {
        out.numeric = d->type == kHostVarNumeric;
    } else if (assigned(s)) {
        out.numeric = s->type == kProgTypeNumeric;
    } else {
        hostIssueMessage(kCataloguePeltrax, msg::kUnknownName, int32_t(name.size()), name.c_str(), "MODEL");
        fail(ctx, m, kStepModelError);
    }
    if (s != nullptr) s->marks = uint8_t(s->marks & ~0x80);
    auto* text = static_cast<char*>(proc_alloc(ctx, int64_t(name.size()) + 1));
    std::memcpy(text, name.data(), name.size());
    out.symbol = s;
    out.name = text;
    return out;
}

// The response's levels. A numeric response of a binary or multinomial
// model that CLASS does not list joins the CLASS variables, as a character
// one does, when the model is multinomial or the response has options, so
// its levels are read, ordered and named like theirs (a numeric binary
// response without options stays the indicator of the value 1). The MODEL
// statement's ORDER=, DESCENDING and REFERENCE= go into the response's class
// entry; its levels keep their order (the reference level is not moved to
// the end) and the levelization finds the reference level's position.
void settle_response_levels(PelFitContext* ctx, const abi::StatementNode* m, HostVarDescriptor* var, bool options,
                            int32_t dist) {
    ResponseSpec* r = ctx->response;
    const bool categorical = dist == kDistBinary || dist == kDistMultinomial || dist == kDistByObs;
    if (!categorical && !r->is_class) {
        if (options) {
            hostIssueMessage(kCataloguePeltrax, msg::kResponseOptionsIgnored);
            ctx->running_status = std::max(ctx->running_status, kStepWarning);
            r->descending = r->event_kind = r->ref_kind = r->order = 0;
        }
        return;
    }
    if (!r->is_class && var != nullptr && var->type == kHostVarNumeric &&
        (dist == kDistMultinomial || (dist == kDistBinary && options))) {
        fx::ModelVarEntry e;
        e.name = std::string(var->name, size_t(var->name_length));
        e.numeric = true;
        e.var = var;
        ctx->model->class_vars.push_back(std::move(e));
        r->is_class = 1;
        r->class_index = int32_t(ctx->model->class_vars.size()) - 1;
    }
    if (!r->is_class || r->class_index < 0) return;
    if (dist == kDistMultinomial && r->event_kind != 0) {
        hostIssueMessage(kCataloguePeltrax, msg::kEventWithMultinomial);
        r->event_kind = 0;
    }
    if (dist == kDistMultinomial && ctx->cumulative && r->ref_kind != 0) {
        hostIssueMessage(kCataloguePeltrax, msg::kReferenceWithCumulative);
        r->ref_kind = 0;
    }
    fx::ModelVarEntry& e = ctx->model->class_vars[size_t(r->class_index)];
    if (r->descending) e.descending = 1 - e.descending;
    static constexpr int32_t kOrders[] = {0, levelize::kOrderData, levelize::kOrderFormatted, levelize::kOrderFreq,
                                         levelize::kOrderInternal};
    if (r->order >= 1 && r->order <= 4) e.order = kOrders[r->order];
    if (r->ref_kind != 0) {
        e.ref_level = r->ref_kind == 1 ? fx::kRefFirst : r->ref_kind == 2 ? fx::kRefLast : fx::kRefGiven;
        if (r->ref_kind == 3 && r->ref_text != nullptr) e.ref_text = r->ref_text;
    }
    e.keep_position = 1;
    (void)m;
}

// The CLASS statement's TRUNCATE: the levels are cut to its width (16 when
// no number is given) instead of each variable's own.
// (Its options live on the procedure's node.)
void class_truncate(PelFitContext* ctx, const abi::StatementNode* proc) {
    if (proc == nullptr || !abi::node_flag(proc, slots::proc::kFlagClassTruncate)) return;
    double width = 0;
    const bool given = slot_number(proc, slots::proc::kSlotClassTruncate, &width);
    fx::apply_class_level_widths(*ctx->model, fx::class_truncate_option(given, width));
}

// The CLASS statement's REF= options: the global one after the slash is the
// model's default and every CLASS variable's reference level; one after a
// variable's name sets that variable's. The levelization finds the level and
// moves it last, where the design's codings put the reference.
void class_reference_levels(PelFitContext* ctx, const abi::StatementNode* proc) {
    namespace ps = slots::proc;
    if (proc == nullptr) return;
    fx::apply_class_references(*ctx->model, *proc,
                               {ps::kSlotClassRefPositions, ps::kSlotClassRefKinds, ps::kSlotClassRefTexts,
                                ps::kSlotClassGlobalRef});
}

// STDCOEF, CENTER and NOCENTER. The standardized coefficients are those of
// the design columns (x - mean) / sd; the integral approximations refuse
// them. The columns are centred when STDCOEF or CENTER asks (NOCENTER is the
// default), except under EMPIRICAL=FIROEEQ, whose leverages are those of the
// columns as given; a multinomial response has neither.
void centring_options(PelFitContext* ctx, const abi::StatementNode* m, int32_t dist) {
    namespace ms = slots::model;
    const bool stdcoef = abi::node_flag(m, ms::kFlagStdcoef);
    ctx->standardized_coefficients = ctx->centre_design = 0;
    if (ctx->method == kMethodLaplace || ctx->method == kMethodQuad) {
        if (stdcoef) {
            hostIssueMessage(kCataloguePeltrax, msg::kScoringMethod, "STDCOEF",
                             ctx->method == kMethodLaplace ? "LAPLACE" : "QUAD");
            fail(ctx, m, kStepModelError);
        }
        return;
    }
    if (dist == kDistMultinomial) return;
    ctx->standardized_coefficients = stdcoef ? 1 : 0;
    ctx->centre_design = stdcoef || abi::node_flag(m, ms::kFlagCenter) ? 1 : 0;
    // The empirical kind is kept one higher: FIROEEQ (4) is 5.
    constexpr uint8_t kEmpiricalFiroeeq = 5;
    if (ctx->centre_design && ctx->empirical_covariance == kEmpiricalFiroeeq) {
        hostIssueMessage(kCataloguePeltrax, msg::kCentringFiroeeq);
        ctx->centre_design = 0;
    }
}

void model_statement(PelFitContext* ctx, const abi::StatementNode* m) {
    namespace ms = slots::model;
    SpecialVarFlags* sp = ctx->specials;
    ctx->no_intercept = abi::node_flag(m, ms::kFlagNoint);
    double v = 0;
    ctx->ddfm = slot_number(m, ms::kSlotDdfm, &v) ? int32_t(v) : -1;
    ctx->kr_variant = ctx->ddfm >= 5 && abi::node_flag(m, ms::kFlagKrVariant) ? 1 : 0;
    const std::vector<double> ddf = slot_doubles(m, ms::kSlotDdf);
    ctx->ddf_count = ddf.size();
    ctx->ddf = proc_new<double>(ctx, std::max<int64_t>(1, int64_t(ddf.size())));
    for (size_t k = 0; k < ddf.size(); ++k) ctx->ddf[k] = ddf[k] < 0 ? fx::missing_value() : ddf[k];
    ctx->t_df = slot_number(m, ms::kSlotTdf, &v) ? v : 3.0;
    ctx->start_linear_predictor = slot_number(m, ms::kSlotReflinp, &v) ? v : fx::missing_value();
    ctx->has_trials = slot_of(m, ms::kSlotTrials) != nullptr;
    if (ctx->has_trials) {
        // Events/trials: the generated texts read the trials under its own name.
        const std::vector<int32_t> t = slot_codes(m, ms::kSlotTrials);
        if (!t.empty()) {
            const std::string name = code_name(ctx, m, t[0]);
            auto* text = static_cast<char*>(proc_alloc(ctx, int64_t(name.size()) + 1));
            std::memcpy(text, name.data(), name.size());
            ctx->trials_name = text;
            ctx->trials_var = t[0];
        }
    }
    ctx->has_offset = slot_of(m, ms::kSlotOffset) != nullptr;
    if (const std::vector<int32_t> o = slot_codes(m, ms::kSlotOffset); !o.empty()) {
        const std::string name = code_name(ctx, m, o[0]);
        auto* text = static_cast<char*>(proc_alloc(ctx, int64_t(name.size()) + 1));
        std::memcpy(text, name.data(), name.size());
        ctx->offset_name = text;
        ctx->offset_var = o[0];
    }
    if (const std::vector<int32_t> o = slot_codes(m, ms::kSlotObsWeight); !o.empty()) {
        ctx->obs_weight_name = proc_name(ctx, code_name(ctx, m, o[0]));
        ctx->obs_weight_var = o[0];
    }
    // Response.
    const std::vector<int32_t> resp = slot_codes(m, ms::kSlotResponse);
    if (resp.empty()) {
        hostIssueMessage(kCataloguePeltrax, msg::kNoResponse);
        fail(ctx, m, kStepModelError);
    }
    const std::string rname = code_name(ctx, m, resp[0]);
    ::ProgramSymbol* rsym = find_var(ctx, rname.c_str());
    ctx->sym_y = rsym;
    ctx->response_var = resp[0];
    if (resp[0] < 1 && !assigned(rsym)) {
        hostIssueMessage(kCataloguePeltrax, msg::kResponseUnknown, int32_t(rname.size()), rname.c_str());
        fail(ctx, m, kStepModelError);
    }
    bool response_is_class = false;
    int32_t class_index = -1;
    for (size_t i = 0; i < ctx->model->class_vars.size(); ++i)
        if (fx::names_equal(ctx->model->class_vars[i].name, rname)) {
            response_is_class = true;
            class_index = int32_t(i);
        }
    bool character = rsym != nullptr && rsym->type != kProgTypeNumeric;
    HostVarDescriptor* response_var = nullptr;
    if (HostVarDescriptor* d = nullptr;
        resp[0] >= 1 && hostGetVariableDescriptor(ctx->input, resp[0], &d) == 0 && d != nullptr) {
        character = d->type != kHostVarNumeric;
        response_var = d;
    }
    // A character response is categorical whether or not CLASS lists it: one
    // that is not listed joins the CLASS variables as their last entry (Class
    // Level Information leaves it out), so its levels are read with theirs.
    if (character && !response_is_class && response_var != nullptr) {
        fx::ModelVarEntry e;
        e.name = rname;
        e.numeric = false;
        e.var = response_var;
        ctx->model->class_vars.push_back(std::move(e));
        response_is_class = true;
        class_index = int32_t(ctx->model->class_vars.size()) - 1;
    }
    if (!character) {
        // A numeric response is read by the generated texts under its own name.
        auto* text = static_cast<char*>(proc_alloc(ctx, int64_t(rname.size()) + 1));
        std::memcpy(text, rname.data(), rname.size());
        ctx->response_name = text;
    }
    ctx->response = proc_new<ResponseSpec>(ctx);
    ctx->response->class_index = class_index;
    ctx->response->is_class = response_is_class;
    // Response options: DESCENDING turns the response's level order round;
    // EVENT= names the level modelled (FIRST 1, LAST 2, a formatted value 3).
    ctx->response->descending = abi::node_flag(m, ms::kFlagResponseDescending) ? 1 : 0;
    if (const abi::OptionSlot* e = slot_of(m, ms::kSlotEvent); e != nullptr && e->list != nullptr && e->value.count > 0)
        ctx->response->event_kind = -*static_cast<const int32_t*>(e->list);
    if (const abi::OptionSlot* e = slot_of(m, ms::kSlotEventText); e != nullptr && e->list != nullptr) {
        const char* t = static_cast<const char*>(e->list);
        const size_t len = std::strlen(t);
        ctx->response->event_text = static_cast<char*>(proc_alloc(ctx, int64_t(len) + 1));
        std::memcpy(ctx->response->event_text, t, len);
    }
    // REFERENCE= (REF=) names the level the others are set against: FIRST 1,
    // LAST 2, a formatted value 3 (0 when not given).
    if (const abi::OptionSlot* e = slot_of(m, ms::kSlotReference); e != nullptr && e->list != nullptr && e->value.count > 0)
        ctx->response->ref_kind = -*static_cast<const int32_t*>(e->list);
    if (const abi::OptionSlot* e = slot_of(m, ms::kSlotReferenceText); e != nullptr && e->list != nullptr) {
        const char* t = static_cast<const char*>(e->list);
        const size_t len = std::strlen(t);
        ctx->response->ref_text = static_cast<char*>(proc_alloc(ctx, int64_t(len) + 1));
        std::memcpy(ctx->response->ref_text, t, len);
    }
    if (v = 0; abi::node_flag(m, ms::kFlagResponseOrder) && slot_number(m, ms::kSlotResponseOrder, &v))
        ctx->response->order = int32_t(v);
    const bool response_options = ctx->response->descending || ctx->response->event_kind != 0 ||
                                  ctx->response->ref_kind != 0 || ctx->response->order != 0;

    // Distribution.
    const bool given = slot_number(m, ms::kSlotDist, &v);
    int32_t dist = given ? int32_t(v) : kDistNotGiven;
    if (sp->logl_assigned) {
        if (given) {
            hostIssueMessage(kCataloguePeltrax, msg::kLoglOverridesDist);
            ctx->running_status = std::max(ctx->running_status, kStepWarning);
        }
        dist = kDistUserLogL;
    } else if (dist == kDistByObs) {
        if (sp->variance_assigned) {
            hostIssueMessage(kCataloguePeltrax, msg::kByObsWithVariance);
            fail(ctx, m, kStepModelError);
        }
        const ByObsVariable b = byobs_variable(ctx, m, ms::kSlotDistVar);
        ctx->dist_var = b.symbol;
        ctx->dist_var_name = b.name;
        ctx->dist_var_numeric = b.numeric;
    } else {
        if (given && response_is_class && dist != kDistBinary && dist != kDistMultinomial) {
            hostIssueMessage(kCataloguePeltrax, 691);
            fail(ctx, m, kStepModelError);
        }
        // A variance of the user's own with G-side random effects under the
        // Laplace approximation or quadrature: the normal log likelihood
        // with that variance.
        bool g_side = false;
        for (int32_t r = 0; r < ctx->random_count; ++r) g_side = g_side || !ctx->randoms[r].residual;
        if (sp->variance_assigned && g_side && (ctx->method == kMethodLaplace || ctx->method == kMethodQuad)) {
            const char* method = ctx->method == kMethodLaplace ? "LAPLACE" : "QUAD";
            if (dist == kDistNotGiven) {
                dist = kDistNormal;
                hostIssueMessage(kCataloguePeltrax, msg::kUserVarianceNormal, int32_t(std::strlen(method)), method);
            } else if (dist != kDistNormal) {
                hostIssueMessage(kCataloguePeltrax, msg::kUserVarianceNeedsNormal, int32_t(std::strlen(method)),
                                 method);
                fail(ctx, m, kStepModelError);
            }
        }
        if (!sp->variance_assigned) {
            if (!ctx->has_trials) {
                if (dist == kDistNotGiven) dist = (character || response_is_class) ? kDistMultinomial : kDistNormal;
            } else if (dist == kDistNotGiven) {
                dist = kDistBinomial;
            } else if (dist != kDistBinomial) {
                hostIssueMessage(kCataloguePeltrax, msg::kTrialsDist);
                fail(ctx, m, kStepModelError);
            }
        }
    }
    // DIST=T(DF): the variance DF/(DF-2) needs DF above 2, and no DF at or
    // below 0 makes a t distribution.
    if (dist == kDistT) {
        if (!(ctx->t_df > 0)) {
            hostIssueMessage(kCataloguePeltrax, msg::kTDfNotPositive, ctx->t_df);
            fail(ctx, m, kStepModelError);
        }
        if (ctx->t_df <= 2 && ctx->method >= kMethodRspl && ctx->method <= kMethodMmpl) {
            hostIssueMessage(kCataloguePeltrax, msg::kTDfPseudoLikelihood, ctx->t_df);
            fail(ctx, m, kStepModelError);
        }
    }
    ctx->dist = dist;
    // The censoring mark belongs to the exponential distribution.
    if (ctx->sym_censor != nullptr && dist != kDistExponential)
        hostIssueMessage(kCataloguePeltrax, msg::kCensorOtherDist);

    // Link.
    int32_t link = 0;
    if (sp->mu_assigned) {
        if (slot_of(m, ms::kSlotLink) != nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kMuOverridesLink);
            ctx->running_status = std::max(ctx->running_status, kStepWarning);
        }
        link = kLinkUserMean;
    } else {
        ctx->link_exponent = dist == kDistInvGauss ? -2.0 : 1.0;
        const bool link_given = slot_number(m, ms::kSlotLink, &v);
        if (link_given && int32_t(v) == kLinkByObs) {
            const ByObsVariable b = byobs_variable(ctx, m, ms::kSlotLinkVar);
            ctx->link_var = b.symbol;
            ctx->link_var_name = b.name;
            ctx->link_var_numeric = b.numeric;
            link = kLinkByObs;
        } else if (dist == kDistByObs && !link_given) {
            ctx->link_var = declare(ctx, "_MIXLINK_", &ctx->cell_mixlink, 1.0);
            if (ctx->link_var != nullptr) ctx->link_var->marks |= 0x20;
            ctx->link_var_name = "_MIXLINK_";
            ctx->link_var_numeric = 1;
            link = kLinkByObs;
            hostIssueMessage(kCataloguePeltrax, msg::kLinkByObsDefault);
        } else if (link_given) {
            link = int32_t(v);
            if (link == kLinkPower) {
                double p = 1.0;
                slot_number(m, ms::kSlotPower, &p);
                ctx->link_exponent = p;
                if (std::fabs(p) < ctx->singular) link = kLinkLog;
            }
        }
        if (link == 0 && dist != kDistByObs) link = default_link(dist);
        if (link == 0) {
            hostIssueMessage(kCataloguePeltrax, msg::kNoLink);
            fail(ctx, m, kStepSyntaxError);
        }
        if (link == kLinkGlogit && dist != kDistMultinomial) {
            hostIssueMessage(kCataloguePeltrax, msg::kGlogitOtherDist);
            fail(ctx, m, kStepModelError);
        }
        // The multilevel grid has no layout for the categories' predictors
        // of generalized logits: the quadrature takes every random effect of
        // a subject at once.
        if (link == kLinkGlogit && dist == kDistMultinomial && ctx->intapprox != nullptr &&
            ctx->intapprox->fast_quadrature) {
            ctx->intapprox->fast_quadrature = 0;
            hostIssueMessage(kCataloguePeltrax, msg::kFastquadCleared);
        }
    }
    ctx->link = link;
    if (dist == kDistMultinomial) {
        ctx->cumulative = link >= kLinkCumProbit && link <= kLinkCumLoglog;
        ctx->ordinal_response = ctx->cumulative;
        if (!ctx->cumulative && link != kLinkGlogit) {
            hostIssueMessage(kCataloguePeltrax, 554);
            fail(ctx, m, kStepModelError);
        }
        if (ctx->no_intercept) {
            hostIssueMessage(kCataloguePeltrax, 52);
            fail(ctx, m, kStepModelError);
        }
    }
    centring_options(ctx, m, dist);
    ctx->closed_form_deviance = (dist >= 1 && dist <= 8) || dist == 11 || dist == 12 || dist == 14 ||
                                dist == 15 || (dist == 9 && ctx->sym_censor == nullptr);
    // Models whose expected information the engine does not form.
    if (ctx->scoring_count >= 0) {
        const int32_t refused = dist == kDistMultinomial && !ctx->cumulative ? msg::kScoringGlogit
                                : dist == kDistUserLogL                       ? msg::kScoringLoglik
                                : ctx->sym_censor != nullptr                 ? msg::kScoringCensor
                                : !ctx->closed_form_deviance && dist != 17   ? msg::kScoringNoDeviance
                                                                             : 0;
        if (refused != 0) {
            hostIssueMessage(kCataloguePeltrax, refused);
            fail(ctx, m, kStepModelError);
        }
    }
    if (ctx->scoring_final_hessian) {
        const int32_t off = dist == kDistMultinomial && !ctx->cumulative ? msg::kExphessianGlogit
                            : dist == kDistUserLogL                       ? msg::kExphessianLoglik
                            : ctx->sym_censor != nullptr                 ? msg::kExphessianCensor
                            : !ctx->closed_form_deviance && dist != 17   ? msg::kExphessianNoDeviance
                                                                         : 0;
        if (off != 0) {
            hostIssueMessage(kCataloguePeltrax, off);
            ctx->scoring_final_hessian = 0;
        }
    }
    // A character response is categorical and needs a categorical distribution.
    ctx->categorical = dist == kDistBinary || dist == kDistMultinomial || dist == kDistByObs || character;
    if (character && dist != kDistBinary && dist != kDistMultinomial) {
        hostIssueMessage(kCataloguePeltrax, msg::kCharResponse);
        fail(ctx, m, kStepError);
    }
    settle_response_levels(ctx, m, response_var, response_options, dist);
    ctx->response->kind = dist == kDistMultinomial ? (ctx->cumulative ? 2 : 1) : 3;
    if (dist == kDistMultinomial && !ctx->cumulative) ctx->link = kLinkLog;
}

// ---- Programs -------------------------------------------------------------------

// Compiles the text that a generator submitted. A failed compile ends the
// step with 1012: the error count alone could be 0 and read as success.
void compile_generated(PelFitContext* ctx, int32_t result) {
    if (result == 8) {
        hostIssueMessage(kCataloguePeltrax, msg::kGeneratorBusy);
        exit_procedure(kStepError, 0, ctx->program);
    }
    if (result >= 0) return;
    void* input = hostGetStatementInput(nullptr, nullptr);
    hostStatementInputSetState(input, 32, 1);
    abi::StatementListRecord* list = parse_list();
    const int32_t status = hostProgCompile(build_grammar_descriptor(), list, 0, nullptr, 0, nullptr,
                                           ctx->parse_block, 1, ctx->program);
    hostStatementInputSetState(input, 32, 0);
    if (status != 0 || list->first == nullptr || list->parse_status != 0 ||
        (ctx->program->state != nullptr && ctx->program->state->error_count != 0))
        exit_procedure(kStepError, 0, ctx->program);
}

::ProgramArray* one_array(PelFitContext* ctx, std::initializer_list<::ProgramSymbol*> syms) {
    auto* a = proc_new<::ProgramArray>(ctx);
    hostProgDeclareArray(a, int32_t(syms.size()), ctx->program);
    for (::ProgramSymbol* s : syms)
        if (s != nullptr) hostProgArrayAdd(a, s, ctx->program);
    return a;
}

::DerivativeProgram* derive(PelFitContext* ctx, void* of, ::ProgramArray* wrt, int32_t code) {
    auto* d = proc_new<::DerivativeProgram>(ctx);
    if (hostProgDerive(d, of, wrt, code, int32_t(sizeof(::DerivativeProgram)), 0, 0, ctx->program) != 0)
        return nullptr;
    return d;
}

// The fit runs the statements again for every observation, long after the
// data were read, and sets only the response and the trials in their cells.
// The other data-set variables that a mean, variance or log likelihood of
// the user's own, or the censoring mark, reads (directly or through variables computed from them)
// are listed here; the data pass keeps their values per observation and
// each run puts them back.
void collect_fit_time_reads(PelFitContext* ctx) {
    const SpecialVarFlags* sp = ctx->specials;
    ctx->fit_read_count = 0;
    ctx->fit_read_bytes = 0;
    if (ctx->program == nullptr || ctx->program->state == nullptr) return;
    std::vector<::ProgramSymbol*> reads;
    const struct {
        bool own;
        const char* name;
    } specials[] = {{sp->logl_assigned != 0, "_LOGL_"}, {sp->mu_assigned != 0, "_MU_"},
                    {sp->variance_assigned != 0, "_VARIANCE_"},
                    // The censored rows of an exponential response.
                    {true, "_CENSOR_"},
                    // A response the statements compute from the data set's variables.
                    {ctx->response_var < 1 && ctx->response_name != nullptr, ctx->response_name},
                    // A distribution or link variable the statements compute.
                    {ctx->dist == kDistByObs && ctx->dist_var_name != nullptr, ctx->dist_var_name},
                    {ctx->link == kLinkByObs && ctx->link_var_name != nullptr, ctx->link_var_name}};
    for (const auto& v : specials) {
        ::ProgramSymbol* sym = v.own ? find_var(ctx, v.name) : nullptr;
        if (sym == nullptr) continue;
        for (auto* d = static_cast<::ProgramSymbol*>(hostProgNextDependency(ctx->program->state, sym, nullptr, 0, 1));
             d != nullptr;
             d = static_cast<::ProgramSymbol*>(hostProgNextDependency(ctx->program->state, sym, d, 0, 1))) {
            if (d->dataset_var < 1 || d->name == nullptr || d->value == nullptr) continue;
            if (d->type != kProgTypeNumeric && d->length < 1) continue;
            const std::string name(d->name, size_t(d->name_length > 0 ? d->name_length : std::strlen(d->name)));
            if ((ctx->response_name != nullptr && fx::names_equal(name, ctx->response_name)) ||
                (ctx->trials_name != nullptr && fx::names_equal(name, ctx->trials_name)))
                continue;
            if (std::find(reads.begin(), reads.end(), d) == reads.end()) reads.push_back(d);
        }
    }
    // A data-set variable the statements assign (x = x * 10): every run
    // starts from the observation's own value, not from the last run's.
    for (int32_t i = 0;; ++i) {
        auto* d = static_cast<::ProgramSymbol*>(hostProgVarByIndex(i, 1, ctx->program));
        if (d == nullptr) break;
        if (d->dataset_var < 1 || d->value == nullptr || (d->flags & kProgFlagAssigned) == 0) continue;
        if (d->type != kProgTypeNumeric && d->length < 1) continue;
        if (std::find(reads.begin(), reads.end(), d) == reads.end()) reads.push_back(d);
    }
    // A distribution or link taken from the data, or computed from it by the
    // statements: the generated statements choose each observation's from
    // the variable's value, which every run of them must find as the data
    // pass left it for that observation (not the last observation's).
    for (const char* name : {ctx->dist == kDistByObs ? ctx->dist_var_name : nullptr,
                             ctx->link == kLinkByObs ? ctx->link_var_name : nullptr}) {
        ::ProgramSymbol* d = name != nullptr ? find_var(ctx, name) : nullptr;
        if (d == nullptr || d->value == nullptr) continue;
        if (d->dataset_var < 1 && (d->flags & kProgFlagAssigned) == 0) continue;
        if (d->type != kProgTypeNumeric && d->length < 1) continue;
        if (std::find(reads.begin(), reads.end(), d) == reads.end()) reads.push_back(d);
    }
    if (reads.empty()) return;
    ctx->fit_reads = proc_new<::ProgramSymbol*>(ctx, reads.size());
    for (size_t k = 0; k < reads.size(); ++k) {
        ctx->fit_reads[k] = reads[k];
        ctx->fit_read_bytes += reads[k]->type == kProgTypeNumeric ? 8 : reads[k]->length;
    }
    ctx->fit_read_count = int32_t(reads.size());
}

// The listings of the compiled statements the PROC options ask for: LIST,
// LISTCODE, LISTDEP, LISTDER and LISTSYM, or all of them with LISTALL.
void program_listings(PelFitContext* ctx) {
    constexpr int kList = 52, kListCode = 53, kListDep = 54, kListDer = 56, kListSym = 57, kListAll = 58;
    const abi::StatementNode* proc = parse_list()->first;
    HostProgram* program = ctx->program;
    const bool all = abi::node_flag(proc, kListAll);
    const auto asked = [&](int flag) { return all || abi::node_flag(proc, flag); };
    if (asked(kListDep)) hostExt148Slot46(program);
    if (asked(kList)) hostExt148Slot56(program);
    if (asked(kListCode)) hostProgListCode("Code Listing", program);
    if (asked(kListDer)) {
        const struct {
            ::DerivativeProgram* d;
            const char* title;
        } listed[] = {{ctx->d_mean[0], "d _MU_ / d _LINP_ = (g**-1)"},
                      {ctx->d_mean[1], "Second Derivatives of _MU_"},
                      {ctx->d_variance[0], "d _VARIANCE_ / d _PHI_"},
                      {ctx->d_variance[1], "d2 _VARIANCE_ / d _PHI_ / d _PHI_"},
                      {ctx->d_logl[0], "d _LOGL_ / d plst"},
                      {ctx->d_logl[1], "dd_LOGL_ / d plst/d plst"},
                      {ctx->d_logl[2], "ddd_LOGL_/d plst/d plst/ d plst"}};
        for (const auto& l : listed)
            if (l.d != nullptr) hostProgListDerivative(l.d, l.title, program);
    }
    if (asked(kListSym)) hostExt148Slot42(program);
    hostExt148Slot57(program);
}

bool depends_on(PelFitContext* ctx, ::ProgramSymbol* a, const char* name) {
    ::ProgramSymbol* b = find_var(ctx, name);
    return a != nullptr && b != nullptr && hostProgDependsOn(ctx->program->state, a, b, 0, 1) != 0;
}

std::string symbol_name(const ::ProgramSymbol* s) {
    return std::string(s->name, size_t(s->name_length > 0 ? s->name_length : std::strlen(s->name)));
}

bool is_model_variable(const PelFitContext* ctx, const std::string& name) {
    for (const auto* table : {&ctx->model->class_vars, &ctx->model->cont_vars})
        for (const fx::ModelVarEntry& e : *table)
            if (fx::names_equal(e.name, name)) return true;
    return false;
}

// The offset is neither the response, nor the trials, nor a model variable;
// no special variable of the statements is a model variable.
void offset_and_special_names(PelFitContext* ctx, const abi::StatementNode* m) {
    if (const char* o = ctx->offset_name) {
        const int32_t refused = ctx->response_var >= 1 && ctx->offset_var == ctx->response_var ? msg::kOffsetIsResponse
                                : ctx->trials_name != nullptr && fx::names_equal(o, ctx->trials_name)
                                    ? msg::kOffsetIsTrials
                                    : 0;
        if (refused != 0) {
            hostIssueMessage(kCataloguePeltrax, refused);
            fail(ctx, m, kStepModelError);
        }
    }
    for (const char* name : {"_CENSOR_", "_MU_", "_LINP_", "_PHI_", "_LOGL_", "_MEAN_", "_XBETA_", "_ZGAMMA_",
                             "_VARIANCE_", ctx->offset_name}) {
        if (name == nullptr || !is_model_variable(ctx, name)) continue;
        if (name != ctx->offset_name && find_var(ctx, name) == nullptr) continue;
        hostIssueMessage(kCataloguePeltrax, msg::kSpecialModelVariable, int32_t(std::strlen(name)), name);
        fail(ctx, m, kStepModelError);
    }
}

// What the fit reads per observation (its frequency, weight, offset, trials)
// cannot come from what the fit computes.
void check_no_special_dependency(PelFitContext* ctx, const abi::StatementNode* m, const char* name,
                                 const char* label) {
    ::ProgramSymbol* s = name != nullptr ? find_var(ctx, name) : nullptr;
    if (s == nullptr || s->dataset_var >= 1) return;
    for (const char* special :
         {"_LINP_", "_ETA_", "_MU_", "_MEAN_", "_XBETA_", "_ZGAMMA_", "_LOGL_", ctx->variance_code ? "_VARIANCE_" : nullptr}) {
        ::ProgramSymbol* d = special != nullptr ? find_var(ctx, special) : nullptr;
        if (d == nullptr || d->dataset_var >= 1 || hostProgDependsOn(ctx->program->state, s, d, 0, 1) == 0) continue;
        const std::string v = symbol_name(s);
        hostIssueMessage(kCataloguePeltrax, msg::kComputedFromFit, int32_t(std::strlen(label)), label,
                         int32_t(v.size()), v.c_str(), int32_t(std::strlen(special)), special);
        fail(ctx, m, kStepModelError);
    }
}

// The mean, variance and log likelihood of the user's own are functions of
// the linear predictor as a whole, never of its fixed or random part alone.
void check_user_dependencies(PelFitContext* ctx, const abi::StatementNode* m) {
    const SpecialVarFlags* sp = ctx->specials;
    bool refused = false;
    auto refuse_parts = [&](const char* what, std::initializer_list<const char*> parts) {
        ::ProgramSymbol* s = find_var(ctx, what);
        for (const char* part : parts)
            if (depends_on(ctx, s, part)) {
                hostIssueMessage(kCataloguePeltrax, msg::kDependsOnPart, what, part);
                refused = true;
            }
    };
    if (ctx->variance_code) refuse_parts("_VARIANCE_", {"_ZGAMMA_", "_XBETA_"});
    if (sp->mu_assigned) refuse_parts("_MU_", {"_PHI_", "_XBETA_", "_ZGAMMA_"});
    if (ctx->dist == kDistUserLogL) refuse_parts("_LOGL_", {"_XBETA_", "_ZGAMMA_"});
    if (refused) fail(ctx, m, kStepModelError);
    if (ctx->dist == kDistUserLogL && find_var(ctx, "_LINP_") != nullptr && !depends_on(ctx, ctx->sym_logl, "_LINP_")) {
        hostIssueMessage(kCataloguePeltrax, msg::kNoLinp);
        fail(ctx, m, kStepModelError);
    }
    if (sp->mu_assigned && !depends_on(ctx, ctx->sym_mu, "_LINP_")) {
        hostIssueMessage(kCataloguePeltrax, msg::kMuWithoutLinp);
        fail(ctx, m, kStepModelError);
    }
    // A variance of the user's own for events/trials is expected to read the trials.
    if (sp->variance_assigned && ctx->has_trials && ctx->trials_name != nullptr && ctx->dist != kDistByObs &&
        !depends_on(ctx, ctx->sym_variance, ctx->trials_name))
        hostIssueMessage(kCataloguePeltrax, msg::kVarianceWithoutTrials, int32_t(std::strlen(ctx->trials_name)),
                         ctx->trials_name);
    check_no_special_dependency(ctx, m, ctx->freq_name, "FREQ");
    check_no_special_dependency(ctx, m, ctx->weight_name, "WEIGHT");
    check_no_special_dependency(ctx, m, ctx->offset_name, "OFFSET");
    check_no_special_dependency(ctx, m, ctx->trials_name, "trials variable");
    check_no_special_dependency(ctx, m, ctx->obs_weight_name, "observation level weight");
    for (int32_t r = 0; r < ctx->random_count; ++r)
        if (!ctx->randoms[r].residual) check_no_special_dependency(ctx, m, ctx->randoms[r].weight_name, "subject weight");
}

void compile_programs(PelFitContext* ctx, const abi::StatementNode* m) {
    SpecialVarFlags* sp = ctx->specials;
    offset_and_special_names(ctx, m);
    hostExt148Slot11(ctx->input, ctx->program);
    // Generated code: link, variance, log likelihood. The link comes first:
    // the variance reads the mean it computes in the same run.
    if (!sp->mu_assigned) compile_generated(ctx, gen_link_code(ctx, ctx->program));
    if (!sp->variance_assigned && ctx->dist != kDistUserLogL) {
        compile_generated(ctx, gen_variance_code(ctx, ctx->program));
        ctx->variance_code = 1;
    } else if (sp->variance_assigned) {
        ctx->variance_code = 1;
    }
    ctx->logl_code_wanted = ctx->dist != kDistMultinomial;
    if (ctx->logl_code_wanted && !sp->logl_assigned) compile_generated(ctx, gen_loglik_code(ctx, ctx->program));

    // Special variables after the generated code.
    for (const char* name : {"_MEAN_", "_LINP_", "_XBETA_", "_ZGAMMA_"}) {
        ::ProgramSymbol* s = find_var(ctx, name);
        if (assigned(s)) {
            hostIssueMessage(kCataloguePeltrax, msg::kSpecialAssigned, int32_t(std::strlen(name)), name);
            fail(ctx, m, kStepModelError);
        }
    }
    ::ProgramSymbol* logl = find_var(ctx, "_LOGL_");
    if (used(logl) && !assigned(logl) && ctx->dist == kDistUserLogL) {
        hostIssueMessage(kCataloguePeltrax, msg::kUsedNotAssigned, 6, "_LOGL_");
        fail(ctx, m, kStepModelError);
    }
    // The mean value starts inside the domain of every link, so that runs
    // before the data pass sets it (the levelization's) compute no invalid link.
    declare(ctx, "_MEAN_", &ctx->cell_mean, 0.5);
    declare(ctx, "_XBETA_", &ctx->cell_xbeta, 0.0);
    declare(ctx, "_ZGAMMA_", &ctx->cell_zgamma, 0.0);
    ctx->sym_variance = ctx->variance_code ? find_var(ctx, "_VARIANCE_") : nullptr;
    if (ctx->sym_variance == nullptr) ctx->cell_variance = 1.0;
    if (!ctx->variance_code) {
        // Without a variance function the fit has no second derivatives of
        // the mean to work with.
        const bool second = !ctx->logl_code_wanted || ctx->method == kMethodRspl ||
                            ctx->method == kMethodComposite || ctx->dist == kDistMultinomial ||
                            ((ctx->scoring_count >= 0 || ctx->scoring_final_hessian) &&
                             (ctx->dist == kDistUserLogL || ctx->sym_censor != nullptr));
        hostIssueMessage(kCataloguePeltrax, second ? msg::kNoVarianceNeeded : msg::kNoVariance);
        if (second) fail(ctx, m, kStepModelError);
    }
    // The mean, link value, linear predictor and scale live in cells of the
    // context, which the fit sets and reads.
    // The mean also starts inside every link's range: statements that read
    // it before the link's text sets it compute no invalid operation.
    ctx->sym_mu = find_var(ctx, "_MU_") != nullptr ? declare(ctx, "_MU_", &ctx->cell_mu, 0.5) : nullptr;
    if (find_var(ctx, "_ETA_") != nullptr) declare(ctx, "_ETA_", &ctx->cell_eta, 0.0);
    ctx->sym_logl = find_var(ctx, "_LOGL_");
    collect_fit_time_reads(ctx);
    if (find_var(ctx, "_LINP_") == nullptr) {
        hostIssueMessage(kCataloguePeltrax, msg::kNoLinp);
        exit_procedure(kStepError, 0, ctx->program);
    }
    ctx->sym_linp = declare(ctx, "_LINP_", &ctx->cell_linp, 0.0);
    // The scale starts at 1 whether or not the statements name it.
    ctx->sym_phi = declare(ctx, "_PHI_", &ctx->cell_phi, 1.0);
    ctx->arr_mean = one_array(ctx, {ctx->sym_mu});
    ctx->arr_params = one_array(ctx, {ctx->sym_linp, ctx->sym_phi});
    ctx->arr_scale = one_array(ctx, {ctx->sym_phi});
    if (ctx->sym_variance != nullptr) ctx->arr_variance = one_array(ctx, {ctx->sym_variance});
    if (ctx->sym_logl != nullptr) ctx->arr_logl = one_array(ctx, {ctx->sym_logl});
    // Compile errors and warnings counted by the host.
    int32_t a = 0, errors = 0, warnings = 0;
    hostProgInfo(1, &a, &errors, &warnings, ctx->program);
    if (errors != 0) hostIssueMessage(kCataloguePeltrax, msg::kCompileErrors, errors);
    if (warnings != 0) hostIssueMessage(kCataloguePeltrax, msg::kCompileWarnings, warnings);
    if (errors != 0 || warnings != 0) exit_procedure(kStepError, 0, ctx->program);
    check_user_dependencies(ctx, m);
    // Derivative programs of the mean, the variance and the log likelihood.
    if (ctx->sym_mu != nullptr) {
        ctx->d_mean[0] = derive(ctx, ctx->arr_mean, ctx->arr_params, 101);
        if (sp->mu_assigned && ctx->d_mean[0] != nullptr && ctx->d_mean[0]->count == 0) {
            hostIssueMessage(kCataloguePeltrax, 509);
            fail(ctx, m, kStepModelError);
        }
        if (ctx->d_mean[0] != nullptr && ctx->d_mean[0]->count != 0)
            ctx->d_mean[1] = derive(ctx, ctx->d_mean[0], ctx->arr_params, 201);
    }
    if (ctx->arr_variance != nullptr && ctx->sym_phi != nullptr) {
        ctx->d_variance[0] = derive(ctx, ctx->arr_variance, ctx->arr_scale, 102);
        if (ctx->d_variance[0] != nullptr && ctx->d_variance[0]->count != 0) {
            ctx->d_variance[1] = derive(ctx, ctx->d_variance[0], ctx->arr_scale, 202);
            // A variance of the user's own that uses the scale.
            if (sp->variance_assigned) sp->variance_needs_phi = 1;
        }
    }
    if (ctx->logl_code_wanted && ctx->arr_logl != nullptr) {
        ctx->d_logl[0] = derive(ctx, ctx->arr_logl, ctx->arr_params, 103);
        if (ctx->d_logl[0] != nullptr && ctx->d_logl[0]->count != 0)
            ctx->d_logl[1] = derive(ctx, ctx->d_logl[0], ctx->arr_params, 203);
        if ((ctx->method == kMethodLaplace || ctx->method == kMethodQuad) && ctx->d_logl[1] != nullptr &&
            ctx->d_logl[1]->count != 0)
            ctx->d_logl[2] = derive(ctx, ctx->d_logl[1], ctx->arr_params, 303);
    }
    program_listings(ctx);
    hostProgReset(1, 0, 1, ctx->program);
}

// Effect names that no data-set variable has must be computed by the statements.
// The MODEL statement's first, then each RANDOM statement's.
void check_effect_names(PelFitContext* ctx, const abi::StatementNode* m) {
    const auto check = [&](const std::vector<std::string>& names, const abi::StatementNode* n, const char* word) {
        for (const std::string& name : names) {
            ::ProgramSymbol* sym = find_var(ctx, name.c_str());
            const bool is_n = fx::names_equal(name, "_N_");
            if (!is_n && !assigned(sym)) {
                hostIssueMessage(kCataloguePeltrax, msg::kUnknownName, int32_t(name.size()), name.c_str(), word);
                fail(ctx, n, kStepModelError);
            }
            require_numeric(ctx, sym, n);
        }
    };
    if (const fx::EffectParseState* s = ctx->session->model_state()) check(s->new_names, m, "MODEL");
    for (int32_t r = 0; r < ctx->random_count; ++r)
        check(ctx->session->random_new_names(r), ctx->randoms[r].node, "RANDOM");
}

// Descriptors of the computed continuous variables, which the levelization
// reads through the program.
void bind_computed_variables(PelFitContext* ctx) {
    for (fx::ModelVarEntry& e : ctx->model->cont_vars) {
        if (e.var != nullptr) continue;
        auto* d = proc_new<HostVarDescriptor>(ctx);
        copy_var_descriptor(e, d, procedure_pool());
        d->var_number = -1;
        e.var = d;
    }
}

}  // namespace

void proc_options_callback(void*) {}

int32_t statement_callback(void* program) {
    PelFitContext* ctx = compiling_context(program);
    abi::StatementListRecord* list = parse_list();
    if (ctx == nullptr || list == nullptr) return 0;
    // The parse has already failed (an effect list refused, for one): the
    // statement it failed in is the last node made.
    if (list->parse_status != 0) exit_at_statement(ctx, list->current != nullptr ? list->current : list->last, kStepError);
    const std::string word = statement_word();
    SpecialVarFlags* sp = ctx->specials;
    char* label = ctx->statement_label;
    if (word == "MODEL" || word == "RANDOM") {
        // NAMELEN= of the PROC statement, parsed before, sets the width of
        // the effect names these statements make.
        double namelen = 0;
        if (list->first != nullptr && slot_number(list->first, slots::proc::kSlotNamelen, &namelen) && namelen >= 20)
            ctx->session->set_name_width(int32_t(std::min(namelen, 200.0)));
        if (word == "MODEL" && ctx->session->model_state() != nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kTooMany, "MODEL");
            fail_in_parse(ctx, word.c_str(), kStepModelError);
        }
        if (word == "RANDOM" && ctx->session->model_state() == nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kBeforeModel, int32_t(word.size()), word.c_str());
            fail_in_parse(ctx, word.c_str(), kStepSyntaxError);
        }
        ctx->session->begin_statement(*list, word);
        std::memcpy(label, word == "MODEL" ? "MODE" : "RAND", 5);
        ctx->model_node = nullptr;
    } else if (word == "CONTRAST" || word == "LSMEAN" || word == "LSMEANS" || word == "SLICE" ||
               word == "LSMEST" || word == "LSMESTIMATE" || word == "ESTIMATE") {
        if (ctx->session->model_state() == nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kBeforeModel, int32_t(word.size()), word.c_str());
            fail_in_parse(ctx, word.c_str(), kStepSyntaxError);
        }
        ctx->session->begin_statement(*list, word);
        std::memcpy(label, word.c_str(), 4);
        label[4] = '\0';
    } else if (word == "_MU_") {
        sp->mu_assigned = 1;
        if (sp->variance_assigned) {
            hostIssueMessage(kCataloguePeltrax, msg::kMuAfterVariance);
            fail_in_parse(ctx, word.c_str(), kStepModelError);
        }
    } else if (word == "_VARIANCE_") {
        sp->variance_assigned = 1;
    } else if (word == "_LOGL_") {
        sp->logl_assigned = 1;
    } else if (word == "EFFECT") {
        if (ctx->session->model_state() != nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kEffectAfterModel, "EFFECT");
            fail_in_parse(ctx, word.c_str(), kStepModelError);
        }
        ctx->session->begin_statement(*list, word);
    } else {
        ctx->session->begin_statement(*list, word);
    }
    return 0;
}

namespace {

// MODEL ODDSRATIO: exp of a difference of the linear predictor is an odds
// ratio only under the logit, cumulative logit and generalized logit links,
// and the odds ratios are formed by effect only when no fixed effect has
// constructed columns; otherwise the request is dropped with a note.
FitRequests odds_ratio_rules(PelFitContext* ctx, FitRequests r) {
    if (!r.oddsratio) return r;
    // A nominal response's generalized logits are fitted through the log link.
    const bool nominal = ctx->dist == kDistMultinomial && !ctx->cumulative;
    if (ctx->link != kLinkLogit && ctx->link != kLinkCumLogit && ctx->link != kLinkGlogit && !nominal) {
        hostIssueMessage(kCataloguePeltrax, msg::kOddsRatioLink);
        r.oddsratio = 0;
        return r;
    }
    for (const fx::EffectEntry& e : ctx->model->effects)
        if (!e.construct_refs.empty()) {
            hostIssueMessage(kCataloguePeltrax, msg::kOddsRatioConstructed);
            r.oddsratio = 0;
            break;
        }
    return r;
}

// The display requests of the PROC and MODEL statements that the fit reads.
FitRequests fit_requests(const abi::StatementNode* proc, const abi::StatementNode* m) {
    namespace ms = slots::model;
    namespace ps = slots::proc;
    FitRequests r{};
    r.solution = abi::node_flag(m, ms::kFlagSolution);
    r.covb = abi::node_flag(m, ms::kFlagCovb);
    r.covbi = abi::node_flag(m, ms::kFlagCovbi);
    r.covb_details = r.covb && abi::node_flag(m, ms::kFlagCovbDetails);
    r.corrb = abi::node_flag(m, ms::kFlagCorrb);
    r.oddsratio = abi::node_flag(m, ms::kFlagOddsratio);
    r.cl = abi::node_flag(m, ms::kFlagCl);
    r.chisq = abi::node_flag(m, ms::kFlagChisq);
    r.intercept = abi::node_flag(m, ms::kFlagIntercept);
    r.hessian = abi::node_flag(proc, ps::kFlagHessian);
    r.gradient = abi::node_flag(proc, ps::kFlagGradient);
    for (double t : slot_doubles(m, ms::kSlotHtype))
        if (t >= 1 && t <= 3) r.tests_wanted = uint8_t(r.tests_wanted | (1u << (int32_t(t) - 1)));
    const bool all_coefficients = abi::node_flag(m, ms::kFlagE);
    const int flags[3] = {ms::kFlagE1, ms::kFlagE2, ms::kFlagE3};
    for (int t = 0; t < 3; ++t)
        if (all_coefficients || abi::node_flag(m, flags[t])) r.coef_wanted = uint8_t(r.coef_wanted | (1u << t));
    double v = 0;
    r.alpha = slot_number(m, ms::kSlotAlpha, &v) && v > 0 && v < 1 ? v : 0.05;
    return r;
}

// The values of the PARMS lists with each range "a TO b BY c" written out:
// a, a + c, ... while not beyond b (c is 1 when not given), and the running
// end of each list counted in the written-out values. A step of 0, a step
// away from the end, or a range of more than kMaxRangeValues values ends the
// step.
constexpr int64_t kMaxRangeValues = 100000;

void expand_parms_ranges(PelFitContext* ctx, const abi::StatementNode* n, std::vector<double>* values,
                         std::vector<double>* ends) {
    namespace pr = slots::parms;
    const std::vector<double> starts = slot_doubles(n, pr::kSlotRangeStarts);
    if (starts.empty()) return;
    const std::vector<double> bounds = slot_doubles(n, pr::kSlotRangeValues);
    const std::vector<double> bound_ends = slot_doubles(n, pr::kSlotRangeEnds);
    std::vector<double> out;
    std::vector<size_t> written(values->size() + 1, 0);  // written-out count before each value
    size_t range = 0;
    for (size_t i = 0; i < values->size(); ++i) {
        written[i] = out.size();
        const double a = (*values)[i];
        if (range >= starts.size() || size_t(starts[range]) != i + 1) {
            out.push_back(a);
            continue;
        }
        const size_t from = range == 0 ? 0 : size_t(bound_ends[range - 1]);
        const size_t to = range < bound_ends.size() ? size_t(bound_ends[range]) : from;
        ++range;
        const double b = from < bounds.size() ? bounds[from] : a;
        const double c = to - from > 1 && from + 1 < bounds.size() ? bounds[from + 1] : 1.0;
        const double steps = (b - a) / c;
        if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || c == 0 || !(steps > -1e-9) ||
            steps + 1 > double(kMaxRangeValues)) {
            hostIssueMessage(kCataloguePeltrax, msg::kParmsRange, a, b, c, int32_t(kMaxRangeValues));
            fail(ctx, n, kStepError);
        }
        // Counted, not accumulated: a + k c for k = 0 .. the last step not
        // beyond b (up to rounding).
        const int64_t count = int64_t(std::floor(steps + 1e-9)) + 1;
        for (int64_t k = 0; k < count; ++k) out.push_back(a + double(k) * c);
    }
    written[values->size()] = out.size();
    for (double& e : *ends) {
        const size_t at = e >= 0 && size_t(e) <= values->size() ? size_t(e) : values->size();
        e = double(written[at]);
    }
    *values = std::move(out);
}

// The last PARMS statement: its starting values (one list per parameter in
// the list form, with the running end of each list), HOLD= positions,
// PARMSDATA= data set, bounds and NOITER, read by every BY group's fit.
void parms_statement(PelFitContext* ctx) {
    namespace pr = slots::parms;
    abi::StatementNode* n = nullptr;
    ctx->hold_count = 0;
    if (find_statements("PARMS", &n) == 0 || n == nullptr) return;
    auto copy = [ctx](const std::vector<double>& v) {
        double* out = proc_new<double>(ctx, std::max<int64_t>(int64_t(v.size()), 1));
        std::copy(v.begin(), v.end(), out);
        return out;
    };
    ParmsOptions* po = proc_new<ParmsOptions>(ctx);
    *po = ParmsOptions{};
    po->list_form = abi::node_flag(n, pr::kFlagListForm) ? 1 : 0;
    po->no_print = abi::node_flag(n, pr::kFlagNoprint) ? 1 : 0;
    std::vector<double> values = slot_doubles(n, po->list_form ? pr::kSlotGroupValues : pr::kSlotValues);
    // The list ends: the groups of the list form; written plainly, the values
    // form one list (the candidates of a single parameter).
    std::vector<double> ends = po->list_form ? slot_doubles(n, pr::kSlotGroupEnds) : std::vector<double>{};
    if (po->list_form) expand_parms_ranges(ctx, n, &values, &ends);
    if (!po->list_form && !values.empty()) ends.push_back(double(values.size()));
    po->value_count = int32_t(values.size());
    po->values = copy(values);
    int32_t* list_ends = proc_new<int32_t>(ctx, std::max<int64_t>(int64_t(ends.size()), 1));
    for (size_t i = 0; i < ends.size(); ++i) list_ends[i] = int32_t(ends[i]);
    po->list_count = int32_t(ends.size());
    po->list_ends = list_ends;
    // A PARMSDATA= data set the host cannot bind is noted here; the search
    // then finds it unreadable.
    if (const abi::OptionSlot* d = slot_of(n, pr::kSlotData)) {
        po->data_set = static_cast<HostDataSet*>(d->value.handle);
        if (po->data_set == nullptr || hostBindVariable(ctx->input, po->data_set) != 0) {
            hostIssueMessage(kCataloguePeltrax, msg::kOptionDataSetNotBound, "PARMSDATA=");
            po->data_set_unbound = 1;
        }
    }
    const std::vector<double> hold = slot_doubles(n, pr::kSlotHold);
    int32_t* positions = proc_new<int32_t>(ctx, std::max<int64_t>(int64_t(hold.size()), 1));
    for (size_t i = 0; i < hold.size(); ++i)
        positions[i] = std::isfinite(hold[i]) && std::fabs(hold[i]) < 2e9 ? int32_t(hold[i]) : 0;
    po->hold_count = int32_t(hold.size());
    po->hold_positions = positions;
    ctx->hold_count = po->hold_count;
    ctx->parms_noiter = abi::node_flag(n, pr::kFlagNoiter) && po->hold_count == 0 ? 1 : 0;
    if (abi::node_flag(n, pr::kFlagNobound)) ctx->no_bounds = 1;
    const std::vector<double> lower = slot_doubles(n, pr::kSlotLowerb);
    const std::vector<double> upper = slot_doubles(n, pr::kSlotUpperb);
    ctx->lowerb_count = int32_t(lower.size());
    ctx->lowerb_values = lower.empty() ? nullptr : copy(lower);
    ctx->upperb_count = int32_t(upper.size());
    ctx->upperb_values = upper.empty() ? nullptr : copy(upper);
    ctx->parms = po;
}

}  // namespace

// Options the integral approximations cannot honour: the V-matrix displays
// of a RANDOM statement (no marginal variance matrix is formed) and PARMS
// NOBOUND under quadrature.
void integral_method_checks(PelFitContext* ctx) {
    if (ctx->method != kMethodLaplace && ctx->method != kMethodQuad) return;
    const char* method = ctx->method == kMethodLaplace ? "LAPLACE" : "QUAD";
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const abi::StatementNode* n = ctx->randoms[r].node;
        for (int f = slots::random::kFlagVFirst; f <= slots::random::kFlagVLast; ++f) {
            if (!abi::node_flag(n, f)) continue;
            hostIssueMessage(kCataloguePeltrax, msg::kIntegralVDisplay, method);
            fail(ctx, n, kStepModelError);
        }
    }
    abi::StatementNode* parms = nullptr;
    if (ctx->method == kMethodQuad && find_statements("PARMS", &parms) != 0 && parms != nullptr &&
        abi::node_flag(parms, slots::parms::kFlagNobound)) {
        hostIssueMessage(kCataloguePeltrax, msg::kQuadNobound);
        fail(ctx, parms, kStepModelError);
    }
}

namespace {

// The Satterthwaite and Kenward-Roger df of the integral approximations:
// they need the derivatives of the marginal variance matrix, which these
// methods do not form.
void integral_ddfm_check(PelFitContext* ctx, const abi::StatementNode* model) {
    if ((ctx->method != kMethodLaplace && ctx->method != kMethodQuad) || ctx->ddfm < 4) return;
    hostIssueMessage(kCataloguePeltrax, msg::kIntegralDdfm, ctx->method == kMethodLaplace ? "LAPLACE" : "QUAD");
    fail(ctx, model, kStepModelError);
}

}  // namespace
// The effects of one list of a RANDOM statement (none when it named none).
const std::vector<fx::EffectTerm*>* random_terms(PelFitContext* ctx, int32_t r, int slot) {
    const fx::StatementEffectList* l = ctx->session->effect_list_of(ctx->randoms[r].node, int16_t(slot));
    return l != nullptr ? &l->effects.effects : nullptr;
}

constexpr int32_t kTermEnd = -999999999;

// The terms' variables, each term closed by kTermEnd, to compare SUBJECT=
// and GROUP= effects.
std::vector<int32_t> term_codes(const std::vector<fx::EffectTerm*>* terms) {
    std::vector<int32_t> out;
    if (terms == nullptr) return out;
    for (const fx::EffectTerm* t : *terms) {
        for (const std::vector<int32_t>* list : {&t->cross_items, &t->nest_items, &t->cont_items})
            out.insert(out.end(), list->begin(), list->end());
        out.push_back(kTermEnd);
    }
    return out;
}

// The rules of each RANDOM statement's structure that need no data: they
// end the step at once, before any group is read.
void random_statement_rules(PelFitContext* ctx) {
    namespace rs = slots::random;
    bool rside_seen = false;
    std::vector<int32_t> rside_subject, rside_group;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const RandomStatement& st = ctx->randoms[r];
        const abi::StatementNode* n = st.node;
        const std::vector<fx::EffectTerm*>* effects = random_terms(ctx, r, rs::kSlotEffects);
        const size_t count = effects != nullptr ? effects->size() : 0;
        bool continuous = false;
        if (effects != nullptr)
            for (const fx::EffectTerm* t : *effects) continuous = continuous || !t->cont_items.empty();
        const bool subject = random_terms(ctx, r, rs::kSlotSubject) != nullptr;
        if (st.residual) {
            int32_t refused = 0;
            if (st.cov_type == kCovRSMOOTH) refused = msg::kRsideRsmooth;
            else if (st.cov_type == kCovPSPLINE) refused = msg::kRsidePspline;
            if (refused != 0) {
                hostIssueMessage(kCataloguePeltrax, refused);
                fail(ctx, n, kStepModelError);
            }
            // Beyond VC, UN(1) and TOEP(1) a structure without subjects is
            // one block of all the observations.
            const bool diagonal = st.cov_type == kCovVC ||
                                  ((st.cov_type == kCovUN || st.cov_type == kCovTOEP) && st.type_param == 1 &&
                                   slot_of(n, rs::kSlotTypeParam) != nullptr);
            if (!subject && !diagonal) hostIssueMessage(kCataloguePeltrax, msg::kRsideWithoutSubject);
            const std::vector<int32_t> sub = term_codes(random_terms(ctx, r, rs::kSlotSubject));
            const std::vector<int32_t> grp = term_codes(random_terms(ctx, r, rs::kSlotGroup));
            // Effects nested in one another (block, plot(block), row(block))
            // add up in R; subjects that share no variable cannot.
            bool shared = sub.empty() && rside_subject.empty();
            for (int32_t c : sub)
                shared = shared || (c != kTermEnd && std::find(rside_subject.begin(), rside_subject.end(), c) !=
                                                         rside_subject.end());
            if (rside_seen && !shared) {
                hostIssueMessage(kCataloguePeltrax, msg::kRsideSubjectsDiffer);
                fail(ctx, n, kStepModelError);
            }
            if (rside_seen && grp != rside_group) {
                hostIssueMessage(kCataloguePeltrax, msg::kRsideGroupsDiffer);
                fail(ctx, n, kStepModelError);
            }
            rside_seen = true;
            rside_subject = sub;
            rside_group = grp;
        } else if ((st.cov_type == kCovPSPLINE || st.cov_type == kCovRSMOOTH) && !continuous) {
            hostIssueMessage(kCataloguePeltrax, msg::kSmootherNoContinuous);
            fail(ctx, n, kStepModelError);
        } else if (st.cov_type == kCovPSPLINE && count > 1) {
            hostIssueMessage(kCataloguePeltrax, msg::kPsplineOneEffect);
            fail(ctx, n, kStepModelError);
        }
        if (st.cov_type == kCovLIN && slot_of(n, rs::kSlotLdata) == nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kLinWithoutLdata, st.type_param);
            fail(ctx, n, kStepModelError);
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
    } options[] = {{14, "LSMEANS / SLICE="},
                   {10, "LSMEANS / SLICEDIFF="},
                   {17, "LSMEANS / PLOT=MEANPLOT(SLICEBY=)"},
                   {18, "LSMEANS / PLOT=MEANPLOT(PLOTBY=)"}};
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr; n = n->next) {
        if (std::strncmp(n->keyword, "LSMEAN", 6) != 0 || std::strncmp(n->keyword, "LSMEST", 6) == 0) continue;
        for (const auto& o : options) {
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

// Containment cannot be decided for the columns of a constructed effect:
// with G-side random effects the degrees of freedom come from the
// Kenward-Roger method, or, for the integral approximations, from the
// residual.
void constructed_ddfm(PelFitContext* ctx) {
    if (ctx->method == kMethodNone || ctx->model->constructs.empty() || (ctx->ddfm != -1 && ctx->ddfm != 0)) return;
    bool g_side = false;
    for (int32_t r = 0; r < ctx->random_count; ++r) g_side = g_side || !ctx->randoms[r].residual;
    if (!g_side) return;
    const bool integral = ctx->method == kMethodLaplace || ctx->method == kMethodQuad;
    const bool given = ctx->ddfm == 0;
    hostIssueMessage(kCataloguePeltrax, integral ? (given ? msg::kContainResidual : msg::kDefaultResidual)
                                                 : (given ? msg::kContainKr : msg::kDefaultKr));
    ctx->ddfm = integral ? 2 : 5;
}

// The mixture weights and degrees of freedom a COVTEST statement gives for
// its statistic's distribution are non-negative numbers.
void covtest_weights(PelFitContext* ctx) {
    constexpr int kSlotDf = 10, kSlotWght = 11;
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr && ctx->counts->covtest != 0; n = n->next) {
        if (std::strcmp(n->keyword, "COVTEST") != 0) continue;
        for (const auto& [slot, message] : {std::pair{kSlotWght, msg::kCovtestWeight}, std::pair{kSlotDf, msg::kCovtestDf}})
            for (double v : slot_doubles(n, slot))
                if (!std::isfinite(v) || v < 0) {
                    hostIssueMessage(kCataloguePeltrax, message);
                    fail(ctx, n, kStepModelError);
                }
    }
}

bool effects_of_kind(const abi::StatementNode* n, int slot) { return slot_of(n, slot) != nullptr; }

// A keyword of the RANDOM statement (INTERCEPT, RESIDUAL) that is also the
// name of a variable of the data set: the keyword is meant, said in a note.
void check_input_variable(PelFitContext* ctx, const char* name, bool rside) {
    int32_t number = 0;
    if (hostFindVariable(ctx->input, name, int32_t(std::strlen(name)), &number, 0) != 0 || number < 1) return;
    hostIssueMessage(kCataloguePeltrax, rside ? msg::kKeywordIsVariableR : msg::kKeywordIsVariableG,
                     int32_t(std::strlen(name)), name);
}

void random_keywords(PelFitContext* ctx) {
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const RandomStatement& st = ctx->randoms[r];
        if (const std::vector<fx::EffectTerm*>* effects = random_terms(ctx, r, slots::random::kSlotEffects))
            for (const fx::EffectTerm* t : *effects)
                if (t->cross_items.empty() && t->nest_items.empty() && t->cont_items.empty() &&
                    fx::names_equal(t->name, "Intercept"))
                    check_input_variable(ctx, "Intercept", st.residual != 0);
        if (st.residual && (effects_of_kind(st.node, slots::random::kSlotResid)))
            check_input_variable(ctx, "RESID", true);
        else if (st.residual && effects_of_kind(st.node, slots::random::kSlotResidual))
            check_input_variable(ctx, "RESIDUAL", true);
    }
}

// Whether every RANDOM statement but the residual-only ones names SUBJECT=
// (whether the subjects nest is read from the data). *needed: whether any
// statement needs one.
bool subjects_given(PelFitContext* ctx, bool* needed) {
    int32_t needing = 0, given = 0;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const RandomStatement& st = ctx->randoms[r];
        const bool has = random_terms(ctx, r, slots::random::kSlotSubject) != nullptr;
        const bool grouped = random_terms(ctx, r, slots::random::kSlotGroup) != nullptr;
        if (!(st.residual && !has && !grouped && st.cov_type == 1)) ++needing;
        if (has) ++given;
    }
    *needed = needing > 0;
    return given >= needing;
}

// Quadrature integrates over the random effects of one subject at a time,
// and the empirical covariance sums over subjects: both need the subject.
void subject_checks(PelFitContext* ctx) {
    if (ctx->random_count == 0) return;
    bool needed = false;
    const bool found = subjects_given(ctx, &needed);
    if (!needed || found) return;
    const abi::StatementNode* n = ctx->randoms[0].node;
    if (ctx->method == kMethodQuad) {
        hostIssueMessage(kCataloguePeltrax, msg::kSubjectsNotNested);
        fail(ctx, n, kStepModelError);
    }
    if (ctx->empirical_covariance != 0) {
        hostIssueMessage(kCataloguePeltrax, msg::kEmpiricalNoSubject);
        fail(ctx, n, kStepModelError);
    }
}

int32_t process_statements(PelFitContext* ctx) {
    hostSetTerminationCallback(&cleanup_hook, 0);
    ctx->specials = proc_new<SpecialVarFlags>(ctx);
    ctx->counts = proc_new<StatementCounts>(ctx);
    ctx->work_files = proc_new<WorkFileSet>(ctx);
    ctx->bounds = proc_new<MeanBounds>(ctx);
    *ctx->bounds = MeanBounds{1e-13, 1.3407807929942596e+154, -1e+20, 0, 0, 0, 1e-08};
    ctx->subjects = proc_new<SubjectLayout>(ctx);
    ctx->subjects->subject_effect = -1;
    ctx->subjects->subsubject_effect = -1;
    ctx->statement_label = static_cast<char*>(proc_alloc(ctx, 6));
    std::memcpy(ctx->statement_label, "     ", 5);
    ctx->link_exponent = 1.0;
    ctx->t_df = 3.0;
    ctx->start_linear_predictor = fx::missing_value();
    ctx->singular = ctx->singres = ctx->singchol = 1.110223024625157e-12;
    ctx->pconv = 1.110223024625157e-08;
    ctx->abspconv = ctx->maxopt = fx::missing_value();
    ctx->inititer = 4;
    ctx->method = kMethodRspl;
    ctx->ddfm = -1;

    // The compiled program, which leads every exit back to this context.
    ctx->program = proc_new<HostProgram>(ctx);
    hostAttachComponent(458900, "OVRCMPA ", 1);
    ctx->parse_block = proc_alloc(ctx, 64);
    static uint8_t alloc_failed = 0;
    static int32_t failures = 0, compiler_status = 0;
    ProgramCreateArgs args{&alloc_failed, &failures, &compiler_status, 0, nullptr};
    if (hostProgCreate(&args, ctx->program) != 0) exit_procedure(kStepError, 0, nullptr);
    ctx->program->owner = ctx;
    if (HostTaskRecord* t = main_task_record(); t != nullptr && t->statement_area && t->statement_area->inner)
        t->statement_area->inner->procedure_context = ctx;

    // Output: the handle of the procedure's tables with its manager, and a
    // second handle on the same manager for output that stays open.
    ctx->output = proc_new<OutputTableContext>(ctx);
    ctx->output->owner = ctx;
    checked_output(ctx, hostOutputInit(ctx->output, 0));
    tbl_create_manager(ctx->output);
    ctx->output2 = proc_new<OutputTableContext>(ctx);
    *ctx->output2 = *ctx->output;
    ctx->output2->table = nullptr;
    ctx->output2->published = nullptr;
    ctx->output_manager = ctx->output->manager;
    ctx->graphics_enabled = uint8_t(tbl_manager_int_property(ctx->output, kPropGraphicsEnabled) & 0xFF);

    // One parse of the whole step: procedure and programming statements.
    abi::StatementListRecord* list = parse_list();
    fx::StatementModelOptions options;
    options.allow_new_names = true;
    options.messages = fx::host_message_sink();
    ctx->session = new fx::StatementParseSession(options);
    ctx->model = new fx::ModelDesc();
    ctx->session->install(*list);
    g_compiling = ctx;
    const int32_t compiled = hostProgCompile(build_grammar_descriptor(), list, 0,
                                             reinterpret_cast<void*>(&proc_options_callback), 0,
                                             reinterpret_cast<void*>(&statement_callback), ctx->parse_block, 1,
                                             ctx->program);
    g_compiling = nullptr;
    ctx->session->remove(*list);
    if (list->first == nullptr || list->parse_status != 0 || compiled != 0)
        exit_procedure(kStepSyntaxError, 0, ctx->program);
    const abi::StatementNode* proc = list->first;

    // Special variables the statements assign.
    SpecialVarFlags* sp = ctx->specials;
    if (assigned(find_var(ctx, "_LOGL_"))) sp->logl_assigned = 1;
    if (assigned(find_var(ctx, "_MU_"))) sp->mu_assigned = 1;
    ::ProgramSymbol* var = find_var(ctx, "_VARIANCE_");
    if (assigned(var)) sp->variance_assigned = 1;
    else if (var != nullptr) sp->variance_present = 1;
    ctx->sym_censor = find_var(ctx, "_CENSOR_");
    ctx->sym_n = find_var(ctx, "_N_");

    // The input data set.
    ctx->input = static_cast<HostDataSet*>(list->data_set);
    if (ctx->input == nullptr) {
        hostIssueMessage(kCataloguePeltrax, msg::kNoDataSet);
        exit_at_statement(ctx, proc, 1008);
    }
    ctx->counts->first_node = list->first;
    ctx->by_count = int32_t(slot_codes(proc, slots::proc::kSlotBy).size());
    proc_options(ctx, proc);

    // Reserved names must not be assigned.
    for (const char* name : {"weight", "freq", "class"}) {
        ::ProgramSymbol* s = find_var(ctx, name);
        if (assigned(s)) {
            hostIssueMessage(kCataloguePeltrax, msg::kReservedName, int32_t(std::strlen(name)), name);
            exit_at_statement(ctx, proc, kStepModelError);
        }
    }
    declare(ctx, "__W__", &ctx->cell_w, 1.0);
    declare(ctx, "__F__", &ctx->cell_f, 1.0);
    declare(ctx, "_REMLFAC_", &ctx->cell_remlfac, 1.0);
    declare(ctx, "_CALCMU_", &ctx->cell_calcmu, 1.0);
    declare(ctx, "__O__", &ctx->cell_o, 0.0);
    declare(ctx, "__T__", &ctx->cell_t, 1.0);
    declare(ctx, "__Y__", &ctx->cell_y, 1.0);

    // One MODEL statement.
    abi::StatementNode* model_node = nullptr;
    const int32_t models = find_statements("MODEL", &model_node);
    if (models == 0) {
        hostIssueMessage(kCataloguePeltrax, msg::kNoModel);
        exit_at_statement(ctx, proc, kStepModelError);
    }
    if (models > 1) {
        hostIssueMessage(kCataloguePeltrax, msg::kTooMany, "MODEL");
        exit_at_statement(ctx, model_node, kStepModelError);
    }
    ctx->model_node = model_node;
    abi::StatementNode* output_node = nullptr;
    ctx->counts->output = find_statements("OUTPUT", &output_node);
    if (ctx->counts->output > 1) {
        hostIssueMessage(kCataloguePeltrax, msg::kTooMany, "OUTPUT");
        exit_at_statement(ctx, output_node, kStepModelError);
    }
    ctx->counts->output_node = output_node;
    abi::StatementNode* last = nullptr;
    // LSMEANS (or LSMEAN): the prefix does not match LSMESTIMATE.
    ctx->counts->lsmeans = find_statements("LSMEAN", &last);
    ctx->counts->lsmestimate = find_statements("LSMEST", &last);
    ctx->counts->contrast = find_statements("CONTRAST", &last);
    ctx->counts->estimate = find_statements("ESTIMATE", &last);
    ctx->counts->covtest = find_statements("COVTEST", &last);
    // WEIGHT and FREQ: the variable of each, read by the data pass for every
    // observation (a data-set variable, or one the statements compute).
    const struct {
        int slot;
        int32_t* var;
        const char** name;
    } roles[] = {{slots::proc::kSlotFreq, &ctx->freq_var, &ctx->freq_name},
                 {slots::proc::kSlotWeight, &ctx->weight_var, &ctx->weight_name}};
    for (const auto& r : roles) {
        const std::vector<int32_t> codes = slot_codes(proc, r.slot);
        if (codes.empty()) continue;
        const std::string name = code_name(ctx, proc, codes[0]);
        auto* text = static_cast<char*>(proc_alloc(ctx, int64_t(name.size()) + 1));
        std::memcpy(text, name.data(), name.size());
        text[name.size()] = 0;
        *r.var = codes[0];
        *r.name = text;
    }
    // NLOPTIONS: the last statement's options go to the optimiser; its
    // TECHNIQUE= chooses the optimisation technique.
    abi::StatementNode* nlo = nullptr;
    ctx->technique = -1;
    if (find_statements("NLOPTIONS", &nlo) > 0 && nlo != nullptr) {
        ctx->counts->nloptions = 1;
        ctx->counts->nloptions_node = nlo;
        double t = 0;
        if (slot_number(nlo, slots::nloptions::kSlotTechnique, &t)) {
            ctx->technique = int32_t(t);
            ctx->specials->technique_given = 1;
            if (ctx->technique == slots::nloptions::kTechniqueLevmar)
                hostIssueMessage(kCataloguePeltrax, msg::kLevmarNote);
        }
    }

    inference_statements(ctx);
    lsmeans_slice_effects(ctx);
    parms_statement(ctx);
    random_statements(ctx);
    random_statement_rules(ctx);
    random_keywords(ctx);
    integral_method_checks(ctx);
    subject_checks(ctx);
    // The fast quadrature's grid has no sums of subjects' scores.
    if (ctx->empirical_covariance != 0 && ctx->intapprox != nullptr && ctx->intapprox->fast_quadrature) {
        hostIssueMessage(kCataloguePeltrax, msg::kEmpiricalFastquad);
        ctx->intapprox->fast_quadrature = 0;
    }
    // A log likelihood of the user's own is integrated over G-side random
    // effects only; pseudo-likelihood has no pseudo-data for it.
    if (sp->logl_assigned && ctx->random_count > 0) {
        bool g_side = ctx->method == kMethodLaplace || ctx->method == kMethodQuad;
        for (int32_t r = 0; r < ctx->random_count; ++r) g_side = g_side && !ctx->randoms[r].residual;
        if (!g_side) {
            hostIssueMessage(kCataloguePeltrax, msg::kUserLoglRandom);
            fail(ctx, ctx->randoms[0].node, kStepModelError);
        }
    }
    // COVTEST tests covariance parameters: without random effects it has none.
    if (ctx->random_count == 0) ctx->counts->covtest = 0;
    covtest_weights(ctx);
    const int32_t built = ctx->session->build_model(*list, *ctx->model);
    if (built >= kStepError) exit_at_statement(ctx, model_node, built);
    ctx->running_status = std::max(ctx->running_status, built);
    check_effect_names(ctx, model_node);
    // ORDER=: the order of the CLASS levels of every variable without one of its own.
    if (double order = 0; slot_number(proc, slots::proc::kSlotOrder, &order) && order >= 1 && order <= 7) {
        static constexpr int32_t letters[] = {levelize::kOrderData,          levelize::kOrderFormatted,
                                              levelize::kOrderFreq,          levelize::kOrderInternal,
                                              levelize::kOrderFreqFormatted, levelize::kOrderFreqData,
                                              levelize::kOrderFreqInternal};
        ctx->model->default_order = letters[int32_t(order) - 1];
    }
    class_truncate(ctx, proc);
    class_reference_levels(ctx, proc);
    random_inputs(ctx);
    // The fit works with the design columns as the data give them.
    ctx->model->model_flags |= levelize::kModelKeepRawContinuous;
    model_statement(ctx, model_node);
    integral_ddfm_check(ctx, model_node);
    constructed_ddfm(ctx);
    level_weight_statements(ctx);
    compile_programs(ctx, model_node);
    bind_computed_variables(ctx);
    attach_fit_records(ctx, odds_ratio_rules(ctx, fit_requests(proc, model_node)));
    ctx->method_given = -2;
    return 0;
}

}  // namespace ovr::peltrax
