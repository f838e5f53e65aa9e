// Moves parameters between their working and reported forms: covariance
// parameters relative to a profiled scale, fixed effects of centred and scaled
// design columns, cumulative cut-points, and the scale of one distribution.
#include <vector>

#include "peltrax/engine/engine.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/multinomial.h"

namespace ovr::peltrax {
namespace {

// Centres and scales of the n entries the solution or matrix holds, with the
// intercept position d (-1 without intercept).
struct Columns {
    std::vector<double> c, s;
    int32_t n = 0;
    int32_t d = -1;
};

// With `fixed_block` the p fixed-effects columns of full storage only; the
// random-effects columns follow only in a joint solution.
Columns columns_of(const PelFitContext* ctx, bool fixed_block = false) {
    Columns k;
    const int32_t p = ctx->fixed_column_count;
    const int32_t N = p + ctx->re_total;
    const double* cs = ctx->column_centres_scales;
    if (!ctx->fixed_leading || fixed_block) {
        k.n = p + (ctx->full_joint_solution && !fixed_block ? ctx->re_total : 0);
        k.c.assign(cs, cs + k.n);
        k.s.assign(cs + N, cs + N + k.n);
        k.d = ctx->no_intercept ? -1 : ctx->intercept_column;
        return k;
    }
    const char* mask = ctx->fixed_pivot_mask;
    for (int32_t j = 0; j < p; ++j) {
        if (mask[j] != '1') continue;
        if (j == ctx->intercept_column && !ctx->no_intercept) k.d = int32_t(k.c.size());
        k.c.push_back(cs[j]);
        k.s.push_back(cs[N + j]);
    }
    for (int32_t j = p; ctx->full_joint_solution && j < N; ++j) {
        k.c.push_back(cs[j]);
        k.s.push_back(cs[N + j]);
    }
    k.n = int32_t(k.c.size());
    return k;
}

double& at(double* v, int32_t i, int32_t j) {
    return i >= j ? v[packed_at(i, j)] : v[packed_at(j, i)];
}

}  // namespace

void mask_scatter_vector(const double* from, double* to, const char* mask, int32_t n,
                         int32_t gather) {
    int32_t k = 0;
    for (int32_t j = 0; j < n; ++j) {
        if (mask[j] == '1') {
            if (gather) to[k] = from[j];
            else to[j] = from[k];
            ++k;
        } else if (!gather) {
            to[j] = 0.0;
        }
    }
}

int32_t scale_covparms(PelFitContext* ctx, int32_t /*count*/, char dir, double x, uint8_t copy) {
    // A factor that is not positive and finite would turn the parameters into
    // infinities or NaNs (a profiled scale of 0 divided by): refuse it.
    if (!(x > 0.0) || !std::isfinite(x)) return 12;
    const int32_t q = covparm_positions(ctx);
    if (x != 1.0 && ctx->covparms != nullptr) {
        const double root = std::sqrt(x);
        for (int32_t k = 0; k < q; ++k) {
            const int8_t power = ctx->covparm_scale_power ? ctx->covparm_scale_power[k] : 0;
            if (power == 0) continue;
            const double f = power == 1 ? x : root;
            if (dir == 'r') ctx->covparms[k] /= f;
            else ctx->covparms[k] *= f;
        }
    }
    ctx->params_unscaled = dir == 'r';
    if (copy && ctx->optim != nullptr && ctx->optim->params != nullptr && ctx->covparms != nullptr) {
        const int32_t at0 = ctx->fixed_effects_optimized ? ctx->optimized_fixed_count : 0;
        std::memcpy(ctx->optim->params + at0, ctx->covparms, sizeof(double) * size_t(q));
    }
    return 0;
}

double distribution_scale(const PelFitContext* ctx, int32_t code, const double* values, int32_t first) {
    const DistributionSet* ds = ctx->dist_set;
    if (ds == nullptr || values == nullptr || code < 1 || code > ds->max_code || code > kMaxDistCode)
        return 1.0;
    // Without a scale position there is nothing to read.
    const int32_t s = ds->scale_index[code - 1];
    return s >= first ? values[s - first] : 1.0;
}

void block_scale_weight(PelFitContext* ctx, int32_t code) {
    const double* values = ctx->optim != nullptr && ctx->optim->params != nullptr ? ctx->optim->params
                                                                                  : ctx->covparms;
    ctx->phi_value = distribution_scale(ctx, code, values, 0);
}

namespace {

void unscale_columns_solution(const Columns& k, double* b) {
    for (int32_t i = 0; i < k.n; ++i)
        if (i != k.d && k.s[i] != 1.0) b[i] /= k.s[i];
    if (k.d < 0) return;
    double sum = 0.0;
    for (int32_t i = 0; i < k.n; ++i)
        if (i != k.d) sum += b[i] * k.c[i];
    b[k.d] -= sum;
}

}  // namespace

void unscale_solution(PelFitContext* ctx, double* b) { unscale_columns_solution(columns_of(ctx), b); }

namespace {

void scale_columns_solution(const Columns& k, double* b) {
    for (int32_t i = 0; i < k.n; ++i)
        if (i != k.d) b[i] *= k.s[i];
    if (k.d < 0) return;
    double sum = 0.0;
    for (int32_t i = 0; i < k.n; ++i)
        if (i != k.d && k.c[i] != 0.0) sum += b[i] * k.c[i] / k.s[i];
    b[k.d] += sum;
}

}  // namespace

void scale_solution(PelFitContext* ctx, double* b) { scale_columns_solution(columns_of(ctx), b); }

namespace {

// V <- A V A' for the Jacobian A of b_d = b_d^s - sum c_j b_j, b_j = b^s_j / s_j
// (`unscale`), or its inverse; terms whose coefficient is 0 are skipped.
void covariance_transform(const Columns& k, double* v, bool unscale) {
    const double sign = unscale ? -1.0 : 1.0;
    for (int32_t i = 0; i < k.n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            const double f = k.s[i] * k.s[j];
            v[packed_at(i, j)] = unscale ? v[packed_at(i, j)] / f : v[packed_at(i, j)] * f;
        }
    if (k.d < 0) return;
    const int32_t d = k.d;
    // Scaling reads the entries as they were: the new ones over s_i s_j.
    auto old = [&](int32_t i, int32_t j) { return unscale ? 1.0 : 1.0 / (k.s[i] * k.s[j]); };
    double add = 0.0;
    for (int32_t i = 0; i < k.n; ++i)
        for (int32_t j = 0; j < k.n; ++j) {
            if (i == d && j == d) continue;
            const double a = i == d ? sign * k.c[j] : j == d ? sign * k.c[i] : k.c[i] * k.c[j];
            if (a != 0.0) add += a * at(v, i, j) * old(i, j);
        }
    at(v, d, d) += add;
    std::vector<double> cross(size_t(k.n), 0.0);
    for (int32_t i = 0; i < k.n; ++i) {
        if (i == d) continue;
        for (int32_t j = 0; j < k.n; ++j)
            if (j != d && k.c[j] != 0.0) cross[i] += k.c[j] * at(v, i, j) / (unscale ? 1.0 : k.s[j]);
    }
    for (int32_t i = 0; i < k.n; ++i)
        if (i != d) at(v, i, d) += sign * cross[i];
}

// A row of covariances of the fixed effects (full storage) with one random
// effect, whose column has centre 0 and scale `scale`.
void cross_row_transform(const Columns& k, double scale, double* w, bool unscale) {
    for (int32_t j = 0; j < k.n; ++j) {
        const double f = scale * k.s[j];
        w[j] = unscale ? w[j] / f : w[j] * f;
    }
    if (k.d < 0) return;
    double cross = 0.0;
    for (int32_t j = 0; j < k.n; ++j)
        if (j != k.d && k.c[j] != 0.0) cross += k.c[j] * w[j] / (unscale ? 1.0 : k.s[j]);
    w[k.d] += unscale ? -cross : cross;
}

// The fixed-effects block in full storage and, with `re_fixed_cov_present`,
// the random-effects rows against the fixed effects (re_total rows of p).
void fixed_block_transform(PelFitContext* ctx, double* v, bool unscale) {
    const Columns k = columns_of(ctx, true);
    covariance_transform(k, v, unscale);
    if (!ctx->re_fixed_cov_present || ctx->re_fixed_cov_blocks == nullptr) return;
    const int32_t p = k.n;
    const int32_t N = p + ctx->re_total;
    const double* scales = ctx->column_centres_scales + N;
    for (int32_t r = 0; r < ctx->re_total; ++r)
        cross_row_transform(k, scales[p + r], ctx->re_fixed_cov_blocks + int64_t(r) * p, unscale);
}

// The estimable fixed-effects columns only (a matrix over them alone).
Columns estimable_columns(const PelFitContext* ctx) {
    const Columns all = columns_of(ctx, true);
    Columns k;
    for (int32_t j = 0; j < all.n; ++j) {
        if (ctx->fixed_pivot_mask != nullptr && ctx->fixed_pivot_mask[j] != '1') continue;
        if (j == all.d) k.d = int32_t(k.c.size());
        k.c.push_back(all.c[size_t(j)]);
        k.s.push_back(all.s[size_t(j)]);
    }
    k.n = int32_t(k.c.size());
    return k;
}

// A pseudo-likelihood fit with random effects holds the fixed effects in full
// storage (fixed_solution and the swept store's solution row), (X'V^-1X)^- in
// the leading block of the swept store with, when the store holds the joint
// solution, the rows of the random effects against the fixed effects below
// it, the sandwich over the estimable columns in fixed_covariance, and W. The
// random effects and the covariance parameters do not depend on the form.
// What the evaluations kept from the working rows is forgotten: any later
// evaluation reads the columns as given.
void leave_random_fit_columns(PelFitContext* ctx) {
    const Columns k = columns_of(ctx, true);
    const int64_t p = k.n;
    if (ctx->fixed_solution != nullptr) unscale_columns_solution(k, ctx->fixed_solution);
    if (ctx->xy_swept != nullptr && ctx->xy_swept_len >= p * (p + 1) / 2) {
        auto* solution = const_cast<double*>(last_fixed_solution(ctx));
        if (solution != nullptr && solution != ctx->fixed_solution) unscale_columns_solution(k, solution);
        const bool joint = solution == ctx->xy_swept + ctx->joint_solution_offset && ctx->joint_order > p &&
                           ctx->xy_swept_len >= ctx->joint_solution_offset;
        for (int64_t r = p; joint && r < ctx->joint_order; ++r)
            cross_row_transform(k, 1.0, ctx->xy_swept + packed_at(int32_t(r), 0), true);
        divide_packed_by_scales(ctx, ctx->xy_swept);
    }
    if (ctx->fixed_covariance != nullptr) covariance_transform(estimable_columns(ctx), ctx->fixed_covariance, true);
    forget_kept_crossproducts(ctx);
}

}  // namespace

void unscale_covariance(PelFitContext* ctx, double* v) { covariance_transform(columns_of(ctx), v, true); }

void scale_covariance(PelFitContext* ctx, double* v) { covariance_transform(columns_of(ctx), v, false); }

void divide_packed_by_scales(PelFitContext* ctx, double* v) { fixed_block_transform(ctx, v, true); }

void standardize_estimates(const double* c, const double* s, int32_t n, int32_t d, double* b, double* v,
                           double* g) {
    Columns k;
    k.c.assign(c, c + n);
    k.s.assign(s, s + n);
    k.n = n;
    k.d = d >= 0 && d < n ? d : -1;
    if (b != nullptr) scale_columns_solution(k, b);
    if (v != nullptr) covariance_transform(k, v, false);
    if (g == nullptr) return;
    // b_j = b'_j / s_j and b_d = b'_d - sum c_j b'_j / s_j: the derivative
    // by b'_j is (g_j - c_j g_d) / s_j, by b'_d it is g_d.
    for (int32_t i = 0; i < n; ++i) {
        if (i == k.d) continue;
        g[i] = (g[i] - (k.d >= 0 ? k.c[i] * g[k.d] : 0.0)) / k.s[i];
    }
}

void multiply_packed_by_scales(PelFitContext* ctx, double* v) { fixed_block_transform(ctx, v, false); }

void unscale_hessian(PelFitContext* ctx, double* h) {
    const Columns k = columns_of(ctx);
    if (k.d < 0) {
        const int32_t total =
            ctx->fixed_leading && ctx->optim != nullptr ? std::max(ctx->optim->param_count, k.n) : k.n;
        for (int32_t i = 0; i < total; ++i)
            for (int32_t j = 0; j <= i && j < k.n; ++j) h[packed_at(i, j)] *= (i < k.n ? k.s[i] : 1.0) * k.s[j];
        return;
    }
    // Row i of M: s_i e_i + c_i e_d (i != d), row d: e_d; H <- M H M'. Each row
    // has at most two non-zero entries, at i and at d.
    const int32_t n = k.n, d = k.d;
    std::vector<double> out(size_t(n) * size_t(n + 1) / 2);
    auto terms = [&](int32_t i, int32_t* idx, double* w) {
        if (i == d) {
            idx[0] = d;
            w[0] = 1.0;
            return 1;
        }
        idx[0] = i;
        w[0] = k.s[i];
        idx[1] = d;
        w[1] = k.c[i];
        return k.c[i] != 0.0 ? 2 : 1;
    };
    // Rows of the parameters behind the fixed effects (a scale, covariance
    // parameters): their cross terms take the same rows of M.
    const int32_t total = ctx->fixed_leading && ctx->optim != nullptr ? std::max(ctx->optim->param_count, n) : n;
    for (int32_t e = n; e < total; ++e) {
        double* row = h + packed_at(e, 0);
        const double hd = row[d];
        for (int32_t i = 0; i < n; ++i)
            if (i != d) row[i] = k.s[i] * row[i] + k.c[i] * hd;
    }
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            int32_t ia[2], ja[2];
            double iw[2], jw[2];
            const int32_t ni = terms(i, ia, iw), nj = terms(j, ja, jw);
            double sum = 0.0;
            for (int32_t a = 0; a < ni; ++a)
                for (int32_t b = 0; b < nj; ++b) sum += iw[a] * jw[b] * at(h, ia[a], ja[b]);
            out[size_t(packed_at(i, j))] = sum;
        }
    std::memcpy(h, out.data(), sizeof(double) * out.size());
}

