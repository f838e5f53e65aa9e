// The requests of the optimiser, the marginal likelihood over subjects, the
// mode search of one subject, the factorisation of its Hessian with ridging,
// and G of all subjects with the utility files.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/abi/utility_file.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/numeric/chol_row.h"
#include "common/numeric/eigen_symmetric.h"
#include "common/numeric/eigen_tridiag.h"
#include "common/numeric/lu_decompose.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/data/fit_adapter.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/neighbours.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/intapprox/ia_internal.h"

namespace ovr::peltrax {
namespace {

constexpr double kRidgeFloor = 1.053671212772351e-8;
constexpr double kRidgeStepLimit = 8.988465674311578e307;
constexpr double kHalfLog2 = 0.3465735902799727;
constexpr double kLog2 = 0.6931471805599454;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kLogPi = 1.1447298858494002;

double tau_of(const PelFitContext* ctx) {
    const double t = ctx->singular_tolerance;
    return t > 1.110223024625157e-16 ? t : 1.110223024625157e-12;
}

double chol_tol_of(const PelFitContext* ctx) {
    return ctx->chol_tolerance > 0 ? ctx->chol_tolerance : 1.110223024625157e-12;
}

int32_t rule_of(const PelFitContext* ctx) {
    return ctx->method_code == kMethodQuad && ctx->quadrature != nullptr ? ctx->quadrature->point_count : 0;
}

}  // namespace

// Adds the subject's conditional statistics to its distribution group.
void add_subject_sums(PelFitContext* ctx, const IntegralApproxState* st) {
    DistributionSet* ds = ctx->dist_set;
    if (ds == nullptr || ds->accumulators == nullptr) return;
    int32_t k = ctx->dist >= 1 && ctx->dist <= kMaxDistCode ? ds->accumulator_index[ctx->dist - 1] : 0;
    if (k < 0 || k >= ds->count) k = 0;
    ds->accumulators[k].conditional_sum += st->group_neg2loglik;
    ds->accumulators[k].pearson_sum += st->group_pearson;
    ctx->pearson_total += st->group_pearson;
}

namespace {

void clear_group_sums(PelFitContext* ctx) {
    DistributionSet* ds = ctx->dist_set;
    ctx->pearson_total = 0;
    if (ds == nullptr || ds->accumulators == nullptr) return;
    for (int32_t k = 0; k < ds->count; ++k) {
        ds->accumulators[k].conditional_sum = 0;
        ds->accumulators[k].pearson_sum = 0;
    }
}

// Creates one utility file: true on success.
bool create_file(HostUtilFile** file, const char* name) {
    UtilFileSpec spec;
    fill_util_file_spec(&spec, name);
    HostUtilFile* f = nullptr;
    const int32_t status = intapprox_neighbours().file_create(&f, &spec, 0);
    if ((static_cast<uint32_t>(status) & kUtilCreateOkMask) != kUtilCreateOk || f == nullptr) return false;
    *file = f;
    return true;
}

// Issues the failure of subject s's mode search when EBDETAILS asks for it.
void report_search_failure(PelFitContext* ctx, const IntegralApproxState* st, int32_t s, int32_t it,
                           bool term_failed, bool logdet_bad, bool shrink_exhausted, double last_m) {
    if (!st->eb_messages) return;
    char text[512];
    std::memset(text, ' ', sizeof text);
    int32_t len = 0;
    if (logdet_bad) {
        len = hostFormatMessage(text, int32_t(sizeof text), kCatIntApprox, 777);
    } else if (shrink_exhausted) {
        len = hostFormatMessage(text, int32_t(sizeof text), kCatIntApprox, 778, st->eb_shrink_factor,
                                st->eb_max_shrink_steps, st->eb_increase_tolerance);
    } else if (it + 1 < st->eb_max_iterations && term_failed) {
        len = hostFormatMessage(text, int32_t(sizeof text), kCatIntApprox, 780, it + 1);
    } else if (it + 1 < st->eb_max_iterations) {
        len = 0;
    } else {
        len = hostFormatMessage(text, int32_t(sizeof text), kCatIntApprox, 779, st->eb_max_iterations,
                                last_m, st->eb_convergence_tolerance);
    }
    if (len < 0) len = 0;
    if (len > int32_t(sizeof text)) len = int32_t(sizeof text);
    const int32_t iter = ctx->optim != nullptr ? ctx->optim->subiterations + 1 : 1;
    if (!ctx->has_subject_effect) {
        hostIssueMessage(kCatIntApprox, 776, iter, len, text);
        return;
    }
    // The subject by its SUBJECT= effect and levels ("herd 1"), else by its
    // number.
    const EngineCallees* calls = engine_callees(ctx);
    char label[256] = {};
    if (calls != nullptr && calls->subject_label != nullptr) calls->subject_label(ctx, s, label, int32_t(sizeof label));
    const char* blank = std::strchr(label, ' ');
    if (blank == nullptr || std::strncmp(label, "Subject ", 8) == 0) {
        hostIssueMessage(kCatIntApprox, 775, s + 1, iter, len, text);
        return;
    }
    const int32_t name_len = int32_t(blank - label);
    hostIssueMessage(kCatIntApprox, 774, name_len, label, int32_t(std::strlen(blank + 1)), blank + 1, iter, len, text);
}

// The columns per response category of generalized logits from the layout.
void set_category_columns(PelFitContext* ctx, IntegralApproxState* st) {
    IntApproxNeighbours& nb = intapprox_neighbours();
    st->category_effects = 0;
    if (st->category_stride == nullptr) return;
    std::fill_n(st->category_stride, st->q, 0);
    if (glogit_category_count(ctx) > 0 && nb.category_columns != nullptr)
        st->category_effects = nb.category_columns(ctx, st->category_stride) > 0;
}

// A zeroed work array of the integral approximation from the procedure
// pool; none left ends the step with 839/877 and 1016.
void* work_alloc(PelFitContext* ctx, int64_t bytes) {
    void* p = pool_alloc_zeroed(procedure_pool(), bytes > 0 ? bytes : 1);
    if (p != nullptr) return p;
    hostIssueMessage(kCatIntApprox, kMsgWorkArrays);
    exit_procedure(kStepNoMemory, 0, ctx->program);
}
template <typename T>
T* work_new(PelFitContext* ctx, int64_t count = 1) {
    return static_cast<T*>(work_alloc(ctx, int64_t(sizeof(T)) * count));
}

// The work arrays of the form without G^-1 and of the gradient pass, for q
// random effects and npar parameters.
void alloc_intapprox_work(PelFitContext* ctx, IntegralApproxState* st) {
    const int32_t q = st->q, npar = st->npar;
    st->gfree_v = work_new<double>(ctx, q);
    st->gfree_root = work_new<double>(ctx, int64_t(q) * (q + 1) / 2);
    st->gfree_work = work_new<double>(ctx, 4 * int64_t(q) * q + 4 * int64_t(q) + 8);
    st->subject_gradient = work_new<double>(ctx, npar + 1);
    st->mode_derivatives = work_new<double>(ctx, int64_t(npar + 1) * q);
    st->factor_derivs = nullptr;  // made by the first gradient under QUAD, which alone reads it
    st->gfree_a = st->gfree_a_derivs = st->gfree_root_derivs = nullptr;
    st->gfree_schur_derivs = st->gfree_centre_derivs = nullptr;
    st->gfree_taken = q;
    st->trace_terms = work_new<double>(ctx, npar + 1);
}

// Sizes the state for the current model: false when it is not one this road
// serves (no random effects, or more than one group of subjects' layout).
bool size_state(PelFitContext* ctx, IntegralApproxState* st) {
    const int32_t q = ctx->re_count;
    const int32_t n = ctx->subject_count;
    const int32_t npar = ctx->optim != nullptr ? ctx->optim->param_count : 0;
    if (q < 1 || n < 0 || npar < 0) return false;
    const int32_t p0 = ctx->fixed_effects_optimized ? ctx->fixed_param_count : 0;
    if (st->q == q && st->subjects == n && st->npar == npar && st->p0 == p0 && st->modes != nullptr)
        return true;
    st->q = q;
    st->subjects = n;
    st->npar = npar;
    st->p0 = p0;
    st->g_params = ctx->g_param_count;
    // The scales close the vector, one per scaled distribution taken from
    // the data.
    const RandomEffectsSetup* re = ctx->data != nullptr ? ctx->data->random : nullptr;
    st->scale_count = npar - p0 > st->g_params ? 1 : 0;
    if (st->scale_count > 0 && ctx->dist == kDistByObs && re != nullptr && re->scale_count > 1 &&
        npar - p0 - st->g_params == re->scale_count)
        st->scale_count = re->scale_count;
    st->scale_at = st->scale_count > 0 ? npar - st->scale_count : -1;
    const int64_t nq = int64_t(n) * q;
    st->saved_parameters = work_new<double>(ctx, npar + 1);
    st->saved_valid = 0;
    st->modes = (ctx->re_solution != nullptr && ctx->re_solution_length == nq) ? ctx->re_solution
                                                                               : work_new<double>(ctx, nq + 1);
    st->saved_modes = work_new<double>(ctx, nq + 1);
    st->subject_ridge = nullptr;
    ia_drop_rows(st);
    st->g_block = work_new<int32_t>(ctx, 3 * int64_t(q) + 2);
    st->g_mask = work_new<char>(ctx, q + 1);
    st->sparse_forms.inverse_g_start = work_new<int64_t>(ctx, q + 1);
    st->sparse_forms.inverse_g_col = work_new<int32_t>(ctx, int64_t(q) * q);
    st->sparse_forms.inverse_g_val = work_new<double>(ctx, int64_t(q) * q);
    st->subject_hessian = work_new<double>(ctx, int64_t(q + 1) * (q + 2) / 2);
    st->g = st->g_inv = st->g_factor = st->g_derivs = nullptr;  // made by the routes that read them
    st->gb_at = nullptr;
    st->gb_capacity = 0;
    st->layout_order = nullptr;
    st->layout_values = nullptr;
    st->g_sign = work_new<double>(ctx, q + 1);
    alloc_intapprox_work(ctx, st);
    st->g_deriv_zero = work_new<uint8_t>(ctx, st->g_params + 1);
    st->mode_factor = work_new<double>(ctx, int64_t(q) * (q + 1) / 2);
    st->grid = nullptr;
    st->subject_terms = nullptr;
    st->grid_capacity = 0;
    // A nominal response's terms by category.
    const int32_t cats = glogit_category_count(ctx);
    st->category_terms = work_new<double>(ctx, 3 * int64_t(cats) + 6);
    st->category_eta = work_new<double>(ctx, int64_t(cats) + 1);
    st->category_work = work_new<double>(ctx, int64_t(cats) * (cats + 3) + 1);
    st->category_stride = work_new<int32_t>(ctx, q);
    set_category_columns(ctx, st);
    st->work = work_new<double>(ctx, int64_t(q + 2) * (q + 2) * 4 + 16);
    st->loaded_subject = -1;
    st->g_current = 0;
    st->column_unit = nullptr;
    return true;
}

}  // namespace

// ---- State, subjects and files ----------------------------------------------------------

IntegralApproxState* intapprox_new_state(PelFitContext* ctx) {
    IntegralApproxState* st = proc_new<IntegralApproxState>(ctx);
    st->eb_increase_tolerance = 1e-8;
    st->eb_convergence_tolerance = 1.110223024625157e-12;
    st->eb_shrink_factor = 0.8;
    st->eb_max_shrink_steps = 20;
    st->eb_max_iterations = 50;
    st->ridge_start = 1e-6;
    st->evaluate_outside_bounds = 1;
    st->row_cache_bytes = int64_t(512) << 20;
    st->inverse_hessian_bytes = int64_t(256) << 20;
    st->sparse_hessian = 1;
    st->loaded_subject = -1;
    st->group = -1;
    ctx->intapprox = st;
    return st;
}

IntegralApproxState* intapprox_state(PelFitContext* ctx) {
    IntegralApproxState* st = ctx->intapprox != nullptr ? ctx->intapprox : intapprox_new_state(ctx);
    const bool fresh = st->modes == nullptr || st->group != ctx->group_index;
    if (!size_state(ctx, st)) return nullptr;
    if (fresh) {
        // A new BY group: nothing of the last group's evaluations holds.
        st->group = ctx->group_index;
        st->saved_valid = 0;
        st->converged = 0;
        ia_drop_rows(st);
        st->column_unit = nullptr;
        st->layout_reported = 0;
        set_category_columns(ctx, st);
        if (st->modes != ctx->re_solution)
            std::memset(st->modes, 0, sizeof(double) * size_t(int64_t(st->subjects) * st->q));
    }
    return st;
}

const double* ia_fixed_effects(PelFitContext* ctx, IntegralApproxState* st) {
    const int32_t p = ctx->fixed_column_count;
    if (st->p0 == 0 || ctx->optim == nullptr) return ctx->fixed_solution;
    // Scatter the optimised fixed effects over the kept columns.
    const double* x = ctx->optim->params;
    int32_t k = 0;
    for (int32_t j = 0; j < p; ++j) {
        const bool kept = ctx->fixed_pivot_mask == nullptr || ctx->fixed_pivot_mask[j] != '0';
        ctx->fixed_solution[j] = kept && k < st->p0 ? x[k++] : 0.0;
    }
    return ctx->fixed_solution;
}

double ia_scale(const PelFitContext* ctx, const IntegralApproxState* st) {
    return st->scale_at >= 0 && ctx->optim != nullptr ? ctx->optim->params[st->scale_at] : 1.0;
}

int32_t ia_scale_position(const PelFitContext* ctx, const IntegralApproxState* st, int64_t number) {
    if (st->scale_at < 0 || st->scale_count <= 1) return st->scale_at;
    const int32_t code = observation_dist_code(ctx, number);
    const int32_t a = code >= 1 && code <= kDistCodeCount ? ctx->data->dist.scale_of_code[code - 1] : -1;
    return a >= 0 && a < st->scale_count ? st->scale_at + a : -1;
}

double ia_obs_scale(const PelFitContext* ctx, const IntegralApproxState* st, int64_t number) {
    const int32_t at = ia_scale_position(ctx, st, number);
    return at >= 0 && ctx->optim != nullptr ? ctx->optim->params[at] : 1.0;
}

bool ia_add_obs_stats(const PelFitContext* ctx, IntegralApproxState* st, const IaObservation& v, double eta,
                      double c) {
    st->group_neg2loglik -= 2.0 * c;
    return ia_add_obs_pearson(ctx, st, v, eta);
}

bool ia_add_obs_pearson(const PelFitContext* ctx, IntegralApproxState* st, const IaObservation& v, double eta) {
    // A log likelihood of the user's own has no variance function to weigh
    // a Pearson residual with.
    if (ia_user_loglik(ctx)) return true;
    // Nor does an ordinal response's (its Pearson statistic is not formed).
    if (ctx->dist == kDistMultinomial) return true;
    const double mu = obs_mean(observation_link_code(ctx, v.number), eta, ctx->link_exponent);
    const double tol = ctx->bounds != nullptr ? ctx->bounds->singres : 0.0;
    return obs_pearson_term(observation_dist_code(ctx, v.number), v, mu, ia_obs_scale(ctx, st, v.number), tol,
                            &st->group_pearson, ctx->t_df) == 0;
}

bool ia_same_point(const PelFitContext* ctx, const IntegralApproxState* st) {
    return st->saved_valid && !st->reevaluate && st->saved_rule == rule_of(ctx) &&
           (st->npar <= 0 ||
            std::memcmp(ctx->optim->params, st->saved_parameters, sizeof(double) * size_t(st->npar)) == 0);
}

bool ia_file_write(HostUtilFile* f, const double* v, int64_t n) {
    return f != nullptr && intapprox_neighbours().file_write(f, v, n * 8) >= 0;
}

bool ia_file_read(HostUtilFile* f, double* v, int64_t n) {
    return f != nullptr && intapprox_neighbours().file_read(f, v, n * 8) >= 0;
}

namespace {

bool inverses_held(const IntegralApproxState* st, int64_t n) {
    return double(st->subjects) * double(n) * 8.0 <= double(st->inverse_hessian_bytes);
}

}  // namespace

bool ia_inverse_write(PelFitContext* ctx, IntegralApproxState* st, const double* v, int64_t n) {
    if (!inverses_held(st, n)) return ia_file_write(st->utlph, v, n);
    const int64_t need = int64_t(st->subjects) * n;
    if (st->held_capacity < need) {
        ia_release(st->held_inverses);
        st->held_inverses = proc_new<double>(ctx, need);
        st->held_capacity = need;
        st->held_end = 0;
    }
    if (st->held_at + n > st->held_capacity) return false;
    std::memcpy(st->held_inverses + st->held_at, v, sizeof(double) * size_t(n));
    st->held_at += n;
    st->held_end = std::max(st->held_end, st->held_at);
    return true;
}

bool ia_inverse_read(IntegralApproxState* st, double* v, int64_t n) {
    if (!inverses_held(st, n)) return ia_file_read(st->utlph, v, n);
    if (st->held_inverses == nullptr || st->held_at + n > st->held_end) return false;
    std::memcpy(v, st->held_inverses + st->held_at, sizeof(double) * size_t(n));
    st->held_at += n;
    return true;
}

void load_scaled_mode_factor(const PelFitContext* ctx, IntegralApproxState* st, const double* inverse,
                             bool logdet) {
    const int32_t q = st->q;
    const int64_t w = int64_t(q) * (q + 1) / 2;
    double* L = st->mode_factor;
    if (L != inverse) std::memcpy(L, inverse, sizeof(double) * size_t(w));
    ia_packed_factor(L, q, chol_tol_of(ctx));
    if (logdet) {
        double logdet_p = 0;
        for (int32_t i = 0; i < q; ++i) logdet_p += 2.0 * std::log(L[pk(i, i)]);
        st->subject_logdet = logdet_p + q * kLog2;
    }
    for (int64_t k = 0; k < w; ++k) L[k] *= kSqrt2;
}

void ia_packed_factor(double* A, int32_t n, double tol) {
    for (int32_t i = 0; i < n; ++i) {
        const double d = A[pk(i, i)];
        numeric::packed_chol_row(i, A, d != 0 ? tol * std::fabs(d) : tol);
    }
}

// ---- G of all subjects ------------------------------------------------------------------

namespace {

// Whether G at the parameters last evaluated has a Cholesky factor, where
// the fit's tables read it.
void note_g_definite(PelFitContext* ctx, bool definite) {
    CovFitBinding* b = ctx->data != nullptr && ctx->data->cov_binding != nullptr ? ctx->data->cov_binding : nullptr;
    if (b != nullptr && b->cov.ws != nullptr) b->cov.ws->g_positive_definite = definite ? 1 : 0;
}

// The signed factor of block c (columns idx, n of them) of an indefinite G:
// Lambda lower and S = diag(+-1) with G = Lambda S Lambda', into the block's
// factor and g_sign; the pivots (S Lambda_ii^2) into pivots. 0, 1 when a
// pivot is 0 (its column of Lambda 0), -1 when a zero pivot leaves the rest
// of its column nonzero (no such factor exists without pivoting).
int32_t signed_block_factor(IntegralApproxState* st, int32_t c, const int32_t* idx, int32_t n, double tol,
                            double* pivots) {
    const double* g = st->gb_g + st->gb_at[c];
    double* lam = st->gb_factor + st->gb_at[c];
    auto G = [&](int32_t i, int32_t j) { return g[pk(i, j)]; };
    auto L = [&](int32_t i, int32_t j) -> double& { return lam[pk(i, j)]; };
    int32_t rc = 0;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j <= i; ++j) {
            double t = G(i, j);
            for (int32_t k = 0; k < j; ++k) t -= L(i, k) * L(j, k) * st->g_sign[idx[k]];
            if (j < i) {
                const double ljj = L(j, j);
                if (ljj != 0) {
                    L(i, j) = t / (st->g_sign[idx[j]] * ljj);
                } else {
                    const double scale = std::fabs(G(i, i)) + std::fabs(G(j, j));
                    if (std::fabs(t) > tol * (scale > 0 ? scale : 1.0)) return -1;
                    L(i, j) = 0;
                }
                continue;
            }
            const double d = G(i, i);
            const double limit = d != 0 ? tol * std::fabs(d) : tol;
            pivots[idx[i]] = t;
            if (std::fabs(t) <= limit) {
                L(i, i) = 0;
                st->g_sign[idx[i]] = 1.0;
                rc = 1;
            } else {
                st->g_sign[idx[i]] = t < 0 ? -1.0 : 1.0;
                L(i, i) = std::sqrt(std::fabs(t));
            }
        }
    }
    return rc;
}

