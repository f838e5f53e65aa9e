// The random effects of a posterior sample drawn through a real fit (the
// estimation record over subjects held in memory): a random intercept with a
// covariate, six subjects of unequal size. Truth comes from the closed forms
// of this model, not from the fit's subject formulas:
//   V_i^-1 = (I - su / (se + n_i su) J) / se gives b~ and its covariance, and
//   the equations of u given b are diagonal, u_i | b ~ N(r_i / (n_i + se/su),
//   se / (n_i + se/su)) with r_i the sum of y - X b over subject i.
// Also: a statistic with a random part is its row applied to the drawn
// (b, u), and the draws allocate no memory once the sampler is set up.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/host/host_context.h"
#include "common/host/tests/fake_host.h"
#include "korvel/estimation/kor_cov_binding.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/prior/kor_posterior.h"
#include "korvel/prior/kor_prior_binding.h"
#include "korvel/prior/tests/ks_distance.h"
#include "korvel/prior/tests/memory_fit.h"
#include "korvel/prior/tests/prior_test_support.h"
#include "korvel/records/kor_fit_context.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_allocations{0};

void* counted(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kSubjects = 6;
constexpr int kSizes[kSubjects] = {3, 4, 5, 3, 4, 5};

// The fitted model: y_ij = b0 + b1 x_ij + u_i + e_ij.
struct RandomIntercept {
    std::vector<double> x, z, y;
    std::vector<int> start;
    std::vector<KorMemorySubject> subjects;
    KorMemorySubjects view;
    FakeHost host;
    FakePool pool;
    prior_test::MemoryRandomIntercept model;
    KorFitContext& ctx = model.ctx;

    RandomIntercept() {
        int rows = 0;
        for (int i = 0; i < kSubjects; ++i) {
            start.push_back(rows);
            rows += kSizes[i];
        }
        for (int i = 0; i < kSubjects; ++i)
            for (int j = 0; j < kSizes[i]; ++j) {
                const double xv = 0.5 * j + 0.3 * i - 1;
                x.push_back(1);
                x.push_back(xv);
                z.push_back(1);
                y.push_back(4 + 1.5 * xv + 1.2 * std::sin(2.1 * (i + 1)) + 0.8 * std::sin(5.3 * (i + 1) + 3.1 * j));
            }
        for (int i = 0; i < kSubjects; ++i) {
            KorMemorySubject sub;
            sub.n = kSizes[i];
            sub.x = x.data() + 2 * start[size_t(i)];
            sub.z = z.data() + start[size_t(i)];
            sub.y = y.data() + start[size_t(i)];
            subjects.push_back(sub);
        }
        view.subject_count = kSubjects;
        view.subjects = subjects.data();
        host.install_recorders();
        FakeHost::calls().reserve(1u << 20);
        model.fit(pool.pool(), &view, 2, rows, 5);
    }

    // b~ and its covariance (a, b, c: [[a, b], [b, c]]) at (su, se).
    void fixed_law(double su, double se, double* mean, double* cov) const {
        double xx[3] = {0, 0, 0}, xy[2] = {0, 0};
        for (int i = 0; i < kSubjects; ++i) {
            const int n = kSizes[i], s0 = start[size_t(i)];
            const double w = su / (se + n * su);
            double sx[2] = {0, 0}, sy = 0;
            for (int j = 0; j < n; ++j) {
                sx[0] += x[size_t(2 * (s0 + j))];
                sx[1] += x[size_t(2 * (s0 + j) + 1)];
                sy += y[size_t(s0 + j)];
            }
            for (int j = 0; j < n; ++j) {
                const double x0 = x[size_t(2 * (s0 + j))], x1 = x[size_t(2 * (s0 + j) + 1)], yj = y[size_t(s0 + j)];
                // Row j of V^-1 applied: (v - w sum) / se.
                const double v0 = (x0 - w * sx[0]) / se, v1 = (x1 - w * sx[1]) / se;
                xx[0] += x0 * v0;
                xx[1] += x1 * v0;
                xx[2] += x1 * v1;
                xy[0] += (yj - w * sy) / se * x0;
                xy[1] += (yj - w * sy) / se * x1;
            }
        }
        const double det = xx[0] * xx[2] - xx[1] * xx[1];
        cov[0] = xx[2] / det;
        cov[1] = -xx[1] / det;
        cov[2] = xx[0] / det;
        mean[0] = cov[0] * xy[0] + cov[1] * xy[1];
        mean[1] = cov[1] * xy[0] + cov[2] * xy[1];
    }
    // The law of u_i given b at (su, se).
    void random_law(int i, double su, double se, const double* b, double* mean, double* var) const {
        const int n = kSizes[i], s0 = start[size_t(i)];
        double r = 0;
        for (int j = 0; j < n; ++j)
            r += y[size_t(s0 + j)] - x[size_t(2 * (s0 + j))] * b[0] - x[size_t(2 * (s0 + j) + 1)] * b[1];
        const double d = n + se / su;
        *mean = r / d;
        *var = se / d;
    }
};

struct Rows {
    std::vector<std::vector<double>> rows;
    static void row(void* c, const double* v, int32_t count) {
        static_cast<Rows*>(c)->rows.emplace_back(v, v + count);
    }
};

double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

void expect_standard_normal(const std::vector<double>& z, const char* what) {
    const double n = double(z.size());
    double m = 0, v = 0;
    for (double x : z) m += x / n;
    for (double x : z) v += (x - m) * (x - m) / (n - 1);
    EXPECT_NEAR(m, 0, 4 / std::sqrt(n)) << what;
    EXPECT_NEAR(v, 1, 4 * std::sqrt(2 / n)) << what;
    EXPECT_LT(prior_test::ks_distance(z, phi), prior_test::ks_critical(z.size())) << what;
}

TEST(PriorRandomDraws, EachDrawFollowsItsLawGivenTheVariancesAndTheFixedEffects) {
    RandomIntercept m;
    KorFitBinding fit;
    KorPosteriorTarget tg;
    kor_target_from_context(&m.ctx, &fit, &tg);
    ASSERT_EQ(tg.random_blocks, kSubjects);
    ASSERT_EQ(tg.random_count, 1);
    KorPriorOptions opt;
    opt.prior_type = kKorPriorFlat;
    opt.algorithm = kKorImportance;
    opt.nsample = 3000;
    opt.draw_fixed = opt.draw_random = true;
    // b0 + b1 + u_3, and u_1 - u_6 over the subject blocks.
    KorPriorOptions::Test at3, diff;
    at3.column = "est1";
    at3.rows = 1;
    at3.single = true;
    at3.l = {1, 1};
    at3.random = {0, 0, 1, 0, 0, 0};
    diff.column = "est2";
    diff.rows = 1;
    diff.single = true;
    diff.l = {0, 0};
    diff.random = {1, 0, 0, 0, 0, -1};
    opt.tests = {at3, diff};
    uint32_t seed = 2024;
    Rows out;
    KorPosteriorReport rep;
    rep.context = &out;
    rep.sample_row = &Rows::row;
    KorPosteriorResult res;
    ASSERT_EQ(kor_sample_posterior(tg, opt, &seed, rep, &res), 0);
    kor_restore_fit(&fit, tg);
    const std::vector<std::string> want = {"covp1", "covp2", "beta1", "beta2", "gam1", "gam2", "gam3", "gam4",
                                           "gam5",  "gam6",  "est1",  "est2",  "logf", "logg", "logratio", "sample"};
    ASSERT_EQ(res.columns, want);
    ASSERT_EQ(out.rows.size(), 3000u);
    std::vector<double> zb, zu;
    for (const auto& r : out.rows) {
        const double su = r[0], se = r[1];
        const double* b = &r[2];
        const double* u = &r[4];
        ASSERT_NEAR(r[10], b[0] + b[1] + u[2], 1e-12 * (1 + std::fabs(r[10])));
        ASSERT_NEAR(r[11], u[0] - u[5], 1e-12 * (1 + std::fabs(r[11])));
        double mean[2], cov[3];
        m.fixed_law(su, se, mean, cov);
        // Whitened by the factor of the covariance of b~.
        const double l00 = std::sqrt(cov[0]), l10 = cov[1] / l00, l11 = std::sqrt(cov[2] - l10 * l10);
        const double z0 = (b[0] - mean[0]) / l00;
        zb.push_back(z0);
        zb.push_back((b[1] - mean[1] - l10 * z0) / l11);
        for (int i = 0; i < kSubjects; ++i) {
            double um = 0, uv = 0;
            m.random_law(i, su, se, b, &um, &uv);
            zu.push_back((u[i] - um) / std::sqrt(uv));
        }
    }
    expect_standard_normal(zb, "fixed effects");
    expect_standard_normal(zu, "random effects");
}

TEST(PriorRandomDraws, DrawsAllocateNothingOnceSetUp) {
    RandomIntercept m;
    KorFitBinding fit;
    KorPosteriorTarget tg;
    kor_target_from_context(&m.ctx, &fit, &tg);
    // Rows go to a buffer of their own, outside the count.
    struct Sink {
        std::vector<double> last;
        int64_t rows = 0;
        static void row(void* c, const double* v, int32_t count) {
            auto* s = static_cast<Sink*>(c);
            std::copy(v, v + std::min<size_t>(size_t(count), s->last.size()), s->last.begin());
            ++s->rows;
        }
    };
    auto allocations = [&](KorSampleAlgorithm alg, int64_t nsample) {
        KorPriorOptions opt;
        opt.prior_type = kKorPriorFlat;
        opt.algorithm = alg;
        opt.nsample = nsample;
        opt.draw_fixed = opt.draw_random = true;
        KorPriorOptions::Test t;
        t.column = "est1";
        t.rows = 1;
        t.single = true;
        t.l = {1, 0};
        t.random = {1, 0, 0, 0, 0, 0};
        opt.tests = {t};
        Sink sink;
        sink.last.assign(64, 0.0);
        KorPosteriorReport rep;
        rep.context = &sink;
        rep.sample_row = &Sink::row;
        KorPosteriorResult res;
        uint32_t seed = 77;
        g_allocations = 0;
        g_counting = true;
        const int32_t status = kor_sample_posterior(tg, opt, &seed, rep, &res);
        g_counting = false;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(sink.rows, nsample);
        EXPECT_FALSE(std::isnan(sink.last[10])) << "the statement's value";
        return g_allocations.load();
    };
    // The set-up's own allocations are the same for any sample size once
    // the fit's records have grown to their sizes (a first run).
    for (KorSampleAlgorithm alg : {kKorImportance, kKorIndependenceChain, kKorRandomWalk}) {
        allocations(alg, 50);
        const int64_t few = allocations(alg, 50), many = allocations(alg, 1000);
        EXPECT_EQ(many, few) << "algorithm " << alg;
    }
    kor_restore_fit(&fit, tg);
}

TEST(PriorRandomDraws, InvertedWishartDrawsAllocateNothingOnceSetUp) {
    prior_test::WishartPosterior post;
    auto allocations = [&](int64_t nsample) {
        KorPosteriorTarget tg = post.target();
        KorPriorOptions opt;
        opt.prior_type = kKorPriorFlat;
        opt.algorithm = kKorImportance;
        opt.nsample = nsample;
        KorPosteriorReport rep;
        KorPosteriorResult res;
        uint32_t seed = 8;
        g_allocations = 0;
        g_counting = true;
        EXPECT_EQ(kor_sample_posterior(tg, opt, &seed, rep, &res), 0);
        g_counting = false;
        EXPECT_EQ(res.samples, nsample);
        return g_allocations.load();
    };
    EXPECT_EQ(allocations(2000), allocations(50));
}

}  // namespace
