// The OUTPUT pass; see output_statistics.h. With the scale s, the variance
// function V(mu), the slope d = |dmu/deta| and z'Gz of the observation's
// subject, the variance terms are V0 = sV/d^2 (conditional, linear scale),
// V3 = sV (conditional, data scale), V1 = V0 + s z'Gz (marginal, linear
// scale) and V2 = V1 for the identity link (marginal, data scale; V3 without
// random effects). Conditional prediction variances come from the mixed
// model equations of the final linearised model, subject by subject:
//   C21 = -G Z'V^-1X Cb,  C22 = G - G Z'V^-1Z G + G Z'V^-1X Cb X'V^-1Z G,
//   p_c = x'Cb x + 2 z'C21 x + z'C22 z.

#include "peltrax/results/output_internal.h"

namespace ovr::peltrax {

void row_statistics(const RowTerms& t, double* slots) {
    for (int32_t k = 0; k < kOutputStatSlots; ++k) slots[k] = missing();
    if (!present(t.eta)) return;
    const double T1 = t.singular, T2 = t.small;
    // The quantile of the limits: normal for infinite df, else t.
    double quantile = missing();
    if (t.alpha > 0 && t.alpha < 1) {
        if (std::isinf(t.df) && t.df > 0) quantile = numeric::normal_quantile(1 - t.alpha / 2);
        else if (t.df > 0 && numeric::t_quantile(1 - t.alpha / 2, t.df, &quantile) != 0) quantile = missing();
    }
    auto mean = [&](double eta, double* mu, double* d, double* v) {
        *mu = *d = *v = missing();
        if (!present(eta)) return;
        double a = 0, b = 0, c = 0;
        if (t.mean_at != nullptr && t.mean_at(t.state, eta, &a, &b, &c)) *mu = a, *d = b, *v = c;
    };
    // Limits of a linear predictor with variance `var`, on both scales.
    auto limits = [&](double eta, double var, double* lo, double* hi, double* mlo, double* mhi) {
        *lo = *hi = *mlo = *mhi = missing();
        if (!present(var) || var < 0 || !present(quantile)) return;
        const double h = quantile * std::sqrt(var);
        *lo = eta - h;
        *hi = eta + h;
        double d, v;
        mean(*lo, mlo, &d, &v);
        mean(*hi, mhi, &d, &v);
    };

    // Marginal statistics.
    double mu, d, v;
    mean(t.eta, &mu, &d, &v);
    const double a = present(v) && v > 0 && present(d) && d > T1 ? v / (d * d) : missing();
    const double rs = t.residual_scale;
    const double V1 = t.marginal_variance ? t.scale * (rs * a + t.z_g_z) : missing();
    const double V2 = !t.marginal_variance ? missing()
                      : t.identity_link   ? V1
                      : t.z_g_z == 0      ? t.scale * rs * v
                                          : missing();
    slots[output_slot(kStatPred, 0)] = t.eta;
    slots[output_slot(kStatPred, 2)] = mu;
    slots[output_slot(kStatVariance, 0)] = V1;
    slots[output_slot(kStatVariance, 2)] = V2;
    if (present(t.q)) {
        if (t.q > T1) slots[output_slot(kStatStdErr, 0)] = std::sqrt(t.q);
        if (present(d) && !(t.q < T1)) slots[output_slot(kStatStdErr, 2)] = std::sqrt(t.q) * d;
    }
    double limit_mean = mu;
    // The pseudo-response of the linearisation at eta, and the response.
    slots[output_slot(kStatPseudo, 2)] = t.y;
    if (present(t.y) && present(mu) && present(d) && d > T1)
        slots[output_slot(kStatPseudo, 0)] = (t.y - mu) / d + t.eta - t.offset;
    if (present(t.y)) {
        const double r = t.y - mu;
        slots[output_slot(kStatResid, 2)] = r;
        if (present(r) && present(V2) && V2 > T2) slots[output_slot(kStatPearson, 2)] = r / std::sqrt(V2);
        if (t.cpseudo && present(r) && present(d)) {
            // The conditional fit's pseudo-response less the marginal linear
            // predictor, scaled by the marginal variance at the conditional mean.
            double mu_c, d_c, v_c;
            mean(t.eta + t.zeta, &mu_c, &d_c, &v_c);
            // The limits below are put in order around this mean.
            limit_mean = mu_c;
            if (present(mu_c) && present(d_c) && d_c > T1) {
                const double e = (t.y - mu_c) / d_c + t.zeta;
                const double a_c = present(v_c) && v_c > 0 ? v_c / (d_c * d_c) : missing();
                const double W1 = t.marginal_variance ? t.scale * (rs * a_c + t.z_g_z) : missing();
                slots[output_slot(kStatResid, 0)] = e;
                if (present(W1) && W1 > T2) slots[output_slot(kStatPearson, 0)] = e / std::sqrt(W1);
                if (present(W1) && present(t.q) && !(d < T1) && W1 - t.q > T2)
                    slots[output_slot(kStatStudent, 0)] = slots[output_slot(kStatStudent, 2)] =
                        e / std::sqrt(W1 - t.q);
            }
        } else if (present(r) && present(d) && d > T1) {
            slots[output_slot(kStatResid, 0)] = r / d;
            if (present(V1) && V1 > T2) slots[output_slot(kStatPearson, 0)] = r / d / std::sqrt(V1);
            if (present(V1) && present(t.q) && V1 - t.q > T2) {
                const double s = r / d / std::sqrt(V1 - t.q);
                slots[output_slot(kStatStudent, 0)] = slots[output_slot(kStatStudent, 2)] = s;
            }
        }
    }
    {
        double lo, hi, mlo, mhi;
        limits(t.eta, t.q, &lo, &hi, &mlo, &mhi);
        if (mean_limits_reversed(mlo, mhi, limit_mean)) std::swap(mlo, mhi);
        slots[output_slot(kStatLcl, 0)] = lo;
        slots[output_slot(kStatUcl, 0)] = hi;
        slots[output_slot(kStatLcl, 2)] = mlo;
        slots[output_slot(kStatUcl, 2)] = mhi;
    }

    // Conditional statistics: the marginal twins when they are not made apart.
    if (!t.conditional) {
        for (int32_t k = 0; k < kOutputStatSlots; k += 2) slots[k + 1] = slots[k];
        return;
    }
    if (!present(t.zeta)) return;
    const double eta_c = t.eta + t.zeta;
    double mu_c, d_c, v_c;
    mean(eta_c, &mu_c, &d_c, &v_c);
    const double V3 = present(v_c) ? t.scale * rs * v_c : missing();
    const double V0 =
        present(v_c) && v_c > 0 && present(d_c) && d_c > T1 ? t.scale * rs * v_c / (d_c * d_c) : missing();
    slots[output_slot(kStatPred, 1)] = eta_c;
    slots[output_slot(kStatPred, 3)] = mu_c;
    slots[output_slot(kStatPseudo, 3)] = t.y;
    if (present(t.y) && present(mu_c) && present(d_c) && d_c > T1)
        slots[output_slot(kStatPseudo, 1)] = (t.y - mu_c) / d_c + eta_c - t.offset;
    slots[output_slot(kStatVariance, 1)] = V0;
    slots[output_slot(kStatVariance, 3)] = V3;
    if (present(t.p_c)) {
        if (t.p_c > T1) slots[output_slot(kStatStdErr, 1)] = std::sqrt(t.p_c);
        if (present(d_c) && !(t.p_c < T1)) slots[output_slot(kStatStdErr, 3)] = std::sqrt(t.p_c) * d_c;
    }
    if (present(t.y)) {
        const double r = t.y - mu_c;
        slots[output_slot(kStatResid, 3)] = r;
        if (present(r) && present(V3) && V3 > T2) slots[output_slot(kStatPearson, 3)] = r / std::sqrt(V3);
        if (present(r) && present(d_c) && d_c > T1) {
            slots[output_slot(kStatResid, 1)] = r / d_c;
            if (present(V0) && V0 > T2) slots[output_slot(kStatPearson, 1)] = r / d_c / std::sqrt(V0);
            if (present(V0) && present(t.p_c) && V0 - t.p_c > T2) {
                const double s = r / d_c / std::sqrt(V0 - t.p_c);
                slots[output_slot(kStatStudent, 1)] = slots[output_slot(kStatStudent, 3)] = s;
            }
        }
    }
    double lo, hi, mlo, mhi;
    limits(eta_c, t.p_c, &lo, &hi, &mlo, &mhi);
    slots[output_slot(kStatLcl, 1)] = lo;
    slots[output_slot(kStatUcl, 1)] = hi;
    slots[output_slot(kStatLcl, 3)] = mlo;
    slots[output_slot(kStatUcl, 3)] = mhi;
}

bool mean_limits_reversed(double lower, double upper, double mean) {
    const bool lo = present(lower), hi = present(upper), m = present(mean);
    if (lo && hi && lower > upper) return true;
    if (lo && !hi && m && lower > mean) return true;
    if (!lo && hi && m && mean > upper) return true;
    // An open upper end (.I) found in the lower place, or an open lower
    // end (.M) in the upper place.
    return numeric::missing_value_kind(lower) == 'I' || numeric::missing_value_kind(upper) == 'M';
}

int32_t write_output_statistics(PelFitContext* ctx, int32_t group_status) {
    if (ctx == nullptr) return 0;
    const bool statement = ctx->counts != nullptr && ctx->counts->output != 0 && ctx->counts->output_node != nullptr;
    settle_residual_requests(ctx);
    const GraphicsRequests& g = graphics_requests();
    const bool plots = g.graphics_on && !residual_plot_slots(g).empty();
    PlotDataRequest& pd = plot_data_request();
    pd.record_count = 0;
    pd.slots = plots ? residual_plot_slots(g) : std::vector<int32_t>{};
    pd.class_count = plots && ctx->model != nullptr ? int32_t(ctx->model->class_vars.size()) : 0;
    pd.computed_count = plots ? int32_t(g.computed_ids.size()) : 0;
    if (!statement && !plots) return 0;
    OutputSpec& s = spec_for(ctx);
    if (statement && s.out == nullptr && !g.graphics_on) {
        hostIssueMessage(kCataloguePeltrax, kMsgNothingToWrite);
        return 1;
    }
    if (statement && s.out != nullptr && !s.defined && define_variables(ctx, s) != 0) return 2;
    const bool rows = statement && s.record != nullptr;
    const bool records = plots && group_status == 0;
    if (!rows && !records) return 0;
    if (group_status == 10 && s.nomiss) return 0;

    GroupData* d = ctx->data;
    double* row = s.row;
    row[kOutputStatSlots] = 1.0;
    auto write_row = [&]() { return rows ? hostOutRecordRelease(s.record, 0, nullptr) : 0; };
    GroupObservation obs;

    // A group without a fit: its rows with every statistic missing.
    const PelFitSummary* fs = ctx->fit_summary;
    if (group_status != 0 || d == nullptr || d->obs_status == nullptr || fs == nullptr || fs->solution == nullptr ||
        fs->covb == nullptr) {
        if (!rows) return 0;
        for (int32_t k = 0; k < kOutputStatSlots; ++k) row[k] = missing();
        copy_program_values(s, false);
        // A skipped group's statements still run for each observation, so
        // that their variables show what they compute from its values; the
        // procedure's own inputs to them are missing.
        const bool run = group_status == 10 && !s.program.empty() && ctx->program != nullptr;
        if (run) clear_program_state(ctx, s);
        // A skipped group's rows have no category: _LEVEL_ blank (or
        // missing), never the last one an earlier group wrote. A
        // multinomial response whose fit failed keeps its category rows
        // (with OBSCAT the answered category's only).
        put_level(s, nullptr, -1);
        const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
        const effects::ModelVarEntry* response = response_levels(ctx);
        const bool categories = group_status != 10 && ctx->dist == kDistMultinomial && mt != nullptr &&
                                response != nullptr && d != nullptr && d->obs_status != nullptr;
        const int32_t per = categories ? (mt->cumulative ? mt->category_count - 1 : mt->category_count) : 1;
        GroupObservations uses(ctx, categories && s.obscat);
        if (!uses.rewind()) return 2;
        while (uses.next(&obs)) {
            if (s.nomiss && !obs.used) continue;
            if (run) {
                if (!ctx->levels_need_program) run_program_for_obs(ctx);
                copy_program_values(s, true);
            }
            if (!categories) {
                if (write_row() != 0) return 2;
                continue;
            }
            const int32_t observed = s.obscat ? observed_category(ctx, obs, uses.record()) : -1;
            for (int32_t j = 0; j < per; ++j) {
                if (s.obscat && j != observed) continue;
                if (!s.obscat) put_level(s, response, j);
                if (write_row() != 0) return 2;
            }
        }
        return uses.failed() ? 2 : 0;
    }

    // The kept columns carry the estimates and their covariance.
    const int32_t width = d->q;
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < width; ++j)
        if (fs->pivots == nullptr || fs->pivots[j] == '1') kept.push_back(j);
    const int32_t p = int32_t(kept.size());
    // A multinomial response's estimates have a layout of their own.
    const bool multinomial = ctx->dist == kDistMultinomial;
    if (!multinomial && p != fs->rank && fs->compressed) return 2;
    const bool random = ctx->method_code != kMethodNone && d->random != nullptr && ctx->re_count > 0 &&
                        ctx->re_solution != nullptr;
    // Scales among the covariance parameters: random effects, or R-side
    // structures alone, whose R is relative to a profiled scale.
    const bool random_scales = ctx->method_code != kMethodNone && d->random != nullptr;
    double scale = 1.0;
    if (random_scales) scale = ctx->scale_handling == 2 && ctx->profiled_scale > 0 ? ctx->profiled_scale : 1.0;
    else if (carries_scale(ctx->dist) && ctx->phi_value > 0) scale = ctx->phi_value;
    // Scales of their own per distribution go with each row.
    if (!random && ctx->dist == kDistByObs && fs->scale_count > 0) scale = 1.0;
    bool conditional_wanted = false;
    for (const OutputRequest& r : s.requests) conditional_wanted |= (r.variant & 1) != 0;
    for (int32_t slot : pd.slots) conditional_wanted |= (slot & 1) != 0;
    const bool conditional = random && conditional_wanted;
    SubjectTerms st;
    const bool g_ready = random && subject_g(ctx, &st);
    // The joint covariance of the fixed effects and the random effects'
    // prediction errors the final solutions left, subject by subject: the
    // conditional prediction variance is a quadratic form in it.
    const bool fit_blocks = g_ready && conditional && !multinomial && ctx->method_code == kMethodRspl &&
                            ctx->re_cov_ready && ctx->re_cov_blocked && ctx->re_cov_blocks != nullptr &&
                            (ctx->re_fixed_cov_blocks != nullptr || ctx->fixed_count == 0) &&
                            ctx->fixed_count == width;
    std::vector<double> covb_full;
    if (fit_blocks) {
        covb_full.assign(size_t(width) * size_t(width + 1) / 2, 0.0);
        for (int32_t a = 0; a < p; ++a)
            for (int32_t b = 0; b <= a; ++b)
                covb_full[size_t(numeric::packed_index(kept[size_t(a)], kept[size_t(b)]))] = fs->covb[size_t(numeric::packed_index(a, b))];
    }
    bool pc_ready = !fit_blocks && g_ready && conditional && ctx->method_code == kMethodRspl && !multinomial &&
                    subject_terms(ctx, fs, kept, scale, &st);
    // The terms of pseudo-likelihood are without the scale, those of the
    // Laplace approximation and quadrature with it.
    double pc_scale = scale;
    if (!pc_ready && g_ready && conditional && !multinomial && integral_method(ctx)) {
        pc_ready = integral_subject_terms(ctx, &st);
        pc_scale = 1.0;
    }
    const std::vector<int32_t> subject = random ? observation_subjects(ctx) : std::vector<int32_t>{};
    // An R-side structure gives each row a residual variance of its own:
    // the diagonal element of R over the variance function. A row no
    // subject holds has none to give.
    std::vector<double> r_diagonal;
    const bool r_side = !multinomial && ctx->method_code != kMethodNone && d->random != nullptr &&
                        bound_residual_diagonals(ctx, d->obs_read, &r_diagonal);
    UnusedRowResidual unused_residual(ctx, r_side);

