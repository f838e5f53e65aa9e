// CONTRAST, ESTIMATE and LSMEANS statements after a PELTRAX fit: coefficient
// rows over the fixed-effects design columns (common/lsmeans for CONTRAST
// and ESTIMATE entries, the effects library for LS-means rows), their
// estimability under the fit's column dependencies, the statistics of each
// row through the linear-combination record, the mean scale through the
// fit's inverse link, multiplicity adjustments through the host's
// simulation extension, and the tables Estimates, Contrasts, LSMeans and
// Diffs.
#include <algorithm>
#include <iterator>
#include <array>
#include <bit>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <optional>
#include <vector>

#include "common/effects/effect_host_messages.h"
#include "common/effects/effect_list_build.h"
#include "common/effects/lsmeans_rows.h"
#include "common/effects/model_desc.h"
#include "common/effects/observed_margins.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/records_parser.h"
#include "common/host/abi/utility_file.h"
#include "common/lsmeans/chibar.h"
#include "common/lsmeans/coef_request.h"
#include "common/lsmeans/group_letters.h"
#include "common/lsmeans/level_lookup.h"
#include "common/lsmeans/sim_adjust.h"
#include "common/lsmeans/statement_options.h"
#include "common/numeric/distributions.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/link_values.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/graphics/lsmeans_plot_request.h"
#include "peltrax/graphics/residual_graphics.h"
#include "peltrax/inference/integral_rows.h"
#include "peltrax/inference/lcomb.h"
#include "peltrax/inference/mean_scale.h"
#include "peltrax/inference/random_rows_df.h"
#include "peltrax/inference/response_levels.h"
#include "peltrax/results/lcomb_tables.h"
#include "peltrax/results/output_statistics.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

namespace abi = ovr::abi;
namespace fx = ovr::effects;
namespace ls = ovr::lsmeans;
using numeric::packed_index;

// Slots and flags of CONTRAST and ESTIMATE.
// DDFM=SATTERTHWAITE.
constexpr int32_t kDdfmSatterthwaite = 4;
constexpr int32_t kDdfmKenwardRoger = 5;  // 5 and 6
constexpr int kSlotLabels = 0;
constexpr int kSlotFixedEffects = 1;
constexpr int kSlotValues = 3;
constexpr int kSlotValueStarts = 4;
constexpr int kSlotRowValueStarts = 19;
constexpr int kSlotRandomEffects = 5;
constexpr int kSlotRandomValues = 6;
constexpr int kSlotRandomStarts = 7;
constexpr int kSlotRowRandomStarts = 20;
constexpr int kSlotSubjectValues = 12;
constexpr int kSlotGroupValues = 13;
constexpr int kSlotContrastDf = 11;
constexpr int kSlotEstimateDf = 27;
constexpr int kSlotEstimateAlpha = 30;
constexpr int kSlotEstimateDivisor = 28;
constexpr int kSlotEstimateAdjust = 33;
constexpr int kSlotContrastSingular = 10;
constexpr int kSlotEstimateSingular = 26;
constexpr int kFlagRandomPart = 2;
constexpr int kFlagClOrChisq = 3;
constexpr int kFlagE = 4;
constexpr int kFlagIlink = 5;
constexpr int kFlagExp = 6;
constexpr int kFlagLower = 7;
constexpr int kFlagUpper = 8;
constexpr int kFlagByCategory = 10;
constexpr int kFlagEstimateRowDfe = 12;
constexpr int kFlagEstimateStepdown = 13;
// Slots and flags of LSMEANS.
constexpr int kLsmEffects = 0;
constexpr int kLsmSingular = 3;
constexpr int kLsmDf = 4;
constexpr int kLsmAlpha = 5;
constexpr int kLsmAdjust = 8;
constexpr int kLsmDiffKind = 15;
constexpr int kLsmControlLevels = 16;
constexpr int kLsmSlices = 14;
constexpr int kLsmSliceDiffs = 10;
constexpr int kLsmSliceDiffType = 11;
constexpr int kLsmSliceDiffControl = 20;
constexpr int kLsmMarginsData = 2;
constexpr int kLsmAtNames = 12;
constexpr int kLsmAtValues = 13;
constexpr int kLsmAnomWeight = 23;
constexpr int kLsmFlagE = 3;
constexpr int kLsmFlagCorr = 4;
constexpr int kLsmFlagCov = 7;
constexpr int kLsmFlagBylevel = 5;
constexpr int kLsmFlagAt = 6;
constexpr int kLsmFlagObsMargins = 9;
constexpr int kLsmStepdownMaxTime = 21;
constexpr int kLsmStepdownLogicalCount = 22;
constexpr int kLsmFlagOddsRatio = 11;
constexpr int kLsmFlagStepdown = 34;
constexpr int kLsmFlagRowDf = 35;
constexpr int kLsmFlagOdds = 36;
constexpr int kLsmFlagStepdownLogical = 37;
constexpr int kLsmFlagStepdownReport = 38;
constexpr int kLsmFlagFtest = 40;
constexpr int kLsmFlagChisq = 41;
constexpr int kLsmFlagLines = 10;
constexpr int kLsmFlagDiff = 1;
constexpr int kLsmFlagCl = 2;
constexpr int kLsmFlagIlink = 8;
constexpr int kLsmFlagPlotsAll = 19;
constexpr int kLsmFlagAnomPlot = 20;
constexpr int kLsmFlagDiffPlot = 21;
constexpr int kLsmFlagControlPlot = 22;
constexpr int kLsmFlagMeanPlot = 23;
constexpr int kLsmFlagPlotsNone = 24;
constexpr int kLsmFlagNoAbs = 60;
constexpr int kLsmFlagMeanCl = 61;
constexpr int kLsmFlagMeanBand = 62;
constexpr int kLsmFlagMeanJoin = 63;
constexpr int kLsmFlagAscending = 64;
constexpr int kLsmFlagDescending = 65;
constexpr int kLsmFlagMeanIlink = 66;
constexpr int kLsmFlagCenter = 74;
constexpr int kLsmFlagNoLines = 75;
constexpr int kLsmMeanSliceBy = 17;  // MEANPLOT(SLICEBY=)
constexpr int kLsmMeanPlotBy = 18;   // MEANPLOT(PLOTBY=)

// Catalogue-839 texts of these tables.
constexpr int32_t kMsgNoRows = 501;
constexpr int32_t kMsgRandomPart = 502;
constexpr int32_t kMsgNotRandomEffect = 503;
constexpr int32_t kMsgGroupValues = 505;
constexpr int32_t kMsgSubjectValues = 537;
constexpr int32_t kMsgDivisorZero = 566;
constexpr int32_t kMsgDivisorZeroUnlabelled = 567;
constexpr int32_t kMsgAnomWeights = 796;
constexpr int32_t kMsgNotLsmTarget = 658;
constexpr int32_t kMsgNotClassificationEffect = 786;
constexpr int32_t kMsgNoLevels = 815;
constexpr int32_t kMsgLinesPairs = 645;
constexpr int32_t kMsgNelsonSlices = 640;
constexpr int32_t kMsgSlicesTitle = 669;
constexpr int32_t kMsgFtestTitle = 613;
constexpr int32_t kMsgSliceDiffsTitle = 678;
constexpr int32_t kMsgSliceDiffsLabel = 1077;
constexpr int32_t kMsgDiffsTitle = 662;
constexpr int32_t kMsgDiffsLabel = 1075;
constexpr int32_t kMsgAdjustedTitle = 620;
constexpr int32_t kMsgControlCount = 686;
constexpr int32_t kMsgSliceNoControl = 687;
constexpr int32_t kMsgSliceNotContained = 1954;
constexpr int32_t kMsgLinesTitleInconsistent = 800;
constexpr int32_t kMsgLinesTitle = 801;
constexpr int32_t kMsgLinesEqual = 803;
constexpr int32_t kMsgLinesMethod = 804;
constexpr int32_t kMsgLinesFootnote = 806;
constexpr int32_t kMsgLinesFailed = 644;
constexpr int32_t kMsgLinesNoAdjustedP = 753;
constexpr int32_t kMsgLinesNoP = 758;
constexpr int32_t kMsgLinesUnadjusted = 1157;
constexpr int32_t kMsgAdjustedStepdownTitle = 622;
constexpr int32_t kMsgMultiplicityTitle = 619;
constexpr int32_t kMsgAdjustStatementDf = 744;
constexpr int32_t kMsgMultiplicityStepdownTitle = 621;
constexpr int32_t kMsgStepdownDf = 635;
constexpr int32_t kMsgStepdownCl = 636;
constexpr int32_t kMsgStepdownNelson = 637;
constexpr int32_t kMsgOddsLink = 721;
constexpr int32_t kMsgNelsonAnom = 641;
constexpr int32_t kMsgAtWithBylevel = 650;
constexpr int32_t kMsgAtNoCovariate = 651;
constexpr int32_t kMsgAtCounts = 652;
constexpr int32_t kMsgAtNotInModel = 657;
constexpr int32_t kMsgLsmCoefTitle = 679;
constexpr int32_t kMsgMultinomialStatements = 1957;
constexpr int32_t kMsgMultinomialRandomPart = 1973;
constexpr int32_t kMsgMultinomialLsmeans = 1974;
constexpr int32_t kMsgMultinomialLsmestimate = 1975;
constexpr int32_t kMsgAnomAverage = 1958;
constexpr int32_t kMsgSplineNotEstimable = 608;
constexpr int32_t kMsgMissingCoefficients = 533;
constexpr int32_t kMsgTukeyPairs = 653;
constexpr int32_t kMsgDunnettControl = 654;
constexpr int32_t kMsgControlPlotType = 638;
constexpr int32_t kMsgDiffPlotType = 639;
constexpr int32_t kMsgAnomPlotType = 642;
constexpr int32_t kMsgSliceByContinuous = 716;
constexpr int32_t kMsgPlotByContinuous = 717;
constexpr int32_t kMsgPlotByAlone = 718;
constexpr int32_t kMsgPlotBySliceBy = 719;
constexpr int32_t kMsgPlotBySharesClass = 720;

constexpr double kDefaultSingular = 1e-4;

double missing() { return special_missing(kMissingOrdinary); }

using ls::options::slot_list;
using ls::options::slot_of;
using ls::options::slot_texts;
using ls::options::slot_value;

// The effects of one effect-list slot of a statement node.
std::vector<const fx::EffectTerm*> node_terms(PelFitContext* ctx, const abi::StatementNode* node, int16_t slot) {
    const std::vector<fx::EffectTerm*>* t = ls::options::node_terms(ctx->session, node, slot);
    if (t == nullptr) return {};
    return std::vector<const fx::EffectTerm*>(t->begin(), t->end());
}

bool is_keyword(const abi::StatementNode* n, const char* word) { return std::strcmp(n->keyword, word) == 0; }

// The estimates of a multinomial response are laid out by response
// function; when that layout cannot be read from the fit (multinomial_view),
// statements of the kinds `keywords` names are skipped with a warning, once
// per kind. True when some were.
bool multinomial_skips(PelFitContext* ctx, std::initializer_list<const char*> keywords) {
    if (ctx->dist != kDistMultinomial || ctx->counts == nullptr) return false;
    auto of_kind = [](const char* node, const char* k) {
        if (std::strcmp(k, "LSMESTIMATE") == 0) return std::strncmp(node, "LSMEST", 6) == 0;
        if (std::strcmp(k, "LSMEANS") == 0)
            return std::strncmp(node, "LSMEAN", 6) == 0 && std::strncmp(node, "LSMEST", 6) != 0;
        return std::strcmp(node, k) == 0;
    };
    bool any = false;
    for (const char* k : keywords) {
        bool found = false;
        for (const abi::StatementNode* n = ctx->counts->first_node; n != nullptr && !found; n = n->next)
            found = of_kind(n->keyword, k);
        if (!found) continue;
        hostIssueMessage(kCataloguePeltrax, kMsgMultinomialStatements, k);
        any = true;
    }
    if (any) ctx->running_status = std::max(ctx->running_status, 4);
    return any;
}

// ---- The fit as the statements see it --------------------------------------

// The solution and covariance over every design column (0 for singular
// columns), and the estimability matrix H = G X'WX of the fit: 1 on the
// diagonal of a pivot column, the coefficients of each dependent column on
// the pivot columns above it.
struct FitView {
    int32_t p = 0;
    std::vector<double> b;    // p
    std::vector<double> cov;  // packed, order p
    // The model-based covariance while an adjusted one (empirical or
    // Kenward-Roger) stands in cov; empty otherwise.
    std::vector<double> cov_model;
    std::vector<double> h;    // p x p, row-major
    std::vector<double> effect_df;
    double residual_df = 0;
    bool t_reference = true;  // a finite df method is in force
};

// The solution and covariance of the fit's p estimates into the view (0
// for singular ones); each estimate's place in the summary's storage (-1
// singular).
std::vector<int32_t> copy_solution(const PelFitSummary* s, int32_t p, FitView* v) {
    v->p = p;
    v->b.assign(size_t(p), 0.0);
    v->cov.assign(size_t(p) * size_t(p + 1) / 2, 0.0);
    std::vector<int32_t> at(size_t(p), -1);
    for (int32_t j = 0, next = 0; j < p; ++j) {
        const bool pivot = s->pivots == nullptr || s->pivots[j] == '1';
        if (pivot || !s->compressed) at[size_t(j)] = next++;
        if (!pivot) at[size_t(j)] = -1;
    }
    for (int32_t i = 0; i < p; ++i) {
        if (at[size_t(i)] < 0) continue;
        v->b[size_t(i)] = s->solution[at[size_t(i)]];
        for (int32_t j = 0; j <= i; ++j) {
            if (at[size_t(j)] < 0) continue;
            const int32_t a = std::max(at[size_t(i)], at[size_t(j)]), c = std::min(at[size_t(i)], at[size_t(j)]);
            v->cov[size_t(packed_index(i, j))] = s->covb[packed_index(a, c)];
            if (s->covb_model != nullptr) {
                if (v->cov_model.empty()) v->cov_model.assign(v->cov.size(), 0.0);
                v->cov_model[size_t(packed_index(i, j))] = s->covb_model[packed_index(a, c)];
            }
        }
    }
    return at;
}

// The effects' df, the residual df and the reference distribution.
void copy_df_settings(PelFitContext* ctx, FitView* v) {
    const PelFitSummary* s = ctx->fit_summary;
    const int32_t E = int32_t(ctx->model->effects.size());
    v->effect_df.assign(size_t(E), missing());
    if (s->effect_df != nullptr) std::copy(s->effect_df, s->effect_df + E, v->effect_df.begin());
    v->residual_df = s->residual_df;
    v->t_reference = ctx->ddfm != 3;
}

bool make_fit_view(PelFitContext* ctx, FitView* v) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->solution == nullptr || s->covb == nullptr || ctx->model == nullptr) return false;
    const int32_t p = ctx->model->column_count;
    if (p <= 0) return false;
    const std::vector<int32_t> at = copy_solution(s, p, v);
    // The column dependencies: the swept cross-products of the fit, or the
    // design's own cross-products swept on the pivot columns here.
    std::vector<double> swept;
    if (s->xpx != nullptr) {
        swept.assign(s->xpx, s->xpx + size_t(p) * size_t(p + 1) / 2);
        std::vector<char> mask(size_t(p), numeric::kPivotUnswept);
        std::vector<double> work(static_cast<size_t>(p));
        for (int32_t j = 0; j < p; ++j)
            if (at[size_t(j)] >= 0) numeric::sweep_kernel(swept.data(), j, p, mask.data(), work.data(), 0.0);
    } else if (ctx->xy_swept != nullptr && ctx->xy_swept_len >= int64_t(p) * (p + 1) / 2) {
        swept.assign(ctx->xy_swept, ctx->xy_swept + size_t(p) * size_t(p + 1) / 2);
    }
    v->h.assign(size_t(p) * size_t(p), 0.0);
    for (int32_t j = 0; j < p; ++j) {
        if (at[size_t(j)] < 0) continue;
        v->h[size_t(j) * size_t(p) + size_t(j)] = 1.0;
        if (swept.empty()) continue;
        for (int32_t k = j + 1; k < p; ++k)
            if (at[size_t(k)] < 0) v->h[size_t(j) * size_t(p) + size_t(k)] = swept[size_t(packed_index(k, j))];
    }
    copy_df_settings(ctx, v);
    return true;
}

// The column dependencies of the design alone, from its cross-products swept
// on the data pass's pivot columns: a multinomial response's estimates are
// laid out by response function, not by design column.
bool design_dependencies(PelFitContext* ctx, FitView* v) {
    const GroupData* d = ctx->data;
    const int32_t p = ctx->model != nullptr ? ctx->model->column_count : 0;
    if (d == nullptr || d->pivots == nullptr || p <= 0 || d->q != p) return false;
    const double* xpx = design_cross_products(ctx);
    if (xpx == nullptr) return false;
    std::vector<double> swept(xpx, xpx + size_t(p) * size_t(p + 1) / 2);
    std::vector<char> mask(size_t(p), numeric::kPivotUnswept);
    std::vector<double> work(static_cast<size_t>(p));
    for (int32_t j = 0; j < p; ++j)
        if (d->pivots[j] == '1') numeric::sweep_kernel(swept.data(), j, p, mask.data(), work.data(), 0.0);
    v->p = p;
    v->h.assign(size_t(p) * size_t(p), 0.0);
    for (int32_t j = 0; j < p; ++j) {
        if (d->pivots[j] != '1') continue;
        v->h[size_t(j) * size_t(p) + size_t(j)] = 1.0;
        for (int32_t k = j + 1; k < p; ++k)
            if (d->pivots[k] != '1') v->h[size_t(j) * size_t(p) + size_t(k)] = swept[size_t(packed_index(k, j))];
    }
    return true;
}

// ---- A multinomial response ----------------------------------------------------

// The estimates of a multinomial response lie by response function
// (multinomial_positions): cumulative links, one intercept per cut-point
// (the response levels but the last) and the other columns once;
// generalized logits, every design column once per level but the
// reference one. Rows of the statements are formed over the design columns
// of one response function and laid over these positions.
struct MultinomialLayout {
    bool on = false;
    bool cumulative = false;
    int32_t design_p = 0;  // the columns of one response function
    std::vector<LayoutPosition> positions;
    // The response level of each response function: the cut-point's level,
    // or the generalized logit's level in order, the reference one left out.
    std::vector<int32_t> function_level;
    FitView design;  // the design's own column dependencies and df
    int32_t functions() const { return int32_t(function_level.size()); }
};

// The fit's view over the estimates' layout. Estimability: a generalized
// logit row is estimable when the part of each response function is, in
// the design of one response function; a cumulative row (a, s), a the
// cut-point coefficients and s the others, when (sum of a, s) is, since
// every cut-point takes the whole design. In the row form L H = L this is
// H = H_design per function for generalized logits, and for cumulative
// links H = I + C (H_design - I) E, C summing the cut-points into the
// intercept column and E placing that column at the first cut-point.
bool multinomial_view(PelFitContext* ctx, FitView* v, MultinomialLayout* m) {
    const PelFitSummary* s = ctx->fit_summary;
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    if (s == nullptr || s->solution == nullptr || s->covb == nullptr || ctx->model == nullptr || mt == nullptr)
        return false;
    const int32_t p = ctx->model->column_count;
    m->positions = multinomial_positions(ctx, p);
    if (m->positions.empty() || !design_dependencies(ctx, &m->design)) return false;
    copy_df_settings(ctx, &m->design);
    m->cumulative = mt->cumulative != 0;
    m->design_p = p;
    m->function_level.clear();
    for (int32_t level = 0; level < mt->category_count; ++level) {
        if (m->cumulative ? level == mt->category_count - 1 : level == mt->reference_category) continue;
        m->function_level.push_back(level);
    }
    const int32_t w = int32_t(m->positions.size());
    copy_solution(s, w, v);
    copy_df_settings(ctx, v);
    const std::vector<double>& hd = m->design.h;
    auto design_h = [&](int32_t i, int32_t j) { return hd[size_t(i) * size_t(p) + size_t(j)]; };
    // The first position of each design column (E above).
    std::vector<int32_t> first(size_t(p), -1);
    for (int32_t a = w - 1; a >= 0; --a) first[size_t(m->positions[size_t(a)].column)] = a;
    v->h.assign(size_t(w) * size_t(w), 0.0);
    for (int32_t a = 0; a < w; ++a) {
        const LayoutPosition& pa = m->positions[size_t(a)];
        for (int32_t b = 0; b < w; ++b) {
            const LayoutPosition& pb = m->positions[size_t(b)];
            double x;
            if (!m->cumulative) {
                x = pa.level == pb.level ? design_h(pa.column, pb.column) : 0.0;
            } else {
                x = a == b ? 1.0 : 0.0;
                if (first[size_t(pb.column)] == b)
                    x += design_h(pa.column, pb.column) - (pa.column == pb.column ? 1.0 : 0.0);
            }
            v->h[size_t(a) * size_t(w) + size_t(b)] = x;
        }
    }
    m->on = true;
    return true;
}

// Rows over the design columns of one response function laid over the
// estimates of each generalized logit: all rows of the first function,
// then those of the next.
std::vector<double> function_rows(const MultinomialLayout& m, const std::vector<double>& l, int32_t rows) {
    const int32_t p = m.design_p, w = int32_t(m.positions.size());
    std::vector<double> out(size_t(rows) * size_t(m.functions()) * size_t(w), 0.0);
    for (int32_t f = 0; f < m.functions(); ++f)
        for (int32_t r = 0; r < rows; ++r)
            layout_row(l.data() + size_t(r) * size_t(p), m.positions, m.function_level[size_t(f)],
                       out.data() + (size_t(f) * size_t(rows) + size_t(r)) * size_t(w));
    return out;
}

// The df of a statement: DF= when given, else the df of the last effect it
// names, else the residual df; none (normal reference) without a df method.
double statement_df(const FitView& v, bool given, double df, int32_t last_effect) {
    if (given && df > 0) return df;
    if (!v.t_reference) return missing();
    if (last_effect >= 0 && size_t(last_effect) < v.effect_df.size() && !not_a_number(v.effect_df[size_t(last_effect)]))
        return v.effect_df[size_t(last_effect)];
    return v.residual_df;
}

// The confidence-limit columns every table of linear combinations shows;
// printed when `shown` (a table of one statement keeps the columns another
// statement of the step asks for in its data only).
void add_limit_columns(OutputTableContext* out, double* alpha, double* lower, double* upper, bool shown = true) {
    tbl_add_num_column_shown(out, alpha, 242, "Alpha", shown);
    tbl_add_num_column_shown(out, lower, 243, "Lower", shown);
    tbl_add_num_column_shown(out, upper, 244, "Upper", shown);
}

// Statistics of one row (or, with k > 1 and joint, the F test of k rows).
PelLCombRecord row_record(const FitView& v, const double* rows, int32_t k, double df, double alpha, bool limits,
                          int32_t sides, std::vector<double>* est_out, std::vector<double>* var_out) {
    PelLCombRecord r;
    r.row_count = k;
    r.column_count = v.p;
    r.all_column_count = v.p;
    r.coef_rows = rows;
    r.estimates = v.b.data();
    r.estimates_cov = v.cov.data();
    r.t_type = not_a_number(df) ? 0 : 1;
    r.one_row = k == 1;
    r.den_df = not_a_number(df) ? numeric::ordinary_missing() : df;
    r.alpha = alpha;
    r.want_limits = limits;
    r.p_sides = sides;
    r.cl_sides = sides;
    r.df_limit = 1e300;
    est_out->assign(size_t(k), 0.0);
    var_out->assign(size_t(k) * size_t(k + 1) / 2, 0.0);
    r.estimate_out = est_out->data();
    r.variance_out = var_out->data();
    test_statistics(&r);
    // The row buffers are the caller's; the record keeps only its results.
    r.estimate_out = r.variance_out = nullptr;
    r.coef_rows = nullptr;
    return r;
}

// The mean-scale values of a row through the fit's inverse link.
LinkEstimateRow mean_scale(PelFitContext* ctx, const PelLCombRecord& r, bool limits) {
    LinkEstimateRow m{};
    m.estimate = r.estimate;
    m.std_error = r.std_err;
    m.lower = limits ? r.lower : missing();
    m.upper = limits ? r.upper : missing();
    ilink_estimate(ctx, &m, true, limits);
    return m;
}

// Adjusted limits on the mean scale, inverse-linked as the unadjusted ones
// are; the open end of a one-sided row (sides -1 LOWER, 1 UPPER) takes the
// link's bound.
std::pair<double, double> adjusted_mean_limits(PelFitContext* ctx, const PelLCombRecord& r, double lower,
                                               double upper, int32_t sides) {
    PelLCombRecord at = r;
    at.lower = lower;
    at.upper = upper;
    const LinkEstimateRow m = mean_scale(ctx, at, true);
    if (ctx->link == 9) return {m.mean_lower, m.mean_upper};
    return {special_missing_class(ctx->link, sides, m.mean_lower, 1), special_missing_class(ctx->link, sides, m.mean_upper, 0)};
}

double number_or_missing(double x) { return std::isnan(x) || not_a_number(x) ? shown(x) : x; }

// ---- CONTRAST and ESTIMATE ------------------------------------------------------

// STEPDOWN: the step-down type (free or logical subsets), the n of
// TYPE=LOGICAL(n), MAXTIME= and REPORT; `cl` picks the method message that
// says which limits accompany the step-down p-values.
struct StepDown {
    int32_t type = kStepDownNone;
    int32_t logical_count = -1;
    int32_t max_time = 60;
    bool report = false;
    bool cl = false;
};

struct LCombStatement {
    const abi::StatementNode* node = nullptr;
    bool contrast = false;
    std::vector<std::string> labels;
    int32_t rows = 1;
    std::vector<double> l;  // rows x p
    int32_t last_effect = -1;
    bool cl = false, ilink = false, exp = false, chisq = false;
    int32_t sides = 0;
    double alpha = 0.05, df = 0, singular = kDefaultSingular;
    bool df_given = false;
    int32_t adjust = 0;  // the first ADJUST= code (grammar codes, negative)
    StepDown stepdown;   // ESTIMATE STEPDOWN
    bool adjdfe_row = false;  // ESTIMATE ADJDFE=ROW: the adjustment reads each row's df
    // Rows with a random part: their coefficients over the random-effects
    // solution (rows x subjects x columns per subject), the estimability of
    // their fixed part, and the rows' own view (estimates and joint
    // prediction-error covariance) that the tables then read through
    // identity rows.
    std::vector<double> lr;
    std::vector<int32_t> fixed_flags;
    FitView joint;
    // Satterthwaite-type df of each row and of the rows together, when the
    // fit's df method asks for them (empty: the statement's df).
    std::vector<double> row_df;
    double joint_df = 0;
    // The scale of the F statistic of the rows together (Kenward-Roger).
    double f_scale = 1;
    // Generalized logits: the rows as given (rows holds them once per
    // response function, function by function) and BYCATEGORY.
    int32_t given_rows = 0;
    bool by_category = false;
    // The rows the Estimates table shows: every function's with BYCATEGORY,
    // else the first function's.
    int32_t shown_rows() const { return given_rows > 0 && !by_category ? given_rows : rows; }
};

const FitView& view_of(const FitView& v, const LCombStatement& st) { return st.joint.p > 0 ? st.joint : v; }

// The coefficient rows of a statement; false after its message.
bool statement_rows(PelFitContext* ctx, const FitView& v, LCombStatement* st) {
    const abi::StatementNode* n = st->node;
    const std::vector<const fx::EffectTerm*> terms = node_terms(ctx, n, kSlotFixedEffects);
    const std::vector<double> values = slot_list(n, kSlotValues);
    const std::vector<double> starts = slot_list(n, kSlotValueStarts);
    std::vector<double> row_starts = slot_list(n, kSlotRowValueStarts);
    if (row_starts.empty()) row_starts.push_back(0);
    st->rows = st->contrast ? int32_t(row_starts.size()) : int32_t(row_starts.size());
    ls::CoefRequest rq;
    rq.model = ctx->model;
    rq.nrows = st->rows;
    rq.fill_containing = 1;
    const size_t count = std::min(terms.size(), starts.size());
    rq.nentries = int32_t(count);
    std::vector<const fx::EffectTerm*> used(terms.begin(), terms.begin() + int64_t(count));
    ls::resolve_effect_terms(rq, used);
    std::vector<int32_t> row_of(count, 0);
    for (size_t t = 0; t < count; ++t) {
        const fx::EffectTerm* term = used[t];
        if (rq.effect_index[t] < 0 && term != nullptr && term->empty() && !ctx->model->no_intercept())
            rq.effect_index[t] = 0;
        if (rq.effect_index[t] < 0) {
            hostIssueMessage(kCataloguePeltrax, kMsgNoRows, st->contrast ? "CONTRAST" : "ESTIMATE");
            return false;
        }
        st->last_effect = rq.effect_index[t];
        const size_t from = size_t(std::max(0.0, starts[t]));
        const size_t to = t + 1 < starts.size() ? size_t(std::max(0.0, starts[t + 1])) : values.size();
        for (size_t k = from; k < std::min(to, values.size()); ++k) rq.values.push_back(values[k]);
        rq.value_ends.push_back(int32_t(rq.values.size()));
        for (size_t r = 0; r < row_starts.size(); ++r)
            if (row_starts[r] <= starts[t]) row_of[t] = int32_t(r);
    }
    for (int32_t r = 0; r < st->rows; ++r) {
        int32_t end = 0;
        for (size_t t = 0; t < count; ++t) end += row_of[t] <= r;
        rq.row_ends.push_back(end);
    }
    const auto rows = ls::build_coef_rows(rq, fx::host_message_sink());
    if (!rows || rows->columns < v.p || rows->rows != st->rows) {
        hostIssueMessage(kCataloguePeltrax, kMsgNoRows, st->contrast ? "CONTRAST" : "ESTIMATE");
        return false;
    }
    st->l.assign(size_t(st->rows) * size_t(v.p), 0.0);
    for (int32_t r = 0; r < st->rows; ++r)
        std::copy(rows->row(r), rows->row(r) + v.p, st->l.begin() + int64_t(r) * v.p);
    return true;
}

// DIVISOR= of an ESTIMATE: every row takes its value (the last value for
// rows past the list); a divisor of about 0 skips the statement.
bool apply_divisors(PelFitContext* ctx, const FitView& v, LCombStatement* st) {
    const std::vector<double> d = slot_list(st->node, kSlotEstimateDivisor);
    if (d.empty()) return true;
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    for (int32_t r = 0; r < st->rows; ++r) {
        double div = size_t(r) < d.size() ? d[size_t(r)] : d.back();
        if (not_a_number(div) || std::isnan(div)) div = 1.0;
        if (!(std::fabs(div) >= tol)) {
            const std::string& label = st->labels.empty() ? std::string() : st->labels.front();
            if (label.empty())
                hostIssueMessage(kCataloguePeltrax, kMsgDivisorZeroUnlabelled);
            else
                hostIssueMessage(kCataloguePeltrax, kMsgDivisorZero, int32_t(label.size()), label.c_str());
            return false;
        }
        for (int32_t j = 0; j < v.p; ++j) st->l[size_t(r) * size_t(v.p) + size_t(j)] /= div;
        if (!st->lr.empty()) {
            const size_t w = st->lr.size() / size_t(st->rows);
            for (size_t j = 0; j < w; ++j) st->lr[size_t(r) * w + j] /= div;
        }
    }
    return true;
}

// The rows of a statement on a multinomial response over the estimates'
// layout. Cumulative links: built on the description switched to that
// layout, so that an intercept takes one coefficient per cut-point.
// Generalized logits: built over the design columns and laid over each
// response function; BYCATEGORY shows every function's rows, and the
// statement is not adjusted. A random-effects part is refused. False after
// a message.
bool multinomial_rows(PelFitContext* ctx, const FitView& v, const MultinomialLayout& mn, LCombStatement* st) {
    if (abi::node_flag(st->node, kFlagRandomPart)) {
        hostIssueMessage(kCataloguePeltrax, kMsgMultinomialRandomPart, st->contrast ? "CONTRAST" : "ESTIMATE");
        ctx->running_status = std::max(ctx->running_status, 4);
        return false;
    }
    if (mn.cumulative) {
        ResponseLevels r;
        r.levels = mn.functions() + 1;
        r.ordinal = true;
        save_response_levels(*ctx->model, r);
        const bool made = statement_rows(ctx, v, st);
        restore_response_levels(*ctx->model, r);
        return made && (st->contrast || apply_divisors(ctx, v, st));
    }
    if (!statement_rows(ctx, mn.design, st) || (!st->contrast && !apply_divisors(ctx, mn.design, st))) return false;
    st->given_rows = st->rows;
    st->l = function_rows(mn, st->l, st->rows);
    st->rows *= mn.functions();
    st->by_category = abi::node_flag(st->node, kFlagByCategory);
    st->adjust = 0;
    return true;
}

