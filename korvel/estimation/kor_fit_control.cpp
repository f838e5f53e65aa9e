// Fit control: the set-up of the parameters and bounds, the state machine,
// the convergence test and the Newton step with its parameter check.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/numeric/chol_row.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/kor_messages.h"

using kor_linear::packed_size;
using kor_linear::pk;

namespace {

constexpr double kUnusable = DBL_MAX;
constexpr double kCorrelationLimit = 0.9999999999999999;

void pass_reset(KorEstimationState* s) { s->subject_index = 0; }

// Subject advance of a per-subject state: the same pass negated while
// subjects remain, else 0 (the caller picks the next state).
bool advance_subject(KorEstimationState* s) {
    s->subject_index += 1;
    return s->subject_index < s->subject_count;
}

int32_t set_state(KorEstimationState* s, int32_t state) {
    s->fit_state = state;
    return state;
}

// The parameters a structure does not estimate: f(index) for each element
// of a banded UN or UNR triangle at a lag of the band count or more, and
// for the first element of UN@UN's second factor, since the product is the
// same for any split of the scale between the two factors.
template <class F>
void for_each_held_element(const KorEstimationState* s, F f) {
    for (int32_t i = 0; i < s->structure_count; ++i) {
        const KorEstStructure& st = s->structures[i];
        if (st.type == kCovUnUn) {
            f(st.first_parm + st.product_order * (st.product_order + 1) / 2);
            continue;
        }
        if ((st.type != kCovUn && st.type != kCovUnr) || st.subtype <= 0 || st.subtype >= st.order) continue;
        for (int32_t r = 1; r < st.order; ++r)
            for (int32_t c = 0; c + st.subtype <= r; ++c)
                f(st.first_parm + (st.type == kCovUn ? r * (r + 1) / 2 + c : st.order + r * (r - 1) / 2 + c));
    }
}

// Those elements keep their starting values (0 outside a band and 1 for
// UN@UN, unless PARMS gives others).
void hold_outside_bands(KorEstimationState* s) {
    for_each_held_element(s, [s](int32_t at) { s->lower_bounds[at] = s->upper_bounds[at] = s->cov_parms[at]; });
}

}  // namespace

int32_t kor_held_parameter_count(const KorEstimationState* s) {
    int32_t count = 0;
    for_each_held_element(s, [&count](int32_t) { ++count; });
    return count;
}

namespace {

// Position within an FA structure's parameters of the loading (r, j): the
// loadings follow D by rows, row r holding min(r + 1, q) of them.
int32_t fa_loading(const KorEstStructure& st, int32_t r, int32_t j) {
    const int32_t q = std::min(st.subtype, st.order);
    const int32_t row = r < q ? r * (r + 1) / 2 : q * (q + 1) / 2 + (r - q) * q;
    return st.variance_count + row + j;
}

}  // namespace

int32_t fa_diagonal_loading(const KorEstStructure& st, int32_t i) { return fa_loading(st, i, i); }

namespace {

// A factor's loadings enter the covariance only through the products of its
// column, so negating the whole column leaves the objective unchanged; its
// leading loading is bounded below by 0 only to fix that sign. When that
// loading rests at 0 while the objective falls towards negative values, the
// column is negated instead (with the gradient and Hessian entries of the
// column, the derivatives at the reflected point), so that the loading can
// leave its bound. Returns true when parameter i was such a loading.
bool reflect_factor_column(KorEstimationState* s, int32_t i) {
    const int32_t k = s->cov_parm_count;
    for (int32_t t = 0; t < s->structure_count; ++t) {
        const KorEstStructure& st = s->structures[t];
        if (st.type != kCovFa || i < st.first_parm || i >= st.first_parm + st.parm_count) continue;
        const int32_t q = std::min(st.subtype, st.order);
        for (int32_t j = 0; j < q; ++j) {
            if (st.first_parm + fa_diagonal_loading(st, j) != i) continue;
            const auto in_column = [&](int32_t a) {
                for (int32_t r = j; r < st.order; ++r)
                    if (a == st.first_parm + fa_loading(st, r, j)) return true;
                return false;
            };
            for (int32_t a = 0; a < k; ++a) {
                if (!in_column(a)) continue;
                s->cov_parms[a] = -s->cov_parms[a];
                s->gradient[a] = -s->gradient[a];
                for (int32_t b = 0; b < k; ++b)
                    if (!in_column(b)) s->hessian[pk(std::max(a, b), std::min(a, b))] *= -1.0;
            }
            return true;
        }
    }
    return false;
}

}  // namespace

