// Statistics of linear combinations of the KORVEL fixed-effects solution; see
// kor_lcomb.h.
#include "korvel/estimation/kor_lcomb.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/host/float_utils.h"
#include "common/numeric/df_kernels.h"
#include "common/numeric/distributions.h"
#include "common/numeric/eigen_symmetric.h"
#include "common/numeric/gamma.h"
#include "common/numeric/normal.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/packed_kernels.h"

namespace nm = ovr::numeric;

// Turns the rows of L in a KorLComb record into t, F, chi-square and ANOVA-type tests with
// p-values, densities and confidence limits. One entry takes whole rows of L; the other takes one
// element of the solution with its diagonal variance. Results go back into the same record, and
// later steps read what earlier ones stored: the denominator df and any scale factor must be set
// before the statistic is scaled, and the p-value, density and limits come after that. Singular
// covariances go through a sweep inverse whose rank becomes the numerator df. Results that cannot
// be formed are stored as special missing values.
double kor_missing() { return missing_value(); }
bool kor_is_missing(double x) { return nm::is_special_missing(x); }

namespace {

// Index into a symmetric matrix stored as its lower triangle by rows. The arguments may come in
// either order: (2,1) and (1,2) both give 2*3/2 + 1 = 4.
inline int64_t pk(int64_t i, int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

// Computes x'Ax for packed symmetric A. The inner loop runs over the full row, so each
// off-diagonal element enters twice although it is stored once. Zero entries of x skip their row,
// which pays off for sparse rows of L.
double quad_packed(const double* x, const double* a, int32_t n) {
    double s = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (x[i] == 0) continue;
        double row = 0;
        for (int32_t j = 0; j < n; ++j) row += a[pk(i, j)] * x[j];
        s += x[i] * row;
    }
    return s;
}

double clip_df(const KorLComb* r, double d) { return nm::df_clip(d, r->df_upper); }

// The covariance the statistics use: the unadjusted one under the
// Hotelling-Lawley conversion with Kenward-Roger, else C.
const double* used_cov(const KorLComb* r) {
    // Method 1 is the one method_df sends to kenward_roger_df. The df routines do not go through
    // this choice; they pick their covariance themselves.
    return (r->hotelling && r->df_method == 1 && r->unadjusted_cov) ? r->unadjusted_cov : r->cov;
}

// Hotelling-Lawley conversion factor (McKeon or Pillai-Samson form) with
// numerator df h; sets the denominator df and returns the multiplier of the
// statistic (0 when it vanishes).
double hotelling_factor(KorLComb* r, double h) {
    // Example with dimension 4, error df 20 and h = 3: g = 3, j = 1, m = 16. The McKeon branch
    // gives k = 19/14, df = 5/(5/14) + 4 = 18 and c = 16/16 = 1, so the multiplier is 18/20 = 0.9.
    const double g = r->hl_dimension - 1.0;
    const double j = g == 0 ? 0 : h / g;
    const double e = r->hl_error_df;
    const double m = e - 1 - g;
    double c = 0, df = 0;
    if (r->pillai_samson) {
        c = std::min(g, j);
        df = 2 + m * c;
    } else {
        // The formula divides by m - 2, so it needs m > 2. Otherwise k stays 0, the next test
        // fails, and both c and df remain 0.
        const double k = m > 2 ? ((j + m) * (g + m) / (m - 2)) / (m + 1) : 0;
        if (k > 1) {
            df = (h + 2) / (k - 1) + 4;
            c = (df - 2) / m;
        }
    }
    // Stored before the zero return, so a failed McKeon form leaves a denominator df of 0, which
    // the p-value code turns into a missing result.
    r->ddf = df;
    if (e == 0 || c == 0) return 0;
    return (df / e) / c;
}

double t_density(double t, double nu) {
    // The Student t density, summed in logs so that large nu does not overflow the beta function
    // or the power. Callers must exclude nu = 0 and missing nu.
    return std::exp(-0.5 * std::log(nu) - nm::log_beta(nu / 2, 0.5) -
                    0.5 * (nu + 1) * std::log(1 + t * t / nu));
}

// Sidedness applied to the two-sided p-value p of statistic t.
double sided(double p, double t, int32_t sidedness) {
    // With p = 0.04 and t = 2.1, sidedness 1 gives 0.02 and sidedness -1 gives 0.98; any other
    // value keeps the two-sided 0.04.
    if (sidedness == -1) return t >= 0 ? 1 - p / 2 : p / 2;
    if (sidedness == 1) return t > 0 ? p / 2 : 1 - p / 2;
    return p;
}

// The outcome of a single row whose variance is not above the tolerance.
void zero_variance(KorLComb* r) {
    const double miss = kor_missing();
    const double est = r->estimate;
    // Both callers come here before a df method runs, so ddf is still the value the caller stored.
    // An estimate that is itself below the tolerance is 0/0 and gets no test.
    if (!std::isfinite(est) || !std::isfinite(r->ddf) || kor_is_missing(r->ddf) ||
        std::fabs(est) < r->tolerance) {
        r->p_value = r->t_or_f = r->stderr_ = r->chisq = r->ddf = miss;
    } else {
        r->stderr_ = 0;
        if (r->ddf == 0) {
            r->t_or_f = r->chisq = r->p_value = miss;
        } else {
            // A clearly nonzero estimate with no variance is an infinite statistic; its sign
            // selects which special missing value stands for it, and the p-value is 0.
            r->t_or_f = r->chisq = est > 0 ? kor_missing_i() : kor_missing_m();
            r->p_value = 0;
        }
    }
    // This overwrites alpha, which is also an input: a record reused for another combination needs
    // its alpha set again, or its limits come out missing.
    r->alpha = r->lower = r->upper = r->chisq_p = r->t_ordinate = miss;
}

// Needs the final chisq and ndf in the record, so it runs after the statistic and, for several
// rows, after the rank has replaced ndf.
void chisq_step(KorLComb* r) {
    if (!r->chisq_wanted) return;
    const double miss = kor_missing();
    if (r->ndf == 0 || kor_is_missing(r->chisq)) {
        r->chisq_p = r->chisq_ordinate = miss;
        return;
    }
    const double f = std::trunc(r->ndf);
    const double p = nm::chisq_upper_prob(r->chisq, f);
    // An ordinary NaN is passed on as the p-value, while a negative return or a special missing
    // value becomes the plain missing value.
    if (std::isnan(p) && !kor_is_missing(p)) {
        r->chisq_p = p;
    } else if (p < 0 || kor_is_missing(p)) {
        r->chisq_p = r->chisq_ordinate = miss;
        return;
    } else {
        r->chisq_p = p;
    }
    if (r->ordinates_wanted) {
        const double x = r->chisq;
        // The chi-square density in logs; the cut-off keeps log(x) away from zero. For x = 2 and f
        // = 2 it is exp(0 - 1 - log 2 - 0) = 0.184.
        r->chisq_ordinate = x <= 1.110223024625157e-12
                                ? miss
                                : std::exp((f / 2 - 1) * std::log(x) - x / 2 -
                                           (f / 2) * std::log(2.0) - nm::log_gamma(f / 2));
    }
}

// t p-value with the sidedness rules; df 0 gives missing.
double t_p_value(double t, double df, int32_t sidedness) {
    if (df == 0 || kor_is_missing(df)) return kor_missing();
    // The square of a t with df degrees of freedom is an F on 1 and df, so the F tail at t*t is
    // the two-sided p-value, which sided() then converts.
    const double p = nm::f_upper_prob(t * t, 1, df);
    if (std::isnan(p)) return p;
    if (p < 0) return kor_missing();
    return sided(p, t, sidedness);
}

// Must run before f_scale is read: the Kenward-Roger routine also resets and possibly sets that
// field, while the Satterthwaite one leaves it as the caller had it.
double method_df(KorLComb* r) {
    return r->df_method == 1 ? kenward_roger_df(r) : satterthwaite_spectral_df(r);
}

}  // namespace