// Where an effect's random-effect columns lie in a subject's columns: the
// first, the count, and with the statement's own SUBJECT= effect in a
// one-subject group the replicates and the stride between them.
struct RandomColumns {
    int32_t first = 0, width = 0, replicates = 1, stride = 0;
    int32_t groups = 1, group_stride = 0;  // the blocks of a GROUP= effect's levels
};

// The columns of the effect `term` names; false when no G-side RANDOM
// statement uses the effect.
bool random_effect_columns(PelFitContext* ctx, const fx::EffectTerm* term, RandomColumns* out) {
    const GroupData* d = ctx->data;
    const RandomEffectsSetup* rs = d != nullptr ? d->random : nullptr;
    if (rs == nullptr || term == nullptr || ctx->session == nullptr) return false;
    int32_t at = 0;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        if (ctx->randoms[r].residual) continue;
        const fx::StatementEffectList* list = ctx->session->effect_list("RANDOM", r, 1);
        if (list == nullptr) continue;
        for (const fx::EffectTerm* t : list->effects.effects) {
            if (at >= rs->effect_count) return false;
            const RandomColumnEffect& c = rs->effects[at++];
            if (fx::compare_effect_terms(*t, *term) != 0) continue;
            out->first = c.block_start + c.column;
            out->width = c.width;
            out->replicates = std::max(c.subject_levels, 1);
            out->stride = c.block_width;
            out->groups = std::max(c.group_levels, 1);
            out->group_stride = out->replicates * c.block_width;
            return true;
        }
    }
    return false;
}

// The coefficients after the vertical bar laid out over the random-effects
// solution: per row, for each subject, the subject's columns. Each
// coefficient is weighted by the SUBJECT value of its subject (0 past the
// values given) times the GROUP value of the only block, or spread evenly
// over the subjects when no SUBJECT values are given. False after a
// message.
bool random_rows(PelFitContext* ctx, LCombStatement* st) {
    const abi::StatementNode* n = st->node;
    const char* kind = st->contrast ? "CONTRAST" : "ESTIMATE";
    const int32_t q = ctx->re_count;
    const bool pl = ctx->method_code == kMethodRspl || ctx->method_code == kMethodMspl ||
                    ctx->method_code == kMethodRmpl || ctx->method_code == kMethodMmpl;
    const bool integral = ctx->method == kMethodLaplace || ctx->method == kMethodQuad;
    if (!(pl || integral) || q <= 0 || ctx->re_solution == nullptr || ctx->re_solution_length < q ||
        ctx->re_solution_length % q != 0 || ctx->data == nullptr || ctx->data->random == nullptr) {
        hostIssueMessage(kCataloguePeltrax, kMsgRandomPart, kind);
        return false;
    }
    const int32_t subjects = int32_t(ctx->re_solution_length / q);
    const std::vector<const fx::EffectTerm*> terms = node_terms(ctx, n, kSlotRandomEffects);
    const std::vector<double> values = slot_list(n, kSlotRandomValues);
    const std::vector<double> starts = slot_list(n, kSlotRandomStarts);
    std::vector<double> row_starts = slot_list(n, kSlotRowRandomStarts);
    if (row_starts.empty()) row_starts.assign(1, 0.0);
    const std::vector<double> subject = slot_list(n, kSlotSubjectValues);
    const std::vector<double> group = slot_list(n, kSlotGroupValues);
    struct Entry {
        int32_t row;
        RandomColumns at;
        std::vector<double> coef;
    };
    std::vector<Entry> entries;
    int32_t levels = subjects;
    const size_t count = std::min(terms.size(), starts.size());
    for (size_t t = 0; t < count; ++t) {
        Entry e{};
        if (!random_effect_columns(ctx, terms[t], &e.at)) {
            hostIssueMessage(kCataloguePeltrax, st->contrast ? kMsgRandomPart : kMsgNotRandomEffect, kind);
            return false;
        }
        if (subjects <= 1) levels = std::max(levels, e.at.replicates);
        for (size_t r = 0; r < row_starts.size(); ++r)
            if (row_starts[r] <= starts[t]) e.row = int32_t(r);
        e.row = std::min(e.row, st->rows - 1);
        const size_t from = size_t(std::max(0.0, starts[t]));
        const size_t to = std::min(t + 1 < starts.size() ? size_t(std::max(0.0, starts[t + 1])) : values.size(),
                                   values.size());
        for (size_t k = from; k < to && int32_t(k - from) < e.at.width; ++k) e.coef.push_back(values[k]);
        entries.push_back(std::move(e));
    }
    if (!subject.empty() && levels <= 1) {
        hostIssueMessage(kCataloguePeltrax, kMsgSubjectValues, kind);
        return false;
    }
    if (!group.empty() && ctx->data->random->effect_count <= 0) {
        hostIssueMessage(kCataloguePeltrax, kMsgGroupValues);
        return false;
    }
    auto weight = [&](int32_t level) {
        return subject.empty() ? 1.0 / std::max(levels, 1)
                               : size_t(level) < subject.size() ? subject[size_t(level)] : 0.0;
    };
    // The GROUP values weight the blocks of the GROUP= levels in turn (0
    // past the values given); without them the levels share the
    // coefficient evenly.
    auto group_weight = [&](int32_t level, int32_t levels_of_group) {
        if (group.empty()) return 1.0 / std::max(levels_of_group, 1);
        return size_t(level) < group.size() ? group[size_t(level)] : 0.0;
    };
    st->lr.assign(size_t(st->rows) * size_t(subjects) * size_t(q), 0.0);
    for (const Entry& e : entries) {
        // The fit's subjects, or the replicates of a statement's own
        // SUBJECT= effect within the one subject of the group.
        const int32_t reps = subjects > 1 ? 1 : e.at.replicates;
        for (int32_t i = 0; i < subjects; ++i)
            for (int32_t gl = 0; gl < e.at.groups; ++gl)
                for (int32_t rep = 0; rep < reps; ++rep) {
                    const double w = weight(subjects > 1 ? i : rep) * group_weight(gl, e.at.groups);
                    double* li = st->lr.data() + (size_t(e.row) * size_t(subjects) + size_t(i)) * size_t(q);
                    for (size_t k = 0; k < e.coef.size(); ++k) {
                        const int64_t col = int64_t(e.at.first) + int64_t(gl) * e.at.group_stride +
                                            int64_t(rep) * e.at.stride + int64_t(k);
                        if (col < q) li[col] += w * e.coef[k];
                    }
                }
    }
    return true;
}

std::vector<int32_t> estimability(const FitView& v, const std::vector<double>& l, int32_t rows, double tol);

// The subjects' terms of the fit as the df routines read them (no rows).
RandomRowsFit subjects_fit(const SubjectPredictionTerms& pt, const std::vector<int32_t>& kept) {
    RandomRowsFit f;
    f.kept = &kept;
    f.q = pt.r;
    f.subjects = pt.subjects;
    f.a = pt.a.data();
    f.b = pt.b.data();
    f.g = pt.g.data();
    return f;
}

}  // namespace

// The subjects' terms and the Kenward-Roger terms every table of a group
// reads (each row's df, each test's scale, the adjusted covariance) are
// formed once per state of the fit: the key holds what they are formed from
// (the fit's records by address, the covariance parameters and their
// asymptotic covariance by value, the kept columns), and a different key
// forms them anew. Everything lives in the group's pool.
struct LcombTermsCache {
    struct Array {
        double* v = nullptr;
        int64_t n = 0;
    };
    struct Kr {
        int8_t state = 0;  // 0 not formed, 1 formed, -1 cannot be formed
        Array adjusted, derivs, phi;
        int32_t params = 0;
        double df_limit = 0;
    };
    Array key;
    int8_t pt_state = 0;
    int32_t p = 0, r = 0, subjects = 0;
    Array ga, d, a, b, g;
    Kr kr, general;
};

namespace {

std::vector<double> terms_key(const PelFitContext* ctx, const std::vector<int32_t>& kept) {
    std::vector<double> k;
    auto address = [&](const void* p) { k.push_back(std::bit_cast<double>(reinterpret_cast<uintptr_t>(p))); };
    const PelFitSummary* s = ctx->fit_summary;
    address(s);
    address(s != nullptr ? s->covb : nullptr);
    address(ctx->re_solution);
    address(ctx->covparms);
    address(ctx->covparm_asy_cov);
    k.push_back(double(ctx->ddfm));
    k.push_back(double(kept.size()));
    for (int32_t j : kept) k.push_back(double(j));
    k.push_back(double(ctx->covparm_count));
    if (ctx->covparms != nullptr) k.insert(k.end(), ctx->covparms, ctx->covparms + std::max(ctx->covparm_count, 0));
    const int64_t order = std::max(ctx->covparm_asy_order, 0);
    const int64_t w = order * (order + 1) / 2;  // packed
    k.push_back(double(w));
    if (ctx->covparm_asy_cov != nullptr) k.insert(k.end(), ctx->covparm_asy_cov, ctx->covparm_asy_cov + w);
    return k;
}

LcombTermsCache::Array keep_array(PelFitContext* ctx, const std::vector<double>& v) {
    LcombTermsCache::Array a;
    a.n = int64_t(v.size());
    a.v = group_new<double>(ctx, double(v.size()));
    std::copy(v.begin(), v.end(), a.v);
    return a;
}

std::vector<double> read_array(const LcombTermsCache::Array& a) { return {a.v, a.v + a.n}; }

// The group's cache for the fit's present state: emptied when the key
// differs from the one its terms were formed under.
LcombTermsCache* terms_cache(PelFitContext* ctx, const std::vector<int32_t>& kept) {
    const std::vector<double> key = terms_key(ctx, kept);
    LcombTermsCache* c = ctx->lcomb_terms_cache;
    if (c != nullptr && c->key.n == int64_t(key.size()) &&
        std::memcmp(c->key.v, key.data(), sizeof(double) * key.size()) == 0)
        return c;
    c = group_new<LcombTermsCache>(ctx);
    *c = LcombTermsCache{};
    c->key = keep_array(ctx, key);
    ctx->lcomb_terms_cache = c;
    return c;
}

// subject_prediction_terms through the cache.
bool cached_prediction_terms(PelFitContext* ctx, const std::vector<int32_t>& kept, SubjectPredictionTerms* pt) {
    LcombTermsCache* c = terms_cache(ctx, kept);
    if (c->pt_state == 0) {
        SubjectPredictionTerms t;
        c->pt_state = subject_prediction_terms(ctx, kept, &t) ? 1 : -1;
        if (c->pt_state > 0) {
            c->p = t.p, c->r = t.r, c->subjects = t.subjects;
            c->ga = keep_array(ctx, t.ga), c->d = keep_array(ctx, t.d), c->a = keep_array(ctx, t.a);
            c->b = keep_array(ctx, t.b), c->g = keep_array(ctx, t.g);
        }
    }
    if (c->pt_state < 0) return false;
    pt->p = c->p, pt->r = c->r, pt->subjects = c->subjects;
    pt->ga = read_array(c->ga), pt->d = read_array(c->d), pt->a = read_array(c->a);
    pt->b = read_array(c->b), pt->g = read_array(c->g);
    return true;
}

// Terms formed by `form` (true when they could be) through one of the
// cache's Kenward-Roger slots.
template <typename Form>
bool cached_kr(PelFitContext* ctx, LcombTermsCache::Kr* slot, PlKrTerms* kr, Form form) {
    if (slot->state == 0) {
        PlKrTerms t;
        slot->state = form(&t) ? 1 : -1;
        if (slot->state > 0) {
            slot->adjusted = keep_array(ctx, t.terms.adjusted);
            slot->derivs = keep_array(ctx, t.terms.derivs);
            slot->phi = keep_array(ctx, t.phi);
            slot->params = t.params;
            slot->df_limit = t.df_limit;
        }
    }
    *kr = PlKrTerms{};
    if (slot->state < 0) return false;
    kr->terms.adjusted = read_array(slot->adjusted);
    kr->terms.derivs = read_array(slot->derivs);
    kr->phi = read_array(slot->phi);
    kr->params = slot->params;
    kr->df_limit = slot->df_limit;
    return true;
}

// pl_kenward_roger_subject_terms through the cache.
bool cached_subject_kr_terms(PelFitContext* ctx, const std::vector<int32_t>& kept, PlKrTerms* kr) {
    LcombTermsCache* c = terms_cache(ctx, kept);
    return cached_kr(ctx, &c->general, kr,
                     [&](PlKrTerms* t) { return pl_kenward_roger_subject_terms(ctx, kept, t); });
}

// Whether the Kenward-Roger adjustment serves the fit: a pseudo-likelihood
// fit with covariance parameters under DDFM=KENWARDROGER, without EMPIRICAL.
bool kenward_roger_applies(const PelFitContext* ctx) {
    return ctx->ddfm >= kDdfmKenwardRoger && ctx->method_code == 1 && ctx->random_count > 0 &&
           ctx->covparm_count > 0 && !ctx->empirical_covariance;
}

// The Kenward-Roger terms of the fit over the kept columns: through the
// subjects' terms of G when every structure is G-side and linear in its
// parameters with R = phi R_0, else subject by subject from V and its first
// and second derivatives.
bool kenward_roger_terms(PelFitContext* ctx, const std::vector<int32_t>& kept, PlKrTerms* kr) {
    LcombTermsCache* c = terms_cache(ctx, kept);
    return cached_kr(ctx, &c->kr, kr, [&](PlKrTerms* out) {
        const int32_t kp = int32_t(kept.size());
        const size_t cells = size_t(kp) * size_t(kp + 1) / 2;
        SubjectPredictionTerms pt;
        if (ctx->re_count > 0 && ctx->re_solution != nullptr && cached_prediction_terms(ctx, kept, &pt) &&
            pt.r == ctx->re_count && pt.p == kp && pl_kenward_roger_terms(ctx, subjects_fit(pt, kept), out) &&
            out->phi.size() == cells && out->terms.adjusted.size() == cells)
            return true;
        *out = PlKrTerms{};
        return cached_subject_kr_terms(ctx, kept, out) && out->phi.size() == cells &&
               out->terms.adjusted.size() == cells;
    });
}

// The Satterthwaite-type df of k rows (l over the fixed-effects columns, lr
// over the random-effects solution) from the subjects' terms of the fit.
bool rows_satterthwaite(PelFitContext* ctx, const SubjectPredictionTerms& pt, const std::vector<int32_t>& kept,
                        const double* l, const double* lr, int32_t k, RandomRowsDf* out) {
    RandomRowsFit f = subjects_fit(pt, kept);
    f.k = k;
    f.l = l;
    f.lr = lr;
    return pl_rows_satterthwaite(ctx, f, out);
}

// The Satterthwaite-type df of k rows over every fixed-effects column from
// the derivatives of the model-based covariance of the estimates, formed
// subject by subject from V of the final linear mixed model and its
// derivatives: any covariance structure, R-side parameters included. False
// when the fit does not serve them.
bool general_rows_satterthwaite(PelFitContext* ctx, const double* l, int32_t k, KrRowsDf* out) {
    const PelFitSummary* s = ctx->fit_summary;
    const int32_t p = ctx->fixed_column_count;
    if (s == nullptr || k <= 0 || p <= 0 || ctx->method_code != 1 || ctx->random_count <= 0 ||
        ctx->covparm_count <= 0)
        return false;
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < p; ++j)
        if (s->pivots == nullptr || s->pivots[j] == '1') kept.push_back(j);
    const int32_t kp = int32_t(kept.size());
    PlKrTerms kr;
    if (!cached_subject_kr_terms(ctx, kept, &kr) || kr.phi.size() != size_t(kp) * size_t(kp + 1) / 2)
        return false;
    std::vector<double> lk(size_t(k) * size_t(kp));
    for (int32_t r = 0; r < k; ++r)
        for (int32_t a = 0; a < kp; ++a)
            lk[size_t(r) * size_t(kp) + size_t(a)] = l[size_t(r) * size_t(p) + size_t(kept[size_t(a)])];
    *out = satterthwaite_rows_df(kr.terms, kr.phi.data(), kp, kr.params, ctx->covparm_asy_cov, lk.data(), k,
                                 kr.df_limit);
    return true;
}

// The statement's own view (its k estimates and their covariance, already
// in st->joint) takes the fit's df settings, and the rows read it through
// identity rows.
void read_through_identity(const FitView& v, LCombStatement* st) {
    FitView& j = st->joint;
    const int32_t k = j.p;
    j.h.assign(size_t(k) * size_t(k), 0.0);
    for (int32_t r = 0; r < k; ++r) j.h[size_t(r) * size_t(k) + size_t(r)] = 1.0;
    j.effect_df = v.effect_df;
    j.residual_df = v.residual_df;
    j.t_reference = v.t_reference;
    st->l = j.h;
}

// Under DDFM=KENWARDROGER after a pseudo-likelihood fit with G-side
// random effects, rows over the fixed effects read the adjusted covariance
// Phi_A and take their own Kenward-Roger df; their F test its scale. The
// terms are formed once per group (`kr` empty until then). False (the
// statement keeps the fit's view and df) when the fit does not serve them.
bool kenward_roger_view(PelFitContext* ctx, const FitView& v, LCombStatement* st, std::vector<double>* kr_phi,
                        PlKrTerms* kr) {
    const PelFitSummary* s = ctx->fit_summary;
    const int32_t p = v.p, k = st->rows;
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < p; ++j)
        if (s->pivots == nullptr || s->pivots[j] == '1') kept.push_back(j);
    const int32_t kp = int32_t(kept.size());
    if (kr->terms.adjusted.empty()) {
        if (ctx->fixed_count != p || !kenward_roger_terms(ctx, kept, kr)) return false;
        // Phi_A over every design column (0 for singular ones).
        kr_phi->assign(size_t(p) * size_t(p + 1) / 2, 0.0);
        for (int32_t a = 0; a < kp; ++a)
            for (int32_t b = 0; b <= a; ++b)
                (*kr_phi)[size_t(packed_index(kept[size_t(a)], kept[size_t(b)]))] =
                    kr->terms.adjusted[size_t(packed_index(a, b))];
    }
    std::vector<double> lk(size_t(k) * size_t(kp));
    for (int32_t r = 0; r < k; ++r)
        for (int32_t a = 0; a < kp; ++a)
            lk[size_t(r) * size_t(kp) + size_t(a)] = st->l[size_t(r) * size_t(p) + size_t(kept[size_t(a)])];
    const KrRowsDf df =
        kr_rows_df(kr->terms, kr->phi.data(), kp, kr->params, ctx->covparm_asy_cov, lk.data(), k, kr->df_limit);
    st->row_df = df.row_df;
    st->joint_df = df.joint_df;
    st->f_scale = df.f_scale;
    st->fixed_flags = estimability(v, st->l, k, st->singular);
    FitView& j = st->joint;
    j.p = k;
    j.b.assign(size_t(k), 0.0);
    for (int32_t r = 0; r < k; ++r)
        for (int32_t c = 0; c < p; ++c) j.b[size_t(r)] += st->l[size_t(r) * size_t(p) + size_t(c)] * v.b[size_t(c)];
    j.cov.assign(size_t(k) * size_t(k + 1) / 2, 0.0);
    std::vector<double> work(static_cast<size_t>(p));
    numeric::packed_quad_forms(kr_phi->data(), p, st->l.data(), k, j.cov.data(), work.data(), 0);
    read_through_identity(v, st);
    return true;
}

// The estimates L[b; u] of rows with a random part and their joint
// prediction-error covariance from the final linearised model; the rows'
// own view replaces the fit's for the tables. Under DDFM=SATTERTHWAITE the
// rows also get their own df. False after a message (none when `quiet`).
bool joint_view(PelFitContext* ctx, const FitView& v, LCombStatement* st, bool quiet = false) {
    const PelFitSummary* s = ctx->fit_summary;
    const int32_t p = v.p, k = st->rows, q = ctx->re_count;
    // The Laplace approximation and quadrature: at the subjects' modes.
    if (ctx->method == kMethodLaplace || ctx->method == kMethodQuad) {
        std::vector<double> est, cov;
        if (!integral_rows_joint(ctx, v.b.data(), p, st->l.data(), st->lr.data(), k, &est, &cov)) {
            if (!quiet) hostIssueMessage(kCataloguePeltrax, kMsgRandomPart, st->contrast ? "CONTRAST" : "ESTIMATE");
            return false;
        }
        st->fixed_flags = estimability(v, st->l, k, st->singular);
        st->joint.p = k;
        st->joint.b = std::move(est);
        st->joint.cov = std::move(cov);
        read_through_identity(v, st);
        return true;
    }
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < p; ++j)
        if (s->pivots == nullptr || s->pivots[j] == '1') kept.push_back(j);
    SubjectPredictionTerms pt;
    const int32_t subjects = int32_t(ctx->re_solution_length / q);
    if (!cached_prediction_terms(ctx, kept, &pt) || pt.r != q || pt.subjects != subjects ||
        pt.p != int32_t(kept.size())) {
        if (!quiet) hostIssueMessage(kCataloguePeltrax, kMsgRandomPart, st->contrast ? "CONTRAST" : "ESTIMATE");
        return false;
    }
    // The random-effects solution at the final fixed effects of the final
    // linearised model.
    std::vector<double> b_full(v.b);
    if (ctx->fixed_count != p || predict_re_solutions(ctx, b_full.data(), 0) != 0) {
        if (!quiet) hostIssueMessage(kCataloguePeltrax, kMsgRandomPart, st->contrast ? "CONTRAST" : "ESTIMATE");
        return false;
    }
    if (ctx->ddfm == kDdfmSatterthwaite && !st->df_given) {
        RandomRowsDf df;
        if (rows_satterthwaite(ctx, pt, kept, st->l.data(), st->lr.data(), k, &df)) {
            st->row_df = std::move(df.row_df);
            st->joint_df = df.joint_df;
        }
    }
    const double scale = ctx->scale_handling == 2 && ctx->profiled_scale > 0 ? ctx->profiled_scale : 1.0;
    const int32_t kp = pt.p;
    std::vector<double> m(st->l), est(size_t(k), 0.0);
    for (int32_t r = 0; r < k; ++r) {
        double* mr = m.data() + size_t(r) * size_t(p);
        for (int32_t j = 0; j < p; ++j) est[size_t(r)] += mr[j] * v.b[size_t(j)];
        for (int32_t i = 0; i < subjects; ++i) {
            const double* li = st->lr.data() + (size_t(r) * size_t(subjects) + size_t(i)) * size_t(q);
            const double* ga = pt.ga.data() + size_t(i) * size_t(q) * size_t(kp);
            const double* u = ctx->re_solution + int64_t(i) * q;
            for (int32_t a = 0; a < q; ++a) {
                if (li[a] == 0) continue;
                est[size_t(r)] += li[a] * u[a];
                for (int32_t j = 0; j < kp; ++j) mr[kept[size_t(j)]] -= li[a] * ga[size_t(a) * size_t(kp) + size_t(j)];
            }
        }
    }
    std::vector<double> cov(size_t(k) * size_t(k + 1) / 2, 0.0), work(static_cast<size_t>(p));
    numeric::packed_quad_forms(v.cov.data(), p, m.data(), k, cov.data(), work.data(), 0);
    for (int32_t r1 = 0; r1 < k; ++r1)
        for (int32_t r2 = 0; r2 <= r1; ++r2) {
            double add = 0;
            for (int32_t i = 0; i < subjects; ++i) {
                const double* l1 = st->lr.data() + (size_t(r1) * size_t(subjects) + size_t(i)) * size_t(q);
                const double* l2 = st->lr.data() + (size_t(r2) * size_t(subjects) + size_t(i)) * size_t(q);
                const double* di = pt.d.data() + size_t(i) * size_t(q) * size_t(q);
                for (int32_t a = 0; a < q; ++a) {
                    if (l1[a] == 0) continue;
                    for (int32_t b = 0; b < q; ++b) add += l1[a] * di[size_t(a) * size_t(q) + size_t(b)] * l2[b];
                }
            }
            cov[size_t(packed_index(r1, r2))] += scale * add;
        }
    st->fixed_flags = estimability(v, st->l, k, st->singular);
    FitView& j = st->joint;
    j.p = k;
    j.b = std::move(est);
    j.cov = std::move(cov);
    read_through_identity(v, st);
    return true;
}

std::vector<int32_t> estimability(const FitView& v, const std::vector<double>& l, int32_t rows, double tol) {
    std::vector<int32_t> flags(size_t(rows), 0);
    fx::CoefRows cr(nullptr, rows, v.p);
    cr.data = l;
    ls::check_estimable(cr, v.h.data(), tol, flags.data());
    return flags;
}

// L b and the packed covariance L C L' of k rows; the entries of rows not
// estimable are 0.
void rows_estimates(const FitView& v, const std::vector<double>& l, int32_t k, const std::vector<int32_t>& flags,
                    std::vector<double>* est, std::vector<double>* cov) {
    const int32_t p = v.p;
    est->assign(size_t(k), 0.0);
    cov->assign(size_t(k) * size_t(k + 1) / 2, 0.0);
    std::vector<double> work(static_cast<size_t>(p));
    numeric::packed_quad_forms(v.cov.data(), p, l.data(), k, cov->data(), work.data(), 0);
    for (int32_t i = 0; i < k; ++i) {
        for (int32_t c = 0; c < p; ++c) (*est)[size_t(i)] += l[size_t(i) * size_t(p) + size_t(c)] * v.b[size_t(c)];
        if (!flags[size_t(i)]) continue;
        (*est)[size_t(i)] = 0;
        for (int32_t j = 0; j < k; ++j) (*cov)[size_t(i >= j ? packed_index(i, j) : packed_index(j, i))] = 0;
    }
}

// Grammar ADJUST= codes (pushed negated) to the extension's methods.
int32_t sim_adjust_code(int32_t grammar) {
    switch (-grammar) {
        case 2: return kAdjustBonferroni;
        case 3: return kAdjustScheffe;
        case 4: return kAdjustSidak;
        case 5: return kAdjustSimulate;
        case 7: return kAdjustGt2;
        case 9: return kAdjustT;
        default: return kAdjustExact;
    }
}

const char* adjustment_name(int32_t grammar, bool control, bool exact) {
    switch (-grammar) {
        case 2: return "Bonferroni";
        case 3: return "Scheffe";
        case 4: return "Sidak";
        case 5: return "Simulate";
        case 7: return "SMM";
        case 8: return "Nelson";
        case 9: return "T";
        case 6: return exact ? "Dunnett" : "Dunnett-Hsu";
        default: return control ? (exact ? "Dunnett" : "Dunnett-Hsu") : (exact ? "Tukey" : "Tukey-Kramer");
    }
}

// The message that names the adjustment of differences of LS-means (the
// Adjustment column and the end of the adjusted tables' titles): by the
// service's method, the comparison kind, the step-down type and whether the
// step-down p-values come with limits. `exact` is the service's outcome: the
// Tukey test of balanced means, Dunnett's or Nelson's test of means that are
// not correlated; otherwise their approximations (Tukey-Kramer, Hsu).
int32_t adjustment_message(int32_t method, int32_t kind, int32_t stepdown, bool cl, bool exact) {
    const bool control = kind == kCompareControl || kind == kCompareControlUpper || kind == kCompareControlLower;
    const bool logical = stepdown == kStepDownLogical;
    if (method == kAdjustExact) {
        if (kind == kCompareMean) return exact ? 1110 : 1111;
        if (control) {
            if (stepdown == kStepDownNone) return exact ? 1109 : 1107;
            if (cl) return exact ? 1137 : 1158;
            return exact ? 1108 : 1106;
        }
        if (stepdown == kStepDownNone) return exact ? 1102 : 1105;
        if (cl) return exact ? (logical ? 1155 : 1134) : (logical ? 1156 : 1136);
        return exact ? (logical ? 1153 : 1101) : (logical ? 1154 : 1104);
    }
    if (method < kAdjustExact && method >= kAdjustSimulate) {
        // Bonferroni, Sidak, SMM, Scheffe and simulation, four messages
        // each from 1112 and three limits variants each from 1138.
        const int32_t k = -method - 1;
        if (stepdown == kStepDownNone) return 1115 + 4 * k;
        if (cl) return 1138 + 3 * k + (control ? 0 : logical ? 1 : 2);
        return 1112 + 4 * k + (control ? 0 : logical ? 1 : 2);
    }
    return 1132;  // no adjustment
}