int32_t default_structure_values(const KorEstStructure& st, double* theta) {
    double* q = theta + st.first_parm;
    switch (st.type) {
        case kCovVc:
            q[0] = 1.0;
            break;
        case kCovCs:
            if (st.leading_variance) {
                q[0] = 1.0;
                q[1] = 0.0;
            } else {
                q[0] = 0.0;
            }
            break;
        case kCovUn:
            for (int32_t j = 0; j < st.order; ++j) q[j * (j + 1) / 2 + j] = 1.0;
            break;
        case kCovAr1:
            if (st.leading_variance) q[0] = 1.0;
            break;
        case kCovSp:
            if (st.leading_variance) q[0] = 1.0;
            break;
        case kCovToep:  // the lag covariances 0, the variance 1
            for (int32_t j = 0; j < st.parm_count; ++j) q[j] = 0.0;
            if (st.leading_variance) q[0] = 1.0;
            break;
        case kCovArh1:
        case kCovCsh:  // variances of the positions, then the correlation
            for (int32_t j = 0; j < st.order; ++j) q[j] = 1.0;
            q[st.order] = 0.0;
            break;
        case kCovUnr:     // variances of the positions, then the correlations
        case kCovToeph:   // variances, then the correlations of the lags
        case kCovAnte1:   // variances, then the correlations of neighbours
        case kCovArmah11:  // variances, then rho and gamma
            for (int32_t j = 0; j < st.parm_count; ++j) q[j] = j < st.order ? 1.0 : 0.0;
            break;
        case kCovHf:  // variances 1 and lambda 1: the identity
            for (int32_t j = 0; j <= st.order && j < st.parm_count; ++j) q[j] = 1.0;
            break;
        case kCovArma11:  // rho and gamma 0: the identity
        case kCovLocalAdd:
        case kCovLocalExp:
        case kCovPom:
        case kCovLocalQuad:  // the local parameters 0 (no change of R), a variance 1
            for (int32_t j = 0; j < st.parm_count; ++j) q[j] = 0.0;
            if (st.leading_variance && st.type != kCovLocalAdd) q[0] = 1.0;
            break;
        case kCovUnAr:
        case kCovUnCs:
        case kCovUnUn: {  // the UN factors the identity, the correlation 0
            const int32_t a = st.product_order;
            for (int32_t j = 0; j < st.parm_count; ++j) q[j] = 0.0;
            for (int32_t j = 0; j < a; ++j) q[j * (j + 1) / 2 + j] = 1.0;
            if (st.type == kCovUnUn)
                for (int32_t j = 0; a * (a + 1) / 2 + j * (j + 1) / 2 + j < st.parm_count; ++j)
                    q[a * (a + 1) / 2 + j * (j + 1) / 2 + j] = 1.0;
            break;
        }
        case kCovLin:  // each coefficient matrix once
            for (int32_t j = 0; j < st.parm_count; ++j) q[j] = 1.0;
            break;
        case kCovFa: {  // D = I when it has variances, else the leading loadings
            for (int32_t j = 0; j < st.parm_count; ++j) q[j] = 0.0;
            if (st.variance_count > 0) {
                for (int32_t j = 0; j < st.variance_count; ++j) q[j] = 1.0;
            } else {
                for (int32_t i = 0; i < std::min(st.subtype, st.order); ++i)
                    q[fa_diagonal_loading(st, i)] = 1.0;
            }
            break;
        }
        default:
            break;
    }
    return 0;
}

