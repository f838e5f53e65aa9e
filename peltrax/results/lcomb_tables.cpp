// CONTRAST, ESTIMATE and LSMEANS statements after a PELTRAX fit: coefficient
// rows over the fixed-effects design columns (common/lsmeans for CONTRAST
// and ESTIMATE entries, the effects library for LS-means rows), their
// estimability under the fit's column dependencies, the statistics of each
// row through the linear-combination record, the mean scale through the
// fit's inverse link, multiplicity adjustments through the host's
// simulation extension, and the tables Estimates, Contrasts, LSMeans and
// Diffs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/effects/effect_host_messages.h"
#include "common/effects/lsmeans_rows.h"
#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/records_parser.h"
#include "common/lsmeans/coef_request.h"
#include "common/lsmeans/level_lookup.h"
#include "common/lsmeans/sim_adjust.h"
#include "common/lsmeans/statement_options.h"
#include "common/numeric/distributions.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/data/link_values.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/table_layer.h"
#include "peltrax/inference/lcomb.h"
#include "peltrax/results/lcomb_tables.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

namespace abi = ovr::abi;
namespace fx = ovr::effects;
namespace ls = ovr::lsmeans;
using numeric::packed_index;

// Slots and flags of CONTRAST and ESTIMATE.
constexpr int kSlotLabels = 0;
constexpr int kSlotFixedEffects = 1;
constexpr int kSlotValues = 3;
constexpr int kSlotValueStarts = 4;
constexpr int kSlotRowValueStarts = 19;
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
// Slots and flags of LSMEANS.
constexpr int kLsmEffects = 0;
constexpr int kLsmSingular = 3;
constexpr int kLsmDf = 4;
constexpr int kLsmAlpha = 5;
constexpr int kLsmAdjust = 8;
constexpr int kLsmDiffKind = 15;
constexpr int kLsmControlLevels = 16;
constexpr int kLsmFlagDiff = 1;
constexpr int kLsmFlagCl = 2;
constexpr int kLsmFlagIlink = 8;

// Catalogue-839 texts of these tables.
constexpr int32_t kMsgNoRows = 501;
constexpr int32_t kMsgRandomPart = 502;
constexpr int32_t kMsgDivisorZero = 566;
constexpr int32_t kMsgDivisorZeroUnlabelled = 567;
constexpr int32_t kMsgControlLevels = 657;
constexpr int32_t kMsgNotLsmTarget = 658;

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

// ---- The fit as the statements see it --------------------------------------

// The solution and covariance over every design column (0 for singular
// columns), and the estimability matrix H = G X'WX of the fit: 1 on the
// diagonal of a pivot column, the coefficients of each dependent column on
// the pivot columns above it.
struct FitView {
    int32_t p = 0;
    std::vector<double> b;    // p
    std::vector<double> cov;  // packed, order p
    std::vector<double> h;    // p x p, row-major
    std::vector<double> effect_df;
    double residual_df = 0;
    bool t_reference = true;  // a finite df method is in force
};

bool make_fit_view(PelFitContext* ctx, FitView* v) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->solution == nullptr || s->covb == nullptr || ctx->model == nullptr) return false;
    const int32_t p = ctx->model->column_count;
    if (p <= 0) return false;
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
        }
    }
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
    const int32_t E = int32_t(ctx->model->effects.size());
    v->effect_df.assign(size_t(E), missing());
    if (s->effect_df != nullptr) std::copy(s->effect_df, s->effect_df + E, v->effect_df.begin());
    v->residual_df = s->residual_df;
    v->t_reference = ctx->ddfm != 3;
    return true;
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

double number_or_missing(double x) { return std::isnan(x) || not_a_number(x) ? shown(x) : x; }

// ---- CONTRAST and ESTIMATE ------------------------------------------------------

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
};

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
    }
    return true;
}

