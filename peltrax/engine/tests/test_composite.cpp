// The pairwise composite likelihood: the objective against a direct loop over
// the pairs written from the definition, gradient and Hessian against finite
// differences, MAXNDIFF= and MAXDIST=, and a pass without any usable pair.
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "peltrax/engine/tests/engine_fixture.h"

using namespace peng_test;
using namespace ovr::peltrax;

namespace {

struct Case {
    const char* name;
    GType g;
    RType r;
    int q;
    bool profiled;
};

const Case kCases[] = {
    {"VC q=2, phi I", kGVC, kRScaled, 2, false},
    {"UN q=2, AR(1)", kGUN, kRAR1, 2, false},
    {"CS q=2, scale profiled", kGCS, kRScaled, 2, true},
};

struct CompEnv {
    CompEnv(const Case& c, int32_t level, std::vector<double> theta = {})
        : env(model_of(c), false) {
        if (!theta.empty()) env.set_theta(theta);
        env.ctx.request_level = level;
        env.ctx.zero_tolerance = 1e-12;
        env.ctx.r_param_count = c.profiled ? 0 : env.model.r_params();
        env.ctx.composite_options = &options;
        options.max_ndiff = 2147483647;
    }
    static DenseModel model_of(const Case& c) {
        DenseModel m = small_model(c.g, c.r, c.q, 9);
        if (c.profiled) {
            m.profiled = true;
            m.theta.pop_back();
        }
        return m;
    }
    double objective() {
        EXPECT_EQ(composite_pair_pass(&env.ctx), 0);
        return env.optim.objective;
    }
    EngineEnv env;
    CompositeOptions options{2, nullptr, nullptr, 2147483647, 1.7976931348623157e308};
};

// -2 composite log likelihood written out from the definition: Z G Z' and R
// built densely per subject, the rows standardised by their divisors.
// `keep` (subject, row, subject, row) admits a pair; every pair without it.
using PairFilter = std::function<bool(int, int, int, int)>;
double direct(const DenseModel& m, bool profiled, const PairFilter& keep = nullptr, double* pairs = nullptr) {
    struct R {
        int s, r;
        double e, f, d;
    };
    std::vector<R> rows;
    for (size_t s = 0; s < m.subjects.size(); ++s)
        for (int r = 0; r < m.subjects[s].n; ++r) {
            const Subject& sub = m.subjects[s];
            const double d = r % 3 == 1 ? 1.25 : 1.0;
            const double mean = 2.0 + 0.5 * sub.X[r * m.p + 1];
            rows.push_back({int(s), r, (sub.y[r] - mean) / d, (int(s) + r) % 4 == 0 ? 2.0 : 1.0, d});
        }
    double obj = 0, total = 0, N = 0;
    for (size_t a = 0; a < rows.size(); ++a)
        for (size_t b = a + 1; b < rows.size(); ++b) {
            const R& i = rows[a];
            const R& j = rows[b];
            if (keep && !keep(i.s, i.r, j.s, j.r)) continue;
            double v;
            auto cov = [&](const R& x, const R& y) {
                // Covariance of two standardised rows.
                double c = 0;
                if (x.s == y.s) {
                    const Subject& sub = m.subjects[x.s];
                    const std::vector<double> V = m.v(sub);
                    c = V[x.r * sub.n + y.r];
                } else {
                    return 0.0;
                }
                return c / (x.d * y.d);
            };
            auto var = [&](const R& x) { return cov(x, x); };
            if (profiled) {
                // Residual part not modelled: exactly 2 besides the G part.
                auto gcov = [&](const R& x, const R& y) {
                    if (x.s != y.s) return 0.0;
                    const Subject& sub = m.subjects[x.s];
                    std::vector<double> V = m.v(sub);
                    const double rr = x.r == y.r ? 1.0 : 0.0;  // R = I
                    return (V[x.r * sub.n + y.r] - rr) / (x.d * y.d);
                };
                v = gcov(i, i) + gcov(j, j) - 2 * gcov(i, j) + 2.0;
            } else {
                v = var(i) + var(j) - 2 * cov(i, j);
            }
            const double f = i.f * j.f, d = i.e - j.e;
            obj += profiled ? f * std::log(v) : f * (d * d / v + std::log(v));
            total += f * d * d / v;
            N += f;
        }
    obj += 1.8378770664093456 * N;
    if (profiled) obj += N + N * std::log(total / N);
    if (pairs != nullptr) *pairs = N;
    return obj;
}

TEST(CompositePairs, ObjectiveGradientAndHessian) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CompEnv base(c, 3);
        ASSERT_EQ(composite_pair_pass(&base.env.ctx), 0);
        EXPECT_NEAR(base.env.optim.objective, direct(base.env.model, c.profiled),
                    1e-10 * std::fabs(base.env.optim.objective));
        const std::vector<double> t0 = base.env.model.theta;
        const int n = static_cast<int>(t0.size());
        for (int k = 0; k < n; ++k) {
            const double h = 1e-5 * std::max(1.0, std::fabs(t0[k]));
            std::vector<double> up = t0, dn = t0;
            up[k] += h;
            dn[k] -= h;
            CompEnv eu(c, 3, up), ed(c, 3, dn);
            const double fu = eu.objective(), fd = ed.objective();
            const double g = (fu - fd) / (2 * h);
            EXPECT_NEAR(base.env.grad[k], g, 2e-6 * std::max(1.0, std::fabs(g))) << "gradient " << k;
            for (int l = 0; l < n; ++l) {
                const double hl = (eu.env.grad[l] - ed.env.grad[l]) / (2 * h);
                const double an = base.env.hess[k >= l ? k * (k + 1) / 2 + l : l * (l + 1) / 2 + k];
                EXPECT_NEAR(an, hl, 2e-6 * std::max(1.0, std::fabs(hl))) << "hessian " << k << "," << l;
            }
        }
    }
}

