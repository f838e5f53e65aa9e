// Derivative blocks of G and R against central differences of build_g and of
// the R build, and the multinomial variance blocks against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "common/host/abi/host_status.h"
#include "peltrax/covariance/cov_derivatives.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/covariance/multinomial_variance.h"
#include "peltrax/covariance/r_file.h"
#include "peltrax/covariance/tests/cov_fixture.h"

namespace {

using namespace ovr::peltrax;
using pcov_test::make_record;
using pcov_test::Model;

// The primary store after build_g at the model's current parameters.
std::vector<double> g_at(Model& m) {
    cov_workspace_invalidate(m.ctx().ws);
    build_g(&m.ctx(), kStorePrimary);
    return m.stores[0];
}

std::vector<double> r_at(Model& m) {
    cov_workspace_invalidate(m.ctx().ws);
    build_r_subsubject(&m.ctx(), 0, 0);
    const int64_t n = m.ctx().subject_obs_count;
    return std::vector<double>(m.ctx().ws->subject_matrix,
                               m.ctx().ws->subject_matrix + n * (n + 1) / 2);
}

// Central differences of f (a packed matrix) in parameter p.
std::vector<double> fd(Model& m, int p, const std::function<std::vector<double>(Model&)>& f) {
    const double h = 1e-5 * std::max(1.0, std::fabs(m.params[p]));
    const double keep = m.params[p];
    m.params[p] = keep + h;
    std::vector<double> up = f(m);
    m.params[p] = keep - h;
    const std::vector<double> down = f(m);
    m.params[p] = keep;
    for (size_t k = 0; k < up.size(); ++k) up[k] = (up[k] - down[k]) / (2 * h);
    return up;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol,
                  const char* what, int p) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], tol * std::max(1.0, std::fabs(want[k])))
            << what << " parameter " << p << " entry " << k;
}

std::vector<CovParmDescriptor> descriptors(RandomEffectRecord* rec, int32_t groups, int32_t per,
                                           int32_t first) {
    std::vector<CovParmDescriptor> d;
    for (int32_t g = 0; g < groups; ++g)
        for (int32_t b = 0; b < per; ++b) {
            CovParmDescriptor x{};
            x.slice_index = b;
            x.group = g;
            x.position = first + g * per + b;
            x.param_class = rec->type;
            x.record = rec;
            d.push_back(x);
        }
    return d;
}