// The text of a catalogue message without arguments.
std::string message_text(int32_t number) {
    char buffer[128];
    const int32_t n = format_message(buffer, int32_t(sizeof buffer), number);
    std::string text(buffer, size_t(std::clamp(n, 0, int32_t(sizeof buffer))));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The second title line of a table of adjusted comparisons: the heading
// message `heading` ("Adjustment for Multiple Comparisons:" and its kin)
// and the method's name.
std::string adjusted_title(int32_t heading, const std::string& method) { return message_text(heading) + " " + method; }

// Closes the current table, under a second title line when `second` is not
// empty.
void close_adjusted_table(OutputTableContext* out, const std::string& second) {
    if (second.empty()) {
        tbl_close_table(out);
        return;
    }
    tbl_close_table_titled(out, hostString(second.data(), int32_t(second.size())), 'c');
}

// The adjusted p-values and critical value of `count` estimates (their
// packed covariance `cov`) compared as `kind` asks.
struct Adjusted {
    bool done = false;
    double crit = 0;
    std::vector<double> crit_each;  // with the df of each comparison
    std::vector<double> p;
    std::string name;
    int32_t message = 0;  // the method message of differences of LS-means
    int32_t adjust = 0, kind = 0, exact = 0;  // the request's codes, for the plots
    // The critical value of comparison d: its own with the df of each
    // comparison, else the common one (NaN when there is none).
    double critical(size_t d) const {
        if (!crit_each.empty()) return d < crit_each.size() ? crit_each[d] : std::nan("");
        return crit;
    }
};

// The sub-options of ADJUST=SIMULATE( ) in the statements' slots.
constexpr ls::options::SimOptionSlots kSimSlots{36, 37, 38, 39, 80, 81, 82};

Adjusted run_adjustment(PelFitContext* ctx, int32_t grammar_code, int32_t kind, int32_t control, char sides,
                        const std::vector<double>& rows, int32_t count, int32_t p, const std::vector<double>& est,
                        const std::vector<double>& cov, double df, double alpha, int32_t expected,
                        const abi::StatementNode* node, const StepDown& stepdown = {},
                        const double* df_each = nullptr, const double* mean_weights = nullptr) {
    Adjusted a;
    SimRequest rq{};
    rq.stepdown_type = stepdown.type;
    rq.subset_report = stepdown.report ? 1 : 0;
    rq.df_each = df_each;
    rq.pass_78 = mean_weights;
    rq.nestimates = count;
    rq.kind = kind;
    rq.adjust = sim_adjust_code(grammar_code);
    rq.control_level = control;
    rq.coef_rows = rows.data();
    rq.ncols = p;
    rq.sides = sides;
    rq.stepdown_a = stepdown.type == kStepDownLogical ? stepdown.logical_count : -1;
    rq.stepdown_b = stepdown.max_time;
    rq.df = not_a_number(df) ? numeric::ordinary_missing() : df;
    rq.covariance = cov.data();
    rq.alpha = alpha;
    rq.seed = ctx->seed;
    ls::options::set_simulation_options(node, kSimSlots, &rq);
    rq.estimates = est.data();
    rq.scale = 1.0;
    rq.output = ctx->output != nullptr ? ctx->output->manager : nullptr;
    ls::simulate_adjusted_p(rq);
    ctx->seed = rq.seed;
    ctx->running_status = std::max(ctx->running_status, rq.proc_status);
    a.done = rq.adj_p != nullptr && rq.ncompare == expected;
    if (a.done) {
        a.p.assign(rq.adj_p, rq.adj_p + expected);
        a.crit = rq.crit;
        if (df_each != nullptr) {
            a.crit_each.assign(size_t(expected), std::nan(""));
            if (rq.crit_each != nullptr) a.crit_each.assign(rq.crit_each, rq.crit_each + expected);
        }
    }
    a.adjust = rq.adjust;
    a.kind = kind;
    a.exact = rq.exact;
    if (kind == kCompareEstimates) {
        a.name = adjustment_name(grammar_code, false, rq.exact != 0);
    } else {
        a.message = adjustment_message(rq.adjust, kind, stepdown.type, stepdown.cl, rq.exact != 0);
        a.name = message_text(a.message);
    }
    return a;
}

struct EstimatesBuffers {
    int32_t statement = 0;  // the ESTIMATE statement's number, in program order
    char* label = nullptr;
    int32_t label_width = 1;
    char* adjustment = nullptr;
    double estimate = 0, std_err = 0, df = 0, t = 0, prob = 0, adjp = 0, mu = 0, mu_se = 0, exp_est = 0;
    double alpha = 0, lower = 0, upper = 0, adj_lower = 0, adj_upper = 0, mu_lower = 0, mu_upper = 0;
    double exp_lower = 0, exp_upper = 0;
    double adj_mu_lower = 0, adj_mu_upper = 0, exp_adj_lower = 0, exp_adj_upper = 0;
    bool any_cl = false, any_ilink = false, any_exp = false, any_adjust = false;
    bool tails = false;  // the rows' sidedness differs: a Tails column
    int32_t sides = 0;   // else theirs: -1 lower, 1 upper, 0 both
    char tails_text[6] = {};
    // Generalized logits: the response level of each row.
    ResponseLevelColumn* level = nullptr;
};

double exp_column(double x) {
    if (not_a_number(x) || std::isnan(x) || x >= 709.782712893384) return missing();
    if (x <= -708.3964185) return 0.0;
    return std::exp(x);
}

// The exponentiated value of a limit: .M gives 0, .I stays .I, a value
// beyond the largest exponent is .I.
double exp_limit(double x) {
    if (numeric::is_special_missing(x)) {
        const uint64_t b = std::bit_cast<uint64_t>(x);
        if (b == kMissingMinusInfinity) return 0.0;
        if (b == kMissingPlusInfinity) return x;
        return missing();
    }
    if (std::isnan(x)) return missing();
    if (x > 709.782712893384) return special_missing(kMissingPlusInfinity);
    return exp_column(x);
}

void open_estimates(PelFitContext* ctx, EstimatesBuffers& e) {
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 458, "Estimates", 0);
    tbl_add_int_column(out, &e.statement, 612, "Statement");
    tbl_add_text_column(out, e.label_width, e.label, 232, "Label");
    if (e.level != nullptr) e.level->add(out);
    tbl_add_num_column(out, &e.estimate, 237, "Estimate");
    tbl_add_num_column(out, &e.std_err, 238, "StdErr");
    tbl_add_num_column(out, &e.df, 239, "DF");
    tbl_add_num_column(out, &e.t, 240, "tValue");
    if (e.tails) tbl_add_text_column(out, 5, e.tails_text, 249, "Tails");
    tbl_add_num_column(out, &e.prob, e.tails ? 248 : e.sides < 0 ? 250 : e.sides > 0 ? 251 : 241, "Probt");
    if (e.any_adjust) {
        tbl_add_text_column(out, 12, e.adjustment, 668, "Adjustment");
        tbl_add_num_column(out, &e.adjp, 670, "Adjp");
    }
    if (e.any_ilink) {
        tbl_add_num_column(out, &e.mu, 682, "Mu");
        tbl_add_num_column(out, &e.mu_se, 683, "StdErrMu");
    }
    if (e.any_exp) tbl_add_num_column(out, &e.exp_est, 970, "ExpEstimate");
    if (e.any_cl) {
        add_limit_columns(out, &e.alpha, &e.lower, &e.upper);
        if (e.any_adjust) {
            tbl_add_num_column(out, &e.adj_lower, 671, "AdjLower");
            tbl_add_num_column(out, &e.adj_upper, 672, "AdjUpper");
        }
        if (e.any_ilink) {
            tbl_add_num_column(out, &e.mu_lower, 684, "LowerMu");
            tbl_add_num_column(out, &e.mu_upper, 685, "UpperMu");
        }
        if (e.any_ilink && e.any_adjust) {
            tbl_add_num_column(out, &e.adj_mu_lower, 614, "AdjLowerMu");
            tbl_add_num_column(out, &e.adj_mu_upper, 615, "AdjUpperMu");
        }
        if (e.any_exp) {
            tbl_add_num_column(out, &e.exp_lower, 971, "ExpLower");
            tbl_add_num_column(out, &e.exp_upper, 972, "ExpUpper");
        }
        if (e.any_exp && e.any_adjust) {
            tbl_add_num_column(out, &e.exp_adj_lower, 973, "ExpAdjLower");
            tbl_add_num_column(out, &e.exp_adj_upper, 974, "ExpAdjUpper");
        }
    }
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.Estimates");
}

// The mean scale of a generalized-logit row: `l` holds g rows per response
// function, function by function; row i of function f gives the
// probability of f's category from the linear predictors of row i of every
// function, with its delta-method error and Wald limits. Not applicable
// when some function's row is not estimable or a predictor overflows.
CategoryMean category_row_mean(const FitView& v, const std::vector<double>& l, const std::vector<int32_t>& flags,
                               int32_t functions, int32_t g, int32_t i, int32_t f, bool limits, double alpha,
                               double df) {
    const int32_t p = v.p;
    const CategoryMean none{special_missing(kMissingNotApplicable), missing(), missing(), missing()};
    std::vector<double> rows(size_t(functions) * size_t(p));
    for (int32_t c = 0; c < functions; ++c) {
        const size_t row = size_t(c) * size_t(g) + size_t(i);
        if (flags[row]) return none;
        std::copy_n(l.begin() + int64_t(row * size_t(p)), p, rows.begin() + int64_t(c) * p);
    }
    std::vector<double> eta, q, probs;
    rows_estimates(v, rows, functions, std::vector<int32_t>(size_t(functions), 0), &eta, &q);
    if (!category_probabilities(eta, &probs)) return none;
    return category_mean_estimate(probs, q, f, limits, alpha, not_a_number(df) ? missing() : df);
}

// One ESTIMATE statement's rows into the open table; the name of its
// adjustment (empty without one).
std::string estimate_rows(PelFitContext* ctx, const FitView& fit, const LCombStatement& st, EstimatesBuffers& e,
                          const MultinomialLayout& mn) {
    const FitView& v = view_of(fit, st);
    const int32_t k = st.shown_rows(), p = v.p;
    const std::vector<int32_t> flags =
        st.fixed_flags.empty() ? estimability(v, st.l, st.rows, st.singular) : st.fixed_flags;
    const double df = statement_df(v, st.df_given, st.df, st.last_effect);
    const bool limits = e.any_cl;
    // Each row's own df where they were formed.
    auto df_of = [&](int32_t r) { return size_t(r) < st.row_df.size() ? st.row_df[size_t(r)] : df; };
    std::vector<PelLCombRecord> recs;
    for (int32_t r = 0; r < k; ++r) {
        std::vector<double> eo, vo;
        recs.push_back(
            row_record(v, st.l.data() + size_t(r) * size_t(p), 1, df_of(r), st.alpha, limits, st.sides, &eo, &vo));
    }
    Adjusted adj;
    if (st.adjust != 0) {
        std::vector<double> rows_est, cov;
        rows_estimates(v, st.l, k, flags, &rows_est, &cov);
        const char sides = st.sides == 0 ? kSidesBoth : st.sides < 0 ? kSidesUpperLimit : kSidesLowerLimit;
        // ADJDFE=ROW: each row's own df, where it has one.
        std::vector<double> each;
        if (st.adjdfe_row)
            for (int32_t r = 0; r < k; ++r) each.push_back(not_a_number(df_of(r)) ? df : df_of(r));
        adj = run_adjustment(ctx, st.adjust, kCompareEstimates, 0, sides, st.l, k, p, rows_est, cov, df, st.alpha, k,
                             st.node, st.stepdown, each.empty() ? nullptr : each.data());
        // Step-down names its kind, and with limits that they are single-step.
        if (st.stepdown.type != kStepDownNone)
            adj.name = message_text(
                adjustment_message(adj.adjust, kCompareEstimates, st.stepdown.type, st.stepdown.cl, adj.exact != 0));
    }
    put_text(e.adjustment, 12, adj.name.c_str(), int32_t(adj.name.size()));
    for (int32_t r = 0; r < k; ++r) {
        const PelLCombRecord& rec = recs[size_t(r)];
        const int32_t given = st.given_rows > 0 ? r % st.given_rows : r;
        const std::string label = size_t(given) < st.labels.size() ? st.labels[size_t(given)] : std::string();
        put_text(e.label, e.label_width, label.c_str(), int32_t(label.size()));
        if (e.level != nullptr)
            e.level->put(st.given_rows > 0 ? mn.function_level[size_t(r / st.given_rows)] : -1);
        const char* tails = st.sides == 0 ? "Both " : st.sides < 0 ? "Lower" : "Upper";
        std::memcpy(e.tails_text, tails, 5);
        e.alpha = st.alpha;
        if (flags[size_t(r)]) {
            e.estimate = e.std_err = e.df = e.t = e.prob = e.adjp = e.lower = e.upper = missing();
            e.adj_lower = e.adj_upper = e.mu = e.mu_se = e.mu_lower = e.mu_upper = missing();
            e.exp_est = e.exp_lower = e.exp_upper = missing();
            e.adj_mu_lower = e.adj_mu_upper = e.exp_adj_lower = e.exp_adj_upper = missing();
            tbl_emit_row(ctx->output);
            continue;
        }
        e.estimate = rec.estimate;
        e.std_err = number_or_missing(rec.std_err);
        e.df = not_a_number(df_of(r)) ? special_missing(kMissingPlusInfinity) : df_of(r);
        e.t = number_or_missing(rec.stat);
        e.prob = number_or_missing(rec.p_value);
        e.lower = limits ? rec.lower : missing();
        e.upper = limits ? rec.upper : missing();
        e.adjp = adj.done ? adj.p[size_t(r)] : missing();
        e.adj_lower = e.adj_upper = missing();
        if (adj.done && limits && !not_a_number(e.std_err) && std::isfinite(adj.critical(size_t(r)))) {
            const double h = adj.critical(size_t(r)) * e.std_err;
            e.adj_lower = st.sides > 0 || st.sides == 0 ? e.estimate - h : special_missing(kMissingMinusInfinity);
            e.adj_upper = st.sides < 0 || st.sides == 0 ? e.estimate + h : special_missing(kMissingPlusInfinity);
        }
        if (st.ilink && st.given_rows > 0) {
            const CategoryMean m = category_row_mean(v, st.l, flags, mn.functions(), st.given_rows,
                                                     r % st.given_rows, r / st.given_rows, limits, st.alpha, df_of(r));
            e.mu = m.mu;
            e.mu_se = m.std_err;
            e.mu_lower = m.lower;
            e.mu_upper = m.upper;
        } else if (st.ilink) {
            const LinkEstimateRow m = mean_scale(ctx, rec, limits);
            e.mu = m.mean;
            e.mu_se = m.mean_std_error;
            e.mu_lower = limits ? m.mean_lower : missing();
            e.mu_upper = limits ? m.mean_upper : missing();
        } else {
            e.mu = special_missing(kMissingNotApplicable);
            e.mu_se = e.mu_lower = e.mu_upper = missing();
        }
        // The adjusted limits on the mean scale, inverse-linked as the
        // unadjusted ones are.
        e.adj_mu_lower = e.adj_mu_upper = st.ilink ? missing() : special_missing(kMissingNotApplicable);
        if (st.ilink && st.given_rows == 0 && adj.done && limits)
            std::tie(e.adj_mu_lower, e.adj_mu_upper) = adjusted_mean_limits(ctx, rec, e.adj_lower, e.adj_upper, st.sides);
        if (st.exp) {
            e.exp_est = exp_column(e.estimate);
            e.exp_lower = st.sides < 0 ? 0.0 : exp_column(e.lower);
            e.exp_upper = st.sides > 0 ? special_missing(kMissingPlusInfinity) : exp_column(e.upper);
            e.exp_adj_lower = st.sides < 0 ? 0.0 : exp_column(e.adj_lower);
            e.exp_adj_upper = st.sides > 0 ? special_missing(kMissingPlusInfinity) : exp_column(e.adj_upper);
        } else {
            e.exp_est = e.exp_lower = e.exp_upper = e.exp_adj_lower = e.exp_adj_upper = missing();
        }
        tbl_emit_row(ctx->output);
    }
    return adj.name;
}

// The joint F test of k rows (the square of the t of one row) with its
// chi-square form; every value missing when it cannot be formed.
struct JointTest {
    double num_df = 0, den_df = 0, f = 0, chi = 0, p_f = 0, p_chi = 0;
};

// With `f_scale` (the Kenward-Roger scale of F) the F statistic is scaled and
// its p-value taken again.
JointTest joint_test(const FitView& v, const std::vector<double>& l, int32_t k, double df, double f_scale = 1) {
    JointTest j;
    j.num_df = j.f = j.chi = j.p_f = j.p_chi = missing();
    std::vector<double> eo, vo;
    PelLCombRecord r;
    if (k == 1) {
        r = row_record(v, l.data(), 1, df, 0.05, false, 0, &eo, &vo);
        j.num_df = 1;
        j.f = j.chi = number_or_missing(r.stat_sq);
    } else {
        PelLCombRecord q;
        q.row_count = k;
        q.column_count = q.all_column_count = v.p;
        q.coef_rows = l.data();
        q.estimates = v.b.data();
        q.estimates_cov = v.cov.data();
        q.den_df = not_a_number(df) ? numeric::ordinary_missing() : df;
        q.want_chisq = 1;
        eo.assign(size_t(k), 0.0);
        vo.assign(size_t(k) * size_t(k + 1) / 2, 0.0);
        q.estimate_out = eo.data();
        q.variance_out = vo.data();
        test_statistics(&q);
        j.num_df = q.num_df;
        j.f = number_or_missing(q.stat);
        j.chi = number_or_missing(q.stat_sq);
    }
    j.den_df = not_a_number(df) ? special_missing(kMissingPlusInfinity) : df;
    if (j.num_df > 0 && !not_a_number(j.chi)) {
        j.p_chi = numeric::chisq_upper_prob(j.chi, j.num_df);
        j.p_f = not_a_number(df) ? j.p_chi : numeric::f_upper_prob(j.f, j.num_df, df);
        if (!(j.p_f >= 0)) j.p_f = missing();
        if (!(j.p_chi >= 0)) j.p_chi = missing();
    }
    if (f_scale != 1 && !not_a_number(j.f) && !not_a_number(df) && j.num_df > 0) {
        j.f *= f_scale;
        j.p_f = numeric::f_upper_prob(j.f, j.num_df, df);
        if (!(j.p_f >= 0)) j.p_f = missing();
    }
    return j;
}

// ESTIMATE STEPDOWN: Bonferroni without ADJUST=; under DDFM=SATTERTHWAITE
// or KENWARDROGER only with each row's own df (ADJDFE=ROW), else the
// single-step adjustment stays. Limits are the single-step ones (noted once).
void estimate_stepdown(PelFitContext* ctx, const abi::StatementNode* n, LCombStatement* st, bool* noted_cl) {
    if (!abi::node_flag(n, kFlagEstimateStepdown)) return;
    if (ctx->ddfm >= kDdfmSatterthwaite && !st->adjdfe_row) {
        hostIssueMessage(kCataloguePeltrax, kMsgStepdownDf);
        ctx->running_status = std::max(ctx->running_status, 4);
        return;
    }
    if (st->adjust == 0) st->adjust = -2;
    double x = 0;
    st->stepdown.type = abi::node_flag(n, kLsmFlagStepdownLogical) ? kStepDownLogical : kStepDownFree;
    if (slot_value(n, kLsmStepdownLogicalCount, &x) && x >= 1 && x < 2147483647.0)
        st->stepdown.logical_count = int32_t(x);
    if (slot_value(n, kLsmStepdownMaxTime, &x) && x >= 0 && x < 2147483647.0) st->stepdown.max_time = int32_t(x);
    st->stepdown.report = abi::node_flag(n, kLsmFlagStepdownReport);
    st->stepdown.cl = st->cl;
    if (st->cl && !*noted_cl) {
        hostIssueMessage(kCataloguePeltrax, kMsgStepdownCl);
        *noted_cl = true;
    }
}

}  // namespace

// E of CONTRAST and ESTIMATE: the statement's Coef table, titled by its
// label (an ESTIMATE of several rows by the text of 839/618), with the rows'
// random part when they have one.
constexpr int32_t kMsgContrastCoef = 464;
constexpr int32_t kMsgEstimateCoef = 465;
constexpr int32_t kMsgSeveralEstimates = 618;

void statement_coef_table(PelFitContext* ctx, const FitView& v, const LCombStatement& st) {
    std::string label = st.labels.empty() ? std::string() : st.labels.front();
    if (!st.contrast && st.rows > 1) label = message_text(kMsgSeveralEstimates);
    const int32_t room = std::max(label_area(ctx)->name_size, 64) + int32_t(label.size());
    std::string title(size_t(room), ' ');
    const int32_t n = hostFormatMessage(title.data(), room, kCataloguePeltrax,
                                        st.contrast ? kMsgContrastCoef : kMsgEstimateCoef, int32_t(label.size()),
                                        label.c_str());
    title.resize(size_t(std::clamp(n, 0, room)));
    write_coef_table(ctx, title, st.l, st.rows, v.p, st.lr);
}

int32_t contrast_estimate_tables(PelFitContext* ctx) {
    FitView v;
    MultinomialLayout mn;
    if (ctx->counts == nullptr) return 0;
    if (ctx->dist == kDistMultinomial ? !multinomial_view(ctx, &v, &mn) : !make_fit_view(ctx, &v)) {
        if (ctx->dist == kDistMultinomial) multinomial_skips(ctx, {"CONTRAST", "ESTIMATE"});
        return 0;
    }
    std::vector<LCombStatement> estimates, contrasts;
    bool noted_stepdown_cl = false, noted_row_df = false;
    std::vector<double> kr_phi;
    PlKrTerms kr;
    for (const abi::StatementNode* n = ctx->counts->first_node; n != nullptr; n = n->next) {
        const bool contrast = is_keyword(n, "CONTRAST");
        if (!contrast && !is_keyword(n, "ESTIMATE")) continue;
        LCombStatement st;
        st.node = n;
        st.contrast = contrast;
        st.labels = slot_texts(n, kSlotLabels);
        double x = 0;
        if (slot_value(n, contrast ? kSlotContrastDf : kSlotEstimateDf, &x) && !std::isnan(x)) {
            st.df_given = true;
            st.df = x;
        }
        if (slot_value(n, contrast ? kSlotContrastSingular : kSlotEstimateSingular, &x) && x > 0 && x < 1)
            st.singular = x;
        if (!contrast) {
            st.cl = abi::node_flag(n, kFlagClOrChisq);
            const bool alpha_given = slot_value(n, kSlotEstimateAlpha, &x) && !std::isnan(x);
            // ALPHA= asks for limits; a value outside (0, 1) is 0.05.
            if (alpha_given) st.cl = true;
            st.alpha = alpha_given && x > 0 && x < 1 ? x : 0.05;
            st.ilink = abi::node_flag(n, kFlagIlink);
            st.exp = abi::node_flag(n, kFlagExp);
            const bool lower = abi::node_flag(n, kFlagLower), upper = abi::node_flag(n, kFlagUpper);
            st.sides = lower == upper ? 0 : lower ? -1 : 1;
            const std::vector<double> adjust = slot_list(n, kSlotEstimateAdjust);
            if (!adjust.empty()) st.adjust = int32_t(adjust.front());
            st.adjdfe_row = abi::node_flag(n, kFlagEstimateRowDfe);
            estimate_stepdown(ctx, n, &st, &noted_stepdown_cl);
            // Rows with their own df adjusted with the statement's df.
            if (st.adjust != 0 && !st.adjdfe_row && ctx->ddfm >= kDdfmSatterthwaite && !noted_row_df) {
                hostIssueMessage(kCataloguePeltrax, kMsgAdjustStatementDf);
                noted_row_df = true;
            }
        } else {
            st.chisq = abi::node_flag(n, kFlagClOrChisq);
        }
        if (mn.on) {
            if (multinomial_rows(ctx, v, mn, &st)) (contrast ? contrasts : estimates).push_back(std::move(st));
            continue;
        }
        if (!statement_rows(ctx, v, &st)) continue;
        const bool random = abi::node_flag(n, kFlagRandomPart);
        if (random && !random_rows(ctx, &st)) continue;
        if (!contrast && !apply_divisors(ctx, v, &st)) continue;
        if (random && !joint_view(ctx, v, &st)) continue;
        // Under DDFM=SATTERTHWAITE the rows of the fixed effects alone take
        // their df through the same view (a random part of zeros); where the
        // subjects' terms of G do not serve the fit (R-side parameters, G not
        // linear in its parameters), from the subjects' V and its
        // derivatives; failing both they keep the statement's df.
        if (!random && !st.df_given && ctx->ddfm == kDdfmSatterthwaite && ctx->method_code == 1) {
            bool own = false;
            if (ctx->re_count > 0 && ctx->re_solution != nullptr) {
                LCombStatement trial = st;
                trial.lr.assign(size_t(trial.rows) * size_t(ctx->re_solution_length), 0.0);
                if (joint_view(ctx, v, &trial, true) && !trial.row_df.empty()) {
                    st = std::move(trial);
                    own = true;
                }
            }
            KrRowsDf df;
            if (!own && st.rows > 0 && general_rows_satterthwaite(ctx, st.l.data(), st.rows, &df)) {
                st.row_df = std::move(df.row_df);
                st.joint_df = df.joint_df;
            }
        }
        if (!random && !st.df_given && kenward_roger_applies(ctx)) {
            LCombStatement trial = st;
            if (kenward_roger_view(ctx, v, &trial, &kr_phi, &kr)) st = std::move(trial);
        }
        if (abi::node_flag(n, kFlagE)) statement_coef_table(ctx, v, st);
        (contrast ? contrasts : estimates).push_back(std::move(st));
    }

    if (!estimates.empty()) {
        // The statements without adjustment share one table; an adjusted
        // statement (but on generalized logits) has a table of its own,
        // titled by its adjustment. Each table has the columns its
        // statements ask for.
        // The p-value's header follows the table's rows: one-sided rows of
        // one side name their tail, mixed rows get a Tails column.
        std::vector<std::vector<const LCombStatement*>> tables(1);
        for (const LCombStatement& st : estimates) {
            if (st.adjust != 0 && !(mn.on && !mn.cumulative)) tables.push_back({&st});
            else tables.front().push_back(&st);
        }
        for (const std::vector<const LCombStatement*>& group : tables) {
            if (group.empty()) continue;
            EstimatesBuffers e;
            e.sides = group.front()->sides;
            for (const LCombStatement* st : group) {
                e.tails = e.tails || st->sides != e.sides;
                e.any_cl = e.any_cl || st->cl;
                e.any_ilink = e.any_ilink || st->ilink;
                e.any_exp = e.any_exp || st->exp;
                e.any_adjust = e.any_adjust || st->adjust != 0;
                for (const std::string& l : st->labels) e.label_width = std::max(e.label_width, int32_t(l.size()));
            }
            e.label = text_buffer(ctx, e.label_width);
            e.adjustment = text_buffer(ctx, 12);
            ResponseLevelColumn level(ctx);
            if (mn.on && !mn.cumulative) e.level = &level;
            open_estimates(ctx, e);
            std::string method;
            for (const LCombStatement* st : group) {
                e.statement = int32_t(st - estimates.data()) + 1;
                method = estimate_rows(ctx, v, *st, e, mn);
            }
            const bool own = &group != &tables.front();
            const StepDown& sd = group.front()->stepdown;
            const int32_t heading =
                sd.type != kStepDownNone && sd.cl ? kMsgMultiplicityStepdownTitle : kMsgMultiplicityTitle;
            close_adjusted_table(ctx->output, own ? adjusted_title(heading, method) : std::string());
            release_block(e.label);
            release_block(e.adjustment);
        }
    }

    if (!contrasts.empty()) {
        bool chisq = false;
        int32_t width = 1;
        for (const LCombStatement& st : contrasts) {
            chisq = chisq || st.chisq;
            if (!st.labels.empty()) width = std::max(width, int32_t(st.labels.front().size()));
        }
        char* label = text_buffer(ctx, width);
        double num_df = 0, den_df = 0, chi = 0, f = 0, p_chi = 0, p_f = 0;
        OutputTableContext* out = ctx->output;
        // Generalized logits with BYCATEGORY: a test per response function,
        // named by its response level.
        ResponseLevelColumn level(ctx);
        const bool levels = std::any_of(contrasts.begin(), contrasts.end(),
                                        [](const LCombStatement& st) { return st.by_category; });
        tbl_new_table(out, nullptr, 459, "Contrasts", 0);
        tbl_add_text_column(out, width, label, 232, "Label");
        if (levels) level.add(out);
        // One mapping of the df headers for every table of tests.
        tbl_add_num_column(out, &num_df, 482, "NumDF");
        tbl_add_num_column(out, &den_df, 483, "DenDF");
        if (chisq) tbl_add_num_column(out, &chi, 484, "ChiSq");
        tbl_add_num_column(out, &f, 485, "FValue");
        if (chisq) tbl_add_num_column(out, &p_chi, 486, "ProbChiSq");
        tbl_add_num_column(out, &p_f, 487, "ProbF");
        tbl_end_columns(out);
        tbl_bind_template(out, "Vell.Peltrax.Contrasts");
        for (const LCombStatement& st : contrasts) {
            const std::string& text = st.labels.empty() ? std::string() : st.labels.front();
            put_text(label, width, text.c_str(), int32_t(text.size()));
            const FitView& sv = view_of(v, st);
            const std::vector<int32_t> flags =
                st.fixed_flags.empty() ? estimability(sv, st.l, st.rows, st.singular) : st.fixed_flags;
            const bool estimable = std::none_of(flags.begin(), flags.end(), [](int32_t x) { return x != 0; });
            const double df = st.row_df.empty() ? statement_df(sv, st.df_given, st.df, st.last_effect) : st.joint_df;
            const int32_t tests = st.by_category ? mn.functions() : 1;
            const int32_t k = st.rows / tests;
            for (int32_t t = 0; t < tests; ++t) {
                if (levels) level.put(st.by_category ? mn.function_level[size_t(t)] : -1);
                const auto from = flags.begin() + int64_t(t) * k;
                num_df = den_df = chi = f = p_chi = p_f = missing();
                if (tests == 1 ? estimable : std::none_of(from, from + k, [](int32_t x) { return x != 0; })) {
                    const std::vector<double> l(st.l.begin() + int64_t(t) * k * sv.p,
                                                st.l.begin() + int64_t(t + 1) * k * sv.p);
                    const JointTest j = joint_test(sv, l, k, df, st.f_scale);
                    num_df = j.num_df;
                    den_df = j.den_df;
                    f = j.f;
                    chi = j.chi;
                    p_f = j.p_f;
                    p_chi = j.p_chi;
                }
                tbl_emit_row(out);
            }
        }
        tbl_close_table(out);
        release_block(label);
    }
    return 0;
}

// ---- LSMEANS ----------------------------------------------------------------------

