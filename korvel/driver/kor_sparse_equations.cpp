// The sparse equations of the fixed and random effects; see
// kor_sparse_equations.h.
//
// The equations are accumulated from each used observation's non-zero design
// columns as (column, row) keys, sorted and merged: the result is the pattern
// the effect structure predicts with every slot that stayed exactly zero
// removed, in one pass.
#include "korvel/driver/kor_sparse_equations.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/driver/kor_entry_points.h"
#include "korvel/driver/kor_group_pools.h"
#include "korvel/matrix/dense_threads_internal.h"
#include "korvel/matrix/sparse_matrix.h"

namespace {

constexpr int32_t kStatusNoMemory = 1016;
constexpr double kMaxCount = 2147483647.0;

// The non-zero columns of observation i's equations row [x | z | y] as
// (column, value) pairs, in the column layout of the dense road (fixed
// columns, the random columns of every RANDOM structure, the response).
void equation_row(const KorFitContext* ctx, const KorSetupState* st, int32_t i,
                  std::vector<std::pair<int32_t, double>>& out) {
    out.clear();
    const int32_t p = ctx->n_x_columns, qs = ctx->n_z_columns_per_subject;
    const int64_t b = st->sparse_row_start[size_t(i)], e = st->sparse_row_start[size_t(i) + 1];
    for (int64_t k = b; k < e; ++k) {
        const int32_t c = st->sparse_row_index[size_t(k)];
        if (c < p) out.emplace_back(c, st->sparse_row_value[size_t(k)]);
    }
    int32_t off = 0;
    for (int32_t r = 0; r < ctx->n_random_structures; ++r) {
        const KorCovStructure& cs = ctx->cov_structures[r];
        if (!kor_in_random_group(st, cs, i)) {
            off += cs.columns_per_subject;
            continue;
        }
        int32_t block = 0;
        if (!ctx->by_subject && cs.subject_entry >= 0)
            block = st->rsub_levels[size_t(i) * size_t(st->random_count) + size_t(cs.statement_index)] *
                    cs.order;
        int32_t c0 = 0;
        for (int32_t l = 0; l < cs.effect_count; ++l) {
            if (cs.effects[l] < 0) continue;
            const int32_t at = st->entry_offset[size_t(cs.effects[l])];
            const int32_t n = st->model.effects[size_t(cs.effects[l])].combination_count;
            for (int64_t k = b; k < e; ++k) {
                const int32_t c = st->sparse_row_index[size_t(k)];
                if (c >= at && c < at + n) out.emplace_back(p + off + block + c0 + (c - at), st->sparse_row_value[size_t(k)]);
            }
            c0 += n;
        }
        off += cs.columns_per_subject;
    }
    out.emplace_back(p + qs, st->obs[size_t(i)].y);
}

int32_t checked(double count) {
    if (!(count <= kMaxCount)) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kTooLarge);
        hostExitStep(kStatusNoMemory, 0);
    }
    return int32_t(count);
}

}  // namespace

void kor_sparse_keep_row(KorSetupState* st, const double* row, int32_t length) {
    if (st->sparse_row_start.empty()) st->sparse_row_start.push_back(0);
    // A design row is mostly zeros: blocks of eight are tested together (a
    // loop the compiler vectorises) and only blocks with a non-zero are read.
    constexpr int32_t kBlock = 8;
    for (int32_t b = 0; b < length; b += kBlock) {
        const int32_t e = std::min(length, b + kBlock);
        bool any = false;
        if (e - b == kBlock) {
            for (int32_t c = b; c < e; ++c) any |= row[c] != 0.0;
        } else {
            any = true;
        }
        if (!any) continue;
        for (int32_t c = b; c < e; ++c) {
            if (row[c] == 0.0) continue;
            st->sparse_row_index.push_back(c);
            st->sparse_row_value.push_back(row[c]);
        }
    }
    st->sparse_row_start.push_back(int64_t(st->sparse_row_index.size()));
}

