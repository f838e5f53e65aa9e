// G in its three forms and its derivatives with their products, on a G of
// four structures: VC (order 2, three blocks), UN(2) of order 3 (two blocks),
// CS with a variance (order 2, two blocks), AR(1) with a variance (order 3,
// two blocks) and SP(EXP) (order 2, three blocks at different places).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/host/host_context.h"
#include "common/host/tests/fake_host.h"
#include "korvel/covariance/kor_cov_g.h"
#include "korvel/covariance/tests/cov_test_support.h"

namespace kor_cov_test {
namespace {

// Coordinates of the SP(EXP) columns: three blocks of two points each.
std::vector<double> g_sp_xy = {0.0, 0.0, 1.0, 0.0, 5.0, 5.0, 5.0, 6.5, -3.0, 2.0, -2.0, 2.5};

struct GFixture {
    CovFixture f;
    int q = 0;
    std::vector<double> g, work, work_diag, work_square, deriv_work;
    std::vector<std::int32_t> profile;
    std::vector<char> pivots;
    explicit GFixture(bool diagonal_only = false) {
        if (diagonal_only) {
            f.params = {2.0, 0.5, 3.0};
            f.structures = {make_structure(kCovVc, 2, 1, 0, false),
                            make_structure(kCovVc, 3, 1, 1, false),
                            make_structure(kCovAr1, 1, 1, 2, false)};
            f.structures[0].subject_count = 3;
            f.structures[1].subject_count = 2;
            f.params[2] = 0.4;  // AR(1) of order 1 without a variance: the element is 1
        } else {
            f.params = {2.0,                          // VC
                        1.5, 0.3, 2.0, 0.2, 0.4, 1.0,  // UN(2): (0,0) (1,0) (1,1) (2,0) (2,1) (2,2)
                        1.2, 0.4,                      // CS: variance, covariance
                        1.8, 0.5,                      // AR(1): variance, rho
                        1.1, 1.7};                     // SP(EXP): variance, range
            f.structures = {make_structure(kCovVc, 2, 1, 0, false),
                            make_structure(kCovUn, 3, 2, 1, false),
                            make_structure(kCovCs, 2, 1, 7, true),
                            make_structure(kCovAr1, 3, 1, 9, true),
                            make_structure(kCovSp, 2, kSpExp, 11, true)};
            const int t[5] = {3, 2, 2, 2, 3};
            for (int i = 0; i < 5; ++i) f.structures[i].subject_count = t[i];
            f.structures[4].coord_count = 2;
            f.structures[4].coords = g_sp_xy.data();
        }
        for (const auto& s : f.structures) q += s.order * s.subject_count;
        f.bind();
        KorFitContext& c = f.ctx;
        c.g_all_diagonal = diagonal_only;
        c.n_z_columns_per_subject = q;
        c.g_packed_size = q * (q + 1) / 2;
        const int packed = c.g_packed_size;
        g.assign(packed, 0.0);
        work.assign(packed, 0.0);
        work_diag.assign(q, 0.0);
        work_square.assign(std::max(packed, q * q), 0.0);
        deriv_work.assign(packed, 0.0);
        profile.assign(q, 0);
        pivots.assign(q + 1, '0');
        c.g_matrix = g.data();
        c.g_work = work.data();
        c.g_work_diag = work_diag.data();
        c.g_work_square = work_square.data();
        c.g_deriv_work = deriv_work.data();
        c.g_factor_profile = profile.data();
        c.sweep_pivots = pivots.data();
    }
    int nparams() const { return static_cast<int>(f.params.size()); }
    // G as a dense q x q matrix from form 0.
    std::vector<double> dense_g() {
        kor_build_g(&f.ctx);
        return dense_of(g.data());
    }
    std::vector<double> dense_of(const double* x) const {
        if (!f.ctx.g_all_diagonal) return unpack(x, q);
        std::vector<double> d(q * q, 0.0);
        for (int i = 0; i < q; ++i) d[i * q + i] = x[i];
        return d;
    }
};

double log_det(std::vector<double> a, int n) {
    double ld = 0.0;
    for (int c = 0; c < n; ++c) {
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c])) piv = r;
        for (int k = 0; k < n; ++k) std::swap(a[c * n + k], a[piv * n + k]);
        ld += std::log(std::fabs(a[c * n + c]));
        for (int r = c + 1; r < n; ++r) {
            const double f = a[r * n + c] / a[c * n + c];
            for (int k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
        }
    }
    return ld;
}

