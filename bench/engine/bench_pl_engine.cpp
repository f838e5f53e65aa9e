// Runs inside one step of the real host, so that the threaded pass uses the
// host's thread runner.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/thread_runner.h"
#include "host/core/host_runtime.h"
#include "host/core/log.h"
#include "host/core/step_runner.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"

using namespace ovr::peltrax;

namespace {

// Times the engine's objective, gradient and Hessian passes on three generated problems: many
// small subjects with a random intercept and slope, one large crossed design, and a fixed-effects
// Poisson model. Each problem fills a PelFitContext and replaces some entries in a copy of the
// default callee table with the callbacks here. The callbacks find their data through g_model,
// g_crossed and g_glm, which must be set before the first engine call. They put pointers to that
// data into the context's subject or observation record, from which the engine reads. main runs
// the benchmarks inside a host step.
void* heap_allocate(HostPool*, int64_t bytes, uint32_t flags) {
    void* b = std::malloc(static_cast<size_t>(bytes));
    if (b != nullptr && (flags & kPoolFlagZero) != 0) std::memset(b, 0, static_cast<size_t>(bytes));
    return b;
}
int32_t heap_release(HostPool*, void* block, int64_t, int32_t) {
    std::free(block);
    return 0;
}
// Both functions ignore their pool argument and go straight to the C heap, so one stateless pool
// serves all three problems.
HostPool g_pool{heap_allocate, heap_release};

// ---- (a) random intercept and slope, UN G, R = sigma^2 I ----

struct Model {
    // X and Z are stored by rows with two columns, 1 and the time d. theta holds G as a packed
    // lower triangle (600, 10, 35), then the residual variance 650. The callbacks read theta and
    // not the optimiser's parameters, so LinearFit repeats the same numbers in params. V is
    // scratch space that the engine subject points into after an inversion.
    int subjects = 2000;
    int rows = 10;
    std::vector<double> X, Z, y;  // all rows
    double theta[4] = {600, 10, 35, 650};
    std::vector<double> V;
    int current = 0;
};
// Set by the LinearFit constructor. It points into that object, so the callbacks work for the fit
// made last and just as long as it lives.
Model* g_model = nullptr;

int32_t load(PelFitContext* ctx, int32_t i) {
    Model& m = *g_model;
    m.current = i;
    // Nothing is copied: the subject gets pointers into the full arrays. With 10 rows and two
    // columns, subject 3 starts at y[30], X[60] and Z[60].
    EngineSubject* s = ctx->engine_subject;
    s->subject_rows = m.rows;
    s->subject_response = m.y.data() + static_cast<size_t>(i) * m.rows;
    s->subject_x_rows = m.X.data() + static_cast<size_t>(i) * m.rows * 2;
    s->subject_z_rows = m.Z.data() + static_cast<size_t>(i) * m.rows * 2;
    return 0;
}

// V packed for the loaded subject.
void build_v(PelFitContext* ctx, std::vector<double>& P) {
    Model& m = *g_model;
    const int n = m.rows;
    const double* z = ctx->engine_subject->subject_z_rows;
    P.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b <= a; ++b) {
            const double* za = z + a * 2;
            const double* zb = z + b * 2;
            // One element of Z G Z' + sigma^2 I. For rows 0 and 1, with z = (1, 0) and (1, 1),
            // V[0,0] = 600 + 650 = 1250, V[1,0] = 600 + 10 = 610 and V[1,1] = 600 + 20 + 35 + 650
            // = 1305.
            double v = m.theta[0] * za[0] * zb[0] + m.theta[1] * (za[0] * zb[1] + za[1] * zb[0]) +
                       m.theta[2] * za[1] * zb[1];
            if (a == b) v += m.theta[3];
            P[a * (a + 1) / 2 + b] = v;
        }
}

