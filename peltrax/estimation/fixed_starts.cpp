// Starting values of the fixed effects and of the distributions' scale
// parameters before the first evaluation of a BY group: multinomial
// intercepts from the category frequencies (or fitted to them by Newton
// steps), moment starts of the scales, the least-squares solution the data
// pass left, a weighted least-squares fit of the working response (serial or
// over host threads), the link of the mean response, or the best of three
// candidate vectors by their objective.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/host/thread_runner.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/vector_kernels.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/link_values.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/engine/engine_kernels.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/multinomial.h"

namespace ovr::peltrax {
namespace {

constexpr double kNotComputable = 1.3407807929942596e154;
// The smallest size of a linear predictor the Newton steps of a link value
// start from.
constexpr double kSmallLinp = 1.053671212772351e-8;

// The data's design row, its working response and its weight at the current
// fixed effects: z = x'b + (y - mu) / (dmu/deta), weight w f (dmu/deta)^2 / V.
// false when the observation cannot be loaded or gives no usable weight.
bool working_row(PelFitContext* ctx, const EngineCallees* calls, int64_t k, double* row, double* weight) {
    const int32_t p = ctx->fixed_column_count;
    if (calls->load_observation(ctx, k) != 0) return false;
    const EngineObservation* o = ctx->engine_obs;
    const double* b = ctx->optim->params;
    double xb = 0.0;
    for (int32_t j = 0, at = 0; j < p; ++j) {
        row[j] = o->x[j];
        if (ctx->fixed_pivot_mask == nullptr || ctx->fixed_pivot_mask[j] == '1') xb += o->x[j] * b[at++];
    }
    const double dmu = o->dmu;
    const double v = o->variance;
    if (!(std::isfinite(dmu) && dmu != 0.0 && std::isfinite(v) && v > 0.0)) return false;
    row[p] = xb + (o->y - o->mu) / dmu;
    const double f = std::isfinite(o->f) ? o->f : 1.0;
    *weight = o->w * f * dmu * dmu / v;
    return std::isfinite(row[p]) && std::isfinite(*weight) && *weight > 0.0;
}

// The threaded pass: chunk records are the design row, the working response
// and the row weight (p + 2 doubles).
struct LsqPass {
    PelFitContext* ctx;
    const EngineCallees* calls;
    int32_t p;
    int64_t stride;  // doubles per record
    int64_t store;   // doubles of each chunk's cross-products store
};
LsqPass* g_lsq_pass = nullptr;

}  // namespace

void lsq_fill_chunk(void* item, int32_t* status, int32_t) {
    auto* chunk = static_cast<ObsChunk*>(item);
    LsqPass* lp = g_lsq_pass;
    PelFitContext* ctx = lp->ctx;
    ObsChunkSet* set = ctx->obs_chunks;
    *status = kStepContinue;
    chunk->filled = 0;
    chunk->cursor = chunk->buffer;
    while (chunk->filled < chunk->capacity && set->next_obs < ctx->obs_count) {
        double weight = 0.0;
        if (working_row(ctx, lp->calls, set->next_obs, chunk->cursor, &weight)) {
            chunk->cursor[lp->p + 1] = weight;
            chunk->cursor += lp->stride;
            ++chunk->filled;
            ++set->pass_counter_b;
        }
        ++set->next_obs;
    }
    if (chunk->filled > 0) {
        ++chunk->fills;
        return;
    }
    *status = kStepEndRun;
}

int32_t lsq_chunk_crossproducts(void* item) {
    auto* chunk = static_cast<ObsChunk*>(item);
    const LsqPass* lp = g_lsq_pass;
    const double* rec = chunk->buffer;
    for (int32_t i = 0; i < chunk->filled; ++i, rec += lp->stride)
        numeric::packed_rank1_update_guarded(rec, lp->p + 1, rec[lp->p + 1], chunk->partial_hessian);
    chunk->filled = 0;
    return 0;
}

namespace {

// Rows per chunk: from the observation count, bounded by the memory the
// chunk buffers may take (a quarter of the available bytes over five), at
// least 20; a chunk size given as an option is only lowered to fit.
int64_t rows_per_chunk(int64_t obs, int32_t chunks, int64_t record_bytes, int32_t option, double kilobytes) {
    const double M = 256.0 * kilobytes;
    int64_t R;
    if (option < 1) {
        R = obs < 200000 ? obs / (2 * int64_t(chunks)) : obs / (4 * int64_t(chunks));
        R = std::min<int64_t>(R, int64_t(M / (5.0 * double(record_bytes) * chunks)));
        if (R <= 20) R = 20;
    } else {
        R = option;
        if (double(R) * double(record_bytes) * chunks > M) R = int64_t(M / (double(record_bytes) * chunks));
        if (R < 1) R = 1;
    }
    return R;
}

// 0 done (xy holds the sums), 1 gave up (the serial pass runs), or ends the
// step on a thread failure.
int32_t threaded_lsq_pass(PelFitContext* ctx, const EngineCallees* calls, double* xy, int64_t* used) {
    ObsChunkSet* set = ctx->obs_chunks;
    const int32_t p = ctx->fixed_column_count;
    const int32_t C = set->chunk_count;
    if (C < 2 || set->chunks == nullptr || set->chunk_ptrs == nullptr || calls->run_threads == nullptr) return 1;
    HostPool* pool = ctx->procedure_pool;
    const int64_t L = int64_t(p + 1) * (p + 2) / 2;
    int32_t kilobytes = 0;
    const bool memory_known = calls->memory_kilobytes != nullptr && calls->memory_kilobytes(ctx, &kilobytes) == 0;
    const double available = memory_known ? double(kilobytes) : 1.0e12;

    // Cross-products stores: kept ones of the right size are zeroed, the
    // others made anew when the memory allows twice their size.
    int64_t needed = 0;
    for (int32_t i = 0; i < C; ++i) {
        ObsChunk* ch = &set->chunks[i];
        if (ch->partial_hessian != nullptr && set->param_count < p + 1) {
            engine_release(ch->pool != nullptr ? ch->pool : pool, ch->partial_hessian);
            ch->partial_hessian = nullptr;
        }
        if (ch->aux_buffer != nullptr) {
            engine_release(ch->pool != nullptr ? ch->pool : pool, ch->aux_buffer);
            ch->aux_buffer = nullptr;
        }
        if (ch->partial_hessian == nullptr) needed += 8 * L;
    }
    if (double(needed) / 512.0 > available) return 1;
    for (int32_t i = 0; i < C; ++i) {
        ObsChunk* ch = &set->chunks[i];
        if (ch->pool == nullptr) ch->pool = pool;
        ch->fit = ctx;
        ch->index = i;
        if (ch->partial_hessian == nullptr) {
            ch->partial_hessian = static_cast<double*>(engine_alloc(ch->pool, 8 * L, true));
            if (ch->partial_hessian == nullptr) return 1;
        } else {
            std::fill_n(ch->partial_hessian, L, 0.0);
        }
        set->chunk_ptrs[i] = ch;
    }
    set->param_count = p + 1;
    set->record_bytes = 8 * p + 16;
    if (set->buffers_ready) {
        for (int32_t i = 0; i < C; ++i) set->chunks[i].filled = set->chunks[i].fills = 0;
        if (set->buffer_record_bytes < set->record_bytes) {
            for (int32_t i = 0; i < C; ++i) {
                ObsChunk* ch = &set->chunks[i];
                engine_release(ch->pool, ch->buffer);
                ch->buffer = nullptr;
                ch->capacity = 0;
            }
            set->buffers_ready = 0;
        }
    }
    if (!set->buffers_ready) {
        set->buffer_record_bytes = set->record_bytes;
        const int64_t R =
            rows_per_chunk(ctx->obs_count, C, set->record_bytes, set->records_per_chunk_option, available);
        if (double(C) * double(set->record_bytes) * double(R) > 256.0 * available) return 1;
        for (int32_t i = 0; i < C; ++i) {
            ObsChunk* ch = &set->chunks[i];
            ch->buffer = static_cast<double*>(engine_alloc(ch->pool, set->record_bytes * R, false));
            if (ch->buffer == nullptr) return 1;
            ch->capacity = int32_t(R);
            ch->filled = ch->fills = 0;
        }
        set->buffers_ready = 1;
    }
    set->next_obs = 0;
    set->pass_counter_b = 0;

    LsqPass lp{ctx, calls, p, int64_t(p) + 2, L};
    g_lsq_pass = &lp;
    ThreadRunSpec spec{};
    spec.item_count = C;
    spec.items = set->chunk_ptrs;
    spec.step = lsq_fill_chunk;
    spec.work = lsq_chunk_crossproducts;
    const int32_t result = calls->run_threads(&spec);
    g_lsq_pass = nullptr;
    if (result > 42) {
        reset_obs_buffers(ctx);
        calls->end_step(ctx, result, 1012);
        return 1;
    }
    if (result != 0) return 1;
    // The chunks' sums in chunk order: the same sums on every run.
    for (int32_t i = 0; i < C; ++i) {
        const ObsChunk* ch = &set->chunks[i];
        if (ch->fills == 0) continue;
        for (int64_t j = 0; j < L; ++j) xy[j] += ch->partial_hessian[j];
    }
    *used = set->pass_counter_b;
    return 0;
}

// The moment start of a beta response's precision about the least-squares
// fit: with s2 the residual mean square Q / (n - rank), the mean over the
// frequencies of mu (1 - mu) / (dmu s2) - 1, when that total is positive.
void beta_precision_start(PelFitContext* ctx, const EngineCallees* calls, double q) {
    OptimState* os = ctx->optim;
    const DistributionSet* ds = ctx->dist_set;
    const int32_t at = ds != nullptr ? ds->scale_index[kDistBeta - 1] : -1;
    const double s2 = q / (ctx->used_obs - ctx->fixed_param_count);
    if (at < 0 || at >= os->capacity || !(s2 > 0.0) || !std::isfinite(s2)) return;
    if (ctx->fixed_solution != nullptr && ctx->fixed_pivot_mask != nullptr)
        mask_scatter_vector(os->params, ctx->fixed_solution, ctx->fixed_pivot_mask, ctx->fixed_column_count, 0);
    // The solution is that of the columns as given.
    const uint8_t single = ctx->single_obs_mode, only = ctx->fixed_only_mode, scaled = ctx->scaled_columns;
    ctx->single_obs_mode = ctx->fixed_only_mode = 1;
    ctx->scaled_columns = 0;
    double T = 0.0, W = 0.0;
    const EngineObservation* o = ctx->engine_obs;
    for (int64_t k = 0; k < ctx->obs_count; ++k) {
        if (calls->load_observation(ctx, k) != 0) continue;
        const double f = std::isfinite(o->f) ? o->f : 1.0;
        const double term = o->mu * (1.0 - o->mu) / (o->dmu * s2) - 1.0;
        if (!std::isfinite(term)) continue;
        W += f;
        T += term;
    }
    ctx->single_obs_mode = single;
    ctx->fixed_only_mode = only;
    ctx->scaled_columns = scaled;
    if (T > ctx->singular_tolerance && W > 0.0) os->params[at] = T / W;
}

}  // namespace

int32_t least_squares_start(PelFitContext* ctx, double* xy) {
    OptimState* os = ctx->optim;
    const int32_t p = ctx->fixed_column_count;
    const int64_t L = int64_t(p + 1) * (p + 2) / 2;
    const EngineCallees* calls = engine_callees(ctx);
    if (os == nullptr || os->params == nullptr || ctx->engine_obs == nullptr || p < 1 ||
        calls->load_observation == nullptr)
        return 5;
    const uint8_t single = ctx->single_obs_mode, from_file = ctx->rows_from_work_file;
    const uint8_t start_pass = ctx->fixed_start_pass, scaled = ctx->scaled_columns;
    ctx->transform_response = 1;
    ctx->fixed_start_pass = 1;
    ctx->scaled_columns = 0;
    ctx->single_obs_mode = 1;
    ctx->rows_from_work_file = 0;
    std::fill_n(xy, L, 0.0);
    if ((ctx->scale_in_covparms != 0 || ctx->profiled_param_count != 0) && ctx->dist != kDistByObs)
        block_scale_weight(ctx, ctx->dist);

    int64_t used = 0;
    int32_t threaded = 1;
    if (ctx->obs_chunks != nullptr) {
        threaded = threaded_lsq_pass(ctx, calls, xy, &used);
        if (threaded != 0) std::fill_n(xy, L, 0.0);
    }
    if (threaded != 0) {
        std::vector<double> row(static_cast<size_t>(p) + 1);
        for (int64_t k = 0; k < ctx->obs_count; ++k) {
            double weight = 0.0;
            if (!working_row(ctx, calls, k, row.data(), &weight)) continue;
            const double r = std::sqrt(weight);
            for (double& v : row) v *= r;
            if (numeric::packed_rank1_update_guarded(row.data(), p + 1, 1.0, xy) != 0) ++used;
        }
    }
    ctx->single_obs_mode = single;
    ctx->rows_from_work_file = from_file;
    ctx->fixed_start_pass = start_pass;
    ctx->scaled_columns = scaled;
    ctx->transform_response = 0;
    if (used == 0) {
        ctx->solution_tag = ctx->scaled_columns;
        return 5;
    }
    std::vector<char> mask(static_cast<size_t>(p) + 2, numeric::kPivotUnswept);
    std::vector<double> work(2 * (static_cast<size_t>(p) + 1));
    sweep_packed(xy, 0, p, p + 1, mask.data(), work.data(), work.data() + p + 1, ctx->singular_tolerance, nullptr, 1);
    // The response row holds the solution of the swept columns.
    for (int32_t j = 0, at = 0; j < p; ++j)
        if (ctx->fixed_pivot_mask == nullptr || ctx->fixed_pivot_mask[j] == '1')
            os->params[at++] = mask[size_t(j)] == numeric::kPivotSwept ? xy[packed_at(p, j)] : 0.0;
    if (ctx->dist == kDistBeta) beta_precision_start(ctx, calls, xy[L - 1]);
    if (ctx->scaled_columns) {
        scale_solution(ctx, os->params);
        ctx->solution_tag = 1;
    }
    return 0;
}

int32_t multinomial_intercept_start(const double* counts, int32_t K, int32_t reference, double held_value,
                                    double tolerance, double* intercepts) {
    const int32_t n = K + 1;
    const size_t k_count = static_cast<size_t>(K);
    std::vector<double> S(static_cast<size_t>(n) * (n + 1) / 2), prob(k_count), observed(k_count), t(k_count, 0.0),
        t0(k_count);
    std::vector<double> work(2 * static_cast<size_t>(n));
    std::vector<char> mask(static_cast<size_t>(n) + 1, numeric::kPivotUnswept);
    t[size_t(reference)] = std::isfinite(held_value) ? held_value : 0.0;
    double N = 0.0;
    bool empty = false;
    for (int32_t k = 0; k < K; ++k) {
        N += counts[k];
        empty = empty || counts[k] == 0.0;
    }
    for (int32_t k = 0; k < K; ++k) observed[size_t(k)] = counts[k] / (N + (empty ? 1.0 : 0.0));
    t0 = t;
    for (int32_t iteration = 0; iteration < 50; ++iteration) {
        double total = 0.0;
        for (int32_t k = 0; k < K; ++k) total += prob[size_t(k)] = std::exp(std::min(t[size_t(k)], 709.0));
        for (double& v : prob) v /= total;
        std::fill(S.begin(), S.end(), 0.0);
        for (int32_t k = 0; k < K; ++k) S[size_t(packed_at(K, k))] = observed[size_t(k)] - prob[size_t(k)];
        for (int32_t l = 0; l < K; ++l)
            for (int32_t m = 0; m <= l; ++m) {
                if (l == reference || m == reference) continue;
                S[size_t(packed_at(l, m))] =
                    l == m ? prob[size_t(l)] * (prob[size_t(l)] - 1.0) : prob[size_t(l)] * prob[size_t(m)];
            }
        sweep_packed(S.data(), 0, K, n, mask.data(), work.data(), work.data() + n, tolerance, nullptr, 0);
        // A category whose probability has all but vanished gives a pivot
        // the sweep cannot take: no step moves it, which is no convergence.
        for (int32_t k = 0; k < K; ++k)
            if (k != reference && mask[size_t(k)] != numeric::kPivotSwept) return 0;
        for (int32_t k = 0; k < K; ++k)
            if (mask[size_t(k)] == numeric::kPivotSwept) t[size_t(k)] -= S[size_t(packed_at(K, k))];
        double change = 0.0;
        for (int32_t k = 0; k < K; ++k) change = std::max(change, std::fabs(t[size_t(k)] - t0[size_t(k)]));
        if (!std::isfinite(change)) return 0;
        if (change < 1e-4) {
            for (int32_t k = 0, at = 0; k < K; ++k)
                if (k != reference) intercepts[at++] = t[size_t(k)];
            return 1;
        }
        t0 = t;
    }
    return 0;
}

int32_t fixed_effects_start_values(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    if (os == nullptr || os->params == nullptr) return 0;
    ctx->scale_parm_factor = 1.0;
    if (ctx->dist == kDistMultinomial) return multinomial_start_values(ctx);
    double* x = os->params;
    scale_parameter_starts(ctx, x);

    const int32_t p = ctx->fixed_column_count;
    const int32_t s = ctx->fixed_param_count;
    const char* mask = ctx->fixed_pivot_mask;
    auto kept = [&](int32_t j) { return mask == nullptr || mask[j] == '1'; };
    // The response row of the swept cross-products: the least-squares
    // solution of the kept columns.
    auto gather_least_squares = [&](double* to) {
        if (ctx->xy_store == nullptr) return false;
        const double* row = ctx->xy_store + int64_t(p) * (p + 1) / 2;
        for (int32_t j = 0, at = 0; j < p && at < s; ++j)
            if (kept(j)) to[at++] = row[j];
        return true;
    };
    const bool unit_mean = ctx->dist == kDistBinomial || ctx->dist == kDistBinary || ctx->dist == kDistBeta;
    if (ctx->link == kLinkIdentity && !unit_mean) {
        if (gather_least_squares(x) && ctx->scaled_columns) {
            scale_solution(ctx, x);
            ctx->solution_tag = 1;
        }
        return 0;
    }

    // The link of the mean response in the intercept, the other columns at 0.
    // (The statements run for it: only when it is used.)
    const bool intercept = !ctx->no_intercept && s > 0 && kept(0);
    // A binomial or binary response starts at 0: the data pass's mean and
    // cross-products hold its counts or codes, not the modelled proportion,
    // and zeros start every coding of the event alike.
    const bool events = ctx->dist == kDistBinomial || ctx->dist == kDistBinary;
    // A mean the statements write out may reach the mean response from one
    // side of 0 only (-1 / eta from below): the Newton steps that start
    // above 0 never cross it, so those from just below 0 are tried next.
    auto mean_eta = [&] {
        if (events || ctx->data == nullptr) return 0.0;
        for (const double start : {0.0, -2.0 * kSmallLinp}) {
            const double eta = link_value(ctx, start, ctx->data->mean_response);
            if (std::isfinite(eta)) return eta;
        }
        return 0.0;
    };
    auto mean_start = [&](double* to) {
        std::fill_n(to, s, 0.0);
        if (intercept) to[0] = mean_eta();
    };

    if (ctx->method_code != -1 && ctx->fixed_refit_flag) {
        // The first linearisation of the pseudo-likelihood loop is about this
        // start: about zero, a log link's first mean is 1 whatever the size
        // of the response.
        if (!events) mean_start(x);
        ctx->solution_tag = ctx->scaled_columns;
        return 0;
    }
    if (ctx->user_variance) {
        // Linearised about the link of the mean response, a mean every
        // observation admits.
        mean_start(x);
        std::vector<double> xy(static_cast<size_t>(p + 1) * (p + 2) / 2);
        if (least_squares_start(ctx, xy.data()) == 0) return 0;
    }
    // A mean the statements give has no link of ours to take the mean
    // response through: the least-squares solution of the response, unless
    // its intercept puts the mean far off the response (exp(251) or
    // exp(-251) for a response about 300, or a mean of the wrong sign),
    // where the intercept at the statements' linear predictor of the mean
    // response starts instead. (The integral approximations start such a
    // mean as the built-in link they write out, so that both fits take the
    // same path.)
    if (ctx->link == kLinkUserMean && ctx->method_code == -1) {
        if (gather_least_squares(x)) {
            const double m = ctx->data != nullptr ? ctx->data->mean_response : 0.0;
            const double at = intercept ? inverse_link_value(ctx, x[0], nullptr, nullptr) : m;
            // Near: for a positive mean response within a factor of 100 of it
            // (a mean of exp(-251) is no start for a response near 300), else
            // within 100 times its size.
            const bool near = m > 0 ? at > m / 100 && at < m * 100
                                    : std::isfinite(at) && std::fabs(at - m) <= 100 * std::max(std::fabs(m), 1.0);
            if (near) {
                if (ctx->scaled_columns) {
                    scale_solution(ctx, x);
                    ctx->solution_tag = 1;
                }
                return 0;
            }
        }
        mean_start(x);
        ctx->solution_tag = ctx->scaled_columns;
        return 0;
    }
    if (p == 1 && intercept) {
        const double eta = mean_eta();
        if (ctx->fixed_solution != nullptr) ctx->fixed_solution[0] = eta;
        x[0] = eta;
        ctx->solution_tag = ctx->scaled_columns;
        return 0;
    }
    // The best of the least-squares solution, zeros and ones by objective.
    // The candidates are points of the columns as given; centred and scaled
    // columns evaluate each at its image, so the fit starts where it would
    // on the columns as given (the mean start of the scaled form stops a
    // Newton run by the relative gradient criterion short of the optimum).
    OptimizerBridge* b = &ctx->optimizer;
    if (events || b->run_state == nullptr || b->problem == nullptr || s < 1) {
        mean_start(x);
        return 0;
    }
    std::vector<double> chosen(static_cast<size_t>(s)), candidate(static_cast<size_t>(s));
    double best = kNotComputable;
    bool have = false;
    ctx->trial_evaluation = 1;
    auto evaluate = [&](const std::vector<double>& v) {
        std::copy(v.begin(), v.end(), x);
        if (ctx->scaled_columns) scale_solution(ctx, x);
        const int32_t rc = optimizer_objective_callback(b);
        const double f = rc == 0 && std::isfinite(os->objective) ? os->objective : kNotComputable;
        if (f < best) {
            best = f;
            chosen = v;
            have = true;
        }
    };
    if (gather_least_squares(candidate.data())) evaluate(candidate);
    std::fill(candidate.begin(), candidate.end(), 0.0);
    evaluate(candidate);
    std::fill(candidate.begin(), candidate.end(), 1.0);
    evaluate(candidate);
    // The link of the mean response in the intercept, every row at the mean:
    // when none of the others gives a mean the distribution admits (a
    // reciprocal link is at no mean at 0), and for a normal response under
    // another link than the identity, whose least-squares line is on the
    // response's own scale (a log mean of e^300 for a response near 300).
    const bool normal = ctx->dist == kDistNormal || ctx->dist == kDistLognormal;
    if (!have || (normal && ctx->link != kLinkIdentity)) {
        mean_start(candidate.data());
        evaluate(candidate);
    }
    ctx->trial_evaluation = 0;
    if (!have) return 5;
    std::copy(chosen.begin(), chosen.end(), x);
    if (ctx->fixed_solution != nullptr && mask != nullptr) mask_scatter_vector(x, ctx->fixed_solution, mask, p, 0);
    if (ctx->scaled_columns) {
        scale_solution(ctx, x);
        ctx->solution_tag = 1;
    }
    b->run_state->evaluations = 0;
    os->run_evaluations = 0;
    os->evaluations = 0;
    return 0;
}

}  // namespace ovr::peltrax
