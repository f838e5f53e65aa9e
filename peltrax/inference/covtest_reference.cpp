// One COVTEST test: the reference distribution of its statistic (chi-square
// or a chi-bar-square mixture from the parameters at their bounds, or the
// DF= and WGHT= lists), the restricted objective and the numbers of its row.
#include "peltrax/inference/covtest_internal.h"

namespace ovr::peltrax {
namespace covtest_detail {

// One test of a statement: the p-value method, the refit (or one
// evaluation) and the row's numbers; the fit is put back afterwards.
void Covtests::run_test(const abi::StatementNode* n, int32_t kind, Test* tp, const FitSnapshot& saved,
                        const std::vector<double>& current) {
    Test& t = *tp;
    const int32_t c = ctx_->covparm_count;
    CovtestMixture mixture;
    int32_t method = abi::node_flag(n, kFlagClassical) ? kCovtestClassical
                     : ctx_->no_bounds                ? kCovtestByDf
                                                      : kCovtestPlain;
    iteration_limit_ = false;
    const std::vector<double> df_list = so::slot_list(n, kSlotDf);
    const std::vector<double> weight_list = so::slot_list(n, kSlotWeights);
    const bool lists = !df_list.empty() || !weight_list.empty();
    if (lists) {
        mixture = covtest_list_mixture(df_list, weight_list, ctx_->singular_tolerance);
        method = kCovtestMixture;
    }
    // Tests of linear constraints and of the starting values read the plain
    // chi-square with the rank (count) as degrees of freedom.
    if (!lists && method != kCovtestClassical && (!t.rows.empty() || kind == kKindStart)) method = kCovtestByDf;

    std::vector<double> ratio;
    const bool ok = covtest_check_values(n, kind, &t, &ratio);
    double df = 0;
    if (!t.rows.empty()) {
        df = constraint_rank(t.rows, ctx_->singular_tolerance);
    } else {
        for (size_t k = 0; k < parms_.size(); ++k)
            if (t.fixed[k] && !parms_[k].scale) df += 1;
    }
    CovtestRow result{missing(), missing(), missing()};
    if (!ok) {
        method = kCovtestNoP;
        df = missing();
    } else {
        if (!lists && method == kCovtestPlain) {
            int32_t a = 0, b = 0, free_at_bound = 0;
            bool diagonal_g = !ctx_->data->random->r_structures;
            for (size_t k = 0; k < parms_.size(); ++k) {
                if (parms_[k].g_side && !parms_[k].variance) diagonal_g = false;
                if (parms_[k].scale) continue;
                if (t.fixed[k]) {
                    (t.at_bound[k] ? a : b) += 1;
                } else if (int32_t(k) < c) {
                    const OptimState* os = ctx_->optim;
                    const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
                    const double x = ctx_->covparms[k];
                    if ((os->lower != nullptr && std::fabs(x - os->lower[lead + k]) <= tol_) ||
                        (os->upper != nullptr && std::fabs(x - os->upper[lead + k]) <= tol_))
                        ++free_at_bound;
                }
            }
            const CovtestUnBlock un = un_block(t);
            method = covtest_choose_method(df, a, b, free_at_bound, diagonal_g, &mixture, &un);
        }
        bool refit_failed = false;
        const bool restart = abi::node_flag(n, kFlagRestart) && restart_from_start(t, &ratio);
        const std::vector<double> held = integral_ ? integral_held(t, ratio, current) : ratio;
        double f0;
        if (df == 0) {
            f0 = full_;
        } else if (df == double(c) && !ctx_->fixed_effects_optimized && t.rows.empty()) {
            f0 = evaluate(held, &refit_failed);
        } else {
            f0 = refit(t, held, restart, &refit_failed);
        }
        // The estimates after the refit, on the data's scale.
        std::fill(row_.estimates.begin(), row_.estimates.end(), missing());
        if (!refit_failed) {
            const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
            const double phi = profiled_ && ctx_->profiled_scale > 0 ? ctx_->profiled_scale : 1.0;
            for (size_t k = 0; k < row_.estimates.size(); ++k) {
                if (parms_[k].scale) {
                    row_.estimates[k] = phi;
                    continue;
                }
                if (int32_t(k) >= c) continue;
                // A fixed parameter shows the value the test gave it (after
                // the Laplace approximation or quadrature a variance held at
                // 0 is held at a tiny fraction of its estimate instead).
                if (t.fixed[k] && !std::isnan(t.values[k])) {
                    row_.estimates[k] = t.values[k];
                    continue;
                }
                const double x = df == 0 ? ctx_->covparms[k] : ctx_->optim->params[lead + int32_t(k)];
                const int32_t st = parms_[k].scale_type;
                row_.estimates[k] = profiled_ && st == 1 ? x * phi : profiled_ && st == 2 ? x * std::sqrt(phi) : x;
            }
        }
        saved.restore(ctx_);
        ctx_->suspend_iteration_callback = 1;
        // A refit stopped by MAXITER= shows its statistic without a p-value;
        // so does every test of a composite fit, whose statistic no
        // chi-square describes.
        if (refit_failed) method = kCovtestNoP;
        else if (iteration_limit_) method = kCovtestStopped;
        else if (composite()) method = kCovtestComposite;
        result = covtest_statistic(refit_failed ? kFailedObjective : f0, full_, df, method, mixture, false);
    }
    row_.df = df;
    row_.objective = result.objective;
    row_.chisq = result.chisq;
    row_.prob = result.prob;
    std::memcpy(row_.note, covtest_note(method), 2);
    // Without a Note column no footnote explains a note.
    if (all_classical_) method = kCovtestClassical;
    // The values of the restriction: fixed values, the starts of
    // constrained parameters, the estimates of free ones.
    const bool restart = abi::node_flag(n, kFlagRestart) && ctx_->start_covparms != nullptr &&
                         ctx_->start_covparm_count >= ctx_->covparm_count;
    for (size_t k = 0; k < row_.parms.size(); ++k)
        row_.parms[k] = t.fixed[k]                ? t.values[k]
                        : !std::isnan(t.start[k]) ? t.start[k]
                        : restart && !std::isnan(start_value(k)) ? start_value(k)
                                                                 : natural_estimate(k);
    if (!ok) std::fill(row_.estimates.begin(), row_.estimates.end(), missing());
    notes_used_ |= covtest_note_bit(method);
}

}  // namespace covtest_detail

}  // namespace ovr::peltrax
