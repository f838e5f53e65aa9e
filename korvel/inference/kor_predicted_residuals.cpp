// Predicted values and residuals; see kor_predicted_residuals.h.
//
// Per subject s, with L L' = V_s, C the covariance of b and G the covariance
// of the subject's random effects:
//   marginal:    pred = x'b, var = x'Cx, Pearson r/sqrt(V_ii),
//                studentized r/sqrt((V - X C X')_ii);
//   conditional: u = G Z'V^-1 (y - Xb), pred = x'b + z'u,
//                var = x'Cx + 2 x'C12 z + z'C22 z with C12 = -C X'V^-1 Z G and
//                C22 = G - G Z'P Z G, P = V^-1 - V^-1 X C X'V^-1;
//                Pearson r/sqrt(R_ii), studentized r/sqrt((R P R)_ii).
#include "korvel/inference/kor_predicted_residuals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/levelize/classify.h"
#include "common/numeric/blas_wrappers.h"
#include "common/numeric/chol_row.h"
#include "common/numeric/distributions.h"
#include "korvel/covariance/kor_cov_element.h"
#include "korvel/estimation/kor_driver_binding.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/kor_sparse_route.h"
#include "korvel/inference/kor_ddf_methods.h"
#include "korvel/inference/kor_inference.h"
#include "korvel/inference/kor_lcomb_setup.h"
#include "korvel/inference/kor_residual_graphs.h"
#include "korvel/records/kor_covariance_types.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_plot_requests.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_statement_options.h"
#include "korvel/records/kor_subject_rows.h"
#include "korvel/records/kor_table_writer.h"

namespace nm = ovr::numeric;
namespace blas = ovr::numeric::blas;
using kor_linear::pk;

namespace {

// Classification bit of an observation whose effects could not be placed.
constexpr int32_t kObsEffectMissingFlag = ovr::levelize::kObsEffectMissing;
// MODEL option slots of the two data sets.
constexpr int kModelOutp = 14;
constexpr int kModelOutpm = 15;
constexpr int kModelFlagVciry = 24;
// Labels of the new variables (catalogue 337).
constexpr int32_t kMsgPredLabel = 272;
constexpr int32_t kMsgStdErrPredLabel = 274;
constexpr int32_t kMsgResidLabel = 277;
constexpr int32_t kMsgPredMarginalLabel = 280;
constexpr int32_t kMsgStudentLabel = 281;
constexpr int32_t kMsgPearsonLabel = 282;
constexpr int32_t kMsgScaledResidLabel = 283;
constexpr int32_t kMsgScaledDepLabel = 284;
// The RResiduals table of the REPEATED RCIR, RCIY, RIR, RIY and RDIAG options.
constexpr int32_t kMsgObsHeader = 1077;
constexpr int32_t kMsgRResidualsTitle = 1951;
constexpr int32_t kMsgRInverseResidLabel = 1952;
constexpr int32_t kMsgRInverseDepLabel = 1953;
constexpr int32_t kMsgRDiagLabel = 1954;
// Under SPARSE the VCIRY values need V of the whole group, formed densely up
// to this many rows.
constexpr int32_t kMaxScaledRows = 10000;
constexpr int32_t kMsgNoSparseScaled = 1909;

// out (a x c) = A (a x b) * B (b x c), row-major.
void multiply(const double* A, const double* B, int32_t a, int32_t b, int32_t c, double* out) {
    blas::dgemm(blas::Layout::RowMajor, blas::Trans::No, blas::Trans::No, a, c, b, 1.0, A, b, B, c, 0.0,
                out, c);
}
// out (a x c) = A' B for A (n x a), B (n x c).
void cross(const double* A, const double* B, int32_t n, int32_t a, int32_t c, double* out) {
    blas::dgemm(blas::Layout::RowMajor, blas::Trans::Yes, blas::Trans::No, a, c, n, 1.0, A, a, B, c, 0.0,
                out, c);
}
// x' M y for dense M (m x m).
double form(const double* x, const double* M, const double* y, int32_t m) {
    double s = 0;
    for (int32_t i = 0; i < m; ++i) {
        if (x[i] == 0) continue;
        double row = 0;
        for (int32_t j = 0; j < m; ++j) row += M[int64_t(i) * m + j] * y[j];
        s += x[i] * row;
    }
    return s;
}

void unpack(const double* packed, int32_t n, double* dense) {
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) dense[int64_t(i) * n + j] = packed[pk(i, j)];
}

// The R-side covariances of an observation without a response with the
// loaded rows of its subject, through the element kernels of the REPEATED
// structures. Supported when every R-side structure places a row by its
// REPEATED level or by its place in its subject alone (no coordinates, local
// covariates, LIN matrices) and weights, if any, divide R as sqrt(w_i w_j).
bool r_side_by_levels(const KorFitContext* ctx) {
    if (ctx->has_weight && (ctx->weight_mode != 0 || ctx->unstructured_residual_only)) return false;
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure& c = ctx->cov_structures[i];
        if (!c.r_side) continue;
        if (c.type_code == kCovSp || c.type_code == kCovLin || c.type_code == kCovLocalAdd ||
            c.type_code == kCovLocalExp || c.type_code == kCovPom || c.type_code == kCovLocalQuad)
            return false;
    }
    return true;
}

// Places of one row in the R-side structures: per structure its flag and
// position; the REPEATED subject block it belongs to.
struct RPlace {
    std::vector<int32_t> flag, position;
    int32_t block = 0;
    double weight = 1;
};