// G statements of several structures, with groups, replicates and SP
// coordinates per replicate (the model has a SUBJECT= effect).
TEST(GDerivativeBlocks, AgreeWithFiniteDifferencesOfBuildG) {
    struct GCase {
        const char* name;
        RandomEffectRecord rec;
        std::vector<double> params;
        std::vector<double> coords;
        bool subject;
    };
    auto g = [](int32_t type, int32_t ns, int32_t band, bool var, int32_t groups, int32_t reps,
                int32_t params) {
        RandomEffectRecord r = make_record(type, ns, band, var);
        r.struct_order = ns;
        r.group_count = groups;
        r.replicates_none = reps;
        r.replicates_subject = reps;
        r.store_order = ns * reps * groups;
        r.param_count = params * groups;
        return r;
    };
    std::vector<GCase> cases = {
        {"AR(1), 2 groups", g(kCovAR1, 3, 1, true, 2, 1, 2), {2.0, 0.5, 3.0, -0.4}, {}, false},
        {"UN(2) twice", g(kCovUN, 2, 2, false, 1, 2, 3), {2.0, 0.6, 1.5}, {}, false},
        {"CSH", g(kCovCSH, 3, 0, false, 1, 1, 4), {1.0, 2.0, 3.0, 0.4}, {}, false},
        {"SP(GAU), 2 replicates",
         g(kCovSP, 3, kSpGAU, true, 1, 2, 2),
         {2.0, 1.6},
         {0, 0, 1, 0.5, 2, 1, 0.2, 0.1, 1.5, 0.4, 0.8, 2},
         true},
        // Without a SUBJECT= effect every replicate reads the first rows.
        {"SP(GAU), 2 replicates, no SUBJECT=",
         g(kCovSP, 3, kSpGAU, true, 1, 2, 2),
         {2.0, 1.6},
         {0, 0, 1, 0.5, 2, 1, 0.2, 0.1, 1.5, 0.4, 0.8, 2},
         false},
    };
    cases[3].rec.coord_count = 2;
    cases[4].rec.coord_count = 2;
    for (GCase& c : cases) {
        Model m;
        m.has_subject = c.subject;
        m.add_g(c.rec);
        m.params = c.params;
        m.z = {std::vector<double>(c.rec.store_order)};
        m.bind(1);
        RandomEffectRecord* rec = &m.records[0];
        if (!c.coords.empty()) rec->coords = c.coords.data();
        const int32_t ng = rec->group_count;
        const auto ds = descriptors(rec, ng, rec->param_count / ng, 0);
        for (const CovParmDescriptor& d : ds) {
            const std::vector<double> want = fd(m, d.position, g_at);
            g_derivative_for_param(&m.ctx(), &d);
            EXPECT_EQ(m.ctx().ws->g_state[kStoreSecondary - 1], kStateDerivative);
            expect_close(m.stores[1], want, 1e-7, c.name, d.position);
            for (const CovParmDescriptor& e : ds) {
                if (e.position < d.position || e.group != d.group) continue;
                const std::vector<double> want2 = fd(m, e.position, [&](Model& mm) {
                    g_derivative_for_param(&mm.ctx(), &d);
                    return mm.stores[1];
                });
                const int32_t any = g_second_derivative_for_pair(&m.ctx(), &d, &e);
                if (rec->has_variance && d.slice_index == 0 && e.slice_index == 0) {
                    EXPECT_EQ(any, 0);
                    continue;
                }
                expect_close(m.stores[1], want2, 1e-6, c.name, e.position);
                bool nonzero = false;
                for (double x : m.stores[1]) nonzero = nonzero || x != 0.0;
                EXPECT_EQ(any, nonzero ? 1 : 0) << c.name;
            }
        }
    }
}

TEST(GDerivativeBlocks, VcRowsZeroBlocksAndEarlyReturns) {
    Model m;
    pcov_test::add_vc_two_effects(m);
    std::vector<uint8_t> zero(2, 9);
    m.bind(1);
    m.ctx().zero_derivative = zero.data();
    auto ds = descriptors(&m.records[0], 1, 2, 0);
    g_derivative_for_param(&m.ctx(), &ds[1]);
    EXPECT_EQ(m.stores[1], (std::vector<double>{0, 0, 1, 1, 1}));
    EXPECT_EQ(zero[1], 0);
    // A structure without a derivative formula: a zero block, flagged.
    m.records[0].type = 19;
    g_derivative_for_param(&m.ctx(), &ds[0]);
    EXPECT_EQ(m.stores[1], (std::vector<double>(5, 0.0)));
    EXPECT_EQ(zero[0], 1);
    // AR(1) with a variance: the variance twice writes nothing.
    Model a;
    RandomEffectRecord ar = make_record(kCovAR1, 2, 1, true);
    ar.store_order = ar.struct_order = 2;
    ar.group_count = 1;
    ar.param_count = 2;
    ar.replicates_none = 1;
    a.add_g(ar);
    a.params = {2.0, 0.5};
    a.z = {std::vector<double>(2)};
    a.bind(1);
    a.stores[1] = {7, 7, 7};
    auto da = descriptors(&a.records[0], 1, 2, 0);
    EXPECT_EQ(g_second_derivative_for_pair(&a.ctx(), &da[0], &da[0]), 0);
    EXPECT_EQ(a.stores[1], (std::vector<double>{7, 7, 7}));
    EXPECT_EQ(a.ctx().ws->g_state[kStoreSecondary - 1], kStateNone);
}