void kor_sparse_expand_row(const KorSetupState* st, int32_t i, double* row, int32_t length) {
    std::fill(row, row + length, 0.0);
    for (int64_t k = st->sparse_row_start[size_t(i)]; k < st->sparse_row_start[size_t(i) + 1]; ++k)
        row[st->sparse_row_index[size_t(k)]] = st->sparse_row_value[size_t(k)];
}

bool kor_sparse_road_possible(const KorFitContext* ctx) {
    if (ctx->by_subject || ctx->n_repeated_structures > 0 || ctx->n_random_structures == 0) return false;
    for (int32_t r = 0; r < ctx->n_random_structures; ++r)
        if (ctx->cov_structures[r].type_code != kCovVc || ctx->cov_structures[r].r_side) return false;
    return true;
}

int32_t kor_sparse_equations(KorFitContext* ctx) {
    KorSetupState* st = kor_setup(ctx);
    st->sparse_ranks_kept = false;
    const int32_t p = ctx->n_x_columns, qs = ctx->n_z_columns_per_subject;
    const int32_t n = checked(double(p) + double(qs) + 1.0);
    checked(6.0 * n);

    // Keys (column, row) with row >= column of every product of the rows.
    std::vector<std::pair<int32_t, double>> v;
    std::vector<std::pair<int64_t, double>> terms;
    // Room for the products at once: a row's equation columns are usually its
    // non-zero design columns and the response (an effect both fixed and
    // random counts twice; the vector then grows).
    double room_terms = 0;
    for (int32_t i : st->order) {
        const double c = double(st->sparse_row_start[size_t(i) + 1] - st->sparse_row_start[size_t(i)]) + 1.0;
        room_terms += c * (c + 1.0) / 2.0;
    }
    if (room_terms < 4e8) terms.reserve(size_t(room_terms));
    double wsum = 0, ysum = 0;
    ctx->log_weight_sum = 0;
    for (int32_t i : st->order) {
        const KorObservation& o = st->obs[size_t(i)];
        equation_row(ctx, st, i, v);
        std::sort(v.begin(), v.end());
        for (size_t a = 0; a < v.size(); ++a)
            for (size_t b = a; b < v.size(); ++b)
                terms.emplace_back(int64_t(v[a].first) * n + v[b].first, o.w * v[a].second * v[b].second);
        // The [X y] totals the dense road forms as well.
        for (size_t a = 0; a < v.size(); ++a) {
            const int32_t ca = v[a].first == p + qs ? p : v[a].first;
            if (ca > p) continue;
            for (size_t b = 0; b <= a; ++b) {
                const int32_t cb = v[b].first == p + qs ? p : v[b].first;
                if (cb > p) continue;
                ctx->total_crossproducts[int64_t(ca) * (ca + 1) / 2 + cb] += o.w * v[a].second * v[b].second;
            }
        }
        wsum += o.w;
        ysum += o.w * o.y;
        if (ctx->has_weight) ctx->log_weight_sum += std::log(o.w);
    }
    ctx->response_mean = wsum > 0 ? ysum / wsum : 0;
    std::sort(terms.begin(), terms.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });

    // Merge into the library's storage: column starts, then the rows below
    // the diagonal of every column; diagonal values first. Sums that are
    // exactly zero keep no slot.
    std::vector<int32_t> rows;
    std::vector<double> diag(size_t(n), 0.0), vals;
    std::vector<int64_t> count(size_t(n) + 1, 0);
    for (size_t k = 0; k < terms.size();) {
        const int64_t key = terms[k].first;
        double sum = 0;
        for (; k < terms.size() && terms[k].first == key; ++k) sum += terms[k].second;
        const int32_t c = int32_t(key / n), r = int32_t(key % n);
        if (r == c) {
            diag[size_t(c)] = sum;
        } else if (sum != 0.0) {
            rows.push_back(r);
            vals.push_back(sum);
            ++count[size_t(c) + 1];
        }
    }
    const int32_t nnz = checked(double(n) + 1.0 + double(rows.size()));
    ctx->sparse_nnz = nnz;
    KorPoolObject* pool = ctx->group_pool;
    ctx->sparse_index = static_cast<int32_t*>(kor_group_alloc(pool, nnz, sizeof(int32_t)));
    ctx->sparse_values = static_cast<double*>(kor_group_alloc(pool, nnz, sizeof(double)));
    int32_t* I = ctx->sparse_index;
    double* V = ctx->sparse_values;
    I[0] = n + 1;
    for (int32_t c = 0; c < n; ++c) I[c + 1] = I[c] + int32_t(count[size_t(c) + 1]);
    for (int32_t c = 0; c < n; ++c) V[c] = diag[size_t(c)];
    V[n] = double(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        I[n + 1 + k] = rows[k];
        V[n + 1 + k] = vals[k];
    }
    std::vector<std::pair<int64_t, double>>().swap(terms);

    // Order: minimum degree over the whole pattern, then the fixed columns
    // moved behind the random ones and the response last, so that the random
    // block is factored first (its log-determinant stands apart).
    ctx->sparse_work = static_cast<int32_t*>(kor_group_alloc(pool, 6.0 * n, sizeof(int32_t)));
    int32_t* order = ctx->sparse_work;
    int32_t* position = order + n;
    int32_t* lists[5] = {order, position, order + 2 * n, order + 3 * n, order + 4 * n};
    const KorEntryPoints& ep = kor_entry_points();
    double room = 2.0 * nnz;
    for (;;) {
        const int32_t L = checked(room);
        std::vector<int32_t> space(size_t(2) * size_t(L));
        int32_t got = L;
        const int32_t r = ep.sparse_order_mindeg(n, &got, I, lists, space.data(), space.data() + L);
        if (r == 0) break;
        room *= 2;
    }
    std::vector<int32_t> reordered;
    reordered.reserve(size_t(n));
    for (int32_t s = 0; s < n; ++s)
        if (order[s] >= p && order[s] < p + qs) reordered.push_back(order[s]);
    for (int32_t s = 0; s < n; ++s)
        if (order[s] < p) reordered.push_back(order[s]);
    reordered.push_back(p + qs);
    std::copy(reordered.begin(), reordered.end(), order);
    for (int32_t s = 0; s < n; ++s) position[order[s]] = s;

    // The factor pattern for that order.
    for (;;) {
        const int32_t L = checked(room);
        int32_t got = L;
        int32_t* fp = static_cast<int32_t*>(kor_group_alloc(pool, L, sizeof(int32_t)));
        if (ep.sparse_symbolic_factor(n, &got, I, order, position, order + 5 * n, fp) == 0) {
            ctx->sparse_perm = fp;
            ctx->sparse_factor_size = got;
            break;
        }
        room *= 2;
    }
    ctx->sparse_rhs = static_cast<double*>(kor_group_alloc(pool, n, sizeof(double)));
    return 0;
}