// sigma^2 R element of two rows over every R-side structure, with the
// weights of the default mode; row is a loaded row the kernels may read.
double r_between(KorFitContext* ctx, double sigma2, const RPlace& a, const RPlace& b, bool same, int32_t row) {
    if (a.block != b.block) return 0;
    double v = 0;
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure& c = ctx->cov_structures[i];
        if (!c.r_side || !a.flag[size_t(i)] || !b.flag[size_t(i)]) continue;
        if (c.is_residual && c.type_code == kCovVc) {  // the residual's own variance: the diagonal only
            if (same) v += kor_cov_element(ctx, &c, 0, 0, row, row, 0, 1);
            continue;
        }
        v += kor_cov_element(ctx, &c, a.position[size_t(i)], b.position[size_t(i)], row, row, 0, 1);
    }
    if (same && ctx->repeated_cs_seen) v += 1;
    return sigma2 * v / std::sqrt(a.weight * b.weight);
}

struct SubjectWork {
    std::vector<double> R, W, WW, xb, ax, zvx, zvz, xvx_c, t1, c12, c22, g, u, a, av, tmp, vd, lr, rv;
};

// The residuals and responses of one subject against R_i = L L' (packed R,
// order n): L^-1 v and R^-1 v of the residuals (rv) and of y, and the
// diagonal of R, at the subject's observations (`obs` of each row). A pivot
// at or below tol x its diagonal leaves that row's values missing.
void r_scaled_values(const double* R, const double* y, const double* rv, const int32_t* obs, int32_t n,
                     double tol, std::vector<double>& L, KorPredictions* out) {
    L.assign(R, R + int64_t(n) * (n + 1) / 2);
    std::vector<uint8_t> bad(static_cast<size_t>(n), 0);
    for (int32_t k = 0; k < n; ++k) {
        const double d = L[size_t(pk(k, k))];
        nm::packed_chol_row(k, L.data(), d != 0 ? tol * std::fabs(d) : tol);
        bad[size_t(k)] = !(L[size_t(pk(k, k))] > 0);
    }
    bool singular = false;
    for (uint8_t b : bad) singular = singular || b;
    std::vector<double> z(static_cast<size_t>(n)), x(static_cast<size_t>(n));
    auto solve = [&](const double* v, std::vector<double>& scaled, std::vector<double>& inverse) {
        for (int32_t i = 0; i < n; ++i) {
            double t = v[i];
            for (int32_t k = 0; k < i; ++k) t -= L[size_t(pk(i, k))] * z[size_t(k)];
            z[size_t(i)] = bad[size_t(i)] ? 0.0 : t / L[size_t(pk(i, i))];
        }
        for (int32_t i = n - 1; i >= 0; --i) {
            double t = z[size_t(i)];
            for (int32_t k = i + 1; k < n; ++k) t -= L[size_t(pk(k, i))] * x[size_t(k)];
            x[size_t(i)] = bad[size_t(i)] ? 0.0 : t / L[size_t(pk(i, i))];
        }
        for (int32_t i = 0; i < n; ++i) {
            const size_t o = size_t(obs[i]);
            if (!std::isfinite(v[i]) || bad[size_t(i)]) continue;
            scaled[o] = z[size_t(i)];
            if (!singular) inverse[o] = x[size_t(i)];
        }
    };
    solve(rv, out->r_scaled, out->r_inverse);
    solve(y, out->r_scaled_dep, out->r_inverse_dep);
    for (int32_t i = 0; i < n; ++i) out->r_diag[size_t(obs[i])] = R[pk(i, i)];
}

// The observations of subject i without a response (`rows`, data order),
// with the subject's rows loaded and V = L L' factored, W = L^-1 [X | Z | r | y]:
//   c = Z G z + R_c, sigma_kk = z'G z + R_kk, t = L^-1 c, a = X'V^-1 c,
//   pred = x'b + t'(L^-1 r), var = sigma_kk - t't + (x - a)' C (x - a).
// The R elements are checked against the subject's own R first: a subject
// whose loaded R the kernels do not reproduce keeps its rows missing.
template <class Put>
void predict_without_response(KorFitContext* ctx, const std::vector<int32_t>& rows, int32_t first,
                              const SubjectWork& w, const double* C, double sigma2, double* design, Put&& put,
                              std::vector<uint8_t>* predicted) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    const int32_t n = s->rows.n, p = s->fixed_count, q = s->subject_random_count, m = p + q + 2;
    const int32_t K = ctx->n_cov_structures;
    auto place_of = [&](int32_t o, int32_t loaded) {
        RPlace pl;
        pl.flag.assign(size_t(K), 0);
        pl.position.assign(size_t(K), -1);
        const KorObservation& ob = st->obs[size_t(o)];
        pl.block = ob.r_subject;
        pl.weight = ctx->has_weight ? ob.w : 1.0;
        for (int32_t c = 0; c < K; ++c) {
            const KorCovStructure& cs = ctx->cov_structures[c];
            if (!cs.r_side) continue;
            if (loaded >= 0) {
                pl.flag[size_t(c)] = cs.obs_flags[loaded];
                pl.position[size_t(c)] = cs.obs_position[loaded];
            } else {
                // A row without a response keeps its place in its subject
                // under a structure without an effect.
                const int32_t pos = cs.is_residual ? st->residual_position[size_t(o)] : st->r_position[size_t(o)];
                const bool in_group = cs.group_entry < 0 || ob.r_group == cs.group_level;
                pl.flag[size_t(c)] = pos >= 0 && in_group ? 1 : 0;
                pl.position[size_t(c)] = pos;
            }
        }
        return pl;
    };
    std::vector<RPlace> loaded(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j) loaded[size_t(j)] = place_of(st->order[size_t(first + j)], j);
    for (int32_t j = 0; j < n; ++j)
        for (int32_t k = 0; k <= j; ++k) {
            const double want = w.R[size_t(pk(j, k))];
            const double got = r_between(ctx, sigma2, loaded[size_t(j)], loaded[size_t(k)], j == k, j);
            if (!(std::fabs(got - want) <= 1e-10 * (std::fabs(want) + std::fabs(w.R[size_t(pk(j, j))]))))
                return;
        }
    const double* L = s->v_matrix;
    std::vector<double> c(static_cast<size_t>(n)), zg(static_cast<size_t>(q)), d(static_cast<size_t>(p));
    for (const int32_t o : rows) {
        kor_subject_design_row(ctx, o, design);
        const double* x = design;
        const double* z = design + p;
        const RPlace here = place_of(o, -1);
        // G z, then c and sigma_kk.
        for (int32_t a = 0; a < q; ++a) {
            double v = 0;
            for (int32_t b = 0; b < q; ++b) v += w.g[size_t(a) * q + b] * z[b];
            zg[size_t(a)] = v;
        }
        double var = r_between(ctx, sigma2, here, here, true, 0);
        for (int32_t a = 0; a < q; ++a) var += z[a] * zg[size_t(a)];
        for (int32_t j = 0; j < n; ++j) {
            double v = r_between(ctx, sigma2, here, loaded[size_t(j)], false, j);
            for (int32_t a = 0; a < q; ++a) v += s->rows.z[int64_t(j) * q + a] * zg[size_t(a)];
            c[size_t(j)] = v;
        }
        kor_linear::forward_solve_columns(L, n, c.data(), 1);
        double pred = 0;
        for (int32_t b = 0; b < p; ++b) pred += x[b] * s->fixed_solution[b];
        std::copy(x, x + p, d.begin());
        for (int32_t j = 0; j < n; ++j) {
            const double t = c[size_t(j)];
            const double* row = w.W.data() + int64_t(j) * m;
            pred += t * row[p + q];
            var -= t * t;
            for (int32_t b = 0; b < p; ++b) d[size_t(b)] -= t * row[b];
        }
        var += form(d.data(), C, d.data(), p);
        put(size_t(o), x, pred, var);
        (*predicted)[size_t(o)] = 1;
    }
}

}  // namespace