TEST(CompositePairs, MaxNdiffAndEmptyPasses) {
    // MAXNDIFF=1 limits the second row of a pair to row 0 of its subject:
    // every row pairs with row 0 of each later subject and no pair lies
    // inside a subject.
    CompEnv env(kCases[0], 1);
    env.options.max_ndiff = 1;
    ASSERT_EQ(composite_pair_pass(&env.env.ctx), 0);
    const std::vector<Subject>& subs = env.env.model.subjects;
    auto freq = [](size_t s, int r) { return (int(s) + r) % 4 == 0 ? 2.0 : 1.0; };
    double expect = 0;
    for (size_t s1 = 0; s1 < subs.size(); ++s1)
        for (int i = 0; i < subs[s1].n; ++i)
            for (size_t s2 = s1 + 1; s2 < subs.size(); ++s2)
                if (subs[s2].n > 0) expect += freq(s1, i) * freq(s2, 0);
    EXPECT_EQ(env.env.ctx.pair_count, expect);
    // One row in all: no pair, a failed evaluation by request level.
    for (int32_t level : {1, 2, 3}) {
        DenseModel m = small_model(kGVC, kRScaled, 2, 9);
        m.subjects.resize(1);
        m.subjects[0].n = 1;
        EngineEnv one(m, false);
        one.ctx.request_level = level;
        one.ctx.zero_tolerance = 1e-12;
        one.ctx.r_param_count = 1;
        EXPECT_EQ(composite_pair_pass(&one.ctx), level == 1 ? 12 : level == 2 ? 13 : 14);
        EXPECT_EQ(one.optim.objective, 1.3407807929942596e154);
        EXPECT_EQ(one.pool.live, 0);
    }
}

// The rows' coordinates of the distance tests, two sets: a point of the
// plane at (subject, row), whose distances are exact, and the row's lag
// position 2 r. Row `g_bad_row` of subject 0 cannot be loaded; the calls are
// counted.
int g_bad_row = -1;
int g_coordinate_calls = 0;
int32_t plane_and_lag(PelFitContext*, int32_t s, int32_t r, double* out, int32_t size) {
    if (out == nullptr) return 5;
    ++g_coordinate_calls;
    if (size < 5 || (s == 0 && r == g_bad_row)) return -1;
    const double set[5] = {2, double(s), double(r), 1, 2.0 * r};
    std::memcpy(out, set, sizeof set);
    return 5;
}

