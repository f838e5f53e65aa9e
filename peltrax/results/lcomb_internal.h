// What the tables of linear combinations share: the slots and flags of the
// CONTRAST, ESTIMATE, LSMEANS and LSMESTIMATE statements, the messages of
// their tables, the fit as they see it, the records of their statements,
// and the routines one family of tables takes from another.
#pragma once

#include <algorithm>
#include <iterator>
#include <array>
#include <bit>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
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
namespace lcomb {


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
constexpr int kSlotRowDivisor = 14;
constexpr int kSlotRowDivisorRow = 15;
constexpr int kSlotEstimateAdjust = 33;
constexpr int kSlotContrastSingular = 10;
constexpr int kSlotEstimateSingular = 26;
constexpr int kSlotEstimateNsamp = 25;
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
// STEPDOWN(TYPE=LOGICAL(n L)) and LSMESTIMATE's STEPDOWN(ORDER=ROWS).
constexpr int kFlagStepdownLetterL = 84;
constexpr int kFlagStepdownOrderRows = 85;
constexpr int kLsmFlagFtest = 40;
constexpr int kLsmFlagChisq = 41;
// The SLICE statement's own words: MEANS, NOF and STEPDOWN(TYPE=LOGICAL).
constexpr int kSliceFlagMeans = 12;
constexpr int kSliceFlagNoF = 13;
constexpr int kSliceFlagStepdownLogical = 19;
constexpr int kSliceFlagPlots = 25;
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
constexpr int32_t kMsgOptionWithoutEffect = 1920;
constexpr int32_t kMsgSliceAsksNothing = 1947;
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

inline double missing() { return special_missing(kMissingOrdinary); }

using ls::options::slot_list;
using ls::options::slot_of;
using ls::options::slot_texts;
using ls::options::slot_value;

inline bool is_keyword(const abi::StatementNode* n, const char* word) { return std::strcmp(n->keyword, word) == 0; }

// Slots, flags and messages of LSMESTIMATE.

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
constexpr int kLseFlagObsMargins = 16;
constexpr int kLseFlagLower = 18;
constexpr int kLseFlagUpper = 19;
constexpr int kLseFlagStepdown = 22;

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
constexpr int32_t kMsgLseNoDeviates = 817;
constexpr int32_t kMsgLseNotClassEffect = 816;
constexpr int32_t kMsgLseAtNotInModel = 657;
constexpr int32_t kMsgLseCoefTitle = 616;

constexpr double kLargest = 1.7976931348623157e308;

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

// STEPDOWN: the step-down type (free or logical subsets), the n of
// TYPE=LOGICAL(n), MAXTIME= and REPORT; `cl` picks the method message that
// says which limits accompany the step-down p-values.
struct StepDown {
    int32_t type = kStepDownNone;
    int32_t logical_count = -1;
    int32_t max_time = 60;
    bool report = false;
    bool cl = false;
    bool count_steps = false;  // LOGICAL(n L): n counts the steps searched
    bool order_rows = false;   // ORDER=ROWS: the rows' own order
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

// The joint F test of k rows (the square of the t of one row) with its
// chi-square form; every value missing when it cannot be formed.
struct JointTest {
    double num_df = 0, den_df = 0, f = 0, chi = 0, p_f = 0, p_chi = 0;
};

struct LsmStatement {
    const abi::StatementNode* node = nullptr;
    std::vector<const fx::EffectTerm*> effects;
    // The effects whose levels slice the LS-means: tested within each slice
    // (SLICE=) and compared within each slice (SLICEDIFF=). A SLICE
    // statement takes both from its SLICEBY=, and prints the LS-means
    // themselves only when MEANS (or COV, CORR, ILINK) asks for them.
    std::vector<const fx::EffectTerm*> slices, slicediffs;
    bool show_means = true;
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

struct EffectRows {
    int32_t n = 0;
    std::vector<double> l;  // n x p, row-major
    std::vector<int32_t> flags;
    double ddf = 0;
};

struct LevelColumns {
    std::vector<char*> cells;    // per CLASS variable of the model
    std::vector<char*> second;   // the "_" columns of Diffs
    std::vector<int32_t> widths;
};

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
    bool bylevel = false;      // the LS-means of the effect average its levels' observed design rows
    bool obs_margins = false;  // the LS-means weigh the levels of the other effects by their observed counts
    bool exp = false, ilink = false, adjusted = false, stepdown = false, row_df = false, at = false;
    int32_t tails = 0;
    int32_t adjust = 0;  // grammar ADJUST= code
    double alpha = 0.05, df = 0, singular = kDefaultSingular;
    bool df_given = false;
    std::vector<std::string> at_names;
    std::vector<double> at_values;
};

// lcomb_fit_view.cpp
std::vector<const fx::EffectTerm*> node_terms(PelFitContext* ctx, const abi::StatementNode* node, int16_t slot);
bool multinomial_skips(PelFitContext* ctx, std::initializer_list<const char*> keywords);
bool make_fit_view(PelFitContext* ctx, FitView* v);
bool design_dependencies(PelFitContext* ctx, FitView* v);
bool multinomial_view(PelFitContext* ctx, FitView* v, MultinomialLayout* m);
std::vector<double> function_rows(const MultinomialLayout& m, const std::vector<double>& l, int32_t rows);
double statement_df(const FitView& v, bool given, double df, int32_t last_effect);
void add_limit_columns(OutputTableContext* out, double* alpha, double* lower, double* upper, bool shown = true);
PelLCombRecord row_record(const FitView& v, const double* rows, int32_t k, double df, double alpha, bool limits,
                          int32_t sides, std::vector<double>* est_out, std::vector<double>* var_out);
LinkEstimateRow mean_scale(PelFitContext* ctx, const PelLCombRecord& r, bool limits);
std::pair<double, double> adjusted_mean_limits(PelFitContext* ctx, const PelLCombRecord& r, double lower,
                                               double upper, int32_t sides);
double number_or_missing(double x);

// lcomb_rows.cpp
const FitView& view_of(const FitView& v, const LCombStatement& st);
bool statement_rows(PelFitContext* ctx, const FitView& v, LCombStatement* st);
bool apply_divisors(PelFitContext* ctx, const FitView& v, LCombStatement* st);
bool multinomial_rows(PelFitContext* ctx, const FitView& v, const MultinomialLayout& mn, LCombStatement* st);
bool random_rows(PelFitContext* ctx, LCombStatement* st);
RandomRowsFit subjects_fit(const SubjectPredictionTerms& pt, const std::vector<int32_t>& kept);
std::vector<int32_t> estimability(const FitView& v, const std::vector<double>& l, int32_t rows, double tol);
void rows_estimates(const FitView& v, const std::vector<double>& l, int32_t k, const std::vector<int32_t>& flags,
                    std::vector<double>* est, std::vector<double>* cov);

// lcomb_df.cpp
bool kenward_roger_applies(const PelFitContext* ctx);
bool general_rows_satterthwaite(PelFitContext* ctx, const double* l, int32_t k, KrRowsDf* out);
bool kenward_roger_view(PelFitContext* ctx, const FitView& v, LCombStatement* st, std::vector<double>* kr_phi,
                        PlKrTerms* kr);
bool joint_view(PelFitContext* ctx, const FitView& v, LCombStatement* st, bool quiet = false);

// lcomb_adjust.cpp
int32_t adjustment_message(int32_t method, int32_t kind, int32_t stepdown, bool cl, bool exact);
std::string message_text(int32_t number);
std::string adjusted_title(int32_t heading, const std::string& method);
void close_adjusted_table(OutputTableContext* out, const std::string& second);
StepDown read_stepdown(const abi::StatementNode* n, bool cl);
Adjusted run_adjustment(PelFitContext* ctx, int32_t grammar_code, int32_t kind, int32_t control, char sides,
                        const std::vector<double>& rows, int32_t count, int32_t p, const std::vector<double>& est,
                        const std::vector<double>& cov, double df, double alpha, int32_t expected,
                        const abi::StatementNode* node, const StepDown& stepdown = {},
                        const double* df_each = nullptr, const double* mean_weights = nullptr);

// estimate_contrast_tables.cpp
double exp_column(double x);
double exp_limit(double x);
CategoryMean category_row_mean(const FitView& v, const std::vector<double>& l, const std::vector<int32_t>& flags,
                               int32_t functions, int32_t g, int32_t i, int32_t f, bool limits, double alpha,
                               double df);
JointTest joint_test(const FitView& v, const std::vector<double>& l, int32_t k, double df, double f_scale = 1);

// lsmeans_rows.cpp
bool row_has_missing(const std::vector<double>& l, int32_t i, int32_t p);
std::vector<double> lse_row_covariance(const FitView& v, const std::vector<double>& l, int32_t k,
                                       const std::vector<bool>& has_missing, bool corr, double tol);
void lse_cov_row(int32_t columns, double* out, const std::vector<double>& packed, bool on, int32_t rows, int32_t i,
                 const std::vector<int32_t>& flags);
bool models_have_constructed_effects(const PelFitContext* ctx);
void coef_rows_table(PelFitContext* ctx, int32_t title_text, int32_t effect, const std::vector<double>& l, int32_t k,
                     int32_t p, const std::vector<double>& covariates, bool at_title);
LsmPlotOptions statement_plots(const abi::StatementNode* n);
std::pair<double, double> plot_limits(double est, double se, double q);
double plot_quantile(double alpha, double df);
bool anom_average(const std::vector<double>& l, int32_t n, int32_t p, const std::vector<int32_t>& flags,
                  const std::vector<double>& variances, bool equal, double tol, std::vector<double>* weights,
                  std::vector<double>* row);
JointTest rows_f_test(PelFitContext* ctx, const FitView& v, bool df_given, const std::vector<double>& d, int32_t k,
                      double ddf);
void add_difference_columns(OutputTableContext* out, const DiffCells& c, char* tails, bool sided,
                            const DiffColumns& k);
void difference_statistics(const FitView& v, const std::vector<double>& ld, double rdf, double alpha, bool limits,
                    int32_t sides, bool estimable, const Adjusted& adj, size_t d, const DiffCells& c);
void difference_row(const FitView& v, const std::vector<double>& ld, double rdf, double alpha, bool limits,
                    int32_t sides, bool estimable, const Adjusted& adj, size_t d, const DiffCells& c);

// lsmeans_margins.cpp
bool observed_column_counts(PelFitContext* ctx, std::vector<double>* S);
bool by_level_rows(PelFitContext* ctx, int32_t t, int32_t p, std::vector<double>* rows);
bool effect_rows(PelFitContext* ctx, const FitView& v, const LsmStatement& st, int32_t effect,
                 const std::vector<double>& factors, const fx::EffectColumnWeights& weights,
                 const std::vector<double>* margins, EffectRows* out);
std::vector<double> effect_factors(PelFitContext* ctx);
fx::EffectColumnWeights constructed_weights(PelFitContext* ctx, const std::vector<double>* at);
std::vector<double> effect_values_at(PelFitContext* ctx, const std::vector<std::string>& names,
                                     const std::vector<double>& values, std::vector<double>* covariates);
int32_t covariate_column(const fx::ModelDesc& md, size_t variable);

// lsmeans_plots.cpp
void draw_mean_plot(PelFitContext* ctx, const LsmStatement& st, const fx::ModelDesc& md, const fx::EffectEntry& e,
                    int32_t n, std::vector<double>& values);
void draw_comparison_plot(PelFitContext* ctx, const LsmStatement& st, const fx::ModelDesc& md,
                          const fx::EffectEntry& e, int32_t kind, int32_t control, const Adjusted& adj, int32_t n,
                          const std::vector<double>& values, const std::vector<double>& limits);
void check_plot_requests(PelFitContext* ctx, const abi::StatementNode* n, LsmStatement* st, bool* noted);

// lsmeans_lines.cpp
void copy_levels(PelFitContext* ctx, const fx::EffectEntry& e, int32_t effect, int32_t level,
                 const std::vector<char*>& into, const std::vector<int32_t>& widths);
void lines_table(PelFitContext* ctx, const fx::EffectEntry& e, int32_t effect, const std::vector<double>& means,
                 const std::vector<int32_t>& flags, const std::vector<double>& pair_p, double alpha,
                 const std::string& method_name, int32_t effect_width, const std::vector<char*>& cells,
                 const std::vector<int32_t>& widths,
                 const std::function<void(const std::vector<char*>&, const char*, const std::vector<int32_t>*)>&
                     level_columns,
                 const std::function<void()>& margin_columns, const std::function<void(int32_t)>& margin_cells,
                 bool at);

// lsmeans_read.cpp
// The notes an LSMEANS statement may give once per step.
struct LsmNotes {
    bool stepdown_cl = false, odds_link = false, lines = false, nelson_slices = false;
    bool plots[3] = {false, false, false};
};
LsmStatement read_lsmeans(PelFitContext* ctx, const abi::StatementNode* n, LsmNotes* notes);

// lsmeans_slices.cpp
// An effect of an LSMEANS statement whose LS-means the step shows.
struct LsmItem {
    size_t statement;
    int32_t effect;
};
// What the slice tables share with the step's LSMeans and Diffs tables: the
// statements and their effects, the level columns and cells, and the
// routines that add and fill the columns every table of the step shows.
struct LsmSteps {
    PelFitContext* ctx = nullptr;
    const FitView* v = nullptr;
    const std::vector<LsmStatement>* stmts = nullptr;
    const std::vector<LsmItem>* items = nullptr;
    LevelColumns* lv = nullptr;
    int32_t effect_width = 1, adjustment_width = 12;
    char* effect_cell = nullptr;
    char* tails = nullptr;
    bool any_odds_ratio = false, any_slice_sided = false, any_slice_two_sided = false;
    OddsCells* odds_cells = nullptr;
    std::function<bool(const LsmItem&, EffectRows*)> item_rows;
    std::function<void(const std::vector<char*>&, const char*, const std::vector<int32_t>*)> level_columns;
    std::function<void()> margin_columns;
    std::function<void(const LsmStatement&, const double*)> margin_cells;
};
// The sliced F tests and simple differences of one statement, after all its
// effects; a SLICE= or SLICEDIFF= effect no effect of the statement contains
// is reported.
void lsmeans_slice_tables(const LsmSteps& c, size_t statement);

// lsmeans_multinomial.cpp
void multinomial_lsmeans(PelFitContext* ctx, const FitView& design, const FitView& v, const MultinomialLayout& mn,
                         const std::vector<LsmStatement>& stmts,
                         const std::vector<std::pair<size_t, int32_t>>& items, const std::vector<double>& factors,
                         const fx::EffectColumnWeights& weights);

// lsmestimate_read.cpp
void lse_warn(PelFitContext* ctx);
LseStatement read_lsmestimate(PelFitContext* ctx, const abi::StatementNode* n, int32_t ordinal, bool* noted_636);
std::vector<double> lse_effect_values(PelFitContext* ctx, const LseStatement& st, std::vector<double>* covariates);

}  // namespace lcomb

// The families of tables share these names as one file would.
using namespace lcomb;

}  // namespace ovr::peltrax
