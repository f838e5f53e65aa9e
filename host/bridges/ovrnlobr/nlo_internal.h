// Internal records of the optimiser bridge: one Run per operation 1 or 10, with its
// work arrays from the host's procedure pool, the feasible set and its active set.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/host/abi/host_abi.h"

namespace nlo {

inline constexpr int kMaxBlocks = 48;

// Blocks taken from the host pool for one operation, released together.
struct Arena {
    void* block[kMaxBlocks];
    int count;
    bool failed;
};
void* arena_take(Arena& a, int64_t bytes);
void arena_release(Arena& a);

// Evaluation results.
inline constexpr int kEvalOk = 0;
inline constexpr int kEvalInfeasible = 1;

// Bound state of a parameter.
inline constexpr uint8_t kFree = 0;
inline constexpr uint8_t kAtLower = 1;
inline constexpr uint8_t kAtUpper = 2;
inline constexpr uint8_t kFixed = 3;

struct Run {
    OptimizerBridge* br;
    OptimizerProblem* pb;
    OptimizerRunState* rs;
    OptimizerOptions* op;
    OptimizerCallbacks* cb;
    Arena arena;
    int n;
    int technique;  // in use
    int update;
    // The feasible set.
    double* lo;
    double* up;
    int rows;     // linear rows kept
    int eq_rows;  // equalities among them (first)
    double* A;    // rows x n
    double* b;
    // Active set and the basis of the free directions.
    uint8_t* bound_state;
    uint8_t* row_active;
    int k;          // free dimension
    bool subset;    // Z is a column subset of the identity
    int* free_idx;  // subset: the free parameters
    double* Z;      // general: n x k, column j at Z + j*n
    double* work_n;   // n-vectors
    double* work_n2;
    double* work_nn;  // n x n (basis construction)
    double* mult_work;  // multipliers of general active sets (2n^2 + 2n)
    double* eig_work;   // eigensystems of the trust region (k(k+1)/2 + 9k + 1)
    // Evaluation.
    double* last_x;     // point of the last evaluation
    bool last_valid;
    bool have_last_g;   // the last evaluation left a gradient
    double* grad_buf;   // run-state gradient buffer target
    double* x_save;     // for difference steps
    double eta;         // relative accuracy of the objective (10^-FDIGITS)
    bool central;       // differences of the objective are central
    int calls;          // every callback (objective, gradient, Hessian)
    double max_calls;
    double max_time;
    std::chrono::steady_clock::time_point start;
    // Criteria.
    double crit[kNloCriterionCount];
    double fsize;
    int restarts;
    int hold;  // a constraint made active without a step: not released before the next step
};

// Setup shared by operations 1 and 10; returns 0 or a run code.
int run_begin(Run& r, OptimizerBridge* br, bool with_constraints);
void run_end(Run& r);

// Constraints (nlo_constraints.cpp).
int load_constraints(Run& r);              // 0, -6, -7, -32
int make_feasible(Run& r, double* x);      // 0 or -6
void init_active_set(Run& r, const double* x);
int build_basis(Run& r);                   // 0 or -32
void reduce(const Run& r, const double* v, double* vz);
void expand(const Run& r, const double* vz, double* v);
double max_feasible_step(const Run& r, const double* x, const double* d, int* blocking);
void add_blocking(Run& r, double* x, int blocking);
bool release_one(Run& r, const double* g, double gz_norm_inf);
void clamp_to_bounds(const Run& r, double* x);

// Evaluations (nlo_eval.cpp). Each writes the point into the problem's vector first.
int eval_f(Run& r, const double* x, double* f);
int eval_g(Run& r, const double* x, double* f, double* g);
int eval_h(Run& r, const double* x, double* f, double* g, double* h_packed);
// A trial point of a line search or trust region: the objective (with the
// gradient when `gradient`), evaluated with the problem's trial_point set, so
// the caller can keep quiet about a failure that only shortens the step.
int eval_trial(Run& r, const double* x, double* f, double* g, bool gradient);
// Differences of the gradient (central or forward) into packed h; g at x given.
int diff_hessian_gradient(Run& r, const double* x, const double* g, double* h, double step,
                          bool central);
int diff_hessian_values(Run& r, const double* x, double f, double* h, double step, bool central);
bool has_gradient(const Run& r);
bool has_hessian(const Run& r);
// Makes the last evaluation be at x (gradient when available).
void reevaluate_at(Run& r, const double* x);
bool stop_requested(const Run& r);
bool time_exceeded(const Run& r);

// Dense helpers (nlo_linalg.cpp). Matrices k x k, row-major.
bool cholesky(double* L, const double* A, int k);  // false when not positive definite
void chol_solve(const double* L, int k, const double* rhs, double* out);
// Smallest eigenvalue and full eigensystem of a symmetric k x k matrix; w descending,
// vectors at V + j*k. Returns false on failure.
// work: k(k+1)/2 + 9k + 1 doubles.
bool sym_eigen_dense(const double* A, int k, double* w, double* V, double* work);

// Techniques.
int run_gradient_technique(Run& r, double* x);  // 2, 3, 4, 9, 10, 13
int run_simplex(Run& r, double* x);             // 14

// Codes and reasons (nlo_run.cpp).
void set_reason(Run& r, int code);
void set_converged(Run& r, int criterion, uint32_t met_flags);
int technique_in_use(int requested);

double missing_value();
inline bool is_missing(double v) { return v != v; }
inline double value_or_default(double v, double fallback) { return v != v ? fallback : v; }

}  // namespace nlo
