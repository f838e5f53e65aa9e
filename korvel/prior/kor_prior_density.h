// Density components over the covariance parameters: the prior read from a
// data set and the base density the sampler draws its candidates from. A list
// of components covers the parameter vector in order, without gaps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum KorDensityKind : int32_t {
    kKorInverseGamma = 1,
    kKorNormal = 2,
    kKorStudentT = 3,
    kKorInvertedWishart = 4,
};

// The value the log density takes when an inverse-gamma value lies below the
// variance lower bound: minus the logarithm of the largest double.
inline constexpr double kKorLogFloor = -709.782712893384;

struct KorPriorItem {
    int32_t kind = kKorInverseGamma;
    int32_t first = 0;            // index of the first covered parameter
    int32_t count = 1;            // covered parameters: ig 1; iw p(p+1)/2; n, t p
    int32_t parameter_count = 2;  // density parameters
    int32_t order = 1;            // p
    std::vector<uint8_t> held;    // one per covered parameter
    // ig: a, b; iw: nu, Psi packed; n: mean, Sigma packed; t: location,
    // scale packed, nu.
    std::vector<double> parameters;
    // n, t: the lower Cholesky factor C of the (scale) matrix, then C^-1, both
    // packed; iw: C^-1 of Psi = C C' packed.
    std::vector<double> work;
    // Evaluation scratch (iw: the block, M, its factor; n, t: z).
    std::vector<double> scratch;
    double log_norm = 0;
};

struct KorPriorSpec {
    std::vector<KorPriorItem> items;
};

// Builds a component from a density data set's row: the type code ("ig",
// "iw", "t", "n", recognised on their leading characters) and the k leading
// non-missing parameter values. Returns 0, or 1 with *why naming the defect
// (unknown type, a count that does not fit the type, a missing, non-positive
// or too small value).
int32_t kor_density_item_from_row(const char* type, const double* values, int32_t k,
                                  KorPriorItem* item, std::string* why);

// Inverse-gamma, normal and t components built directly.
KorPriorItem kor_inverse_gamma_item(double shape, double scale);
KorPriorItem kor_t_item(int32_t p, const double* location, const double* scale_packed, double nu);
KorPriorItem kor_normal_item(int32_t p, const double* mean, const double* cov_packed);
KorPriorItem kor_wishart_item(int32_t p, double nu, const double* psi_packed);

// Numbers the components' first parameters and sizes their work; returns the
// sum of the counts (the caller compares it with the parameter count).
int32_t kor_density_layout(KorPriorSpec* spec);

// Divides the scale parameters of component i by divisors[i] when that value
// exists, is a number and is positive (ig: a and b; iw: Psi; n, t: the matrix).
void kor_density_divide(KorPriorSpec* spec, const double* divisors, int32_t count);

// Factors and log normalising constants. Returns the number of iw factor
// pivots at or below the tolerance (left out of the determinant).
int32_t kor_density_constants(KorPriorSpec* spec, double singular_tolerance);

// The log density of the vector x (the sum over the components; a component
// whose first covered parameter is held adds nothing). An ig value below
// variance_lower makes the whole density kKorLogFloor. Allocates nothing.
double kor_log_density(KorPriorSpec* spec, const double* x, double variance_lower,
                       double singular_tolerance);

// Log normalising constant of one component (after kor_density_constants).
inline double kor_density_log_norm(const KorPriorItem& item) { return item.log_norm; }

// Type text of a component: "ig", "n", "t" or "iw".
const char* kor_density_type_name(int32_t kind);
