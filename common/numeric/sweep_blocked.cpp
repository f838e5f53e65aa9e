// Blocked sweep of a run of consecutive pivots.
//
// Notation. G is the full (unsymmetric) matrix of the sweep operator; the
// packed position (r,c), r >= c, holds G(c,r), and G(r,c) = G(c,r) when rows
// r and c carry the same mask, -G(c,r) otherwise. A panel P of unswept pivots
// and the other indices Q: with W = G(P,Q), tau_q = +1 for an unswept q and -1
// for a swept one (so G(q,p) = tau_q G(p,q)), and C = G(P,P)^-1, sweeping
// every pivot of P gives
//   G(P,P) <- C,  G(P,Q) <- C W,  G(Q,P) <- -tau G(Q,P) C,
//   G(c,r) <- G(c,r) - tau_c (W' C W)(c,r)   for c, r in Q,
// which is what the one-pivot kernel produces pivot after pivot.
//
// When every pivot of the panel is positive, G(P,P) has a Cholesky factor L
// and W' C W = Z' Z with Z = L^-1 W: the rest is updated by Z' Z, and the
// panel's rows become C W (their rounding reaches no later pivot's test). Formed so, an update carries the rounding of
// the one-pivot road; formed through C itself, whose entries can be large and
// of both signs, it carries rounding far above that, enough for a column that
// depends on the earlier ones to keep a diagonal above its tolerance.
#include "common/numeric/sweep_blocked.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/numeric/blas_threads.h"
#include "common/numeric/blas_wrappers.h"
#include "common/numeric/sweep_packed.h"