// MAXDIST= (MAXLAG=): a pair is left out when its rows lie farther apart than
// the limit in any coordinate set, and one exactly at the limit is kept. The
// objective, the pair count and the gradient are those of a direct loop over
// the pairs the same test admits.
TEST(CompositePairs, MaxDistanceLeavesOutDistantPairs) {
    const double kLargest = 1.7976931348623157e308;
    const struct {
        double limit;
        const char* what;
    } limits[] = {{5.0, "plane distances up to 5, lags up to 2 rows"},
                  {2.0, "neighbouring rows and subjects, one row apart"},
                  {std::sqrt(2.0), "a diagonal step"},
                  {1.0, "one step in the plane: neighbouring subjects' rows apart by lag 2 and more"},
                  {0.0, "no two rows at one point: no pair at all"},
                  {kLargest, "every pair, the coordinates never asked for"}};
    for (const Case& c : {kCases[0], kCases[1]}) {
        for (const auto& lim : limits) {
            SCOPED_TRACE(std::string(c.name) + ": " + lim.what);
            const PairFilter keep = [&](int s1, int r1, int s2, int r2) {
                if (lim.limit == kLargest) return true;
                const double plane = std::sqrt(double((s1 - s2) * (s1 - s2) + (r1 - r2) * (r1 - r2)));
                return plane <= lim.limit && std::fabs(2.0 * (r1 - r2)) <= lim.limit;
            };
            CompEnv base(c, 2);
            base.env.calls.row_coordinates = plane_and_lag;
            base.options.max_distance = lim.limit;
            g_coordinate_calls = 0;
            const int32_t status = composite_pair_pass(&base.env.ctx);
            EXPECT_EQ(g_coordinate_calls > 0, lim.limit < kLargest);
            double pairs = 0;
            const double want = direct(base.env.model, c.profiled, keep, &pairs);
            EXPECT_EQ(base.env.ctx.pair_count, pairs);
            if (pairs == 0) {
                // No pair within the limit: a failed gradient request.
                EXPECT_EQ(status, kEngineGradientFailed);
                EXPECT_EQ(base.env.optim.objective, 1.3407807929942596e154);
                continue;
            }
            ASSERT_EQ(status, 0);
            EXPECT_NEAR(base.env.optim.objective, want, 1e-10 * std::fabs(want));
            const std::vector<double> t0 = base.env.model.theta;
            for (size_t k = 0; k < t0.size(); ++k) {
                const double h = 1e-5 * std::max(1.0, std::fabs(t0[k]));
                std::vector<double> up = t0, dn = t0;
                up[k] += h;
                dn[k] -= h;
                CompEnv eu(c, 1, up), ed(c, 1, dn);
                const double g = (direct(eu.env.model, c.profiled, keep) - direct(ed.env.model, c.profiled, keep)) / (2 * h);
                EXPECT_NEAR(base.env.grad[k], g, 2e-6 * std::max(1.0, std::fabs(g))) << "gradient " << k;
            }
        }
    }
    // A row whose coordinates cannot be had stops the pass as a row that
    // cannot be loaded, the work arrays given back.
    CompEnv env(kCases[0], 1);
    env.env.calls.row_coordinates = plane_and_lag;
    env.options.max_distance = 3.0;
    g_bad_row = 1;
    EXPECT_EQ(composite_pair_pass(&env.env.ctx), kEngineLoadFailed);
    g_bad_row = -1;
    EXPECT_EQ(env.env.ctx.single_obs_mode, 0);
    EXPECT_EQ(env.env.pool.live, 0);
}

// A G that is not positive semi-definite gives pairs a negative variance:
// the evaluation fails by request level (the optimiser backs off) instead of
// leaving those pairs out, which would lower the objective by dropping them.
TEST(CompositePairs, ANegativePairVarianceFailsTheEvaluation) {
    const Case profiled_un{"UN q=2, scale profiled", kGUN, kRScaled, 2, true};
    for (int32_t level : {1, 2, 3}) {
        SCOPED_TRACE(level);
        CompEnv env(profiled_un, level, {-10.0, 0.0, -10.0});
        EXPECT_EQ(composite_pair_pass(&env.env.ctx), level == 1 ? 12 : level == 2 ? 13 : 14);
        EXPECT_EQ(env.env.optim.objective, 1.3407807929942596e154);
        EXPECT_EQ(env.env.ctx.single_obs_mode, 0);
        EXPECT_EQ(env.env.pool.live, 0);
    }
    // The same structure positive definite evaluates.
    CompEnv fine(profiled_un, 1, {1.0, 0.2, 0.5});
    EXPECT_EQ(composite_pair_pass(&fine.env.ctx), 0);
    EXPECT_NEAR(fine.env.optim.objective, direct(fine.env.model, true), 1e-10 * std::fabs(fine.env.optim.objective));
}

