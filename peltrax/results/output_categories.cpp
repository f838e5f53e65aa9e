// Category rows of a multinomial response: the layout of its estimates by
// response function, the rows and probabilities of each category, and the
// conditional prediction errors per category.

#include "peltrax/results/output_internal.h"

namespace ovr::peltrax {

namespace output {

bool category_layout(const PelFitContext* ctx, const PelFitSummary* fs, CategoryLayout* c) {
    const auto* mt = ctx->dist_set != nullptr ? static_cast<const MultinomialTerms*>(ctx->dist_set->multinomial) : nullptr;
    if (mt == nullptr || mt->category_count < 2 || ctx->data == nullptr) return false;
    c->k = mt->category_count;
    c->cumulative = mt->cumulative != 0;
    c->reference = mt->reference_category;
    c->columns = ctx->data->q;
    c->width = c->cumulative ? c->k - 1 + c->columns - 1 : (c->k - 1) * c->columns;
    std::vector<int32_t> at;
    for (int32_t j = 0; j < c->width; ++j)
        if (!fs->compressed || fs->pivots == nullptr || fs->pivots[j] == '1') at.push_back(j);
    if (fs->compressed && int32_t(at.size()) != fs->rank) return false;
    const size_t w = size_t(c->width);
    c->beta.assign(w, 0.0);
    c->cov.assign(w * w, 0.0);
    for (size_t a = 0; a < at.size(); ++a) {
        c->beta[size_t(at[a])] = fs->solution[a];
        for (size_t b = 0; b <= a; ++b)
            c->cov[size_t(at[a]) * w + size_t(at[b])] = c->cov[size_t(at[b]) * w + size_t(at[a])] =
                fs->covb[a * (a + 1) / 2 + b];
    }
    return true;
}

// Design row of category j of an observation with design row x (columns
// values): cumulative links j < k - 1, generalized logits any category (the
// reference one's row is 0).
void category_row(const CategoryLayout& c, const double* x, int32_t j, double* row) {
    std::fill(row, row + c.width, 0.0);
    if (c.cumulative) {
        row[j] = 1.0;
        for (int32_t a = 1; a < c.columns; ++a) row[c.k - 1 + a - 1] = x[a];
        return;
    }
    if (j == c.reference) return;
    const int32_t i = j < c.reference ? j : j - 1;
    for (int32_t a = 0; a < c.columns; ++a) row[a * (c.k - 1) + i] = x[a];
}

double row_dot(const double* a, const double* b, int32_t n) {
    double v = 0;
    for (int32_t i = 0; i < n; ++i) v += a[i] * b[i];
    return v;
}

// The random-effects rows of a generalized-logit observation's categories (k
// rows of r values, the reference category's 0) from its row z: z itself for
// every other category, except that a column with a random effect per
// category (stride > 0: the distance to the same column of the next
// category) is moved to the category's block.
void category_random_rows(const CategoryLayout& c, const std::vector<int32_t>& stride, const double* z, int32_t r,
                          std::vector<double>* rows) {
    rows->assign(size_t(c.k) * size_t(r), 0.0);
    for (int32_t j = 0; j < c.k; ++j) {
        if (j == c.reference) continue;
        const int32_t m = j < c.reference ? j : j - 1;
        double* row = rows->data() + size_t(j) * size_t(r);
        for (int32_t e = 0; e < r; ++e) {
            if (z[e] == 0) continue;
            const int32_t at = stride.empty() ? e : e + m * stride[size_t(e)];
            if (at < r) row[at] += z[e];
        }
    }
}

// The columns' strides of random effects per response category (empty: none).
std::vector<int32_t> category_strides(const PelFitContext* ctx, int32_t r) {
    const GroupData* d = ctx->data;
    std::vector<int32_t> stride(static_cast<size_t>(std::max(r, 1)), 0);
    if (d == nullptr || d->random == nullptr || category_column_strides(d->random, stride.data()) <= 0) return {};
    return stride;
}

double row_form(const CategoryLayout& c, const double* a, const double* b) {
    double v = 0;
    for (int32_t i = 0; i < c.width; ++i) {
        if (a[i] == 0) continue;
        v += a[i] * row_dot(c.cov.data() + size_t(i) * c.width, b, c.width);
    }
    return v;
}

// The cumulative probability at eta for row_statistics: F, F' and F(1 - F).
bool cumulative_mean(void* state, double eta, double* mu, double* slope, double* variance) {
    const auto* ctx = static_cast<const PelFitContext*>(state);
    double F, F1, F2;
    if (!present(eta) || !cumulative_link_terms(ctx->link, eta, &F, &F1, &F2)) return false;
    *mu = F;
    *slope = std::fabs(F1);
    *variance = F * (1.0 - F);
    return true;
}

// The category probabilities of generalized logits at linear predictors eta
// (k values): false when one exceeds the largest exponent or the sum is not
// above tol.
bool category_probabilities(const std::vector<double>& eta, double tol, std::vector<double>* pi) {
    constexpr double kLargestExponent = 709.782712893384;
    constexpr double kExpUnderflow = -708.3964185;
    double S = 0;
    pi->assign(eta.size(), 0.0);
    for (size_t i = 0; i < eta.size(); ++i) {
        if (!present(eta[i]) || eta[i] > kLargestExponent) return false;
        (*pi)[i] = eta[i] < kExpUnderflow ? 0.0 : std::exp(eta[i]);
        S += (*pi)[i];
    }
    if (!(S > tol)) return false;
    for (double& v : *pi) v /= S;
    return true;
}

// The conditional standard errors and limits of category j of a
// generalized-logit observation: the covariance of the categories'
// conditional linear predictors from the joint rows [category row, its
// random-effects row] (zeros for the reference category) and the joint
// covariance of the estimates and the random effects' prediction errors,
// Q(a, b) = a'Cb b + z_a'C21 b + z_b'C21 a + z_a'C22 z_b; the probability's
// standard error by the delta method, limits clipped to [0, 1].
void conditional_category_errors(const CategoryLayout& c, const SubjectTerms& st, int32_t subject,
                                 const std::vector<double>& rowv, const std::vector<double>& zr, int32_t j,
                                 const std::vector<double>& pi, double quantile, double singular, double* row) {
    const int32_t k = c.k, r = st.r, w = c.width;
    const double* c21 = st.c21.data() + size_t(subject) * size_t(r) * size_t(w);
    const double* c22 = st.c22.data() + size_t(subject) * size_t(r) * size_t(r);
    // z_a'C21 b and z_a'C22 z_b over the categories' random-effects rows z_a
    // (category_random_rows: the reference category's 0).
    std::vector<double> zc(size_t(k) * size_t(k), 0.0), zcz(size_t(k) * size_t(k), 0.0);
    for (int32_t a = 0; a < k; ++a) {
        if (a == c.reference) continue;
        const double* za = zr.data() + size_t(a) * r;
        for (int32_t b = 0; b < k; ++b) {
            const double* zb = zr.data() + size_t(b) * r;
            for (int32_t e = 0; e < r; ++e) {
                if (za[e] == 0) continue;
                zc[size_t(a) * k + b] += za[e] * row_dot(c21 + size_t(e) * w, rowv.data() + size_t(b) * w, w);
                if (b != c.reference) zcz[size_t(a) * k + b] += za[e] * row_dot(c22 + size_t(e) * r, zb, r);
            }
        }
    }
    auto q = [&](int32_t a, int32_t b) {
        return row_form(c, rowv.data() + size_t(a) * w, rowv.data() + size_t(b) * w) + zc[size_t(a) * k + b] +
               zc[size_t(b) * k + a] + zcz[size_t(a) * k + b];
    };
    double var = 0;
    for (int32_t a = 0; a < k; ++a) {
        const double da = a == j ? pi[size_t(j)] * (1 - pi[size_t(j)]) : -pi[size_t(j)] * pi[size_t(a)];
        for (int32_t b = 0; b < k; ++b) {
            const double db = b == j ? pi[size_t(j)] * (1 - pi[size_t(j)]) : -pi[size_t(j)] * pi[size_t(b)];
            var += da * db * q(a, b);
        }
    }
    const double pc = q(j, j);
    const double eta = row[output_slot(kStatPred, 1)];
    const double se = pc > singular ? std::sqrt(pc) : missing();
    const double se_mu = var >= 0 ? std::sqrt(var) : missing();
    row[output_slot(kStatStdErr, 1)] = se;
    row[output_slot(kStatStdErr, 3)] = se_mu;
    if (present(quantile) && present(se)) {
        row[output_slot(kStatLcl, 1)] = eta - quantile * se;
        row[output_slot(kStatUcl, 1)] = eta + quantile * se;
    }
    if (present(quantile) && present(se_mu)) {
        row[output_slot(kStatLcl, 3)] = std::max(0.0, pi[size_t(j)] - quantile * se_mu);
        row[output_slot(kStatUcl, 3)] = std::min(1.0, pi[size_t(j)] + quantile * se_mu);
    }
}

// The inverse of a symmetric positive definite q x q matrix (dense) as a
// packed lower triangle; false when it is not positive definite.
bool packed_inverse(const double* dense, int32_t q, std::vector<double>* inv) {
    inv->assign(size_t(q) * size_t(q + 1) / 2, 0.0);
    for (int32_t a = 0; a < q; ++a)
        for (int32_t b = 0; b <= a; ++b) (*inv)[size_t(a) * size_t(a + 1) / 2 + size_t(b)] = dense[size_t(a) * q + b];
    for (int32_t k = 0; k < q; ++k)
        if (!(numeric::packed_chol_row(k, inv->data(), 0.0) > 0)) return false;
    std::vector<double> work(size_t(std::max(q, 1)));
    if (numeric::lower_invert_inplace(inv->data(), q, work.data(), 0.0) != 0) return false;
    numeric::lower_t_times_lower_inplace(inv->data(), q);
    return true;
}

double packed_at(const double* m, int32_t a, int32_t b) {
    return m[a >= b ? size_t(a) * size_t(a + 1) / 2 + size_t(b) : size_t(b) * size_t(b + 1) / 2 + size_t(a)];
}

double packed_at(const std::vector<double>& m, int32_t a, int32_t b) { return packed_at(m.data(), a, b); }

// The joint covariance terms of S subjects from their information: H (r x
// r, without G^-1), A (r x p) per subject, G^-1 packed and the estimates'
// covariance (dense p x p): C21 = -H^-1 A Cb, C22 = H^-1 + H^-1 A Cb A'H^-1
// with H = H + G^-1. A subject whose H is not positive definite is not ready.
void joint_terms(const std::vector<double>& H, const std::vector<double>& A, const std::vector<double>& gi,
                 const std::vector<double>& cov, int32_t S, int32_t r, int32_t w, SubjectTerms* st) {
    st->r = r;
    st->p = w;
    st->c21.assign(size_t(S) * r * w, 0.0);
    st->c22.assign(size_t(S) * r * r, 0.0);
    st->ready.assign(size_t(S), 0);
    std::vector<double> hi, hd(size_t(r) * r), m(size_t(r) * w), mc(size_t(r) * w);
    for (int32_t s = 0; s < S; ++s) {
        const double* h = H.data() + size_t(s) * r * r;
        for (int32_t a = 0; a < r; ++a)
            for (int32_t b = 0; b < r; ++b) hd[size_t(a) * r + b] = h[size_t(a) * r + b] + packed_at(gi, a, b);
        if (!packed_inverse(hd.data(), r, &hi)) continue;
        const double* am = A.data() + size_t(s) * r * w;
        for (int32_t a = 0; a < r; ++a)
            for (int32_t e = 0; e < w; ++e) {
                double v = 0;
                for (int32_t b = 0; b < r; ++b) v += packed_at(hi, a, b) * am[size_t(b) * w + e];
                m[size_t(a) * w + e] = v;
            }
        for (int32_t a = 0; a < r; ++a)
            for (int32_t e = 0; e < w; ++e)
                mc[size_t(a) * w + e] = row_dot(m.data() + size_t(a) * w, cov.data() + size_t(e) * w, w);
        double* c21 = st->c21.data() + size_t(s) * r * w;
        double* c22 = st->c22.data() + size_t(s) * r * r;
        for (size_t e = 0; e < size_t(r) * w; ++e) c21[e] = -mc[e];
        for (int32_t a = 0; a < r; ++a)
            for (int32_t b = 0; b < r; ++b)
                c22[size_t(a) * r + b] =
                    packed_at(hi, a, b) + row_dot(mc.data() + size_t(a) * w, m.data() + size_t(b) * w, w);
        st->ready[size_t(s)] = 1;
    }
}

// The joint covariance terms of the estimates and the random effects'
// prediction errors of a multinomial fit by the Laplace approximation or
// quadrature, subject by subject, in the layout of the category rows. At
// the subjects' modes u each observation's categories carry the expected
// information sum_c g_c g_c' / pi_c, g_c the gradient of the category's
// probability by (b, u) (every category's linear predictor but the
// reference one's adds z'u). With H = I_uu + G^-1 and A = I_ub summed over
// the subject's observations: C21 = -H^-1 A Cb, C22 = H^-1 + H^-1 A Cb A'H^-1.
bool integral_category_terms(PelFitContext* ctx, const CategoryLayout& c, SubjectTerms* st) {
    GroupData* d = ctx->data;
    const int32_t r = ctx->re_count, w = c.width, k = c.k;
    if (d == nullptr || d->random == nullptr || r <= 0 || ctx->re_solution == nullptr ||
        ctx->re_solution_length % r != 0 || st->g.size() != size_t(r) * r)
        return false;
    const int32_t S = int32_t(ctx->re_solution_length / r);
    std::vector<double> gi;
    if (!packed_inverse(st->g.data(), r, &gi)) return false;
    std::vector<double> H(size_t(S) * r * r, 0.0), A(size_t(S) * r * w, 0.0);
    const std::vector<int32_t> subject = observation_subjects(ctx);
    const int32_t categories = c.cumulative ? k - 1 : k;
    std::vector<double> x(size_t(std::max(d->q, 1))), z(static_cast<size_t>(r)), rows(size_t(k) * w),
        eta(static_cast<size_t>(k)), pi, F(size_t(k), 0.0), f(size_t(k), 0.0), gb(size_t(k) * w),
        gu(static_cast<size_t>(k)), zr, gz(size_t(k) * r);
    const std::vector<int32_t> stride = c.cumulative ? std::vector<int32_t>() : category_strides(ctx, r);
    GroupObservations walk(ctx);
    GroupObservation obs;
    if (!walk.rewind()) return false;
    while (walk.next(&obs)) {
        const int64_t i = obs.index;
        if (!obs.used || !obs.design_ok || !present(obs.offset) || size_t(i) >= subject.size()) continue;
        const int32_t sj = subject[size_t(i)];
        if (sj < 0 || sj >= S) continue;
        const double* record = walk.record();
        record_design_row(ctx, record, x.data());
        random_design_row(ctx, d->random, record, z.data());
        const double zu = row_dot(z.data(), ctx->re_solution + int64_t(sj) * r, r);
        if (!c.cumulative) category_random_rows(c, stride, z.data(), r, &zr);
        for (int32_t j = 0; j < categories; ++j) {
            category_row(c, x.data(), j, rows.data() + size_t(j) * w);
            const bool ref = !c.cumulative && j == c.reference;
            const double zuj = c.cumulative ? zu : row_dot(zr.data() + size_t(j) * r, ctx->re_solution + int64_t(sj) * r, r);
            eta[size_t(j)] = ref ? 0.0 : row_dot(rows.data() + size_t(j) * w, c.beta.data(), w) + obs.offset + zuj;
        }
        // g_c over (b, the shift z'u): gb (k x w) and gu (k).
        std::fill(gb.begin(), gb.end(), 0.0);
        std::fill(gu.begin(), gu.end(), 0.0);
        if (c.cumulative) {
            for (int32_t j = 0; j < k - 1; ++j) {
                double v;
                if (!cumulative_mean(ctx, eta[size_t(j)], &F[size_t(j)], &f[size_t(j)], &v)) return false;
            }
            pi.assign(size_t(k), 0.0);
            for (int32_t cc = 0; cc < k; ++cc) {
                const double up = cc < k - 1 ? F[size_t(cc)] : 1.0, lo = cc > 0 ? F[size_t(cc - 1)] : 0.0;
                pi[size_t(cc)] = up - lo;
                double* g = gb.data() + size_t(cc) * w;
                if (cc < k - 1) {
                    const double* a = rows.data() + size_t(cc) * w;
                    for (int32_t e = 0; e < w; ++e) g[e] += f[size_t(cc)] * a[e];
                    gu[size_t(cc)] += f[size_t(cc)];
                }
                if (cc > 0) {
                    const double* a = rows.data() + size_t(cc - 1) * w;
                    for (int32_t e = 0; e < w; ++e) g[e] -= f[size_t(cc - 1)] * a[e];
                    gu[size_t(cc)] -= f[size_t(cc - 1)];
                }
            }
        } else {
            if (!category_probabilities(eta, 1.110223024625157e-12, &pi)) return false;
            // The category's probability moves with u through every other
            // category's random-effects row: gz (k x r).
            std::fill(gz.begin(), gz.end(), 0.0);
            for (int32_t cc = 0; cc < k; ++cc) {
                double* g = gb.data() + size_t(cc) * w;
                for (int32_t l = 0; l < k; ++l) {
                    if (l == c.reference) continue;
                    const double dl = pi[size_t(cc)] * ((cc == l ? 1.0 : 0.0) - pi[size_t(l)]);
                    const double* a = rows.data() + size_t(l) * w;
                    for (int32_t e = 0; e < w; ++e) g[e] += dl * a[e];
                    const double* zl = zr.data() + size_t(l) * r;
                    for (int32_t e = 0; e < r; ++e) gz[size_t(cc) * r + e] += dl * zl[e];
                }
            }
        }
        double n = d->at_freq >= 0 ? record[d->at_freq] : 1.0;
        if (d->at_weight >= 0) n *= record[d->at_weight];
        if (!(n > 0)) continue;
        double* h = H.data() + size_t(sj) * r * r;
        double* am = A.data() + size_t(sj) * r * w;
        if (!c.cumulative) {
            // sum_c g_c g_c' / pi_c over (u, b) with g_c by u the row gz_c.
            for (int32_t cc = 0; cc < k; ++cc) {
                if (!(pi[size_t(cc)] > 0)) continue;
                const double s = n / pi[size_t(cc)];
                const double* gzc = gz.data() + size_t(cc) * r;
                const double* g = gb.data() + size_t(cc) * w;
                for (int32_t a = 0; a < r; ++a) {
                    if (gzc[a] == 0) continue;
                    for (int32_t b = 0; b < r; ++b) h[size_t(a) * r + b] += s * gzc[a] * gzc[b];
                    for (int32_t e = 0; e < w; ++e) am[size_t(a) * w + e] += s * gzc[a] * g[e];
                }
            }
            continue;
        }
        double uu = 0;
        std::vector<double> ub(size_t(w), 0.0);
        for (int32_t cc = 0; cc < k; ++cc) {
            if (!(pi[size_t(cc)] > 0)) continue;
            const double s = n * gu[size_t(cc)] / pi[size_t(cc)];
            uu += s * gu[size_t(cc)];
            const double* g = gb.data() + size_t(cc) * w;
            for (int32_t e = 0; e < w; ++e) ub[size_t(e)] += s * g[e];
        }
        for (int32_t a = 0; a < r; ++a) {
            if (z[size_t(a)] == 0) continue;
            for (int32_t b = 0; b < r; ++b) h[size_t(a) * r + b] += uu * z[size_t(a)] * z[size_t(b)];
            for (int32_t e = 0; e < w; ++e) am[size_t(a) * w + e] += z[size_t(a)] * ub[size_t(e)];
        }
    }
    if (walk.failed()) return false;
    joint_terms(H, A, gi, c.cov, S, r, w, st);
    return true;
}

// The same terms in the layout of a multinomial fit's category rows: the
// records' covariance with the optimised fixed effects spread over the
// category layout's columns (the optimisation vector holds the columns the
// pivot mask keeps, in column order; the others are 0). False when the
// records are not at hand or the layouts do not meet.
bool record_category_terms(PelFitContext* ctx, const CategoryLayout& c, SubjectTerms* out) {
    const int32_t r = ctx->re_count, p = ctx->optimized_fixed_count, w = c.width;
    if (r <= 0 || ctx->re_solution == nullptr || ctx->re_solution_length % r != 0 || ctx->fixed_column_count != w)
        return false;
    std::vector<int32_t> column;
    for (int32_t j = 0; j < w; ++j)
        if (ctx->fixed_pivot_mask == nullptr || ctx->fixed_pivot_mask[j] == '1') column.push_back(j);
    if (int32_t(column.size()) != p) return false;
    const int32_t S = int32_t(ctx->re_solution_length / r);
    if (!record_subject_terms(ctx, S, r, p, out)) return false;
    std::vector<double> spread(size_t(S) * r * w, 0.0);
    for (size_t row = 0; row < size_t(S) * r; ++row)
        for (int32_t e = 0; e < p; ++e) spread[row * w + size_t(column[size_t(e)])] = out->c21[row * p + size_t(e)];
    out->c21 = std::move(spread);
    out->p = w;
    return true;
}

}  // namespace output

}  // namespace ovr::peltrax