// Eigenvalues of packed A (order n) below `limit`, counted (-1 when they
// cannot be found).
int32_t count_below(const double* A, int32_t n, double limit) {
    std::vector<double> a(A, A + int64_t(n) * (n + 1) / 2), w(static_cast<size_t>(n));
    std::vector<double> work(size_t(numeric::kExtremeEigenWorkPerN) * size_t(n));
    if (numeric::sym_eigenvalues_extreme(n, a.data(), w.data(), -n, work.data()) != 0) return -1;
    int32_t count = 0;
    for (int32_t i = 0; i < n && w[size_t(i)] < limit; ++i) ++count;
    return count;
}

// The eigenvalues of G's blocks below minus the tolerance, counted; -1 when
// they cannot be found.
int32_t count_negative_eigenvalues(IntegralApproxState* st, int32_t blocks, double tol) {
    const int32_t* start = st->g_block;
    int32_t count = 0;
    for (int32_t c = 0; c < blocks; ++c) {
        const int32_t n = start[c + 1] - start[c];
        const int32_t below = count_below(st->gb_g + st->gb_at[c], n, -tol);
        if (below < 0) return -1;
        count += below;
    }
    return count;
}

}  // namespace

void fill_sparse_forms(IntegralApproxState* st) {
    const int32_t q = st->q;
    const int32_t* start = st->g_block;
    const int32_t* member = st->g_block + q + 1;
    SparseForms& sf = st->sparse_forms;
    int64_t k = 0, within = 0;
    for (int32_t i = 0; i < q; ++i) {
        sf.inverse_g_start[i] = k;
        const int32_t c = st->g_block_of[i];
        const int32_t n = start[c + 1] - start[c];
        const int32_t p = st->g_position[i];
        const double* inv = st->gb_inv + st->gb_at[c];
        within += n;
        for (int32_t j = 0; j < n; ++j) {
            const double v = inv[j <= p ? pk(p, j) : pk(j, p)];
            if (v != 0) {
                sf.inverse_g_col[k] = member[start[c] + j];
                sf.inverse_g_val[k++] = v;
            }
        }
    }
    sf.inverse_g_start[q] = k;
    st->g_blocks_full = k == within ? 1 : 0;
}

