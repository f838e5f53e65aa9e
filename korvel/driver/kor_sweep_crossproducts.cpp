// The sweep of a BY group's crossproducts [X Z y]'W[X Z y]: the fixed-effects
// columns give the rank of X, the residual degrees of freedom, log|X'X| over
// the non-singular pivots and the residual sum of squares; the ANOVA methods
// go on through the random-effects columns (in a copy) and accumulate, effect
// by effect, the reductions in sum of squares, their degrees of freedom and
// the coefficients from which the expected mean squares are built.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/effects/hypothesis.h"
#include "common/host/abi/service_stubs.h"
#include "common/numeric/chol_row.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/sweep_service.h"
#include "common/numeric/vector_kernels.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/driver/kor_entry_points.h"
#include "korvel/records/kor_group_pools.h"

namespace fx = ovr::effects;
namespace nm = ovr::numeric;

namespace {

constexpr int32_t kStatusNoMemory = 1016;
constexpr double kMaxPacked = 2147483647.0;

inline int64_t packed(int64_t n) { return n * (n + 1) / 2; }
inline double& at(double* a, int64_t r, int64_t c) { return a[packed(r) + c]; }  // r >= c

// The effects of the combined model: the MODEL effects with their X columns,
// then every effect the RANDOM structures cover with its Z columns.
struct EffectColumns {
    std::vector<int32_t> map;  // per column of A: its effect, the response f
    std::vector<int32_t> model_entry;  // per effect: entry in the set-up's model
    std::vector<int32_t> first;        // per effect: first column in A
    std::vector<int32_t> count;        // per effect: columns
    int32_t f = 0;
};

EffectColumns effect_columns(KorFitContext* ctx) {
    const KorSetupState* st = kor_setup(ctx);
    EffectColumns ec;
    const int32_t p = ctx->n_x_columns;
    const int32_t K = ctx->n_subject_columns;
    ec.map.assign(size_t(K) + 1, 0);
    int32_t col = 0;
    auto add = [&](int32_t entry, int32_t n) {
        const int32_t e = int32_t(ec.first.size());
        ec.model_entry.push_back(entry);
        ec.first.push_back(col);
        ec.count.push_back(n);
        for (int32_t m = 0; m < n && col < K; ++m) ec.map[size_t(col++)] = e;
    };
    for (int32_t e = 0; e < st->fixed_effect_count && col < p; ++e)
        add(e, st->model.effects[size_t(e)].combination_count);
    col = p;
    for (int32_t k = 0; k < ctx->n_random_structures; ++k) {
        const KorCovStructure& r = ctx->cov_structures[k];
        for (int32_t l = 0; l < r.effect_count; ++l)
            if (r.effects[l] >= 0) add(r.effects[l], st->model.effects[size_t(r.effects[l])].combination_count);
    }
    ec.f = int32_t(ec.first.size());
    ec.map[size_t(K)] = ec.f;
    return ec;
}

// The combined description the hypothesis rows are built over: the design
// columns of A before the response, one entry per effect.
fx::ModelDesc combined_model(const KorSetupState* st, const EffectColumns& ec, int32_t K) {
    fx::ModelDesc md = st->model;
    md.effects.clear();
    for (int32_t e = 0; e < ec.f; ++e) {
        fx::EffectEntry entry = st->model.effects[size_t(ec.model_entry[size_t(e)])];
        entry.first_column = ec.first[size_t(e)];
        entry.combination_count = ec.count[size_t(e)];
        md.effects.push_back(std::move(entry));
    }
    md.column_count = K;
    return md;
}

// Rows e of the EMS coefficients and the reduction from the hypothesis rows L
// (r x K) of one effect: T = chol(L A_C L')^-1 L, coefficients sum T(i,c)^2 by
// the effect of column c over r, the reduction |T b|^2.
void hypothesis_reduction(KorFitContext* ctx, const double* swept, const fx::CoefRows& L,
                          const EffectColumns& ec, int32_t K, double* row) {
    const int32_t r = L.rows, f = ec.f;
    std::vector<double> s(static_cast<size_t>(packed(r))), work(static_cast<size_t>(std::max(K, r)) + 1),
        diag(static_cast<size_t>(r));
    nm::packed_quad_forms(swept, K, L.data.data(), r, s.data(), work.data(), 0);
    if (ctx->matlib && ctx->threaded_chol_size > 0 && r >= ctx->threaded_chol_size) {
        kor_entry_points().packed_cholesky(ctx, s.data(), r, nullptr, nullptr, nullptr);
    } else {
        for (int32_t i = 0; i < r; ++i) diag[size_t(i)] = s[size_t(packed(i) + i)];
        for (int32_t i = 0; i < r; ++i) {
            const double d = diag[size_t(i)];
            nm::packed_chol_row(i, s.data(), d != 0 ? ctx->singchol_tol * std::fabs(d) : ctx->singchol_tol);
        }
    }
    nm::lower_invert_inplace(s.data(), r, work.data(), ctx->singchol_tol);
    std::vector<double> t(size_t(r) * size_t(K));
    nm::lower_times_dense(s.data(), L.data.data(), t.data(), r, K);
    for (int32_t i = 0; i < r; ++i)
        for (int32_t c = 0; c < K; ++c) {
            const double v = t[size_t(i) * size_t(K) + size_t(c)];
            if (v != 0) row[ec.map[size_t(c)]] += v * v;
        }
    nm::scale_vector(row, row, f, 1.0 / r);
    std::vector<double> v(static_cast<size_t>(r));
    nm::dense_multiply(t.data(), swept + packed(K), v.data(), r, K, 1);
    row[f] = nm::dot_product(v.data(), v.data(), r);
}

}  // namespace

