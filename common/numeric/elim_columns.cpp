// Elimination of dependent columns for Type 2 and Type 3 hypotheses.
#include "common/numeric/elim_columns.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/numeric/blas_fp_scope.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {
namespace {

struct Rows {
    double** rows;
    std::int32_t* flags;
    int n;
    double tol;
};

// y += a x over whole rows: the BLAS kernel, with the floating-point
// exceptions masked once around each routine and each job rather than around
// every call (the rows are short and many); the same results as the wrapper.
inline void axpy(int n, double a, const double* x, double* y) {
    if (n <= 2) {
        for (int i = 0; i < n; ++i) y[i] += a * x[i];
        return;
    }
    cblas_daxpy(n, a, x, 1, y, 1);
}

void normalise_row(double* row, int n, int column) {
    const double pivot = row[column];
    if (pivot != 1.0) scale_vector(row, row, n, 1.0 / pivot);
}

// Eliminates column m from every active row with the (already normalised)
// pivot row g.
void eliminate_column(const Rows& r, const double* pivot_row, int m) {
    for (int o = 0; o < r.n; ++o) {
        if (!r.flags[o]) continue;
        double* row = r.rows[o];
        if (std::fabs(row[m]) > r.tol)
            axpy(r.n, -row[m], pivot_row, row);
        else if (row[m] != 0.0)
            row[m] = 0.0;
    }
}

int first_active_with(const Rows& r, int column, int from, int to) {
    for (int g = from; g < to; ++g)
        if (r.flags[g] && std::fabs(r.rows[g][column]) > r.tol) return g;
    return -1;
}

// Pivots taken and not yet applied to every row: each row remembers how many
// of them it has received. A row takes the pending pivots in the order they
// were taken, so it sees exactly the sequence of whole-row updates that an
// immediate elimination would give it; the rows are independent of one
// another, so the catch-up of all rows splits among threads without changing
// a bit of the result.
inline constexpr int kPivotBlock = 32;
// A block goes to the threads when its row updates outnumber what one
// pivot's projections over the split threshold of rows would give eight times
// over: below that the jobs cost more than they save.
inline constexpr int kSplitWork = kEliminationSplitRows * 8;

bool worth_splitting(EliminationThreads* th, int rows, int pivots) {
    return th != nullptr && static_cast<long>(rows) * pivots > kSplitWork;
}

struct PendingColumns {
    struct Pivot {
        int column;
        const double* row;  // normalised
    };
    const Rows* r = nullptr;
    std::vector<Pivot> pivots;
    std::vector<std::int32_t> applied;  // per row: pivots received
    std::vector<std::int32_t> list;     // rows to catch up
};

void catch_up(PendingColumns& p, int o, int upto) {
    double* row = p.r->rows[o];
    const int n = p.r->n;
    for (int k = p.applied[o]; k < upto; ++k) {
        const int m = p.pivots[std::size_t(k)].column;
        if (std::fabs(row[m]) > p.r->tol)
            axpy(n, -row[m], p.pivots[std::size_t(k)].row, row);
        else if (row[m] != 0.0)
            row[m] = 0.0;
    }
    p.applied[o] = upto;
}

struct CatchUpJob {
    PendingColumns* pending;
    int first, end;
};

void run_catch_up_job(void* arg, int job) {
    blas::FpExceptionScope scope;
    const CatchUpJob& j = static_cast<CatchUpJob*>(arg)[job];
    const int upto = static_cast<int>(j.pending->pivots.size());
    for (int q = j.first; q < j.end; ++q) catch_up(*j.pending, j.pending->list[q], upto);
}

// Splits count items into one contiguous range per job (the last takes the
// rest) and runs them; false when the runner failed.
template <typename Job>
bool run_split(EliminationThreads* th, std::vector<Job>& jobs, int count, ParallelJobFn fn) {
    const int parts = static_cast<int>(jobs.size());
    const int width = count / parts;
    for (int j = 0; j < parts; ++j) {
        jobs[j].first = j * width;
        jobs[j].end = j + 1 == parts ? count : (j + 1) * width;
    }
    return th->runner.run(th->runner.context, parts, fn, jobs.data()) == 0;
}

// Brings every active row up to date with the pending pivots and forgets them.
void flush_pending(PendingColumns& p, EliminationThreads* th) {
    const int upto = static_cast<int>(p.pivots.size());
    if (upto == 0) return;
    const Rows& r = *p.r;
    int count = 0;
    for (int o = 0; o < r.n; ++o)
        if (r.flags[o] && p.applied[o] < upto) p.list[count++] = o;
    bool done = false;
    if (worth_splitting(th, count, upto)) {
        std::vector<CatchUpJob> jobs(static_cast<std::size_t>(th->threads), CatchUpJob{&p, 0, 0});
        done = run_split(th, jobs, count, run_catch_up_job);
    }
    // Serially, or after a failed run (a row that a job already caught up has
    // nothing left to take).
    if (!done)
        for (int q = 0; q < count; ++q) catch_up(p, p.list[q], upto);
    p.pivots.clear();
    std::fill(p.applied.begin(), p.applied.end(), 0);
}

bool usable_threads(EliminationThreads* th, int n) {
    if (th == nullptr || th->threads < 1 || (n < th->min_order && !th->force)) return false;
    if (!th->runner.usable()) {
        th->pool_failed = true;
        return false;
    }
    return true;
}

void type2_reduction(EliminationContext* ctx, int tested) {
    const int n = ctx->counts(ctx, kCountColumns);
    const int effects = ctx->counts(ctx, kCountEffects);
    const bool no_intercept = ctx->option(ctx, kOptionNoIntercept) == 1;
    const Rows r{ctx->rows, ctx->active_flags(ctx), n, ctx->tolerance(ctx)};
    EliminationThreads* th = usable_threads(ctx->threads, n) ? ctx->threads : nullptr;
    if (!no_intercept && tested != 0) r.flags[0] = 0;
    PendingColumns pending;
    pending.r = &r;
    pending.applied.assign(static_cast<std::size_t>(n), 0);
    pending.list.assign(static_cast<std::size_t>(n), 0);
    for (int l = no_intercept ? 0 : 1; l < effects; ++l) {
        if (l == tested || ctx->contains(ctx, l, tested) == kContains) continue;
        const EliminationEffect* e = &ctx->effects[l];
        const int first = e->columns(e, kEffectFirstColumn);
        const int count = e->columns(e, kEffectColumnCount);
        for (int m = first; m < first + count; ++m) {
            // The first active row whose entry m, after the pivots taken so
            // far, exceeds the tolerance.
            const int upto = static_cast<int>(pending.pivots.size());
            int g = -1;
            for (int o = 0; o < n && g < 0; ++o) {
                if (!r.flags[o]) continue;
                catch_up(pending, o, upto);
                if (std::fabs(r.rows[o][m]) > r.tol) g = o;
            }
            if (g < 0) continue;
            normalise_row(r.rows[g], n, m);
            r.flags[g] = 0;
            pending.pivots.push_back({m, r.rows[g]});
            if (static_cast<int>(pending.pivots.size()) == kPivotBlock) flush_pending(pending, th);
        }
    }
    flush_pending(pending, th);
    const EliminationEffect* t = &ctx->effects[tested];
    const int b = t->columns(t, kEffectFirstColumn);
    const int c = t->columns(t, kEffectColumnCount);
    for (int k = b; k < b + c; ++k) {
        if (r.flags[k]) continue;
        int p = first_active_with(r, k, 0, b);
        if (p < 0) p = first_active_with(r, k, b + c, n);
        if (p < 0) continue;
        normalise_row(r.rows[p], n, k);
        r.flags[p] = 0;
        eliminate_column(r, r.rows[p], k);
        std::memcpy(r.rows[k], r.rows[p], sizeof(double) * static_cast<std::size_t>(n));
        r.flags[k] = 1;
    }
    for (int i = 0; i < n; ++i) {
        if (!r.flags[i]) continue;
        bool any = false;
        for (int j = 0; j < n && !any; ++j) any = std::fabs(r.rows[i][j]) >= r.tol;
        if (!any) r.flags[i] = 0;
    }
}

void project_out(const EliminationShared& s, int l) {
    double* row = s.rows[l];
    const double g = dot_product(s.current, row, s.n) / s.norm2;
    if (std::fabs(g) > s.tolerance) axpy(s.n, -g, s.current, row);
}

// Rows projected out and not yet out of every active row (their squared
// norms beside them); as with the pending columns, each row takes them in
// order, which is the order of an immediate projection.
struct PendingRows {
    double** rows = nullptr;
    int n = 0;
    double tol = 0.0;
    std::vector<const double*> current;
    std::vector<double> norm2;
    const std::int32_t* list = nullptr;
    std::vector<std::uint8_t> taken;  // per row: has taken the whole block
};

void take_pending_rows(const PendingRows& p, int l, int from) {
    EliminationShared s{p.tol, 0.0, nullptr, p.rows, p.n, nullptr, nullptr};
    for (std::size_t k = std::size_t(from); k < p.current.size(); ++k) {
        s.current = p.current[k];
        s.norm2 = p.norm2[k];
        project_out(s, l);
    }
}

struct ProjectJob {
    PendingRows* pending;
    int first, end;
};

void run_project_job(void* arg, int job) {
    blas::FpExceptionScope scope;
    const ProjectJob& j = static_cast<ProjectJob*>(arg)[job];
    for (int q = j.first; q < j.end; ++q) {
        const int l = j.pending->list[q];
        take_pending_rows(*j.pending, l, 0);
        j.pending->taken[std::size_t(l)] = 1;
    }
}

void type3_orthogonalisation(EliminationContext* ctx, int tested) {
    const int n = ctx->counts(ctx, kCountColumns);
    const EliminationEffect* t = &ctx->effects[tested];
    const int b = t->columns(t, kEffectFirstColumn);
    const int c = t->columns(t, kEffectColumnCount);
    std::int32_t* flags = ctx->active_flags(ctx);
    const double tol = ctx->tolerance(ctx);
    EliminationThreads* th = usable_threads(ctx->threads, n) ? ctx->threads : nullptr;

    std::vector<std::int32_t> list(static_cast<std::size_t>(n), 0);
    PendingRows pending{ctx->rows, n, tol, {}, {}, list.data(), {}};
    pending.taken.assign(static_cast<std::size_t>(n), 0);
    std::vector<ProjectJob> jobs;
    if (th != nullptr) {
        th->shared = EliminationShared{tol, 0.0, nullptr, ctx->rows, n, list.data(), flags};
        jobs.assign(static_cast<std::size_t>(th->threads), ProjectJob{&pending, 0, 0});
    }
    const auto outside = [&](int i) { return i < b || i >= b + c; };
    int i = 0;
    while (i < n) {
        // A block of the next outside rows: each takes the earlier rows of
        // the block, is deactivated and, when its squared length exceeds the
        // tolerance, joins the rows to project out.
        pending.current.clear();
        pending.norm2.clear();
        for (; i < n && static_cast<int>(pending.current.size()) < kPivotBlock; ++i) {
            if (!flags[i] || !outside(i)) continue;
            take_pending_rows(pending, i, 0);
            flags[i] = 0;
            const double* row = ctx->rows[i];
            const double s = dot_product(row, row, n);
            if (s <= tol) continue;
            pending.current.push_back(row);
            pending.norm2.push_back(s);
        }
        if (pending.current.empty()) continue;
        // Every row still active takes the block: the tested effect's rows
        // and the outside rows after it.
        int count = 0;
        for (int l = 0; l < n; ++l)
            if (flags[l]) list[static_cast<std::size_t>(count++)] = l;
        bool done = false;
        if (worth_splitting(th, count, static_cast<int>(pending.current.size())))
            done = run_split(th, jobs, count, run_project_job);
        // Serially, or the rows that a failed run left without the block.
        if (!done)
            for (int q = 0; q < count; ++q)
                if (!pending.taken[std::size_t(list[std::size_t(q)])])
                    take_pending_rows(pending, list[std::size_t(q)], 0);
        std::fill(pending.taken.begin(), pending.taken.end(), 0);
    }
}

}  // namespace

void elimination_worker(const EliminationJob& job) {
    blas::FpExceptionScope scope;
    for (int p = job.first; p < job.end; ++p) project_out(*job.shared, job.shared->list[p]);
}

void eliminate_dependent_columns(int mode, EliminationContext* ctx, int effect) {
    if (ctx == nullptr) return;
    blas::FpExceptionScope scope;
    if (mode == kEliminateType2)
        type2_reduction(ctx, effect);
    else if (mode == kEliminateType3)
        type3_orthogonalisation(ctx, effect);
}

}  // namespace ovr::numeric