bool random_part_refused(const LCombStatement& st) {
    if (!abi::node_flag(st.node, kFlagRandomPart)) return false;
    // Rows over the random-effects solution need its prediction-error
    // covariance, which the fits of this build do not keep.
    hostIssueMessage(kCataloguePeltrax, kMsgRandomPart, st.contrast ? "CONTRAST" : "ESTIMATE");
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

// The adjusted p-values and critical value of `count` estimates (their
// packed covariance `cov`) compared as `kind` asks.
struct Adjusted {
    bool done = false;
    double crit = 0;
    std::vector<double> p;
    std::string name;
};

Adjusted run_adjustment(PelFitContext* ctx, int32_t grammar_code, int32_t kind, int32_t control, char sides,
                        const std::vector<double>& rows, int32_t count, int32_t p, const std::vector<double>& est,
                        const std::vector<double>& cov, double df, double alpha, int32_t expected) {
    Adjusted a;
    SimRequest rq{};
    rq.nestimates = count;
    rq.kind = kind;
    rq.adjust = sim_adjust_code(grammar_code);
    rq.control_level = control;
    rq.coef_rows = rows.data();
    rq.ncols = p;
    rq.sides = sides;
    rq.stepdown_a = -1;
    rq.stepdown_b = 60;
    rq.df = not_a_number(df) ? numeric::ordinary_missing() : df;
    rq.covariance = cov.data();
    rq.alpha = alpha;
    rq.seed = ctx->seed;
    rq.acc = 0.005;
    rq.eps = 0.01;
    rq.sim_count = 30;
    rq.estimates = est.data();
    rq.scale = 1.0;
    ls::simulate_adjusted_p(rq);
    ctx->seed = rq.seed;
    a.done = rq.adj_p != nullptr && rq.ncompare == expected;
    if (a.done) {
        a.p.assign(rq.adj_p, rq.adj_p + expected);
        a.crit = rq.crit;
    }
    a.name = adjustment_name(grammar_code, kind != kCompareAllPairs && kind != kCompareEstimates, rq.exact != 0);
    return a;
}

struct EstimatesBuffers {
    char* label = nullptr;
    int32_t label_width = 1;
    char* adjustment = nullptr;
    double estimate = 0, std_err = 0, df = 0, t = 0, prob = 0, adjp = 0, mu = 0, mu_se = 0, exp_est = 0;
    double alpha = 0, lower = 0, upper = 0, adj_lower = 0, adj_upper = 0, mu_lower = 0, mu_upper = 0;
    double exp_lower = 0, exp_upper = 0;
    bool any_cl = false, any_ilink = false, any_exp = false, any_adjust = false;
    bool tails = false;
    char tails_text[6] = {};
};

double exp_column(double x) {
    if (not_a_number(x) || std::isnan(x) || x >= 709.782712893384) return missing();
    if (x <= -708.3964185) return 0.0;
    return std::exp(x);
}

void open_estimates(PelFitContext* ctx, EstimatesBuffers& e) {
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 458, "Estimates", 0);
    tbl_add_text_column(out, e.label_width, e.label, 232, "Label");
    tbl_add_num_column(out, &e.estimate, 237, "Estimate");
    tbl_add_num_column(out, &e.std_err, 238, "StdErr");
    tbl_add_num_column(out, &e.df, 239, "DF");
    tbl_add_num_column(out, &e.t, 240, "tValue");
    if (e.tails) tbl_add_text_column(out, 5, e.tails_text, 249, "Tails");
    tbl_add_num_column(out, &e.prob, e.tails ? 248 : 241, "Probt");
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
        tbl_add_num_column(out, &e.alpha, 242, "Alpha");
        tbl_add_num_column(out, &e.lower, 243, "Lower");
        tbl_add_num_column(out, &e.upper, 244, "Upper");
        if (e.any_adjust) {
            tbl_add_num_column(out, &e.adj_lower, 671, "AdjLower");
            tbl_add_num_column(out, &e.adj_upper, 672, "AdjUpper");
        }
        if (e.any_ilink) {
            tbl_add_num_column(out, &e.mu_lower, 684, "LowerMu");
            tbl_add_num_column(out, &e.mu_upper, 685, "UpperMu");
        }
        if (e.any_exp) {
            tbl_add_num_column(out, &e.exp_lower, 971, "ExpLower");
            tbl_add_num_column(out, &e.exp_upper, 972, "ExpUpper");
        }
    }
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.Estimates");
}