// Replaces the packed V in m.V by its inverse factor or its full inverse, as mode asks, and
// publishes the result with log|V| on the engine subject. V must be positive definite; the
// positive definite G and positive residual variance in theta ensure it.
void invert(PelFitContext* ctx, int32_t, int mode) {
    Model& m = *g_model;
    build_v(ctx, m.V);
    double* A = m.V.data();
    const int n = m.rows;
    double ld = 0.0;
    // Cholesky, then the inverse factor T, then (mode 5) T'T.
    for (int k = 0; k < n; ++k) {
        // Works in place by rows: entry (k, j) needs just finished rows above and the finished
        // left part of row k. From 1250, 610 and 1305 come L[0,0] = 35.36, L[1,0] = 610 / 35.36 =
        // 17.25 and L[1,1] = sqrt(1305 - 297.7) = 31.74.
        for (int j = 0; j <= k; ++j) {
            double s = A[k * (k + 1) / 2 + j];
            for (int i = 0; i < j; ++i) s -= A[k * (k + 1) / 2 + i] * A[j * (j + 1) / 2 + i];
            A[k * (k + 1) / 2 + j] = j == k ? std::sqrt(s) : s / A[j * (j + 1) / 2 + j];
        }
        // V = L L', so log|V| is twice the sum of the logs of L's diagonal. It has to be taken
        // here, before A is overwritten with the inverse.
        ld += 2 * std::log(A[k * (k + 1) / 2 + k]);
    }
    // T needs its own storage: while row i of the inverse is formed, the loop still reads L from A
    // and the finished inverse rows above from T.
    std::vector<double> T(A, A + m.V.size());
    for (int i = 0; i < n; ++i) {
        T[i * (i + 1) / 2 + i] = 1.0 / A[i * (i + 1) / 2 + i];
        for (int j = 0; j < i; ++j) {
            double s = 0.0;
            for (int k = j; k < i; ++k) s -= A[i * (i + 1) / 2 + k] * T[k * (k + 1) / 2 + j];
            T[i * (i + 1) / 2 + j] = s / A[i * (i + 1) / 2 + i];
        }
    }
    if (mode == kRvInverseSweep) {
        for (int a = 0; a < n; ++a)
            for (int b = 0; b <= a; ++b) {
                double s = 0.0;
                // V^-1 = T'T. T is lower triangular, so T[k,a] is zero for k < a and the sum can
                // start at a, the larger of the two indices.
                for (int k = a; k < n; ++k) s += T[k * (k + 1) / 2 + a] * T[k * (k + 1) / 2 + b];
                A[a * (a + 1) / 2 + b] = s;
            }
    } else {
        std::copy(T.begin(), T.end(), A);
    }
    EngineSubject* s = ctx->engine_subject;
    // The subject receives a pointer to m.V, not a copy, so the result lasts until the next
    // inversion reuses the buffer. rv_state records which of the two forms it holds, and logdet_v
    // belongs to V, not to its inverse.
    s->v_or_r_inverse = A;
    s->logdet_v = ld;
    s->rv_state = mode;
    s->v_flags = kFlagInvertedPd;
}
void factor(PelFitContext* ctx, int32_t i) { invert(ctx, i, kRvInverseFactor); }
void inverse(PelFitContext* ctx, int32_t i) { invert(ctx, i, kRvInverseSweep); }

// Writes the derivative of V by one covariance parameter as a packed lower triangle; position
// follows the order of theta. For rows 2 and 1, with z = (1, 2) and (1, 1), positions 0 to 3 give
// 1, 3, 2 and 0. Position 1 has two products because the covariance stands on both sides of G's
// diagonal.
int32_t dv(PelFitContext* ctx, const CovParmEntry* e, double* out) {
    Model& m = *g_model;
    const int n = m.rows;
    const double* z = ctx->engine_subject->subject_z_rows;
    for (int a = 0; a < n; ++a)
        for (int b = 0; b <= a; ++b) {
            const double* za = z + a * 2;
            const double* zb = z + b * 2;
            double v = 0.0;
            switch (e->position) {
                case 0: v = za[0] * zb[0]; break;
                case 1: v = za[0] * zb[1] + za[1] * zb[0]; break;
                case 2: v = za[1] * zb[1]; break;
                default: v = a == b ? 1.0 : 0.0;
            }
            out[a * (a + 1) / 2 + b] = v;
        }
    return 0;
}
// V is linear in its four parameters, so its second derivatives vanish. The output is left
// untouched.
int32_t no_d2(PelFitContext*, const CovParmEntry*, const CovParmEntry*, double*) { return 0; }