int32_t kor_init_covparms(KorEstimationState* s, const double* parms) {
    const int32_t k = s->cov_parm_count;
    s->fit_state = kFitStart;
    s->previous_objective = 1e15;
    s->objective_with_constant = 0;
    s->iteration = 0;
    s->fit_done = 0;
    s->final_pass = 0;
    s->derivatives_current = 0;
    s->stop_code = 0;
    s->evaluations = 0;
    s->halvings = 0;
    s->convergence_status = kNoConvergenceStatus;
    s->start_time = kor_clock_seconds();
    s->g_positive_definite = 1;
    s->bounded_fit_active = 0;
    s->objective_n = s->observation_count;
    for (int32_t j = 0; j < s->fixed_count; ++j) s->fixed_solution[j] = 0.0;
    // Starting values: the PARMS values, else the defaults (MIVQUE0 refines them).
    for (int32_t i = 0; i <= k; ++i) s->cov_parms[i] = 0.0;
    s->cov_parms[k] = 1.0;
    if (s->residual_index >= 0) s->cov_parms[s->residual_index] = 1.0;
    // Spatial structures start with usable ranges, smoothness and anisotropy.
    for (int32_t i = 0; i < s->structure_count; ++i) {
        const KorEstStructure& st = s->structures[i];
        if (st.type != kCovSp) continue;
        double* q = s->cov_parms + st.first_parm + (st.leading_variance ? 1 : 0);
        if (st.subtype == kSpExpa) {
            for (int32_t j = 0; j < st.coord_count; ++j)
                q[j] = 141.9565425786768 / (st.coord_count + 1);
        } else if (st.subtype == kSpMatern || st.subtype == kSpMathsw) {
            q[1] = 0.5;
        } else if (st.subtype >= kSpExpga && st.subtype <= kSpSphga) {
            q[0] = 1.0;
            q[1] = 0.5;
            q[2] = 0.0;
        }
    }
    s->parms_given = parms != nullptr;
    if (parms != nullptr) {
        for (int32_t i = 0; i < k; ++i) s->cov_parms[i] = parms[i];
    } else {
        // Only R-side structures get their defaults: G starts at 0 (V = R).
        for (int32_t i = 0; i < s->structure_count; ++i)
            if (s->structures[i].r_side) default_structure_values(s->structures[i], s->cov_parms);
    }
    // The data pass ends with the starting values: no MIVQUE0 before it.
    if (s->data_pass_wanted) s->mivque0_start = s->mivque0_method = 0;
    s->mivque0_pending =
        (s->mivque0_start && !s->parms_given && s->structure_count > 0) || s->mivque0_method;
    // Without iterations the starting values are the estimates; a pending
    // MIVQUE0 start is computed first (as under METHOD=MIVQUE0), whether or
    // not final derivatives follow, so the fit does not end at the default
    // G = 0 on one road and at the MIVQUE0 values on the others.
    if (!s->bounded_fit && !s->mivque0_pending && !s->data_pass_wanted) {
        s->fit_done = 1;
        s->final_pass = s->extra_objective_pass ? 0 : 1;
    }
    // Bounds.
    for (int32_t i = 0; i < k; ++i) {
        s->lower_bounds[i] = s->no_bound ? -kUnusable : 0.0;
        s->upper_bounds[i] = kUnusable;
    }
    if (s->residual_index >= 0 && !s->no_bound)
        s->lower_bounds[s->residual_index] = s->small_tolerance;
    for (int32_t i = 0; i < s->structure_count && !s->no_bound; ++i) {
        const KorEstStructure& st = s->structures[i];
        const int32_t l0 = st.first_parm;
        const int32_t v = st.leading_variance ? 1 : 0;
        const auto correlation = [s](int32_t j) {
            s->lower_bounds[j] = -kCorrelationLimit;
            s->upper_bounds[j] = kCorrelationLimit;
        };
        switch (st.type) {
            case kCovCs:
                s->lower_bounds[l0 + (st.leading_variance ? 1 : 0)] = -kUnusable;
                break;
            case kCovLin:  // coefficients of any sign
                for (int32_t j = 0; j < st.parm_count; ++j) s->lower_bounds[l0 + j] = -kUnusable;
                break;
            case kCovUn:
                for (int32_t r = 1; r < st.order; ++r)
                    for (int32_t c = 0; c < r; ++c)
                        s->lower_bounds[l0 + r * (r + 1) / 2 + c] = -kUnusable;
                break;
            case kCovAr1:
            case kCovArh1:
            case kCovCsh: {
                const int32_t rho = st.type == kCovAr1 ? l0 + (st.leading_variance ? 1 : 0)
                                                        : l0 + st.order;
                s->lower_bounds[rho] = -kCorrelationLimit;
                s->upper_bounds[rho] = kCorrelationLimit;
                break;
            }
            case kCovSp: {
                const int32_t l = l0 + (st.leading_variance ? 1 : 0);
                const int32_t end = l0 + st.parm_count;
                if (st.subtype == kSpPow || st.subtype == kSpPowa) {
                    for (int32_t j = l; j < (st.subtype == kSpPowa ? end : l + 1); ++j) {
                        s->lower_bounds[j] = -kCorrelationLimit;
                        s->upper_bounds[j] = kCorrelationLimit;
                    }
                } else if (st.subtype == kSpMatern || st.subtype == kSpMathsw) {
                    s->lower_bounds[l + 1] = 0.001;
                } else if (st.subtype == kSpLear) {
                    s->upper_bounds[l] = 0.999;
                } else if (st.subtype >= kSpExpga && st.subtype <= kSpSphga) {
                    s->lower_bounds[l + 1] = 1e-5;
                    s->lower_bounds[l + 2] = -kUnusable;
                }
                break;
            }
            case kCovUnr:    // the correlations after the variances
            case kCovToeph:
            case kCovAnte1:
                for (int32_t j = st.order; j < st.parm_count; ++j) correlation(l0 + j);
                break;
            case kCovArmah11:  // rho a correlation, gamma free
                correlation(l0 + st.order);
                s->lower_bounds[l0 + st.order + 1] = -kUnusable;
                break;
            case kCovArma11:  // rho and gamma are correlations
                correlation(l0 + v);
                correlation(l0 + v + 1);
                break;
            case kCovLocalAdd:
            case kCovLocalExp:
            case kCovLocalQuad:
                for (int32_t j = v; j < st.parm_count; ++j) s->lower_bounds[l0 + j] = -kUnusable;
                break;
            case kCovPom:
                s->lower_bounds[l0 + v] = -kUnusable;
                break;
            case kCovUnAr:
            case kCovUnCs:
            case kCovUnUn: {  // the covariances of the UN factors free, the correlation a correlation
                const int32_t a = st.product_order;
                for (int32_t r = 1; r < a; ++r)
                    for (int32_t c = 0; c < r; ++c) s->lower_bounds[l0 + r * (r + 1) / 2 + c] = -kUnusable;
                if (st.type != kCovUnUn) {
                    correlation(l0 + a * (a + 1) / 2);
                    break;
                }
                for (int32_t r = 1; a * (a + 1) / 2 + r * (r + 1) / 2 < st.parm_count; ++r)
                    for (int32_t c = 0; c < r; ++c)
                        s->lower_bounds[l0 + a * (a + 1) / 2 + r * (r + 1) / 2 + c] = -kUnusable;
                break;
            }
            case kCovToep:  // covariances at the lags
                for (int32_t j = st.leading_variance ? 1 : 0; j < st.parm_count; ++j)
                    s->lower_bounds[l0 + j] = -kUnusable;
                break;
            case kCovFa: {  // loadings free but the leading diagonal (its sign)
                for (int32_t j = st.variance_count; j < st.parm_count; ++j)
                    s->lower_bounds[l0 + j] = -kUnusable;
                for (int32_t i = 0; i < std::min(st.subtype, st.order); ++i)
                    s->lower_bounds[l0 + fa_diagonal_loading(st, i)] = 0.0;
                break;
            }
            default:
                break;
        }
    }
    hold_outside_bands(s);
    return 0;
}