// One ESTIMATE statement's rows into the open table.
void estimate_rows(PelFitContext* ctx, const FitView& v, const LCombStatement& st, EstimatesBuffers& e) {
    const int32_t k = st.rows, p = v.p;
    const std::vector<int32_t> flags = estimability(v, st.l, k, st.singular);
    const double df = statement_df(v, st.df_given, st.df, st.last_effect);
    const bool limits = e.any_cl;
    std::vector<PelLCombRecord> recs;
    for (int32_t r = 0; r < k; ++r) {
        std::vector<double> eo, vo;
        recs.push_back(row_record(v, st.l.data() + size_t(r) * size_t(p), 1, df, st.alpha, limits, st.sides, &eo, &vo));
    }
    Adjusted adj;
    if (st.adjust != 0) {
        std::vector<double> rows_est, cov;
        rows_estimates(v, st.l, k, flags, &rows_est, &cov);
        const char sides = st.sides == 0 ? kSidesBoth : st.sides < 0 ? kSidesUpperLimit : kSidesLowerLimit;
        adj = run_adjustment(ctx, st.adjust, kCompareEstimates, 0, sides, st.l, k, p, rows_est, cov, df, st.alpha, k);
    }
    put_text(e.adjustment, 12, adj.name.c_str(), int32_t(adj.name.size()));
    for (int32_t r = 0; r < k; ++r) {
        const PelLCombRecord& rec = recs[size_t(r)];
        const std::string label = size_t(r) < st.labels.size() ? st.labels[size_t(r)] : std::string();
        put_text(e.label, e.label_width, label.c_str(), int32_t(label.size()));
        const char* tails = st.sides == 0 ? "Both " : st.sides < 0 ? "Lower" : "Upper";
        std::memcpy(e.tails_text, tails, 5);
        e.alpha = st.alpha;
        if (flags[size_t(r)]) {
            e.estimate = e.std_err = e.df = e.t = e.prob = e.adjp = e.lower = e.upper = missing();
            e.adj_lower = e.adj_upper = e.mu = e.mu_se = e.mu_lower = e.mu_upper = missing();
            e.exp_est = e.exp_lower = e.exp_upper = missing();
            tbl_emit_row(ctx->output);
            continue;
        }
        e.estimate = rec.estimate;
        e.std_err = number_or_missing(rec.std_err);
        e.df = not_a_number(df) ? special_missing(kMissingPlusInfinity) : df;
        e.t = number_or_missing(rec.stat);
        e.prob = number_or_missing(rec.p_value);
        e.lower = limits ? rec.lower : missing();
        e.upper = limits ? rec.upper : missing();
        e.adjp = adj.done ? adj.p[size_t(r)] : missing();
        e.adj_lower = e.adj_upper = missing();
        if (adj.done && limits && !not_a_number(e.std_err)) {
            const double h = adj.crit * e.std_err;
            e.adj_lower = st.sides > 0 || st.sides == 0 ? e.estimate - h : special_missing(kMissingMinusInfinity);
            e.adj_upper = st.sides < 0 || st.sides == 0 ? e.estimate + h : special_missing(kMissingPlusInfinity);
        }
        if (st.ilink) {
            const LinkEstimateRow m = mean_scale(ctx, rec, limits);
            e.mu = m.mean;
            e.mu_se = m.mean_std_error;
            e.mu_lower = limits ? m.mean_lower : missing();
            e.mu_upper = limits ? m.mean_upper : missing();
        } else {
            e.mu = special_missing(kMissingNotApplicable);
            e.mu_se = e.mu_lower = e.mu_upper = missing();
        }
        if (st.exp) {
            e.exp_est = exp_column(e.estimate);
            e.exp_lower = st.sides < 0 ? 0.0 : exp_column(e.lower);
            e.exp_upper = st.sides > 0 ? special_missing(kMissingPlusInfinity) : exp_column(e.upper);
        } else {
            e.exp_est = e.exp_lower = e.exp_upper = missing();
        }
        tbl_emit_row(ctx->output);
    }
}

}  // namespace