TEST(RDerivativeBlocks, AgreeWithFiniteDifferencesOfTheRBuild) {
    // ARH(1) over 4 rows with scales, and AR(1) in two GROUP= levels.
    for (int variant = 0; variant < 2; ++variant) {
        Model m;
        static const int32_t groups[] = {0, 0, 1, 1};
        static const int32_t positions[] = {0, 1, 0, 1};
        RandomEffectRecord r;
        if (variant == 0) {
            r = make_record(kCovARH1, 4, 1);
            r.group_count = 1;
            r.param_count = 5;
            m.params = {1.0, 2.0, 1.5, 3.0, 0.55};
        } else {
            r = make_record(kCovAR1, 2, 1, true);
            r.group_count = 2;
            r.param_count = 4;
            r.row_group = groups;
            r.row_position = positions;
            m.params = {2.0, 0.5, 3.0, -0.35};
        }
        m.add_r(r);
        m.scales = {1.0, 1.3, 0.8, 1.1};
        std::vector<uint8_t> zero(m.params.size(), 9);
        m.bind(4);
        m.ctx().zero_derivative = zero.data();
        const int32_t ng = m.records[0].group_count;
        const auto ds = descriptors(&m.records[0], ng, m.records[0].param_count / ng, 0);
        std::vector<double> out(10), out2(10);
        for (const CovParmDescriptor& d : ds) {
            const std::vector<double> want = fd(m, d.position, r_at);
            const int32_t zero_block = r_derivative_block(&m.ctx(), &d, out.data());
            expect_close(out, want, 1e-7, "R", d.position);
            EXPECT_EQ(zero_block, 0);
            EXPECT_EQ(zero[d.position], 0);
            for (const CovParmDescriptor& e : ds) {
                if (e.position < d.position || e.group != d.group) continue;
                if (m.records[0].has_variance && d.slice_index == 0 && e.slice_index == 0) continue;
                const std::vector<double> want2 = fd(m, e.position, [&](Model& mm) {
                    std::vector<double> o(10);
                    r_derivative_block(&mm.ctx(), &d, o.data());
                    return o;
                });
                r_second_derivative_block(&m.ctx(), &d, &e, out2.data());
                expect_close(out2, want2, 1e-6, "R second", e.position);
            }
        }
    }
}

TEST(RDerivativeBlocks, StructuresOverLevelsReadWithTheRows) {
    // Six rows of two crossed effects nested in the subject (three rows of
    // each plot, two of each row): CS over the plots and AR(1) over the rows,
    // both without a variance of their own. R adds them on one unit diagonal:
    // R_ij = s_i s_j (d_ij + theta [same plot] + rho^|lag| [same row, i != j]).
    static const int32_t plots[] = {0, 0, 0, 1, 1, 1}, plot_at[] = {0, 1, 2, 0, 1, 2};
    static const int32_t rows[] = {0, 1, 2, 0, 1, 2}, row_at[] = {0, 0, 0, 1, 1, 1};
    Model m;
    RandomEffectRecord cs = make_record(kCovCS, 3);
    cs.group_count = 1;
    cs.param_count = 1;
    cs.row_block = plots;
    cs.row_position = plot_at;
    m.add_r(cs);
    RandomEffectRecord ar = make_record(kCovAR1, 2, 1);
    ar.group_count = 1;
    ar.param_count = 1;
    ar.first_param = 1;
    ar.row_block = rows;
    ar.row_position = row_at;
    m.add_r(ar);
    const double theta = 0.4, rho = 0.3;
    m.params = {theta, rho};
    m.scales = {1.0, 1.3, 0.8, 1.1, 0.9, 1.2};
    std::vector<uint8_t> zero(m.params.size(), 9);
    m.bind(6);
    m.ctx().zero_derivative = zero.data();
    const std::vector<double> R = r_at(m);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j <= i; ++j) {
            double c = (i == j ? 1.0 : 0.0) + (plots[i] == plots[j] ? theta : 0.0);
            if (rows[i] == rows[j] && i != j) c += std::pow(rho, std::abs(row_at[i] - row_at[j]));
            EXPECT_NEAR(R[size_t(i * (i + 1) / 2 + j)], m.scales[i] * m.scales[j] * c, 1e-15) << i << "," << j;
        }
    // Each parameter's derivative block is that of the R build.
    std::vector<double> out(21);
    for (int k = 0; k < 2; ++k) {
        const auto ds = descriptors(&m.records[size_t(k)], 1, 1, k);
        const int32_t zero_block = r_derivative_block(&m.ctx(), &ds[0], out.data());
        expect_close(out, fd(m, k, r_at), 1e-7, "R", k);
        EXPECT_EQ(zero_block, 0);
    }
}

