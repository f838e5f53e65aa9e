// Test support for the matrix library: a bound in-process host, matrices built
// from dense arrays, and independent dense references (products, LDL' of a
// permuted matrix, boolean elimination, the minimum-degree check).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "host/testkit/test_host.h"
#include "peltrax/sparse/smat.h"

namespace smat_test {

using ovr::peltrax::SMatrix;
using ovr::peltrax::SMatrixSettings;
using Dense = std::vector<double>;  // n x n by rows unless said otherwise

class SmatTest : public ::testing::Test {
  protected:
    SmatTest();
    ~SmatTest() override;
    // A created matrix, freed with the fixture.
    SMatrix* make(int32_t type, int32_t kind);
    // A symmetric matrix of the kind holding the upper triangle of the dense a
    // (entries whose pattern flag is set, or every nonzero when pattern is empty);
    // tree rows come back assembled.
    SMatrix* symmetric_from(const Dense& a, int32_t n, int32_t kind, const std::vector<char>& pattern = {});
    SMatrix* general_from(const Dense& a, int32_t rows, int32_t cols, int32_t kind);
    SMatrix* diagonal_from(const std::vector<double>& d, int32_t kind = 22);

    host::testkit::TestHost host_;
    SMatrixSettings settings_{};
    std::vector<SMatrix*> owned_;
};

double missing();
bool is_missing(double x);

// A random sparse symmetric pattern with a full diagonal (density p off it).
std::vector<char> random_pattern(int32_t n, double p, std::mt19937_64& rng);
// A symmetric positive definite matrix on the pattern (diagonally dominant).
Dense random_spd(int32_t n, const std::vector<char>& pattern, std::mt19937_64& rng);
// X'X of an r x n X whose last column repeats the sum of two others (rank n - 1).
Dense collinear_gram(int32_t n, int32_t r, std::mt19937_64& rng);

Dense multiply(const Dense& a, const Dense& b, int32_t rows, int32_t inner, int32_t cols);
Dense transpose(const Dense& a, int32_t rows, int32_t cols);
// Dense LDL' of P M P' (P from order: row p of the result is row order[p]) with
// the library's relative pivot rule; d holds 0 for rejected pivots. Returns
// false on a pivot below -1e-4.
bool dense_ldlt(const Dense& m, int32_t n, const std::vector<int32_t>& order, Dense& l, std::vector<double>& d,
                double tol);
// Structure of L (strictly below the diagonal) by boolean elimination of P M P'.
std::vector<std::vector<int32_t>> elimination_structure(const std::vector<char>& pattern, int32_t n,
                                                        const std::vector<int32_t>& order);
// True when every vertex of the order had the smallest degree of the
// elimination graph at its step; the first failing step in *step.
bool is_minimum_degree(const std::vector<char>& pattern, int32_t n, const std::vector<int32_t>& order, int32_t* step);

// |a - b| <= tol * max(1, |b|).
::testing::AssertionResult near_rel(double a, double b, double tol);

}  // namespace smat_test
