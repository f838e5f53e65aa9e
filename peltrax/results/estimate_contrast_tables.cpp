// The tables of CONTRAST and ESTIMATE: Estimates (with the mean scale,
// exponentiated values, multiplicity adjustment and step-down), Contrasts
// (the F or chi-square test of the rows together) and the statements' Coef
// tables.

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {

namespace {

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

}  // namespace

namespace lcomb {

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

}  // namespace lcomb

namespace {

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

}  // namespace

namespace lcomb {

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

}  // namespace lcomb

namespace {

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

}  // namespace

namespace lcomb {

// With `f_scale` (the Kenward-Roger scale of F) the F statistic is scaled and
// its p-value taken again.
JointTest joint_test(const FitView& v, const std::vector<double>& l, int32_t k, double df, double f_scale) {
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

}  // namespace lcomb

namespace {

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
    st->stepdown = read_stepdown(n, st->cl);
    if (st->cl && !*noted_cl) {
        hostIssueMessage(kCataloguePeltrax, kMsgStepdownCl);
        *noted_cl = true;
    }
}

// E of CONTRAST and ESTIMATE: the statement's Coef table, titled by its
// label (an ESTIMATE of several rows by the text of 839/618), with the rows'
// random part when they have one.
constexpr int32_t kMsgContrastCoef = 464;
constexpr int32_t kMsgEstimateCoef = 465;
constexpr int32_t kMsgSeveralEstimates = 618;

void statement_coef_table(PelFitContext* ctx, const FitView& v, const LCombStatement& st,
                          const MultinomialLayout& mn) {
    std::string label = st.labels.empty() ? std::string() : st.labels.front();
    const int32_t given = st.given_rows > 0 ? st.given_rows : st.rows;
    if (!st.contrast && given > 1) label = message_text(kMsgSeveralEstimates);
    const int32_t room = std::max(label_area(ctx)->name_size, 64) + int32_t(label.size());
    std::string title(size_t(room), ' ');
    const int32_t n = hostFormatMessage(title.data(), room, kCataloguePeltrax,
                                        st.contrast ? kMsgContrastCoef : kMsgEstimateCoef, int32_t(label.size()),
                                        label.c_str());
    title.resize(size_t(std::clamp(n, 0, room)));
    // Generalized logits: an ESTIMATE shows the rows as given, of the first
    // response function, or with BYCATEGORY every function's.
    const int32_t shown = st.contrast ? st.rows : st.shown_rows();
    write_coef_table(ctx, title, st.l, shown, v.p, st.lr, mn.on ? &mn.positions : nullptr);
}

}  // namespace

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
            if (!multinomial_rows(ctx, v, mn, &st)) continue;
            if (abi::node_flag(n, kFlagE)) statement_coef_table(ctx, v, st, mn);
            (contrast ? contrasts : estimates).push_back(std::move(st));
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
        if (abi::node_flag(n, kFlagE)) statement_coef_table(ctx, v, st, mn);
        (contrast ? contrasts : estimates).push_back(std::move(st));
    }

    if (!estimates.empty()) {
        // The statements without adjustment share one table; an adjusted
        // statement (but on generalized logits) has a table of its own,
        // titled by its adjustment. Each table has the columns its
        // statements ask for.
        // The p-value's header follows the statements: one-sided rows of
        // one side name their tail; when the statements' sidedness differs,
        // within a table or between the plain and the adjusted tables,
        // every Estimates table gets a Tails column.
        bool mixed_sides = false;
        for (const LCombStatement& st : estimates) mixed_sides = mixed_sides || st.sides != estimates.front().sides;
        std::vector<std::vector<const LCombStatement*>> tables(1);
        for (const LCombStatement& st : estimates) {
            if (st.adjust != 0 && !(mn.on && !mn.cumulative)) tables.push_back({&st});
            else tables.front().push_back(&st);
        }
        for (const std::vector<const LCombStatement*>& group : tables) {
            if (group.empty()) continue;
            EstimatesBuffers e;
            e.sides = group.front()->sides;
            e.tails = mixed_sides;
            for (const LCombStatement* st : group) {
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

}  // namespace ovr::peltrax