namespace {

int32_t prediction_values(KorFitContext* ctx, int32_t variant, KorPredictions* out, bool own_df);

// The df of the rows' own predictions replace the residual df, and their
// limits follow.
void put_row_df(KorPredictions* out, const std::vector<size_t>& rows, const std::vector<double>& df) {
    const double miss = missing_value();
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t o = rows[i];
        const double se = out->stderr_pred[o];
        double t = 0;
        if (!std::isfinite(df[i]) || kor_is_missing(se)) continue;
        out->df[o] = df[i];
        if (nm::t_quantile(1 - out->alpha / 2, df[i], &t) != 0 || !std::isfinite(t)) {
            out->lower[o] = out->upper[o] = miss;
            continue;
        }
        out->lower[o] = out->pred[o] - t * se;
        out->upper[o] = out->pred[o] + t * se;
    }
}

// Under REPEATED: the Satterthwaite (Kenward-Roger) df of the conditional
// predictions of the rows without a response, 2 v^2 / g'Wg, with v the
// variance of the prediction error and g its central differences in the
// covariance parameters, each a whole pass of the predictions.
void repeated_row_df(KorFitContext* ctx, int32_t variant, const std::vector<uint8_t>& predicted, KorPredictions* out) {
    std::vector<size_t> rows;
    for (size_t o = 0; o < predicted.size(); ++o)
        if (predicted[o] && !kor_is_missing(out->stderr_pred[o])) rows.push_back(o);
    if (rows.empty()) return;
    auto eval = [&](std::vector<double>* at) {
        KorPredictions moved;
        if (prediction_values(ctx, variant, &moved, false) != 0) return false;
        at->assign(rows.size(), std::nan(""));
        for (size_t i = 0; i < rows.size(); ++i) {
            const double se = moved.stderr_pred[rows[i]];
            if (!kor_is_missing(se)) (*at)[i] = se * se;
        }
        return true;
    };
    std::vector<double> derivs, center;
    if (!kor_parameter_differences(ctx, int64_t(rows.size()), eval, &derivs, &center)) return;
    KorLComb base;
    kor_init_lcomb(ctx, &base);
    const int32_t c = base.parm_count;
    std::vector<double> g(static_cast<size_t>(c)), df(rows.size(), std::nan(""));
    for (size_t i = 0; i < rows.size(); ++i) {
        bool finite = std::isfinite(center[i]);
        for (int32_t l = 0; l < c; ++l) {
            g[size_t(l)] = derivs[size_t(l) * rows.size() + i];
            finite = finite && std::isfinite(g[size_t(l)]);
        }
        if (finite) df[i] = kor_single_row_df(base, center[i], g.data());
    }
    put_row_df(out, rows, df);
}

// Whether the marginal pass needs the residuals and responses scaled by the
// Cholesky root of V: the VCIRY columns or the VCIRY panel.
bool scaled_wanted(const KorFitContext* ctx) {
    if (kor_flag(ctx->setup->model_node, kModelFlagVciry)) return true;
    if (ctx->plot_requests == nullptr) return false;
    for (const KorPlotRequest* r = ctx->plot_requests->first; r != nullptr; r = r->next)
        if (r->code == kPlotVciryPanel && !r->suppressed) return true;
    return false;
}

