/*
 * Runs the engine against small dense models whose answers can also be worked out directly. A
 * DenseModel supplies V and its derivatives as plain row-major matrices, with theta holding the G
 * parameters first and those of R after them. EngineEnv ties a PelFitContext to one model, lends
 * it buffers and replaces part of the engine's call table with the fx_ functions, which find their
 * environment again through a map keyed by the context's address. Loading a subject or selecting
 * an R block must come before a call that works on the loaded rows. The reference criterion goes
 * through one matrix of the whole data and never enters the engine, so the two results can be
 * compared.
 */
#include "peltrax/engine/tests/engine_fixture.h"

#include <cmath>
#include <numeric>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

extern "C" {
// LAPACK reads column by column, so "U" on these row-major arrays means the lower triangle:
// element a * n + b with b <= a. The factor L of A = L L' is left there, and the other triangle
// keeps its old values.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
// Inverts the triangle in place, so read by rows the result is L^-1, still lower.
void dtrtri_(const char* uplo, const char* diag, const int* n, double* a, const int* lda,
             int* info);
// Takes the factor left by dpotrf_ and overwrites the same triangle with the inverse of the
// original matrix; the other triangle is not filled in.
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace peng_test {

using namespace ovr::peltrax;

// Shared by all environments in the process: a test that lowers it has to put it back, or later
// tests see the lower figure through fx_memory.
int32_t g_memory_kb = int32_t{1} << 30;

namespace {

constexpr double kLog2Pi = 1.8378770664093453;

// The cast back to TestPool holds because make_pool hands out the address of its base member,
// which must therefore stay the first one.
void* pool_allocate(HostPool* pool, int64_t bytes, uint32_t flags) {
    auto* p = reinterpret_cast<TestPool*>(pool);
    // With fail_after at 2, two requests go through and the third and later ones get null; a
    // negative count never runs out.
    if (p->fail_after == 0) return nullptr;
    if (p->fail_after > 0) --p->fail_after;
    // Recorded before the limit is applied, so a test can also see the size of a request that was
    // refused.
    if (bytes > p->largest_asked) p->largest_asked = bytes;
    // A negative limit means none, and a request of exactly the limit still passes.
    if (p->refuse_above >= 0 && bytes > p->refuse_above) return nullptr;
    void* b = std::malloc(static_cast<size_t>(bytes));
    // Zeroing wins over the dirty fill, which is meant for blocks asked for without the flag: code
    // that wrongly counts on zeros there meets dirty_byte instead.
    if (b != nullptr && (flags & kPoolFlagZero) != 0) std::memset(b, 0, static_cast<size_t>(bytes));
    else if (b != nullptr && p->dirty) std::memset(b, p->dirty_byte, static_cast<size_t>(bytes));
    ++p->live;
    if (b != nullptr) p->blocks->push_back(b);
    return b;
}
int32_t pool_release(HostPool* pool, void* block, int64_t, int32_t) {
    auto* p = reinterpret_cast<TestPool*>(pool);
    --p->live;
    // The block must leave the list before it is freed, since the pool's destructor frees whatever
    // is still listed. Its slot takes the last entry, as the order of the list does not matter.
    for (size_t k = 0; k < p->blocks->size(); ++k)
        if ((*p->blocks)[k] == block) {
            (*p->blocks)[k] = p->blocks->back();
            p->blocks->pop_back();
            break;
        }
    std::free(block);
    return 0;
}

// The environment whose context the engine calls back with.
std::map<const PelFitContext*, EngineEnv*>& envs() {
    // Built on the first call, so it also exists for an environment constructed during static
    // initialisation.
    static std::map<const PelFitContext*, EngineEnv*> m;
    return m;
}
// at() throws for a context that no living EngineEnv has registered.
EngineEnv* env_of(PelFitContext* ctx) { return envs().at(ctx); }

int32_t fx_load(PelFitContext* ctx, int32_t i) {
    EngineEnv* e = env_of(ctx);
    // The status 2 leaves the subject loaded before untouched.
    if (i < 0 || i >= static_cast<int32_t>(e->model.subjects.size())) return 2;
    const Subject& s = e->model.subjects[i];
    e->current = i;
    // Drops an earlier block selection, so loaded_rows and fx_r_inverse go back to the whole
    // subject.
    e->block = -1;
    e->subject.subject_rows = s.n;
    e->subject.subject_response = s.y.data();
    e->subject.subject_x_rows = s.X.data();
    e->subject.subject_z_rows = s.Z.data();
    // The inverse held so far belongs to the rows loaded before and must not be taken for these.
    e->subject.rv_state = kRvStale;
    return 0;
}

// Factor (mode 7) or invert (mode 5) the loaded subject's V.
void fx_invert(PelFitContext* ctx, int32_t i, int mode) {
    EngineEnv* e = env_of(ctx);
    const Subject& s = e->model.subjects[i];
    std::vector<double> V = e->model.v(s);
    int n = s.n, info = 0;
    dpotrf_("U", &n, V.data(), &n, &info);
    // Cleared before the early return, so a failed factorisation leaves kFlagInvertedPd unset
    // while rv_state already names the mode that was tried.
    e->subject.v_flags = 0;
    e->subject.rv_state = mode;
    // fail_v forces the failure for all subjects and fail_subject for one index; both leave by the
    // same way as a V that is not positive definite.
    if (info != 0 || e->fail_v || e->fail_subject == i) return;
    double ld = 0.0;
    // log|V| is twice the sum of the logs of L's diagonal. It has to be taken here, because the
    // inversion below overwrites that diagonal.
    for (int a = 0; a < n; ++a) ld += 2.0 * std::log(V[a * n + a]);
    if (mode == kRvInverseFactor)
        dtrtri_("U", "N", &n, V.data(), &n, &info);
    else
        dpotri_("U", &n, V.data(), &n, &info);
    // Packed by rows of the lower triangle: element (a, b) goes to a(a+1)/2 + b, so (2, 1) lands
    // at 4. An order n = 4 needs 10 elements.
    e->v_inverse.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b <= a; ++b) e->v_inverse[a * (a + 1) / 2 + b] = V[a * n + b];
    // Set after assign, which may move the buffer. The pointer lasts until the next inversion, of
    // V or of R, as both write to v_inverse.
    e->subject.v_or_r_inverse = e->v_inverse.data();
    e->subject.logdet_v = ld;
    e->subject.v_flags = kFlagInvertedPd;
}
void fx_factor(PelFitContext* ctx, int32_t i) { fx_invert(ctx, i, kRvInverseFactor); }
void fx_inverse(PelFitContext* ctx, int32_t i) { fx_invert(ctx, i, kRvInverseSweep); }

// Declared ahead because the callbacks use them; the definitions follow in the reopened unnamed
// namespace.
std::vector<double> r_matrix(const DenseModel& m, int n, int j, int k);
// The default for k stands here and may not be repeated at the definition.
std::vector<double> g_matrix(const DenseModel& m, int j, int order, int k = -1);

// The inverse Cholesky factor of R of the loaded subject.
void fx_r_inverse(PelFitContext* ctx, int32_t i) {
    EngineEnv* e = env_of(ctx);
    const Subject& s = e->model.subjects[i];
    // The loaded block's rows, or the subject's.
    int n = e->block >= 0 && e->current == i ? e->model.r_blocks[size_t(e->block)] : s.n, info = 0;
    // Indices of -1 ask for R itself and not a derivative.
    std::vector<double> R = r_matrix(e->model, n, -1, -1);
    dpotrf_("U", &n, R.data(), &n, &info);
    e->subject.rv_state = kRvRBlockInverse;
    e->subject.r_flags = 0;
    if (info != 0) return;
    double ld = 0.0;
    for (int a = 0; a < n; ++a) ld += 2.0 * std::log(R[a * n + a]);
    dtrtri_("U", "N", &n, R.data(), &n, &info);
    e->v_inverse.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b <= a; ++b) e->v_inverse[a * (a + 1) / 2 + b] = R[a * n + b];
    // Shares its buffer with fx_invert, so an inverse of V held before this call is gone.
    e->subject.v_or_r_inverse = e->v_inverse.data();
    e->subject.logdet_r = ld;
    e->subject.r_flags = kFlagInvertedPd;
}

// R's blocks of a one-subject model, each loaded with its own rows.
int32_t fx_blocks(PelFitContext* ctx, int32_t) {
    const EngineEnv* e = env_of(ctx);
    // A model without a block list counts as one block.
    return e->model.r_blocks.empty() ? 1 : int32_t(e->model.r_blocks.size());
}
int32_t fx_select_block(PelFitContext* ctx, int32_t b, int64_t* rows) {
    EngineEnv* e = env_of(ctx);
    *rows = 0;
    // The row count is already 0 at this point, so a caller that looks at it after a failure sees
    // no rows.
    if (b < 0 || b >= int32_t(e->model.r_blocks.size())) return 2;
    // A block of the subject in hand (the first before any is loaded).
    const int32_t i = e->current >= 0 ? e->current : 0;
    const Subject& s = e->model.subjects[size_t(i)];
    // The block starts after the rows of the blocks before it: with sizes 3, 2, 4, block 2 starts
    // at row 5, which for p = 2 is element 10 of X.
    int first = 0;
    for (int k = 0; k < b; ++k) first += e->model.r_blocks[size_t(k)];
    const int p = e->model.p, q = e->model.q;
    e->current = i;
    e->block = b;
    e->subject.subject_rows = e->model.r_blocks[size_t(b)];
    // The three pointers reach into the model's own arrays without a copy, so the subjects must
    // not be resized while a block is loaded.
    e->subject.subject_response = s.y.data() + first;
    e->subject.subject_x_rows = s.X.data() + size_t(first) * p;
    e->subject.subject_z_rows = s.Z.data() + size_t(first) * q;
    e->subject.rv_state = kRvStale;
    *rows = e->subject.subject_rows;
    return 0;
}

int32_t fx_g_inverse(PelFitContext* ctx, double* out, double* logdet) {
    EngineEnv* e = env_of(ctx);
    std::vector<double> G = g_matrix(e->model, 0, 0);
    int q = e->model.q, info = 0;
    dpotrf_("U", &q, G.data(), &q, &info);
    // A G that cannot be factored returns before out and logdet are written.
    if (info != 0) return 1;
    double ld = 0.0;
    for (int a = 0; a < q; ++a) ld += 2.0 * std::log(G[a * q + a]);
    dpotri_("U", &q, G.data(), &q, &info);
    // Reads b <= a alone, the triangle that dpotri_ filled.
    for (int a = 0; a < q; ++a)
        for (int b = 0; b <= a; ++b) out[a * (a + 1) / 2 + b] = G[a * q + b];
    *logdet = ld;
    return 0;
}

// Composite passes: rows with the mean 2 + 0.5 x, divisors 1 or 1.25, and
// frequencies 1 or 2.
int32_t fx_row_count(PelFitContext* ctx, int32_t s) {
    return env_of(ctx)->model.subjects[static_cast<size_t>(s)].n;
}
int32_t fx_load_row(PelFitContext* ctx, int32_t s, int32_t r, EngineRow* out) {
    EngineEnv* e = env_of(ctx);
    const Subject& sub = e->model.subjects[static_cast<size_t>(s)];
    const int p = e->model.p;
    out->y = sub.y[r];
    // An x of 1 gives the mean 2.5; a model with one fixed column has no x and gets 2 in all rows.
    out->m = 2.0 + 0.5 * (p > 1 ? sub.X[r * p + 1] : 0.0);
    // Rows 1, 4, 7 and so on have the divisor 1.25. fx_pair_residual repeats this rule, and the
    // two must change together.
    out->s = r % 3 == 1 ? 1.25 : 1.0;
    // Subject 1, row 3 gives (1 + 3) % 4 = 0 and so the frequency 2.
    out->f = (s + r) % 4 == 0 ? 2.0 : 1.0;
    out->z = sub.Z.data() + static_cast<size_t>(r) * e->model.q;
    return 0;
}
int32_t fx_g_matrix(PelFitContext* ctx, const CovParmEntry* entry, double* out) {
    EngineEnv* e = env_of(ctx);
    const int q = e->model.q;
    // An R parameter has no part in G: the status is 1 and out is left as it was.
    if (entry != nullptr && entry->position >= e->model.g_params()) return 1;
    std::vector<double> G = entry == nullptr ? g_matrix(e->model, 0, 0)
                                             : g_matrix(e->model, entry->position, 1);
    for (int a = 0; a < q; ++a)
        for (int b = 0; b <= a; ++b) out[a * (a + 1) / 2 + b] = G[a * q + b];
    return 0;
}
// The residual covariance of two rows (R, dR or d2R elements), the rows'
// own divisors standardising it.
int32_t fx_pair_residual(PelFitContext* ctx, int32_t si, int32_t ri, int32_t sj, int32_t rj,
                         const CovParmEntry* a, const CovParmEntry* b, double* triple) {
    EngineEnv* e = env_of(ctx);
    const int gp = e->model.g_params();
    // Positions count through the whole of theta, while r_matrix counts from R's first parameter:
    // with three G parameters, position 4 becomes 1. A null entry gives -1.
    const int ja = a != nullptr ? a->position - gp : -1;
    const int jb = b != nullptr ? b->position - gp : -1;
    // The smallest leading matrix that contains both rows: rows 1 and 4 need order 5.
    const int n = std::max(ri, rj) + 1;
    std::vector<double> R = r_matrix(e->model, n, ja, jb);
    bool any = true;
    // A second derivative that is zero throughout is reported by the return value, so the whole
    // matrix is compared and not just the elements of this pair.
    if (b != nullptr) {
        std::vector<double> zero(R.size(), 0.0);
        any = R != zero;
    }
    const double di = ri % 3 == 1 ? 1.25 : 1.0, dj = rj % 3 == 1 ? 1.25 : 1.0;
    // The order is variance of the first row, variance of the second, covariance. With R = 0.7 on
    // the diagonal, row 1 gives 0.7 / 1.5625 = 0.448.
    triple[0] = R[ri * n + ri] / (di * di);
    triple[1] = R[rj * n + rj] / (dj * dj);
    // Rows of two different subjects have no residual covariance.
    triple[2] = si == sj ? R[ri * n + rj] / (di * dj) : 0.0;
    return b != nullptr ? (any ? 1 : 0) : 0;
}

// Takes the lower triangle of a symmetric row-major matrix; order 3 is written as (0,0), (1,0),
// (1,1), (2,0), (2,1), (2,2).
void pack(const std::vector<double>& D, int n, double* out) {
    for (int a = 0; a < n; ++a)
        for (int b = 0; b <= a; ++b) out[a * (a + 1) / 2 + b] = D[a * n + b];
}

// The loaded rows as a subject of their own: a selected block's rows, or
// the loaded subject's.
Subject loaded_rows(const EngineEnv* e) {
    const Subject& s = e->model.subjects[e->current];
    if (e->block < 0) return s;
    const int p = e->model.p, q = e->model.q;
    int first = 0;
    for (int k = 0; k < e->block; ++k) first += e->model.r_blocks[size_t(k)];
    const int n = e->model.r_blocks[size_t(e->block)];
    // The copy has the block's own row count, so dv and d2v build matrices of the block's order
    // and not of the whole subject's.
    Subject b{n, {}, {}, {}};
    b.X.assign(s.X.begin() + first * p, s.X.begin() + (first + n) * p);
    b.y.assign(s.y.begin() + first, s.y.begin() + first + n);
    b.Z.assign(s.Z.begin() + first * q, s.Z.begin() + (first + n) * q);
    return b;
}

int32_t fx_dv(PelFitContext* ctx, const CovParmEntry* entry, double* out) {
    EngineEnv* e = env_of(ctx);
    const Subject s = loaded_rows(e);
    pack(e->model.dv(s, entry->position), s.n, out);
    return 0;
}
int32_t fx_d2v(PelFitContext* ctx, const CovParmEntry* a, const CovParmEntry* b, double* out) {
    EngineEnv* e = env_of(ctx);
    const Subject s = loaded_rows(e);
    bool any = false;
    std::vector<double> D = e->model.d2v(s, a->position, b->position, &any);
    // Returning 0 says the second derivative is zero, and out has not been written; 1 says it has.
    if (!any) return 0;
    pack(D, s.n, out);
    return 1;
}
int32_t fx_d2g(PelFitContext* ctx, const CovParmEntry* a, const CovParmEntry* b, double* out) {
    EngineEnv* e = env_of(ctx);
    const int q = e->model.q;
    const int gp = e->model.g_params();
    // Of the structures in g_matrix, kGAR1 is the one not linear in its parameters. Even there the
    // pair (0, 0) vanishes, because the variance enters as a plain factor.
    if (e->model.g != kGAR1 || a->position >= gp || b->position >= gp || a->position + b->position == 0) return 0;
    const std::vector<double> G = g_matrix(e->model, a->position, 2, b->position);
    for (int r = 0; r < q; ++r)
        for (int c = 0; c <= r; ++c) out[r * (r + 1) / 2 + c] = G[size_t(r) * q + c];
    return 1;
}
int32_t fx_memory(PelFitContext*, int32_t* kilobytes) {
    *kilobytes = g_memory_kb;
    return 0;
}

void fx_label(PelFitContext*, int32_t subject, char* buffer, int32_t size) {
    // Labels count from 101: subject 0 is "Patient 101". A short buffer gets a cut but terminated
    // label.
    std::snprintf(buffer, static_cast<size_t>(size), "Patient %d", subject + 101);
}
int32_t fx_criteria(PelFitContext* ctx, int32_t) {
    EngineEnv* e = env_of(ctx);
    // For the 18 rows of small_model with two fixed effects, df is 16 under the restricted
    // likelihood and 18 otherwise.
    const double df = e->model.total_rows() - (ctx->restricted ? e->model.p : 0);
    // The reciprocal of the residual variance estimate: a quadratic form of 8 on 16 degrees of
    // freedom gives 2. A form that is not positive falls back to 1 and avoids the division.
    ctx->inverse_scale = ctx->fit_terms->resid_quad > 0 ? df / ctx->fit_terms->resid_quad : 1.0;
    return 0;
}
void fx_message(PelFitContext* ctx, int32_t number, int32_t value, const char* text) {
    // Messages are kept in the order of issue, a null text as an empty string, so tests can check
    // number and value.
    env_of(ctx)->messages.push_back({number, value, text != nullptr ? text : ""});
}

}  // namespace

