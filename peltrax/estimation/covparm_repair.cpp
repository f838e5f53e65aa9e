// The repair of solved starting covariance parameters, statement by
// statement and by covariance type: variances below the zero tolerance are
// replaced, correlations are drawn into (-1, 1), Cholesky-type parameters are
// refactored, spatial parameters get usable values, and a block that is not
// positive definite is ridged.
#include <cmath>
#include <vector>

#include "common/numeric/chol_row.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/data/fit_adapter.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/quadrature.h"

namespace ovr::peltrax {
namespace {

double clamp_unit(double v) {
    if (v >= 1.0) return 0.9;
    if (v <= -1.0) return -0.9;
    return v;
}

// Geometric mean of the positive values among n (1 when there is none).
double geometric_mean_positive(const double* v, int32_t n, int32_t stride_diagonal) {
    double s = 0.0;
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double x = stride_diagonal ? v[packed_at(i, i)] : v[i];
        if (x > 0.0) {
            s += std::log(x);
            ++count;
        }
    }
    return count > 0 ? std::exp(s / n) : 1.0;
}

// The coefficients c of the LIN matrices M_k with sum_k c_k M_k = I, by
// least squares over the packed elements; empty when the matrices do not
// span the identity.
std::vector<double> lin_identity(const RandomEffectRecord* rec) {
    const int32_t m = rec->band, a = rec->struct_order;
    if (m < 1 || a < 1 || rec->lin_matrices == nullptr) return {};
    const int64_t packed = packed_at(a, 0);
    // The normal equations in packed form, the right-hand side in row m.
    std::vector<double> eq(size_t(packed_at(m + 1, 0)), 0.0);
    for (int32_t k = 0; k < m; ++k) {
        for (int32_t l = 0; l <= k; ++l) {
            double s = 0.0;
            for (int64_t e = 0; e < packed; ++e) s += rec->lin_matrices[k][e] * rec->lin_matrices[l][e];
            eq[size_t(packed_at(k, l))] = s;
        }
        double s = 0.0;
        for (int32_t i = 0; i < a; ++i) s += rec->lin_matrices[k][packed_at(i, i)];
        eq[size_t(packed_at(m, k))] = s;
    }
    std::vector<char> mask(size_t(m) + 2, numeric::kPivotUnswept);
    std::vector<double> work(size_t(m) + 1);
    for (int32_t k = 0; k < m; ++k) {
        const double dk = eq[size_t(packed_at(k, k))];
        if (dk > 0.0) numeric::sweep_kernel(eq.data(), k, m + 1, mask.data(), work.data(), 1e-10 * dk);
    }
    std::vector<double> c(size_t(m), 0.0);
    for (int32_t k = 0; k < m; ++k)
        if (mask[size_t(k)] == numeric::kPivotSwept) c[size_t(k)] = eq[size_t(packed_at(m, k))];
    for (int32_t i = 0; i < a; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double v = 0.0;
            for (int32_t k = 0; k < m; ++k) v += c[size_t(k)] * rec->lin_matrices[k][packed_at(i, j)];
            if (std::fabs(v - (i == j ? 1.0 : 0.0)) > 1e-8) return {};
        }
    return c;
}

// An R-side LIN block that is not positive definite is ridged along the
// identity where its matrices span it: R + w I.
void ridge_lin(PelFitContext* ctx, const RandomEffectRecord* rec, double* q) {
    const double w = covparm_block_ridge(ctx, q, rec);
    if (w == 0.0) return;
    const std::vector<double> c = lin_identity(rec);
    for (size_t k = 0; k < c.size(); ++k) q[k] += w * c[k];
}

// The scale the loadings of a factor structure start from: the scale's
// value once the fit has one, else the residual variance held among the
// parameters, else 1.
double factor_start_scale(const PelFitContext* ctx, double tol) {
    if (ctx->phi_value > tol) return ctx->phi_value;
    const int32_t residual = residual_variance_position(ctx);
    if (residual >= 0 && ctx->covparms[residual] > tol) return ctx->covparms[residual];
    return ctx->profiled_scale > tol ? ctx->profiled_scale : 1.0;
}

struct SetRepair {
    PelFitContext* ctx;
    const RandomEffectRecord* rec;
    double* q;      // the parameter set
    int32_t n;      // its length
    int32_t d;      // order of the structure
    bool lv;        // leading variance
    double tol;
    double b;       // replacement of a variance
    double vstar;   // fallback of a heterogeneous variance
    bool profile;   // the values are scaled out by the profiled scale
    double scale;   // the profiled scale

