// The active-set minimiser under general linear constraints (equalities and
// inequalities kept in a Householder factorisation of the active rows):
// a quadratic programme against quadprog, and the REML criterion of the
// dyestuff layout along an equality and along a binding inequality against
// the dense criterion minimised in R (data/make_constrained_oracles.R).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/tests/estimation_fixture.h"

namespace {

using namespace kor_test;
using kor_linear::pk;

double constrained(const std::string& c, const std::string& q) {
    static const Table t = read_csv("tests/data/constrained_oracles.csv");
    for (const auto& r : t.rows)
        if (r[0] == c && r[1] == q) return std::stod(r[2]);
    ADD_FAILURE() << "no reference " << c << " " << q;
    return std::nan("");
}

// The arrays of a general-constraint problem in n parameters with the given
// rows (equalities first); parameters, gradient and Hessian may be the
// caller's own.
struct Problem {
    int32_t n;
    std::vector<double> rows, rhs, factor, reflectors, scales, null_space, work, hessian, gradient,
        reduced, previous, parameters;
    std::vector<uint8_t> free_marks;
    std::vector<int32_t> active;
    KorActiveSetProblem pr;
    KorActiveSetOptions opt;
    double ridge = 0;
    Problem(int32_t n_, std::vector<double> rows_, std::vector<double> rhs_, int32_t equalities)
        : n(n_), rows(std::move(rows_)), rhs(std::move(rhs_)) {
        const size_t nn = size_t(n) * size_t(n), packed = size_t(n) * size_t(n + 1) / 2;
        factor.assign(nn, 0);
        reflectors.assign(packed, 0);
        scales.assign(size_t(n), 0);
        null_space.assign(nn, 0);
        work.assign(packed + size_t(n), 0);
        hessian.assign(packed, 0);
        gradient.assign(size_t(n), 0);
        reduced.assign(2 * size_t(n), 0);
        previous.assign(size_t(n), 0);
        parameters.assign(size_t(n), 0);
        free_marks.assign(size_t(n), 1);
        active.assign(2 * size_t(n), -1);
        pr.work = work.data();
        pr.hessian = hessian.data();
        pr.gradient = gradient.data();
        pr.reduced_gradient = reduced.data();
        pr.previous_parameters = previous.data();
        pr.parameters = parameters.data();
        pr.free_marks = free_marks.data();
        pr.active_list = active.data();
        pr.constraint_rows = rows.data();
        pr.constraint_rhs = rhs.data();
        pr.constraint_factor = factor.data();
        pr.reflectors = reflectors.data();
        pr.reflector_scales = scales.data();
        pr.null_space = null_space.data();
        opt.parameter_count = n;
        opt.simple_bounds = 0;
        opt.equality_count = equalities;
        opt.inequality_count = int32_t(this->rhs.size()) - equalities;
    }
    // Converged when the gradient lies in the span of the active rows; an
    // active inequality with a negative multiplier is released.
    int32_t report(double tolerance) const {
        std::vector<double> lambda(static_cast<size_t>(n));
        const double rest = active_set_multipliers(&pr, &opt, lambda.data());
        if (rest > tolerance) return 1;
        int32_t worst = -1;
        double smallest = -1e-12;
        for (int32_t a = 0; a < opt.active_count; ++a)
            if (pr.active_list[a] >= opt.equality_count && lambda[size_t(a)] < smallest) {
                smallest = lambda[size_t(a)];
                worst = pr.active_list[a];
            }
        return worst >= 0 ? -(worst + 1) : 0;
    }
    std::vector<double> multipliers() const {
        std::vector<double> lambda(static_cast<size_t>(n)), by_row(rhs.size(), 0.0);
        active_set_multipliers(&pr, &opt, lambda.data());
        for (int32_t a = 0; a < opt.active_count; ++a) by_row[size_t(pr.active_list[a])] = lambda[size_t(a)];
        return by_row;
    }
};

// 1/2 x'Hx - c'x under sum x = 1, x1 - x2 >= 0.1, x3 >= 0, x4 >= 0.2.
struct Quadratic {
    Problem p{4, {1, 1, 1, 1, 1, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 0.1, 0, 0.2}, 1};
    double h[4][4] = {{4, 1, 0.5, 0}, {1, 3, 0.2, 0.1}, {0.5, 0.2, 2, 0.3}, {0, 0.1, 0.3, 1}};
    double c[4] = {1, 2, -1, 0.5};
    int32_t evaluations = 0;
    static double objective(void* context) {
        auto* q = static_cast<Quadratic*>(context);
        ++q->evaluations;
        const double* x = q->p.pr.parameters;
        double f = 0;
        for (int i = 0; i < 4; ++i) {
            f -= q->c[i] * x[i];
            for (int j = 0; j < 4; ++j) f += 0.5 * x[i] * q->h[i][j] * x[j];
        }
        return f;
    }
    static int32_t derivatives(void* context) {
        auto* q = static_cast<Quadratic*>(context);
        const double* x = q->p.pr.parameters;
        for (int i = 0; i < 4; ++i) {
            double g = -q->c[i];
            for (int j = 0; j < 4; ++j) g += q->h[i][j] * x[j];
            q->p.pr.gradient[i] = g;
            for (int j = 0; j <= i; ++j) q->p.pr.hessian[pk(i, j)] = q->h[i][j];
        }
        return 0;
    }
    static int32_t report(void* context) { return static_cast<Quadratic*>(context)->p.report(1e-12); }
    int32_t run(const std::vector<double>& start) {
        p.parameters = start;
        return active_set_minimize(this, &p.pr, &p.opt, &p.ridge, &objective, &derivatives, &report);
    }
};

TEST(ActiveSetGeneral, QuadraticProgrammeMatchesQuadprog) {
    // From the interior of the inequalities, and from a start on x4's bound,
    // which the fit must leave again.
    for (const std::vector<double>& start : {std::vector<double>{0.4, 0.2, 0.2, 0.2},
                                             std::vector<double>{0.3, 0.2, 0.3, 0.2},
                                             std::vector<double>{0.6, 0.0, 0.1, 0.3}}) {
        Quadratic q;
        ASSERT_EQ(q.run(start), 0) << start[0];
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(q.p.parameters[size_t(i)], constrained("qp", "x" + std::to_string(i + 1)), 1e-12) << i;
        EXPECT_NEAR(q.p.pr.objective_value, constrained("qp", "objective"), 1e-12);
        // The equality and the two binding inequalities are active, x4's is not.
        // (quadprog reports the equality's multiplier by its size.)
        const std::vector<double> lambda = q.p.multipliers();
        EXPECT_NEAR(std::fabs(lambda[0]), constrained("qp", "lambda1"), 1e-10);
        for (int i = 1; i < 4; ++i)
            EXPECT_NEAR(lambda[size_t(i)], constrained("qp", "lambda" + std::to_string(i + 1)), 1e-10) << i;
        EXPECT_EQ(q.p.opt.active_count, 3);
    }
}

TEST(ActiveSetGeneral, InfeasibleStartsAndRepeatedRows) {
    Quadratic off_equality;
    EXPECT_EQ(off_equality.run({0.4, 0.2, 0.2, 0.3}), 5);  // sum 1.1
    Quadratic off_inequality;
    EXPECT_EQ(off_inequality.run({0.2, 0.2, 0.3, 0.3}), 5);  // x1 - x2 = 0 < 0.1
    // The equality written twice: the second row is implied by the first and
    // leaves the factorisation; the solution is the same.
    Quadratic twice;
    twice.p = Problem(4, {1, 1, 1, 1, 2, 2, 2, 2, 1, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 2, 0.1, 0, 0.2}, 2);
    ASSERT_EQ(twice.run({0.4, 0.2, 0.2, 0.2}), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(twice.p.parameters[size_t(i)], constrained("qp", "x" + std::to_string(i + 1)), 1e-12) << i;
}

// The REML criterion of the estimation itself as the objective.
struct Reml {
    Model m;
    KorEstimationState* s;
    Problem p;
    Reml(std::vector<double> rows, std::vector<double> rhs, int32_t equalities)
        : p(2, std::move(rows), std::move(rhs), equalities) {
        dyestuff(m);
        s = &m.build(kMethodReml);
        s->mivque0_start = 0;
        s->bounded_fit = 1;  // the objective passes stop at the convergence test
        p.pr.parameters = s->cov_parms;
        p.pr.previous_parameters = s->previous_cov_parms;
        p.pr.gradient = s->gradient;
        p.pr.hessian = s->hessian;
    }
    static double objective(void* c) { return kor_objective_at_params(static_cast<Reml*>(c)->s); }
    static int32_t derivatives(void* c) { return kor_derivatives_at_params(static_cast<Reml*>(c)->s); }
    static int32_t report(void* c) { return static_cast<Reml*>(c)->p.report(1e-10); }
    int32_t run(const std::vector<double>& start) {
        kor_init_covparms(s, start.data());
        return active_set_minimize(this, &p.pr, &p.opt, &p.ridge, &objective, &derivatives, &report);
    }
};

TEST(ActiveSetGeneral, RemlCriterionAlongLinearConstraints) {
    struct Case {
        const char* name;
        std::vector<double> rows, rhs;
        int32_t equalities;
        std::vector<double> start;
    };
    const Case cases[] = {
        // t1 + t2 = 4500, with t1 - t2 >= -5000 never binding.
        {"dyestuff_sum", {1, 1, 1, -1}, {4500, -5000}, 1, {2000, 2500}},
        // t1 >= 2 t2 binds: the free optimum (1764, 2451) lies outside.
        {"dyestuff_ratio", {1, -2, 0, 1}, {0, 1}, 0, {4000, 1900}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reml r(c.rows, c.rhs, c.equalities);
        ASSERT_EQ(r.run(c.start), 0);
        EXPECT_LT(relative_error(r.s->cov_parms[0], constrained(c.name, "t1")), 1e-7) << r.s->cov_parms[0];
        EXPECT_LT(relative_error(r.s->cov_parms[1], constrained(c.name, "t2")), 1e-7) << r.s->cov_parms[1];
    }
}

}  // namespace