int32_t build_g_all_subjects(PelFitContext* ctx, int32_t s) {
    IntegralApproxState* st = ctx->intapprox;
    const int32_t q = st->q;
    if (!st->g_current) {
        const double* theta = ctx->optim->params + st->p0;
        // G and its derivatives by blocks (one per statement and replicate,
        // or finer): each block is factored and swept on its own, which
        // changes no entry (the rows of other blocks add zeros), and the
        // log-determinant adds the pivots in column order as over all of G.
        if (ia_g_blocks_at(ctx, st, theta) != 0) return 33;
        const int32_t blocks = st->g_block_count;
        const int32_t* start = st->g_block;
        const int32_t* member = st->g_block + q + 1;
        double* pivots = st->work;
        double* a = pivots + q;
        const double tol = tau_of(ctx);
        // A pivot within the tolerance of 0 makes G singular: its column of
        // the factor Lambda is 0, and the form without G^-1 serves. A
        // negative pivot makes G indefinite: only NOBOUND under LAPLACE
        // takes it (the Laplace criterion continues past a variance of 0),
        // through the signed factor G = Lambda S Lambda'.
        const bool indefinite_permitted = ctx->no_bounds && ctx->method_code == kMethodLaplace;
        bool singular = false, indefinite = false;
        std::memset(st->gb_factor, 0, sizeof(double) * size_t(st->gb_size));
        std::fill_n(st->g_sign, q, 1.0);
        for (int32_t c = 0; c < blocks; ++c) {
            const int32_t* idx = member + start[c];
            const int32_t n = start[c + 1] - start[c];
            const int64_t w = int64_t(n) * (n + 1) / 2;
            double* lam = st->gb_factor + st->gb_at[c];
            std::memcpy(a, st->gb_g + st->gb_at[c], sizeof(double) * size_t(w));
            for (int32_t i = 0; i < n; ++i) {
                const double d = a[pk(i, i)];
                const double t = d != 0 ? tol * std::fabs(d) : tol;
                const double pivot = numeric::packed_chol_row(i, a, t);
                if (!(pivot > t)) {
                    if (!(pivot >= -t)) {
                        int32_t signed_rc =
                            indefinite_permitted ? signed_block_factor(st, c, idx, n, tol, pivots) : -1;
                        if (signed_rc < 0) {
                            note_g_definite(ctx, false);
                            return 33;
                        }
                        if (signed_rc == 1) singular = true;
                        indefinite = true;
                        break;
                    }
                    singular = true;
                }
                pivots[idx[i]] = pivot;
                std::memcpy(lam + pk(i, 0), a + pk(i, 0), sizeof(double) * size_t(i + 1));
            }
        }
        st->g_zero = 1;
        for (int64_t k = 0; k < st->gb_size && st->g_zero; ++k)
            if (st->gb_factor[k] != 0) st->g_zero = 0;
        // The eigenvalue check of a G that is not invertible, where a G
        // that is not positive definite is permitted: the count of
        // negative eigenvalues is the inertia a subject's Hessian must keep.
        st->g_not_pd = 0;
        st->g_negative = 0;
        if (indefinite_permitted && (singular || indefinite) && !st->g_zero) {
            st->g_negative = count_negative_eigenvalues(st, blocks, tol);
            if (st->g_negative < 0) {
                note_g_definite(ctx, false);
                return 33;
            }
            st->g_not_pd = st->g_negative > 0 || indefinite ? 1 : 0;
        }
        note_g_definite(ctx, !singular && !indefinite);
        singular = singular || indefinite;
        st->g_free = singular || st->force_g_free ? 1 : 0;
        double logdet = 0;
        for (int32_t i = 0; i < q && !singular; ++i) logdet += std::log(pivots[i]);
        std::memset(st->gb_inv, 0, sizeof(double) * size_t(st->gb_size));
        for (int32_t c = 0; c < blocks && !singular; ++c) {
            const int32_t n = start[c + 1] - start[c];
            double* inv = st->gb_inv + st->gb_at[c];
            std::memcpy(inv, st->gb_g + st->gb_at[c], sizeof(double) * size_t(int64_t(n) * (n + 1) / 2));
            char* m = st->g_mask;
            std::fill_n(m, n > 0 ? n : 0, '0');
            for (int32_t i = 0; i < n; ++i)
                if (numeric::sweep_kernel(inv, i, n, m, a, 0.0) != numeric::kSweepDone) return 33;
        }
        fill_sparse_forms(st);
        ++st->g_stamp;
        st->logdet_g = logdet;
        if (ctx->fit_terms != nullptr) ctx->fit_terms->logdet_g = logdet;
        // The dense copies for the routes that read them.
        st->g_dense = st->g_free || ctx->method_code != kMethodLaplace || st->fast_quadrature ? 1 : 0;
        if (st->g_dense) subject_full_g(ctx, st);
        // The files of the pass.
        if (st->utlph == nullptr) {
            if (!create_file(&st->utlph, "UTLPH   ")) {
                hostIssueMessage(kCatIntApprox, 798);
                exit_procedure(1020, 0, ctx->program);
            }
        }
        if (st->prediction_variance && st->utlpu == nullptr && !create_file(&st->utlpu, "UTLPU   ")) return 6;
        st->g_current = 1;
    }
    if (s == 0) {
        IntApproxNeighbours& nb = intapprox_neighbours();
        if (st->utlph != nullptr) nb.file_seek(st->utlph, 0.0);
        st->held_at = 0;
        if (st->utlpu != nullptr) nb.file_seek(st->utlpu, 0.0);
        st->neg_log_marginal = 0;
        clear_group_sums(ctx);
        ctx->optim->objective = 0;
    }
    return 0;
}

