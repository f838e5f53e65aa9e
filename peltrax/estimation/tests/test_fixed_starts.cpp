// Starting fixed effects: the weighted least-squares fit of the working
// response against a dense solve of its normal equations, threaded against
// serial; generalized-logit intercepts fitted by Newton steps against the log
// frequency ratios; the moment start of a beta precision against R.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "common/host/tests/live_host.h"
#include "common/host/thread_runner.h"
#include "peltrax/driver/driver.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/engine/tests/local_runner.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/tests/est_fixture.h"

namespace {

using namespace ovr::peltrax;

// A Poisson response with the log link: x = (1, t, t^2 - 2), mean exp(x'b),
// with weights and frequencies; observation 5 cannot be loaded.
struct PoissonRows {
    int64_t n = 0;
    std::vector<double> x;  // 3 per observation
    std::vector<double> y, w, f;
    // Holds the row of the observation loaded last. The engine's x pointer refers to this buffer,
    // so the next load overwrites what it points at.
    std::vector<double> row;
    int32_t end_status = 0;
    int32_t end_result = 0;
};
// The loader and end-of-step callbacks receive only the context, so they find their rows here. It
// must be set before a step that uses them starts.
PoissonRows* g_rows = nullptr;

PoissonRows make_rows(int64_t n) {
    PoissonRows r;
    r.n = n;
    for (int64_t i = 0; i < n; ++i) {
        // t runs through 17 evenly spaced values from -1 to 1 and then repeats.
        const double t = double(i % 17) / 8.0 - 1.0;
        // Subtracting 0, 2 or 4 by i % 3 keeps the third column from being a function of t alone.
        r.x.insert(r.x.end(), {1.0, t, t * t - 2.0 * double(i % 3)});
        // Responses are whole numbers from 0 to 5; i = 1 gives 2 + 1 = 3.
        r.y.push_back(double((i * 7) % 5) + (i % 2));
        r.w.push_back(1.0 + 0.25 * double(i % 4));
        r.f.push_back(double(1 + i % 3));
    }
    r.row.resize(3);
    return r;
}

// Stands in for the engine's observation loader: it evaluates the model at the current parameter
// vector and fills in the mean, its derivative, the variance and the weights. A return of 2 marks
// the observation as unusable, and dense_reference skips the same index.
int32_t load_poisson(PelFitContext* ctx, int64_t k) {
    PoissonRows& r = *g_rows;
    if (k == 5) return 2;
    EngineObservation* o = ctx->engine_obs;
    const double* b = ctx->optim->params;
    for (int j = 0; j < 3; ++j) r.row[size_t(j)] = r.x[size_t(3 * k + j)];
    // The parameter vector holds kept columns only, so its index advances just where the mask has
    // a 1. With mask 101, b[1] belongs to the third column.
    double eta = 0.0;
    for (int j = 0, at = 0; j < 3; ++j)
        if (ctx->fixed_pivot_mask[j] == '1') eta += r.row[size_t(j)] * b[at++];
    // The whole row of three is handed over, including a column the mask drops.
    o->x = r.row.data();
    o->y = r.y[size_t(k)];
    o->mu = std::exp(eta);
    // Under the log link the derivative of the mean with respect to eta is the mean itself, and a
    // Poisson variance also equals the mean.
    o->dmu = o->mu;
    o->variance = o->mu;
    o->w = r.w[size_t(k)];
    o->f = r.f[size_t(k)];
    return 0;
}

// Records the arguments and returns, so the step carries on and the test can inspect both numbers
// afterwards.
void end_step(PelFitContext*, int32_t result, int32_t status) {
    g_rows->end_result = result;
    g_rows->end_status = status;
}

// Reports a fixed 1 GiB (2^20 kilobytes), so the result does not depend on the machine running the
// test.
int32_t memory(PelFitContext*, int32_t* kilobytes) {
    *kilobytes = 1 << 20;
    return 0;
}

using peng_test::local_runner;
// Runs none of the work it is given and reports 47, which is above the limit of 42 that
// FailuresOfThePass relies on.
int32_t failing_runner(ThreadRunSpec*) { return 47; }
using Runner = int32_t (*)(ThreadRunSpec*);

// The dense reference: X'WX b = X'Wz over the kept columns, z and W formed
// here from the same rows, solved by Gaussian elimination with partial
// pivoting.
std::vector<double> dense_reference(const PoissonRows& r, const std::vector<double>& b0, const char* mask) {
    std::vector<int> kept;
    for (int j = 0; j < 3; ++j)
        if (mask[j] == '1') kept.push_back(j);
    const size_t m = kept.size();
    // An augmented matrix stored by rows: m columns of X'WX followed by the right-hand side, hence
    // the stride of m + 1.
    std::vector<double> A(m * (m + 1), 0.0);
    for (int64_t k = 0; k < r.n; ++k) {
        if (k == 5) continue;
        double eta = 0.0;
        for (size_t a = 0; a < m; ++a) eta += r.x[size_t(3 * k + kept[a])] * b0[a];
        const double mu = std::exp(eta);
        // The general form is eta + (y - mu) / (dmu/deta), and here the derivative is mu. Likewise
        // the weight's factor, derivative squared over variance, reduces to mu.
        const double z = eta + (r.y[size_t(k)] - mu) / mu;
        const double wt = r.w[size_t(k)] * r.f[size_t(k)] * mu;
        for (size_t a = 0; a < m; ++a) {
            const double xa = r.x[size_t(3 * k + kept[a])];
            for (size_t c = 0; c < m; ++c) A[a * (m + 1) + c] += wt * xa * r.x[size_t(3 * k + kept[c])];
            A[a * (m + 1) + m] += wt * xa * z;
        }
    }
    for (size_t c = 0; c < m; ++c) {
        size_t piv = c;
        for (size_t a = c + 1; a < m; ++a)
            if (std::fabs(A[a * (m + 1) + c]) > std::fabs(A[piv * (m + 1) + c])) piv = a;
        for (size_t k = 0; k <= m; ++k) std::swap(A[c * (m + 1) + k], A[piv * (m + 1) + k]);
        // Clears the column above as well as below the pivot, so the matrix ends up diagonal and
        // each coefficient is a single division with no back substitution.
        for (size_t a = 0; a < m; ++a) {
            if (a == c) continue;
            // The factor is taken before the inner loop, which overwrites the entry it is computed
            // from.
            const double g = A[a * (m + 1) + c] / A[c * (m + 1) + c];
            for (size_t k = c; k <= m; ++k) A[a * (m + 1) + k] -= g * A[c * (m + 1) + k];
        }
    }
    std::vector<double> b(m);
    for (size_t a = 0; a < m; ++a) b[a] = A[a * (m + 1) + m] / A[a * (m + 1) + a];
    return b;
}

// Owns the chunk storage and the set that points into it. A copy's set would still point at the
// original's vectors, and the object has to outlive the pass that uses it.
struct Chunks {
    Chunks(int32_t count, int32_t per_chunk) : chunks(size_t(count)), ptrs(size_t(count)) {
        set.chunk_count = count;
        set.chunks = chunks.data();
        set.chunk_ptrs = ptrs.data();
        set.records_per_chunk_option = per_chunk;
    }
    std::vector<ObsChunk> chunks;
    std::vector<void*> ptrs;
    ObsChunkSet set{};
};

struct LsqRun {
    std::vector<double> solution, xy;
    // Stays -1 if the step ends before least_squares_start returns, so it cannot be mistaken for
    // success.
    int32_t rc = -1;
    int32_t capacity = 0;
};

// One least-squares start from b0 over `n` rows, serially or with `chunks`
// chunks of `per_chunk` rows (0: sized by the pass).
LsqRun run_lsq(PoissonRows& rows, const std::vector<double>& b0, const char* mask, int32_t chunks,
               int32_t per_chunk, Runner runner = local_runner) {
    LsqRun out;
    g_rows = &rows;
    const int status = live::run_step([&] {
        PelFitContext* ctx = esttest::make_context(-1, 3, 0);
        // Copies exactly three flags, without a terminator.
        std::memcpy(ctx->fixed_pivot_mask, mask, 3);
        int32_t kept = 0;
        for (int j = 0; j < 3; ++j) kept += mask[j] == '1';
        ctx->fixed_param_count = kept;
        ctx->obs_count = rows.n;
        ctx->dist = kDistPoisson;
        ctx->engine_obs = proc_new<EngineObservation>(ctx);
        ctx->optim->params = proc_new<double>(ctx, 4);
        ctx->optim->param_count = kept;
        for (int32_t a = 0; a < kept; ++a) ctx->optim->params[a] = b0[size_t(a)];
        ctx->procedure_pool = procedure_pool();
        // A copy of the default table, so the replacements below apply to this run only.
        EngineCallees calls = *engine_default_callees();
        calls.load_observation = load_poisson;
        calls.run_threads = runner;
        calls.end_step = end_step;
        calls.memory_kilobytes = memory;
        ctx->engine_callees = &calls;
        // One chunk is built even for a serial run, but the set is attached to the context only
        // when chunks were asked for.
        Chunks ch(chunks > 0 ? chunks : 1, per_chunk);
        if (chunks > 0) ctx->obs_chunks = &ch.set;
        out.xy.assign(10, 0.0);
        out.rc = least_squares_start(ctx, out.xy.data());
        out.solution.assign(ctx->optim->params, ctx->optim->params + kept);
        if (chunks > 0) {
            // The capacity is read before the buffers are reset, so it shows what the pass chose.
            out.capacity = ch.chunks[0].capacity;
            reset_obs_buffers(ctx);
        }
        // The chunk set and the callee table are locals of this lambda, so the context must drop
        // its pointers before they go out of scope.
        ctx->obs_chunks = nullptr;
        ctx->engine_callees = nullptr;
    });
    EXPECT_EQ(status, 0);
    return out;
}

TEST(LeastSquaresStart, WorkingResponseFitMatchesDenseSolve) {
    PoissonRows rows = make_rows(200);
    const std::vector<double> b0 = {0.3, -0.2, 0.05};
    LsqRun serial = run_lsq(rows, b0, "111", 0, 0);
    ASSERT_EQ(serial.rc, 0);
    const std::vector<double> ref = dense_reference(rows, b0, "111");
    for (size_t a = 0; a < 3; ++a) EXPECT_NEAR(serial.solution[a], ref[a], 1e-10 * (1.0 + std::fabs(ref[a])));
    // A column the data pass dropped (a multiple of the intercept) takes no
    // value; the others are the fit without it.
    for (int64_t i = 0; i < rows.n; ++i) rows.x[size_t(3 * i + 1)] = 0.5;
    // Two starting values for mask 101: the intercept's and the third column's.
    LsqRun dropped = run_lsq(rows, {0.3, 0.05}, "101", 0, 0);
    ASSERT_EQ(dropped.rc, 0);
    const std::vector<double> ref2 = dense_reference(rows, {0.3, 0.05}, "101");
    for (size_t a = 0; a < 2; ++a) EXPECT_NEAR(dropped.solution[a], ref2[a], 1e-10 * (1.0 + std::fabs(ref2[a])));
}

TEST(LeastSquaresStart, ThreadedPassEqualsSerial) {
    PoissonRows rows = make_rows(1000);
    const std::vector<double> b0 = {0.3, -0.2, 0.05};
    LsqRun serial = run_lsq(rows, b0, "111", 0, 0);
    ASSERT_EQ(serial.rc, 0);
    // Covers a size chosen by the pass, small chunks that need at least 143 fills for 1000 rows,
    // and chunks large enough for one to hold every row.
    for (int32_t per_chunk : {0, 7, 1000}) {
        SCOPED_TRACE(per_chunk);
        LsqRun first = run_lsq(rows, b0, "111", 8, per_chunk);
        LsqRun second = run_lsq(rows, b0, "111", 8, per_chunk);
        ASSERT_EQ(first.rc, 0);
        for (size_t a = 0; a < 3; ++a)
            EXPECT_NEAR(first.solution[a], serial.solution[a], 1e-12 * (1.0 + std::fabs(serial.solution[a])));
        for (size_t a = 0; a < 3; ++a)
            EXPECT_NEAR(second.solution[a], serial.solution[a], 1e-12 * (1.0 + std::fabs(serial.solution[a])));
        // 1000 observations over 8 chunks: 62 rows each; an option is kept.
        EXPECT_EQ(first.capacity, per_chunk == 0 ? 62 : per_chunk);
    }
}

TEST(LeastSquaresStart, FailuresOfThePass) {
    // No observation usable: 5.
    PoissonRows none = make_rows(6);
    none.n = 6;
    // Observation 5 cannot be loaded and the other five carry zero weight, so nothing contributes
    // to the fit.
    for (double& v : none.w) v = 0.0;
    EXPECT_EQ(run_lsq(none, {0.0, 0.0, 0.0}, "111", 0, 0).rc, 5);
    // A thread run ending above 42 ends the step with 1012 after the
    // run's number.
    PoissonRows rows = make_rows(100);
    // The return value is ignored because the outcome is read from what end_step stored in rows.
    run_lsq(rows, {0.0, 0.0, 0.0}, "111", 4, 0, failing_runner);
    EXPECT_EQ(rows.end_result, 47);
    EXPECT_EQ(rows.end_status, 1012);
}

// A beta response under the probit link (variance mu (1 - mu) from the
// statements): the least-squares start and the moment start of the
// precision that follows it, against reference/beta_precision.R.
int32_t load_beta(PelFitContext* ctx, int64_t k) {
    PoissonRows& r = *g_rows;
    if (k == 5) return 2;
    EngineObservation* o = ctx->engine_obs;
    const double* b = ctx->optim->params;
    for (int j = 0; j < 3; ++j) r.row[size_t(j)] = r.x[size_t(3 * k + j)];
    double eta = 0.0;
    // No mask is consulted here: all three columns are kept, and the fourth parameter, the
    // precision, takes no part in eta.
    for (int j = 0; j < 3; ++j) eta += r.row[size_t(j)] * b[j];
    o->x = r.row.data();
    o->y = r.y[size_t(k)];
    // The standard normal distribution function written with erfc, so eta = 0 gives 0.5. The next
    // line is its density, the derivative of the mean under the probit link.
    o->mu = 0.5 * std::erfc(-eta / std::sqrt(2.0));
    o->dmu = std::exp(-0.5 * eta * eta) / std::sqrt(2.0 * M_PI);
    o->variance = o->mu * (1.0 - o->mu);
    o->w = r.w[size_t(k)];
    o->f = r.f[size_t(k)];
    return 0;
}

TEST(LeastSquaresStart, BetaPrecisionFromTheResidualMeanSquare) {
    // The path is relative, so the test must be started from the directory that contains
    // tests/reference.
    std::ifstream in("tests/reference/beta_precision.csv");
    ASSERT_TRUE(in.good());
    std::string header, line;
    std::getline(in, header);
    std::getline(in, line);
    std::vector<double> want;
    std::stringstream cells(line);
    for (std::string c; std::getline(cells, c, ',');) want.push_back(std::stod(c));
    // Three fixed effects followed by the precision, the same order as the parameter vector.
    ASSERT_EQ(want.size(), 4u);

    PoissonRows rows = make_rows(60);
    // Maps the responses to between 0.5/6 and 4.5/6, strictly inside the open interval a beta
    // response requires.
    for (int64_t i = 0; i < rows.n; ++i) rows.y[size_t(i)] = (double((i * 7) % 5) + 0.5) / 6.0;
    g_rows = &rows;
    std::vector<double> got;
    const int status = live::run_step([&] {
        PelFitContext* ctx = esttest::make_context(-1, 3, 0);
        ctx->obs_count = rows.n;
        ctx->dist = kDistBeta;
        // The table is indexed by distribution code minus one, and the 3 is the zero-based place
        // of the precision, after the three effects.
        ctx->dist_set->scale_index[kDistBeta - 1] = 3;
        // The frequencies of the 60 rows sum to 120; observation 5 has frequency 3 and cannot be
        // loaded, which leaves 117.
        double used = 0.0;
        for (int64_t i = 0; i < rows.n; ++i)
            if (i != 5) used += rows.f[size_t(i)];
        ctx->used_obs = used;
        ctx->engine_obs = proc_new<EngineObservation>(ctx);
        ctx->optim->params = proc_new<double>(ctx, 4);
        ctx->optim->param_count = 4;
        ctx->optim->capacity = 4;
        const double b0[] = {0.1, -0.2, 0.05};
        std::copy(b0, b0 + 3, ctx->optim->params);
        // A placeholder start for the precision, which the moment estimate is expected to replace.
        ctx->optim->params[3] = 1.0;
        ctx->procedure_pool = procedure_pool();
        EngineCallees calls = *engine_default_callees();
        calls.load_observation = load_beta;
        ctx->engine_callees = &calls;
        std::vector<double> xy(10, 0.0);
        EXPECT_EQ(least_squares_start(ctx, xy.data()), 0);
        got.assign(ctx->optim->params, ctx->optim->params + 4);
        ctx->engine_callees = nullptr;
    });
    ASSERT_EQ(status, 0);
    ASSERT_EQ(got.size(), 4u);
    for (size_t a = 0; a < 4; ++a) EXPECT_NEAR(got[a], want[a], 1e-10 * (1.0 + std::fabs(want[a]))) << a;
}

TEST(MultinomialInterceptStart, NewtonStepsReachTheLogFrequencyRatios) {
    const double tol = 1.110223024625157e-12;
    const std::vector<double> counts = {12.0, 30.0, 7.0, 51.0};
    // Takes the last and then the first category as reference, so the skipped position falls at
    // either end.
    for (int32_t reference : {3, 0}) {
        for (double held : {0.0, 0.75}) {
            SCOPED_TRACE(reference * 10 + held);
            std::vector<double> t(3, -99.0);
            ASSERT_EQ(multinomial_intercept_start(counts.data(), 4, reference, held, tol, t.data()), 1);
            // The result has one entry per category other than the reference, so its index moves
            // separately from k.
            for (int32_t k = 0, at = 0; k < 4; ++k) {
                if (k == reference) continue;
                // The held value is the reference's own intercept and shifts all the others. With
                // reference 3 and 0.75 held, category 0 expects 0.75 + log(12/51), about -0.697.
                EXPECT_NEAR(t[size_t(at++)], held + std::log(counts[size_t(k)] / counts[size_t(reference)]), 1e-7);
            }
        }
    }
    // Already at the proportions: the first step changes nothing and ends
    // the fit.
    const std::vector<double> equal = {20.0, 20.0, 20.0};
    std::vector<double> t(2, -99.0);
    EXPECT_EQ(multinomial_intercept_start(equal.data(), 3, 1, 0.0, tol, t.data()), 1);
    EXPECT_EQ(t, std::vector<double>({0.0, 0.0}));

    // Held far from the others, the first steps overshoot into categories of
    // vanishing probability whose pivots the sweep cannot take: no step
    // moves them, which is no convergence (the intercepts are left alone).
    const std::vector<double> answers = {316.0, 208.0, 196.0};
    // 3 and -3 are far off in either direction, and e^800 is beyond the range of a double.
    for (double held : {3.0, -3.0, 800.0}) {
        std::vector<double> u(2, -99.0);
        EXPECT_EQ(multinomial_intercept_start(answers.data(), 3, 2, held, tol, u.data()), 0) << held;
        // The untouched -99 markers show that a failed fit writes nothing to the output.
        EXPECT_EQ(u, std::vector<double>({-99.0, -99.0})) << held;
    }
}

}  // namespace
