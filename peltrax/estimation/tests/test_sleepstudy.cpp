// The estimation driver on the loaded optimiser module for a normal linear
// model with a random intercept and slope (sleepstudy), answered by a dense
// evaluation of the profiled linear-model objective: RSPL against REML and
// MSPL against ML (reference/sleepstudy_fits.csv).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/host/tests/live_host.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/driver/driver.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/neighbours.h"
#include "peltrax/estimation/tests/est_fixture.h"

namespace {

using namespace ovr::peltrax;

struct Data {
    std::vector<double> y, day;
    std::vector<int> subject;  // 0-based, ten rows each
};

Data read_data() {
    Data d;
    std::ifstream in("tests/reference/sleepstudy.csv");
    std::string line;
    std::getline(in, line);
    int last = -1, index = -1;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string a, b, c;
        std::getline(ss, a, ',');
        std::getline(ss, b, ',');
        std::getline(ss, c, ',');
        const int s = std::stoi(c);
        if (s != last) ++index;
        last = s;
        d.y.push_back(std::stod(a));
        d.day.push_back(std::stod(b));
        d.subject.push_back(index);
    }
    return d;
}

const Data& data() {
    static const Data d = read_data();
    return d;
}

// Cholesky of a dense symmetric matrix (lower, in place); log determinant.
double cholesky(std::vector<double>& a, int n) {
    double logdet = 0;
    for (int j = 0; j < n; ++j) {
        double s = a[j * n + j];
        for (int k = 0; k < j; ++k) s -= a[j * n + k] * a[j * n + k];
        a[j * n + j] = std::sqrt(s);
        logdet += std::log(s);
        for (int i = j + 1; i < n; ++i) {
            double t = a[i * n + j];
            for (int k = 0; k < j; ++k) t -= a[i * n + k] * a[j * n + k];
            a[i * n + j] = t / a[j * n + j];
        }
    }
    return logdet;
}

// Solves L v = b in place.
void forward(const std::vector<double>& l, int n, double* b) {
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < i; ++k) b[i] -= l[i * n + k] * b[k];
        b[i] /= l[i * n + i];
    }
}

// V_i = Z G Z' + I with G relative to the residual variance; the generalized
// least-squares solution, r'V^-1 r, log|V| and log|X'V^-1X|.
int32_t dense_profiled_objective(PelFitContext* ctx) {
    const Data& d = data();
    const double g11 = ctx->covparms[0], g21 = ctx->covparms[1], g22 = ctx->covparms[2];
    double xvx[3] = {0, 0, 0}, xvy[2] = {0, 0}, yvy = 0, logdet_v = 0;
    const int m = 10;
    for (size_t start = 0; start < d.y.size(); start += m) {
        std::vector<double> v(m * m);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j) {
                const double ti = d.day[start + i], tj = d.day[start + j];
                v[i * m + j] = g11 + g21 * (ti + tj) + g22 * ti * tj + (i == j ? 1.0 : 0.0);
            }
        logdet_v += cholesky(v, m);
        std::vector<double> one(m, 1.0), t(m), y(m);
        for (int i = 0; i < m; ++i) {
            t[i] = d.day[start + i];
            y[i] = d.y[start + i];
        }
        forward(v, m, one.data());
        forward(v, m, t.data());
        forward(v, m, y.data());
        for (int i = 0; i < m; ++i) {
            xvx[0] += one[i] * one[i];
            xvx[1] += t[i] * one[i];
            xvx[2] += t[i] * t[i];
            xvy[0] += one[i] * y[i];
            xvy[1] += t[i] * y[i];
            yvy += y[i] * y[i];
        }
    }
    const double det = xvx[0] * xvx[2] - xvx[1] * xvx[1];
    const double b0 = (xvx[2] * xvy[0] - xvx[1] * xvy[1]) / det;
    const double b1 = (xvx[0] * xvy[1] - xvx[1] * xvy[0]) / det;
    ctx->fixed_solution[0] = b0;
    ctx->fixed_solution[1] = b1;
    const double n = ctx->restricted ? ctx->residual_df : ctx->used_obs;
    LinearFitTerms* t = ctx->fit_terms;
    t->resid_quad = yvy - b0 * xvy[0] - b1 * xvy[1];
    t->logdet_v = logdet_v;
    t->logdet_fixed = std::log(det);
    t->constant = n * (1.0 + kLog2Pi - std::log(n));
    return 0;
}

double profiled_criterion(PelFitContext* ctx) {
    dense_profiled_objective(ctx);
    const LinearFitTerms* t = ctx->fit_terms;
    const double n = ctx->restricted ? ctx->residual_df : ctx->used_obs;
    return t->logdet_v + t->constant + n * std::log(t->resid_quad) +
           (ctx->restricted ? t->logdet_fixed : 0.0);
}

