// The df of rows of linear combinations after a pseudo-likelihood fit with
// random effects (Satterthwaite-type and Kenward-Roger), the terms they are
// formed from, kept once per state of the fit, and the joint view of rows
// with a random part.

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {

// The subjects' terms and the Kenward-Roger terms every table of a group
// reads (each row's df, each test's scale, the adjusted covariance) are
// formed once per state of the fit: the key holds what they are formed from
// (the fit's records by address, the covariance parameters and their
// asymptotic covariance by value, the kept columns), and a different key
// forms them anew. Everything lives in the group's pool.
struct LcombTermsCache {
    struct Array {
        double* v = nullptr;
        int64_t n = 0;
    };
    struct Kr {
        int8_t state = 0;  // 0 not formed, 1 formed, -1 cannot be formed
        Array adjusted, derivs, phi;
        int32_t params = 0;
        double df_limit = 0;
    };
    Array key;
    int8_t pt_state = 0;
    int32_t p = 0, r = 0, subjects = 0;
    Array ga, d, a, b, g;
    Kr kr, general;
};

namespace {

std::vector<double> terms_key(const PelFitContext* ctx, const std::vector<int32_t>& kept) {
    std::vector<double> k;
    auto address = [&](const void* p) { k.push_back(std::bit_cast<double>(reinterpret_cast<uintptr_t>(p))); };
    const PelFitSummary* s = ctx->fit_summary;
    address(s);
    address(s != nullptr ? s->covb : nullptr);
    address(ctx->re_solution);
    address(ctx->covparms);
    address(ctx->covparm_asy_cov);
    k.push_back(double(ctx->ddfm));
    k.push_back(double(kept.size()));
    for (int32_t j : kept) k.push_back(double(j));
    k.push_back(double(ctx->covparm_count));
    if (ctx->covparms != nullptr) k.insert(k.end(), ctx->covparms, ctx->covparms + std::max(ctx->covparm_count, 0));
    const int64_t order = std::max(ctx->covparm_asy_order, 0);
    const int64_t w = order * (order + 1) / 2;  // packed
    k.push_back(double(w));
    if (ctx->covparm_asy_cov != nullptr) k.insert(k.end(), ctx->covparm_asy_cov, ctx->covparm_asy_cov + w);
    return k;
}

LcombTermsCache::Array keep_array(PelFitContext* ctx, const std::vector<double>& v) {
    LcombTermsCache::Array a;
    a.n = int64_t(v.size());
    a.v = group_new<double>(ctx, double(v.size()));
    std::copy(v.begin(), v.end(), a.v);
    return a;
}

std::vector<double> read_array(const LcombTermsCache::Array& a) { return {a.v, a.v + a.n}; }

// The group's cache for the fit's present state: emptied when the key
// differs from the one its terms were formed under.
LcombTermsCache* terms_cache(PelFitContext* ctx, const std::vector<int32_t>& kept) {
    const std::vector<double> key = terms_key(ctx, kept);
    LcombTermsCache* c = ctx->lcomb_terms_cache;
    if (c != nullptr && c->key.n == int64_t(key.size()) &&
        std::memcmp(c->key.v, key.data(), sizeof(double) * key.size()) == 0)
        return c;
    c = group_new<LcombTermsCache>(ctx);
    *c = LcombTermsCache{};
    c->key = keep_array(ctx, key);
    ctx->lcomb_terms_cache = c;
    return c;
}

// subject_prediction_terms through the cache.
bool cached_prediction_terms(PelFitContext* ctx, const std::vector<int32_t>& kept, SubjectPredictionTerms* pt) {
    LcombTermsCache* c = terms_cache(ctx, kept);
    if (c->pt_state == 0) {
        SubjectPredictionTerms t;
        c->pt_state = subject_prediction_terms(ctx, kept, &t) ? 1 : -1;
        if (c->pt_state > 0) {
            c->p = t.p, c->r = t.r, c->subjects = t.subjects;
            c->ga = keep_array(ctx, t.ga), c->d = keep_array(ctx, t.d), c->a = keep_array(ctx, t.a);
            c->b = keep_array(ctx, t.b), c->g = keep_array(ctx, t.g);
        }
    }
    if (c->pt_state < 0) return false;
    pt->p = c->p, pt->r = c->r, pt->subjects = c->subjects;
    pt->ga = read_array(c->ga), pt->d = read_array(c->d), pt->a = read_array(c->a);
    pt->b = read_array(c->b), pt->g = read_array(c->g);
    return true;
}

// Terms formed by `form` (true when they could be) through one of the
// cache's Kenward-Roger slots.
template <typename Form>
bool cached_kr(PelFitContext* ctx, LcombTermsCache::Kr* slot, PlKrTerms* kr, Form form) {
    if (slot->state == 0) {
        PlKrTerms t;
        slot->state = form(&t) ? 1 : -1;
        if (slot->state > 0) {
            slot->adjusted = keep_array(ctx, t.terms.adjusted);
            slot->derivs = keep_array(ctx, t.terms.derivs);
            slot->phi = keep_array(ctx, t.phi);
            slot->params = t.params;
            slot->df_limit = t.df_limit;
        }
    }
    *kr = PlKrTerms{};
    if (slot->state < 0) return false;
    kr->terms.adjusted = read_array(slot->adjusted);
    kr->terms.derivs = read_array(slot->derivs);
    kr->phi = read_array(slot->phi);
    kr->params = slot->params;
    kr->df_limit = slot->df_limit;
    return true;
}

// pl_kenward_roger_subject_terms through the cache.
bool cached_subject_kr_terms(PelFitContext* ctx, const std::vector<int32_t>& kept, PlKrTerms* kr) {
    LcombTermsCache* c = terms_cache(ctx, kept);
    return cached_kr(ctx, &c->general, kr,
                     [&](PlKrTerms* t) { return pl_kenward_roger_subject_terms(ctx, kept, t); });
}

}  // namespace

namespace lcomb {

// Whether the Kenward-Roger adjustment serves the fit: a pseudo-likelihood
// fit with covariance parameters under DDFM=KENWARDROGER, without EMPIRICAL.
bool kenward_roger_applies(const PelFitContext* ctx) {
    return ctx->ddfm >= kDdfmKenwardRoger && ctx->method_code == 1 && ctx->random_count > 0 &&
           ctx->covparm_count > 0 && !ctx->empirical_covariance;
}

}  // namespace lcomb

namespace {

// The Kenward-Roger terms of the fit over the kept columns: through the
// subjects' terms of G when every structure is G-side and linear in its
// parameters with R = phi R_0, else subject by subject from V and its first
// and second derivatives.
bool kenward_roger_terms(PelFitContext* ctx, const std::vector<int32_t>& kept, PlKrTerms* kr) {
    LcombTermsCache* c = terms_cache(ctx, kept);
    return cached_kr(ctx, &c->kr, kr, [&](PlKrTerms* out) {
        const int32_t kp = int32_t(kept.size());
        const size_t cells = size_t(kp) * size_t(kp + 1) / 2;
        SubjectPredictionTerms pt;
        if (ctx->re_count > 0 && ctx->re_solution != nullptr && cached_prediction_terms(ctx, kept, &pt) &&
            pt.r == ctx->re_count && pt.p == kp && pl_kenward_roger_terms(ctx, subjects_fit(pt, kept), out) &&
            out->phi.size() == cells && out->terms.adjusted.size() == cells)
            return true;
        *out = PlKrTerms{};
        return cached_subject_kr_terms(ctx, kept, out) && out->phi.size() == cells &&
               out->terms.adjusted.size() == cells;
    });
}

// The Satterthwaite-type df of k rows (l over the fixed-effects columns, lr
// over the random-effects solution) from the subjects' terms of the fit.
bool rows_satterthwaite(PelFitContext* ctx, const SubjectPredictionTerms& pt, const std::vector<int32_t>& kept,
                        const double* l, const double* lr, int32_t k, RandomRowsDf* out) {
    RandomRowsFit f = subjects_fit(pt, kept);
    f.k = k;
    f.l = l;
    f.lr = lr;
    return pl_rows_satterthwaite(ctx, f, out);
}

}  // namespace

namespace lcomb {

// The Satterthwaite-type df of k rows over every fixed-effects column from
// the derivatives of the model-based covariance of the estimates, formed
// subject by subject from V of the final linear mixed model and its
// derivatives: any covariance structure, R-side parameters included. False
// when the fit does not serve them.
bool general_rows_satterthwaite(PelFitContext* ctx, const double* l, int32_t k, KrRowsDf* out) {
    const PelFitSummary* s = ctx->fit_summary;
    const int32_t p = ctx->fixed_column_count;
    if (s == nullptr || k <= 0 || p <= 0 || ctx->method_code != 1 || ctx->random_count <= 0 ||
        ctx->covparm_count <= 0)
        return false;
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < p; ++j)
        if (s->pivots == nullptr || s->pivots[j] == '1') kept.push_back(j);
    const int32_t kp = int32_t(kept.size());
    PlKrTerms kr;
    if (!cached_subject_kr_terms(ctx, kept, &kr) || kr.phi.size() != size_t(kp) * size_t(kp + 1) / 2)
        return false;
    std::vector<double> lk(size_t(k) * size_t(kp));
    for (int32_t r = 0; r < k; ++r)
        for (int32_t a = 0; a < kp; ++a)
            lk[size_t(r) * size_t(kp) + size_t(a)] = l[size_t(r) * size_t(p) + size_t(kept[size_t(a)])];
    *out = satterthwaite_rows_df(kr.terms, kr.phi.data(), kp, kr.params, ctx->covparm_asy_cov, lk.data(), k,
                                 kr.df_limit);
    return true;
}

}  // namespace lcomb