TEST(GForms, TheThreeFormsDescribeOneG) {
    for (bool diagonal : {false, true}) {
        GFixture x(diagonal);
        const int q = x.q;
        const std::vector<double> G = x.dense_g();
        EXPECT_EQ(x.f.ctx.g_form, 0);
        // Form 0 block structure: the SP blocks differ, each from its own coordinates.
        if (!diagonal) {
            const int sp = 2 * 3 + 3 * 2 + 2 * 2 + 3 * 2;
            EXPECT_NE(G[(sp + 1) * q + sp], G[(sp + 3) * q + sp + 2]);
            EXPECT_TRUE(near(G[(sp + 1) * q + sp], 1.1 * std::exp(-1.0 / 1.7), 1e-14));
        }
        kor_build_g_with_factor(&x.f.ctx);
        EXPECT_EQ(x.f.ctx.g_form, 1);
        std::vector<double> L(q * q, 0.0);
        for (int i = 0; i < q; ++i)
            for (int j = 0; j <= i; ++j)
                L[i * q + j] = diagonal ? (i == j ? x.g[i] : 0.0) : x.g[i * (i + 1) / 2 + j];
        // A lower triangle with a positive diagonal and LL' = G is the Cholesky
        // factor itself (it is unique), so the checks below pin L element by element.
        for (int i = 0; i < q; ++i) EXPECT_GT(L[i * q + i], 0.0) << diagonal << " diagonal " << i;
        for (int i = 0; i < q; ++i)
            for (int j = 0; j < q; ++j) {
                double s = 0.0;
                for (int k = 0; k < q; ++k) s += L[i * q + k] * L[j * q + k];
                EXPECT_NEAR(s, G[i * q + j], 1e-13) << diagonal << " LL' (" << i << "," << j << ")";
            }
        kor_build_g_inverse(&x.f.ctx);
        EXPECT_EQ(x.f.ctx.g_form, 2);
        EXPECT_EQ(x.f.ctx.pd_g, 1);
        EXPECT_EQ(x.f.ctx.g_singular, 0);
        const std::vector<double> Gi = x.dense_of(x.g.data());
        for (int i = 0; i < q; ++i)
            for (int j = 0; j < q; ++j) {
                double s = 0.0;
                for (int k = 0; k < q; ++k) s += G[i * q + k] * Gi[k * q + j];
                EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12) << diagonal << " G G^-1 (" << i << "," << j << ")";
            }
        EXPECT_NEAR(x.f.ctx.g_logdet, log_det(G, q), 1e-12);
    }
}

TEST(GForms, VcEdgeCasesAndTinyElements) {
    GFixture x(true);
    x.f.params[0] = 1e-13;
    kor_build_g_inverse(&x.f.ctx);
    EXPECT_EQ(x.g[0], 0.0);
    EXPECT_EQ(x.f.ctx.g_singular, 1);
    EXPECT_EQ(x.f.ctx.pd_g, 0);
    x.f.params[0] = -2.0;
    kor_build_g_inverse(&x.f.ctx);
    EXPECT_EQ(x.g[0], -0.5);
    EXPECT_EQ(x.f.ctx.pd_g, 0);
    EXPECT_NEAR(x.f.ctx.g_logdet, 6 * std::log(2.0) + 6 * std::log(0.5), 1e-14);
    x.f.params[0] = -4.0;
    kor_build_g_with_factor(&x.f.ctx);
    EXPECT_EQ(x.g[0], 2.0);
    // Form 0 drops an element of 1e-110 but keeps one of 1e200.
    x.f.params[0] = 1e-110;
    x.f.params[1] = 1e200;
    kor_build_g(&x.f.ctx);
    EXPECT_EQ(x.g[0], 0.0);
    EXPECT_EQ(x.g[6], 1e200);
}

