// Minimum-degree ordering on the element model: quotient-graph elimination
// with integer linked lists in the matrix's work area, mass elimination of
// interior vertices, and the prototype and duplicate short cuts of the degree
// update. Every tie-break is fixed, so the order is reproducible.
//
// An element whose boundary lies inside a newer element adds nothing to any
// union it meets again: the newer one sits before it in every list that holds
// both. Such elements are marked absorbed and their boundaries are no longer
// walked. They stay in the vertices' lists, because which elements a list holds
// decides the interior, prototype and duplicate cases and so the order.
//
// The run numbers vertices 1..n (vertex v is row v-1) by index arithmetic;
// the caller's compressed rows are read as they are.
#include <algorithm>
#include <vector>

#include "peltrax/sparse/smat_internal.h"

namespace ovr::peltrax {

using namespace smat_detail;

namespace {

// The 1-based views of the work area: value and link per list slot (slots 1..n
// of value are the vertices' marks), head per degree; last and next are the
// caller's order and inverse-order arrays. A slot's value and link lie side by
// side (units 2(s-1) and 2(s-1)+1), so a list walk reads one line per slot.
struct OrderArrays {
    int32_t* slots;
    int32_t* head;
    int32_t* last;
    int32_t* next;
    int32_t& V(int64_t s) { return slots[2 * (s - 1)]; }
    int32_t& L(int64_t s) { return slots[2 * (s - 1) + 1]; }
    int32_t& H(int64_t d) { return head[d - 1]; }
    int32_t& LAST(int64_t v) { return last[v - 1]; }
    int32_t& NEXT(int64_t v) { return next[v - 1]; }
};

enum class Run { kDone, kGrow, kTooMany };

// Per element: how many vertices of the element being formed hold it in their
// lists (counted for the element named in `during`); -1 once it is absorbed.
struct Overlaps {
    std::vector<int32_t> count;
    std::vector<int32_t> during;
    explicit Overlaps(int32_t n) : count(n + 1, 0), during(n + 1, 0) {}
    bool absorbed(int32_t e) const { return count[e] < 0; }
    // Vertex of ek that holds e: once all of e's size vertices are counted, e
    // lies inside ek.
    void meet(int32_t e, int32_t ek, int32_t size) {
        if (count[e] < 0) return;
        if (during[e] != ek) {
            during[e] = ek;
            count[e] = 0;
        }
        if (++count[e] == size) count[e] = -1;
    }
};

// Builds the graph and eliminates; kGrow when the list slots run out.
Run eliminate(SMatrix* m, OrderArrays& a, int64_t max) {
    const int32_t n = m->rows;
    for (int32_t v = 1; v <= n; ++v) {
        a.V(v) = 1;
        a.L(v) = 0;
        a.H(v) = 0;
    }
    int64_t s = n + 1;
    for (int32_t i = 1; i <= n; ++i) {
        for (int32_t p = m->row_start[i - 1]; p < m->row_start[i]; ++p) {
            int32_t j = m->col_index[p] + 1;
            if (!(i < j)) continue;
            if (s >= max) return Run::kGrow;
            a.V(i) += 1;
            a.V(s) = j;
            a.L(s) = a.L(i);
            a.L(i) = static_cast<int32_t>(s);
            s += 1;
            a.V(j) += 1;
            a.V(s) = i;
            a.L(s) = a.L(j);
            a.L(j) = static_cast<int32_t>(s);
            s += 1;
        }
    }
    for (int32_t v = 1; v <= n; ++v) {
        int32_t d = std::min(a.V(v), n);
        a.NEXT(v) = a.H(d);
        a.H(d) = v;
        a.LAST(v) = -d;
        if (a.NEXT(v) > 0) a.LAST(a.NEXT(v)) = v;
        a.V(v) = 0;
    }

    Overlaps overlaps(n);
    int64_t tag = 0;
    int32_t k = 0;
    int32_t dmin = 1;
    while (k < n) {
        while (dmin <= n && a.H(dmin) <= 0) ++dmin;
        if (dmin > n) return Run::kTooMany;  // no listed vertex: a structure this run cannot order
        const int32_t vk = a.H(dmin);
        a.H(dmin) = a.NEXT(vk);
        if (a.NEXT(vk) > 0) a.LAST(a.NEXT(vk)) = -dmin;
        k += 1;
        a.NEXT(vk) = -k;
        a.LAST(vk) = dmin - 1;
        tag += dmin - 1;
        if (tag >= kIntMax) return Run::kTooMany;
        a.V(vk) = static_cast<int32_t>(tag);
        const int32_t ek = vk;

        // Form the element: its boundary collects vk's uneliminated neighbours and
        // the boundaries of the elements it absorbs, each vertex once.
        int32_t t = a.V(vk);
        int32_t tail = vk;
        for (int32_t slot = a.L(vk); slot != 0;) {
            int32_t following = a.L(slot);
            int32_t x = a.V(slot);
            if (a.NEXT(x) >= 0) {
                a.V(x) = t;
                a.L(tail) = slot;
                tail = slot;
            } else if (overlaps.absorbed(x)) {
                a.V(x) = t;  // its vertices came with the newer element
            } else {
                int32_t ls = a.L(x);
                for (int32_t c = a.LAST(x); c > 0 && ls != 0; --c) {
                    int32_t ls_next = a.L(ls);
                    int32_t y = a.V(ls);
                    if (a.V(y) < t) {
                        a.V(y) = t;
                        a.L(tail) = ls;
                        tail = ls;
                    }
                    ls = ls_next;
                }
                a.V(x) = t;
            }
            slot = following;
        }
        a.L(tail) = 0;

        // Purge the boundary vertices' lists; interior vertices are eliminated at
        // once, prototypes move to the end of the boundary.
        t = a.V(ek);
        int32_t i = ek;
        const int32_t walk = a.LAST(ek);
        for (int32_t c = 0; c < walk; ++c) {
            int32_t li = a.L(i);
            int32_t vi = a.V(li);
            if (a.LAST(vi) != 0) {
                if (a.LAST(vi) < 0)
                    a.H(-a.LAST(vi)) = a.NEXT(vi);
                else
                    a.NEXT(a.LAST(vi)) = a.NEXT(vi);
                if (a.NEXT(vi) > 0) a.LAST(a.NEXT(vi)) = a.LAST(vi);
            }
            int32_t freed = 0;
            int32_t before = vi;
            for (int32_t slot = a.L(vi); slot != 0;) {
                int32_t following = a.L(slot);
                int32_t x = a.V(slot);
                if (a.V(x) >= t) {
                    freed = slot;
                    a.L(before) = following;
                } else {
                    before = slot;
                    if (a.NEXT(x) < 0) overlaps.meet(x, ek, a.LAST(x));
                }
                slot = following;
            }
            if (a.L(vi) == 0) {
                a.L(i) = a.L(li);
                li = i;
                k += 1;
                a.NEXT(vi) = -k;
                a.LAST(ek) -= 1;
                i = li;
                continue;
            }
            int32_t only = a.L(vi);
            int32_t e = a.V(only);
            if (a.L(only) == 0 && a.NEXT(e) < 0) {
                if (a.V(e) < 0) {
                    a.LAST(vi) = 0;
                    a.V(e) -= 1;
                } else {
                    a.LAST(vi) = e;
                    a.V(e) = -1;
                    a.L(tail) = li;
                    tail = li;
                    a.L(i) = a.L(li);
                    li = i;
                }
            } else {
                a.LAST(vi) = -ek;
            }
            if (freed != 0) {
                a.V(freed) = ek;
                a.L(freed) = a.L(vi);
                a.L(vi) = freed;
            }
            i = li;
        }
        a.L(tail) = 0;

        // Degree update of the boundary vertices.
        int64_t tu = a.V(ek) - a.LAST(ek);
        i = ek;
        const int32_t count = a.LAST(ek);
        for (int32_t c = 0; c < count; ++c) {
            int32_t li = a.L(i);
            i = li;
            int32_t vi = a.V(li);
            int32_t dvi;
            if (a.LAST(vi) < 0) {
                tu += 1;
                int32_t tt = static_cast<int32_t>(tu);
                dvi = a.LAST(ek);
                bool outmatched = false;
                for (int32_t slot = a.L(a.L(vi)); slot != 0; slot = a.L(slot)) {
                    int32_t x = a.V(slot);
                    if (a.NEXT(x) >= 0) {
                        a.V(x) = tt;
                        dvi += 1;
                    } else if (a.V(x) >= 0) {
                        if (overlaps.absorbed(x)) continue;
                        int32_t ls = a.L(x);
                        for (int32_t cc = a.LAST(x); cc > 0 && ls != 0; --cc) {
                            int32_t y = a.V(ls);
                            if (a.V(y) < tt) {
                                a.V(y) = tt;
                                dvi += 1;
                            }
                            ls = a.L(ls);
                        }
                    } else {
                        a.LAST(vi) = 0;
                        a.V(x) -= 1;
                        for (int32_t rest = a.L(slot); rest != 0; rest = a.L(rest)) {
                            if (a.V(a.V(rest)) < 0) a.V(a.V(rest)) -= 1;
                        }
                        outmatched = true;
                        break;
                    }
                }
                if (outmatched) continue;
            } else if (a.LAST(vi) == 0) {
                continue;
            } else {
                int32_t e = a.LAST(vi);
                dvi = a.LAST(ek) + a.LAST(e) + a.V(e);
                a.V(e) = 0;
            }
            dvi = std::clamp(dvi, 1, n);
            a.NEXT(vi) = a.H(dvi);
            a.H(dvi) = vi;
            a.LAST(vi) = -dvi;
            if (a.NEXT(vi) > 0) a.LAST(a.NEXT(vi)) = vi;
            dmin = std::min(dmin, dvi);
        }
    }
    return Run::kDone;
}

}  // namespace

int32_t smat_order(SMatrix* m) {
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (m->type != kSmatSymmetric || m->kind != kSmatTreeRows) return kSmatKindUnsupported;
    if (m->state >= 2) return kSmatOk;
    if (m->state != 1) return kSmatWrongState;
    const int32_t n = m->rows;
    // A structure from outside the library's own assembly may hold a column outside
    // the matrix or one upper-triangle position twice; either would corrupt the
    // quotient graph, so it is refused before any work.
    for (int32_t i = 0; i < n; ++i) {
        int32_t previous = i;
        for (int32_t p = m->row_start[i]; p < m->row_start[i + 1]; ++p) {
            int32_t j = m->col_index[p];
            if (j < 0 || j >= n) return kSmatOutOfRange;
            if (j <= i) continue;
            if (j <= previous) return kSmatDuplicate;
            previous = j;
        }
    }
    const int32_t ipc = m->ints_per_cell > 0 ? m->ints_per_cell : 2;
    if (m->work_capacity == 0) {
        double first = 4.0 * n + static_cast<double>(m->entry_count) * (4 / ipc);
        if (first >= 2147483647.0) return kSmatTooMany;
        m->work_capacity = static_cast<int32_t>(first);
    }
    if (m->order == nullptr) {
        m->order = static_cast<int32_t*>(smat_alloc(m->pool, int64_t{n} * 4, kPoolZeroed));
        m->inverse_order = static_cast<int32_t*>(smat_alloc(m->pool, int64_t{n} * 4, kPoolZeroed));
    }
    for (;;) {
        double grown = static_cast<double>(m->work_capacity) + m->entry_count;
        if (ipc * grown >= 2147483647.0) return kSmatTooMany;
        smat_release(m->pool, m->work);
        m->work = nullptr;
        m->subscript_start = m->factor_start = m->subscripts = nullptr;
        m->solve_work = m->pivot_inverse = m->factor_values = nullptr;
        m->work_capacity = static_cast<int32_t>(grown);
        m->work = smat_alloc(m->pool, int64_t{m->work_capacity} * 8, kPoolZeroed);
        int64_t units = int64_t{ipc} * m->work_capacity;
        int64_t max = (units - n) / 2;
        int32_t* w = static_cast<int32_t*>(m->work);
        OrderArrays a{w, w + 2 * max, m->order, m->inverse_order};
        Run run = eliminate(m, a, max);
        if (run == Run::kGrow) continue;
        if (run == Run::kTooMany) return kSmatTooMany;
        break;
    }
    // last and next hold the negated elimination numbers; turn them into the
    // 0-based order and its inverse.
    int32_t* order = m->order;
    int32_t* inverse = m->inverse_order;
    for (int32_t v = 0; v < n; ++v) inverse[v] = -inverse[v];
    for (int32_t v = 0; v < n; ++v) order[inverse[v] - 1] = v;
    for (int32_t v = 0; v < n; ++v) inverse[v] -= 1;
    m->state = 2;
    return kSmatOk;
}

}  // namespace ovr::peltrax
