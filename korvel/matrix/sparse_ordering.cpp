// Minimum-degree ordering on elimination lists: the plain algorithm (linear
// list search, n-squared selection) and the fast one (transposed initial pass,
// bitset or marker membership, a heap keyed by count and index). Both number,
// link and fill the lists identically.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "korvel/matrix/sparse_matrix.h"

namespace korvel::matrix {
namespace {

// Matrices up to this order keep the filled graph as an n x n bitset.
constexpr int32_t kBitsetMaxOrder = 12000;

// Rounds up to whole 64-bit words: 64 nodes take 1 word, 65 take 2.
int32_t words_for(int32_t n) { return (n + 63) / 64; }

// Size estimate: nnz(L) + 2n + 1, counted from the final lists.
int32_t factor_size_estimate(int32_t n, const int32_t* position, const int32_t* count,
                             const int32_t* head, const int32_t* entry_row,
                             const int32_t* entry_next) {
    // Each pair stands in the lists of both its nodes, so it is counted only from the one
    // eliminated earlier. For n = 3 with node 0 joined to 1 and 2 there is no fill, and the result
    // is 7 + 2 = 9.
    int64_t total = 2 * static_cast<int64_t>(n) + 1;
    for (int32_t i = 0; i < n; ++i) {
        int32_t e = head[i];
        for (int32_t t = 0; t < count[i]; ++t) {
            if (position[entry_row[e]] > position[i]) ++total;
            e = entry_next[e];
        }
    }
    return static_cast<int32_t>(total);
}

// Eliminates the node with the shortest list, then joins its remaining neighbours pairwise by
// adding the missing entries to their lists. Entries are numbered from 1, so 0 can mean an empty
// list or the end of one. The fast path must reproduce these numbers and links.
int32_t order_reference(int32_t n, int32_t* room, const int32_t* pattern, int32_t* order,
                        int32_t* position, int32_t* count, int32_t* head, int32_t* entry_row,
                        int32_t* entry_next, int32_t use_given_order) {
    const int32_t limit = *room - 1;  // entries 1 .. room-1 may be used
    for (int32_t i = 0; i < n; ++i) {
        count[i] = 0;
        head[i] = 0;
        position[i] = -1;
    }
    int32_t used = 0;
    for (int32_t j = 0; j < n; ++j) {
        // Appends v to node j's list. Links are set to the next number in advance, which holds
        // because a node's initial entries are numbered without a gap; the last link is put right
        // after the scans.
        auto add = [&](int32_t v) {
            if (used >= limit) return false;
            const int32_t e = ++used;
            entry_row[e] = v;
            entry_next[e] = e + 1;
            if (count[j] == 0) head[j] = e;
            ++count[j];
            return true;
        };
        for (int32_t k = pattern[j]; k < pattern[j + 1]; ++k)
            if (!add(pattern[k])) return 1;
        // The input holds a pair in one column only, so every column is searched for j to make the
        // lists symmetric.
        for (int32_t l = 0; l < n; ++l)
            for (int32_t k = pattern[l]; k < pattern[l + 1]; ++k)
                if (pattern[k] == j && !add(l)) return 1;
        if (count[j] > 0) entry_next[used] = 0;
    }
    for (int32_t l = 0; l < n; ++l) {
        int32_t node = -1;
        if (use_given_order) {
            node = order[l];
        } else {
            // The strict comparison keeps the lowest index among equal counts, a tie rule the heap
            // has to match.
            for (int32_t i = 0; i < n; ++i)
                if (node < 0 || count[i] < count[node]) node = i;
        }
        position[node] = l;
        int32_t a = head[node];
        for (int32_t ta = 0; ta < count[node]; ++ta, a = entry_next[a]) {
            const int32_t u = entry_row[a];
            if (position[u] != -1) continue;
            int32_t b = head[node];
            for (int32_t tb = 0; tb < count[node]; ++tb, b = entry_next[b]) {
                const int32_t w = entry_row[b];
                // Skips u itself and nodes already eliminated, including the current one, whose
                // position was set above.
                if (b == a || w == u || position[w] != -1) continue;
                bool found = false;
                int32_t e = head[u];
                for (int32_t t = 0; t < count[u]; ++t, e = entry_next[e])
                    if (entry_row[e] == w) {
                        found = true;
                        break;
                    }
                if (found) continue;
                if (used >= limit) return -(l + 1);
                const int32_t f = ++used;
                entry_row[f] = w;
                // Fill goes in at the front of u's list. The list being walked belongs to node,
                // not to u, so it does not change under the two loops.
                entry_next[f] = head[u];
                head[u] = f;
                ++count[u];
            }
        }
        // A live count stays below n when the pattern has no duplicates, so adding n keeps
        // eliminated nodes from being chosen again. The offset is taken off after the last step.
        count[node] += n;
    }
    for (int32_t i = 0; i < n; ++i) count[i] -= n;
    if (!use_given_order)
        for (int32_t i = 0; i < n; ++i) order[position[i]] = i;
    *room = factor_size_estimate(n, position, count, head, entry_row, entry_next);
    return 0;
}

// Binary heap of the nodes not yet eliminated, keyed by (count, index).
struct CountHeap {
    int32_t* heap;
    int32_t* slot;  // place of each node in heap, -1 when out
    const int32_t* count;
    int32_t size;