namespace {

// ---- Rows of LS-means shared by LSMEANS and LSMESTIMATE ---------------------

bool row_has_missing(const std::vector<double>& l, int32_t i, int32_t p) {
    for (int32_t c = 0; c < p; ++c)
        if (not_a_number(l[size_t(i) * size_t(p) + size_t(c)])) return true;
    return false;
}

// The packed covariance of the row estimates (missing where a row has a
// missing coefficient), or with `corr` their correlations.
std::vector<double> lse_row_covariance(const FitView& v, const std::vector<double>& l, int32_t k,
                                       const std::vector<bool>& has_missing, bool corr, double tol) {
    const int32_t p = v.p;
    std::vector<double> c(size_t(k) * size_t(k + 1) / 2, 0.0);
    for (int32_t i = 0; i < k; ++i) {
        for (int32_t j = 0; j <= i; ++j) {
            double& out = c[size_t(packed_index(i, j))];
            if (has_missing[size_t(i)] || has_missing[size_t(j)]) {
                out = missing();
                continue;
            }
            double sum = 0;
            for (int32_t a = 0; a < p; ++a) {
                const double la = l[size_t(i) * size_t(p) + size_t(a)];
                if (la == 0) continue;
                for (int32_t b = 0; b < p; ++b)
                    sum += la * v.cov[size_t(a >= b ? packed_index(a, b) : packed_index(b, a))] *
                           l[size_t(j) * size_t(p) + size_t(b)];
            }
            out = std::fabs(sum) < tol ? 0.0 : sum;
        }
    }
    if (!corr) return c;
    std::vector<double> s(static_cast<size_t>(k));
    for (int32_t i = 0; i < k; ++i) {
        const double d = c[size_t(packed_index(i, i))];
        s[size_t(i)] = not_a_number(d) ? missing() : std::sqrt(std::fabs(d));
    }
    for (int32_t i = 0; i < k; ++i) {
        for (int32_t j = 0; j < i; ++j) {
            double& out = c[size_t(packed_index(i, j))];
            if (not_a_number(s[size_t(i)]) || not_a_number(s[size_t(j)]) || not_a_number(out)) {
                out = missing();
            } else if (!(s[size_t(i)] > tol) || !(s[size_t(j)] > tol)) {
                out = 0;
            } else {
                out /= s[size_t(i)] * s[size_t(j)];
                if (std::fabs(out) < tol) out = 0;
            }
        }
        double& dg = c[size_t(packed_index(i, i))];
        if (!not_a_number(dg) && dg != 0) dg = 1;
    }
    return c;
}


void lse_cov_row(int32_t columns, double* out, const std::vector<double>& packed, bool on, int32_t rows, int32_t i,
                 const std::vector<int32_t>& flags) {
    for (int32_t j = 0; j < columns; ++j) out[j] = missing();
    if (!on || flags[size_t(i)]) return;
    for (int32_t j = 0; j < std::min(columns, rows); ++j)
        out[j] = flags[size_t(j)] ? missing() : packed[size_t(i >= j ? packed_index(i, j) : packed_index(j, i))];
}

// Whether some effect of the fixed or random models has constructed
// variables.
bool models_have_constructed_effects(const PelFitContext* ctx) {
    for (const fx::ModelDesc* m : {ctx->model, ctx->g_model, ctx->r_model}) {
        if (m == nullptr) continue;
        for (const fx::EffectEntry& e : m->effects)
            if (!e.construct_refs.empty()) return true;
    }
    return false;
}

// E of LSMEANS and LSMESTIMATE: the k rows over the fixed-effects design
// columns ("Coef", the next L-matrix number), titled by message `title_text`
// with the effect and, when `at_title`, the covariate values the LS-means are
// formed at.
void coef_rows_table(PelFitContext* ctx, int32_t title_text, int32_t effect, const std::vector<double>& l, int32_t k,
                     int32_t p, const std::vector<double>& covariates, bool at_title) {
    const fx::ModelDesc& md = *ctx->model;
    const fx::EffectEntry& e = md.effects[size_t(effect)];
    PelLabelArea* a = label_area(ctx);
    const int32_t room = std::max(a->name_size, 64);
    std::string title(size_t(room), ' ');
    const int32_t n = hostFormatMessage(title.data(), room, kCataloguePeltrax, title_text,
                                        int32_t(e.name.size()), e.name.c_str());
    title.resize(size_t(std::clamp(n, 0, room)));
    if (at_title) {
        title += " At ";
        for (size_t c = 0; c < md.cont_vars.size() && c < covariates.size(); ++c) {
            char value[32];
            std::snprintf(value, sizeof value, "%-8g", covariates[c]);
            std::string pair = md.cont_vars[c].name + "=" + value;
            while (!pair.empty() && pair.back() == ' ') pair.pop_back();
            if (int32_t(title.size() + pair.size()) + 2 >= room) {
                title += std::string("...").substr(0, size_t(std::clamp(room - int32_t(title.size()), 0, 3)));
                break;
            }
            title += pair + " ";
        }
        while (!title.empty() && title.back() == ' ') title.pop_back();
    }
    write_coef_table(ctx, title, l, k, p);
}


// PLOTS= of an LSMEANS statement, or of the PROC statement when the
// statement names no plot of its own; NONE wins over everything else.
LsmPlotOptions statement_plots(const abi::StatementNode* n) {
    LsmPlotOptions o;
    const bool own = abi::node_flag(n, kLsmFlagPlotsAll) || abi::node_flag(n, kLsmFlagAnomPlot) ||
                     abi::node_flag(n, kLsmFlagDiffPlot) || abi::node_flag(n, kLsmFlagControlPlot) ||
                     abi::node_flag(n, kLsmFlagMeanPlot) || abi::node_flag(n, kLsmFlagPlotsNone);
    if (!own) return graphics_requests().lsmeans;
    if (abi::node_flag(n, kLsmFlagPlotsNone)) return o;
    const bool all = abi::node_flag(n, kLsmFlagPlotsAll);
    o.anom = all || abi::node_flag(n, kLsmFlagAnomPlot);
    o.diff = all || abi::node_flag(n, kLsmFlagDiffPlot);
    o.control = all || abi::node_flag(n, kLsmFlagControlPlot);
    o.mean = all || abi::node_flag(n, kLsmFlagMeanPlot);
    o.absolute = !abi::node_flag(n, kLsmFlagNoAbs);
    o.no_lines = abi::node_flag(n, kLsmFlagNoLines);
    o.center = abi::node_flag(n, kLsmFlagCenter) || o.no_lines;
    o.mean_limits = abi::node_flag(n, kLsmFlagMeanCl);
    o.mean_band = abi::node_flag(n, kLsmFlagMeanBand);
    o.mean_join = abi::node_flag(n, kLsmFlagMeanJoin);
    o.mean_order = abi::node_flag(n, kLsmFlagAscending) ? 1 : abi::node_flag(n, kLsmFlagDescending) ? 2 : 0;
    o.mean_ilink = abi::node_flag(n, kLsmFlagMeanIlink);
    return o;
}

// Two-sided Wald limits of an estimate at `q` times its standard error
// (missing where either is missing).
std::pair<double, double> plot_limits(double est, double se, double q) {
    if (not_a_number(est) || not_a_number(se) || !std::isfinite(q)) return {std::nan(""), std::nan("")};
    return {est - q * se, est + q * se};
}

double plot_quantile(double alpha, double df) {
    double q = std::nan("");
    const double d = not_a_number(df) ? 1e300 : df;
    if (numeric::t_quantile(1 - alpha / 2, d, &q) != 0) q = std::nan("");
    return q;
}

struct LsmStatement {
    const abi::StatementNode* node = nullptr;
    std::vector<const fx::EffectTerm*> effects;
    bool diff = false, cl = false, ilink = false, lines = false;
    int32_t diff_kind = 1;  // 1 all pairs, 3 control, 4 control lower, 5 control upper
    std::vector<std::string> control;
    int32_t adjust = 0;
    bool df_given = false;
    double df = 0, alpha = 0.05, singular = kDefaultSingular;
    LsmPlotOptions plots;
    // MEANPLOT(SLICEBY= PLOTBY=) in force: one group of means per level of
    // the first, one panel per level of the second.
    std::optional<fx::EffectEntry> slice_by, plot_by;
    bool ftest = false, chisq = false;
    // Simple differences within slices: the type (codes of DIFF=), its
    // control levels, and whether ADJUST= applies to them.
    int32_t slicediff_type = 1;
    std::vector<std::string> slicediff_control;
    bool adjust_slicediffs = false;
    // STEPDOWN (accepted), ADJDFE=ROW, and the odds of the LS-means and of
    // their differences.
    StepDown stepdown;
    bool row_df = false;
    bool odds = false, odds_ratio = false;
    // OBSMARGINS, BYLEVEL (observed margins within each level) and AT: the
    // covariate values (one per continuous variable of the model) and the
    // effect values of the statement's LS-means.
    bool obs_margins = false, bylevel = false, at = false;
    std::vector<double> covariates, factors;
    fx::EffectColumnWeights weights;
    const std::vector<double>* margins = nullptr;  // observed column counts under OBSMARGINS
    HostDataSet* margins_data = nullptr;  // OBSMARGINS= another data set: its margins, read per effect
    std::string margins_name;             // the Margins text of the statement
    // COV, CORR and E; ANOMWEIGHT=: 0 the model-based covariance of the
    // estimates, 1 the one the LS-means use, 2 equal weights.
    bool cov = false, corr = false, coef = false;
    int32_t anom_weight = 0;
};

// The ANOM average of an effect's LS-means: weights 1/Var(LS-mean i) (the
// `variances`), normalised, when every LS-mean is estimable and the weights
// are not `equal`, else equal weights over all;
// the average row a = sum w_i l_i. False when a variance is not above the
// singularity tolerance (the weights cannot be formed).
bool anom_average(const std::vector<double>& l, int32_t n, int32_t p, const std::vector<int32_t>& flags,
                  const std::vector<double>& variances, bool equal, double tol, std::vector<double>* weights,
                  std::vector<double>* row) {
    weights->assign(size_t(n), 1.0);
    const bool all_estimable = std::none_of(flags.begin(), flags.begin() + n, [](int32_t f) { return f != 0; });
    if (all_estimable && !equal)
        for (int32_t i = 0; i < n; ++i) {
            const double var = variances[size_t(i)];
            if (!(var > tol) || !std::isfinite(var)) return false;
            (*weights)[size_t(i)] = 1.0 / var;
        }
    double sum = 0;
    for (double w : *weights) sum += w;
    if (!(sum > tol) || !std::isfinite(sum)) return false;
    row->assign(size_t(p), 0.0);
    for (int32_t i = 0; i < n; ++i) {
        (*weights)[size_t(i)] /= sum;
        for (int32_t c = 0; c < p; ++c) (*row)[size_t(c)] += (*weights)[size_t(i)] * l[size_t(i) * size_t(p) + size_t(c)];
    }
    return true;
}

// The LS-means rows of one effect of a statement, their estimability and
// the effect's df: under DDFM=SATTERTHWAITE or KENWARDROGER those of its own
// test, which the multiplicity adjustments read. False without rows.
// The F test of k rows of differences of LS-means: under DDFM=SATTERTHWAITE
// or KENWARDROGER the rows take the df of their own F test (the
// Kenward-Roger F scaled); DF= or another method gives `ddf`.
JointTest rows_f_test(PelFitContext* ctx, const FitView& v, bool df_given, const std::vector<double>& d, int32_t k,
                      double ddf) {
    double df = ddf, scale = 1;
    std::vector<double> phi_a;
    if (!df_given && !pl_fixed_rows_satterthwaite(ctx, d.data(), k, &df) &&
        !pl_fixed_rows_kenward_roger(ctx, d.data(), k, &df, &scale, &phi_a)) {
        df = ddf;
        scale = 1;
    }
    return joint_test(v, d, k, df, scale);
}

// The statistics columns of a table of differences of LS-means (Diffs,
// SliceDiffs): bound to the caller's cells.
// The odds ratios of a difference (ODDSRATIO): exp of the estimate and of
// its limits.
struct OddsCells {
    double ratio = 0, lower = 0, upper = 0, adj_lower = 0, adj_upper = 0;
};

struct DiffCells {
    double *est, *se, *df, *t, *prob, *alpha, *lower, *upper, *adjp, *adj_lower, *adj_upper;
    char* adjustment;
    int32_t adjustment_width = 12;
    OddsCells* odds = nullptr;  // the odds-ratio columns, when the table has them
    bool want_odds = false;     // this statement's rows fill them
};

// Which of the optional columns of a table of differences it has (some
// statement of the step asks for them) and which it prints (its own
// statement asks for them).
struct DiffColumns {
    bool adjusted = false, limits = false;
    bool show_adjusted = false, show_limits = false;
};

// Estimate, error, df, t and the p-value (the one-sided header for sided
// differences), the adjustment's columns and the limits as asked; `tails`
// (5 characters) adds the Tails column before the p-value.
void add_difference_columns(OutputTableContext* out, const DiffCells& c, char* tails, bool sided,
                            const DiffColumns& k) {
    OddsCells* o = c.odds;
    tbl_add_num_column(out, c.est, 237, "Estimate");
    tbl_add_num_column(out, c.se, 238, "StdErr");
    tbl_add_num_column(out, c.df, 239, "DF");
    tbl_add_num_column(out, c.t, 240, "tValue");
    if (tails != nullptr) tbl_add_text_column(out, 5, tails, 674, "Tails");
    tbl_add_num_column(out, c.prob, sided ? 676 : 241, "Probt");
    const bool adjusted = k.show_adjusted, odds = c.want_odds, limits = k.show_limits;
    if (k.adjusted) {
        tbl_add_text_column_shown(out, c.adjustment_width, c.adjustment, 668, "Adjustment", adjusted);
        tbl_add_num_column_shown(out, c.adjp, 670, "Adjp", adjusted);
    }
    if (o != nullptr) tbl_add_num_column_shown(out, &o->ratio, 904, "OddsRatio", odds);
    if (k.limits) {
        add_limit_columns(out, c.alpha, c.lower, c.upper, limits);
        if (k.adjusted) {
            tbl_add_num_column_shown(out, c.adj_lower, 671, "AdjLower", limits && adjusted);
            tbl_add_num_column_shown(out, c.adj_upper, 672, "AdjUpper", limits && adjusted);
        }
        if (o != nullptr) {
            tbl_add_num_column_shown(out, &o->lower, 902, "LowerOR", limits && odds);
            tbl_add_num_column_shown(out, &o->upper, 903, "UpperOR", limits && odds);
            if (k.adjusted) {
                tbl_add_num_column_shown(out, &o->adj_lower, 905, "AdjLowerOR", limits && odds && adjusted);
                tbl_add_num_column_shown(out, &o->adj_upper, 906, "AdjUpperOR", limits && odds && adjusted);
            }
        }
    }
}

// The cells of difference `d` (row `ld`, df `rdf`): missing, then for an
// estimable row its statistics and, with an adjustment done, the adjusted
// p-value and limits (one-sided for sided differences).
void difference_statistics(const FitView& v, const std::vector<double>& ld, double rdf, double alpha, bool limits,
                    int32_t sides, bool estimable, const Adjusted& adj, size_t d, const DiffCells& c) {
    *c.alpha = alpha;
    *c.est = *c.se = *c.df = *c.t = *c.prob = *c.lower = *c.upper = *c.adjp = *c.adj_lower = *c.adj_upper = missing();
    if (!estimable) return;
    std::vector<double> eo, vo;
    const PelLCombRecord r = row_record(v, ld.data(), 1, rdf, alpha, limits, sides, &eo, &vo);
    *c.est = r.estimate;
    *c.se = number_or_missing(r.std_err);
    *c.df = not_a_number(rdf) ? special_missing(kMissingPlusInfinity) : rdf;
    *c.t = number_or_missing(r.stat);
    *c.prob = number_or_missing(r.p_value);
    if (limits) {
        *c.lower = r.lower;
        *c.upper = r.upper;
    }
    if (!adj.done) return;
    *c.adjp = adj.p[d];
    if (limits && !not_a_number(*c.se) && std::isfinite(adj.critical(d))) {
        const double h = adj.critical(d) * *c.se;
        *c.adj_lower = sides < 0 ? special_missing(kMissingMinusInfinity) : *c.est - h;
        *c.adj_upper = sides > 0 ? special_missing(kMissingPlusInfinity) : *c.est + h;
    }
}

// The cells of a difference and, when the statement asks for them, the odds
// ratios of its estimate and limits.
void difference_row(const FitView& v, const std::vector<double>& ld, double rdf, double alpha, bool limits,
                    int32_t sides, bool estimable, const Adjusted& adj, size_t d, const DiffCells& c) {
    difference_statistics(v, ld, rdf, alpha, limits, sides, estimable, adj, d, c);
    if (c.odds == nullptr) return;
    *c.odds = OddsCells{missing(), missing(), missing(), missing(), missing()};
    if (!c.want_odds || not_a_number(*c.est)) return;
    c.odds->ratio = exp_column(*c.est);
    c.odds->lower = exp_limit(*c.lower);
    c.odds->upper = exp_limit(*c.upper);
    c.odds->adj_lower = exp_limit(*c.adj_lower);
    c.odds->adj_upper = exp_limit(*c.adj_upper);
}

struct EffectRows {
    int32_t n = 0;
    std::vector<double> l;  // n x p, row-major
    std::vector<int32_t> flags;
    double ddf = 0;
};

// Calls `add` with the design row of every observation the fit used and its
// contribution to the margins, trunc(f) x w (the frequency is stored floored).
template <typename AddRow>
bool for_each_design_row(PelFitContext* ctx, AddRow add) {
    const GroupData* d = ctx->data;
    if (d == nullptr || d->q <= 0) return false;
    std::vector<double> record(size_t(std::max(d->record_values, 1))), x(size_t(d->q));
    for (int64_t k = 0; k < d->obs_used; ++k) {
        if (!read_data_record(ctx, k, record.data())) return false;
        record_design_row(ctx, record.data(), x.data());
        double c = d->at_freq >= 0 ? std::trunc(record[size_t(d->at_freq)]) : 1.0;
        if (d->at_weight >= 0) c *= record[size_t(d->at_weight)];
        add(x.data(), d->q, c);
    }
    return true;
}

// Observed margins of the input data: for each design column the summed
// contributions of the used observations in which it is set.
bool observed_column_counts(PelFitContext* ctx, std::vector<double>* S) {
    const int32_t p = ctx->model->column_count;
    S->assign(size_t(p), 0.0);
    return for_each_design_row(ctx, [&](const double* x, int32_t width, double c) {
        for (int32_t j = 0; j < std::min(p, width); ++j)
            if (x[j] != 0) (*S)[size_t(j)] += c;
    });
}

// BYLEVEL rows of effect t (a classification effect): the average design row
// of the used observations at each of its levels, each weighted by its
// contribution; missing where a level has none.
bool by_level_rows(PelFitContext* ctx, int32_t t, int32_t p, std::vector<double>* rows) {
    fx::LevelRowAverages levels(ctx->model->effects[size_t(t)], p);
    const bool read =
        for_each_design_row(ctx, [&](const double* x, int32_t width, double c) { levels.add(x, width, c); });
    *rows = levels.rows(missing());
    return read;
}

bool effect_rows(PelFitContext* ctx, const FitView& v, const LsmStatement& st, int32_t effect,
                 const std::vector<double>& factors, const fx::EffectColumnWeights& weights,
                 const std::vector<double>* margins, EffectRows* out) {
    const int32_t p = v.p;
    const std::vector<double>& f = st.factors.empty() ? factors : st.factors;
    const fx::EffectColumnWeights& w = st.factors.empty() ? weights : st.weights;
    const auto rows = fx::lsmeans_coef_rows(*ctx->model, effect, f, margins, fx::host_message_sink(), &w);
    if (!rows || rows->columns < p || rows->rows <= 0) return false;
    out->n = rows->rows;
    out->l.assign(size_t(out->n) * size_t(p), 0.0);
    for (int32_t i = 0; i < out->n; ++i) std::copy(rows->row(i), rows->row(i) + p, out->l.begin() + int64_t(i) * p);
    std::vector<double> level_rows;
    if (st.bylevel && by_level_rows(ctx, effect, p, &level_rows) && level_rows.size() == out->l.size())
        out->l = std::move(level_rows);
    out->flags = estimability(v, out->l, out->n, st.singular);
    // A BYLEVEL row with a missing coefficient, or only zeros, is not
    // estimable.
    for (int32_t i = 0; st.bylevel && i < out->n; ++i) {
        bool any_missing = false, zero = true;
        for (int32_t j = 0; j < p; ++j) {
            const double x = out->l[size_t(i) * size_t(p) + size_t(j)];
            any_missing = any_missing || not_a_number(x) || std::isnan(x);
            zero = zero && x == 0;
        }
        if (any_missing || zero) out->flags[size_t(i)] = 1;
    }
    out->ddf = statement_df(v, st.df_given, st.df, effect);
    double own = 0;
    if (!st.df_given && pl_effect_own_df(ctx, effect, &own)) out->ddf = own;
    return true;
}

// The levels the LS-means plots label: the rows of the effect's level table.
int32_t plot_level_count(const fx::EffectEntry& e) {
    return e.level_table_rows > 0 ? e.level_table_rows : e.combination_count;
}

// The mean plot of one effect: `values` holds the n LS-means (NaN when not
// estimable), then their (lower, upper) limits.
void draw_mean_plot(PelFitContext* ctx, const LsmStatement& st, const fx::ModelDesc& md, const fx::EffectEntry& e,
                    int32_t n, std::vector<double>& values) {
    if (plot_level_count(e) != n) return;
    ls::LsmMeanPlotOptions o;
    o.show_limits = st.plots.mean_limits;
    o.show_band = st.plots.mean_band;
    o.join_means = st.plots.mean_join;
    o.order = st.plots.mean_order;
    o.model = &md;
    o.effect = &e;
    if (st.slice_by) o.slice_effect = &*st.slice_by;
    if (st.plot_by) o.panel_effect = &*st.plot_by;
    PelLsmPlotStatement ps;
    ps.alpha = st.alpha;
    ps.mean_plot = &o;
    ps.model = &md;
    ps.inverse_linked = st.plots.mean_ilink;
    request_lsmeans_plots(ctx, values.data(), kLsmKindMean, ps, e);
}

// The difference plot (all pairs), the control plot or the ANOM plot of one
// effect: the LS-means and the (lower, upper) limits of each comparison,
// level minus reference (the control, or the ANOM average), travel through a
// utility file; the limits are adjusted when the adjustment ran.
void draw_comparison_plot(PelFitContext* ctx, const LsmStatement& st, const fx::ModelDesc& md,
                          const fx::EffectEntry& e, int32_t kind, int32_t control, const Adjusted& adj, int32_t n,
                          const std::vector<double>& values, const std::vector<double>& limits) {
    if (plot_level_count(e) != n) return;
    // The scratch file of the comparison plots, "UTSCRLD " in the work library.
    HostUtilFile* f = create_work_file("UTSCRLD", kOtherFileKind);
    if (f == nullptr) return;
    if (hostUtilWrite(f, values.data(), 8 * int64_t(n)) == 0 &&
        (limits.empty() || hostUtilWrite(f, limits.data(), 8 * int64_t(limits.size())) == 0)) {
        SimRequest sim{};
        sim.adjust = adj.adjust;
        sim.kind = adj.kind;
        sim.exact = adj.exact;
        PelLsmPlotStatement ps;
        ps.diff_abs = st.plots.absolute ? 1 : 0;
        ps.diff_center = st.plots.center ? 1 : 0;
        ps.diff_nolines = st.plots.no_lines ? 1 : 0;
        ps.statement_code = kind;
        ps.adjust = adj.done ? &sim : nullptr;
        ps.alpha = st.alpha;
        ps.scratch_file = f;
        ps.control_level = control;
        ps.model = &md;
        const int32_t plot = kind == kCompareAllPairs ? kLsmKindDiff : kind == kCompareMean ? kLsmKindAnom : kLsmKindControl;
        request_lsmeans_plots(ctx, nullptr, plot, ps, e);
    }
    hostUtilClose(f, kUtilCloseDelete);
}

// The mean of each continuous effect's columns over the used observations
// is not kept by the fits; LS-means of models with covariates take each
// covariate at its mean, read from the design's cross-products with the
// intercept (X'X row 0 over N).
std::vector<double> effect_factors(PelFitContext* ctx) {
    const fx::ModelDesc& md = *ctx->model;
    std::vector<double> f(md.effects.size(), 1.0);
    const PelFitSummary* s = ctx->fit_summary;
    const bool intercept = !md.no_intercept() && !md.effects.empty() && md.effects[0].class_vars.empty() &&
                           md.effects[0].cont_vars.empty();
    std::vector<double> means;  // of each continuous variable, when an effect crosses one with CLASS variables
    for (size_t e = 0; e < md.effects.size(); ++e) {
        const fx::EffectEntry& en = md.effects[e];
        if (en.cont_vars.empty()) continue;
        f[e] = missing();
        if (!en.class_vars.empty()) {
            // A CLASS-by-covariate effect: the covariates at their means,
            // the product of the means of its continuous variables.
            if (means.empty()) means = covariate_means(ctx);
            double product = 1;
            for (int32_t c : en.cont_vars)
                product *= c >= 0 && size_t(c) < means.size() ? means[size_t(c)] : missing();
            if (!not_a_number(product)) f[e] = product;
            continue;
        }
        // A multinomial response's summary holds no cross-products: the
        // design's own.
        const double* xpx = s == nullptr                                         ? nullptr
                            : s->xpx == nullptr && ctx->dist == kDistMultinomial ? design_cross_products(ctx)
                                                                                 : s->xpx;
        if (xpx == nullptr || !intercept) continue;
        const double n = xpx[0];
        if (n > 0) f[e] = xpx[packed_index(en.first_column, 0)] / n;
    }
    return f;
}

// The column weights of the effects built on splines, polynomials or
// collections: the mean of each of their design columns over the fit's
// observations, or their columns at the settings `at` (one per continuous
// variable, with AT). None when the model has no constructed variables.
fx::EffectColumnWeights constructed_weights(PelFitContext* ctx, const std::vector<double>* at) {
    fx::EffectColumnWeights w;
    fx::ModelDesc& md = *ctx->model;
    const PelFitSummary* s = ctx->fit_summary;
    if (md.constructs.empty() || s == nullptr || s->xpx == nullptr || md.no_intercept()) return w;
    const double n = s->xpx[0];
    if (!(n > 0)) return w;
    std::vector<double> sums(size_t(md.column_count)), totals(md.effects.size());
    for (int32_t j = 0; j < md.column_count; ++j) sums[size_t(j)] = s->xpx[packed_index(j, 0)];
    fx::accumulate_effect_sums(md, sums.data(), totals.data(), nullptr, 1.0 / n, w);
    if (at != nullptr) {
        bool all_set = !at->empty();
        for (double x : *at) all_set = all_set && !not_a_number(x);
        if (all_set) fx::constructed_columns_at(md, *at, w);
    }
    return w;
}

// The covariate values of LS-means (one per continuous variable of the
// model: its mean, or the value AT gives it) and the effect values they
// make: the product of the values of an effect's continuous variables.
// Without AT values the effect values are those of the covariate means.
std::vector<double> effect_values_at(PelFitContext* ctx, const std::vector<std::string>& names,
                                     const std::vector<double>& values, std::vector<double>* covariates) {
    const fx::ModelDesc& md = *ctx->model;
    std::vector<double> f = effect_factors(ctx);
    covariates->assign(md.cont_vars.size(), missing());
    for (size_t e = 0; e < md.effects.size(); ++e) {
        const fx::EffectEntry& en = md.effects[e];
        if (en.cont_vars.size() == 1 && en.class_vars.empty() && en.construct_refs.empty()) {
            const int32_t c = en.cont_vars[0];
            if (c >= 0 && size_t(c) < covariates->size() && not_a_number((*covariates)[size_t(c)]))
                (*covariates)[size_t(c)] = f[e];
        }
    }
    if (names.empty()) return f;
    const std::vector<double> means = covariate_means(ctx);
    for (size_t c = 0; c < covariates->size() && c < means.size(); ++c)
        if (not_a_number((*covariates)[c])) (*covariates)[c] = means[c];
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        int32_t index = -1;
        if (ls::find_model_variable(md, names[i], &index) > 0 && index >= 0 && size_t(index) < covariates->size())
            (*covariates)[size_t(index)] = values[i];
    }
    for (size_t e = 0; e < md.effects.size(); ++e) {
        const fx::EffectEntry& en = md.effects[e];
        if (en.cont_vars.empty()) continue;
        double v = 1.0;
        for (int32_t c : en.cont_vars) {
            const double x = c >= 0 && size_t(c) < covariates->size() ? (*covariates)[size_t(c)] : missing();
            if (not_a_number(x)) {
                v = missing();
                break;
            }
            v *= x;
        }
        f[e] = v;
    }
    return f;
}

// The design column of a continuous variable's own effect (the effect of
// that variable alone), -1 when the model has none.
int32_t covariate_column(const fx::ModelDesc& md, size_t variable) {
    for (const fx::EffectEntry& e : md.effects)
        if (e.class_vars.empty() && e.construct_refs.empty() && e.cont_vars.size() == 1 &&
            size_t(e.cont_vars[0]) == variable)
            return e.first_column;
    return -1;
}

struct LevelColumns {
    std::vector<char*> cells;    // per CLASS variable of the model
    std::vector<char*> second;   // the "_" columns of Diffs
    std::vector<int32_t> widths;
};

void copy_levels(PelFitContext* ctx, const fx::EffectEntry& e, int32_t effect, int32_t level,
                 const std::vector<char*>& into, const std::vector<int32_t>& widths) {
    PelLabelArea* a = label_area(ctx);
    fill_level_values(a, a->name_buffer, a->cells, a->text_lengths, a->values, *ctx->model, effect, level,
                      a->cell_width, false);
    for (size_t v = 0; v < into.size(); ++v) {
        if (into[v] == nullptr) continue;
        std::memset(into[v], ' ', size_t(widths[v]));
        const bool of_effect = std::find(e.class_vars.begin(), e.class_vars.end(), int32_t(v)) != e.class_vars.end();
        if (!of_effect) continue;
        const int32_t n = std::min(a->text_lengths[v], widths[v]);
        std::memcpy(into[v], a->cells + v * size_t(a->cell_width), size_t(std::max(n, 0)));
    }
}

// The connecting letters of an effect's LS-means (LSMLines): LS-means whose
// pair p-value exceeds alpha share a letter. `means` and `flags` are the
// LS-means in level order and their estimability; `pair_p` the p-values of
// the all-pairs differences in pair order (missing where not estimable).
// `margin_columns` adds the Margins, ByLevel and covariate columns of the
// step's LS-means and `margin_cells(m)` fills them for LS-mean m; `at` is
// whether the statement's AT values are in force.
template <typename LevelColumnsFn, typename MarginColumnsFn, typename MarginCellsFn>
void lines_table(PelFitContext* ctx, const fx::EffectEntry& e, int32_t effect, const std::vector<double>& means,
                 const std::vector<int32_t>& flags, const std::vector<double>& pair_p, double alpha,
                 const std::string& method_name, int32_t effect_width, const std::vector<char*>& cells,
                 const std::vector<int32_t>& widths, LevelColumnsFn& level_columns, MarginColumnsFn& margin_columns,
                 MarginCellsFn& margin_cells, bool at) {
    const int32_t n = int32_t(means.size());
    std::vector<double> est(means);
    for (int32_t i = 0; i < n; ++i)
        if (flags[size_t(i)]) est[size_t(i)] = std::nan("");
    SimRequest rq{};
    rq.nestimates = n;
    rq.kind = kCompareAllPairs;
    rq.estimates = est.data();
    rq.ncompare = int32_t(pair_p.size());
    rq.adj_p = const_cast<double*>(pair_p.data());
    rq.alpha = alpha;
    ls::LetterDisplay d;
    // A pair without a p-value (a difference that is not estimable) leaves
    // the letters undefined.
    const bool p_missing = std::any_of(pair_p.begin(), pair_p.end(), [](double x) { return std::isnan(x); });
    const int rc = p_missing ? 3 : ls::assign_group_letters(rq, d);
    if (rc != 0) {
        hostIssueMessage(kCataloguePeltrax,
                         rc == 3 ? (method_name.empty() ? kMsgLinesNoP : kMsgLinesNoAdjustedP) : kMsgLinesFailed,
                         int32_t(e.name.size()), e.name.data());
        raise_status(ctx, 1012);
        return;
    }
    // Pairs whose letters do not say what their p-value says.
    std::vector<std::pair<int32_t, int32_t>> inconsistent;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) {
            const int32_t at = ls::pair_p_index(rq, d.display_order[size_t(i)], d.display_order[size_t(j)]);
            const bool same = at >= 0 && pair_p[size_t(at)] > alpha;
            if (same != (j <= d.group_end[size_t(i)])) inconsistent.push_back({i, j});
        }
    char method[64];
    const int32_t method_length =
        method_name.empty() ? format_message(method, int32_t(sizeof method), kMsgLinesUnadjusted)
                            : int32_t(std::min(method_name.size(), sizeof method - 1));
    if (!method_name.empty()) std::memcpy(method, method_name.data(), size_t(method_length));
    std::vector<char> title(256, ' ');
    const int32_t title_length =
        format_message(title.data(), int32_t(title.size()),
                       inconsistent.empty() ? kMsgLinesTitle : kMsgLinesTitleInconsistent, method_length, method,
                       int32_t(e.name.size()), e.name.data(), alpha);
    OutputTableContext* out = ctx->output;
    char* effect_cell = text_buffer(ctx, effect_width);
    char* method_cell = text_buffer(ctx, method_length);
    double estimate = 0, row_alpha = alpha;
    std::vector<std::array<char, 2>> letter(static_cast<size_t>(ls::kLetterColumns));
    std::vector<int32_t> equal(size_t(n), 0);
    tbl_new_table(out, title.data(), title_length, "LSMLines", 0);
    tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
    level_columns(cells, "", &e.class_vars);
    margin_columns();
    tbl_add_num_column(out, &estimate, 237, "Estimate");
    std::vector<int32_t> used;
    for (int32_t c = 0; c < ls::kLetterColumns; ++c)
        if (d.column_used[size_t(c)]) used.push_back(c);
    for (size_t k = 0; k < used.size(); ++k) {
        const std::string name = "Line" + std::to_string(k + 1);
        tbl_add_text_column_t(out, 1, letter[size_t(used[k])].data(), " ", 1, name.c_str(), "Line");
    }
    tbl_add_text_column(out, method_length, method_cell, kMsgLinesMethod, "Method");
    for (int32_t j = 0; j < n; ++j) {
        const std::string name = "EqLS" + std::to_string(j + 1);
        tbl_add_int_column_t(out, &equal[size_t(j)], nullptr, kMsgLinesEqual, -1, name.c_str(), "Equal");
    }
    tbl_add_num_column(out, &row_alpha, 242, "Alpha");
    tbl_set_int_attr(out, "printeffect", 0);
    if (at) tbl_set_int_attr(out, "printatvar", 1);
    // The footnote: the pairs the letters do not reflect.
    if (!inconsistent.empty()) {
        char buffer[256];
        std::string foot(buffer, size_t(std::max(0, format_message(buffer, int32_t(sizeof buffer), kMsgLinesFootnote))));
        auto level_text = [&](int32_t position) {
            copy_levels(ctx, e, effect, d.display_order[size_t(position)], cells, widths);
            std::string t;
            for (int32_t var : e.class_vars) {
                std::string c(cells[size_t(var)], size_t(widths[size_t(var)]));
                c.erase(c.find_last_not_of(' ') + 1);
                t += (t.empty() ? "" : " ") + c;
            }
            return t;
        };
        const size_t room = size_t(std::max(64, 2 * label_area(ctx)->name_size));
        for (size_t k = 0; k < inconsistent.size(); ++k) {
            const std::string pair = (k == 0 ? " (" : ", (") + level_text(inconsistent[k].first) + "," +
                                     level_text(inconsistent[k].second) + ")";
            if (foot.size() + pair.size() + 1 > room) {
                if (room - foot.size() > 2) foot += "...";
                break;
            }
            foot += pair;
        }
        foot += ".";
        tbl_set_text_attr(out, "Footnote", foot.data(), int32_t(foot.size()));
    }
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.LSMLines");
    std::memset(method_cell, ' ', size_t(method_length));
    std::memcpy(method_cell, method, size_t(method_length));
    for (int32_t i = 0; i < n; ++i) {
        const int32_t m = d.display_order[size_t(i)];
        put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
        copy_levels(ctx, e, effect, m, cells, widths);
        margin_cells(m);
        estimate = est[size_t(m)];
        for (int32_t c : used) {
            letter[size_t(c)][0] = d.rows[size_t(2 * i) * ls::kLetterColumns + size_t(c)];
            letter[size_t(c)][1] = 0;
        }
        for (int32_t j = 0; j < n; ++j) {
            const int32_t at = ls::pair_p_index(rq, m, d.display_order[size_t(j)]);
            equal[size_t(j)] = j == i || (at >= 0 && pair_p[size_t(at)] > alpha) ? 1 : 0;
        }
        tbl_emit_row(out);
        if (i + 1 == n) break;
        // The connector row: blank levels, the estimate not applicable.
        for (int32_t var : e.class_vars)
            if (cells[size_t(var)] != nullptr) std::memset(cells[size_t(var)], ' ', size_t(widths[size_t(var)]));
        estimate = special_missing(kMissingNotApplicable);
        for (int32_t c : used) letter[size_t(c)][0] = d.rows[size_t(2 * i + 1) * ls::kLetterColumns + size_t(c)];
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(effect_cell);
    release_block(method_cell);
}

