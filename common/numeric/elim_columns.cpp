// Elimination of dependent columns for Type 2 and Type 3 hypotheses.
#include "common/numeric/elim_columns.h"

#include <cmath>
#include <cstring>

#include "common/numeric/blas_wrappers.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {
namespace {

struct Rows {
    double** rows;
    std::int32_t* flags;
    int n;
    double tol;
};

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
            blas::daxpy(r.n, -row[m], pivot_row, 1, row, 1);
        else if (row[m] != 0.0)
            row[m] = 0.0;
    }
}

int first_active_with(const Rows& r, int column, int from, int to) {
    for (int g = from; g < to; ++g)
        if (r.flags[g] && std::fabs(r.rows[g][column]) > r.tol) return g;
    return -1;
}

void type2_reduction(EliminationContext* ctx, int tested) {
    const int n = ctx->counts(ctx, kCountColumns);
    const int effects = ctx->counts(ctx, kCountEffects);
    const bool no_intercept = ctx->option(ctx, kOptionNoIntercept) == 1;
    const Rows r{ctx->rows, ctx->active_flags(ctx), n, ctx->tolerance(ctx)};
    if (!no_intercept && tested != 0) r.flags[0] = 0;
    for (int l = no_intercept ? 0 : 1; l < effects; ++l) {
        if (l == tested || ctx->contains(ctx, l, tested) == kContains) continue;
        const EliminationEffect* e = &ctx->effects[l];
        const int first = e->columns(e, kEffectFirstColumn);
        const int count = e->columns(e, kEffectColumnCount);
        for (int m = first; m < first + count; ++m) {
            const int g = first_active_with(r, m, 0, n);
            if (g < 0) continue;
            normalise_row(r.rows[g], n, m);
            r.flags[g] = 0;
            eliminate_column(r, r.rows[g], m);
        }
    }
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
    if (std::fabs(g) > s.tolerance) blas::daxpy(s.n, -g, s.current, 1, row, 1);
}

void run_elimination_job(void* arg, int job) {
    elimination_worker(static_cast<EliminationJob*>(arg)[job]);
}

void type3_orthogonalisation(EliminationContext* ctx, int tested) {
    const int n = ctx->counts(ctx, kCountColumns);
    const EliminationEffect* t = &ctx->effects[tested];
    const int b = t->columns(t, kEffectFirstColumn);
    const int c = t->columns(t, kEffectColumnCount);
    std::int32_t* flags = ctx->active_flags(ctx);
    const double tol = ctx->tolerance(ctx);

    EliminationThreads* th = ctx->threads;
    bool threaded = th != nullptr && th->threads >= 1 && (n >= th->min_order || th->force);
    std::vector<std::int32_t> list;
    if (threaded && !th->runner.usable()) {
        th->pool_failed = true;
        threaded = false;
    }
    if (threaded) {
        list.assign(static_cast<std::size_t>(n), 0);
        th->jobs.assign(static_cast<std::size_t>(th->threads), EliminationJob{});
        th->shared = EliminationShared{tol, 0.0, nullptr, ctx->rows, n, list.data(), flags};
        for (EliminationJob& j : th->jobs) j.shared = &th->shared;
    }
    EliminationShared serial{tol, 0.0, nullptr, ctx->rows, n, nullptr, flags};
    for (int i = 0; i < n; ++i) {
        if (!flags[i] || (i >= b && i < b + c)) continue;
        flags[i] = 0;
        const double* row = ctx->rows[i];
        const double s = dot_product(row, row, n);
        if (s <= tol) continue;
        if (!threaded) {
            serial.current = row;
            serial.norm2 = s;
            for (int l = 0; l < n; ++l)
                if (flags[l]) project_out(serial, l);
            continue;
        }
        th->shared.current = row;
        th->shared.norm2 = s;
        int count = 0;
        for (int l = 0; l < n; ++l)
            if (flags[l]) list[count++] = l;
        if (count <= kEliminationSplitRows) {
            for (int p = 0; p < count; ++p) project_out(th->shared, list[p]);
            continue;
        }
        const int jobs = static_cast<int>(th->jobs.size());
        const int width = count / jobs;
        for (int j = 0; j < jobs; ++j) {
            th->jobs[j].first = j * width;
            th->jobs[j].end = j + 1 == jobs ? count : (j + 1) * width;
        }
        if (th->runner.run(th->runner.context, jobs, run_elimination_job, th->jobs.data()) != 0) {
            // Jobs that did not run leave their rows unprojected: redo the
            // whole list here. A row that was already projected finds |g| at
            // rounding level, at or below the tolerance, and stays as it is.
            for (int p = 0; p < count; ++p) project_out(th->shared, list[p]);
        }
    }
    if (threaded) th->jobs.clear();
}

}  // namespace

void elimination_worker(const EliminationJob& job) {
    for (int p = job.first; p < job.end; ++p) project_out(*job.shared, job.shared->list[p]);
}

void eliminate_dependent_columns(int mode, EliminationContext* ctx, int effect) {
    if (ctx == nullptr) return;
    if (mode == kEliminateType2)
        type2_reduction(ctx, effect);
    else if (mode == kEliminateType3)
        type3_orthogonalisation(ctx, effect);
}

}  // namespace ovr::numeric