// ---- Terms of one subject ---------------------------------------------------------------

void gfree_solve_factor(const double* lam, int32_t q, const double* u, double* v) {
    for (int32_t i = 0; i < q; ++i) {
        const double* row = lam + int64_t(i) * q;
        double r = u[i];
        for (int32_t j = 0; j < i; ++j) r -= row[j] * v[j];
        v[i] = row[i] != 0 ? r / row[i] : 0.0;
    }
}

void gfree_mode_factor(IntegralApproxState* st) {
    const int32_t q = st->q;
    double* L = st->mode_factor;
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double t = 0;
            for (int32_t k = j; k <= i; ++k) t += st->g_factor[int64_t(i) * q + k] * st->gfree_root[pk(k, j)];
            L[pk(i, j)] = t;
        }
}

namespace {

// Adds the gradient and curvature of minus the log likelihood of a nominal
// observation with random parts per category (the scores and curvature by
// the parts that ia_obs_terms left in category_work) to g and the packed H.
// Each nonzero z entry moves category m's part through its column in the
// category's block, or every category's through a shared column.
void add_category_terms(const IntegralApproxState* st, int32_t cats, const IaObservation& v, double* g,
                        double* H) {
    const double* score = st->category_work + cats;
    const double* curv = st->category_work + 2 * int64_t(cats);
    // Sums over the categories for the shared columns.
    double score_sum = 0, curv_sum = 0;
    for (int32_t m = 0; m < cats; ++m) {
        score_sum += score[m];
        for (int32_t n = 0; n < cats; ++n) curv_sum += curv[m * cats + n];
    }
    auto row_sum = [&](int32_t n) {
        double t = 0;
        for (int32_t m = 0; m < cats; ++m) t += curv[m * cats + n];
        return t;
    };
    // Entry a of z in category m (m = -1: the column is shared).
    auto place = [&](int32_t a, int32_t m) {
        const int32_t j = v.z_col[a];
        return m < 0 ? j : j + m * st->category_stride[j];
    };
    for (int32_t a = 0; a < v.z_count; ++a) {
        const bool own_a = st->category_stride[v.z_col[a]] > 0;
        for (int32_t m = own_a ? 0 : -1; m < (own_a ? cats : 0); ++m) {
            const int32_t i = place(a, m);
            g[i] -= (m < 0 ? score_sum : score[m]) * v.z_val[a];
            for (int32_t b = 0; b <= a; ++b) {
                const bool own_b = st->category_stride[v.z_col[b]] > 0;
                for (int32_t n = own_b ? 0 : -1; n < (own_b ? cats : 0); ++n) {
                    if (b == a && n > m) break;
                    const int32_t k = place(b, n);
                    const double c = m >= 0 && n >= 0 ? curv[m * cats + n]
                                     : m >= 0          ? row_sum(m)
                                     : n >= 0          ? row_sum(n)
                                                       : curv_sum;
                    H[pk(std::max(i, k), std::min(i, k))] += c * v.z_val[a] * v.z_val[b];
                }
            }
        }
    }
}

}  // namespace