int32_t kor_anisotropy_start(KorEstimationState* s, double (*objective)(void*), void* context) {
    const int32_t k = s->cov_parm_count;
    int32_t angles = 0;
    for (int32_t i = 0; i < s->structure_count; ++i) {
        const KorEstStructure& st = s->structures[i];
        if (st.type == kCovSp && st.subtype >= kSpExpga && st.subtype <= kSpSphga) ++angles;
    }
    if (angles == 0) return 0;
    auto* best_theta = static_cast<double*>(pool_alloc_zeroed(s->pool, int64_t(k + 1) * 8));
    if (best_theta == nullptr) hostExitStep(kStatusMemory, 0);
    std::memcpy(best_theta, s->cov_parms, size_t(k + 1) * sizeof(double));
    const int32_t evaluations = s->evaluations;
    double best = DBL_MAX;
    int32_t tried = 0;
    for (const double scale : {0.5, 1.5}) {
        for (int32_t power = 0; power < 3; ++power) {
            const double angle = double(1 << power) * std::numbers::pi / 4.0 - std::numbers::pi / 4.0;
            for (int32_t i = 0; i < s->structure_count; ++i) {
                const KorEstStructure& st = s->structures[i];
                if (st.type != kCovSp || st.subtype < kSpExpga || st.subtype > kSpSphga) continue;
                const int32_t a = st.first_parm + (st.leading_variance ? 1 : 0) + 2;
                s->cov_parms[a] = angle;
                s->cov_parms[a - 1] = scale;
            }
            const double f = objective != nullptr ? objective(context) : kor_objective_at_params(s);
            const double candidate =
                std::isfinite(f) && f != kUnusable ? f + s->objective_n * 1.8378770664093453 : DBL_MAX;
            ++tried;
            if (candidate <= best) {
                best = candidate;
                std::memcpy(best_theta, s->cov_parms, size_t(k + 1) * sizeof(double));
            }
        }
    }
    std::memcpy(s->cov_parms, best_theta, size_t(k + 1) * sizeof(double));
    s->evaluations = evaluations;  // the search is part of the start, not of the fit
    return tried;
}

