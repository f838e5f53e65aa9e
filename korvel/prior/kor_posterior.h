// Posterior sampling of the covariance parameters of a fitted linear mixed
// model: a Jeffreys, flat or data-set prior; a base density fitted to the
// posterior (or given); draws by rejection, importance, independence-chain or
// random-walk sampling on linearly transformed parameters, t = T theta.
//
// The sampler sees the fitted model through KorPosteriorTarget: the objective
// (minus twice the (restricted) log-likelihood) at a parameter vector, its
// Hessian, and the fixed-effects solution with its covariance. The driver
// binds these to the fit; tests bind them to small dense models.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/prior/kor_prior_density.h"

inline constexpr double kKorLargest = 1.7976931348623157e308;

enum KorPriorType : int32_t { kKorPriorJeffreys = 1, kKorPriorFlat = 2, kKorPriorData = 3 };
enum KorSampleAlgorithm : int32_t {
    kKorRejection = 1,
    kKorImportance = 2,
    kKorIndependenceChain = 3,
    kKorRandomWalk = 4,
};
enum KorTransformSource : int32_t { kKorTransMivque0 = 1, kKorTransExpected = 2, kKorTransObserved = 3 };

// Parameter roles for the automatic base.
enum KorParamKind : int32_t { kKorParamVariance = 0, kKorParamUnstructured = 1, kKorParamOther = 2 };

struct KorPosteriorTarget {
    void* context = nullptr;
    int32_t n = 0;  // covariance parameters; the residual variance is the last
    // Minus twice the (restricted) log-likelihood at theta, with the constant
    // N log(2 pi); kKorLargest when it cannot be evaluated.
    double (*neg2_loglik)(void* context, const double* theta) = nullptr;
    // The packed Hessian of that objective at theta; non-zero when unusable.
    int32_t (*objective_hessian)(void* context, const double* theta, double* packed) = nullptr;
    // The expected Hessian of the objective (twice the expected information,
    // positive semi-definite) at theta, packed; non-zero when unusable. The
    // Jeffreys prior is the root of its determinant. Without it the observed
    // Hessian stands in.
    int32_t (*expected_hessian)(void* context, const double* theta, double* packed) = nullptr;
    // The Hessian of the objective at the MIVQUE0 estimates, packed (TRANS=
    // MIVQUE0); non-zero when unusable. Without it the observed Hessian at
    // the estimates stands in.
    int32_t (*mivque0_hessian)(void* context, double* packed) = nullptr;
    // The fixed-effects solution at theta and its packed covariance; may be
    // null (no fixed-effects draws).
    int32_t (*fixed_moments)(void* context, const double* theta, double* solution,
                             double* covariance) = nullptr;
    int32_t fixed_count = 0;
    // The random effects at the theta of the last fixed_moments call, per
    // subject block i (q values each): the solution u~_i, the cross term
    // M_i = G Z_i'V_i^-1 X_i (q x p by rows) and the conditional variance
    // P_i = G - G Z_i'V_i^-1 Z_i G (packed q). With C the covariance of the
    // fixed-effects solution, (b, u) given theta is normal around the
    // solutions with Cov(b) = C, Cov(u_i, b) = -M_i C and
    // Cov(u_i, u_j) = P_i delta_ij + M_i C M_j'. May be null.
    int32_t (*random_moments)(void* context, double* solution, double* cross, double* conditional) = nullptr;
    int32_t random_count = 0;   // q
    int32_t random_blocks = 0;  // subject blocks
    // A model whose only covariance parameter is the residual variance:
    // objective = residual_constant + N log theta + residual_quad / theta.
    bool residual_only = false;
    double residual_constant = 0;
    double residual_quad = 0;
    std::vector<double> estimates, lower, upper;
    std::vector<double> asymptotic_cov;  // packed n
    std::vector<uint8_t> held;
    std::vector<int32_t> kind;      // KorParamKind per parameter
    std::vector<int32_t> un_order;  // order of the UN block starting here (else 0)
    int32_t observation_count = 0;  // N of the likelihood (N - rank X under REML)
    bool random_columns = true;     // the model has random-effect columns
    double zero_tolerance = 1e-12;
    double singular_tolerance = 1.110223024625157e-12;
    double variance_lower = 0;
};

