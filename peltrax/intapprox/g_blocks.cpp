// G of one subject held by blocks. A model without a SUBJECT= effect is one
// subject whose G spans every level of every RANDOM statement (hundreds of
// columns, each a block of its own for variance components): G, its factor,
// its inverse and its derivatives are kept as the packed lower triangles of
// their blocks, and the dense q x q copies are made only for the routes that
// read them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "peltrax/intapprox/ia_internal.h"

namespace ovr::peltrax {
namespace {

// The covariance structures' layout of G: its blocks along the diagonal, or
// one packed block of order q when the neighbours give G dense only.
bool read_layout(PelFitContext* ctx, IntegralApproxState* st) {
    IntApproxNeighbours& nb = intapprox_neighbours();
    int32_t count = -1;
    if (nb.g_layout != nullptr && nb.g_blocks != nullptr) count = nb.g_layout(ctx, 0, nullptr, nullptr);
    const int32_t slots = std::max(count, 1);
    if (st->layout_order == nullptr || std::max(st->layout_count, 1) < slots) {
        ia_release(st->layout_order);
        ia_release(st->layout_diagonal);
        st->layout_order = proc_new<int32_t>(ctx, slots);
        st->layout_diagonal = proc_new<char>(ctx, slots);
    }
    if (count >= 0) {
        if (nb.g_layout(ctx, count, st->layout_order, st->layout_diagonal) != count) return false;
        st->layout_count = count;
    } else {
        st->layout_count = -1;  // dense
        st->layout_order[0] = st->q;
        st->layout_diagonal[0] = 0;
    }
    int64_t size = 0, columns = 0;
    for (int32_t k = 0; k < std::max(st->layout_count, 1); ++k) {
        const int64_t h = st->layout_order[k];
        size += st->layout_diagonal[k] ? h : h * (h + 1) / 2;
        columns += h;
    }
    if (columns != st->q) return false;
    const int64_t need = size * (int64_t(st->g_params) + 1);
    if (st->layout_values == nullptr || st->layout_size * (int64_t(st->g_params) + 1) < need) {
        ia_release(st->layout_values);
        st->layout_values = proc_new<double>(ctx, need);
    }
    st->layout_size = size;
    return true;
}

// G (l < 0) or dG/dtheta_l into `out` in the layout: 0, non-zero as the
// neighbours' entries answer.
int32_t layout_values(PelFitContext* ctx, IntegralApproxState* st, const double* theta, int32_t l, double* out) {
    IntApproxNeighbours& nb = intapprox_neighbours();
    if (st->layout_count >= 0) return nb.g_blocks(ctx, theta, l, out);
    const int32_t q = st->q;
    std::vector<double> dense(size_t(q) * size_t(q));
    const int32_t rc = l < 0 ? nb.subject_g(ctx, theta, dense.data()) : nb.g_derivative(ctx, theta, l, dense.data());
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j) out[pk(i, j)] = dense[size_t(i) * q + j];
    return rc;
}

// Calls visit(row, column, value) for every lower entry (row >= column) of
// the layout's values, zeros included.
template <typename Visit>
void for_layout_entries(const IntegralApproxState* st, const double* values, Visit&& visit) {
    int64_t a = 0;
    for (int32_t k = 0; k < std::max(st->layout_count, 1); ++k) {
        const int32_t h = st->layout_order[k];
        if (st->layout_diagonal[k]) {
            for (int32_t i = 0; i < h; ++i) visit(int32_t(a + i), int32_t(a + i), *values++);
        } else {
            for (int32_t i = 0; i < h; ++i)
                for (int32_t j = 0; j <= i; ++j) visit(int32_t(a + i), int32_t(a + j), *values++);
        }
        a += h;
    }
}

}  // namespace