// A host pool gives back what is left in it when it goes.
TestPool::~TestPool() {
    // The list exists once make_pool has run; a pool never used has nothing to free.
    if (blocks == nullptr) return;
    for (void* b : *blocks) std::free(b);
    delete blocks;
}

HostPool* make_pool(TestPool* p) {
    // A second call on the same pool keeps the list, so blocks still out are freed in the end,
    // while the failure count and live start afresh.
    if (p->blocks == nullptr) p->blocks = new std::vector<void*>();
    p->base.allocate = pool_allocate;
    p->base.release = pool_release;
    p->fail_after = -1;
    p->live = 0;
    return &p->base;
}

int DenseModel::g_params() const {
    switch (g) {
        case kGVC: return q;
        // One parameter for each element of the lower triangle: q = 2 gives 3.
        case kGUN: return q * (q + 1) / 2;
        case kGCS: return 2;
        case kGAR1: return 2;
        default: return 0;
    }
}
int DenseModel::r_params() const {
    // Under profiling the residual variance is no element of theta, so a scaled R has no parameter
    // left and the other form keeps its correlation alone.
    if (r == kRScaled) return profiled ? 0 : 1;
    return profiled ? 1 : 2;
}
int DenseModel::total_rows() const {
    int t = 0;
    for (const Subject& s : subjects) t += s.n;
    return t;
}