namespace {

// The statement's own view (its k estimates and their covariance, already
// in st->joint) takes the fit's df settings, and the rows read it through
// identity rows.
void read_through_identity(const FitView& v, LCombStatement* st) {
    FitView& j = st->joint;
    const int32_t k = j.p;
    j.h.assign(size_t(k) * size_t(k), 0.0);
    for (int32_t r = 0; r < k; ++r) j.h[size_t(r) * size_t(k) + size_t(r)] = 1.0;
    j.effect_df = v.effect_df;
    j.residual_df = v.residual_df;
    j.t_reference = v.t_reference;
    st->l = j.h;
}

}  // namespace

namespace lcomb {

// Under DDFM=KENWARDROGER after a pseudo-likelihood fit with G-side
// random effects, rows over the fixed effects read the adjusted covariance
// Phi_A and take their own Kenward-Roger df; their F test its scale. The
// terms are formed once per group (`kr` empty until then). False (the
// statement keeps the fit's view and df) when the fit does not serve them.
bool kenward_roger_view(PelFitContext* ctx, const FitView& v, LCombStatement* st, std::vector<double>* kr_phi,
                        PlKrTerms* kr) {
    const PelFitSummary* s = ctx->fit_summary;
    const int32_t p = v.p, k = st->rows;
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < p; ++j)
        if (s->pivots == nullptr || s->pivots[j] == '1') kept.push_back(j);
    const int32_t kp = int32_t(kept.size());
    if (kr->terms.adjusted.empty()) {
        if (ctx->fixed_count != p || !kenward_roger_terms(ctx, kept, kr)) return false;
        // Phi_A over every design column (0 for singular ones).
        kr_phi->assign(size_t(p) * size_t(p + 1) / 2, 0.0);
        for (int32_t a = 0; a < kp; ++a)
            for (int32_t b = 0; b <= a; ++b)
                (*kr_phi)[size_t(packed_index(kept[size_t(a)], kept[size_t(b)]))] =
                    kr->terms.adjusted[size_t(packed_index(a, b))];
    }
    std::vector<double> lk(size_t(k) * size_t(kp));
    for (int32_t r = 0; r < k; ++r)
        for (int32_t a = 0; a < kp; ++a)
            lk[size_t(r) * size_t(kp) + size_t(a)] = st->l[size_t(r) * size_t(p) + size_t(kept[size_t(a)])];
    const KrRowsDf df =
        kr_rows_df(kr->terms, kr->phi.data(), kp, kr->params, ctx->covparm_asy_cov, lk.data(), k, kr->df_limit);
    st->row_df = df.row_df;
    st->joint_df = df.joint_df;
    st->f_scale = df.f_scale;
    st->fixed_flags = estimability(v, st->l, k, st->singular);
    FitView& j = st->joint;
    j.p = k;
    j.b.assign(size_t(k), 0.0);
    for (int32_t r = 0; r < k; ++r)
        for (int32_t c = 0; c < p; ++c) j.b[size_t(r)] += st->l[size_t(r) * size_t(p) + size_t(c)] * v.b[size_t(c)];
    j.cov.assign(size_t(k) * size_t(k + 1) / 2, 0.0);
    std::vector<double> work(static_cast<size_t>(p));
    numeric::packed_quad_forms(kr_phi->data(), p, st->l.data(), k, j.cov.data(), work.data(), 0);
    read_through_identity(v, st);
    return true;
}