    double ridge() const { return covparm_block_ridge(ctx, q, rec); }
    void scale_out(int32_t count) const {
        if (profile)
            for (int32_t i = 0; i < count && i < n; ++i) q[i] /= scale;
    }
    void scale_back(int32_t count) const {
        if (profile)
            for (int32_t i = 0; i < count && i < n; ++i) q[i] *= scale;
    }

    void spatial() {
        // AR(1) follows the rules of the power kind: its parameter is a
        // correlation.
        const int32_t kind = rec->type == kCovAR1 ? int32_t(kSpPOW) : rec->band;
        if (lv && q[0] < tol) {
            q[0] = b;
            if (kind == kSpPOW || kind == kSpPOWA || kind == kSpLEAR)
                for (int32_t i = 1; i < n; ++i) q[i] = 0.0;
            else if (n > 1)
                q[1] = 1.0;
            return;
        }
        double* r = q + (lv ? 1 : 0);
        const int32_t rn = n - (lv ? 1 : 0);
        if (rn < 1) return;
        if (ctx->fixed_only_pass && rec->type == kCovSP && r[0] == 0.0) {
            switch (kind) {
                case kSpPOW: case kSpPOWA: case kSpLEAR: r[0] = 0.9; break;
                case kSpSPH: case kSpSPHGA: r[0] = 2.0 * double(ctx->max_subject_rows); break;
                case kSpLIN: case kSpLINL: case 7: case kSpEXPA: r[0] = 0.1; break;
                default: r[0] = 1.0; break;
            }
        }
        if (ctx->fixed_only_pass && rn > 1 && r[1] == 0.0) {
            if (kind == kSpMAT) r[1] = 0.5;
            else if (kind >= kSpEXPGA && kind <= kSpSPHGA) r[1] = 1.01;
        }
        switch (kind) {
            case kSpPOW: case kSpPOWA: case kSpLEAR:
                r[0] = clamp_unit(r[0]);
                if (kind == kSpPOWA)
                    for (int32_t i = 1; i < rn; ++i) r[i] = r[0];
                break;
            case kSpEXPA: {
                const int32_t c = rec->coord_count;
                for (int32_t i = 0; i < rn; ++i) {
                    const double hi = i < c ? 5.0 : 2.0;
                    if (r[i] < tol || r[i] > hi) r[i] = 1.0;
                }
                break;
            }
            case kSpMAT:
                if (r[0] < tol) r[0] = 1.0;
                if (rn > 1 && r[1] < tol) r[1] = 0.5;
                break;
            case kSpEXPGA: case kSpGAUGA: case kSpSPHGA:
                if (r[0] < tol) r[0] = 1.0;
                if (rn > 1 && r[1] < tol) r[1] = 1.0;
                break;
            default:
                if (r[0] < tol) r[0] = 1.0;
                break;
        }
    }

    void heterogeneous() {
        const int32_t t = rec->type;
        const int32_t nc = (t == kCovTOEPH || t == kCovUNR) ? n - d : 1;
        if (profile)
            for (int32_t i = 0; i < d; ++i) q[i] /= scale;
        if (t == kCovUNR) {
            for (int32_t j = 0; j < d; ++j)
                if (q[j] < tol) q[j] = vstar;
            for (int32_t j = 1; j < d; ++j)
                for (int32_t l = 0; l < j; ++l) {
                    const int64_t at = d + int64_t(j) * (j - 1) / 2 + l;
                    if (at < n) q[at] /= std::sqrt(std::fabs(q[j] * q[l]));
                }
        } else {
            double s = 0.0;
            int32_t kept = 0;
            for (int32_t j = 0; j < d; ++j) {
                if (q[j] < tol) {
                    q[j] = vstar;
                } else {
                    s += std::log(q[j]);
                    ++kept;
                }
            }
            const double g = kept > 0 ? std::exp(s / kept) : 1.0;
            for (int32_t i = 0; i < nc && d + i < n; ++i) q[d + i] = clamp_unit(q[d + i] / g);
        }
        if (t == kCovTOEPH || t == kCovUNR) {
            const double w = ridge();
            if (w != 0.0)
                for (int32_t i = 0; i < nc && d + i < n; ++i) q[d + i] /= 1.0 + w;
        }
        if (profile)
            for (int32_t i = 0; i < d; ++i) q[i] *= scale;
    }