namespace {
// G (q x q) or its derivative in parameter j (order 1), dense.
std::vector<double> g_matrix(const DenseModel& m, int j, int order, int k) {
    const int q = m.q;
    std::vector<double> G(static_cast<size_t>(q) * q, 0.0);
    const double* t = m.theta.data();
    if (m.g == kGAR1) {
        // s2 rho^d, its derivatives in s2 (0) and rho (1), and the second
        // derivatives of the pair (j, k).
        for (int a = 0; a < q; ++a)
            for (int b = 0; b < q; ++b) {
                // Trace for variance 1.1, correlation 0.45 and distance 2: the value is 1.1 *
                // 0.2025 = 0.22275, its derivative in the correlation 1.1 * 0.9 = 0.99, the second
                // one 2.2 and the mixed one 0.9.
                const int d = std::abs(a - b);
                const double c0 = std::pow(t[1], d);
                // Distance 0 is kept apart because pow(0, -1) is infinite, and 0 times that would
                // be NaN at a correlation of 0.
                const double c1 = d == 0 ? 0.0 : d * std::pow(t[1], d - 1);
                const double c2 = d < 2 ? 0.0 : d * (d - 1) * std::pow(t[1], d - 2);
                double v = t[0] * c0;
                if (order == 1) v = j == 0 ? c0 : t[0] * c1;
                // The mixed derivative is the same for (0, 1) and (1, 0), hence the single last
                // case.
                if (order == 2) v = j == 0 && k == 0 ? 0.0 : (j == 1 && k == 1 ? t[0] * c2 : c1);
                G[a * q + b] = v;
            }
        return G;
    }
    // The structures below are linear in their parameters, so G is still all zero here and is the
    // right second derivative.
    if (order == 2) return G;
    if (m.g == kGVC) {
        for (int a = 0; a < q; ++a)
            if (order == 0) G[a * q + a] = t[a];
            else if (j == a) G[a * q + a] = 1.0;
    } else if (m.g == kGUN) {
        // A running index over the lower triangle, which hides the argument of the same name:
        // (0,0) is 0, (1,0) is 1, (1,1) is 2. Theta must list the elements in this order.
        int k = 0;
        for (int a = 0; a < q; ++a)
            for (int b = 0; b <= a; ++b, ++k) {
                const double v = order == 0 ? t[k] : (j == k ? 1.0 : 0.0);
                // Both halves are set, so the derivative in an off-diagonal parameter has two
                // ones.
                G[a * q + b] = G[b * q + a] = v;
            }
    } else if (m.g == kGCS) {
        for (int a = 0; a < q; ++a)
            for (int b = 0; b < q; ++b) {
                // The first parameter fills all elements and the second is added on the diagonal:
                // 0.4 and 0.9 give 0.4 off it and 1.3 on it.
                const double cov = order == 0 ? t[0] : (j == 0 ? 1.0 : 0.0);
                const double var = order == 0 ? t[1] : (j == 1 ? 1.0 : 0.0);
                G[a * q + b] = cov + (a == b ? var : 0.0);
            }
    }
    return G;
}
// R or its derivatives in its own parameters (index among R's, -1 none).
std::vector<double> r_matrix(const DenseModel& m, int n, int j, int k) {
    std::vector<double> R(static_cast<size_t>(n) * n, 0.0);
    // R of all rows of a model with blocks is block-diagonal.
    std::vector<int> block_of(static_cast<size_t>(n), 0);
    // Blocks count only when their sizes add up to n. With sizes 3 and 2, n = 5 is split 0, 0, 0,
    // 1, 1, while n = 3, a single selected block, stays whole.
    if (!m.r_blocks.empty() && std::accumulate(m.r_blocks.begin(), m.r_blocks.end(), 0) == n)
        for (int b = 0, at = 0; b < int(m.r_blocks.size()); at += m.r_blocks[size_t(b)], ++b)
            for (int r = 0; r < m.r_blocks[size_t(b)]; ++r) block_of[size_t(at + r)] = b;
    const double* t = m.theta.data() + m.g_params();
    // Under profiling the variance stays 1, so V is known up to the scale that the criterion works
    // out from the quadratic form.
    double s2 = 1.0, rho = 0.0;
    // An index of -1 marks a parameter that is not in theta. It cannot match below, since a
    // negative j or k is dealt with before the comparisons.
    int i_s2 = -1, i_rho = -1;
    if (m.r == kRScaled) {
        if (!m.profiled) { s2 = t[0]; i_s2 = 0; }
    } else if (m.profiled) {
        rho = t[0]; i_rho = 0;
    } else {
        s2 = t[0]; rho = t[1]; i_s2 = 0; i_rho = 1;
    }
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
            const int d = std::abs(a - b);
            const double c0 = m.r == kRScaled ? (d == 0 ? 1.0 : 0.0) : std::pow(rho, d);
            const double c1 = m.r == kRScaled || d == 0 ? 0.0 : d * std::pow(rho, d - 1);
            const double c2 = m.r == kRScaled || d < 2 ? 0.0 : d * (d - 1) * std::pow(rho, d - 2);
            double v;
            if (j < 0) v = s2 * c0;
            else if (k < 0) v = j == i_s2 ? c0 : s2 * c1;
            else if (j == i_s2 && k == i_s2) v = 0.0;
            else if (j == i_rho && k == i_rho) v = s2 * c2;
            else v = c1;
            // The derivatives are zero between blocks too, as no parameter links two of them.
            R[a * n + b] = block_of[size_t(a)] == block_of[size_t(b)] ? v : 0.0;
        }
    return R;
}
std::vector<double> zgz(const Subject& s, int q, const std::vector<double>& G) {
    const int n = s.n;
    std::vector<double> out(static_cast<size_t>(n) * n, 0.0);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
            double x = 0.0;
            for (int u = 0; u < q; ++u)
                for (int v = 0; v < q; ++v) x += s.Z[a * q + u] * G[u * q + v] * s.Z[b * q + v];
            out[a * n + b] = x;
        }
    return out;
}
}  // namespace