// The estimates L[b; u] of rows with a random part and their joint
// prediction-error covariance from the final linearised model; the rows'
// own view replaces the fit's for the tables. Under DDFM=SATTERTHWAITE the
// rows also get their own df. False after a message (none when `quiet`).
bool joint_view(PelFitContext* ctx, const FitView& v, LCombStatement* st, bool quiet) {
    const PelFitSummary* s = ctx->fit_summary;
    const int32_t p = v.p, k = st->rows, q = ctx->re_count;
    // The Laplace approximation and quadrature: at the subjects' modes.
    if (ctx->method == kMethodLaplace || ctx->method == kMethodQuad) {
        std::vector<double> est, cov;
        if (!integral_rows_joint(ctx, v.b.data(), p, st->l.data(), st->lr.data(), k, &est, &cov)) {
            if (!quiet) hostIssueMessage(kCataloguePeltrax, kMsgRandomPart, st->contrast ? "CONTRAST" : "ESTIMATE");
            return false;
        }
        st->fixed_flags = estimability(v, st->l, k, st->singular);
        st->joint.p = k;
        st->joint.b = std::move(est);
        st->joint.cov = std::move(cov);
        read_through_identity(v, st);
        return true;
    }
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < p; ++j)
        if (s->pivots == nullptr || s->pivots[j] == '1') kept.push_back(j);
    SubjectPredictionTerms pt;
    const int32_t subjects = int32_t(ctx->re_solution_length / q);
    if (!cached_prediction_terms(ctx, kept, &pt) || pt.r != q || pt.subjects != subjects ||
        pt.p != int32_t(kept.size())) {
        if (!quiet) hostIssueMessage(kCataloguePeltrax, kMsgRandomPart, st->contrast ? "CONTRAST" : "ESTIMATE");
        return false;
    }
    // The random-effects solution at the final fixed effects of the final
    // linearised model.
    std::vector<double> b_full(v.b);
    if (ctx->fixed_count != p || predict_re_solutions(ctx, b_full.data(), 0) != 0) {
        if (!quiet) hostIssueMessage(kCataloguePeltrax, kMsgRandomPart, st->contrast ? "CONTRAST" : "ESTIMATE");
        return false;
    }
    if (ctx->ddfm == kDdfmSatterthwaite && !st->df_given) {
        RandomRowsDf df;
        if (rows_satterthwaite(ctx, pt, kept, st->l.data(), st->lr.data(), k, &df)) {
            st->row_df = std::move(df.row_df);
            st->joint_df = df.joint_df;
        }
    }
    const double scale = ctx->scale_handling == 2 && ctx->profiled_scale > 0 ? ctx->profiled_scale : 1.0;
    const int32_t kp = pt.p;
    std::vector<double> m(st->l), est(size_t(k), 0.0);
    for (int32_t r = 0; r < k; ++r) {
        double* mr = m.data() + size_t(r) * size_t(p);
        for (int32_t j = 0; j < p; ++j) est[size_t(r)] += mr[j] * v.b[size_t(j)];
        for (int32_t i = 0; i < subjects; ++i) {
            const double* li = st->lr.data() + (size_t(r) * size_t(subjects) + size_t(i)) * size_t(q);
            const double* ga = pt.ga.data() + size_t(i) * size_t(q) * size_t(kp);
            const double* u = ctx->re_solution + int64_t(i) * q;
            for (int32_t a = 0; a < q; ++a) {
                if (li[a] == 0) continue;
                est[size_t(r)] += li[a] * u[a];
                for (int32_t j = 0; j < kp; ++j) mr[kept[size_t(j)]] -= li[a] * ga[size_t(a) * size_t(kp) + size_t(j)];
            }
        }
    }
    std::vector<double> cov(size_t(k) * size_t(k + 1) / 2, 0.0), work(static_cast<size_t>(p));
    numeric::packed_quad_forms(v.cov.data(), p, m.data(), k, cov.data(), work.data(), 0);
    for (int32_t r1 = 0; r1 < k; ++r1)
        for (int32_t r2 = 0; r2 <= r1; ++r2) {
            double add = 0;
            for (int32_t i = 0; i < subjects; ++i) {
                const double* l1 = st->lr.data() + (size_t(r1) * size_t(subjects) + size_t(i)) * size_t(q);
                const double* l2 = st->lr.data() + (size_t(r2) * size_t(subjects) + size_t(i)) * size_t(q);
                const double* di = pt.d.data() + size_t(i) * size_t(q) * size_t(q);
                for (int32_t a = 0; a < q; ++a) {
                    if (l1[a] == 0) continue;
                    for (int32_t b = 0; b < q; ++b) add += l1[a] * di[size_t(a) * size_t(q) + size_t(b)] * l2[b];
                }
            }
            cov[size_t(packed_index(r1, r2))] += scale * add;
        }
    st->fixed_flags = estimability(v, st->l, k, st->singular);
    FitView& j = st->joint;
    j.p = k;
    j.b = std::move(est);
    j.cov = std::move(cov);
    read_through_identity(v, st);
    return true;
}

}  // namespace lcomb

