// Helpers shared by the sources of the integral approximation.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "peltrax/records/step_services.h"
#include "peltrax/records/est_records.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/sparse/smat.h"

namespace ovr::peltrax {

inline constexpr int32_t kCatIntApprox = 839;
inline constexpr int32_t kMsgNotNested = 1960;     // FASTQUAD over effects that are not nested
inline constexpr int32_t kMsgGridTooLarge = 1961;  // the one-level grid of a subject is too large
inline constexpr int32_t kMsgWorkArrays = 877;     // the work arrays cannot be had
inline constexpr int32_t kMsgPhaseQuadratureGrid = 9103;  // names the grid when memory runs out
inline constexpr double kLowest = -1.7976931348623157e308;
inline constexpr double kLogPiHalf = 0.5723649429247001;  // log(pi) / 2
inline constexpr double kLog2PiIa = 1.8378770664093456;

inline double ia_missing() { return std::numeric_limits<double>::quiet_NaN(); }
inline int64_t pk(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }

// The fixed-effects solution in the design's columns at the current
// optimisation vector.
const double* ia_fixed_effects(PelFitContext* ctx, IntegralApproxState* st);
// Loads subject s into the state's observation buffers (once per pass): 0 or 2.
int32_t ia_load_subject(PelFitContext* ctx, IntegralApproxState* st, int32_t s);
// The scale of the observations (1 without a scale parameter).
double ia_scale(const PelFitContext* ctx, const IntegralApproxState* st);
// The position of observation `number`'s scale in the optimisation vector:
// with several scales that of its own distribution; -1 when it has none.
int32_t ia_scale_position(const PelFitContext* ctx, const IntegralApproxState* st, int64_t number);
// The scale of observation `number` (1 when it has none).
double ia_obs_scale(const PelFitContext* ctx, const IntegralApproxState* st, int64_t number);
// A view of loaded observation o.
IaObservation ia_observation(const IntegralApproxState* st, int32_t o, int32_t fixed_columns);
// Values kept per row: y, trials, weight, freq, offset, fixed eta, observation number.
inline constexpr int32_t kIaRowValues = 7;
inline double ia_fixed_eta(const IntegralApproxState* st, int32_t o) { return st->obs_vals[o * kIaRowValues + 5]; }
// The weight of subject s's marginal term (its outermost level's weight of
// METHOD=QUAD; 1 without one), known once its rows are read.
double ia_subject_weight(const IntegralApproxState* st, int32_t s);
// Gives a block back to the procedure pool and clears its pointer.
void ia_release_block(void* p);
template <typename T>
void ia_release(T*& p) {
    ia_release_block(p);
    p = nullptr;
}
// Forgets every row held: the next load reads the subjects again.
void ia_drop_rows(IntegralApproxState* st);
// Loaded observation o at random effects u: *v, its linear predictor *eta and
// the value and derivatives of obs_loglik_terms (of an ordinal response,
// ordinal_loglik_terms at the cut-points of the current fixed effects, which
// leaves the derivatives by its cut-points in cut_d when it is given).
double ia_obs_terms(const PelFitContext* ctx, const IntegralApproxState* st, int32_t o, const double* u,
                    double phi, IaObservation* v, double* eta, double* d, double* ds, double* cut_d = nullptr);
// The log likelihood of an observation that the statements or the terms
// leave at the floor (its mean beyond the distribution's range), continued
// as the PROC options ask: *v holds the observation's frequency, weight,
// response (a proportion for events/trials), trials, mean and d mean / d eta;
// y is the response the continuation reads. Returns true and sets *value and
// the derivatives by eta (the first from the continuation's slope, the others
// 0) when a continued branch serves; false when there is no continuation or
// the value stays at the floor, *v then unchanged.
bool ia_continued_loglik(PelFitContext* ctx, EngineObservation* v, int32_t dist, double y, double phi, double* value,
                         double* d);
// The constant of a distribution's log likelihood that neither the
// statements nor the continuation carry.
double ia_loglik_constant(int32_t dist, double y, double trials, double weight, double freq);
// Observation o's contribution as ia_obs_terms gives it, added to the
// subject's group statistics (-2 c and the Pearson term): missing when its
// value is not finite or its Pearson term fails.
double add_obs_loglik_constant(const PelFitContext* ctx, IntegralApproxState* st, int32_t o, const double* u,
                               double phi, IaObservation* v, double* eta, double* d, double* ds,
                               double* cut_d = nullptr);
// Adds an ordinal observation's derivatives by its cut-points (cut_d of
// ia_obs_terms, order m: 0, 1 or 2) through add(parameter, value): the
// cut-points are the first parameters.
template <typename Add>
void ia_add_cut_terms(const IaObservation& v, int32_t cut_count, const double* cut_d, Add&& add) {
    const int32_t kappa = int32_t(v.y);
    if (kappa < cut_count) add(kappa, cut_d);
    if (kappa > 0) add(kappa - 1, cut_d + 3);
}
// Adds the terms of observation v's fixed-effects parameters through
// add(parameter, value, d/deta, d2/deta2): the column's value times the
// derivatives d by the linear predictor, or for a nominal response times
// the derivatives of its column's category (ia_obs_terms left them in the
// state), eta then being the shared random part.
// Calls each(parameter, column, x) for every fixed-effects column of
// observation v that is in the optimisation vector and not 0 there.
template <typename Each>
void ia_fixed_columns(const PelFitContext* ctx, const IntegralApproxState* st, const IaObservation& v,
                      Each&& each) {
    const int32_t p = ctx->fixed_column_count;
    for (int32_t j = 0, k = 0; j < p && k < st->p0; ++j) {
        if (ctx->fixed_pivot_mask != nullptr && ctx->fixed_pivot_mask[j] == '0') continue;
        if (v.x[j] != 0) each(k, j, v.x[j]);
        ++k;
    }
}
template <typename Add>
void ia_add_fixed_terms(const PelFitContext* ctx, const IntegralApproxState* st, const IaObservation& v,
                        const double* d, Add&& add) {
    const int32_t cats = glogit_category_count(ctx);
    ia_fixed_columns(ctx, st, v, [&](int32_t k, int32_t j, double x) {
        const double* e = cats > 0 ? st->category_terms + 3 * int64_t(j % cats) : d;
        add(k, e[0] * x, e[1] * x, e[2] * x);
    });
}
// One observation's derivatives by the optimisation parameters and by its
// random effects, for the mode derivatives and the quadrature's grid alike:
// every parameter entry (each fixed-effects column through
// ia_add_fixed_terms, the scale, an ordinal response's cut-points) goes to
// param(position, first, second, third derivative), every entry of the
// random-effects row to effect(column, z value); d, ds and cut_d as
// ia_obs_terms left them (cut_d read when cut_count > 0). The number of
// parameter entries visited.
template <typename Param, typename Effect>
int32_t add_subject_contribution(const PelFitContext* ctx, const IntegralApproxState* st, const IaObservation& v,
                                 const double* d, const double* ds, int32_t cut_count, const double* cut_d,
                                 Param&& param, Effect&& effect) {
    for (int32_t a = 0; a < v.z_count; ++a) effect(v.z_col[a], v.z_val[a]);
    int32_t visited = 0;
    ia_add_fixed_terms(ctx, st, v, d, [&](int32_t k, double e0, double e1, double e2) {
        param(k, e0, e1, e2);
        ++visited;
    });
    if (const int32_t at = ia_scale_position(ctx, st, v.number); at >= 0) {
        param(at, ds[0], ds[1], ds[2]);
        ++visited;
    }
    if (cut_count > 0)
        ia_add_cut_terms(v, cut_count, cut_d, [&](int32_t k, const double* e) {
            param(k, e[0], e[1], e[2]);
            ++visited;
        });
    return visited;
}
// Random effects per category of generalized logits (k - 1 = cats
// non-reference categories; column c of category m's coefficients is at
// c cats + m): calls at(m, i, z) for every category m and nonzero entry z of
// observation v's row, i its random effect in category m's block (a column
// the categories share is the same random effect in each).
template <typename At>
void ia_category_places(const IntegralApproxState* st, int32_t cats, const IaObservation& v, At&& at) {
    for (int32_t m = 0; m < cats; ++m)
        for (int32_t a = 0; a < v.z_count; ++a) {
            const int32_t j = v.z_col[a];
            at(m, j + m * st->category_stride[j], v.z_val[a]);
        }
}
// The scores, curvature and probabilities by category that ia_obs_terms
// left for such an observation.
inline const double* ia_category_scores(const IntegralApproxState* st, int32_t cats) {
    return st->category_work + cats;
}
inline const double* ia_category_curvature(const IntegralApproxState* st, int32_t cats) {
    return st->category_work + 2 * int64_t(cats);
}
inline const double* ia_category_probs(const IntegralApproxState* st, int32_t cats) {
    return st->category_work + 2 * int64_t(cats) + int64_t(cats) * cats;
}
// Whether the observations' log likelihood is made by the programming
// statements: the user's own (_LOGL_), or that of a binary, binomial or
// Poisson response at the user's mean (_MU_).
bool ia_user_loglik(const PelFitContext* ctx);
bool ia_user_mean(const PelFitContext* ctx);
// The user's log likelihood of observation o at the fixed part eta_f of the
// linear predictor (offset included) and the random part eta_r, with its
// derivatives by the linear predictor (d[0..2]) and the scale (ds[0..2]) as
// obs_loglik_terms gives them, the statements' _PHI_ being phi. Missing when
// the statements give no finite value.
double program_obs_loglik(PelFitContext* ctx, const IaObservation& o, double eta_f, double eta_r, double phi,
                          double* d, double* ds);
// The mean the user's statements (_MU_) give observation o at the linear
// predictor eta (missing when they give none), and with `variance` their
// _VARIANCE_ there, both at the scale 1.
double program_obs_mean(PelFitContext* ctx, const IaObservation& o, double eta, double* variance = nullptr);
// Adds -2 c and the Pearson term of observation v at eta to the subject's
// group statistics: false when the Pearson term fails.
bool ia_add_obs_stats(const PelFitContext* ctx, IntegralApproxState* st, const IaObservation& v, double eta,
                      double c);
// Adds the Pearson term of observation v at eta alone: false when it fails.
bool ia_add_obs_pearson(const PelFitContext* ctx, IntegralApproxState* st, const IaObservation& v, double eta);

// Adds the subject's -2 log likelihood and Pearson terms to its distribution
// group.
void add_subject_sums(PelFitContext* ctx, const IntegralApproxState* st);

// The last evaluation was made at the current parameters with the current
// rule, and nothing asks for it again.
bool ia_same_point(const PelFitContext* ctx, const IntegralApproxState* st);

// Whether the quadrature without G^-1 has its analytic gradient at G's
// current factor: when every pivot of G is taken, or none (the grid then
// collapses onto the mode, and a variance's change enters through the mode
// and the curvature alone), or, with no effects per category, when the
// pivots of 0 come after all the taken ones. A variance leaving 0 there
// spreads the grid along its effects at every point of the others; the
// rule sums that spread exactly to the first order of G, which the
// gradient adds. With a pivot of
// 0 before a taken one the spread also shears the grid of the later
// effects, and the gradient is a difference of the values.
bool ia_gfree_quadrature_analytic(const PelFitContext* ctx, const IntegralApproxState* st);
// How many pivots of G's factor are taken when they all come before its
// pivots of 0 (whose columns are then 0); -1 otherwise.
int32_t ia_gfree_leading_pivots(const IntegralApproxState* st);

// Whether the gradient of the objective is a difference of its values: the
// multilevel grid, and the quadrature without G^-1 where its analytic
// gradient does not hold.
inline bool ia_gradient_by_differences(const PelFitContext* ctx, const IntegralApproxState* st) {
    return ctx->method_code == kMethodQuad &&
           (st->fast_quadrature || (st->g_free && !ia_gfree_quadrature_analytic(ctx, st)));
}

// G^-1 by rows into sparse_forms from G's inverse blocks (gb_inv), and
// whether every entry of G^-1 within a block is nonzero (g_blocks_full).
void fill_sparse_forms(IntegralApproxState* st);
// Row i of G^-1 times u, over the row's nonzero entries.
inline double sparse_inverse_g_row_times(const IntegralApproxState* st, int32_t i, const double* u) {
    const SparseForms& sf = st->sparse_forms;
    double v = 0;
    for (int64_t k = sf.inverse_g_start[i]; k < sf.inverse_g_start[i + 1]; ++k)
        v += sf.inverse_g_val[k] * u[sf.inverse_g_col[k]];
    return v;
}

// v with Lambda v = u over Lambda's taken pivots (forward substitution), 0
// where a column of Lambda is 0.
void gfree_solve_factor(const double* lam, int32_t q, const double* u, double* v);
// The quadrature's mode factor without G^-1: Lambda times gfree_root, lower,
// a factor of 2 P, into mode_factor.
void gfree_mode_factor(IntegralApproxState* st);

// Writes or reads one record of a utility file: true on success.
bool ia_file_write(HostUtilFile* f, const double* v, int64_t n);
bool ia_file_read(HostUtilFile* f, double* v, int64_t n);
// Writes or reads the next subject's record of inverse Hessians (n doubles),
// in memory while the pass's records fit the budget, else in UTLPH: true on
// success.
bool ia_inverse_write(PelFitContext* ctx, IntegralApproxState* st, const double* v, int64_t n);
bool ia_inverse_read(IntegralApproxState* st, double* v, int64_t n);

// G of one subject and its derivatives at the G-side parameters theta into
// the block form (g_block, gb_at, gb_g, gb_derivs, g_deriv_zero): 0, or
// non-zero when G is not served.
int32_t ia_g_blocks_at(PelFitContext* ctx, IntegralApproxState* st, const double* theta);
// Entry (i, j) of a matrix held by G's blocks (0 between two blocks).
double ia_block_entry(const IntegralApproxState* st, const double* blocks, int32_t i, int32_t j);
// G of one subject as one dense matrix: the dense copies of G, G^-1,
// Lambda and the derivatives of G from the blocks (made on first use).
void subject_full_g(PelFitContext* ctx, IntegralApproxState* st);
// The subject's derivative of G by its G-side covariance parameter l (dense
// q x q, from subject_full_g), or null when l is not a G-side parameter or
// G does not move with it.
const double* g_derivative_block(const IntegralApproxState* st, int32_t l);

// The scaled factor the quadrature spreads its nodes with: sqrt(2) times
// the lower Cholesky factor of the subject's inverse Hessian P (packed, q
// rows; it may be mode_factor itself) into mode_factor; with `logdet`,
// subject_logdet = log det(2P).
void load_scaled_mode_factor(const PelFitContext* ctx, IntegralApproxState* st, const double* inverse,
                             bool logdet);

// Sweeps or factors small dense matrices.
// Lower Cholesky factor of packed A (order n) in place with the tolerance
// rule of the quadrature: tol times |a_ii| when it is not 0.
void ia_packed_factor(double* A, int32_t n, double tol);

// The rows of the subjects. Subject s's rows are first[s] .. first[s] +
// count[s] - 1 (first -1: not held); the z row of row r is held by its
// nonzero entries z_start[r] .. z_start[r + 1] - 1.
struct IaRowCache {
    int32_t subjects;
    int64_t* first;      // subjects
    int32_t* count;      // subjects
    int64_t* eta_stamp;  // subjects: the fixed effects the rows' eta belong to
    int64_t rows, row_capacity;
    int64_t entries, entry_capacity;
    double* x;           // row_capacity x max(p, 1)
    double* vals;        // row_capacity x 6
    int64_t* z_start;    // row_capacity + 1
    int32_t* z_col;      // entry_capacity
    double* z_val;       // entry_capacity
    double* z_row;       // q: one row as the loader writes it
    double* subject_weight;  // subjects: the weight of each subject's outermost level
    double* beta;        // p: the fixed effects of `stamp`
    int64_t stamp;
    uint8_t keep_all;    // 0 once the subjects passed the budget
};

// The Hessian of one subject's mode search in the sparse matrix library:
// the pattern of its observations and of G^-1 analysed once (ordering and
// symbolic factor), the values and the numeric factor made per iteration.
struct IaSparseHessian {
    int32_t subject;         // the subject analysed, -1 none
    int32_t q;
    int64_t g_stamp;         // the G whose entries have their places
    uint8_t assembled;       // the values hold the Hessian of the last terms
    uint8_t inverse_pending; // the last factor was sparse: the inverse is still to form
    uint8_t refused;         // the subject's pattern is not worth the sparse route
    uint8_t pattern_inverse; // the subject's record holds H^-1 on the factor's pattern only
                             // (zeros elsewhere); the factor stays for the mode derivatives
    int64_t pattern_count;   // the pattern's entries (diagonal and lower) ...
    int64_t pattern_capacity;
    int32_t* pattern_row;    // ... by row and column, row >= column
    int32_t* pattern_col;
    double* derivative_slots;  // the gradient's derivatives of H in the entries' places
    int64_t derivative_capacity;
    SMatrixSettings settings;
    SMatrix m;
    uint8_t made;            // m was created
    int64_t slots;           // values held (the matrix's entries)
    double* values;          // slots, in the matrix's own order
    int64_t* row_start;      // q + 1: lower triangle by rows, columns ascending ...
    int32_t* col;            // ... with the slot of each entry
    int32_t* slot;
    int64_t* obs_start;      // obs + 1: the slots of each observation's pairs
    int32_t* obs_slot;
    int32_t* g_slot;         // per entry of G^-1 by rows (lower part used), -1 upper
    double* vec;             // 2q: a right-hand side and a solution
};

// Whether subject s's Hessian goes the sparse route (analysing its pattern
// when needed); the loaded subject must be s and G current.
bool ia_sparse_route(PelFitContext* ctx, IntegralApproxState* st, int32_t s);
// The sparse factor of the assembled values: -log|H| and, with_update, the
// Newton step H^-1 g into the border of subject_hessian. False when a pivot
// is refused (the dense matrix is then in subject_hessian, border kept).
bool ia_sparse_factor(PelFitContext* ctx, IntegralApproxState* st, int32_t with_update, double tau,
                      double* logdet);
// H^-1 into the leading block of subject_hessian from the last sparse factor:
// every entry, or with `pattern_only` the entries on the factor's pattern
// (those a trace against a matrix of H's pattern reads), the others 0.
void ia_sparse_inverse(PelFitContext* ctx, IntegralApproxState* st, bool pattern_only);
// Whether subject s's record holds H^-1 on the pattern only, its factor still
// at hand: H^-1 b is then a solve with that factor (ia_sparse_solve).
bool ia_pattern_inverse(const IntegralApproxState* st, int32_t s);
void ia_sparse_solve(IntegralApproxState* st, const double* b, double* x);
// Forgets the analysed pattern.
void ia_drop_sparse(IntegralApproxState* st);

}  // namespace ovr::peltrax