    // The index breaks ties, so no two nodes compare equal and the top is the very node the
    // reference scan would pick.
    bool less(int32_t a, int32_t b) const {
        return count[a] < count[b] || (count[a] == count[b] && a < b);
    }
    // Every move in the heap goes through here, keeping slot the inverse of heap; the ordering
    // needs slot to find a neighbour whose count has grown.
    void place(int32_t i, int32_t node) {
        heap[i] = node;
        slot[node] = i;
    }
    void sift_down(int32_t i) {
        const int32_t node = heap[i];
        for (;;) {
            int32_t c = 2 * i + 1;
            if (c >= size) break;
            if (c + 1 < size && less(heap[c + 1], heap[c])) ++c;
            if (!less(heap[c], node)) break;
            place(i, heap[c]);
            i = c;
        }
        place(i, node);
    }
    void sift_up(int32_t i) {
        const int32_t node = heap[i];
        while (i > 0) {
            const int32_t p = (i - 1) / 2;
            if (!less(node, heap[p])) break;
            place(i, heap[p]);
            i = p;
        }
        place(i, node);
    }
    // Needs a non-empty heap. The last node fills the gap at the top and sinks to its place.
    int32_t pop() {
        const int32_t top = heap[0];
        slot[top] = -1;
        --size;
        if (size > 0) {
            place(0, heap[size]);
            sift_down(0);
        }
        return top;
    }
};

// The entries of the elimination lists: the caller's arrays of a fixed room,
// or (grown set) arrays of their own that double whenever the fill needs more.
struct EntryLists {
    int32_t* row;
    int32_t* next;
    int32_t limit;  // the last usable entry
    // False leaves the caller's arrays in place, and running out of room then becomes an error
    // code.
    bool growable = false;
    // Hold the grown arrays, while row and next point into them; they are released together with
    // this object.
    std::unique_ptr<int32_t[]> own_row, own_next;