namespace {

// The Satterthwaite-type df of the F test of k rows over the fixed effects
// of a pseudo-likelihood fit with random effects, whatever the df method.
bool fixed_rows_own_df(PelFitContext* ctx, const double* l, int32_t k, double* df) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || k <= 0 || ctx->method_code != 1 || ctx->re_count <= 0 || ctx->re_solution == nullptr)
        return false;
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < ctx->fixed_column_count; ++j)
        if (s->pivots == nullptr || s->pivots[j] == '1') kept.push_back(j);
    SubjectPredictionTerms pt;
    if (!cached_prediction_terms(ctx, kept, &pt) || pt.p != int32_t(kept.size()) || pt.r != ctx->re_count)
        return false;
    const std::vector<double> lr(size_t(k) * size_t(pt.subjects) * size_t(pt.r), 0.0);
    RandomRowsDf out;
    if (!rows_satterthwaite(ctx, pt, kept, l, lr.data(), k, &out)) return false;
    *df = out.joint_df;
    return true;
}

}  // namespace

bool pl_fixed_rows_satterthwaite(PelFitContext* ctx, const double* l, int32_t k, double* df) {
    if (ctx->ddfm != kDdfmSatterthwaite) return false;
    if (fixed_rows_own_df(ctx, l, k, df)) return true;
    KrRowsDf own;
    if (!general_rows_satterthwaite(ctx, l, k, &own)) return false;
    *df = own.joint_df;
    return true;
}