// V = Z G Z' + R. Without random effects the first part is left out, and V is R alone.
std::vector<double> DenseModel::v(const Subject& s) const {
    std::vector<double> V = r_matrix(*this, s.n, -1, -1);
    if (g != kGNone) {
        std::vector<double> Z = zgz(s, q, g_matrix(*this, 0, 0));
        for (size_t i = 0; i < V.size(); ++i) V[i] += Z[i];
    }
    return V;
}
std::vector<double> DenseModel::dv(const Subject& s, int j) const {
    // The parameters of G come first in theta, so j < g_params() picks the G part and the rest is
    // renumbered from R's first parameter.
    if (j < g_params()) return zgz(s, q, g_matrix(*this, j, 1));
    return r_matrix(*this, s.n, j - g_params(), -1);
}
std::vector<double> DenseModel::d2v(const Subject& s, int j, int k, bool* any) const {
    *any = false;
    if (g == kGAR1 && j < g_params() && k < g_params()) {
        *any = j + k > 0;
        return zgz(s, q, g_matrix(*this, j, 2, k));
    }
    // V is a sum of a G part and an R part, so a pair with one parameter from each has a zero
    // second derivative, as has a scaled R.
    if (j < g_params() || k < g_params() || r == kRScaled)
        return std::vector<double>(static_cast<size_t>(s.n) * s.n, 0.0);
    *any = true;
    return r_matrix(*this, s.n, j - g_params(), k - g_params());
}

