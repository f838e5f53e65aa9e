// The sparse equations of the fixed and random effects; see
// kor_sparse_equations.h.
//
// The equations are accumulated column by column from each used
// observation's non-zero design columns (the rows kept in compressed form and
// their transpose): the result is the pattern the effect structure predicts
// with every slot that stayed exactly zero removed, each sum taken in the
// observations' order.
#include "korvel/estimation/kor_sparse_equations.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "korvel/matrix/dense_threads_internal.h"
#include "korvel/matrix/sparse_matrix.h"
#include "korvel/records/kor_entry_table.h"
#include "korvel/records/kor_message_numbers.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_group_pools.h"
#include "korvel/records/kor_message_numbers.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_subject_rows.h"

namespace {

constexpr int32_t kStatusNoMemory = 1016;
constexpr double kMaxCount = 2147483647.0;
// Share of explicit zeros a padded supernode of the factor may hold.
constexpr double kRelaxedZeros = 0.05;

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

bool kor_sparse_road_possible(const KorFitContext* ctx) {
    // Given values of the random effects (BDATA=) and given residuals
    // (MODRES=) enter the dense road's objective only.
    if (ctx->by_subject || ctx->n_repeated_structures > 0 || ctx->n_random_structures == 0 || ctx->bdata != nullptr ||
        ctx->modres_present)
        return false;
    for (int32_t r = 0; r < ctx->n_random_structures; ++r)
        if (ctx->cov_structures[r].type_code != kCovVc || ctx->cov_structures[r].r_side) return false;
    return true;
}

int32_t kor_sparse_equations(KorFitContext* ctx) {
    KorSetupState* st = kor_setup(ctx);
    st->sparse_ranks_kept = false;
    const int32_t p = ctx->n_x_columns, qs = ctx->n_z_columns_per_subject;
    const int32_t n = checked(double(p) + double(qs) + 1.0);
    if (ctx->lognote) hostIssueMessage(kCatalogueKorvel, kormsg::kLogSparsePattern);
    checked(6.0 * n);

    // Every used observation's equations row, sorted by column, kept once;
    // the [X y] totals the dense road forms as well.
    std::vector<std::pair<int32_t, double>> v;
    std::vector<int64_t> row_start(1, 0);
    std::vector<int32_t> row_column;
    std::vector<double> row_value, row_weight;
    row_start.reserve(st->order.size() + 1);
    row_weight.reserve(st->order.size());
    const size_t kept_entries = st->sparse_row_index.size() + st->order.size();
    row_column.reserve(kept_entries);
    row_value.reserve(kept_entries);
    std::vector<int64_t> column_count(size_t(n) + 1, 0);
    double wsum = 0, ysum = 0;
    ctx->log_weight_sum = 0;
    for (int32_t i : st->order) {
        const KorObservation& o = st->obs[size_t(i)];
        equation_row(ctx, st, i, v);
        std::sort(v.begin(), v.end());
        for (const auto& [c, x] : v) {
            row_column.push_back(c);
            row_value.push_back(x);
            ++column_count[size_t(c) + 1];
        }
        row_start.push_back(int64_t(row_column.size()));
        row_weight.push_back(o.w);
        // [X y] only: the response's column p + qs becomes p, and the
        // random columns (p .. p + qs - 1, the first of them at p too) stay out.
        const auto xy_column = [p, qs](int32_t c) { return c == p + qs ? p : (c < p ? c : -1); };
        for (size_t a = 0; a < v.size(); ++a) {
            const int32_t ca = xy_column(v[a].first);
            if (ca < 0) continue;
            for (size_t b = 0; b <= a; ++b) {
                const int32_t cb = xy_column(v[b].first);
                if (cb < 0) continue;
                ctx->total_crossproducts[int64_t(ca) * (ca + 1) / 2 + cb] += o.w * v[a].second * v[b].second;
            }
        }
        wsum += o.w;
        ysum += o.w * o.y;
        if (ctx->has_weight) ctx->log_weight_sum += std::log(o.w);
    }
    ctx->response_mean = wsum > 0 ? ysum / wsum : 0;

    // The entries of each column (the row's number and the entry's place in
    // it), rows in the observations' order.
    std::partial_sum(column_count.begin(), column_count.end(), column_count.begin());
    std::vector<int64_t> column_entry(row_column.size());
    std::vector<int32_t> entry_row(row_column.size());
    {
        std::vector<int64_t> next(column_count.begin(), column_count.end() - 1);
        for (size_t r = 0; r + 1 < row_start.size(); ++r)
            for (int64_t k = row_start[r]; k < row_start[r + 1]; ++k) {
                const int64_t at = next[size_t(row_column[size_t(k)])]++;
                column_entry[size_t(at)] = k;
                entry_row[size_t(k)] = int32_t(r);
            }
    }

    // Column by column, the products of each of its entries with the entries
    // at or after it in the same row, summed in the observations' order into
    // the rows they reach; then those rows in ascending order, the diagonal
    // apart. Sums that are exactly zero keep no slot.
    std::vector<int32_t> rows;
    std::vector<double> diag(size_t(n), 0.0), vals;
    // Room for the slots at once: at most one per pair of entries of a row
    // (only the slots written take memory).
    double pairs = 0;
    for (size_t r = 0; r + 1 < row_start.size(); ++r) {
        const double c = double(row_start[r + 1] - row_start[r]);
        pairs += c * (c - 1) / 2;
    }
    pairs = std::min(pairs, double(n) * (double(n) - 1) / 2);
    if (pairs < 4e8) {
        rows.reserve(size_t(pairs));
        vals.reserve(size_t(pairs));
    }
    std::vector<int64_t> count(size_t(n) + 1, 0);
    std::vector<double> sum(size_t(n), 0.0);
    std::vector<int32_t> mark(size_t(n), -1), reached;
    for (int32_t c = 0; c < n; ++c) {
        reached.clear();
        for (int64_t e = column_count[size_t(c)]; e < column_count[size_t(c) + 1]; ++e) {
            const int64_t k = column_entry[size_t(e)];
            const int32_t r = entry_row[size_t(k)];
            const double w = row_weight[size_t(r)], x = row_value[size_t(k)];
            for (int64_t l = k; l < row_start[size_t(r) + 1]; ++l) {
                const int32_t to = row_column[size_t(l)];
                if (mark[size_t(to)] != c) {
                    mark[size_t(to)] = c;
                    sum[size_t(to)] = 0.0;
                    reached.push_back(to);
                }
                sum[size_t(to)] += w * x * row_value[size_t(l)];
            }
        }
        std::sort(reached.begin(), reached.end());
        for (const int32_t r : reached) {
            if (r == c) {
                diag[size_t(c)] = sum[size_t(r)];
            } else if (sum[size_t(r)] != 0.0) {
                rows.push_back(r);
                vals.push_back(sum[size_t(r)]);
                ++count[size_t(c) + 1];
            }
        }
    }
    if (ctx->lognote) hostIssueMessage(kCatalogueKorvel, kormsg::kLogSparseZeros);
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

    // Order: minimum degree over the whole pattern, then the fixed columns
    // moved behind the random ones and the response last, so that the random
    // block is factored first (its log-determinant stands apart).
    ctx->sparse_work = static_cast<int32_t*>(kor_group_alloc(pool, 6.0 * n, sizeof(int32_t)));
    int32_t* order = ctx->sparse_work;
    int32_t* position = order + n;
    int32_t* lists[5] = {order, position, order + 2 * n, order + 3 * n, order + 4 * n};
    const KorEntryPoints& ep = *ctx->entry_points;
    int32_t estimate = 0;
    if (ctx->lognote) hostIssueMessage(kCatalogueKorvel, kormsg::kLogSparseOrdering);
    if (ep.sparse_order_mindeg(n, &estimate, I, lists) != 0) checked(kMaxCount + 1.0);
    if (ctx->lognote) hostIssueMessage(kCatalogueKorvel, kormsg::kLogSparseOrdered);
    // The factor pattern's room: the ordering's estimate, doubled while short.
    double room = std::max(double(estimate), double(nnz));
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
    // Chains of narrow supernodes padded into wide ones: the factor and its
    // derivatives then run on dense blocks with level-3 BLAS.
    {
        namespace km = korvel::matrix;
        const int64_t length = km::sparse_relaxed_pattern(n, ctx->sparse_perm, kRelaxedZeros, nullptr, 0);
        if (length > ctx->sparse_factor_size) {
            const int32_t L = checked(double(length));
            int32_t* fp = static_cast<int32_t*>(kor_group_alloc(pool, L, sizeof(int32_t)));
            km::sparse_relaxed_pattern(n, ctx->sparse_perm, kRelaxedZeros, fp, L);
            ctx->sparse_perm = fp;
            ctx->sparse_factor_size = L;
        }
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
    const KorEntryPoints& ep = *ctx->entry_points;
    // Taking the runs in turn fills more than the group's order does: room
    // for twice the fit's factor at first.
    int64_t room = 2 * int64_t(ctx->sparse_factor_size) + m + 1;
    // The symbolic factor writes every entry it uses: the room is not cleared.
    std::unique_ptr<int32_t[]> fp_room;
    int32_t fp_size = 0;
    for (;;) {
        int32_t got = checked(double(room));
        fp_room.reset(new int32_t[size_t(got)]);
        km::sparse_advise_large_pages(fp_room.get(), sizeof(int32_t) * size_t(got));
        if (ep.sparse_symbolic_factor(m, &got, pattern.data(), order, position, order + 2 * m,
                                      fp_room.get()) == 0) {
            fp_size = got;
            break;
        }
        room *= 2;
    }
    // Narrow supernodes padded into wide ones, as for the fit's factor.
    const int64_t relaxed = km::sparse_relaxed_pattern(m, fp_room.get(), kRelaxedZeros, nullptr, 0);
    if (relaxed > fp_size) {
        const int32_t L = checked(double(relaxed));
        std::unique_ptr<int32_t[]> padded(new int32_t[size_t(L)]);
        km::sparse_relaxed_pattern(m, fp_room.get(), kRelaxedZeros, padded.get(), L);
        fp_room = std::move(padded);
        fp_size = L;
    }
    const int32_t* fp = fp_room.get();
    // The factor's values are set by the factorisation itself.
    const std::unique_ptr<double[]> fv(new double[size_t(fp_size)]);
    km::sparse_advise_large_pages(fv.get(), sizeof(double) * size_t(fp_size));
    std::vector<double> work(static_cast<size_t>(m));
    std::vector<int32_t> cursor(static_cast<size_t>(m));
    const std::size_t bytes = km::sparse_supernodes_bytes(m, fp);
    const std::unique_ptr<uint64_t[]> memory(new uint64_t[bytes / 8 + 1]);
    km::sparse_advise_large_pages(memory.get(), bytes);
    km::KorSparseSupernodes* plan = km::sparse_supernodes_build(m, fp, memory.get(), bytes);
    km::sparse_numeric_factor_supernodal(plan, 1, m, tolerance, pattern.data(), fp, position,
                                         cursor.data(), values.data(), fv.get(), work.data());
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
