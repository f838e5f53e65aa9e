// The integral approximation of METHOD=LAPLACE and METHOD=QUAD: -2 log
// marginal likelihood with every subject's random effects integrated out, by
// the Laplace approximation at the subject's mode or by adaptive
// Gauss-Hermite quadrature centred there, its analytic gradient, and the pass
// that writes the mode derivatives after a fit.
//
// Optimisation vector: the fixed effects (when they are optimised), then the
// covariance parameters in list order (the G-side ones first), the scale
// parameter last when the distribution has one.
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"

struct HostUtilFile;
struct UtilFileSpec;

namespace ovr::peltrax {

struct IaRowCache;
struct IaSparseHessian;

// One observation of a subject as the loader leaves it (the dense z row) or
// as the approximation holds it (the nonzero entries of z, ascending).
struct IaObservation {
    double* x;       // fixed-effects design row (fixed_column_count values)
    double* z;       // random-effects design row (q values) of the loader
    const int32_t* z_col;   // columns of the nonzero entries of z
    const double* z_val;    // their values
    int32_t z_count;        // their number
    double y;        // response; the proportion of events for events/trials
    double trials;   // 1 without trials
    double weight;   // 1 without a weight
    double freq;     // 1 without a frequency
    double offset;   // 0 without an offset
    // METHOD=QUAD level weights: the weight of the subject's outermost level
    // (its marginal term's multiplier; 1 without one). The observation's
    // other level weights are part of `freq`, which multiplies its log likelihood.
    double outer_weight = 1.0;
    int64_t number = 0;  // observation number in the group (from 1; 0 unknown)
};

// What the integral approximation asks of its neighbours: the subjects'
// observations, G of one subject with its derivatives, and the utility files.
struct IntApproxNeighbours {
    // Observations of subject s (from 0); -1 when it cannot be told.
    int32_t (*subject_obs_count)(PelFitContext* ctx, int32_t s);
    // Loads observation o of subject s into obs (x and z point at buffers of
    // the caller). 0, or 2 on failure.
    int32_t (*load_observation)(PelFitContext* ctx, int32_t s, int32_t o, IaObservation* obs);
    // G of one subject (dense q x q, by rows) at the covariance parameters
    // `theta` (the G-side ones, in list order). 0, or non-zero when the
    // structure is not served.
    int32_t (*subject_g)(PelFitContext* ctx, const double* theta, double* g);
    // dG/dtheta_l (dense q x q) at `theta`: 0, or 1 when no element is
    // non-zero.
    int32_t (*g_derivative)(PelFitContext* ctx, const double* theta, int32_t l, double* dg);
    // G by the blocks of the covariance structures along its diagonal: their
    // number, with their orders and whether each holds its diagonal alone (as
    // far as `capacity` reaches); -1 when not told (null: G comes dense from
    // subject_g and g_derivative).
    int32_t (*g_layout)(PelFitContext* ctx, int32_t capacity, int32_t* order, char* diagonal);
    // G (l < 0) or dG/dtheta_l at `theta` in that layout, the blocks one
    // after another (a diagonal block's values, another's lower triangle
    // packed by rows): 0; 1 when a derivative has no non-zero element,
    // non-zero for G when the structure is not served.
    int32_t (*g_blocks)(PelFitContext* ctx, const double* theta, int32_t l, double* out);
    // Utility files.
    int32_t (*file_create)(HostUtilFile** file, const UtilFileSpec* spec, int64_t zero);
    int32_t (*file_seek)(HostUtilFile* file, double offset);
    int32_t (*file_read)(HostUtilFile* file, void* buffer, int64_t bytes);
    int32_t (*file_write)(HostUtilFile* file, const void* buffer, int64_t bytes);
    int32_t (*file_close)(HostUtilFile* file, int32_t how);
    // The G block of every column of a subject: its level (the RANDOM
    // statement, from 0) and the replicate of the statement within the
    // subject (q values each). The number of levels, or -1 when it cannot be
    // told (null: one level).
    int32_t (*column_units)(PelFitContext* ctx, int32_t* level, int32_t* replicate);
    // Generalized logits with random effects per response category: for each
    // column of a subject held in the first category's block, the distance
    // to the same column of the next category (0 for a column the
    // categories share). The number of per-category columns (null: none).
    int32_t (*category_columns)(PelFitContext* ctx, int32_t* stride);
};

IntApproxNeighbours& intapprox_neighbours();
IntApproxNeighbours bound_intapprox_neighbours();

// G^-1 of the subject's effects by rows: row i's nonzero entries at
// inverse_g_start[i] .. inverse_g_start[i + 1] - 1, their columns (within
// the row's block of G, ascending) and values.
struct SparseForms {
    int64_t* inverse_g_start;  // q + 1
    int32_t* inverse_g_col;
    double* inverse_g_val;
};

// The state of the integral approximation of one fit (procedure pool).
struct IntegralApproxState {
    // Mode-search settings (EBSTEP, EBSUBSTEP, EBSSFRAC, EBSSTOL, EBTOL, EBDETAILS).
    double eb_increase_tolerance;     // 1e-8
    double eb_convergence_tolerance;  // 1.110223024625157e-12
    double eb_shrink_factor;          // 0.8
    int32_t eb_max_shrink_steps;      // 20
    int32_t eb_max_iterations;        // 50
    uint8_t eb_messages;
    double ridge_start;               // 1e-6