// R = sigma^2 I: its inverse factor is I / sigma.
void r_inverse(PelFitContext* ctx, int32_t) {
    Model& m = *g_model;
    const int n = m.rows;
    // The buffer is shared with invert, so it is cleared here to remove off-diagonal values of an
    // earlier V. The diagonal becomes 1 / sqrt(650) = 0.0392 and log|R| for 10 rows is 10 *
    // log(650) = 64.8.
    m.V.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    for (int a = 0; a < n; ++a) m.V[a * (a + 1) / 2 + a] = 1.0 / std::sqrt(m.theta[3]);
    EngineSubject* s = ctx->engine_subject;
    s->v_or_r_inverse = m.V.data();
    s->logdet_r = n * std::log(m.theta[3]);
    s->rv_state = kRvRBlockInverse;
    s->r_flags = kFlagInvertedPd;
}
int32_t g_inv(PelFitContext*, double* out, double* logdet) {
    const double* t = g_model->theta;
    // Closed inverse of the 2 by 2 G, which needs a positive determinant: 600 * 35 - 10 * 10 =
    // 20900. The packed result is 35, -10 and 600 over 20900, while logdet is that of G itself,
    // 9.95.
    const double det = t[0] * t[2] - t[1] * t[1];
    out[0] = t[2] / det;
    out[1] = -t[1] / det;
    out[2] = t[0] / det;
    *logdet = std::log(det);
    return 0;
}
// Serves two requests: without an entry it returns G, with one the derivative of G by that
// parameter. The residual variance, position 3, has no part in G, so it returns 1 and leaves the
// output alone. Position 1 gives the packed triangle (0, 1, 0), whose single 1 stands for both
// off-diagonal elements.
int32_t g_deriv(PelFitContext*, const CovParmEntry* e, double* out) {
    if (e == nullptr) {
        const double* t = g_model->theta;
        out[0] = t[0];
        out[1] = t[1];
        out[2] = t[2];
        return 0;
    }
    if (e->position > 2) return 1;
    out[0] = out[1] = out[2] = 0.0;
    out[e->position] = 1.0;
    return 0;
}