namespace {

// The ranks of the leading columns of the equations (the Gram matrix of [X Z]
// scaled to a unit diagonal, so that the factor's pivot test is relative;
// columns with a zero diagonal do not count) for the X columns with the Z
// columns before each end of ends[0..count), into ranks[0..count]: ranks[0]
// the rank of X alone, ranks[j + 1] that with the Z columns before ends[j].
//
// One factor serves every prefix: the Z columns are eliminated run by run (the
// runs between the ends, each in the group's order) and X last, so that the
// kept pivots of the Z steps before a run's end give the rank of those Z
// columns, and the rank X adds to them is that of the Schur complement of X
// after those steps, X'X less the outer products of the X rows of the factor's
// columns taken so far, tested pivot by pivot as the factor tests its own.
void leading_ranks(const KorFitContext* ctx, const int32_t* ends, int32_t count, double tolerance,
                   int64_t* ranks) {
    namespace km = korvel::matrix;
    const int32_t* I = ctx->sparse_index;
    const double* V = ctx->sparse_values;
    const int32_t p = ctx->n_x_columns, q = ctx->n_z_columns_per_subject, m = p + q;
    const int32_t n = m + 1;
    std::vector<double> scale(static_cast<size_t>(m));
    for (int32_t c = 0; c < m; ++c) scale[size_t(c)] = V[c] > 0 ? 1.0 / std::sqrt(V[c]) : 0.0;
    std::vector<int32_t> pattern(size_t(m) + 1);
    std::vector<double> values(size_t(m) + 1, 1.0);
    pattern[0] = m + 1;
    for (int32_t c = 0; c < m; ++c) {
        int32_t used = 0;
        for (int32_t at = I[c]; at < I[c + 1]; ++at) {
            const int32_t r = I[at];
            if (r >= m || scale[size_t(c)] == 0 || scale[size_t(r)] == 0) continue;
            pattern.push_back(r);
            values.push_back(V[at] * scale[size_t(c)] * scale[size_t(r)]);
            ++used;
        }
        pattern[size_t(c) + 1] = pattern[size_t(c)] + used;
    }
    values[size_t(m)] = double(pattern.size() - size_t(m) - 1);
    // The order: each run's Z columns as the group's order has them, then X.
    std::vector<int32_t> run(size_t(q), count);
    for (int32_t j = count - 1; j >= 0; --j)
        for (int32_t c = 0; c < ends[j]; ++c) run[size_t(c)] = j;
    std::vector<int32_t> lists(size_t(3) * size_t(m));
    int32_t* order = lists.data();
    int32_t* position = order + m;
    std::vector<int32_t> run_end(size_t(count) + 1, 0);  // steps before each run's end
    int32_t used = 0;
    for (int32_t j = 0; j <= count; ++j) {
        for (int32_t st = 0; st < n; ++st) {
            const int32_t c = ctx->sparse_work[st];
            if (c >= p && c < m && run[size_t(c - p)] == j) order[used++] = c;
        }
        run_end[size_t(j)] = used;
    }
    for (int32_t c = 0; c < p; ++c) order[used++] = c;
    const KorEntryPoints& ep = kor_entry_points();
    int64_t room = int64_t(ctx->sparse_factor_size) + m + 1;
    std::vector<int32_t> fp;
    for (;;) {
        int32_t got = checked(double(room));
        fp.resize(size_t(got));
        if (ep.sparse_symbolic_factor(m, &got, pattern.data(), order, position, order + 2 * m,
                                      fp.data()) == 0)
            break;
        room *= 2;
    }
    std::vector<double> fv(fp.size()), work(static_cast<size_t>(m));
    std::vector<int32_t> cursor(static_cast<size_t>(m));
    const std::size_t bytes = km::sparse_supernodes_bytes(m, fp.data());
    const std::unique_ptr<uint64_t[]> memory(new uint64_t[bytes / 8 + 1]);
    km::KorSparseSupernodes* plan = km::sparse_supernodes_build(m, fp.data(), memory.get(), bytes);
    km::sparse_numeric_factor_supernodal(plan, 1, m, tolerance, pattern.data(), fp.data(), position,
                                         cursor.data(), values.data(), fv.data(), work.data());
    // X'X scaled (by rows, full), then less each Z step's X rows as the runs end.
    std::vector<double> schur(size_t(p) * size_t(p), 0.0), trial(schur.size());
    for (int32_t c = 0; c < p; ++c) {
        schur[size_t(c) * p + c] = 1.0;
        for (int32_t at = I[c]; at < I[c + 1]; ++at) {
            const int32_t r = I[at];
            if (r >= p || scale[size_t(c)] == 0 || scale[size_t(r)] == 0) continue;
            const double v = V[at] * scale[size_t(c)] * scale[size_t(r)];
            schur[size_t(c) * p + r] = schur[size_t(r) * p + c] = v;
        }
    }
    std::vector<double> lx(static_cast<size_t>(p));
    int64_t z_rank = 0, zero = 0;
    for (int32_t c = 0; c < p; ++c) zero += V[c] > 0 ? 0 : 1;
    int32_t step = 0;
    for (int32_t j = 0; j <= count; ++j) {
        const int32_t upto = j == 0 ? 0 : run_end[size_t(j) - 1];
        for (; step < upto; ++step) {
            z_rank += fv[size_t(step)] != 0.0 ? 1 : 0;
            zero += V[order[step]] > 0 ? 0 : 1;
            std::fill(lx.begin(), lx.end(), 0.0);
            bool any = false;
            for (int32_t k = fp[step]; k < fp[step + 1]; ++k)
                if (fp[k] >= q) {
                    lx[size_t(order[fp[k]])] = fv[size_t(k)];
                    any = true;
                }
            if (!any) continue;
            for (int32_t a = 0; a < p; ++a)
                for (int32_t b = 0; b < p; ++b) schur[size_t(a) * p + b] -= lx[size_t(a)] * lx[size_t(b)];
        }
        // Cholesky of the Schur complement with the factor's pivot rule.
        trial = schur;
        int64_t x_rank = 0;
        for (int32_t c = 0; c < p; ++c) {
            const double d = trial[size_t(c) * p + c];
            if (!(d > tolerance)) {
                for (int32_t r = c; r < p; ++r) trial[size_t(r) * p + c] = trial[size_t(c) * p + r] = 0.0;
                continue;
            }
            ++x_rank;
            const double l = std::sqrt(d);
            for (int32_t r = c + 1; r < p; ++r) trial[size_t(r) * p + c] /= l;
            for (int32_t r = c + 1; r < p; ++r)
                for (int32_t u = c + 1; u <= r; ++u) {
                    trial[size_t(r) * p + u] -= trial[size_t(r) * p + c] * trial[size_t(u) * p + c];
                    trial[size_t(u) * p + r] = trial[size_t(r) * p + u];
                }
        }
        ranks[j] = z_rank + x_rank - zero;
    }
}

}  // namespace