// Utility files in memory for the file mode of the composite information.
struct MemFile {
    std::vector<char> bytes;
    int64_t at = 0;
    bool deleted = false;
};
std::map<std::string, MemFile>& mem_files() {
    static std::map<std::string, MemFile> files;
    return files;
}
int32_t mf_create(const char* name, HostUtilFile** f) {
    MemFile& m = mem_files()[std::string(name, 8)];
    m = MemFile{};
    *f = reinterpret_cast<HostUtilFile*>(&m);
    return 0;
}
void mf_delete(HostUtilFile* f) { reinterpret_cast<MemFile*>(f)->deleted = true; }
int32_t mf_seek(HostUtilFile* f, double at) {
    reinterpret_cast<MemFile*>(f)->at = static_cast<int64_t>(at);
    return 0;
}
int32_t mf_read(HostUtilFile* f, void* b, int64_t n) {
    auto* k = reinterpret_cast<MemFile*>(f);
    if (k->at + n > static_cast<int64_t>(k->bytes.size())) return 1;
    std::memcpy(b, k->bytes.data() + k->at, static_cast<size_t>(n));
    k->at += n;
    return 0;
}
int32_t mf_write(HostUtilFile* f, const void* b, int64_t n) {
    auto* k = reinterpret_cast<MemFile*>(f);
    if (k->at + n > static_cast<int64_t>(k->bytes.size())) k->bytes.resize(static_cast<size_t>(k->at + n));
    std::memcpy(k->bytes.data() + k->at, b, static_cast<size_t>(n));
    k->at += n;
    return 0;
}

// The composite information of COVTYPE=FULL written out from the dense
// model: every pair of pairs a <= b with the covariance c of their
// differences, f_a f_b (c / (v_a v_b))^2 (dv_a dv_b' + dv_b dv_a') (once when
// a = b), standardised rows' covariances from V, dv from dV.
std::vector<double> dense_information(const DenseModel& m) {
    struct Row {
        int s, r;
        double f, d;
    };
    std::vector<Row> rows;
    for (size_t s = 0; s < m.subjects.size(); ++s)
        for (int r = 0; r < m.subjects[s].n; ++r)
            rows.push_back({int(s), r, (int(s) + r) % 4 == 0 ? 2.0 : 1.0, r % 3 == 1 ? 1.25 : 1.0});
    const int n = m.params();
    // With the scale profiled the residual part is not modelled: each
    // standardised row has unit residual variance (R = I taken out of V).
    auto cov = [&](const Row& x, const Row& y, int k) {
        if (x.s != y.s) return 0.0;
        const Subject& sub = m.subjects[x.s];
        const std::vector<double> V = k < 0 ? m.v(sub) : m.dv(sub, k);
        const double same = x.r == y.r ? 1.0 : 0.0;
        if (m.profiled && k < 0) return (V[x.r * sub.n + y.r] - same) / (x.d * y.d) + same;
        return V[x.r * sub.n + y.r] / (x.d * y.d);
    };
    struct Pair {
        size_t i, j;
        double f, v;
        std::vector<double> dv;
    };
    std::vector<Pair> pairs;
    for (size_t a = 0; a < rows.size(); ++a)
        for (size_t b = a + 1; b < rows.size(); ++b) {
            const Row &x = rows[a], &y = rows[b];
            Pair p{a, b, x.f * y.f, cov(x, x, -1) + cov(y, y, -1) - 2 * cov(x, y, -1), {}};
            for (int k = 0; k < n; ++k) p.dv.push_back(cov(x, x, k) + cov(y, y, k) - 2 * cov(x, y, k));
            pairs.push_back(p);
        }
    std::vector<double> J(size_t(n) * (n + 1) / 2, 0.0);
    for (size_t a = 0; a < pairs.size(); ++a)
        for (size_t b = a; b < pairs.size(); ++b) {
            const Pair &pa = pairs[a], &pb = pairs[b];
            auto C = [&](size_t x, size_t y) { return cov(rows[x], rows[y], -1); };
            const double c = C(pa.i, pb.i) - C(pa.i, pb.j) - C(pa.j, pb.i) + C(pa.j, pb.j);
            const double w = pa.f * pb.f * (c / (pa.v * pb.v)) * (c / (pa.v * pb.v));
            for (int k = 0; k < n; ++k)
                for (int l = k; l < n; ++l)
                    J[size_t(l) * (l + 1) / 2 + k] +=
                        a == b ? w * pa.dv[k] * pa.dv[l] : w * (pa.dv[k] * pb.dv[l] + pb.dv[k] * pa.dv[l]);
        }
    return J;
}