// ---- LS-means of a multinomial response ------------------------------------

// The requests of an LSMEANS statement that a multinomial response does
// not serve: differences against the average (ANOM), step-down, letters,
// tests, slices, COV, CORR, E, odds and plots.
bool multinomial_lsmeans_ignores(const LsmStatement& st) {
    const abi::StatementNode* n = st.node;
    const LsmPlotOptions& pl = st.plots;
    return (st.diff && st.diff_kind == 2) || st.stepdown.type != kStepDownNone || st.lines || st.ftest ||
           st.cov || st.corr || st.coef || abi::node_flag(n, kLsmFlagOdds) || abi::node_flag(n, kLsmFlagOddsRatio) ||
           slot_of(n, kLsmSlices) != nullptr || slot_of(n, kLsmSliceDiffs) != nullptr || pl.anom || pl.diff ||
           pl.control || pl.mean;
}

// LSMEANS on a multinomial response. The LS-means of each effect are formed
// over the design columns of one response function and laid over each
// (cumulative links: per cut-point, whose intercept the row takes;
// generalized logits: per logit), function by function, the response-level
// column naming the function. ILINK: the cumulative probability through the
// link, or the probability of the logit's category from every logit at the
// LS-mean (softmax) with its delta-method error. DIFF: the differences of
// all pairs or against a control, per generalized logit, and once for
// cumulative links, whose differences do not depend on the cut-point;
// ADJUST= adjusts them.
void multinomial_lsmeans(PelFitContext* ctx, const FitView& design, const FitView& v, const MultinomialLayout& mn,
                         const std::vector<LsmStatement>& stmts,
                         const std::vector<std::pair<size_t, int32_t>>& items, const std::vector<double>& factors,
                         const fx::EffectColumnWeights& weights) {
    const fx::ModelDesc& md = *ctx->model;
    if (std::any_of(stmts.begin(), stmts.end(), multinomial_lsmeans_ignores)) {
        hostIssueMessage(kCataloguePeltrax, kMsgMultinomialLsmeans);
        ctx->running_status = std::max(ctx->running_status, 4);
    }
    PelLabelArea* a = label_area(ctx);
    if (a->effect_width_all == 0) label_column_widths(ctx);
    OutputTableContext* out = ctx->output;
    const int32_t w = v.p, functions = mn.functions();
    const int32_t classes = int32_t(md.class_vars.size());
    ResponseLevelColumn level(ctx);
    double est = 0, se = 0, df = 0, t = 0, prob = 0, alpha = 0, lower = 0, upper = 0;
    double mu = 0, mu_se = 0, mu_lower = 0, mu_upper = 0, adjp = 0, adj_lower = 0, adj_upper = 0;
    for (const auto& [s, effect] : items) {
        const LsmStatement& st = stmts[s];
        const fx::EffectEntry& e = md.effects[size_t(effect)];
        EffectRows er;
        if (!effect_rows(ctx, design, st, effect, factors, weights, st.margins, &er)) continue;
        const int32_t n = er.n;
        const std::vector<double> l = function_rows(mn, er.l, n);
        std::vector<int32_t> flags;
        for (int32_t f = 0; f < functions; ++f) flags.insert(flags.end(), er.flags.begin(), er.flags.end());
        // The effect's name and its CLASS variables' level cells.
        const int32_t effect_width = std::max(int32_t(e.name.size()), 1);
        char* effect_cell = text_buffer(ctx, effect_width);
        put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
        std::vector<char*> cells(size_t(classes), nullptr), second(size_t(classes), nullptr);
        std::vector<int32_t> widths(size_t(classes), 0);
        for (int32_t c : e.class_vars) {
            if (c < 0 || c >= classes) continue;
            widths[size_t(c)] = std::max(a->width_fixed[c], 1);
            cells[size_t(c)] = text_buffer(ctx, widths[size_t(c)]);
            second[size_t(c)] = text_buffer(ctx, widths[size_t(c)]);
        }
        auto level_columns = [&](const std::vector<char*>& into, const char* prefix) {
            for (int32_t c = 0; c < classes; ++c) {
                if (into[size_t(c)] == nullptr) continue;
                const std::string name = prefix + md.class_vars[size_t(c)].name;
                tbl_add_text_column_titled(out, widths[size_t(c)], into[size_t(c)], name.data(),
                                           int32_t(name.size()), name.c_str());
            }
        };

        tbl_new_table(out, nullptr, 660, "LSMeans", 0);
        tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
        level.add(out);
        level_columns(cells, "");
        tbl_add_num_column(out, &est, 237, "Estimate");
        tbl_add_num_column(out, &se, 238, "StdErr");
        tbl_add_num_column(out, &df, 239, "DF");
        tbl_add_num_column(out, &t, 240, "tValue");
        tbl_add_num_column(out, &prob, 241, "Probt");
        if (st.ilink) {
            tbl_add_num_column(out, &mu, 682, "Mu");
            tbl_add_num_column(out, &mu_se, 683, "StdErrMu");
        }
        if (st.cl) {
            add_limit_columns(out, &alpha, &lower, &upper);
            if (st.ilink) {
                tbl_add_num_column(out, &mu_lower, 684, "LowerMu");
                tbl_add_num_column(out, &mu_upper, 685, "UpperMu");
            }
        }
        tbl_set_int_attr(out, "printeffect", 0);
        tbl_end_columns(out);
        tbl_bind_template(out, "Vell.Peltrax.LSMeans");
        for (int32_t r = 0; r < functions * n; ++r) {
            const int32_t f = r / n, i = r % n;
            level.put(mn.function_level[size_t(f)]);
            copy_levels(ctx, e, effect, i, cells, widths);
            alpha = st.alpha;
            est = se = df = t = prob = lower = upper = mu = mu_se = mu_lower = mu_upper = missing();
            if (!flags[size_t(r)]) {
                std::vector<double> eo, vo;
                const PelLCombRecord rec =
                    row_record(v, l.data() + size_t(r) * size_t(w), 1, er.ddf, st.alpha, st.cl, 0, &eo, &vo);
                est = rec.estimate;
                se = number_or_missing(rec.std_err);
                df = not_a_number(er.ddf) ? special_missing(kMissingPlusInfinity) : er.ddf;
                t = number_or_missing(rec.stat);
                prob = number_or_missing(rec.p_value);
                if (st.cl) {
                    lower = rec.lower;
                    upper = rec.upper;
                }
                if (st.ilink && mn.cumulative) {
                    const LinkEstimateRow m = mean_scale(ctx, rec, st.cl);
                    mu = m.mean;
                    mu_se = m.mean_std_error;
                    mu_lower = st.cl ? m.mean_lower : missing();
                    mu_upper = st.cl ? m.mean_upper : missing();
                } else if (st.ilink) {
                    const CategoryMean m =
                        category_row_mean(v, l, flags, functions, n, i, f, st.cl, st.alpha, er.ddf);
                    mu = m.mu;
                    mu_se = m.std_err;
                    mu_lower = m.lower;
                    mu_upper = m.upper;
                }
            }
            tbl_emit_row(out);
        }
        tbl_close_table(out);

        // The pairs: all of them, or each level against the control (the
        // first level unless DIFF= names one).
        const bool to_control = st.diff_kind >= 3;
        int32_t control = 0;
        if (st.diff && to_control && !st.control.empty()) {
            control = int32_t(st.control.size()) == e.class_count()
                          ? ls::lookup_level_values(int32_t(st.control.size()), st.control, 0, md, e,
                                                    fx::host_message_sink())
                          : -1;
            if (control < 0 && int32_t(st.control.size()) != e.class_count())
                hostIssueMessage(kCataloguePeltrax, kMsgControlCount, int32_t(e.name.size()), e.name.data());
        }
        std::vector<std::pair<int32_t, int32_t>> pairs;
        for (int32_t i = 0; i < n && control >= 0; ++i)
            for (int32_t j = i + 1; j < n; ++j) {
                if (!to_control) pairs.push_back({i, j});
                else if (i == control) pairs.push_back({j, i});
                else if (j == control) pairs.push_back({i, j});
            }
        std::sort(pairs.begin(), pairs.end());
        // CONTROLL tests level - control < 0 (upper limits), CONTROLU > 0.
        const int32_t sides = st.diff_kind == 4 ? -1 : st.diff_kind == 5 ? 1 : 0;
        if (st.diff && st.diff_kind != 2 && !pairs.empty()) {
            // The differences: per generalized logit, or once (over the
            // first cut-point, whose intercepts cancel).
            const int32_t tables_of = mn.cumulative ? 1 : functions;
            char* adjustment = text_buffer(ctx, 12);
            std::vector<char> title(e.name.size() + 64, ' '), name(e.name.size() + 64, ' ');
            const int32_t name_length = format_message(name.data(), int32_t(name.size()), kMsgDiffsLabel,
                                                       int32_t(e.name.size()), e.name.data());
            const int32_t title_length = format_message(title.data(), int32_t(title.size()), kMsgDiffsTitle,
                                                        int32_t(e.name.size()), e.name.data());
            const DiffCells dc{&est, &se, &df, &t, &prob, &alpha, &lower, &upper, &adjp, &adj_lower, &adj_upper,
                               adjustment, 12, nullptr, false};
            // Every function's differences in one table.
            std::vector<Adjusted> adj(static_cast<size_t>(tables_of));
            const int32_t kind = !to_control          ? kCompareAllPairs
                                 : st.diff_kind == 3 ? kCompareControl
                                 : st.diff_kind == 5 ? kCompareControlUpper
                                                     : kCompareControlLower;
            for (int32_t f = 0; f < tables_of && st.adjust != 0; ++f) {
                const std::vector<double> lf(l.begin() + int64_t(f) * n * w, l.begin() + int64_t(f + 1) * n * w);
                std::vector<double> means, mean_cov;
                rows_estimates(v, lf, n, er.flags, &means, &mean_cov);
                adj[size_t(f)] = run_adjustment(ctx, st.adjust, kind, control, kSidesBoth, lf, n, w, means,
                                                mean_cov, er.ddf, st.alpha, int32_t(pairs.size()), st.node);
            }
            tbl_new_table(out, name.data(), std::max(name_length, 1), "Diffs", 0);
            tbl_set_text_attr(out, "Title", title.data(), std::max(title_length, 0));
            tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
            if (!mn.cumulative) level.add(out);
            level_columns(cells, "");
            level_columns(second, "_");
            const bool adjusted = st.adjust != 0;
            add_difference_columns(out, dc, nullptr, sides != 0, DiffColumns{adjusted, st.cl, adjusted, st.cl});
            tbl_set_int_attr(out, "printeffect", 0);
            tbl_end_columns(out);
            tbl_bind_template(out, "Vell.Peltrax.Diffs");
            for (int32_t f = 0; f < tables_of; ++f) {
                const Adjusted& af = adj[size_t(f)];
                put_text(adjustment, 12, af.name.c_str(), int32_t(af.name.size()));
                if (!mn.cumulative) level.put(mn.function_level[size_t(f)]);
                for (size_t d = 0; d < pairs.size(); ++d) {
                    const auto [i, j] = pairs[d];
                    copy_levels(ctx, e, effect, i, cells, widths);
                    copy_levels(ctx, e, effect, j, second, widths);
                    std::vector<double> ld(static_cast<size_t>(w));
                    const double* li = l.data() + (size_t(f) * size_t(n) + size_t(i)) * size_t(w);
                    const double* lj = l.data() + (size_t(f) * size_t(n) + size_t(j)) * size_t(w);
                    for (int32_t c = 0; c < w; ++c) ld[size_t(c)] = li[c] - lj[c];
                    const bool estimable = estimability(v, ld, 1, st.singular)[0] == 0;
                    difference_statistics(v, ld, er.ddf, st.alpha, st.cl, sides, estimable, af, d, dc);
                    tbl_emit_row(out);
                }
            }
            close_adjusted_table(out, adjusted ? adjusted_title(kMsgAdjustedTitle, adj.front().name) : std::string());
            release_block(adjustment);
        }
        release_block(effect_cell);
        for (int32_t c = 0; c < classes; ++c) {
            release_block(cells[size_t(c)]);
            release_block(second[size_t(c)]);
        }
    }
}

}  // namespace

// The plots one LSMEANS statement asks for, checked against its
// differences. A plot named alone brings the differences it shows (the
// difference plot all pairs, the control plot differences with the first
// level, the ANOM plot DIFF=ANOM); a plot the statement's own differences
// cannot serve is not drawn, noted once per call (`noted`: the three notes).
// MEANPLOT(SLICEBY= PLOTBY=) needs CLASS effects: a continuous SLICEBY= or
// PLOTBY= effect or the two sharing a CLASS variable drop the mean plot,
// PLOTBY= without SLICEBY= or equal to it is ignored; a SLICEBY= in force
// keeps the LS-means in level order.
void check_plot_requests(PelFitContext* ctx, const abi::StatementNode* n, LsmStatement* st, bool* noted) {
    LsmPlotOptions& o = st->plots;
    if (!abi::node_flag(n, kLsmFlagPlotsAll) && (o.diff || o.control || o.anom)) {
        auto serve = [&](bool* wanted, bool fits, int32_t kind, int32_t message, bool* once) {
            if (!*wanted) return;
            if (!st->diff) {
                st->diff = true;
                st->diff_kind = kind;
            } else if (!fits) {
                *wanted = false;
                if (!*once) hostIssueMessage(kCataloguePeltrax, message);
                *once = true;
            }
        };
        serve(&o.diff, st->diff_kind == 1, 1, kMsgDiffPlotType, &noted[0]);
        serve(&o.control, st->diff_kind >= 3, 3, kMsgControlPlotType, &noted[1]);
        serve(&o.anom, st->diff_kind == 2, 2, kMsgAnomPlotType, &noted[2]);
    }
    if (!o.mean) return;
    const std::vector<const fx::EffectTerm*> slice_by = node_terms(ctx, n, kLsmMeanSliceBy);
    const std::vector<const fx::EffectTerm*> plot_by = node_terms(ctx, n, kLsmMeanPlotBy);
    fx::EffectEntry sb, pb;
    if (!slice_by.empty()) fx::init_effect_entry(sb, *slice_by.front());
    if (!plot_by.empty()) fx::init_effect_entry(pb, *plot_by.front());
    auto classes = [](const fx::EffectEntry& e) {
        std::vector<int32_t> v = e.class_vars;
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    };
    auto drop = [&](int32_t message) {
        hostIssueMessage(kCataloguePeltrax, message);
        o.mean = false;
    };
    bool plotting_by = !plot_by.empty();
    if (plotting_by && !pb.cont_vars.empty()) return drop(kMsgPlotByContinuous);
    if (plotting_by && slice_by.empty()) {
        hostIssueMessage(kCataloguePeltrax, kMsgPlotByAlone);
        plotting_by = false;
    } else if (plotting_by && sb.cont_vars.empty() && classes(sb) == classes(pb)) {
        hostIssueMessage(kCataloguePeltrax, kMsgPlotBySliceBy);
        plotting_by = false;
    }
    if (!slice_by.empty() && !sb.cont_vars.empty()) return drop(kMsgSliceByContinuous);
    if (plotting_by) {
        const std::vector<int32_t> a = classes(sb), b = classes(pb);
        std::vector<int32_t> shared;
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
        if (!shared.empty()) return drop(kMsgPlotBySharesClass);
    }
    if (!slice_by.empty()) {
        o.mean_order = 0;
        st->slice_by = sb;
        if (plotting_by) st->plot_by = pb;
    }
}

