// The objective and every derivative sum through the equations of the fixed
// and random effects equal those through V_i, subject by subject: a UN G
// (packed, with second derivatives), variance components, a variance at 0
// (its column left out of the absorption), ML, and weights. A G that is not
// positive definite goes through V_i on both.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/kor_mme_route.h"
#include "korvel/estimation/tests/estimation_fixture.h"

namespace {

using namespace kor_test;
using kor_linear::packed_size;

struct Sums {
    double objective = 0, log_det = 0, quad = 0;
    std::vector<std::vector<double>> arrays;
};

// The weighted cross-products [X Z y]'W[X Z y] of a model of one subject
// (packed by rows), as the set-up sums them.
std::vector<double> equations_of(const Model& m) {
    const Model::Subject& one = m.subjects[0];
    const int32_t p = m.p, q = m.q, order = p + q + 1;
    std::vector<double> c(size_t(packed_size(order)), 0.0);
    std::vector<double> line(static_cast<size_t>(order), 0.0);
    for (size_t j = 0; j < one.y.size(); ++j) {
        std::copy_n(one.x.begin() + int64_t(j) * p, p, line.begin());
        std::copy_n(one.z.begin() + int64_t(j) * q, q, line.begin() + p);
        line[size_t(p + q)] = one.y[j];
        const double w = m.weighted ? one.w[j] : 1.0;
        for (int32_t a = 0; a < order; ++a)
            for (int32_t b = 0; b <= a; ++b) c[size_t(kor_linear::pk(a, b))] += w * line[size_t(a)] * line[size_t(b)];
    }
    return c;
}

enum class Route { kV, kEquations, kSetUpEquations };

// The loader's answer to a route that wants the design rows after all: the
// one subject's X and Z rows back in its view, and the subject loaded again.
Model* g_rows_model = nullptr;
int32_t g_design_loads = 0;
int32_t rows_design(KorEstimationState* s, int32_t design) {
    if (design) {
        ++g_design_loads;
        g_rows_model->views[0].x = g_rows_model->subjects[0].x.data();
        g_rows_model->views[0].z = g_rows_model->subjects[0].z.data();
    }
    return s->entries.load_subject_rows(s);
}

// The record's own G derivative entry, wrapped by the poisoning one below.
int32_t (*g_first_entry)(KorEstimationState*, int32_t, double*) = nullptr;

// The derivative entry made wrong in every parameter but the residual
// variance: a route that forms its G-side products from the structures'
// kernels never reads it.
int32_t poisoned_g_first(KorEstimationState* s, int32_t t, double* out) {
    const int32_t any = g_first_entry(s, t, out);
    if (t != s->residual_index)
        for (int64_t i = 0; i < packed_size(s->subject_random_count); ++i) out[i] = 3.0 * out[i] + 1.0;
    return any;
}

// The objective and the derivative pass at theta on the route asked for;
// kSetUpEquations loads no X and Z rows and gives the route the
// cross-products of the one subject instead. poison makes the record's own
// G derivative entry wrong (see poisoned_g_first).
Sums evaluate(void (*data)(Model&), bool weighted, int method, const std::vector<double>& theta, Route route,
              bool poison = false) {
    Model m;
    data(m);
    if (weighted) {
        m.weighted = true;
        int i = 0;
        for (auto& sub : m.subjects)
            for (double& w : sub.w) w = 0.5 + 0.25 * double(i++ % 5);
    }
    KorEstimationState& s = m.build(method);
    s.mme_route = route != Route::kV ? 1 : 0;
    std::vector<double> equations;
    if (route == Route::kSetUpEquations) {
        equations = equations_of(m);
        s.mme_equations = equations.data();
        m.views[0].x = nullptr;
        m.views[0].z = nullptr;
        g_rows_model = &m;
        s.entries.load_rows_design = &rows_design;
    }
    if (poison) {
        g_first_entry = s.entries.g_first_derivative;
        s.entries.g_first_derivative = &poisoned_g_first;
    }
    for (size_t i = 0; i < theta.size(); ++i) s.cov_parms[i] = theta[i];
    Sums out;
    out.objective = kor_objective_at_params(&s);
    out.log_det = s.log_det_sum;
    out.quad = s.residual_quad_sum;
    EXPECT_EQ(kor_derivatives_at_params(&s), 0);
    const int64_t k = s.cov_parm_count, p = s.fixed_count, kk = packed_size(k), pp = packed_size(p);
    const auto take = [&](const double* a, int64_t n) { out.arrays.emplace_back(a, a + n); };
    take(s.sum_trace, k);
    take(s.sum_quad, k);
    take(s.sum_trace2, kk);
    take(s.sum_trace_ab, kk);
    take(s.sum_quad_ab, kk);
    take(s.sum_cross, kk);
    take(s.fixed_a, k * pp);
    take(s.fixed_ab, kk * pp);
    take(s.fixed_second, kk * pp);
    take(s.fixed_w, k * p);
    take(s.gradient, k);
    take(s.hessian, kk);
    return out;
}

void sleepstudy_un(Model& m) { sleepstudy(m); }
void sleepstudy_vc(Model& m) { sleepstudy(m, false); }

// Sleepstudy with a random intercept and slope as two variance components.
void sleepstudy_two_vc(Model& m) {
    sleepstudy(m);
    KorEstStructure a, b;
    b.first_parm = 1;
    b.g_offset = 1;
    m.structures = {a, b};
    m.cov_parms = 3;
    m.residual_index = 2;
    m.g_diagonal = true;
}

// The last structure of m becomes `type` with two parameters, the residual
// variance after them.
void two_parameters(Model& m, uint32_t type) {
    KorEstStructure& st = m.structures.back();
    st.type = type;
    st.parm_count = 2;
    m.residual_index = st.first_parm + 2;
    m.cov_parms = m.residual_index + 1;
}

// Sleepstudy with the intercept and slope under CS (an identity and an
// all-ones derivative) or AR(1) (derivatives formed element by element,
// second derivatives too).
void sleepstudy_cs(Model& m) {
    sleepstudy(m);
    two_parameters(m, kCovCs);
}
void sleepstudy_ar1(Model& m) {
    sleepstudy(m);
    two_parameters(m, kCovAr1);
}

// Sleepstudy with a diagonal G whose slope variance is an AR(1) of order 1:
// its derivative is formed, on G's diagonal, by the element kernel.
void sleepstudy_vc_ar1(Model& m) {
    sleepstudy_two_vc(m);
    two_parameters(m, kCovAr1);
}

struct Case {
    const char* name;
    void (*data)(Model&);
    std::vector<double> theta;
    int method = kMethodReml;
    bool weighted = false;
};

// The objective, log det V and every derivative sum of the equations (e)
// equal those through V (v).
void expect_same_sums(const Sums& e, const Sums& v, const char* name) {
    EXPECT_LT(relative_error(e.objective, v.objective), 1e-11) << name;
    EXPECT_LT(relative_error(e.log_det, v.log_det), 1e-11) << name;
    ASSERT_EQ(e.arrays.size(), v.arrays.size());
    for (size_t a = 0; a < v.arrays.size(); ++a) {
        // (X'V^-1 V_a V^-1 r vanishes when Z = X: rounding alone is left.)
        double scale = 1e-5;
        for (double x : v.arrays[a]) scale = std::max(scale, std::fabs(x));
        for (size_t i = 0; i < v.arrays[a].size(); ++i)
            EXPECT_LT(std::fabs(e.arrays[a][i] - v.arrays[a][i]) / scale, 1e-9)
                << name << " array " << a << " element " << i << " " << e.arrays[a][i] << " " << v.arrays[a][i];
    }
}

TEST(MmeRoute, EqualsTheVRoute) {
    const std::vector<Case> cases{
        {"UN REML", sleepstudy_un, {500.0, -20.0, 40.0, 700.0}},
        {"UN ML", sleepstudy_un, {400.0, 15.0, 30.0, 600.0}, kMethodMl},
        {"UN weighted", sleepstudy_un, {600.0, 10.0, 35.0, 650.0}, kMethodReml, true},
        {"VC REML", sleepstudy_vc, {1000.0, 900.0}},
        {"two VC", sleepstudy_two_vc, {600.0, 35.0, 650.0}},
        {"two VC, slope variance 0", sleepstudy_two_vc, {600.0, 0.0, 650.0}},
        {"two VC ML weighted", sleepstudy_two_vc, {500.0, 20.0, 700.0}, kMethodMl, true},
        {"dyestuff", dyestuff, {1500.0, 2500.0}},
        {"UN not positive definite, V is", sleepstudy_un, {500.0, 160.0, 40.0, 2000.0}},
    };
    for (const Case& c : cases) {
        expect_same_sums(evaluate(c.data, c.weighted, c.method, c.theta, Route::kEquations),
                         evaluate(c.data, c.weighted, c.method, c.theta, Route::kV), c.name);
    }
}

// Dyestuff as one subject: the six batches are six random columns of one
// variance component (random Batch without SUBJECT=).
void dyestuff_one_subject(Model& m) {
    Model by_batch;
    dyestuff(by_batch);
    m.p = 1;
    m.q = int32_t(by_batch.subjects.size());
    m.subjects.assign(1, Model::Subject{});
    Model::Subject& one = m.subjects[0];
    for (size_t b = 0; b < by_batch.subjects.size(); ++b)
        for (double y : by_batch.subjects[b].y) {
            one.x.push_back(1.0);
            for (int32_t c = 0; c < m.q; ++c) one.z.push_back(c == int32_t(b) ? 1.0 : 0.0);
            one.y.push_back(y);
            one.w.push_back(1.0);
        }
    KorEstStructure st;
    st.order = m.q;
    m.structures = {st};
    m.cov_parms = 2;
    m.residual_index = 1;
    m.g_diagonal = true;
}

// With no X and Z rows loaded, the set-up's cross-products give the same
// objective and derivative sums as the rows, through V; a G that cannot be
// inverted has the rows loaded with their design rows and goes through V.
TEST(MmeRoute, TheSetUpsCrossProductsStandForTheRows) {
    const std::vector<Case> cases{
        {"REML", dyestuff_one_subject, {1500.0, 2500.0}},
        {"ML weighted", dyestuff_one_subject, {1200.0, 2000.0}, kMethodMl, true},
        {"batch variance 0", dyestuff_one_subject, {0.0, 2500.0}},
        {"batch variance negative: V from the rows", dyestuff_one_subject, {-300.0, 2500.0}},
    };
    for (const Case& c : cases) {
        g_design_loads = 0;
        expect_same_sums(evaluate(c.data, c.weighted, c.method, c.theta, Route::kSetUpEquations),
                         evaluate(c.data, c.weighted, c.method, c.theta, Route::kV), c.name);
        EXPECT_EQ(g_design_loads > 0, c.theta[0] < 0.0) << c.name;
    }
}

TEST(MmeRoute, ChosenForOneSubjectLargerThanItsRandomColumns) {
    struct Shape {
        int32_t subjects, rows, columns;
        bool r_structures, caller_residual, sparse, wanted;
    };
    const std::vector<Shape> shapes{
        {1, 3000, 878, false, false, false, true},   // crossed effects without SUBJECT=
        {18, 10, 2, false, false, false, false},     // many subjects: V_i is small
        {1, 3000, 0, false, false, false, false},    // no random columns
        {1, 30, 40, false, false, false, false},     // more columns than rows
        {1, 3000, 878, true, false, false, false},   // a REPEATED structure
        {1, 3000, 878, false, true, false, false},   // MODRES= residuals
        {1, 3000, 878, false, false, true, false},   // SPARSE
    };
    for (const Shape& x : shapes)
        EXPECT_EQ(kor_mme_route_wanted(x.subjects, x.rows, x.columns, x.r_structures, x.caller_residual, x.sparse),
                  x.wanted)
            << x.subjects << " " << x.rows << " " << x.columns;
}

// Every G-side product of the route comes from the structures' kernels: with
// the record's own G derivative entry made wrong the route's sums still
// equal those of the V route with the right one, over VC, UN, CS, AR(1) and
// a diagonal G of a formed derivative, under REML and ML.
TEST(MmeRoute, FormsItsGSideProductsThroughTheStructures) {
    const std::vector<Case> cases{
        {"UN REML", sleepstudy_un, {500.0, -20.0, 40.0, 700.0}},
        {"two VC ML weighted", sleepstudy_two_vc, {500.0, 20.0, 700.0}, kMethodMl, true},
        {"CS", sleepstudy_cs, {450.0, 60.0, 650.0}},
        {"CS ML", sleepstudy_cs, {300.0, -40.0, 700.0}, kMethodMl},
        {"AR(1)", sleepstudy_ar1, {600.0, 0.3, 640.0}},
        {"AR(1) ML weighted", sleepstudy_ar1, {500.0, -0.2, 700.0}, kMethodMl, true},
        {"VC and AR(1) of order 1", sleepstudy_vc_ar1, {600.0, 35.0, 0.4, 650.0}},
        {"dyestuff", dyestuff, {1500.0, 2500.0}},
    };
    for (const Case& c : cases) {
        const Sums v = evaluate(c.data, c.weighted, c.method, c.theta, Route::kV);
        const Sums e = evaluate(c.data, c.weighted, c.method, c.theta, Route::kEquations, true);
        const Sums bad = evaluate(c.data, c.weighted, c.method, c.theta, Route::kV, true);
        EXPECT_LT(relative_error(e.objective, v.objective), 1e-11) << c.name;
        ASSERT_EQ(e.arrays.size(), v.arrays.size());
        bool poison_seen = false;
        for (size_t a = 0; a < v.arrays.size(); ++a) {
            double scale = 1e-5;
            for (double x : v.arrays[a]) scale = std::max(scale, std::fabs(x));
            for (size_t i = 0; i < v.arrays[a].size(); ++i) {
                EXPECT_LT(std::fabs(e.arrays[a][i] - v.arrays[a][i]) / scale, 1e-9)
                    << c.name << " array " << a << " element " << i << " " << e.arrays[a][i] << " " << v.arrays[a][i];
                if (std::fabs(bad.arrays[a][i] - v.arrays[a][i]) / scale > 1e-6) poison_seen = true;
            }
        }
        // (The V route reads the entry: the poison does reach a reader.)
        EXPECT_TRUE(poison_seen) << c.name;
    }
}

}  // namespace