struct KorPriorOptions {
    int32_t prior_type = kKorPriorJeffreys;
    KorPriorSpec prior;  // DATA= components
    std::vector<double> prior_transform;  // PTDATA=, n x n by rows, or empty
    int64_t nsample = 1000;
    int32_t algorithm = kKorIndependenceChain;
    double ifactor = 2;
    int32_t nsearch = 20;
    bool base_given = false;
    KorPriorSpec base;                // BDATA= components when given
    std::vector<double> transform;    // TDATA=, n x n by rows, or empty
    int32_t trans = kKorTransMivque0;
    bool logrbound_given = false;
    double logrbound = 0;
    std::vector<double> start;  // START= values
    bool start_mode = false;    // START=MODE
    double startmin = 0.01;
    int32_t maxiter = 100;
    double fuzz = 1e-5;
    double acceptlow = 0.01;
    int64_t acceptmin = 100;
    double scale = 1;
    std::vector<double> divisors;
    int64_t lognote = 0;
    bool popt = false;
    bool psearch = false;
    bool norestart = false;
    bool draw_fixed = false;
    bool draw_random = false;  // written with the fixed effects (drawn jointly)
    // MDATA=: the lower Cholesky factor (packed, fixed_count) that replaces
    // the factor of the solution's covariance in the fixed-effects draws.
    std::vector<double> mdata_factor;
    // Statistics of the effects carried by every draw: the rows of L over
    // the fixed effects (rows x fixed_count) and, for rows with a random
    // part, over the random effects of every subject block (rows x
    // random_blocks x random_count). With w = L (b, u) of the draw, a test's
    // statistic is w'(L C L')^- w / rows, C the covariance of the solution
    // at the estimates (or `cov`, packed rows, when given); a single row's
    // is w. Without rows, or with a random part but no drawn random effects,
    // the column is missing on every draw.
    struct Test {
        std::string column;  // OUT= variable
        int32_t rows = 0;
        std::vector<double> l;
        std::vector<double> random;
        std::vector<double> cov;
        bool single = false;
    };
    std::vector<Test> tests;
    // GRID= and GRIDT= lists, one per parameter (empty: no grid).
    std::vector<std::vector<double>> grid, gridt;
};

// What the sampler reports: message numbers of catalogue 337 with one
// argument (text or number), table rows and sample rows.
struct KorPosteriorReport {
    void* context = nullptr;
    // value2: the sample number of a draw above the bound.
    void (*message)(void* context, int32_t number, const char* text, double value, double value2) = nullptr;
    // A row of the OUT= data set (its variables are the result's columns).
    void (*sample_row)(void* context, const double* values, int32_t count) = nullptr;
    // A row of the "Search" table: Parm, n transformed values, LogPost.
    void (*search_row)(void* context, const double* values) = nullptr;
    // A log line of the bound search.
    void (*log_line)(void* context, const char* text) = nullptr;
    // A grid row (n point values, LogF, LogG, LogRatio); transformed for GRIDT.
    void (*grid_row)(void* context, bool transformed, const double* values) = nullptr;
};

// The results the tables are made of.
struct KorBoundRecord {
    int32_t status = 0;  // of the minimiser (0 and 4 converged)
    int32_t iterations = 0;
    int32_t evaluations = 0;
    double log_bound = 0;
    std::vector<double> theta, t;
};

struct KorPosteriorResult {
    int32_t status = 0;  // 0, or the step status of a fatal condition (1012)
    int32_t n = 0;
    std::vector<std::string> columns;  // OUT= variables
    std::vector<double> transform;     // T by rows
    KorPriorSpec base;
    std::vector<KorBoundRecord> bounds;
    bool sampled = false;
    int64_t candidates = 0, inside = 0, samples = 0, rejections = 0;
    double boundary_rate = 0, sampling_rate = 0;  // NaN when undefined
    int32_t search_rows = 0;
};

// The sampler of one BY group. The seed word is advanced in place.
int32_t kor_sample_posterior(KorPosteriorTarget& target, KorPriorOptions& options, uint32_t* seed,
                             const KorPosteriorReport& report, KorPosteriorResult* result);

// -2 log posterior (unnormalised) at theta, as the sampler evaluates it; t is
// T theta (used by a DATA= prior without PTDATA=).
double kor_neg2_log_posterior(KorPosteriorTarget& target, const KorPriorOptions& options,
                              const double* theta, const double* t, double* hessian_work);

// Inverse-gamma fit by regression of log posterior values y on
// (1, log x, 1/x): returns shape and scale with the floors of the base fit
// (shape below 0.1 becomes 1, scale below 1e-6 becomes 1); false with too few
// points (a = b = 1).
bool kor_fit_inverse_gamma(const std::vector<double>& x, const std::vector<double>& y, double* shape,
                           double* scale);

