// The integral approximation over the real data pass and covariance
// structures: the herd data read by the procedure, its subjects loaded by
// the data pass's loader and G built by the covariance code, evaluated at the
// optimum of an independent GLMM package (Laplace and 7-point adaptive
// quadrature) and fitted by LAPLACE and QUAD through the estimation driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/data/fit_adapter.h"
#include "peltrax/data/tests/group_body_test.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/est_records.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/neighbours.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/intapprox/tests/ia_fixture.h"

namespace ovr::peltrax {
namespace {

// The data sets as CSV files for the procedure: the herd data with the
// period written as three indicator columns (the design's columns are then
// those of the reference fit), the binary set as events of one trial, and the
// Poisson set as written by the reference script.
std::string data_dir() {
    static const std::string dir = [] {
        const auto p = std::filesystem::temp_directory_path() / "ovr-peltrax-bound-intapprox";
        std::filesystem::create_directories(p);
        std::ofstream herds(p / "herds.csv");
        herds << "herd,incidence,size,p2,p3,p4\n";
        const auto rows = iatest::read_csv("tests/reference/cbpp.csv");
        for (size_t i = 1; i < rows.size(); ++i) {
            const int period = std::stoi(rows[i][3]);
            herds << rows[i][0] << ',' << rows[i][1] << ',' << rows[i][2] << ',' << (period == 2) << ','
                  << (period == 3) << ',' << (period == 4) << '\n';
        }
        std::ofstream binary(p / "binary.csv");
        binary << "s,x,y,n\n";
        const auto b = iatest::read_csv("tests/reference/binary_intercept.csv");
        for (size_t i = 1; i < b.size(); ++i) binary << b[i][0] << ',' << b[i][1] << ',' << b[i][2] << ",1\n";
        std::filesystem::copy_file("tests/reference/poisson_slope.csv", p / "counts.csv",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file("../../examples/data/joint_scales_re.csv", p / "scales.csv",
                                   std::filesystem::copy_options::overwrite_existing);
        return p.string();
    }();
    return dir;
}

struct DataSet {
    const char* prefix;   // of the reference rows
    const char* program;
    int32_t subjects, q, fixed, covparms;
    std::vector<double> point;    // a chosen (beta, theta)
    std::vector<int32_t> points;  // quadrature points with references at the point
    bool fit;                     // references of whole fits
};

constexpr double kL11 = 0.6, kL21 = 0.1, kL22 = 0.25;

const DataSet kSets[] = {
    {"cbpp", "peltrax data=herds; class herd; model incidence/size = p2 p3 p4 / dist=binomial;\n"
             "random intercept / subject=herd;",
     15, 1, 4, 1, {-1.3, -1.0, -1.1, -1.6, 0.64}, {1, 7}, true},
    {"binary", "peltrax data=binary; class s; model y/n = x / dist=binomial;\n"
               "random intercept / subject=s;",
     0, 1, 2, 1, {-0.2, 0.7, 1.44}, {1, 7}, true},
    {"poisson", "peltrax data=counts; class s; model y = x / dist=poisson;\n"
                "random intercept x / subject=s type=un;",
     0, 2, 2, 3, {0.35, 0.25, kL11 * kL11, kL11 * kL21, kL21 * kL21 + kL22 * kL22}, {1}, false},
};

// The fields the estimation driver reads for METHOD=LAPLACE or METHOD=QUAD
// with the fixed effects in the optimisation vector.
void prepare(PelFitContext* ctx, int32_t points) {
    GroupData* d = ctx->data;
    ASSERT_EQ(layout_covariance_parameters(ctx, d), 0);
    const int32_t method = points == 1 ? kMethodLaplace : kMethodQuad;
    ctx->method = method;
    ctx->method_code = method;
    ctx->layout_method = -2;
    ctx->technique = -1;
    if (ctx->procedure_pool == nullptr) ctx->procedure_pool = ctx->group_pool;
    ctx->subject_count = d->subject_count;
    ctx->max_subject_rows = d->max_subject_rows;
    const int32_t p = d->q;
    ctx->fixed_column_count = p;
    ctx->fixed_count = p;
    ctx->fixed_param_count = d->rank;
    ctx->optimized_fixed_count = d->rank;
    ctx->fixed_effects_optimized = 1;
    ctx->fixed_pivot_mask = proc_new<char>(ctx, p + 1);
    std::memcpy(ctx->fixed_pivot_mask, d->pivots, size_t(p));
    ctx->fixed_solution = proc_new<double>(ctx, p + 1);
    ctx->used_obs = double(d->obs_used);
    ctx->residual_df = d->residual_df;
    ctx->structure_param_count = ctx->covparm_count;
    ctx->covparms = proc_new<double>(ctx, ctx->covparm_count + 1);
    if (ctx->optim == nullptr) ctx->optim = proc_new<OptimState>(ctx);
    OptimState* os = ctx->optim;
    if (os->objective_label == nullptr) os->objective_label = static_cast<char*>(proc_alloc(ctx, 2));
    const int32_t n = d->rank + ctx->covparm_count;
    os->param_count = n;
    os->params = proc_new<double>(ctx, n);
    os->gradient = proc_new<double>(ctx, n);
    ctx->params = os->params;
    if (method == kMethodQuad) {
        ctx->quadrature = proc_new<QuadratureState>(ctx);
        ASSERT_EQ(gauss_hermite_rule(ctx, points), 0);
        ctx->quadrature->qpoints = points;
    }
}

double objective_at(PelFitContext* ctx, const std::vector<double>& x, int32_t* status) {
    OptimState* os = ctx->optim;
    std::copy(x.begin(), x.end(), os->params);
    ctx->request_level = 1;
    *status = intapprox_eval(ctx);
    return os->objective;
}

class BoundIntegralApproximation : public testing::GroupBodyTest {
  protected:
    std::string data_folder() const override { return data_dir(); }
    void SetUp() override {
        GroupBodyTest::SetUp();
        intapprox_neighbours() = bound_intapprox_neighbours();
    }
    void run(const DataSet& set, const std::function<void(PelFitContext*)>& body) {
        EXPECT_TRUE(run_groups(set.program, body)) << log();
    }
};

std::vector<double> optimum(const DataSet& set, int32_t points) {
    const std::string at = std::string(set.prefix) + "_fit_";
    std::vector<double> x;
    for (int j = 0; j < set.fixed; ++j) x.push_back(iatest::reference(at + "beta" + std::to_string(j), points));
    x.push_back(iatest::reference(at + "var", points));
    return x;
}

void check_layout(const PelFitContext* ctx, const DataSet& set) {
    if (set.subjects > 0) {
        EXPECT_EQ(ctx->subject_count, set.subjects);
    }
    EXPECT_EQ(ctx->re_count, set.q);
    EXPECT_EQ(ctx->fixed_param_count, set.fixed);
    EXPECT_EQ(ctx->covparm_count, set.covparms);
}

// -2 log L at a chosen point and at the reference optimum, by the rows the
// data pass wrote and G of the covariance code.
TEST_F(BoundIntegralApproximation, DevianceAtTheReferencePoints) {
    for (const DataSet& set : kSets)
        for (const int32_t points : set.points) {
            SCOPED_TRACE(std::string(set.prefix) + " " + std::to_string(points));
            run(set, [&](PelFitContext* ctx) {
                prepare(ctx, points);
                check_layout(ctx, set);
                int32_t st = -1;
                const std::string name = std::string(set.prefix) + "_point";
                EXPECT_NEAR(objective_at(ctx, set.point, &st), iatest::reference(name, points), 1e-6);
                EXPECT_EQ(st, 0);
                // The approximation forms neither R nor V: the covariance
                // workspace holds no subject matrix.
                ASSERT_NE(ctx->data->cov_binding, nullptr);
                EXPECT_EQ(ctx->data->cov_binding->cov.ws->subject_matrix, nullptr);
                if (set.fit) {
                    const double want = iatest::reference(std::string(set.prefix) + "_fit_m2ll", points);
                    EXPECT_NEAR(objective_at(ctx, optimum(set, points), &st), want, 1e-6);
                    EXPECT_EQ(st, 0);
                }
                // A G that is not positive definite gives the failure
                // objective, never a value.
                std::vector<double> bad = set.point;
                bad[size_t(set.fixed)] = -0.5;
                objective_at(ctx, bad, &st);
                EXPECT_EQ(ctx->optim->objective, kFailedObjective);
                // Without the group's data nothing is loaded or built: the
                // failure objective again.
                GroupData* d = ctx->data;
                ctx->data = nullptr;
                objective_at(ctx, set.point, &st);
                EXPECT_EQ(ctx->optim->objective, kFailedObjective);
                ctx->data = d;
            });
        }
}

// The analytic gradient through the bound G derivatives against central
// differences of the bound objective.
TEST_F(BoundIntegralApproximation, GradientAgreesWithDifferences) {
    for (const DataSet& set : kSets) {
        SCOPED_TRACE(set.prefix);
        run(set, [&](PelFitContext* ctx) {
            prepare(ctx, 1);
            ctx->intapprox = nullptr;
            IntegralApproxState* st = intapprox_state(ctx);
            ASSERT_NE(st, nullptr);
            st->eb_convergence_tolerance = 1e-13;
            int32_t rc = -1;
            objective_at(ctx, set.point, &rc);
            ASSERT_EQ(rc, 0);
            ctx->request_level = 2;
            ASSERT_EQ(intapprox_eval(ctx), 0);
            const std::vector<double> g(ctx->optim->gradient, ctx->optim->gradient + set.point.size());
            for (size_t k = 0; k < set.point.size(); ++k) {
                const double h = 1e-5;
                std::vector<double> a = set.point, b = set.point;
                a[k] += h;
                b[k] -= h;
                const double fd = (objective_at(ctx, a, &rc) - objective_at(ctx, b, &rc)) / (2 * h);
                EXPECT_NEAR(g[k], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << k;
            }
        });
    }
}

int32_t tight_optimize(PelFitContext* ctx) {
    ctx->optimizer.problem->criteria[kNloAbsGConv] = 1e-9;
    ctx->optimizer.problem->criteria[kNloGConv] = 1e-15;
    return intapprox_optimize(ctx);
}

// Whole fits through the estimation driver reach the reference optimum.
TEST_F(BoundIntegralApproximation, FitsReachTheReferenceOptimum) {
    for (const DataSet& set : kSets) {
        if (!set.fit) continue;
        for (const int32_t points : {1, 7}) {
            SCOPED_TRACE(std::string(set.prefix) + " " + std::to_string(points));
            run(set, [&](PelFitContext* ctx) {
                prepare(ctx, points);
                ctx->re_solution = proc_new<double>(ctx, ctx->subject_count);
                ctx->re_solution_length = ctx->subject_count;
                ctx->no_hessian = 1;
                pel_est_neighbours().intapprox_optimize = &tight_optimize;
                ASSERT_EQ(estimate_model(ctx), 0);
                EXPECT_EQ(ctx->convergence_status, 0);
                const std::vector<double> want = optimum(set, points);
                for (size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(ctx->optim->params[j], want[j], 2e-5) << j;
                const double m2ll = iatest::reference(std::string(set.prefix) + "_fit_m2ll", points);
                EXPECT_NEAR(ctx->optim->final_objective, m2ll, 1e-6 * m2ll);
                close_optimizer(ctx);
                pel_est_neighbours() = default_est_neighbours();
            });
        }
    }
}

// A normal, a gamma and a Poisson response taken from the data, two of them
// with a scale of their own: each observation's log likelihood at its own
// distribution's scale, and each scale's derivative from its own rows. -2
// log L and the gradient at a chosen point against the Laplace criterion
// written out in R (examples/tests/reference/peltrax_byobs_scales_reference.{R,csv},
// the gradient by numDeriv), the gradient also against central differences
// of the objective here.
TEST_F(BoundIntegralApproximation, EachObservationTakesItsOwnDistributionsScale) {
    const char* file = "../../examples/tests/reference/peltrax_byobs_scales_reference.csv";
    const auto want = [&](const char* quantity, const char* name) {
        for (const auto& r : iatest::read_csv(file))
            if (r.size() >= 4 && r[0] == "laplace_start" && r[1] == quantity && r[2] == name) return std::stod(r[3]);
        ADD_FAILURE() << "no reference " << quantity << " " << name;
        return 0.0;
    };
    const std::vector<double> point = {0.9, 0.3, 0.5, 0.5, -0.3, 0.3, 0.5, 0.4, 0.3};
    const char* names[] = {"inn", "ig", "ip", "xn", "xg", "xp", "Intercept", "Scale (Normal)", "Scale (Gamma)"};
    const DataSet set{"scales", "peltrax data=scales; class s; model y = inn ig ip xn xg xp / noint dist=byobs(kind);\n"
                                "random intercept / subject=s;",
                      50, 1, 6, 3, point, {1}, false};
    run(set, [&](PelFitContext* ctx) {
        prepare(ctx, 1);
        check_layout(ctx, set);
        ctx->intapprox = nullptr;
        IntegralApproxState* st = intapprox_state(ctx);
        ASSERT_NE(st, nullptr);
        st->eb_convergence_tolerance = 1e-13;
        int32_t rc = -1;
        const double f = objective_at(ctx, point, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(st->scale_count, 2);
        EXPECT_EQ(st->scale_at, 7);
        EXPECT_NEAR(f, want("neg2loglik", ""), 1e-8 * std::fabs(f));
        ctx->request_level = 2;
        ASSERT_EQ(intapprox_eval(ctx), 0);
        const std::vector<double> g(ctx->optim->gradient, ctx->optim->gradient + point.size());
        for (size_t k = 0; k < point.size(); ++k) {
            SCOPED_TRACE(names[k]);
            EXPECT_NEAR(g[k], want("gradient", names[k]), 1e-5 * std::max(1.0, std::fabs(g[k])));
            const double h = 1e-5;
            std::vector<double> a = point, b = point;
            a[k] += h;
            b[k] -= h;
            const double fd = (objective_at(ctx, a, &rc) - objective_at(ctx, b, &rc)) / (2 * h);
            EXPECT_NEAR(g[k], fd, 1e-5 * std::max(1.0, std::fabs(fd)));
        }
    });
}

}  // namespace
}  // namespace ovr::peltrax
