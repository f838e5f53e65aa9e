// The graphics requests of the PROC statement's PLOTS= option.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "peltrax/driver/statement_parts.h"
#include "peltrax/graphics/residual_graphics.h"

namespace ovr::peltrax::stmt {
namespace {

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
// CLASS variables with BLOCK (BLOCKSTAT: with the block statistics), the
// pseudo-responses of a pseudo-likelihood fit with PSEUDO.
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
            case 16: base.pseudo = 1; break;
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

// The ID statement's variables of the input data set, made ready to be
// read with each observation: they label the rows of the residual graphics.
void id_variables(PelFitContext* ctx, const abi::StatementNode* proc, GraphicsRequests* g) {
    std::vector<int32_t>* out = &g->id_vars;
    out->clear();
    g->id_positions.clear();
    g->computed_ids.clear();
    int32_t position = 0;
    for (int32_t code : slot_codes(proc, slots::proc::kSlotId)) {
        HostVarDescriptor* d = nullptr;
        if (code >= 1 && ctx->input != nullptr && hostGetVariableDescriptor(ctx->input, code, &d) == 0 && d != nullptr) {
            out->push_back(code);
            g->id_positions.push_back(position++);
            continue;
        }
        // A variable of the programming statements: numeric ones label the
        // points (a character one has no column).
        const std::string name = code_name(ctx, proc, code);
        const ::ProgramSymbol* sym = name.empty() || ctx->program == nullptr ? nullptr : find_var(ctx, name.c_str());
        if (sym != nullptr && sym->type == 'n' && sym->value != nullptr)
            g->computed_ids.push_back({name, sym, position});
        ++position;
    }
    if (!out->empty() && hostExt39Slot3(ctx->input, kHostPrepareVariables, out->data(), int32_t(out->size())) != 0) {
        out->clear();
        g->id_positions.clear();
    }
}

}  // namespace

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
    id_variables(ctx, proc, &g);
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

namespace {

// LSMEANS / PLOTS=ALL, ANOMPLOT, DIFFPLOT, CONTROLPLOT, MEANPLOT.
bool lsmeans_statements_plot() {
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr; n = n->next) {
        if (std::strncmp(n->keyword, "LSMEAN", 6) != 0 || std::strncmp(n->keyword, "LSMEST", 6) == 0) continue;
        for (int f = 19; f <= 23; ++f)
            if (abi::node_flag(n, f)) return true;
    }
    return false;
}

bool any_lsmeans_plot(const LsmPlotOptions& l) { return l.anom || l.diff || l.control || l.mean; }

void issue_once(int32_t number, bool* issued) {
    if (*issued) return;
    hostIssueMessage(kCataloguePeltrax, number);
    *issued = true;
}

void all_plots_off(GraphicsRequests& g) {
    g.residual.clear();
    g.box.clear();
    g.odds_ratio_plot = 0;
    g.lsmeans = LsmPlotOptions{};
    g.graphics_on = 0;
    g.plots_off = 1;
}

}  // namespace

// The plot requests against the model: graphics off or PLOTS=NONE, a
// multinomial response (only the odds-ratio plot), BLUP without G-side random
// effects, the panels the fit cannot form (refused with a note each, once),
// BOXPLOT(PSEUDO) without pseudo-data; nothing left: graphics off with a note.
void plot_request_checks(PelFitContext* ctx, const abi::StatementNode* proc) {
    namespace ps = slots::proc;
    GraphicsRequests& g = graphics_requests();
    g.plots_given = abi::node_flag(proc, ps::kFlagPlots) && !abi::node_flag(proc, ps::kFlagPlotsNone);
    g.lsmeans_plots = lsmeans_statements_plot() || any_lsmeans_plot(g.lsmeans);
    if (!ctx->graphics_enabled) {
        if (g.lsmeans_plots || g.plots_given) {
            hostIssueMessage(msg::kCat210, msg::kGraphicsOff);
            ctx->running_status = std::max(ctx->running_status, kStepWarning);
        }
        all_plots_off(g);
        return;
    }
    if (abi::node_flag(proc, ps::kFlagPlotsNone)) {
        const bool others = g.lsmeans_plots || abi::node_flag(proc, ps::kFlagPlotsAll) ||
                            abi::node_flag(proc, ps::kFlagResidualPanel) || abi::node_flag(proc, ps::kFlagStudentPanel) ||
                            abi::node_flag(proc, ps::kFlagPearsonPanel) || abi::node_flag(proc, ps::kFlagBoxPlot) ||
                            abi::node_flag(proc, ps::kFlagOddsRatioPlot);
        if (others) hostIssueMessage(msg::kCat210, msg::kPlotsNoneWithOthers);
        all_plots_off(g);
        return;
    }
    if (!g.plots_given) return;
    if (ctx->dist == kDistMultinomial) {
        if (!g.residual.empty() || !g.box.empty() || g.lsmeans_plots) {
            if (!g.odds_ratio_plot) {
                hostIssueMessage(kCataloguePeltrax, msg::kMultinomialPlots);
                all_plots_off(g);
                return;
            }
            hostIssueMessage(kCataloguePeltrax, msg::kMultinomialPlotsOddsRatio);
            g.residual.clear();
            g.box.clear();
            g.lsmeans = LsmPlotOptions{};
            g.lsmeans_plots = 0;
        }
    } else {
        const bool g_side = ctx->random_kind == 2 || ctx->random_kind == 4;
        const bool integral = ctx->method == kMethodLaplace || ctx->method == kMethodQuad;
        const bool identity = ctx->link == kLinkIdentity;
        bool blup = false, marginal = false, student = false, pearson = false;
        std::vector<ResidualPlotRequest> kept;
        for (const ResidualPlotRequest& r : g.residual) {
            if (!r.conditional_by_model && (r.residual_variant & 1) && !g_side)
                issue_once(msg::kBlupWithoutRandom, &blup);
            const int32_t variant = r.conditional_by_model && g_side ? r.residual_variant | 1 : r.residual_variant;
            const bool panel = r.plot_kind == kPlotStudentPanel || r.plot_kind == kPlotPearsonPanel;
            if (integral && panel && (variant & 1) == 0) {
                issue_once(msg::kMarginalPanelIntegral, &marginal);
                continue;
            }
            if (r.plot_kind == kPlotStudentPanel && variant >= 2 && !identity) {
                issue_once(msg::kStudentPanelIlink, &student);
                continue;
            }
            if (r.plot_kind == kPlotPearsonPanel && variant == 2 && !identity && ctx->method != kMethodNone) {
                issue_once(msg::kPearsonPanelIlink, &pearson);
                continue;
            }
            kept.push_back(r);
        }
        g.residual = kept;
        const bool pseudo_data = (ctx->method >= kMethodRspl && ctx->method <= kMethodMmpl) || !g_side ||
                                 ((ctx->dist == kDistNormal || ctx->dist == kDistLognormal) && identity);
        bool pseudo = false;
        for (BoxPlotRequest& b : g.box)
            if (b.pseudo && !pseudo_data) {
                issue_once(msg::kBoxPseudoIgnored, &pseudo);
                b.pseudo = 0;
            }
        g.pseudo_refused = pseudo ? 1 : g.pseudo_refused;
    }
    if (g.residual.empty() && g.box.empty() && !g.odds_ratio_plot && !g.lsmeans_plots) {
        hostIssueMessage(msg::kCat210, msg::kNoPlotsLeft);
        all_plots_off(g);
        return;
    }
    g.graphics_on = g.residual.empty() && g.box.empty() && !g.odds_ratio_plot ? 0 : 1;
}

}  // namespace ovr::peltrax::stmt