// The residuals and responses of the used rows (the fit's order) scaled by
// L^-1, L L' = V = Z G Z' + R over the whole group, as the dense road forms
// them with the group as its one subject. The sparse equations hold no V:
// it is formed here, densely, up to kMaxScaledRows rows; beyond that the
// values stay missing, with a note.
void sparse_scaled_values(KorFitContext* ctx, const std::vector<double>& g, double sigma2, KorPredictions* out) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    const int32_t p = s->fixed_count, q = int32_t(g.size());
    const int32_t n = int32_t(st->order.size());
    if (n > kMaxScaledRows) {
        hostIssueMessage(kCatalogueKorvel, kMsgNoSparseScaled, kMaxScaledRows);
        return;
    }
    // Each row's random columns in compressed form, its residual and response.
    std::vector<std::vector<std::pair<int32_t, double>>> zr(static_cast<size_t>(n));
    std::vector<double> row(size_t(p + q + 1)), r(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const int32_t o = st->order[size_t(i)];
        kor_subject_design_row(ctx, o, row.data());
        for (int32_t j = 0; j < q; ++j)
            if (row[size_t(p + j)] != 0) zr[size_t(i)].emplace_back(j, row[size_t(p + j)]);
        double xb = 0;
        for (int32_t c = 0; c < p; ++c) xb += row[size_t(c)] * s->fixed_solution[c];
        y[size_t(i)] = st->obs[size_t(o)].y;
        r[size_t(i)] = y[size_t(i)] - xb;
    }
    std::vector<double> L(size_t(n) * size_t(n + 1) / 2, 0.0), dense(static_cast<size_t>(q), 0.0);
    for (int32_t i = 0; i < n; ++i) {
        for (const auto& [j, v] : zr[size_t(i)]) dense[size_t(j)] = v * g[size_t(j)];
        for (int32_t k = 0; k <= i; ++k) {
            double v = 0;
            for (const auto& [j, z] : zr[size_t(k)]) v += z * dense[size_t(j)];
            L[size_t(pk(i, k))] = v;
        }
        for (const auto& [j, v] : zr[size_t(i)]) dense[size_t(j)] = 0;
        L[size_t(pk(i, i))] += sigma2 / st->obs[size_t(st->order[size_t(i)])].w;
    }
    const double tol = ctx->singchol_tol > 0 ? ctx->singchol_tol : 1.110223024625157e-12;
    for (int32_t k = 0; k < n; ++k) {
        const double d = L[size_t(pk(k, k))];
        nm::packed_chol_row(k, L.data(), d != 0 ? tol * std::fabs(d) : tol);
        if (!(L[size_t(pk(k, k))] > 0)) return;
    }
    for (std::vector<double>* v : {&r, &y})
        for (int32_t i = 0; i < n; ++i) {
            double t = (*v)[size_t(i)];
            for (int32_t k = 0; k < i; ++k) t -= L[size_t(pk(i, k))] * (*v)[size_t(k)];
            (*v)[size_t(i)] = t / L[size_t(pk(i, i))];
        }
    for (int32_t i = 0; i < n; ++i) {
        const size_t o = size_t(st->order[size_t(i)]);
        out->scaled[o] = r[size_t(i)];
        out->scaled_dep[o] = y[size_t(i)];
    }
}

// Under SPARSE the whole group is one system of equations, held in sparse
// form, and each observation is one linear combination of (b, u): the
// conditional prediction x'b + z'u and the variance of its error l'Tl
// (l = [x; z]) come from solves with the factor. With R_ii = sigma^2 / w
// and G diagonal:
//   marginal:    Pearson r/sqrt(V_ii), V_ii = R_ii + sum_j z_j^2 g_j,
//                studentized r/sqrt(V_ii - x'Cx);
//   conditional: Pearson r/sqrt(R_ii), studentized r/sqrt(R_ii - l'Tl),
//                the diagonal of R P R = R - [X Z] T [X Z]'.
// A row without a response is predicted as well; under SATTERTHWAITE its
// conditional prediction takes the df of its own row, from the derivatives
// of l'Tl in the covariance parameters.
template <class Put>
int32_t sparse_values(KorFitContext* ctx, bool conditional, bool new_row_df, const std::vector<double>& C,
                      KorPredictions* out, Put&& put_prediction) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    const double miss = missing_value();
    const int32_t p = s->fixed_count, q = kor_sparse_g(s, nullptr), qz = ctx->n_z_columns_per_subject;
    if (q != qz) return 1;
    std::vector<double> g(static_cast<size_t>(q), 0.0);
    kor_sparse_g_variances(s, g.data());
    const double sigma2 = s->residual_index >= 0 ? s->cov_parms[s->residual_index] : 1.0;
    std::vector<double> row(size_t(p + q + 1));
    std::vector<size_t> new_rows;
    std::vector<double> new_l;
    for (size_t o = 0; o < st->obs.size(); ++o) {
        const KorObservation& ob = st->obs[o];
        const bool fitted = ob.used;
        const bool predicted = fitted || (ob.response_missing && ob.subject >= 0 &&
                                          !(ob.flags & kObsEffectMissingFlag) && !(ctx->has_weight && !(ob.w > 0)));
        if (!predicted) continue;
        kor_subject_design_row(ctx, int32_t(o), row.data());
        const double* x = row.data();
        const double* z = row.data() + p;
        double pred = 0, var = 0;
        if (conditional) {
            if (kor_sparse_combinations(s, 1, row.data(), &pred, &var, nullptr) != 0) return 1;
            if (!fitted && new_row_df && var >= 0) {
                new_rows.push_back(o);
                new_l.insert(new_l.end(), row.begin(), row.begin() + p + q);
            }
        } else {
            for (int32_t c = 0; c < p; ++c) pred += x[c] * s->fixed_solution[c];
            var = form(x, C.data(), x, p);
        }
        put_prediction(o, x, pred, var);
        if (!fitted) continue;
        const double resid = ob.y - pred;
        const double r_ii = sigma2 / ob.w;
        double v_ii = r_ii;
        for (int32_t j = 0; j < q; ++j) v_ii += z[j] * z[j] * g[size_t(j)];
        const double scale = conditional ? r_ii : v_ii;
        const double stud = conditional ? r_ii - var : v_ii - var;
        out->resid[o] = resid;
        out->pearson[o] = scale > 0 ? resid / std::sqrt(scale) : miss;
        out->student[o] = stud > 0 ? resid / std::sqrt(stud) : miss;
    }
    if (!conditional && scaled_wanted(ctx)) sparse_scaled_values(ctx, g, sigma2, out);
    if (new_rows.empty()) return 0;
    const int32_t k = int32_t(new_rows.size()), c = s->cov_parm_count;
    const size_t rows = new_rows.size();
    std::vector<double> value(rows), variance(rows), derivs(rows * size_t(c)), df(rows);
    if (kor_sparse_combinations(s, k, new_l.data(), value.data(), variance.data(), derivs.data()) != 0) return 0;
    KorLComb base;
    kor_init_lcomb(ctx, &base);
    if (base.df_method == 0 || base.parm_count != c) return 0;
    for (int32_t i = 0; i < k; ++i)
        df[size_t(i)] = kor_single_row_df(base, variance[size_t(i)], derivs.data() + size_t(i) * size_t(c));
    put_row_df(out, new_rows, df);
    return 0;
}

}  // namespace

