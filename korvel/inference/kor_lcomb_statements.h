// The CONTRAST, ESTIMATE and LSMEANS statements of a KORVEL step as plain
// requests: what the inference reads after a fit, in statement order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/effects/effect_term.h"
#include "common/host/abi/records_parser.h"

struct KorFitContext;
struct HostDataSet;

// One effect of a coefficient row with the values that follow it.
struct KorLCombTerm {
    const ovr::effects::EffectTerm* term = nullptr;
    int32_t row = 0;  // row of the statement it belongs to
    std::vector<double> values;
};

// One CONTRAST or ESTIMATE statement.
struct KorLCombStatement {
    const ovr::abi::StatementNode* node = nullptr;
    bool contrast = false;  // CONTRAST (F test) or ESTIMATE (t test)
    std::string label;
    int32_t rows = 1;
    std::vector<KorLCombTerm> fixed;
    std::vector<KorLCombTerm> random;
    bool random_part = false;  // a vertical bar was given
    bool show_coefficients = false;  // E
    bool chisq = false;              // CONTRAST: CHISQ
    bool cl = false;                 // ESTIMATE: CL
    bool lower = false, upper = false;
    bool singular_given = false, df_given = false, alpha_given = false;
    double singular = 1e-4, df = 0, alpha = 0.05;
    std::vector<double> divisor;
    std::vector<double> subject;
    std::vector<double> group;
};

// One LSMEANS statement, or a SLICE statement read as one (its effect,
// sliced by SLICEBY=): its effects, and the options the inference reads.
struct KorLsmeansStatement {
    const ovr::abi::StatementNode* node = nullptr;
    std::vector<const ovr::effects::EffectTerm*> effects;
    std::vector<const ovr::effects::EffectTerm*> slices;
    // SLICE / DIFF: the simple differences within each level of these.
    std::vector<const ovr::effects::EffectTerm*> slice_diffs;
    // The LS-means themselves go to LSMeans (SLICE: only with MEANS or E).
    bool show_means = true;
    bool cl = false, show_coefficients = false, corr = false, cov = false;
    bool diff = false;
    int32_t diff_kind = 1;      // 1 all pairs, 2 ANOM, 3 control, 4 CONTROLU, 5 CONTROLL
    std::vector<std::string> control_levels;
    int32_t adjust = 0;         // 0 none, 1 Tukey, 2 Bonferroni, 3 Scheffe, 4 Sidak, 5 simulate,
                                // 6 Dunnett, 7 SMM, 8 Nelson, 9 T
    bool alpha_given = false, df_given = false, singular_given = false;
    double alpha = 0.05, df = 0, singular = 1e-4;
    // ALT=: the alternative of the t tests of the LS-means and of their
    // differences with a control (DIFF=CONTROL); -1 below (a negative
    // ALT=), 0 either side, 1 above (a positive ALT=).
    int32_t sidedness = 0;
    bool at_given = false;
    std::vector<std::string> at_names;  // AT variables, as written
    std::vector<double> at_values;
    bool obs_margins = false;  // OM or BYLEVEL
    bool by_level = false;
    bool margins_data = false;  // OM= names a data set of its own
    HostDataSet* margins_set = nullptr;  // that data set
    // PLOTS=: the LS-means plots and their options.
    bool plot_mean = false, plot_diff = false, plot_control = false, plot_anom = false;
    bool plot_center = false, plot_no_lines = false, plot_cl = false, plot_band = false, plot_join = false;
    int32_t plot_order = 0;  // 1 ascending, 2 descending
};

// Reads every CONTRAST and ESTIMATE statement of the step. Returns the
// number read.
int32_t kor_read_lcomb_statements(KorFitContext* ctx, std::vector<KorLCombStatement>* out);
// One LSMESTIMATE statement: its effect, and the rows of coefficients over
// the effect's LS-means (divided by their divisors), with their labels.
struct KorLsmestimateStatement {
    const ovr::abi::StatementNode* node = nullptr;
    const ovr::effects::EffectTerm* effect = nullptr;
    int32_t rows = 0;
    std::vector<std::vector<double>> coefficients;  // per row, as given
    std::vector<double> divisors;                   // per row
    std::vector<std::string> labels;                // per row
    bool cl = false, show_coefficients = false, lower = false, upper = false;
    bool alpha_given = false, df_given = false, singular_given = false;
    double alpha = 0.05, df = 0, singular = 1e-4;
    int32_t adjust = 0;  // as in KorLsmeansStatement
};

// Reads every LSMEANS and SLICE statement of the step, in order.
int32_t kor_read_lsmeans_statements(KorFitContext* ctx, std::vector<KorLsmeansStatement>* out);
// Reads every LSMESTIMATE statement of the step.
int32_t kor_read_lsmestimate_statements(KorFitContext* ctx, std::vector<KorLsmestimateStatement>* out);
// Whether the step has CONTRAST or ESTIMATE (LSMEANS or SLICE; LSMESTIMATE)
// statements.
bool kor_has_lcomb_statements(const ovr::abi::StatementNode* first);
bool kor_has_lsmeans_statements(const ovr::abi::StatementNode* first);
bool kor_has_lsmestimate_statements(const ovr::abi::StatementNode* first);
