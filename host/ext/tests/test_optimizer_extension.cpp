// The optimiser extension qxznlo: random box-constrained quadratics against
// quadprog (tests/data/box_qp_reference.R), clipping for diagonal ones, the
// optimality conditions, and the failure codes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/optimizer_extension.h"
#include "host/ext/optimizer_extension.h"
#include "host/testkit/test_host.h"

namespace {

// One box-constrained quadratic. A is k by k, stored row by row. xmin and fmin hold the expected
// answer and are filled by reference(); the tests that build a problem by hand leave them unset.
// The optimiser sees the problem through options.user, so it has to outlive the run.
struct Problem {
    int k = 0;
    std::vector<double> A, y, lower, upper, xmin;
    double fmin = 0;
    bool fail_callback = false;
};

// The objective (y - x)' A (y - x) and its gradient -2 A (y - x) at options.x.
int32_t value_and_gradient(BoxMinObject* o) {
    const Problem& p = *static_cast<const Problem*>(o->options->user);
    // A nonzero return reports failure to the optimiser; FailureCodesAndClock expects run to turn
    // it into kOptimizerCallbackFailed.
    if (p.fail_callback) return 1;
    const double* x = o->options->x;
    std::vector<double> d(std::size_t(p.k));
    for (int i = 0; i < p.k; ++i) d[std::size_t(i)] = p.y[std::size_t(i)] - x[i];
    double f = 0;
    for (int i = 0; i < p.k; ++i) {
        double ad = 0;
        // Since ad is row i of A d, both the value d' A d and the gradient come out of one pass.
        // The factor -2 below holds because A is symmetric.
        for (int j = 0; j < p.k; ++j) ad += p.A[std::size_t(i * p.k + j)] * d[std::size_t(j)];
        f += d[std::size_t(i)] * ad;
        o->result->gradient[i] = -2 * ad;
    }
    o->result->minimum = f;
    // The callback advances the evaluation counter itself, and not when it fails early.
    ++o->statistics->gradient_count;
    return 0;
}

class Optimizer {
  public:
    Optimizer() {
        iface_ = host::ext::createOptimizerExtension();
        obj_ = slot_entry<BoxMinCreateFn>(iface_, kOptimizerInterfaceCreate)(iface_, 0);
    }
    ~Optimizer() {
        // The object goes before the interface that created it, and its release takes the address
        // of the pointer.
        slot_entry<BoxMinReleaseFn>(obj_->ops, kOptimizerOpRelease)(&obj_);
        slot_entry<BoxMinInterfaceReleaseFn>(iface_, kOptimizerInterfaceRelease)(iface_);
    }
    int32_t op(int n) { return slot_entry<BoxMinOpFn>(obj_->ops, n)(obj_); }
    // Points the options at p and x, then runs apply, prepare and run in that order. A nonzero
    // code from apply is returned at once, so a bad problem is never run; otherwise the result is
    // run's code. x is both the starting point and the place where the minimiser is found.
    int32_t solve(Problem& p, std::vector<double>& x) {
        BoxMinOptions& o = *obj_->options;
        o.bounded = 1;
        o.n = p.k;
        o.gradient_given = 1;
        o.value_given = 1;
        o.x = x.data();
        o.lower = p.lower.data();
        o.upper = p.upper.data();
        o.user = &p;
        obj_->callbacks[kOptimizerCallbackGradient] = reinterpret_cast<void*>(&value_and_gradient);
        const int32_t applied = op(kOptimizerOpApply);
        if (applied != 0) return applied;
        op(kOptimizerOpPrepare);
        return op(kOptimizerOpRun);
    }
    BoxMinObject* object() { return obj_; }