int32_t contrast_estimate_tables(PelFitContext* ctx) {
    FitView v;
    if (ctx->counts == nullptr || !make_fit_view(ctx, &v)) return 0;
    std::vector<LCombStatement> estimates, contrasts;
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
        } else {
            st.chisq = abi::node_flag(n, kFlagClOrChisq);
        }
        if (random_part_refused(st) || !statement_rows(ctx, v, &st)) continue;
        if (!contrast && !apply_divisors(ctx, v, &st)) continue;
        (contrast ? contrasts : estimates).push_back(std::move(st));
    }

    if (!estimates.empty()) {
        EstimatesBuffers e;
        int32_t sides = estimates.front().sides;
        for (const LCombStatement& st : estimates) {
            e.any_cl = e.any_cl || st.cl;
            e.any_ilink = e.any_ilink || st.ilink;
            e.any_exp = e.any_exp || st.exp;
            e.any_adjust = e.any_adjust || st.adjust != 0;
            e.tails = e.tails || st.sides != sides;
            for (const std::string& l : st.labels) e.label_width = std::max(e.label_width, int32_t(l.size()));
        }
        e.label = text_buffer(ctx, e.label_width);
        e.adjustment = text_buffer(ctx, 12);
        open_estimates(ctx, e);
        for (const LCombStatement& st : estimates) estimate_rows(ctx, v, st, e);
        tbl_close_table(ctx->output);
        release_block(e.label);
        release_block(e.adjustment);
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
        tbl_new_table(out, nullptr, 459, "Contrasts", 0);
        tbl_add_text_column(out, width, label, 232, "Label");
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
            const std::vector<int32_t> flags = estimability(v, st.l, st.rows, st.singular);
            const bool estimable = std::none_of(flags.begin(), flags.end(), [](int32_t x) { return x != 0; });
            const double df = statement_df(v, st.df_given, st.df, st.last_effect);
            num_df = den_df = chi = f = p_chi = p_f = missing();
            if (estimable) {
                std::vector<double> eo, vo;
                PelLCombRecord r;
                if (st.rows == 1) {
                    // One row: its F is the square of its t.
                    r = row_record(v, st.l.data(), 1, df, 0.05, false, 0, &eo, &vo);
                    num_df = 1;
                    f = chi = number_or_missing(r.stat_sq);
                } else {
                    PelLCombRecord q;
                    q.row_count = st.rows;
                    q.column_count = q.all_column_count = v.p;
                    q.coef_rows = st.l.data();
                    q.estimates = v.b.data();
                    q.estimates_cov = v.cov.data();
                    q.den_df = not_a_number(df) ? numeric::ordinary_missing() : df;
                    q.want_chisq = 1;
                    eo.assign(size_t(st.rows), 0.0);
                    vo.assign(size_t(st.rows) * size_t(st.rows + 1) / 2, 0.0);
                    q.estimate_out = eo.data();
                    q.variance_out = vo.data();
                    test_statistics(&q);
                    r = q;
                    num_df = r.num_df;
                    f = number_or_missing(r.stat);
                    chi = number_or_missing(r.stat_sq);
                }
                den_df = not_a_number(df) ? special_missing(kMissingPlusInfinity) : df;
                if (num_df > 0 && !not_a_number(chi)) {
                    p_chi = numeric::chisq_upper_prob(chi, num_df);
                    p_f = not_a_number(df) ? p_chi : numeric::f_upper_prob(f, num_df, df);
                    if (!(p_f >= 0)) p_f = missing();
                    if (!(p_chi >= 0)) p_chi = missing();
                }
            }
            tbl_emit_row(out);
        }
        tbl_close_table(out);
        release_block(label);
    }
    return 0;
}

// ---- LSMEANS ----------------------------------------------------------------------

namespace {

struct LsmStatement {
    const abi::StatementNode* node = nullptr;
    std::vector<const fx::EffectTerm*> effects;
    bool diff = false, cl = false, ilink = false;
    int32_t diff_kind = 1;  // 1 all pairs, 3 control, 4 control lower, 5 control upper
    std::vector<std::string> control;
    int32_t adjust = 0;
    bool df_given = false;
    double df = 0, alpha = 0.05, singular = kDefaultSingular;
};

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
    for (size_t e = 0; e < md.effects.size(); ++e) {
        const fx::EffectEntry& en = md.effects[e];
        if (en.cont_vars.empty()) continue;
        f[e] = missing();
        if (s == nullptr || s->xpx == nullptr || !intercept || !en.class_vars.empty()) continue;
        const double n = s->xpx[0];
        if (n > 0) f[e] = s->xpx[packed_index(en.first_column, 0)] / n;
    }
    return f;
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

}  // namespace