// dG/dθ against central differences of form 0, d2G against central differences
// of dG; then each product against the dense product with dG.
TEST(GDerivatives, AgreeWithDifferencesAndProducts) {
    for (bool diagonal : {false, true}) {
        GFixture x(diagonal);
        const int q = x.q;
        const int size = diagonal ? q : q * (q + 1) / 2;
        std::vector<double> d(size), du(size), dd(size), up(size), dn(size);
        // Operands.
        std::vector<double> M(q * (q + 1) / 2), X(3 * q), Y(3 * q), v(q), w(q);
        for (int i = 0; i < q * (q + 1) / 2; ++i) M[i] = std::sin(1.3 * i + 0.2);
        for (int i = 0; i < q; ++i) M[i * (i + 3) / 2] += q;
        for (int i = 0; i < 3 * q; ++i) {
            X[i] = std::cos(0.7 * i);
            Y[i] = std::sin(0.37 * i + 1);
        }
        for (int i = 0; i < q; ++i) {
            v[i] = 0.5 + std::sin(i);
            w[i] = std::cos(2.0 * i);
        }
        const std::vector<double> Md = unpack(M.data(), q);
        for (int p = 0; p < x.nparams(); ++p) {
            kor_g_first_derivative(&x.f.ctx, p, d.data());
            const double h = 1e-6;
            const double val = x.f.params[p];
            x.f.params[p] = val + h;
            kor_build_g(&x.f.ctx);
            up.assign(x.g.begin(), x.g.begin() + size);
            x.f.params[p] = val - h;
            kor_build_g(&x.f.ctx);
            dn.assign(x.g.begin(), x.g.begin() + size);
            x.f.params[p] = val;
            for (int i = 0; i < size; ++i)
                EXPECT_NEAR(d[i], (up[i] - dn[i]) / (2 * h), 1e-7) << diagonal << " p=" << p << " @" << i;
            for (int p2 = 0; p2 <= p; ++p2) {
                const double v2 = x.f.params[p2];
                x.f.params[p2] = v2 + h;
                kor_g_first_derivative(&x.f.ctx, p, du.data());
                x.f.params[p2] = v2 - h;
                kor_g_first_derivative(&x.f.ctx, p, dd.data());
                x.f.params[p2] = v2;
                kor_g_second_derivative(&x.f.ctx, p, p2);
                for (int i = 0; i < q; ++i)
                    for (int j = diagonal ? i : 0; j <= i; ++j) {
                        const int at = diagonal ? i : i * (i + 1) / 2 + j;
                        const double fd = (du[at] - dd[at]) / (2 * h);
                        EXPECT_NEAR(x.work_square[i * (i + 1) / 2 + j], fd, 1e-6)
                            << diagonal << " d2 " << p << "," << p2 << " (" << i << "," << j << ")";
                    }
            }
            // Dense dG and the products it defines.
            kor_g_first_derivative(&x.f.ctx, p, d.data());
            const std::vector<double> D = x.dense_of(d.data());
            auto prod = [&](const std::vector<double>& A, const std::vector<double>& B) {
                std::vector<double> C(q * q, 0.0);
                for (int i = 0; i < q; ++i)
                    for (int k = 0; k < q; ++k)
                        for (int j = 0; j < q; ++j) C[i * q + j] += A[i * q + k] * B[k * q + j];
                return C;
            };
            const std::vector<double> MD = prod(Md, D);
            double tr = 0.0;
            for (int i = 0; i < q; ++i) tr += MD[i * q + i];
            EXPECT_NEAR(kor_trace_g_deriv(&x.f.ctx, p, q, M.data()), tr, 1e-9) << "trace p=" << p;
            std::vector<double> out(3);
            kor_g_deriv_bilinear(&x.f.ctx, p, q, X.data(), 3, v.data(), out.data());
            double tcols = 0.0;
            for (int j = 0; j < 3; ++j) {
                double s = 0.0, t = 0.0;
                for (int a = 0; a < q; ++a)
                    for (int b = 0; b < q; ++b) {
                        s += X[j * q + a] * D[a * q + b] * v[b];
                        t += X[j * q + a] * D[a * q + b] * Y[j * q + b];
                    }
                EXPECT_NEAR(out[j], s, 1e-10) << "bilinear p=" << p;
                tcols += t;
            }
            EXPECT_NEAR(kor_g_deriv_times_columns(&x.f.ctx, p, q, X.data(), Y.data(), 3), tcols, 1e-10)
                << "times columns p=" << p;
            // Sandwich, with w and s_out one array.
            std::vector<double> S(q * (q + 1) / 2), s = w;
            kor_g_deriv_sandwich(&x.f.ctx, p, q, M.data(), s.data(), S.data(), s.data());
            const std::vector<double> MDM = prod(MD, Md);
            for (int i = 0; i < q; ++i) {
                double sv = 0.0;
                for (int k = 0; k < q; ++k) sv += MD[i * q + k] * w[k];
                EXPECT_NEAR(s[i], sv, 1e-9) << "sandwich vector p=" << p << " " << i;
                for (int j = 0; j <= i; ++j)
                    EXPECT_NEAR(S[i * (i + 1) / 2 + j], MDM[i * q + j], 1e-8 * q * q)
                        << "sandwich p=" << p << " (" << i << "," << j << ")";
            }
            // Block products with P = X (three columns) and S = M.
            std::vector<double> Q(6), B(3 * q), pw(3);
            kor_g_deriv_block_products(&x.f.ctx, p, q, X.data(), 3, M.data(), Q.data(), B.data(), pw.data());
            for (int j = 0; j < 3; ++j) {
                for (int jj = 0; jj <= j; ++jj) {
                    double s2 = 0.0;
                    for (int a = 0; a < q; ++a)
                        for (int b = 0; b < q; ++b) s2 += X[j * q + a] * D[a * q + b] * X[jj * q + b];
                    EXPECT_NEAR(Q[j * (j + 1) / 2 + jj], s2, 1e-10) << "block Q p=" << p;
                }
                for (int c = 0; c < q; ++c) {
                    double s3 = 0.0;
                    for (int a = 0; a < q; ++a)
                        for (int b = 0; b < q; ++b) s3 += X[j * q + a] * D[a * q + b] * Md[b * q + c];
                    EXPECT_NEAR(B[j * q + c], s3, 1e-8 * q) << "block B p=" << p;
                }
            }
        }
    }
}

