// Small sparse symmetric test matrices, their dense forms and the analyse /
// factor pipeline of the sparse library, shared by the sparse tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel/matrix/sparse_matrix.h"

namespace korvel::matrix::test {

// An input matrix: pattern (one stored triangle per pair) and values.
struct SparseInput {
    int32_t n = 0;
    // The first n + 1 entries are column starts into this same array, so pattern[0] is n + 1, and
    // the row numbers follow. The star of order 3 gives 4, 6, 6, 6 and then rows 1 and 2 in some
    // order.
    std::vector<int32_t> pattern;
    // Runs parallel to pattern: the first n values are the diagonal, values[n] is the number of
    // off-diagonal entries, and a later values[k] belongs to row pattern[k].
    std::vector<double> values;
};

// Pairs (r, c), r != c, stored in column c; values random, diagonal dominant.
inline SparseInput make_input(int32_t n, const std::vector<std::pair<int32_t, int32_t>>& pairs,
                              uint32_t seed, bool both_triangles = false) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<std::vector<std::pair<int32_t, double>>> cols(n);
    // Starts at 1 and gains |v| at both ends of a pair, so each diagonal element exceeds the
    // absolute sum of its row by at least 1, which makes the matrix positive definite.
    std::vector<double> diag(n, 1.0);
    std::set<std::pair<int32_t, int32_t>> seen;
    for (auto [r, c] : pairs) {
        if (r == c) continue;
        const auto key = std::minmax(r, c);
        // (r, c) and (c, r) share one key: the first wins and a repeat draws no random number.
        // dense_of assigns instead of adding, so it relies on one entry per pair.
        if (!seen.insert(key).second) continue;
        const double v = u(gen);
        // With both_triangles a pair is still stored once, but as given, so entries may fall on
        // either side of the diagonal. Otherwise the smaller index becomes the column and all
        // entries lie below the diagonal.
        int32_t col = both_triangles ? c : std::min(r, c);
        int32_t row = both_triangles ? r : std::max(r, c);
        cols[col].push_back({row, v});
        diag[r] += std::fabs(v);
        diag[c] += std::fabs(v);
    }
    SparseInput in;
    in.n = n;
    in.pattern.assign(n + 1, 0);
    in.values.assign(n + 1, 0.0);
    in.pattern[0] = n + 1;
    for (int32_t j = 0; j < n; ++j) {
        // Rows within a column come out unsorted. The shuffle draws from the same generator as the
        // values, so removing it would also change the diagonals for a given seed.
        std::shuffle(cols[j].begin(), cols[j].end(), gen);
        for (auto [r, v] : cols[j]) {
            in.pattern.push_back(r);
            in.values.push_back(v);
        }
        in.pattern[j + 1] = static_cast<int32_t>(in.pattern.size());
        in.values[j] = diag[j] + 0.5 * (1.0 + u(gen));
    }
    in.values[n] = static_cast<double>(in.pattern[n] - in.pattern[0]);
    return in;
}

using Pairs = std::vector<std::pair<int32_t, int32_t>>;