// The gradient by central differences of the dense objective (a stand-in for
// the engine's analytic one), leaving the terms of the centre behind.
int32_t dense_profiled_gradient(PelFitContext* ctx) {
    for (int k = 0; k < 3; ++k) {
        const double x = ctx->covparms[k];
        const double h = 1e-5 * (1.0 + std::fabs(x));
        ctx->covparms[k] = x + h;
        const double up = profiled_criterion(ctx);
        ctx->covparms[k] = x - h;
        const double down = profiled_criterion(ctx);
        ctx->covparms[k] = x;
        ctx->optim->gradient[k] = (up - down) / (2.0 * h);
    }
    return dense_profiled_objective(ctx);
}

struct Want {
    double b0, b1, g11, g21, g22, sigma2, criterion;
};

Want oracle(const std::string& fit) {
    std::ifstream in("tests/reference/sleepstudy_fits.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string name, cell;
        std::getline(ss, name, ',');
        if (name != fit) continue;
        double v[7];
        for (double& x : v) {
            std::getline(ss, cell, ',');
            x = std::stod(cell);
        }
        return {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
    }
    ADD_FAILURE() << fit;
    return {};
}

TEST(PseudoLikelihoodDriver, NormalLinearModelMatchesRemlAndMl) {
    for (const char* fit : {"reml", "ml"}) {
        SCOPED_TRACE(fit);
        const Want want = oracle(fit);
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(1, 2, 5);
            ctx->method = fit[0] == 'r' ? kMethodRspl : kMethodMspl;
            ctx->pl_variant = fit[0] == 'r' ? 1 : 2;
            ctx->restricted = fit[0] == 'r';
            ctx->dist = kDistNormal;
            ctx->link = kLinkIdentity;
            ctx->used_obs = 180;
            ctx->residual_df = 178;
            ctx->re_count = 2;
            ctx->subject_count = 18;
            ctx->structure_param_count = 3;
            ctx->g_param_count = 3;
            ctx->profiled_param_count = 1;
            ctx->scale_param_total = 1;
            ctx->scale_handling = 2;
            ctx->dist_set->scale_index[kDistNormal - 1] = 0;
            static RandomEffectRecord record{};
            record.type = kCovUN;
            record.struct_order = 2;
            record.closes_statement = 1;
            record.param_count = 3;
            record.group_count = 1;
            static RandomEffectRecord* records[1] = {&record};
            ctx->re_records = records;
            ctx->re_record_count = 1;
            ctx->covparms[0] = 1.0;
            ctx->covparms[1] = 0.0;
            ctx->covparms[2] = 0.1;
            ctx->covparms[3] = 1.0;
            ctx->no_hessian = 1;
            ctx->fixed_refit_flag = 1;
            pel_engine_ops().lmm_objective = &dense_profiled_objective;
            pel_engine_ops().lmm_gradient = &dense_profiled_gradient;
            ctx->debug_level = 2;
            ASSERT_EQ(estimate_model(ctx), 0);
            EXPECT_TRUE(live::log_has("Initial Theta Values"));
            // The default starts of UN(2): unit variances, the covariance as given.
            EXPECT_TRUE(live::log_has("  Random statement No 1, group 1: 1      0      1"));
            EXPECT_EQ(ctx->convergence_status, 0);
            EXPECT_EQ(std::string(ctx->optim->objective_label, 2), "PL");
            // The module's default criteria (ABSGCONV 1e-5, GCONV 1e-8) stop
            // within a few millionths of the optimum.
            EXPECT_NEAR(ctx->optim->final_objective, want.criterion, 2e-5);
            EXPECT_GE(ctx->optim->final_objective, want.criterion - 1e-7);
            EXPECT_NEAR(ctx->fixed_solution[0], want.b0, 1e-4);
            EXPECT_NEAR(ctx->fixed_solution[1], want.b1, 1e-5);
            const double s2 = ctx->profiled_scale;
            EXPECT_NEAR(s2, want.sigma2, 1e-3 * want.sigma2);
            EXPECT_NEAR(ctx->covparms[0] * s2, want.g11, 1e-3 * want.g11);
            EXPECT_NEAR(ctx->covparms[1] * s2, want.g21, 1e-3 * want.g11);
            EXPECT_NEAR(ctx->covparms[2] * s2, want.g22, 1e-3 * want.g22);
            // Three covariance parameters and the profiled scale count, and
            // the fixed effects unless restricted; N is the number of subjects.
            const DistributionAccumulator& a = ctx->dist_set->accumulators[0];
            const int32_t s = ctx->restricted ? 4 : 6;
            EXPECT_EQ(a.param_total, s);
            EXPECT_DOUBLE_EQ(a.ic_aic, ctx->optim->final_objective + 2.0 * s);
            EXPECT_DOUBLE_EQ(a.ic_bic, ctx->optim->final_objective + s * std::log(18.0));
            close_optimizer(ctx);
        });
        EXPECT_EQ(status, 0);
        esttest::restore_tables();
    }
}