TEST(GDerivatives, UnBandAndVarianceRules) {
    GFixture x;
    std::vector<double> d(x.q * (x.q + 1) / 2);
    // UN(2): parameter (2,0) lies outside the band.
    kor_g_first_derivative(&x.f.ctx, 1 + 3, d.data());
    for (double v : d) EXPECT_EQ(v, 0.0);
    std::vector<double> M(x.q * (x.q + 1) / 2, 1.0);
    EXPECT_EQ(kor_trace_g_deriv(&x.f.ctx, 1 + 3, x.q, M.data()), 0.0);
    // AR(1): the variance twice is not formed, variance and rho is.
    EXPECT_EQ(kor_g_second_derivative(&x.f.ctx, 9, 9), 0);
    EXPECT_EQ(kor_g_second_derivative(&x.f.ctx, 10, 9), 1);
    // Fisher scoring forms no second derivative.
    x.f.ctx.scoring_active = 1;
    EXPECT_EQ(kor_g_second_derivative(&x.f.ctx, 10, 9), 0);
}

}  // namespace
}  // namespace kor_cov_test

namespace kor_cov_test {
namespace {

int g_chol_calls = 0;
std::int32_t g_fake_rank = -1;
KorCovServices g_default;

std::int32_t counting_cholesky(KorFitContext* ctx, double* A, std::int32_t n, std::int32_t* rank,
                               char* pivots, double* logdet) {
    ++g_chol_calls;
    // The handle is a fake: the factor itself is the serial one.
    KorMatLibHandle* handle = ctx->matlib;
    ctx->matlib = nullptr;
    g_default.packed_cholesky(ctx, A, n, rank, pivots, logdet);
    ctx->matlib = handle;
    if (g_fake_rank >= 0 && rank != nullptr) *rank = g_fake_rank;
    return 0;
}

// Blocks of order at least THREADEDCHOL go through the matrix library when
// its handle exists; the factor is the same, and a short rank clears pd_g.
TEST(GForms, MatrixLibraryRoute) {
    FakeHost host;  // the serial factor's work comes from the procedure pool
    bind_host(&host.object, nullptr);
    g_default = kor_cov_default_services();
    FakeServices fake;
    kor_cov_services()->packed_cholesky = counting_cholesky;
    GFixture x;
    const std::vector<double> G = x.dense_g();
    kor_build_g_with_factor(&x.f.ctx);
    const std::vector<double> serial = x.g;
    x.f.ctx.matlib = reinterpret_cast<KorMatLibHandle*>(&x);
    x.f.ctx.threaded_chol_size = 3;
    g_chol_calls = 0;
    kor_build_g_with_factor(&x.f.ctx);
    EXPECT_EQ(g_chol_calls, 2);  // UN and AR(1), the blocks of order 3
    for (std::size_t i = 0; i < serial.size(); ++i) EXPECT_EQ(x.g[i], serial[i]) << i;
    g_fake_rank = 1;
    kor_build_g_inverse(&x.f.ctx);
    EXPECT_EQ(x.f.ctx.pd_g, 0);
    g_fake_rank = -1;
}

}  // namespace
}  // namespace kor_cov_test
