// Moves parameters between their working and reported forms: covariance
// parameters relative to a profiled scale, fixed effects of centred and scaled
// design columns, cumulative cut-points, and the scale of one distribution.
#include <vector>

#include "peltrax/estimation/est_internal.h"

namespace ovr::peltrax {
namespace {

// Centres and scales of the n entries the solution or matrix holds, with the
// intercept position d (-1 without intercept).
struct Columns {
    std::vector<double> c, s;
    int32_t n = 0;
    int32_t d = -1;
};

Columns columns_of(const PelFitContext* ctx) {
    Columns k;
    const int32_t p = ctx->fixed_column_count;
    const int32_t N = p + ctx->re_total;
    const double* cs = ctx->column_centres_scales;
    if (!ctx->fixed_leading) {
        k.n = p + (ctx->full_joint_solution ? ctx->re_total : 0);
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
    for (int32_t j = p; j < N; ++j) {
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

void block_scale_weight(PelFitContext* ctx, int32_t code) {
    const DistributionSet* ds = ctx->dist_set;
    ctx->phi_value = 1.0;
    if (ds == nullptr || code < 1 || code > ds->max_code || code > kMaxDistCode) return;
    const int32_t s = ds->scale_index[code - 1];
    if (s < 0) return;
    const double* values = ctx->optim != nullptr && ctx->optim->params != nullptr ? ctx->optim->params
                                                                                  : ctx->covparms;
    if (values != nullptr) ctx->phi_value = values[s];
}

void unscale_solution(PelFitContext* ctx, double* b) {
    const Columns k = columns_of(ctx);
    for (int32_t i = 0; i < k.n; ++i)
        if (i != k.d && k.s[i] != 1.0) b[i] /= k.s[i];
    if (k.d < 0) return;
    double sum = 0.0;
    for (int32_t i = 0; i < k.n; ++i)
        if (i != k.d) sum += b[i] * k.c[i];
    b[k.d] -= sum;
}

void scale_solution(PelFitContext* ctx, double* b) {
    const Columns k = columns_of(ctx);
    for (int32_t i = 0; i < k.n; ++i)
        if (i != k.d) b[i] *= k.s[i];
    if (k.d < 0) return;
    double sum = 0.0;
    for (int32_t i = 0; i < k.n; ++i)
        if (i != k.d && k.c[i] != 0.0) sum += b[i] * k.c[i] / k.s[i];
    b[k.d] += sum;
}

void unscale_covariance(PelFitContext* ctx, double* v) {
    const Columns k = columns_of(ctx);
    for (int32_t i = 0; i < k.n; ++i)
        for (int32_t j = 0; j <= i; ++j) v[packed_at(i, j)] /= k.s[i] * k.s[j];
    if (k.d < 0) return;
    const int32_t d = k.d;
    double add = 0.0;
    for (int32_t i = 0; i < k.n; ++i)
        for (int32_t j = 0; j < k.n; ++j) {
            if (i == d && j == d) continue;
            const double a = i == d ? -k.c[j] : j == d ? -k.c[i] : k.c[i] * k.c[j];
            if (a != 0.0) add += a * at(v, i, j);
        }
    at(v, d, d) += add;
    std::vector<double> cross(size_t(k.n), 0.0);
    for (int32_t i = 0; i < k.n; ++i) {
        if (i == d) continue;
        for (int32_t j = 0; j < k.n; ++j)
            if (j != d && k.c[j] != 0.0) cross[i] += k.c[j] * at(v, i, j);
    }
    for (int32_t i = 0; i < k.n; ++i)
        if (i != d) at(v, i, d) -= cross[i];
}

void scale_covariance(PelFitContext* ctx, double* v) {
    const Columns k = columns_of(ctx);
    for (int32_t i = 0; i < k.n; ++i)
        for (int32_t j = 0; j <= i; ++j) v[packed_at(i, j)] *= k.s[i] * k.s[j];
    if (k.d < 0) return;
    const int32_t d = k.d;
    double add = 0.0;
    for (int32_t i = 0; i < k.n; ++i)
        for (int32_t j = 0; j < k.n; ++j) {
            if (i == d && j == d) continue;
            const double a = i == d ? k.c[j] : j == d ? k.c[i] : k.c[i] * k.c[j];
            if (a != 0.0) add += a * at(v, i, j) / (k.s[i] * k.s[j]);
        }
    at(v, d, d) += add;
    std::vector<double> cross(size_t(k.n), 0.0);
    for (int32_t i = 0; i < k.n; ++i) {
        if (i == d) continue;
        for (int32_t j = 0; j < k.n; ++j)
            if (j != d && k.c[j] != 0.0) cross[i] += k.c[j] * at(v, i, j) / k.s[j];
    }
    for (int32_t i = 0; i < k.n; ++i)
        if (i != d) at(v, i, d) += cross[i];
}

void unscale_hessian(PelFitContext* ctx, double* h) {
    const Columns k = columns_of(ctx);
    if (k.d < 0) {
        for (int32_t i = 0; i < k.n; ++i)
            for (int32_t j = 0; j <= i; ++j) h[packed_at(i, j)] *= k.s[i] * k.s[j];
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

void cumulate_cutpoints(PelFitContext*, double* v, int32_t categories) {
    for (int32_t j = 1; j <= categories - 2; ++j) v[j] += v[j - 1];
}

}  // namespace ovr::peltrax