void unscale_gradient(const PelFitContext* ctx, double* g) {
    // The gradient by the unscaled parameters is M times the working one
    // (row i of M: s_i e_i + c_i e_d).
    if (g == nullptr) return;
    const Columns k = columns_of(ctx);
    const double gd = k.d >= 0 ? g[k.d] : 0.0;
    for (int32_t i = 0; i < k.n; ++i)
        if (i != k.d) g[i] = k.s[i] * g[i] + (k.d >= 0 ? k.c[i] * gd : 0.0);
}

void leave_scaled_columns(PelFitContext* ctx) {
    if (!ctx->scaled_columns) return;
    if (ctx->method_code != -1) {
        leave_random_fit_columns(ctx);
        ctx->solution_tag = ctx->stored_solution_tag = 0;
        ctx->hessian_in_iteration = 0;
        ctx->scaled_columns = 0;
        return;
    }
    OptimState* os = ctx->optim;
    if (os != nullptr && os->params != nullptr && ctx->solution_tag == 1) unscale_solution(ctx, os->params);
    ctx->solution_tag = 0;
    if (ctx->stored_solution_tag == 1) {
        if (ctx->fixed_covariance != nullptr) unscale_covariance(ctx, ctx->fixed_covariance);
        if (ctx->model_covariance != nullptr) unscale_covariance(ctx, ctx->model_covariance);
    }
    ctx->stored_solution_tag = 0;
    if (os != nullptr && os->gradient_copy != nullptr) unscale_gradient(ctx, os->gradient_copy);
    if (os != nullptr && os->params != nullptr && ctx->fixed_leading && ctx->fixed_solution != nullptr &&
        ctx->fixed_pivot_mask != nullptr)
        mask_scatter_vector(os->params, ctx->fixed_solution, ctx->fixed_pivot_mask, ctx->fixed_column_count, 0);
    // A Hessian kept from the iterations is the working form's.
    ctx->hessian_in_iteration = 0;
    ctx->scaled_columns = 0;
}