namespace {

// ANOVA-type statistics of the k rows of L: with M = L'(LL')^- L and
// P = M C, F = b'Mb / tr P on f1 = (tr P)^2 / tr(P P) and f2 = 2 (tr P)^2 / v
// degrees of freedom, v = g'Wg with g_j = tr(M D_j); the infinite-denominator
// p-value is the chi-square form Q(f1/2, F f1/2).
void anova_step(KorLComb* r) {
    if (!r->anova_wanted) return;
    const double miss = kor_missing();
    const int32_t k = r->rows, n = r->columns, c = r->parm_count;
    // All results start as missing, so each early return below leaves a consistent set. Nothing
    // here depends on the results of the other tests.
    r->anova_ndf = r->anova_ddf = r->anova_f = r->anova_p = r->anova_p_inf = r->anova_quad = miss;
    if (k <= 0 || n <= 0) return;
    std::vector<double> ll(static_cast<size_t>(k) * (k + 1) / 2);
    for (int32_t a = 0; a < k; ++a)
        for (int32_t b = 0; b <= a; ++b) {
            double v = 0;
            for (int32_t j = 0; j < n; ++j)
                v += r->l[int64_t(a) * n + j] * r->l[int64_t(b) * n + j];
            ll[size_t(pk(a, b))] = v;
        }
    std::vector<char> piv(static_cast<size_t>(k));
    // Replaces LL' by its generalized inverse, so redundant rows of L are allowed; rank 0 means
    // there is no hypothesis to test.
    if (kor_packed_ginverse(ll.data(), k, r->tolerance, piv.data()) == 0) return;
    const int64_t pn = int64_t(n) * (n + 1) / 2;
    std::vector<double> m(static_cast<size_t>(pn)), p(static_cast<size_t>(n) * n),
        work(static_cast<size_t>(k));
    nm::packed_congruence_t(r->l, ll.data(), m.data(), k, n, work.data(), 0);
    nm::packed_product_dense(m.data(), used_cov(r), p.data(), n);
    double t = 0, tpp = 0;
    for (int32_t i = 0; i < n; ++i) {
        t += p[size_t(i) * n + i];
        // tr(P P) is the sum of P_ij P_ji, formed without multiplying the matrices out. If P is a
        // projection of rank 2, both traces are 2 and f1 = 4/2 = 2.
        for (int32_t j = 0; j < n; ++j) tpp += p[size_t(i) * n + j] * p[size_t(j) * n + i];
    }
    if (t == 0 || tpp == 0) return;
    r->anova_quad = nm::packed_quad_form(r->solution, m.data(), n, 1);
    r->anova_f = r->anova_quad / t;
    r->anova_ndf = t * t / tpp;
    double v = 0;
    if (r->derivs && r->w && c > 0) {
        std::vector<double> g(static_cast<size_t>(c));
        for (int32_t j = 0; j < c; ++j)
            g[size_t(j)] = nm::packed_trace_product(m.data(), r->derivs[j], n);
        v = nm::packed_quad_form(g.data(), r->w, c, 1);
    }
    // Without derivatives, or with a vanishing variance of the trace, the denominator df and its
    // p-value stay missing, but the infinite-denominator p-value below is still computed.
    if (std::fabs(v) > 1.110223024625157e-13) {
        r->anova_ddf = clip_df(r, 2 * t * t / v);
        const double pv = nm::f_upper_prob(r->anova_f, r->anova_ndf, r->anova_ddf);
        r->anova_p = pv < 0 ? miss : pv;
    }
    double lower = 0, upper = 0, density = 0;
    if (nm::incomplete_gamma(r->anova_f * r->anova_ndf / 2, r->anova_ndf / 2, &lower, &upper,
                             &density) == 0)
        r->anova_p_inf = upper;
}

}  // namespace

