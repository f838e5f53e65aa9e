#include "peltrax/estimation/observation_loader.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "peltrax/data/data_pass.h"
#include "peltrax/data/link_values.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/records/step_services.h"
#include "peltrax/engine/engine.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "peltrax/records/est_records.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/multinomial.h"

namespace ovr::peltrax {
namespace {

constexpr double kTiny = 1e-13;

// The mean and its first two derivatives in eta of a built-in link.
bool inverse_link(int32_t link, double eta, double* mu, double* m1, double* m2) {
    switch (link) {
        case kLinkIdentity:
            *mu = eta, *m1 = 1.0, *m2 = 0.0;
            return true;
        case kLinkLog:
            *mu = *m1 = *m2 = std::exp(eta);
            return std::isfinite(*mu);
        case kLinkLogit: {
            const double p = eta >= 0 ? 1.0 / (1.0 + std::exp(-eta)) : std::exp(eta) / (1.0 + std::exp(eta));
            *mu = p, *m1 = p * (1.0 - p), *m2 = *m1 * (1.0 - 2.0 * p);
            return true;
        }
        case kLinkProbit: {
            const double d = std::exp(-0.5 * eta * eta) / 2.5066282746310002;
            *mu = 0.5 * std::erfc(-eta / 1.4142135623730951), *m1 = d, *m2 = -eta * d;
            return true;
        }
        case kLinkCloglog: {
            const double e = std::exp(eta);
            *mu = -std::expm1(-e), *m1 = std::exp(eta - e), *m2 = *m1 * (1.0 - e);
            return std::isfinite(*m1);
        }
        default:
            return false;
    }
}

// The variance function and its derivative in the mean.
bool variance_of(int32_t dist, double mu, double* v, double* dv) {
    switch (dist) {
        case kDistNormal:
            *v = 1.0, *dv = 0.0;
            return true;
        case kDistPoisson:
            *v = mu, *dv = 1.0;
            return mu > kTiny;
        case kDistBinomial:
        case kDistBinary:
            *v = mu * (1.0 - mu), *dv = 1.0 - 2.0 * mu;
            return mu > kTiny && mu < 1.0 - kTiny;
        default:
            return false;
    }
}

}  // namespace

bool glm_observation_terms(PelFitContext* ctx, int32_t dist, int32_t link, double eta,
                           EngineObservation* o) {
    double mu, m1, m2, v, dv;
    if (!std::isfinite(eta) || !inverse_link(link, eta, &mu, &m1, &m2) || !variance_of(dist, mu, &v, &dv))
        return false;
    // A binomial proportion counts its trials as weight.
    const double n = dist == kDistBinomial && o->trials > 0 ? o->trials : 1.0;
    const double fw = o->f * o->w * n;
    const double r = o->y - mu;
    o->mu = mu;
    o->dmu = m1;
    o->variance = v;
    o->d1 = fw * r * m1 / v;
    o->d2 = fw * (-m1 * m1 / v + r * (m2 / v - m1 * m1 * dv / (v * v)));
    o->d1s = o->d2s = o->d2ss = 0.0;
    if (dist == kDistNormal)
        o->logl = -0.5 * fw * r * r;
    else if (dist == kDistPoisson)
        o->logl = obs_log_likelihood(ctx, dist, o->f, o->w, o->y, mu, kTiny);
    else
        o->logl = fw * (o->y * std::log(mu) + (1.0 - o->y) * std::log1p(-mu));
    return std::isfinite(o->logl);
}

namespace {

double program_value(const ::ProgramSymbol* s) {
    return s != nullptr && s->value != nullptr && s->type == kProgTypeNumeric ? *static_cast<const double*>(s->value)
                                                                             : std::nan("");
}

}  // namespace

double derivative_entry(const ::DerivativeProgram* d, int32_t i) {
    if (d == nullptr || d->entries == nullptr || i >= d->rows * d->cols || d->entries[i] == nullptr ||
        d->entries[i]->value == nullptr)
        return 0.0;
    return *static_cast<const double*>(d->entries[i]->value);
}

bool quasi_statements(const PelFitContext* ctx) {
    return ctx->specials != nullptr && ctx->specials->variance_assigned && !ctx->specials->logl_assigned;
}

bool program_observation_terms(PelFitContext* ctx, double eta, EngineObservation* o) {
    if (ctx->program == nullptr || ctx->sym_mu == nullptr || !std::isfinite(eta)) return false;
    // The cells the statements read: the observation's values and eta. The
    // response and the trials are read under their own names when numeric.
    double* response_cell = ctx->response_var >= 1 ? program_data_cell(ctx, ctx->response_name) : nullptr;
    double* trials_cell = ctx->trials_var >= 1 ? program_data_cell(ctx, ctx->trials_name) : nullptr;
    ctx->cell_y = o->y;
    ctx->cell_t = o->trials;
    ctx->cell_w = o->w;
    ctx->cell_f = o->f;
    if (response_cell != nullptr) *response_cell = o->y;
    if (trials_cell != nullptr) *trials_cell = o->trials;
    ctx->cell_linp = eta;
    ctx->cell_calcmu = 1;
    if (!ctx->phi_given) block_scale_weight(ctx, ctx->dist_variable ? o->dist_code : ctx->dist);
    ctx->cell_phi = ctx->phi_value;
    int32_t errors = 0, status = 0;
    const int32_t runs = statement_runs(ctx);
    for (int32_t run = 0; run < runs; ++run) {
        const int32_t rc = hostProgRunChecked(0, 0, 0, 1, 1, 1, 1, 1, &errors, &status, ctx->program);
        if (rc != 0 || errors != 0) {
            // An invalid operation (a division by zero at some linear
            // predictors, say) fails this evaluation; what and where is
            // reported once per BY group, so that a fit that stops or steps
            // round such points does not do so unexplained.
            if (!ctx->run_reported) hostProgReportError(rc != 0 ? rc : 1);
            ctx->run_reported = 1;
            if (rc >= 3) exit_procedure(kStepError, 0, ctx->program);
            return false;
        }
    }
    o->mu = ctx->cell_mu;
    o->dmu = derivative_entry(ctx->d_mean[0], 0);
    o->variance = ctx->sym_variance != nullptr ? program_value(ctx->sym_variance) : ctx->cell_variance;
    o->logl = program_value(ctx->sym_logl);
    // First derivatives by _LINP_ and _PHI_; the second ones row by row.
    o->d1 = derivative_entry(ctx->d_logl[0], 0);
    o->d1s = derivative_entry(ctx->d_logl[0], 1);
    o->d2 = derivative_entry(ctx->d_logl[1], 0);
    o->d2s = derivative_entry(ctx->d_logl[1], 1);
    o->d2ss = derivative_entry(ctx->d_logl[1], 3);
    // Statements that give the variance and no log likelihood (a
    // quasi-likelihood) need the mean, its slope and the variance only.
    if (quasi_statements(ctx)) return std::isfinite(o->mu);
    return std::isfinite(o->mu) && std::isfinite(o->logl) && std::isfinite(o->d1) && std::isfinite(o->d2);
}

int32_t variance_at_mean(PelFitContext* ctx, double t, double* v) {
    EngineObservation* o = ctx->engine_obs;
    if (o == nullptr || ctx->program == nullptr || ctx->sym_mu == nullptr) return kEngineLoadFailed;
    const double eta = link_value(ctx, 0.0, t);
    if (!std::isfinite(eta)) return kEngineLoadFailed;
    // The loaded observation's values stay; only the variance is read.
    EngineObservation at = *o;
    at.variance = std::nan("");
    program_observation_terms(ctx, eta, &at);
    *v = at.variance;
    return std::isfinite(*v) ? 0 : kEngineLoadFailed;
}

int32_t load_data_observation(PelFitContext* ctx, int64_t k) {
    if (ctx->dist == kDistMultinomial) return load_multinomial_observation(ctx, k);
    GroupData* d = ctx->data;
    EngineObservation* o = ctx->engine_obs;
    if (d == nullptr || o == nullptr || ctx->optim == nullptr || k < 0 || k >= d->obs_used)
        return kEngineLoadFailed;
    DataRowCache* c = data_row_cache(ctx, d);
    double* x = nullptr;
    double y = 0, trials = 1.0, offset = 0, weight = 1.0, freq = 1.0;
    if (c != nullptr && c->held[k]) {
        x = c->x + k * c->width;
        const double* v = c->vals + 5 * k;
        y = v[0];
        trials = v[1];
        offset = v[2];
        weight = v[3];
        freq = v[4];
    } else {
        thread_local std::vector<double> record, row;
        record.assign(size_t(d->record_values), 0.0);
        if (!read_data_record(ctx, k, record.data())) return kEngineLoadFailed;
        row.assign(size_t(d->q > 0 ? d->q : 1), 0.0);
        record_design_row(ctx, record.data(), row.data());
        y = record[size_t(d->at_response)];
        trials = d->at_trials >= 0 ? record[size_t(d->at_trials)] : 1.0;
        offset = d->at_offset >= 0 ? record[size_t(d->at_offset)] : 0.0;
        weight = d->at_weight >= 0 ? record[size_t(d->at_weight)] : 1.0;
        freq = d->at_freq >= 0 ? record[size_t(d->at_freq)] : 1.0;
        x = row.data();
        if (c != nullptr) {
            hold_data_row(c, k, row.data(), y, trials, offset, weight, freq);
            x = c->x + k * c->width;
        }
    }
    // In the centred and scaled working form the row is (x - c) / s.
    if (ctx->scaled_columns && ctx->column_centres_scales != nullptr) {
        thread_local std::vector<double> working;
        working.assign(x, x + d->q);
        working_design_rows(ctx, working.data(), 1, d->q);
        x = working.data();
    }
    // The kept columns carry the optimisation vector's fixed effects in order.
    const double* b = ctx->optim->params;
    double eta = offset;
    for (int32_t j = 0, at = 0; j < d->q; ++j)
        if (ctx->fixed_pivot_mask == nullptr || ctx->fixed_pivot_mask[j] == '1') eta += x[size_t(j)] * b[at++];
    // A distribution taken from the data: the observation's own, whose
    // scale (when it has one) is the _PHI_ its statements run at.
    o->dist_code = ctx->dist_variable && d->used_obs_index != nullptr
                       ? observation_dist_code(ctx, d->used_obs_index[k] + 1)
                       : ctx->dist;
    o->y = y;
    o->trials = trials;
    o->w = weight;
    o->f = freq;
    o->x = x;
    // The statements compiled for the model (the built-in texts or the
    // user's own) give the terms; a context without them uses the built-in
    // formulas.
    if (ctx->program != nullptr && (ctx->sym_logl != nullptr || quasi_statements(ctx))) {
        // With a distribution or link from the data, the statements choose
        // them from the observation's own values and its link code.
        if ((ctx->dist == kDistByObs || ctx->link == kLinkByObs) && d->used_obs_index != nullptr)
            select_observation_codes(ctx, d->used_obs_index[k] + 1);
        else
            put_used_program_values(ctx, k);
        return program_observation_terms(ctx, eta, o) ? 0 : kEngineLoadFailed;
    }
    return glm_observation_terms(ctx, ctx->dist, ctx->link, eta, o) ? 0 : kEngineLoadFailed;
}

}  // namespace ovr::peltrax
