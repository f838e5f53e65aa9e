// The linearised engine of PELTRAX: the objective, gradient and Hessian of
// the linear model with random effects fitted to the pseudo-data (V = Z G Z'
// + R per subject, restricted or maximum likelihood, residual scale profiled
// or not), the exact likelihood of models without G-side random effects, the
// packed kernels and the summaries of a covariance matrix of the estimates.
//
// The engine never forms the objective value itself: it leaves the terms in
// LinearFitTerms (r'V^-1r, log|V|, log|X'V^-1X|) and the caller combines them.
// Statuses, not exceptions; storage from the procedure's host pool.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"
#include "peltrax/engine/engine_kernels.h"
#include "peltrax/records/fit_records.h"

namespace ovr::peltrax {

struct PelFitContext;

// Statuses of the engine's entry points.
inline constexpr int32_t kEngineOk = 0;
inline constexpr int32_t kEngineLoadFailed = 2;
inline constexpr int32_t kEngineFileFailed = 6;
inline constexpr int32_t kEngineSingular = 12;
inline constexpr int32_t kEngineGradientFailed = 13;
inline constexpr int32_t kEngineHessianFailed = 14;
inline constexpr int32_t kEngineInternal = 15;
inline constexpr int32_t kEngineRetryInMemory = 32;
inline constexpr int32_t kEngineNotPositiveDefinite = 33;
inline constexpr int32_t kEngineGNotUsable = 40;
inline constexpr int32_t kEngineNoStorage = 1016;

// Catalogue 839 numbers of the engine.
inline constexpr int32_t kMsgVNotPd = 701;
inline constexpr int32_t kMsgVNotPdPseudo = 702;
inline constexpr int32_t kMsgRNotPd = 722;
inline constexpr int32_t kMsgRNotPdPseudo = 723;
inline constexpr int32_t kMsgFixedColumnSingular = 754;
inline constexpr int32_t kMsgMultinomialSingular = 756;

// The missing value the summaries and subject-gradient records use.
double engine_missing();


// One covariance parameter of the fit's list; the entries that are counted
// and not skipped take the gradient positions in list order.
struct CovParmEntry {
    CovParmEntry* next;
    int32_t position;      // index in the covariance-parameter vector
    uint8_t counted;
    uint8_t skipped;
    uint8_t r_side;        // an R-side parameter (dV = dR)
    int32_t scale_power;   // 1 or 2 for parameters of scale type, else 0
    void* record;          // the parameter's covariance record (callee's)
};

// The subject-gradient records of the derivative passes: one record per
// subject with observations, its values the subject's gradient terms.
struct SubjectGradientSpec {
    double* values;          // value_count doubles inside the record
    int32_t value_count;
    void* record;
    int64_t record_length;   // bytes
    int64_t records_written;
    HostUtilFile* file;      // the subject-gradient utility file
};

// Walks the parameter list (see covparm_walk_step): 0 end, 1 skip, 2 take.
int32_t covparm_walk_step(const char* deriv_mask, const CovParmEntry* entry, int32_t* position,
                          int32_t side);

// The work record of one gradient or Hessian pass.
struct DerivativeWork {
    int32_t request;  // 2 gradient, 3 Hessian
    int32_t mode;     // processing mode of the pass
    uint8_t restricted;
    uint8_t params_changed;
    uint8_t quad_second_terms;
    uint8_t objective_fresh;
    uint8_t by_subject;
    HostPool* pool;
    double* grad_trace;
    double* grad_quad;
    double* grad_reml;
    double* hess_trace;
    double* hess_quad;
    double* hess_reml;
    double* reml_blocks;  // per position a packed p x p sum
    double* fixed_cross;  // per position p values
    double* subj_trace;
    double* subj_quad;
    double* subj_reml;
};

// The loaded subject as the data pass and the covariance structures leave it
// for the engine: its rows, and V^-1 (or the inverse factor T of V with
// V^-1 = T'T) with log|V| and the flags of the inversion.
struct SubjectCrossproducts;
struct WholeDataRows;

struct EngineSubject {
    int64_t subject_rows;
    const double* subject_response;  // pseudo-responses
    const double* subject_x_rows;    // subject_rows x fixed_count
    const double* subject_z_rows;    // subject_rows x re_count
    const double* v_or_r_inverse;    // packed, order subject_rows
    double logdet_v;
    double logdet_r;
    int32_t rv_state;  // 7 inverse factor of V, 5 V^-1 by sweeping, 3 R^-1 of a block
    int32_t v_flags;   // flag value 8: inverted and positive definite
    int32_t r_flags;
    // The subjects' cross-products of the per-subject route, kept while the
    // pseudo-data stay as they are (subject_route.cpp); null until made.
    SubjectCrossproducts* crossproducts;
    // The whole data's stored cross-products of the work-file modes without
    // a SUBJECT= effect (whole_data.cpp); null until made.
    WholeDataRows* whole_rows;
    // The solution store holds the whole swept joint-equations matrix, the
    // fixed-effects and random-effects solutions in its last row (set by the
    // evaluations that leave it, cleared by those that leave [X y] only).
    uint8_t joint_solution_held;
};
inline constexpr int32_t kRvInverseFactor = 7;
inline constexpr int32_t kRvInverseSweep = 5;
inline constexpr int32_t kRvRBlockInverse = 3;
inline constexpr int32_t kRvStale = 17;
inline constexpr int32_t kFlagInvertedPd = 8;

// Processing modes (fit context processing_mode).
inline constexpr int32_t kModeNoRandom = -1;
inline constexpr int32_t kModeInMemory = 0;

// Safe range of a mean and the floor of a log likelihood.
struct LoglikBounds {
    double tiny;   // 1e-13
    double huge;   // 1.3407807929942596e154
    double floor;  // -1e20
};

// EMPIRICAL=MBN settings.
struct MbnSpec {
    double mbn_d;  // default 2
    double mbn_r;  // default 1
    uint8_t mbn_df;
};

// Summary of a packed symmetric matrix (CovBDetails), and the comparison
// fields of the adjusted matrix.
struct MatrixSummary {
    int32_t order;
    int32_t nonzero_eigen;
    int32_t zero_eigen;
    int32_t positive_eigen;
    int32_t negative_eigen;
    int32_t nonzero_elements;
    double max_eigen;
    double min_nonzero_eigen;
    double log_det;
    double log_pseudo_det;
    double det;
    double pseudo_det;
    double trace;
    double max_row_sum;
    double frobenius_norm;
    double scaled_trace;
    double frobenius_distance;
    double concordance;
};

// ---- Objective ----
int32_t lmm_objective(PelFitContext* ctx);
int32_t lmm_objective_in_memory(PelFitContext* ctx);
// Modes 1 and 3: each subject's cross-products [X Z y]'R^-1[X Z y] formed
// once per pseudo-data and kept (in memory, or in the row files when memory
// is short), G folded in and the random effects absorbed at each evaluation.
// Modes 2 and 4 (R with parameters of its own): the same cross-products
// formed anew from the inverse factor of R at each evaluation. Both return
// 32 for what the in-memory mode must evaluate (G or R that the route cannot
// use), 6 for a row file that fails, 2 for a subject that cannot be loaded.
int32_t lmm_objective_work_files(PelFitContext* ctx);
int32_t lmm_objective_blocks(PelFitContext* ctx);
int32_t sweep_fixed_pivots(PelFitContext* ctx, double* matrix, int32_t pivots, int32_t order,
                           char* mask, double* logdet_out, double* diag_work, double* sweep_work);
void report_subject_failure(PelFitContext* ctx, int32_t subject, int32_t named);
// Subjects are named by their SUBJECT= levels when an effect makes them.
int32_t subjects_named(const PelFitContext* ctx);
// One pass over the sub-subject blocks of the single block that holds all
// rows: builds V^-1 through its factor (build 7), V^-1 by sweeping (5) or
// R^-1 of the block (3) first, then gathers the blocks' pseudo-responses,
// X rows and Z rows into all_response, x_all and z_all. 0, 12 or 33.
int32_t pass_over_subjects(PelFitContext* ctx, int32_t build, int32_t copy_response,
                           int32_t copy_design, int32_t put_z);
// The same terms through the whole joint-equations matrix of [X Z y] swept in
// full, with the random-effects solutions of every subject. 0, or 15.
int32_t lmm_objective_swept(PelFitContext* ctx);
// The same whole matrix assembled from the subjects' cross-products that an
// evaluation from them keeps (or, where none are kept, formed from each
// subject's rows): G^-1 added and each subject's random-effects pivots swept
// on their own, the swept blocks placed in the whole matrix, then its fixed
// pivots swept. The same terms, solutions and swept matrix as the sweep of
// the whole matrix. 0, 2, 6, 15 (a negative residual form), or 32 for what
// the whole sweep must serve (a G that cannot be inverted, a random-effects
// pivot not taken, an R not positive definite).
int32_t assemble_joint_from_rows(PelFitContext* ctx);
// The fixed-effects solution of the last objective evaluation, where that
// evaluation left it: the response row of the whole swept matrix after an
// evaluation that holds it (or with full_joint_solution), else the row after
// the swept fixed-effects block; null without a solution store.
const double* last_fixed_solution(const PelFitContext* ctx);
// Forgets what the evaluations keep from one pass to the next (the kept
// cross-products of the subjects and of the whole data, the factored X block):
// the next evaluation forms them from the rows as it then loads them.
void forget_kept_crossproducts(PelFitContext* ctx);
// The whole-data route (work-file modes without a SUBJECT= effect): the
// group's rows form one matrix of order N + 1 (N = p + q), built once per
// pseudo-data by build_work_rows with the fixed effects absorbed. The solution
// store then holds the whole swept matrix, the solutions in its last row.
bool whole_data_route(const PelFitContext* ctx);
// Whether keeping the cross-products of [X Z y] pays where the rows are on
// file: a subject's packed cross-products of order c = p + q + 1 hold
// c(c+1)/2 numbers against c for each of its rows, so they pay when some
// subject (the whole group without a SUBJECT= effect: max_subject_rows)
// has at least (c+1)/2 rows. Where they do not, processing modes 3 and 4
// take the place of 1 and 2 and nothing is kept.
bool crossproducts_pay(const PelFitContext* ctx);
// The random-effects solutions of every subject, u = G Z'V^-1 (y - X b), from
// the subjects' kept cross-products [X Z y]'R^-1 [X Z y] of the per-subject
// route: u = (G^-1 + Z'R^-1 Z)^-1 Z'R^-1 (y - X b), or through the factor L of
// a semidefinite G, u = L (I + L'Z'R^-1 Z L)^-1 L'Z'R^-1 (y - X b). b may be
// null (no fixed effects taken off); out holds q values per subject. Where
// the cross-products are in the row files, the swept blocks the objective
// pass wrote to "UTWTRS" at the current parameters give (G^-1 + Z'R^-1 Z)^-1
// directly. With observation chunks the subjects are spread over threads:
// the main thread reads each subject's terms, the workers solve for the
// subjects of their fill, and the solutions are those of the serial form to
// the bit. Returns 32 when no cross-products are kept or they do not serve,
// 6 when a swept block cannot be read, and nothing is written then.
// With `L` (the factor of prediction_fixed_root) each subject's
// prediction-error terms also go to re_cov_blocks and re_fixed_cov_blocks
// (store_prediction_covariance), from the same workers.
int32_t re_solutions_from_crossproducts(PelFitContext* ctx, const double* b, double* out, int64_t out_length,
                                        const double* L = nullptr);

// The prediction-error covariance of the random-effects solutions.
// prediction_fixed_root: L (packed, order p) with L L' = (X'V^-1X)^- from the
// swept fixed-effects block of the solution store; diag: p doubles. 0, or
// 1016 / 15.
int32_t prediction_fixed_root(PelFitContext* ctx, double* L, double* diag);
// Makes re_cov_blocks (and, with re_fixed_cov_present, re_fixed_cov_blocks)
// from the group's pool once per group; false when storage is lacking.
bool prepare_prediction_covariance(PelFitContext* ctx);
// Subject s: C (q x q dense) the covariance of its prediction errors at known
// fixed effects, K = C Z'R^-1 X (q x p by rows). Without re_fixed_cov_present
// the q variances of C + K (X'V^-1X)^- K' go to re_cov_blocks at s q; with it
// the packed matrix at s q(q+1)/2 and K (X'V^-1X)^- to re_fixed_cov_blocks at
// s q p. F: q p doubles of work. Writes only the subject's own slots.
void store_prediction_covariance(PelFitContext* ctx, int64_t s, const double* C, const double* K,
                                 const double* L, double* F);
// The same blocks read from the whole joint-equations matrix swept in full
// (xy_swept of order joint_order = p + subject_count q, as the whole-matrix
// routes leave it), then finished. 0, 1016 when storage is lacking, 15 when
// the store does not hold that matrix.
int32_t prediction_covariance_from_joint(PelFitContext* ctx);
// After the last subject: the profiled scale applied, the cross blocks
// negated (-phi K (X'V^-1X)^-), and re_cov_ready set.
void finish_prediction_covariance(PelFitContext* ctx);

// The whole data's cross-products for the work-file modes without a
// SUBJECT= effect, formed in one pass over the rows of the group: each row
// of [X Z y] whitened by the inverse factor of R and added into M (packed,
// order N + 1 with N = p + q; the caller's buffer of (N+1)(N+2)/2 doubles).
// The random-effects block Z'R^-1Z goes to "UTWTR" (a kind-2 row); Z'R^-1X,
// Z'R^-1y and [X y]'R^-1[X y] are kept; then the fixed effects are absorbed
// (log|X'R^-1X| into the terms' logdet_xrx) and M goes to "UTWTRS" (a kind-3
// row), which later evaluations read instead of the observations. M is left
// holding the absorbed matrix. 0, 2 (rows not loaded), 6 (a file fails), 12
// (an estimable fixed-effects column singular in X'R^-1X), 33 (R not
// positive definite).
int32_t build_work_rows(PelFitContext* ctx, double* M);

// ---- Stored working rows ----
// Forms of the rows each subject has in the row files: -1 dense, n >= 0
// stored as n index and value pairs.
struct WorkRowIndex {
    int32_t* row_form_main;   // "UTWTR"/"UTWTRI" rows, subject_count entries
    int32_t* row_form_swept;  // "UTWTRS"/"UTWTRIS" rows
    double* pair_values;
    int32_t* pair_indices;
    int32_t pair_capacity;
};
// The row files: values and indices of the main rows, then of the swept ones.
inline constexpr int32_t kRowFileMain = 0;
inline constexpr int32_t kRowFileMainIndex = 1;
inline constexpr int32_t kRowFileSwept = 2;
inline constexpr int32_t kRowFileSweptIndex = 3;
// Their slots among the fit's work files.
inline constexpr int kRowFileSlotMain = 2;
inline constexpr int kRowFileSlotMainIndex = 3;
inline constexpr int kRowFileSlotSwept = 4;
inline constexpr int kRowFileSlotSweptIndex = 5;
// Row kinds: 0 a subject's cross-products, 1 a subject's swept matrix, 2 the
// whole data's random-effects block, 3 the whole data's absorbed matrix.
// Whether a row whose leading part of `length` values holds `zeros` zeros is
// stored as index and value pairs (a share equal to the threshold is dense).
bool work_row_as_pairs(const PelFitContext* ctx, int64_t zeros, int64_t length);
int32_t write_work_row(PelFitContext* ctx, int32_t kind, const double* row, int32_t subject,
                       int64_t bytes);
int32_t read_work_row(PelFitContext* ctx, int32_t kind, double* dst, int32_t subject,
                      int64_t bytes, int32_t keep_pairs);
// The packed q x q random-effects block of a subject's swept cross-products,
// (Z'R^-1Z + G^-1)^-1 at the parameters of the objective pass that wrote it
// to "UTWTRS" (one block per subject with rows, in subject order), into
// z_out; a subject without rows gives zeros. Subject 0 rewinds the file; the
// subjects are read in order. 0, or 6 when a read fails.
int32_t read_z_work_row(PelFitContext* ctx, double* z_out, int32_t subject);

// ---- Derivatives ----
int32_t lmm_gradient(PelFitContext* ctx);
int32_t lmm_hessian(PelFitContext* ctx);
int32_t prepare_derivative_pass(PelFitContext* ctx, DerivativeWork* work);
// Assembles OptimState hessian (and gradient) from the accumulators.
void finish_hessian(PelFitContext* ctx, DerivativeWork* work);

// ---- Models without G-side random effects ----
// One observation as the loader and the compiled statements leave it: the
// values of the program's variables for it.
struct EngineObservation {
    int32_t dist_code;  // the observation's distribution (taken per observation)
    double y;           // response (a proportion for events/trials)
    double w;           // weight
    double f;           // frequency
    double mu;          // _MU_
    double logl;        // _LOGL_
    double variance;    // _VARIANCE_
    double trials;      // __T__
    double d1;          // d _LOGL_ / d eta
    double d1s;         // d _LOGL_ / d scale
    double d2;          // d2 _LOGL_ / d eta2
    double d2s;         // d2 _LOGL_ / d eta d scale
    double d2ss;        // d2 _LOGL_ / d scale2
    double dmu;         // d mean / d eta
    const double* x;    // the design row, fixed_column_count values
};

// The continuation of a log likelihood beyond the safe range of the mean.
struct LoglikContinuation {
    int32_t kind;  // 42 none, 43 quadratic penalty, 44 matched slope
    double tolerance;
};
inline constexpr int32_t kContinueNone = 42;
inline constexpr int32_t kContinuePenalty = 43;
inline constexpr int32_t kContinueMatched = 44;

// One chunk of a threaded observation pass and the set of them.
struct ObsChunk {
    int32_t filled;
    int32_t capacity;
    int32_t index;
    int32_t fills;
    double* buffer;
    double* cursor;
    double* aux_buffer;
    double* partial_hessian;
    double* partial_gradient;
    PelFitContext* fit;
    HostPool* pool;
    int64_t next_block;  // the chunk's next block of observations
    int32_t status;      // 1 after a record that could not be used
};

struct ObsChunkSet {
    uint8_t buffers_ready;
    uint8_t scoring;
    uint8_t scale_free;
    int32_t request_level;
    int32_t param_count;
    int32_t chunk_count;
    int32_t buffer_record_bytes;
    int32_t records_per_chunk_option;
    int32_t record_bytes;
    int32_t next_subject;
    int32_t subjects_per_fill;
    int32_t prediction_flag;
    double* fixed_solution;
    int64_t pass_counter_b;
    int64_t next_obs;
    void** chunk_ptrs;
    ObsChunk* chunks;
    // The pass's own state: its scale position and factor, the block count
    // and the per-observation value terms kept for the ordered sums.
    int32_t scale_position;
    double scale_factor;
    int64_t block_count;
    double* values;
};

// The log likelihood of one observation with the continuation beyond the
// safe range of the mean; rewrites the derivative values of the loaded
// observation when a continued branch is used.
double obs_log_likelihood(PelFitContext* ctx, int32_t dist, double f, double w, double y,
                          double mu, double g);
// One pass over the observations: log likelihoods into the distribution
// accumulators, and by request level the gradient and the Hessian.
int32_t fixed_only_derivs(PelFitContext* ctx);

// Forms of a variance function given by the statements, recognised from the
// variance and the mean of each observation: 1, mu, mu^2, mu^3, mu(1 - mu),
// mu^2(1 - mu)^2, or any other (integrated numerically).
inline constexpr int32_t kVarianceConstant = 1;
inline constexpr int32_t kVarianceMean = 2;
inline constexpr int32_t kVarianceMeanSquared = 3;
inline constexpr int32_t kVarianceMeanCubed = 4;
inline constexpr int32_t kVarianceBinomial = 5;
inline constexpr int32_t kVarianceBinomialSquared = 6;
inline constexpr int32_t kVarianceNumerical = 8;
int32_t recognise_variance_form(double v, double mu);
// The closed forms (bit f - 1 for form f) that a variance at a mean agrees
// with, and the first form of such a set (the numerical form for none).
uint32_t variance_form_set(double v, double mu);
int32_t first_variance_form(uint32_t set);
// One pass over the observations of a model without random effects whose
// statements give the variance but no log likelihood: minus the
// quasi-likelihood into the objective, and by request level its gradient and
// expected Hessian in the fixed effects; the Pearson scale into
// profiled_scale. 0, or 12, 13 or 14 by request level.
int32_t quasi_likelihood_pass(PelFitContext* ctx);

// The multinomial record of a model with a multinomial response (at the
// distribution set's multinomial pointer).
struct MultinomialTerms {
    int32_t* indicators;        // k: 1 at the observed category
    int32_t category_count;     // k
    int32_t reference_category; // generalized logits: the category without parameters
    double* probabilities;      // k
    double* cut_matrix;         // (k-1) x (k-1) by rows: d eta_j / d cut-point m
    double* hessian_store;      // used instead of the optimiser's with all_columns
    double* work;               // k + 4
    uint8_t cumulative;
    uint8_t all_columns;
};
// The multinomial record of a distribution set, or null.
inline MultinomialTerms* multinomial_terms(const DistributionSet* ds) {
    return ds != nullptr ? static_cast<MultinomialTerms*>(ds->multinomial) : nullptr;
}
// 1 when some v_i lies outside [x, 1 - x] or, with the order test, two
// consecutive values differ by less than x; else 0.
int32_t check_cutpoints(const double* v, double x, int32_t n, int32_t order_test);
// Adds the terms of the loaded observation (category y, weight w, frequency
// f) into the first accumulator, the gradient and the Hessian store H.
// 0, or the request level when the observation fails its checks.
int32_t multinomial_obs_terms(PelFitContext* ctx, int32_t y, double w, double f, double* H);
int32_t fixed_only_derivs_multinomial(PelFitContext* ctx);
void reset_obs_buffers(PelFitContext* ctx);

// ---- Composite pairwise likelihood ----
// The options of METHOD=COMPOSITE.
struct CompositeOptions {
    int32_t covtype;  // 2 in memory (default), 1 through utility files
    HostUtilFile* pair_file;
    HostUtilFile* pair_index_file;
    int32_t max_ndiff;    // 2147483647 when not given
    double max_distance;  // the largest double when not given
};
// One row of a composite pass as the loader leaves it.
struct EngineRow {
    double y;         // pseudo-response
    double m;         // the row's mean
    double s;         // divisor: the SD of the pseudo-residual per unit scale
    double f;         // frequency
    const double* z;  // random-effects row, re_count values
};
// One pass over the admitted pairs of rows: -2 composite log likelihood in
// OptimState objective, by request level the gradient and the Hessian.
// 0, 2 (a row cannot be loaded), or 12/13/14 when no pair is usable.
int32_t composite_pair_pass(PelFitContext* ctx);

// ---- Summaries, prediction variance, empirical covariance ----
int32_t packed_trace_summary(const double* A, double* work, MatrixSummary* summary, int32_t n,
                             double t);
int32_t packed_matrix_summary(const double* A, const double* B, int32_t n, double* work,
                              MatrixSummary* sa, MatrixSummary* sb, double t);
void eigen_summary(const double* A, int32_t n, MatrixSummary* summary, const double* eigenvalues,
                   double* work, double t);
double prediction_quadratic_form(PelFitContext* ctx, const double* x, const double* z,
                                 const double* C, int32_t subject, double* work, double s);
int32_t adjust_empirical_cov(PelFitContext* ctx, const double* A, double* B, double N, double m,
                             int32_t n, double* work);

}  // namespace ovr::peltrax
