// The doubly iterative pseudo-likelihood loop on the loaded optimiser module:
// a binary response with a random intercept and a free residual scale (MSPL),
// answered by a dense linearised engine; the fixed point agrees with
// penalised quasi-likelihood iterated to convergence
// (reference/binary_pql_fit.csv, MASS::glmmPQL's scheme).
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

constexpr int kGroups = 20;
constexpr int kPerGroup = 8;

struct Model {
    std::vector<double> y, x;
    // Linearisation point: fixed effects and random intercepts.
    double b[2] = {0, 0};
    double u[kGroups] = {};
    // Pseudo-data and weights at that point.
    std::vector<double> p, w;
    int objectives = 0;
    int relinearisations = 0;
};
Model g_model;

void read_data() {
    std::ifstream in("tests/reference/binary_pql.csv");
    std::string line;
    std::getline(in, line);
    g_model = Model{};
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string a, b;
        std::getline(ss, a, ',');
        std::getline(ss, b, ',');
        g_model.y.push_back(std::stod(a));
        g_model.x.push_back(std::stod(b));
    }
}

void linearise() {
    Model& m = g_model;
    const size_t n = m.y.size();
    m.p.resize(n);
    m.w.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double eta = m.b[0] + m.b[1] * m.x[i] + m.u[i / kPerGroup];
        const double mu = 1.0 / (1.0 + std::exp(-eta));
        const double d = mu * (1.0 - mu);
        m.p[i] = eta + (m.y[i] - mu) / d;
        m.w[i] = d;
    }
    ++m.relinearisations;
}

// V_g = theta 1 1' + W_g^-1 (relative to the profiled scale) is
// W^-1 + theta 1 1': its inverse and determinant in closed form.
struct Solved {
    double b[2], rq, logdet, u[kGroups];
};

Solved solve(double theta) {
    const Model& m = g_model;
    double xvx[3] = {0, 0, 0}, xvy[2] = {0, 0}, yvy = 0, logdet = 0;
    // Per group: V^-1 = W - theta W1 1'W / (1 + theta sum w).
    for (int g = 0; g < kGroups; ++g) {
        double sw = 0, swx = 0, swp = 0;
        for (int k = 0; k < kPerGroup; ++k) {
            const size_t i = size_t(g * kPerGroup + k);
            sw += m.w[i];
            swx += m.w[i] * m.x[i];
            swp += m.w[i] * m.p[i];
            logdet -= std::log(m.w[i]);
        }
        const double c = theta / (1.0 + theta * sw);
        logdet += std::log(1.0 + theta * sw);
        for (int k = 0; k < kPerGroup; ++k) {
            const size_t i = size_t(g * kPerGroup + k);
            const double wi = m.w[i];
            xvx[0] += wi;
            xvx[1] += wi * m.x[i];
            xvx[2] += wi * m.x[i] * m.x[i];
            xvy[0] += wi * m.p[i];
            xvy[1] += wi * m.x[i] * m.p[i];
            yvy += wi * m.p[i] * m.p[i];
        }
        xvx[0] -= c * sw * sw;
        xvx[1] -= c * sw * swx;
        xvx[2] -= c * swx * swx;
        xvy[0] -= c * sw * swp;
        xvy[1] -= c * swx * swp;
        yvy -= c * swp * swp;
    }
    Solved s{};
    const double det = xvx[0] * xvx[2] - xvx[1] * xvx[1];
    s.b[0] = (xvx[2] * xvy[0] - xvx[1] * xvy[1]) / det;
    s.b[1] = (xvx[0] * xvy[1] - xvx[1] * xvy[0]) / det;
    s.rq = yvy - s.b[0] * xvy[0] - s.b[1] * xvy[1];
    s.logdet = logdet;
    for (int g = 0; g < kGroups; ++g) {
        // u_g = theta 1'V^-1 r = theta sum(w r) / (1 + theta sum w).
        double sw = 0, swr = 0;
        for (int k = 0; k < kPerGroup; ++k) {
            const size_t i = size_t(g * kPerGroup + k);
            sw += m.w[i];
            swr += m.w[i] * (m.p[i] - s.b[0] - s.b[1] * m.x[i]);
        }
        s.u[g] = theta * swr / (1.0 + theta * sw);
    }
    return s;
}