TEST(RDerivativeBlocks, ResidualScaleAndOtherLevels) {
    Model m;
    RandomEffectRecord r = make_record(kCovAR1, 2, 1, true);
    r.group_count = 2;
    r.param_count = 4;
    static const int32_t groups[] = {0, 0};
    static const int32_t positions[] = {0, 1};
    r.row_group = groups;
    r.row_position = positions;
    m.add_r(r);
    m.params = {2.0, 0.5, 3.0, 0.4};
    m.scales = {1.0, 2.0};
    // One flag per parameter position, the second scale's (6) included.
    std::vector<uint8_t> zero(7, 9);
    m.bind(2);
    m.ctx().zero_derivative = zero.data();
    // A level-2 parameter on a subject whose rows are all level 1.
    auto ds = descriptors(&m.records[0], 2, 2, 0);
    std::vector<double> out(3);
    EXPECT_EQ(r_derivative_block(&m.ctx(), &ds[3], out.data()), 1);
    EXPECT_EQ(zero[3], 1);
    EXPECT_EQ(out, (std::vector<double>{0, 0, 0}));
    // The Residual parameter: the squared pseudo-scales.
    CovParmDescriptor res{};
    res.param_class = kParmResidual;
    res.position = 4;
    EXPECT_EQ(r_derivative_block(&m.ctx(), &res, out.data()), 0);
    EXPECT_EQ(out, (std::vector<double>{1, 0, 4}));
    // The Scale without R-side structures: 2 v^2 g.
    m.ctx().r_side = 0;
    const double g[] = {0.5, 0.25};
    m.ctx().row_phi_term = g;
    CovParmDescriptor scale{};
    scale.param_class = kParmScale;
    scale.position = 5;
    r_derivative_block(&m.ctx(), &scale, out.data());
    EXPECT_EQ(out, (std::vector<double>{1, 0, 2}));
    // Two scales, one per distribution of the rows: each differentiates its
    // own rows only.
    const int32_t own[] = {0, 1};
    m.ctx().row_scale_index = own;
    CovParmDescriptor second = scale;
    second.slice_index = 1;
    second.position = 6;
    r_derivative_block(&m.ctx(), &scale, out.data());
    EXPECT_EQ(out, (std::vector<double>{1, 0, 0}));
    r_derivative_block(&m.ctx(), &second, out.data());
    EXPECT_EQ(out, (std::vector<double>{0, 0, 2}));
    // With R-side structures the two scales' blocks add up to the block of
    // one scale over every row.
    m.ctx().r_side = 1;
    std::vector<double> first_block(3), second_block(3), whole(3);
    r_derivative_block(&m.ctx(), &scale, first_block.data());
    r_derivative_block(&m.ctx(), &second, second_block.data());
    m.ctx().row_scale_index = nullptr;
    r_derivative_block(&m.ctx(), &scale, whole.data());
    EXPECT_NE(first_block, whole);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(first_block[k] + second_block[k], whole[k], 1e-15) << k;
    m.ctx().r_side = 0;
    // Starting values: second-derivative blocks of AR(1) are zero.
    m.ctx().r_side = 1;
    m.ctx().starting = 1;
    EXPECT_EQ(r_second_derivative_block(&m.ctx(), &ds[1], &ds[1], out.data()), 0);
    EXPECT_EQ(out, (std::vector<double>{0, 0, 0}));
}

// Rows whose variances move with added scales: u_i = b_i + s_i / (1 + phi_a)
// for the rows of scale a, the inverse form, so that u is curved in phi.
struct AddedScales {
    std::vector<double> phi, g, h;
    std::vector<int32_t> own;
    void set(Model& m) {
        static const double base[] = {1.0, 0.7, 1.4, 0.9}, slope[] = {2.0, 3.0, 1.5, 2.5};
        g.assign(4, 0.0);
        h.assign(4, 0.0);
        for (int i = 0; i < 4; ++i) {
            const double c = 1.0 / (1.0 + phi[size_t(own[size_t(i)])]);
            const double u = base[i] + slope[i] * c;
            m.scales[size_t(i)] = std::sqrt(u);
            g[size_t(i)] = -slope[i] * c * c / (2.0 * u);
            h[size_t(i)] = 2.0 * slope[i] * c * c * c;
        }
        m.ctx().row_phi_term = g.data();
        m.ctx().row_scale_curvature = h.data();
        m.ctx().row_scale_index = own.data();
    }
};