    void cholesky_type(int32_t c) {
        const double s = std::sqrt(tol);
        if (profile)
            for (int32_t i = 0; i < n; ++i) q[i] /= scale;
        // An R-side matrix must be positive definite for V to be: the
        // solved matrix is ridged before it is factored, where a zero pivot
        // would leave R singular.
        if (rec->r_side) {
            double w = 0.0;
            if (packed_block_ridge(q, c, ctx->debug_level, &w) == 0 && w != 0.0)
                for (int32_t i = 0; i < c; ++i) q[packed_at(i, i)] += w;
        }
        std::vector<double> diagonal(static_cast<size_t>(c));
        for (int32_t i = 0; i < c; ++i) diagonal[size_t(i)] = q[packed_at(i, i)];
        const double ct = ctx->chol_tolerance > 0.0 ? ctx->chol_tolerance : tol;
        for (int32_t i = 0; i < c; ++i) {
            const double di = std::fabs(diagonal[size_t(i)]);
            numeric::packed_chol_row(i, q, di > 0.0 ? ct * di : ct);
        }
        const double o = ctx->profiled_scale > tol ? std::sqrt(ctx->profiled_scale) / 2.0 : s;
        const int32_t band = rec->band;
        for (int32_t i = 0; i < c; ++i)
            for (int32_t j = 0; j <= i; ++j) {
                if (rec->type == kCovCHOL && band < d && i - j >= band) continue;
                double& v = q[packed_at(i, j)];
                if (std::fabs(v) < s) v = o;
            }
        if (profile)
            for (int32_t i = 0; i < n; ++i) q[i] *= std::sqrt(scale);
    }

    void kronecker(bool second) {
        const int32_t m = rec->factor_a > 0 ? rec->factor_a : d;
        const int64_t after = packed_at(m, 0);
        if (!second) {
            const double g = geometric_mean_positive(q, m, 1);
            if (after < n) q[after] = clamp_unit(q[after] / g);
        } else {
            if (after < n) q[after] = 1.0;
            const int32_t m2 = rec->factor_b;
            double* t = q + after;
            for (int32_t i = 0; i < m2; ++i)
                if (t[packed_at(i, i)] <= 0.0) t[packed_at(i, i)] = b;
            for (int32_t i = 1; i < m2; ++i)
                for (int32_t j = 0; j < i; ++j) {
                    const double e = t[packed_at(i, j)];
                    if (t[packed_at(i, i)] * t[packed_at(j, j)] < e * e) {
                        t[packed_at(i, i)] = 1.0;
                        t[packed_at(i, j)] = 0.0;
                    }
                }
        }
        const double w = ridge();
        if (w != 0.0)
            for (int32_t i = 0; i < m; ++i) q[packed_at(i, i)] += w;
    }

    void run() {
        switch (rec->type) {
            case kCovVC:
                for (int32_t i = 0; i < n; ++i)
                    if (q[i] < tol) q[i] = b;
                break;
            case kCovCS:
                if (lv && q[0] < tol) {
                    q[0] = b;
                    if (n > 1) q[1] = 0.0;
                }
                break;
            case kCovUN: {
                const double w = ridge();
                if (w != 0.0)
                    for (int32_t i = 0; i < d; ++i) q[packed_at(i, i)] += w;
                break;
            }
            case kCovAR1:
            case kCovSP:
                spatial();
                break;
            case kCovARH1:
            case kCovCSH:
            case kCovTOEPH:
            case kCovUNR:
                heterogeneous();
                break;
            case kCovTOEP: {
                scale_out(n);
                const double w = ridge();
                if (w != 0.0) {
                    if (lv) q[0] += w;
                    else
                        for (int32_t i = 0; i < n; ++i) q[i] /= 1.0 + w;
                }
                scale_back(n);
                break;
            }
            case kCovARMA11: {
                scale_out(n);
                if (lv && q[0] < tol) {
                    q[0] = b;
                    for (int32_t i = 1; i < n; ++i) q[i] = 0.0;
                    break;
                }
                double* r = q + (lv ? 1 : 0);
                r[0] = clamp_unit(r[0]);
                r[1] = clamp_unit(r[1]);
                const double w = ridge();
                if (w != 0.0) r[1] /= w > 1.0 ? w + 1.0 : 2.0;
                if (lv) scale_back(n);
                break;
            }
            case kCovHF: {
                scale_out(n);
                const double w = ridge();
                if (w != 0.0) {
                    double s = 0.0;
                    for (int32_t i = 0; i < d; ++i) {
                        q[i] += 4.0 * w;
                        s += q[i];
                    }
                    if (d < n) q[d] = d > 1 ? s / (2.0 * d - 2.0) : s;
                }
                scale_back(n);
                break;
            }
            case kCovANTE1:
                scale_out(d);
                for (int32_t i = 0; i < d; ++i)
                    if (q[i] < tol) q[i] = b;
                for (int32_t i = 0; i + 1 < d && d + i < n; ++i) {
                    if (q[i] != 0.0 && q[i + 1] != 0.0) q[d + i] /= std::sqrt(q[i] * q[i + 1]);
                    q[d + i] = clamp_unit(q[d + i]);
                }
                scale_back(d);
                break;
            case kCovCHOL:
                cholesky_type(d);
                break;
            case kCovFA:
                // FA0 of full order is a Cholesky factor: refactored as CHOL.
                if (rec->fa_diagonal == 0 && rec->band == d) {
                    cholesky_type(d);
                    break;
                }
                // The factor loadings: small values move away from 0, to half
                // the root of the scale. A loading column at 0 is a saddle
                // of every objective, so a start there is none: before the
                // scale has a value (the Laplace approximation and
                // quadrature hold a normal response's variance among the
                // parameters) the residual variance's start stands in for
                // it, and a response without a scale has 1.
                {
                    const double s = std::sqrt(tol);
                    const double o = std::sqrt(factor_start_scale(ctx, tol)) / 2.0;
                    for (int32_t i = 0; i < n; ++i)
                        if (std::fabs(q[i]) < s) q[i] = o;
                }
                break;
            case kCovUNxAR1:
            case kCovUNxCS:
                kronecker(false);
                break;
            case kCovUNxUN:
                kronecker(true);
                break;
            case kCovRSMOOTH:
            case kCovPSPLINE:
                if (q[0] < tol) q[0] = b;
                break;
            case kCovLIN:
                if (rec->r_side) ridge_lin(ctx, rec, q);
                break;
            default:
                break;
        }
    }
};

}  // namespace