int32_t fit_iteration_step(KorEstimationState* s) {
    int32_t state = s->fit_state < 0 ? -s->fit_state : s->fit_state;
    if (state > kFitAnova) return set_state(s, kFitStop);
    s->fit_state = state;
    switch (state) {
        case kFitStart:
            pass_reset(s);
            if (s->bounded_fit && !s->mivque0_pending) return set_state(s, kFitBounded);
            return set_state(s, -kFitObjectivePass);
        case kFitObjectivePass:
            if (kor_subject_objective(s) != 0) return set_state(s, kFitStop);
            if (advance_subject(s)) return set_state(s, -kFitObjectivePass);
            return set_state(s, kFitEndObjective);
        case kFitEndObjective:
            if (kor_finish_objective(s) != 0) return set_state(s, kFitStop);
            pass_reset(s);
            if (s->final_pass) {
                if (s->bounded_fit || !s->final_derivatives_wanted) return set_state(s, kFitStop);
                return set_state(s, -kFitDerivativePass);
            }
            if (!s->bounded_fit && s->iteration != 0 && s->extra_objective_pass) {
                s->final_pass = 1;
                return set_state(s, -kFitObjectivePass);
            }
            return set_state(s, kFitConvergenceTest);
        case kFitConvergenceTest: {
            const int32_t r = kor_iteration_history(s);
            pass_reset(s);
            if (r == 100) return set_state(s, -kFitObjectivePass);
            if (r == 0 && s->data_pass_wanted) {
                s->data_pass_active = 1;
                return set_state(s, -kFitDataPass);
            }
            if (r == 0) return set_state(s, -kFitDerivativePass);
            if (r >= 1 && r <= 3) {
                s->mivque0_pending = 0;
                s->final_pass = 1;
                s->fit_done = 1;
                return set_state(s, -kFitObjectivePass);
            }
            // The Newton road ends without estimates: the iteration limit
            // (-1), the halving limit (-2, named by its message) or no
            // objective at the starting values (-3).
            s->convergence_status = r == -1   ? kConvergenceIterationLimit
                                    : r == -3 ? kConvergenceNotEvaluated
                                              : kConvergenceDidNotConverge;
            return set_state(s, kFitStop);
        }
        case kFitDerivativePass:
            if (kor_subject_derivatives(s) != 0) return set_state(s, kFitStop);
            if (advance_subject(s)) return set_state(s, -kFitDerivativePass);
            if (s->mivque0_pending) {
                assemble_newton_system(s);
                return set_state(s, kFitMivque0);
            }
            if (s->final_pass) {
                assemble_newton_system(s);
                return set_state(s, kFitStop);
            }
            return set_state(s, kFitNewtonSystem);
        case kFitNewtonSystem:
            if (assemble_newton_system(s) != 0) return set_state(s, kFitStop);
            return set_state(s, kFitNewtonStep);
        case kFitNewtonStep:
            if (newton_step_with_shortening(s) != 0) return set_state(s, kFitStop);
            pass_reset(s);
            return set_state(s, -kFitObjectivePass);
        case kFitHold:
            return kFitHold;
        case kFitMivque0:
            kor_mivque0_estimates(s);
            pass_reset(s);
            if (!s->bounded_fit) {
                s->fit_done = 1;
                s->final_pass = s->extra_objective_pass ? 0 : 1;
                return set_state(s, -kFitObjectivePass);
            }
            return set_state(s, s->newton_after_start ? -kFitObjectivePass : kFitBounded);
        case kFitDataPass:
            if (s->subject_index + 1 < s->subject_count) {
                s->subject_index += 1;
                return set_state(s, -kFitDataPass);
            }
            s->data_pass_active = 0;
            s->final_pass = 1;
            s->fit_done = 1;
            pass_reset(s);
            return set_state(s, -kFitObjectivePass);
        case kFitBounded: {
            const int32_t r = kor_bounded_fit(s);
            if (r == 0) {
                s->final_pass = 1;
                pass_reset(s);
                return set_state(s, -kFitObjectivePass);
            }
            return set_state(s, kFitStop);
        }
        default:
            return set_state(s, kFitStop);
    }
}

