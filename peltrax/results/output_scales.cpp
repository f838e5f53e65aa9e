// The mean at a linear predictor through the program statements or the
// fit's link, and the scale each observation's statistics read: the
// distribution's scale, the residual scale of a row and the statement scale.

#include "peltrax/results/output_internal.h"

namespace ovr::peltrax {

namespace {

// Runs `f` with the statements' _PHI_ at the row's scale when it has one of
// its own, then puts the fit's scale back.
template <typename F>
bool at_row_scale(const MeanState* m, F f) {
    PelFitContext* ctx = m->ctx;
    if (!std::isfinite(m->phi)) return f();
    const double value = ctx->phi_value;
    const uint8_t given = ctx->phi_given;
    ctx->phi_value = m->phi;
    ctx->phi_given = 1;
    const bool ok = f();
    ctx->phi_value = value;
    ctx->phi_given = given;
    return ok;
}

// The observation as the statements read it. A missing response is read as
// 0: the mean and the variance do not depend on it, and every built-in log
// likelihood is finite there.
EngineObservation observation_of(const MeanState* m) {
    EngineObservation o{};
    o.y = present(m->y) ? m->y : 0.0;
    o.trials = m->trials;
    o.w = 1.0;
    o.f = 1.0;
    // A distribution or link taken from the data: the observation's own, its
    // values put back for the statements that choose them.
    PelFitContext* ctx = m->ctx;
    o.dist_code = observation_dist_code(ctx, m->number);
    if (ctx->dist == kDistByObs || ctx->link == kLinkByObs) select_observation_codes(ctx, m->number);
    return o;
}

}  // namespace

namespace output {

bool mean_of(void* state, double eta, double* mu, double* slope, double* variance) {
    auto* m = static_cast<MeanState*>(state);
    PelFitContext* ctx = m->ctx;
    if (!present(eta)) return false;
    EngineObservation o = observation_of(m);
    const int32_t dist = o.dist_code, link = observation_link_code(ctx, m->number);
    bool ok = ctx->program != nullptr && ctx->sym_logl != nullptr &&
              at_row_scale(m, [&] { return program_observation_terms(ctx, eta, &o); });
    if (!ok) {
        ok = glm_observation_terms(ctx, dist, link, eta, &o);
        // The built-in binomial variance is that of one trial.
        if (ok && dist == kDistBinomial && m->trials > 0) o.variance /= m->trials;
    }
    if (!ok || !present(o.mu)) return false;
    *mu = o.mu;
    *slope = std::fabs(o.dmu);
    *variance = (m->weight > 0 ? o.variance / m->weight : o.variance) * m->variance_times;
    return true;
}

// Runs the statements at eta with the observation's values, so that their
// variables hold what the row shows; false when they did not give a mean.
bool run_statements(MeanState* m, double eta) {
    PelFitContext* ctx = m->ctx;
    if (ctx->program == nullptr || ctx->sym_mu == nullptr || !present(eta)) return false;
    EngineObservation o = observation_of(m);
    return at_row_scale(m, [&] { return program_observation_terms(ctx, eta, &o); }) || present(o.mu);
}

// The statements' variables of the row: their values after the last run,
// or missing (blank) when the row was not evaluated.
void copy_program_values(OutputSpec& s, bool evaluated) {
    size_t at_value = 0, at_text = 0;
    for (const ProgramColumn& c : s.program) {
        if (c.numeric) {
            const double v = evaluated ? *static_cast<const double*>(c.symbol->value) : missing();
            if (at_value < s.program_values.size()) s.program_values[at_value++] = v;
            continue;
        }
        if (at_text >= s.program_texts.size()) continue;
        std::vector<char>& text = s.program_texts[at_text++];
        std::fill(text.begin(), text.end(), ' ');
        if (evaluated)
            std::memcpy(text.data(), c.symbol->value, std::min(text.size(), size_t(std::max(c.symbol->length, 0))));
    }
}

// Whether the scale multiplies the variance function of `dist`. The
// negative binomial's mu + k mu^2 and the beta's mu (1 - mu) / (1 + phi)
// hold theirs.
bool carries_scale(int32_t dist) {
    return dist == kDistNormal || dist == kDistGamma || dist == kDistInvGauss || (dist > 9 && dist != kDistBeta);
}

}  // namespace output

namespace {

// The scale parameter of distribution `dist` where each scaled distribution
// has a scale of its own (a distribution taken from the data) or the scale
// is a covariance parameter: with random effects from the covariance
// parameters, without them from the scales that follow the fixed effects;
// missing where the fit has none for it.
double distribution_phi(const PelFitContext* ctx, const PelFitSummary* fs, bool random, int32_t dist) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    if (dist < 1 || dist > kDistCodeCount || ctx->data == nullptr) return none;
    const bool by_obs = ctx->dist == kDistByObs;
    if (!by_obs && !random) return none;
    const int32_t a = by_obs ? ctx->data->dist.scale_of_code[dist - 1] : 0;
    if (a < 0) return none;
    double phi = none;
    if (random) {
        const RandomEffectsSetup* re = ctx->data->random;
        if (re == nullptr || re->residual_position < 0 || a >= re->scale_count || ctx->covparms == nullptr ||
            re->residual_position + a >= re->covparms)
            return none;
        phi = ctx->covparms[re->residual_position + a];
    } else {
        if (fs->scale_values == nullptr || a >= fs->scale_count) return none;
        phi = fs->scale_values[a];
    }
    return present(phi) && phi > 0 ? phi : none;
}

}  // namespace