    // Requests and run state.
    int32_t converged;
    int32_t parameter_count;
    int32_t evaluation_count;
    uint8_t equal_bounds;
    uint8_t final_hessian_pass;
    uint8_t evaluate_outside_bounds;  // on by default
    uint8_t reevaluate;               // a re-evaluation at unchanged parameters
    uint8_t prediction_variance;      // either prediction-variance request: UTLPU
    uint8_t g_current;

    // Dimensions of the arrays below.
    int32_t subjects;   // N
    int32_t q;
    int32_t npar;
    int32_t p0;         // fixed effects in the optimisation vector
    int32_t g_params;   // G-side covariance parameters
    int32_t scale_at;   // position of the (first) scale parameter, -1 none
    // Scale parameters from scale_at on: one per scaled distribution taken
    // from the data (each observation reads its own), else 1 or 0.
    int32_t scale_count;
    int32_t group;      // the BY group the state was last used for

    // Sums of a pass.
    double sum_subject_objective;
    double sum_subject_logdet;
    double subject_objective;
    double subject_logdet;
    double neg_log_marginal;  // QUAD
    double logdet_g;
    double group_neg2loglik;
    double group_pearson;

    double* saved_parameters;  // npar
    uint8_t saved_valid;
    int32_t saved_rule;        // quadrature points of the saved evaluation (0 LAPLACE)
    double* modes;             // N q (the fit context's solution vector when it has that length)
    double* saved_modes;       // N q
    double* subject_ridge;     // N
    double* subject_hessian;   // (q+1)(q+2)/2: bordered Hessian, then its sweep
    // Dense copies of G, G^-1 (and g_factor, below) of one subject, q x q by
    // rows, and g_params derivatives of G: made and filled only while
    // g_dense is set (the form without G^-1 and the quadrature read them).
    double* g;
    double* g_inv;
    double* g_derivs;
    uint8_t g_dense;
    uint8_t* g_deriv_zero;     // g_params
    double* mode_factor;       // packed q: sqrt 2 times the factor of the inverse Hessian
    double* subject_gradient;  // npar
    double* mode_derivatives;  // npar x q
    double* factor_derivs;     // npar x q x q: d(mode factor)/d parameter, dense lower
    double* trace_terms;       // npar: tr(P dH) plus tr(G^-1 dG) of the covariance parameters
    double* pass_work;         // the gradient pass's work, kept from pass to pass
    int64_t pass_work_doubles;
    double* category_terms;    // 3 (k - 1) + 6: a nominal observation's terms by category
    double* category_eta;      // k: its fixed linear predictors
    double* subject_terms;     // N when set: each subject's term of -log L under QUAD (the
                               // weighted quadrature term), written by the objective pass
    // Random effects per category of generalized logits: the observations'
    // z rows hold them in the first category's block, category m's random
    // part takes column j + m stride[j] (stride 0: the column is shared).
    int32_t* category_stride;  // q
    uint8_t category_effects;  // some column has a stride
    double* category_work;     // (k - 1) (k + 2) + 1: random parts, scores, curvature, probabilities
    double* grid;              // grid values and, on a gradient request, their derivatives
    int64_t grid_capacity;