// Holds everything the context points to, so the object must stay where it was built: a copy or
// move would leave ctx pointing into the old one. The sizes follow from 2 fixed effects and 4
// parameters: 3 * 4 / 2 = 6 packed cross-products with the response and 4 * 5 / 2 = 10 Hessian
// elements.
struct LinearFit {
    Model model;
    PelFitContext ctx{};
    LinearFitTerms terms{};
    OptimState optim{};
    EngineSubject subject{};
    EngineCallees calls{};
    CovParmEntry entries[4]{};
    std::vector<double> xy_store = std::vector<double>(6), xy_swept = std::vector<double>(6);
    std::vector<double> op = std::vector<double>(4), params = {600, 10, 35, 650};
    std::vector<double> grad = std::vector<double>(4), hess = std::vector<double>(10);
    std::vector<double> st[7];
    LinearFit() {
        std::mt19937 gen(5);
        std::normal_distribution<double> nd(0, 1);
        for (int i = 0; i < model.subjects; ++i) {
            // Standard deviations 25, 6 and 25 give variances 625, 36 and 625, close to the 600,
            // 35 and 650 in theta, so the matrices suit the data.
            const double u0 = 25 * nd(gen), u1 = 6 * nd(gen);
            for (int d = 0; d < model.rows; ++d) {
                model.X.insert(model.X.end(), {1.0, double(d)});
                model.Z.insert(model.Z.end(), {1.0, double(d)});
                model.y.push_back(250 + 10 * d + u0 + u1 * d + 25 * nd(gen));
            }
        }
        g_model = &model;
        ctx.procedure_pool = &g_pool;
        ctx.restricted = 1;
        ctx.fixed_count = 2;
        ctx.re_count = 2;
        ctx.subject_count = model.subjects;
        ctx.covparm_count = 4;
        // In the packed triangle the two X columns take elements 0 to 2; the response row follows
        // at 3 with X'y, and y'y is element 5.
        ctx.xy_response_offset = 3;
        ctx.xy_packed_size = 6;
        ctx.max_subject_rows = model.rows;
        ctx.singular_tolerance = ctx.chol_tolerance = 1e-12;
        ctx.accumulate_logdet_v = 1;
        ctx.convergence_status = 1;
        ctx.xy_store = xy_store.data();
        ctx.xy_swept = xy_swept.data();
        ctx.objective_params = op.data();
        // Sized before the pointers are taken below, since a later reallocation would leave terms
        // with stale addresses.
        for (auto& v : st) v.assign(10, 0.0);
        terms.grad_trace_store = st[0].data();
        terms.grad_quad_store = st[1].data();
        terms.grad_reml_store = st[2].data();
        terms.hess_trace_store = st[3].data();
        terms.hess_quad_store = st[4].data();
        terms.hess_reml_store = st[5].data();
        ctx.fit_terms = &terms;
        optim.params = params.data();
        optim.param_count = 4;
        optim.gradient = grad.data();
        optim.hessian = hess.data();
        ctx.optim = &optim;
        ctx.engine_subject = &subject;
        // Chains the entries in the order of theta. The last one, the residual variance, belongs
        // to the R side and ends the list with a null pointer.
        for (int j = 0; j < 4; ++j) {
            entries[j].position = j;
            entries[j].counted = 1;
            entries[j].r_side = j == 3;
            entries[j].next = j < 3 ? &entries[j + 1] : nullptr;
        }
        ctx.covparm_list = entries;
        // Starts from a copy of the defaults, so callbacks that are not replaced keep working and
        // the shared default table stays unchanged for the other fits.
        calls = *engine_default_callees();
        calls.load_subject = load;
        calls.invert_v_from_factor = factor;
        calls.invert_v_subject = inverse;
        calls.v_derivative = dv;
        calls.v_second_derivative = no_d2;
        calls.invert_r_block = r_inverse;
        calls.g_inverse = g_inv;
        calls.g_matrix = g_deriv;
        ctx.engine_callees = &calls;
    }
};

void BM_LinearObjective(benchmark::State& state) {
    LinearFit f;
    for (auto _ : state) {
        // Set again before each call, so that every evaluation starts from the same value whatever
        // the last one left there.
        f.ctx.trial_evaluation = 1;
        benchmark::DoNotOptimize(lmm_objective(&f.ctx));
    }
    // The subject route below reports the same counter, so the results of the two routes can be
    // compared along with their times.
    state.counters["resid_quad"] = f.terms.resid_quad;
}
BENCHMARK(BM_LinearObjective)->Unit(benchmark::kMillisecond);

// The same objective from the subjects' cross-products (random effects
// absorbed, no V formed).
void BM_LinearObjectiveSubjectRoute(benchmark::State& state) {
    LinearFit f;
    f.ctx.processing_mode = 1;
    for (auto _ : state) benchmark::DoNotOptimize(lmm_objective(&f.ctx));
    state.counters["resid_quad"] = f.terms.resid_quad;
}
BENCHMARK(BM_LinearObjectiveSubjectRoute)->Unit(benchmark::kMillisecond);

void BM_LinearGradient(benchmark::State& state) {
    LinearFit f;
    // One untimed evaluation fills the context and its stores at these parameters; the loop then
    // times the gradient alone.
    lmm_objective(&f.ctx);
    for (auto _ : state) benchmark::DoNotOptimize(lmm_gradient(&f.ctx));
}
BENCHMARK(BM_LinearGradient)->Unit(benchmark::kMillisecond);

void BM_LinearHessian(benchmark::State& state) {
    LinearFit f;
    lmm_objective(&f.ctx);
    for (auto _ : state) benchmark::DoNotOptimize(lmm_hessian(&f.ctx));
}
BENCHMARK(BM_LinearHessian)->Unit(benchmark::kMillisecond);

