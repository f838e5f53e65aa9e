// The record of inference filled from a KORVEL fit, the containment degrees
// of freedom of the fixed effects and the fixed-effects solution table.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/driver/kor_fit_context.h"
#include "korvel/driver/kor_neighbour_records.h"
#include "korvel/driver/kor_sparse_equations.h"
#include "korvel/driver/kor_table_writer.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/inference/kor_inference.h"
#include "korvel/inference/kor_lcomb.h"

namespace fx = ovr::effects;

namespace {

constexpr int32_t kMsgSolutionFLabel = 254;
constexpr int32_t kMsgEstimate = 228;
constexpr int32_t kMsgStdErr = 229;
constexpr int32_t kMsgAlpha = 233;
constexpr int32_t kMsgLower = 234;
constexpr int32_t kMsgUpper = 235;
constexpr int32_t kMsgEffect = 246;
constexpr int32_t kMsgTValue = 257;
constexpr int32_t kMsgProbt = 258;
constexpr int32_t kMsgDf = 262;
constexpr double kDefaultTolerance = 1.110223024625157e-12;
// Pivots of the rank count at or below this share of their diagonal are aliased.
constexpr double kRankTolerance = 1e-9;

inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// dC/dtheta_a = C (X'V^-1 V_a V^-1 X) C for every covariance parameter.
void fixed_derivatives(const KorEstimationState* s, std::vector<double>& store,
                       std::vector<double*>& ptrs) {
    const int32_t p = s->fixed_count, k = s->cov_parm_count;
    const int64_t pp = int64_t(p) * (p + 1) / 2;
    store.assign(static_cast<size_t>(pp * k), 0.0);
    ptrs.assign(static_cast<size_t>(k), nullptr);
    if (!s->fixed_a || !s->xvx_inverse) return;
    const double* c = s->xvx_inverse;
    std::vector<double> t(static_cast<size_t>(p) * p);
    for (int32_t a = 0; a < k; ++a) {
        const double* fa = s->fixed_a + a * pp;
        // t = C F_a (dense), then D = t C (packed lower).
        for (int32_t i = 0; i < p; ++i)
            for (int32_t j = 0; j < p; ++j) {
                double v = 0;
                for (int32_t l = 0; l < p; ++l) v += c[pk(i, l)] * fa[pk(l, j)];
                t[size_t(i) * p + j] = v;
            }
        double* d = store.data() + a * pp;
        for (int32_t i = 0; i < p; ++i)
            for (int32_t j = 0; j <= i; ++j) {
                double v = 0;
                for (int32_t l = 0; l < p; ++l) v += t[size_t(i) * p + l] * c[pk(l, j)];
                d[pk(i, j)] = v;
            }
        ptrs[size_t(a)] = d;
    }
}

// A text column headed by the CLASS variable's own name.
void add_class_column(KorTable* t, int32_t width, char* buffer, const std::string& name) {
    if (!t || !t->object) return;
    HostString* label = hostString(name.c_str(), int64_t(name.size()));
    HostString* nm = hostString(name.c_str(), int64_t(name.size()));
    OutputRequestArg args[] = {arg_int(kPropDataKind, kDataKindChar), arg_int(kPropCharLength, width),
                               arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
                               arg_pointer(kPropLabel, kTagString, label),
                               arg_pointer(kPropName, kTagString, nm)};
    const int32_t status = obj_invoke(t->object, nullptr, kMethodDefineColumn, 5, args);
    if (status < 0) check_host_status(HostStatus(status));
}

bool subset(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    for (int32_t x : a)
        if (std::find(b.begin(), b.end(), x) == b.end()) return false;
    return true;
}

}  // namespace

