// The engine over the real data pass and covariance structures: the
// sleep-deprivation study read by the procedure, laid out by the RANDOM
// statements, its subjects loaded and V inverted by the covariance code,
// against the criteria of an independent mixed-model package and a dense
// reference computed here from the raw rows; gradients and Hessians against
// finite differences of the bound objective.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/levelize/model_desc.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "peltrax/data/fit_adapter.h"
#include "peltrax/data/tests/group_body_test.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/data/subsubjects.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/peltrax_main.h"
#include "peltrax/driver/stages.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/records/est_records.h"
#include "peltrax/estimation/estimation.h"

namespace ovr::peltrax {
namespace {

constexpr double kLog2Pi = 1.8378770664093453;

// The plane coordinates of row i of the spatial fixture.
std::array<double, 2> spatial_point(int i) { return {double((i * 7) % 11) * 0.5, double((i * 5 + i / 4) % 7)}; }

std::string data_dir() {
    static const std::string dir = [] {
        const auto p = std::filesystem::temp_directory_path() / "ovr-peltrax-fit-binding";
        std::filesystem::create_directories(p);
        std::filesystem::copy_file("../engine/tests/data/sleep_rows.csv", p / "sleep.csv",
                                   std::filesystem::copy_options::overwrite_existing);
        // Plots within blocks, their rows interleaved; block B3 has two plots
        // and a row without a response, block B2's plot Q9 only such rows.
        std::ofstream n(p / "nested.csv");
        n << "block,plot,Days,Reaction\n";
        const char* plots[3][3] = {{"P1", "P2", "P3"}, {"Q4", "Q1", "Q9"}, {"R2", "R1", "R2"}};
        for (int i = 0; i < 27; ++i) {
            const int b = i % 3, k = (i / 3) % 3;
            n << "B" << b + 1 << "," << plots[b][k] << "," << (i * 7) % 10;
            const bool missing = (b == 1 && k == 2) || i == 23;
            if (!missing) n << "," << 10.0 + 0.3 * i - 2.0 * b + (k == 1 ? 1.5 : 0.0) + ((i * 5) % 7) * 0.25;
            else n << ",";
            n << "\n";
        }
        // Sites with two plane coordinates per row, the rows of a site
        // scattered over the plane and not in the order of their places.
        std::ofstream g(p / "spatial.csv");
        g << "site,Days,y,Reaction\n";
        for (int i = 0; i < 20; ++i) {
            const auto c = spatial_point(i);
            g << "S" << i % 4 + 1 << "," << c[0] << "," << c[1] << "," << 5.0 + 0.7 * i + ((i * 3) % 5) * 0.4 << "\n";
        }
        return p.string();
    }();
    return dir;
}

std::map<std::string, double> read_reference(const std::string& path) {
    std::map<std::string, double> out;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        std::string key = line.substr(0, comma);
        key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
        out[key] = std::stod(line.substr(comma + 1));
    }
    return out;
}

// ---- The dense reference: V per subject built from the raw rows ----

struct Rows {
    std::vector<int> subject;
    std::vector<double> days, y;
};

Rows sleep_rows() {
    Rows r;
    std::ifstream in("../engine/tests/data/sleep_rows.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string a, b, c;
        std::getline(ss, a, ',');
        std::getline(ss, b, ',');
        std::getline(ss, c, ',');
        r.subject.push_back(std::stoi(a));
        r.days.push_back(std::stod(b));
        r.y.push_back(std::stod(c));
    }
    return r;
}

enum GForm { kGUn, kGVc };
enum RForm { kRPhi, kRAr1 };

struct Case {
    const char* name;
    const char* random;  // the RANDOM statements
    GForm g;
    RForm r;
    bool reml;
    bool profiled;
    std::vector<std::string> labels;  // of the covariance-parameter vector
};

// -2 log (restricted) likelihood of the model at theta (profiled form when
// the residual scale is profiled), by Cholesky of each subject's V.
double dense_criterion(const Case& c, const std::vector<double>& t) {
    const Rows rows = sleep_rows();
    double G[2][2] = {};
    int at = 0;
    if (c.g == kGUn) {
        G[0][0] = t[0], G[1][0] = G[0][1] = t[1], G[1][1] = t[2];
        at = 3;
    } else {
        G[0][0] = t[0], G[1][1] = t[1];
        at = 2;
    }
    double s2 = 1.0, rho = 0.0;
    if (c.r == kRPhi) {
        if (!c.profiled) s2 = t[at];
    } else if (c.profiled) {
        rho = t[at];
    } else {
        s2 = t[at], rho = t[at + 1];
    }
    double XVX[3] = {}, XVy[2] = {}, yVy = 0, logdet = 0;
    size_t first = 0;
    while (first < rows.y.size()) {
        size_t end = first;
        while (end < rows.y.size() && rows.subject[end] == rows.subject[first]) ++end;
        const int n = int(end - first);
        std::vector<double> V(size_t(n) * size_t(n)), X(2 * size_t(n)), y(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const double zi[2] = {1.0, rows.days[first + i]};
            X[2 * i] = 1, X[2 * i + 1] = zi[1], y[i] = rows.y[first + i];
            for (int j = 0; j < n; ++j) {
                const double zj[2] = {1.0, rows.days[first + j]};
                double v = 0;
                for (int a = 0; a < 2; ++a)
                    for (int b = 0; b < 2; ++b) v += zi[a] * G[a][b] * zj[b];
                v += s2 * (c.r == kRPhi ? (i == j ? 1.0 : 0.0) : std::pow(rho, std::abs(i - j)));
                V[size_t(i * n + j)] = v;
            }
        }
        // Cholesky V = L L', then whiten [X y].
        for (int j = 0; j < n; ++j) {
            double d = V[size_t(j * n + j)];
            for (int k = 0; k < j; ++k) d -= V[size_t(j * n + k)] * V[size_t(j * n + k)];
            d = std::sqrt(d);
            V[size_t(j * n + j)] = d;
            logdet += 2 * std::log(d);
            for (int i = j + 1; i < n; ++i) {
                double s = V[size_t(i * n + j)];
                for (int k = 0; k < j; ++k) s -= V[size_t(i * n + k)] * V[size_t(j * n + k)];
                V[size_t(i * n + j)] = s / d;
            }
        }
        std::vector<double> w(size_t(3 * n));
        for (int i = 0; i < n; ++i) {
            const double in[3] = {X[2 * i], X[2 * i + 1], y[i]};
            for (int col = 0; col < 3; ++col) {
                double s = in[col];
                for (int k = 0; k < i; ++k) s -= V[size_t(i * n + k)] * w[size_t(3 * k + col)];
                w[size_t(3 * i + col)] = s / V[size_t(i * n + i)];
            }
        }
        for (int i = 0; i < n; ++i) {
            const double* r = &w[size_t(3 * i)];
            XVX[0] += r[0] * r[0], XVX[1] += r[1] * r[0], XVX[2] += r[1] * r[1];
            XVy[0] += r[0] * r[2], XVy[1] += r[1] * r[2];
            yVy += r[2] * r[2];
        }
        first = end;
    }
    const double det = XVX[0] * XVX[2] - XVX[1] * XVX[1];
    const double b0 = (XVX[2] * XVy[0] - XVX[1] * XVy[1]) / det;
    const double b1 = (XVX[0] * XVy[1] - XVX[1] * XVy[0]) / det;
    const double rq = yVy - b0 * XVy[0] - b1 * XVy[1];
    const double N = double(rows.y.size());
    const double df = c.reml ? N - 2 : N;
    const double fixed = c.reml ? std::log(det) : 0.0;
    if (c.profiled) return df * (1 + kLog2Pi + std::log(rq / df)) + logdet + fixed;
    return df * kLog2Pi + logdet + fixed + rq;
}

// ---- The engine over the group the procedure read ----

struct Bound {
    PelFitContext* ctx = nullptr;
    LinearFitTerms terms{};
    OptimState optim{};
    EngineSubject subject{};
    std::vector<double> xy_store, xy_swept, objective_params, params, grad, hess;
    std::vector<double> s_trace, s_quad, s_reml, h_trace, h_quad, h_reml, h_store;
    int c = 0;
    int32_t p = 0;
    // The fixed-effects columns are [1, (Days - c) / h]: c = 0 and h = 1 when
    // the model keeps continuous columns as the data give them.
    double centre = 0.0, half_range = 1.0;