int32_t subject_mode_terms(PelFitContext* ctx, int32_t s) {
    IntegralApproxState* st = ctx->intapprox;
    const int32_t q = st->q;
    double* H = st->subject_hessian;
    double* g = H + pk(q, 0);
    st->subject_objective = 0;
    st->group_neg2loglik = 0;
    st->group_pearson = 0;
    if (st->sparse != nullptr) st->sparse->assembled = 0;
    if (build_g_all_subjects(ctx, s) != 0) return 33;
    if (ia_load_subject(ctx, st, s) != 0) return 31;
    // H in the sparse matrix's places or dense in subject_hessian; the
    // gradient in the border row either way.
    IaSparseHessian* sp = !st->g_free && !st->category_effects && ia_sparse_route(ctx, st, s) ? st->sparse : nullptr;
    if (sp != nullptr) {
        std::memset(sp->values, 0, sizeof(double) * size_t(sp->slots));
        std::memset(g, 0, sizeof(double) * size_t(q + 1));
    } else {
        std::memset(H, 0, sizeof(double) * size_t((q + 1) * (q + 2) / 2));
    }
    const double* u = st->modes + int64_t(s) * q;
    const double phi = ia_scale(ctx, st);
    for (int32_t o = 0; o < st->obs_count; ++o) {
        IaObservation v;
        double eta, d[3], ds[3];
        const double c = ia_obs_terms(ctx, st, o, u, phi, &v, &eta, d, ds);
        // A missing or non-finite log likelihood fails the observation.
        if (!std::isfinite(c) || !std::isfinite(d[0]) || !std::isfinite(d[1])) return 31;
        st->subject_objective -= c;
        if (st->pearson_eta != nullptr) {
            // The mode search forms the Pearson terms at its last iterate.
            st->group_neg2loglik -= 2.0 * c;
            st->pearson_eta[o] = eta;
        } else if (!ia_add_obs_stats(ctx, st, v, eta, c)) {
            return 31;
        }
        if (st->category_effects) {
            add_category_terms(st, glogit_category_count(ctx), v, g, H);
            continue;
        }
        // Only the nonzero entries of z add (one per RANDOM statement in a
        // crossed model over hundreds of columns).
        const int32_t* nz = v.z_col;
        const double* zv = v.z_val;
        if (sp != nullptr) {
            const int32_t* slot = sp->obs_slot + sp->obs_start[o];
            for (int32_t a = 0; a < v.z_count; ++a) {
                g[nz[a]] -= d[0] * zv[a];
                const double e = d[1] * zv[a];
                for (int32_t b = 0; b <= a; ++b) sp->values[*slot++] -= e * zv[b];
            }
        } else {
            for (int32_t a = 0; a < v.z_count; ++a) {
                const int32_t i = nz[a];
                g[i] -= d[0] * zv[a];
                const double e = d[1] * zv[a];
                for (int32_t b = 0; b <= a; ++b) H[pk(i, nz[b])] -= e * zv[b];
            }
        }
    }
    if (st->subject_ridge != nullptr && st->subject_ridge[s] != 0)
        for (int32_t i = 0; i < q; ++i) {
            if (sp != nullptr) sp->values[sp->slot[sp->row_start[i + 1] - 1]] += st->subject_ridge[s];
            else H[pk(i, i)] += st->subject_ridge[s];
        }
    if (st->g_free) {
        // Without G^-1: the prior is v'v/2 at the v with u = Lambda v (u is
        // kept on Lambda's range by the search), and the Hessian stays the
        // curvature K of -log f, the gradient that of -log f.
        double* v = st->gfree_v;
        gfree_solve_factor(st->g_factor, q, u, v);
        double vv = 0;
        for (int32_t i = 0; i < q; ++i) vv += st->g_sign[i] * v[i] * v[i];
        st->subject_objective += 0.5 * vv;
        return 0;
    }
    // The prior over the nonzero entries of G^-1.
    const SparseForms& sf = st->sparse_forms;
    double quad = 0;
    for (int32_t i = 0; i < q; ++i) {
        const double v = sparse_inverse_g_row_times(st, i, u);
        quad += u[i] * v;
        g[i] += v;
        const int64_t b = sf.inverse_g_start[i], e = sf.inverse_g_start[i + 1];
        for (int64_t k = b; k < e && sf.inverse_g_col[k] <= i; ++k) {
            if (sp != nullptr) sp->values[sp->g_slot[k]] += sf.inverse_g_val[k];
            else H[pk(i, sf.inverse_g_col[k])] += sf.inverse_g_val[k];
        }
    }
    st->subject_objective += 0.5 * quad;
    if (sp != nullptr) sp->assembled = 1;
    return 0;
}

// ---- Factorisation and ridging ----------------------------------------------------------

double ridge_to_positive_definite(double* A, int32_t n, double start) {
    if (n <= 0) return 0;
    const int64_t w = int64_t(n) * (n + 1) / 2;
    double* copy = new double[size_t(w + 3 * n)];
    double* dee = copy + w;
    std::memcpy(copy, A, sizeof(double) * size_t(w));
    numeric::packed_tridiagonalize(n, copy, dee);
    const double* e = dee;
    const double* f = dee + n;
    auto positive = [&](double shift) {
        double p = e[0] + shift;
        if (!(p > kRidgeFloor)) return false;
        for (int32_t k = 1; k < n; ++k) {
            p = e[k] + shift - f[k] * f[k] / p;
            if (!(p > kRidgeFloor)) return false;
        }
        return true;
    };
    double s = 0;
    if (!positive(0)) {
        double step = start / 4;
        for (;;) {
            if (step >= kRidgeStepLimit) break;
            step *= 4;
            s += step;
            if (positive(s)) break;
        }
    }
    delete[] copy;
    if (s == 0) return 0;
    const double h = 1.05 * s;
    for (int32_t i = 0; i < n; ++i) A[pk(i, i)] += h;
    return h;
}

namespace {

// Minus log det(I + G K) by LU with partial pivoting (K dense, q x q): the
// missing value when the determinant's mantissa is below tau (a determinant
// that is not positive).
double gfree_lu_logdet(const IntegralApproxState* st, const double* K, int32_t q, double tau) {
    std::vector<double> m(size_t(q) * q);
    std::vector<int32_t> piv(size_t(q) + 1);
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j < q; ++j) {
            double t = i == j ? 1.0 : 0.0;
            for (int32_t r = 0; r < q; ++r) t += st->g[int64_t(i) * q + r] * K[int64_t(r) * q + j];
            m[size_t(i) * q + j] = t;
        }
    numeric::DecimalDeterminant det{0, 0};
    const int rc = numeric::lu_decompose(q, q, tau, &det, m.data(), piv.data());
    if (rc != 0 || !(det.mantissa >= tau)) return ia_missing();
    return -(std::log(det.mantissa) + det.exponent * 2.302585092994046);
}