  private:
    void* iface_ = nullptr;
    BoxMinObject* obj_ = nullptr;
};

// Reads one problem per row: k, A, y, lower, upper, xmin, fmin. For k = 2 that is 1 + 4 + 2 + 2 +
// 2 + 2 + 1 = 14 numbers, with fmin at index 13.
std::vector<Problem> reference() {
    std::ifstream in("tests/data/box_qp_reference.csv");
    std::vector<Problem> out;
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string cell;
        std::vector<double> v;
        while (std::getline(ss, cell, ',')) v.push_back(std::stod(cell));
        Problem p;
        p.k = int(v[0]);
        std::size_t at = 1;
        // Cuts the next n numbers off the row and moves on, so the calls below must keep the
        // column order.
        auto take = [&](std::size_t n) {
            std::vector<double> r(v.begin() + long(at), v.begin() + long(at + n));
            at += n;
            return r;
        };
        const std::size_t k = std::size_t(p.k);
        p.A = take(k * k);
        p.y = take(k);
        p.lower = take(k);
        p.upper = take(k);
        // Bounds of magnitude 1e300 or more mean an open side and become the largest finite
        // double.
        for (double& b : p.lower)
            if (b <= -1e300) b = -std::numeric_limits<double>::max();
        for (double& b : p.upper)
            if (b >= 1e300) b = std::numeric_limits<double>::max();
        p.xmin = take(k);
        p.fmin = v[at];
        out.push_back(p);
    }
    return out;
}

TEST(OptimizerExtension, BoxQuadraticsMatchQuadprog) {
    const auto problems = reference();
    ASSERT_EQ(problems.size(), 12u);
    Optimizer opt;
    // Copied because solve takes a changeable Problem. One Optimizer serves all the rows, so
    // applying a new problem over an old one is exercised too.
    for (Problem p : problems) {
        std::vector<double> x(std::size_t(p.k), 0.1);  // possibly outside the box
        const int32_t code = opt.solve(p, x);
        ASSERT_GE(code, kOptimizerRunFirstSuccess) << p.k;
        ASSERT_LE(code, kOptimizerRunLastSuccess) << p.k;
        const double fmin = opt.object()->result->minimum;
        EXPECT_NEAR(fmin, p.fmin, 1e-9 * std::max(1.0, std::fabs(p.fmin))) << p.k;
        for (int i = 0; i < p.k; ++i) {
            EXPECT_NEAR(x[std::size_t(i)], p.xmin[std::size_t(i)], 1e-5) << p.k << " " << i;
            EXPECT_GE(x[std::size_t(i)], p.lower[std::size_t(i)]);
            EXPECT_LE(x[std::size_t(i)], p.upper[std::size_t(i)]);
            // Optimality: a free coordinate has no gradient; one at a bound
            // has a gradient pointing out of the box.
            const double g = opt.object()->result->gradient[i];
            // The tolerance grows with the minimum but never drops below 1e-6: a minimum of 50
            // gives 5e-5.
            const double scale = 1e-6 * std::max(1.0, fmin);
            // Bounds are compared exactly, so a coordinate that stops a hair inside its bound
            // counts as free and must have a vanishing gradient.
            if (x[std::size_t(i)] <= p.lower[std::size_t(i)])
                EXPECT_GE(g, -scale);
            else if (x[std::size_t(i)] >= p.upper[std::size_t(i)])
                EXPECT_LE(g, scale);
            else
                EXPECT_NEAR(g, 0.0, scale) << p.k << " " << i;
        }
    }
}

// A diagonal A: the minimiser is y clipped to the box.
TEST(OptimizerExtension, DiagonalIsClipping) {
    Optimizer opt;
    Problem p;
    p.k = 6;
    p.A.assign(36, 0.0);
    const double w[] = {1, 2, 0.5, 4, 1, 3};
    // In a 6 by 6 matrix stored by rows, the diagonal lies at 0, 7, 14 and so on to 35.
    for (int i = 0; i < 6; ++i) p.A[std::size_t(i * 7)] = w[i];
    // Clipping gives x = (0, 0.3, 1, -0.2, 4, 1). The minimum is 1 + 0.5 * 2.25 + 1 + 3 * 0.09 =
    // 3.395.
    p.y = {-1.0, 0.3, 2.5, -0.2, 5.0, 0.7};
    p.lower = {0, 0, 0, -1, 0, 1};
    p.upper = {1, 1, 1, 1, 4, 2};
    std::vector<double> x(6, 0.5);
    const int32_t code = opt.solve(p, x);
    ASSERT_GE(code, 1);
    double f = 0;
    for (int i = 0; i < 6; ++i) {
        const double c = std::min(std::max(p.y[std::size_t(i)], p.lower[std::size_t(i)]),
                                  p.upper[std::size_t(i)]);
        EXPECT_NEAR(x[std::size_t(i)], c, 1e-9) << i;
        f += w[i] * (p.y[std::size_t(i)] - c) * (p.y[std::size_t(i)] - c);
    }
    EXPECT_NEAR(opt.object()->result->minimum, f, 1e-12);
}