int32_t pl_objective(PelFitContext* ctx) {
    // Tighter gradient criteria than the module's defaults, as an NLOPTIONS
    // statement would set them, so that each run lands on its optimum (the
    // defaults stop within 1e-5 of a zero gradient). They hold from the
    // second outer iteration on.
    ctx->optimizer.problem->criteria[kNloAbsGConv] = 1e-10;
    ctx->optimizer.problem->criteria[kNloGConv] = 1e-14;
    const Solved s = solve(ctx->covparms[0]);
    const double n = double(g_model.y.size());
    LinearFitTerms* t = ctx->fit_terms;
    t->resid_quad = s.rq;
    t->logdet_v = s.logdet;
    t->logdet_fixed = 0;
    t->constant = n * (1.0 + kLog2Pi - std::log(n));
    ++g_model.objectives;
    return 0;
}

double criterion_at(double theta) {
    const Solved s = solve(theta);
    const double n = double(g_model.y.size());
    return s.logdet + n * std::log(s.rq) + n * (1.0 + kLog2Pi - std::log(n));
}

int32_t pl_gradient(PelFitContext* ctx) {
    const double x = ctx->covparms[0];
    const double h = 1e-6 * (1.0 + std::fabs(x));
    ctx->optim->gradient[0] = (criterion_at(x + h) - criterion_at(x - h)) / (2.0 * h);
    return pl_objective(ctx);
}

// Solutions at the current parameters, then new pseudo-data about them.
int32_t pl_predict(PelFitContext* ctx, double*, int32_t) {
    const Solved s = solve(ctx->covparms[0]);
    ctx->fixed_solution[0] = s.b[0];
    ctx->fixed_solution[1] = s.b[1];
    for (int g = 0; g < kGroups; ++g) ctx->re_solution[g] = s.u[g];
    g_model.b[0] = s.b[0];
    g_model.b[1] = s.b[1];
    for (int g = 0; g < kGroups; ++g) g_model.u[g] = s.u[g];
    linearise();
    return 0;
}

// A binary logit fit over the data's kGroups subjects with one random
// intercept (VC) per subject.
PelFitContext* intercept_context(int32_t method_code, int32_t covparms) {
    PelFitContext* ctx = esttest::make_context(method_code, 2, covparms);
    ctx->dist = kDistBinary;
    ctx->link = kLinkLogit;
    ctx->used_obs = 160;
    ctx->residual_df = 158;
    ctx->re_count = 1;
    ctx->subject_count = kGroups;
    ctx->re_solution = ovr::peltrax::proc_new<double>(ctx, kGroups);
    ctx->re_solution_length = kGroups;
    ctx->structure_param_count = 1;
    ctx->g_param_count = 1;
    static RandomEffectRecord record{};
    record.type = kCovVC;
    record.struct_order = 1;
    record.closes_statement = 1;
    record.param_count = 1;
    record.group_count = 1;
    static RandomEffectRecord* records[1] = {&record};
    ctx->re_records = records;
    ctx->re_record_count = 1;
    return ctx;
}