// The factorisation without G^-1. The subject's matrix holds the curvature K
// of -log f and its gradient a; with u = Lambda v the Hessian of h in v is
// Hv = I + Lambda'K Lambda, positive definite for every semi-definite G
// (S + Lambda'K Lambda for an indefinite one). Its sweep gives
// N = Hv^-1, minus log|Hv| = -log|I + G K| (the result), the inverse
// Hessian P = Lambda N Lambda' into the first q rows (for an invertible G
// the inverse of K + G^-1) and, with_update, the Newton step Lambda N
// (Lambda'a + v) into row q. gfree_root gets sqrt 2 times the lower factor
// of N: with the lower Lambda, Lambda times it is the mode factor of the
// quadrature, the factor of 2 P.
double factor_gfree(PelFitContext* ctx, IntegralApproxState* st, int32_t with_update, bool ridging, int32_t s) {
    const int32_t q = st->q;
    const int64_t qq = int64_t(q) * q;
    const double tau = tau_of(ctx);
    const double* lam = st->g_factor;
    double* A = st->subject_hessian;
    double* K = st->gfree_work;
    double* KL = K + qq;
    double* Hv = KL + qq;
    double* a = Hv + qq;
    double* w = a + q;
    double* sweep_work = w + q + 1;
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j) K[int64_t(i) * q + j] = K[int64_t(j) * q + i] = A[pk(i, j)];
    for (int32_t i = 0; i < q; ++i) a[i] = A[pk(q, i)];
    // Lambda is mostly zeros (diagonal for variance components): the
    // products below run over its nonzero entries, row by row in column
    // order, and add the same terms in the same order as full sums would.
    std::vector<int32_t> nz_start(size_t(q) + 1, 0), nz_col;
    for (int32_t r = 0; r < q; ++r) {
        for (int32_t c = 0; c <= r; ++c)
            if (lam[int64_t(r) * q + c] != 0) nz_col.push_back(c);
        nz_start[size_t(r) + 1] = int32_t(nz_col.size());
    }
    // K Lambda, then I + Lambda' K Lambda (lower half), the terms of each
    // entry added with r rising.
    std::fill_n(KL, qq, 0.0);
    for (int32_t r = 0; r < q; ++r)
        for (int32_t e = nz_start[size_t(r)]; e < nz_start[size_t(r) + 1]; ++e) {
            const int32_t j = nz_col[size_t(e)];
            const double l = lam[int64_t(r) * q + j];
            for (int32_t i = 0; i < q; ++i) KL[int64_t(i) * q + j] += K[int64_t(i) * q + r] * l;
        }
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j) Hv[pk(i, j)] = i == j ? st->g_sign[i] : 0.0;
    for (int32_t r = 0; r < q; ++r)
        for (int32_t e = nz_start[size_t(r)]; e < nz_start[size_t(r) + 1]; ++e) {
            const int32_t i = nz_col[size_t(e)];
            const double l = lam[int64_t(r) * q + i];
            for (int32_t j = 0; j <= i; ++j) Hv[pk(i, j)] += l * KL[int64_t(r) * q + j];
        }
    // An indefinite G: the log determinant by LU of I + G K, whose
    // determinant must be positive (the criterion's |I + G K| is then the
    // one continued from a variance above 0).
    const double lu_result = st->g_not_pd ? gfree_lu_logdet(st, K, q, tau) : 0.0;
    if (!std::isfinite(lu_result)) return ia_missing();
    // An indefinite G: the Hessian in v must keep at least G's negative
    // eigenvalues (S + Lambda'K Lambda has the inertia of K + G^-1), or the
    // stationary point is not the one the criterion continues to.
    if (st->g_not_pd && st->g_negative > 0 && count_below(Hv, q, -tau) < st->g_negative) return ia_missing();
    char* mask = st->g_mask;
    std::memset(mask, '0', size_t(q) + 1);
    for (int32_t i = 0; i < q; ++i) w[i] = Hv[pk(i, i)];
    double result = 0;
    for (int32_t m = 0; m < q; ++m) {
        double t = std::fabs(w[m]) > tau ? tau * std::fabs(w[m]) : tau;
        if (st->g_not_pd) t = -t;  // negative pivots are taken
        const double d = Hv[pk(m, m)];
        if (numeric::sweep_kernel(Hv, m, q, mask, sweep_work, t) == numeric::kSweepDone) {
            result -= std::log(std::fabs(d));
            continue;
        }
        if (ridging) {
            // K is far from semi-definite here: shift it until it is
            // positive definite, as the ordinary form shifts H.
            if (st->subject_ridge == nullptr) st->subject_ridge = proc_new<double>(ctx, st->subjects + 1);
            double* kp = KL;
            for (int32_t i = 0; i < q; ++i)
                for (int32_t j = 0; j <= i; ++j) kp[pk(i, j)] = K[int64_t(i) * q + j];
            double h = ridge_to_positive_definite(kp, q, st->ridge_start);
            if (h == 0) h = st->ridge_start;
            st->subject_ridge[s] = h;
            for (int32_t i = 0; i < q; ++i) A[pk(i, i)] += h;
            return factor_gfree(ctx, st, with_update, false, s);
        }
        for (int32_t j = 0; j <= m; ++j) Hv[pk(m, j)] = 0;
        for (int32_t i = m + 1; i < q; ++i) Hv[pk(i, m)] = 0;
    }
    // N by rows (KL) and the step in v: N (Lambda'a + S v).
    double* N = KL;
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j) N[int64_t(i) * q + j] = N[int64_t(j) * q + i] = Hv[pk(i, j)];
    double* r = w;
    for (int32_t i = 0; i < q; ++i) {
        double t = st->g_sign[i] * st->gfree_v[i];
        for (int32_t k = i; k < q; ++k) t += lam[int64_t(k) * q + i] * a[k];
        r[i] = t;
    }
    double* step_v = sweep_work;
    for (int32_t i = 0; i < q; ++i) {
        double t = 0;
        for (int32_t j = 0; j < q; ++j) t += N[int64_t(i) * q + j] * r[j];
        step_v[i] = t;
    }
    // Lambda N into K, then P = (Lambda N) Lambda' into the first q rows.
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j < q; ++j) {
            double t = 0;
            for (int32_t e = nz_start[size_t(i)]; e < nz_start[size_t(i) + 1]; ++e) {
                const int32_t k = nz_col[size_t(e)];
                t += lam[int64_t(i) * q + k] * N[int64_t(k) * q + j];
            }
            K[int64_t(i) * q + j] = t;
        }
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double t = 0;
            for (int32_t e = nz_start[size_t(j)]; e < nz_start[size_t(j) + 1]; ++e) {
                const int32_t k = nz_col[size_t(e)];
                t += K[int64_t(i) * q + k] * lam[int64_t(j) * q + k];
            }
            A[pk(i, j)] = t;
        }
    if (with_update)
        for (int32_t i = 0; i < q; ++i) {
            double t = 0;
            for (int32_t e = nz_start[size_t(i)]; e < nz_start[size_t(i) + 1]; ++e) {
                const int32_t k = nz_col[size_t(e)];
                t += lam[int64_t(i) * q + k] * step_v[k];
            }
            A[pk(q, i)] = t;
        }
    // An indefinite G has no quadrature: N has no root then.
    if (st->g_not_pd) return lu_result;
    double* root = st->gfree_root;
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j) root[pk(i, j)] = N[int64_t(i) * q + j];
    ia_packed_factor(root, q, chol_tol_of(ctx));
    for (int64_t k = 0; k < int64_t(q) * (q + 1) / 2; ++k) root[k] *= kSqrt2;
    return result;
}

}  // namespace

double factor_subject_hessian(PelFitContext* ctx, int32_t with_update, int32_t allow_ridge, int32_t s) {
    IntegralApproxState* st = ctx->intapprox;
    const int32_t q = st->q;
    const double tau = tau_of(ctx);
    const bool ridging = allow_ridge && tau <= st->ridge_start;
    if (st->g_free) return factor_gfree(ctx, st, with_update, ridging, s);
    const int32_t order = q + with_update;
    double* A = st->subject_hessian;
    if (st->sparse != nullptr && st->sparse->assembled) {
        double logdet = 0;
        if (ia_sparse_factor(ctx, st, with_update, tau, &logdet)) return logdet;
        // A refused pivot: the dense matrix is in place for the sweep.
    }
    const int64_t size = int64_t(order) * (order + 1) / 2;
    double* copy = st->work;
    double* w = copy + size;
    double* sweep_work = w + order + 1;
    char mask_small[64];
    char* mask = order < 63 ? mask_small : proc_new<char>(ctx, order + 2);
    if (ridging) std::memcpy(copy, A, sizeof(double) * size_t(size));
    std::memset(mask, '0', size_t(order > 0 ? order : 0) + 1);
    for (int32_t i = 0; i < q; ++i) w[i] = A[pk(i, i)];
    double result = 0;
    for (int32_t m = 0; m < q; ++m) {
        const double t = std::fabs(w[m]) > tau ? tau * std::fabs(w[m]) : tau;
        const double d = A[pk(m, m)];
        const int rc = numeric::sweep_kernel(A, m, order, mask, sweep_work, t);
        if (rc == numeric::kSweepDone) {
            result -= std::log(std::fabs(d));
            continue;
        }
        if (ridging) {
            if (st->subject_ridge == nullptr) st->subject_ridge = proc_new<double>(ctx, st->subjects + 1);
            std::memcpy(A, copy, sizeof(double) * size_t(size));
            st->subject_ridge[s] = ridge_to_positive_definite(A, q, st->ridge_start);
            return factor_subject_hessian(ctx, with_update, 0, s);
        }
        for (int32_t j = 0; j <= m; ++j) A[pk(m, j)] = 0;
        for (int32_t i = m + 1; i < order; ++i) A[pk(i, m)] = 0;
    }
    return result;
}

// ---- Mode search ------------------------------------------------------------------------