// The context is given pointers to members of this object and into its vectors, so an EngineEnv
// must stay where it was built, and the vectors set up here must not be resized without renewing
// the pointers.
EngineEnv::EngineEnv(DenseModel m, bool restricted) : model(std::move(m)) {
    const int p = model.p;
    const int c = model.params();
    int maxn = 0;
    for (const Subject& s : model.subjects) maxn = std::max(maxn, s.n);
    // Must be in place before the engine runs, since the callbacks look the environment up by this
    // address.
    envs()[&ctx] = this;
    ctx.procedure_pool = make_pool(&pool);
    ctx.restricted = restricted ? 1 : 0;
    ctx.fixed_count = p;
    ctx.re_count = model.q;
    ctx.re_packed_size = int64_t(model.q) * (model.q + 1) / 2;
    ctx.subject_count = static_cast<int32_t>(model.subjects.size());
    ctx.covparm_count = c;
    ctx.scale_handling = model.profiled ? 2 : 0;
    // The store is a packed triangle of order p + 1: X'X first, then the response row. For p = 2
    // the response row starts at 3 and the whole takes 6 elements.
    ctx.xy_response_offset = static_cast<int64_t>(p) * (p + 1) / 2;
    ctx.xy_packed_size = static_cast<int64_t>(p + 1) * (p + 2) / 2;
    ctx.max_subject_rows = maxn;
    ctx.singular_tolerance = 1e-12;
    ctx.chol_tolerance = 1e-12;
    ctx.subject_messages = 1;
    ctx.accumulate_logdet_v = 1;
    ctx.inverse_scale = 1.0;
    ctx.convergence_status = 1;
    ctx.dist = kDistNormal;
    xy_store.assign(ctx.xy_packed_size, 0.0);
    xy_swept.assign(ctx.xy_packed_size, 0.0);
    // At least one element, so data() has storage behind it even for a model without parameters.
    objective_params.assign(c > 0 ? c : 1, 0.0);
    params = model.theta;
    grad.assign(c > 0 ? c : 1, 0.0);
    hess.assign(c * (c + 1) / 2 + 1, 0.0);
    s_trace.assign(c + 1, 0.0);
    s_quad.assign(c + 1, 0.0);
    s_reml.assign(c + 1, 0.0);
    h_trace.assign(c * (c + 1) / 2 + 1, 0.0);
    // These are copies, so the four Hessian stores have the same size but separate memory.
    h_quad = h_trace;
    h_reml = h_trace;
    h_store = h_trace;
    ctx.xy_store = xy_store.data();
    ctx.xy_swept = xy_swept.data();
    ctx.objective_params = objective_params.data();
    terms.grad_trace_store = s_trace.data();
    terms.grad_quad_store = s_quad.data();
    terms.grad_reml_store = s_reml.data();
    terms.hess_trace_store = h_trace.data();
    terms.hess_quad_store = h_quad.data();
    terms.hess_reml_store = h_reml.data();
    terms.profile_correction = h_store.data();
    ctx.fit_terms = &terms;
    optim.params = params.data();
    optim.param_count = c;
    optim.gradient = grad.data();
    optim.hessian = hess.data();
    ctx.optim = &optim;
    ctx.engine_subject = &subject;
    // Sized once before the links are set, because growing the vector later would leave the next
    // pointers dangling.
    entries.resize(static_cast<size_t>(c));
    for (int j = 0; j < c; ++j) {
        entries[j] = CovParmEntry{};
        entries[j].position = j;
        entries[j].counted = 1;
        // Follows the order of theta: positions from g_params() on belong to R.
        entries[j].r_side = j >= model.g_params();
        entries[j].next = j + 1 < c ? &entries[j + 1] : nullptr;
    }
    ctx.covparm_list = c > 0 ? entries.data() : nullptr;
    // A copy of the default table, so the replacements below stay within this environment and
    // entries not replaced keep the engine's own functions.
    calls = *engine_default_callees();
    calls.load_subject = fx_load;
    calls.invert_v_from_factor = fx_factor;
    calls.invert_v_subject = fx_inverse;
    calls.v_derivative = fx_dv;
    calls.v_second_derivative = fx_d2v;
    calls.subject_label = fx_label;
    calls.update_fit_criteria = fx_criteria;
    calls.issue_message = fx_message;
    calls.invert_r_block = fx_r_inverse;
    // Without a block list the default block functions stay in the table.
    if (!model.r_blocks.empty()) {
        calls.subject_block_list = fx_blocks;
        calls.select_subject_block = fx_select_block;
    }
    calls.memory_kilobytes = fx_memory;
    calls.g_inverse = fx_g_inverse;
    calls.subject_row_count = fx_row_count;
    calls.load_row = fx_load_row;
    calls.g_matrix = fx_g_matrix;
    calls.g_second_matrix = fx_d2g;
    calls.pair_residual = fx_pair_residual;
    ctx.engine_callees = &calls;
}