int32_t lsmeans_statements(PelFitContext* ctx) {
    FitView v;
    // A multinomial response: the rows are formed over the design columns
    // (v, the design's own view) and read over the estimates' layout.
    FitView layout;
    MultinomialLayout mn;
    if (ctx->counts == nullptr) return 0;
    if (ctx->dist == kDistMultinomial) {
        if (!multinomial_view(ctx, &layout, &mn)) {
            multinomial_skips(ctx, {"LSMEANS"});
            return 0;
        }
        v = mn.design;
    } else if (!make_fit_view(ctx, &v)) {
        return 0;
    }
    const fx::ModelDesc& md = *ctx->model;
    const int32_t p = v.p;
    std::vector<LsmStatement> stmts;
    bool noted_stepdown_cl = false, noted_odds_link = false, noted_lines = false, noted_nelson_slices = false;
    bool noted_plots[3] = {false, false, false};
    for (const abi::StatementNode* n = ctx->counts->first_node; n != nullptr; n = n->next) {
        if (std::strncmp(n->keyword, "LSMEAN", 6) != 0 || std::strncmp(n->keyword, "LSMEST", 6) == 0) continue;
        LsmStatement st;
        st.node = n;
        st.effects = node_terms(ctx, n, kLsmEffects);
        st.diff = abi::node_flag(n, kLsmFlagDiff);
        st.cl = abi::node_flag(n, kLsmFlagCl);
        st.ilink = abi::node_flag(n, kLsmFlagIlink);
        st.plots = statement_plots(n);
        double x = 0;
        const bool kind_given = slot_value(n, kLsmDiffKind, &x) && x >= 1 && x <= 5;
        if (kind_given) st.diff_kind = int32_t(x);
        st.control = slot_texts(n, kLsmControlLevels);
        const std::vector<double> adjust = slot_list(n, kLsmAdjust);
        if (!adjust.empty()) {
            st.adjust = int32_t(adjust.front());
            // The method decides the comparisons DIFF= leaves open and
            // corrects those it cannot make: NELSON against the average,
            // DUNNETT against a control, TUKEY all pairs.
            const int32_t method = -st.adjust;
            int32_t corrected = 0;
            if (!kind_given) {
                if (method == 6) st.diff_kind = 3;
                if (method == 8) st.diff_kind = 2;
            } else if (method == 8 && st.diff_kind != 2) {
                corrected = kMsgNelsonAnom;
                st.diff_kind = 2;
            } else if (method == 1 && st.diff_kind != 1) {
                corrected = kMsgTukeyPairs;
                st.diff_kind = 1;
            } else if (method == 6 && st.diff_kind <= 2) {
                corrected = kMsgDunnettControl;
                st.diff_kind = 3;
            }
            if (corrected != 0) {
                hostIssueMessage(kCataloguePeltrax, corrected);
                ctx->running_status = std::max(ctx->running_status, 4);
            }
            // ADJUST= asks for the differences, unless it serves SLICEDIFF=.
            if (slot_of(n, kLsmSliceDiffs) == nullptr || abi::node_flag(n, kLsmFlagDiff)) st.diff = true;
        }
        // LINES groups the LS-means by their all-pairs differences, which it
        // asks for.
        st.lines = abi::node_flag(n, kLsmFlagLines) && st.diff_kind == 1;
        if (abi::node_flag(n, kLsmFlagLines) && !st.lines && !noted_lines) {
            hostIssueMessage(kCataloguePeltrax, kMsgLinesPairs);
            noted_lines = true;
        }
        if (st.lines) st.diff = true;
        if (slot_value(n, kLsmDf, &x) && !std::isnan(x)) {
            st.df_given = true;
            st.df = x;
        }
        if (slot_value(n, kLsmAlpha, &x) && !std::isnan(x)) {
            st.cl = true;
            st.alpha = x > 0 && x < 1 ? x : 0.05;
        }
        if (slot_value(n, kLsmSingular, &x) && x > 0 && x < 1) st.singular = x;
        st.ftest = abi::node_flag(n, kLsmFlagFtest);
        st.chisq = abi::node_flag(n, kLsmFlagChisq);
        // SLICEDIFFTYPE= gives the type (ANOM reads as all pairs); without
        // it ADJUST=DUNNETT compares with a control, any other all pairs.
        const bool type_given = slot_value(n, kLsmSliceDiffType, &x) && x >= 1 && x <= 5;
        st.slicediff_type = type_given ? (x == 2 ? 1 : int32_t(x)) : -st.adjust == 6 ? 3 : 1;
        st.slicediff_control = slot_texts(n, kLsmSliceDiffControl);
        const bool slicediffs = slot_of(n, kLsmSliceDiffs) != nullptr;
        // ADJDFE=ROW: the adjustment reads the df of each difference.
        st.row_df = abi::node_flag(n, kLsmFlagRowDf);
        // STEPDOWN: not with NELSON, nor under DDFM=SATTERTHWAITE or
        // KENWARDROGER unless each difference brings its own df (then the
        // statement is not adjusted at all); alone it steps down Bonferroni.
        if (abi::node_flag(n, kLsmFlagStepdown)) {
            const bool nelson = -st.adjust == 8;
            if (nelson || (ctx->ddfm >= kDdfmSatterthwaite && !st.row_df)) {
                hostIssueMessage(kCataloguePeltrax, nelson ? kMsgStepdownNelson : kMsgStepdownDf);
                ctx->running_status = std::max(ctx->running_status, 4);
                st.adjust = 0;
            } else {
                if (st.adjust == 0) st.adjust = -2;
                st.stepdown.type = abi::node_flag(n, kLsmFlagStepdownLogical) ? kStepDownLogical : kStepDownFree;
                if (slot_value(n, kLsmStepdownLogicalCount, &x) && x >= 1 && x < 2147483647.0)
                    st.stepdown.logical_count = int32_t(x);
                if (slot_value(n, kLsmStepdownMaxTime, &x) && x >= 0 && x < 2147483647.0)
                    st.stepdown.max_time = int32_t(x);
                st.stepdown.report = abi::node_flag(n, kLsmFlagStepdownReport);
                st.stepdown.cl = st.cl;
                if (!slicediffs) st.diff = true;
                if (st.cl && !noted_stepdown_cl) {
                    hostIssueMessage(kCataloguePeltrax, kMsgStepdownCl);
                    noted_stepdown_cl = true;
                }
            }
        }
        check_plot_requests(ctx, n, &st, noted_plots);
        st.adjust_slicediffs = st.adjust != 0 && slicediffs;
        // NELSON compares with the average, which simple differences have
        // not: they stay unadjusted.
        if (st.adjust_slicediffs && -st.adjust == 8) {
            if (!noted_nelson_slices) hostIssueMessage(kCataloguePeltrax, kMsgNelsonSlices);
            noted_nelson_slices = true;
            st.adjust_slicediffs = false;
            ctx->running_status = std::max(ctx->running_status, 4);
        }
        // ODDS and ODDSRATIO (or the MODEL statement's odds ratios) with the
        // logit and cumulative logit links only.
        const bool own_odds = abi::node_flag(n, kLsmFlagOdds) || abi::node_flag(n, kLsmFlagOddsRatio);
        const bool logit = ctx->link == kLinkLogit || ctx->link == kLinkCumLogit;
        if (logit) {
            st.odds = abi::node_flag(n, kLsmFlagOdds);
            st.odds_ratio = abi::node_flag(n, kLsmFlagOddsRatio) ||
                            (ctx->fit_requests != nullptr && ctx->fit_requests->oddsratio);
        } else if (own_odds && !noted_odds_link) {
            hostIssueMessage(kCataloguePeltrax, kMsgOddsLink);
            ctx->running_status = std::max(ctx->running_status, 4);
            noted_odds_link = true;
        }
        // BYLEVEL and OBSMARGINS: the margins of the input data (another
        // data set's are not read here); AT: covariate values, not with
        // BYLEVEL.
        st.bylevel = abi::node_flag(n, kLsmFlagBylevel);
        st.obs_margins = abi::node_flag(n, kLsmFlagObsMargins) || st.bylevel;
        // OBSMARGINS= another data set: its margins (BYLEVEL keeps those of
        // the input data).
        if (const abi::OptionSlot* o = slot_of(n, kLsmMarginsData);
            o != nullptr && abi::node_flag(n, kLsmFlagObsMargins) && !st.bylevel) {
            auto* d = static_cast<HostDataSet*>(o->value.handle);
            if (d != nullptr && d != ctx->input) st.margins_data = d;
        }
        st.cov = abi::node_flag(n, kLsmFlagCov);
        st.corr = abi::node_flag(n, kLsmFlagCorr);
        st.coef = abi::node_flag(n, kLsmFlagE);
        if (slot_value(n, kLsmAnomWeight, &x) && (x == 1 || x == 2)) st.anom_weight = int32_t(x);
        if (abi::node_flag(n, kLsmFlagAt)) {
            const std::vector<std::string> names = ls::options::slot_variable_names(ctx->input, n, kLsmAtNames);
            const std::vector<double> values = slot_list(n, kLsmAtValues);
            int32_t refused = 0;
            if (st.bylevel) refused = kMsgAtWithBylevel;
            else if (md.cont_vars.empty()) refused = kMsgAtNoCovariate;
            if (refused != 0) {
                hostIssueMessage(kCataloguePeltrax, refused);
            } else if (names.size() != values.size()) {
                hostIssueMessage(kCataloguePeltrax, kMsgAtCounts, int32_t(names.size()), int32_t(values.size()));
                refused = kMsgAtCounts;
            } else {
                // A name outside the model, or one found without a
                // variable number, leaves the statement without AT values.
                for (const std::string& name : names) {
                    int32_t index = -1;
                    const int32_t number = ls::find_model_variable(md, name, &index);
                    if (number < 0) {
                        hostIssueMessage(kCataloguePeltrax, kMsgAtNotInModel, "LSMEANS", int32_t(name.size()),
                                         name.c_str());
                        refused = kMsgAtNotInModel;
                    } else if (number == 0 || index < 0) {
                        hostIssueMessage(kCataloguePeltrax, kMsgAtNoCovariate);
                        refused = kMsgAtNoCovariate;
                    }
                }
            }
            if (refused != 0) {
                ctx->running_status = std::max(ctx->running_status, 4);
            } else if (!names.empty()) {
                st.at = true;
                st.factors = effect_values_at(ctx, names, values, &st.covariates);
                st.weights = constructed_weights(ctx, &st.covariates);
            }
        }
        stmts.push_back(std::move(st));
    }
    if (stmts.empty()) return 0;

    PelLabelArea* a = label_area(ctx);
    if (a->effect_width_all == 0) label_column_widths(ctx);
    bool any_cl = false, any_ilink = false, any_diff = false, any_adjust = false, any_control_sided = false;
    bool any_odds = false, any_odds_ratio = false, any_stepdown = false;
    bool any_two_sided = false, any_slice_sided = false, any_slice_two_sided = false;
    int32_t effect_width = 1;
    // The Cov and Corr columns: as many as the most LS-means of an effect of
    // a statement that asks for them.
    int32_t cov_columns = 0, corr_columns = 0;
    struct Item {
        size_t statement;
        int32_t effect;
    };
    std::vector<Item> items;
    for (size_t s = 0; s < stmts.size(); ++s) {
        const LsmStatement& st = stmts[s];
        for (const fx::EffectTerm* t : st.effects) {
            ls::CoefRequest rq;
            rq.model = ctx->model;
            rq.nentries = 1;
            ls::resolve_effect_terms(rq, {t});
            const int32_t e = rq.effect_index.empty() ? -1 : rq.effect_index[0];
            if (e < 0 || fx::is_non_classification_effect(md, e)) {
                // Not in the model; a constructed effect that is not a
                // classification effect; continuous variables or no levels.
                if (e < 0) {
                    hostIssueMessage(kCataloguePeltrax, kMsgNotLsmTarget);
                } else {
                    const std::string& name = md.effects[size_t(e)].name;
                    if (!md.effects[size_t(e)].construct_refs.empty())
                        hostIssueMessage(kCataloguePeltrax, kMsgNotClassificationEffect, int32_t(name.size()),
                                         name.c_str(), "LSMEANS");
                    else
                        hostIssueMessage(kCataloguePeltrax, kMsgNoLevels, int32_t(name.size()), name.c_str());
                }
                ctx->running_status = std::max(ctx->running_status, 4);
                continue;
            }
            items.push_back({s, e});
            effect_width = std::max(effect_width, int32_t(md.effects[size_t(e)].name.size()));
            const int32_t levels = md.effects[size_t(e)].combination_count;
            if (st.cov) cov_columns = std::max(cov_columns, levels);
            if (st.corr) corr_columns = std::max(corr_columns, levels);
            any_cl = any_cl || st.cl;
            any_ilink = any_ilink || st.ilink;
            any_diff = any_diff || st.diff;
            any_adjust = any_adjust || (st.diff && st.adjust != 0);
            any_odds = any_odds || st.odds;
            any_odds_ratio = any_odds_ratio || st.odds_ratio;
            any_stepdown = any_stepdown || st.stepdown.type != kStepDownNone;
            if (st.diff) (st.diff_kind >= 4 ? any_control_sided : any_two_sided) = true;
            if (slot_of(st.node, kLsmSliceDiffs) != nullptr)
                (st.slicediff_type >= 4 ? any_slice_sided : any_slice_two_sided) = true;
        }
    }
    if (items.empty()) return 0;
    const std::vector<double> factors = effect_factors(ctx);
    const fx::EffectColumnWeights weights = constructed_weights(ctx, nullptr);
    // Observed margins (the input data's column counts), the Margins text
    // and the covariate values of the AtVar columns.
    bool any_margins = false, any_bylevel = false, any_at = false;
    for (const LsmStatement& st : stmts) {
        any_margins = any_margins || st.obs_margins;
        any_bylevel = any_bylevel || st.bylevel;
        any_at = any_at || st.at;
    }
    std::vector<double> column_counts;
    auto input_margins = [](const LsmStatement& x) { return x.obs_margins && !x.bylevel && x.margins_data == nullptr; };
    if (std::any_of(stmts.begin(), stmts.end(), input_margins) && observed_column_counts(ctx, &column_counts))
        for (LsmStatement& st : stmts)
            if (input_margins(st)) st.margins = &column_counts;
    if (mn.on) {
        std::vector<std::pair<size_t, int32_t>> effects;
        for (const Item& it : items) effects.push_back({it.statement, it.effect});
        multinomial_lsmeans(ctx, v, layout, mn, stmts, effects, factors, weights);
        return 0;
    }
    int32_t margins_width = 9;
    for (LsmStatement& st : stmts) {
        if (!st.obs_margins) continue;
        st.margins_name = fx::margins_data_set_name(st.margins_data != nullptr ? st.margins_data : ctx->input);
        margins_width = std::max(margins_width, int32_t(st.margins_name.size()) + 1);
    }
    char* margins_cell = any_margins ? text_buffer(ctx, margins_width) : nullptr;
    char* bylevel_cell = any_bylevel ? text_buffer(ctx, 8) : nullptr;
    std::vector<double> mean_covariates;
    if (any_at) effect_values_at(ctx, {}, {}, &mean_covariates);
    std::vector<double> at_cells(md.cont_vars.size(), 0.0);
    // Margins, ByLevel and one AtVar column per continuous variable, as the
    // statements ask for them.
    auto margin_columns = [&]() {
        if (any_margins) tbl_add_text_column(ctx->output, margins_width, margins_cell, 661, "Margins");
        if (any_bylevel) tbl_add_text_column(ctx->output, 8, bylevel_cell, 673, "ByLevel");
        for (size_t c = 0; any_at && c < md.cont_vars.size(); ++c) {
            const std::string& name = md.cont_vars[c].name;
            tbl_add_num_column_titled(ctx->output, &at_cells[c], name.data(), int32_t(name.size()), name.c_str(),
                                      "AtVar");
        }
    };
    // Their cells for a row of statement st: the AT values, else a
    // covariate's own coefficient in a BYLEVEL row (row null: missing), else
    // its mean.
    auto margin_cells = [&](const LsmStatement& st, const double* row) {
        if (margins_cell != nullptr) {
            const std::string& text = st.obs_margins ? st.margins_name : std::string("Balanced");
            put_text(margins_cell, margins_width, text.data(), int32_t(text.size()));
        }
        if (bylevel_cell != nullptr) put_text(bylevel_cell, 8, st.bylevel ? "Yes" : "No", st.bylevel ? 3 : 2);
        for (size_t c = 0; any_at && c < at_cells.size(); ++c) {
            if (st.at) {
                at_cells[c] = st.covariates[c];
            } else if (st.bylevel) {
                const int32_t col = covariate_column(md, c);
                at_cells[c] = row != nullptr && col >= 0 && col < p ? row[col] : missing();
            } else {
                at_cells[c] = c < mean_covariates.size() ? mean_covariates[c] : missing();
            }
        }
    };

    // Buffers of both tables.
    char* effect_cell = text_buffer(ctx, effect_width);
    // The Adjustment column: room for the longest method text a statement
    // can show (the step-down texts are the long ones).
    int32_t adjustment_width = 12;
    if (any_stepdown)
        for (int32_t m = 1101; m <= 1158; ++m)
            adjustment_width = std::max(adjustment_width, int32_t(message_text(m).size()));
    char* adjustment = text_buffer(ctx, adjustment_width);
    char tails[6] = {};
    LevelColumns lv;
    const int32_t classes = int32_t(md.class_vars.size());
    lv.cells.assign(size_t(classes), nullptr);
    lv.second.assign(size_t(classes), nullptr);
    lv.widths.assign(size_t(classes), 0);
    std::vector<bool> used_var(size_t(classes), false);
    for (const Item& it : items)
        for (int32_t c : md.effects[size_t(it.effect)].class_vars)
            if (c >= 0 && c < classes) used_var[size_t(c)] = true;
    // ANOM differences show "Avg" in the second level's cells.
    const bool any_anom = std::any_of(stmts.begin(), stmts.end(),
                                      [](const LsmStatement& s) { return s.diff && s.diff_kind == 2; });
    for (int32_t c = 0; c < classes; ++c) {
        if (!used_var[size_t(c)]) continue;
        lv.widths[size_t(c)] = std::max(a->width_fixed[c], any_anom ? 3 : 1);
        lv.cells[size_t(c)] = text_buffer(ctx, lv.widths[size_t(c)]);
        lv.second[size_t(c)] = text_buffer(ctx, lv.widths[size_t(c)]);
    }
    double est = 0, se = 0, df = 0, t = 0, prob = 0, alpha = 0, lower = 0, upper = 0;
    double mu = 0, mu_se = 0, mu_lower = 0, mu_upper = 0, adjp = 0, adj_lower = 0, adj_upper = 0;
    double odds = 0, odds_lower = 0, odds_upper = 0;
    std::vector<double> cov_cells(static_cast<size_t>(cov_columns)), corr_cells(static_cast<size_t>(corr_columns));
    // A spline in the model may leave LS-means without AT values not
    // estimable: said once.
    const bool spline_model = std::any_of(md.constructs.begin(), md.constructs.end(),
                                          [](const fx::ConstructedVar& c) { return c.kind == fx::kKindSpline; });
    bool noted_spline = false;
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    const bool constructed_effects = models_have_constructed_effects(ctx);
    OddsCells odds_cells;
    OutputTableContext* out = ctx->output;

    // The level columns of the CLASS variables the tables of the step use;
    // with `printed`, only those variables' are printed (an effect's own).
    auto level_columns = [&](const std::vector<char*>& cells, const char* prefix,
                             const std::vector<int32_t>* printed = nullptr) {
        for (int32_t c = 0; c < classes; ++c) {
            if (cells[size_t(c)] == nullptr) continue;
            const std::string name = prefix + md.class_vars[size_t(c)].name;
            const bool shown =
                printed == nullptr || std::find(printed->begin(), printed->end(), c) != printed->end();
            tbl_add_text_column_titled_shown(out, lv.widths[size_t(c)], cells[size_t(c)], name.data(),
                                             int32_t(name.size()), name.c_str(), shown);
        }
    };

    // The LS-means rows of an item. OBSMARGINS= another data set: its
    // margins for the item's effect; an effect whose margins cannot be read
    // (the margins pass says why) has no LS-means.
    auto item_rows = [&](const Item& it, EffectRows* er) {
        const LsmStatement& st = stmts[it.statement];
        std::vector<double> other_margins;
        const std::vector<double>* margins = st.margins;
        if (st.margins_data != nullptr) {
            HostVarDescriptor *response = nullptr, *weight = nullptr, *freq = nullptr;
            if (ctx->response_var > 0) hostGetVariableDescriptor(ctx->input, ctx->response_var, &response);
            if (ctx->weight_var > 0) hostGetVariableDescriptor(ctx->input, ctx->weight_var, &weight);
            if (ctx->freq_var > 0) hostGetVariableDescriptor(ctx->input, ctx->freq_var, &freq);
            if (!fx::data_set_margins(md, it.effect, ctx->input, st.margins_data, response, fx::host_message_sink(),
                                      &other_margins, weight, freq))
                return false;
            margins = &other_margins;
        }
        return effect_rows(ctx, v, st, it.effect, factors, weights, margins, er);
    };

    // The LS-means of E grouped by the levels of a slicing effect S whose
    // CLASS variables E holds: per slice (in level order) E's LS-means
    // there, in level order. False when E does not contain S.
    struct SliceGroups {
        std::vector<int32_t> positions;               // S's variables among E's
        std::vector<std::vector<int32_t>> members;    // per slice: E's rows
    };
    auto slice_groups = [&](const fx::EffectEntry& e, const fx::EffectEntry& se, int32_t n, SliceGroups* g) {
        g->positions.clear();
        g->members.clear();
        for (int32_t var : se.class_vars) {
            const auto at = std::find(e.class_vars.begin(), e.class_vars.end(), var);
            if (at == e.class_vars.end()) return false;
            g->positions.push_back(int32_t(at - e.class_vars.begin()));
        }
        const int32_t nc = e.class_count();
        if (int64_t(e.level_table.size()) < int64_t(n) * nc) return false;
        std::vector<std::vector<int32_t>> keys;
        std::vector<int32_t> key_of(static_cast<size_t>(n), -1);
        for (int32_t i = 0; i < n; ++i) {
            std::vector<int32_t> key;
            for (int32_t q : g->positions) key.push_back(e.level_table[size_t(i) * size_t(nc) + size_t(q)]);
            auto f = std::find(keys.begin(), keys.end(), key);
            if (f == keys.end()) {
                keys.push_back(key);
                f = keys.end() - 1;
            }
            key_of[size_t(i)] = int32_t(f - keys.begin());
        }
        std::vector<size_t> order(keys.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
        for (size_t o : order) {
            std::vector<int32_t> rows;
            for (int32_t i = 0; i < n; ++i)
                if (key_of[size_t(i)] == int32_t(o)) rows.push_back(i);
            g->members.push_back(std::move(rows));
        }
        return true;
    };
    // An effect of the statement the slice tables can use: a classification
    // effect without constructed variables.
    auto slice_target = [&](const Item& it) { return md.effects[size_t(it.effect)].construct_refs.empty(); };
    // The text of a slice: each of S's variables with its level.
    auto slice_label = [&](const fx::EffectEntry& se) {
        std::string label;
        for (int32_t var : se.class_vars) {
            if (var < 0 || var >= classes || lv.cells[size_t(var)] == nullptr) continue;
            std::string cell(lv.cells[size_t(var)], size_t(lv.widths[size_t(var)]));
            while (!cell.empty() && cell.back() == ' ') cell.pop_back();
            while (!cell.empty() && cell.front() == ' ') cell.erase(cell.begin());
            if (!label.empty()) label += ' ';
            label += md.class_vars[size_t(var)].name + ' ' + cell;
        }
        return label;
    };

    // Simple differences within slices (SLICEDIFF=): for E and a slicing
    // effect S it contains, per slice the differences among E's estimable
    // LS-means there, all pairs or against the slice's control, with the
    // statement's adjustment per slice.
    auto slice_diffs_table = [&](const Item& it, const fx::EffectEntry& se) {
        const LsmStatement& st = stmts[it.statement];
        const fx::EffectEntry& e = md.effects[size_t(it.effect)];
        EffectRows er;
        if (!item_rows(it, &er)) return;
        const int32_t n = er.n;
        SliceGroups groups;
        if (!slice_groups(e, se, n, &groups)) return;
        const std::vector<double>& l = er.l;
        const std::vector<int32_t>& flags = er.flags;
        const double ddf = er.ddf;
        const bool to_control = st.slicediff_type >= 3;
        const int32_t sides = st.slicediff_type == 4 ? -1 : st.slicediff_type == 5 ? 1 : 0;
        // The control combination of E (level 0 unless SLICEDIFFTYPE= names one).
        int32_t control = 0;
        if (to_control && !st.slicediff_control.empty()) {
            if (int32_t(st.slicediff_control.size()) != e.class_count()) {
                hostIssueMessage(kCataloguePeltrax, kMsgControlCount, int32_t(e.name.size()), e.name.data());
                return;
            }
            control = ls::lookup_level_values(int32_t(st.slicediff_control.size()), st.slicediff_control, 0, md, e,
                                              fx::host_message_sink());
            if (control < 0) return;
        }
        const int32_t nc = e.class_count();
        std::vector<uint8_t> in_slice(size_t(nc), 0);
        for (int32_t q : groups.positions) in_slice[size_t(q)] = 1;
        auto matches_control = [&](int32_t i) {
            for (int32_t q = 0; q < nc; ++q)
                if (!in_slice[size_t(q)] && e.level_table[size_t(i) * size_t(nc) + size_t(q)] !=
                                                e.level_table[size_t(control) * size_t(nc) + size_t(q)])
                    return false;
            return true;
        };
        std::vector<double> means, mean_cov;
        rows_estimates(v, l, n, flags, &means, &mean_cov);

        // The slices' labels, for the width of their column.
        std::vector<std::string> labels;
        int32_t label_width = 1;
        for (const std::vector<int32_t>& slice : groups.members) {
            copy_levels(ctx, e, it.effect, slice.front(), lv.cells, lv.widths);
            labels.push_back(slice_label(se));
            label_width = std::max(label_width, int32_t(labels.back().size()));
        }
        char* slice_cell = text_buffer(ctx, label_width);
        std::vector<char> title(256, ' ');
        const int32_t title_length =
            format_message(title.data(), int32_t(title.size()), kMsgSliceDiffsTitle, int32_t(e.name.size()),
                           e.name.data(), int32_t(se.name.size()), se.name.data());
        const bool adjusted = st.adjust_slicediffs;
        const bool limits = st.cl;
        double est = 0, se_ = 0, df = 0, t = 0, prob = 0, alpha = 0, lower = 0, upper = 0;
        double adjp = 0, adj_lower = 0, adj_upper = 0;
        char* adjustment_cell = text_buffer(ctx, adjustment_width);
        std::string method;  // the adjustment's name, for the title's second line
        tbl_new_table(out, nullptr, -kMsgSliceDiffsLabel, "SliceDiffs", 0);
        tbl_set_text_attr(out, "Title", title.data(), title_length);
        tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
        tbl_add_text_column_titled(out, label_width, slice_cell, "Slice", 5, "SimpleEffectLevel");
        std::vector<char*> first(size_t(classes), nullptr), second(size_t(classes), nullptr);
        for (int32_t var : e.class_vars)
            if (var >= 0 && var < classes) {
                first[size_t(var)] = lv.cells[size_t(var)];
                second[size_t(var)] = lv.second[size_t(var)];
            }
        // The slice's own variables stand blank in both levels (the Slice
        // column names them): kept in the data only.
        std::vector<int32_t> printed;
        for (int32_t var : e.class_vars)
            if (std::find(se.class_vars.begin(), se.class_vars.end(), var) == se.class_vars.end())
                printed.push_back(var);
        level_columns(first, "", &printed);
        level_columns(second, "_", &printed);
        margin_columns();
        const DiffCells cells{&est, &se_, &df, &t, &prob, &alpha, &lower, &upper, &adjp, &adj_lower, &adj_upper,
                              adjustment_cell, adjustment_width, any_odds_ratio ? &odds_cells : nullptr,
                              st.odds_ratio};
        add_difference_columns(out, cells, any_slice_sided && any_slice_two_sided ? tails : nullptr, sides != 0,
                               DiffColumns{adjusted, limits, adjusted, limits});
        tbl_set_int_attr(out, "printeffect", 0);
        tbl_end_columns(out);
        tbl_bind_template(out, "Vell.Peltrax.SliceDiffs");
        for (size_t g = 0; g < groups.members.size(); ++g) {
            std::vector<int32_t> sel;  // the slice's estimable LS-means
            for (int32_t i : groups.members[g])
                if (!flags[size_t(i)]) sel.push_back(i);
            const int32_t m = int32_t(sel.size());
            if (m == 0) continue;
            int32_t at = -1;  // the control's position in the selection
            if (to_control) {
                for (int32_t k = 0; k < m && at < 0; ++k)
                    if (matches_control(sel[size_t(k)])) at = k;
                if (at < 0) {
                    hostIssueMessage(kCataloguePeltrax, kMsgSliceNoControl, m, int32_t(e.name.size()), e.name.data());
                    continue;
                }
            }
            std::vector<std::pair<int32_t, int32_t>> pairs;  // positions in the selection
            if (!to_control) {
                for (int32_t a = 0; a + 1 < m; ++a)
                    for (int32_t b = a + 1; b < m; ++b) pairs.push_back({a, b});
            } else {
                for (int32_t k = 0; k < m; ++k)
                    if (k != at) pairs.push_back(st.slicediff_type == 4 ? std::make_pair(at, k) : std::make_pair(k, at));
            }
            // The rows of the slice's differences and their df.
            std::vector<std::vector<double>> pair_rows(pairs.size());
            std::vector<double> pair_df(pairs.size(), ddf);
            for (size_t d = 0; d < pairs.size(); ++d) {
                const int32_t i = sel[size_t(pairs[d].first)], j = sel[size_t(pairs[d].second)];
                std::vector<double>& ld = pair_rows[d];
                ld.assign(size_t(p), 0.0);
                for (int32_t c = 0; c < p; ++c)
                    ld[size_t(c)] = l[size_t(i) * size_t(p) + size_t(c)] - l[size_t(j) * size_t(p) + size_t(c)];
                double own = 0;
                if (!st.df_given && pl_fixed_row_df(ctx, ld.data(), &own)) pair_df[d] = own;
            }
            Adjusted adj;
            if (adjusted && !pairs.empty()) {
                std::vector<double> rows(size_t(m) * size_t(p)), sel_means(static_cast<size_t>(m)),
                    sel_cov(size_t(m) * size_t(m + 1) / 2);
                for (int32_t a = 0; a < m; ++a) {
                    std::copy_n(l.begin() + std::ptrdiff_t(size_t(sel[size_t(a)]) * size_t(p)), p,
                                rows.begin() + std::ptrdiff_t(size_t(a) * size_t(p)));
                    sel_means[size_t(a)] = means[size_t(sel[size_t(a)])];
                    for (int32_t b = 0; b <= a; ++b) {
                        const int32_t i = sel[size_t(a)], j = sel[size_t(b)];
                        sel_cov[size_t(packed_index(a, b))] = mean_cov[size_t(i >= j ? packed_index(i, j) : packed_index(j, i))];
                    }
                }
                const int32_t kind = !to_control                  ? kCompareAllPairs
                                     : st.slicediff_type == 3     ? kCompareControl
                                     : st.slicediff_type == 5     ? kCompareControlUpper
                                                                  : kCompareControlLower;
                StepDown stepdown = st.stepdown;
                stepdown.cl = false;
                std::vector<double> each;
                if (st.row_df) {
                    each = pair_df;
                    for (double& x : each)
                        if (not_a_number(x)) x = ctx->ddfm == 3 ? numeric::ordinary_missing() : ddf;
                }
                adj = run_adjustment(ctx, st.adjust, kind, std::max(at, 0), kSidesBoth, rows, m, p, sel_means, sel_cov,
                                     ddf, st.alpha, int32_t(pairs.size()), st.node, stepdown,
                                     st.row_df ? each.data() : nullptr);
            }
            put_text(adjustment_cell, adjustment_width, adj.name.c_str(), int32_t(adj.name.size()));
            if (adjusted && !pairs.empty()) method = adj.name;
            for (size_t d = 0; d < pairs.size(); ++d) {
                const int32_t i = sel[size_t(pairs[d].first)], j = sel[size_t(pairs[d].second)];
                const std::vector<double>& ld = pair_rows[d];
                put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
                put_text(slice_cell, label_width, labels[g].data(), int32_t(labels[g].size()));
                margin_cells(st, nullptr);
                copy_levels(ctx, e, it.effect, j, lv.second, lv.widths);
                copy_levels(ctx, e, it.effect, i, lv.cells, lv.widths);
                for (int32_t var : se.class_vars)
                    if (var >= 0 && var < classes && lv.cells[size_t(var)] != nullptr) {
                        put_text(lv.cells[size_t(var)], lv.widths[size_t(var)], "", 0);
                        put_text(lv.second[size_t(var)], lv.widths[size_t(var)], "", 0);
                    }
                const double rdf = pair_df[d];
                std::memcpy(tails, sides == 0 ? "Both " : sides < 0 ? "Lower" : "Upper", 5);
                difference_row(v, ld, rdf, st.alpha, limits, sides, estimability(v, ld, 1, st.singular)[0] == 0, adj,
                               d, cells);
                tbl_emit_row(out);
            }
        }
        close_adjusted_table(out, method.empty() ? method : adjusted_title(kMsgAdjustedTitle, method));
        release_block(slice_cell);
        release_block(adjustment_cell);
    };

    // The sliced F tests of one statement, after all its effects: for each
    // SLICE= effect S and each effect E of the statement whose CLASS
    // variables include S's, the LS-means of E within each level of S (in
    // level order) tested equal, l_first - l_j for every later estimable j.
    // A SLICE= or SLICEDIFF= effect that no effect of the statement
    // contains is reported.
    auto slice_tables = [&](size_t statement) {
        const LsmStatement& st = stmts[statement];
        for (int slot : {kLsmSlices, kLsmSliceDiffs})
            for (const fx::EffectTerm* term : node_terms(ctx, st.node, slot)) {
                fx::EffectEntry se;
                fx::init_effect_entry(se, *term);
                bool contained = !se.class_vars.empty();
                if (contained) {
                    contained = false;
                    for (const Item& it : items) {
                        if (it.statement != statement || !slice_target(it)) continue;
                        const fx::EffectEntry& e = md.effects[size_t(it.effect)];
                        contained = contained || std::all_of(se.class_vars.begin(), se.class_vars.end(), [&](int32_t var) {
                                        return std::find(e.class_vars.begin(), e.class_vars.end(), var) !=
                                               e.class_vars.end();
                                    });
                    }
                }
                if (!contained) {
                    hostIssueMessage(kCataloguePeltrax, kMsgSliceNotContained, slot == kLsmSlices ? "SLICE=" : "SLICEDIFF=",
                                     int32_t(se.name.size()), se.name.data());
                    ctx->running_status = std::max(ctx->running_status, 4);
                }
            }
        for (const fx::EffectTerm* term : node_terms(ctx, st.node, kLsmSlices)) {
            fx::EffectEntry se;
            fx::init_effect_entry(se, *term);
            if (se.class_vars.empty()) continue;
            for (const Item& it : items) {
                if (it.statement != statement || !slice_target(it)) continue;
                const fx::EffectEntry& e = md.effects[size_t(it.effect)];
                EffectRows er;
                if (!item_rows(it, &er)) continue;
                const int32_t n = er.n;
                SliceGroups groups;
                if (!slice_groups(e, se, n, &groups)) continue;
                const std::vector<double>& l = er.l;
                const std::vector<int32_t>& flags = er.flags;
                const double ddf = er.ddf;

                std::vector<char> title(256, ' ');
                const int32_t title_length =
                    format_message(title.data(), int32_t(title.size()), kMsgSlicesTitle, int32_t(e.name.size()),
                                   e.name.data(), int32_t(se.name.size()), se.name.data());
                double num_df = 0, den_df = 0, fv = 0, pf = 0;
                tbl_new_table(out, title.data(), title_length, "Slices", 0);
                tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
                std::vector<char*> slice_cells(size_t(classes), nullptr);
                for (int32_t var : se.class_vars)
                    if (var >= 0 && var < classes) slice_cells[size_t(var)] = lv.cells[size_t(var)];
                level_columns(slice_cells, "");
                tbl_add_num_column(out, &num_df, 482, "NumDF");
                tbl_add_num_column(out, &den_df, 483, "DenDF");
                tbl_add_num_column(out, &fv, 485, "FValue");
                tbl_add_num_column(out, &pf, 487, "ProbF");
                tbl_set_int_attr(out, "printeffect", 0);
                tbl_end_columns(out);
                tbl_bind_template(out, "Vell.Peltrax.Slices");
                for (const std::vector<int32_t>& slice : groups.members) {
                    std::vector<int32_t> members;
                    for (int32_t i : slice)
                        if (!flags[size_t(i)]) members.push_back(i);
                    put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
                    copy_levels(ctx, e, it.effect, slice.front(), lv.cells, lv.widths);
                    num_df = den_df = fv = pf = missing();
                    const int32_t k = int32_t(members.size()) - 1;
                    if (k >= 1) {
                        std::vector<double> d(size_t(k) * size_t(p));
                        for (int32_t m = 0; m < k; ++m)
                            for (int32_t c = 0; c < p; ++c)
                                d[size_t(m) * size_t(p) + size_t(c)] =
                                    l[size_t(members[0]) * size_t(p) + size_t(c)] -
                                    l[size_t(members[size_t(m) + 1]) * size_t(p) + size_t(c)];
                        const JointTest j = rows_f_test(ctx, v, st.df_given, d, k, ddf);
                        num_df = j.num_df;
                        den_df = j.den_df;
                        fv = j.f;
                        pf = j.p_f;
                    } else {
                        num_df = 0;
                    }
                    tbl_emit_row(out);
                }
                tbl_close_table(out);
            }
        }
        for (const fx::EffectTerm* term : node_terms(ctx, st.node, kLsmSliceDiffs)) {
            fx::EffectEntry se;
            fx::init_effect_entry(se, *term);
            if (se.class_vars.empty()) continue;
            for (const Item& it : items) {
                if (it.statement != statement || !slice_target(it)) continue;
                slice_diffs_table(it, se);
            }
        }
    };

    for (size_t ii = 0; ii < items.size(); ++ii) {
        const Item& it = items[ii];
        if (ii > 0 && items[ii - 1].statement != it.statement) slice_tables(items[ii - 1].statement);
        const LsmStatement& st = stmts[it.statement];
        const fx::EffectEntry& e = md.effects[size_t(it.effect)];
        EffectRows er;
        if (!item_rows(it, &er)) continue;
        const int32_t n = er.n;
        const std::vector<double>& l = er.l;
        const std::vector<int32_t>& flags = er.flags;
        const double ddf = er.ddf;
        const bool limits = st.cl;
        // Under DDFM=SATTERTHWAITE or KENWARDROGER after a pseudo-likelihood
        // fit each row takes its own df (DF= stands).
        auto row_df = [&](const double* row) {
            double own = 0;
            return !st.df_given && pl_fixed_row_df(ctx, row, &own) ? own : ddf;
        };

        // E: the rows over the design columns, titled with the covariate
        // values when the statement has AT values, or has neither AT nor
        // BYLEVEL while another statement has AT values.
        std::vector<bool> has_missing(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) has_missing[size_t(i)] = row_has_missing(l, i, p);
        const bool missing_coefficients = std::find(has_missing.begin(), has_missing.end(), true) != has_missing.end();
        if (st.coef) {
            std::vector<double> covariates = st.covariates;
            if (!st.at) effect_values_at(ctx, {}, {}, &covariates);
            coef_rows_table(ctx, kMsgLsmCoefTitle, it.effect, l, n, p, covariates,
                            st.at || (!st.bylevel && any_at && !constructed_effects));
        }

        // The LS-means.
        // The columns of every statement of the step, each printed when
        // this statement asks for it.
        tbl_new_table(out, nullptr, 660, "LSMeans", 0);
        tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
        level_columns(lv.cells, "", &e.class_vars);
        margin_columns();
        tbl_add_num_column(out, &est, 237, "Estimate");
        tbl_add_num_column(out, &se, 238, "StdErr");
        tbl_add_num_column(out, &df, 239, "DF");
        tbl_add_num_column(out, &t, 240, "tValue");
        tbl_add_num_column(out, &prob, 241, "Probt");
        if (any_ilink) {
            tbl_add_num_column_shown(out, &mu, 682, "Mu", st.ilink);
            tbl_add_num_column_shown(out, &mu_se, 683, "StdErrMu", st.ilink);
        }
        if (any_odds) tbl_add_num_column_shown(out, &odds, 897, "Odds", st.odds);
        if (any_cl) {
            add_limit_columns(out, &alpha, &lower, &upper, st.cl);
            if (any_ilink) {
                tbl_add_num_column_shown(out, &mu_lower, 684, "LowerMu", st.cl && st.ilink);
                tbl_add_num_column_shown(out, &mu_upper, 685, "UpperMu", st.cl && st.ilink);
            }
            if (any_odds) {
                tbl_add_num_column_shown(out, &odds_lower, 895, "LowerOdds", st.cl && st.odds);
                tbl_add_num_column_shown(out, &odds_upper, 896, "UpperOdds", st.cl && st.odds);
            }
        }
        // Cov1, Cov2, ... and Corr1, Corr2, ...: headed by their messages
        // with the column's number.
        auto matrix_columns = [&](std::vector<double>& cells, int32_t header, const char* name, bool shown) {
            char col_name[24], text[32];
            for (size_t c = 0; c < cells.size(); ++c) {
                std::snprintf(col_name, sizeof col_name, "%s%d", name, int32_t(c) + 1);
                const int32_t length = std::max(format_message(text, int32_t(sizeof text), header, int32_t(c) + 1), 0);
                tbl_add_num_column_attrs2(out, &cells[c], text, length, 0, col_name, name, "prt", shown ? 1 : 0);
            }
        };
        matrix_columns(cov_cells, 680, "Cov", st.cov);
        matrix_columns(corr_cells, 681, "Corr", st.corr);
        tbl_set_int_attr(out, "printeffect", 0);
        if (st.at) tbl_set_int_attr(out, "printatvar", 1);
        tbl_end_columns(out);
        tbl_bind_template(out, "Vell.Peltrax.LSMeans");
        std::vector<double> means, mean_cov;
        rows_estimates(v, l, n, flags, &means, &mean_cov);
        const std::vector<double> lsm_cov =
            st.cov ? lse_row_covariance(v, l, n, has_missing, false, tol) : std::vector<double>();
        const std::vector<double> lsm_corr =
            st.corr ? lse_row_covariance(v, l, n, has_missing, true, tol) : std::vector<double>();
        // The plots' numbers: the LS-means, then their limits.
        std::vector<double> plot_values(size_t(3) * size_t(n), std::nan(""));
        for (int32_t i = 0; i < n; ++i) {
            put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
            copy_levels(ctx, e, it.effect, i, lv.cells, lv.widths);
            margin_cells(st, l.data() + size_t(i) * size_t(p));
            alpha = st.alpha;
            est = se = df = t = prob = lower = upper = mu = mu_se = mu_lower = mu_upper = missing();
            odds = odds_lower = odds_upper = missing();
            lse_cov_row(cov_columns, cov_cells.data(), lsm_cov, st.cov, n, i, flags);
            lse_cov_row(corr_columns, corr_cells.data(), lsm_corr, st.corr, n, i, flags);
            if (flags[size_t(i)] && spline_model && !st.at && !noted_spline) {
                hostIssueMessage(kCataloguePeltrax, kMsgSplineNotEstimable);
                noted_spline = true;
            }
            if (!flags[size_t(i)]) {
                std::vector<double> eo, vo;
                const double rdf = row_df(l.data() + size_t(i) * size_t(p));
                const PelLCombRecord r =
                    row_record(v, l.data() + size_t(i) * size_t(p), 1, rdf, st.alpha, limits, 0, &eo, &vo);
                est = r.estimate;
                se = number_or_missing(r.std_err);
                df = not_a_number(rdf) ? special_missing(kMissingPlusInfinity) : rdf;
                t = number_or_missing(r.stat);
                prob = number_or_missing(r.p_value);
                if (limits) {
                    lower = r.lower;
                    upper = r.upper;
                }
                plot_values[size_t(i)] = r.estimate;
                const auto lim = plot_limits(r.estimate, r.std_err, plot_quantile(st.alpha, rdf));
                plot_values[size_t(n) + 2 * size_t(i)] = lim.first;
                plot_values[size_t(n) + 2 * size_t(i) + 1] = lim.second;
                if (st.plots.mean_ilink) {
                    // The mean plot on the mean scale: the inverse link of
                    // the LS-mean and of its limits.
                    PelLCombRecord linked = r;
                    linked.lower = lim.first;
                    linked.upper = lim.second;
                    const LinkEstimateRow m = mean_scale(ctx, linked, true);
                    plot_values[size_t(i)] = m.mean;
                    plot_values[size_t(n) + 2 * size_t(i)] = m.mean_lower;
                    plot_values[size_t(n) + 2 * size_t(i) + 1] = m.mean_upper;
                }
                if (st.ilink) {
                    const LinkEstimateRow m = mean_scale(ctx, r, limits);
                    mu = m.mean;
                    mu_se = m.mean_std_error;
                    if (limits) {
                        mu_lower = m.mean_lower;
                        mu_upper = m.mean_upper;
                    }
                } else {
                    mu = special_missing(kMissingNotApplicable);
                }
                if (st.odds) {
                    odds = exp_column(est);
                    if (limits) {
                        odds_lower = exp_limit(lower);
                        odds_upper = exp_limit(upper);
                    }
                }
            }
            tbl_emit_row(out);
        }
        tbl_close_table(out);
        if (st.plots.mean) draw_mean_plot(ctx, st, md, e, n, plot_values);

        // F: the LS-means of the effect tested equal (one LS-mean: against
        // 0), the differences of the first estimable one with every other.
        if (st.ftest) {
            std::vector<double> d;
            int32_t k = 0;
            int32_t ref = 0;
            while (ref < n && flags[size_t(ref)]) ++ref;
            if (n == 1 && !flags[0]) {
                d.assign(l.begin(), l.begin() + p);
                k = 1;
            } else if (ref < n) {
                for (int32_t i = 0; i < n; ++i) {
                    if (i == ref || flags[size_t(i)]) continue;
                    std::vector<double> row(static_cast<size_t>(p));
                    for (int32_t c = 0; c < p; ++c)
                        row[size_t(c)] = l[size_t(ref) * size_t(p) + size_t(c)] - l[size_t(i) * size_t(p) + size_t(c)];
                    if (estimability(v, row, 1, st.singular)[0] != 0) continue;
                    d.insert(d.end(), row.begin(), row.end());
                    ++k;
                }
            }
            JointTest j;
            j.num_df = 0;
            j.den_df = j.f = j.chi = j.p_f = j.p_chi = missing();
            if (k > 0) j = rows_f_test(ctx, v, st.df_given, d, k, ddf);
            std::vector<char> title(256, ' ');
            const int32_t title_length = format_message(title.data(), int32_t(title.size()), kMsgFtestTitle,
                                                        int32_t(e.name.size()), e.name.data());
            tbl_new_table(out, title.data(), title_length, "LSMeansFtest", 0);
            tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
            tbl_add_num_column(out, &j.num_df, 482, "NumDF");
            tbl_add_num_column(out, &j.den_df, 483, "DenDF");
            if (st.chisq) tbl_add_num_column(out, &j.chi, 484, "ChiSq");
            tbl_add_num_column(out, &j.f, 485, "FValue");
            if (st.chisq) tbl_add_num_column(out, &j.p_chi, 486, "ProbChiSq");
            tbl_add_num_column(out, &j.p_f, 487, "ProbF");
            tbl_set_int_attr(out, "printeffect", 1);
            tbl_end_columns(out);
            tbl_bind_template(out, "Vell.Peltrax.Slices");
            put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
            tbl_emit_row(out);
            tbl_close_table(out);
        }

        if (missing_coefficients) {
            static const char kWhat[] = "LS-means or linear functions of LS-means";
            hostIssueMessage(kCataloguePeltrax, kMsgMissingCoefficients, int32_t(e.name.size()), e.name.data(), kWhat);
        }

        // Differences.
        if (!st.diff || n < 2) continue;
        int32_t control = 0;
        const bool to_control = st.diff_kind >= 3;
        // DIFF=ANOM: each LS-mean against the (weighted) average of all.
        const bool anom = st.diff_kind == 2;
        std::vector<double> anom_weights, anom_row;
        // ANOMWEIGHT=: the variances of the LS-means under the model-based
        // covariance of the estimates (the default; the one in force when no
        // adjusted covariance stands), or under the one the LS-means use.
        std::vector<double> variances(size_t(n), 0.0);
        if (anom) {
            const std::vector<double>& A = st.anom_weight == 0 && !v.cov_model.empty() ? v.cov_model : v.cov;
            for (int32_t i = 0; i < n; ++i) {
                const double* li = l.data() + size_t(i) * size_t(p);
                double q = 0;
                for (int32_t a = 0; a < p; ++a) {
                    if (li[a] == 0) continue;
                    for (int32_t b = 0; b < p; ++b)
                        if (li[b] != 0) q += li[a] * A[size_t(a >= b ? packed_index(a, b) : packed_index(b, a))] * li[b];
                }
                variances[size_t(i)] = q;
            }
        }
        if (anom && !anom_average(l, n, p, flags, variances, st.anom_weight == 2, tol, &anom_weights, &anom_row)) {
            hostIssueMessage(kCataloguePeltrax, kMsgAnomWeights, e.name.c_str());
            ctx->running_status = std::max(ctx->running_status, 4);
            continue;
        }
        // An average that is not estimable leaves every ANOM difference
        // without a value and the ANOM plot without its centre line.
        if (anom && estimability(v, anom_row, 1, st.singular)[0] != 0)
            hostIssueMessage(kCataloguePeltrax, kMsgAnomAverage, int32_t(e.name.size()), e.name.data());
        if (to_control && !st.control.empty()) {
            control = int32_t(st.control.size()) == e.class_count()
                          ? ls::lookup_level_values(int32_t(st.control.size()), st.control, 0, md, e,
                                                    fx::host_message_sink())
                          : -1;
            if (control < 0) {
                if (int32_t(st.control.size()) != e.class_count())
                    hostIssueMessage(kCataloguePeltrax, kMsgControlCount, int32_t(e.name.size()), e.name.data());
                continue;
            }
        }
        std::vector<std::pair<int32_t, int32_t>> pairs;  // (level, reference); -1 the ANOM average
        if (anom) {
            for (int32_t k = 0; k < n; ++k) pairs.push_back({k, -1});
        } else if (!to_control) {
            for (int32_t i = 0; i + 1 < n; ++i)
                for (int32_t j = i + 1; j < n; ++j) pairs.push_back({i, j});
        } else {
            for (int32_t k = 0; k < n; ++k)
                if (k != control) pairs.push_back({k, control});
        }
        // CONTROLL tests level - control < 0 (upper limits), CONTROLU > 0.
        const int32_t sides = st.diff_kind == 4 ? -1 : st.diff_kind == 5 ? 1 : 0;
        // The coefficient rows of the differences, their estimability and
        // df (each its own under DDFM=SATTERTHWAITE or KENWARDROGER).
        std::vector<std::vector<double>> diff_rows(pairs.size());
        std::vector<uint8_t> diff_estimable(pairs.size(), 0);
        std::vector<double> diff_df(pairs.size(), ddf);
        for (size_t d = 0; d < pairs.size(); ++d) {
            const int32_t i = pairs[d].first, j = pairs[d].second;
            std::vector<double>& ld = diff_rows[d];
            ld.assign(size_t(p), 0.0);
            for (int32_t c = 0; c < p; ++c)
                ld[size_t(c)] = l[size_t(i) * size_t(p) + size_t(c)] -
                                (j < 0 ? anom_row[size_t(c)] : l[size_t(j) * size_t(p) + size_t(c)]);
            diff_estimable[d] = estimability(v, ld, 1, st.singular)[0] == 0;
            if (diff_estimable[d]) diff_df[d] = row_df(ld.data());
        }
        Adjusted adj;
        if (st.adjust != 0) {
            const int32_t kind = anom          ? kCompareMean
                                 : !to_control ? kCompareAllPairs
                                 : st.diff_kind == 3 ? kCompareControl
                                 : st.diff_kind == 5 ? kCompareControlUpper
                                                     : kCompareControlLower;
            // ADJDFE=ROW: the df of each difference (the effect's where a
            // difference has none, unless the fit's df are infinite).
            std::vector<double> each;
            if (st.row_df) {
                each = diff_df;
                for (double& x : each)
                    if (not_a_number(x)) x = ctx->ddfm == 3 ? numeric::ordinary_missing() : ddf;
            }
            adj = run_adjustment(ctx, st.adjust, kind, control, kSidesBoth, l, n, p, means, mean_cov, ddf,
                                 st.alpha, int32_t(pairs.size()), st.node, st.stepdown,
                                 st.row_df ? each.data() : nullptr,
                                 anom ? anom_weights.data() : nullptr);
        }
        put_text(adjustment, adjustment_width, adj.name.c_str(), int32_t(adj.name.size()));
        {
            // Titled by the effect, and with an adjustment by its method in
            // a second line (when the table closes).
            std::vector<char> label(e.name.size() + 64, ' '), title(e.name.size() + 64, ' ');
            const int32_t label_length = format_message(label.data(), int32_t(label.size()), kMsgDiffsLabel,
                                                        int32_t(e.name.size()), e.name.data());
            const int32_t title_length = format_message(title.data(), int32_t(title.size()), kMsgDiffsTitle,
                                                        int32_t(e.name.size()), e.name.data());
            tbl_new_table(out, label.data(), std::max(label_length, 1), "Diffs", 0);
            tbl_set_text_attr(out, "Title", title.data(), std::max(title_length, 0));
        }
        tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
        level_columns(lv.cells, "", &e.class_vars);
        level_columns(lv.second, "_", &e.class_vars);
        margin_columns();
        const bool show_tails = any_control_sided && any_two_sided;
        const DiffCells cells{&est, &se, &df, &t, &prob, &alpha, &lower, &upper, &adjp, &adj_lower, &adj_upper,
                              adjustment, adjustment_width, any_odds_ratio ? &odds_cells : nullptr, st.odds_ratio};
        add_difference_columns(out, cells, show_tails ? tails : nullptr, sides != 0,
                               DiffColumns{any_adjust, any_cl, st.adjust != 0, st.cl});
        tbl_set_int_attr(out, "printeffect", 0);
        if (st.at) tbl_set_int_attr(out, "printatvar", 1);
        tbl_end_columns(out);
        tbl_bind_template(out, "Vell.Peltrax.Diffs");
        // The p-value of each pair for the letters: adjusted when the
        // adjustment applies, missing for a pair that is not estimable.
        std::vector<double> pair_p(pairs.size(), std::nan(""));
        std::vector<double> pair_limits(2 * pairs.size(), std::nan(""));
        for (size_t d = 0; d < pairs.size(); ++d) {
            const int32_t i = pairs[d].first, j = pairs[d].second;
            const std::vector<double>& ld = diff_rows[d];
            put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
            if (j < 0) {
                for (int32_t c = 0; c < classes; ++c)
                    if (lv.second[size_t(c)] != nullptr) put_text(lv.second[size_t(c)], lv.widths[size_t(c)], "Avg", 3);
            } else {
                copy_levels(ctx, e, it.effect, j, lv.second, lv.widths);
            }
            copy_levels(ctx, e, it.effect, i, lv.cells, lv.widths);
            margin_cells(st, nullptr);
            std::memcpy(tails, sides == 0 ? "Both " : sides < 0 ? "Lower" : "Upper", 5);
            const bool estimable = diff_estimable[d] != 0;
            const double rdf = diff_df[d];
            difference_row(v, ld, rdf, st.alpha, limits, sides, estimable, adj, d, cells);
            if (estimable) {
                // The plots' limit pair of the difference (level minus its
                // reference): one-sided for the sided comparisons, the
                // missing lower limit of CONTROLL and the infinite upper one
                // of CONTROLU standing for the side that has none.
                const double q = adj.done && std::isfinite(adj.critical(d))
                                     ? adj.critical(d)
                                     : plot_quantile(sides == 0 ? st.alpha : 2 * st.alpha, rdf);
                const auto lim = plot_limits(est, se, q);
                pair_limits[2 * d] = sides < 0 ? missing() : lim.first;
                pair_limits[2 * d + 1] = sides > 0 ? special_missing(kMissingPlusInfinity) : lim.second;
                pair_p[d] = not_a_number(prob) ? std::nan("") : prob;
                if (st.adjust != 0) pair_p[d] = adj.done && !not_a_number(adj.p[d]) ? adj.p[d] : std::nan("");
            }
            tbl_emit_row(out);
        }
        close_adjusted_table(
            out, st.adjust == 0 ? std::string()
                                : adjusted_title(st.stepdown.type != kStepDownNone && st.cl ? kMsgAdjustedStepdownTitle
                                                                                            : kMsgAdjustedTitle,
                                                 adj.name));
        if ((st.plots.diff && !to_control && !anom) || (st.plots.control && to_control) || (st.plots.anom && anom)) {
            const int32_t kind = anom          ? kCompareMean
                                 : !to_control ? kCompareAllPairs
                                 : st.diff_kind == 3 ? kCompareControl
                                 : st.diff_kind == 5 ? kCompareControlUpper
                                                     : kCompareControlLower;
            draw_comparison_plot(ctx, st, md, e, kind, control, adj, n, plot_values, pair_limits);
        }
        if (st.lines && !to_control && !anom) {
            auto lines_margin_cells = [&](int32_t m) { margin_cells(st, l.data() + size_t(m) * size_t(p)); };
            lines_table(ctx, e, it.effect, means, flags, pair_p, st.alpha, st.adjust != 0 ? adj.name : std::string(),
                        effect_width, lv.cells, lv.widths, level_columns, margin_columns, lines_margin_cells, st.at);
        }
    }
    slice_tables(items.back().statement);
    for (int32_t c = 0; c < classes; ++c) {
        if (lv.cells[size_t(c)] != nullptr) release_block(lv.cells[size_t(c)]);
        if (lv.second[size_t(c)] != nullptr) release_block(lv.second[size_t(c)]);
    }
    release_block(effect_cell);
    release_block(adjustment);
    if (margins_cell != nullptr) release_block(margins_cell);
    if (bylevel_cell != nullptr) release_block(bylevel_cell);
    return 0;
}

}  // namespace ovr::peltrax