namespace ovr::numeric {
namespace {

// Rows of the rest of the matrix updated by one product.
constexpr int kRowBlock = 128;

bool is_swept(char m) { return m == kPivotSwept; }

double pivot_tolerance(const SweepRunOptions& o, int k) { return o.tolerances != nullptr ? o.tolerances[k] : o.tol; }

void one_pivot_panel(double* A, int n, int k_begin, int k_end, char* mask, const SweepRunOptions& o,
                     double* pivot_work) {
    for (int k = k_begin; k < k_end; ++k) {
        const double d = A[packed_index(k, k)];
        if (o.before_pivot != nullptr && sweep_pivot_accepted(d, pivot_tolerance(o, k)))
            o.before_pivot(o.context, A, n, k);
        const int status = sweep_kernel(A, k, n, mask, pivot_work, pivot_tolerance(o, k));
        if (status == kSweepDone && o.pivot_values != nullptr) o.pivot_values[k] = d;
        if (status == kSweepRefused && o.on_refused != nullptr) o.on_refused(o.context, A, n, k);
    }
}

// The update of the rest of the matrix for a panel [p0, p0 + b): rows of the
// compressed index range [first_block, end_block) x kRowBlock.
struct PanelUpdate {
    double* A = nullptr;
    int n = 0;
    int p0 = 0;
    int b = 0;
    int m = 0;  // indices outside the panel
    const double* w = nullptr;
    const double* y = nullptr;
    double* t = nullptr;  // one buffer of m x kRowBlock per job
    std::vector<int> first_block;  // per job; end of job j = first_block[j + 1]
};

void update_row_blocks(const PanelUpdate& u, int job) {
    double* t = u.t + static_cast<std::size_t>(job) * static_cast<std::size_t>(u.m) * kRowBlock;
    for (int blk = u.first_block[job]; blk < u.first_block[job + 1]; ++blk) {
        const int i0 = blk * kRowBlock;
        const int i1 = std::min(u.m, i0 + kRowBlock);
        // t(j, i - i0) = sum_s W(s, j) Y(s, i) for j < i1.
        blas::dgemm(blas::Layout::ColMajor, blas::Trans::Yes, blas::Trans::No, i1, i1 - i0, u.b,
                    1.0, u.w, u.b, u.y + static_cast<std::size_t>(i0) * u.b, u.b, 0.0, t, i1);
        for (int i = i0; i < i1; ++i) {
            const int r = i < u.p0 ? i : i + u.b;
            double* row = u.A + packed_index(r, 0);
            const double* ti = t + static_cast<std::size_t>(i - i0) * i1;
            const int low_end = std::min(i, u.p0 - 1);  // columns 0..low_end keep their index
            for (int j = 0; j <= low_end; ++j) row[j] -= ti[j];
            double* high = row + u.b;  // compressed column j >= p0 is column j + b
            for (int j = u.p0; j <= i; ++j) high[j] -= ti[j];
        }
    }
}

void run_update_job(void* arg, int job) { update_row_blocks(*static_cast<PanelUpdate*>(arg), job); }

// Splits the row blocks among jobs so that each does about the same number of
// multiply-adds (block k costs about its end row).
void split_blocks(int m, int jobs, std::vector<int>* first) {
    const int blocks = (m + kRowBlock - 1) / kRowBlock;
    first->assign(static_cast<std::size_t>(jobs) + 1, blocks);
    double total = 0.0;
    for (int k = 0; k < blocks; ++k) total += std::min(m, (k + 1) * kRowBlock);
    double done = 0.0;
    int job = 0;
    (*first)[0] = 0;
    for (int k = 0; k < blocks && job + 1 < jobs; ++k) {
        done += std::min(m, (k + 1) * kRowBlock);
        if (done >= total * (job + 1) / jobs) (*first)[++job] = k + 1;
    }
    for (int j = job + 1; j <= jobs; ++j) (*first)[j] = blocks;
}

// The panel's products over a slice of the other indices: Y = C W, and, with
// the factor L, W <- L^-1 W.
struct PanelColumns {
    const double* c;  // C, full
    const double* l;  // L, or null
    double* w;
    double* y;
    int b, m, jobs;
};

// Fixed slices of columns, each one product, whatever the number of jobs: a
// BLAS product's bits may depend on where its columns are cut.
constexpr int kColumnSlice = 128;

void solve_columns(const PanelColumns& p, int job) {
    const int slices = (p.m + kColumnSlice - 1) / kColumnSlice;
    const int first = static_cast<int>(static_cast<std::int64_t>(slices) * job / p.jobs);
    const int last = static_cast<int>(static_cast<std::int64_t>(slices) * (job + 1) / p.jobs);
    for (int slice = first; slice < last; ++slice) {
        const int j0 = slice * kColumnSlice;
        const int cols = std::min(p.m, j0 + kColumnSlice) - j0;
        double* w = p.w + static_cast<std::size_t>(j0) * p.b;
        blas::dgemm(blas::Layout::ColMajor, blas::Trans::No, blas::Trans::No, p.b, cols, p.b, 1.0, p.c, p.b, w, p.b,
                    0.0, p.y + static_cast<std::size_t>(j0) * p.b, p.b);
        if (p.l != nullptr)
            blas::dtrsm(blas::Layout::ColMajor, blas::Side::Left, blas::Uplo::Lower, blas::Trans::No,
                        blas::Diag::NonUnit, p.b, cols, 1.0, p.l, p.b, w, p.b);
    }
}

void run_solve_job(void* arg, int job) { solve_columns(*static_cast<PanelColumns*>(arg), job); }

// The Cholesky factor of the panel's block G(P,P) as it stands in A, into c
// (column-major, lower triangle; the upper one cleared). False when a pivot
// is not positive.
bool panel_cholesky(const double* A, int p0, int b, double* c) {
    for (int j = 0; j < b; ++j) {
        for (int i = 0; i < j; ++i) c[static_cast<std::size_t>(j) * b + i] = 0.0;
        for (int i = j; i < b; ++i) {
            double v = A[packed_index(p0 + i, p0 + j)];
            for (int k = 0; k < j; ++k)
                v -= c[static_cast<std::size_t>(k) * b + i] * c[static_cast<std::size_t>(k) * b + j];
            if (i == j) {
                if (!(v > 0.0)) return false;
                v = std::sqrt(v);
            } else {
                v /= c[static_cast<std::size_t>(j) * b + j];
            }
            c[static_cast<std::size_t>(j) * b + i] = v;
        }
    }
    return true;
}

// Applies the panel [p0, p0 + b), all of whose pivots were accepted on the
// copy in work->panel, to A; factored: work->c holds the Cholesky factor of
// the panel's block, else C is taken from the copy.
int apply_panel(double* A, int n, int p0, int b, char* mask, bool factored, SweepBlockWork* work) {
    const int m = n - b;
    const double* pp = work->panel.data();
    // C, the swept copy of the panel's block, in full; L, the Cholesky factor.
    double* c = work->inverse.data();
    for (int i = 0; i < b; ++i)
        for (int j = 0; j <= i; ++j) c[i * b + j] = c[j * b + i] = pp[packed_index(i, j)];

    // W, then Y = C W, written back to the panel's rows.
    double* w = work->w.data();
    double* y = work->y.data();
    for (int s = 0; s < b; ++s) {
        const double* row = A + packed_index(p0 + s, 0);
        for (int q = 0; q < p0; ++q) w[static_cast<std::size_t>(q) * b + s] = is_swept(mask[q]) ? -row[q] : row[q];
    }
    for (int q = p0 + b; q < n; ++q)
        std::memcpy(w + static_cast<std::size_t>(q - b) * b, A + packed_index(q, p0), sizeof(double) * b);
    // Y = C W for the panel's rows; with the factor, w then becomes Z = L^-1 W,
    // from which the rest is updated (the diagonals the later pivots are
    // tested on come from Z' Z alone, never from Y). Column by column, so the
    // threads take slices of the columns with the same bits.
    const bool threaded = work->runner.usable() && work->threads > 1;
    const int jobs = threaded ? work->threads : 1;
    PanelColumns cols{c, factored ? work->c.data() : nullptr, w, y, b, m, jobs};
    if (m > 0) {
        if (!threaded)
            solve_columns(cols, 0);
        else if (work->runner.run(work->runner.context, jobs, run_solve_job, &cols) != 0)
            return kSweepRunnerFailed;
    }
    for (int s = 0; s < b; ++s) {
        double* row = A + packed_index(p0 + s, 0);
        for (int q = 0; q < p0; ++q) {
            const double v = y[static_cast<std::size_t>(q) * b + s];
            row[q] = is_swept(mask[q]) ? v : -v;
        }
    }
    for (int q = p0 + b; q < n; ++q)
        std::memcpy(A + packed_index(q, p0), y + static_cast<std::size_t>(q - b) * b, sizeof(double) * b);
    for (int i = 0; i < b; ++i) std::memcpy(A + packed_index(p0 + i, p0), pp + packed_index(i, 0), sizeof(double) * (i + 1));
    for (int i = 0; i < b; ++i) mask[p0 + i] = kPivotSwept;
    if (m == 0) return kSweepDone;

    // The rest: tau on W's (or Z's) columns, then the row blocks, which take
    // their right-hand factor from y: C W, or Z itself.
    if (factored) std::memcpy(y, w, sizeof(double) * static_cast<std::size_t>(b) * m);
    for (int j = 0; j < m; ++j) {
        const int q = j < p0 ? j : j + b;
        if (is_swept(mask[q]))
            for (int s = 0; s < b; ++s) w[static_cast<std::size_t>(j) * b + s] = -w[static_cast<std::size_t>(j) * b + s];
    }
    PanelUpdate u;
    u.A = A;
    u.n = n;
    u.p0 = p0;
    u.b = b;
    u.m = m;
    u.w = w;
    u.y = y;
    u.t = work->t.data();
    split_blocks(m, jobs, &u.first_block);
    if (!threaded) {
        update_row_blocks(u, 0);
        return kSweepDone;
    }
    const int rc = work->runner.run(work->runner.context, jobs, run_update_job, &u);
    return rc == 0 ? kSweepDone : kSweepRunnerFailed;
}

bool range_valid(const double* A, int n, int k_begin, int k_end, const char* mask, const SweepBlockWork* work) {
    return A != nullptr && mask != nullptr && work != nullptr && n >= 0 && k_begin >= 0 && k_begin <= k_end &&
           k_end <= n;
}

}  // namespace

int sweep_range_unblocked(double* A, int n, int k_begin, int k_end, char* mask, const SweepRunOptions& options,
                          SweepBlockWork* work) {
    if (!range_valid(A, n, k_begin, k_end, mask, work)) return kSweepInvalidPivot;
    if (work->pivot.size() < static_cast<std::size_t>(n)) work->pivot.resize(static_cast<std::size_t>(n));
    one_pivot_panel(A, n, k_begin, k_end, mask, options, work->pivot.data());
    return kSweepDone;
}

int sweep_range_blocked(double* A, int n, int k_begin, int k_end, char* mask, const SweepRunOptions& options,
                        SweepBlockWork* work) {
    if (!range_valid(A, n, k_begin, k_end, mask, work)) return kSweepInvalidPivot;
    if (work->pivot.size() < static_cast<std::size_t>(n)) work->pivot.resize(static_cast<std::size_t>(n));
    double* pivot_work = work->pivot.data();
    if (k_end - k_begin < kSweepBlockedMinPivots || n < kSweepBlockedMinOrder) {
        one_pivot_panel(A, n, k_begin, k_end, mask, options, pivot_work);
        return kSweepDone;
    }
    const int bmax = std::min(kSweepPanel, k_end - k_begin);
    const std::size_t m = static_cast<std::size_t>(n);
    const int jobs = work->runner.usable() && work->threads > 1 ? work->threads : 1;
    work->panel.resize(static_cast<std::size_t>(bmax) * (bmax + 1) / 2);
    work->c.resize(static_cast<std::size_t>(bmax) * bmax);
    work->inverse.resize(static_cast<std::size_t>(bmax) * bmax);
    work->w.resize(static_cast<std::size_t>(bmax) * m);
    work->y.resize(static_cast<std::size_t>(bmax) * m);
    work->t.resize(static_cast<std::size_t>(jobs) * m * kRowBlock);
    work->mask.resize(static_cast<std::size_t>(bmax));
    work->values.resize(static_cast<std::size_t>(bmax));
    // Tile products run on one BLAS thread: the same bits serial or threaded.
    const BlasSingleThread one_blas_thread(true);
    for (int p0 = k_begin; p0 < k_end; p0 += bmax) {
        const int b = std::min(bmax, k_end - p0);
        bool blocked = b >= kSweepBlockedMinPivots;
        for (int i = 0; blocked && i < b; ++i) blocked = !is_swept(mask[p0 + i]);
        if (blocked) {
            double* pp = work->panel.data();
            for (int i = 0; i < b; ++i)
                std::memcpy(pp + packed_index(i, 0), A + packed_index(p0 + i, p0), sizeof(double) * (i + 1));
            std::fill(work->mask.begin(), work->mask.begin() + b, kPivotUnswept);
            for (int i = 0; blocked && i < b; ++i) {
                work->values[i] = pp[packed_index(i, i)];
                blocked = sweep_kernel(pp, i, b, work->mask.data(), pivot_work, pivot_tolerance(options, p0 + i)) ==
                          kSweepDone;
            }
        }
        if (!blocked) {
            one_pivot_panel(A, n, p0, p0 + b, mask, options, pivot_work);
            continue;
        }
        bool positive = true;
        for (int i = 0; i < b; ++i) positive = positive && work->values[i] > 0.0;
        const bool factored = positive && panel_cholesky(A, p0, b, work->c.data());
        if (options.pivot_values != nullptr)
            for (int i = 0; i < b; ++i) options.pivot_values[p0 + i] = work->values[i];
        if (options.before_pivot != nullptr)
            // The panel's block is rewritten from its swept copy below, so its
            // diagonal may carry each pivot's current value meanwhile.
            for (int i = 0; i < b; ++i) {
                A[packed_index(p0 + i, p0 + i)] = work->values[i];
                options.before_pivot(options.context, A, n, p0 + i);
            }
        const int status = apply_panel(A, n, p0, b, mask, factored, work);
        if (status != kSweepDone) return status;
    }
    return kSweepDone;
}

}  // namespace ovr::numeric