// Node 0 is the hub, so make_input puts all entries into column 0. Eliminating the hub first joins
// all the other nodes to each other.
inline Pairs star_pairs(int32_t n) {
    Pairs p;
    for (int32_t i = 1; i < n; ++i) p.push_back({i, 0});
    return p;
}
inline Pairs chain_pairs(int32_t n) {
    Pairs p;
    for (int32_t i = 1; i < n; ++i) p.push_back({i, i - 1});
    return p;
}
inline Pairs arrow_pairs(int32_t n) {  // every node joined to the last
    Pairs p;
    // The mirror case of star_pairs: make_input stores one entry in each column but the last, and
    // elimination in natural order creates no fill.
    for (int32_t i = 0; i + 1 < n; ++i) p.push_back({n - 1, i});
    return p;
}
inline Pairs grid_pairs(int32_t a, int32_t b) {
    Pairs p;
    for (int32_t i = 0; i < a; ++i)
        for (int32_t j = 0; j < b; ++j) {
            // Nodes are numbered along rows of length b: in the 4 x 5 grid, node 7 (i = 1, j = 2)
            // is joined to 8 and to 12.
            const int32_t k = i * b + j;
            if (j + 1 < b) p.push_back({k + 1, k});
            if (i + 1 < a) p.push_back({k + b, k});
        }
    return p;
}
// Crossed design: a levels x b levels with random cells, a fixed block of f
// columns joined to everything and a response joined to everything.
inline Pairs crossed_pairs(int32_t a, int32_t b, int32_t f, int32_t cells, uint32_t seed,
                           int32_t* order_out) {
    std::mt19937 gen(seed);
    Pairs p;
    // Numbering: fixed columns first, then the a levels, the b levels and the response last. With
    // f = 2, a = 12, b = 7 these are 0..1, 2..13, 14..20 and 21, so n = 22.
    const int32_t n = f + a + b + 1;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t k = 0; k < f; ++k)
            if (i != k) p.push_back({i, k});
    for (int32_t i = 0; i + 1 < n; ++i) p.push_back({n - 1, i});
    // The same cell can be drawn twice, and pairs among the fixed columns and the response are
    // also listed twice; make_input drops the repeats.
    for (int32_t c = 0; c < cells; ++c)
        p.push_back({f + a + static_cast<int32_t>(gen() % b), f + static_cast<int32_t>(gen() % a)});
    *order_out = n;
    return p;
}
inline Pairs random_pairs(int32_t n, int32_t m, uint32_t seed) {
    std::mt19937 gen(seed);
    Pairs p;
    for (int32_t k = 0; k < m; ++k) {
        // n must be positive for the remainder. Draws with r == c are dropped without a
        // replacement, so fewer than m pairs may come back.
        const int32_t r = static_cast<int32_t>(gen() % n), c = static_cast<int32_t>(gen() % n);
        if (r != c) p.push_back({r, c});
    }
    return p;
}

// Dense symmetric matrix (row-major n x n) of an input matrix.
inline std::vector<double> dense_of(const SparseInput& in) {
    const int32_t n = in.n;
    std::vector<double> a(static_cast<size_t>(n) * n, 0.0);
    for (int32_t j = 0; j < n; ++j) {
        a[j * n + j] = in.values[j];
        for (int32_t k = in.pattern[j]; k < in.pattern[j + 1]; ++k) {
            const int32_t r = in.pattern[k];
            // Writing both mirror positions gives the full matrix whichever triangle holds the
            // entry.
            a[r * n + j] = a[j * n + r] = in.values[k];
        }
    }
    return a;
}

// Analysis of one input: order, position, factor pattern (fast ordering with
// the caller's doubling of the room).
struct Analysis {
    int32_t n = 0;
    std::vector<int32_t> order, position, count, head, entry_row, entry_next, factor_pattern;
    int32_t estimate = 0;
    int32_t retries = 0;
};