    // The loaded subject: views of its rows in the row cache.
    int32_t loaded_subject;
    int32_t obs_count;
    const double* obs_x;       // obs_count x fixed columns
    const double* obs_vals;    // obs_count x 6: y, trials, weight, freq, offset, eta of the fixed part
    const int64_t* obs_z_start;  // obs_count + 1: the nonzero entries of each z row in the cache
    double* work;        // scratch
    // During a mode search: each observation's linear predictor at the
    // last iterate (pearson_buffer), whose Pearson terms the search forms
    // when it ends; null otherwise.
    double* pearson_eta;
    double* pearson_buffer;
    int32_t pearson_capacity;

    // The subjects' rows, loaded once and kept across passes while they fit
    // in row_cache_bytes (then only the current subject's are held).
    IaRowCache* rows;
    int64_t row_cache_bytes;
    // The Hessian of the mode search held sparse: 0 never, 1 when q is large
    // and the factor stays sparse, 2 whenever it can be.
    uint8_t sparse_hessian;
    IaSparseHessian* sparse;
    // The sparse forms of G over the subject's effects (over all subjects'
    // N q effects when there is no SUBJECT= effect): G^-1 by rows, its
    // nonzero entries alone (both triangles), remade with G.
    SparseForms sparse_forms;
    int64_t g_stamp;       // counts the G matrices made
    uint8_t g_blocks_full; // every entry of G^-1 within a block of G is nonzero: the
                           // derivatives of G and G^-1 dG G^-1 keep to H's pattern
    int32_t* g_block;      // 3q + 2: the blocks of G (starts, columns) and their roots
    // G of one subject by blocks: columns joined by a nonzero entry of G or
    // of a derivative of G, directly or through others (g_block gives each
    // block's columns, ascending). Block c's lower triangle, packed by rows,
    // lies at gb_at[c] of each array below.
    int32_t g_block_count;
    int64_t* gb_at;        // q + 1
    int32_t* g_block_of;   // q: the block of each column
    int32_t* g_position;   // q: the column's place in its block
    int64_t gb_size;       // the packed blocks' values
    int64_t gb_capacity;
    double* gb_g;          // G
    double* gb_factor;     // Lambda (signs in g_sign)
    double* gb_inv;        // G^-1, where every block is invertible
    double* gb_derivs;     // g_params x gb_size: dG/dtheta_l
    double* gb_products;   // g_params x gb_size: G^-1 dG G^-1 of a gradient pass
    // The covariance structures' layout of G and its values as the
    // neighbours give them (G, then each derivative).
    int32_t layout_count;
    int32_t* layout_order;
    char* layout_diagonal;
    int64_t layout_size;
    double* layout_values; // (g_params + 1) x layout_size
    char* g_mask;          // q + 1: the sweep's pivot marks of one block

    // The form without G^-1, taken when G is singular (a variance at 0, an
    // unstructured block of lower rank) or when force_g_free asks for it:
    // u = Lambda v with G = Lambda Lambda', h(u) = -log f(y|u) + v'v/2, the
    // curvature K of -log f in place of H, and I + Lambda'K Lambda factored
    // (it is positive definite whatever the rank of G).
    uint8_t g_free;        // set with G at the current parameters
    uint8_t force_g_free;  // take the form even when G is invertible
    uint8_t g_zero;        // every element of G is 0
    double* g_factor;      // q x q by rows (g_dense): Lambda, lower, a column 0 where G is singular
    // An indefinite G (NOBOUND, LAPLACE): G = Lambda S Lambda' with S the
    // signs of the pivots, the prior v'S v/2, and the stationary point of h
    // is a saddle in v (a maximum along the negative directions).
    uint8_t g_not_pd;      // G has a negative eigenvalue
    int32_t g_negative;    // how many
    double* g_sign;        // q: +1, or -1 where the pivot of G is negative
    double* gfree_v;       // q: v of the subject's current iterate (u = Lambda v)
    double* gfree_root;    // packed q: sqrt 2 times the lower factor of (I + Lambda'K Lambda)^-1
    double* gfree_work;    // 4 q^2 + 4 q + 8
    // The quadrature's gradient in this form (made by its first gradient):
    // a, the gradient of -log f at the subject's mode (q), and per parameter
    // the changes of a (npar x q) and of gfree_root (npar x q x q, dense lower).
    double* gfree_a;
    double* gfree_a_derivs;
    double* gfree_root_derivs;
    // With G's pivots taken first and the last q - gfree_taken of them 0:
    // per parameter the change of G's Schur complement on the zero pivots,
    // placed in that corner of a q x q matrix (npar x q x q), and the
    // change of the grid's centre, the mode less its part along the zero
    // pivots (npar x q).
    int32_t gfree_taken;
    double* gfree_schur_derivs;
    double* gfree_centre_derivs;