int32_t kor_prediction_values(KorFitContext* ctx, int32_t variant, KorPredictions* out) {
    return prediction_values(ctx, variant, out, true);
}

namespace {

int32_t prediction_values(KorFitContext* ctx, int32_t variant, KorPredictions* out, bool own_df) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    const double miss = missing_value();
    const size_t nobs = st ? st->obs.size() : 0;
    for (std::vector<double>* v : {&out->pred, &out->stderr_pred, &out->df, &out->lower, &out->upper,
                                   &out->resid, &out->student, &out->pearson, &out->scaled, &out->scaled_dep})
        v->assign(nobs, miss);
    if (!s || !st || !s->fit_done) return 1;
    const int32_t p = s->fixed_count, q = s->subject_random_count;
    // The sparse equations keep their random columns to themselves.
    const int32_t sparse_q = s->sparse_route != nullptr ? kor_sparse_g(s, nullptr) : 0;
    const bool conditional = variant == 1 && (q > 0 || sparse_q > 0);
    // The limits take MODEL ALPHAP= when given, else MODEL ALPHA=.
    const double alpha = ctx->prediction_alpha > 0 && ctx->prediction_alpha < 1 ? ctx->prediction_alpha
                                                                                : ctx->model_alpha;
    out->alpha = alpha > 0 && alpha < 1 ? alpha : 0.05;
    const bool r_scaled = kor_r_residuals_wanted(ctx);
    for (std::vector<double>* v : {&out->r_scaled, &out->r_scaled_dep, &out->r_inverse, &out->r_inverse_dep,
                                   &out->r_diag})
        v->assign(r_scaled ? nobs : 0, miss);
    const double df = std::max(0, s->observation_count - s->x_rank);
    double tq = std::nan("");
    if (df > 0 && (nm::t_quantile(1 - out->alpha / 2, df, &tq) != 0 || !std::isfinite(tq))) tq = std::nan("");