TEST(OptimizerExtension, FailureCodesAndClock) {
    Optimizer opt;
    Problem p;
    p.k = 2;
    p.A = {2, 0.5, 0.5, 1};
    // At the corner (0, 0) the gradient is (5, 3). Both parts are positive, so moving into the box
    // raises the objective and the corner is the minimiser.
    p.y = {-1, -1};
    p.lower = {0, 0};
    p.upper = {1, 1};
    std::vector<double> x(2, 0.5);
    // Run before apply.
    EXPECT_EQ(opt.op(kOptimizerOpRun), kOptimizerNotApplied);
    // Crossed bounds; NaN bounds; no parameters.
    p.lower = {0, 2};
    EXPECT_EQ(opt.solve(p, x), kOptimizerBadProblem);
    p.lower = {0, std::nan("")};
    EXPECT_EQ(opt.solve(p, x), kOptimizerBadProblem);
    p.lower = {0, 0};
    p.k = 0;
    EXPECT_EQ(opt.solve(p, x), kOptimizerBadProblem);
    p.k = 2;
    // A failing callback.
    p.fail_callback = true;
    EXPECT_EQ(opt.solve(p, x), kOptimizerCallbackFailed);
    p.fail_callback = false;
    // The same object must still solve a good problem after all the refusals above. The zeros are
    // compared exactly because the solution lies on the bounds.
    ASSERT_GE(opt.solve(p, x), 1);
    EXPECT_EQ(x[0], 0.0);
    EXPECT_EQ(x[1], 0.0);
    // The clock: the first elapsed request sets the reference.
    void* clock = opt.object()->clock;
    BoxMinClockReading a{}, b{};
    ASSERT_EQ(slot_entry<BoxMinClockReadFn>(clock, kOptimizerClockRead)(clock, &a), 0);
    // Starting from -1 shows that the zeros checked below were really written.
    int64_t s = -1, us = -1;
    auto elapsed = slot_entry<BoxMinClockElapsedFn>(clock, kOptimizerClockElapsed);
    ASSERT_EQ(elapsed(clock, opt.object()->statistics, &a, &s, &us), 0);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(us, 0);
    ASSERT_EQ(slot_entry<BoxMinClockReadFn>(clock, kOptimizerClockRead)(clock, &b), 0);
    ASSERT_EQ(elapsed(clock, opt.object()->statistics, &b, &s, &us), 0);
    // Two readings may fall within the same microsecond, so zero is allowed.
    EXPECT_GE(s * 1000000 + us, 0);
}

TEST(OptimizerExtension, LoadsByName) {
    host::testkit::TestHost host;
    const auto step = host.runStep([&] {
        HostKernel* k = host.object()->kernel;
        void* i = reinterpret_cast<KernelExtensionLoadFn>(k->slot[kKernelExtensionLoad])(
            k, kOptimizerExtensionName, kOptimizerExtensionNameLength, 0);
        // A failed assertion leaves just the lambda; the status check after the step still runs.
        ASSERT_NE(i, nullptr);
        slot_entry<BoxMinInterfaceReleaseFn>(i, kOptimizerInterfaceRelease)(i);
    });
    EXPECT_EQ(step.status, 0);
}

}  // namespace
