/*
 * Computes a statistic for a vector of estimates and simulates its p-value. simulate_lsmestimate_p
 * sets up one Run, which holds the matrices, the box and the random stream, and one Worker with
 * its own minimiser per thread. The observed point goes through point_statistic first, because
 * each later sample is compared with its result. Samples then follow the path draw,
 * evaluate_sample, point_statistic, either in chunks through the thread pool or serially, and the
 * workers' counts are added up at the end. Once the stream exists, each exit passes through
 * finish, which releases what the run holds.
 */
#include "common/lsmeans/chibar.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/optimizer_extension.h"
#include "common/host/host_context.h"
#include "common/host/thread_runner.h"
#include "common/numeric/chol_row.h"
#include "common/numeric/normal.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/rng/rng.h"

namespace ovr::lsmeans {

namespace {

constexpr double kTinyTolerance = 1.491668147e-154;
constexpr double kDefaultTolerance = 1.110223024625157e-12;
// Serves two purposes: a difference this small relative to the minimum counts as zero, and a
// sample this close below the observed statistic counts as a tie.
constexpr double kRelativeZero = 1.110223024625157e-13;
constexpr int32_t kChunkMin = 10;
constexpr int32_t kChunkMax = 1000;

// The bit pattern is a NaN, so a caller has to test for it with isnan; comparing with == is false
// even against itself.
double missing() {
    const uint64_t bits = 0xFFFFD10000000000ull;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

struct Run;

// State one thread owns while it evaluates. The minimiser's options hold the address of the Worker
// and of the data in x, so a Worker must not move and x must not be resized after set-up; hence
// the unique_ptr in Run.
struct Worker {
    int32_t index = 0;
    int32_t capacity = 0;
    // Samples drawn into buffer and not yet evaluated. A value above 0 after the pool has ended
    // marks work still to be done.
    int32_t in_chunk = 0;
    int32_t chunks = 0;
    double counted = 0;
    double exceed = 0;
    double stat = 0;
    double minimum = 0;
    double observed = 0;
    std::vector<double> y, x, d, ad;
    std::vector<double> buffer;
    BoxMinObject* opt = nullptr;
    Run* run = nullptr;
};

// Shared by the workers. The box, A and L stay fixed once sampling starts, while drawn, stream and
// z change with each draw and so belong to the drawing side alone.
struct Run {
    int32_t k = 0;
    const double* estimates = nullptr;
    std::vector<double> lower, upper;
    std::vector<double> A;  // k x k, a generalized inverse of V
    std::vector<double> L;  // packed lower Cholesky factor of V
    // Kept as a double and possibly fractional. Drawing goes on while drawn < n, so 100.3 leads to
    // 101 samples.
    double n = 0;
    double drawn = 0;
    int32_t threads = 1;
    std::vector<std::unique_ptr<Worker>> workers;
    void* extension = nullptr;
    ovr::rng::RngStream* stream = nullptr;
    std::vector<double> z;
};

// f(x) = (y - x)' A (y - x) and its gradient -2 A (y - x), at the options' x.
int32_t objective_and_gradient(BoxMinObject* o) {
    Worker& w = *static_cast<Worker*>(o->options->user);
    const int32_t k = w.run->k;
    const double* A = w.run->A.data();
    const double* x = o->options->x;
    for (int32_t i = 0; i < k; ++i) w.d[std::size_t(i)] = w.y[std::size_t(i)] - x[i];
    double f = 0;
    for (int32_t i = 0; i < k; ++i) {
        double s = 0;
        for (int32_t j = 0; j < k; ++j) s += A[std::size_t(i) * std::size_t(k) + std::size_t(j)] * w.d[std::size_t(j)];
        w.ad[std::size_t(i)] = s;
        f += w.d[std::size_t(i)] * s;
    }
    w.minimum = f;
    o->result->minimum = f;
    if (o->statistics->value_sink != nullptr) *o->statistics->value_sink = f;
    if (o->result->gradient != nullptr)
        for (int32_t i = 0; i < k; ++i) o->result->gradient[i] = -2.0 * w.ad[std::size_t(i)];
    // Both callbacks end up here, so one call of either raises both counters.
    ++o->statistics->value_count;
    ++o->statistics->gradient_count;
    return 0;
}

int32_t objective(BoxMinObject* o) { return objective_and_gradient(o); }

// The statistic of the point in w.y, the minimisation started at start.
// False when the minimisation failed.
bool point_statistic(Worker& w, const double* start) {
    const Run& r = *w.run;
    const int32_t k = r.k;
    double b = 0;
    bool inside = true;
    for (int32_t i = 0; i < k; ++i) {
        double s = 0;
        for (int32_t j = 0; j < k; ++j)
            s += r.A[std::size_t(i) * std::size_t(k) + std::size_t(j)] * w.y[std::size_t(j)];
        b += w.y[std::size_t(i)] * s;
        inside = inside && r.lower[std::size_t(i)] <= w.y[std::size_t(i)] &&
                 w.y[std::size_t(i)] <= r.upper[std::size_t(i)];
    }
    // Inside the box x = y is allowed and the minimum is 0, so the statistic is just y'Ay and the
    // minimiser need not run.
    if (inside) {
        w.stat = std::max(b, 0.0);
        return true;
    }
    for (int32_t i = 0; i < k; ++i)
        w.x[std::size_t(i)] = std::min(std::max(start[i], r.lower[std::size_t(i)]), r.upper[std::size_t(i)]);
    slot_entry<BoxMinOpFn>(w.opt->ops, kOptimizerOpPrepare)(w.opt);
    const int32_t code = slot_entry<BoxMinOpFn>(w.opt->ops, kOptimizerOpRun)(w.opt);
    // On failure w.stat still holds the value of an earlier point, so callers must look at the
    // return value before they read it.
    if (code < kOptimizerRunFirstSuccess || code > kOptimizerRunLastSuccess) return false;
    const double c = w.opt->result->minimum;
    double t = b - c;
    // b and c can be nearly equal, and their difference is then only rounding noise. With c = 50,
    // a difference below about 5.6e-12 becomes 0.
    if (c != 0 && std::fabs(t / c) < kRelativeZero) t = 0;
    w.stat = std::max(t, 0.0);
    return true;
}

void evaluate_sample(Worker& w, const double* s) {
    std::copy(s, s + w.run->k, w.y.begin());
    // Each minimisation starts from the estimates and not from the previous sample's solution. A
    // sample whose minimisation fails enters neither counted nor exceed, so the p-value's
    // denominator holds successful samples only.
    if (!point_statistic(w, w.run->estimates)) return;
    w.counted += 1;
    const double t = w.stat, obs = w.observed;
    // The slack makes ties count as exceeding despite rounding. With an observed statistic of 0
    // each counted sample qualifies, since t is at least 0, and the p-value is 1.
    if (t >= obs - kRelativeZero * std::max(std::fabs(t), std::fabs(obs))) w.exceed += 1;
}

// One sample s = L z from the stream (z standard normal).
bool draw(Run& r, double* s) {
    // The stream was set up with r.z as its target and k as its count, so this call refills the
    // whole of z.
    if (ovr::rng::rng_normal_array(r.stream) != 0) return false;
    const int32_t k = r.k;
    for (int32_t i = 0; i < k; ++i) {
        double v = 0;
        // Row i of the packed triangle starts after i(i+1)/2 elements; row 2 starts at element 3.
        const double* row = r.L.data() + std::size_t(i) * std::size_t(i + 1) / 2;
        for (int32_t j = 0; j <= i; ++j) v += row[j] * r.z[std::size_t(j)];
        s[i] = v;
    }
    return true;
}

// Draws the next chunk for one worker. It changes the shared stream and the drawn count without a
// lock, so two calls must not overlap.
void step_chunk(void* item, int32_t* status, int32_t) {
    Worker& w = *static_cast<Worker*>(item);
    Run& r = *w.run;
    w.in_chunk = 0;
    while (w.in_chunk < w.capacity && r.drawn < r.n) {
        if (!draw(r, w.buffer.data() + std::size_t(w.in_chunk) * std::size_t(r.k))) break;
        r.drawn += 1;
        ++w.in_chunk;
    }
    if (w.in_chunk > 0) ++w.chunks;
    // The run ends only when nothing was drawn. A chunk cut short by reaching n or by a failed
    // draw still has to be evaluated.
    if (w.in_chunk == 0) *status = kStepEndRun;
}

int32_t work_chunk(void* item) {
    Worker& w = *static_cast<Worker*>(item);
    for (int32_t i = 0; i < w.in_chunk; ++i)
        evaluate_sample(w, w.buffer.data() + std::size_t(i) * std::size_t(w.run->k));
    // Clearing the count keeps the clean-up loop after the pool from evaluating these samples a
    // second time.
    w.in_chunk = 0;
    return 0;
}

// Continues from r.drawn instead of starting at 0, so it can also take over from a pool that
// stopped part way.
void sample_serially(Run& r, Worker& w) {
    std::vector<double> s(std::size_t(r.k));
    while (r.drawn < r.n) {
        if (!draw(r, s.data())) break;
        r.drawn += 1;
        evaluate_sample(w, s.data());
    }
}

double elapsed_seconds(BoxMinObject* o, const BoxMinClockReading& a, const BoxMinClockReading& b) {
    auto read = slot_entry<BoxMinClockElapsedFn>(o->clock, kOptimizerClockElapsed);
    int64_t s0 = 0, u0 = 0, s1 = 0, u1 = 0;
    o->statistics->take_reference = 1.0;
    read(o->clock, o->statistics, &a, &s0, &u0);
    read(o->clock, o->statistics, &b, &s1, &u1);
    // The microsecond part may be negative and still adds up: from 3 s 900000 us to 5 s 100000 us
    // gives 2 - 0.8 = 1.2 seconds.
    return double(s1 - s0) + double(u1 - u0) * 1e-6;
}

}  // namespace

double chibar_sample_size(double alpha, double epsilon, double accuracy) {
    const double z = numeric::normal_quantile(1.0 - epsilon / 2.0);
    const double r = std::sqrt(alpha * (1.0 - alpha)) * z / accuracy;
    // With alpha 0.05, epsilon 0.01 and accuracy 0.005, z is about 2.576 and the result about
    // 12604.3, so 12605 samples are drawn.
    return r * r - 2.0;
}

int simulate_lsmestimate_p(ChibarRequest* rq) {
    if (rq == nullptr) return 2;
    const double na = missing();
    if (rq->dimension < 1 || rq->covariance == nullptr || rq->estimates == nullptr) {
        rq->statistic = na;
        rq->p_value = na;
        return 2;
    }
    const double tol = rq->tolerance < kTinyTolerance ? kDefaultTolerance : rq->tolerance;
    const double alpha =
        std::isnan(rq->alpha) || !(rq->alpha > 0 && rq->alpha < 1) ? 0.05 : rq->alpha;
    const double eps = std::isnan(rq->epsilon) || !(rq->epsilon > 0) ? 0.01 : rq->epsilon;
    const double acc = std::isnan(rq->accuracy) || !(rq->accuracy > 0) ? 0.005 : rq->accuracy;
    double n = rq->sample_size > 0 ? rq->sample_size : chibar_sample_size(alpha, eps, acc);
    // Written as a negation so that NaN is refused too. A coarse accuracy can also lead here: 0.5
    // with the other defaults gives about -0.74.
    if (!(n >= 2) || !std::isfinite(n)) {
        rq->statistic = na;
        rq->p_value = na;
        return 2;
    }
    const int32_t k = rq->dimension;
    // Set before the work begins, so that an early exit leaves both results missing without
    // further care.
    rq->statistic = na;
    rq->p_value = na;

    Run run;
    run.k = k;
    run.n = n;
    run.estimates = rq->estimates;
    run.threads = std::max(rq->threads, 1);
    // run lives on this stack frame, so the pointer has to be cleared before each return.
    rq->context = &run;
    ovr::rng::RngStream* stream = nullptr;
    int result = 2;
    try {
        run.lower.assign(std::size_t(k), 0.0);
        run.upper.assign(std::size_t(k), std::numeric_limits<double>::max());
        if (rq->lower != nullptr) std::copy(rq->lower, rq->lower + k, run.lower.begin());
        if (rq->upper != nullptr) std::copy(rq->upper, rq->upper + k, run.upper.begin());
        run.z.assign(std::size_t(k), 0.0);
        stream = static_cast<ovr::rng::RngStream*>(::operator new(sizeof(ovr::rng::RngStream)));
    } catch (const std::bad_alloc&) {
        rq->context = nullptr;
        return 2;
    }
    // The stream is raw memory that is zeroed and not constructed, which is why finish frees it
    // with operator delete alone.
    std::memset(static_cast<void*>(stream), 0, sizeof(ovr::rng::RngStream));
    stream->seed_request = double(rq->seed);
    stream->count = k;
    stream->values = run.z.data();
    run.stream = stream;
    HostKernel* kernel = g_host.kernel;

    // Minimisers are released before the extension that created them. The seed is read from the
    // stream before the stream is freed.
    auto finish = [&](int code) {
        if (stream != nullptr && stream->ready != 0) {
            // A next seed of 2^31 or more would read as no seed next time.
            int32_t next = int32_t(stream->next_seed & 0x7fffffffu);
            // 0 would ask for an automatic seed next time, so a masked value of 0 is stored as 1.
            rq->seed = next == 0 ? 1 : next;
        }
        for (auto& w : run.workers)
            if (w->opt != nullptr) slot_entry<BoxMinReleaseFn>(w->opt->ops, kOptimizerOpRelease)(&w->opt);
        if (run.extension != nullptr)
            slot_entry<BoxMinInterfaceReleaseFn>(run.extension, kOptimizerInterfaceRelease)(run.extension);
        ::operator delete(stream);
        stream = nullptr;
        rq->context = nullptr;
        return code;
    };

    if (ovr::rng::rng_stream_setup(stream) != 0 || stream->ready == 0) return finish(2);

    // L: Cholesky factor with zero pivots; A: V swept on every pivot, the rows
    // and columns of refused pivots zero.
    const std::size_t packed = std::size_t(k) * std::size_t(k + 1) / 2;
    try {
        run.L.assign(rq->covariance, rq->covariance + packed);
        std::vector<double> S(rq->covariance, rq->covariance + packed);
        std::vector<char> mask(std::size_t(k), numeric::kPivotUnswept);
        std::vector<double> work(static_cast<std::size_t>(k), 0.0);
        for (int32_t i = 0; i < k; ++i) {
            const double v = rq->covariance[numeric::packed_index(i, i)];
            // The threshold scales with the original diagonal element, and both the factorisation
            // and the sweep get the same one. A zero diagonal falls back to tol itself.
            const double t = v != 0 ? tol * std::fabs(v) : tol;
            numeric::packed_chol_row(i, run.L.data(), t);
            numeric::sweep_kernel(S.data(), i, k, mask.data(), work.data(), t);
        }
        run.A.assign(std::size_t(k) * std::size_t(k), 0.0);
        for (int32_t i = 0; i < k; ++i)
            for (int32_t j = 0; j <= i; ++j) {
                if (mask[std::size_t(i)] != numeric::kPivotSwept ||
                    mask[std::size_t(j)] != numeric::kPivotSwept)
                    continue;
                const double a = S[numeric::packed_index(i, j)];
                run.A[std::size_t(i) * std::size_t(k) + std::size_t(j)] = a;
                run.A[std::size_t(j) * std::size_t(k) + std::size_t(i)] = a;
            }
    } catch (const std::bad_alloc&) {
        return finish(2);
    }

    run.extension = reinterpret_cast<KernelExtensionLoadFn>(kernel->slot[kKernelExtensionLoad])(
        kernel, kOptimizerExtensionName, kOptimizerExtensionNameLength, 0);
    if (run.extension == nullptr) return finish(2);
    auto create = slot_entry<BoxMinCreateFn>(run.extension, kOptimizerInterfaceCreate);
    try {
        for (int32_t t = 0; t < run.threads; ++t) {
            auto w = std::make_unique<Worker>();
            w->index = t;
            w->run = &run;
            w->y.assign(std::size_t(k), 0.0);
            w->x.assign(std::size_t(k), 0.0);
            w->d.assign(std::size_t(k), 0.0);
            w->ad.assign(std::size_t(k), 0.0);
            w->opt = create(run.extension, 0);
            if (w->opt == nullptr) {
                run.workers.push_back(std::move(w));
                return finish(2);
            }
            BoxMinObject* o = w->opt;
            o->self = o;
            o->callbacks[kOptimizerCallbackValue] = reinterpret_cast<void*>(&objective);
            o->callbacks[kOptimizerCallbackGradient] =
                reinterpret_cast<void*>(&objective_and_gradient);
            BoxMinOptions& p = *o->options;
            p.flags &= ~1u;
            p.bounded = 1;
            p.memory = 10;
            p.n = k;
            p.gradient_given = 1;
            p.value_given = 1;
            p.x = w->x.data();
            p.lower = run.lower.data();
            p.upper = run.upper.data();
            p.user = w.get();
            if (slot_entry<BoxMinOpFn>(o->ops, kOptimizerOpApply)(o) != 0) {
                // The worker has to be in the list before the exit, because finish releases only
                // the minimisers it finds there.
                run.workers.push_back(std::move(w));
                return finish(2);
            }
            run.workers.push_back(std::move(w));
        }
    } catch (const std::bad_alloc&) {
        return finish(2);
    }

    // The observed statistic, started at 0.1 (moved into the box).
    Worker& first = *run.workers[0];
    std::copy(rq->estimates, rq->estimates + k, first.y.begin());
    const std::vector<double> start(std::size_t(k), 0.1);
    first.opt->statistics->value_count = 0;
    first.opt->statistics->gradient_count = 0;
    if (!point_statistic(first, start.data())) return finish(1);
    rq->statistic = first.stat;
    // evaluate_sample compares against the worker's own copy, so each one must have it before
    // sampling starts.
    for (auto& w : run.workers) w->observed = first.stat;

    BoxMinClockReading before{}, after{};
    auto clock_read = slot_entry<BoxMinClockReadFn>(first.opt->clock, kOptimizerClockRead);
    clock_read(first.opt->clock, &before);
    bool sampled = false;
    if (run.threads > 1) {
        // The share per thread is held between 10 and 1000: 12604 samples on 4 threads would be
        // 3151 each, so chunks of 1000 are used.
        const int32_t chunk =
            int32_t(std::min<double>(std::max<double>(std::floor(n / run.threads), kChunkMin), kChunkMax));
        try {
            for (auto& w : run.workers) {
                w->capacity = chunk;
                w->buffer.assign(std::size_t(chunk) * std::size_t(k), 0.0);
            }
        } catch (const std::bad_alloc&) {
            return finish(1);
        }
        std::vector<void*> items;
        for (auto& w : run.workers) items.push_back(w.get());
        ThreadRunSpec job{};
        job.item_count = run.threads;
        job.items = items.data();
        job.step = &step_chunk;
        job.work = &work_chunk;
        sampled = run_thread_pool(&job) == kRunDone;
        // Chunks drawn but not evaluated are evaluated here, in draw order
        // per worker: the counts stay those of all drawn samples.
        for (auto& w : run.workers)
            if (w->in_chunk > 0) work_chunk(w.get());
    }
    // Reached with a single thread, or when the pool did not report completion; the first worker
    // then draws whatever is left up to n.
    if (!sampled) sample_serially(run, first);
    clock_read(first.opt->clock, &after);
    rq->seconds = elapsed_seconds(first.opt, before, after);
    if (run.drawn < run.n) {
        rq->statistic = missing();
        return finish(3);
    }

    double counted = 0, exceed = 0;
    for (auto& w : run.workers) {
        counted += w->counted;
        exceed += w->exceed;
    }
    rq->samples = counted;
    // Each minimisation failed, so there is no denominator. The statistic stays valid and the
    // p-value stays missing.
    if (counted <= 0) return finish(1);
    rq->p_value = exceed / counted;
    result = 0;
    return finish(result);
}

}  // namespace ovr::lsmeans