int32_t ia_g_blocks_at(PelFitContext* ctx, IntegralApproxState* st, const double* theta) {
    const int32_t q = st->q;
    const int32_t np = st->g_params;
    if (!read_layout(ctx, st)) return 1;
    const int64_t size = st->layout_size;
    double* values = st->layout_values;
    if (layout_values(ctx, st, theta, -1, values) != 0) return 1;
    for (int32_t l = 0; l < np; ++l) {
        double* d = values + (int64_t(l) + 1) * size;
        st->g_deriv_zero[l] = uint8_t(layout_values(ctx, st, theta, l, d) != 0);
        if (st->g_deriv_zero[l]) std::memset(d, 0, sizeof(double) * size_t(size));
    }
    // The blocks: columns joined by a nonzero entry of G or of a derivative.
    int32_t* root = st->g_block + 2 * int64_t(q) + 1;
    for (int32_t i = 0; i < q; ++i) root[i] = i;
    auto find = [root](int32_t i) {
        while (root[i] != i) i = root[i] = root[root[i]];
        return i;
    };
    for (int32_t l = -1; l < np; ++l) {
        if (l >= 0 && st->g_deriv_zero[l]) continue;
        for_layout_entries(st, values + (int64_t(l) + 1) * size, [&](int32_t i, int32_t j, double v) {
            if (i == j || v == 0) return;
            const int32_t a = find(i), b = find(j);
            if (a != b) root[a > b ? a : b] = a < b ? a : b;
        });
    }
    // Number the blocks by their first column (every root is its block's
    // first column); count, then place.
    int32_t* start = st->g_block;
    int32_t* member = st->g_block + q + 1;
    for (int32_t i = 0; i < q; ++i) member[i] = find(i);
    int32_t blocks = 0;
    for (int32_t i = 0; i < q; ++i) root[i] = member[i] == i ? blocks++ : root[member[i]];
    std::fill_n(start, q + 1, 0);
    for (int32_t i = 0; i < q; ++i) ++start[root[i] + 1];
    for (int32_t b = 0; b < blocks; ++b) start[b + 1] += start[b];
    if (st->gb_at == nullptr) {
        st->gb_at = proc_new<int64_t>(ctx, int64_t(q) + 1);
        st->g_block_of = proc_new<int32_t>(ctx, q);
        st->g_position = proc_new<int32_t>(ctx, q);
    }
    std::vector<int32_t> next(start, start + blocks);
    for (int32_t i = 0; i < q; ++i) {
        const int32_t b = root[i];
        const int32_t at = next[size_t(b)]++;
        member[at] = i;
        st->g_block_of[i] = b;
        st->g_position[i] = at - start[b];
    }
    st->g_block_count = blocks;
    st->gb_at[0] = 0;
    for (int32_t b = 0; b < blocks; ++b) {
        const int64_t n = start[b + 1] - start[b];
        st->gb_at[b + 1] = st->gb_at[b] + n * (n + 1) / 2;
    }
    const int64_t gb = st->gb_at[blocks];
    if (st->gb_capacity < gb) {
        ia_release(st->gb_g);
        ia_release(st->gb_factor);
        ia_release(st->gb_inv);
        ia_release(st->gb_derivs);
        ia_release(st->gb_products);
        st->gb_g = proc_new<double>(ctx, gb);
        st->gb_factor = proc_new<double>(ctx, gb);
        st->gb_inv = proc_new<double>(ctx, gb);
        st->gb_derivs = proc_new<double>(ctx, gb * std::max(np, 1));
        st->gb_products = proc_new<double>(ctx, gb * std::max(np, 1));
        st->gb_capacity = gb;
    }
    st->gb_size = gb;
    // The values into their blocks (a zero entry between two blocks has no place).
    for (int32_t l = -1; l < np; ++l) {
        double* out = l < 0 ? st->gb_g : st->gb_derivs + int64_t(l) * gb;
        std::memset(out, 0, sizeof(double) * size_t(gb));
        if (l >= 0 && st->g_deriv_zero[l]) continue;
        for_layout_entries(st, values + (int64_t(l) + 1) * size, [&](int32_t i, int32_t j, double v) {
            if (v == 0) return;
            const int32_t b = st->g_block_of[i];
            out[st->gb_at[b] + pk(st->g_position[i], st->g_position[j])] = v;
        });
    }
    return 0;
}

double ia_block_entry(const IntegralApproxState* st, const double* blocks, int32_t i, int32_t j) {
    const int32_t b = st->g_block_of[i];
    if (st->g_block_of[j] != b) return 0.0;
    const int32_t p = st->g_position[i], m = st->g_position[j];
    return blocks[st->gb_at[b] + (p >= m ? pk(p, m) : pk(m, p))];
}

void subject_full_g(PelFitContext* ctx, IntegralApproxState* st) {
    const int32_t q = st->q;
    const int64_t qq = int64_t(q) * q;
    if (st->g == nullptr) {
        st->g = proc_new<double>(ctx, qq);
        st->g_inv = proc_new<double>(ctx, qq);
        st->g_factor = proc_new<double>(ctx, qq);
        st->g_derivs = proc_new<double>(ctx, int64_t(st->g_params + 1) * qq);
    }
    const int32_t* start = st->g_block;
    const int32_t* member = st->g_block + q + 1;
    auto fill = [&](double* out, const double* blocks, bool lower_only) {
        std::memset(out, 0, sizeof(double) * size_t(qq));
        for (int32_t b = 0; b < st->g_block_count; ++b) {
            const int32_t* idx = member + start[b];
            const int32_t n = start[b + 1] - start[b];
            const double* a = blocks + st->gb_at[b];
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j <= i; ++j) {
                    out[int64_t(idx[i]) * q + idx[j]] = a[pk(i, j)];
                    if (!lower_only) out[int64_t(idx[j]) * q + idx[i]] = a[pk(i, j)];
                }
        }
    };
    fill(st->g, st->gb_g, false);
    fill(st->g_inv, st->gb_inv, false);
    fill(st->g_factor, st->gb_factor, true);
    for (int32_t l = 0; l < st->g_params; ++l) {
        if (st->g_deriv_zero[l]) continue;
        fill(st->g_derivs + int64_t(l) * qq, st->gb_derivs + int64_t(l) * st->gb_size, false);
    }
}

const double* g_derivative_block(const IntegralApproxState* st, int32_t l) {
    if (l < 0 || l >= st->g_params || st->g_deriv_zero[l] || st->g_derivs == nullptr) return nullptr;
    return st->g_derivs + int64_t(l) * st->q * st->q;
}

}  // namespace ovr::peltrax