TEST(PseudoLikelihoodLoop, BinaryRandomInterceptReachesThePenalisedQuasiLikelihoodFixedPoint) {
    read_data();
    std::ifstream in("tests/reference/binary_pql_fit.csv");
    std::string line;
    std::getline(in, line);
    std::getline(in, line);  // the fully iterated row
    std::stringstream ss(line);
    std::string cell;
    std::getline(ss, cell, ',');
    double want[4];
    for (double& v : want) {
        std::getline(ss, cell, ',');
        v = std::stod(cell);
    }
    // Start about the fit without random effects: b from a logistic fit.
    g_model.b[0] = 0.1;
    g_model.b[1] = 0.5;
    linearise();
    const int status = live::run_step([&] {
        PelFitContext* ctx = intercept_context(1, 3);
        ctx->method = kMethodMspl;
        ctx->pl_variant = 2;
        ctx->restricted = 0;
        ctx->profiled_param_count = 1;
        ctx->scale_param_total = 1;
        ctx->scale_handling = 2;
        ctx->dist_set->scale_index[kDistBinary - 1] = 0;
        ctx->covparms[0] = 0.5;
        ctx->covparms[1] = 1.0;
        ctx->no_hessian = 1;
        pel_engine_ops().lmm_objective = &pl_objective;
        pel_engine_ops().lmm_gradient = &pl_gradient;
        pel_est_neighbours().predict_re_solutions = &pl_predict;
        ASSERT_EQ(estimate_model(ctx), 0);
        EXPECT_EQ(ctx->convergence_status, 0);
        // Converged by the relative change of the parameters.
        EXPECT_LT(ctx->optim->change, ctx->relative_tolerance);
        EXPECT_GT(g_model.relinearisations, 3);
        EXPECT_NEAR(ctx->fixed_solution[0], want[0], 1e-6);
        EXPECT_NEAR(ctx->fixed_solution[1], want[1], 1e-6);
        const double phi = ctx->profiled_scale;
        EXPECT_NEAR(phi, want[3], 1e-6);
        EXPECT_NEAR(ctx->covparms[0] * phi, want[2], 1e-5);
        close_optimizer(ctx);
    });
    EXPECT_EQ(status, 0);
    esttest::restore_tables();
}

double g_start[3];
int32_t capture_start(PelFitContext* ctx) {
    for (int i = 0; i < 3; ++i) g_start[i] = ctx->optim->params[i];
    return 1;  // converged
}

TEST(PseudoLikelihoodLoop, QuadraturePreFitStartsTheFixedEffectsAndCovariance) {
    read_data();
    std::ifstream in("tests/reference/binary_pql_fit.csv");
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    std::stringstream ss(line);
    std::string cell;
    std::getline(ss, cell, ',');
    double want[4];
    for (double& v : want) {
        std::getline(ss, cell, ',');
        v = std::stod(cell);
    }
    g_model.b[0] = 0.1;
    g_model.b[1] = 0.5;
    for (double& u : g_model.u) u = 0;
    linearise();
    const int status = live::run_step([&] {
        PelFitContext* ctx = intercept_context(6, 3);
        ctx->method = kMethodQuad;
        ctx->profiled_param_count = 1;
        ctx->scale_param_total = 1;
        ctx->scale_handling = 2;
        ctx->fixed_effects_optimized = 1;
        ctx->dist_set->scale_index[kDistBinary - 1] = 0;
        ctx->quadrature = ovr::peltrax::proc_new<QuadratureState>(ctx);
        ctx->quadrature->qpoints = 1;
        ctx->quadrature->initpl = 50;
        ctx->no_hessian = 1;
        pel_engine_ops().lmm_objective = &pl_objective;
        pel_engine_ops().lmm_gradient = &pl_gradient;
        pel_est_neighbours().predict_re_solutions = &pl_predict;
        pel_est_neighbours().intapprox_optimize = &capture_start;
        ASSERT_EQ(estimate_model(ctx), 0);
        EXPECT_EQ(ctx->method_code, 6);
        EXPECT_EQ(ctx->initpl_pass, 0);
        EXPECT_EQ(ctx->restricted, 0);
        EXPECT_EQ(ctx->fixed_effects_optimized, 1);
        EXPECT_EQ(ctx->dist_set->scale_index[kDistBinary - 1], 0);
        // The quadrature fit starts at the pre-fit's solution: the fixed
        // effects in front, then the covariance parameter (relative to the
        // pre-fit's residual scale).
        EXPECT_NEAR(g_start[0], want[0], 1e-6);
        EXPECT_NEAR(g_start[1], want[1], 1e-6);
        EXPECT_NEAR(g_start[2] * ctx->profiled_scale, want[2], 1e-5);
        close_optimizer(ctx);
    });
    EXPECT_EQ(status, 0);
    esttest::restore_tables();
}

