// Rows of LS-means shared by LSMEANS and LSMESTIMATE: their covariance,
// their Coef tables, the plots a statement asks for, the ANOM average, the F
// test of rows, and the columns and statistics of differences.

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {

namespace lcomb {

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
// statement names no plot of its own; NONE wins over everything else, and
// no plot is drawn under the PROC statement's PLOTS=NONE or with graphics off.
LsmPlotOptions statement_plots(const abi::StatementNode* n) {
    LsmPlotOptions o;
    if (graphics_requests().plots_off) return o;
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

}  // namespace lcomb

}  // namespace ovr::peltrax
