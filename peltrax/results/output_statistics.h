// The OUTPUT statement's data set: one row per observation of the BY group
// with the input variables and the requested statistics (predicted values,
// standard errors, limits, residuals, studentized and Pearson residuals,
// variances; marginal or with the random-effects solutions, on the linear
// predictor's or the data scale), and the per-observation records of the
// residual plots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovr::peltrax {

struct PelFitContext;

// Statistic kinds of the OUTPUT statement; the slot of kind k in variant v
// (0 marginal, 1 conditional, 2 marginal on the data scale, 3 conditional
// on the data scale) is 4(k-1)+v. Kind 9 (pseudo-responses and the observed
// response) is asked for by the graphics only.
enum OutputStatKind : int32_t {
    kStatPred = 1,
    kStatStdErr = 2,
    kStatResid = 3,
    kStatLcl = 4,
    kStatUcl = 5,
    kStatStudent = 6,
    kStatPearson = 7,
    kStatVariance = 8,
    kStatPseudo = 9,
};
inline constexpr int32_t kOutputStatSlots = 36;
constexpr int32_t output_slot(int32_t kind, int32_t variant) { return 4 * (kind - 1) + variant; }

// What one row's statistics are made of. The means and slopes at eta, at
// eta_c and at the limits come from `mean_at`.
struct RowTerms {
    double eta;       // x'b plus the offset; NaN when the design or offset is missing
    double offset = 0;  // the offset in eta (the pseudo-responses leave it out)
    double zeta;      // z'u of the observation's subject; NaN when unknown
    double y;         // the response (events/trials as a proportion); NaN when missing
    double q;         // x'Cb x
    double p_c;       // prediction variance of eta + zeta; NaN when not formed
    double z_g_z;     // z'Gz summed over the subject's blocks (0 without random effects)
    double scale;     // the scale parameter (1 for distributions without one)
    // The scale of the row's own distribution on its residual variance
    // alone, z'Gz without it: a scale that is a covariance parameter of the
    // fit (one per scaled distribution taken from the data).
    double residual_scale = 1.0;
    double df;        // degrees of freedom of the limits; +inf: normal quantiles
    double alpha;
    double singular;  // values of q, p_c and slopes not above it are not used
    double small;     // variances not above it are not used
    uint8_t conditional;       // the conditional slots are computed apart from the marginal ones
    uint8_t identity_link;
    uint8_t marginal_variance;  // V1 and V2 exist (not under the Laplace method)
    // The marginal residual, Pearson and studentized residuals take the
    // pseudo-response of the conditional fit, (y - mu_c)/mu_c' + zeta, and
    // the marginal variance at the conditional mean.
    uint8_t cpseudo;
    // The mean, the absolute slope |dmu/deta| and the variance function
    // V(mu) (divided by the weight or the trials) at eta; false when they
    // cannot be formed.
    bool (*mean_at)(void* state, double eta, double* mu, double* slope, double* variance);
    void* state;
};

// The slots 0-35 of one row from its terms; every slot that cannot be
// formed is NaN (the ordinary missing value).
void row_statistics(const RowTerms& t, double* slots);
// The marginal limits of the data scale change places when the lower is
// above the upper; when only one is present, when it lies on the wrong side
// of `mean` (the marginal mean, or with CPSEUDO the conditional one); and
// when the lower is the open upper end .I or the upper the open lower end .M.
bool mean_limits_reversed(double lower, double upper, double mean);

// The prediction-error terms of the random-effects solution of a
// pseudo-likelihood fit on its final linearised model, subject by subject
// and without the scale: GA = G Z'V^-1 X over the kept fixed-effects columns
// (r x p) and D = G - G Z'V^-1 Z G (r x r). With m = l_b - sum_s GA_s' l_s,
// the prediction variance of l_b'b + sum_s l_s'u_s is m'Cov(b)m plus the
// scale times sum_s l_s'D_s l_s. A, B and G are there as well, for the
// derivatives of that variance. False when a subject cannot be loaded or
// its V inverted.
struct SubjectPredictionTerms {
    int32_t p = 0, r = 0, subjects = 0;
    std::vector<double> ga;  // subjects x r x p
    std::vector<double> d;   // subjects x r x r
    std::vector<double> a;   // subjects x r x p: Z'V^-1 X
    std::vector<double> b;   // subjects x r x r: Z'V^-1 Z
    std::vector<double> g;   // r x r: G
};
bool subject_prediction_terms(PelFitContext* ctx, const std::vector<int32_t>& kept, SubjectPredictionTerms* out);

// The prediction variances of the random-effects solution of a fit by the
// Laplace approximation or quadrature, subject by subject (S x q): with H =
// Z'WZ + G^-1 and A = Z'WX at the conditional means (W the working
// weights), H^-1 + H^-1 A Cov(b) A' H^-1. False when they cannot be formed.
bool integral_prediction_variances(PelFitContext* ctx, std::vector<double>* pev);

// The joint covariance of the kept fixed effects and the random-effects
// prediction errors of a fit by the Laplace approximation or quadrature,
// from the subjects' records at the estimates: n = S q prediction errors in
// subject order, `cross` (n x p, row by row) their covariance with the p
// kept fixed effects, `random` (packed lower triangle of order n) their
// covariance, P_s + D_s'C D_s within a subject and D_s'C D_t between
// subjects (P_s the subject's inverse conditional Hessian, D_s the
// derivatives of its mode by the optimisation parameters, C their
// covariance). False when the records are not at hand.
struct JointPredictionCovariance {
    int32_t p = 0, n = 0;
    std::vector<double> cross;
    std::vector<double> random;
};
bool integral_joint_covariance(PelFitContext* ctx, JointPredictionCovariance* out);

// The name of a derivative variable from the name the statements give it
// ("@_MU_/@_LINP_"): each slash and marker becomes "wrt", every other
// marker "d" ("d_MU_wrt_LINP_").
std::string derivative_variable_name(const std::string& marked);

// The group's OUTPUT pass (the rows of the OUT= data set, on the first call
// its variables) and the records of the residual plots. `group_status` is 0
// after a successful fit, 10 for a group the data pass skipped, anything
// else for a failed fit (every statistic missing). 0, 1 when neither an
// output data set nor graphics are asked for (839/508), 2 when an
// observation cannot be evaluated, 6 when the plot records cannot be kept.
int32_t write_output_statistics(PelFitContext* ctx, int32_t group_status);

}  // namespace ovr::peltrax