// Inverts a packed symmetric matrix in place by sweeping its pivots in order, and returns the
// rank. Of a set of dependent rows the earlier ones are kept and the later ones become zero. For
// the 2 x 2 matrix of ones, packed {1, 1, 1}, the first sweep reduces the second diagonal to 0, so
// the result is {1, 0, 0} with rank 1. The pivots argument may be null.
int32_t kor_packed_ginverse(double* a, int32_t k, double tol, char* pivots) {
    std::vector<double> d0(static_cast<size_t>(k));
    // The original diagonal is saved because sweeping changes it, and each pivot is judged
    // relative to its own starting size, which makes the rank independent of the scale of single
    // rows.
    for (int32_t i = 0; i < k; ++i) d0[size_t(i)] = a[pk(i, i)];
    int32_t rank = 0;
    for (int32_t p = 0; p < k; ++p) {
        const double piv = a[pk(p, p)];
        const double lim = d0[size_t(p)] > 0 ? tol * d0[size_t(p)] : tol;
        // Written as a negation so that a NaN pivot is also treated as dependent.
        if (!(piv > lim)) {
            if (pivots) pivots[p] = '0';
            // Clearing the row and column keeps the dependent row out of later sweeps, since they
            // skip zero multipliers, and makes the result a generalized inverse.
            for (int32_t j = 0; j < k; ++j) a[pk(p, j)] = 0;
            continue;
        }
        if (pivots) pivots[p] = '1';
        ++rank;
        const double inv = 1 / piv;
        for (int32_t i = 0; i < k; ++i) {
            if (i == p) continue;
            const double aip = a[pk(i, p)];
            if (aip == 0) continue;
            for (int32_t j = 0; j <= i; ++j) {
                if (j == p) continue;
                // Uses the unscaled pivot column for both factors, so that column may only be
                // divided by the pivot after this double loop is done.
                a[pk(i, j)] -= aip * a[pk(j, p)] * inv;
            }
        }
        for (int32_t i = 0; i < k; ++i)
            if (i != p) a[pk(i, p)] *= inv;
        a[pk(p, p)] = -inv;
    }
    // The sweep leaves the negative inverse.
    for (int64_t i = 0; i < int64_t(k) * (k + 1) / 2; ++i) a[i] = -a[i];
    return rank;
}