int32_t subject_mode_search(PelFitContext* ctx, int32_t s) {
    IntegralApproxState* st = ctx->intapprox;
    const int32_t q = st->q;
    double* u = st->modes + int64_t(s) * q;
    st->subject_objective = 0;
    st->subject_logdet = 0;
    if (st->subject_ridge != nullptr) st->subject_ridge[s] = 0;
    double last_logdet = ia_missing();
    int32_t shrink = -1;
    const bool shortening = st->eb_max_shrink_steps != 0;
    double* saved = st->work + int64_t(q + 2) * (q + 2) * 3;
    double best = 0;
    if (shortening) {
        std::memcpy(saved, u, sizeof(double) * size_t(q));
        best = 1.7976931348623157e308;
    }
    double last_m = 0;
    int32_t it = 0;
    bool term_failed = false, shrink_exhausted = false, logdet_bad = false;
    // Without G^-1 the iterates stay on the range of Lambda, where v'v/2 is
    // the prior: the starting mode (of other parameters) is moved onto it.
    if (build_g_all_subjects(ctx, s) == 0 && st->g_free) {
        gfree_solve_factor(st->g_factor, q, u, st->gfree_v);
        for (int32_t i = 0; i < q; ++i) {
            double t = 0;
            for (int32_t j = 0; j <= i; ++j) t += st->g_factor[int64_t(i) * q + j] * st->gfree_v[j];
            u[i] = t;
        }
        if (shortening) std::memcpy(saved, u, sizeof(double) * size_t(q));
    }
    // The value the steps must lower: h, or for an indefinite G, whose
    // stationary point is a saddle of h, half the squared gradient of h in
    // v (the Newton step lowers it).
    auto merit = [&]() {
        if (!st->g_not_pd) return st->subject_objective;
        const double* a = st->subject_hessian + pk(q, 0);
        double m2 = 0;
        for (int32_t j = 0; j < q; ++j) {
            double t = st->g_sign[j] * st->gfree_v[j];
            for (int32_t i = j; i < q; ++i) t += st->g_factor[int64_t(i) * q + j] * a[i];
            m2 += t * t;
        }
        return 0.5 * m2;
    };
    // The observations' Pearson terms are wanted at the mode alone: the
    // iterations keep each observation's linear predictor, and the terms are
    // formed once the search ends.
    if (ia_load_subject(ctx, st, s) == 0 && !st->category_effects) {
        if (st->pearson_capacity < st->obs_count) {
            ia_release(st->pearson_buffer);
            st->pearson_buffer = proc_new<double>(ctx, int64_t(st->obs_count) + 1);
            st->pearson_capacity = st->obs_count;
        }
        st->pearson_eta = st->pearson_buffer;
    }
    for (; it < st->eb_max_iterations; ++it) {
        if (build_g_all_subjects(ctx, s) != 0) {
            term_failed = true;
            break;
        }
        // The terms at u: failed, or some observation at the floor of the
        // log likelihood (its link's mean outside the distribution's range).
        bool failed = false;
        const auto outside_range = [&]() {
            failed = subject_mode_terms(ctx, s) != 0;
            return failed || !(st->subject_objective < 1e19);
        };
        bool outside = outside_range();
        // A start (the modes of other parameters) where some observation
        // has no log likelihood, its link giving no mean or one outside the
        // distribution's range: the search starts again from 0.
        if (outside && it == 0 && !st->g_free) {
            bool moved = false;
            for (int32_t j = 0; j < q; ++j) moved = moved || u[j] != 0.0;
            if (moved) {
                std::fill(u, u + q, 0.0);
                if (shortening) std::fill(saved, saved + q, 0.0);
                outside = outside_range();
            }
        }
        // A step that leaves that range is shortened as a step that raises
        // the objective is.
        if (outside && !(shortening && it > 0)) {
            // At the start only terms that cannot be formed end the search.
            if (failed) {
                term_failed = true;
                break;
            }
            outside = false;
        }
        // Back inside the range the step is halved, as often as it takes to
        // come within rounding of the last iterate.
        const int32_t inside_steps = 64;
        if (shortening && (outside || merit() > best)) {
            bool accepted = false;
            for (shrink = 0; shrink < (outside ? inside_steps : st->eb_max_shrink_steps); ++shrink) {
                const double f = outside ? 0.5 : st->eb_shrink_factor;
                for (int32_t j = 0; j < q; ++j) u[j] = f * u[j] + (1.0 - f) * saved[j];
                if (outside ? outside_range() : subject_mode_terms(ctx, s) != 0) {
                    if (outside) continue;
                    term_failed = true;
                    break;
                }
                if (outside) {
                    // Inside again: the usual shortening goes on from here.
                    outside = false;
                    if (merit() > best) continue;
                }
                if (merit() < best) {
                    accepted = true;
                    break;
                }
            }
            if (term_failed) break;
            if (!accepted) {
                if (outside) term_failed = true;
                else shrink_exhausted = true;
                break;
            }
        }
        if (shortening) {
            best = merit() + st->eb_increase_tolerance;
            std::memcpy(saved, u, sizeof(double) * size_t(q));
        }
        const double d = factor_subject_hessian(ctx, 1, 1, s);
        last_logdet = d;
        if (!std::isfinite(d)) {
            logdet_bad = true;
            break;
        }
        st->subject_logdet = d;
        const double* step = st->subject_hessian + pk(q, 0);
        double m = 0;
        for (int32_t j = 0; j < q; ++j) m = std::max(m, std::fabs(step[j]));
        last_m = m;
        if (m < st->eb_convergence_tolerance) break;
        for (int32_t j = 0; j < q; ++j) u[j] -= step[j];
    }
    const bool limit = it >= st->eb_max_iterations;
    if (st->pearson_eta != nullptr) {
        st->pearson_eta = nullptr;
        st->group_pearson = 0;
        const int32_t p = ctx->fixed_column_count;
        for (int32_t o = 0; o < st->obs_count && !term_failed; ++o)
            if (!ia_add_obs_pearson(ctx, st, ia_observation(st, o, p), st->pearson_buffer[o])) term_failed = true;
    }
    // The Laplace gradient of the one subject of a crossed model reads H^-1
    // only where H has entries (the trace terms, when the derivatives of G
    // keep to its blocks as G^-1 fills them) and takes the mode derivatives
    // by solves with the factor: the inverse on the factor's pattern serves
    // it (one pass over the factor instead of q solves).
    if (st->sparse != nullptr) st->sparse->pattern_inverse = 0;
    if (st->sparse != nullptr && !st->g_free && st->sparse->inverse_pending && !term_failed && !logdet_bad)
        ia_sparse_inverse(ctx, st, ctx->method_code == kMethodLaplace && st->subjects == 1 && st->g_blocks_full);
    // The leading q rows of the bordered matrix are the packed inverse.
    if (!term_failed && !logdet_bad && st->utlph != nullptr &&
        !ia_inverse_write(ctx, st, st->subject_hessian, int64_t(q) * (q + 1) / 2))
        term_failed = true;
    if (term_failed || logdet_bad || shrink_exhausted || limit) {
        if (!std::isfinite(last_logdet)) logdet_bad = true;
        report_search_failure(ctx, st, s, it, term_failed, logdet_bad, shrink_exhausted, last_m);
        return term_failed ? 31 : 32;
    }
    return 0;
}

// ---- Starting scale ----------------------------------------------------------------------