    // Under the Satterthwaite and Kenward-Roger methods a marginal row takes
    // the df of its own linear combination x'b.
    KorLComb lc;
    KorCovDerivatives derivs;
    const bool row_df = !conditional && (ctx->ddfm == kDdfmSatterthwaite || ctx->ddfm == kDdfmKenwardRoger ||
                                         ctx->ddfm == kDdfmKenwardRoger2);
    if (row_df) {
        kor_init_lcomb(ctx, &lc);
        kor_fixed_cov_derivatives(ctx, &derivs);
        lc.derivs = derivs.pointers.empty() ? nullptr : derivs.pointers.data();
        lc.rows = 1;
        lc.single_row = 1;
    }
    // Prediction o with its standard error, df and limits; x is its fixed-effects
    // row (the df of x'b under Satterthwaite and Kenward-Roger).
    auto put_prediction = [&](size_t o, const double* x, double pred, double var) {
        out->pred[o] = pred;
        out->stderr_pred[o] = var >= 0 ? std::sqrt(var) : miss;
        double row_dfv = df, t = tq;
        if (row_df && lc.derivs) {
            lc.l = x;
            lc.ddf = df;
            kor_lcomb_statistics(&lc);
            row_dfv = lc.ddf;
            if (!std::isfinite(row_dfv) || nm::t_quantile(1 - out->alpha / 2, row_dfv, &t) != 0) t = std::nan("");
        }
        out->df[o] = std::isfinite(row_dfv) ? row_dfv : miss;
        if (std::isfinite(t) && var >= 0) {
            out->lower[o] = pred - t * std::sqrt(var);
            out->upper[o] = pred + t * std::sqrt(var);
        }
    };
    std::vector<double> C(static_cast<size_t>(p) * p);
    unpack(s->xvx_inverse, p, C.data());
    if (s->sparse_route != nullptr) {
        const bool new_row_df = own_df && conditional && ctx->ddfm == kDdfmSatterthwaite;
        return sparse_values(ctx, conditional, new_row_df, C, out, put_prediction);
    }
    if (q > 0) s->entries.build_g(s, s->g_matrix);
    SubjectWork w;
    w.g.resize(size_t(q) * q);
    if (q > 0) unpack(s->g_matrix, q, w.g.data());
    const int32_t m = p + q + 2;
    // Per subject its u, C12' and C22, for the rows without a response.
    const int32_t S = std::max(s->subject_count, 0);
    const bool row_subjects = kor_binding_row_subjects(s) != 0;
    std::vector<double> subject_u, subject_c12, subject_c22;
    if (conditional) {
        subject_u.assign(size_t(S) * q, 0.0);
        subject_c12.assign(size_t(S) * q * p, 0.0);
        subject_c22.resize(size_t(S) * q * q);
        for (int32_t i = 0; i < S; ++i) std::copy(w.g.begin(), w.g.end(), subject_c22.begin() + int64_t(i) * q * q);
    }
    // Under REPEATED the conditional prediction of an observation without a
    // response is its best linear unbiased predictor from the observed rows
    // of its subject: x'b + c'V^-1 r with c its covariance (G and R sides)
    // with them.
    const int32_t qz = ctx->n_z_columns_per_subject;
    const bool predict_missing = variant == 1 && ctx->n_repeated_structures > 0 && !row_subjects;
    const bool by_levels = predict_missing && (q == 0 || qz == q) && r_side_by_levels(ctx);
    std::vector<std::vector<int32_t>> missing_of;
    std::vector<uint8_t> predicted(nobs, 0);
    auto without_response = [&](const KorObservation& ob) {
        return !ob.used && ob.response_missing && ob.subject >= 0 && !(ob.flags & kObsEffectMissingFlag);
    };
    if (by_levels) {
        missing_of.resize(size_t(S));
        for (size_t o = 0; o < nobs; ++o) {
            const KorObservation& ob = st->obs[o];
            if (without_response(ob) && ob.subject < S && !(ctx->has_weight && !(ob.w > 0)))
                missing_of[size_t(ob.subject)].push_back(int32_t(o));
        }
    }
    const double sigma2 = s->residual_profiled ? s->cov_parms[s->residual_index] : 1.0;
    std::vector<double> design(static_cast<size_t>(p + std::max(qz, 0) + 1));
    for (int32_t i = 0; i < s->subject_count; ++i) {
        s->subject_index = i;
        if (s->entries.load_subject_rows(s) != 0) return 1;
        const int32_t n = s->rows.n;
        if (n == 0) continue;
        w.R.assign(size_t(n) * (n + 1) / 2, 0.0);
        s->entries.build_subject_r(s, w.R.data());
        // The marginal variance of every row, for the Pearson and studentized
        // residuals of the marginal variant.
        w.vd.resize(size_t(n));
        variance_diagonal(s, w.vd.data());
        if (kor_factor_subject_v(s) != 0) return 1;
        const double* L = s->v_matrix;
        const double* X = s->rows.x;
        const double* Z = s->rows.z;
        const double* y = s->rows.y;
        // W = L^-1 [X | Z | r | y], r = y - Xb.
        w.W.assign(size_t(n) * m, 0.0);
        std::vector<double>& xb = w.xb;
        xb.assign(size_t(n), 0.0);
        for (int32_t r = 0; r < n; ++r) {
            for (int32_t c = 0; c < p; ++c) xb[size_t(r)] += X[int64_t(r) * p + c] * s->fixed_solution[c];
            double* row = w.W.data() + int64_t(r) * m;
            std::copy(X + int64_t(r) * p, X + int64_t(r + 1) * p, row);
            if (q > 0) std::copy(Z + int64_t(r) * q, Z + int64_t(r + 1) * q, row + p);
            row[p + q] = y[r] - xb[size_t(r)];
            row[p + q + 1] = y[r];
        }
        kor_linear::forward_solve_columns(L, n, w.W.data(), m);
        // Z'V^-1 [X | Z | r] (q x m) and X'V^-1 [..] read off W'W.
        std::vector<double>& WW = w.WW;
        WW.resize(size_t(m) * m);
        cross(w.W.data(), w.W.data(), n, m, m, WW.data());
        auto ww = [&](int32_t a, int32_t b) { return WW[size_t(a) * m + b]; };
        // u = G Z'V^-1 r.
        w.u.assign(size_t(q), 0.0);
        for (int32_t a = 0; a < q; ++a)
            for (int32_t b = 0; b < q; ++b) w.u[size_t(a)] += w.g[size_t(a) * q + b] * ww(p + b, p + q);
        if (conditional) {
            // C12 = -C X'V^-1Z G (p x q); C22 = G - G (Z'V^-1Z - Z'V^-1X C X'V^-1Z) G.
            w.zvx.assign(size_t(q) * p, 0.0);
            w.zvz.assign(size_t(q) * q, 0.0);
            for (int32_t a = 0; a < q; ++a) {
                for (int32_t b = 0; b < p; ++b) w.zvx[size_t(a) * p + b] = ww(p + a, b);
                for (int32_t b = 0; b < q; ++b) w.zvz[size_t(a) * q + b] = ww(p + a, p + b);
            }
            w.t1.resize(size_t(q) * p);
            multiply(w.zvx.data(), C.data(), q, p, p, w.t1.data());  // Z'V^-1X C
            std::vector<double> zpz(static_cast<size_t>(q) * q);
            for (int32_t a = 0; a < q; ++a)
                for (int32_t b = 0; b < q; ++b) {
                    double v = 0;
                    for (int32_t k = 0; k < p; ++k) v += w.t1[size_t(a) * p + k] * w.zvx[size_t(b) * p + k];
                    zpz[size_t(a) * q + b] = w.zvz[size_t(a) * q + b] - v;
                }
            w.tmp.resize(size_t(q) * q);
            w.c22.resize(size_t(q) * q);
            multiply(w.g.data(), zpz.data(), q, q, q, w.tmp.data());
            multiply(w.tmp.data(), w.g.data(), q, q, q, w.c22.data());
            for (size_t k = 0; k < w.c22.size(); ++k) w.c22[k] = w.g[k] - w.c22[k];
            // C12' = -G Z'V^-1X C (q x p).
            w.c12.resize(size_t(q) * p);
            multiply(w.g.data(), w.t1.data(), q, q, p, w.c12.data());
            std::copy(w.u.begin(), w.u.end(), subject_u.begin() + int64_t(i) * q);
            std::copy(w.c12.begin(), w.c12.end(), subject_c12.begin() + int64_t(i) * q * p);
            std::copy(w.c22.begin(), w.c22.end(), subject_c22.begin() + int64_t(i) * q * q);
        }
        // A = L^-1 R (n x n) for the studentized residuals: (R V^-1 R)_ii is
        // the squared norm of column i, R V^-1 X row i is column i of A
        // against L^-1 X.
        w.a.assign(size_t(n) * n, 0.0);
        for (int32_t r = 0; r < n; ++r)
            for (int32_t c = 0; c < n; ++c) w.a[size_t(r) * n + c] = w.R[size_t(pk(r, c))];
        if (conditional) kor_linear::forward_solve_columns(L, n, w.a.data(), n);
        // Without covariance structures subject i is the i-th row of the
        // driver's one subject.
        const int32_t first = row_subjects ? i : st->subject_first[size_t(i)];
        std::vector<double>& ax = w.ax;
        ax.assign(size_t(p), 0.0);
        std::vector<int32_t> subject_obs(r_scaled ? size_t(n) : 0);
        w.rv.assign(r_scaled ? size_t(n) : 0, 0.0);
        for (int32_t r = 0; r < n; ++r) {
            const size_t o = size_t(st->order[size_t(first + r)]);
            if (r_scaled) subject_obs[size_t(r)] = int32_t(o);
            const double* x = X + int64_t(r) * p;
            const double vii = w.vd[size_t(r)];
            const double xcx = form(x, C.data(), x, p);
            double pred = xb[size_t(r)], var = xcx, scale = vii, stud = vii - xcx;
            if (conditional) {
                const double* z = Z + int64_t(r) * q;
                double zu = 0, cross_term = 0;
                for (int32_t a = 0; a < q; ++a) {
                    zu += z[a] * w.u[size_t(a)];
                    for (int32_t b = 0; b < p; ++b) cross_term -= z[a] * w.c12[size_t(a) * p + b] * x[b];
                }
                pred += zu;
                var = xcx + 2 * cross_term + form(z, w.c22.data(), z, q);
                scale = w.R[size_t(pk(r, r))];
                // (R P R)_ii = |A e_i|^2 - (R V^-1 X)_i C (R V^-1 X)_i'.
                double rvr = 0;
                std::fill(ax.begin(), ax.end(), 0.0);
                for (int32_t k = 0; k < n; ++k) {
                    const double akr = w.a[size_t(k) * n + r];
                    rvr += akr * akr;
                    for (int32_t b = 0; b < p; ++b) ax[size_t(b)] += akr * w.W[size_t(k) * m + b];
                }
                stud = rvr - form(ax.data(), C.data(), ax.data(), p);
            }
            const double resid = y[r] - pred;
            put_prediction(o, x, pred, var);
            out->resid[o] = resid;
            out->pearson[o] = scale > 0 ? resid / std::sqrt(scale) : miss;
            out->student[o] = stud > 0 ? resid / std::sqrt(stud) : miss;
            out->scaled[o] = w.W[size_t(r) * m + p + q];
            out->scaled_dep[o] = w.W[size_t(r) * m + p + q + 1];
            if (r_scaled) w.rv[size_t(r)] = resid;
        }
        if (r_scaled)
            r_scaled_values(w.R.data(), y, w.rv.data(), subject_obs.data(), n,
                            ctx->singchol_tol > 0 ? ctx->singchol_tol : 1.110223024625157e-12, w.lr, out);
        if (by_levels && !missing_of[size_t(i)].empty())
            predict_without_response(ctx, missing_of[size_t(i)], first, w, C.data(), sigma2, design.data(),
                                     put_prediction, &predicted);
    }
    // Other observations without a response are predicted from the fit: x'b
    // with x'Cx, and conditionally z'u of their subject added with the
    // variance of the prediction error from the equations' inverse; no
    // residuals. Under REPEATED a conditional prediction the pass above could
    // not make stays missing.
    // Under SATTERTHWAITE and KENWARDROGER a conditional prediction of a row
    // without a response takes the df of its own row.
    const bool new_row_df = own_df && variant == 1 &&
                            (ctx->ddfm == kDdfmSatterthwaite || ctx->ddfm == kDdfmKenwardRoger ||
                             ctx->ddfm == kDdfmKenwardRoger2);
    if (predict_missing) {
        if (new_row_df) repeated_row_df(ctx, variant, predicted, out);
        return 0;
    }
    std::vector<double> new_x, new_z;
    std::vector<int32_t> new_subject;
    std::vector<size_t> new_rows;
    std::vector<double>& row = design;
    for (size_t o = 0; o < nobs; ++o) {
        const KorObservation& ob = st->obs[o];
        if (!without_response(ob) || predicted[o]) continue;
        kor_subject_design_row(ctx, int32_t(o), row.data());
        const double* x = row.data();
        double pred = 0;
        for (int32_t c = 0; c < p; ++c) pred += x[c] * s->fixed_solution[c];
        double var = form(x, C.data(), x, p);
        if (conditional) {
            if (qz != q) continue;
            const double* z = row.data() + p;
            const bool seen = ob.subject < S;
            double zu = 0, cross_term = 0;
            for (int32_t a = 0; a < q && seen; ++a) {
                zu += z[a] * subject_u[size_t(ob.subject) * q + a];
                for (int32_t b = 0; b < p; ++b)
                    cross_term -= z[a] * subject_c12[(size_t(ob.subject) * q + a) * p + b] * x[b];
            }
            pred += zu;
            var += 2 * cross_term +
                   form(z, seen ? subject_c22.data() + size_t(ob.subject) * q * q : w.g.data(), z, q);
            if (new_row_df && seen && var >= 0) {
                new_x.insert(new_x.end(), x, x + p);
                new_z.insert(new_z.end(), z, z + q);
                new_subject.push_back(ob.subject);
                new_rows.push_back(o);
            }
        }
        put_prediction(o, x, pred, var);
    }
    std::vector<double> new_df(new_rows.size());
    if (new_rows.empty() || kor_random_row_df(ctx, int32_t(new_rows.size()), new_x.data(), new_subject.data(),
                                              new_z.data(), new_df.data()) != 0)
        return 0;
    put_row_df(out, new_rows, new_df);
    return 0;
}

}  // namespace