TEST(RDerivativeBlocks, ScaleWithStructuresAgreesWithDifferences) {
    // AR(1) with its variance over 4 rows, and two scales added to the
    // rows' variances (rows 0-1 the first, 2-3 the second).
    Model m;
    m.add_r(make_record(kCovAR1, 4, 1, true));
    m.records[0].group_count = 1;
    m.records[0].param_count = 2;
    m.params = {2.0, 0.5};
    m.scales.assign(4, 1.0);
    std::vector<uint8_t> zero(4, 9);
    m.bind(4);
    m.ctx().zero_derivative = zero.data();
    AddedScales sc{{0.8, 1.7}, {}, {}, {0, 0, 1, 1}};
    sc.set(m);
    const auto ds = descriptors(&m.records[0], 1, 2, 0);
    CovParmDescriptor scale[2]{};
    for (int a = 0; a < 2; ++a) {
        scale[a].param_class = kParmScale;
        scale[a].slice_index = a;
        scale[a].position = 2 + a;
        scale[a].r_side = 1;
    }
    auto block = [&](const CovParmDescriptor& d) {
        std::vector<double> o(10);
        r_derivative_block(&m.ctx(), &d, o.data());
        return o;
    };
    // Central differences in scale a of f.
    auto fd_scale = [&](int a, const std::function<std::vector<double>()>& f) {
        const double step = 1e-5, keep = sc.phi[size_t(a)];
        sc.phi[size_t(a)] = keep + step;
        sc.set(m);
        std::vector<double> up = f();
        sc.phi[size_t(a)] = keep - step;
        sc.set(m);
        const std::vector<double> down = f();
        sc.phi[size_t(a)] = keep;
        sc.set(m);
        for (size_t k = 0; k < up.size(); ++k) up[k] = (up[k] - down[k]) / (2 * step);
        return up;
    };
    std::vector<double> out(10);
    for (int a = 0; a < 2; ++a) {
        expect_close(block(scale[a]), fd_scale(a, [&] { return r_at(m); }), 1e-7, "dR/dphi", a);
        // Scale with Scale, the same and the other.
        for (int b = 0; b < 2; ++b) {
            EXPECT_EQ(r_second_derivative_block(&m.ctx(), &scale[a], &scale[b], out.data()), 1);
            expect_close(out, fd_scale(b, [&] { return block(scale[a]); }), 1e-6, "scale pair", 10 * a + b);
        }
        // Scale with each structure parameter, in either order; the
        // structure parameter's zero mark is left as its own pass set it.
        for (const CovParmDescriptor& d : ds) {
            zero[size_t(d.position)] = 0;
            const std::vector<double> want = fd(m, d.position, [&](Model&) { return block(scale[a]); });
            expect_close(want, fd_scale(a, [&] { return block(d); }), 1e-6, "mixed differences", d.position);
            EXPECT_EQ(r_second_derivative_block(&m.ctx(), &scale[a], &d, out.data()), 1);
            expect_close(out, want, 1e-6, "scale and structure", d.position);
            EXPECT_EQ(r_second_derivative_block(&m.ctx(), &d, &scale[a], out.data()), 1);
            expect_close(out, want, 1e-6, "structure and scale", d.position);
            zero[size_t(d.position)] = 7;
            r_second_derivative_block(&m.ctx(), &scale[a], &d, out.data());
            EXPECT_EQ(zero[size_t(d.position)], 7);
        }
    }
    // Nothing of R moves with a Scale and the Residual; without R-side
    // structures a Scale meets no structure parameter of R.
    CovParmDescriptor res{};
    res.param_class = kParmResidual;
    res.position = 3;
    EXPECT_EQ(r_second_derivative_block(&m.ctx(), &scale[0], &res, out.data()), 0);
    m.ctx().r_side = 0;
    EXPECT_EQ(r_second_derivative_block(&m.ctx(), &scale[0], &ds[1], out.data()), 0);
    EXPECT_EQ(out, std::vector<double>(10, 0.0));
    // There the same scale twice is the rows' curvature on the diagonal.
    EXPECT_EQ(r_second_derivative_block(&m.ctx(), &scale[1], &scale[1], out.data()), 1);
    EXPECT_EQ(out, (std::vector<double>{0, 0, 0, 0, 0, sc.h[2], 0, 0, 0, sc.h[3]}));
}

