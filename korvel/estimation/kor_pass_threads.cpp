/*
 * Runs an objective or derivative pass over the subjects on several threads and adds the sums to
 * the caller's record. The first run copies the rows of every subject and builds one worker record
 * per thread; later runs reuse both. In each pass the workers take the caller's current
 * parameters, draw chunks of subjects from a shared atomic counter and write each chunk's sums to
 * its own slot. Once the threads are done, the slots are added in chunk order. A run that returns
 * 0 has added nothing to the caller's sums.
 */
#include "korvel/estimation/kor_pass_threads.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/numeric/blas_fp_scope.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/matrix/kor_threads.h"
#include "korvel/matrix/packed_adapters.h"

using kor_linear::packed_size;
using kor_linear::pk;

// The rows of every subject, copied once from the driver's loader.
struct HeldRows {
    // Subjects with 3 and 2 rows give 0, 3, 5.
    std::vector<int64_t> first;  // subject i's rows start at first[i] (S + 1 entries)
    // x holds p values per row, z holds q, y and weights one; weights stays empty unless weighted
    // is set.
    std::vector<double> x, z, y, weights;
    bool weighted = false;
};

// The rows and the workers last from one pass to the next, while the slots, the counter and the
// failure flag are reset by each run. During a pass the threads share this object: next_chunk and
// failed are accessed atomically, and the other shared fields are set before the threads start.
struct KorPassThreads {
    KorPassThreadSettings settings;
    HeldRows rows;
    bool rows_held = false;
    // Set for good once the rows cannot be held, so later runs return at once without copying
    // again.
    bool rows_refused = false;
    // One record per thread (the caller's last): the caller's record with
    // its own per-subject buffers.
    std::vector<KorEstimationState> workers;
    // Storage behind each worker's g_derivs pointer, refilled before every pass.
    std::vector<std::vector<double>> worker_g_derivs;
    // The second derivatives of G of the pass, per packed pair (a, b): flag
    // and q(q+1)/2 values.
    std::vector<int32_t> g2_any;
    std::vector<double> g2;
    // Chunk slots.
    std::vector<double> slots;
    int64_t slot_size = 0;
    int32_t chunk_count = 0;
    int32_t pass = 0;
    int64_t next_chunk = 0;
    int32_t failed = 0;
};