EngineEnv::~EngineEnv() { envs().erase(&ctx); }

void EngineEnv::set_theta(const std::vector<double>& t) {
    model.theta = t;
    params = t;
    // The assignment may have moved the vector. The parameter count is not renewed, so t must have
    // the same length as the theta it replaces.
    optim.params = params.data();
}

int32_t EngineEnv::objective_status() { return lmm_objective(&ctx); }

double EngineEnv::criterion() {
    const int32_t st = lmm_objective(&ctx);
    // A failure is recorded but does not stop the function, so the value returned then rests on
    // whatever the terms hold.
    EXPECT_EQ(st, 0);
    const double n = model.total_rows();
    const double df = n - (ctx.restricted ? model.p : 0);
    const double fixed = ctx.restricted ? terms.logdet_fixed : 0.0;
    // With a profiled variance the estimate resid_quad / df is put into the likelihood, which
    // turns the quadratic form into df and adds df times the log of the estimate.
    if (model.profiled)
        return df * (1.0 + kLog2Pi + std::log(terms.resid_quad / df)) + terms.logdet_v + fixed;
    return df * kLog2Pi + terms.logdet_v + fixed + terms.resid_quad;
}

std::vector<double> EngineEnv::gradient(int32_t* status) {
    const int32_t st = lmm_gradient(&ctx);
    if (status != nullptr) *status = st;
    // The values are copied out whatever the status, so a caller that expects failure has to pass
    // status and look at it.
    return std::vector<double>(grad.begin(), grad.begin() + model.params());
}

