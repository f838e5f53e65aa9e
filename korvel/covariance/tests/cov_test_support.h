// A small fit context for the covariance tests: storage for the parameters,
// structures, per-observation arrays and G work, and fake neighbours whose
// stop throws the message number.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "korvel/covariance/kor_cov_element.h"
#include "korvel/covariance/kor_cov_services.h"

namespace kor_cov_test {

struct Stopped : std::runtime_error {
    Stopped(int n, int s) : std::runtime_error("stopped"), number(n), status(s) {}
    int number;
    int status;
};

// Replaces the neighbours' table for the lifetime of the object.
struct FakeServices {
    FakeServices();
    ~FakeServices();
    KorCovServices saved;
};

struct CovFixture {
    CovFixture();
    KorFitContext ctx{};
    std::vector<double> params;
    std::vector<KorCovStructure> structures;
    std::vector<double> powa_table = std::vector<double>(8);
    MaternCache matern{};
    AnisoWork aniso{};
    // Binds the vectors into ctx (after they are filled).
    void bind();
};

KorCovStructure make_structure(std::uint32_t type, std::int32_t order, std::int32_t subtype,
                               std::int32_t first_param, bool has_variance);

inline bool near(double x, double y, double rel, double abs_tol = 1e-300) {
    return std::fabs(x - y) <= abs_tol + rel * std::fabs(y) || (std::isnan(x) && std::isnan(y));
}

// Dense symmetric n x n from packed, and back.
std::vector<double> unpack(const double* packed, int n);
std::vector<double> dense_inverse(std::vector<double> a, int n);

}  // namespace kor_cov_test