namespace {

namespace blas = ovr::numeric::blas;

// The worker's runner (in the record's driver slot, which no per-subject
// term of these passes reads otherwise).
KorPassThreads* runner_of(KorEstimationState* w) { return static_cast<KorPassThreads*>(w->driver); }

// Stands in for the second-derivative entry in the workers and copies from the table filled before
// the threads start. Pairs are stored for a >= b, hence the swap. For a pair without a derivative
// it returns 0 and leaves out as it was.
int32_t held_g2(KorEstimationState* w, int32_t a, int32_t b, double* out) {
    KorPassThreads* r = runner_of(w);
    if (a < b) std::swap(a, b);
    const int64_t ab = pk(a, b), q2 = packed_size(w->subject_random_count);
    if (!r->g2_any[size_t(ab)]) return 0;
    std::memcpy(out, r->g2.data() + ab * q2, size_t(q2) * sizeof(double));
    return 1;
}

// V_i's Cholesky on the serial packed rows, as the library takes orders
// below its threaded one (the pivot tolerance the driver's).
int32_t serial_cholesky(KorEstimationState* w, double* a, int32_t n, double) {
    int32_t rank = -1;
    const int32_t status =
        kor_packed_cholesky(nullptr, runner_of(w)->settings.chol_tolerance, a, n, &rank, nullptr, nullptr);
    // A status of 0 is not enough: the rank must be full too. Rank starts at -1, so one that was
    // not set also counts as a failure when n > 0.
    return status != 0 || (n > 0 && rank != n) ? 1 : 0;
}

// Gives pointers into the held vectors, not copies, so those vectors must not change while a pass
// runs. With starts 0, 3, 5 and p = 2, subject 1 has 2 rows and its x begins at element 6.
void view_subject(const HeldRows& h, int32_t p, int32_t q, int32_t i, KorSubjectRows* rows) {
    const int64_t first = h.first[size_t(i)];
    *rows = KorSubjectRows{};
    rows->n = int32_t(h.first[size_t(i) + 1] - first);
    rows->x = h.x.data() + first * p;
    rows->z = q > 0 ? h.z.data() + first * q : nullptr;
    rows->y = h.y.data() + first;
    rows->weights = h.weighted ? h.weights.data() + first : nullptr;
}

// Copies every subject's rows through the caller's loader; false when some
// subject's rows carry more than the passes here read.
bool hold_rows(KorPassThreads* r, KorEstimationState* s) {
    HeldRows& h = r->rows;
    const int32_t p = s->fixed_count, q = s->subject_random_count, S = s->subject_count;
    const double bytes = 8.0 * double(s->observation_count) * double(p + q + 2);
    int32_t kilobytes = 0;
    // 512 bytes per available kilobyte is half of the memory. The 2 in the size stands for y and
    // weights: 100000 rows with p + q = 8 need 8000000 bytes, so at least 15625 kilobytes must be
    // available.
    if (hostAvailableMemory(&kilobytes, 0) != 0 || bytes > 512.0 * double(kilobytes)) return false;
    h.first.assign(size_t(S) + 1, 0);
    const size_t rows = size_t(std::max(s->observation_count, 0));
    h.x.reserve(rows * size_t(p));
    h.z.reserve(rows * size_t(q));
    h.y.reserve(rows);
    // The loader works on the record's current subject, so the index is saved here and the rows
    // are loaded again for it after the copy.
    const int32_t saved = s->subject_index;
    bool ok = true;
    for (int32_t i = 0; i < S && ok; ++i) {
        s->subject_index = i;
        // HeldRows has no place for positions or modres, and view_subject would lose them, so such
        // subjects refuse the whole copy.
        if (s->entries.load_subject_rows(s) != 0 || s->rows.position != nullptr || s->rows.modres != nullptr ||
            (q > 0 && s->rows.n > 0 && s->rows.z == nullptr)) {
            ok = false;
            break;
        }
        const KorSubjectRows& v = s->rows;
        // The first subject decides whether there are weights; a later one that differs refuses
        // the copy, since view_subject applies one setting to all subjects.
        if (i == 0) h.weighted = v.weights != nullptr;
        if ((v.weights != nullptr) != h.weighted) ok = false;
        h.x.insert(h.x.end(), v.x, v.x + int64_t(v.n) * p);
        if (q > 0) h.z.insert(h.z.end(), v.z, v.z + int64_t(v.n) * q);
        h.y.insert(h.y.end(), v.y, v.y + v.n);
        if (h.weighted && v.weights != nullptr) h.weights.insert(h.weights.end(), v.weights, v.weights + v.n);
        h.first[size_t(i) + 1] = h.first[size_t(i)] + v.n;
    }
    s->subject_index = saved;
    if (s->entries.load_subject_rows(s) != 0) ok = false;
    // Gives back the memory of a partial copy.
    if (!ok) h = HeldRows{};
    return ok;
}

// Offsets of the sums in a chunk's slot.
struct SlotLayout {
    // Each offset is the one before it plus that sum's size. For k = 2 and p = 3, pp is 6 and kk
    // is 3: fixed_a starts at 16, fixed_ab at 28, fixed_second at 46, fixed_w at 64, and the slot
    // has 70 values. A new sum needs a matching change here, in aim_at_slot and in reduce.
    int64_t k, p, pp, kk;
    int64_t trace() const { return 0; }
    int64_t quad() const { return k; }
    int64_t trace2() const { return 2 * k; }
    int64_t trace_ab() const { return 2 * k + kk; }
    int64_t quad_ab() const { return 2 * k + 2 * kk; }
    int64_t cross() const { return 2 * k + 3 * kk; }
    int64_t fixed_a() const { return 2 * k + 4 * kk; }
    int64_t fixed_ab() const { return fixed_a() + k * pp; }
    int64_t fixed_second() const { return fixed_ab() + kk * pp; }
    int64_t fixed_w() const { return fixed_second() + kk * pp; }
    int64_t derivative_size() const { return fixed_w() + k * p; }
    // Objective: log-determinant, residual quadratic form, then the packed
    // cross products of [X y].
    int64_t objective_size() const { return 2 + packed_size(p + 1); }
};

SlotLayout layout_of(const KorEstimationState* s) {
    const int64_t k = s->cov_parm_count, p = s->fixed_count;
    return SlotLayout{k, p, packed_size(p), packed_size(k)};
}

// Points the worker's sums at the chunk's slot (zeroed).
void aim_at_slot(KorPassThreads* r, KorEstimationState* w, double* slot) {
    std::fill(slot, slot + r->slot_size, 0.0);
    const SlotLayout L = layout_of(w);
    // The two scalar sums live in the worker's record itself and cannot point at the slot;
    // work_chunks copies them there when the chunk is done.
    if (r->pass == kFitObjectivePass) {
        w->log_det_sum = 0.0;
        w->residual_quad_sum = 0.0;
        w->cross_products = slot + 2;
        return;
    }
    w->sum_trace = slot + L.trace();
    w->sum_quad = slot + L.quad();
    w->sum_trace2 = slot + L.trace2();
    w->sum_trace_ab = slot + L.trace_ab();
    w->sum_quad_ab = slot + L.quad_ab();
    w->sum_cross = slot + L.cross();
    w->fixed_a = slot + L.fixed_a();
    w->fixed_ab = slot + L.fixed_ab();
    w->fixed_second = slot + L.fixed_second();
    w->fixed_w = slot + L.fixed_w();
}

// Takes chunks until none is left or a subject failed.
void work_chunks(KorPassThreads* r, KorEstimationState* w) {
    // Opened inside the work function, so every thread that runs it, the caller's included, has
    // its own scope.
    blas::FpExceptionScope scope;
    const int32_t S = w->subject_count;
    for (;;) {
        // Checked between chunks, so after a failure the other threads still finish the chunk they
        // hold.
        if (__atomic_load_n(&r->failed, __ATOMIC_ACQUIRE)) return;
        // The atomic add hands each chunk to exactly one thread, which is why the slots need no
        // lock. The counter may run past chunk_count when several threads find nothing left.
        const int64_t c = __atomic_fetch_add(&r->next_chunk, 1, __ATOMIC_ACQ_REL);
        if (c >= r->chunk_count) return;
        double* slot = r->slots.data() + c * r->slot_size;
        aim_at_slot(r, w, slot);
        // The last chunk may be shorter than the others.
        const int32_t last = int32_t(std::min<int64_t>(S, (c + 1) * kPassChunk));
        for (int32_t i = int32_t(c * kPassChunk); i < last; ++i) {
            w->subject_index = i;
            view_subject(r->rows, w->fixed_count, w->subject_random_count, i, &w->rows);
            int32_t status;
            if (r->pass == kFitObjectivePass) {
                status = kor_objective_subject_terms(w);
                // The largest double in the log-determinant marks a failed subject even when the
                // status is 0.
                if (w->log_det_sum == 1.7976931348623157e308) status = 1;
            } else {
                status = kor_derivative_subject_terms(w);
            }
            if (status != 0) {
                __atomic_store_n(&r->failed, 1, __ATOMIC_RELEASE);
                return;
            }
        }
        if (r->pass == kFitObjectivePass) {
            slot[0] = w->log_det_sum;
            slot[1] = w->residual_quad_sum;
        }
    }
}

// The thread reads this through a pointer, so it has to outlive the thread; run_chunks keeps the
// arguments in a vector that is not resized after the first start.
struct ThreadArgument {
    KorPassThreads* runner;
    KorEstimationState* worker;
};

int64_t thread_entry(void* argument) {
    auto* a = static_cast<ThreadArgument*>(argument);
    work_chunks(a->runner, a->worker);
    return 0;
}

// Runs the chunks on the host's threads (the caller's one of them); all on
// the caller's thread when the host gives none.
void run_chunks(KorPassThreads* r) {
    const int32_t T = int32_t(r->workers.size());
    // The caller's thread takes chunks too, and more threads than chunks would be idle: 8 workers
    // and 3 chunks start 2 helpers.
    const int32_t helpers = kor_kernel_has_threads() ? std::min(T, r->chunk_count) - 1 : 0;
    std::vector<void*> events(size_t(std::max(helpers, 0)), nullptr), threads(events.size(), nullptr);
    std::vector<ThreadArgument> arguments(static_cast<size_t>(T));
    int32_t started = 0;
    for (int32_t t = 0; t < helpers; ++t) {
        arguments[size_t(t)] = {r, &r->workers[size_t(t)]};
        events[size_t(t)] = kor_create_event();
        // A failed start is not an error. The loop stops, the started handles stay contiguous from
        // index 0 for the wait, and the remaining chunks go to the threads that exist.
        if (events[size_t(t)] == nullptr) break;
        threads[size_t(t)] = kor_start_thread(&thread_entry, &arguments[size_t(t)], events[size_t(t)]);
        if (threads[size_t(t)] == nullptr) {
            kor_release_event(events[size_t(t)]);
            events[size_t(t)] = nullptr;
            break;
        }
        ++started;
    }
    // Helpers number at most one less than the workers, so the last record is free for the
    // caller's thread.
    work_chunks(r, &r->workers.back());
    // An error from the wait marks the pass failed, so the slots are not added.
    if (started > 0 && kor_wait_all(kor_current_task(), started, events.data(), 2) != 0)
        __atomic_store_n(&r->failed, 1, __ATOMIC_RELEASE);
    for (int32_t t = 0; t < started; ++t) {
        kor_close_thread(threads[size_t(t)]);
        kor_release_event(events[size_t(t)]);
    }
}

// The chunk sums added in chunk order into the record's.
void reduce(KorPassThreads* r, KorEstimationState* s) {
    const SlotLayout L = layout_of(s);
    // Floating-point addition depends on order. Adding by chunk number, not by completion, makes
    // the result independent of which thread took which chunk and of the number of threads.
    for (int32_t c = 0; c < r->chunk_count; ++c) {
        const double* slot = r->slots.data() + int64_t(c) * r->slot_size;
        if (r->pass == kFitObjectivePass) {
            // Adds to what the record already holds, so the caller must have set its sums to their
            // starting values before the run.
            s->log_det_sum += slot[0];
            s->residual_quad_sum += slot[1];
            for (int64_t i = 0; i < packed_size(L.p + 1); ++i) s->cross_products[i] += slot[2 + i];
            continue;
        }
        const auto add = [&](double* to, int64_t at, int64_t count) {
            for (int64_t i = 0; i < count; ++i) to[i] += slot[at + i];
        };
        add(s->sum_trace, L.trace(), L.k);
        add(s->sum_quad, L.quad(), L.k);
        add(s->sum_trace2, L.trace2(), L.kk);
        add(s->sum_trace_ab, L.trace_ab(), L.kk);
        add(s->sum_quad_ab, L.quad_ab(), L.kk);
        add(s->sum_cross, L.cross(), L.kk);
        add(s->fixed_a, L.fixed_a(), L.k * L.pp);
        add(s->fixed_ab, L.fixed_ab(), L.kk * L.pp);
        add(s->fixed_second, L.fixed_second(), L.kk * L.pp);
        add(s->fixed_w, L.fixed_w(), L.k * L.p);
    }
}

// The workers' records: the caller's, with their own per-subject buffers,
// G derivatives and entries.
void make_workers(KorPassThreads* r, KorEstimationState* s) {
    // At least one worker is made, because the caller's thread needs a record even when no helpers
    // are asked for.
    const int32_t T = std::max(r->settings.threads, 1);
    r->workers.assign(size_t(T), *s);
    r->worker_g_derivs.assign(size_t(T), std::vector<double>());
    for (int32_t t = 0; t < T; ++t) {
        KorEstimationState& w = r->workers[size_t(t)];
        // The record was copied from the caller's, pointers included; this call gives the worker
        // per-subject buffers of its own.
        kor_estimation_alloc_rows(&w);
        w.driver = r;
        w.not_pd_message_armed = 0;
        // Workers get their rows from view_subject and their G terms from the caller's pass, so
        // the entries that would load or build them are cleared.
        w.entries.load_subject_rows = nullptr;
        w.entries.subject_label = nullptr;
        w.entries.report_row = nullptr;
        w.entries.build_g = nullptr;
        w.entries.g_first_derivative = nullptr;
        w.entries.g_second_derivative = &held_g2;
        w.entries.build_subject_r = r->settings.build_subject_r;
        w.entries.subject_r_diagonal = nullptr;
        w.entries.build_subject_r_deriv1 = r->settings.build_subject_r_deriv1;
        w.entries.build_subject_r_deriv2 = r->settings.build_subject_r_deriv2;
        w.entries.packed_cholesky = &serial_cholesky;
        w.entries.whole_pass = nullptr;
        r->worker_g_derivs[size_t(t)].assign(size_t((s->cov_parm_count + 1) * packed_size(s->subject_random_count)),
                                             0.0);
    }
}

// The worker records follow the caller's parameters, settings and the
// pass's G.
void sync_workers(KorPassThreads* r, KorEstimationState* s) {
    const int64_t q2 = packed_size(s->subject_random_count);
    for (size_t t = 0; t < r->workers.size(); ++t) {
        KorEstimationState& w = r->workers[t];
        // The new record is put together beside the old one, so the worker's own pointers can
        // still be read until the final assignment. A per-subject buffer added to
        // KorEstimationState must also be kept here, or the threads would all write to the
        // caller's.
        KorEstimationState copy = *s;
        // Keep the worker's own buffers and entries.
        copy.entries = w.entries;
        copy.driver = w.driver;
        copy.not_pd_message_armed = 0;
        copy.work = w.work;
        copy.v_matrix = w.v_matrix;
        copy.v_inverse = w.v_inverse;
        copy.whitened_x = w.whitened_x;
        copy.deriv_mats = w.deriv_mats;
        copy.deriv_x = w.deriv_x;
        copy.deriv_vec = w.deriv_vec;
        copy.deriv_pair = w.deriv_pair;
        std::vector<double>& g = r->worker_g_derivs[t];
        // The values are copied, so the caller's G derivatives must be up to date before the run
        // starts.
        std::copy(s->g_derivs, s->g_derivs + s->cov_parm_count * q2, g.begin());
        copy.g_derivs = g.data();
        w = copy;
    }
}

}  // namespace