std::vector<double> EngineEnv::hessian(int32_t* status) {
    const int32_t st = lmm_hessian(&ctx);
    if (status != nullptr) *status = st;
    const int c = model.params();
    // The lower triangle packed by rows: four parameters give 10 elements. The spare element at
    // the end of the buffer is left out.
    return std::vector<double>(hess.begin(), hess.begin() + c * (c + 1) / 2);
}

double reference_criterion(const DenseModel& m, bool restricted) {
    const int N = m.total_rows();
    const int p = m.p;
    // V of the whole data, zero between subjects. Its N^2 elements keep this route to small data
    // sets.
    std::vector<double> V(static_cast<size_t>(N) * N, 0.0), X(static_cast<size_t>(N) * p), y(N);
    int off = 0;
    for (const Subject& s : m.subjects) {
        std::vector<double> Vi = m.v(s);
        for (int a = 0; a < s.n; ++a) {
            for (int b = 0; b < s.n; ++b) V[(off + a) * N + off + b] = Vi[a * s.n + b];
            for (int k = 0; k < p; ++k) X[(off + a) * p + k] = s.X[a * p + k];
            y[off + a] = s.y[a];
        }
        // A subject without rows moves nothing: with sizes 4, 0, 5 the third subject starts at row
        // 4.
        off += s.n;
    }
    int info = 0;
    dpotrf_("U", &N, V.data(), &N, &info);  // row-major: V = L L', L lower
    EXPECT_EQ(info, 0);
    double logdet = 0.0;
    for (int a = 0; a < N; ++a) logdet += 2.0 * std::log(V[a * N + a]);
    // Whiten: solve L w = [X y] by forward substitution.
    std::vector<double> W(static_cast<size_t>(N) * (p + 1));
    for (int a = 0; a < N; ++a)
        for (int k = 0; k <= p; ++k) {
            double x = k < p ? X[a * p + k] : y[a];
            // Row a needs the finished rows before it, so the loop over a has to run upwards.
            for (int b = 0; b < a; ++b) x -= V[a * N + b] * W[b * (p + 1) + k];
            W[a * (p + 1) + k] = x / V[a * N + a];
        }
    // Normal equations of the whitened rows by Cholesky of the (p+1) Gram.
    const int P1 = p + 1;
    // The Gram matrix [X y]'V^-1[X y]. In its Cholesky factor the first p diagonal elements give
    // log|X'V^-1X|, and the last one squared is the residual quadratic form: a last element of 3
    // means 9.
    std::vector<double> M(static_cast<size_t>(P1) * P1, 0.0);
    for (int a = 0; a < N; ++a)
        for (int i = 0; i < P1; ++i)
            for (int j = 0; j < P1; ++j) M[i * P1 + j] += W[a * P1 + i] * W[a * P1 + j];
    dpotrf_("U", &P1, M.data(), &P1, &info);
    EXPECT_EQ(info, 0);
    double logdet_fixed = 0.0;
    for (int k = 0; k < p; ++k) logdet_fixed += 2.0 * std::log(M[k * P1 + k]);
    const double rq = M[p * P1 + p] * M[p * P1 + p];
    const double df = N - (restricted ? p : 0);
    const double fixed = restricted ? logdet_fixed : 0.0;
    if (m.profiled) return df * (1.0 + kLog2Pi + std::log(rq / df)) + logdet + fixed;
    return df * kLog2Pi + logdet + fixed + rq;
}