int32_t kor_init_lcomb(KorFitContext* ctx, KorLComb* r) {
    *r = KorLComb{};
    const KorEstimationState* s = ctx->estimation;
    if (!s) return 0;
    r->columns = s->fixed_count;
    r->sparse_order = s->fixed_count;
    r->cov = s->xvx_inverse;
    r->solution = s->fixed_solution;
    r->df_method = (ctx->ddfm == kDdfmKenwardRoger || ctx->ddfm == kDdfmKenwardRoger2) ? 1
                   : ctx->ddfm == kDdfmSatterthwaite                                    ? 2
                                                                                         : 0;
    r->df_upper = s->method == kMethodReml ? s->observation_count - s->x_rank : s->observation_count;
    if (r->df_upper < 0) r->df_upper = 0;
    r->tolerance = ctx->singular_tol > 0 ? ctx->singular_tol : kDefaultTolerance;
    r->parm_count = s->cov_parm_count;
    r->packed_size = s->fixed_count * (s->fixed_count + 1) / 2;
    r->w = s->asymptotic_cov;
    r->alpha = ctx->model_alpha > 0 ? ctx->model_alpha : 0.05;
    return 0;
}

int32_t kor_init_inference(KorFitContext* ctx, KorLCombRecord* record) {
    *record = KorLCombRecord{};
    KorLComb r;
    kor_init_lcomb(ctx, &r);
    record->solution = const_cast<double*>(r.solution);
    record->covariance = const_cast<double*>(r.cov);
    record->df = r.df_upper;
    return 0;
}

std::vector<double> kor_containment_df(KorFitContext* ctx) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    std::vector<double> df;
    if (!s || !st) return df;
    // On the sparse road the random columns live in the equations, not the record.
    const int32_t p = s->fixed_count, S = s->subject_count;
    const int32_t q = ctx->sparse ? ctx->n_z_columns_per_subject : s->subject_random_count;
    const int32_t nfix = st->fixed_effect_count;
    df.assign(static_cast<size_t>(nfix), 0.0);
    // The random effects behind the q columns of a subject block.
    std::vector<int32_t> col_effect(static_cast<size_t>(q), -1);
    {
        int32_t at = 0;
        for (size_t e = size_t(nfix); e < st->model.effects.size() && at < q; ++e)
            for (int32_t c = 0; c < st->model.effects[e].combination_count && at < q; ++c)
                col_effect[size_t(at++)] = int32_t(e);
    }
    std::vector<double> rank_of(st->model.effects.size(), 0.0);
    int64_t rank = 0, nobs = 0;
    if (ctx->sparse) {
        // The sparse equations hold the whole system.
        if (kor_sparse_rank_counts(ctx, col_effect.data(), kRankTolerance, rank_of.data(), &rank) != 0)
            return {};
        nobs = ctx->n_obs_used;
    } else {
    // [X Z]'[X Z] of the whole system, subject blocks after the fixed columns.
    const int64_t m = int64_t(p) + int64_t(S) * q;
    std::vector<double> a(static_cast<size_t>(m * (m + 1) / 2), 0.0);
    for (int32_t i = 0; i < S; ++i) {
        s->subject_index = i;
        if (!s->entries.load_subject_rows || s->entries.load_subject_rows(s) != 0) return {};
        const KorSubjectRows& rw = s->rows;
        const int64_t off = p + int64_t(i) * q;
        for (int32_t r = 0; r < rw.n; ++r) {
            if (rw.weights && !(rw.weights[r] > 0)) continue;
            ++nobs;
            const double* x = rw.x + int64_t(r) * p;
            const double* z = rw.z ? rw.z + int64_t(r) * q : nullptr;
            for (int32_t u = 0; u < p; ++u)
                for (int32_t v = 0; v <= u; ++v) a[size_t(pk(u, v))] += x[u] * x[v];
            if (!z) continue;
            for (int32_t u = 0; u < q; ++u) {
                for (int32_t v = 0; v < p; ++v) a[size_t(pk(off + u, v))] += z[u] * x[v];
                for (int32_t v = 0; v <= u; ++v) a[size_t(pk(off + u, off + v))] += z[u] * z[v];
            }
        }
    }
    // Rank count by a pivoted sweep in column order: fixed columns first.
    std::vector<double> d0(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i) d0[size_t(i)] = a[size_t(pk(i, i))];
    for (int64_t c = 0; c < m; ++c) {
        const double piv = a[size_t(pk(c, c))];
        if (!(piv > kRankTolerance * d0[size_t(c)]) || piv <= 0) continue;
        ++rank;
        if (c >= p) {
            const int32_t e = col_effect[size_t((c - p) % q)];
            if (e >= 0) rank_of[size_t(e)] += 1;
        }
        for (int64_t i = c + 1; i < m; ++i) {
            const double aic = a[size_t(pk(i, c))];
            if (aic == 0) continue;
            const double f = aic / piv;
            for (int64_t j = c + 1; j <= i; ++j) a[size_t(pk(i, j))] -= f * a[size_t(pk(j, c))];
        }
    }
    }
    const double residual = std::max<double>(0, double(nobs - rank));
    for (int32_t f = 0; f < nfix; ++f) {
        const fx::EffectEntry& fe = st->model.effects[size_t(f)];
        double best = -1;
        for (size_t e = size_t(nfix); e < st->model.effects.size(); ++e) {
            if (std::find(col_effect.begin(), col_effect.end(), int32_t(e)) == col_effect.end()) continue;
            const fx::EffectEntry& re = st->model.effects[e];
            if (!subset(fe.cont_vars, re.cont_vars) || !subset(fe.class_vars, re.class_vars)) continue;
            if (best < 0 || rank_of[e] < best) best = rank_of[e];
        }
        df[size_t(f)] = best < 0 ? residual : best;
    }
    return df;
}

