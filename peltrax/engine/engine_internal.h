// Passes of the derivative drivers shared between the engine's files.
#pragma once

#include <cstdint>

#include "common/numeric/sweep_packed.h"
#include "peltrax/engine/engine_kernels.h"

namespace ovr::peltrax {

struct PelFitContext;
struct DerivativeWork;
struct SubjectCrossproducts;

// The per-subject route: the same accumulators as the in-memory route, formed
// from q-order terms of each subject (Z'R^-1Z, Z'R^-1X, Z'R^-1r and G^-1)
// without forming V; only G-side parameters receive terms. 0, 13 or 14, or
// 32 when G cannot be used (the caller falls back to the in-memory route).
int32_t subject_route_pass(PelFitContext* ctx, DerivativeWork* w, bool refresh_terms);

// The objective of modes 1 and 3 from each subject's cross-products with its
// random effects absorbed; 32 when G cannot be inverted (retried in memory).
int32_t subject_route_objective(PelFitContext* ctx);
// The per-subject cross-products [X Z y]'R^-1[X Z y] (packed, order
// p + q + 1, rows in the order X, Z, y). crossproducts_for_pass gives the
// store of the fit's subjects, emptied when the fixed-effects or
// random-effects solutions about which the pseudo-data are formed moved
// since they were kept (R has no parameters of its own in these modes), or
// null when nothing is kept. subject_crossproducts fills M for subject i
// (from the store when it holds the subject, else from its rows, whitened
// through `rows_work`, max_subject_rows x (p + q + 1) doubles), with log|R|
// and the row count: 0, 2 (not loaded), 15 (more rows than the largest
// subject) or 33 (R not positive definite).
SubjectCrossproducts* crossproducts_for_pass(PelFitContext* ctx);
int32_t subject_crossproducts(PelFitContext* ctx, SubjectCrossproducts* kept, int32_t i, double* M,
                              double* rows_work, double* logdet_r, int64_t* rows);
// The subjects' swept random-effects blocks (Z'R^-1Z + G^-1)^-1 in
// "UTWTRS": swept_blocks_kept tells whether an objective pass writes them
// (the cross-products are kept in the row files), mark_swept_blocks records
// them written at the current parameters (ready) or out of date (false when
// the record of the parameters cannot be kept), swept_blocks_current whether
// they serve the current parameters. kept_subject_rows: the rows of a
// subject whose cross-products are kept, or -1.
bool swept_blocks_kept(const PelFitContext* ctx, const SubjectCrossproducts* kept);
bool mark_swept_blocks(PelFitContext* ctx, SubjectCrossproducts* kept, bool ready);
bool swept_blocks_current(const PelFitContext* ctx, const SubjectCrossproducts* kept);
// The kept cross-products of the subjects taken for no pseudo-data.
void forget_subject_crossproducts(SubjectCrossproducts* kept);
int64_t kept_subject_rows(const PelFitContext* ctx, int32_t subject);
// G = L L' of a singular positive semidefinite G (packed, order q), with
// columns of zeros where G is singular, from the callee's G at the current
// parameters; false when G cannot be formed, has a negative direction beyond
// rounding or is not singular (then G^-1 failed for another reason). The
// per-subject route takes it where G cannot be inverted: with Z L in place
// of Z and I in place of G^-1 the random effects are absorbed all the same
// (V = R + Z L L'Z').
bool g_semidefinite_factor(PelFitContext* ctx, double* L);
// The random-effects rows and columns of a subject's packed cross-products
// (order p + q + 1, rows X, Z, y) turned into those of Z L, with I added to
// the random-effects block. work: 2 q^2 + q doubles.
void transform_rows_by_g_factor(double* M, const double* L, int64_t p, int64_t q, double* work);
// Dense inverse and log determinant of a positive definite q x q matrix (A
// by rows, overwritten by its Cholesky factor); false when it is not
// positive definite.
bool spd_inverse(double* A, int32_t q, double* inv, double* logdet);
// I + L'A L (dense q x q into out) for A dense and L packed lower; AL: q x q
// scratch.
void identity_plus_congruence(const double* L, const double* A, int64_t q, double* AL, double* out);
// The route of the derivative passes where R has parameters of its own
// (processing modes 2 and 4): each subject's rows whitened by the inverse
// factor K of its R (K'K = R^-1, block-diagonal over its sub-subject
// blocks), and V^-1 = K'(I - H T H')K with H = K Z and T = (Z'R^-1Z +
// G^-1)^-1, so that no V of a subject is formed or inverted. G-side and
// R-side parameters receive their terms; the same accumulators as the
// in-memory route. 0, 2, 13 or 14, or 32 when the route cannot serve (the
// caller then runs the in-memory route).
int32_t block_route_pass(PelFitContext* ctx, DerivativeWork* w, bool refresh_terms);
// The q-order terms of one subject that every G-side derivative needs,
// from its cross-products [X Z y]'R^-1[X Z y] (packed, order p + q + 1),
// the fixed-effects solution b and the factor L of (X'V^-1X)^-, with
// T = (A + G^-1)^-1 (A = Z'R^-1Z; through the factor of a semidefinite G,
// T = L_G (I + L_G'A L_G)^-1 L_G') and V^-1 = R^-1 - R^-1 Z T Z'R^-1. The
// arrays are the caller's (dense, by rows).
struct SubjectTerms {
    double* A;        // Z'R^-1Z, q x q
    double* zr;       // Z'R^-1 (y - X b)
    double* ZX;       // Z'R^-1 X L, q x p
    double* T;        // q x q
    double* M;        // Z'V^-1 Z = A - A T A
    double* u;        // Z'V^-1 r = zr - A T zr
    double* F;        // Z'V^-1 X L = ZX - A T ZX
    double* work;     // 3 q^2 doubles
    double rr;        // (y - X b)'R^-1 (y - X b)
    double logdet_w;  // log|A + G^-1| + log|G|, or log|I + L_G'A L_G|
};
// T of a subject from its dense A and G (G^-1 packed, or the factor L_G of
// a semidefinite G when through_factor), with its log determinant as in
// SubjectTerms; work: 3 q^2 doubles. false when the matrix to invert is not
// positive definite.
bool subject_re_inverse(const double* G, bool through_factor, double logdet_g, const double* A, int64_t q,
                        double* T, double* work, double* logdet);
// Fills the terms of one subject (false as subject_re_inverse).
bool subject_marginal_terms(const double* Msub, const double* b, const double* L, int32_t p, int32_t q,
                            const double* G, bool through_factor, double logdet_g, SubjectTerms* t);
// Adds a subject's terms of the G-side parameter at gradient position j
// (D its dG, dense q x q): tr(M dG) to grad_trace, -u'dG u to grad_quad and,
// restricted, -tr(F'dG F) to grad_reml; leaves dG M, dG u and dG F in DM,
// Du and DF for the pair terms of the Hessian.
void g_side_gradient_terms(DerivativeWork* w, const SubjectTerms& t, int32_t j, const double* D, double* DM,
                           double* Du, double* DF, int32_t p, int32_t q);

// The fixed-effects sweep and the solution store after an accumulation.
int32_t finish_objective(PelFitContext* ctx);

// The row files "UTWTR", "UTWTRI", "UTWTRS" and "UTWTRIS" (created at their
// first use and kept with the fit's work files, which the group's teardown
// closes) and a row index of the group's subjects, every row dense until
// written. 0, or 6 when a file cannot be created, 1016 without storage.
int32_t prepare_work_files(PelFitContext* ctx, HostPool* pool);
// Whether the pseudo-data are those a store was formed about: the
// fixed-effects solution and the random-effects solutions equal the key
// (key_length doubles). When they do not, the key takes them (and keyed is
// set) and the result is false.
bool follow_pseudo_data(const PelFitContext* ctx, double* key, int64_t key_length, uint8_t* keyed);

// The same route where R has parameters of its own (processing modes 2 and
// 4 without a SUBJECT= effect: one subject, submodes 4, 7 and 8): the
// whole data's cross-products are formed from R's blocks at every
// evaluation, nothing kept between evaluations.
bool whole_data_block_route(const PelFitContext* ctx);
// The whole-data routes that keep no cross-products between evaluations:
// the block route, and the work-file route in processing mode 3.
bool whole_data_formed_anew(const PelFitContext* ctx);
// The whitened cross-products [X Z y]'R^-1[X Z y] of the group's one
// subject (packed, order p + q + 1, M zeroed first), R's blocks one at a
// time when the rows come as blocks; log|R| and the row count summed. row:
// p + q + 1 doubles of work. 0, 2, 15 (more rows than the largest subject)
// or 33 (an R not positive definite).
int32_t whole_data_accumulate(PelFitContext* ctx, double* M, double* row, double* logdet_r, int64_t* rows);
// The position of the fixed-effects solution in xy_swept: the response row
// of the whole matrix after a whole-data evaluation, else after the X block.
int64_t solution_row_offset(const PelFitContext* ctx);
// xy_swept of at least `size` doubles (zero-filled when made anew), its
// length in xy_swept_len. 0, or 1016.
int32_t ensure_joint_store(PelFitContext* ctx, int64_t size);
// The objective of the whole-data route. 0, 2, 6, 12 (a fixed-effects column
// singular, or a negative residual form with the profiled scale), 33, or 32
// for what the in-memory route must evaluate.
int32_t whole_data_objective(PelFitContext* ctx);
// The whole data's cross-products [X Z y]'R^-1[X Z y] (packed, order
// p + q + 1) as the last build stored them, with log|R| and the row count;
// 32 when the stored rows are not those of the current pseudo-data, 6 when
// they cannot be read.
int32_t whole_data_crossproducts(PelFitContext* ctx, double* M, double* logdet_r, int64_t* rows);
// The inverse of transform_rows_by_g_factor on a swept matrix: for every row
// outside the random effects its Z entries z become L z, and the
// random-effects block A becomes L A L' (so the transformed system's
// generalized inverse and solutions become those of the original). work:
// 2 q^2 + q doubles.
void untransform_rows_by_g_factor(double* M, const double* L, int64_t p, int64_t q, double* work);

// Clears the loader's flags for an evaluation that loads subjects by index
// and restores them on every road out.
struct LoaderFlags {
    explicit LoaderFlags(PelFitContext* c);
    ~LoaderFlags();
    PelFitContext* ctx;
    uint8_t single;
    uint8_t from_file;
};

// The fixed-effects terms of one covariance parameter, over rows of p
// columns (row-major): cross[l] += sum_r A[r p + l] u[r], and
// blocks[packed(k, l)] += sum_r A[r p + k] B[r p + l] for l <= k. The
// subject route (q-order factors) and the block route (whitened rows) share
// them.
inline void add_fixed_cross(const double* A, const double* u, int64_t rows, int64_t p, double* cross) {
    for (int64_t l = 0; l < p; ++l) {
        double s = 0.0;
        for (int64_t r = 0; r < rows; ++r) s += A[r * p + l] * u[r];
        cross[l] += s;
    }
}
inline void add_fixed_blocks(const double* A, const double* B, int64_t rows, int64_t p, double* blocks) {
    for (int64_t k = 0; k < p; ++k)
        for (int64_t l = 0; l <= k; ++l) {
            double s = 0.0;
            for (int64_t r = 0; r < rows; ++r) s += A[r * p + k] * B[r * p + l];
            blocks[k * (k + 1) / 2 + l] += s;
        }
}


// Entry (i, j) of a packed lower triangle, either side of the diagonal.
inline double packed_sym_entry(const double* P, int64_t i, int64_t j) {
    return i >= j ? P[numeric::packed_index(i, j)] : P[numeric::packed_index(j, i)];
}

// The arrays of one pass from a pool (at most N), given back together when
// the pass ends; null when N are taken, the size is beyond reason or the pool
// is out of memory.
template <int32_t N>
struct PassArrays {
    HostPool* pool;
    void* b[N];
    int32_t used;
    double* take(int64_t n) {
        if (used >= N || n > (int64_t{1} << 40)) return nullptr;
        void* x = engine_alloc(pool, (n > 0 ? n : 1) * 8, true);
        if (x != nullptr) b[used++] = x;
        return static_cast<double*>(x);
    }
    ~PassArrays() {
        for (int32_t i = 0; i < used; ++i) engine_release(pool, b[i]);
    }
};

}  // namespace ovr::peltrax