    void attach(PelFitContext* fit, bool reml) {
        ctx = fit;
        const GroupData* d = ctx->data;
        p = d->q;
        c = ctx->covparm_count;
        const effects::ModelVarEntry& days = ctx->model->cont_vars[0];
        ASSERT_EQ(days.name, "Days");
        if ((ctx->model->model_flags & levelize::kModelKeepRawContinuous) == 0) {
            centre = days.centre;
            half_range = days.half_range;
        }
        ctx->restricted = reml;
        // The engine's scratch comes from the procedure's pool.
        if (ctx->procedure_pool == nullptr) ctx->procedure_pool = ctx->group_pool;
        ctx->fixed_count = p;
        ctx->fixed_pivot_mask = d->pivots;
        ctx->subject_count = d->subject_count;
        ctx->xy_response_offset = int64_t(p) * (p + 1) / 2;
        ctx->xy_packed_size = int64_t(p + 1) * (p + 2) / 2;
        ctx->max_subject_rows = d->max_subject_rows;
        ctx->singular_tolerance = 1e-12;
        ctx->chol_tolerance = 1e-12;
        ctx->zero_tolerance = 1e-12;
        ctx->subject_messages = 1;
        ctx->accumulate_logdet_v = 1;
        ctx->inverse_scale = 1.0;
        ctx->phi_value = 1.0;
        ctx->convergence_status = 1;
        ctx->used_obs = double(d->obs_used);
        ctx->residual_df = d->residual_df;
        ctx->processing_mode = kModeInMemory;
        xy_store.assign(size_t(ctx->xy_packed_size), 0.0);
        xy_swept.assign(size_t(ctx->xy_packed_size), 0.0);
        objective_params.assign(size_t(std::max(c, 1)), 0.0);
        params.assign(size_t(std::max(c, 1)), 0.0);
        grad.assign(size_t(std::max(c, 1)), 0.0);
        const size_t packed = size_t(c * (c + 1) / 2 + 1);
        hess.assign(packed, 0.0);
        s_trace.assign(size_t(c + 1), 0.0);
        s_quad = s_reml = s_trace;
        h_trace.assign(packed, 0.0);
        h_quad = h_reml = h_store = h_trace;
        ctx->xy_store = xy_store.data();
        ctx->xy_swept = xy_swept.data();
        ctx->objective_params = objective_params.data();
        terms.grad_trace_store = s_trace.data();
        terms.grad_quad_store = s_quad.data();
        terms.grad_reml_store = s_reml.data();
        terms.hess_trace_store = h_trace.data();
        terms.hess_quad_store = h_quad.data();
        terms.hess_reml_store = h_reml.data();
        terms.profile_correction = h_store.data();
        ctx->fit_terms = &terms;
        optim.params = params.data();
        optim.param_count = c;
        optim.gradient = grad.data();
        optim.hessian = hess.data();
        ctx->optim = &optim;
        ctx->engine_subject = &subject;
        // The estimation's table: the bound data pass and covariance code.
        ctx->engine_callees = estimation_engine_callees();
    }
    void set(const std::vector<double>& t) { std::copy(t.begin(), t.end(), params.begin()); }
    double criterion(int32_t* status = nullptr) {
        const int32_t st = lmm_objective(ctx);
        if (status != nullptr) *status = st;
        const double n = ctx->used_obs;
        const double df = ctx->restricted ? n - p : n;
        // log|X'V^-1X| of the raw columns: the scaled ones lose 2 log h.
        const double fixed = ctx->restricted ? terms.logdet_fixed + 2.0 * std::log(half_range) : 0.0;
        if (ctx->scale_handling == 2)
            return df * (1.0 + kLog2Pi + std::log(terms.resid_quad / df)) + terms.logdet_v + fixed;
        return df * kLog2Pi + terms.logdet_v + fixed + terms.resid_quad;
    }
    std::vector<double> gradient(int32_t* status = nullptr) {
        const int32_t st = lmm_gradient(ctx);
        if (status != nullptr) *status = st;
        return std::vector<double>(grad.begin(), grad.begin() + c);
    }
    std::vector<double> hessian(int32_t* status = nullptr) {
        const int32_t st = lmm_hessian(ctx);
        if (status != nullptr) *status = st;
        return std::vector<double>(hess.begin(), hess.begin() + c * (c + 1) / 2);
    }
};

class FitBinding : public testing::GroupBodyTest {
  protected:
    std::string data_folder() const override { return data_dir(); }
    void run(const std::string& random, bool profiled, bool reml,
             const std::function<void(PelFitContext*, Bound&)>& body) {
        const auto body_of = [&](PelFitContext* ctx) {
            // The layout follows how the fit treats the residual scale.
            ctx->scale_handling = profiled ? 2 : 0;
            ASSERT_EQ(layout_covariance_parameters(ctx, ctx->data), 0);
            Bound b;
            b.attach(ctx, reml);
            body(ctx, b);
        };
        EXPECT_TRUE(run_groups("peltrax data=sleep; class Subject; model Reaction = Days;\n" + random, body_of))
            << log();
    }
};

std::vector<std::string> labels_of(const PelFitContext* ctx) {
    std::vector<std::string> out;
    const RandomEffectsSetup* s = ctx->data->random;
    for (int32_t k = 0; k < s->descriptor_count; ++k) out.push_back(s->descriptors[k].label);
    return out;
}

TEST_F(FitBinding, SleepStudyAtTheReferenceOptima) {
    const std::map<std::string, double> ref = read_reference("../engine/tests/data/sleep_reference.csv");
    ASSERT_FALSE(ref.empty());
    // Profiled REML: the parameters are G over the residual variance.
    run("random intercept Days / subject=Subject type=un;", true, true, [&](PelFitContext* ctx, Bound& b) {
        EXPECT_EQ(ctx->re_count, 2);
        EXPECT_EQ(ctx->covparm_count, 3);
        EXPECT_EQ(ctx->subject_count, 18);
        EXPECT_EQ(labels_of(ctx), (std::vector<std::string>{"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}));
        const double s2 = ref.at("reml_sigma2");
        b.set({ref.at("reml_g11") / s2, ref.at("reml_g21") / s2, ref.at("reml_g22") / s2});
        int32_t st = -1;
        EXPECT_NEAR(b.criterion(&st), ref.at("reml_crit"), 1e-6);
        EXPECT_EQ(st, 0);
        // The profiled scale is the residual variance; the GLS solution the
        // fixed effects.
        EXPECT_NEAR(1.0 / ctx->inverse_scale, s2, 1e-6 * s2);
        const double b1 = b.xy_swept[4] / b.half_range;
        EXPECT_NEAR(b.xy_swept[3] - b1 * b.centre, ref.at("reml_b0"), 1e-6);
        EXPECT_NEAR(b1, ref.at("reml_b1"), 1e-7);
        for (double g : b.gradient(&st)) EXPECT_LT(std::fabs(g), 1e-3);
        EXPECT_EQ(st, 0);
        char label[64];
        engine_callees(ctx)->subject_label(ctx, 0, label, sizeof label);
        EXPECT_STREQ(label, "Subject 308");
    });
    // ML with the residual variance a parameter: R = phi I.
    run("random intercept Days / subject=Subject type=un;", false, false, [&](PelFitContext* ctx, Bound& b) {
        EXPECT_EQ(ctx->covparm_count, 4);
        EXPECT_EQ(labels_of(ctx), (std::vector<std::string>{"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}));
        b.set({ref.at("ml_g11"), ref.at("ml_g21"), ref.at("ml_g22"), ref.at("ml_sigma2")});
        EXPECT_NEAR(b.criterion(), ref.at("ml_crit"), 1e-6);
    });
}

// Variance components, and one random intercept laid out three ways: by
// subject, as the columns of a CLASS effect over the group as one subject,
// and as an unstructured block of order 1.
TEST_F(FitBinding, LayoutsAgreeWithTheReferenceOptima) {
    const std::map<std::string, double> ref = read_reference("tests/data/fit_binding_reference.csv");
    ASSERT_FALSE(ref.empty());
    run("random intercept Days / subject=Subject type=vc;", true, true, [&](PelFitContext* ctx, Bound& b) {
        EXPECT_EQ(labels_of(ctx), (std::vector<std::string>{"Intercept", "Days", "Residual"}));
        const double s2 = ref.at("vc_sigma2");
        b.set({ref.at("vc_g_int") / s2, ref.at("vc_g_days") / s2});
        EXPECT_NEAR(b.criterion(), ref.at("vc_reml_crit"), 1e-6);
        EXPECT_NEAR(1.0 / ctx->inverse_scale, s2, 1e-6 * s2);
    });
    struct Form {
        const char* random;
        int32_t q, subjects;
        const char* label;
    };
    const Form forms[] = {
        {"random intercept / subject=Subject;", 1, 18, "Intercept"},
        {"random Subject;", 18, 1, "Subject"},
        {"random intercept / subject=Subject type=un;", 1, 18, "UN(1,1)"},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.random);
        run(f.random, true, false, [&](PelFitContext* ctx, Bound& b) {
            EXPECT_EQ(ctx->re_count, f.q);
            EXPECT_EQ(ctx->subject_count, f.subjects);
            EXPECT_EQ(labels_of(ctx), (std::vector<std::string>{f.label, "Residual"}));
            b.set({ref.at("int_ml_g") / ref.at("int_ml_sigma2")});
            int32_t st = -1;
            EXPECT_NEAR(b.criterion(&st), ref.at("int_ml_crit"), 1e-6);
            EXPECT_EQ(st, 0);
            for (double g : b.gradient(&st)) EXPECT_LT(std::fabs(g), 1e-3);
            EXPECT_EQ(st, 0);
        });
    }
}

const Case kCases[] = {
    {"UN, phi I, REML", "random intercept Days / subject=Subject type=un;", kGUn, kRPhi, true, false,
     {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}},
    {"VC, phi I profiled, ML", "random intercept Days / subject=Subject;", kGVc, kRPhi, false, true,
     {"Intercept", "Days", "Residual"}},
    {"UN, AR(1), REML", "random intercept Days / subject=Subject type=un;\nrandom _residual_ / subject=Subject type=ar(1);",
     kGUn, kRAr1, true, false, {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Variance", "AR(1)"}},
    {"VC, AR(1) profiled, REML", "random intercept Days / subject=Subject type=vc;\nrandom _residual_ / subject=Subject type=ar(1);",
     kGVc, kRAr1, true, true, {"Intercept", "Days", "AR(1)", "Residual"}},
};

std::vector<double> theta_of(const Case& c) {
    std::vector<double> t = c.g == kGUn ? std::vector<double>{600.0, 12.0, 35.0} : std::vector<double>{600.0, 35.0};
    if (c.profiled)
        for (double& x : t) x /= 650.0;
    if (c.r == kRPhi && !c.profiled) t.push_back(650.0);
    if (c.r == kRAr1 && !c.profiled) t.push_back(650.0);
    if (c.r == kRAr1) t.push_back(0.35);
    return t;
}

TEST_F(FitBinding, StructuresAgreeWithTheDenseReference) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        run(c.random, c.profiled, c.reml, [&](PelFitContext* ctx, Bound& b) {
            EXPECT_EQ(labels_of(ctx), c.labels);
            const std::vector<double> t = theta_of(c);
            ASSERT_EQ(int(t.size()), ctx->covparm_count);
            b.set(t);
            const double want = dense_criterion(c, t);
            int32_t st = -1;
            EXPECT_NEAR(b.criterion(&st), want, 1e-9 * std::fabs(want));
            EXPECT_EQ(st, 0);
        });
    }
}

TEST_F(FitBinding, GradientAndHessianMatchFiniteDifferences) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        run(c.random, c.profiled, c.reml, [&](PelFitContext*, Bound& b) {
            const std::vector<double> t0 = theta_of(c);
            const int n = int(t0.size());
            b.set(t0);
            int32_t st = -1;
            b.criterion();
            const std::vector<double> g = b.gradient(&st);
            ASSERT_EQ(st, 0);
            const std::vector<double> H = b.hessian(&st);
            ASSERT_EQ(st, 0);
            for (int j = 0; j < n; ++j) {
                const double h = 1e-5 * std::max(1e-2, std::fabs(t0[j]));
                std::vector<double> up = t0, dn = t0;
                up[j] += h;
                dn[j] -= h;
                b.set(up);
                const double fu = b.criterion();
                const std::vector<double> gu = b.gradient();
                b.set(dn);
                const double fd = b.criterion();
                const std::vector<double> gd = b.gradient();
                const double slope = (fu - fd) / (2 * h);
                EXPECT_NEAR(g[j], slope, 1e-5 * std::max(1.0, std::fabs(slope))) << "gradient " << j;
                for (int k = 0; k < n; ++k) {
                    const double fdh = (gu[k] - gd[k]) / (2 * h);
                    const double an = H[j >= k ? j * (j + 1) / 2 + k : k * (k + 1) / 2 + j];
                    EXPECT_NEAR(an, fdh, 1e-4 * std::max(1.0, std::fabs(fdh))) << "hessian " << j << "," << k;
                }
            }
        });
    }
}

// The residual covariances of composite pairs through the binding: each
// subject's R and its derivatives are formed once per parameter vector and
// kept for its pairs, so the calls below move between subjects and between
// parameter vectors (and back) in the order a pass would not, and every
// triple must still be the one of the parameters in hand. AR(1) with
// variance s2 over rows at positions i and j of one subject: r = s2 rho^|i-j|,
// rows of two subjects have no covariance; the rows' pseudo-scales are 1.
// The rows' coordinates for MAXLAG= are their positions.
TEST_F(FitBinding, CompositePairsFollowTheParametersAndSubjects) {
    const Case& c = kCases[2];
    run(c.random, c.profiled, c.reml, [&](PelFitContext* ctx, Bound& b) {
        ASSERT_EQ(labels_of(ctx), c.labels);
        const EngineCallees* calls = engine_callees(ctx);
        std::vector<const CovParmEntry*> entry;
        for (const CovParmEntry* e = ctx->covparm_list; e != nullptr; e = e->next) entry.push_back(e);
        ASSERT_EQ(entry.size(), 5u);
        const CovParmEntry* variance = entry[3];
        const CovParmEntry* rho_entry = entry[4];
        const std::vector<double> A = theta_of(c);
        std::vector<double> B = A;
        B[3] = 410.0, B[4] = -0.6;
        // (theta, subject i, row i, subject j, row j), in no pass's order.
        struct Step {
            const std::vector<double>* t;
            int32_t si, ri, sj, rj;
        };
        const Step steps[] = {{&A, 0, 1, 0, 4}, {&A, 0, 2, 3, 5}, {&B, 0, 1, 0, 4}, {&B, 3, 0, 3, 9},
                              {&A, 3, 0, 3, 9}, {&A, 5, 7, 5, 2}, {&B, 0, 9, 5, 3}, {&A, 0, 1, 0, 4},
                              {&B, 7, 3, 7, 3}, {&B, 0, 2, 5, 8}, {&B, 7, 1, 3, 6}, {&B, 0, 2, 5, 8}};
        // Once with a slot for every subject, once with two slots only, each
        // new subject taking the place of the one used longest ago.
        for (int32_t slots : {0, 2}) {
            CovFitBinding* binding = ctx->data->cov_binding;
            if (slots > 0) {
                ASSERT_NE(binding, nullptr);
                ASSERT_GE(binding->pair_slot_count, 18);
                for (int32_t k = 0; k < binding->pair_slot_count; ++k) binding->pair_slots[k].subject = -1;
                binding->pair_slot_count = slots;
            }
            for (const Step& st : steps) {
                SCOPED_TRACE(::testing::Message() << slots << " slots, theta " << (st.t == &A ? "A" : "B")
                                                  << ", rows (" << st.si << "," << st.ri << ") (" << st.sj << ","
                                                  << st.rj << ")");
                b.set(*st.t);
                const double s2 = (*st.t)[3], rho = (*st.t)[4];
                const bool same = st.si == st.sj;
                const int k = std::abs(st.ri - st.rj);
                const double pk = std::pow(rho, k);
                const double pk1 = k >= 1 ? k * std::pow(rho, k - 1) : 0.0;
                const double pk2 = k >= 2 ? k * (k - 1) * std::pow(rho, k - 2) : 0.0;
                // A row of another subject loaded between the calls, as a pass
                // loads the second rows of its pairs.
                EngineRow row{};
                ASSERT_EQ(calls->load_row(ctx, (st.sj + 1) % 18, 0, &row), 0);
                const struct {
                    const CovParmEntry* a;
                    const CovParmEntry* b;
                    double ii, jj, ij;
                    int32_t second;
                } want[] = {
                    {nullptr, nullptr, s2, s2, same ? s2 * pk : 0.0, 0},
                    {variance, nullptr, 1.0, 1.0, same ? pk : 0.0, 0},
                    {rho_entry, nullptr, 0.0, 0.0, same ? s2 * pk1 : 0.0, 0},
                    {variance, rho_entry, 0.0, 0.0, same ? pk1 : 0.0, same && k >= 1 ? 1 : 0},
                    {rho_entry, rho_entry, 0.0, 0.0, same ? s2 * pk2 : 0.0, same && k >= 2 ? 1 : 0},
                };
                for (const auto& w : want) {
                    double triple[3] = {-1, -1, -1};
                    const int32_t has = calls->pair_residual(ctx, st.si, st.ri, st.sj, st.rj, w.a, w.b, triple);
                    EXPECT_NEAR(triple[0], w.ii, 1e-12 * std::max(1.0, std::fabs(w.ii)));
                    EXPECT_NEAR(triple[1], w.jj, 1e-12 * std::max(1.0, std::fabs(w.jj)));
                    EXPECT_NEAR(triple[2], w.ij, 1e-12 * std::max(1.0, std::fabs(w.ij)));
                    if (w.b != nullptr && w.second) EXPECT_EQ(has, 1);
                }
                double at[2] = {-1, -1};
                ASSERT_EQ(calls->row_coordinates(ctx, st.si, st.ri, at, 2), 2);
                EXPECT_EQ(at[0], 1.0);
                EXPECT_EQ(at[1], double(st.ri));
            }
        }
    });
    // Without an R-side structure a row has no coordinates to measure.
    run("random intercept / subject=Subject;", true, false, [&](PelFitContext* ctx, Bound&) {
        EXPECT_EQ(engine_callees(ctx)->row_coordinates(ctx, 0, 0, nullptr, 0), 0);
    });
}

// The part of each row's residual variance its variance function does not
// give, for the OUTPUT statistics: with AR(1) residuals of variance s2 (the
// rows' pseudo-scales 1) every observation's diagonal element of R is s2 at
// the parameters in hand. Without an R-side structure there is none.
TEST_F(FitBinding, ResidualDiagonalsFollowTheParameters) {
    const Case& c = kCases[2];
    run(c.random, c.profiled, c.reml, [&](PelFitContext* ctx, Bound& b) {
        std::vector<double> theta = theta_of(c);
        for (const double s2 : {theta[3], 410.0}) {
            theta[3] = s2;
            b.set(theta);
            std::vector<double> diagonal;
            ASSERT_TRUE(bound_residual_diagonals(ctx, 180, &diagonal));
            ASSERT_EQ(diagonal.size(), 180u);
            for (std::size_t i = 0; i < diagonal.size(); ++i) EXPECT_NEAR(diagonal[i], s2, 1e-12 * s2) << i;
        }
    });
    run("random intercept / subject=Subject;", true, false, [&](PelFitContext* ctx, Bound&) {
        std::vector<double> diagonal;
        EXPECT_FALSE(bound_residual_diagonals(ctx, 180, &diagonal));
    });
}

// V that is not positive definite fails the evaluation with the subject's
// label in the message, and never crashes the pass.
TEST_F(FitBinding, IndefiniteVFailsTheEvaluation) {
    run("random intercept Days / subject=Subject type=un;", false, true, [&](PelFitContext*, Bound& b) {
        b.set({-900.0, 0.0, 35.0, 1.0});
        int32_t st = 0;
        b.criterion(&st);
        EXPECT_EQ(st, kEngineNotPositiveDefinite);
    });
    EXPECT_TRUE(host.logContains("Subject 308")) << log();
}

// The whole restricted pseudo-likelihood fit of the normal linear model
// through the estimation driver, the engine answering from the bound data
// pass and structures: it ends at the restricted likelihood's optimum.
TEST_F(FitBinding, RestrictedPseudoLikelihoodFitIsTheRemlFit) {
    const std::map<std::string, double> ref = read_reference("../engine/tests/data/sleep_reference.csv");
    run("random intercept Days / subject=Subject type=un;", true, true, [&](PelFitContext* ctx, Bound& b) {
        ctx->method = kMethodRspl;
        ctx->method_code = 1;
        ctx->pl_variant = 1;
        ctx->layout_method = -2;
        ctx->technique = -1;
        ctx->optim = proc_new<OptimState>(ctx);
        ctx->optim->objective_label = static_cast<char*>(proc_alloc(ctx, 2));
        ctx->dist_set = proc_new<DistributionSet>(ctx);
        DistributionSet* ds = ctx->dist_set;
        ds->count = 1;
        ds->max_code = kMaxDistCode;
        for (int32_t i = 0; i < kMaxDistCode; ++i) ds->scale_index[i] = -1;
        ds->scale_index[kDistNormal - 1] = 0;
        ds->accumulators = proc_new<DistributionAccumulator>(ctx, 2);
        ctx->fit_terms = &b.terms;
        ctx->print_requests = proc_new<PrintRequests>(ctx);
        ctx->optimized_fixed_count = ctx->fixed_param_count = ctx->fixed_column_count = b.p;
        ctx->fixed_solution = proc_new<double>(ctx, b.p + 1);
        // Room for the profiled and scale positions the optimiser reads too.
        ctx->covparms = proc_new<double>(ctx, ctx->covparm_count + 3);
        ctx->relative_tolerance = 1.110223024625157e-08;
        ctx->absolute_tolerance = std::nan("");
        ctx->max_outer_iterations = std::nan("");
        ctx->objective_limit = std::nan("");
        ctx->profiled_param_count = 1;
        ctx->scale_param_total = 1;
        ctx->no_hessian = 1;
        ctx->fixed_refit_flag = 1;
        ctx->engine_callees = nullptr;
        ASSERT_EQ(estimate_model(ctx), 0) << log();
        EXPECT_EQ(ctx->convergence_status, 0);
        // The driver's criterion leaves out the constant of the profiled
        // likelihood, and has the scaled columns' log|X'V^-1X|.
        const double n = ctx->residual_df;
        const double constant = n * (1.0 + kLog2Pi - std::log(n));
        EXPECT_NEAR(ctx->optim->final_objective + constant + 2.0 * std::log(b.half_range), ref.at("reml_crit"),
                    2e-5);
        // The fixed effects in the data's units.
        const double b1 = ctx->fixed_solution[1] / b.half_range;
        EXPECT_NEAR(ctx->fixed_solution[0] - b1 * b.centre, ref.at("reml_b0"), 1e-4);
        EXPECT_NEAR(b1, ref.at("reml_b1"), 1e-5);
        const double s2 = ctx->profiled_scale;
        EXPECT_NEAR(s2, ref.at("reml_sigma2"), 1e-3 * s2);
        EXPECT_NEAR(ctx->covparms[0] * s2, ref.at("reml_g11"), 1e-3 * ref.at("reml_g11"));
        EXPECT_NEAR(ctx->covparms[1] * s2, ref.at("reml_g21"), 1e-3 * ref.at("reml_g11"));
        EXPECT_NEAR(ctx->covparms[2] * s2, ref.at("reml_g22"), 1e-3 * ref.at("reml_g22"));
        close_optimizer(ctx);
    });
}

// Statements the layout does not cover leave the group without a layout,
// after a warning naming the statement; the engine's loader then fails
// cleanly instead of running on a partial layout.
TEST_F(FitBinding, StatementsOutsideTheLayoutAreNamed) {
    const char* const statements[] = {
        "random intercept / subject=Subject group=Days;",
        "random intercept / subject=Subject;\nrandom _residual_ / subject=Days type=ar(1);",
    };
    for (const char* random : statements) {
        SCOPED_TRACE(random);
        const auto body_of = [](PelFitContext* ctx) {
            EXPECT_EQ(ctx->data->random, nullptr);
            EngineSubject subject{};
            ctx->engine_subject = &subject;
            const EngineCallees* calls = estimation_engine_callees();
            EXPECT_EQ(calls->load_subject(ctx, 0), kEngineLoadFailed);
            calls->invert_v_from_factor(ctx, 0);
            EXPECT_EQ(subject.rv_state, kRvStale);
            EXPECT_EQ(subject.v_flags, 0);
            ctx->engine_subject = nullptr;
        };
        EXPECT_TRUE(run_groups(std::string("peltrax data=sleep; class Subject; model Reaction = Days;\n") + random,
                               body_of))
            << log();
        EXPECT_TRUE(host.logContains("are not laid out in this BY group")) << log();
    }
}

// A loaded row's linear predictor carries the subject's random part z'u at
// the current random-effects solution; for the identity link the
// pseudo-response stays the response.
TEST_F(FitBinding, LoadedRowsCarryTheRandomPart) {
    run("random intercept Days / subject=Subject type=un;", true, true, [&](PelFitContext* ctx, Bound& b) {
        std::vector<double> u(36, 0.0);
        u[2] = 5.0, u[3] = 2.0;  // the second subject's intercept and slope
        ctx->re_solution = u.data();
        ctx->re_solution_length = 36;
        ASSERT_EQ(engine_callees(ctx)->load_subject(ctx, 1), 0);
        const SubjectRows* r = ctx->data->rows;
        const Rows raw = sleep_rows();
        ASSERT_EQ(r->subject_row_count, 10);
        for (int64_t k = 0; k < 10; ++k) {
            const double days = raw.days[size_t(10 + k)];
            EXPECT_DOUBLE_EQ(r->row_eta[k], 5.0 + 2.0 * days);
            EXPECT_DOUBLE_EQ(b.subject.subject_z_rows[2 * k + 1], days);
            EXPECT_NEAR(b.subject.subject_response[k], raw.y[size_t(10 + k)], 1e-9);
        }
        ctx->re_solution = nullptr;
        ctx->re_solution_length = 0;
    });
}

// A SUBJECT= effect nested in the subjects (plot within block): the index
// records carry each row's block and plot, a subject's rows follow one
// another plot by plot, and the sub-subject tree the data pass built gives
// each key the subject and the plot's position among the subject's plots,
// the position the replicated blocks of the random effects take. The engine
// reads a subject block by block (the covariance binding's block list and
// selection) to the same rows as the whole subject, bit for bit; the keys go
// through the work file when memory is short, to the same tree.
TEST_F(FitBinding, NestedSubjectsReadBlockByBlock) {
    const std::string program =
        "peltrax data=nested; class block plot; model Reaction = Days;\n"
        "random intercept / subject=block; random intercept / subject=plot(block);";
    for (const int64_t memory_kb : {int64_t(-1), int64_t(1)}) {
        SCOPED_TRACE(memory_kb);
        host::runConfig().memsizeKb = memory_kb;
        const bool ran = run_groups(program, [&](PelFitContext* ctx) {
            host::runConfig().memsizeKb = -1;
            ASSERT_EQ(layout_covariance_parameters(ctx, ctx->data), 0);
            Bound b;
            b.attach(ctx, true);
            const GroupData* d = ctx->data;
            ASSERT_EQ(d->subject_count, 3);
            ASSERT_EQ(d->key_effects, 2);
            ASSERT_EQ(d->index_record_ints, 5);
            ASSERT_TRUE(d->blocks_grouped);
            ASSERT_NE(d->subsubjects, nullptr);
            EXPECT_EQ(d->block_count, 3);
            // Used rows per plot in the order of the plots' levels: B1 P1 P2 P3,
            // B2 Q1 Q4 (Q9 has no response), B3 R1 (one row without one) R2.
            const std::vector<std::vector<int32_t>> counts = {{3, 3, 3}, {3, 3, 0}, {2, 6, 0}};
            const std::vector<int32_t> present = {3, 2, 2};
            for (int32_t s = 0; s < 3; ++s) {
                for (int32_t l = 0; l < 3; ++l) EXPECT_EQ(d->level_counts[s][l], counts[size_t(s)][size_t(l)]) << s;
                EXPECT_EQ(d->level_totals[s][0], 3) << s;
                EXPECT_EQ(d->blocks_present[s], present[size_t(s)]);
            }
            EXPECT_EQ(d->max_block_rows, 6);
            // Every index record: its key's index vector is the subject and
            // the replicate position of the plot.
            const RandomColumnEffect* nested = nullptr;
            for (int32_t k = 0; k < d->random->effect_count; ++k)
                if (d->random->effects[k].nested != nullptr) nested = &d->random->effects[k];
            ASSERT_NE(nested, nullptr);
            std::vector<int32_t> index(size_t(5 * d->obs_used));
            ASSERT_GE(hostUtilSeek(d->index_file, 0.0), 0);
            ASSERT_GE(hostUtilRead(d->index_file, index.data(), int64_t(4 * index.size())), 0);
            std::vector<double> record(size_t(d->record_values));
            for (int64_t r = 0; r < d->obs_used; ++r) {
                const int32_t* rec = &index[size_t(5 * r)];
                ASSERT_TRUE(read_data_record(ctx, rec[0], record.data()));
                int32_t got[2] = {-2, -2};
                subsubject_index(d->subsubjects, rec + 3, got);
                EXPECT_EQ(got[0], rec[3]) << r;
                EXPECT_EQ(got[1], nested_subject_position(*nested->nested, record.data())) << r;
                if (r > 0 && index[size_t(5 * r - 2)] == rec[3]) {
                    EXPECT_LE(index[size_t(5 * r - 1)], rec[4]) << r;
                }
            }
            const int32_t unknown[2] = {7, 99};
            int32_t none[2] = {0, 0};
            subsubject_index(d->subsubjects, unknown, none);
            EXPECT_EQ(none[0], -1);
            EXPECT_EQ(none[1], -1);
            // The whole subject, then its blocks through the engine's table.
            const EngineCallees* calls = engine_callees(ctx);
            const int32_t p = d->q, q = d->random->q;
            for (int32_t s = 0; s < 3; ++s) {
                SCOPED_TRACE(s);
                ASSERT_EQ(calls->load_subject(ctx, s), 0);
                const int64_t n = b.subject.subject_rows;
                const std::vector<double> y(b.subject.subject_response, b.subject.subject_response + n);
                const std::vector<double> x(b.subject.subject_x_rows, b.subject.subject_x_rows + n * p);
                const std::vector<double> z(b.subject.subject_z_rows, b.subject.subject_z_rows + n * q);
                ASSERT_EQ(calls->subject_block_list(ctx, s), 3);
                std::vector<double> by, bx, bz;
                for (int32_t k = 0; k < 3; ++k) {
                    int64_t rows = -1;
                    ASSERT_EQ(calls->select_subject_block(ctx, k, &rows), 0);
                    EXPECT_EQ(rows, counts[size_t(s)][size_t(k)]);
                    EXPECT_EQ(ctx->data->rows->current_subject, s);
                    by.insert(by.end(), b.subject.subject_response, b.subject.subject_response + rows);
                    bx.insert(bx.end(), b.subject.subject_x_rows, b.subject.subject_x_rows + rows * p);
                    bz.insert(bz.end(), b.subject.subject_z_rows, b.subject.subject_z_rows + rows * q);
                }
                EXPECT_EQ(by, y);
                EXPECT_EQ(bx, x);
                EXPECT_EQ(bz, z);
                int64_t rows = 0;
                EXPECT_NE(calls->select_subject_block(ctx, 3, &rows), 0);
            }
        });
        host::runConfig().memsizeKb = -1;
        EXPECT_TRUE(ran) << log();
    }
}

// A G-side spatial structure measures a composite pair by the rows' own
// coordinate values: every row gives its values of Days and y, and MAXDIST=
// admits exactly the pairs a brute-force count over the data admits.
TEST_F(FitBinding, GSideSpatialCoordinatesBoundTheCompositePairs) {
    const std::string program =
        "peltrax data=spatial; class site; model Reaction = Days;\n"
        "random intercept / subject=site type=sp(exp)(Days y);";
    const bool ran = run_groups(program, [&](PelFitContext* ctx) {
        ctx->scale_handling = 2;
        ASSERT_EQ(layout_covariance_parameters(ctx, ctx->data), 0);
        Bound b;
        b.attach(ctx, false);
        ASSERT_EQ(ctx->data->subject_count, 4);
        const EngineCallees* calls = engine_callees(ctx);
        ASSERT_EQ(calls->row_coordinates(ctx, 0, 0, nullptr, 0), 3);
        // Every row's coordinates, subjects visited out of order so that
        // each call finds another subject in hand.
        for (int32_t s : {2, 0, 3, 1, 2}) {
            for (int32_t r = 4; r >= 0; --r) {
                double at[3] = {-1, -1, -1};
                ASSERT_EQ(calls->row_coordinates(ctx, s, r, at, 3), 3);
                const int64_t obs = ctx->data->rows->row_obs_number[r];
                const auto want = spatial_point(int(obs - 1));
                EXPECT_EQ(at[0], 2.0) << s << " " << r;
                EXPECT_EQ(at[1], want[0]) << s << " " << r;
                EXPECT_EQ(at[2], want[1]) << s << " " << r;
                EXPECT_EQ((obs - 1) % 4, s);
            }
        }
        double room[2];
        EXPECT_EQ(calls->row_coordinates(ctx, 0, 0, room, 2), -1);
        // The pass over the pairs at a table of limits: pairs inside a site
        // and across sites, each kept when its rows lie at most the limit apart
        // (17 pairs lie exactly 2.5 apart).
        std::fill(b.params.begin(), b.params.end(), 1.0);
        b.params[size_t(b.c) - 1] = 2.5;
        ctx->request_level = 1;
        for (const double limit : {1.7976931348623157e308, 6.0, 4.0, 2.5, 1.0}) {
            SCOPED_TRACE(limit);
            CompositeOptions options{2, nullptr, nullptr, 2147483647, limit};
            ctx->composite_options = &options;
            double want = 0;
            for (int i = 0; i < 20; ++i)
                for (int j = i + 1; j < 20; ++j) {
                    const auto a = spatial_point(i), c = spatial_point(j);
                    want += std::hypot(a[0] - c[0], a[1] - c[1]) <= limit ? 1.0 : 0.0;
                }
            ASSERT_GT(want, 0.0);
            EXPECT_EQ(composite_pair_pass(ctx), 0);
            EXPECT_EQ(ctx->pair_count, want);
            ctx->composite_options = nullptr;
        }
    });
    EXPECT_TRUE(ran) << log();
    // With an R-side structure too, each statement gives its set in the
    // order of the statements: the G-side values, then the row's position.
    const bool both = run_groups(program + "\nrandom _residual_ / subject=site type=ar(1);", [&](PelFitContext* ctx) {
        ctx->scale_handling = 2;
        ASSERT_EQ(layout_covariance_parameters(ctx, ctx->data), 0);
        Bound b;
        b.attach(ctx, false);
        const EngineCallees* calls = engine_callees(ctx);
        ASSERT_EQ(calls->row_coordinates(ctx, 0, 0, nullptr, 0), 5);
        for (int32_t s : {3, 1}) {
            for (int32_t r : {0, 3, 4}) {
                double at[5] = {};
                ASSERT_EQ(calls->row_coordinates(ctx, s, r, at, 5), 5);
                const auto want = spatial_point(int(ctx->data->rows->row_obs_number[r] - 1));
                EXPECT_EQ(std::vector<double>(at, at + 5), (std::vector<double>{2.0, want[0], want[1], 1.0, double(r)}))
                    << s << " " << r;
            }
        }
    });
    EXPECT_TRUE(both) << log();
}

}  // namespace
}  // namespace ovr::peltrax
