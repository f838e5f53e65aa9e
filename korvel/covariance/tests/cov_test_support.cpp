/*
 * Supports the covariance tests with a replaced services table, a preset fit context and plain
 * dense matrix helpers. While a FakeServices object lives, a stop throws Stopped with its number
 * and status; its destructor puts the whole saved table back. A test fills the vectors of a
 * CovFixture and then calls bind, which points the context at them.
 */
#include "korvel/covariance/tests/cov_test_support.h"

#include <cstdio>

namespace kor_cov_test {
namespace {

[[noreturn]] void throwing_stop(std::int32_t number, std::int32_t status, const KorCovMessageArgs*) {
    throw Stopped(number, status);
}

}  // namespace

FakeServices::FakeServices() : saved(*kor_cov_services()) {
    kor_cov_services()->stop = throwing_stop;
}

FakeServices::~FakeServices() { *kor_cov_services() = saved; }

CovFixture::CovFixture() {
    ctx.singular_tol = 1.110223024625157e-12;
    ctx.singchol_tol = 1.110223024625157e-12;
    ctx.singres_tol = 1.110223024625157e-12;
    ctx.cov_cache_stale = 1;
}

// The context keeps raw pointers into the vectors, so bind must run again after a change that
// reallocates one of them.
void CovFixture::bind() {
    ctx.covparms = params.data();
    ctx.cov_structures = structures.data();
    ctx.n_cov_structures = static_cast<std::int32_t>(structures.size());
    ctx.powa_log_table = powa_table.data();
    ctx.matern_cache = &matern;
    ctx.aniso_work = &aniso;
}

KorCovStructure make_structure(std::uint32_t type, std::int32_t order, std::int32_t subtype,
                               std::int32_t first_param, bool has_variance) {
    KorCovStructure s{};
    s.type_code = type;
    s.order = order;
    s.subtype = subtype;
    s.first_param = first_param;
    s.has_variance = has_variance ? 1 : 0;
    s.subject_count = 1;
    s.effect_count = 1;
    s.group_entry = -1;
    s.group_effect = -1;
    s.subject_entry = -1;
    return s;
}

// Element (2, 1) is read from packed index 4 and written to both halves.
std::vector<double> unpack(const double* packed, int n) {
    std::vector<double> d(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) d[i * n + j] = d[j * n + i] = packed[i * (i + 1) / 2 + j];
    return d;
}

// Gauss-Jordan elimination on a copy of a. Each row operation is repeated on inv, which starts as
// the identity and ends as the inverse.
std::vector<double> dense_inverse(std::vector<double> a, int n) {
    std::vector<double> inv(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) inv[i * n + i] = 1.0;
    for (int c = 0; c < n; ++c) {
        // Taking the largest remaining entry as pivot limits rounding error and avoids dividing by
        // a zero that a row swap can cure.
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c])) piv = r;
        for (int k = 0; k < n; ++k) {
            std::swap(a[c * n + k], a[piv * n + k]);
            std::swap(inv[c * n + k], inv[piv * n + k]);
        }
        const double d = a[c * n + c];
        for (int k = 0; k < n; ++k) {
            a[c * n + k] /= d;
            inv[c * n + k] /= d;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = a[r * n + c];
            for (int k = 0; k < n; ++k) {
                a[r * n + k] -= f * a[c * n + k];
                inv[r * n + k] -= f * inv[c * n + k];
            }
        }
    }
    return inv;
}

}  // namespace kor_cov_test