double covparm_block_ridge(PelFitContext* ctx, const double* set, const RandomEffectRecord* rec) {
    const int32_t a = rec->struct_order;
    if (a < 1) return 0.0;
    const int64_t packed = packed_at(a, 0);
    std::vector<double> block(static_cast<size_t>(packed));
    CovFitBinding* binding = covariance_binding(ctx);
    if (binding == nullptr) {
        // Without the structures bound only an unstructured block is known:
        // its parameters are the packed block itself.
        if (rec->type != kCovUN) return 0.0;
        for (int64_t k = 0; k < packed; ++k) block[size_t(k)] = set[k];
    } else {
        for (int32_t i = 0; i < a; ++i)
            for (int32_t j = 0; j <= i; ++j)
                block[size_t(packed_at(i, j))] = cov_element(&binding->cov, rec, set, i, j, i, j, 0);
    }
    double ridge = 0.0;
    if (packed_block_ridge(block.data(), a, ctx->debug_level, &ridge) != 0) return 0.0;
    return ridge;
}

void ridge_r_side_lin(PelFitContext* ctx) {
    if (ctx->covparms == nullptr || ctx->re_records == nullptr) return;
    for (int32_t r = 0; r < ctx->re_record_count; ++r) {
        const RandomEffectRecord* rec = ctx->re_records[r];
        if (rec == nullptr || !rec->closes_statement || !rec->r_side || rec->type != kCovLIN || rec->param_count <= 0)
            continue;
        const int32_t groups = rec->group_count > 0 ? rec->group_count : 1;
        const int32_t n = rec->param_count / groups;
        for (int32_t g = 0; g < groups; ++g) ridge_lin(ctx, rec, ctx->covparms + rec->first_param + int64_t(g) * n);
    }
}

void covparm_starting_values(PelFitContext* ctx) {
    if (ctx->covparms == nullptr || ctx->re_records == nullptr) return;
    const double tol = ctx->zero_tolerance;
    const double phi = ctx->profiled_scale;
    const bool profile = ctx->scale_handling == 2 && phi > tol;
    for (int32_t r = 0; r < ctx->re_record_count; ++r) {
        const RandomEffectRecord* rec = ctx->re_records[r];
        if (rec == nullptr || !rec->closes_statement || rec->param_count <= 0) continue;
        const double b = phi > tol && rec->r_side ? phi : 0.0;
        const double vstar = b > 0.0 ? b : (phi > 0.0 ? phi : 1.0);
        const int32_t groups = rec->group_count > 0 ? rec->group_count : 1;
        const int32_t n = rec->param_count / groups;
        for (int32_t g = 0; g < groups; ++g) {
            SetRepair s{ctx, rec, ctx->covparms + rec->first_param + int64_t(g) * n, n, rec->struct_order,
                        rec->has_variance != 0, tol, b, vstar, profile, phi};
            s.run();
        }
    }
}

}  // namespace ovr::peltrax
