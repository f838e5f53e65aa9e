// The Kenward-Roger adjusted covariance of the fixed effects; see
// kor_kenward_roger.h.
#include "korvel/estimation/kor_kenward_roger.h"

#include <algorithm>

#include "common/numeric/packed_kernels.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_sparse_route.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_memory.h"
#include "korvel/records/kor_neighbour_records.h"

namespace nm = ovr::numeric;

namespace {

inline int64_t packed(int64_t n) { return n * (n + 1) / 2; }
inline int64_t pk(int64_t i, int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

// out (packed) += c (P_i Phi P_j + P_j Phi P_i), with a_i = Phi P_i and
// a_j = Phi P_j dense e x e (so P_i Phi = a_i') and P_i, P_j packed.
void add_sym_cross(const double* a_i, const double* p_i, const double* a_j, const double* p_j,
                   int32_t e, double c, double* out) {
    for (int32_t r = 0; r < e; ++r)
        for (int32_t s = 0; s <= r; ++s) {
            double v = 0;
            for (int32_t m = 0; m < e; ++m)
                v += a_i[int64_t(m) * e + r] * p_j[pk(m, s)] +
                     a_j[int64_t(m) * e + r] * p_i[pk(m, s)];
            out[pk(r, s)] += c * v;
        }
}

}  // namespace

int32_t kor_kenward_roger_adjust(KorKenwardRogerInput* in) {
    const int32_t e = in->order, k = in->parm_count;
    if (e <= 0 || k <= 0) return 0;
    const int64_t pe = packed(e), ee = int64_t(e) * e;
    double* phi = in->phi;
    double* dense = in->work;            // e x e: products of the sandwich
    double* lambda = in->work + ee;      // packed e
    double* m_all = in->work + ee + pe;  // k dense e x e: Phi P_i
    if (in->combined) {
        for (int32_t i = 0; i < k; ++i) nm::packed_product_dense(phi, in->p[i], m_all + i * ee, e);
        std::fill(lambda, lambda + pe, 0.0);
        for (int32_t i = 0; i < k; ++i) {
            const double* mi = m_all + i * ee;
            for (int32_t j = 0; j <= i; ++j) {
                const double wij = in->w[pk(i, j)];
                if (wij == 0) continue;
                const double* comb = in->combined[pk(i, j)];
                for (int64_t x = 0; x < pe; ++x) lambda[x] += wij * comb[x];
                // P_i Phi P_j + P_j Phi P_i (once for i = j).
                add_sym_cross(mi, in->p[i], m_all + j * ee, in->p[j], e, i == j ? -0.5 * wij : -wij,
                              lambda);
            }
        }
        nm::packed_sandwich_inplace(phi, lambda, e, dense);
        if (in->unadjusted) std::copy(phi, phi + pe, in->unadjusted);
    }
    // Derivatives of Phi (the unadjusted one).
    for (int32_t i = 0; i < k; ++i) nm::packed_sandwich_inplace(phi, in->p[i], e, dense);
    if (in->combined)
        for (int64_t x = 0; x < pe; ++x) phi[x] += 2 * lambda[x];
    return 0;
}

int32_t kor_kenward_roger_covb(KorFitContext* ctx) {
    KorEstimationState* s = ctx->estimation;
    KorDdfmTerms* t = ctx->ddfm_terms;
    if (!s || !t || !s->fit_done || !s->xvx_inverse || !s->fixed_a || !s->asymptotic_cov) return 0;
    const bool kr = ctx->ddfm == kDdfmKenwardRoger || ctx->ddfm == kDdfmKenwardRoger2;
    // The ANOVA-type tests take their denominator df from the same
    // derivative matrices, whatever the df method of the other tests.
    if (!kr && ctx->ddfm != kDdfmSatterthwaite && !ctx->anovaf) return 0;
    const int32_t e = s->fixed_count, k = s->cov_parm_count;
    if (e <= 0 || k <= 0) return 0;
    const int64_t pe = packed(e), pkk = packed(k);
    // The sparse road has no derivative pass over the subjects: its terms
    // come from the factor of the equations at the estimates.
    if (s->sparse_route != nullptr && kor_sparse_fixed_derivatives(s, s->fixed_a) != 0) return 0;
    HostPool* pool = ctx->group_memory_pool;
    t->order = e;
    t->packed_size = int32_t(pe);
    t->matrix_count = k;
    t->p_matrices = static_cast<double**>(kor_alloc(pool, k, sizeof(double*)));
    double* p_store = static_cast<double*>(kor_alloc(pool, double(k) * double(pe), sizeof(double)));
    for (int32_t i = 0; i < k; ++i) {
        t->p_matrices[i] = p_store + i * pe;
        std::copy(s->fixed_a + i * pe, s->fixed_a + (i + 1) * pe, t->p_matrices[i]);
    }
    t->square_work = static_cast<double*>(kor_alloc(pool, double(e) * e, sizeof(double)));
    KorKenwardRogerInput in;
    in.order = e;
    in.parm_count = k;
    in.w = s->asymptotic_cov;
    in.phi = s->xvx_inverse;
    in.p = t->p_matrices;
    in.work = static_cast<double*>(
        kor_alloc(pool, double(k + 1) * double(e) * e + double(pe), sizeof(double)));
    if (kr) {
        // Combined matrices: the estimation keeps the symmetrised
        // (Q_ij + Q_ji) / 2 and R_ij; FIRSTORDER leaves R out.
        t->q_matrices = static_cast<double**>(kor_alloc(pool, double(pkk), sizeof(double*)));
        double* q_store =
            static_cast<double*>(kor_alloc(pool, double(pkk) * double(pe), sizeof(double)));
        const double r_weight = t->first_order ? 0.0 : 1.0;
        for (int32_t i = 0; i < k; ++i)
            for (int32_t j = 0; j <= i; ++j) {
                const int64_t ij = pk(i, j);
                double* q = q_store + ij * pe;
                const double* qs = s->fixed_ab + ij * pe;
                const double* r2 = s->fixed_second + ij * pe;
                const double cq = i == j ? 1.0 : 2.0, cr = (i == j ? -0.25 : -0.5) * r_weight;
                for (int64_t x = 0; x < pe; ++x) q[x] = cq * qs[x] + cr * r2[x];
                t->q_matrices[ij] = q;
            }
        t->term_work = static_cast<double*>(kor_alloc(pool, double(pe), sizeof(double)));
        in.combined = t->q_matrices;
        in.unadjusted = t->term_work;
    }
    // KR2: the traces of its further term, at the unadjusted Phi.
    double* traces = nullptr;
    if (ctx->ddfm == kDdfmKenwardRoger2) {
        traces = static_cast<double*>(kor_alloc(pool, k, sizeof(double)));
        if (kor_kr2_traces(s, s->xvx_inverse, traces) != 0) traces = nullptr;
    }
    kor_kenward_roger_adjust(&in);
    if (traces != nullptr) kor_kr2_add_term(k, e, in.w, traces, in.p, in.phi);
    return 0;
}

void kor_kr2_add_term(int32_t k, int32_t e, const double* w, const double* t,
                      const double* const* dphi, double* phi) {
    const int64_t pe = packed(e);
    for (int32_t j = 0; j < k; ++j) {
        double c = 0.0;
        for (int32_t m = 0; m < k; ++m) c += 0.25 * t[m] * w[pk(j, m)];
        if (c == 0.0) continue;
        for (int64_t x = 0; x < pe; ++x) phi[x] += c * dphi[j][x];
    }
}