void kor_sweep_crossproducts(KorFitContext* ctx, double* a, KorPoolObject* allocator) {
    const int32_t p = ctx->n_x_columns;
    const int32_t K = ctx->n_subject_columns;
    const int32_t N = ctx->n_subject_columns_plus1;
    const bool anova = ctx->estimation_method >= 3 && ctx->estimation_method <= 5;
    const int32_t type = anova ? ctx->estimation_method - 2 : 0;
    if (double(N) * (double(N) + 1) / 2 > kMaxPacked) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kTooLarge);
        hostExitStep(kStatusNoMemory, 0);
    }
    std::memset(ctx->pivot_mask, '0', size_t(N));
    const int64_t y_diag = int64_t(ctx->subject_xzy_packed_size) - 1;

    if (!anova) {
        // The fixed-effects columns only.
        std::vector<double> work(static_cast<size_t>(N) + 1), saved(static_cast<size_t>(N));
        double logdet = 0;
        const int32_t rank = p > 0 ? kor_entry_points().sweep_packed_threaded(
                                         ctx, a, 0, p, N, ctx->pivot_mask, work.data(), saved.data(),
                                         ctx->singular_tol, &logdet, 0)
                                   : 0;
        ctx->logdet_xx = logdet;
        ctx->df_after_fixed = ctx->n_obs_used - rank;
        ctx->ss_after_fixed = a[y_diag];
        ctx->residual_ss = std::max(a[packed(N) - 1], 0.0);
        ctx->df_after_all = std::max(ctx->df_after_fixed, 0);
        return;
    }

    // ANOVA set-up.
    KorSetupState* st = kor_setup(ctx);
    const EffectColumns ec = effect_columns(ctx);
    const int32_t f = ec.f;
    if (f > 0) {
        ctx->anova_ems = static_cast<double*>(kor_group_alloc(allocator, double(f) * (f + 1), sizeof(double)));
        if (!ctx->influence_deletion || !ctx->anova_df)
            ctx->anova_df = static_cast<double*>(kor_group_alloc(allocator, f, sizeof(double)));
        else
            std::fill(ctx->anova_df, ctx->anova_df + f, 0.0);
    } else {
        ctx->anova_ems = nullptr;
        ctx->anova_df = nullptr;
    }
    const bool keep_h = type >= 2;
    std::vector<double> copy;
    std::vector<char> pivots(size_t(N), nm::kPivotUnswept);
    std::vector<double> h(keep_h ? size_t(K) * size_t(K) : 0);
    std::vector<int32_t> flags(keep_h ? size_t(K) : 0);
    std::vector<double> diag(static_cast<size_t>(N)), work(static_cast<size_t>(N));
    for (int32_t i = 0; i < N; ++i) diag[size_t(i)] = at(a, i, i);
    const nm::PackedSweepFn sweep = nm::packed_sweep_service();

    double* cur = a;
    int32_t counter = ctx->n_obs_used;
    double logsum = 0;
    auto record_fixed = [&] {
        ctx->df_after_fixed = counter;
        ctx->logdet_xx = logsum;
        ctx->ss_after_fixed = cur[y_diag];
        std::memcpy(ctx->pivot_mask, pivots.data(), size_t(N));
    };
    for (int32_t R = 0; R < K; ++R) {
        if (R == p) {
            record_fixed();
            copy.assign(a, a + packed(N));
            cur = copy.data();
        }
        const double dR = diag[size_t(R)];
        const double t = dR != 0 ? ctx->singular_tol * std::fabs(dR) : ctx->singular_tol;
        const double pivot = at(cur, R, R);
        if (type == 1 && std::fabs(pivot) > t) {
            double* row = ctx->anova_ems + size_t(ec.map[size_t(R)]) * size_t(f + 1);
            ctx->anova_df[ec.map[size_t(R)]] += 1;
            for (int32_t j = R; j < N; ++j) {
                const double v = at(cur, j, R);
                row[ec.map[size_t(j)]] += v * v / std::fabs(pivot);
            }
        }
        sweep(cur, R, N, pivots.data(), work.data(), t);
        if (pivots[size_t(R)] == nm::kPivotSwept) {
            logsum += std::log(std::fabs(pivot));
            --counter;
            if (keep_h) {
                h[size_t(R) * size_t(K) + size_t(R)] = 1;
                flags[size_t(R)] = 1;
            }
        } else {
            for (int32_t l = 0; l < R; ++l) {
                double& v = at(cur, R, l);
                if (keep_h && std::fabs(v) > t) h[size_t(l) * size_t(K) + size_t(R)] = v;
                v = 0;
            }
            for (int32_t j = R; j < N; ++j) at(cur, j, R) = 0;
        }
    }
    if (K == p) record_fixed();
    ctx->residual_ss = std::max(cur[packed(N) - 1], 0.0);
    ctx->df_after_all = std::max(counter, 0);
    if (type < 2 || f == 0) return;

    // Type 2 and 3: the hypothesis rows of every effect.
    const fx::ModelDesc md = combined_model(st, ec, K);
    fx::ContainmentCache containment(md);
    fx::HypothesisContext hc;
    hc.md = &md;
    hc.containment = &containment;
    hc.tolerance = ctx->zeta > 0 ? ctx->zeta : 1e-8;
    if (type == 3) fx::hypothesis_threads_from_options(hc);
    if (type == 2) {
        // A singular column's row carries its dependency on the earlier
        // pivots, so that the rows of an effect come out estimable.
        hc.matrix.assign(cur, cur + packed(K));
        for (int32_t j = 1; j < K; ++j)
            if (!flags[size_t(j)])
                for (int32_t l = 0; l < j; ++l) hc.matrix[size_t(packed(j) + l)] = h[size_t(l) * size_t(K) + size_t(j)];
        hc.flags = flags;
        fx::hypothesis_matrices(fx::kHypothesisType2, -1, hc);
    }
    for (int32_t e = 0; e < f; ++e) {
        if (type == 3) {
            hc.matrix = h;
            hc.flags = flags;
        }
        const auto L = fx::hypothesis_matrices(type == 2 ? fx::kHypothesisType2 : fx::kHypothesisType3, e, hc);
        double* row = ctx->anova_ems + size_t(e) * size_t(f + 1);
        const int32_t r = L ? L->rows : 0;
        ctx->anova_df[e] = r;
        std::fill(row, row + f + 1, 0.0);
        if (r > 0) hypothesis_reduction(ctx, cur, *L, ec, K, row);
    }
    if (type == 2) fx::hypothesis_matrices(fx::kHypothesisType2, f, hc);
}