// ---- (b) crossed random effects without SUBJECT=, as large as the
// verbal-aggression data: 316 persons by 24 items (7584 rows), six fixed
// effects, random person and item effects (q = 340) ----

struct Crossed {
    // q must equal persons + items, 316 + 24 = 340, because the columns of Z are the persons
    // followed by the items. Z is stored dense by rows, 7584 * 340 doubles, about 20 MB.
    int persons = 316;
    int items = 24;
    int p = 6;
    int q = 340;
    int64_t n = 0;
    std::vector<double> X, Z, y, r_factor;
    double theta[3] = {1.7, 0.12, 1.0};  // person variance, item variance, residual
};
Crossed* g_crossed = nullptr;

// Points the subject at a window of consecutive rows, for the whole data and for one person's
// block alike. Person 2 has first = 48, so X starts at 48 * 6 = 288 and Z at 48 * 340 = 16320.
void crossed_rows(PelFitContext* ctx, int64_t first, int64_t rows) {
    Crossed& c = *g_crossed;
    EngineSubject* s = ctx->engine_subject;
    s->subject_rows = rows;
    s->subject_response = c.y.data() + first;
    s->subject_x_rows = c.X.data() + first * c.p;
    s->subject_z_rows = c.Z.data() + first * c.q;
}
int32_t crossed_load(PelFitContext* ctx, int32_t) {
    crossed_rows(ctx, 0, g_crossed->n);
    return 0;
}
// R's blocks: the rows of one person.
int32_t crossed_blocks(PelFitContext*, int32_t) { return g_crossed->persons; }
int32_t crossed_select(PelFitContext* ctx, int32_t b, int64_t* rows) {
    // Relies on the rows being stored by person, with the items running fastest. It narrows the
    // engine subject to these 24 rows, and crossed_r_inverse then takes its size from there.
    crossed_rows(ctx, int64_t(b) * g_crossed->items, g_crossed->items);
    *rows = g_crossed->items;
    return 0;
}
void crossed_r_inverse(PelFitContext* ctx, int32_t) {
    Crossed& c = *g_crossed;
    EngineSubject* s = ctx->engine_subject;
    const int64_t n = s->subject_rows;
    // A block of 24 rows needs 300 packed elements. The size grows with the square of the rows:
    // all 7584 at once would take over 28 million.
    c.r_factor.assign(size_t(n * (n + 1) / 2), 0.0);
    for (int64_t a = 0; a < n; ++a) c.r_factor[size_t(a * (a + 1) / 2 + a)] = 1.0 / std::sqrt(c.theta[2]);
    s->v_or_r_inverse = c.r_factor.data();
    s->logdet_r = double(n) * std::log(c.theta[2]);
    s->rv_state = kRvRBlockInverse;
    s->r_flags = kFlagInvertedPd;
}
int32_t crossed_g_inverse(PelFitContext*, double* out, double* logdet) {
    Crossed& c = *g_crossed;
    std::fill(out, out + int64_t(c.q) * (c.q + 1) / 2, 0.0);
    *logdet = 0.0;
    for (int k = 0; k < c.q; ++k) {
        // G is diagonal: the first 316 effects have the person variance and the last 24 the item
        // variance, in the column order of Z. The log determinant of G is 316 * log(1.7) + 24 *
        // log(0.12) = 116.8.
        const double v = k < c.persons ? c.theta[0] : c.theta[1];
        out[int64_t(k) * (k + 1) / 2 + k] = 1.0 / v;
        *logdet += std::log(v);
    }
    return 0;
}