// Tests element i of the solution against its diagonal variance, as if L were a unit row. Without
// a solution or covariance it reads the estimate and variance from the first elements of estimates
// and lcl. With single_row set it uses the t distribution, otherwise the normal one. A df method
// still reads L and the row count from the record, so these must describe the same row.
void kor_lcomb_row_stats(KorLComb* r, int32_t i) {
    const double miss = kor_missing();
    const double* c = used_cov(r);
    const double est = r->solution ? r->solution[i] : (r->estimates ? r->estimates[0] : 0);
    const double var = c ? c[pk(i, i)] : (r->lcl ? r->lcl[0] : 0);
    if (r->estimates) r->estimates[0] = est;
    if (r->lcl) r->lcl[0] = var;
    r->estimate = est;
    // The negated test also sends a NaN variance to the zero-variance outcome.
    if (!(var > r->tolerance)) {
        zero_variance(r);
        return;
    }
    r->stderr_ = std::sqrt(var);
    double t = est / r->stderr_;
    if (!r->hotelling) {
        if (r->df_method != 0 && r->single_row) r->ddf = method_df(r);
    } else {
        r->ndf = 1;
        const double f = hotelling_factor(r, 1);
        t *= r->single_row ? std::sqrt(f) : f;
    }
    if (r->f_scale != 0) t *= r->f_scale;
    r->t_or_f = t;
    r->chisq = t * t;
    if (r->single_row) {
        r->p_value = t_p_value(t, r->ddf, r->sidedness);
    } else {
        // The chi-square tail on 1 df at t*t is the two-sided normal p-value.
        double p = nm::chisq_upper_prob(t * t, 1);
        if (!std::isnan(p) || kor_is_missing(p)) {
            if (p < 0 || kor_is_missing(p))
                p = miss;
            else {
                if (r->df_method != 0) p /= 2;
                p = sided(p, t, r->sidedness);
            }
        }
        r->p_value = p;
    }
    if (r->ordinates_wanted) {
        if (r->single_row)
            r->t_ordinate = (r->ddf == 0 || kor_is_missing(r->ddf)) ? miss : t_density(t, r->ddf);
        else
            r->t_ordinate = 0.3989422804014327 / r->stderr_ * std::exp(-t * t / 2);
    }
    if (r->limits_wanted) {
        if (kor_is_missing(r->alpha)) {
            r->lower = r->upper = miss;
            return;
        }
        // Only a missing alpha suppresses the limits; one outside (0, 1) is replaced by 0.05 in
        // the record itself.
        if (!(r->alpha > 0 && r->alpha < 1)) r->alpha = 0.05;
        const double p = 1 - r->alpha / 2;
        double q = 0;
        if (r->single_row) {
            if (nm::t_quantile(p, r->ddf, &q) != 0 || !std::isfinite(q)) {
                r->lower = r->upper = miss;
                return;
            }
            r->lower = est - q * r->stderr_;
            r->upper = est + q * r->stderr_;
        } else if (r->df_method == 2) {
            // Chi-square limits, as for a variance estimate. Without a df, nu = 2 (est/stderr)^2
            // is used: an estimate of 4 with standard error 2 gives nu = 8, and at alpha 0.05 the
            // limits are 32/17.53 = 1.83 and 32/2.18 = 14.7.
            const double nu = r->ddf != 0 && !kor_is_missing(r->ddf) ? r->ddf : 2 * t * t;
            double qa = 0, qb = 0;
            const bool okl =
                nm::chisq_quantile(1 - r->alpha / 2, nu, &qa) == 0 && std::isfinite(qa);
            const bool oku = nm::chisq_quantile(r->alpha / 2, nu, &qb) == 0 && std::isfinite(qb);
            r->lower = okl ? nu * est / qa : miss;
            // A limit on the wrong side of the estimate is dropped. This happens for a negative
            // estimate: with nu = 8 and est = -4 the lower value would be -1.83, above the
            // estimate.
            if (okl && r->lower > est) r->lower = miss;
            r->upper = oku && qb > 0 ? nu * est / qb : miss;
            if (!kor_is_missing(r->upper) && r->upper < est) r->upper = miss;
        } else {
            q = nm::normal_quantile(p);
            if (!std::isfinite(q) || kor_is_missing(q)) {
                r->lower = r->upper = miss;
                return;
            }
            r->lower = est - q * r->stderr_;
            r->upper = est + q * r->stderr_;
        }
    }
}