int32_t kor_run_fit(KorEstimationState* s) {
    int32_t state = s->fit_state;
    while (state != kFitStop && state != kFitHold) {
        if (state < 0 && s->entries.load_subject_rows(s) != 0) return set_state(s, kFitStop);
        state = fit_iteration_step(s);
    }
    return state;
}

namespace {

// Runs the machine from start until it reaches stop_at (or ends).
int32_t run_until(KorEstimationState* s, int32_t start, int32_t stop_at) {
    s->subject_index = 0;
    int32_t state = set_state(s, start);
    while (state != stop_at && state != kFitStop) {
        if (state < 0 && s->entries.load_subject_rows(s) != 0) return 1;
        state = fit_iteration_step(s);
    }
    return state == stop_at ? 0 : 1;
}

}  // namespace

double kor_objective_at_params(KorEstimationState* s) {
    const int32_t saved = s->fit_state;
    s->derivatives_current = 0;
    const int32_t r = run_until(s, s->subject_count > 0 ? -kFitObjectivePass : kFitEndObjective,
                                kFitConvergenceTest);
    s->fit_state = saved;
    if (r != 0 && s->stop_code == 0) return kUnusable;
    return s->objective;
}

int32_t kor_derivatives_at_params(KorEstimationState* s) {
    const int32_t saved = s->fit_state;
    const uint8_t final_pass = s->final_pass, mivque0 = s->mivque0_pending;
    s->final_pass = 0;
    s->mivque0_pending = 0;
    const int32_t r =
        run_until(s, s->subject_count > 0 ? -kFitDerivativePass : kFitNewtonSystem, kFitNewtonStep);
    s->final_pass = final_pass;
    s->mivque0_pending = mivque0;
    s->fit_state = saved;
    return r;
}