    // True when entry `last` fits, after growing when the lists may (the
    // entries so far are carried over; new room is written before it is read).
    bool fits(int64_t last) {
        if (last <= limit) return true;
        if (!growable || last >= INT32_MAX) return false;
        // At least doubles, so the copying stays proportional to the final size. With limit 9 and
        // entry 10 wanted, the new length is max(11, 20) = 20 and the limit becomes 19; from the
        // empty state, limit -1, it is just last + 1.
        const int64_t want = std::min<int64_t>(std::max<int64_t>(last + 1, 2 * (int64_t(limit) + 1)), INT32_MAX);
        grow(own_row, row, want);
        grow(own_next, next, want);
        // Set only after both arrays have grown, because grow uses the old limit as the number of
        // entries to carry over.
        limit = static_cast<int32_t>(want - 1);
        return true;
    }
    void grow(std::unique_ptr<int32_t[]>& own, int32_t*& at, int64_t want) {
        std::unique_ptr<int32_t[]> bigger(new int32_t[static_cast<std::size_t>(want)]);
        sparse_advise_large_pages(bigger.get(), sizeof(int32_t) * static_cast<std::size_t>(want));
        // Must run before own is replaced, which frees the old array that at still points to. At
        // limit -1 there is nothing to copy.
        if (limit >= 0) std::memcpy(bigger.get(), at, sizeof(int32_t) * (static_cast<std::size_t>(limit) + 1));
        own = std::move(bigger);
        at = own.get();
    }
};

// Builds the initial lists by counting and transposing, then eliminates as the reference does, but
// takes the next node from a heap and tests membership by bit or marker. The work block is cut
// into the bit rows, one row for the current neighbours, and four integer arrays of length n; the
// cut must agree with sparse_order_mindeg_work_bytes.
int32_t order_fast(int32_t n, int32_t* room, const int32_t* pattern, int32_t* order,
                   int32_t* position, int32_t* count, int32_t* head, EntryLists& lists,
                   int32_t use_given_order, void* work) {
    const int32_t words = words_for(n);
    const bool use_bits = n <= kBitsetMaxOrder;
    uint64_t* bits = static_cast<uint64_t*>(work);  // n rows of `words`, when use_bits
    uint64_t* nbits = bits + (use_bits ? static_cast<std::size_t>(n) * words : 0);
    int32_t* heap = reinterpret_cast<int32_t*>(nbits + words);
    int32_t* slot = heap + n;
    int32_t* nbr = slot + n;
    int32_t* mark = nbr + n;  // marker fallback

    // Initial lists: own rows first, then the columns holding the node, in
    // column order; numbered node by node exactly as one pass would.
    for (int32_t j = 0; j < n; ++j) {
        count[j] = pattern[j + 1] - pattern[j];
        head[j] = 0;
    }
    // Together with the column lengths above, this gives each node its full number of neighbours
    // from either triangle.
    for (int32_t k = pattern[0]; k < pattern[n]; ++k) ++count[pattern[k]];
    int64_t base = 1;
    for (int32_t j = 0; j < n; ++j) {
        // With node 0 joined to 1 and 2 in column 0, the counts are 2, 1, 1 and the cursors start
        // at 1, 3, 4. position is only borrowed for this and is set to -1 before the elimination
        // reads it.
        position[j] = static_cast<int32_t>(std::min<int64_t>(base, INT32_MAX));  // write cursor
        base += count[j];
    }
    const int64_t total = base - 1;
    // Makes room for the initial entries and n of fill if the lists can grow. The result is not
    // needed, since the comparison of total with limit below decides.
    lists.fits(total + n);
    const int32_t limit = lists.limit;
    int32_t* entry_row = lists.row;
    int32_t* entry_next = lists.next;
    // Own entries.
    for (int32_t j = 0; j < n; ++j) {
        int32_t e = position[j];
        for (int32_t k = pattern[j]; k < pattern[j + 1]; ++k, ++e)
            if (e <= limit) entry_row[e] = pattern[k];
        position[j] = e;
    }
    // Rising l puts the entries of each list in the order in which the reference scan finds them.
    for (int32_t l = 0; l < n; ++l)
        for (int32_t k = pattern[l]; k < pattern[l + 1]; ++k) {
            const int32_t e = position[pattern[k]]++;
            if (e <= limit) entry_row[e] = l;
        }
    // Links, heads and (on overflow) the counts as far as the pass got.
    int64_t first = 1;
    for (int32_t j = 0; j < n; ++j) {
        const int64_t c = count[j];
        const int64_t last = first + c - 1;
        if (c > 0 && first <= limit) head[j] = static_cast<int32_t>(first);
        for (int64_t e = first; e <= std::min<int64_t>(last, limit); ++e)
            entry_next[e] = static_cast<int32_t>(e + 1);
        if (c > 0 && last <= limit) entry_next[last] = 0;
        if (total > limit)
            count[j] = static_cast<int32_t>(std::clamp<int64_t>(limit - first + 1, 0, c));
        first = last + 1;
        position[j] = -1;
    }
    if (total > limit) return 1;
    int32_t used = static_cast<int32_t>(total);

    if (use_bits) {
        std::memset(bits, 0, sizeof(uint64_t) * static_cast<std::size_t>(n) * words);
        for (int32_t j = 0; j < n; ++j)
            for (int32_t k = pattern[j]; k < pattern[j + 1]; ++k) {
                const int32_t r = pattern[k];
                // Both directions are set, so row u answers at once whether any w is already in
                // u's list.
                bits[static_cast<std::size_t>(j) * words + (r >> 6)] |= uint64_t{1} << (r & 63);
                bits[static_cast<std::size_t>(r) * words + (j >> 6)] |= uint64_t{1} << (j & 63);
            }
    } else {
        for (int32_t i = 0; i < n; ++i) mark[i] = -1;
    }
    CountHeap h{heap, slot, count, 0};
    if (!use_given_order) {
        for (int32_t i = 0; i < n; ++i) h.place(i, i);
        h.size = n;
        // Sinks the parents from the last one up to the root, building the heap in linear time.
        for (int32_t i = n / 2 - 1; i >= 0; --i) h.sift_down(i);
    }
    int32_t stamp = 0;
    for (int32_t l = 0; l < n; ++l) {
        const int32_t node = use_given_order ? order[l] : h.pop();
        position[node] = l;
        int32_t d = 0;
        int32_t e = head[node];
        // The remaining neighbours are copied in list order, which keeps the fill numbered as in
        // the reference. Both loops below then skip the test for eliminated nodes.
        for (int32_t t = 0; t < count[node]; ++t, e = entry_next[e])
            if (position[entry_row[e]] == -1) nbr[d++] = entry_row[e];
        if (use_bits) {
            std::memset(nbits, 0, sizeof(uint64_t) * words);
            for (int32_t t = 0; t < d; ++t) nbits[nbr[t] >> 6] |= uint64_t{1} << (nbr[t] & 63);
        }
        for (int32_t ta = 0; ta < d; ++ta) {
            const int32_t u = nbr[ta];
            uint64_t* ub = nullptr;
            if (use_bits) {
                ub = bits + static_cast<std::size_t>(u) * words;
                uint64_t any = 0;
                for (int32_t w = 0; w < words; ++w) {
                    // Finds neighbours of node absent from u's row, a word at a time. If there are
                    // none, u gains no fill and the pairwise loop is skipped; u's own bit is
                    // masked out because a node is not in its own list.
                    uint64_t missing = nbits[w] & ~ub[w];
                    if (w == (u >> 6)) missing &= ~(uint64_t{1} << (u & 63));  // u itself
                    any |= missing;
                }
                if (any == 0) continue;
            } else {
                // A new stamp for each u makes all older marks invalid without clearing the array.
                ++stamp;
                int32_t f = head[u];
                for (int32_t t = 0; t < count[u]; ++t, f = entry_next[f])
                    mark[entry_row[f]] = stamp;
            }
            const int32_t before = count[u];
            for (int32_t tb = 0; tb < d; ++tb) {
                const int32_t w = nbr[tb];
                if (w == u) continue;
                if (use_bits) {
                    if (ub[w >> 6] & (uint64_t{1} << (w & 63))) continue;
                    // The bit is set along with the list entry, so that later steps do not add w
                    // to u again.
                    ub[w >> 6] |= uint64_t{1} << (w & 63);
                } else {
                    if (mark[w] == stamp) continue;
                    mark[w] = stamp;
                }
                if (used >= lists.limit) {
                    if (!lists.fits(int64_t(used) + 1)) return -(l + 1);
                    // Growing moves the arrays, so the local pointers have to be read again before
                    // the write below.
                    entry_row = lists.row;
                    entry_next = lists.next;
                }
                const int32_t f = ++used;
                entry_row[f] = w;
                entry_next[f] = head[u];
                head[u] = f;
                ++count[u];
            }
            // Counts of nodes in the heap only increase, so sinking is enough. It is done for each
            // u at once, while only that one key is out of order.
            if (!use_given_order && count[u] != before) h.sift_down(slot[u]);
        }
        count[node] += n;
    }
    for (int32_t i = 0; i < n; ++i) count[i] -= n;
    if (!use_given_order)
        for (int32_t i = 0; i < n; ++i) order[position[i]] = i;
    *room = factor_size_estimate(n, position, count, head, entry_row, entry_next);
    return 0;
}

}  // namespace

// For n = 100 a row takes 2 words: 101 rows make 1616 bytes and the four integer arrays 1600, so
// 3216 in all. Above kBitsetMaxOrder the n bit rows drop out, though the row for the current
// neighbours stays.
std::size_t sparse_order_mindeg_work_bytes(int32_t n) {
    if (n <= 0) return 0;
    const std::size_t words = static_cast<std::size_t>(words_for(n));
    const std::size_t bit_rows = n <= kBitsetMaxOrder ? static_cast<std::size_t>(n) : 0;
    return sizeof(uint64_t) * (bit_rows * words + words) +
           sizeof(int32_t) * 4 * static_cast<std::size_t>(n);
}

int32_t sparse_order_mindeg(int32_t n, int32_t* room, const int32_t* pattern, int32_t* order,
                            int32_t* position, int32_t* count, int32_t* head, int32_t* entry_row,
                            int32_t* entry_next, int32_t use_given_order, void* work) {
    if (n <= 0) return 0;
    if (work == nullptr)
        return order_reference(n, room, pattern, order, position, count, head, entry_row,
                               entry_next, use_given_order);
    // The lists borrow the caller's arrays; *room - 1 is the last entry because number 0 is not
    // used.
    EntryLists lists{entry_row, entry_next, *room - 1, false, nullptr, nullptr};
    return order_fast(n, room, pattern, order, position, count, head, lists, use_given_order, work);
}

int32_t sparse_order_mindeg_grown(int32_t n, int32_t* room, const int32_t* pattern, int32_t* order,
                                  int32_t* position, int32_t* count, int32_t* head, void* work) {
    if (n <= 0) return 0;
    EntryLists lists{nullptr, nullptr, -1, true, nullptr, nullptr};
    // Every input pair makes two entries, and n more are set aside for the first fill. If that is
    // too many for 32-bit numbers, the limit stays at -1 and order_fast returns 1.
    lists.fits(2 * static_cast<int64_t>(pattern[n] - pattern[0]) + n);
    // The entry arrays go away with lists on return, so what lasts is the order, positions, counts
    // and estimate; the numbers in head refer to entries that are gone.
    return order_fast(n, room, pattern, order, position, count, head, lists, 0, work);
}

}  // namespace korvel::matrix