namespace {

// Works in one of three ways: no rows gives missing results, a single row gives a t test with
// limits, and several rows give an F test without limits. Single-row handling follows the
// single_row flag, not the row count.
void lcomb_statistics(KorLComb* r) {
    const double miss = kor_missing();
    const int32_t k = r->rows, n = r->columns;
    if (k == 0) {
        // A test of nothing: every result missing, whatever the tolerance.
        r->estimate = 0;
        r->p_value = r->t_or_f = r->stderr_ = r->chisq = r->ddf = miss;
        r->alpha = r->lower = r->upper = r->chisq_p = r->t_ordinate = miss;
        return;
    }
    const double* c = used_cov(r);
    if (r->single_row) {
        double est = 0;
        for (int32_t j = 0; j < n; ++j) est += r->l[j] * r->solution[j];
        const double var = quad_packed(r->l, c, n);
        if (r->estimates) r->estimates[0] = est;
        // Estimate and variance are handed out before the variance is checked, so the caller gets
        // them even when no test is possible.
        if (r->lcl) r->lcl[0] = var;
        r->estimate = est;
        if (!(var > r->tolerance)) {
            zero_variance(r);
            chisq_step(r);
            return;
        }
        r->stderr_ = std::sqrt(var);
        double t = est / r->stderr_;
        if (!r->hotelling && r->df_method != 0) r->ddf = method_df(r);
        // The factor applies to an F statistic and t*t is F on 1 df, hence the square root. The
        // call also sets ddf, so it must precede the p-value.
        if (r->hotelling) t *= std::sqrt(hotelling_factor(r, r->ndf));
        if (r->f_scale != 0) t *= r->f_scale;
        r->t_or_f = t;
        r->chisq = t * t;
        r->p_value = t_p_value(t, r->ddf, r->sidedness);
        if (r->ordinates_wanted)
            r->t_ordinate = (r->ddf == 0 || kor_is_missing(r->ddf)) ? miss : t_density(t, r->ddf);
        if (r->limits_wanted) {
            if (kor_is_missing(r->alpha)) {
                r->lower = r->upper = miss;
            } else {
                if (!(r->alpha > 0 && r->alpha < 1)) r->alpha = 0.05;
                // A one-sided test puts all of alpha in one tail: for alpha 0.05 the quantile is
                // taken at 0.95 instead of 0.975, and the open side is reported as missing.
                const double prob = r->sidedness == 0 ? 1 - r->alpha / 2 : 1 - r->alpha;
                double q = 0;
                if (nm::t_quantile(prob, r->ddf, &q) != 0 || !std::isfinite(q)) {
                    r->lower = r->upper = miss;
                } else {
                    const double w = q * r->stderr_;
                    r->lower = r->sidedness == -1 ? miss : est - w;
                    r->upper = r->sidedness == 1 ? miss : est + w;
                }
            }
        }
        chisq_step(r);
        return;
    }
    // Several rows: F test through a generalized inverse of L C L'.
    std::vector<double> est(static_cast<size_t>(k)), lcl(static_cast<size_t>(k) * (k + 1) / 2);
    for (int32_t a = 0; a < k; ++a) {
        const double* la = r->l + int64_t(a) * n;
        double s = 0;
        for (int32_t j = 0; j < n; ++j) s += la[j] * r->solution[j];
        est[size_t(a)] = s;
    }
    nm::packed_congruence(r->l, c, lcl.data(), k, n, 0);
    if (r->estimates) std::copy(est.begin(), est.end(), r->estimates);
    if (r->lcl) std::copy(lcl.begin(), lcl.end(), r->lcl);
    // Run before the statistic is formed because it may set f_scale. It builds its own L C L' and
    // does not read the copy in lcl.
    if (!r->hotelling && r->df_method != 0 && r->ndf != 0) r->ddf = method_df(r);
    std::vector<char> piv(static_cast<size_t>(k));
    const int32_t rank = kor_packed_ginverse(lcl.data(), k, r->tolerance, piv.data());
    // From here lcl holds the generalized inverse; the L C L' copied above is overwritten.
    if (r->lcl) std::copy(lcl.begin(), lcl.end(), r->lcl);
    // The Wald form est'(L C L')^- est. Dependent rows have zero rows in the inverse and
    // contribute nothing.
    const double q = quad_packed(est.data(), lcl.data(), k);
    r->chisq = q;
    if (rank == 0 || q < 0) {
        bool small = false;
        // With rank 0, one estimate below the tolerance is enough to make the whole test missing;
        // the infinite statistic needs all of them to be clearly nonzero.
        for (double e : est) small = small || std::fabs(e) < r->tolerance;
        if (small || q < 0) {
            // A negative Wald form is rounding or a covariance that is not
            // positive definite: no test, rather than a certain rejection.
            r->chisq = r->t_or_f = r->p_value = r->t_ordinate = miss;
            r->chisq_p = r->chisq_ordinate = miss;
            return;
        }
        if (r->ddf == 0) {
            r->t_or_f = r->chisq = r->p_value = miss;
        } else {
            r->t_or_f = r->chisq = kor_missing_i();
            r->p_value = 0;
        }
        r->t_ordinate = miss;
        chisq_step(r);
        return;
    }
    // The rank replaces the caller's numerator df and must be stored first, since the Hotelling
    // factor and the chi-square step both read it. A form of 12 on rank 3 gives F = 4.
    r->ndf = rank;
    double f = q / rank;
    if (r->hotelling) f *= hotelling_factor(r, r->ndf);
    if (r->f_scale != 0) f *= r->f_scale;
    r->t_or_f = f;
    const double nu = r->ddf;
    // With no finite denominator df the limiting chi-square test is used, on the Wald form q
    // before any scaling of F.
    if (kor_is_missing(nu) || !std::isfinite(nu)) {
        r->p_value = nm::chisq_upper_prob(q, rank);
    } else if (nu == 0) {
        r->p_value = r->t_ordinate = miss;
    } else {
        const double p = nm::f_upper_prob(f, rank, nu);
        r->p_value = p < 0 ? miss : p;
        if (r->ordinates_wanted) {
            // The F density in logs, to avoid overflow at large df. For rank 2, nu = 2 and f = 1
            // it is exp(2 log 2 - 0 + 0 - 2 log 4) = 0.25.
            const double rr = rank;
            r->t_ordinate =
                f < 1.110223024625157e-12
                    ? miss
                    : std::exp((rr / 2) * std::log(rr) + (nu / 2) * std::log(nu) -
                               nm::log_beta(rr / 2, nu / 2) + (rr / 2 - 1) * std::log(f) -
                               ((rr + nu) / 2) * std::log(rr * f + nu));
        }
    }
    chisq_step(r);
}

}  // namespace