int32_t kor_iteration_history(KorEstimationState* s) {
    const int32_t k = s->cov_parm_count;
    if (s->stop_code != 0) return s->bounded_fit_active ? 0 : 2;
    if (s->active_set_ridge > 0 && s->active_set_ridge == s->active_set.ridge_start)
        s->active_set.ridge_start =
            std::max(s->singular_tolerance, 0.1 * s->active_set.ridge_start);
    double e = 1e15;
    int32_t result = 0;
    const bool unusable = !std::isfinite(s->objective) || s->objective == kUnusable;
    if (s->iteration == 0) {
        if (s->objective_with_constant == 0)
            s->objective_with_constant = s->objective_n * 1.8378770664093453 + s->objective;
        if (unusable && !s->bounded_fit_active) {
            // No likelihood at the starting values: nothing to halve back to.
            return -3;
        }
    } else if (unusable) {
        if (s->bounded_fit_active) {
            s->stop_code = 2;
            return 0;
        }
        // Treated as a rise: the step is halved below.
    } else {
        // Copies of the gradient and Hessian without the parameters held at a bound.
        double* g = s->derivative_work;
        double* h = s->derivative_work + k;
        int32_t m = 0;
        int32_t* keep = s->work_index;
        for (int32_t i = 0; i < k; ++i) {
            bool held = false;
            if (s->bounded_fit_active) {
                for (int32_t a = 0; a < k; ++a)
                    if (s->active_index[a] == i) held = true;
            }
            if (held) {
                const double lo = s->lower_bounds[i], hi = s->upper_bounds[i];
                if (lo == hi) continue;  // held by the user: never released
                const bool at_lower =
                    hi == kUnusable
                        ? true
                        : (lo == -kUnusable ? false : s->cov_parms[i] < 0.5 * (lo + hi));
                if ((at_lower && s->gradient[i] < -s->singular_tolerance) ||
                    (!at_lower && s->gradient[i] > s->singular_tolerance))
                    return -(i + 1);
                if (at_lower && lo == 0.0 && s->cov_parms[i] == 0.0 &&
                    s->gradient[i] > s->singular_tolerance && reflect_factor_column(s, i))
                    return -(i + 1);
                continue;
            }
            keep[m++] = i;
        }
        for (int32_t a = 0; a < m; ++a) {
            g[a] = s->gradient[keep[a]];
            for (int32_t b = 0; b <= a; ++b) h[pk(a, b)] = s->hessian[pk(keep[a], keep[b])];
        }
        if (s->criterion_kind == 0) {
            e = std::fabs(s->objective - s->previous_objective);
        } else if (s->criterion_kind == 1) {
            e = 0;
            for (int32_t a = 0; a < m; ++a) e = std::max(e, std::fabs(g[a]));
        } else {
            e = 0;
            bool factored = true;
            for (int32_t a = 0; a < m && factored; ++a) {
                const double d0 = std::fabs(h[pk(a, a)]);
                const double tol = d0 > 0 ? s->chol_tolerance * d0 : s->chol_tolerance;
                if (!(ovr::numeric::packed_chol_row(a, h, tol) > tol)) factored = false;
            }
            if (factored) kor_linear::forward_solve_columns(h, m, g, 1);
            for (int32_t a = 0; a < m; ++a) e += g[a] * g[a];
        }
        if (!s->absolute_criterion)
            e = std::fabs(s->objective) >= s->small_tolerance ? e / std::fabs(s->objective)
                                                              : kUnusable;
    }
    // Rise test: halve the step back towards the previous parameters.
    if (!s->bounded_fit_active && s->iteration > 0 &&
        (unusable || s->objective > s->previous_objective + s->convergence_tolerance)) {
        for (int32_t i = 0; i < k; ++i)
            s->cov_parms[i] = 0.5 * (s->cov_parms[i] + s->previous_cov_parms[i]);
        s->halvings += 1;
        if (s->report_iterations && s->halvings > s->halving_limit) {
            hostIssueMessage(kKorCatalogue, kMsgHalvingLimit);
            return -2;
        }
        return 100;
    }
    s->criterion = s->iteration == 0 ? std::nan("") : e;
    if (s->entries.report_row) s->entries.report_row(s);
    if (result == 0) result = e >= s->convergence_tolerance ? 1 : 0;
    if (s->scoring && result != 0 && s->iteration >= static_cast<int32_t>(s->scoring_iterations))
        s->scoring = 0;
    s->iteration += 1;
    if (s->bounded_fit_active) {
        s->previous_objective = s->objective;
        return result;
    }
    if (s->iteration > s->max_iterations) return -1;
    s->previous_objective = s->objective;
    if (!s->bounded_fit && ((s->parms_given && !s->mivque0_method) || s->iteration == 2)) return 3;
    return e < s->convergence_tolerance ? 2 : 0;
}

int32_t check_covparms(KorEstimationState* s) {
    for (int32_t i = 0; i < s->structure_count; ++i) {
        const KorEstStructure& st = s->structures[i];
        const double* q = s->cov_parms + st.first_parm;
        switch (st.type) {
            case kCovVc:
                if (q[0] < 0) {
                    hostLogPrintf("%2zVariance component is negative.");
                    return 1;
                }
                break;
            case kCovUn:
                for (int32_t j = 0; j < st.order; ++j)
                    if (q[j + j * (j + 1) / 2] < 0) {
                        hostLogPrintf("%2zUnstructured variance component %s", "is negative.");
                        return 1;
                    }
                break;
            case kCovAr1:
            case kCovSp: {
                const int32_t v = st.leading_variance ? 1 : 0;
                if (v == 1 && q[0] < 0) {
                    hostLogPrintf("%2zAR(1)/SP variance component is %s", "negative.");
                    return 1;
                }
                // Of the spatial kinds only the power families and LEAR carry
                // a correlation (one per coordinate under POWA); the others'
                // parameters are ranges, of any size above 0.
                int32_t correlations = 1;
                if (st.type == kCovSp)
                    correlations = st.subtype == kSpPowa ? st.coord_count
                                   : (st.subtype == kSpPow || st.subtype == kSpLear) ? 1
                                                                                      : 0;
                for (int32_t j = 0; j < correlations; ++j)
                    if (std::fabs(q[v + j]) >= 1) {
                        hostLogPrintf("%2zAR(1)/SP parameter is not %s", "inside the unit circle.");
                        return 1;
                    }
                break;
            }
            case kCovToep:
                if (st.leading_variance && q[0] < 0) {
                    hostLogPrintf("%2zTOEP variance component is %s", "negative.");
                    return 1;
                }
                break;
            case kCovFa:
                for (int32_t j = 0; j < st.variance_count; ++j)
                    if (q[j] < 0) {
                        hostLogPrintf("%2zFactor analytic variance component %s", "is negative.");
                        return 1;
                    }
                break;
            default:
                break;
        }
    }
    hold_outside_bands(s);
    return 0;
}

