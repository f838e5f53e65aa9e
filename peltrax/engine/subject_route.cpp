// The per-subject route of the derivative passes. With T the inverse factor of
// R, the whitened rows Xt = T X, Zt = T Z, rt = T (y - X b), A = Zt'Zt and
// W = G^-1 + A, Woodbury gives V^-1 = T'(I - Zt W^-1 Zt')T, so that every
// term of a G-side parameter (V_j = Z G_j Z') needs only q-order matrices:
//   tr(V^-1 V_j) = tr(G_j M),  M = Z'V^-1Z = A - A W^-1 A
//   r'V^-1 V_j V^-1 r = u'G_j u,  u = Z'V^-1 r = Zt'rt - A W^-1 Zt'rt
//   L'X'V^-1 V_j V^-1 X L = F'G_j F,  F = Z'V^-1 X L
// and the pair terms tr(G_j M G_k M), u'G_j M G_k u and F'G_j M G_k F.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/abi/utility_file.h"
#include "common/host/thread_runner.h"
#include "common/numeric/chol_row.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/engine/engine_internal.h"

namespace ovr::peltrax {
namespace {

using numeric::packed_index;

using Blocks = PassArrays<24>;

}  // namespace

bool spd_inverse(double* A, int32_t q, double* inv, double* logdet) {
    double ld = 0.0;
    for (int32_t k = 0; k < q; ++k) {
        for (int32_t j = 0; j <= k; ++j) {
            double s = A[k * q + j];
            for (int32_t i = 0; i < j; ++i) s -= A[k * q + i] * A[j * q + i];
            if (j == k) {
                if (!(s > 0.0)) return false;
                A[k * q + k] = std::sqrt(s);
                ld += 2.0 * std::log(A[k * q + k]);
            } else {
                A[k * q + j] = s / A[j * q + j];
            }
        }
    }
    // inv = L'^-1 L^-1 column by column.
    for (int32_t c = 0; c < q; ++c) {
        double* x = inv + static_cast<int64_t>(c) * q;  // solves A x = e_c, stored as column c
        for (int32_t i = 0; i < q; ++i) {
            double s = i == c ? 1.0 : 0.0;
            for (int32_t k = 0; k < i; ++k) s -= A[i * q + k] * x[k];
            x[i] = s / A[i * q + i];
        }
        for (int32_t i = q - 1; i >= 0; --i) {
            double s = x[i];
            for (int32_t k = i + 1; k < q; ++k) s -= A[k * q + i] * x[k];
            x[i] = s / A[i * q + i];
        }
    }
    *logdet = ld;
    return true;
}

void identity_plus_congruence(const double* L, const double* A, int64_t q, double* AL, double* out) {
    auto lower = [&](int64_t i, int64_t j) { return j <= i ? L[packed_index(i, j)] : 0.0; };
    for (int64_t a = 0; a < q; ++a)
        for (int64_t k = 0; k < q; ++k) {
            double x = 0.0;
            for (int64_t l = k; l < q; ++l) x += A[a * q + l] * lower(l, k);
            AL[a * q + k] = x;
        }
    for (int64_t j = 0; j < q; ++j)
        for (int64_t k = 0; k < q; ++k) {
            double x = 0.0;
            for (int64_t a = j; a < q; ++a) x += lower(a, j) * AL[a * q + k];
            out[j * q + k] = x + (j == k ? 1.0 : 0.0);
        }
}

bool g_semidefinite_factor(PelFitContext* ctx, double* L) {
    const int32_t q = ctx->re_count;
    if (q < 1 || engine_callees(ctx)->g_matrix(ctx, nullptr, L) != 0) return false;
    bool singular = false;
    for (int32_t k = 0; k < q; ++k) {
        const double g = L[packed_index(k, k)];
        const double tol = ctx->singular_tolerance * (std::fabs(g) > 1.0 ? std::fabs(g) : 1.0);
        const double d = numeric::packed_chol_row(k, L, tol);
        if (!(d >= -tol)) return false;
        singular = singular || d <= tol;
    }
    return singular;
}

namespace {

// For every row of M outside the random effects (X and y) its Z entries z
// become L'z (transposed) or L z. z: q doubles of scratch.
void map_factor_rows(double* M, const double* L, int64_t p, int64_t q, double* z, bool transposed) {
    const int64_t c = p + q + 1;
    auto z_entry = [&](int64_t r, int64_t k) -> double& {
        return r >= p + k ? M[packed_index(r, p + k)] : M[packed_index(p + k, r)];
    };
    for (int64_t r = 0; r < c; ++r) {
        if (r >= p && r < p + q) continue;
        for (int64_t k = 0; k < q; ++k) {
            double x = 0.0;
            if (transposed)
                for (int64_t l = k; l < q; ++l) x += L[packed_index(l, k)] * z_entry(r, l);
            else
                for (int64_t l = 0; l <= k; ++l) x += L[packed_index(k, l)] * z_entry(r, l);
            z[k] = x;
        }
        for (int64_t k = 0; k < q; ++k) z_entry(r, k) = z[k];
    }
}

}  // namespace

void transform_rows_by_g_factor(double* M, const double* L, int64_t p, int64_t q, double* work) {
    double* A = work;           // the random-effects block, dense
    double* AL = work + q * q;  // A L
    map_factor_rows(M, L, p, q, AL + q * q, true);
    // The random-effects block becomes L'A L + I.
    for (int64_t a = 0; a < q; ++a)
        for (int64_t b = 0; b < q; ++b) A[a * q + b] = packed_sym_entry(M, p + a, p + b);
    identity_plus_congruence(L, A, q, AL, A);
    for (int64_t j = 0; j < q; ++j)
        for (int64_t k = 0; k <= j; ++k) M[packed_index(p + j, p + k)] = A[j * q + k];
}

void untransform_rows_by_g_factor(double* M, const double* L, int64_t p, int64_t q, double* work) {
    double* A = work;
    double* AL = work + q * q;
    map_factor_rows(M, L, p, q, AL + q * q, false);
    // The random-effects block becomes L A L'.
    for (int64_t a = 0; a < q; ++a)
        for (int64_t b = 0; b < q; ++b) A[a * q + b] = packed_sym_entry(M, p + a, p + b);
    for (int64_t a = 0; a < q; ++a)
        for (int64_t k = 0; k < q; ++k) {
            double x = 0.0;
            for (int64_t l = 0; l <= k; ++l) x += A[a * q + l] * L[packed_index(k, l)];
            AL[a * q + k] = x;
        }
    for (int64_t j = 0; j < q; ++j)
        for (int64_t k = 0; k <= j; ++k) {
            double x = 0.0;
            for (int64_t a = 0; a <= j; ++a) x += L[packed_index(j, a)] * AL[a * q + k];
            M[packed_index(p + j, p + k)] = x;
        }
}

namespace {

// The memory rule of the fit's stores: no more than half the memory the host
// makes available.
bool engine_memory_allows(PelFitContext* ctx, double bytes) {
    const EngineCallees* calls = engine_callees(ctx);
    int32_t kilobytes = 0;
    if (calls->memory_kilobytes == nullptr) return true;
    return calls->memory_kilobytes(ctx, &kilobytes) == 0 && bytes <= 512.0 * double(kilobytes);
}

}  // namespace

int32_t prepare_work_files(PelFitContext* ctx, HostPool* pool) {
    static const char* const kNames[4] = {"UTWTR   ", "UTWTRI  ", "UTWTRS  ", "UTWTRIS "};
    static const int kSlots[4] = {kRowFileSlotMain, kRowFileSlotMainIndex, kRowFileSlotSwept,
                                  kRowFileSlotSweptIndex};
    for (int32_t f = 0; f < 4; ++f) {
        if (ctx->work_files == nullptr && ctx->row_files[f] != nullptr) continue;
        HostUtilFile* kept = ctx->work_files != nullptr ? ctx->work_files->files[kSlots[f]] : nullptr;
        if (kept == nullptr) {
            UtilFileSpec spec;
            fill_util_file_spec(&spec, kNames[f]);
            const int32_t status = hostUtilCreate(&kept, &spec, 0);
            if ((uint32_t(status) & kUtilCreateOkMask) != kUtilCreateOk || kept == nullptr)
                return kEngineFileFailed;
            if (ctx->work_files != nullptr) ctx->work_files->files[kSlots[f]] = kept;
        }
        ctx->row_files[f] = kept;
    }
    auto* index = static_cast<WorkRowIndex*>(engine_alloc(pool, sizeof(WorkRowIndex), true));
    auto* forms = static_cast<int32_t*>(engine_alloc(pool, 4 * int64_t(std::max(ctx->subject_count, 1)), false));
    if (index == nullptr || forms == nullptr) {
        engine_release(pool, index);
        engine_release(pool, forms);
        return kEngineNoStorage;
    }
    for (int32_t i = 0; i < ctx->subject_count; ++i) forms[i] = -1;
    index->row_form_main = forms;
    ctx->work_row_index = index;
    return 0;
}

struct SubjectCrossproducts {
    int32_t subjects;
    int64_t order;       // p + q + 1
    double* store;       // order(order+1)/2 doubles per subject; null: in the row files
    double* logdet_r;    // per subject
    int64_t* rows;       // per subject
    uint8_t* held;       // per subject
    double* key;         // the solutions the store was formed about
    int64_t key_length;  // p + re_solution_length
    uint8_t keyed;       // the key has been taken
    // "UTWTRS" holds every subject's swept random-effects block at the
    // parameters swept_params (param_count of them) while swept_ready is set.
    double* swept_params;
    int32_t swept_param_count;
    uint8_t swept_ready;
};

bool swept_blocks_kept(const PelFitContext* ctx, const SubjectCrossproducts* kept) {
    return kept != nullptr && kept->store == nullptr && ctx->row_files[kRowFileSwept] != nullptr &&
           ctx->optim != nullptr && ctx->optim->params != nullptr && ctx->optim->param_count > 0;
}

bool mark_swept_blocks(PelFitContext* ctx, SubjectCrossproducts* kept, bool ready) {
    kept->swept_ready = 0;
    if (!ready) return true;
    const int32_t n = ctx->optim->param_count;
    if (kept->swept_params == nullptr || kept->swept_param_count != n) {
        HostPool* pool = ctx->group_pool != nullptr ? ctx->group_pool : ctx->procedure_pool;
        engine_release(pool, kept->swept_params);
        kept->swept_params = static_cast<double*>(engine_alloc(pool, 8 * int64_t(n), false));
        kept->swept_param_count = kept->swept_params != nullptr ? n : 0;
        if (kept->swept_params == nullptr) return false;
    }
    std::memcpy(kept->swept_params, ctx->optim->params, sizeof(double) * size_t(n));
    kept->swept_ready = 1;
    return true;
}

bool swept_blocks_current(const PelFitContext* ctx, const SubjectCrossproducts* kept) {
    return kept != nullptr && kept->swept_ready && ctx->optim != nullptr && ctx->optim->params != nullptr &&
           kept->swept_param_count == ctx->optim->param_count &&
           std::memcmp(kept->swept_params, ctx->optim->params, sizeof(double) * size_t(kept->swept_param_count)) == 0;
}

void forget_subject_crossproducts(SubjectCrossproducts* kept) {
    if (kept == nullptr) return;
    kept->keyed = 0;
    kept->swept_ready = 0;
    std::memset(kept->held, 0, size_t(kept->subjects));
}

int64_t kept_subject_rows(const PelFitContext* ctx, int32_t subject) {
    const EngineSubject* s = ctx->engine_subject;
    const SubjectCrossproducts* k = s != nullptr ? s->crossproducts : nullptr;
    if (k == nullptr || subject < 0 || subject >= k->subjects || !k->held[subject]) return -1;
    return k->rows[subject];
}

SubjectCrossproducts* crossproducts_for_pass(PelFitContext* ctx) {
    EngineSubject* s = ctx->engine_subject;
    // The pseudo-data follow the fixed-effects solution: without one there
    // is nothing to tell that they moved, and nothing is kept.
    // R-side parameters of the fit's own would move R with them.
    // The whole-data route keeps its own rows.
    // Processing mode 3 keeps nothing: every pass forms them from the rows.
    if (s == nullptr || ctx->fixed_solution == nullptr || ctx->subject_count < 1 || ctx->r_param_count != 0 ||
        whole_data_route(ctx) || ctx->processing_mode == 3)
        return nullptr;
    const int64_t c = int64_t(ctx->fixed_count) + ctx->re_count + 1;
    const int64_t key_length = int64_t(ctx->fixed_count) + (ctx->re_solution != nullptr ? ctx->re_solution_length : 0);
    SubjectCrossproducts* k = s->crossproducts;
    if (k != nullptr && (k->subjects != ctx->subject_count || k->order != c || k->key_length != key_length))
        return nullptr;
    if (k == nullptr) {
        const double matrices = double(ctx->subject_count) * (double(c) * double(c + 1) / 2.0);
        const double doubles = 3.0 * double(ctx->subject_count) + double(key_length);
        if (doubles > 2147483647.0) return nullptr;
        // The matrices stay in memory when they keep to the memory rule;
        // otherwise they go to the row files, which the passes read in
        // subject order.
        const bool in_memory = matrices <= 2147483647.0 && engine_memory_allows(ctx, 8.0 * (matrices + doubles));
        HostPool* pool = ctx->group_pool != nullptr ? ctx->group_pool : ctx->procedure_pool;
        if (!in_memory && prepare_work_files(ctx, pool) != 0) return nullptr;
        const int64_t total = int64_t(doubles) + (in_memory ? int64_t(matrices) : 0);
        k = static_cast<SubjectCrossproducts*>(engine_alloc(pool, sizeof(SubjectCrossproducts), true));
        double* block = static_cast<double*>(engine_alloc(pool, total * 8 + 8, true));
        if (k == nullptr || block == nullptr) {
            if (k != nullptr) engine_release(pool, k);
            if (block != nullptr) engine_release(pool, block);
            return nullptr;
        }
        k->subjects = ctx->subject_count;
        k->order = c;
        k->key_length = key_length;
        k->store = in_memory ? block : nullptr;
        k->logdet_r = block + (in_memory ? int64_t(ctx->subject_count) * (c * (c + 1) / 2) : 0);
        k->rows = reinterpret_cast<int64_t*>(k->logdet_r + ctx->subject_count);
        k->held = reinterpret_cast<uint8_t*>(k->rows + ctx->subject_count);
        k->key = k->logdet_r + 3 * int64_t(ctx->subject_count);
        s->crossproducts = k;
    }
    if (!follow_pseudo_data(ctx, k->key, key_length, &k->keyed)) {
        std::memset(k->held, 0, size_t(k->subjects));
        k->swept_ready = 0;
    }
    return k;
}

bool follow_pseudo_data(const PelFitContext* ctx, double* key, int64_t key_length, uint8_t* keyed) {
    // The response of a linear model is its own pseudo-data: the solutions
    // its evaluations write do not move it.
    if (*keyed && ctx->optim != nullptr && ctx->optim->normal_linear_fit) return true;
    const size_t fixed_bytes = sizeof(double) * size_t(ctx->fixed_count);
    const size_t re_bytes = sizeof(double) * size_t(key_length - ctx->fixed_count);
    const bool same = *keyed && std::memcmp(key, ctx->fixed_solution, fixed_bytes) == 0 &&
                      (re_bytes == 0 || std::memcmp(key + ctx->fixed_count, ctx->re_solution, re_bytes) == 0);
    if (same) return true;
    std::memcpy(key, ctx->fixed_solution, fixed_bytes);
    if (re_bytes > 0) std::memcpy(key + ctx->fixed_count, ctx->re_solution, re_bytes);
    *keyed = 1;
    return false;
}

int32_t subject_crossproducts(PelFitContext* ctx, SubjectCrossproducts* kept, int32_t i, double* M,
                              double* rows_work, double* logdet_r, int64_t* rows) {
    const int64_t p = ctx->fixed_count;
    const int64_t q = ctx->re_count;
    const int64_t c = p + q + 1;
    const int64_t cc = c * (c + 1) / 2;
    if (kept != nullptr && kept->held[i]) {
        if (kept->store != nullptr) {
            std::memcpy(M, kept->store + int64_t(i) * cc, static_cast<size_t>(cc) * sizeof(double));
        } else {
            const int32_t st = read_work_row(ctx, 0, M, i, 8 * cc, 0);
            if (st != 0) return st;
        }
        *logdet_r = kept->logdet_r[i];
        *rows = kept->rows[i];
        return 0;
    }
    const EngineCallees* calls = engine_callees(ctx);
    EngineSubject* s = ctx->engine_subject;
    if (calls->load_subject(ctx, i) != 0) return kEngineLoadFailed;
    const int64_t largest = ctx->max_subject_rows > 0 ? ctx->max_subject_rows : 1;
    if (s->subject_rows > largest) return kEngineInternal;
    std::memset(M, 0, static_cast<size_t>(cc) * sizeof(double));
    *logdet_r = 0.0;
    *rows = 0;
    // R's blocks within the subject one at a time, when the loader gives
    // them; else the subject's R whole.
    const int32_t blocks = calls->subject_block_list != nullptr && calls->select_subject_block != nullptr
                               ? std::max(calls->subject_block_list(ctx, i), 1)
                               : 1;
    for (int32_t block = 0; block < blocks; ++block) {
        int64_t n = s->subject_rows;
        if (blocks > 1 && calls->select_subject_block(ctx, block, &n) != 0) return kEngineLoadFailed;
        if (n > largest) return kEngineInternal;
        if (n <= 0) continue;
        *rows += n;
        calls->invert_r_block(ctx, i);
        if (s->rv_state != kRvRBlockInverse || (s->r_flags & kFlagInvertedPd) == 0)
            return kEngineNotPositiveDefinite;
        *logdet_r += s->logdet_r;
        const double* T = s->v_or_r_inverse;
        // Whitened rows in the order X, Z, y; their cross-products.
        for (int64_t a = 0; a < n; ++a) {
            double* out = rows_work + a * c;
            for (int64_t k = 0; k < c; ++k) out[k] = 0.0;
            for (int64_t b = 0; b <= a; ++b) {
                const double t = T[a * (a + 1) / 2 + b];
                if (t == 0.0) continue;
                for (int64_t k = 0; k < p; ++k) out[k] += t * s->subject_x_rows[b * p + k];
                for (int64_t k = 0; k < q; ++k) out[p + k] += t * s->subject_z_rows[b * q + k];
                out[p + q] += t * s->subject_response[b];
            }
        }
        for (int64_t a = 0; a < n; ++a) {
            const double* row = rows_work + a * c;
            for (int64_t k = 0; k < c; ++k) {
                if (row[k] == 0.0) continue;
                double* m = M + k * (k + 1) / 2;
                for (int64_t l = 0; l <= k; ++l) m[l] += row[k] * row[l];
            }
        }
    }
    if (kept != nullptr) {
        if (kept->store != nullptr) {
            std::memcpy(kept->store + int64_t(i) * cc, M, static_cast<size_t>(cc) * sizeof(double));
        } else {
            // Written in subject order after the rows of the subjects before
            // it, which the pass has just read or written.
            const int32_t st = write_work_row(ctx, 0, M, i, 8 * cc);
            if (st != 0) return st;
        }
        kept->logdet_r[i] = *logdet_r;
        kept->rows[i] = *rows;
        kept->held[i] = 1;
    }
    return 0;
}

bool subject_re_inverse(const double* G, bool through_factor, double logdet_g, const double* A, int64_t q,
                        double* T, double* work, double* logdet) {
    double* Wm = work;
    double* S1 = work + q * q;
    double* S2 = S1 + q * q;
    *logdet = 0.0;
    if (!through_factor) {
        for (int64_t k = 0; k < q; ++k)
            for (int64_t l = 0; l < q; ++l) Wm[k * q + l] = A[k * q + l] + packed_sym_entry(G, k, l);
        if (!spd_inverse(Wm, int32_t(q), T, logdet)) return false;
        *logdet += logdet_g;
        return true;
    }
    // Wm = I + L'A L; then T = L Wm^-1 L'.
    auto lower = [&](int64_t i, int64_t j) { return j <= i ? G[packed_index(i, j)] : 0.0; };
    identity_plus_congruence(G, A, q, S1, Wm);
    if (!spd_inverse(Wm, int32_t(q), S2, logdet)) return false;
    for (int64_t a = 0; a < q; ++a)
        for (int64_t k = 0; k < q; ++k) {
            double x = 0.0;
            for (int64_t l = 0; l <= a; ++l) x += lower(a, l) * S2[l * q + k];
            S1[a * q + k] = x;
        }
    for (int64_t a = 0; a < q; ++a)
        for (int64_t b = 0; b < q; ++b) {
            double x = 0.0;
            for (int64_t k = 0; k <= b; ++k) x += S1[a * q + k] * lower(b, k);
            T[a * q + b] = x;
        }
    return true;
}

bool subject_marginal_terms(const double* Msub, const double* b, const double* L, int32_t p, int32_t q,
                            const double* G, bool through_factor, double logdet_g, SubjectTerms* t) {
    double* A = t->A;
    double* zr = t->zr;
    double* ZX = t->ZX;
    // From [X Z y]'R^-1[X Z y] at the solution b and the factor L:
    // A = Z'R^-1Z, zr = Z'R^-1(y - X b), ZX = Z'R^-1X L and
    // rr = (y - X b)'R^-1(y - X b).
    const double* yrow = Msub + packed_index(p + q, 0);
    double rr = yrow[p + q];
    for (int32_t a = 0; a < p; ++a) {
        const double* xrow = Msub + packed_index(a, 0);
        double xb = 0.0;
        for (int32_t l = 0; l < p; ++l) xb += (l <= a ? xrow[l] : Msub[packed_index(l, a)]) * b[l];
        rr += b[a] * (xb - 2.0 * yrow[a]);
    }
    t->rr = rr;
    for (int32_t k = 0; k < q; ++k) {
        const double* zrow = Msub + packed_index(p + k, 0);
        for (int32_t l = 0; l < q; ++l) A[k * q + l] = packed_sym_entry(Msub, p + k, p + l);
        double e = yrow[p + k];
        for (int32_t l = 0; l < p; ++l) e -= zrow[l] * b[l];
        zr[k] = e;
        for (int32_t col = 0; col < p; ++col) {
            double x = 0.0;
            for (int32_t l = col; l < p; ++l) x += zrow[l] * L[packed_index(l, col)];
            ZX[k * p + col] = x;
        }
    }
    if (!subject_re_inverse(G, through_factor, logdet_g, A, q, t->T, t->work, &t->logdet_w)) return false;
    // AW = A T (into the work); M = A - AW A; u = zr - AW zr; F = ZX - AW ZX.
    const double* T = t->T;
    double* tmp = t->work;
    for (int32_t k = 0; k < q; ++k)
        for (int32_t l = 0; l < q; ++l) {
            double x = 0.0;
            for (int32_t j = 0; j < q; ++j) x += A[k * q + j] * T[j * q + l];
            tmp[k * q + l] = x;
        }
    for (int32_t k = 0; k < q; ++k) {
        for (int32_t l = 0; l < q; ++l) {
            double x = 0.0;
            for (int32_t j = 0; j < q; ++j) x += tmp[k * q + j] * A[j * q + l];
            t->M[k * q + l] = A[k * q + l] - x;
        }
        double y = 0.0;
        for (int32_t j = 0; j < q; ++j) y += tmp[k * q + j] * zr[j];
        t->u[k] = zr[k] - y;
        for (int32_t l = 0; l < p; ++l) {
            double x = 0.0;
            for (int32_t j = 0; j < q; ++j) x += tmp[k * q + j] * ZX[j * p + l];
            t->F[k * p + l] = ZX[k * p + l] - x;
        }
    }
    return true;
}

void g_side_gradient_terms(DerivativeWork* w, const SubjectTerms& t, int32_t j, const double* D, double* DM,
                           double* Du, double* DF, int32_t p, int32_t q) {
    const double* M = t.M;
    const double* u = t.u;
    const double* F = t.F;
    double tr = 0.0;
    for (int32_t k = 0; k < q; ++k) {
        for (int32_t l = 0; l < q; ++l) {
            double x = 0.0;
            for (int32_t i = 0; i < q; ++i) x += D[k * q + i] * M[i * q + l];
            DM[k * q + l] = x;
        }
        tr += DM[k * q + k];
        double y = 0.0;
        for (int32_t i = 0; i < q; ++i) y += D[k * q + i] * u[i];
        Du[k] = y;
        for (int32_t l = 0; l < p; ++l) {
            double x = 0.0;
            for (int32_t i = 0; i < q; ++i) x += D[k * q + i] * F[i * p + l];
            DF[k * p + l] = x;
        }
    }
    double qd = 0.0;
    for (int32_t k = 0; k < q; ++k) qd -= u[k] * Du[k];
    double rm = 0.0;
    if (w->restricted)
        for (int32_t k = 0; k < q; ++k)
            for (int32_t l = 0; l < p; ++l) rm -= F[k * p + l] * DF[k * p + l];
    w->grad_trace[j] += tr;
    w->grad_quad[j] += qd;
    if (w->restricted) w->grad_reml[j] += rm;
}

int32_t subject_route_pass(PelFitContext* ctx, DerivativeWork* w, bool refresh_terms) {
    const EngineCallees* calls = engine_callees(ctx);
    LinearFitTerms* terms = ctx->fit_terms;
    const int32_t p = ctx->fixed_count;
    const int32_t q = ctx->re_count;
    const int32_t c = ctx->covparm_count;
    const bool hess = w->request == 3;
    const int32_t fail = hess ? kEngineHessianFailed : kEngineGradientFailed;
    if (q < 1 || c < 1) return kEngineRetryInMemory;
    const int64_t pp = static_cast<int64_t>(p) * (p + 1) / 2;
    const int64_t qq = static_cast<int64_t>(q) * q;
    Blocks bl{ctx->procedure_pool, {}, 0};
    // G^-1 and the derivative of G of every position; R-side positions
    // receive no terms in this route.
    double* Ginv = bl.take(static_cast<int64_t>(q) * (q + 1) / 2);
    double* dG = bl.take(qq * c);
    uint8_t* g_side = reinterpret_cast<uint8_t*>(bl.take(c));
    if (Ginv == nullptr || dG == nullptr || g_side == nullptr) return kEngineNoStorage;
    double logdet_g = 0.0;
    // A G that cannot be inverted but is semidefinite is taken through its
    // factor L: W^-1 = L (I + L'A L)^-1 L' in place of (A + G^-1)^-1.
    const bool through_factor = calls->g_inverse(ctx, Ginv, &logdet_g) != 0;
    if (through_factor && !g_semidefinite_factor(ctx, Ginv)) return kEngineRetryInMemory;
    double* packed = bl.take(static_cast<int64_t>(q) * (q + 1) / 2);
    if (packed == nullptr) return kEngineNoStorage;
    auto** entry_at = reinterpret_cast<const CovParmEntry**>(bl.take(c));
    if (entry_at == nullptr) return kEngineNoStorage;
    int32_t j = 0;
    for (const CovParmEntry* e = ctx->covparm_list; e != nullptr && j < c; e = e->next) {
        if (!e->counted || e->skipped) continue;
        const bool masked = ctx->deriv_mask != nullptr && ctx->deriv_mask[j] == '0';
        // R-side parameters get their terms only where V is formed.
        if (e->r_side && !masked) return kEngineRetryInMemory;
        g_side[j] = !e->r_side && !masked && calls->g_matrix(ctx, e, packed) == 0;
        if (g_side[j])
            for (int32_t a = 0; a < q; ++a)
                for (int32_t b = 0; b < q; ++b) dG[j * qq + a * q + b] = packed_sym_entry(packed, a, b);
        entry_at[j] = e;
        ++j;
    }
    // The observed Hessian of a G whose elements are not linear in its
    // parameters (AR(1), spatial, factor-analytic structures, ...) takes
    // their second derivatives d2G of each pair: counted first, then kept
    // (dense) with the pair's index.
    double* d2G = nullptr;
    int32_t* second_of = nullptr;
    if (hess && w->quad_second_terms && calls->g_second_matrix != nullptr) {
        const int64_t pairs = int64_t(c) * (c + 1) / 2;
        second_of = reinterpret_cast<int32_t*>(bl.take((pairs + 1) / 2));
        if (second_of == nullptr) return kEngineNoStorage;
        int32_t count = 0;
        for (int32_t a = 0; a < c; ++a)
            for (int32_t bb = 0; bb <= a; ++bb) {
                second_of[packed_index(a, bb)] = -1;
                if (!g_side[a] || !g_side[bb]) continue;
                const int32_t has = calls->g_second_matrix(ctx, entry_at[a], entry_at[bb], packed);
                if (has < 0) return fail;
                if (has > 0) second_of[packed_index(a, bb)] = count++;
            }
        if (count > 0) {
            d2G = bl.take(qq * count);
            if (d2G == nullptr) return kEngineNoStorage;
            for (int32_t a = 0; a < c; ++a)
                for (int32_t bb = 0; bb <= a; ++bb) {
                    const int32_t at = second_of[packed_index(a, bb)];
                    if (at < 0) continue;
                    if (calls->g_second_matrix(ctx, entry_at[a], entry_at[bb], packed) <= 0) return fail;
                    for (int32_t k = 0; k < q; ++k)
                        for (int32_t l = 0; l < q; ++l) d2G[at * qq + k * q + l] = packed_sym_entry(packed, k, l);
                }
        }
    }
    // L and b from the solution store.
    double* L = bl.take(pp);
    double* b = bl.take(p);
    double* diag = bl.take(p);
    if (L == nullptr || b == nullptr || diag == nullptr) return kEngineNoStorage;
    if (p > 0) {
        std::memcpy(L, ctx->xy_swept, static_cast<size_t>(pp) * 8);
        std::memcpy(b, ctx->xy_swept + solution_row_offset(ctx), static_cast<size_t>(p) * 8);
        double ld = 0.0;
        sweep_rank_logdet(L, p, diag, &ld, ctx->chol_tolerance, 1, nullptr);
        if (w->restricted) {
            if (refresh_terms) terms->logdet_fixed = -ld;
            ctx->xy_store_state = 2;
        }
    }
    // The whole-data route reads its stored cross-products and loads no rows.
    const bool whole = whole_data_route(ctx);
    const int64_t m = !whole && ctx->max_subject_rows > 0 ? ctx->max_subject_rows : 1;
    const int64_t wid = p + q + 1;
    double* Wt = bl.take(m * wid);  // whitened rows [X, Z, y] of a subject formed anew
    double* Msub = bl.take(wid * (wid + 1) / 2);
    double* A = bl.take(qq);
    double* Wm = bl.take(3 * qq);  // the work of the subject's q-order terms
    double* Winv = bl.take(qq);
    double* M = bl.take(qq);
    double* zr = bl.take(q);
    double* u = bl.take(q);
    double* ZX = bl.take(static_cast<int64_t>(q) * (p > 0 ? p : 1));
    double* F = bl.take(static_cast<int64_t>(q) * (p > 0 ? p : 1));
    double* GM = bl.take(qq * c);  // G_j M per position
    double* Gu = bl.take(static_cast<int64_t>(q) * c);
    double* GF = bl.take(static_cast<int64_t>(q) * (p > 0 ? p : 1) * c);
    if (Wt == nullptr || Msub == nullptr || A == nullptr || Wm == nullptr || Winv == nullptr || M == nullptr ||
        zr == nullptr || u == nullptr || ZX == nullptr || F == nullptr || GM == nullptr ||
        Gu == nullptr || GF == nullptr)
        return kEngineNoStorage;
    if (refresh_terms) {
        terms->resid_quad = 0.0;
        if (ctx->accumulate_logdet_v) terms->logdet_v = 0.0;
    }
    ctx->pass_kind = 1;
    SubjectTerms st_terms{A, zr, ZX, Winv, M, u, F, Wm, 0.0, 0.0};
    SubjectCrossproducts* kept = crossproducts_for_pass(ctx);
    for (int32_t i = 0; i < ctx->subject_count; ++i) {
        int64_t n = 0;
        double logdet_r = 0.0;
        const int32_t st = whole ? whole_data_crossproducts(ctx, Msub, &logdet_r, &n)
                                 : subject_crossproducts(ctx, kept, i, Msub, Wt, &logdet_r, &n);
        if (st == kEngineLoadFailed || st == kEngineRetryInMemory) return st;
        if (st != 0) return fail;
        if (n <= 0) continue;
        if (!subject_marginal_terms(Msub, b, L, p, q, Ginv, through_factor, logdet_g, &st_terms)) return fail;
        const double rr = st_terms.rr;
        const double logdet_w = st_terms.logdet_w;
        if (refresh_terms) {
            double wq = 0.0;
            for (int32_t k = 0; k < q; ++k)
                for (int32_t l = 0; l < q; ++l) wq += zr[k] * Winv[k * q + l] * zr[l];
            terms->resid_quad += rr - wq;
            if (ctx->accumulate_logdet_v) terms->logdet_v += logdet_r + logdet_w;
        }
        for (int32_t jj = 0; jj < c; ++jj) {
            if (!g_side[jj]) continue;
            double* DM = GM + jj * qq;
            double* Du = Gu + static_cast<int64_t>(jj) * q;
            double* DF = GF + static_cast<int64_t>(jj) * q * p;
            g_side_gradient_terms(w, st_terms, jj, dG + jj * qq, DM, Du, DF, p, q);
            if (!hess) continue;
            if (w->fixed_cross != nullptr) add_fixed_cross(F, Du, q, p, w->fixed_cross + jj * p);
            if (w->restricted) add_fixed_blocks(F, DF, q, p, w->reml_blocks + jj * pp);
        }
        if (!hess) continue;
        for (int32_t a = 0; a < c; ++a) {
            if (!g_side[a]) continue;
            for (int32_t bb = 0; bb <= a; ++bb) {
                if (!g_side[bb]) continue;
                const double* Pa = GM + a * qq;
                const double* Pb = GM + bb * qq;
                double t2 = 0.0;  // tr(G_a M G_b M)
                for (int32_t k = 0; k < q; ++k)
                    for (int32_t l = 0; l < q; ++l) t2 += Pa[k * q + l] * Pb[l * q + k];
                const int64_t at = packed_index(a, bb);
                w->hess_trace[at] -= t2;
                if (w->quad_second_terms) {
                    // 2 u'G_a M G_b u = 2 (G_a u)' M (G_b u).
                    double x = 0.0;
                    const double* ua = Gu + static_cast<int64_t>(a) * q;
                    const double* ub = Gu + static_cast<int64_t>(bb) * q;
                    for (int32_t k = 0; k < q; ++k)
                        for (int32_t l = 0; l < q; ++l) x += ua[k] * M[k * q + l] * ub[l];
                    w->hess_quad[at] += 2.0 * x;
                }
                if (w->restricted) {
                    double x = 0.0;
                    const double* Fa = GF + static_cast<int64_t>(a) * q * p;
                    const double* Fb = GF + static_cast<int64_t>(bb) * q * p;
                    for (int32_t col = 0; col < p; ++col)
                        for (int32_t k = 0; k < q; ++k)
                            for (int32_t l = 0; l < q; ++l)
                                x += Fa[k * p + col] * M[k * q + l] * Fb[l * p + col];
                    w->hess_reml[at] += 2.0 * x;
                }
                const int32_t second = d2G != nullptr ? second_of[at] : -1;
                if (second < 0) continue;
                // tr(M d2G), u'd2G u and, restricted, tr(F'd2G F).
                const double* D2 = d2G + second * qq;
                double tr = 0.0;
                double uq = 0.0;
                for (int32_t k = 0; k < q; ++k) {
                    double y = 0.0;
                    for (int32_t l = 0; l < q; ++l) {
                        tr += M[k * q + l] * D2[l * q + k];
                        y += D2[k * q + l] * u[l];
                    }
                    uq += u[k] * y;
                }
                w->hess_trace[at] += tr;
                w->hess_quad[at] -= uq;
                if (w->restricted) {
                    double x = 0.0;
                    for (int32_t col = 0; col < p; ++col)
                        for (int32_t k = 0; k < q; ++k)
                            for (int32_t l = 0; l < q; ++l) x += F[k * p + col] * D2[k * q + l] * F[l * p + col];
                    w->hess_reml[at] -= x;
                }
            }
        }
    }
    return 0;
}

namespace {

// What one subject's solution needs of its cross-products: the random-effects
// block A = Z'R^-1Z (packed) and zr = Z'R^-1 (y - X b); `rows` 0 marks a
// subject without rows (its solution stays 0).
// With `cross` Z'R^-1X (q x p by rows) follows zr.
void gather_solution_terms(const double* M, int32_t p, int32_t q, const double* b, double* rec, bool cross) {
    const double* yrow = M + packed_index(p + q, 0);
    double* A = rec;
    double* zr = rec + int64_t(q) * (q + 1) / 2;
    double* zx = zr + q;
    for (int32_t k = 0; k < q; ++k) {
        const double* zrow = M + packed_index(p + k, 0);
        for (int32_t l = 0; l <= k; ++l) A[packed_index(k, l)] = zrow[p + l];
        double e = yrow[p + k];
        if (b != nullptr)
            for (int32_t l = 0; l < p; ++l) e -= zrow[l] * b[l];
        zr[k] = e;
        if (cross)
            for (int32_t l = 0; l < p; ++l) zx[int64_t(k) * p + l] = zrow[l];
    }
}

// u = (A + G^-1)^-1 zr, or through the factor L of a semidefinite G,
// u = L (I + L'A L)^-1 L'zr. G holds G^-1 (packed) or L. With inverse_given
// the record holds (A + G^-1)^-1 (as the objective pass swept it) in place of
// A. work: 3 q^2 + 2 q doubles. false when the matrix to invert is not
// positive definite. C (when given, q x q) receives (A + G^-1)^-1, or
// L (I + L'A L)^-1 L' through the factor.
bool subject_solution(const double* G, bool through_factor, bool inverse_given, int32_t q, const double* rec,
                      double* work, double* u, double* C = nullptr) {
    const int64_t qq = int64_t(q) * q;
    const double* Ap = rec;
    const double* zr = rec + int64_t(q) * (q + 1) / 2;
    if (inverse_given) {
        // The record holds (A + G^-1)^-1 itself.
        for (int32_t k = 0; k < q; ++k) {
            double x = 0.0;
            for (int32_t l = 0; l < q; ++l) x += packed_sym_entry(Ap, k, l) * zr[l];
            u[k] = x;
        }
        if (C != nullptr)
            for (int32_t k = 0; k < q; ++k)
                for (int32_t l = 0; l < q; ++l) C[int64_t(k) * q + l] = packed_sym_entry(Ap, k, l);
        return true;
    }
    double* A = work;
    double* Wm = A + qq;
    double* Winv = Wm + qq;
    double* tmp = Winv + qq;
    for (int32_t k = 0; k < q; ++k)
        for (int32_t l = 0; l < q; ++l) A[k * q + l] = packed_sym_entry(Ap, k, l);
    double logdet_w = 0.0;
    if (!through_factor) {
        for (int32_t k = 0; k < q; ++k)
            for (int32_t l = 0; l < q; ++l) Wm[k * q + l] = A[k * q + l] + packed_sym_entry(G, k, l);
        if (!spd_inverse(Wm, q, Winv, &logdet_w)) return false;
        for (int32_t k = 0; k < q; ++k) {
            double x = 0.0;
            for (int32_t l = 0; l < q; ++l) x += Winv[k * q + l] * zr[l];
            u[k] = x;
        }
        if (C != nullptr) std::memcpy(C, Winv, sizeof(double) * size_t(qq));
        return true;
    }
    auto lower = [&](int32_t i, int32_t j) { return j <= i ? G[packed_index(i, j)] : 0.0; };
    // The congruence needs q^2 of scratch: the inverse's place serves.
    identity_plus_congruence(G, A, q, Winv, Wm);
    if (!spd_inverse(Wm, q, Winv, &logdet_w)) return false;
    for (int32_t k = 0; k < q; ++k) {
        double x = 0.0;
        for (int32_t l = k; l < q; ++l) x += lower(l, k) * zr[l];
        tmp[k] = x;
    }
    for (int32_t k = 0; k < q; ++k) {
        double x = 0.0;
        for (int32_t l = 0; l < q; ++l) x += Winv[k * q + l] * tmp[l];
        tmp[q + k] = x;
    }
    for (int32_t k = 0; k < q; ++k) {
        double x = 0.0;
        for (int32_t l = 0; l <= k; ++l) x += lower(k, l) * tmp[q + l];
        u[k] = x;
    }
    if (C != nullptr) {
        // L Winv L', with A (no longer needed) for Winv L'.
        for (int32_t k = 0; k < q; ++k)
            for (int32_t l = 0; l < q; ++l) {
                double x = 0.0;
                for (int32_t m = 0; m <= l; ++m) x += Winv[k * q + m] * lower(l, m);
                A[int64_t(k) * q + l] = x;
            }
        for (int32_t k = 0; k < q; ++k)
            for (int32_t l = 0; l < q; ++l) {
                double x = 0.0;
                for (int32_t m = 0; m <= k; ++m) x += lower(k, m) * A[int64_t(m) * q + l];
                C[int64_t(k) * q + l] = x;
            }
    }
    return true;
}

// The threaded form: the main thread reads each subject's cross-products (from
// memory, the row files or its rows) into a chunk, in subject order; the
// chunk's worker solves the subjects of its fill and writes only their
// solutions, so no sums are shared and the solutions are those of the serial
// form to the bit. A chunk record: the subject number, then its terms.
struct SolutionRun {
    PelFitContext* ctx;
    SubjectCrossproducts* kept;
    const double* b;
    const double* G;
    bool through_factor;
    bool inverse_given;  // the swept blocks of "UTWTRS" serve
    int32_t p;
    int32_t q;
    int64_t record;  // doubles per record
    double* M;       // one subject's cross-products
    double* rows_work;
    double* u;       // q per subject
    bool failed;     // a subject could not be read
    const double* L = nullptr;  // with the prediction-error terms: L L' = (X'V^-1X)^-
};

// Work of one subject's solve: that of subject_solution, and with the
// prediction-error terms C, K and F after it.
int64_t solution_work_size(int64_t p, int64_t q, bool predicting) {
    return 3 * q * q + 2 * q + (predicting ? q * q + 2 * q * p : 0);
}

// Solves subject s from its record; with the prediction-error terms also
// stores C + F F' (and the cross block) in the subject's own slots.
bool solve_from_record(const SolutionRun* run, int64_t s, const double* rec, double* work) {
    const int64_t q = run->q, p = run->p;
    double* C = run->L != nullptr ? work + 3 * q * q + 2 * q : nullptr;
    if (!subject_solution(run->G, run->through_factor, run->inverse_given, run->q, rec, work, run->u + s * q, C))
        return false;
    if (C == nullptr) return true;
    // K = C Z'R^-1X.
    const double* zx = rec + q * (q + 1) / 2 + q;
    double* K = C + q * q;
    for (int64_t i = 0; i < q; ++i)
        for (int64_t j = 0; j < p; ++j) {
            double x = 0.0;
            for (int64_t k = 0; k < q; ++k) x += C[i * q + k] * zx[k * p + j];
            K[i * p + j] = x;
        }
    store_prediction_covariance(run->ctx, s, C, K, run->L, K + q * p);
    return true;
}

// The terms of subject i whose cross-products are in run->M: A (or the swept
// block read from "UTWTRS") and zr. false when the block cannot be read.
bool solution_terms(SolutionRun* run, int32_t i, double* rec) {
    gather_solution_terms(run->M, run->p, run->q, run->b, rec, run->L != nullptr);
    return !run->inverse_given || read_z_work_row(run->ctx, rec, i) == 0;
}

void solution_fill_step(void* item, int32_t* status, int32_t) {
    auto* chunk = static_cast<ObsChunk*>(item);
    PelFitContext* ctx = chunk->fit;
    ObsChunkSet* set = ctx->obs_chunks;
    auto* run = reinterpret_cast<SolutionRun*>(set->fixed_solution);
    *status = kStepContinue;
    chunk->filled = 0;
    chunk->cursor = chunk->buffer;
    while (chunk->filled < chunk->capacity && set->next_subject < ctx->subject_count) {
        const int32_t i = set->next_subject++;
        int64_t n = 0;
        double logdet_r = 0.0;
        if (subject_crossproducts(ctx, run->kept, i, run->M, run->rows_work, &logdet_r, &n) != 0) {
            run->failed = true;
            *status = kStepEndRun;
            return;
        }
        if (n <= 0) continue;
        chunk->cursor[0] = double(i);
        if (!solution_terms(run, i, chunk->cursor + 1)) {
            run->failed = true;
            *status = kStepEndRun;
            return;
        }
        chunk->cursor += run->record;
        ++chunk->filled;
    }
    if (chunk->filled > 0) {
        ++chunk->fills;
        return;
    }
    *status = kStepEndRun;
}

int32_t solution_chunk_work(void* item) {
    auto* chunk = static_cast<ObsChunk*>(item);
    const auto* run = reinterpret_cast<const SolutionRun*>(chunk->fit->obs_chunks->fixed_solution);
    const double* rec = chunk->buffer;
    for (int32_t k = 0; k < chunk->filled; ++k, rec += run->record) {
        const int64_t s = int64_t(rec[0]);
        if (!solve_from_record(run, s, rec + 1, chunk->aux_buffer)) chunk->status = 1;
    }
    chunk->filled = 0;
    return 0;
}

// 0 done, 1 not taken (the serial form runs), 32 a subject the route cannot
// solve; a thread failure ends the step.
int32_t threaded_solutions(SolutionRun* run) {
    PelFitContext* ctx = run->ctx;
    ObsChunkSet* set = ctx->obs_chunks;
    const EngineCallees* calls = engine_callees(ctx);
    const int32_t C = set != nullptr ? set->chunk_count : 0;
    if (C < 2 || set->chunks == nullptr || set->chunk_ptrs == nullptr || calls->run_threads == nullptr ||
        ctx->subject_count < 2)
        return 1;
    // Subjects per fill: half a share of each chunk, lowered by BUFSIZE=
    // (observations per chunk) and so that a chunk's buffer keeps to 2 MiB.
    const int64_t record_bytes = 8 * run->record;
    int64_t S = std::max<int64_t>(ctx->subject_count / (2 * int64_t(C)), 1);
    const int64_t per_subject = ctx->max_subject_rows > 0 ? ctx->max_subject_rows : 1;
    if (set->records_per_chunk_option > 0)
        S = std::min<int64_t>(S, std::max<int64_t>(set->records_per_chunk_option / per_subject, 1));
    S = std::max<int64_t>(std::min<int64_t>(S, (int64_t{2} << 20) / record_bytes), 1);
    // The chunks' buffers of other passes are given back; this pass's are
    // given back when it ends.
    reset_obs_buffers(ctx);
    const int64_t q = run->q;
    bool ready = true;
    for (int32_t i = 0; i < C && ready; ++i) {
        ObsChunk* ch = &set->chunks[i];
        ch->fit = ctx;
        ch->index = i;
        ch->pool = ctx->procedure_pool;
        ch->buffer = static_cast<double*>(engine_alloc(ch->pool, S * record_bytes, false));
        ch->aux_buffer =
                static_cast<double*>(engine_alloc(ch->pool, 8 * solution_work_size(run->p, q, run->L != nullptr), false));
        ready = ch->buffer != nullptr && ch->aux_buffer != nullptr;
        ch->capacity = int32_t(S);
        ch->filled = ch->fills = 0;
        ch->status = 0;
        set->chunk_ptrs[i] = ch;
    }
    if (!ready) {
        reset_obs_buffers(ctx);
        return 1;
    }
    set->next_subject = 0;
    set->subjects_per_fill = int32_t(S);
    set->fixed_solution = reinterpret_cast<double*>(run);
    ThreadRunSpec spec{};
    spec.item_count = C;
    spec.items = set->chunk_ptrs;
    spec.step = solution_fill_step;
    spec.work = solution_chunk_work;
    const int32_t result = calls->run_threads(&spec);
    set->fixed_solution = nullptr;
    bool failed = run->failed;
    for (int32_t i = 0; i < C; ++i) failed = failed || set->chunks[i].status != 0;
    reset_obs_buffers(ctx);
    if (result > 42) {
        calls->end_step(ctx, result, 1012);
        return kEngineRetryInMemory;
    }
    if (result != 0) return 1;
    return failed ? kEngineRetryInMemory : 0;
}

}  // namespace

int32_t re_solutions_from_crossproducts(PelFitContext* ctx, const double* b, double* out, int64_t out_length,
                                        const double* L) {
    const int32_t p = ctx->fixed_count;
    const int32_t q = ctx->re_count;
    EngineSubject* s = ctx->engine_subject;
    if (q < 1 || s == nullptr || s->crossproducts == nullptr || out == nullptr) return kEngineRetryInMemory;
    SubjectCrossproducts* kept = crossproducts_for_pass(ctx);
    if (kept == nullptr) return kEngineRetryInMemory;
    const EngineCallees* calls = engine_callees(ctx);
    const int64_t wid = int64_t(p) + q + 1;
    const int64_t m = ctx->max_subject_rows > 0 ? ctx->max_subject_rows : 1;
    const bool predicting = L != nullptr;
    const int64_t record = 1 + int64_t(q) * (q + 1) / 2 + q + (predicting ? int64_t(q) * p : 0);
    Blocks bl{ctx->procedure_pool, {}, 0};
    double* Ginv = bl.take(static_cast<int64_t>(q) * (q + 1) / 2);
    double* Wt = bl.take(m * wid);
    double* Msub = bl.take(wid * (wid + 1) / 2);
    double* rec = bl.take(record);
    double* work = bl.take(solution_work_size(p, q, predicting));
    double* u = bl.take(static_cast<int64_t>(q) * ctx->subject_count);
    if (Ginv == nullptr || Wt == nullptr || Msub == nullptr || rec == nullptr || work == nullptr || u == nullptr)
        return kEngineNoStorage;
    double logdet_g = 0.0;
    const bool through_factor = calls->g_inverse(ctx, Ginv, &logdet_g) != 0;
    if (through_factor && !g_semidefinite_factor(ctx, Ginv)) return kEngineRetryInMemory;
    SolutionRun run{ctx, kept, b, Ginv, through_factor, swept_blocks_current(ctx, kept), p, q, record, Msub, Wt, u,
                    false, L};
    // A subject without rows predicts nothing: its prediction errors have
    // the covariance G; the subjects with rows overwrite their own slots.
    if (predicting) {
        double* C = work + 3 * int64_t(q) * q + 2 * q;
        double* K = C + int64_t(q) * q;
        if (calls->g_matrix(ctx, nullptr, rec) != 0) return kEngineRetryInMemory;
        for (int32_t k = 0; k < q; ++k)
            for (int32_t l = 0; l < q; ++l) C[int64_t(k) * q + l] = packed_sym_entry(rec, k, l);
        std::memset(K, 0, sizeof(double) * size_t(int64_t(q) * p));
        for (int32_t i = 0; i < ctx->subject_count; ++i) store_prediction_covariance(ctx, i, C, K, L, K + int64_t(q) * p);
    }
    // The swept blocks are read in subject order from the file's start (a
    // first subject without rows reads nothing).
    if (run.inverse_given && calls->file_seek(ctx->row_files[kRowFileSwept], 0.0) != 0) return kEngineFileFailed;
    const int32_t threaded = ctx->obs_chunks != nullptr ? threaded_solutions(&run) : 1;
    if (threaded == kEngineRetryInMemory) return threaded;
    if (threaded != 0) {
        if (run.inverse_given && calls->file_seek(ctx->row_files[kRowFileSwept], 0.0) != 0) return kEngineFileFailed;
        for (int32_t i = 0; i < ctx->subject_count; ++i) {
            int64_t n = 0;
            double logdet_r = 0.0;
            if (subject_crossproducts(ctx, kept, i, Msub, Wt, &logdet_r, &n) != 0) return kEngineRetryInMemory;
            if (n <= 0) continue;
            if (!solution_terms(&run, i, rec + 1)) return kEngineFileFailed;
            if (!solve_from_record(&run, i, rec + 1, work)) return kEngineRetryInMemory;
        }
    }
    for (int32_t i = 0; i < ctx->subject_count && (int64_t(i) + 1) * q <= out_length; ++i)
        std::memcpy(out + int64_t(i) * q, u + int64_t(i) * q, sizeof(double) * size_t(q));
    return 0;
}

}  // namespace ovr::peltrax