DenseModel small_model(GType g, RType r, int q, uint32_t seed) {
    // The same seed repeats the same data with one standard library, but the standard does not fix
    // how normal_distribution draws, so the exact values may differ with another.
    std::mt19937 gen(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    DenseModel m;
    m.p = 2;
    m.q = g == kGNone ? 0 : q;
    m.g = g;
    m.r = r;
    // Unequal sizes, one of them 0, so that a subject without rows goes through the engine as
    // well; 18 rows in all.
    const int sizes[] = {4, 0, 5, 3, 6};
    for (int n : sizes) {
        Subject s;
        s.n = n;
        for (int a = 0; a < n; ++a) {
            const double t = a - 1.5;
            s.X.push_back(1.0);
            s.X.push_back(t + 0.3 * nd(gen));
            // Columns after the first consume random draws, so another q changes the later
            // responses too, even with the same seed.
            for (int u = 0; u < m.q; ++u) s.Z.push_back(u == 0 ? 1.0 : std::pow(t, u) + 0.2 * nd(gen));
            s.y.push_back(2.0 + 0.5 * t + nd(gen) * 1.3);
        }
        m.subjects.push_back(s);
    }
    if (g == kGVC) for (int u = 0; u < q; ++u) m.theta.push_back(0.8 + 0.3 * u);
    if (g == kGUN) {
        for (int a = 0; a < q; ++a)
            for (int b = 0; b <= a; ++b) m.theta.push_back(a == b ? 1.0 + 0.2 * a : 0.25);
    }
    if (g == kGCS) { m.theta.push_back(0.4); m.theta.push_back(0.9); }
    if (g == kGAR1) { m.theta.push_back(1.1); m.theta.push_back(0.45); }
    // This layout includes the residual variance. A caller that sets profiled must give a new
    // theta: otherwise the list 0.9, 0.45 would be read with 0.9 as the correlation.
    if (r == kRScaled) m.theta.push_back(0.7);
    else { m.theta.push_back(0.9); m.theta.push_back(0.45); }
    return m;
}

// Theta is left empty, so the caller fills it, three elements for G and then R's, before an
// EngineEnv is built. A file that cannot be opened gives a model without subjects.
DenseModel sleep_model(const std::string& dir) {
    DenseModel m;
    m.p = 2;
    m.q = 2;
    m.g = kGUN;
    m.r = kRScaled;
    std::ifstream in(dir + "/sleep_rows.csv");
    std::string line;
    // The first line is taken as the header and dropped.
    std::getline(in, line);
    // Maps a subject's number to its place in the model by first appearance, so numbers may have
    // gaps and a subject's rows need not be adjacent.
    std::map<int, int> index;
    while (std::getline(in, line)) {
        int subj;
        double days, reaction;
        if (std::sscanf(line.c_str(), "%d,%lf,%lf", &subj, &days, &reaction) != 3) continue;
        auto it = index.find(subj);
        if (it == index.end()) {
            it = index.emplace(subj, static_cast<int>(m.subjects.size())).first;
            m.subjects.push_back(Subject{0, {}, {}, {}});
        }
        // Taken after the push_back above, which may move the subjects and would leave an earlier
        // reference dangling.
        Subject& s = m.subjects[it->second];
        ++s.n;
        // An intercept and the days, in Z as in X, so each subject has a random intercept and
        // slope.
        s.X.insert(s.X.end(), {1.0, days});
        s.Z.insert(s.Z.end(), {1.0, days});
        s.y.push_back(reaction);
    }
    return m;
}

}  // namespace peng_test
