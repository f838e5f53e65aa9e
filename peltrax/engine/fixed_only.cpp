// The exact likelihood of models without G-side random effects: one pass over
// the observations adds each log likelihood to its distribution's sums and,
// by request level, the gradient in the fixed effects and the scale and the
// Hessian of minus the log likelihood. The Hessian request may spread the
// rank-one updates over host threads; the observations are read by the main
// thread alone and the value terms are summed in data order either way.
#include <cmath>
#include <cstring>

#include "common/host/thread_runner.h"
#include "common/numeric/gamma.h"
#include "common/numeric/vector_kernels.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"

namespace ovr::peltrax {
namespace {

// Evaluates a model by loading one observation at a time into the shared engine_obs record,
// turning it into value terms and, from level 2, derivative terms. fixed_only_derivs checks the
// buffers, tries threaded_pass for an eligible Hessian request, and falls back to sequential_pass
// when that gives up. In the threaded path fill_step copies observations into chunk records,
// chunk_work turns them into partial sums, and threaded_pass merges these at the end. Both paths
// add to the accumulators, gradient and Hessian without clearing them, so these must hold their
// starting values beforehand.
constexpr double kHuge = 1.3407807929942596e154;
constexpr double kTinyVariance = 1.491668147e-154;

bool bad(double x) { return !std::isfinite(x); }

// A += a x x' (packed lower triangle) with the guarded rule of the numeric
// library (a zero or missing multiplier, or a missing entry, adds nothing;
// zero entries are skipped), written out so that the per-observation update
// stays in registers instead of a library call per row.
void rank1_guarded(const double* x, int32_t n, double a, double* A) {
    if (numeric::is_missing_bits(a) || a == 0.0) return;
    // All entries are tested before the first update, so a row with a missing entry leaves A
    // wholly untouched instead of half updated.
    for (int32_t i = 0; i < n; ++i)
        if (numeric::is_missing_bits(x[i])) return;
    for (int64_t i = 0; i < n; ++i) {
        if (x[i] == 0.0) continue;
        const double ax = a * x[i];
        // Row i of the packed triangle starts after the 1 + 2 + ... + i entries of the rows above
        // it: row 2 starts at element 3.
        double* row = A + i * (i + 1) / 2;
        for (int64_t j = 0; j <= i; ++j) row[j] += ax * x[j];
    }
}

// What the pass reads once.
struct Pass {
    PelFitContext* ctx;
    const EngineCallees* calls;
    int32_t level;
    int32_t n;  // parameters
    int32_t q;  // kept fixed-effects columns
    int32_t p;  // design columns
    double tiny;
    // Enters the scale derivatives by the chain rule: once in the gradient and in the cross terms
    // with the fixed effects, squared in the scale's own second derivative.
    double c;   // scale_parm_factor
    bool scoring;
};

// A huge objective is stored along with the status, so that the point does not look like an
// improvement to a minimiser that reads only the value.
int32_t failure(PelFitContext* ctx, int32_t level) {
    if (ctx->optim != nullptr) ctx->optim->objective = kHuge;
    return level >= 3 ? kEngineHessianFailed : level == 2 ? kEngineGradientFailed : kEngineSingular;
}

// Looks up the sums of a distribution code, which counts from 1 while the tables count from 0. The
// scale position goes to r even when the accumulator index is out of range and null is returned; r
// stays -1 when there is no set or the code is out of range.
DistributionAccumulator* accumulator_of(PelFitContext* ctx, int32_t code, int32_t* r) {
    DistributionSet* set = ctx->dist_set;
    *r = -1;
    if (set == nullptr || code < 1 || code > kMaxDistCode) return nullptr;
    const int32_t a = set->accumulator_index[code - 1];
    *r = set->scale_index[code - 1];
    return a >= 0 && a < set->count ? &set->accumulators[a] : nullptr;
}

double model_variance(int32_t code, double mu, double t_df) {
    switch (code) {
        case kDistPoisson: return mu;
        case kDistBinomial:
        case kDistBinary: return mu * (1 - mu);
        case kDistGamma:
        case kDistExponential: return mu * mu;
        case kDistInvGauss: return mu * mu * mu;
        case kDistGeometric: return mu * mu + mu;
        case kDistT: return t_df / (t_df - 2);
        default: return 1.0;
    }
}

// The value terms of one observation: log likelihood, Pearson term (NaN when
// the Pearson sum becomes missing, no term: 0 with has_pearson clear) and the
// squared residual. Fills the scale and variance. false: the observation
// cannot be used.
struct ObsValues {
    double loglik;
    double pearson;
    double sq;
    double s;
    double v;
    int32_t code;
    uint8_t pearson_missing;
};

bool observation_values(const Pass& ps, EngineObservation* o, ObsValues* out) {
    PelFitContext* ctx = ps.ctx;
    const int32_t code = ctx->dist_variable ? o->dist_code : ctx->dist;
    out->code = code;
    int32_t r = -1;
    accumulator_of(ctx, code, &r);
    const double y = o->y, w = o->w, f = o->f, mu = o->mu;
    // The magnitude limit comes on top of the finite test because mu is squared, and for some
    // distributions cubed, further down.
    if (bad(mu) || std::fabs(mu) > kHuge) return false;
    double v = 0.0;
    if (ctx->user_variance) {
        v = o->variance;
        if (bad(v)) return false;
        // A user variance of practically zero is replaced, since the Pearson term and the expected
        // weight divide by it.
        if (std::fabs(v) <= kTinyVariance) v = 2.0 * ctx->singular_tolerance;
    } else {
        v = model_variance(code, mu, ctx->t_df);
    }
    double s = 1.0;
    // Without a scale position or parameter values the scale parameter counts as 1.
    const double cv = r >= 0 && ctx->covparm_values != nullptr ? ctx->covparm_values[r] : 1.0;
    if (code == kDistNormal || code == kDistLognormal)
        s = ctx->specials != nullptr && ctx->specials->variance_assigned ? ps.c : ps.c * cv;
    else if (code == kDistGamma || code == kDistInvGauss || code == kDistNegBin || code == kDistT ||
             code == kDistBeta)
        s = cv;
    out->s = s;
    out->v = v;
    const double e = (y - mu) * (y - mu);
    out->sq = e * w * f;
    out->pearson = 0.0;
    out->pearson_missing = 0;
    if (code == kDistNegBin) {
        // Variance of the negative binomial mean with weight w: mu = 2, s = 0.5 and w = 1 give 2 +
        // 0.5 * 4 = 4. When it falls below tiny the term is flagged missing, which add_values
        // carries into the whole sum.
        const double t = mu + s * mu * mu / w;
        if (t < ps.tiny) out->pearson_missing = 1;
        else out->pearson = f * e / t;
    } else if (code == kDistBeta) {
        // With mu at or beyond either end of (0, 1) the Pearson term stays 0 and is not flagged
        // missing.
        if (ps.tiny < mu && mu < 1 - ps.tiny) out->pearson = f * e / (mu * (1 - mu) / (1 + s / w));
    } else if (code == kDistBinomial && o->trials > 0 && o->trials != 1.0) {
        // y holds the events of n trials: the proportion's term n (y/n - mu)^2 / V(mu).
        const double n = o->trials, d = y / n - mu;
        // Three events in ten trials with mu = 0.2 and f = w = 1 give d = 0.1, v = 0.16 and a term
        // of 10 * 0.01 / 0.16 = 0.625. A single trial takes the general branch below, which gives
        // the same value as this formula at n = 1.
        out->pearson = f * w * n * d * d / v;
    } else {
        out->pearson = e * w * f / v;
    }
    double l = o->logl;
    // NaN and plus infinity fail here, but minus infinity passes, so that the continuation below
    // can replace it. Without a continuation it is caught by the second test.
    if (bad(l) && !(l <= -1e20)) return false;
    const double floor_value = ctx->loglik_bounds != nullptr ? ctx->loglik_bounds->floor : -1e20;
    // The continuation reads a binomial response as the proportion of events.
    if (ctx->loglik_continuation != nullptr && l <= floor_value)
        l = obs_log_likelihood(ctx, code, f, w, code == kDistBinomial && o->trials > 0 ? y / o->trials : y, mu,
                               ps.tiny);
    if (bad(l)) return false;
    out->loglik = l;
    return true;
}

void add_values(PelFitContext* ctx, const ObsValues& v) {
    int32_t r = -1;
    DistributionAccumulator* a = accumulator_of(ctx, v.code, &r);
    if (a == nullptr) return;
    a->sq_resid_sum += v.sq;
    if (v.code == kDistNegBin) {
        // Missing is sticky for the negative binomial: after one missing term, later terms leave
        // the sum alone.
        if (!std::isnan(a->pearson_sum)) {
            if (v.pearson_missing) a->pearson_sum = engine_missing();
            else a->pearson_sum += v.pearson;
        }
    } else {
        a->pearson_sum += v.pearson;
    }
    a->loglik_sum += v.loglik;
}

// The scale has a derivative position only if the distribution has a scale, the optimiser works on
// it, it is not held fixed and its index is valid. Callers may use r as an index into g and H only
// when this returns true.
bool scale_free(PelFitContext* ctx, int32_t code, int32_t* r) {
    DistributionAccumulator* a = accumulator_of(ctx, code, r);
    return a != nullptr && a->has_scale && ctx->scale_in_optimisation && !a->scale_fixed && *r >= 0;
}

// The expected-information multiplier f u dmu^2 of observation step 7.
bool expected_weight(const Pass& ps, int32_t code, double f, double w, double s, double v,
                     double mu, double dmu, double* out) {
    if (bad(v) || v < 0 || bad(dmu)) return false;
    double u;
    if (code == kDistNormal || code == kDistGamma || code == kDistInvGauss || code == kDistLognormal)
        u = w / (s * v);
    else if (code == kDistNegBin) {
        if (mu < ps.tiny || s < ps.tiny) return false;
        // Equals 1 / (mu + s mu^2 / w), the reciprocal of the variance in the Pearson term: mu =
        // 2, s = 0.5, w = 1 give 0.5 - 0.5 / 2 = 0.25 = 1 / 4. Both divisors were tested through
        // mu and s just above.
        u = 1 / mu - s / (s * mu + w);
    } else {
        u = w / v;
    }
    *out = f * u * dmu * dmu;
    return true;
}

// Trigamma values at the two beta shape parameters, pp * mu and pp * (1 - mu) with pp = s / w.
// Returns false when either argument hits a pole, and the outputs must then not be used.
bool beta_terms(double s, double w, double mu, double* t1, double* t2, double* pp) {
    int pole1 = 0, pole2 = 0;
    *pp = s / w;
    *t1 = numeric::trigamma(*pp * mu, &pole1);
    *t2 = numeric::trigamma(*pp * (1 - mu), &pole2);
    return pole1 == 0 && pole2 == 0;
}

// Derivative terms of one observation into gradient g and packed Hessian H.
// observed_tolerance: |d2| at or below it adds nothing (negative: kept).
bool add_derivatives(const Pass& ps, const double* x, double d1, double d1s, double d2, double d2s,
                     double d2ss, double dmu, double s, double w, double f, double mu, double v,
                     int32_t code, int32_t r, bool free_scale, double observed_tolerance,
                     double* g, double* H) {
    // A false return can leave g or H already partly updated, so callers have to fail the whole
    // evaluation and not just skip the observation.
    const int32_t q = ps.q;
    if (g != nullptr) {
        if (bad(d1)) return false;
        for (int32_t k = 0; k < q; ++k) g[k] += d1 * x[k];
        if (free_scale) {
            if (bad(d1s)) return false;
            g[r] += ps.c * d1s;
        }
    }
    if (H == nullptr) return true;
    // Start of row r in the packed Hessian. The cross terms are written at row_r[0 .. q-1], which
    // are entries of row r only if the scale position comes after the q fixed effects: with q = 3
    // and r = 3 the row starts at 6, the cross terms fill 6 to 8 and the diagonal is 9.
    double* row_r = free_scale ? H + static_cast<int64_t>(r) * (r + 1) / 2 : nullptr;
    if (!ps.scoring) {
        if (bad(d2)) return false;
        // Written as a negated comparison so that a negative tolerance keeps each finite d2, zero
        // included. The minus sign turns the derivative of the log likelihood into one of its
        // negative.
        if (!(std::fabs(d2) <= observed_tolerance))
            rank1_guarded(x, q, -d2, H);
        if (free_scale) {
            if (bad(d2s) || bad(d2ss)) return false;
            for (int32_t k = 0; k < q; ++k) row_r[k] += -ps.c * d2s * x[k];
            row_r[r] -= ps.c * ps.c * d2ss;
        }
        return true;
    }
    // Beta needs its own expected terms because its mean and scale are not orthogonal: the cross
    // entries of the scale row are filled here, while the general scoring branch below adds none.
    if (code == kDistBeta) {
        double t1, t2, pp;
        if (bad(dmu) || !beta_terms(s, w, mu, &t1, &t2, &pp)) return false;
        rank1_guarded(x, q, f * s * pp * (t1 + t2) * dmu * dmu, H);
        if (free_scale) {
            if (bad(d2ss)) return false;
            // The cross term vanishes by symmetry at mu = 0.5, where both trigamma values are
            // equal.
            const double m = -ps.c * f * dmu * pp * (t2 * (1 - mu) - t1 * mu);
            for (int32_t k = 0; k < q; ++k) row_r[k] += m * x[k];
            row_r[r] -= ps.c * ps.c * d2ss;
        }
        return true;
    }
    double u = 0.0;
    if (!expected_weight(ps, code, f, w, s, v, mu, dmu, &u)) return false;
    rank1_guarded(x, q, u, H);
    if (free_scale) {
        if (bad(d2ss)) return false;
        // Scoring replaces only the fixed-effects block by its expectation; the scale diagonal
        // still uses the observed second derivative d2ss.
        row_r[r] -= ps.c * ps.c * d2ss;
    }
    return true;
}

// The kept entries of the design row.
void gather_x(const Pass& ps, const double* row, double* x) {
    const char* mask = ps.ctx->fixed_pivot_mask;
    if (mask == nullptr) {
        for (int32_t k = 0; k < ps.q; ++k) x[k] = row[k];
        return;
    }
    // In this mode the row is only read, which is why the const can be cast away. The mask must
    // hold q ones over its p characters, as x has room for q values.
    mask_scatter_vector(const_cast<double*>(row), x, mask, ps.p, 1.0, 'g', 0);
}

// Reads, sums and differentiates in data order and stops at the first unusable observation. The
// terms of earlier observations then stay in the accumulators, g and H, so the returned status has
// to be checked before those are used.
int32_t sequential_pass(const Pass& ps, double* xbuf) {
    PelFitContext* ctx = ps.ctx;
    EngineObservation* o = ctx->engine_obs;
    double* g = ps.level >= 2 && ctx->optim != nullptr ? ctx->optim->gradient : nullptr;
    double* H = ps.level >= 3 && ctx->optim != nullptr ? ctx->optim->hessian : nullptr;
    for (int64_t k = 0; k < ctx->obs_count; ++k) {
        if (ps.calls->load_observation(ctx, k) != 0) return failure(ctx, ps.level);
        ObsValues v{};
        if (!observation_values(ps, o, &v)) return failure(ctx, ps.level);
        add_values(ctx, v);
        // Value-only requests end here, so derivative fields are not read and the design row is
        // not gathered.
        if (ps.level < 2) continue;
        int32_t r = -1;
        const bool free_scale = scale_free(ctx, v.code, &r);
        gather_x(ps, o->x, xbuf);
        if (!add_derivatives(ps, xbuf, o->d1, o->d1s, o->d2, o->d2s, o->d2ss, o->dmu, v.s, o->w,
                             o->f, o->mu, v.v, v.code, r, free_scale, ctx->singular_tolerance, g,
                             H))
            return failure(ctx, ps.level);
    }
    return 0;
}

// ---- the threaded Hessian pass ----

struct ThreadPass {
    Pass ps;
    ObsChunkSet* set;
    int32_t per_record;  // doubles per record
    int32_t records;     // records per block
    int64_t handed;      // blocks handed out
    int32_t r;
    bool free_scale;
    bool failed;         // an observation could not be read or used
};


// Serves one chunk per call: takes the chunk's next block, loads its observations and packs them
// as records for chunk_work. Loading goes through the single engine_obs record, so two calls must
// not overlap.
void fill_step(void* item, int32_t* status, int32_t) {
    auto* chunk = static_cast<ObsChunk*>(item);
    PelFitContext* ctx = chunk->fit;
    ObsChunkSet* set = ctx->obs_chunks;
    // The set's fixed_solution pointer is borrowed to carry the pass state, which lives on the
    // stack of threaded_pass and is valid only during the run.
    auto* tp = reinterpret_cast<ThreadPass*>(set->fixed_solution);  // the pass, while it runs
    chunk->filled = 0;
    chunk->cursor = chunk->buffer;
    // The run ends once all blocks are handed out or an observation has failed. The chunk was
    // marked empty first, so a work call on it would add nothing.
    if (tp->failed || tp->handed >= set->block_count) {
        *status = tp->handed >= set->block_count || tp->failed ? kStepEndRun : kStepContinue;
        return;
    }
    *status = kStepContinue;
    const int64_t b = chunk->next_block;
    if (b >= set->block_count) return;  // this chunk is done; the others go on
    // Blocks are dealt out by a fixed stride: with 4 chunks, chunk 1 takes blocks 1, 5, 9 and so
    // on. Which observations a partial sum holds therefore does not depend on thread timing.
    chunk->next_block += set->chunk_count;
    ++tp->handed;
    const int64_t first = b * tp->records;
    const int64_t last = std::min<int64_t>(ctx->obs_count, first + tp->records);
    EngineObservation* o = ctx->engine_obs;
    for (int64_t k = first; k < last; ++k) {
        ObsValues v{};
        if (tp->ps.calls->load_observation(ctx, k) != 0 || !observation_values(tp->ps, o, &v)) {
            tp->failed = true;
            *status = kStepEndRun;
            return;
        }
        double* rec = chunk->cursor;
        gather_x(tp->ps, o->x, rec);
        // The layout is x, d1, [d1s], d2, [d2s, d2ss] and seven scoring values, the bracketed ones
        // only with a free scale. chunk_work must read in this same order and per_record must
        // match the count: q = 3 with free scale and scoring gives 3 + 2 + 3 + 7 = 15 doubles.
        double* d = rec + tp->ps.q;
        *d++ = o->d1;
        if (tp->free_scale) *d++ = o->d1s;
        *d++ = o->d2;
        if (tp->free_scale) {
            *d++ = o->d2s;
            *d++ = o->d2ss;
        }
        if (tp->ps.scoring) {
            *d++ = o->dmu;
            *d++ = v.s;
            *d++ = o->w;
            *d++ = o->f;
            *d++ = o->mu;
            *d++ = v.v;
            *d++ = o->trials;
        }
        // Value terms go to a slot fixed by the observation's index, not to the chunk, so that
        // threaded_pass can add them in data order afterwards.
        double* val = set->values + k * 4;
        val[0] = v.loglik;
        val[1] = v.pearson;
        val[2] = v.sq;
        val[3] = v.pearson_missing;
        chunk->cursor += tp->per_record;
        ++chunk->filled;
    }
    if (chunk->filled > 0) ++chunk->fills;
}

// Adds the chunk's records into its own partial gradient and Hessian. It writes to nothing outside
// the chunk and only reads the shared pass, so chunks can run side by side without locks.
int32_t chunk_work(void* item) {
    auto* chunk = static_cast<ObsChunk*>(item);
    PelFitContext* ctx = chunk->fit;
    auto* tp = reinterpret_cast<ThreadPass*>(ctx->obs_chunks->fixed_solution);
    const Pass& ps = tp->ps;
    const double* rec = chunk->buffer;
    for (int32_t i = 0; i < chunk->filled; ++i, rec += tp->per_record) {
        const double* x = rec;
        const double* d = rec + ps.q;
        const double d1 = *d++;
        const double d1s = tp->free_scale ? *d++ : 0.0;
        const double d2 = *d++;
        double d2s = 0.0, d2ss = 0.0;
        if (tp->free_scale) {
            d2s = *d++;
            d2ss = *d++;
        }
        // Placeholders for the observed Hessian: add_derivatives returns before using them unless
        // scoring is on.
        double dmu = 0, s = 1, w = 1, f = 1, mu = 0, v = 1;
        if (ps.scoring) {
            dmu = d[0];
            s = d[1];
            w = d[2];
            f = d[3];
            mu = d[4];
            v = d[5];
        }
        // A data-dependent failure fails the evaluation, never the step.
        if (!add_derivatives(ps, x, d1, d1s, d2, d2s, d2ss, dmu, s, w, f, mu, v, ctx->dist, tp->r,
                             tp->free_scale, -1.0, chunk->partial_gradient,
                             chunk->partial_hessian))
            chunk->status = 1;
    }
    chunk->filled = 0;
    return 0;
}

// Sets up chunks, buffers and partial sums; false gives up (sequential).
bool prepare_chunks(ThreadPass* tp) {
    PelFitContext* ctx = tp->ps.ctx;
    ObsChunkSet* set = tp->set;
    HostPool* pool = ctx->procedure_pool;
    const int32_t n = tp->ps.n;
    const int32_t C = set->chunk_count;
    if (n < 1 || C < 2 || set->chunks == nullptr || set->chunk_ptrs == nullptr) return false;
    set->record_bytes = 8 * tp->per_record;
    const int64_t N = ctx->obs_count;
    int64_t R = set->records_per_chunk_option;
    if (R <= 0) {
        // Aims at about two blocks per chunk for small data and four for large. With 4 chunks and
        // 120-byte records, 100000 observations give R = 12500 and 8 blocks; 1000000 give 62500,
        // cut to 17476 by the cache limit below, and 58 blocks.
        R = N < 200000 ? N / (2 * C) : N / (4 * C);
        // Each chunk's buffer stays within 2 MiB (in bytes, not kilobytes),
        // so that a filled chunk is still in cache when its worker adds it
        // up and the workers are handed work early and often.
        const int64_t cache_records = (int64_t{2} << 20) / set->record_bytes;
        if (R > cache_records) R = cache_records;
        // The minimum is applied after the cache limit and so overrides it for very long records.
        // A block size set by option skips these rules but not the total cap below.
        if (R <= 20) R = 20;
    }
    // Buffers are sized in bytes and capped at 1 GiB over all chunks.
    const int64_t cap = int64_t{1} << 30;
    if (R * set->record_bytes * C > cap) R = cap / (static_cast<int64_t>(set->record_bytes) * C);
    if (R < 1) return false;
    const int64_t hsize = static_cast<int64_t>(n) * (n + 1) / 2;
    // Kept buffers are reused when both the record length and the block size still fit. The reset
    // also drops the partial sums, which the loop then allocates anew.
    if (set->buffers_ready && (set->record_bytes > set->buffer_record_bytes ||
                               R > set->chunks[0].capacity))
        reset_obs_buffers(ctx);
    for (int32_t i = 0; i < C; ++i) {
        ObsChunk* ch = &set->chunks[i];
        ch->fit = ctx;
        ch->index = i;
        ch->pool = pool;
        if (ch->partial_gradient == nullptr || set->param_count != n) {
            engine_release(pool, ch->partial_gradient);
            engine_release(pool, ch->partial_hessian);
            ch->partial_gradient = static_cast<double*>(engine_alloc(pool, 8 * n, true));
            ch->partial_hessian = static_cast<double*>(engine_alloc(pool, 8 * hsize, true));
            if (ch->partial_gradient == nullptr || ch->partial_hessian == nullptr) return false;
        } else {
            // Partial sums kept from an earlier evaluation are added to, so they must start at
            // zero again.
            std::memset(ch->partial_gradient, 0, static_cast<size_t>(n) * 8);
            std::memset(ch->partial_hessian, 0, static_cast<size_t>(hsize) * 8);
        }
        if (ch->buffer == nullptr) {
            ch->buffer = static_cast<double*>(engine_alloc(pool, R * set->record_bytes, false));
            if (ch->buffer == nullptr) return false;
            ch->capacity = static_cast<int32_t>(R);
        }
        ch->filled = 0;
        ch->fills = 0;
        ch->status = 0;
        // Together with the stride in fill_step, starting chunk i at block i makes the chunks
        // cover each block exactly once.
        ch->next_block = i;
        set->chunk_ptrs[i] = ch;
    }
    set->param_count = n;
    set->buffer_record_bytes = set->record_bytes;
    set->buffers_ready = 1;
    tp->records = static_cast<int32_t>(R);
    // Rounded up, so that a short last block is counted; fill_step cuts it at obs_count.
    set->block_count = (N + R - 1) / R;
    set->next_obs = 0;
    set->pass_counter_b = 0;
    set->next_subject = 0;
    // Four doubles per observation, 32 bytes, with room for at least one.
    set->values = static_cast<double*>(engine_alloc(pool, 32 * (N > 0 ? N : 1), false));
    return set->values != nullptr;
}

// 0 done, 1 gave up before starting, or a failure status.
int32_t threaded_pass(const Pass& ps) {
    PelFitContext* ctx = ps.ctx;
    ObsChunkSet* set = ctx->obs_chunks;
    ThreadPass tp{};
    tp.ps = ps;
    tp.set = set;
    // One scale position serves the whole run, which is why models with a distribution per
    // observation do not come here.
    tp.free_scale = scale_free(ctx, ctx->dist, &tp.r);
    tp.per_record = ps.q + 2 + 3 * tp.free_scale + 7 * ps.scoring;
    set->scoring = ps.scoring;
    set->scale_free = tp.free_scale;
    set->request_level = 3;
    if (!prepare_chunks(&tp)) {
        engine_release(ctx->procedure_pool, set->values);
        set->values = nullptr;
        return 1;
    }
    set->fixed_solution = reinterpret_cast<double*>(&tp);
    ThreadRunSpec spec{};
    spec.item_count = set->chunk_count;
    spec.items = set->chunk_ptrs;
    spec.step = fill_step;
    spec.work = chunk_work;
    const int32_t result = ps.calls->run_threads(&spec);
    // The borrowed pointer is cleared before any return, since it refers to a local variable.
    set->fixed_solution = nullptr;
    int32_t status = 0;
    // Results in this range are also reported through end_step; any other non-zero result only
    // fails the evaluation.
    if (result >= 43 && result <= 54) {
        engine_release(ctx->procedure_pool, set->values);
        set->values = nullptr;
        ps.calls->end_step(ctx, result, 1012);
        return failure(ctx, 3);
    }
    bool failed = result != 0 || tp.failed;
    for (int32_t i = 0; i < set->chunk_count; ++i)
        if (set->chunks[i].status != 0) failed = true;
    // Nothing has reached the accumulators, gradient or Hessian up to this point, so a failed run
    // leaves them as they were.
    if (!failed) {
        // Value terms in data order, exactly as the sequential pass adds them.
        for (int64_t k = 0; k < ctx->obs_count; ++k) {
            const double* v = set->values + k * 4;
            ObsValues ov{};
            ov.loglik = v[0];
            ov.pearson = v[1];
            ov.sq = v[2];
            ov.pearson_missing = v[3] != 0.0;
            ov.code = ctx->dist;
            add_values(ctx, ov);
        }
        const int32_t n = ps.n;
        const int64_t hsize = static_cast<int64_t>(n) * (n + 1) / 2;
        double* g = ctx->optim->gradient;
        double* H = ctx->optim->hessian;
        // Merged in chunk order. The grouping of the additions differs from the sequential pass,
        // so the last bits of the derivatives can differ, while the value sums are added alike.
        for (int32_t i = 0; i < set->chunk_count; ++i) {
            const ObsChunk* ch = &set->chunks[i];
            if (ch->fills == 0) continue;
            for (int32_t j = 0; j < n; ++j) g[j] += ch->partial_gradient[j];
            for (int64_t j = 0; j < hsize; ++j) H[j] += ch->partial_hessian[j];
        }
    } else {
        status = failure(ctx, 3);
    }
    engine_release(ctx->procedure_pool, set->values);
    set->values = nullptr;
    return status;
}

}  // namespace

// Returns each chunk's blocks to the pool recorded in it and clears the pointers, so that
// prepare_chunks allocates them again at the new size. The chunks themselves and the values array
// are kept.
void reset_obs_buffers(PelFitContext* ctx) {
    ObsChunkSet* set = ctx->obs_chunks;
    if (set == nullptr) return;
    for (int32_t i = 0; i < set->chunk_count && set->chunks != nullptr; ++i) {
        ObsChunk* ch = &set->chunks[i];
        HostPool* pool = ch->pool != nullptr ? ch->pool : ctx->procedure_pool;
        engine_release(pool, ch->buffer);
        engine_release(pool, ch->aux_buffer);
        engine_release(pool, ch->partial_gradient);
        engine_release(pool, ch->partial_hessian);
        ch->buffer = ch->aux_buffer = ch->partial_gradient = ch->partial_hessian = nullptr;
        ch->pool = nullptr;
        ch->capacity = 0;
    }
    set->buffers_ready = 0;
    set->request_level = -1;
}

int32_t fixed_only_derivs(PelFitContext* ctx) {
    Pass ps{};
    ps.ctx = ctx;
    ps.calls = engine_callees(ctx);
    ps.level = ctx->request_level;
    ps.n = ctx->optim != nullptr ? ctx->optim->param_count : 0;
    ps.p = ctx->fixed_column_count;
    ps.q = ctx->fixed_param_count;
    ps.tiny = ctx->loglik_bounds != nullptr ? ctx->loglik_bounds->tiny : 1e-13;
    ps.c = ctx->scale_parm_factor != 0.0 ? ctx->scale_parm_factor : 1.0;
    ps.scoring = ctx->scoring != 0;
    if (ctx->engine_obs == nullptr || ps.q > ps.p || ps.q < 0) return failure(ctx, ps.level);
    if (ps.level >= 2 && (ctx->optim == nullptr || ctx->optim->gradient == nullptr))
        return failure(ctx, ps.level);
    // Level 3 implies level 2, so optim was already found non-null by the test above.
    if (ps.level >= 3 && ctx->optim->hessian == nullptr) return failure(ctx, ps.level);
    const uint8_t single = ctx->single_obs_mode;
    const uint8_t from_file = ctx->rows_from_work_file;
    // Both reading modes are switched for the pass and put back at the end. A return added in
    // between would leave them changed for later passes.
    ctx->single_obs_mode = 1;
    ctx->rows_from_work_file = 0;
    // Here 1 means not yet computed: it survives when the threaded pass is not eligible or gave up
    // before reading anything, and the sequential pass then starts from untouched sums.
    int32_t status = 1;
    if (ps.level >= 3 && ps.n > 0 && ctx->dist != kDistMultinomial && ctx->obs_chunks != nullptr &&
        ctx->obs_chunks->chunk_count > 1 && !ctx->dist_variable)
        status = threaded_pass(ps);
    if (status == 1) {
        double* xbuf = static_cast<double*>(
            engine_alloc(ctx->procedure_pool, 8 * (ps.q > 0 ? ps.q : 1), false));
        if (xbuf == nullptr) {
            status = failure(ctx, ps.level);
        } else {
            status = sequential_pass(ps, xbuf);
            engine_release(ctx->procedure_pool, xbuf);
        }
    }
    ctx->single_obs_mode = single;
    ctx->rows_from_work_file = from_file;
    return status;
}

}  // namespace ovr::peltrax