namespace output {

// The scale on the residual variance of a row of distribution `dist` when
// each scaled distribution has a scale of its own (a distribution taken from
// the data), or the one scale is a covariance parameter rather than profiled:
// that of the row's own distribution, 1 for a distribution without one.
// With random effects the scales are covariance parameters; without them
// they follow the fixed effects. The negative binomial's and the beta's
// scales are inside their variance functions already.
double row_residual_scale(const PelFitContext* ctx, const PelFitSummary* fs, bool random, int32_t dist) {
    if (dist == kDistNegBin || dist == kDistBeta) return 1.0;
    if (ctx->dist != kDistByObs && (!random || !carries_scale(ctx->dist))) return 1.0;
    const double phi = distribution_phi(ctx, fs, random, dist);
    return present(phi) ? phi : 1.0;
}

// The value _PHI_ takes for a row of distribution `dist`, and the factor on
// the variance the statements give there. The negative binomial's variance
// mu + k mu^2 holds its scale k, and the beta's mu (1 - mu) / (1 + phi) its
// phi. With random effects or R-side structures the fits run the statements
// at scales of their own (the pseudo-likelihood adds k mu^2, or the beta
// rows' phi among several distributions, to each row's variance itself; the
// Laplace method and quadrature set _PHI_ within their passes), so OUTPUT
// sets it. A beta response alone under pseudo-likelihood has the variance
// function mu (1 - mu) and the profiled scale (or R) 1 / (1 + phi): as in
// the fit the statements run at _PHI_ 1, where their log likelihood is
// defined, and the variance they give is doubled; a variance of the
// statements' own stands as it is. Missing _PHI_: the fit's value stands.
void set_row_statement_scale(const PelFitContext* ctx, const PelFitSummary* fs, bool random, int32_t dist,
                             MeanState* m) {
    m->phi = std::numeric_limits<double>::quiet_NaN();
    m->variance_times = 1.0;
    if (!random || (dist != kDistNegBin && dist != kDistBeta)) return;
    if (dist == kDistBeta && ctx->dist == kDistBeta && !integral_method(ctx)) {
        m->phi = 1.0;
        if (!ctx->user_variance) m->variance_times = 2.0;
        return;
    }
    m->phi = distribution_phi(ctx, fs, random, dist);
}

UnusedRowResidual::UnusedRowResidual(PelFitContext* ctx, bool r_side) : ctx_(ctx) {
    if (!r_side) return;
    CovFitBinding* b = covariance_binding(ctx);
    setup_ = ctx->data != nullptr ? ctx->data->random : nullptr;
    if (b == nullptr || setup_ == nullptr || !b->cov.r_side || b->cov.subject_obs_count <= 0) return;
    cov_ = b->cov;
    places_ = std::max<int64_t>(b->capacity, 1);
    ready_ = true;
    // The places the data pass gives: each subject's rows that are used
    // or miss only the response, counted in input order.
    const GroupData* d = ctx->data;
    if (setup_->row_positions == nullptr || d->obs_status == nullptr) return;
    position_.assign(size_t(std::max<int64_t>(d->obs_read, 0)), -1);
    const std::vector<int32_t> subject = observation_subjects(ctx);
    std::map<int32_t, int32_t> next;
    for (int64_t i = 0; i < d->obs_read && size_t(i) < subject.size(); ++i) {
        const int32_t status = d->obs_status[i];
        const bool placed = (status & kObsUsed) != 0 || (status & ~kObsSubjectCounted) == kObsResponseMiss;
        const int32_t at = subject[size_t(i)] >= 0 ? subject[size_t(i)] : d->subject_count <= 1 ? 0 : -1;
        if (placed && at >= 0) position_[size_t(i)] = next[at]++;
    }
}

double UnusedRowResidual::operator()(const double* record, int64_t row) {
    if (!ready_) return missing();
    const int32_t n = cov_.record_count;
    std::vector<int32_t> group(size_t(std::max(n, 1)), 0), place(size_t(std::max(n, 1)), -1);
    for (int32_t k = 0; k < setup_->row_group_count; ++k) {
        const RowGroupSource& g = setup_->row_groups[k];
        const int64_t r = g.record - cov_.records;
        if (g.blocks || r < 0 || r >= n) continue;
        (g.places ? place : group)[size_t(r)] = row_group_level(ctx_, g, record);
    }
    const int32_t position = size_t(row) < position_.size() ? position_[size_t(row)] : -1;
    for (int32_t r = 0; r < n; ++r) {
        const RandomEffectRecord& rec = cov_.records[r];
        if (!rec.r_side || !rec.closes_statement) continue;
        const int32_t ng = rec.group_count > 0 ? rec.group_count : 1;
        if (place[size_t(r)] < 0 && rec.row_position != nullptr && rec.row_position == setup_->row_positions)
            place[size_t(r)] = position;
        if (place[size_t(r)] >= rec.order) place[size_t(r)] = -1;
        if (group[size_t(r)] < 0 || group[size_t(r)] >= ng ||
            (place[size_t(r)] < 0 && !same_everywhere(r, group[size_t(r)])))
            return missing();
        place[size_t(r)] = std::max(place[size_t(r)], 0);
    }
    // The residual part of the row's variance terms at a unit
    // pseudo-scale and variance function: the sum of the structures'
    // diagonal elements.
    PelCovContext c = cov_;
    c.dist_scale_count = 0;
    c.block_mode_kind = 0;
    c.method = 0;
    ObsVarianceRecord obs{};
    obs.group_level = group.data();
    obs.effect_level = place.data();
    obs.pseudo_scale = 1.0;
    obs.variance_value = 1.0;
    obs_variance_terms(&c, &obs);
    double v = obs.pseudo_residual;
    if (c.scale_vector && c.scale != 1.0) {
        if (c.scale > c.floor) v *= c.scale;
        else if (!c.nonpositive_scale_ok) return missing();
    }
    return std::isfinite(v) ? v : missing();
}

bool UnusedRowResidual::same_everywhere(int32_t r, int32_t g) {
    const int64_t key = int64_t(r) << 32 | uint32_t(g);
    const auto it = same_.find(key);
    if (it != same_.end()) return it->second;
    const RandomEffectRecord& rec = cov_.records[r];
    const int32_t ng = rec.group_count > 0 ? rec.group_count : 1;
    const double* slice = cov_.params + rec.first_param + int64_t(g) * (rec.param_count / ng);
    const double first = cov_element(&cov_, &rec, slice, 0, 0, 0, 0, 0);
    bool same = std::isfinite(first);
    // The places are those of the structure's block, at most the rows of
    // the largest subject.
    const int64_t places = rec.order > 0 ? std::min<int64_t>(rec.order, places_) : places_;
    for (int64_t h = 1; same && h < places; ++h) {
        const double other = cov_element(&cov_, &rec, slice, int32_t(h), int32_t(h), 0, 0, 0);
        same = std::fabs(other - first) <= 1e-12 * std::max(std::fabs(first), 1.0);
    }
    same_.emplace(key, same);
    return same;
}

// The plot records of the group: "UTOUT" in its work-file slot, made on
// first use, rewritten from the start by each group.
HostUtilFile* plot_file(PelFitContext* ctx) {
    if (ctx->work_files == nullptr) return nullptr;
    if (!open_work_file(ctx, kPlotFileSlot, "UTOUT", kOtherFileKind)) return nullptr;
    return ctx->work_files->files[kPlotFileSlot];
}

}  // namespace output

}  // namespace ovr::peltrax