namespace {

// The RResiduals table: per observation of the fit its residual and the
// values the REPEATED options ask for.
void r_residuals_table(KorFitContext* ctx, const KorPredictions& v) {
    KorTableWriter* w = ctx->table_writer;
    if (!w || !w->manager || v.r_diag.size() != v.resid.size()) return;
    struct Column {
        bool wanted;
        const char* name;
        int32_t header;
        const std::vector<double>* values;
    };
    const Column columns[] = {{true, "Resid", kMsgResidLabel, &v.resid},
                              {ctx->print_rcir != 0, "ScaledResid", kMsgScaledResidLabel, &v.r_scaled},
                              {ctx->print_rciy != 0, "ScaledDep", kMsgScaledDepLabel, &v.r_scaled_dep},
                              {ctx->print_rir != 0, "InvRResid", kMsgRInverseResidLabel, &v.r_inverse},
                              {ctx->print_riy != 0, "InvRDep", kMsgRInverseDepLabel, &v.r_inverse_dep},
                              {ctx->print_rdiag != 0, "RDiag", kMsgRDiagLabel, &v.r_diag}};
    double obs = 0;
    double cells[std::size(columns)] = {};
    KorTable* t = kor_tbl_new_table(w, nullptr, kMsgRResidualsTitle, "RResiduals");
    kor_tbl_add_num_column(w, t, &obs, kMsgObsHeader, "Obs");
    for (size_t j = 0; j < std::size(columns); ++j)
        if (columns[j].wanted) kor_tbl_add_num_column(w, t, &cells[j], columns[j].header, columns[j].name);
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.RResiduals");
    for (size_t k = 0; k < v.r_diag.size(); ++k) {
        if (kor_is_missing(v.r_diag[k])) continue;  // not in the fit
        obs = double(k + 1);
        for (size_t j = 0; j < std::size(columns); ++j) cells[j] = (*columns[j].values)[k];
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
}

}  // namespace

bool kor_r_residuals_wanted(const KorFitContext* ctx) {
    return ctx->print_rcir || ctx->print_rciy || ctx->print_rir || ctx->print_riy || ctx->print_rdiag;
}

int32_t kor_predicted_residuals(KorFitContext* ctx, int32_t variant) {
    KorSetupState* st = ctx->setup;
    if (!st || !st->data) return 0;
    const ovr::abi::OptionSlot* slot = kor_option(st->model_node, variant == 1 ? kModelOutp : kModelOutpm);
    auto* out = slot && slot->present ? static_cast<HostDataSet*>(slot->value.handle) : nullptr;
    const bool graphs = kor_residual_graphs_wanted(ctx, variant);
    // The residuals scaled by R come with the marginal values when OUTPM=
    // is given, else with the conditional ones.
    const bool r_table = kor_r_residuals_wanted(ctx) && variant == (ctx->outpm_requested ? 0 : 1);
    if (!out && !graphs && !r_table) return 0;
    // One pass of the values feeds the data set, the graphs and the table.
    KorPredictions v;
    if (kor_prediction_values(ctx, variant, &v) != 0) return 0;
    if (graphs) kor_residual_graphs(ctx, variant, v);
    if (r_table) r_residuals_table(ctx, v);
    if (!out) return 0;
    HostDataSetInfoBlock info{};
    if (hostDataSetGetInfo(st->data, &info) != 0) return 0;
    // The input variables, then the statistics bound to these cells.
    const bool scaled = variant == 0 && kor_flag(st->model_node, kModelFlagVciry);
    const bool residuals = ctx->model_residual;
    struct NewVar {
        const char* name;
        int32_t label;  // catalogue 337, 0 none
        const std::vector<double>* values;
    };
    std::vector<NewVar> vars = {{"Pred", variant == 1 ? kMsgPredLabel : kMsgPredMarginalLabel, &v.pred},
                                {"StdErrPred", kMsgStdErrPredLabel, &v.stderr_pred},
                                {"DF", 0, &v.df},
                                {"Alpha", 0, nullptr},
                                {"Lower", 0, &v.lower},
                                {"Upper", 0, &v.upper},
                                {"Resid", kMsgResidLabel, &v.resid}};
    if (scaled) {
        vars.push_back({"ScaledResid", kMsgScaledResidLabel, &v.scaled});
        vars.push_back({"ScaledDep", kMsgScaledDepLabel, &v.scaled_dep});
    }
    if (residuals) {
        vars.push_back({"StudentResid", kMsgStudentLabel, &v.student});
        vars.push_back({"PearsonResid", kMsgPearsonLabel, &v.pearson});
    }
    std::vector<double> cells(vars.size());
    void* rec = nullptr;
    // Under NOUNIQUE a new variable takes the place of the input variable
    // of its name instead of being renamed.
    int32_t status = hostDefineOutVar(out, info.variable_count + int32_t(vars.size()),
                                      ctx->unique_names ? kHostOutPlain | kHostOutUniqueNames : kHostOutPlain,
                                      &rec);
    if (status == 0) status = hostAttachVars(rec, st->data, nullptr, info.variable_count, 0);
    char label[80];
    for (size_t k = 0; k < vars.size() && status == 0; ++k) {
        HostVarDescriptor d{};
        hostInitVariableDescriptor(&d);
        d.name = vars[k].name;
        d.name_length = int16_t(std::strlen(vars[k].name));
        d.type = kHostVarNumeric;
        d.length = 8;
        if (vars[k].label != 0) {
            std::memset(label, ' ', sizeof label);
            const int32_t n = hostFormatMessage(label, int32_t(sizeof label), kCatalogueKorvel, vars[k].label);
            d.label = label;
            d.label_length = int16_t(std::clamp(n, 0, int32_t(sizeof label)));
        }
        const int32_t rc = hostWriteObs(rec, &d, 0, &cells[k], 0, nullptr, nullptr);
        if (rc < 0) status = rc;
    }
    if (status == 0) status = hostOutDataSetClose(rec, nullptr);
    if (status != 0) return status;
    // One row per observation of the group, in data order.
    hostDataSetRewind(st->data, kHostRewindGroup);
    HostDataRequest rq{};
    rq.data_set = st->data;
    rq.code = kHostRequestNext;
    for (size_t k = 0; k < st->obs.size(); ++k) {
        if (hostDataSetRequest(&rq, st->data) != 0 || !rq.observation) break;
        for (size_t j = 0; j < vars.size(); ++j)
            cells[j] = vars[j].values ? (*vars[j].values)[k] : v.alpha;
        status = hostOutRecordRelease(rec, 0, nullptr);
        if (status != 0) return status;
    }
    return 0;
}