TEST(Multinomial, BlocksAndInverses) {
    double work[8];
    double v[3], inv[3];
    const double pi[] = {0.2, 0.3};
    multinomial_var_weighted(v, pi, nullptr, 2);
    EXPECT_NEAR(v[0], 0.16, 1e-15);
    EXPECT_NEAR(v[1], -0.06, 1e-15);
    EXPECT_NEAR(v[2], 0.21, 1e-15);
    multinomial_var_inverse(inv, pi, nullptr, kCovTolDefault, 2, work);
    EXPECT_NEAR(inv[0], 7.0, 1e-13);
    EXPECT_NEAR(inv[1], 2.0, 1e-13);
    EXPECT_NEAR(inv[2], 1 / 0.3 + 2, 1e-13);
    // The factor path (weights) agrees with the closed form at unit weights.
    const double ones[] = {1.0, 1.0};
    double inv_w[3];
    multinomial_var_inverse(inv_w, pi, ones, kCovTolDefault, 2, work);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(inv_w[k], inv[k], 1e-12);
    // A sum of 1: the closed form is refused and the last pivot is singular.
    const double half[] = {0.5, 0.5};
    multinomial_var_inverse(inv, half, nullptr, kCovTolDefault, 2, work);
    EXPECT_NEAR(inv[0], 4.0, 1e-12);
    EXPECT_EQ(inv[1], 0.0);
    EXPECT_EQ(inv[2], 0.0);
    // u = 1 cumulative: 0.25 * 0.75 and its inverse root.
    const double gam[] = {0.25};
    double f[1];
    EXPECT_EQ(multinomial_cumulative_inverse_factor(f, gam, nullptr, kCovTolDefault, 1, work), 1);
    EXPECT_DOUBLE_EQ(f[0], 1 / std::sqrt(0.1875));
    // The cumulative inverse factor K of order 2: K'K C = I.
    const double gam2[] = {0.2, 0.5};
    double k2[3];
    multinomial_cumulative_inverse_factor(k2, gam2, nullptr, kCovTolDefault, 2, work);
    const double C[2][2] = {{0.8 * 0.2, 0.5 * 0.2}, {0.5 * 0.2, 0.5 * 0.5}};
    const double K[2][2] = {{k2[0], 0}, {k2[1], k2[2]}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            double s = 0;
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b) s += K[a][i] * K[a][b] * C[b][j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-13);
        }
    // The cumulative block with and without per-category factors, worked
    // by hand: (1 - gamma_k) gamma_l w_k w_l below the diagonal.
    const double gam3[] = {0.25, 0.6}, w3[] = {2.0, 0.5};
    const struct {
        const double* w;
        double c[3];
    } blocks[] = {{nullptr, {0.1875, 0.1, 0.24}}, {w3, {0.75, 0.1, 0.06}}};
    for (const auto& b : blocks) {
        double c[3];
        multinomial_cumulative_cov(c, gam3, b.w, 2);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[k], b.c[k], 1e-15) << k;
    }
}

TEST(Multinomial, RBlocksOfASubject) {
    // Two observations of 3 categories under a cumulative link, unit scales.
    Model m;
    m.scales = {1, 1, 1, 1};
    const double probs[] = {0.2, 0.3, 0.4, 0.1};
    m.bind(4);
    PelCovContext& c = m.ctx();
    c.categories = 3;
    c.row_mean = probs;
    c.cumulative = 1;
    build_r_subsubject(&c, 0, 0);
    const double* R = c.ws->subject_matrix;
    EXPECT_NEAR(R[0], 0.16, 1e-15);
    EXPECT_NEAR(R[1], 0.14, 1e-15);
    EXPECT_NEAR(R[2], 0.21, 1e-15);
    EXPECT_EQ(R[3], 0.0);  // no covariance between observations
    EXPECT_NEAR(R[9], 0.9 * 0.1, 1e-15);
    // Generalised logits, method 1: the inverse of diag(pi) - pi pi'.
    cov_workspace_invalidate(c.ws);
    c.cumulative = 0;
    c.method = 1;
    build_r_subsubject(&c, 0, 0);
    EXPECT_NEAR(c.ws->subject_matrix[0], 1 / 0.2 + 2, 1e-12);
    // Method 1 with weights 1: A B A = A.
    cov_workspace_invalidate(c.ws);
    c.weighted = 1;
    build_r_subsubject(&c, 0, 0);
    EXPECT_NEAR(c.ws->subject_matrix[0], 1 / 0.2 + 2, 1e-11);
    EXPECT_NEAR(c.ws->subject_matrix[1], 2.0, 1e-11);
    EXPECT_EQ(m.env.pool.live, 10);
}