void kor_lcomb_statistics(KorLComb* r) {
    lcomb_statistics(r);
    // The ANOVA-type fields are not touched when there are no rows.
    if (r->rows > 0) anova_step(r);
}

// Satterthwaite df from the derivatives of the covariance in each parameter and W, the covariance
// of those parameters. One row uses the direct formula; several rows are split into uncorrelated
// directions whose separate variances are then combined into one df.
double satterthwaite_spectral_df(KorLComb* r) {
    const int32_t k = std::max(r->rows, 1), n = r->columns, c = r->parm_count;
    if (!r->derivs || !r->w || c == 0) return clip_df(r, 0);
    std::vector<double> g(static_cast<size_t>(c));
    // Delta method: g_j = u'D_j u is the derivative of the variance u'Cu in parameter j, so g'Wg
    // approximates the sampling variance of that variance. The buffer g is shared and overwritten
    // at each call.
    auto variance_of_direction = [&](const double* u) {
        for (int32_t j = 0; j < c; ++j) g[size_t(j)] = quad_packed(u, r->derivs[j], n);
        return quad_packed(g.data(), r->w, c);
    };
    if (r->rows < 2) {
        const double lcl = quad_packed(r->l, r->cov, n);
        const double v = variance_of_direction(r->l);
        // A variance of 3 whose own sampling variance is 0.9 gives 2*9/0.9 = 20 df. A zero
        // sampling variance passes 0 to the clipping instead of dividing.
        return clip_df(r, v == 0 ? 0 : 2 * lcl * lcl / v);
    }
    // Directions of the eigenvectors of L C L'.
    std::vector<double> a(static_cast<size_t>(k) * (k + 1) / 2), w(static_cast<size_t>(k)),
        z(static_cast<size_t>(k) * k), work(static_cast<size_t>(nm::kSymEigenWorkPerN) * k),
        u(static_cast<size_t>(n));
    for (int32_t i = 0; i < k; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            const double* li = r->l + int64_t(i) * n;
            const double* lj = r->l + int64_t(j) * n;
            double q = 0;
            for (int32_t x = 0; x < n; ++x) {
                if (li[x] == 0) continue;
                double row = 0;
                for (int32_t y = 0; y < n; ++y) row += r->cov[pk(x, y)] * lj[y];
                q += li[x] * row;
            }
            a[size_t(pk(i, j))] = q;
        }
    nm::sym_eigen(k, a.data(), w.data(), k, z.data(), work.data());
    // The zero threshold follows the scale of L C L' (the response's units
    // squared): an absolute one would drop every direction of a response
    // measured in small units.
    double largest = 0;
    for (int32_t m = 0; m < k; ++m) largest = std::max(largest, std::fabs(w[size_t(m)]));
    const double zero = kKorEigenZero * largest;
    std::vector<double> v(static_cast<size_t>(k), 0.0);
    for (int32_t m = 0; m < k; ++m) {
        // Skipped directions keep v = 0, and the same threshold is passed to the df routine so
        // that both agree on which directions count.
        if (std::fabs(w[size_t(m)]) <= zero) continue;
        std::fill(u.begin(), u.end(), 0.0);
        for (int32_t i = 0; i < k; ++i) {
            const double zi = z[size_t(m) * k + i];
            // Builds u = L'z_m from the m-th eigenvector, stored as the m-th run of k values. The
            // variance u'Cu is then the eigenvalue w_m.
            for (int32_t x = 0; x < n; ++x) u[size_t(x)] += zi * r->l[int64_t(i) * n + x];
        }
        v[size_t(m)] = variance_of_direction(u.data());
    }
    const double d = nm::satterthwaite_eigen_df(k, w.data(), v.data(), zero, r->tolerance);
    return clip_df(r, d);
}