int32_t newton_step_with_shortening(KorEstimationState* s) {
    const int32_t k = s->cov_parm_count;
    const int32_t m = k + 1;
    // Dedicated work vectors: the bounds stay intact for the tables and tests.
    double* diag = s->work;
    double* work = s->work + m + 1;
    sweep_packed_logdet(s->hessian, 0, k, m, s->pivot_marks, work, diag, s->singular_tolerance,
                        nullptr, 1);
    double* step = s->hessian + pk(k, 0);
    for (int32_t i = 0; i < k; ++i) {
        s->previous_cov_parms[i] = s->cov_parms[i];
        s->cov_parms[i] -= step[i];
    }
    s->halvings = 0;
    if (s->no_bound) return 0;
    int32_t count = 0;
    while (check_covparms(s) != 0) {
        if (++count > 501) {
            hostLogPrintf("%3zStep-shortening failed.");
            return 1;
        }
        for (int32_t i = 0; i < k; ++i) {
            step[i] *= 0.8;
            s->cov_parms[i] = s->previous_cov_parms[i] - step[i];
        }
    }
    if (s->report_iterations && count > 1) hostLogPrintf("StepShortenings = %d", count);
    return 0;
}

int32_t kor_asymptotic_covariance(KorEstimationState* s) {
    const int32_t k = s->cov_parm_count;
    if (kor_derivatives_at_params(s) != 0) return -1;
    double* a = s->asymptotic_cov;
    for (int64_t i = 0; i < packed_size(k); ++i) a[i] = 0.5 * s->hessian[i];
    // The bounded fit determines nothing of a parameter it holds at a bound
    // (HOLD= holds a parameter at a bound of its own): its row and column
    // leave the information, so the inverse and the degrees of freedom built
    // on it carry none of its variance.
    if (s->bounded_fit)
        for (int32_t i = 0; i < k; ++i) {
            const double x = s->cov_parms[i], lo = s->lower_bounds[i], hi = s->upper_bounds[i];
            const bool at_bound = (lo > -kUnusable && std::fabs(x - lo) <= s->small_tolerance) ||
                                  (hi < kUnusable && std::fabs(hi - x) <= s->small_tolerance);
            if (!at_bound) continue;
            for (int32_t j = 0; j < k; ++j) a[pk(std::max(i, j), std::min(i, j))] = 0.0;
        }
    double* diag = s->work;
    double* work = s->work + k + 1;
    double logdet = 0;
    const int32_t rank = sweep_packed_logdet(a, 0, k, k, s->pivot_marks, work, diag,
                                             s->singular_tolerance, &logdet, 1);
    s->hessian_positive_definite = rank == k ? 1 : 0;
    if (!std::isfinite(logdet)) hostIssueMessage(kKorCatalogue, kMsgInformationLogDet);
    // A refit of the influence diagnostics (which reports no iterations)
    // says once for the group that its information is singular for the
    // degrees-of-freedom method; the fit itself says so with its tables.
    if (rank < k && !s->report_iterations && s->ddfm_name != nullptr && s->refit_notes != nullptr) {
        const uint8_t bit = rank > 0 ? 1 : 2;
        if (!(*s->refit_notes & bit))
            hostIssueMessage(kKorCatalogue, rank > 0 ? kMsgRefitInformationSingular : kMsgRefitInformationEmpty,
                             int32_t(std::strlen(s->ddfm_name)), s->ddfm_name);
        *s->refit_notes |= bit;
    }
    return rank;
}