    HostUtilFile* file = nullptr;
    if (records) {
        file = plot_file(ctx);
        if (file == nullptr) return 6;
    }
    const size_t values = pd.slots.size();
    std::vector<double> x(size_t(std::max(width, 1))),
        xk(size_t(std::max(p, 1))), z(size_t(std::max(ctx->re_count, 1))), plot(plot_record_values(pd));

    RowTerms t{};
    MeanState ms{ctx, missing(), 1.0, 1.0};
    t.mean_at = &mean_of;
    t.state = &ms;
    t.scale = scale;
    t.alpha = s.alpha;
    t.df = ctx->ddfm == 3 || !(fs->residual_df > 0) ? std::numeric_limits<double>::infinity() : fs->residual_df;
    t.singular = ctx->singular > 0 ? std::max(ctx->singular, 1.110223024625157e-16) : 1.110223024625157e-12;
    t.small = 1.110223024625157e-12;
    t.conditional = conditional;
    t.identity_link = ctx->link == kLinkIdentity;
    t.marginal_variance = !integral_method(ctx);
    t.cpseudo = s.cpseudo;
    const int32_t r = ctx->re_count;
    effects::DesignContext design(ctx->model);
    GroupObservations walk(ctx);
    if (!walk.rewind()) return 2;
    if (multinomial) {
        // One row per category (the first k - 1 of cumulative links), the
        // statistics of its linear predictor; no plot records.
        CategoryLayout c;
        if (!rows) return 0;
        if (!category_layout(ctx, fs, &c)) return 2;
        copy_program_values(s, false);
        // Fitted by pseudo-likelihood: the conditional prediction variances
        // from the mixed model equations of the final linearised model,
        // whose design rows are the category rows.
        std::vector<int32_t> positions(size_t(c.width));
        for (int32_t k = 0; k < c.width; ++k) positions[size_t(k)] = k;
        pc_ready = g_ready && conditional && ctx->method_code == kMethodRspl &&
                   ctx->fixed_count == c.width && subject_terms(ctx, fs, positions, scale, &st, c.width);
        // Fitted by the Laplace approximation or quadrature: from the
        // subjects' records at the estimates (inverse Hessians and mode
        // derivatives), else from the information at the subjects' modes.
        if (!pc_ready && g_ready && conditional && integral_method(ctx)) {
            pc_ready = record_category_terms(ctx, c, &st) || integral_category_terms(ctx, c, &st);
            // That pass read the group: back to its start.
            if (!walk.rewind()) return 2;
        }
        const effects::ModelVarEntry* response = response_levels(ctx);
        const int32_t categories = c.cumulative ? c.k - 1 : c.k;
        std::vector<double> rowv(size_t(categories) * size_t(c.width)), eta(size_t(c.k)), eta_c(size_t(c.k)), pi,
            pi_c, qv(size_t(c.k)), slots(kOutputStatSlots), zr, zu_c(size_t(c.k), 0.0);
        const std::vector<int32_t> stride = c.cumulative ? std::vector<int32_t>() : category_strides(ctx, r);
        t.mean_at = &cumulative_mean;
        t.state = ctx;
        t.marginal_variance = 0;
        double quantile = missing();
        if (std::isinf(t.df)) quantile = numeric::normal_quantile(1 - t.alpha / 2);
        else if (numeric::t_quantile(1 - t.alpha / 2, t.df, &quantile) != 0) quantile = missing();
        while (walk.next(&obs)) {
            const bool used = obs.used;
            const int64_t i = obs.index;
            if (!used && s.nomiss) continue;
            const double* record = walk.record();
            bool ok = obs.design_ok && present(obs.offset);
            double zu = missing();
            int32_t subject_at = -1;
            if (ok) {
                record_design_row(ctx, record, x.data());
                for (int32_t j = 0; j < categories; ++j) {
                    double* a = rowv.data() + size_t(j) * c.width;
                    category_row(c, x.data(), j, a);
                    const bool ref = !c.cumulative && j == c.reference;
                    eta[size_t(j)] = ref ? 0.0 : row_dot(a, c.beta.data(), c.width) + obs.offset;
                    qv[size_t(j)] = row_form(c, a, a);
                }
                const int32_t sj = random && size_t(i) < subject.size() ? subject[size_t(i)] : -1;
                if (random && sj >= 0 && int64_t(sj + 1) * r <= ctx->re_solution_length) {
                    random_design_row(ctx, d->random, record, z.data());
                    zu = row_dot(z.data(), ctx->re_solution + int64_t(sj) * r, r);
                    subject_at = sj;
                    if (!c.cumulative) {
                        category_random_rows(c, stride, z.data(), r, &zr);
                        for (int32_t j = 0; j < c.k; ++j)
                            zu_c[size_t(j)] = row_dot(zr.data() + size_t(j) * r, ctx->re_solution + int64_t(sj) * r, r);
                    }
                }
            }
            row[kOutputStatSlots] = used && d->at_freq >= 0 ? record[d->at_freq] : 1.0;
            const int32_t observed = observed_category(ctx, obs, record);
            const bool glogit_ok = ok && !c.cumulative && category_probabilities(eta, t.singular, &pi);
            bool conditional_ok = false;
            if (glogit_ok && conditional && present(zu)) {
                for (int32_t j = 0; j < c.k; ++j) eta_c[size_t(j)] = eta[size_t(j)] + zu_c[size_t(j)];
                conditional_ok = category_probabilities(eta_c, t.singular, &pi_c);
            }
            for (int32_t j = 0; j < categories; ++j) {
                if (s.obscat && j != observed) continue;
                if (response != nullptr && !s.obscat) put_level(s, response, j);
                for (int32_t k = 0; k < kOutputStatSlots; ++k) row[k] = missing();
                if (ok && c.cumulative) {
                    t.eta = eta[size_t(j)];
                    t.q = qv[size_t(j)];
                    t.zeta = zu;
                    t.y = t.p_c = t.z_g_z = missing();
                    if (pc_ready && subject_at >= 0 && st.ready[size_t(subject_at)]) {
                        const double* a = rowv.data() + size_t(j) * c.width;
                        const double* c21 = st.c21.data() + size_t(subject_at) * r * c.width;
                        const double* c22 = st.c22.data() + size_t(subject_at) * r * r;
                        double cross = 0, zcz = 0;
                        for (int32_t e = 0; e < r; ++e) {
                            cross += z[size_t(e)] * row_dot(c21 + size_t(e) * c.width, a, c.width);
                            zcz += z[size_t(e)] * row_dot(c22 + size_t(e) * r, z.data(), r);
                        }
                        t.p_c = t.q + scale * (2 * cross + zcz);
                    }
                    row_statistics(t, row);
                } else if (glogit_ok) {
                    // The category's probability and, by the delta method,
                    // its standard error from the covariance of all the
                    // categories' linear predictors; limits within [0, 1].
                    const double e = eta[size_t(j)], se = qv[size_t(j)] > t.singular ? std::sqrt(qv[size_t(j)]) : missing();
                    double var = 0;
                    for (int32_t a = 0; a < c.k; ++a) {
                        const double da = a == j ? pi[size_t(j)] * (1 - pi[size_t(j)]) : -pi[size_t(j)] * pi[size_t(a)];
                        for (int32_t b = 0; b < c.k; ++b) {
                            const double db = b == j ? pi[size_t(j)] * (1 - pi[size_t(j)]) : -pi[size_t(j)] * pi[size_t(b)];
                            var += da * db * row_form(c, rowv.data() + size_t(a) * c.width, rowv.data() + size_t(b) * c.width);
                        }
                    }
                    const double se_mu = var >= 0 ? std::sqrt(var) : missing();
                    row[output_slot(kStatPred, 0)] = e;
                    row[output_slot(kStatPred, 2)] = pi[size_t(j)];
                    row[output_slot(kStatStdErr, 0)] = se;
                    row[output_slot(kStatStdErr, 2)] = se_mu;
                    if (present(quantile) && present(se)) {
                        row[output_slot(kStatLcl, 0)] = e - quantile * se;
                        row[output_slot(kStatUcl, 0)] = e + quantile * se;
                    }
                    if (present(quantile) && present(se_mu)) {
                        row[output_slot(kStatLcl, 2)] = std::max(0.0, pi[size_t(j)] - quantile * se_mu);
                        row[output_slot(kStatUcl, 2)] = std::min(1.0, pi[size_t(j)] + quantile * se_mu);
                    }
                    if (!conditional) {
                        for (int32_t k = 0; k < 32; k += 2) row[k + 1] = row[k];
                    } else if (conditional_ok) {
                        row[output_slot(kStatPred, 1)] = eta_c[size_t(j)];
                        row[output_slot(kStatPred, 3)] = pi_c[size_t(j)];
                        if (pc_ready && subject_at >= 0 && st.ready[size_t(subject_at)])
                            conditional_category_errors(c, st, subject_at, rowv, zr, j, pi_c, quantile, t.singular, row);
                    }
                }
                if (write_row() != 0) return 2;
            }
        }
        return walk.failed() ? 2 : 0;
    }
    while (walk.next(&obs)) {
        const bool used = obs.used;
        const int64_t i = obs.index;
        if (!used && s.nomiss) continue;
        t.eta = t.zeta = t.y = t.q = t.p_c = missing();
        t.z_g_z = 0;
        // Without random effects the conditional linear predictor is eta.
        if (!random) t.zeta = 0;
        ms.y = used ? obs.response : missing();
        ms.trials = obs.trials;
        ms.number = obs.index + 1;
        t.identity_link = observation_link_code(ctx, ms.number) == kLinkIdentity;
        const int32_t dist = observation_dist_code(ctx, ms.number);
        t.residual_scale = row_residual_scale(ctx, fs, random, dist);
        set_row_statement_scale(ctx, fs, random_scales, dist, &ms);
        if (r_side) t.residual_scale = size_t(i) < r_diagonal.size() ? r_diagonal[size_t(i)] : missing();
        // A row the fit did not use: its diagonal element of R at its own
        // levels, where that does not depend on a place among a subject's rows.
        if (r_side && !used && !present(t.residual_scale)) t.residual_scale = unused_residual(walk.record(), i);
        if (used) t.y = ms.trials > 0 ? ms.y / ms.trials : missing();
        const bool design_ok = obs.design_ok;
        const double offset = obs.offset;
        const double* record = walk.record();
        ms.weight = used && d->at_weight >= 0 ? record[d->at_weight] : 1.0;
        // The frequency of a used observation goes with its plot record.
        row[kOutputStatSlots] = used && d->at_freq >= 0 ? record[d->at_freq] : 1.0;
        if (design_ok) {
            record_design_row(ctx, record, x.data());
            double eta = offset;
            for (int32_t j = 0; j < p; ++j) {
                xk[size_t(j)] = x[size_t(kept[size_t(j)])];
                eta += xk[size_t(j)] * fs->solution[j];
            }
            t.eta = eta;
            t.offset = offset;
            t.q = numeric::sparse_packed_quadform(xk.data(), fs->covb, p, 1.0);
            const int32_t sj = random && size_t(i) < subject.size() ? subject[size_t(i)] : -1;
            if (random && sj >= 0 && int64_t(sj + 1) * r <= ctx->re_solution_length) {
                random_design_row(ctx, d->random, record, z.data());
                const double* u = ctx->re_solution + int64_t(sj) * r;
                double zu = 0;
                for (int32_t k = 0; k < r; ++k) zu += z[size_t(k)] * u[k];
                t.zeta = zu;
                if (g_ready) {
                    double zgz = 0;
                    for (int32_t a = 0; a < r; ++a)
                        for (int32_t b = 0; b < r; ++b) zgz += z[size_t(a)] * st.g[size_t(a) * r + b] * z[size_t(b)];
                    t.z_g_z = zgz;
                } else {
                    t.z_g_z = missing();
                }
                if (fit_blocks) {
                    t.p_c = prediction_quadratic_form(ctx, x.data(), z.data(), covb_full.data(), sj, nullptr, 1.0);
                } else if (pc_ready && st.ready[size_t(sj)]) {
                    const double* c21 = st.c21.data() + size_t(sj) * r * p;
                    const double* c22 = st.c22.data() + size_t(sj) * r * r;
                    double cross = 0, zcz = 0;
                    for (int32_t a = 0; a < r; ++a) {
                        for (int32_t b = 0; b < p; ++b) cross += z[size_t(a)] * c21[size_t(a) * p + b] * xk[size_t(b)];
                        for (int32_t b = 0; b < r; ++b) zcz += z[size_t(a)] * c22[size_t(a) * r + b] * z[size_t(b)];
                    }
                    t.p_c = t.q + pc_scale * (2 * cross + zcz);
                }
            } else if (random) {
                // V1 needs the subject's G blocks, unknown here.
                t.z_g_z = missing();
            }
        }
        row_statistics(t, row);
        if (!s.program.empty()) {
            // The statements as they stand at the row's last linear
            // predictor: the conditional one when it is made.
            const double at = conditional && present(t.zeta) ? t.eta + t.zeta : t.eta;
            copy_program_values(s, rows && run_statements(&ms, at));
        }
        if (write_row() != 0) return 2;
        if (records && used) {
            for (size_t k = 0; k < values; ++k) plot[k] = row[pd.slots[k]];
            plot[values] = row[kOutputStatSlots];
            plot[values + 1] = double(i + 1);
            plot[values + 2] = t.y;
            for (int32_t k = 0; k < pd.class_count; ++k) plot[values + 3 + size_t(k)] = record[k];
            // The computed ID variables as the statements left them for this observation.
            const size_t at = plot_record_computed_at(pd);
            for (size_t k = 0; k < g.computed_ids.size(); ++k)
                plot[at + k] = *static_cast<const double*>(g.computed_ids[k].symbol->value);
            if (hostUtilWrite(file, plot.data(), int64_t(8 * plot.size())) < 0) return 6;
            ++pd.record_count;
        }
    }
    return walk.failed() ? 2 : 0;
}

}  // namespace ovr::peltrax