// EMPIRICAL with a Hessian request forms the composite information: in
// memory (COVTYPE=IND) the pairs' own terms, through "UTCLD" and "UTCLP"
// (COVTYPE=FULL) every pair of pairs with the covariance of their
// differences. The files are deleted after the pass, and the objective,
// gradient and Hessian do not depend on the mode.
TEST(CompositePairs, CompositeInformationInMemoryAndThroughFiles) {
    for (const Case& c : {kCases[0], kCases[2]}) {
        SCOPED_TRACE(c.name);
        CompEnv ind(c, 3), full(c, 3);
        for (CompEnv* e : {&ind, &full}) {
            e->env.ctx.empirical_covariance = 1;
            e->env.calls.file_create = mf_create;
            e->env.calls.file_delete = mf_delete;
            e->env.calls.file_seek = mf_seek;
            e->env.calls.file_read = mf_read;
            e->env.calls.file_write = mf_write;
        }
        full.options.covtype = 1;
        ASSERT_EQ(composite_pair_pass(&ind.env.ctx), 0);
        ASSERT_EQ(composite_pair_pass(&full.env.ctx), 0);
        EXPECT_EQ(full.env.optim.objective, ind.env.optim.objective);
        EXPECT_EQ(full.env.hess, ind.env.hess);
        EXPECT_TRUE(mem_files()["UTCLD   "].deleted && mem_files()["UTCLP   "].deleted);
        EXPECT_EQ(full.options.pair_file, nullptr);
        EXPECT_EQ(full.env.pool.live, 0);
        const int n = full.env.model.params();
        const std::vector<double> want = dense_information(full.env.model);
        for (int h = 0; h < n * (n + 1) / 2; ++h)
            EXPECT_NEAR(full.env.terms.hess_reml_store[h], want[size_t(h)], 1e-10 * std::max(1.0, std::fabs(want[size_t(h)])))
                << "element " << h;
        // The in-memory form keeps each pair's own term alone.
        double own = 0;
        for (int h = 0; h < n * (n + 1) / 2; ++h) own += std::fabs(ind.env.terms.hess_reml_store[h]);
        EXPECT_GT(own, 0.0);
    }
}

// With one pair in all (two rows of two subjects) the two forms agree up
// to the pair's frequency: f dv dv' / v^2 in memory, f^2 dv dv' / v^2 from
// the files.
TEST(CompositePairs, OnePairGivesTheSameInformationInBothModes) {
    DenseModel m = small_model(kGVC, kRScaled, 2, 9);
    std::vector<Subject> two;
    for (const Subject& sub : m.subjects)
        if (sub.n > 0 && two.size() < 2) two.push_back(sub);
    ASSERT_EQ(two.size(), 2u);
    m.subjects = two;
    m.subjects[0].n = 1;
    m.subjects[1].n = 1;
    EngineEnv ind(m, false), full(m, false);
    CompositeOptions o_ind{2, nullptr, nullptr, 2147483647, 1.7976931348623157e308};
    CompositeOptions o_full{1, nullptr, nullptr, 2147483647, 1.7976931348623157e308};
    for (auto [e, o] : {std::pair{&ind, &o_ind}, std::pair{&full, &o_full}}) {
        e->ctx.request_level = 3;
        e->ctx.zero_tolerance = 1e-12;
        e->ctx.r_param_count = m.r_params();
        e->ctx.empirical_covariance = 1;
        e->ctx.composite_options = o;
        e->calls.file_create = mf_create;
        e->calls.file_delete = mf_delete;
        e->calls.file_seek = mf_seek;
        e->calls.file_read = mf_read;
        e->calls.file_write = mf_write;
        ASSERT_EQ(composite_pair_pass(&e->ctx), 0);
    }
    const double f = ind.ctx.pair_count;
    ASSERT_GT(f, 0.0);
    const int n = m.params();
    for (int h = 0; h < n * (n + 1) / 2; ++h)
        EXPECT_NEAR(full.terms.hess_reml_store[h], f * ind.terms.hess_reml_store[h],
                    1e-12 * std::max(1.0, std::fabs(full.terms.hess_reml_store[h])));
}

}  // namespace