inline Analysis analyse(const SparseInput& in, bool fast = true, const int32_t* given = nullptr) {
    Analysis a;
    const int32_t n = in.n;
    a.n = n;
    a.order.assign(std::max(n, 1), 0);
    if (given) a.order.assign(given, given + n);
    a.position.assign(std::max(n, 1), 0);
    a.count.assign(std::max(n, 1), 0);
    a.head.assign(std::max(n, 1), 0);
    // The size is asked for in bytes; dividing by 8 and adding 1 covers a remainder and leaves at
    // least one word.
    std::vector<uint64_t> work(sparse_order_mindeg_work_bytes(n) / 8 + 1);
    int32_t room = 2 * std::max(1, in.pattern[n] - in.pattern[0]);
    for (;;) {
        a.entry_row.assign(room, 0);
        a.entry_next.assign(room, 0);
        // The call changes r, so each attempt starts again from the full room; on success the
        // value left in r is the estimate.
        int32_t r = room;
        const int32_t rc = sparse_order_mindeg(
            n, &r, in.pattern.data(), a.order.data(), a.position.data(), a.count.data(),
            a.head.data(), a.entry_row.data(), a.entry_next.data(), given ? 1 : 0,
            fast ? static_cast<void*>(work.data()) : nullptr);
        if (rc == 0) {
            a.estimate = r;
            break;
        }
        // A nonzero return is treated as too little room: both entry arrays are allocated afresh
        // at twice the size.
        room *= 2;
        ++a.retries;
    }
    a.factor_pattern.assign(std::max(a.estimate, n + 1), 0);
    // Goes in as the capacity and comes back as the length used, to which the pattern is then cut.
    int32_t len = static_cast<int32_t>(a.factor_pattern.size());
    sparse_symbolic_factor(n, &len, a.order.data(), a.position.data(), a.count.data(),
                           a.head.data(), a.entry_row.data(), a.entry_next.data(),
                           a.factor_pattern.data());
    a.factor_pattern.resize(len);
    return a;
}

// Dense lower Cholesky (row-major) of the permuted matrix P A P' in step
// order, with the same pivot rule as the sparse factor (pivot <= tol: column 0).
inline std::vector<double> dense_cholesky_steps(const SparseInput& in, const Analysis& a,
                                                double tol) {
    const int32_t n = in.n;
    const auto d = dense_of(in);
    std::vector<double> l(static_cast<size_t>(n) * n, 0.0);
    // order[i] is the original index eliminated at step i, so row i of l belongs to step i, not to
    // row i of the input.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) l[i * n + j] = d[a.order[i] * n + a.order[j]];
    for (int32_t k = 0; k < n; ++k) {
        const double p = l[k * n + k];
        // For the matrix 4, 2 / 2, 1 the first column is 2, 1 and the second pivot is 1 - 1 = 0,
        // so column 1 becomes 0 and later updates from it subtract nothing.
        const double c = p > tol ? std::sqrt(p) : 0.0;
        for (int32_t i = k; i < n; ++i)
            l[i * n + k] = c > 0 ? (i == k ? c : l[i * n + k] / c) : 0.0;
        for (int32_t j = k + 1; j < n; ++j)
            for (int32_t i = j; i < n; ++i) l[i * n + j] -= l[i * n + k] * l[j * n + k];
    }
    // The updates touched the lower triangle alone, so input values still stand above the
    // diagonal.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) l[i * n + j] = 0.0;
    return l;
}

inline double rel_diff(double a, double b) {
    // The floor 1e-300 turns 0 against 0 into 0 instead of NaN. There is no absolute allowance: 0
    // against 1e-20 gives 1.
    const double s = std::max({std::fabs(a), std::fabs(b), 1e-300});
    return std::fabs(a - b) / s;
}

struct NamedPattern {
    std::string name;
    // Kept apart from the pairs because they cannot tell the order: the diagonal case has order 5
    // and no pairs.
    int32_t n;
    Pairs pairs;
};

inline std::vector<NamedPattern> pattern_table() {
    std::vector<NamedPattern> t;
    t.push_back({"star", 7, star_pairs(7)});
    t.push_back({"chain", 9, chain_pairs(9)});
    t.push_back({"arrow", 8, arrow_pairs(8)});
    t.push_back({"grid", 20, grid_pairs(4, 5)});
    int32_t nc = 0;
    // Has to run before the push below, since it sets nc (22 here).
    Pairs cp = crossed_pairs(12, 7, 2, 40, 7u, &nc);
    t.push_back({"crossed", nc, cp});
    t.push_back({"random", 30, random_pairs(30, 60, 11u)});
    t.push_back({"diagonal", 5, {}});
    return t;
}

}  // namespace korvel::matrix::test
