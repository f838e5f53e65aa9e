// The pairwise composite likelihood of the pseudo-data: every admitted pair of
// rows contributes the normal log likelihood of the difference of their
// standardised pseudo-residuals, d = e_i - e_j, with variance
// v = w'Gw (same subject, w = z_i - z_j) or z_i'Gz_i + z_j'Gz_j, plus the
// residual part (2 when it is not modelled). The objective is
// sum f (d^2/v + log v) + N log 2pi (profiled: sum f log v + N(1 + log 2pi phi)).
#include <cmath>
#include <cstring>

#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"

namespace ovr::peltrax {
namespace {

constexpr double kHuge = 1.3407807929942596e154;
constexpr double kLog2Pi = 1.8378770664093456;

inline int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

double quad(const double* x, const double* G, int32_t q) {
    double s = 0.0;
    for (int32_t a = 0; a < q; ++a) {
        if (x[a] == 0.0) continue;
        for (int32_t b = 0; b < q; ++b) s += x[a] * G[at(a, b)] * x[b];
    }
    return s;
}

// The status of a failed evaluation by request level.
int32_t failure_status(int32_t level) {
    return level >= 3 ? kEngineHessianFailed : level == 2 ? kEngineGradientFailed : kEngineSingular;
}

// The pair records of the file mode: "UTCLD" holds first the variance of
// each standardised row (row number = position in the pass), then one record
// per pair used: rows i and j, f_i, f_j, v, the covariance of the two rows,
// the G parts of their variances, then dv for each parameter position.
// "UTCLP" holds, for the packed lower triangle of row numbers, the number of
// the record of that pair or -1.
struct PairFiles {
    HostUtilFile* data = nullptr;
    HostUtilFile* index = nullptr;
    int64_t rows = 0;
    int64_t records = 0;
    int32_t width = 0;  // doubles per record
};

constexpr int32_t kFileFailed = 6;

bool file_at(const EngineCallees* calls, HostUtilFile* f, int64_t doubles) {
    return calls->file_seek(f, 8.0 * double(doubles)) == 0;
}

// Creates both files, the row variances zeroed and every pair slot -1.
int32_t open_pair_files(const EngineCallees* calls, CompositeOptions* co, PairFiles* pf) {
    static const char* const kNames[2] = {"UTCLD   ", "UTCLP   "};
    HostUtilFile** slots[2] = {&co->pair_file, &co->pair_index_file};
    for (int32_t k = 0; k < 2; ++k) {
        HostUtilFile* f = nullptr;
        if (calls->file_create(kNames[k], &f) != 0 || f == nullptr) return kFileFailed;
        *slots[k] = f;
    }
    pf->data = co->pair_file;
    pf->index = co->pair_index_file;
    const double zero = 0.0, none = -1.0;
    for (int64_t x = 0; x < pf->rows; ++x)
        if (calls->file_write(pf->data, &zero, 8) != 0) return kFileFailed;
    const int64_t slots_total = pf->rows * (pf->rows + 1) / 2;
    for (int64_t x = 0; x < slots_total; ++x)
        if (calls->file_write(pf->index, &none, 8) != 0) return kFileFailed;
    return 0;
}

void close_pair_files(const EngineCallees* calls, CompositeOptions* co) {
    if (co == nullptr) return;
    if (co->pair_file != nullptr) calls->file_delete(co->pair_file);
    if (co->pair_index_file != nullptr) calls->file_delete(co->pair_index_file);
    co->pair_file = nullptr;
    co->pair_index_file = nullptr;
}

// The covariance of standardised rows x and y from the files: the row's
// variance when x = y, else field 5 of the pair's record (0 without one).
bool row_covariance(const EngineCallees* calls, const PairFiles& pf, int64_t x, int64_t y, double* c) {
    if (x == y) return file_at(calls, pf.data, x) && calls->file_read(pf.data, c, 8) == 0;
    const int64_t a = x > y ? x : y, b = x > y ? y : x;
    double number = -1.0;
    if (!file_at(calls, pf.index, a * (a + 1) / 2 + b) || calls->file_read(pf.index, &number, 8) != 0) return false;
    *c = 0.0;
    if (number < 0) return true;
    return file_at(calls, pf.data, pf.rows + int64_t(number) * pf.width + 5) && calls->file_read(pf.data, c, 8) == 0;
}

// The composite information over every pair of records a <= b:
// f_a f_b (c_ab / (v_a v_b))^2 (dv_a dv_b' + dv_b dv_a') (once for a = b),
// c_ab the covariance of the two pairs' differences. 0, or 6 when a file
// cannot be read.
int32_t information_from_files(const EngineCallees* calls, const PairFiles& pf, int32_t c, double* J,
                               double* ra, double* rb) {
    for (int64_t a = 0; a < pf.records; ++a) {
        if (!file_at(calls, pf.data, pf.rows + a * pf.width) ||
            calls->file_read(pf.data, ra, int64_t(pf.width) * 8) != 0)
            return kFileFailed;
        for (int64_t b = a; b < pf.records; ++b) {
            if (b == a) {
                std::memcpy(rb, ra, size_t(pf.width) * 8);
            } else if (!file_at(calls, pf.data, pf.rows + b * pf.width) ||
                       calls->file_read(pf.data, rb, int64_t(pf.width) * 8) != 0) {
                return kFileFailed;
            }
            const int64_t ia = int64_t(ra[0]), ja = int64_t(ra[1]), ib = int64_t(rb[0]), jb = int64_t(rb[1]);
            double c1 = 0, c2 = 0, c3 = 0, c4 = 0;
            if (!row_covariance(calls, pf, ia, ib, &c1) || !row_covariance(calls, pf, ia, jb, &c2) ||
                !row_covariance(calls, pf, ja, ib, &c3) || !row_covariance(calls, pf, ja, jb, &c4))
                return kFileFailed;
            const double cab = c1 - c2 - c3 + c4;
            if (cab == 0.0) continue;
            const double r = cab / (ra[4] * rb[4]);
            const double w = ra[2] * ra[3] * rb[2] * rb[3] * r * r;
            const double* da = ra + 8;
            const double* db = rb + 8;
            for (int32_t k = 0; k < c; ++k)
                for (int32_t l = k; l < c; ++l)
                    J[at(l, k)] += a == b ? w * da[k] * da[l] : w * (da[k] * db[l] + db[k] * da[l]);
        }
    }
    return 0;
}

// Whether a pair lies farther apart than `limit` in any coordinate set of
// its two rows (sets as the loader gives them: a count, then the values).
// A set without values is at distance 0; a missing (NaN) coordinate
// leaves the pair in.
bool farther_than(const double* a, const double* b, int32_t length, double limit) {
    for (int32_t k = 0; k < length;) {
        const int32_t w = static_cast<int32_t>(a[k]);
        double ss = 0.0;
        for (int32_t t = 1; t <= w; ++t) ss += (a[k + t] - b[k + t]) * (a[k + t] - b[k + t]);
        if (std::sqrt(ss) > limit) return true;
        k += 1 + w;
    }
    return false;
}

struct RowValues {
    double e;
    double f;
    double* z;  // scaled random-effects row
};

}  // namespace

int32_t composite_pair_pass(PelFitContext* ctx) {
    const EngineCallees* calls = engine_callees(ctx);
    OptimState* o = ctx->optim;
    LinearFitTerms* terms = ctx->fit_terms;
    if (o == nullptr || terms == nullptr) return kEngineInternal;
    const int32_t level = ctx->request_level;
    const int32_t q = ctx->re_count;
    const int32_t np = ctx->covparm_count;
    const bool profiled = ctx->scale_handling == 2;
    const uint8_t single = ctx->single_obs_mode;
    ctx->single_obs_mode = 1;
    CompositeOptions* co = ctx->composite_options;
    const int32_t mode = ctx->empirical_covariance && level >= 3 ? (co != nullptr && co->covtype == 1 ? 1 : 2) : 0;
    const bool modelled =
        (ctx->r_param_count != 0 && !ctx->scale_start_pending) ||
        (ctx->scale_handling != 0 && ctx->scale_handling != 2);
    const int32_t max_ndiff =
        ctx->composite_options != nullptr ? ctx->composite_options->max_ndiff : 2147483647;
    // MAXDIST=/MAXLAG=: the largest double switches the distance test off.
    const double max_distance = co != nullptr ? co->max_distance : 1.7976931348623157e308;
    const int32_t coord_length =
        max_distance < 1.7976931348623157e308 && calls->row_coordinates != nullptr
            ? calls->row_coordinates(ctx, 0, 0, nullptr, 0)
            : 0;
    const double zt = ctx->zero_tolerance;
    const int64_t hsize = static_cast<int64_t>(np) * (np + 1) / 2;
    o->objective = 0.0;
    ctx->pair_count = 0.0;
    if (level >= 2) {
        std::memset(terms->grad_trace_store, 0, static_cast<size_t>(np) * 8);
        std::memset(terms->grad_quad_store, 0, static_cast<size_t>(np) * 8);
    }
    if (level >= 3) {
        std::memset(terms->hess_trace_store, 0, static_cast<size_t>(hsize) * 8);
        std::memset(terms->hess_quad_store, 0, static_cast<size_t>(hsize) * 8);
        if (mode != 0) std::memset(terms->hess_reml_store, 0, static_cast<size_t>(hsize) * 8);
    }
    // The parameters that take positions, G and the derivative matrices.
    const CovParmEntry* entries[256];
    int32_t c = 0;
    for (const CovParmEntry* e = ctx->covparm_list; e != nullptr && c < 256; e = e->next)
        if (e->counted && !e->skipped) entries[c++] = e;
    const int64_t qq = static_cast<int64_t>(q) * (q + 1) / 2;
    HostPool* pool = ctx->procedure_pool;
    const int32_t m = ctx->subject_count;
    const int64_t coords = coord_length > 0 ? coord_length : 0;
    double* store = static_cast<double*>(engine_alloc(
        pool, 8 * (qq * (1 + c) + 2 * q + 2 * q + 3 * (c + 1) + 2 * c + 2 * coords) + 4 * (int64_t(m) + 1), true));
    if (store == nullptr) {
        ctx->single_obs_mode = single;
        return kEngineNoStorage;
    }
    double* G = store;
    double* dG = G + qq;  // per position
    double* zi = dG + qq * c;
    double* zj = zi + q;
    double* w = zj + q;
    double* wj = w + q;
    double* dv = wj + q;
    double* triple = dv + c;
    double* coord_i = dv + 3 * (c + 1) + 2 * c;  // the two rows' coordinates, then the row counts
    double* coord_j = coord_i + coords;
    int32_t* row_counts = reinterpret_cast<int32_t*>(coord_j + coords);
    // File mode: the rows numbered in pass order, each subject's first row
    // at its offset; one record buffer per pair, two for reading back.
    PairFiles pf;
    int64_t* first_row = nullptr;
    double* record = nullptr;
    if (mode == 1) {
        first_row = static_cast<int64_t*>(engine_alloc(pool, 8 * (int64_t(ctx->subject_count) + 1), true));
        pf.width = 8 + c + (profiled ? 1 : 0);
        record = static_cast<double*>(engine_alloc(pool, 8 * 3 * int64_t(pf.width), true));
        if (first_row == nullptr || record == nullptr) {
            engine_release(pool, first_row);
            engine_release(pool, record);
            engine_release(pool, store);
            ctx->single_obs_mode = single;
            return kEngineNoStorage;
        }
    }
    uint8_t g_side[256] = {};
    if (q > 0) calls->g_matrix(ctx, nullptr, G);
    for (int32_t k = 0; k < c; ++k)
        g_side[k] = q > 0 && !entries[k]->r_side && calls->g_matrix(ctx, entries[k], dG + k * qq) == 0;
    auto finish = [&](int32_t status) {
        close_pair_files(calls, mode == 1 ? co : nullptr);
        engine_release(pool, first_row);
        engine_release(pool, record);
        engine_release(pool, store);
        ctx->single_obs_mode = single;
        return status;
    };
    // The G part of a pair variance with matrix M.
    auto g_part = [&](bool same, const double* M) {
        if (q == 0) return 0.0;
        if (same) {
            for (int32_t a = 0; a < q; ++a) w[a] = zi[a] - zj[a];
            return quad(w, M, q);
        }
        return quad(zi, M, q) + quad(zj, M, q);
    };
    auto load = [&](int32_t s, int32_t r, RowValues* out, double* z) {
        EngineRow row{};
        if (calls->load_row(ctx, s, r, &row) != 0) return false;
        out->e = (row.y - row.m) / row.s;
        out->f = std::trunc(row.f);
        out->z = z;
        for (int32_t a = 0; a < q; ++a)
            z[a] = row.s < zt ? 0.0 : row.s == 1.0 ? row.z[a] : row.z[a] / row.s;
        return true;
    };
    double total = 0.0;
    // Each subject's rows are counted (and loaded at the current solutions)
    // once per pass.
    for (int32_t s = 0; s < m; ++s) row_counts[s] = calls->subject_row_count(ctx, s);
    if (mode == 1) {
        for (int32_t s = 0; s < m; ++s) first_row[s + 1] = first_row[s] + row_counts[s];
        pf.rows = first_row[m];
        if (const int32_t st = open_pair_files(calls, co, &pf); st != 0) return finish(st);
    }
    for (int32_t s1 = 0; s1 < m; ++s1) {
        const int32_t n1 = row_counts[s1];
        for (int32_t i = 0; i < n1; ++i) {
            RowValues ri{};
            if (!load(s1, i, &ri, zi) ||
                (coords > 0 && calls->row_coordinates(ctx, s1, i, coord_i, coord_length) != coord_length))
                return finish(kEngineLoadFailed);
            if (mode == 1) {
                // The variance of the standardised row: its G part and the
                // unit (or modelled) residual variance.
                double self = quad(zi, G, q);
                if (modelled) {
                    calls->pair_residual(ctx, s1, i, s1, i, nullptr, nullptr, triple);
                    self += triple[0];
                } else {
                    self += 1.0;
                }
                if (!file_at(calls, pf.data, first_row[s1] + i) || calls->file_write(pf.data, &self, 8) != 0)
                    return finish(kFileFailed);
            }
            for (int32_t s2 = s1; s2 < m; ++s2) {
                const int32_t n2 = row_counts[s2];
                const int32_t end = n2 < max_ndiff ? n2 : max_ndiff;
                for (int32_t j = s2 == s1 ? i + 1 : 0; j < end; ++j) {
                    RowValues rj{};
                    if (!load(s2, j, &rj, zj) ||
                        (coords > 0 && calls->row_coordinates(ctx, s2, j, coord_j, coord_length) != coord_length))
                        return finish(kEngineLoadFailed);
                    if (coords > 0 && farther_than(coord_i, coord_j, coord_length, max_distance)) continue;
                    const bool same = s1 == s2;
                    double v = g_part(same, G);
                    if (modelled) {
                        calls->pair_residual(ctx, s1, i, s2, j, nullptr, nullptr, triple);
                        v += triple[0] + triple[1] - 2.0 * triple[2];
                    } else {
                        v += 2.0;
                    }
                    // A negative variance (a G that is not positive
                    // semi-definite) fails the evaluation: dropping the pair
                    // would let the parameters lower the objective by
                    // leaving pairs out.
                    // So does a pair whose modelled residual part leaves it
                    // no variance (an AR(1) correlation at 1): skipping it
                    // would make the boundary the minimum.
                    if (v < 0.0 || (modelled && v < zt) || std::isnan(v)) {
                        o->objective = kHuge;
                        return finish(failure_status(level));
                    }
                    if (v < zt) continue;
                    const double f = ri.f * rj.f;
                    const double d = ri.e - rj.e;
                    if (mode == 1) {
                        std::memset(record, 0, size_t(pf.width) * 8);
                        record[0] = double(first_row[s1] + i);
                        record[1] = double(first_row[s2] + j);
                        record[2] = ri.f;
                        record[3] = rj.f;
                        record[4] = v;
                        if (same && q > 0) {
                            record[6] = quad(zi, G, q);
                            record[7] = quad(zj, G, q);
                            double cross = 0.0;
                            for (int32_t a = 0; a < q; ++a)
                                for (int32_t b = 0; b < q; ++b) cross += zi[a] * G[at(a, b)] * zj[b];
                            record[5] = cross;
                        }
                        if (modelled) record[5] += triple[2];
                    }
                    o->objective += profiled ? f * std::log(v) : f * (d * d / v + std::log(v));
                    total += f * d * d / v;
                    ctx->pair_count += f;
                    if (level < 2) continue;
                    auto first = [&](int32_t k) {
                        if (g_side[k]) return g_part(same, dG + k * qq);
                        if (!entries[k]->r_side || !modelled) return entries[k]->r_side ? 2.0 : 0.0;
                        calls->pair_residual(ctx, s1, i, s2, j, entries[k], nullptr, triple);
                        return triple[0] + triple[1] - 2.0 * triple[2];
                    };
                    const double dd = (d / v) * (d / v);
                    for (int32_t k = 0; k < c; ++k) {
                        dv[k] = first(k);
                        if (mode == 1) record[8 + k] = dv[k];
                        terms->grad_trace_store[k] += f * dv[k] / v;
                        terms->grad_quad_store[k] -= f * dd * dv[k];
                    }
                    if (level < 3) continue;
                    for (int32_t k = 0; k < c; ++k)
                        for (int32_t l = k; l < c; ++l) {
                            const int64_t h = at(l, k);
                            const double a = f * dv[k] * dv[l] / (v * v);
                            double d2 = 0.0;
                            bool has2 = false;
                            if (modelled && entries[k]->r_side && entries[l]->r_side &&
                                calls->pair_residual(ctx, s1, i, s2, j, entries[k], entries[l],
                                                     triple) == 1) {
                                d2 = triple[0] + triple[1] - 2.0 * triple[2];
                                has2 = true;
                            }
                            terms->hess_trace_store[h] -= a;
                            if (has2) terms->hess_trace_store[h] += f * d2 / v;
                            if (!ctx->scoring) {
                                terms->hess_quad_store[h] += 2.0 * f * dd * dv[k] * dv[l] / v;
                                if (has2) terms->hess_quad_store[h] -= f * dd * d2;
                            }
                            if (mode == 2) terms->hess_reml_store[h] += a;
                        }
                    if (mode == 1) {
                        // The record at its place, its number in the pair's slot.
                        const int64_t x = int64_t(record[1]), y = int64_t(record[0]);
                        const double number = double(pf.records);
                        if (!file_at(calls, pf.data, pf.rows + pf.records * pf.width) ||
                            calls->file_write(pf.data, record, int64_t(pf.width) * 8) != 0 ||
                            !file_at(calls, pf.index, x * (x + 1) / 2 + y) ||
                            calls->file_write(pf.index, &number, 8) != 0)
                            return finish(kFileFailed);
                        ++pf.records;
                    }
                }
            }
        }
    }
    const double N = ctx->pair_count;
    if (!(N > 0.0)) {
        // No usable pair: a failed evaluation, never a division by zero.
        o->objective = kHuge;
        return finish(failure_status(level));
    }
    if (mode == 1) {
        const int32_t st = information_from_files(calls, pf, c, terms->hess_reml_store, record + pf.width,
                                                  record + 2 * pf.width);
        if (st != 0) return finish(st);
    }
    o->objective += kLog2Pi * N;
    if (profiled) {
        const double phi = total / N;
        ctx->profiled_scale = phi;
        ctx->inverse_scale = phi > ctx->singular_tolerance ? 1.0 / phi : 0.0;
        o->objective += N + N * std::log(phi);
    }
    if (level >= 2) {
        if (profiled)
            for (int32_t k = 0; k < c; ++k) terms->grad_quad_store[k] *= ctx->inverse_scale;
        for (int32_t k = 0; k < c; ++k)
            o->gradient[k] = terms->grad_trace_store[k] + terms->grad_quad_store[k];
    }
    if (level >= 3) {
        if (profiled)
            for (int64_t h = 0; h < hsize; ++h) terms->hess_quad_store[h] *= ctx->inverse_scale;
        for (int64_t h = 0; h < hsize; ++h)
            o->hessian[h] = ctx->scoring ? -terms->hess_trace_store[h]
                                         : terms->hess_trace_store[h] + terms->hess_quad_store[h];
        if (profiled)
            for (int32_t k = 0; k < c; ++k)
                for (int32_t l = 0; l <= k; ++l)
                    o->hessian[at(k, l)] -=
                        terms->grad_quad_store[k] * terms->grad_quad_store[l] / N;
    }
    return finish(0);
}

}  // namespace ovr::peltrax
