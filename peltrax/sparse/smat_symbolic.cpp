// Permutation of the compressed entries into elimination order, and the
// symbolic factorisation in compressed-subscript form: merge links, a sorted
// row list per column, mass symbolic elimination and reuse of the previous
// block's tail. The phase also lays out the work area of the numeric phase.
#include <algorithm>
#include <cstring>

#include "peltrax/sparse/smat_internal.h"

namespace ovr::peltrax {

using namespace smat_detail;

namespace smat_detail {

int64_t numeric_base_cell(const SMatrix* m) {
    int64_t n = m->rows;
    int64_t ipc = m->ints_per_cell;
    return (m->subscript_start[n - 1] + 3 * n + 1 + ipc) / ipc;
}

}  // namespace smat_detail

int32_t smat_permute(SMatrix* m) {
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (m->state != 2) return kSmatWrongState;
    const int64_t n = m->rows;
    const int64_t count = m->row_start[n] - m->row_start[0];
    int32_t* counts = static_cast<int32_t*>(m->work);
    int32_t* target = counts + n;
    int32_t* rs = m->row_start;
    int32_t* ci = m->col_index;
    const int32_t* inv = m->inverse_order;
    const int32_t base = rs[0];
    std::fill(counts, counts + n, 0);
    for (int64_t r = 0; r < n; ++r) {
        for (int32_t p = rs[r]; p < rs[r + 1]; ++p) {
            int32_t c = ci[p];
            int32_t owner = static_cast<int32_t>(r);
            if (inv[c] < inv[r]) {
                ci[p] = static_cast<int32_t>(r);
                owner = c;
            }
            target[p - base] = owner;
            counts[owner] += 1;
        }
    }
    for (int64_t r = 0; r < n; ++r) {
        rs[r + 1] = rs[r] + counts[r];
        counts[r] = rs[r + 1];
    }
    int32_t last_owner = -1;
    for (int64_t p = count - 1; p >= 0; --p) {
        int32_t owner = target[p];
        if (ci[base + p] == owner && owner != last_owner) {
            last_owner = owner;
            target[p] = rs[owner];
        } else {
            counts[owner] -= 1;
            target[p] = counts[owner];
        }
    }
    for (int64_t p = 0; p < count; ++p) {
        while (target[p] - base != p) {
            int64_t q = target[p] - base;
            target[p] = target[q];
            target[q] = static_cast<int32_t>(q + base);
            std::swap(ci[base + p], ci[base + q]);
            std::swap(m->entry_value[base + p], m->entry_value[base + q]);
        }
    }
    m->state = 3;
    return kSmatOk;
}

int32_t smat_symbolic(SMatrix* m) {
    if (m->state >= 4) return kSmatOk;
    if (m->state != 3) return kSmatWrongState;
    const int32_t n = m->rows;
    if (m->entry_count < 1) {
        m->state = 4;
        return kSmatOk;
    }
    const int64_t W = m->work_capacity;
    int32_t* w = static_cast<int32_t*>(m->work);
    int32_t* xsub = w;
    int32_t* xlnz = w + n;
    int32_t* merge = w + 2 * int64_t{n} + 1;
    int32_t* sub = w + 3 * int64_t{n} + 1;
    int32_t* marker = w + (W - 2 * int64_t{n});
    int32_t* rlink = w + (W - n);
    // The highest subscript shares its unit with marker[0], which is dead after column 0.
    const int64_t maxsub = W - 5 * int64_t{n} - 1;
    const int32_t* order = m->order;
    const int32_t* inv = m->inverse_order;

    xlnz[0] = 0;
    for (int32_t r = 0; r < n; ++r) {
        merge[r] = -1;
        marker[r] = -1;
        rlink[r] = -1;
    }
    // Column k's rows: rlink[r] == k marks a row already in the column, and the
    // rows gather in list, sorted once the column is complete.
    int32_t* list = static_cast<int32_t*>(smat_alloc(m->pool, int64_t{n} * 4, kPoolOrdinary));
    int64_t nzbeg = 0;
    int64_t nzend = -1;
    int32_t status = kSmatOk;
    for (int32_t k = 0; k < n && status == kSmatOk; ++k) {
        int32_t count = 0;
        int32_t mk_col = merge[k];
        bool shortcut = mk_col >= 0 && merge[mk_col] < 0;
        int32_t mk = marker[k];
        int32_t row = order[k];
        for (int32_t p = m->row_start[row]; p < m->row_start[row + 1]; ++p) {
            int32_t nb = inv[m->col_index[p]];
            if (nb <= k) continue;
            if (rlink[nb] == k) {
                status = kSmatDuplicate;  // two stored entries on one position
                break;
            }
            rlink[nb] = k;
            list[count++] = nb;
            if (marker[nb] != mk) shortcut = false;
        }
        if (status != kSmatOk) break;
        if (shortcut) {
            // Mass symbolic elimination: column k is its only child without its first row.
            xsub[k] = xsub[mk_col] + 1;
            count = xlnz[mk_col + 1] - xlnz[mk_col] - 1;
        } else {
            xsub[k] = static_cast<int32_t>(nzend);
            int32_t lmax = 0;
            for (int32_t i = mk_col; i >= 0; i = merge[i]) {
                int32_t inz = xlnz[i + 1] - xlnz[i] - 1;
                for (int32_t q = xsub[i] + 1; q <= xsub[i] + inz; ++q) {
                    int32_t r = sub[q];
                    if (rlink[r] == k) continue;
                    rlink[r] = k;
                    list[count++] = r;
                }
                if (inz > lmax) {
                    lmax = inz;
                    xsub[k] = xsub[i] + 1;
                }
            }
            // The structure of the largest child: nothing to store.
            bool stored = count == lmax;
            if (!stored) std::sort(list, list + count);
            if (!stored && nzbeg <= nzend) {
                // The last block is sorted: a tail of it may already hold the column.
                int32_t r = list[0];
                int32_t* found = std::lower_bound(sub + nzbeg, sub + nzend + 1, r);
                int64_t j = found - sub;
                if (j <= nzend && sub[j] == r) {
                    xsub[k] = static_cast<int32_t>(j);
                    int64_t q = j;
                    for (int32_t x = 0;; ++x, ++q) {
                        if (x == count) {
                            stored = true;
                            break;
                        }
                        if (q > nzend) {
                            nzend = j - 1;  // the copy overwrites and extends from j
                            break;
                        }
                        if (sub[q] != list[x]) break;
                    }
                }
            }
            if (!stored) {
                nzbeg = nzend + 1;
                nzend += count;
                if (nzend > maxsub) {
                    // Short of room: ask for this column's excess and a share for the
                    // columns still to come.
                    double shortfall = static_cast<double>(nzend - maxsub) +
                                       static_cast<double>(nzend) * (n - 1 - k) / (k + 1.0);
                    smat_release(m->pool, list);
                    std::memcpy(m->work, &shortfall, sizeof shortfall);
                    return kSmatNoPool;
                }
                for (int32_t x = 0; x < count; ++x) {
                    sub[nzbeg + x] = list[x];
                    marker[list[x]] = k;
                }
                xsub[k] = static_cast<int32_t>(nzbeg);
            }
        }
        if (count > 1) {
            int32_t r0 = sub[xsub[k]];
            merge[k] = merge[r0];
            merge[r0] = k;
        }
        int64_t next_start = int64_t{xlnz[k]} + count;
        if (next_start > kIntMax) {
            status = kSmatTooMany;
            break;
        }
        xlnz[k + 1] = static_cast<int32_t>(next_start);
    }
    smat_release(m->pool, list);
    if (status != kSmatOk) return status;
    // The last column is empty and its start lies at the end of the stored
    // subscripts: the numeric arrays begin after it.
    m->subscript_start = xsub;
    int64_t u = numeric_base_cell(m);
    int64_t left = W - (u + 2 * int64_t{n});
    int64_t need = xlnz[n];
    if (need > left) {
        int64_t g = need - left;
        if (static_cast<double>(g) + static_cast<double>(W) >= 2147483647.0) {
            m->subscript_start = nullptr;
            return kSmatTooMany;
        }
        void* grown = smat_alloc(m->pool, (W + g) * 8, kPoolZeroed);
        std::memcpy(grown, m->work, static_cast<size_t>(W) * 8);
        smat_release(m->pool, m->work);
        m->work = grown;
        m->work_capacity = static_cast<int32_t>(W + g);
        w = static_cast<int32_t*>(m->work);
    }
    m->subscript_start = w;
    m->factor_start = w + n;
    m->subscripts = w + 3 * int64_t{n} + 1;
    m->state = 4;
    return kSmatOk;
}

}  // namespace ovr::peltrax