int32_t kor_sparse_rank_counts(KorFitContext* ctx, const int32_t* column_effect, double tolerance,
                               double* rank_of, int64_t* total_rank) {
    if (ctx->sparse_index == nullptr || ctx->sparse_values == nullptr) return 1;
    KorSetupState* st = kor_setup(ctx);
    const int32_t q = ctx->n_z_columns_per_subject;
    const bool kept = st->sparse_ranks_kept && st->sparse_ranks_tolerance == tolerance &&
                      std::equal(column_effect, column_effect + q, st->sparse_ranks_effects.begin(),
                                 st->sparse_ranks_effects.end());
    if (!kept) {
        OpenBlasSingleThread one_thread(true);  // small supernodes: BLAS threads only spin
        std::vector<int32_t> ends, firsts;
        for (int32_t b = 0; b < q;) {
            int32_t e = b + 1;
            while (e < q && column_effect[e] == column_effect[b]) ++e;
            firsts.push_back(b);
            ends.push_back(e);
            b = e;
        }
        std::vector<int64_t> ranks(ends.size() + 1);
        leading_ranks(ctx, ends.data(), int32_t(ends.size()), tolerance, ranks.data());
        st->sparse_ranks_increments.clear();
        for (size_t j = 0; j < ends.size(); ++j)
            if (column_effect[firsts[j]] >= 0)
                st->sparse_ranks_increments.emplace_back(column_effect[firsts[j]],
                                                         double(ranks[j + 1] - ranks[j]));
        st->sparse_ranks_total = ranks.back();
        st->sparse_ranks_effects.assign(column_effect, column_effect + q);
        st->sparse_ranks_tolerance = tolerance;
        st->sparse_ranks_kept = true;
    }
    for (const auto& [effect, increment] : st->sparse_ranks_increments) rank_of[effect] += increment;
    *total_rank = st->sparse_ranks_total;
    return 0;
}