struct CrossedFit {
    Crossed model;
    PelFitContext ctx{};
    LinearFitTerms terms{};
    OptimState optim{};
    EngineSubject subject{};
    EngineCallees calls{};
    std::vector<double> xy_store, op = std::vector<double>(3), params = {1.7, 0.12, 1.0};
    std::vector<double> fixed, re;
    CrossedFit() {
        Crossed& c = model;
        c.n = int64_t(c.persons) * c.items;
        std::mt19937 gen(11);
        std::normal_distribution<double> nd(0, 1);
        std::vector<double> up(size_t(c.persons)), ui(size_t(c.items));
        // Standard deviations 1.3 and 0.35 give variances 1.69 and 0.1225, near the 1.7 and 0.12
        // of theta.
        for (double& u : up) u = 1.3 * nd(gen);
        for (double& u : ui) u = 0.35 * nd(gen);
        for (int a = 0; a < c.persons; ++a)
            for (int i = 0; i < c.items; ++i) {
                c.X.push_back(1.0);
                for (int k = 1; k < c.p; ++k) c.X.push_back(nd(gen));
                // Each row has exactly two ones: person 2 with item 5 sets columns 2 and 316 + 5 =
                // 321.
                for (int k = 0; k < c.q; ++k) c.Z.push_back(k == a || k == c.persons + i ? 1.0 : 0.0);
                c.y.push_back(0.4 + up[size_t(a)] + ui[size_t(i)] + nd(gen));
            }
        g_crossed = &c;
        const int p = c.p;
        xy_store.assign(size_t((p + 1) * (p + 2) / 2), 0.0);
        fixed.assign(size_t(p), 0.1);
        re.assign(size_t(c.q), 0.0);
        ctx.procedure_pool = &g_pool;
        ctx.restricted = 1;
        ctx.fixed_count = p;
        ctx.re_count = c.q;
        ctx.subject_count = 1;
        ctx.covparm_count = 3;
        // With p = 6 the X part takes 21 packed elements, so the response row starts at 21 and the
        // whole triangle has 28.
        ctx.xy_response_offset = p * (p + 1) / 2;
        ctx.xy_packed_size = (p + 1) * (p + 2) / 2;
        ctx.max_subject_rows = c.n;
        ctx.singular_tolerance = ctx.chol_tolerance = 1e-12;
        ctx.sparse_threshold = 0.5;
        ctx.processing_mode = 1;
        ctx.processing_submode = 2;
        ctx.xy_store = xy_store.data();
        ctx.objective_params = op.data();
        ctx.fixed_solution = fixed.data();
        ctx.re_solution = re.data();
        ctx.re_solution_length = c.q;
        ctx.fit_terms = &terms;
        optim.params = params.data();
        optim.param_count = 3;
        ctx.optim = &optim;
        ctx.engine_subject = &subject;
        calls = *engine_default_callees();
        calls.load_subject = crossed_load;
        calls.subject_block_list = crossed_blocks;
        calls.select_subject_block = crossed_select;
        calls.invert_r_block = crossed_r_inverse;
        calls.g_inverse = crossed_g_inverse;
        ctx.engine_callees = &calls;
    }
};

// One evaluation of the whole-data work-file route: the absorbed matrix of
// order p + q + 1 read back, G^-1 added and the 340 random-effects pivots
// swept (the rows themselves are formed once, before the timing).
void BM_CrossedWholeDataObjective(benchmark::State& state) {
    CrossedFit f;
    if (lmm_objective(&f.ctx) != 0) {
        state.SkipWithError("the first evaluation failed");
        return;
    }
    for (auto _ : state) {
        // Moves the first parameter a little, so that no evaluation repeats the parameter vector
        // of the one before. The callbacks still take G and R from theta.
        f.params[0] += 1e-9;
        benchmark::DoNotOptimize(lmm_objective(&f.ctx));
    }
    state.counters["resid_quad"] = f.terms.resid_quad;
    state.counters["pass_kind"] = f.ctx.pass_kind;
}
BENCHMARK(BM_CrossedWholeDataObjective)->Unit(benchmark::kMillisecond);

// ---- (c) the Hessian pass without random effects ----

struct Glm {
    int64_t n_obs;
    int p;
    std::vector<double> X, y;
    std::vector<double> x;
    EngineObservation obs{};
};
Glm* g_glm = nullptr;