// The starting solution evaluates by the route the loop takes: a random
// intercept named by a SUBJECT= effect with no R-side parameters is
// evaluated per subject (mode 1) from the first evaluation on, so that the
// start forms no V of the order of a subject's rows. The stand-in engine
// records the mode its pass was asked in and fails it, which ends the fit
// at the start.
int32_t g_start_mode = -2;
int32_t g_start_submode = -2;
int32_t record_start_mode(PelFitContext* ctx) {
    g_start_mode = ctx->processing_mode;
    g_start_submode = ctx->processing_submode;
    return 1;
}

TEST(PseudoLikelihoodLoop, StartingSolutionEvaluatesInTheFitsProcessingMode) {
    const struct {
        const char* name;
        int32_t method_code;
        uint8_t subject_effect;
        int32_t mode, submode;
    } cases[] = {
        {"pseudo-likelihood, SUBJECT= effect", 1, 1, 1, 1},
        {"pseudo-likelihood, no SUBJECT= effect, rows in memory", 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_start_mode = g_start_submode = -2;
        const int status = live::run_step([&] {
            PelFitContext* ctx = intercept_context(c.method_code, 1);
            ctx->method = kMethodRspl;
            ctx->pl_variant = 1;
            ctx->restricted = 1;
            ctx->has_subject_effect = c.subject_effect;
            LinearFitTerms* t = ctx->fit_terms;
            t->grad_trace_store = ovr::peltrax::proc_new<double>(ctx, 2);
            t->grad_quad_store = ovr::peltrax::proc_new<double>(ctx, 2);
            t->grad_reml_store = ovr::peltrax::proc_new<double>(ctx, 2);
            ctx->no_hessian = 1;
            pel_engine_ops().lmm_hessian = &record_start_mode;
            EXPECT_EQ(estimate_model(ctx), 23);
            close_optimizer(ctx);
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(g_start_mode, c.mode);
        EXPECT_EQ(g_start_submode, c.submode);
        esttest::restore_tables();
    }
}

// A covariance parameter about which the data say nothing (V_j in the span
// of the fixed effects: tr(P V_j P V_j) = 0) keeps its value at the start:
// what the evaluation leaves on the diagonal is the rounding of terms of
// size 2 and 4, of either sign, and solving with it would put the parameter
// wherever that rounding says. A parameter with information is solved.
struct StartEquations {
    double diagonal, rhs;
};
StartEquations g_equations;
int32_t stand_in_equations(PelFitContext* ctx) {
    LinearFitTerms* t = ctx->fit_terms;
    ctx->optim->hessian[0] = g_equations.diagonal;
    t->grad_quad_store[0] = -g_equations.rhs;
    t->hess_trace_store[0] = -2.0;
    t->hess_reml_store[0] = 4.0;
    t->resid_quad = 1.0;
    return 0;
}

TEST(StartingSolution, ParameterWithoutInformationKeepsItsValue) {
    const struct {
        const char* name;
        StartEquations eq;
        double want;
    } cases[] = {
        {"rounding above zero", {2.2204460492503131e-16, 1.4707063151806668e-26}, 1.0},
        {"rounding below zero", {-1.4485235233507865e-10, 1.5126924088189278e-22}, 1.0},
        {"information", {0.5, 0.25}, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_equations = c.eq;
        double got = -1.0;
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(1, 2, 1);
            ctx->restricted = 1;
            ctx->no_bounds = 1;
            ctx->covparms[0] = 1.0;
            LinearFitTerms* t = ctx->fit_terms;
            for (double** store : {&t->grad_trace_store, &t->grad_quad_store, &t->grad_reml_store,
                                   &t->hess_trace_store, &t->hess_quad_store, &t->hess_reml_store})
                *store = ovr::peltrax::proc_new<double>(ctx, 2);
            pel_engine_ops().lmm_hessian = &stand_in_equations;
            EXPECT_EQ(start_fixed_effects(ctx), 0);
            got = ctx->covparms[0];
        });
        EXPECT_EQ(status, 0);
        EXPECT_DOUBLE_EQ(got, c.want);
        esttest::restore_tables();
    }
}

}  // namespace