TEST(Multinomial, CumulativeInverseFactorOfASubject) {
    // Three observations of 3 cumulative categories with pseudo-scales: the
    // inverse factor T of R, formed observation by observation, is the one
    // the whole R's Cholesky factor gives, with the same log|R|, and whitens
    // R (T R T' = I).
    Model m;
    m.scales = {1.2, 0.8, 1.0, 1.5, 0.9, 1.1};
    const double probs[] = {0.2, 0.5, 0.35, 0.6, 0.1, 0.75};
    m.bind(6);
    PelCovContext& c = m.ctx();
    c.categories = 3;
    c.row_mean = probs;
    c.cumulative = 1;
    build_r_subsubject(&c, 0, 0);
    const std::vector<double> R(c.ws->subject_matrix, c.ws->subject_matrix + 21);
    std::vector<double> whole = R;
    int32_t flags = 0;
    double log_det = 0.0;
    cov_factor_logdet(&c, whole.data(), 6, false, &flags, &log_det);
    cov_invert_factor(&c, whole.data(), 6, false, flags);
    cov_workspace_invalidate(c.ws);
    EXPECT_EQ(inverse_factor_r_block(&c, 0, 0), kStateRInverseFactor);
    const double* T = c.ws->subject_matrix;
    for (int k = 0; k < 21; ++k) EXPECT_NEAR(T[k], whole[size_t(k)], 1e-13) << k;
    EXPECT_NEAR(c.ws->r_log_det, log_det, 1e-13);
    EXPECT_TRUE(c.ws->r_flags & kFlagPositiveDefinite);
    const std::vector<double> t = pcov_test::unpack(T, 6), r = pcov_test::unpack(R.data(), 6);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            double x = 0.0;
            for (int a = 0; a <= i; ++a)
                for (int b = 0; b <= j; ++b) x += (a <= i ? t[i * 6 + a] : 0.0) * r[a * 6 + b] * t[j * 6 + b];
            EXPECT_NEAR(x, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
        }
    // A probability of 1 makes its block singular: that row is zero and R
    // is no longer positive definite.
    const double edge[] = {0.2, 0.5, 0.35, 1.0, 0.1, 0.75};
    c.row_mean = edge;
    cov_workspace_invalidate(c.ws);
    inverse_factor_r_block(&c, 0, 0);
    EXPECT_FALSE(c.ws->r_flags & kFlagPositiveDefinite);
    EXPECT_EQ(T[3 * 4 / 2 + 3], 0.0);
    EXPECT_EQ(m.env.pool.live, 10);  // the workspace's own, no scratch left
}

}  // namespace