int32_t lsmeans_statements(PelFitContext* ctx) {
    FitView v;
    if (ctx->counts == nullptr || !make_fit_view(ctx, &v)) return 0;
    const fx::ModelDesc& md = *ctx->model;
    const int32_t p = v.p;
    std::vector<LsmStatement> stmts;
    for (const abi::StatementNode* n = ctx->counts->first_node; n != nullptr; n = n->next) {
        if (std::strncmp(n->keyword, "LSMEAN", 6) != 0 || std::strncmp(n->keyword, "LSMEST", 6) == 0) continue;
        LsmStatement st;
        st.node = n;
        st.effects = node_terms(ctx, n, kLsmEffects);
        st.diff = abi::node_flag(n, kLsmFlagDiff);
        st.cl = abi::node_flag(n, kLsmFlagCl);
        st.ilink = abi::node_flag(n, kLsmFlagIlink);
        double x = 0;
        if (slot_value(n, kLsmDiffKind, &x) && x >= 1 && x <= 5) st.diff_kind = int32_t(x);
        st.control = slot_texts(n, kLsmControlLevels);
        const std::vector<double> adjust = slot_list(n, kLsmAdjust);
        if (!adjust.empty()) st.adjust = int32_t(adjust.front());
        if (slot_value(n, kLsmDf, &x) && !std::isnan(x)) {
            st.df_given = true;
            st.df = x;
        }
        if (slot_value(n, kLsmAlpha, &x) && !std::isnan(x)) {
            st.cl = true;
            st.alpha = x > 0 && x < 1 ? x : 0.05;
        }
        if (slot_value(n, kLsmSingular, &x) && x > 0 && x < 1) st.singular = x;
        stmts.push_back(std::move(st));
    }
    if (stmts.empty()) return 0;

    PelLabelArea* a = label_area(ctx);
    if (a->effect_width_all == 0) label_column_widths(ctx);
    bool any_cl = false, any_ilink = false, any_diff = false, any_adjust = false, any_control_sided = false;
    bool any_two_sided = false;
    int32_t effect_width = 1;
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
                hostIssueMessage(kCataloguePeltrax, kMsgNotLsmTarget);
                continue;
            }
            items.push_back({s, e});
            effect_width = std::max(effect_width, int32_t(md.effects[size_t(e)].name.size()));
            any_cl = any_cl || st.cl;
            any_ilink = any_ilink || st.ilink;
            any_diff = any_diff || st.diff;
            any_adjust = any_adjust || (st.diff && st.adjust != 0);
            if (st.diff) (st.diff_kind >= 4 ? any_control_sided : any_two_sided) = true;
        }
    }
    if (items.empty()) return 0;
    const std::vector<double> factors = effect_factors(ctx);

    // Buffers of both tables.
    char* effect_cell = text_buffer(ctx, effect_width);
    char* adjustment = text_buffer(ctx, 12);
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
    for (int32_t c = 0; c < classes; ++c) {
        if (!used_var[size_t(c)]) continue;
        lv.widths[size_t(c)] = std::max(a->width_fixed[c], 1);
        lv.cells[size_t(c)] = text_buffer(ctx, lv.widths[size_t(c)]);
        lv.second[size_t(c)] = text_buffer(ctx, lv.widths[size_t(c)]);
    }
    double est = 0, se = 0, df = 0, t = 0, prob = 0, alpha = 0, lower = 0, upper = 0;
    double mu = 0, mu_se = 0, mu_lower = 0, mu_upper = 0, adjp = 0, adj_lower = 0, adj_upper = 0;
    OutputTableContext* out = ctx->output;

    auto level_columns = [&](const std::vector<char*>& cells, const char* prefix) {
        for (int32_t c = 0; c < classes; ++c) {
            if (cells[size_t(c)] == nullptr) continue;
            const std::string name = prefix + md.class_vars[size_t(c)].name;
            tbl_add_text_column_titled(out, lv.widths[size_t(c)], cells[size_t(c)], name.data(),
                                       int32_t(name.size()), name.c_str());
        }
    };

    for (const Item& it : items) {
        const LsmStatement& st = stmts[it.statement];
        const fx::EffectEntry& e = md.effects[size_t(it.effect)];
        const auto rows = fx::lsmeans_coef_rows(md, it.effect, factors, nullptr, fx::host_message_sink());
        if (!rows || rows->columns < p || rows->rows <= 0) continue;
        const int32_t n = rows->rows;
        std::vector<double> l(size_t(n) * size_t(p));
        for (int32_t i = 0; i < n; ++i) std::copy(rows->row(i), rows->row(i) + p, l.begin() + int64_t(i) * p);
        const std::vector<int32_t> flags = estimability(v, l, n, st.singular);
        const double ddf = statement_df(v, st.df_given, st.df, it.effect);
        const bool limits = st.cl;

        // The LS-means.
        tbl_new_table(out, nullptr, 660, "LSMeans", 0);
        tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
        level_columns(lv.cells, "");
        tbl_add_num_column(out, &est, 237, "Estimate");
        tbl_add_num_column(out, &se, 238, "StdErr");
        tbl_add_num_column(out, &df, 239, "DF");
        tbl_add_num_column(out, &t, 240, "tValue");
        tbl_add_num_column(out, &prob, 241, "Probt");
        if (any_ilink) {
            tbl_add_num_column(out, &mu, 682, "Mu");
            tbl_add_num_column(out, &mu_se, 683, "StdErrMu");
        }
        if (any_cl) {
            tbl_add_num_column(out, &alpha, 242, "Alpha");
            tbl_add_num_column(out, &lower, 243, "Lower");
            tbl_add_num_column(out, &upper, 244, "Upper");
            if (any_ilink) {
                tbl_add_num_column(out, &mu_lower, 684, "LowerMu");
                tbl_add_num_column(out, &mu_upper, 685, "UpperMu");
            }
        }
        tbl_set_int_attr(out, "printeffect", 0);
        tbl_end_columns(out);
        tbl_bind_template(out, "Vell.Peltrax.LSMeans");
        std::vector<double> means, mean_cov;
        rows_estimates(v, l, n, flags, &means, &mean_cov);
        for (int32_t i = 0; i < n; ++i) {
            put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
            copy_levels(ctx, e, it.effect, i, lv.cells, lv.widths);
            alpha = st.alpha;
            est = se = df = t = prob = lower = upper = mu = mu_se = mu_lower = mu_upper = missing();
            if (!flags[size_t(i)]) {
                std::vector<double> eo, vo;
                const PelLCombRecord r =
                    row_record(v, l.data() + size_t(i) * size_t(p), 1, ddf, st.alpha, limits, 0, &eo, &vo);
                est = r.estimate;
                se = number_or_missing(r.std_err);
                df = not_a_number(ddf) ? special_missing(kMissingPlusInfinity) : ddf;
                t = number_or_missing(r.stat);
                prob = number_or_missing(r.p_value);
                if (limits) {
                    lower = r.lower;
                    upper = r.upper;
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
            }
            tbl_emit_row(out);
        }
        tbl_close_table(out);

        // Differences.
        if (!st.diff || n < 2) continue;
        int32_t control = 0;
        const bool to_control = st.diff_kind >= 3;
        if (to_control && !st.control.empty()) {
            control = int32_t(st.control.size()) == e.class_count()
                          ? ls::lookup_level_values(int32_t(st.control.size()), st.control, 0, md, e,
                                                    fx::host_message_sink())
                          : -1;
            if (control < 0) {
                hostIssueMessage(kCataloguePeltrax, kMsgControlLevels);
                continue;
            }
        }
        std::vector<std::pair<int32_t, int32_t>> pairs;
        if (!to_control) {
            for (int32_t i = 0; i + 1 < n; ++i)
                for (int32_t j = i + 1; j < n; ++j) pairs.push_back({i, j});
        } else {
            for (int32_t k = 0; k < n; ++k)
                if (k != control) pairs.push_back({k, control});
        }
        // CONTROLL tests level - control < 0 (upper limits), CONTROLU > 0.
        const int32_t sides = st.diff_kind == 4 ? -1 : st.diff_kind == 5 ? 1 : 0;
        Adjusted adj;
        if (st.adjust != 0) {
            const int32_t kind = !to_control ? kCompareAllPairs
                                 : st.diff_kind == 3 ? kCompareControl
                                 : st.diff_kind == 5 ? kCompareControlUpper
                                                     : kCompareControlLower;
            adj = run_adjustment(ctx, st.adjust, kind, control, kSidesBoth, l, n, p, means, mean_cov, ddf,
                                 st.alpha, int32_t(pairs.size()));
        }
        put_text(adjustment, 12, adj.name.c_str(), int32_t(adj.name.size()));
        tbl_new_table(out, nullptr, 675, "Diffs", 0);
        tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
        level_columns(lv.cells, "");
        level_columns(lv.second, "_");
        tbl_add_num_column(out, &est, 237, "Estimate");
        tbl_add_num_column(out, &se, 238, "StdErr");
        tbl_add_num_column(out, &df, 239, "DF");
        tbl_add_num_column(out, &t, 240, "tValue");
        const bool show_tails = any_control_sided && any_two_sided;
        if (show_tails) tbl_add_text_column(out, 5, tails, 674, "Tails");
        tbl_add_num_column(out, &prob, sides != 0 ? 676 : 241, "Probt");
        if (any_adjust) {
            tbl_add_text_column(out, 12, adjustment, 668, "Adjustment");
            tbl_add_num_column(out, &adjp, 670, "Adjp");
        }
        if (any_cl) {
            tbl_add_num_column(out, &alpha, 242, "Alpha");
            tbl_add_num_column(out, &lower, 243, "Lower");
            tbl_add_num_column(out, &upper, 244, "Upper");
            if (any_adjust) {
                tbl_add_num_column(out, &adj_lower, 671, "AdjLower");
                tbl_add_num_column(out, &adj_upper, 672, "AdjUpper");
            }
        }
        tbl_set_int_attr(out, "printeffect", 0);
        tbl_end_columns(out);
        tbl_bind_template(out, "Vell.Peltrax.Diffs");
        for (size_t d = 0; d < pairs.size(); ++d) {
            const int32_t i = pairs[d].first, j = pairs[d].second;
            std::vector<double> ld(static_cast<size_t>(p));
            for (int32_t c = 0; c < p; ++c)
                ld[size_t(c)] = l[size_t(i) * size_t(p) + size_t(c)] - l[size_t(j) * size_t(p) + size_t(c)];
            put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
            copy_levels(ctx, e, it.effect, j, lv.second, lv.widths);
            copy_levels(ctx, e, it.effect, i, lv.cells, lv.widths);
            std::memcpy(tails, sides == 0 ? "Both " : sides < 0 ? "Lower" : "Upper", 5);
            alpha = st.alpha;
            est = se = df = t = prob = lower = upper = adjp = adj_lower = adj_upper = missing();
            const bool estimable = estimability(v, ld, 1, st.singular)[0] == 0;
            if (estimable) {
                std::vector<double> eo, vo;
                const PelLCombRecord r = row_record(v, ld.data(), 1, ddf, st.alpha, limits, sides, &eo, &vo);
                est = r.estimate;
                se = number_or_missing(r.std_err);
                df = not_a_number(ddf) ? special_missing(kMissingPlusInfinity) : ddf;
                t = number_or_missing(r.stat);
                prob = number_or_missing(r.p_value);
                if (limits) {
                    lower = r.lower;
                    upper = r.upper;
                }
                if (adj.done) {
                    adjp = adj.p[d];
                    if (limits && !not_a_number(se) && std::isfinite(adj.crit)) {
                        const double h = adj.crit * se;
                        adj_lower = sides < 0 ? special_missing(kMissingMinusInfinity) : est - h;
                        adj_upper = sides > 0 ? special_missing(kMissingPlusInfinity) : est + h;
                    }
                }
            }
            tbl_emit_row(out);
        }
        tbl_close_table(out);
    }
    for (int32_t c = 0; c < classes; ++c) {
        if (lv.cells[size_t(c)] != nullptr) release_block(lv.cells[size_t(c)]);
        if (lv.second[size_t(c)] != nullptr) release_block(lv.second[size_t(c)]);
    }
    release_block(effect_cell);
    release_block(adjustment);
    return 0;
}

}  // namespace ovr::peltrax