double intapprox_scale_start(PelFitContext* ctx, int32_t scale) {
    IntegralApproxState* st = intapprox_state(ctx);
    if (st == nullptr || st->scale_at < 0) return 1.0;
    // Moments of the residuals at the fixed effects alone, per residual
    // degree of freedom.
    const bool user_variance = user_variance_served(ctx) && ia_user_loglik(ctx);
    double sum = 0, n = 0;
    for (int32_t s = 0; s < st->subjects; ++s) {
        st->loaded_subject = -1;
        if (ia_load_subject(ctx, st, s) != 0) return 1.0;
        for (int32_t o = 0; o < st->obs_count; ++o) {
            const IaObservation v = ia_observation(st, o, ctx->fixed_column_count);
            // With the distribution taken from the data, the rows of the
            // distribution that owns this scale.
            const int32_t dist = observation_dist_code(ctx, v.number);
            if (ctx->dist == kDistByObs && (dist < 1 || dist > kDistCodeCount ||
                                            ctx->data->dist.scale_of_code[dist - 1] != scale))
                continue;
            const double eta = ia_fixed_eta(st, o);
            const double mu = ia_user_mean(ctx) ? program_obs_mean(ctx, v, eta)
                                                : obs_mean(observation_link_code(ctx, v.number), eta, ctx->link_exponent);
            const double r = v.y - mu;
            double t = r * r;
            // A variance of the user's statements that reads the scale: the
            // squared residual over that variance at the scale 1.
            double v1 = 0;
            if (user_variance) program_obs_mean(ctx, v, eta, &v1);
            if (user_variance && v1 > 0 && std::isfinite(v1)) t /= v1;
            else if (dist == kDistGamma) t /= mu * mu;
            else if (dist == kDistInvGauss) t /= mu * mu * mu;
            else if (dist == kDistT && ctx->t_df > 2) t *= (ctx->t_df - 2.0) / ctx->t_df;
            else if (dist == kDistNegBin) t = (t - mu) / (mu * mu);
            else if (dist == kDistBeta) t /= mu * (1.0 - mu);  // estimates 1 / (1 + phi)
            sum += v.freq * v.weight * t;
            n += v.freq;
        }
    }
    st->loaded_subject = -1;
    const double df = n - st->p0;
    double phi = df > 0 ? sum / df : 0.0;
    if (ctx->dist == kDistBeta) phi = phi > 0 ? 1.0 / phi - 1.0 : 0.0;
    return std::isfinite(phi) && phi > 0 ? phi : 1.0;
}

// ---- Marginal likelihood ----------------------------------------------------------------

void finish_marginal_objective(PelFitContext* ctx) {
    IntegralApproxState* st = ctx->intapprox;
    OptimState* os = ctx->optim;
    if (!std::isfinite(st->sum_subject_objective)) {
        os->objective = kFailedObjective;
        return;
    }
    if (ctx->quadrature != nullptr && ctx->method_code == kMethodQuad) {
        os->objective = 2.0 * st->neg_log_marginal;
        return;
    }
    const double nq = double(st->subjects) * st->q;
    double f = 2.0 * st->sum_subject_objective - st->sum_subject_logdet;
    f += nq * kLog2PiIa;
    f -= nq * kLogPi;
    // Without G^-1 the log determinant of each subject is -log|I + G K|,
    // which holds log|G| already.
    if (!st->g_free) f += double(st->subjects) * st->logdet_g;
    os->objective = f;
}

int32_t marginal_neg2loglik(PelFitContext* ctx) {
    IntegralApproxState* st = ctx->intapprox;
    OptimState* os = ctx->optim;
    const int32_t q = st->q;
    const int64_t nq = int64_t(st->subjects) * q;
    if (ia_same_point(ctx, st)) {
        finish_marginal_objective(ctx);
        ++st->evaluation_count;
        return 0;
    }
    // A re-evaluation reads the subjects' rows again.
    if (st->reevaluate) ia_drop_rows(st);
    if (st->converged)
        std::memcpy(st->modes, st->saved_modes, sizeof(double) * size_t(nq));
    else if (!st->reevaluate)
        std::memcpy(st->saved_modes, st->modes, sizeof(double) * size_t(nq));
    st->sum_subject_objective = 0;
    st->sum_subject_logdet = 0;
    st->g_current = 0;
    st->loaded_subject = -1;
    const bool quad = ctx->method_code == kMethodQuad && ctx->quadrature != nullptr;
    bool failed = false;
    if (st->subjects == 0 && build_g_all_subjects(ctx, 0) != 0) failed = true;
    for (int32_t s = 0; s < st->subjects && !failed; ++s) {
        if (subject_mode_search(ctx, s) != 0) {
            failed = true;
            break;
        }
        st->subject_logdet += double(q + q) * kHalfLog2;
        if (!quad) {
            st->sum_subject_logdet += st->subject_logdet;
            st->sum_subject_objective += st->subject_objective;
        } else {
            if (st->g_free) {
                gfree_mode_factor(st);
            } else {
                load_scaled_mode_factor(ctx, st, st->subject_hessian, false);
            }
            st->sum_subject_objective += st->subject_objective;
            const double before = st->neg_log_marginal;
            const int32_t rc = st->fast_quadrature ? multilevel_quadrature_subject(ctx, s)
                                                   : adaptive_quadrature_subject(ctx, s, 0);
            if (rc == 40 && !st->layout_reported) {
                hostIssueMessage(kCatIntApprox, kMsgNotNested);
                st->layout_reported = 1;
            }
            if (rc != 0) failed = true;
            if (st->subject_terms != nullptr) st->subject_terms[s] = st->neg_log_marginal - before;
        }
        add_subject_sums(ctx, st);
    }
    std::memcpy(st->saved_parameters, os->params, sizeof(double) * size_t(st->npar));
    st->saved_valid = 1;
    st->saved_rule = rule_of(ctx);
    if (failed) {
        if (!st->converged && !st->reevaluate)
            std::memcpy(st->modes, st->saved_modes, sizeof(double) * size_t(nq));
        os->objective = kFailedObjective;
        st->sum_subject_objective = ia_missing();
        return 12;
    }
    finish_marginal_objective(ctx);
    ++st->evaluation_count;
    return 0;
}

// ---- Requests ---------------------------------------------------------------------------

int32_t intapprox_eval(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    IntegralApproxState* st = intapprox_state(ctx);
    const int32_t request = ctx->request_level;
    // Observations are evaluated one at a time from the subjects' rows in
    // memory while the evaluation runs; the caller's modes come back after.
    struct ObservationModes {
        PelFitContext* ctx;
        uint8_t single, from_file;
        explicit ObservationModes(PelFitContext* c)
            : ctx(c), single(c->single_obs_mode), from_file(c->rows_from_work_file) {
            c->single_obs_mode = 1;
            c->rows_from_work_file = 0;
        }
        ~ObservationModes() {
            ctx->single_obs_mode = single;
            ctx->rows_from_work_file = from_file;
        }
    } modes(ctx);
    int32_t rc = 0;
    if (st == nullptr) {
        rc = 12;
    } else if (ctx->method_code == kMethodLaplace && os->lower != nullptr && os->upper != nullptr &&
               check_parameter_bounds(os->params, os->lower, os->upper, st->npar) != 0 &&
               !(st->final_hessian_pass || st->equal_bounds || st->evaluate_outside_bounds)) {
        rc = 17;
    } else if (request == 1 || request <= 0) {
        rc = request == 1 ? marginal_neg2loglik(ctx) : 0;
    } else if (request == 2) {
        rc = intapprox_gradient(ctx);
    } else {
        rc = 14;
    }
    if (rc == 33) {
        os->objective = kFailedObjective;
        return st != nullptr && st->reevaluate ? 33 : 0;
    }
    if (rc != 0) {
        os->objective = kFailedObjective;
        return request <= 1 ? 12 : (request == 2 ? 13 : 14);
    }
    return 0;
}

int32_t intapprox_optimize(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    IntegralApproxState* st = intapprox_state(ctx);
    if (st == nullptr) return -10000000;
    st->converged = 0;
    // The optimiser's own iterations are the rows of the iteration history.
    ctx->procedure_history = 1;
    st->parameter_count = os->param_count;
    st->equal_bounds = 0;
    const int32_t technique = b->run_state != nullptr && b->run_state->technique ? *b->run_state->technique : 0;
    if ((technique == 2 || technique == 3 || technique == 4) && os->lower != nullptr && os->upper != nullptr) {
        for (int32_t l = 0; l < ctx->covparm_count; ++l) {
            const int32_t k = st->p0 + l;
            if (k < os->param_count && os->lower[k] == os->upper[k]) {
                st->equal_bounds = 1;
                break;
            }
        }
    }
    // A criterion met is checked at the point: the Newton decrement there,
    // with the Hessian from differences of the gradient, and its positive
    // definiteness; the run goes on until both hold.
    int32_t status = continue_to_verified_optimum(ctx, b->ops->slot[kNloOpRun](b, nullptr));
    st->converged = status >= 1 && status <= 10 ? 1 : 0;
    if (ctx->history_open) pel_est_neighbours().end_iteration_history(ctx);
    set_convergence_status(ctx, os->iteration + 1, st->converged, &status, -20);
    st->equal_bounds = 0;
    return status;
}

}  // namespace ovr::peltrax