namespace {

// An in-memory utility file; fail_at counts the operations still granted.
struct MemoryFile {
    std::vector<char> bytes;
    size_t position = 0;
    int fail_at = -1;
    bool step() { return fail_at < 0 || fail_at-- > 0; }
};
MemoryFile g_file;
int32_t mem_create(HostUtilFile** f, const UtilFileSpec*, int64_t) {
    if (!g_file.step()) return 0;
    *f = reinterpret_cast<HostUtilFile*>(&g_file);
    return static_cast<int32_t>(kUtilCreateOk);
}
int32_t mem_seek(HostUtilFile*, double offset) {
    if (!g_file.step()) return -1;
    g_file.position = static_cast<size_t>(offset);
    return 0;
}
int32_t mem_read(HostUtilFile*, void* b, int64_t n) {
    if (!g_file.step() || g_file.position + n > g_file.bytes.size()) return -1;
    std::memcpy(b, g_file.bytes.data() + g_file.position, n);
    g_file.position += n;
    return 0;
}
int32_t mem_write(HostUtilFile*, const void* b, int64_t n) {
    if (!g_file.step()) return -1;
    if (g_file.bytes.size() < g_file.position + n) g_file.bytes.resize(g_file.position + n);
    std::memcpy(g_file.bytes.data() + g_file.position, b, n);
    g_file.position += n;
    return 0;
}
const CovFileOps kMemoryOps = {mem_create, mem_seek, mem_read, mem_write};

std::vector<int32_t> g_messages;
void record_message(int32_t n) { g_messages.push_back(n); }

TEST(KeptR, ScaleDerivativeFromTheKeptRowsAndFailedWrites) {
    g_file = MemoryFile{};
    Model m;
    RandomEffectRecord r = make_record(kCovAR1, 3, 1, true);
    r.group_count = 1;
    r.param_count = 2;
    m.add_r(r);
    m.params = {2.0, 0.5};
    m.scales = {1.0, 2.0, 0.5};
    m.bind(3);
    PelCovContext& c = m.ctx();
    c.file_ops = &kMemoryOps;
    c.message = record_message;
    c.keep_r = 1;
    const double g[] = {0.1, 0.2, 0.3};
    c.row_phi_term = g;
    build_r_subsubject(&c, 0, 0);
    // Rows of 1, 2 and 3 doubles.
    EXPECT_EQ(g_file.bytes.size(), 6 * sizeof(double));
    const std::vector<double> R(c.ws->subject_matrix, c.ws->subject_matrix + 6);
    CovParmDescriptor scale{};
    scale.param_class = kParmScale;
    std::vector<double> out(6);
    r_derivative_block(&c, &scale, out.data());
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j)
            EXPECT_DOUBLE_EQ(out[i * (i + 1) / 2 + j], (g[i] + g[j]) * R[i * (i + 1) / 2 + j]);
    // The derivative reads the kept rows: a value written into the file
    // comes back scaled by 2 g_0.
    const double planted = 100.0;
    std::memcpy(g_file.bytes.data(), &planted, sizeof planted);
    r_derivative_block(&c, &scale, out.data());
    EXPECT_DOUBLE_EQ(out[0], 0.2 * planted);
    EXPECT_DOUBLE_EQ(out[2], 0.4 * R[2]);
    // A build of R that keeps no copy leaves the file unread.
    c.keep_r = 0;
    c.ws->rv_state = kStateNone;
    build_r_subsubject(&c, 0, 0);
    EXPECT_EQ(c.r_file_subject, -1);
    r_derivative_block(&c, &scale, out.data());
    EXPECT_DOUBLE_EQ(out[0], 0.2 * R[0]);
    c.keep_r = 1;
    c.ws->rv_state = kStateNone;
    build_r_subsubject(&c, 0, 0);
    EXPECT_EQ(c.r_file_subject, 0);
    // The file holds subject 0; the derivative of subject 1 is formed from
    // its own rows at the current parameters, whatever the file holds.
    c.current_subject = 1;
    m.scales[0] = 3.0;
    r_derivative_block(&c, &scale, out.data());
    EXPECT_EQ(c.r_file_subject, 0);
    EXPECT_DOUBLE_EQ(out[0], 0.2 * 9.0 * 2.0);
    // New parameters of the same subject: the derivative follows them.
    m.params[0] = 4.0;
    r_derivative_block(&c, &scale, out.data());
    EXPECT_DOUBLE_EQ(out[0], 0.2 * 9.0 * 4.0);
    // A failed write ends the step with 1012 after the work-file message.
    g_file.fail_at = 2;
    c.ws->rv_state = kStateNone;
    try {
        build_r_subsubject(&c, 1, 0);
        ADD_FAILURE() << "no stop";
    } catch (const pcov_test::Stopped& s) {
        EXPECT_EQ(s.status, 1012);
    }
    EXPECT_EQ(g_messages, std::vector<int32_t>{kMsgRFileFailed});
}

}  // namespace