// ---- LSMESTIMATE --------------------------------------------------------------

namespace ovr::peltrax {
namespace {

// Slots and flags of LSMESTIMATE.
constexpr int kLseEffect = 0;
constexpr int kLseLabels = 2;
constexpr int kLseSingular = 3;
constexpr int kLseValues = 4;
constexpr int kLseAlpha = 5;
constexpr int kLseRowStarts = 6;
constexpr int kLseAdjust = 7;
constexpr int kLseAtNames = 8;
constexpr int kLseDivisors = 9;
constexpr int kLseAtValues = 10;
constexpr int kLseDf = 11;
constexpr int kLseLabelRows = 12;
constexpr int kLseRowDivisorRows = 13;
constexpr int kLseRowDivisors = 14;
constexpr int kLseJointLabel = 15;
constexpr int kLseItemStarts = 16;
constexpr int kLseItemCoefs = 17;
constexpr int kLseItemValueEnds = 18;
constexpr int kLseJointNsamp = 25;
constexpr int kLseJointAcc = 26;
constexpr int kLseJointEps = 27;
constexpr int kLseBounds = 31;
constexpr int kLseFlagCl = 2;
constexpr int kLseFlagE = 3;
constexpr int kLseFlagCorr = 4;
constexpr int kLseFlagAt = 5;
constexpr int kLseFlagCov = 7;
constexpr int kLseFlagIlink = 8;
constexpr int kLseFlagRowDf = 9;
constexpr int kLseFlagJoint = 11;
constexpr int kLseFlagChisq = 12;
constexpr int kLseFlagBylevel = 13;
constexpr int kLseFlagElsm = 14;
constexpr int kLseFlagExp = 15;
constexpr int kLseFlagLower = 18;
constexpr int kLseFlagUpper = 19;
constexpr int kLseFlagStepdown = 22;

// Messages of LSMESTIMATE.
constexpr int32_t kMsgLseMissingCoefs = 533;
constexpr int32_t kMsgLseEffectCountLabelled = 556;
constexpr int32_t kMsgLseEffectCount = 557;
constexpr int32_t kMsgLseNoEffectLabelled = 558;
constexpr int32_t kMsgLseNoEffect = 559;
constexpr int32_t kMsgLseExtraValuesLabelled = 562;
constexpr int32_t kMsgLseExtraValues = 563;
constexpr int32_t kMsgLseDivisorLabelled = 564;
constexpr int32_t kMsgLseDivisor = 565;
constexpr int32_t kMsgLseStepdownDf = 635;
constexpr int32_t kMsgLseStepdownCl = 636;
constexpr int32_t kMsgLseAtUnusable = 651;
constexpr int32_t kMsgLseAtCounts = 652;
constexpr int32_t kMsgLseConstructed = 786;
constexpr int32_t kMsgLseBoundsIgnored = 814;
constexpr int32_t kMsgLseNotClassEffect = 816;
constexpr int32_t kMsgLseAtNotInModel = 657;
constexpr int32_t kMsgLseCoefTitle = 616;

constexpr double kLargest = 1.7976931348623157e308;

struct LseStatement {
    const abi::StatementNode* node = nullptr;
    int32_t ordinal = 0;
    bool valid = true;
    int32_t effect = -1;
    int32_t rows = 0, levels = 0;
    std::vector<double> k;  // rows x levels, divided
    std::vector<double> divisors;
    std::vector<std::string> labels;
    std::string joint_label;
    bool cl = false, cov = false, corr = false, joint = false, chisq = false, e = false, elsm = false;
    bool bylevel = false;  // the LS-means of the effect average its levels' observed design rows
    bool exp = false, ilink = false, adjusted = false, stepdown = false, row_df = false, at = false;
    int32_t tails = 0;
    int32_t adjust = 0;  // grammar ADJUST= code
    double alpha = 0.05, df = 0, singular = kDefaultSingular;
    bool df_given = false;
    std::vector<std::string> at_names;
    std::vector<double> at_values;
};

// The statement's checks raise the step's status to a warning.
void lse_warn(PelFitContext* ctx) { ctx->running_status = std::max(ctx->running_status, 4); }

void lse_message(const LseStatement& st, int32_t labelled, int32_t plain) {
    if (!st.joint_label.empty())
        hostIssueMessage(kCataloguePeltrax, labelled, int32_t(st.joint_label.size()), st.joint_label.c_str());
    else
        hostIssueMessage(kCataloguePeltrax, plain);
}

// A divisor of about 0 (the statement's tolerance of singularity).
bool zero_divisor(PelFitContext* ctx, double d) {
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    return !not_a_number(d) && !std::isnan(d) && std::fabs(d) < tol;
}

// The statement's options, effect and rows; `valid` cleared after its
// message.
LseStatement read_lsmestimate(PelFitContext* ctx, const abi::StatementNode* n, int32_t ordinal, bool* noted_636) {
    const fx::ModelDesc& md = *ctx->model;
    LseStatement st;
    st.node = n;
    st.ordinal = ordinal;
    const std::vector<double> adjust = slot_list(n, kLseAdjust);
    st.stepdown = abi::node_flag(n, kLseFlagStepdown);
    st.row_df = abi::node_flag(n, kLseFlagRowDf);
    if (!adjust.empty())
        st.adjust = int32_t(adjust.front());
    else if (st.stepdown)
        st.adjust = -2;  // STEPDOWN alone: Bonferroni
    if (st.adjust != 0) {
        if (st.stepdown && ctx->ddfm >= 4 && !st.row_df) {
            hostIssueMessage(kCataloguePeltrax, kMsgLseStepdownDf);
            st.adjust = 0;
            st.stepdown = false;
        } else {
            st.adjusted = true;
        }
    } else {
        st.stepdown = false;
    }
    double x = 0;
    st.cl = abi::node_flag(n, kLseFlagCl);
    const bool alpha_given = slot_value(n, kLseAlpha, &x) && !std::isnan(x);
    if (alpha_given) st.cl = true;
    st.alpha = alpha_given && x > 0 && x < 1 ? x : 0.05;
    st.cov = abi::node_flag(n, kLseFlagCov);
    st.corr = abi::node_flag(n, kLseFlagCorr);
    st.joint = abi::node_flag(n, kLseFlagJoint);
    st.chisq = abi::node_flag(n, kLseFlagChisq);
    st.e = abi::node_flag(n, kLseFlagE);
    st.elsm = abi::node_flag(n, kLseFlagElsm);
    st.exp = abi::node_flag(n, kLseFlagExp);
    st.ilink = abi::node_flag(n, kLseFlagIlink);
    if (slot_value(n, kLseSingular, &x) && x > 0 && x < 1) st.singular = x;
    if (slot_value(n, kLseDf, &x) && !std::isnan(x) && !not_a_number(x)) {
        st.df_given = true;
        st.df = x;
    }
    const std::vector<std::string> jl = ls::options::slot_texts_or_value(n, kLseJointLabel);
    if (!jl.empty()) st.joint_label = jl.front();
    if (st.stepdown && st.cl && !*noted_636) {
        hostIssueMessage(kCataloguePeltrax, kMsgLseStepdownCl);
        *noted_636 = true;
    }
    const bool bylevel = abi::node_flag(n, kLseFlagBylevel);
    st.bylevel = bylevel;
    if (abi::node_flag(n, kLseFlagAt) && !bylevel) {
        st.at_names = ls::options::slot_variable_names(ctx->input, n, kLseAtNames);
        st.at_values = slot_list(n, kLseAtValues);
        if (md.cont_vars.empty()) {
            hostIssueMessage(kCataloguePeltrax, kMsgLseAtUnusable);
            lse_warn(ctx);
        } else if (st.at_names.size() != st.at_values.size()) {
            hostIssueMessage(kCataloguePeltrax, kMsgLseAtCounts, int32_t(st.at_names.size()),
                             int32_t(st.at_values.size()));
            st.valid = false;
            return st;
        } else {
            st.at = !st.at_names.empty();
            // A name outside the model makes the statement invalid; that
            // and a name found without a variable number take AT away.
            for (const std::string& name : st.at_names) {
                int32_t index = 0;
                const int32_t number = ls::find_model_variable(md, name, &index);
                if (number < 0) {
                    hostIssueMessage(kCataloguePeltrax, kMsgLseAtNotInModel, "LSMESTIMATE", int32_t(name.size()),
                                     name.c_str());
                    st.valid = false;
                }
                if (number <= 0) {
                    hostIssueMessage(kCataloguePeltrax, kMsgLseAtUnusable);
                    lse_warn(ctx);
                    st.at = false;
                }
            }
        }
    }
    const bool lower = abi::node_flag(n, kLseFlagLower), upper = abi::node_flag(n, kLseFlagUpper);
    st.tails = lower == upper ? 0 : lower ? -1 : 1;

    // Rows: the coefficients after each row start, labels and divisors.
    const std::vector<double> values = slot_list(n, kLseValues);
    const std::vector<double> starts = slot_list(n, kLseRowStarts);
    st.rows = int32_t(starts.size());
    if (st.rows == 0) {
        st.valid = false;
        return st;
    }
    st.divisors.assign(size_t(st.rows), 1.0);
    const std::vector<double> d = slot_list(n, kLseDivisors);
    if (!d.empty()) {
        auto value = [](double v) { return not_a_number(v) || std::isnan(v) ? 1.0 : v; };
        for (int32_t r = int32_t(d.size()); r < st.rows; ++r) st.divisors[size_t(r)] = value(d.back());
        for (size_t r = 0; r < std::min(d.size(), size_t(st.rows)); ++r) {
            if (zero_divisor(ctx, d[r])) {
                lse_message(st, kMsgLseDivisorLabelled, kMsgLseDivisor);
                st.valid = false;
                break;
            }
            st.divisors[r] = value(d[r]);
        }
    }
    const std::vector<double> rd = slot_list(n, kLseRowDivisors), rd_rows = slot_list(n, kLseRowDivisorRows);
    for (size_t i = 0; i < std::min(rd.size(), rd_rows.size()); ++i) {
        const int32_t r = int32_t(rd_rows[i]) - 1;
        if (r < 0 || r >= st.rows || not_a_number(rd[i]) || std::isnan(rd[i])) continue;
        if (zero_divisor(ctx, rd[i])) {
            lse_message(st, kMsgLseDivisorLabelled, kMsgLseDivisor);
            lse_warn(ctx);
            st.valid = false;
            continue;
        }
        st.divisors[size_t(r)] *= rd[i];
    }

    // The effect: one classification effect of the fixed model.
    const std::vector<const fx::EffectTerm*> terms = node_terms(ctx, n, kLseEffect);
    if (terms.size() != 1) {
        lse_message(st, kMsgLseEffectCountLabelled, kMsgLseEffectCount);
        lse_warn(ctx);
        st.valid = false;
        return st;
    }
    ls::CoefRequest rq;
    rq.model = ctx->model;
    rq.nentries = 1;
    ls::resolve_effect_terms(rq, terms);
    st.effect = rq.effect_index.empty() ? -1 : rq.effect_index[0];
    if (st.effect < 0) {
        lse_message(st, kMsgLseNoEffectLabelled, kMsgLseNoEffect);
        lse_warn(ctx);
        st.valid = false;
        return st;
    }
    const fx::EffectEntry& e = md.effects[size_t(st.effect)];
    if (!e.construct_refs.empty()) {
        if (fx::is_non_classification_effect(md, st.effect)) {
            hostIssueMessage(kCataloguePeltrax, kMsgLseConstructed, int32_t(e.name.size()), e.name.c_str(),
                             "LSMESTIMATE");
            st.valid = false;
            return st;
        }
    } else if (e.class_vars.empty() || !e.cont_vars.empty() || e.combination_count < 1) {
        hostIssueMessage(kCataloguePeltrax, kMsgLseNotClassEffect, int32_t(e.name.size()), e.name.c_str());
        lse_warn(ctx);
        st.valid = false;
        return st;
    }
    const auto m = fx::lsmeans_coef_rows(md, st.effect, effect_factors(ctx), nullptr, fx::host_message_sink());
    if (!m || m->rows <= 0) {
        st.valid = false;
        return st;
    }
    st.levels = m->rows;
    st.k.assign(size_t(st.rows) * size_t(st.levels), 0.0);
    // Bracketed rows: each item's coefficient, and the values in 4 at its end.
    const std::vector<double> item_coefs = slot_list(n, kLseItemCoefs);
    const std::vector<double> item_starts = slot_list(n, kLseItemStarts);
    const std::vector<double> item_ends = slot_list(n, kLseItemValueEnds);
    const int32_t per_item = ls::effect_coef_count(md, e);
    bool warned = false;
    for (int32_t r = 0; r < st.rows; ++r) {
        const size_t from = size_t(std::max(0.0, starts[size_t(r)]));
        const size_t to = size_t(r) + 1 < starts.size() ? size_t(std::max(0.0, starts[size_t(r) + 1])) : values.size();
        const size_t v = to > from ? std::min(to, values.size()) - from : 0;
        double* krow = st.k.data() + size_t(r) * size_t(st.levels);
        const size_t item_from = size_t(r) < item_starts.size() ? size_t(std::max(0.0, item_starts[size_t(r)]))
                                                                 : item_coefs.size();
        const size_t item_to = size_t(r) + 1 < item_starts.size() ? size_t(std::max(0.0, item_starts[size_t(r) + 1]))
                                                                   : item_coefs.size();
        const int32_t items = item_to > item_from ? int32_t(std::min(item_to, item_coefs.size()) - item_from) : 0;
        if (items > 0) {
            // Each item: a coefficient and one level number per CLASS
            // variable of the effect.
            const int64_t need = int64_t(items) * per_item;
            if (int64_t(v) > need) {
                hostIssueMessage(ls::kCatalogueEffects, ls::kMsgExtraValues, int32_t(e.name.size()), e.name.c_str());
            } else if (int64_t(v) < need) {
                hostIssueMessage(ls::kCatalogueEffects, ls::kMsgTooFewBracketValues, int32_t(e.name.size()),
                                 e.name.c_str(), per_item + 1);
                st.valid = false;
                return st;
            }
            std::vector<int32_t> counts(size_t(items), per_item);
            for (int32_t j = 0; j < items && item_from + size_t(j) < item_ends.size(); ++j) {
                const double end = item_ends[item_from + size_t(j)];
                const double begin = j > 0 ? item_ends[item_from + size_t(j) - 1] : double(from);
                counts[size_t(j)] = int32_t(end - begin);
            }
            ls::DesignContext dc(ctx->model);
            if (ls::fill_effect_coefs(dc, e, values.data() + from, int32_t(v), item_coefs.data() + item_from,
                                      counts.data(), items, per_item, st.effect, krow, 0,
                                      fx::host_message_sink()) == 0) {
                st.valid = false;
                return st;
            }
            for (int32_t i = 0; i < st.levels; ++i) krow[i] /= st.divisors[size_t(r)];
            continue;
        }
        if (v > size_t(st.levels) && !warned) {
            lse_message(st, kMsgLseExtraValuesLabelled, kMsgLseExtraValues);
            warned = true;
        }
        for (size_t i = 0; i < std::min(v, size_t(st.levels)); ++i)
            krow[i] = values[from + i] / st.divisors[size_t(r)];
    }

    // Labels: each labelled row its text; "1", "2", ... when none has one.
    const std::vector<std::string> texts = slot_texts(n, kLseLabels);
    const std::vector<double> label_rows = slot_list(n, kLseLabelRows);
    st.labels.assign(size_t(st.rows), std::string());
    if (!texts.empty()) {
        for (size_t i = 0; i < texts.size(); ++i) {
            const int32_t r = i < label_rows.size() ? int32_t(label_rows[i]) : int32_t(i);
            if (r >= 0 && r < st.rows) st.labels[size_t(r)] = texts[i];
        }
    } else {
        const int32_t width = int32_t(std::log10(float(st.rows + 1))) + 1;
        for (int32_t r = 0; r < st.rows; ++r) {
            std::string t = std::to_string(r + 1);
            st.labels[size_t(r)] = std::string(size_t(std::max(0, width - int32_t(t.size()))), ' ') + t;
        }
    }
    return st;
}

// The value of each effect at the statement's covariate settings: with AT,
// each covariate at its AT value (else at its mean) and every effect with
// covariates at the product of their values; otherwise as LSMEANS takes them.
std::vector<double> lse_effect_values(PelFitContext* ctx, const LseStatement& st, std::vector<double>* covariates) {
    return st.at ? effect_values_at(ctx, st.at_names, st.at_values, covariates)
                 : effect_values_at(ctx, {}, {}, covariates);
}

// L = K M over the design columns; a missing coefficient of M meets a
// non-zero K coefficient as a missing L entry.
std::vector<double> lse_rows_over_columns(const LseStatement& st, const fx::CoefRows& m, int32_t p) {
    std::vector<double> l(size_t(st.rows) * size_t(p), 0.0);
    for (int32_t i = 0; i < st.rows; ++i) {
        for (int32_t c = 0; c < p; ++c) {
            double sum = 0;
            for (int32_t lev = 0; lev < st.levels; ++lev) {
                const double kk = st.k[size_t(i) * size_t(st.levels) + size_t(lev)];
                const double mm = m.row(lev)[c];
                if (kk == 0 || mm == 0) continue;
                if (not_a_number(mm) || std::isnan(mm)) {
                    sum = missing();
                    break;
                }
                sum += kk * mm;
            }
            l[size_t(i) * size_t(p) + size_t(c)] = sum;
        }
    }
    return l;
}

// Call-wide column decisions.
struct LseColumns {
    bool tails = false, cl = false, ilink = false, exp = false, adjusted = false, at = false;
    int32_t cov = 0, corr = 0;  // largest row counts among COV and CORR statements
    int32_t label_width = 1, joint_label_width = 1, effect_width = 1;
};

struct LseRow {
    int32_t statement = 0;
    double est = 0, se = 0, df = 0, t = 0, prob = 0, adjp = 0, alpha = 0, lower = 0, upper = 0;
    double adj_lower = 0, adj_upper = 0, mu = 0, mu_se = 0, mu_lower = 0, mu_upper = 0;
    double adj_mu_lower = 0, adj_mu_upper = 0, exp_est = 0, exp_lower = 0, exp_upper = 0;
    double exp_adj_lower = 0, exp_adj_upper = 0;
    std::vector<double> cov, corr, at;
    char tails[6] = {};
};

// The ELSM coefficient table: one row per level, the divided K rows.
void lse_elsm_table(PelFitContext* ctx, const LseStatement& st, int32_t lmatrix, int32_t effect_width) {
    const fx::ModelDesc& md = *ctx->model;
    const fx::EffectEntry& e = md.effects[size_t(st.effect)];
    OutputTableContext* out = ctx->output;
    PelLabelArea* a = label_area(ctx);
    LevelColumns lv;
    const int32_t classes = int32_t(md.class_vars.size());
    lv.cells.assign(size_t(classes), nullptr);
    lv.widths.assign(size_t(classes), 0);
    for (int32_t c : e.class_vars) {
        if (c < 0 || c >= classes) continue;
        lv.widths[size_t(c)] = std::max(a->width_fixed[c], 1);
        lv.cells[size_t(c)] = text_buffer(ctx, lv.widths[size_t(c)]);
    }
    char* effect_cell = text_buffer(ctx, effect_width);
    int32_t lm = lmatrix;
    std::vector<double> row(size_t(st.rows));
    tbl_new_table(out, nullptr, 617, "Coef", 0);
    tbl_add_int_column(out, &lm, 467, "LMatrix");
    tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
    for (int32_t c = 0; c < classes; ++c) {
        if (lv.cells[size_t(c)] == nullptr) continue;
        const std::string& name = md.class_vars[size_t(c)].name;
        tbl_add_text_column_titled(out, lv.widths[size_t(c)], lv.cells[size_t(c)], name.data(), int32_t(name.size()),
                                   name.c_str());
    }
    end_coef_columns(out, row);
    for (int32_t lev = 0; lev < st.levels; ++lev) {
        put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
        copy_levels(ctx, e, st.effect, lev, lv.cells, lv.widths);
        for (int32_t r = 0; r < st.rows; ++r) {
            const double kk = st.k[size_t(r) * size_t(st.levels) + size_t(lev)];
            row[size_t(r)] = std::fabs(kk) < 1e-12 ? 0.0 : kk;
        }
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    for (char* c : lv.cells)
        if (c != nullptr) release_block(c);
    release_block(effect_cell);
}

// The joint test of one statement: F (and chi-square) of its rows, and the
// chi-bar-square test of a one-sided or bounded alternative.
void lse_joint_table(PelFitContext* ctx, const FitView& v, const LseStatement& st, const std::vector<double>& l,
                     const std::vector<int32_t>& flags, double df, const LseColumns& cols, double f_scale = 1) {
    const fx::EffectEntry& e = ctx->model->effects[size_t(st.effect)];
    const std::vector<double> bounds = slot_list(st.node, kLseBounds);
    const bool chibar = ls::options::slot_of(st.node, kLseBounds) != nullptr || st.tails != 0;
    double num_df = missing(), den_df = missing(), chi = missing(), f = missing(), p_chi = missing(),
           p_f = missing(), chibar_sq = missing(), p_chibar = missing();
    const bool estimable = std::none_of(flags.begin(), flags.end(), [](int32_t x) { return x != 0; });
    if (estimable) {
        const JointTest j = joint_test(v, l, st.rows, df, f_scale);
        num_df = st.rows;
        den_df = j.den_df;
        f = j.f;
        chi = j.chi;
        p_f = j.p_f;
        p_chi = j.p_chi;
        if (chibar) {
            std::vector<double> est, cov;
            rows_estimates(v, l, st.rows, flags, &est, &cov);
            std::vector<double> lo(size_t(st.rows), -kLargest), hi(size_t(st.rows), kLargest);
            if (st.tails != 0) {
                if (!bounds.empty()) hostIssueMessage(kCataloguePeltrax, kMsgLseBoundsIgnored);
                for (int32_t i = 0; i < st.rows; ++i) (st.tails < 0 ? hi : lo)[size_t(i)] = 0;
            } else {
                for (size_t i = 0; i < std::min(bounds.size(), size_t(st.rows)); ++i) {
                    const double b = bounds[i];
                    if (not_a_number(b) || std::isnan(b)) continue;
                    lo[i] = b > 0 ? 0 : b;
                    hi[i] = b > 0 ? b : 0;
                }
            }
            ls::ChibarRequest rq;
            rq.estimates = est.data();
            rq.covariance = cov.data();
            rq.lower = lo.data();
            rq.upper = hi.data();
            rq.tolerance = st.singular;
            rq.alpha = st.alpha;
            double x = 0;
            rq.epsilon = slot_value(st.node, kLseJointEps, &x) && x > 0 ? x : 0.001;
            rq.accuracy = slot_value(st.node, kLseJointAcc, &x) && x > 0 ? x : 0.005;
            rq.sample_size = slot_value(st.node, kLseJointNsamp, &x) && x > 0 ? x : 0;
            rq.seed = ctx->seed;
            rq.dimension = st.rows;
            if (ls::simulate_lsmestimate_p(&rq) == 0) {
                chibar_sq = rq.statistic;
                p_chibar = rq.p_value;
            }
            ctx->seed = rq.seed;
        }
    }
    OutputTableContext* out = ctx->output;
    char* effect_cell = text_buffer(ctx, cols.effect_width);
    char* label = text_buffer(ctx, cols.joint_label_width);
    put_text(effect_cell, cols.effect_width, e.name.data(), int32_t(e.name.size()));
    put_text(label, cols.joint_label_width, st.joint_label.c_str(), int32_t(st.joint_label.size()));
    tbl_new_table(out, nullptr, 623, "LSMFTest", 0);
    tbl_set_int_attr(out, "printeffect", st.joint_label.empty() ? 1 : 0);
    tbl_set_int_attr(out, "printlabel", st.joint_label.empty() ? 0 : 1);
    tbl_add_text_column(out, cols.effect_width, effect_cell, 236, "Effect");
    tbl_add_text_column(out, cols.joint_label_width, label, 201, "Label");
    tbl_add_num_column(out, &num_df, 482, "NumDF");
    tbl_add_num_column(out, &den_df, 483, "DenDF");
    if (st.chisq) tbl_add_num_column(out, &chi, 484, "ChiSq");
    tbl_add_num_column(out, &f, 485, "FValue");
    if (st.chisq) tbl_add_num_column(out, &p_chi, 486, "ProbChiSq");
    tbl_add_num_column(out, &p_f, 487, "ProbF");
    if (chibar) {
        tbl_add_num_column(out, &chibar_sq, 1952, "ChibarSq");
        tbl_add_num_column(out, &p_chibar, 1953, "ProbChibarSq");
    }
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.LSMFTest");
    tbl_emit_row(out);
    tbl_close_table(out);
    release_block(effect_cell);
    release_block(label);
}

// The second title line of an adjusted statement's LSMEstimates table: the
// adjustment `method`; none for an unadjusted one.
std::string lse_adjusted_title(const LseStatement& st, const std::string& method) {
    if (!st.adjusted) return {};
    return adjusted_title(st.stepdown && st.cl ? kMsgMultiplicityStepdownTitle : kMsgMultiplicityTitle, method);
}

// The columns of the LSMEstimates table from Statement to the exponentiated
// limits, over the cells of `row`. The rows of a multinomial response have
// no AT covariates, tails or adjusted limits of the mean and exponentiated
// scales; `level`, where given, is their response-level column.
void lse_estimate_columns(OutputTableContext* out, const fx::ModelDesc& md, const LseStatement& st,
                          const LseColumns& cols, LseRow& row, int32_t* ordinal, char* effect_cell, char* label,
                          char* adj_cell, int32_t adj_width, bool multinomial, ResponseLevelColumn* level) {
    tbl_new_table(out, nullptr, 610, "LSMEstimates", 0);
    tbl_add_int_column(out, ordinal, 612, "Statement");
    tbl_add_text_column(out, cols.effect_width, effect_cell, 236, "Effect");
    if (level != nullptr) level->add(out);
    tbl_add_text_column(out, cols.label_width, label, 201, "Label");
    if (!multinomial && cols.at)
        for (size_t c = 0; c < md.cont_vars.size(); ++c)
            tbl_add_num_column_titled(out, &row.at[c], md.cont_vars[c].name.data(),
                                      int32_t(md.cont_vars[c].name.size()), md.cont_vars[c].name.c_str(), "AtVar");
    tbl_add_num_column(out, &row.est, 237, "Estimate");
    tbl_add_num_column(out, &row.se, 238, "StdErr");
    tbl_add_num_column(out, &row.df, 239, "DF");
    tbl_add_num_column(out, &row.t, 240, "tValue");
    if (!multinomial && cols.tails) tbl_add_text_column(out, 5, row.tails, 674, "Tails");
    tbl_add_num_column(out, &row.prob, st.tails < 0 ? 250 : st.tails > 0 ? 251 : 241, "Probt");
    if (st.adjusted) {
        tbl_add_text_column(out, adj_width, adj_cell, 668, "Adjustment");
        tbl_add_num_column(out, &row.adjp, 670, "Adjp");
    }
    if (st.cl) {
        add_limit_columns(out, &row.alpha, &row.lower, &row.upper);
        if (st.adjusted) {
            tbl_add_num_column(out, &row.adj_lower, 671, "AdjLower");
            tbl_add_num_column(out, &row.adj_upper, 672, "AdjUpper");
        }
    }
    if (st.ilink) {
        tbl_add_num_column(out, &row.mu, 682, "Mu");
        tbl_add_num_column(out, &row.mu_se, 683, "StdErrMu");
        if (st.cl) {
            tbl_add_num_column(out, &row.mu_lower, 684, "LowerMu");
            tbl_add_num_column(out, &row.mu_upper, 685, "UpperMu");
            // Another statement's adjustment gives an unadjusted one these
            // columns, not applicable, in its data only.
            if (!multinomial && cols.adjusted) {
                tbl_add_num_column_shown(out, &row.adj_mu_lower, 614, "AdjLowerMu", st.adjusted);
                tbl_add_num_column_shown(out, &row.adj_mu_upper, 615, "AdjUpperMu", st.adjusted);
            }
        }
    }
    if (st.exp) {
        tbl_add_num_column(out, &row.exp_est, 970, "ExpEstimate");
        if (st.cl) {
            tbl_add_num_column(out, &row.exp_lower, 971, "ExpLower");
            tbl_add_num_column(out, &row.exp_upper, 972, "ExpUpper");
            if (!multinomial && st.adjusted) {
                tbl_add_num_column(out, &row.exp_adj_lower, 973, "ExpAdjLower");
                tbl_add_num_column(out, &row.exp_adj_upper, 974, "ExpAdjUpper");
            }
        }
    }
}

// One statement's LSMEstimates table (and its ELSM and joint tables).
void lse_statement_tables(PelFitContext* ctx, const FitView& v, const LseStatement& st, const LseColumns& cols,
                          int32_t* lmatrix) {
    const fx::ModelDesc& md = *ctx->model;
    const fx::EffectEntry& e = md.effects[size_t(st.effect)];
    const int32_t p = v.p;
    std::vector<double> covariates;
    const std::vector<double> factors = lse_effect_values(ctx, st, &covariates);
    const fx::EffectColumnWeights weights = constructed_weights(ctx, &covariates);
    auto m = fx::lsmeans_coef_rows(md, st.effect, factors, nullptr, fx::host_message_sink(), &weights);
    if (!m || m->rows != st.levels || m->columns < p) return;
    // BYLEVEL: each level's row is the average design row of its
    // observations (missing for a level without any).
    std::vector<double> level_rows;
    if (st.bylevel && by_level_rows(ctx, st.effect, m->columns, &level_rows) && level_rows.size() == m->data.size())
        m->data = std::move(level_rows);
    std::vector<double> l = lse_rows_over_columns(st, *m, p);
    const int32_t k = st.rows;
    std::vector<bool> has_missing(static_cast<size_t>(k));
    bool any_missing = false;
    for (int32_t i = 0; i < k; ++i) any_missing = any_missing || (has_missing[size_t(i)] = row_has_missing(l, i, p));
    // Rows with a missing coefficient are not estimable; the others as the
    // fit's column dependencies say.
    std::vector<double> checked = l;
    for (double& x : checked)
        if (not_a_number(x)) x = 0;
    std::vector<int32_t> flags = estimability(v, checked, k, st.singular);
    for (int32_t i = 0; i < k; ++i)
        if (has_missing[size_t(i)]) flags[size_t(i)] = 1;
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    const std::vector<double> cov = st.cov ? lse_row_covariance(v, l, k, has_missing, false, tol) : std::vector<double>();
    const std::vector<double> corr = st.corr ? lse_row_covariance(v, l, k, has_missing, true, tol) : std::vector<double>();
    // The title gives the covariate values of the statement's own AT, or
    // when another statement of the step has AT (and no effect has
    // constructed variables) the default values this one uses, so that the
    // tables of the step read alike.
    if (st.e)
        coef_rows_table(ctx, kMsgLseCoefTitle, st.effect, l, st.rows, p, covariates,
                        st.at || (cols.at && !models_have_constructed_effects(ctx)));
    if (st.elsm) lse_elsm_table(ctx, st, ++*lmatrix, cols.effect_width);

    // Under DDFM=SATTERTHWAITE or KENWARDROGER the effect's df are those of
    // its own test, each row takes its own and the joint test its own (with
    // the Kenward-Roger scale of its F); DF= stands.
    double df = statement_df(v, st.df_given, st.df, st.effect);
    double own = 0;
    if (!st.df_given && pl_effect_own_df(ctx, st.effect, &own)) df = own;
    std::vector<double> row_own(size_t(k), df);
    if (!st.df_given)
        for (int32_t i = 0; i < k; ++i)
            if (!has_missing[size_t(i)] && !flags[size_t(i)] && pl_fixed_row_df(ctx, l.data() + size_t(i) * size_t(p), &own))
                row_own[size_t(i)] = own;
    // The compacted rows (no missing coefficient) and their adjustment.
    std::vector<double> compact;
    std::vector<int32_t> compact_flags;
    int32_t n = 0;
    for (int32_t i = 0; i < k; ++i) {
        if (has_missing[size_t(i)]) continue;
        compact.insert(compact.end(), l.begin() + int64_t(i) * p, l.begin() + int64_t(i + 1) * p);
        compact_flags.push_back(flags[size_t(i)]);
        ++n;
    }
    Adjusted adj;
    if (st.adjusted && n > 0) {
        std::vector<double> est, rc;
        rows_estimates(v, compact, n, compact_flags, &est, &rc);
        const char sides = st.tails == 0 ? kSidesBoth : st.tails < 0 ? kSidesUpperLimit : kSidesLowerLimit;
        // ADJDFE=ROW: each row's own df (the effect's where it has none).
        std::vector<double> row_dfs;
        for (int32_t i = 0; st.row_df && i < k; ++i)
            if (!has_missing[size_t(i)])
                row_dfs.push_back(not_a_number(row_own[size_t(i)]) ? numeric::ordinary_missing() : row_own[size_t(i)]);
        adj = run_adjustment(ctx, st.adjust, kCompareEstimates, 0, sides, compact, n, p, est, rc, df, st.alpha, n,
                             st.node, StepDown{st.stepdown ? kStepDownFree : kStepDownNone}, st.row_df ? row_dfs.data() : nullptr);
    }
    std::string adjustment = st.adjusted ? adj.name : std::string();

    // The table.
    OutputTableContext* out = ctx->output;
    LseRow row;
    int32_t ordinal = st.ordinal;
    char* effect_cell = text_buffer(ctx, cols.effect_width);
    char* label = text_buffer(ctx, cols.label_width);
    const int32_t adj_width = std::max(1, int32_t(adjustment.size()));
    char* adj_cell = text_buffer(ctx, adj_width);
    row.cov.assign(size_t(std::max(cols.cov, 1)), 0.0);
    row.corr.assign(size_t(std::max(cols.corr, 1)), 0.0);
    row.at.assign(md.cont_vars.size(), 0.0);
    lse_estimate_columns(out, md, st, cols, row, &ordinal, effect_cell, label, adj_cell, adj_width, false, nullptr);
    char col_name[24];
    for (int32_t c = 0; c < (st.cov ? cols.cov : 0); ++c) {
        std::snprintf(col_name, sizeof col_name, "Cov%d", c + 1);
        tbl_add_num_column_templated(out, &row.cov[size_t(c)], 680, c + 1, col_name, "Cov");
    }
    for (int32_t c = 0; c < (st.corr ? cols.corr : 0); ++c) {
        std::snprintf(col_name, sizeof col_name, "Corr%d", c + 1);
        tbl_add_num_column_templated(out, &row.corr[size_t(c)], 681, c + 1, col_name, "Corr");
    }
    tbl_set_int_attr(out, "printatvar", st.at ? 1 : 0);
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.LSMEstimates");

    int32_t j = 0;  // index among the rows without a missing coefficient
    for (int32_t i = 0; i < k; ++i) {
        put_text(effect_cell, cols.effect_width, e.name.data(), int32_t(e.name.size()));
        put_text(label, cols.label_width, st.labels[size_t(i)].c_str(), int32_t(st.labels[size_t(i)].size()));
        put_text(adj_cell, adj_width, adjustment.c_str(), int32_t(adjustment.size()));
        std::memcpy(row.tails, st.tails == 0 ? "Both " : st.tails < 0 ? "Lower" : "Upper", 5);
        row.alpha = st.alpha;
        row.est = row.se = row.df = row.t = row.prob = row.lower = row.upper = missing();
        row.mu = row.mu_se = row.mu_lower = row.mu_upper = missing();
        row.adjp = row.adj_lower = row.adj_upper = row.adj_mu_lower = row.adj_mu_upper = missing();
        row.exp_est = row.exp_lower = row.exp_upper = row.exp_adj_lower = row.exp_adj_upper = missing();
        if (!st.adjusted && cols.adjusted) row.adj_mu_lower = row.adj_mu_upper = special_missing(kMissingNotApplicable);
        for (size_t c = 0; c < row.at.size(); ++c) row.at[c] = covariates[c];
        lse_cov_row(int32_t(row.cov.size()), row.cov.data(), cov, st.cov, k, i, flags);
        lse_cov_row(int32_t(row.corr.size()), row.corr.data(), corr, st.corr, k, i, flags);
        if (!flags[size_t(i)]) {
            std::vector<double> eo, vo;
            const double rdf = row_own[size_t(i)];
            const PelLCombRecord r =
                row_record(v, l.data() + size_t(i) * size_t(p), 1, rdf, st.alpha, st.cl, st.tails, &eo, &vo);
            row.est = r.estimate;
            row.se = number_or_missing(r.std_err);
            row.df = not_a_number(rdf) ? special_missing(kMissingPlusInfinity) : rdf;
            row.t = number_or_missing(r.stat);
            row.prob = number_or_missing(r.p_value);
            if (st.cl) {
                row.lower = r.lower;
                row.upper = r.upper;
            }
            if (st.ilink) {
                const LinkEstimateRow mr = mean_scale(ctx, r, st.cl);
                row.mu = mr.mean;
                row.mu_se = mr.mean_std_error;
                if (st.cl) {
                    row.mu_lower = mr.mean_lower;
                    row.mu_upper = mr.mean_upper;
                }
            }
            if (adj.done && !has_missing[size_t(i)]) {
                row.adjp = adj.p[size_t(j)];
                if (st.cl && !not_a_number(row.se) && std::isfinite(adj.critical(size_t(j)))) {
                    const double h = adj.critical(size_t(j)) * row.se;
                    row.adj_lower = st.tails < 0 ? special_missing(kMissingMinusInfinity) : row.est - h;
                    row.adj_upper = st.tails > 0 ? special_missing(kMissingPlusInfinity) : row.est + h;
                    if (st.ilink)
                        std::tie(row.adj_mu_lower, row.adj_mu_upper) =
                            adjusted_mean_limits(ctx, r, row.adj_lower, row.adj_upper, st.tails);
                }
            }
            if (st.exp) {
                row.exp_est = exp_column(row.est);
                if (st.cl) {
                    row.exp_lower = exp_limit(row.lower);
                    row.exp_upper = exp_limit(row.upper);
                    row.exp_adj_lower = exp_limit(row.adj_lower);
                    row.exp_adj_upper = exp_limit(row.adj_upper);
                }
            }
        }
        tbl_emit_row(out);
        if (!has_missing[size_t(i)] && j + 1 < std::max(n, 1)) ++j;
    }
    close_adjusted_table(out, lse_adjusted_title(st, adjustment));
    release_block(effect_cell);
    release_block(label);
    release_block(adj_cell);
    if (any_missing)
        hostIssueMessage(kCataloguePeltrax, kMsgLseMissingCoefs, int32_t(e.name.size()), e.name.c_str(), "LSMESTIMATE");
    if (st.joint) {
        double joint_df = df, scale = 1;
        std::vector<double> phi_a;
        const bool estimable = std::none_of(flags.begin(), flags.end(), [](int32_t x) { return x != 0; });
        if (!st.df_given && estimable && !any_missing &&
            !pl_fixed_rows_satterthwaite(ctx, l.data(), k, &joint_df) &&
            !pl_fixed_rows_kenward_roger(ctx, l.data(), k, &joint_df, &scale, &phi_a)) {
            joint_df = df;
            scale = 1;
        }
        lse_joint_table(ctx, v, st, l, flags, joint_df, cols, scale);
    }
}

// The requests of an LSMESTIMATE statement that a multinomial response
// does not serve: the joint test, COV, CORR, E and ELSM.
bool multinomial_lsmestimate_ignores(const LseStatement& st) {
    return st.joint || st.cov || st.corr || st.e || st.elsm;
}

// LSMESTIMATE on a multinomial response: the statement's rows over the
// LS-means of its effect, formed over the design columns of one response
// function and laid over each (cumulative links: per cut-point, or once when
// no row reaches the intercept, as for differences of LS-means;
// generalized logits: per logit), function by function with the
// response-level column. ILINK: the cumulative probability through the
// link, or the logit's category probability from every logit (softmax)
// with its delta-method error; EXP the exponentiated columns.
void multinomial_lsmestimate(PelFitContext* ctx, const FitView& v, const MultinomialLayout& mn,
                             const LseStatement& st, const LseColumns& cols) {
    const fx::ModelDesc& md = *ctx->model;
    const fx::EffectEntry& e = md.effects[size_t(st.effect)];
    const int32_t p = mn.design_p, w = v.p, k = st.rows;
    std::vector<double> covariates;
    const std::vector<double> factors = lse_effect_values(ctx, st, &covariates);
    const fx::EffectColumnWeights weights = constructed_weights(ctx, &covariates);
    auto m = fx::lsmeans_coef_rows(md, st.effect, factors, nullptr, fx::host_message_sink(), &weights);
    if (!m || m->rows != st.levels || m->columns < p) return;
    std::vector<double> level_rows;
    if (st.bylevel && by_level_rows(ctx, st.effect, m->columns, &level_rows) && level_rows.size() == m->data.size())
        m->data = std::move(level_rows);
    std::vector<double> l = lse_rows_over_columns(st, *m, p);
    // Rows with a missing coefficient are not estimable; the others as the
    // design's column dependencies say.
    std::vector<int32_t> design_flags(static_cast<size_t>(k), 0);
    std::vector<double> checked = l;
    for (double& x : checked)
        if (not_a_number(x) || std::isnan(x)) x = 0;
    design_flags = estimability(mn.design, checked, k, st.singular);
    bool intercept = false;
    for (int32_t i = 0; i < k; ++i) {
        if (row_has_missing(l, i, p)) design_flags[size_t(i)] = 1;
        for (const LayoutPosition& at : mn.positions)
            intercept = intercept || (at.level >= 0 && mn.cumulative && checked[size_t(i) * size_t(p) + size_t(at.column)] != 0);
    }
    const int32_t functions = mn.cumulative && !intercept ? 1 : mn.functions();
    const std::vector<double> rows = function_rows(mn, checked, k);
    std::vector<int32_t> flags;
    for (int32_t f = 0; f < mn.functions(); ++f) flags.insert(flags.end(), design_flags.begin(), design_flags.end());
    double df = statement_df(v, st.df_given, st.df, st.effect);
    // ADJUST= over every row shown.
    const int32_t shown = functions * k;
    Adjusted adj;
    if (st.adjusted) {
        const std::vector<double> shown_rows(rows.begin(), rows.begin() + int64_t(shown) * w);
        const std::vector<int32_t> shown_flags(flags.begin(), flags.begin() + shown);
        std::vector<double> est, rc;
        rows_estimates(v, shown_rows, shown, shown_flags, &est, &rc);
        const char sides = st.tails == 0 ? kSidesBoth : st.tails < 0 ? kSidesUpperLimit : kSidesLowerLimit;
        adj = run_adjustment(ctx, st.adjust, kCompareEstimates, 0, sides, shown_rows, shown, w, est, rc, df,
                             st.alpha, shown, st.node, StepDown{st.stepdown ? kStepDownFree : kStepDownNone});
    }
    const int32_t adj_width = std::max(1, int32_t(adj.name.size()));

    OutputTableContext* out = ctx->output;
    LseRow row;
    int32_t ordinal = st.ordinal;
    char* effect_cell = text_buffer(ctx, cols.effect_width);
    char* label = text_buffer(ctx, cols.label_width);
    char* adj_cell = text_buffer(ctx, adj_width);
    put_text(adj_cell, adj_width, adj.name.data(), int32_t(adj.name.size()));
    ResponseLevelColumn level(ctx);
    const bool with_level = !mn.cumulative || intercept;
    lse_estimate_columns(out, md, st, cols, row, &ordinal, effect_cell, label, adj_cell, adj_width, true,
                         with_level ? &level : nullptr);
    tbl_set_int_attr(out, "printeffect", 0);
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.LSMEstimates");
    put_text(effect_cell, cols.effect_width, e.name.data(), int32_t(e.name.size()));
    for (int32_t r = 0; r < shown; ++r) {
        const int32_t f = r / k, i = r % k;
        if (with_level) level.put(mn.function_level[size_t(f)]);
        const std::string& text = st.labels[size_t(i)];
        put_text(label, cols.label_width, text.data(), int32_t(text.size()));
        row.alpha = st.alpha;
        row.est = row.se = row.df = row.t = row.prob = row.lower = row.upper = missing();
        row.adjp = row.adj_lower = row.adj_upper = missing();
        row.mu = row.mu_se = row.mu_lower = row.mu_upper = row.exp_est = row.exp_lower = row.exp_upper = missing();
        if (!flags[size_t(r)]) {
            std::vector<double> eo, vo;
            const PelLCombRecord rec =
                row_record(v, rows.data() + size_t(r) * size_t(w), 1, df, st.alpha, st.cl, st.tails, &eo, &vo);
            row.est = rec.estimate;
            row.se = number_or_missing(rec.std_err);
            row.df = not_a_number(df) ? special_missing(kMissingPlusInfinity) : df;
            row.t = number_or_missing(rec.stat);
            row.prob = number_or_missing(rec.p_value);
            if (st.cl) {
                row.lower = rec.lower;
                row.upper = rec.upper;
            }
            if (adj.done) {
                row.adjp = adj.p[size_t(r)];
                const double c = adj.critical(size_t(r));
                if (st.cl && !not_a_number(row.se) && std::isfinite(c)) {
                    row.adj_lower = st.tails >= 0 ? row.est - c * row.se : special_missing(kMissingMinusInfinity);
                    row.adj_upper = st.tails <= 0 ? row.est + c * row.se : special_missing(kMissingPlusInfinity);
                }
            }
            if (st.ilink && mn.cumulative) {
                const LinkEstimateRow lm = mean_scale(ctx, rec, st.cl);
                row.mu = lm.mean;
                row.mu_se = lm.mean_std_error;
                row.mu_lower = st.cl ? lm.mean_lower : missing();
                row.mu_upper = st.cl ? lm.mean_upper : missing();
            } else if (st.ilink) {
                const CategoryMean cm = category_row_mean(v, rows, flags, mn.functions(), k, i, f, st.cl, st.alpha, df);
                row.mu = cm.mu;
                row.mu_se = cm.std_err;
                row.mu_lower = cm.lower;
                row.mu_upper = cm.upper;
            }
            if (st.exp) {
                row.exp_est = exp_column(row.est);
                row.exp_lower = st.tails < 0 ? 0.0 : exp_column(row.lower);
                row.exp_upper = st.tails > 0 ? special_missing(kMissingPlusInfinity) : exp_column(row.upper);
            }
        }
        tbl_emit_row(out);
    }
    close_adjusted_table(out, lse_adjusted_title(st, adj.name));
    release_block(effect_cell);
    release_block(label);
    release_block(adj_cell);
}

}  // namespace

int32_t lsmestimate_statements(PelFitContext* ctx) {
    FitView v;
    MultinomialLayout mn;
    if (ctx->counts == nullptr || ctx->counts->lsmestimate == 0) return 0;
    if (ctx->dist == kDistMultinomial ? !multinomial_view(ctx, &v, &mn) : !make_fit_view(ctx, &v)) {
        if (ctx->dist == kDistMultinomial) multinomial_skips(ctx, {"LSMESTIMATE"});
        return 0;
    }
    std::vector<LseStatement> stmts;
    int32_t ordinal = 0;
    bool noted_636 = false;
    for (const abi::StatementNode* n = ctx->counts->first_node; n != nullptr; n = n->next) {
        if (std::strncmp(n->keyword, "LSMEST", 6) != 0) continue;
        stmts.push_back(read_lsmestimate(ctx, n, ++ordinal, &noted_636));
    }
    LseColumns cols;
    PelLabelArea* a = label_area(ctx);
    if (a->effect_width_all == 0) label_column_widths(ctx);
    bool any_valid = false;
    for (const LseStatement& st : stmts) {
        if (!st.valid) continue;
        any_valid = true;
        cols.tails = cols.tails || abi::node_flag(st.node, kLseFlagLower) || abi::node_flag(st.node, kLseFlagUpper);
        cols.cl = cols.cl || st.cl;
        cols.ilink = cols.ilink || st.ilink;
        cols.exp = cols.exp || st.exp;
        cols.adjusted = cols.adjusted || st.adjusted;
        cols.at = cols.at || st.at;
        if (st.cov) cols.cov = std::max(cols.cov, st.rows);
        if (st.corr) cols.corr = std::max(cols.corr, st.rows);
        for (const std::string& l : st.labels) cols.label_width = std::max(cols.label_width, int32_t(l.size()));
        cols.joint_label_width = std::max(cols.joint_label_width, int32_t(st.joint_label.size()));
        cols.effect_width =
            std::max(cols.effect_width, int32_t(ctx->model->effects[size_t(st.effect)].name.size()));
    }
    if (!any_valid) return 0;
    if (mn.on) {
        if (std::any_of(stmts.begin(), stmts.end(),
                        [](const LseStatement& st) { return st.valid && multinomial_lsmestimate_ignores(st); })) {
            hostIssueMessage(kCataloguePeltrax, kMsgMultinomialLsmestimate);
            lse_warn(ctx);
        }
        for (const LseStatement& st : stmts)
            if (st.valid) multinomial_lsmestimate(ctx, v, mn, st, cols);
        return 0;
    }
    // The Coef tables number on from those of the tests of fixed effects.
    for (const LseStatement& st : stmts)
        if (st.valid) lse_statement_tables(ctx, v, st, cols, &ctx->lmatrix_number);
    return 0;
}

namespace {

// The Satterthwaite-type df of the F test of k rows over the fixed effects
// of a pseudo-likelihood fit with random effects, whatever the df method.
bool fixed_rows_own_df(PelFitContext* ctx, const double* l, int32_t k, double* df) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || k <= 0 || ctx->method_code != 1 || ctx->re_count <= 0 || ctx->re_solution == nullptr)
        return false;
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < ctx->fixed_column_count; ++j)
        if (s->pivots == nullptr || s->pivots[j] == '1') kept.push_back(j);
    SubjectPredictionTerms pt;
    if (!cached_prediction_terms(ctx, kept, &pt) || pt.p != int32_t(kept.size()) || pt.r != ctx->re_count)
        return false;
    const std::vector<double> lr(size_t(k) * size_t(pt.subjects) * size_t(pt.r), 0.0);
    RandomRowsDf out;
    if (!rows_satterthwaite(ctx, pt, kept, l, lr.data(), k, &out)) return false;
    *df = out.joint_df;
    return true;
}

}  // namespace

