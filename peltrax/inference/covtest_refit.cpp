// COVTEST refits: the objective once at given parameters, one optimisation
// with the test's parameters held by equal bounds, and the likelihood-ratio
// limits of CL(TYPE=PLR or ELR) by the same refits or evaluations. The fit is
// put back after each.
#include "peltrax/inference/covtest_internal.h"

namespace ovr::peltrax {
namespace covtest_detail {

namespace {

// Messages and texts of this part.
constexpr int32_t kMsgAlphaOutside = 757;
constexpr int32_t kMsgBothLrTypes = 864;
constexpr int32_t kMsgFreeAtBound = 735;
constexpr int32_t kMsgFreeAtBoundEst = 742;
constexpr int32_t kMsgFreeAtBoundRestart = 734;
constexpr int32_t kMsgFreeAtBoundRestartEst = 741;

}  // namespace

// Row `index` of the linear constraints of a test (the fit context's
// equality rows while the test's refit runs).
int32_t constraint_row(OptimizerBridge* b, int32_t index, double* row, double* rhs) {
    const auto* ctx = static_cast<const PelFitContext*>(b->problem->user_data);
    const LinearConstraintSet* set = ctx != nullptr ? ctx->equality_constraints : nullptr;
    if (set != nullptr && index >= set->row_count) {
        index -= set->row_count;
        set = ctx->ordinal_constraints;  // the fit's own inequality rows follow
    }
    if (set == nullptr || index < 0 || index >= set->row_count) return 0;
    std::copy_n(set->coefficients + int64_t(index) * set->row_stride, set->coef_count, row);
    *rhs = set->rhs != nullptr ? set->rhs[index] : 0.0;
    return 0;
}

// The objective at the given parameters (optimiser form), once.
double Covtests::evaluate(const std::vector<double>& ratio, bool* failed) {
    OptimizerBridge* b = &ctx_->optimizer;
    OptimState* os = ctx_->optim;
    const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
    std::copy(ratio.begin(), ratio.end(), os->params + lead);
    const int32_t rc = b->callbacks->objective(b);
    const double f = b->run_state->objective;
    *failed = rc != 0 || !std::isfinite(f) || f >= kNloInfeasibleObjective;
    return *failed ? kFailedObjective : f;
}

bool Covtests::evaluate_at_estimates(FitSnapshot* saved, std::vector<double>* current) {
    saved->save(ctx_);
    ctx_->suspend_iteration_callback = 1;
    current->assign(ctx_->covparms, ctx_->covparms + ctx_->covparm_count);
    bool failed = false;
    full_ = evaluate(*current, &failed);
    saved->restore(ctx_);
    ctx_->suspend_iteration_callback = 1;
    return !failed;
}

// The test's values (optimiser form) into the optimisation vector, each
// fixed parameter held at its value by equal bounds and, unless linear
// constraints tie the parameters together, out of the derivative passes
// ('0' in the activity mask) while the refit runs.
void Covtests::covtest_apply_values(const Test& t, const std::vector<double>& ratio) {
    OptimState* os = ctx_->optim;
    const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
    std::copy(ratio.begin(), ratio.end(), os->params + lead);
    for (int32_t k = 0; k < ctx_->covparm_count && size_t(k) < ratio.size(); ++k) {
        if (!t.fixed[size_t(k)]) continue;
        if (os->lower != nullptr) os->lower[lead + k] = ratio[size_t(k)];
        if (os->upper != nullptr) os->upper[lead + k] = ratio[size_t(k)];
        if (t.rows.empty() && ctx_->deriv_mask != nullptr) ctx_->deriv_mask[k] = '0';
    }
}

void Covtests::activate_fixed(const Test& t) {
    for (int32_t k = 0; k < ctx_->covparm_count && size_t(k) < t.fixed.size(); ++k)
        if (t.fixed[size_t(k)] && t.rows.empty() && ctx_->deriv_mask != nullptr) ctx_->deriv_mask[k] = '1';
}

// One optimisation with the fixed parameters held at their values by equal
// bounds, the others starting at their estimates.
double Covtests::refit(const Test& t, const std::vector<double>& ratio, bool restart, bool* failed) {
    OptimizerBridge* b = &ctx_->optimizer;
    OptimState* os = ctx_->optim;
    const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
    const int32_t c = ctx_->covparm_count;
    covtest_apply_values(t, ratio);
    // Linear constraints go to the optimiser as equality rows over the
    // whole optimisation vector, ahead of any rows the fit has itself.
    OptimizerProblem* pb = b->problem;
    const OptimizerProblem saved_problem = *pb;
    LinearConstraintSet* const saved_rows = ctx_->equality_constraints;
    const OptimizerRowFn saved_row_fn = b->callbacks->constraint_row;
    LinearConstraintSet rows{};
    std::vector<double> coefficients, rhs;
    if (!t.rows.empty()) {
        const int32_t width = os->param_count;
        coefficients.assign(t.rows.size() * size_t(width), 0.0);
        rhs.assign(t.rows.size(), 0.0);
        for (size_t r = 0; r < t.rows.size(); ++r)
            for (int32_t k = 0; k < c && k < int32_t(t.rows[r].size()); ++k)
                coefficients[r * size_t(width) + size_t(lead + k)] = t.rows[r][size_t(k)];
        rows.row_stride = width;
        rows.coef_count = width;
        rows.row_count = int32_t(t.rows.size());
        rows.coefficients = coefficients.data();
        rows.rhs = rhs.data();
        ctx_->equality_constraints = &rows;
        b->callbacks->constraint_row = &constraint_row;
        pb->constraints_present = 1;
        pb->equality_count = rows.row_count;
        pb->constraint_count =
            rows.row_count + (ctx_->ordinal_constraints != nullptr ? ctx_->ordinal_constraints->row_count : 0);
    }
    const double saved_max_iterations = pb->max_iterations;
    if (std::isfinite(max_iter_) && max_iter_ >= 0) pb->max_iterations = std::floor(max_iter_);
    // The refit counts its own iterations: one that stops before its first
    // is not reported at the full fit's last iteration, whose count the fit
    // keeps.
    const int32_t saved_iteration = os->iteration;
    os->iteration = -1;
    const int32_t code = b->ops->slot[kNloOpRun](b, nullptr);
    // Without the procedure's iteration history the count is the run's.
    if (os->iteration < 0 && b->run_state != nullptr && b->run_state->iteration > 0)
        os->iteration = int32_t(b->run_state->iteration);
    activate_fixed(t);
    pb->max_iterations = saved_max_iterations;
    if (!t.rows.empty()) {
        ctx_->equality_constraints = saved_rows;
        b->callbacks->constraint_row = saved_row_fn;
        pb->constraints_present = saved_problem.constraints_present;
        pb->equality_count = saved_problem.equality_count;
        pb->constraint_count = saved_problem.constraint_count;
    }
    // MAXITER= reached: the statistic at the point the refit stopped,
    // without a p-value.
    iteration_limit_ = code == -8 && std::isfinite(max_iter_);
    if (iteration_limit_) {
        if (!quiet_ && !no_notes_) report_stop(code);
        os->iteration = saved_iteration;
        return evaluate(std::vector<double>(os->params + lead, os->params + lead + c), failed);
    }
    // A refit of a limit search that stops without further decrease after
    // progress is usable: its last accepted objective counts when the point
    // it stopped at cannot be evaluated again (a G on the edge of positive
    // definiteness, say).
    const bool stalled = code == -5 && limit_search_;
    const double stalled_at = b->run_state->objective;
    if (code < 0 && !stalled) {
        // A refit of a limit search that fails leaves its side missing.
        if (!quiet_ && !no_notes_) report_stop(code);
    }
    os->iteration = saved_iteration;
    if (code < 0 && !stalled) {
        *failed = true;
        return kFailedObjective;
    }
    // A free parameter that ends on its bound: the test's mixture may not
    // be the right reference.
    for (int32_t k = 0; k < c; ++k) {
        if (t.fixed[size_t(k)]) continue;
        const double x = os->params[lead + k];
        const bool low = os->lower != nullptr && std::isfinite(os->lower[lead + k]) &&
                         std::fabs(x - os->lower[lead + k]) <= tol_;
        const bool high = os->upper != nullptr && std::isfinite(os->upper[lead + k]) &&
                          std::fabs(x - os->upper[lead + k]) <= tol_;
        if ((low || high) && !quiet_ && !no_notes_) {
            hostIssueMessage(kCat, estimates_ ? (restart ? kMsgFreeAtBoundRestartEst : kMsgFreeAtBoundEst)
                                              : (restart ? kMsgFreeAtBoundRestart : kMsgFreeAtBound));
            break;
        }
    }
    const double f = evaluate(std::vector<double>(os->params + lead, os->params + lead + c), failed);
    if (stalled && *failed && std::isfinite(stalled_at) && stalled_at < kHugeBound) {
        *failed = false;
        return stalled_at;
    }
    return f;
}

// The state of one bridge-based limit search, read by its objective.
struct GapSearch {
    Covtests* self = nullptr;
    const FitSnapshot* saved = nullptr;
    const std::vector<double>* base = nullptr;
    int32_t k = 0;
    double full = 0, quantile = 0;
    double statistic = std::nan("");
    OptimizerEvalFn objective = nullptr;  // the fit's own objective
};
thread_local GapSearch* t_gap = nullptr;

// The objective the optimiser sees: (s - c)^2 with s the rise of -2 log L
// at the trial value, the other parameters held at their estimates.
int32_t gap_objective(OptimizerBridge* b) {
    GapSearch* g = t_gap;
    if (g == nullptr) return 39;
    std::vector<double> ratio(*g->base);
    ratio[size_t(g->k)] = b->problem->params[0];
    b->callbacks->objective = g->objective;
    bool bad = false;
    const double f = g->self->evaluate(ratio, &bad);
    b->callbacks->objective = &gap_objective;
    g->saved->restore(g->self->ctx_);
    g->self->ctx_->suspend_iteration_callback = 1;
    if (bad || !(f < kHugeBound)) {
        g->statistic = std::nan("");
        b->run_state->objective = kHugeBound;
        return 33;
    }
    const double rise = f - g->full;
    if (rise < 0) return 39;
    g->statistic = rise;
    b->run_state->objective = (rise - g->quantile) * (rise - g->quantile);
    return 0;
}

ProfileLimit Covtests::gap_limit(const ProfileSide& side, const FitSnapshot& saved, const std::vector<double>& base,
                                 int32_t k) {
    ProfileLimit out;
    out.status = 39;
    OptimizerBridge* b = &ctx_->optimizer;
    OptimizerProblem* pb = b->problem;
    if (pb == nullptr || b->callbacks == nullptr || b->ops == nullptr) return out;
    const double h = side.estimate;
    const double bound = side.side > 0 ? side.upper : side.lower;
    double trial = profile_first_trial(side);
    double lower = side.side > 0 ? h : bound, upper = side.side > 0 ? bound : h;
    if (!std::isfinite(lower)) lower = -kNloUnbounded;
    if (!std::isfinite(upper)) upper = kNloUnbounded;
    if (!std::isfinite(trial)) return out;
    const OptimizerProblem saved_problem = *pb;
    const OptimizerCallbacks saved_callbacks = *b->callbacks;
    GapSearch g;
    g.self = this;
    g.saved = &saved;
    g.base = &base;
    g.k = k;
    g.full = side.objective;
    g.quantile = side.quantile;
    g.objective = saved_callbacks.objective;
    t_gap = &g;
    pb->param_count = 1;
    pb->params = &trial;
    pb->bounds_present = 1;
    pb->lower = &lower;
    pb->upper = &upper;
    pb->constraints_present = 0;
    pb->constraint_count = pb->equality_count = 0;
    pb->technique = ctx_->technique >= 0 ? saved_problem.technique : kNloTechQuasiNewton;
    pb->callback_mode_a = 1;
    b->callbacks->objective = &gap_objective;
    b->callbacks->gradient = nullptr;
    b->callbacks->hessian = nullptr;
    b->callbacks->constraint_row = nullptr;
    const int32_t code = b->ops->slot[kNloOpRun](b, nullptr);
    *pb = saved_problem;
    *b->callbacks = saved_callbacks;
    t_gap = nullptr;
    saved.restore(ctx_);
    ctx_->suspend_iteration_callback = 1;
    if (!(code > 0 || code == -5 || code == 0) || !std::isfinite(g.statistic)) return out;
    out.status = 0;
    out.p_value = numeric::chisq_upper_prob(g.statistic, 1.0);
    // A trial at the bracket's end is the end; one inside it the limit.
    if (std::fabs(trial - bound) <= side.tau) out.limit = bound;
    else if (side.side > 0 ? trial < bound : trial > bound) out.limit = trial;
    else out.limit = std::nan("");
    return out;
}

// When the variance k of an unstructured block moves from base[k] to
// (*ratio)[k], the covariances in its row and column move by the square root
// of the ratio, so that G stays positive definite (a covariance kept at its
// estimate while its variance goes toward 0 does not); at a variance of 0
// they are held at 0 (at its lower bound, a variance whose ratio to the
// estimate is at the level of rounding, the same).
constexpr double kVanishingRatio = 1e-4;  // square root of the variance's ratio

void keep_correlations(const std::vector<Parm>& parms, const std::vector<double>& base, int32_t k,
                       std::vector<double>* ratio, std::vector<uint8_t>* held) {
    const Parm& pm = parms[size_t(k)];
    if (pm.type != kCovUN || !pm.variance || !(base[size_t(k)] > 0)) return;
    const double x = (*ratio)[size_t(k)];
    const double f = x > 0 ? std::sqrt(x / base[size_t(k)]) : 0.0;
    // Lower triangle by rows: position p = i(i+1)/2 + j, j <= i.
    auto row_of = [](int32_t p) {
        int32_t i = 0;
        while ((i + 1) * (i + 2) / 2 <= p) ++i;
        return i;
    };
    const int32_t first = k - pm.position;
    const int32_t own = row_of(pm.position);
    for (int32_t m = first; m < int32_t(parms.size()) && m < int32_t(ratio->size()); ++m) {
        const Parm& o = parms[size_t(m)];
        if (m != first && o.position == 0) break;  // the next block
        if (o.record != pm.record || o.group != pm.group || o.variance) continue;
        const int32_t i = row_of(o.position), j = o.position - i * (i + 1) / 2;
        if (i != own && j != own) continue;
        const bool vanishing = !(f > kVanishingRatio);
        (*ratio)[size_t(m)] = vanishing ? 0.0 : base[size_t(m)] * f;
        if (vanishing) (*held)[size_t(m)] = 1;
    }
}

// Likelihood-ratio limits of every covariance parameter: for each side the
// value at which the objective has risen by the chi-square quantile, the
// other parameters refitted (profile) or held at their estimates
// (estimated). The search runs on the optimiser's form of the parameter
// (the ratio to a profiled scale); estimated limits are shown on the data's
// scale, profile limits in the optimiser's form; a profiled scale is
// searched on its own value, held at each trial. The fit is put back after
// every evaluation.
int32_t Covtests::lr_limits(const CovparmLrRequest& rq, CovparmLrLimits* out) {
    describe();
    const int32_t c = ctx_->covparm_count;
    const int32_t n = int32_t(parms_.size());
    const double miss = missing();
    out->lower.assign(size_t(n), miss);
    out->lower_p.assign(size_t(n), miss);
    out->upper.assign(size_t(n), miss);
    out->upper_p.assign(size_t(n), miss);
    if (c <= 0 || ctx_->optim == nullptr || ctx_->optim->params == nullptr || ctx_->optimizer.ops == nullptr ||
        ctx_->optimizer.callbacks == nullptr || ctx_->optimizer.run_state == nullptr)
        return 0;
    double quantile = 0;
    if (numeric::chisq_quantile(1 - rq.alpha, 1, &quantile) != 0 || !(quantile > 0)) return 39;
    quiet_ = true;
    limit_search_ = true;
    // A trial whose V is not positive definite fails quietly: the search
    // steps back from it.
    const auto subject_messages = ctx_->subject_messages;
    ctx_->subject_messages = 0;
    FitSnapshot saved;
    std::vector<double> current;
    if (!evaluate_at_estimates(&saved, &current)) {
        saved.restore(ctx_);
        quiet_ = false;
        limit_search_ = false;
        ctx_->subject_messages = subject_messages;
        return 39;
    }
    const OptimState* os = ctx_->optim;
    const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
    struct Probe {
        Covtests* self;
        const FitSnapshot* saved;
        std::vector<double> base;
        int32_t k;
        bool profile;
    };
    auto objective = [](double x, double* f, int32_t* status, void* data) {
        Probe* p = static_cast<Probe*>(data);
        std::vector<double> ratio(p->base);
        ratio[size_t(p->k)] = x;
        bool bad = false;
        if (p->profile) {
            // A refit starts from a positive definite G: the covariances of
            // the profiled variance keep their correlations (and are held at
            // 0 with a variance of 0).
            Test t;
            t.fixed.assign(p->self->parms_.size(), 0);
            keep_correlations(p->self->parms_, p->base, p->k, &ratio, &t.fixed);
            t.fixed[size_t(p->k)] = 1;
            *f = p->self->refit(t, ratio, false, &bad);
        } else {
            *f = p->self->evaluate(ratio, &bad);
        }
        p->saved->restore(p->self->ctx_);
        p->self->ctx_->suspend_iteration_callback = 1;
        *status = bad ? 33 : 0;
    };
    for (int32_t k = 0; k < n; ++k) {
        const Parm& pm = parms_[size_t(k)];
        if (k < c && ctx_->deriv_mask != nullptr && ctx_->deriv_mask[k] == '0') continue;
        if (pm.scale) {
            scale_lr_limits(rq, quantile, saved, current, k, out);
            continue;
        }
        if (k >= c) continue;
        // u: the factor from the optimiser's form to the data's scale.
        const double u = profiled_ && pm.scale_type == 1 ? phi_ : profiled_ && pm.scale_type == 2 ? std::sqrt(phi_) : 1.0;
        // The bounds of the parameter's structure narrowed to their natural
        // range for the search (kept by every restore while it runs).
        FitSnapshot narrowed = saved;
        const bool narrowed_self = narrow_structure(pm, k, lead, rq.profile, current, &narrowed);
        narrowed.restore(ctx_);
        ctx_->suspend_iteration_callback = 1;
        Probe probe{this, &narrowed, current, k, rq.profile};
        ProfileSide side;
        side.estimate = current[size_t(k)];
        // Bounds at the ends of the double range are no bounds to search to.
        side.lower = os->lower != nullptr && os->lower[lead + k] > -kHugeBound ? os->lower[lead + k] : -HUGE_VAL;
        side.upper = os->upper != nullptr && os->upper[lead + k] < kHugeBound ? os->upper[lead + k] : HUGE_VAL;
        // A variance is not probed at its bounds first.
        // An unstructured variance is: its profile at 0 (its covariances
        // held at 0 there) is often below the level, and the limit is 0.
        side.skip_ends = (pm.variance && pm.type != kCovUN) || pm.type == kCovVC || narrowed_self;
        const double e = ctx_->covparm_asy_cov != nullptr && k < ctx_->covparm_asy_order
                             ? ctx_->covparm_asy_cov[int64_t(k) * (k + 1) / 2 + k]
                             : miss;
        side.variance = std::isfinite(e) ? e / (u * u) : 0.0;
        side.tolerance = ctx_->singular_tolerance > 0 ? ctx_->singular_tolerance : kDefaultTolerance;
        side.tau = rq.tolerance;
        side.objective = full_;
        side.quantile = quantile;
        // Under NOBOUND the search is unbounded, except within the natural
        // range of a narrowed parameter.
        side.no_bound = ctx_->no_bounds != 0 && !narrowed_self;
        side.callback = objective;
        side.data = &probe;
        const double shown = rq.profile ? 1.0 : u;
        // Estimated limits: when the level search fails for a side, a
        // second attempt by the optimiser recomputes every requested side.
        // OSDEBUG=4 runs the second search alone, a check of the first.
        bool second_attempt = !rq.profile && ctx_->debug_level == kDebugSecondSearch;
        for (int32_t sd : {-1, 1}) {
            if (second_attempt || (sd < 0 && rq.sides > 0) || (sd > 0 && rq.sides < 0)) continue;
            side.side = sd;
            const ProfileLimit lim = profile_side_limit(side);
            if (lim.status != 0) {
                second_attempt = !rq.profile;
                if (second_attempt) break;
                continue;
            }
            (sd < 0 ? out->lower : out->upper)[size_t(k)] = lim.limit * shown;
            (sd < 0 ? out->lower_p : out->upper_p)[size_t(k)] = lim.p_value;
        }
        for (int32_t sd : {-1, 1}) {
            if (!second_attempt || (sd < 0 && rq.sides > 0) || (sd > 0 && rq.sides < 0)) continue;
            side.side = sd;
            const ProfileLimit lim = gap_limit(side, narrowed, current, k);
            if (lim.status != 0) continue;
            if (!std::isnan(lim.limit)) (sd < 0 ? out->lower : out->upper)[size_t(k)] = lim.limit * shown;
            (sd < 0 ? out->lower_p : out->upper_p)[size_t(k)] = lim.p_value;
        }
        saved.restore(ctx_);
        ctx_->suspend_iteration_callback = 1;
    }
    saved.restore(ctx_);
    quiet_ = false;
    limit_search_ = false;
    ctx_->subject_messages = subject_messages;
    return 0;
}


// Likelihood-ratio limits of a profiled residual scale. At each trial
// scale x the evaluation holds the scale there (it is not profiled out) and
// reads -2 log L at x. Estimated limits keep the other parameters at their
// estimates on the data's scale (their ratios to the scale move with x);
// profile limits refit them at x, starting from there.
void Covtests::scale_lr_limits(const CovparmLrRequest& rq, double quantile, const FitSnapshot& saved,
                               const std::vector<double>& current, int32_t k, CovparmLrLimits* out) {
    if (!profiled_ || !(phi_ > 0)) return;
    struct Probe {
        Covtests* self;
        const FitSnapshot* saved;
        const std::vector<double>* current;
        bool profile;
    };
    auto objective = [](double x, double* f, int32_t* status, void* data) {
        Probe* p = static_cast<Probe*>(data);
        Covtests* t = p->self;
        PelFitContext* ctx = t->ctx_;
        *f = kFailedObjective;
        *status = 33;
        if (!(x > 0) || !std::isfinite(x)) return;
        std::vector<double> ratio(*p->current);
        for (size_t j = 0; j < ratio.size() && j < t->parms_.size(); ++j) {
            const int32_t st = t->parms_[j].scale_type;
            if (st == 1) ratio[j] *= t->phi_ / x;
            else if (st == 2) ratio[j] *= std::sqrt(t->phi_ / x);
        }
        ProfileBoundsState held{x, 0};
        ctx->profile_bounds = &held;
        ctx->profiled_scale = x;
        ctx->inverse_scale = 1.0 / x;
        bool bad = false;
        if (p->profile) {
            Test none;
            none.fixed.assign(t->parms_.size(), 0);
            *f = t->refit(none, ratio, false, &bad);
        } else {
            *f = t->evaluate(ratio, &bad);
        }
        if (bad) *f = kFailedObjective;
        ctx->profile_bounds = nullptr;
        p->saved->restore(ctx);
        ctx->suspend_iteration_callback = 1;
        *status = bad ? 33 : 0;
    };
    Probe probe{this, &saved, &current, rq.profile};
    // The reference of the statistic: -2 log L at the scale's estimate (the
    // fit's own objective there, evaluated in the held form).
    double f0 = 0;
    int32_t st0 = 0;
    Probe at_estimate{this, &saved, &current, false};
    objective(phi_, &f0, &st0, &at_estimate);
    if (st0 != 0) return;
    const double e = ctx_->covparm_asy_cov != nullptr && k < ctx_->covparm_asy_order
                         ? ctx_->covparm_asy_cov[int64_t(k) * (k + 1) / 2 + k]
                         : missing();
    ProfileSide side;
    side.estimate = phi_;
    side.lower = 0;
    side.upper = HUGE_VAL;
    side.skip_ends = true;
    side.variance = std::isfinite(e) ? e : 0.0;
    side.tolerance = ctx_->singular_tolerance > 0 ? ctx_->singular_tolerance : kDefaultTolerance;
    side.tau = rq.tolerance;
    side.objective = f0;
    side.quantile = quantile;
    side.callback = objective;
    side.data = &probe;
    for (int32_t sd : {-1, 1}) {
        if ((sd < 0 && rq.sides > 0) || (sd > 0 && rq.sides < 0)) continue;
        side.side = sd;
        const ProfileLimit lim = profile_side_limit(side);
        if (lim.status != 0) continue;
        (sd < 0 ? out->lower : out->upper)[size_t(k)] = lim.limit;
        (sd < 0 ? out->lower_p : out->upper_p)[size_t(k)] = lim.p_value;
    }
}

}  // namespace covtest_detail

using namespace covtest_detail;

CovparmLrRequest covtest_lr_requests(const PelFitContext* ctx) {
    CovparmLrRequest r;
    if (ctx == nullptr || ctx->counts == nullptr) return r;
    bool profile = false, estimated = false;
    for (const abi::StatementNode* n = ctx->counts->first_node; n != nullptr; n = n->next) {
        if (std::strcmp(n->keyword, "COVTEST") != 0 || !abi::node_flag(n, kFlagCl)) continue;
        double type = kClTypeWald;
        so::slot_value(n, kSlotClType, &type);
        if (type != kClTypeProfile && type != kClTypeEstimated) continue;
        (type == kClTypeProfile ? profile : estimated) = true;
        const bool lower = abi::node_flag(n, kFlagLower), upper = abi::node_flag(n, kFlagUpper);
        r.sides = lower == upper ? 0 : lower ? -1 : 1;
        double alpha = 0.05;
        if (so::slot_value(n, kSlotAlpha, &alpha)) r.alpha = alpha;
        // The distance to a bound that counts as on it: TOLERANCE= of the
        // last such statement that gives a finite one.
        double tol = 0;
        if (so::slot_value(n, kSlotTolerance, &tol) && std::isfinite(tol) && tol >= 0) r.tolerance = tol;
    }
    r.both_types = profile && estimated;
    r.wanted = (profile || estimated) && !r.both_types;
    r.profile = profile;
    if (!(r.alpha > 0 && r.alpha < 1)) r.alpha_outside = true;
    return r;
}

int32_t covparm_profile_bounds(PelFitContext* ctx, CovparmLrRequest rq, CovparmLrLimits* out) {
    if (ctx == nullptr || out == nullptr || ctx->random_count == 0 || ctx->data == nullptr ||
        ctx->data->random == nullptr)
        return 39;
    if (rq.both_types) {
        hostIssueMessage(kCat, kMsgBothLrTypes);
        raise_status(ctx, 3000);
        return 39;
    }
    if (rq.alpha_outside) {
        hostIssueMessage(kCat, kMsgAlphaOutside, "COVTEST");
        rq.alpha = 0.05;
    }
    const bool integral = ctx->method_code == kMethodLaplace || ctx->method_code == kMethodQuad;
    // A composite fit's refits and evaluations go through its own objective.
    if (ctx->method_code != kPseudoLikelihoodCode && ctx->method_code != kMethodComposite && !integral) return 39;
    Covtests tests(ctx, integral);
    return tests.lr_limits(rq, out);
}

}  // namespace ovr::peltrax