void cumulate_cutpoints(PelFitContext*, double* v, int32_t categories) {
    for (int32_t j = 1; j <= categories - 2; ++j) v[j] += v[j - 1];
}

void difference_cutpoint_row(double* row, int32_t categories) {
    for (int32_t j = 0; j + 2 < categories; ++j) row[j] -= row[j + 1];
}

namespace {

const MultinomialTerms* terms_of(const PelFitContext* ctx) { return multinomial_terms(ctx->dist_set); }

}  // namespace

void difference_cutpoint_block(PelFitContext* ctx, double* a) {
    const MultinomialTerms* mt = terms_of(ctx);
    if (mt == nullptr || ctx->optim == nullptr) return;
    const int32_t k = mt->category_count;
    const int32_t m = k - 1;
    const int32_t order = mt->all_columns
                              ? multinomial_parameter_count(k, ctx->fixed_column_count, mt->cumulative)
                              : ctx->optim->param_count;
    if (m < 2 || order < m) return;
    // P' A P on the leading block, P with ones on the diagonal and -1 below
    // it: rows first (row i less row i + 1), then columns the same way.
    std::vector<double> lead(size_t(m) * size_t(m));
    for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j < m; ++j) lead[size_t(i) * m + j] = at(a, i, j);
    for (int32_t i = 0; i + 1 < m; ++i)
        for (int32_t j = 0; j < m; ++j) lead[size_t(i) * m + j] -= lead[size_t(i + 1) * m + j];
    for (int32_t i = 0; i < m; ++i) difference_cutpoint_row(&lead[size_t(i) * m], k);
    for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j <= i; ++j) a[packed_at(i, j)] = lead[size_t(i) * m + j];
    for (int32_t e = m; e < order; ++e) difference_cutpoint_row(a + packed_at(e, 0), k);
}

int32_t category_set_size(const PelFitContext* ctx) {
    const MultinomialTerms* mt = terms_of(ctx);
    return mt != nullptr && mt->all_columns ? ctx->fixed_column_count : ctx->fixed_param_count;
}

void reorder_category_parameters(PelFitContext* ctx, double* v, int32_t matrix) {
    const MultinomialTerms* mt = terms_of(ctx);
    if (mt == nullptr) return;
    const int32_t sets = mt->category_count - 1;
    const int32_t p = category_set_size(ctx);
    const int32_t n = sets * p;
    if (sets < 2 || p < 2) return;
    // Position i p + j (set i, column j) moves to j (k - 1) + i.
    auto moved = [&](int32_t at0) { return (at0 % p) * sets + at0 / p; };
    if (!matrix) {
        const std::vector<double> copy(v, v + n);
        for (int32_t x = 0; x < n; ++x) v[moved(x)] = copy[size_t(x)];
        return;
    }
    const std::vector<double> copy(v, v + packed_at(n, 0));
    for (int32_t x = 0; x < n; ++x)
        for (int32_t y = 0; y <= x; ++y) at(v, moved(x), moved(y)) = copy[size_t(packed_at(x, y))];
}

}  // namespace ovr::peltrax
