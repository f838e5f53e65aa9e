// The integral approximation over the real data pass and covariance
// structures: the herd data read by the procedure, its subjects loaded by
// the data pass's loader and G built by the covariance code, evaluated at the
// optimum of an independent GLMM package (Laplace and 7-point adaptive
// quadrature) and fitted by LAPLACE and QUAD through the estimation driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "peltrax/covariance/fit_adapter.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/peltrax_main.h"
#include "peltrax/driver/stages.h"
#include "peltrax/estimation/est_records.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/neighbours.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/intapprox/tests/ia_fixture.h"

namespace ovr::peltrax {
namespace {

// The herd data with the period written as three indicator columns, so that
// the design's columns are those of the reference fit.
std::string data_dir() {
    static const std::string dir = [] {
        const auto p = std::filesystem::temp_directory_path() / "ovr-peltrax-bound-intapprox";
        std::filesystem::create_directories(p);
        std::ofstream out(p / "herds.csv");
        out << "herd,incidence,size,p2,p3,p4\n";
        const auto rows = iatest::read_csv("tests/reference/cbpp.csv");
        for (size_t i = 1; i < rows.size(); ++i) {
            const int period = std::stoi(rows[i][3]);
            out << rows[i][0] << ',' << rows[i][1] << ',' << rows[i][2] << ',' << (period == 2) << ','
                << (period == 3) << ',' << (period == 4) << '\n';
        }
        return p.string();
    }();
    return dir;
}

std::function<void(PelFitContext*)> g_body;
bool g_ran = false;

int32_t run_body(PelFitContext* ctx) {
    g_ran = true;
    if (g_body) g_body(ctx);
    return 1012;
}
int32_t no_tables(PelFitContext*, int32_t) { return 0; }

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
    ctx->chol_tolerance = 1.110223024625157e-12;
    ctx->singular_tolerance = 1.110223024625157e-12;
    ctx->zero_tolerance = 1.110223024625157e-12;
    ctx->relative_tolerance = 1.110223024625157e-08;
    ctx->absolute_tolerance = std::nan("");
    ctx->max_outer_iterations = std::nan("");
    ctx->objective_limit = std::nan("");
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

class BoundIntegralApproximation : public ::testing::Test {
  protected:
    host::testkit::TestHost host;
    void SetUp() override {
        host::runConfig().dataDir = data_dir();
        bind_host(host.object(), nullptr);
        peltrax_stages() = standin_stages();
        peltrax_stages().estimate_model = &run_body;
        peltrax_stages().print_result_tables = &no_tables;
        route_groups_to_estimate_model(peltrax_stages());
        intapprox_neighbours() = bound_intapprox_neighbours();
        g_ran = false;
    }
    void TearDown() override {
        peltrax_stages() = standin_stages();
        g_body = nullptr;
    }
    void run(const std::function<void(PelFitContext*)>& body) {
        g_body = body;
        host.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); },
                     "peltrax data=herds; class herd; model incidence/size = p2 p3 p4 / dist=binomial;\n"
                     "random intercept / subject=herd;");
        EXPECT_TRUE(g_ran) << log();
    }
    std::string log() const {
        std::string s;
        for (const std::string& l : host.log()) s += l + "\n";
        return s;
    }
};

std::vector<double> optimum(int32_t points) {
    std::vector<double> x;
    for (int j = 0; j < 4; ++j) x.push_back(iatest::reference("cbpp_fit_beta" + std::to_string(j), points));
    x.push_back(iatest::reference("cbpp_fit_var", points));
    return x;
}

// -2 log L at the reference optimum and at a chosen point, by the rows the
// data pass wrote and G of the covariance code.
TEST_F(BoundIntegralApproximation, DevianceAtTheReferencePoints) {
    for (const int32_t points : {1, 7}) {
        SCOPED_TRACE(points);
        run([&](PelFitContext* ctx) {
            prepare(ctx, points);
            ASSERT_EQ(ctx->re_count, 1);
            ASSERT_EQ(ctx->subject_count, 15);
            ASSERT_EQ(ctx->fixed_param_count, 4);
            ASSERT_EQ(ctx->covparm_count, 1);
            int32_t st = -1;
            const double want = iatest::reference("cbpp_fit_m2ll", points);
            EXPECT_NEAR(objective_at(ctx, optimum(points), &st), want, 1e-6);
            EXPECT_EQ(st, 0);
            const double at = iatest::reference("cbpp_point", points);
            EXPECT_NEAR(objective_at(ctx, {-1.3, -1.0, -1.1, -1.6, 0.64}, &st), at, 1e-6);
            EXPECT_EQ(st, 0);
            // G that is not positive definite is the failure objective, not a value.
            objective_at(ctx, {-1.3, -1.0, -1.1, -1.6, -0.5}, &st);
            EXPECT_EQ(ctx->optim->objective, kFailedObjective);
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
    for (const int32_t points : {1, 7}) {
        SCOPED_TRACE(points);
        run([&](PelFitContext* ctx) {
            prepare(ctx, points);
            ctx->re_solution = proc_new<double>(ctx, ctx->subject_count);
            ctx->re_solution_length = ctx->subject_count;
            ctx->no_hessian = 1;
            pel_est_neighbours().intapprox_optimize = &tight_optimize;
            ASSERT_EQ(estimate_model(ctx), 0);
            EXPECT_EQ(ctx->convergence_status, 0);
            const std::vector<double> want = optimum(points);
            for (size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(ctx->optim->params[j], want[j], 2e-5) << j;
            const double m2ll = iatest::reference("cbpp_fit_m2ll", points);
            EXPECT_NEAR(ctx->optim->final_objective, m2ll, 1e-6 * m2ll);
            close_optimizer(ctx);
            pel_est_neighbours() = standin_est_neighbours();
        });
    }
}

}  // namespace
}  // namespace ovr::peltrax