void kor_solution_tables(KorFitContext* ctx) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    KorTableWriter* w = ctx->table_writer;
    if (!s || !st || !w || !w->manager || !ctx->print_solution) return;
    if (!s->fixed_solution || !s->xvx_inverse) return;
    KorLComb r;
    kor_init_lcomb(ctx, &r);
    const int32_t p = s->fixed_count;
    const int32_t nfix = st->fixed_effect_count;

    // Degrees of freedom of each fixed effect by the method in force.
    // The residual df N - rank(X) unless a method gives another; the
    // between-within split is not made yet and takes the residual df.
    const double residual_df = std::max(0, s->observation_count - s->x_rank);
    std::vector<double> effect_df(static_cast<size_t>(nfix), residual_df);
    if (ctx->ddfm == kDdfmContain) {
        std::vector<double> c = kor_containment_df(ctx);
        if (c.size() == size_t(nfix)) effect_df = c;
    }
    std::vector<double> dstore;
    std::vector<double*> dptrs;
    if (r.df_method != 0) {
        fixed_derivatives(s, dstore, dptrs);
        r.derivs = dptrs.data();
    }

    // Label widths: effect names and the CLASS level texts.
    const std::vector<fx::ModelVarEntry>& cv = st->model.class_vars;
    int32_t effect_width = 6;
    for (int32_t f = 0; f < nfix; ++f)
        effect_width = std::max<int32_t>(effect_width, int32_t(st->model.effects[size_t(f)].name.size()));
    std::vector<int32_t> widths(cv.size(), 1);
    for (size_t v = 0; v < cv.size(); ++v)
        for (const std::string& t : cv[v].level_texts)
            widths[v] = std::max<int32_t>(widths[v], int32_t(t.size()));
    std::vector<std::vector<char>> cells(cv.size());
    for (size_t v = 0; v < cv.size(); ++v) cells[v].assign(static_cast<size_t>(widths[v]) + 1, ' ');
    std::vector<char> effect(static_cast<size_t>(effect_width) + 1, ' ');

    double estimate = 0, se = 0, dfv = 0, t = 0, pt = 0, alpha = 0, lo = 0, hi = 0;
    KorTable* tb = kor_tbl_new_table(w, nullptr, kMsgSolutionFLabel, "SolutionF");
    kor_tbl_add_text_column(w, tb, effect_width, effect.data(), kMsgEffect, "Effect");
    // The CLASS variables that some fixed effect uses.
    std::vector<uint8_t> shown(cv.size(), 0);
    for (int32_t f = 0; f < nfix; ++f)
        for (int32_t v : st->model.effects[size_t(f)].class_vars)
            if (v >= 0 && size_t(v) < cv.size()) shown[size_t(v)] = 1;
    for (size_t v = 0; v < cv.size(); ++v)
        if (shown[v]) add_class_column(tb, widths[v], cells[v].data(), cv[v].name);
    kor_tbl_add_num_column(w, tb, &estimate, kMsgEstimate, "Estimate");
    kor_tbl_add_num_column(w, tb, &se, kMsgStdErr, "StdErr");
    kor_tbl_add_num_column(w, tb, &dfv, kMsgDf, "DF");
    kor_tbl_add_num_column(w, tb, &t, kMsgTValue, "tValue");
    kor_tbl_add_num_column(w, tb, &pt, kMsgProbt, "Probt");
    if (ctx->model_cl) {
        kor_tbl_add_num_column(w, tb, &alpha, kMsgAlpha, "Alpha");
        kor_tbl_add_num_column(w, tb, &lo, kMsgLower, "Lower");
        kor_tbl_add_num_column(w, tb, &hi, kMsgUpper, "Upper");
    }
    kor_tbl_end_columns(w, tb);
    kor_tbl_bind_template(w, tb, "Vell.Korvel.SolutionF");

    std::vector<double> unit(static_cast<size_t>(p), 0.0);
    double est_buf = 0, lcl_buf = 0;
    int32_t col = 0;
    for (int32_t f = 0; f < nfix && col < p; ++f) {
        const fx::EffectEntry& e = st->model.effects[size_t(f)];
        for (int32_t c = 0; c < e.combination_count && col < p; ++c, ++col) {
            std::fill(effect.begin(), effect.end(), ' ');
            std::memcpy(effect.data(), e.name.data(), std::min(e.name.size(), effect.size() - 1));
            for (auto& cell : cells) std::fill(cell.begin(), cell.end(), ' ');
            const int32_t nc = e.class_count();
            for (int32_t v = 0; v < nc; ++v) {
                const int32_t var = e.class_vars[size_t(v)];
                int32_t level = -1;
                if (!e.level_table.empty() && int64_t(c) * nc + v < int64_t(e.level_table.size()))
                    level = e.level_table[size_t(c) * nc + v];
                if (var < 0 || size_t(var) >= cv.size() || level < 0 ||
                    size_t(level) >= cv[size_t(var)].level_texts.size())
                    continue;
                const std::string& txt = cv[size_t(var)].level_texts[size_t(level)];
                std::memcpy(cells[size_t(var)].data(), txt.data(),
                            std::min(txt.size(), cells[size_t(var)].size() - 1));
            }
            // Statistics of the row: unit vector e_col for the df methods.
            r.rows = 1;
            r.single_row = 1;
            r.limits_wanted = ctx->model_cl;
            r.alpha = ctx->model_alpha > 0 ? ctx->model_alpha : 0.05;
            r.ddf = effect_df[size_t(f)];
            std::fill(unit.begin(), unit.end(), 0.0);
            unit[size_t(col)] = 1;
            r.l = unit.data();
            r.estimates = &est_buf;
            r.lcl = &lcl_buf;
            kor_lcomb_row_stats(&r, col);
            estimate = r.estimate;
            se = r.stderr_;
            dfv = r.ddf;
            t = r.t_or_f;
            pt = r.p_value;
            alpha = r.alpha;
            lo = r.lower;
            hi = r.upper;
            kor_tbl_emit_row(w, tb);
        }
    }
    kor_tbl_close_table(w, tb);
}

int32_t kor_solve_mmeq(KorFitContext* ctx) {
    kor_solution_tables(ctx);
    return 0;
}