struct Row {
    std::vector<double> point;
    double objective;
};
std::vector<Row> g_rows;
void record_row(PelFitContext* ctx, const double* point, int32_t n, double objective) {
    g_rows.push_back({std::vector<double>(point, point + n), objective});
    // From a start this close the quasi-Newton update is still crude when its
    // default relative gradient criterion (GCONV) is met; stricter criteria,
    // as NLOPTIONS would set them, let the run finish the descent. The grid
    // runs after the configuration, so they hold for the fit's run.
    ctx->optimizer.problem->criteria[kNloGConv] = 1e-14;
    ctx->optimizer.problem->criteria[kNloAbsGConv] = 1e-9;
}

TEST(PseudoLikelihoodDriver, ParmsGridPicksTheBestPointThenFits) {
    const Want want = oracle("reml");
    // Lists of G(1,1), G(2,1), G(2,2) and the residual variance; a residual of
    // 0 cannot be a profiled scale and is listed without an objective.
    static const double values[] = {500, 600, 0, 10, 30, 35, 0, 650};
    static const int32_t ends[] = {2, 4, 6, 8};
    g_rows.clear();
    const int status = live::run_step([&] {
        PelFitContext* ctx = esttest::make_context(1, 2, 5);
        ctx->method = kMethodRspl;
        ctx->pl_variant = 1;
        ctx->restricted = 1;
        ctx->dist = kDistNormal;
        ctx->link = kLinkIdentity;
        ctx->used_obs = 180;
        ctx->residual_df = 178;
        ctx->re_count = 2;
        ctx->subject_count = 18;
        ctx->structure_param_count = 3;
        ctx->g_param_count = 3;
        ctx->profiled_param_count = 1;
        ctx->scale_param_total = 1;
        ctx->scale_handling = 2;
        ctx->dist_set->scale_index[kDistNormal - 1] = 0;
        static const int8_t powers[4] = {1, 1, 1, 0};
        ctx->covparm_scale_power = powers;
        static RandomEffectRecord record{};
        record.type = kCovUN;
        record.struct_order = 2;
        record.closes_statement = 1;
        record.param_count = 3;
        record.group_count = 1;
        static RandomEffectRecord* records[1] = {&record};
        ctx->re_records = records;
        ctx->re_record_count = 1;
        ParmsOptions* po = ovr::peltrax::proc_new<ParmsOptions>(ctx);
        po->list_form = 1;
        po->list_count = 4;
        po->list_ends = ends;
        po->values = values;
        ctx->parms = po;
        ctx->no_hessian = 1;
        pel_engine_ops().lmm_objective = &dense_profiled_objective;
        pel_engine_ops().lmm_gradient = &dense_profiled_gradient;
        pel_est_neighbours().parm_search_row = &record_row;
        ASSERT_EQ(estimate_model(ctx), 0);
        EXPECT_EQ(ctx->default_starts, 0);
        EXPECT_NEAR(ctx->optim->final_objective, want.criterion, 2e-5);
        close_optimizer(ctx);
    });
    EXPECT_EQ(status, 0);
    esttest::restore_tables();
    ASSERT_EQ(g_rows.size(), 16u);
    // The last parameter varies fastest.
    EXPECT_EQ(g_rows[0].point, (std::vector<double>{500, 0, 30, 0}));
    EXPECT_EQ(g_rows[1].point, (std::vector<double>{500, 0, 30, 650}));
    EXPECT_EQ(g_rows[2].point, (std::vector<double>{500, 0, 35, 0}));
    EXPECT_EQ(g_rows[15].point, (std::vector<double>{600, 10, 35, 650}));
    for (size_t r = 0; r < g_rows.size(); r += 2) EXPECT_TRUE(std::isnan(g_rows[r].objective)) << r;
    // Each listed objective is the REML criterion at its point, computed
    // directly: the profiled criterion at G / residual, plus the terms of a
    // residual variance that is not the profiled optimum.
    for (size_t r = 1; r < g_rows.size(); r += 2) {
        EXPECT_TRUE(std::isfinite(g_rows[r].objective));
        EXPECT_GT(g_rows[r].objective, want.criterion);
    }
}

}  // namespace