KorPassThreads* kor_pass_threads_create(KorEstimationState* s, const KorPassThreadSettings& settings) {
    // A null result means that passes are not threaded for this fit; it covers both unsupported
    // models and too few subjects.
    if (s->sparse_route != nullptr || settings.build_subject_r == nullptr || s->subject_count < kPassMinSubjects ||
        s->random_effect_values != nullptr || s->caller_residual || s->entries.load_subject_rows == nullptr)
        return nullptr;
    // serial_cholesky matches the library below its threaded order, so a subject that reaches that
    // order rules out the runner.
    if (settings.threaded_chol_order > 0 && s->max_subject_rows >= settings.threaded_chol_order) return nullptr;
    void* block = pool_alloc_zeroed(s->pool, sizeof(KorPassThreads));
    if (block == nullptr) return nullptr;
    // The object sits in pool memory but its vectors own heap memory, so kor_pass_threads_destroy
    // has to run the destructor; the block itself stays with the pool.
    auto* r = new (block) KorPassThreads();
    r->settings = settings;
    return r;
}

void kor_pass_threads_destroy(KorPassThreads* r) {
    if (r != nullptr) r->~KorPassThreads();
}

int32_t kor_pass_threads_run(KorPassThreads* r, KorEstimationState* s, int32_t pass) {
    // A run covers the whole pass or nothing, so it is refused when the caller's walk is already
    // beyond the first subject.
    if (r == nullptr || r->rows_refused || s->subject_index != 0) return 0;
    if (pass == kFitObjectivePass && s->log_det_sum == 1.7976931348623157e308) return 0;
    if (!r->rows_held) {
        r->rows_held = hold_rows(r, s);
        if (!r->rows_held) {
            r->rows_refused = true;
            return 0;
        }
        // Built once, after the rows are held; later passes go straight to sync_workers.
        make_workers(r, s);
    }
    r->pass = pass;
    const SlotLayout L = layout_of(s);
    r->slot_size = pass == kFitObjectivePass ? L.objective_size() : L.derivative_size();
    // Rounds up: with chunks of 16, 50 subjects would give 4 chunks, the last with 2 subjects.
    r->chunk_count = (s->subject_count + kPassChunk - 1) / kPassChunk;
    r->slots.assign(size_t(r->slot_size) * size_t(r->chunk_count), 0.0);
    r->next_chunk = 0;
    r->failed = 0;
    if (pass == kFitDerivativePass) {
        // G's second derivatives do not move within the pass.
        const int32_t k = s->cov_parm_count;
        const int64_t q2 = packed_size(s->subject_random_count);
        // Evaluated here on the caller's thread through its own entry, before helpers start; the
        // workers then only read the table. Without random effects the flags stay 0 and held_g2
        // reports no derivative.
        r->g2_any.assign(size_t(packed_size(k)), 0);
        r->g2.assign(size_t(packed_size(k) * q2), 0.0);
        for (int32_t a = 0; a < k && s->subject_random_count > 0; ++a)
            for (int32_t b = 0; b <= a; ++b)
                r->g2_any[size_t(pk(a, b))] =
                    s->entries.g_second_derivative(s, a, b, r->g2.data() + pk(a, b) * q2) != 0 ? 1 : 0;
    }
    sync_workers(r, s);
    run_chunks(r);
    // Returning before reduce leaves the caller's sums as they were.
    if (r->failed) return 0;
    reduce(r, s);
    // The last subject's rows loaded, as after the walk.
    s->subject_index = s->subject_count - 1;
    s->entries.load_subject_rows(s);
    return 1;
}
