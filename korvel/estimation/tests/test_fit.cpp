// Whole fits through the state machine: the default road (MIVQUE0 starting
// values, then the bounded fit), the PARMS-started bounded fit and the Newton
// road, against lme4 and nlme and against each other; METHOD=MIVQUE0 against
// its closed form on balanced data.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/tests/estimation_fixture.h"

namespace {

using namespace kor_test;
using kor_linear::pk;

enum class Road { Default, Parms, Newton };

void fit(KorEstimationState& s, Road road, const std::vector<double>& parms = {}) {
    s.convergence_tolerance = 1e-12;  // as the oracles, fitted with tightened tolerances
    s.bounded_fit = 1;
    s.mivque0_start = road != Road::Parms;
    s.newton_after_start = road == Road::Newton;
    kor_init_covparms(&s, road == Road::Parms ? parms.data() : nullptr);
    EXPECT_EQ(kor_run_fit(&s), 0);
    EXPECT_EQ(s.fit_done, 1);
}

struct Expect {
    const char* oracle_case;
    std::vector<const char*> parms;
};

void expect_oracle(const KorEstimationState& s, const Expect& e, double tol) {
    EXPECT_LT(relative_error(kor_minus_two_log_likelihood(&s), oracle(e.oracle_case, "m2ll")), 1e-9)
        << e.oracle_case;
    for (std::size_t i = 0; i < e.parms.size(); ++i)
        EXPECT_LT(relative_error(s.cov_parms[i], oracle(e.oracle_case, e.parms[i])), tol)
            << e.oracle_case << " " << e.parms[i] << " " << s.cov_parms[i];
}

TEST(Fit, SleepstudyDefaultRoadMatchesLme4) {
    for (const int method : {kMethodReml, kMethodMl}) {
        const Expect e{method == kMethodReml ? "sleepstudy_un_reml" : "sleepstudy_un_ml",
                       {"un11", "un21", "un22", "residual"}};
        Model m;
        sleepstudy(m);
        KorEstimationState& s = m.build(method);
        fit(s, Road::Default);
        expect_oracle(s, e, 1e-6);
        EXPECT_LT(relative_error(s.fixed_solution[0], oracle(e.oracle_case, "beta0")), 1e-8);
        EXPECT_LT(relative_error(s.fixed_solution[1], oracle(e.oracle_case, "beta1")), 1e-8);
        EXPECT_EQ(s.convergence_status, 0);
    }
}

TEST(Fit, RoadsAgree) {
    Model a, b, c;
    sleepstudy(a);
    sleepstudy(b);
    sleepstudy(c);
    fit(a.build(kMethodReml), Road::Default);
    fit(b.build(kMethodReml), Road::Parms, {100.0, 0.0, 10.0, 1000.0});
    fit(c.build(kMethodReml), Road::Newton);
    // Each road stops at its own iterate below the criterion: equal to the
    // digits the criterion guarantees, the objective to rounding.
    for (int i = 0; i < 4; ++i) {
        EXPECT_LT(relative_error(b.s.cov_parms[i], a.s.cov_parms[i]), 2e-6) << i;
        EXPECT_LT(relative_error(c.s.cov_parms[i], a.s.cov_parms[i]), 2e-6) << i;
    }
    EXPECT_LT(relative_error(b.s.objective, a.s.objective), 1e-12);
    EXPECT_LT(relative_error(c.s.objective, a.s.objective), 1e-12);
}

TEST(Fit, OtherStructuresMatchTheirOracles) {
    {
        Model m;
        sleepstudy(m, false);
        fit(m.build(kMethodReml), Road::Default);
        expect_oracle(m.s, {"sleepstudy_vc_reml", {"vc", "residual"}}, 1e-6);
    }
    {
        Model m;
        dyestuff(m);
        fit(m.build(kMethodReml), Road::Default);
        expect_oracle(m.s, {"dyestuff_vc_reml", {"vc", "residual"}}, 1e-6);
    }
    // gls stops its optimiser about 1e-6 (relative) short in these
    // parameters: a first-principles polish of its REML answer moves the
    // residual variance by 1.3e-6 towards ours. The likelihood agrees to 1e-9.
    for (const int method : {kMethodReml, kMethodMl}) {
        Model m;
        orthodont_ar1(m);
        fit(m.build(method), Road::Default);
        expect_oracle(m.s,
                      {method == kMethodReml ? "orthodont_ar1_reml" : "orthodont_ar1_ml",
                       {"rho", "residual"}},
                      3e-6);
    }
}

// Spatial structures start from repaired MIVQUE0 values (MIVQUE0 leaves the
// power and the range at 0, where V has no correlation to estimate from) and
// reach the AR(1) optimum of gls in their own parameters.
TEST(Fit, SpatialStartsReachTheAr1Optimum) {
    struct Case {
        int32_t kind;
        double (*from_rho)(double);  // the spatial parameter of an AR(1) rho
    };
    const Case cases[] = {
        {kSpPow, [](double rho) { return std::sqrt(rho); }},
        {kSpExp, [](double rho) { return -2.0 / std::log(rho); }},
    };
    for (const Case& c : cases)
        for (const int method : {kMethodReml, kMethodMl}) {
            const char* o = method == kMethodReml ? "orthodont_ar1_reml" : "orthodont_ar1_ml";
            Model m;
            orthodont_spatial(m, c.kind);
            fit(m.build(method), Road::Default);
            EXPECT_EQ(m.s.convergence_status, 0) << c.kind;
            EXPECT_LT(relative_error(kor_minus_two_log_likelihood(&m.s), oracle(o, "m2ll")), 1e-9)
                << c.kind << " " << o;
            EXPECT_LT(relative_error(m.s.cov_parms[0], c.from_rho(oracle(o, "rho"))), 3e-6)
                << c.kind << " " << o;
            EXPECT_LT(relative_error(m.s.cov_parms[1], oracle(o, "residual")), 3e-6) << o;
        }
}

// Balanced one-way data: MIVQUE0 equals the ANOVA estimates (and REML).
TEST(Fit, Mivque0OnBalancedDataIsTheAnovaEstimate) {
    Model m;
    dyestuff(m);
    KorEstimationState& s = m.build(kMethodReml);
    s.bounded_fit = 0;
    s.mivque0_method = 1;
    s.final_derivatives_wanted = 0;
    kor_init_covparms(&s, nullptr);
    EXPECT_EQ(kor_run_fit(&s), 0);
    EXPECT_EQ(s.fit_done, 1);
    // Closed form: MSE and (MSA - MSE) / n.
    double grand = 0;
    std::vector<double> means;
    for (const auto& sub : m.subjects) {
        double sum = 0;
        for (double y : sub.y) sum += y;
        means.push_back(sum / sub.y.size());
        grand += sum;
    }
    const int a = 6, n = 5;
    grand /= a * n;
    double ssa = 0, sse = 0;
    for (int i = 0; i < a; ++i) {
        ssa += n * (means[i] - grand) * (means[i] - grand);
        for (double y : m.subjects[i].y) sse += (y - means[i]) * (y - means[i]);
    }
    const double mse = sse / (a * (n - 1)), msa = ssa / (a - 1);
    EXPECT_LT(relative_error(s.cov_parms[1], mse), 1e-10);
    EXPECT_LT(relative_error(s.cov_parms[0], (msa - mse) / n), 1e-10);
    EXPECT_LT(relative_error(s.cov_parms[0], oracle("dyestuff_vc_reml", "vc")), 1e-6);
}

// The asymptotic covariance is twice the inverse Hessian of -2 log L; at the
// REML optimum its diagonal is positive and the Hessian positive definite.
TEST(Fit, AsymptoticCovarianceAtTheOptimum) {
    Model m;
    sleepstudy(m);
    KorEstimationState& s = m.build(kMethodReml);
    fit(s, Road::Default);
    EXPECT_EQ(kor_asymptotic_covariance(&s), 4);
    EXPECT_EQ(s.hessian_positive_definite, 1);
    for (int i = 0; i < 4; ++i) EXPECT_GT(s.asymptotic_cov[pk(i, i)], 0.0);
    // The gradient at the optimum is negligible.
    for (int i = 0; i < 4; ++i) EXPECT_LT(std::fabs(s.gradient[i]), 1e-6);
}

// A fit that asks for the data pass is not final at its start: the first
// convergence test that wants more iterations walks every subject once with
// the pass active, then ends with the estimates it has (no Newton step) and
// their final objective pass.
int32_t (*data_pass_base_load)(KorEstimationState*) = nullptr;
std::vector<int32_t> data_pass_loads;

int32_t recording_load(KorEstimationState* st) {
    if (st->data_pass_active) data_pass_loads.push_back(st->subject_index);
    return data_pass_base_load(st);
}

// Dyestuff without the bounded fit, its rows loaded through the recorder;
// MIVQUE0 asked for but dropped by the data pass.
KorEstimationState& recorded_fit(Model& m, bool data_pass) {
    dyestuff(m);
    KorEstimationState& s = m.build(kMethodReml);
    s.bounded_fit = 0;
    s.mivque0_start = 1;
    s.final_derivatives_wanted = 0;
    s.data_pass_wanted = data_pass ? 1 : 0;
    kor_init_covparms(&s, nullptr);
    data_pass_base_load = s.entries.load_subject_rows;
    s.entries.load_subject_rows = &recording_load;
    data_pass_loads.clear();
    return s;
}

TEST(Fit, DataPassWalksEverySubjectAndEndsWithTheEstimatesItHas) {
    Model m;
    KorEstimationState& s = recorded_fit(m, true);
    EXPECT_EQ(s.fit_done, 0);
    EXPECT_EQ(s.mivque0_pending, 0);
    const std::vector<double> start(s.cov_parms, s.cov_parms + 2);

    Model ref;
    dyestuff(ref);
    KorEstimationState& r = ref.build(kMethodReml);
    kor_init_covparms(&r, start.data());
    const double objective = kor_objective_at_params(&r);

    EXPECT_EQ(kor_run_fit(&s), 0);
    EXPECT_EQ(s.fit_done, 1);
    EXPECT_EQ(s.final_pass, 1);
    EXPECT_EQ(s.data_pass_active, 0);
    EXPECT_EQ(data_pass_loads, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(s.cov_parms[0], start[0]);
    EXPECT_EQ(s.cov_parms[1], start[1]);
    EXPECT_LT(relative_error(s.objective, objective), 1e-12);

    // Without it the same road walks no data pass.
    Model n;
    KorEstimationState& t = recorded_fit(n, false);
    EXPECT_EQ(t.mivque0_pending, 1);
    EXPECT_EQ(kor_run_fit(&t), 0);
    EXPECT_TRUE(data_pass_loads.empty());
}

// Without the bounded fit and without the data pass, the fit started from
// the default G = 0 ends with the MIVQUE0 estimates; on the balanced
// dyestuff they are the ANOVA estimates, (MSB - MSW) / 5 = 1764.05 for Batch
// and MSW = 2451.25, the REML optimum, not the starting G = 0.
TEST(Fit, WithoutTheBoundedFitTheZeroStartEndsAtTheMivque0Estimates) {
    for (const int road : {0, 1, 2, 3}) {
        const bool extra = road & 1, derivatives = road & 2;
        SCOPED_TRACE(std::string(extra ? "extra objective pass" : "no extra pass") +
                     (derivatives ? ", final derivatives" : ""));
        Model m;
        KorEstimationState& s = recorded_fit(m, false);
        s.extra_objective_pass = extra ? 1 : 0;
        s.final_derivatives_wanted = derivatives ? 1 : 0;
        kor_init_covparms(&s, nullptr);
        EXPECT_EQ(s.cov_parms[0], 0.0);
        EXPECT_EQ(kor_run_fit(&s), 0);
        EXPECT_EQ(s.fit_done, 1);
        EXPECT_LT(relative_error(s.cov_parms[0], 1764.05), 1e-10);
        EXPECT_LT(relative_error(s.cov_parms[1], 2451.25), 1e-10);
        EXPECT_LT(relative_error(kor_minus_two_log_likelihood(&s), oracle("dyestuff_vc_reml", "m2ll")), 1e-9);
    }
}

// The anisotropy start: six candidates (scale 0.5, 1.5; angle 0, pi/4,
// 3pi/4), the smallest objective kept, ties to the later candidate, an
// unusable objective counted as the largest value.
struct AnisotropyCase {
    const char* what;
    std::vector<double> values;  // objective of the candidates in their order
    double scale, angle;         // the start kept
};

struct AnisotropyProbe {
    KorEstimationState* s;
    const std::vector<double>* values;
    int32_t calls = 0;
    std::vector<std::pair<double, double>> tried;
    static double objective(void* c) {
        auto* p = static_cast<AnisotropyProbe*>(c);
        p->tried.emplace_back(p->s->cov_parms[2], p->s->cov_parms[3]);
        return (*p->values)[size_t(p->calls++)];
    }
};

TEST(Fit, AnisotropyStartKeepsTheBestCandidate) {
    const double pi = std::acos(-1.0), nan = std::nan("");
    const AnisotropyCase cases[] = {
        {"smallest", {5, 4, 3, 6, 2.5, 7}, 1.5, pi / 4},
        {"tie to the later", {1, 2, 3, 1, 4, 5}, 1.5, 0},
        {"first", {0.5, 2, 3, 1, 4, 5}, 0.5, 0},
        {"none usable", {DBL_MAX, nan, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX}, 1.5, 3 * pi / 4},
        {"unusable never wins", {DBL_MAX, 9, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX}, 0.5, pi / 4},
    };
    for (const AnisotropyCase& c : cases) {
        SCOPED_TRACE(c.what);
        Model m;
        dyestuff(m);
        KorEstimationState& s = m.build(kMethodReml);
        KorEstStructure sp;
        sp.type = kCovSp;
        sp.subtype = kSpExpga;
        sp.first_parm = 0;
        sp.parm_count = 4;  // variance, range, scale, angle
        sp.leading_variance = 1;
        sp.r_side = 1;
        s.structures = &sp;
        s.structure_count = 1;
        s.cov_parm_count = 4;
        std::vector<double> theta{2.0, 1.0, 0.5, 0.0, 1.0};
        s.cov_parms = theta.data();
        AnisotropyProbe probe{&s, &c.values};
        EXPECT_EQ(kor_anisotropy_start(&s, &AnisotropyProbe::objective, &probe), 6);
        const std::vector<std::pair<double, double>> order{{0.5, 0}, {0.5, pi / 4}, {0.5, 3 * pi / 4},
                                                           {1.5, 0}, {1.5, pi / 4}, {1.5, 3 * pi / 4}};
        ASSERT_EQ(probe.tried.size(), order.size());
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(probe.tried[i].first, order[i].first) << i;
            EXPECT_DOUBLE_EQ(probe.tried[i].second, order[i].second) << i;
        }
        EXPECT_EQ(theta[2], c.scale);
        EXPECT_DOUBLE_EQ(theta[3], c.angle);
        EXPECT_EQ(theta[0], 2.0);  // the other parameters as they were
        EXPECT_EQ(theta[1], 1.0);
    }
}

}  // namespace
