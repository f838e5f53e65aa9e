// Partial derivatives of the square-root product sqrt(|θ_i θ_j|) that the
// heterogeneous covariance structures (ARH(1), CSH, TOEPH, UNR, ANTE(1) and
// their relatives) carry off the diagonal. Shared by both procedures.
//
// Every magnitude under a root is first raised to at least `floor`, so a
// variance at zero gives a large but finite derivative. The derivatives are
// taken of the magnitudes: a negative variance is differentiated as its
// absolute value.
#pragma once

#include <cstdint>

namespace ovr::numeric {

// ∂ sqrt(|θ_i θ_j|) / ∂θ_k for i != j: 0.5 sqrt(B / A) for k = i,
// 0.5 sqrt(A / B) for k = j, 0 otherwise (A = |θ_i|, B = |θ_j|, floored).
double sqrt_product_partial_alt(const double* theta, std::int32_t i, std::int32_t j, double floor,
                                std::int32_t k);

// The same first partial derivative, formed from the magnitude of the ratio
// under one root; used by the second-derivative kernels.
double sqrt_product_partial(const double* theta, std::int32_t i, std::int32_t j, double floor,
                            std::int32_t k);

// ∂² sqrt(|θ_i θ_j|) / (∂θ_k ∂θ_l) for i != j: -0.25 sqrt(B / A³) for
// k = l = i, -0.25 sqrt(A / B³) for k = l = j, 0.25 / sqrt(A B) for
// {k, l} = {i, j}, 0 otherwise.
double sqrt_product_second_partial(const double* theta, std::int32_t i, std::int32_t j,
                                   double floor, std::int32_t k, std::int32_t l);

}  // namespace ovr::numeric