    HostUtilFile* utlph;
    HostUtilFile* utlpu;
    // The inverse Hessians of a pass are held in memory while all subjects'
    // records fit in inverse_hessian_bytes, in the UTLPH file past it.
    int64_t inverse_hessian_bytes;
    // Read and written like the file: a position rewound with it, and the
    // extent written so far.
    double* held_inverses;    // the records, subjects in order
    int64_t held_capacity;    // doubles
    int64_t held_at;          // position
    int64_t held_end;         // doubles written

    uint8_t fast_quadrature;  // FASTQUAD: the multilevel grid of nested effects

    // The units of the multilevel grid (made on first use for the layout).
    int32_t* column_unit;  // q: the unit of each column
    int32_t* unit_level;   // unit_count: the level of each unit
    int32_t* level_rank;   // level_count: 0 the outermost level
    int32_t unit_count;
    int32_t level_count;
    uint8_t layout_reported;  // the message of a grid that cannot be laid out was issued
};

// ---- Requests ----------------------------------------------------------------------------
// One optimiser run: the optimiser's code (rewritten by the convergence status).
int32_t intapprox_optimize(PelFitContext* ctx);
// One request of the optimiser for methods 0 and 6: 0, 12, 13, 14 or 33.
int32_t intapprox_eval(PelFitContext* ctx);
// The state of the fit, made (with defaults) on first use and sized for the
// current model; null when the model is not one this road serves.
IntegralApproxState* intapprox_state(PelFitContext* ctx);
// A new state with the default settings, attached to the fit context (the
// PROC statement's options then change the settings).
IntegralApproxState* intapprox_new_state(PelFitContext* ctx);

// The distributions whose log likelihood the statements give at a mean of the
// user's own (_MU_) under the integral approximation.
bool user_mean_distribution(int32_t dist);
// Whether the statements' log likelihood at the user's mean (_MU_) is the
// model of the integral approximation (no _LOGL_ or _VARIANCE_ of the user's).
bool user_mean_served(const PelFitContext* ctx);

// Whether the model is an exponential response with the log link whose
// censored rows the statements mark (_CENSOR_ positive): the log likelihood
// the statements generate (-y/mu for a censored row, -log mu - y/mu for
// another, times the frequency and the weight) with its derivatives by the
// linear predictor from their derivative programs.
bool censored_exponential_served(const PelFitContext* ctx);
// The same for the exponential rows of a distribution taken from the data
// (DIST=BYOBS) when the statements mark censored rows: those rows take the
// log likelihood the statements generate for distribution 9, the others
// their own distribution's.
bool censored_by_observation(const PelFitContext* ctx);

// Whether the model is a normal response whose variance the statements give
// (_VARIANCE_) under the integral approximation: the statements' log
// likelihood in its variance form, the scale a parameter when the variance
// reads _PHI_.
bool user_variance_served(const PelFitContext* ctx);

// The starting value of the scale parameter: the moment estimate from the
// residuals of the fixed effects alone (the residual variance of a normal
// response, 1/shape of a gamma, k of a negative binomial response, the
// factor of a variance of the user's statements that reads the scale), 1 when
// it is not positive. The fixed effects are read from the vector. With the
// distribution taken from the data, scale `scale` (by its index among the
// distributions' scales) from its own distribution's rows.
double intapprox_scale_start(PelFitContext* ctx, int32_t scale = 0);

// ---- Marginal likelihood ----------------------------------------------------------------
// 0 or 12; the objective in OptimState.
int32_t marginal_neg2loglik(PelFitContext* ctx);
void finish_marginal_objective(PelFitContext* ctx);
// The mode search of subject s: 0, 31 (a term evaluation failed) or 32 (no
// convergence).
int32_t subject_mode_search(PelFitContext* ctx, int32_t s);
// h(u), its gradient and Hessian into the bordered matrix: 0, 31 or 33.
int32_t subject_mode_terms(PelFitContext* ctx, int32_t s);
// Minus log|H| after sweeping the bordered matrix (inverse and Newton step in
// place); missing when the factorisation fails.
double factor_subject_hessian(PelFitContext* ctx, int32_t with_update, int32_t allow_ridge,
                              int32_t s);
// The shift added to the diagonal of packed A (order n) to make it positive
// definite; 0 when it already is.
double ridge_to_positive_definite(double* A, int32_t n, double start);
// G, its inverse and derivatives at the current parameters, the utility files
// and, at subject 0, the resets of the pass: 0, 6 or 33.
int32_t build_g_all_subjects(PelFitContext* ctx, int32_t s);
// The adaptive quadrature of subject s: 0, 2 or 12. Adds the subject's term
// to neg_log_marginal; with a gradient request also its gradient.
int32_t adaptive_quadrature_subject(PelFitContext* ctx, int32_t s, int32_t with_gradient);
// The multilevel quadrature of subject s (FASTQUAD): 0, 12, or 40 when its
// random effects are not nested. Adds the subject's term to neg_log_marginal.
int32_t multilevel_quadrature_subject(PelFitContext* ctx, int32_t s);
// The units of the multilevel grid from the neighbours' column layout: 0.
int32_t intapprox_unit_layout(PelFitContext* ctx, IntegralApproxState* st);

// ---- One observation ----------------------------------------------------------------------
// The conditional log-likelihood of one observation at linear predictor eta
// with its constant, and derivatives with respect to eta (d[0..2]) and to the
// scale (ds[0] = dl/dphi, ds[1] = d2l/deta dphi, ds[2] = d3l/deta2 dphi).
// Any built-in link of a distribution other than the multinomial: a link
// other than the one its terms are written for goes through the mean, and
// where it gives no mean or one outside the distribution's range the value
// is the floor -1e20 with derivatives 0. Missing for an unsupported
// distribution or response. `df`: the degrees of freedom
// of a t response; `link_exponent`: the power of LINK=POWER().
double obs_loglik_terms(int32_t dist, int32_t link, const IaObservation& o, double eta,
                        double phi, double* d, double* ds, double df = 3.0, double link_exponent = 1.0);
// The mean of a built-in link at eta and its derivative by eta, as
// obs_loglik_terms reaches it for the distribution; false where the link
// gives none.
bool obs_link_mean(int32_t dist, int32_t link, double eta, double link_exponent, double* mu, double* dmu);
// The cut-points of an ordinal response (a multinomial one with a cumulative
// link) that lead the fixed effects: k - 1; 0 for another response.
int32_t ordinal_cut_count(const PelFitContext* ctx);
// The log probability of the observed category kappa = o.y of an ordinal
// response with `cut_count` cut-points `cuts`, P(Y <= j) = F(cut_j + eta),
// times frequency and weight, and its derivatives by eta (d[0..2]); cut_d
// gets the derivatives of the same orders by eta of its derivative by
// cut_kappa (cut_d[0..2], when kappa < cut_count) and by cut_(kappa-1)
// (cut_d[3..5], when kappa > 0), the others 0. Missing when the category
// is not one of the response's, the link not cumulative, or the cut-points
// about the category out of order.
double ordinal_loglik_terms(int32_t link, const IaObservation& o, const double* cuts, int32_t cut_count,
                            double eta, double* d, double* cut_d);
// The categories but the reference one of a nominal response (a multinomial
// one with generalized logits), whose linear predictors are each design
// column's coefficient of the category times x plus the one random part
// z'u they share: k - 1; 0 for another response.
int32_t glogit_category_count(const PelFitContext* ctx);
// The log probability of the observed category kappa = o.y of a nominal
// response with k - 1 = `categories` linear predictors eta_m = fixed[m] + r
// (the reference category's 0), times frequency and weight, and its
// derivatives by the shared random part r (d[0..2]); by_category gets, for
// each non-reference category m, the derivative of the same by eta_m and
// that derivative's first two derivatives by r (3 values a category), which
// times x_c are the terms of the category's coefficient of column c.
// Missing when the category is not one of the response's or the
// probability underflows.
double glogit_loglik_terms(const IaObservation& o, const double* fixed, int32_t categories, int32_t reference,
                           double r, double* d, double* by_category);
// The log probability of the observed category kappa = o.y of a nominal
// response whose k - 1 = `categories` linear predictors are fixed[m] +
// r[m], each with a random part of its own, times frequency and weight;
// score[m] gets its derivative by r[m] and curvature (k - 1 by k - 1, by
// rows) minus its second derivatives, prob[m] (when given) the category's
// probability. Missing when the category is not one of the response's or
// the probabilities under- or overflow.
double glogit_category_terms(const IaObservation& o, const double* fixed, const double* r, int32_t categories,
                             int32_t reference, double* score, double* curvature, double* prob = nullptr);
// The third derivative of a nominal observation's log probability by the
// linear predictors a, b and c of non-reference categories, at their
// probabilities p, times fw (frequency times weight).
inline double glogit_third_derivative(const double* p, int32_t a, int32_t b, int32_t c, double fw) {
    const double t = (a == b && a == c ? p[a] : 0.0) - (a == b ? p[a] * p[c] : 0.0) -
                     (a == c ? p[a] * p[b] : 0.0) - (b == c ? p[a] * p[b] : 0.0) + 2.0 * p[a] * p[b] * p[c];
    return -fw * t;
}
// The mean at linear predictor eta of a built-in link (LINK=POWER() with
// `link_exponent`); missing where the link gives none. Another link code
// gives eta back.
double obs_mean(int32_t link, double eta, double link_exponent = 1.0);
// The Pearson term of one observation at the mean and scale phi: 0 added
// for a squared residual below tol; 1 when the residual is beyond the
// failure value. `df`: the degrees of freedom of a t response.
int32_t obs_pearson_term(int32_t dist, const IaObservation& o, double mu, double phi, double tol,
                         double* sum, double df = 3.0);

// ---- Gradient and post-fit pass ----------------------------------------------------------
// 0, 13, or the status of a re-evaluation of the objective.
int32_t intapprox_gradient(PelFitContext* ctx);
// Each subject's gradient of its -log L at the current parameters, subject
// after subject (npar values each), the mode searches starting from the
// modes at the estimates; the optimiser's gradient and objective are left as
// they were (under the multilevel grid and the quadrature without G^-1
// central differences of each subject's term). 0, 13, or the status of the
// evaluation.
int32_t intapprox_subject_scores(PelFitContext* ctx, double* scores);
// Writes the mode derivatives of every subject at the final parameters
// (evaluating there first when the last evaluation was elsewhere): 0 or 13.
int32_t intapprox_postfit_pass(PelFitContext* ctx);
// The Hessian of -2 log L at the estimates (central differences of the
// gradient through the optimiser's Hessian operation, relative step 1e-7,
// each probe's mode searches starting from the modes at the estimates) into
// OptimState `hessian`, and twice its inverse, the covariance of all
// parameters, into the fit context. 0, or 1 when the operation fails.
int32_t intapprox_final_hessian(PelFitContext* ctx);
// Writes the subjects' records at the estimates (the post-fit pass, with
// the mode derivatives asked for) and reads them back from the start of
// the work files into the fit context's `mode_records`: each subject's
// inverse Hessian (UTLPH) and mode derivatives (UTLPU). 0, or 1 when they
// are not read (left null: too large to hold, or a pass failed).
int32_t intapprox_read_mode_records(PelFitContext* ctx);

}  // namespace ovr::peltrax