// Kenward-Roger df, with the scale for F left in f_scale as a second result. Works at the
// unadjusted covariance when there is one, since the derivatives belong to that matrix.
double kenward_roger_df(KorLComb* r) {
    // Zero means no scaling to the callers. It is cleared first so that the one-row case and the
    // early returns do not keep the factor of a previous test.
    r->f_scale = 0;
    const int32_t k = std::max(r->rows, 1), n = r->columns, c = r->parm_count;
    const double* phi = r->unadjusted_cov ? r->unadjusted_cov : r->cov;
    if (!r->derivs || !r->w || c == 0 || n == 0 || !phi) return clip_df(r, 0);
    std::vector<double> a(static_cast<size_t>(k) * (k + 1) / 2);
    nm::packed_congruence(r->l, phi, a.data(), k, n, 0);
    std::vector<double> g(static_cast<size_t>(c));
    if (r->rows < 2) {
        for (int32_t j = 0; j < c; ++j)
            g[size_t(j)] = nm::packed_quad_form(r->l, r->derivs[j], n, 1);
        const double v = nm::packed_quad_form(g.data(), r->w, c, 1);
        return clip_df(r, v == 0 ? 0 : 2 * a[0] * a[0] / v);
    }
    std::vector<char> piv(static_cast<size_t>(k));
    const int32_t rank = kor_packed_ginverse(a.data(), k, r->tolerance, piv.data());
    // The rank found here, not the row count, is the numerator df passed on below.
    if (rank == 0) return clip_df(r, 0);
    // Theta = L' (L Phi L')^- L; per parameter t_i = tr(Theta D_i) and
    // S_i = Theta D_i Theta.
    const int64_t pn = int64_t(n) * (n + 1) / 2;
    std::vector<double> theta(static_cast<size_t>(pn)), sw(static_cast<size_t>(pn)),
        dense(static_cast<size_t>(n) * n), t(static_cast<size_t>(c)), kwork(static_cast<size_t>(k));
    nm::packed_congruence_t(r->l, a.data(), theta.data(), k, n, kwork.data(), 0);
    for (int32_t i = 0; i < c; ++i)
        t[size_t(i)] = nm::packed_trace_product(theta.data(), r->derivs[i], n);
    double a1 = 0, a2 = 0;
    for (int32_t i = 0; i < c; ++i) {
        // The sandwich product overwrites its argument, so it works on a copy; the derivative
        // matrices are needed again for each j and by later tests.
        std::copy(r->derivs[i], r->derivs[i] + pn, sw.begin());
        nm::packed_sandwich_inplace(theta.data(), sw.data(), n, dense.data());
        for (int32_t j = 0; j <= i; ++j) {
            // Only pairs with j <= i are visited, so off-diagonal weights count twice. a1 sums
            // w_ij t_i t_j, and a2 sums w_ij tr(Theta D_i Theta D_j).
            const double wij = r->w[pk(i, j)] * (i == j ? 1 : 2);
            a1 += wij * t[size_t(i)] * t[size_t(j)];
            a2 += wij * nm::packed_trace_product(sw.data(), r->derivs[j], n);
        }
    }
    const nm::KenwardRogerDf kr = nm::kenward_roger_df_from_a1a2(rank, a1, a2, r->tolerance);
    const double d = clip_df(r, kr.df);
    // The scale is derived from the clipped df, so that it matches the df the p-value will use.
    r->f_scale = nm::kenward_roger_f_scale(d, kr.e_star, r->tolerance);
    return d;
}