bool pl_fixed_rows_satterthwaite(PelFitContext* ctx, const double* l, int32_t k, double* df) {
    if (ctx->ddfm != kDdfmSatterthwaite) return false;
    if (fixed_rows_own_df(ctx, l, k, df)) return true;
    KrRowsDf own;
    if (!general_rows_satterthwaite(ctx, l, k, &own)) return false;
    *df = own.joint_df;
    return true;
}

bool pl_fixed_rows_kenward_roger(PelFitContext* ctx, const double* l, int32_t k, double* df, double* f_scale,
                                 std::vector<double>* phi_a) {
    if (k <= 0 || !kenward_roger_applies(ctx)) return false;
    FitView v;
    if (!make_fit_view(ctx, &v)) return false;
    LCombStatement st;
    st.rows = k;
    st.l.assign(l, l + size_t(k) * size_t(v.p));
    PlKrTerms kr;
    if (!kenward_roger_view(ctx, v, &st, phi_a, &kr)) return false;
    *df = st.joint_df;
    *f_scale = st.f_scale;
    return true;
}

bool pl_kenward_roger_solution(PelFitContext* ctx) {
    PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->covb == nullptr || s->covb_model != nullptr || !s->compressed ||
        !kenward_roger_applies(ctx) || ctx->model == nullptr || ctx->fixed_count != ctx->model->column_count)
        return false;
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < ctx->fixed_count; ++j)
        if (s->pivots == nullptr || s->pivots[j] == '1') kept.push_back(j);
    const int32_t kp = int32_t(kept.size());
    const int64_t cells = int64_t(kp) * (kp + 1) / 2;
    PlKrTerms kr;
    if (kp != s->rank || !kenward_roger_terms(ctx, kept, &kr)) return false;
    double* adjusted = group_new<double>(ctx, double(std::max<int64_t>(cells, 1)));
    std::copy(kr.terms.adjusted.begin(), kr.terms.adjusted.end(), adjusted);
    s->covb_model = s->covb;
    s->covb = adjusted;
    s->adjusted = 1;
    return true;
}

bool pl_fixed_row_df(PelFitContext* ctx, const double* l, double* df) {
    // One row: the Kenward-Roger df of a single row is its Satterthwaite-type
    // df from the unadjusted covariance.
    if ((ctx->ddfm == kDdfmSatterthwaite || ctx->ddfm >= kDdfmKenwardRoger) && fixed_rows_own_df(ctx, l, 1, df))
        return true;
    if (ctx->ddfm == kDdfmSatterthwaite) return pl_fixed_rows_satterthwaite(ctx, l, 1, df);
    // Structures the subjects' terms of G do not serve (R-side parameters,
    // G not linear in its parameters): the derivatives of Phi from V.
    double f_scale = 0;
    std::vector<double> phi_a;
    return kenward_roger_applies(ctx) && pl_fixed_rows_kenward_roger(ctx, l, 1, df, &f_scale, &phi_a);
}

bool rows_estimable(PelFitContext* ctx, const std::vector<double>& l, int32_t rows, std::vector<int32_t>* flags) {
    FitView v;
    const bool made = ctx->dist == kDistMultinomial ? design_dependencies(ctx, &v) : make_fit_view(ctx, &v);
    if (!made || l.size() != size_t(rows) * size_t(v.p)) return false;
    *flags = estimability(v, l, rows, 1e-4);
    return true;
}

}  // namespace ovr::peltrax