int32_t load_obs(PelFitContext* ctx, int64_t k) {
    Glm& g = *g_glm;
    // A million observations cycle through 4096 stored rows, so observation 4097 reads row 1
    // again. This keeps the data small while the pass stays long.
    const double* row = g.X.data() + (k % 4096) * g.p;
    double eta = 0.0;
    for (int j = 0; j < g.p; ++j) eta += 0.01 * row[j];
    const double mu = std::exp(eta), y = g.y[k % 4096];
    EngineObservation& o = *ctx->engine_obs;
    o.x = row;
    o.y = y;
    o.mu = mu;
    o.w = o.f = 1.0;
    // Poisson terms with a log link, without the constant in y; d1 and d2 are derivatives by eta.
    // For y = 3 and eta = 0: mu = 1, logl = -1, d1 = 2, d2 = -1.
    o.logl = y * eta - mu;
    o.d1 = y - mu;
    o.d2 = -mu;
    o.dmu = mu;
    return 0;
}

void BM_FixedOnlyHessian(benchmark::State& state) {
    const int p = static_cast<int>(state.range(0));
    const bool threaded = state.range(1) != 0;
    Glm g;
    g.n_obs = 1000000;
    g.p = p;
    std::mt19937 gen(3);
    std::normal_distribution<double> nd(0, 1);
    for (int i = 0; i < 4096 * p; ++i) g.X.push_back(nd(gen));
    for (int i = 0; i < 4096; ++i) g.y.push_back(double(i % 5));
    g_glm = &g;
    PelFitContext ctx{};
    OptimState optim{};
    DistributionAccumulator acc{};
    DistributionSet set{};
    set.count = 1;
    // An index of -1 marks a distribution without an accumulator or scale. Codes start at 1, hence
    // the - 1 for Poisson, which gets the single accumulator 0.
    for (int i = 0; i < kMaxDistCode; ++i) set.accumulator_index[i] = set.scale_index[i] = -1;
    set.accumulator_index[kDistPoisson - 1] = 0;
    set.accumulators = &acc;
    std::vector<double> grad(p), hess(static_cast<size_t>(p) * (p + 1) / 2);
    optim.param_count = p;
    optim.gradient = grad.data();
    optim.hessian = hess.data();
    ctx.optim = &optim;
    ctx.dist_set = &set;
    ctx.dist = kDistPoisson;
    ctx.request_level = 3;
    ctx.fixed_column_count = ctx.fixed_param_count = p;
    ctx.obs_count = g.n_obs;
    ctx.engine_obs = &g.obs;
    ctx.procedure_pool = &g_pool;
    ctx.singular_tolerance = 1e-12;
    EngineCallees calls = *engine_default_callees();
    calls.load_observation = load_obs;
    ctx.engine_callees = &calls;
    // Two chunks per hardware thread. hardware_concurrency may return 0 when the number is
    // unknown, and the vector then falls back to two chunks.
    const int32_t count = 2 * static_cast<int32_t>(std::thread::hardware_concurrency());
    std::vector<ObsChunk> chunks(count > 1 ? count : 2);
    std::vector<void*> ptrs(chunks.size());
    ObsChunkSet cs{};
    cs.chunk_count = static_cast<int32_t>(chunks.size());
    cs.chunks = chunks.data();
    cs.chunk_ptrs = ptrs.data();
    // Without this the pointer stays null from the context's initialisation, which is the serial
    // case.
    if (threaded) ctx.obs_chunks = &cs;
    for (auto _ : state) benchmark::DoNotOptimize(fixed_only_derivs(&ctx));
    // Has to run while ctx, the chunks and the callee table, all locals of this function, still
    // exist.
    reset_obs_buffers(&ctx);
    state.counters["chunks"] = threaded ? cs.chunk_count : 0;
}
BENCHMARK(BM_FixedOnlyHessian)
    ->Args({20, 0})
    ->Args({20, 1})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    host::hostLog().open("");
    bind_host(host::hostObject(), nullptr);
    // The registered benchmarks run in the step's callback, so the host must be bound first. A
    // step status other than 0 becomes exit code 1.
    const auto r = host::runStep("BENCH", "",
                                      [](void*, void*) { benchmark::RunSpecifiedBenchmarks(); });
    benchmark::Shutdown();
    return r.status == 0 ? 0 : 1;
}