bool pl_fixed_rows_kenward_roger(PelFitContext* ctx, const double* l, int32_t k, double* df, double* f_scale,
                                 std::vector<double>* phi_a) {
    if (k <= 0 || !kenward_roger_applies(ctx)) return false;
    FitView v;
    if (!make_fit_view(ctx, &v)) return false;
    LCombStatement st;
    st.rows = k;
    st.l.assign(l, l + size_t(k) * size_t(v.p));
    PlKrTerms kr;
    if (!kenward_roger_view(ctx, v, &st, phi_a, &kr)) return false;
    *df = st.joint_df;
    *f_scale = st.f_scale;
    return true;
}

bool pl_kenward_roger_solution(PelFitContext* ctx) {
    PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->covb == nullptr || s->covb_model != nullptr || !s->compressed ||
        !kenward_roger_applies(ctx) || ctx->model == nullptr || ctx->fixed_count != ctx->model->column_count)
        return false;
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < ctx->fixed_count; ++j)
        if (s->pivots == nullptr || s->pivots[j] == '1') kept.push_back(j);
    const int32_t kp = int32_t(kept.size());
    const int64_t cells = int64_t(kp) * (kp + 1) / 2;
    PlKrTerms kr;
    if (kp != s->rank || !kenward_roger_terms(ctx, kept, &kr)) return false;
    double* adjusted = group_new<double>(ctx, double(std::max<int64_t>(cells, 1)));
    std::copy(kr.terms.adjusted.begin(), kr.terms.adjusted.end(), adjusted);
    s->covb_model = s->covb;
    s->covb = adjusted;
    s->adjusted = 1;
    return true;
}

bool pl_fixed_row_df(PelFitContext* ctx, const double* l, double* df) {
    // One row: the Kenward-Roger df of a single row is its Satterthwaite-type
    // df from the unadjusted covariance.
    if ((ctx->ddfm == kDdfmSatterthwaite || ctx->ddfm >= kDdfmKenwardRoger) && fixed_rows_own_df(ctx, l, 1, df))
        return true;
    if (ctx->ddfm == kDdfmSatterthwaite) return pl_fixed_rows_satterthwaite(ctx, l, 1, df);
    // Structures the subjects' terms of G do not serve (R-side parameters,
    // G not linear in its parameters): the derivatives of Phi from V.
    double f_scale = 0;
    std::vector<double> phi_a;
    return kenward_roger_applies(ctx) && pl_fixed_rows_kenward_roger(ctx, l, 1, df, &f_scale, &phi_a);
}

}  // namespace ovr::peltrax
