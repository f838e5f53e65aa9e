// Multilevel adaptive quadrature (FASTQUAD) of one subject whose random
// effects are nested: the G blocks of the RANDOM statements are the levels,
// the replicates of a statement within the subject its units, and every
// observation lies on one path of units from the outermost level in. The
// grid of a unit is summed out for each point of the grids on its path, so
// an observation is evaluated on n^m points (m the random effects of its
// path) instead of n^q; the result is the subject term of the one-level
// grid when the mode factor is taken with every unit after the units that
// contain it (then the coordinates of a unit depend only on the nodes of
// its path).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "peltrax/intapprox/ia_internal.h"

namespace ovr::peltrax {
namespace {

constexpr double kExpUnderflow = -708.3964185;
constexpr double kNodeFloor = -1e20;

// The units of one subject as its observations place them.
struct SubjectTree {
    int32_t units = 0;
    std::vector<int32_t> parent;      // per unit: the unit that contains it, -1 the subject itself
    std::vector<int32_t> children;    // per unit (and the subject, last): first child ...
    std::vector<int32_t> child_next;  // ... and the next sibling
    std::vector<int32_t> home;        // per observation: the innermost unit it lies in, -1 none
    std::vector<int32_t> obs_first;   // per unit (and the subject, last): first observation at home
    std::vector<int32_t> obs_next;    // per observation: the next one with the same home
    std::vector<int32_t> columns;     // per unit: its columns, from unit_start
    std::vector<int32_t> unit_start;  // units + 1
    std::vector<int32_t> path;        // per unit: positions of its path in the forward order, from path_start
    std::vector<int32_t> path_start;  // units + 1
    std::vector<int32_t> position;    // per column: its place in the forward order
};

// The grid state of one evaluation.
struct Grid {
    PelFitContext* ctx;
    IntegralApproxState* st;
    const SubjectTree* tree;
    const double* u;   // modes (subject's columns)
    const double* L;   // sqrt 2 times the factor of the inverse Hessian, forward order, packed
    double* s;         // node position by column
    double* z;         // node by forward position
    std::vector<int32_t> nodes;  // the rule's nodes of non-zero weight
    double phi;
    int32_t status = 0;
    // The form without G^-1: the grid lies in v (u = Lambda v), centred at
    // the mode's v and stretched by the root of 2 (I + Lambda'K Lambda)^-1
    // (L then), the prior the squares of the point's v.
    const double* v_mode = nullptr;  // null: the ordinary grid in u
    double* v = nullptr;             // the point's v by column
};

int32_t subject_unit_of(const IntegralApproxState* st, int32_t column) { return st->column_unit[column]; }

// Places the units of the loaded subject: 0, or 40 when the effects are not
// nested (an observation in two units of one level, or a unit inside two
// different units).
int32_t build_tree(PelFitContext* ctx, IntegralApproxState* st, SubjectTree* t) {
    const int32_t q = st->q;
    const int32_t units = st->unit_count;
    t->units = units;
    t->parent.assign(size_t(units), -2);
    t->home.assign(size_t(st->obs_count), -1);
    std::vector<int32_t> touched;
    const int32_t p = ctx->fixed_column_count;
    for (int32_t o = 0; o < st->obs_count; ++o) {
        const IaObservation v = ia_observation(st, o, p);
        touched.clear();
        for (int32_t a = 0; a < v.z_count; ++a) {
            const int32_t k = subject_unit_of(st, v.z_col[a]);
            if (std::find(touched.begin(), touched.end(), k) == touched.end()) touched.push_back(k);
        }
        std::sort(touched.begin(), touched.end(), [st](int32_t a, int32_t b) {
            return st->level_rank[st->unit_level[a]] < st->level_rank[st->unit_level[b]];
        });
        for (size_t k = 1; k < touched.size(); ++k) {
            const int32_t outer = touched[k - 1], inner = touched[k];
            if (st->unit_level[outer] == st->unit_level[inner]) return 40;
            if (t->parent[size_t(inner)] == -2) t->parent[size_t(inner)] = outer;
            else if (t->parent[size_t(inner)] != outer) return 40;
        }
        if (!touched.empty()) t->home[size_t(o)] = touched.back();
    }
    // Units without an outer unit of their own hang from the subject; a unit
    // no observation touches holds its prior alone.
    for (int32_t k = 0; k < units; ++k)
        if (t->parent[size_t(k)] == -2) t->parent[size_t(k)] = -1;
    // Every unit an observation touches must lie on the path of its home.
    for (int32_t o = 0; o < st->obs_count; ++o) {
        const IaObservation v = ia_observation(st, o, p);
        for (int32_t c = 0; c < v.z_count; ++c) {
            const int32_t k = subject_unit_of(st, v.z_col[c]);
            int32_t a = t->home[size_t(o)];
            while (a >= 0 && a != k) a = t->parent[size_t(a)];
            if (a != k) return 40;
        }
    }
    // G must not join two units.
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j < i; ++j)
            if (st->column_unit[i] != st->column_unit[j] && st->g[int64_t(i) * q + j] != 0.0) return 40;
    t->children.assign(size_t(units) + 1, -1);
    t->child_next.assign(size_t(units), -1);
    for (int32_t k = units - 1; k >= 0; --k) {
        const int32_t up = t->parent[size_t(k)] < 0 ? units : t->parent[size_t(k)];
        t->child_next[size_t(k)] = t->children[size_t(up)];
        t->children[size_t(up)] = k;
    }
    t->obs_first.assign(size_t(units) + 1, -1);
    t->obs_next.assign(size_t(st->obs_count), -1);
    for (int32_t o = st->obs_count - 1; o >= 0; --o) {
        const int32_t h = t->home[size_t(o)] < 0 ? units : t->home[size_t(o)];
        t->obs_next[size_t(o)] = t->obs_first[size_t(h)];
        t->obs_first[size_t(h)] = o;
    }
    t->unit_start.assign(size_t(units) + 1, 0);
    for (int32_t j = 0; j < q; ++j) ++t->unit_start[size_t(subject_unit_of(st, j)) + 1];
    for (int32_t k = 0; k < units; ++k) t->unit_start[size_t(k) + 1] += t->unit_start[size_t(k)];
    t->columns.assign(size_t(q), 0);
    {
        std::vector<int32_t> fill(t->unit_start.begin(), t->unit_start.end() - 1);
        for (int32_t j = 0; j < q; ++j) t->columns[size_t(fill[size_t(subject_unit_of(st, j))]++)] = j;
    }
    // The forward order: every unit after the units that contain it (depth
    // first from the subject).
    t->position.assign(size_t(q), 0);
    int32_t next = 0;
    std::vector<int32_t> stack;
    for (int32_t c = t->children[size_t(units)]; c >= 0; c = t->child_next[size_t(c)]) stack.push_back(c);
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty()) {
        const int32_t k = stack.back();
        stack.pop_back();
        for (int32_t a = t->unit_start[size_t(k)]; a < t->unit_start[size_t(k) + 1]; ++a)
            t->position[size_t(t->columns[size_t(a)])] = next++;
        const size_t mark = stack.size();
        for (int32_t c = t->children[size_t(k)]; c >= 0; c = t->child_next[size_t(c)]) stack.push_back(c);
        std::reverse(stack.begin() + std::ptrdiff_t(mark), stack.end());
    }
    t->path_start.assign(size_t(units) + 1, 0);
    t->path.clear();
    for (int32_t k = 0; k < units; ++k) {
        t->path_start[size_t(k)] = int32_t(t->path.size());
        for (int32_t a = k; a >= 0; a = t->parent[size_t(a)])
            for (int32_t b = t->unit_start[size_t(a)]; b < t->unit_start[size_t(a) + 1]; ++b)
                t->path.push_back(t->position[size_t(t->columns[size_t(b)])]);
        std::sort(t->path.begin() + t->path_start[size_t(k)], t->path.end());
    }
    t->path_start[size_t(units)] = int32_t(t->path.size());
    return 0;
}

// Log of the sum over the grid of unit k (for the nodes already placed on
// its path) of the weighted integrand of its observations, its prior and
// its inner units; kLowest when no point counts.
double unit_log_sum(Grid& g, int32_t k) {
    const SubjectTree& t = *g.tree;
    IntegralApproxState* st = g.st;
    const QuadratureState* qs = g.ctx->quadrature;
    const int32_t q = st->q;
    const int32_t first = t.unit_start[size_t(k)], d = t.unit_start[size_t(k) + 1] - first;
    const int32_t n = int32_t(g.nodes.size());
    int64_t points = 1;
    for (int32_t j = 0; j < d; ++j) points *= n;
    std::vector<int32_t> digit(size_t(d), 0);
    double P = kLowest, S = 0;
    for (int64_t point = 0; point < points && g.status == 0; ++point) {
        // Nodes of the unit's own effects, the first fastest.
        double v = 0;
        for (int32_t j = 0; j < d; ++j) {
            const int32_t node = g.nodes[size_t(digit[size_t(j)])];
            const int32_t at = t.position[size_t(t.columns[size_t(first + j)])];
            g.z[at] = qs->nodes[node];
            v += g.z[at] * g.z[at] + qs->log_weights[node];
        }
        for (int32_t j = 0; j < d && ++digit[size_t(j)] == n; ++j) digit[size_t(j)] = 0;
        // Positions of the unit's effects: the mode moved along its path
        // (in v without G^-1, then u = Lambda v over the unit's columns,
        // which Lambda does not join to other units').
        double* centre_moved = g.v_mode != nullptr ? g.v : g.s;
        const double* centre = g.v_mode != nullptr ? g.v_mode : g.u;
        for (int32_t j = 0; j < d; ++j) {
            const int32_t c = t.columns[size_t(first + j)];
            const int32_t r = t.position[size_t(c)];
            double a = centre[c];
            for (int32_t b = t.path_start[size_t(k)]; b < t.path_start[size_t(k) + 1]; ++b) {
                const int32_t pc = t.path[size_t(b)];
                if (pc > r) break;
                a += g.L[pk(r, pc)] * g.z[pc];
            }
            centre_moved[c] = a;
        }
        // The prior of the unit.
        double quad = 0;
        if (g.v_mode != nullptr) {
            for (int32_t i = 0; i < d; ++i) {
                const int32_t ci = t.columns[size_t(first + i)];
                double a = 0;
                for (int32_t j = 0; j < d; ++j) {
                    const int32_t cj = t.columns[size_t(first + j)];
                    if (cj <= ci) a += st->g_factor[int64_t(ci) * q + cj] * g.v[cj];
                }
                g.s[ci] = a;
                quad += g.v[ci] * g.v[ci];
            }
        } else {
            for (int32_t i = 0; i < d; ++i) {
                const int32_t ci = t.columns[size_t(first + i)];
                for (int32_t j = 0; j < d; ++j) {
                    const int32_t cj = t.columns[size_t(first + j)];
                    quad += g.s[ci] * st->g_inv[int64_t(ci) * q + cj] * g.s[cj];
                }
            }
        }
        v -= 0.5 * quad;
        bool out = false;
        for (int32_t o = t.obs_first[size_t(k)]; o >= 0 && !out; o = t.obs_next[size_t(o)]) {
            IaObservation ob;
            double eta, dd[3], ds[3];
            const double c = ia_obs_terms(g.ctx, st, o, g.s, g.phi, &ob, &eta, dd, ds);
            if (!std::isfinite(c)) {
                g.status = 12;
                break;
            }
            if (c <= kNodeFloor) out = true;
            else v += c;
        }
        if (g.status != 0) break;
        for (int32_t c = t.children[size_t(k)]; c >= 0 && !out && g.status == 0; c = t.child_next[size_t(c)]) {
            const double inner = unit_log_sum(g, c);
            if (inner == kLowest) g.status = 12;
            else v += inner;
        }
        if (out || g.status != 0) continue;
        if (v > P) {
            S = (P == kLowest || P - v < kExpUnderflow ? 0.0 : S * std::exp(P - v)) + 1.0;
            P = v;
        } else if (v - P >= kExpUnderflow) {
            S += std::exp(v - P);
        }
    }
    if (g.status != 0 || !(S > 0)) return kLowest;
    return std::log(S) + P;
}

}  // namespace

int32_t intapprox_unit_layout(PelFitContext* ctx, IntegralApproxState* st) {
    if (st->column_unit != nullptr) return 0;
    const int32_t q = st->q;
    int32_t* level = proc_new<int32_t>(ctx, q + 1);
    int32_t* replicate = proc_new<int32_t>(ctx, q + 1);
    const IntApproxNeighbours& nb = intapprox_neighbours();
    int32_t levels = nb.column_units != nullptr ? nb.column_units(ctx, level, replicate) : -1;
    if (levels < 1) {
        // One level: the subject's effects are one unit.
        levels = 1;
        std::fill_n(level, q, 0);
        std::fill_n(replicate, q, 0);
    }
    // Units: the distinct (level, replicate) pairs in column order.
    st->column_unit = proc_new<int32_t>(ctx, q + 1);
    std::vector<std::pair<int32_t, int32_t>> seen;
    std::vector<int32_t> unit_level;
    for (int32_t j = 0; j < q; ++j) {
        const std::pair<int32_t, int32_t> key{level[j], replicate[j]};
        auto it = std::find(seen.begin(), seen.end(), key);
        if (it == seen.end()) {
            seen.push_back(key);
            unit_level.push_back(level[j]);
            it = seen.end() - 1;
        }
        st->column_unit[j] = int32_t(it - seen.begin());
    }
    st->unit_count = int32_t(seen.size());
    st->unit_level = proc_new<int32_t>(ctx, st->unit_count + 1);
    std::copy(unit_level.begin(), unit_level.end(), st->unit_level);
    // Levels from the outermost in: fewest units first, then statement order.
    std::vector<int32_t> count(size_t(levels), 0);
    std::vector<int32_t> order(size_t(levels), 0);
    for (int32_t k = 0; k < st->unit_count; ++k)
        if (unit_level[size_t(k)] >= 0 && unit_level[size_t(k)] < levels) ++count[size_t(unit_level[size_t(k)])];
    for (int32_t l = 0; l < levels; ++l) order[size_t(l)] = l;
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return count[size_t(a)] < count[size_t(b)]; });
    st->level_rank = proc_new<int32_t>(ctx, levels + 1);
    for (int32_t r = 0; r < levels; ++r) st->level_rank[order[size_t(r)]] = r;
    st->level_count = levels;
    pool_release(procedure_pool(), level);
    pool_release(procedure_pool(), replicate);
    return 0;
}

int32_t multilevel_quadrature_subject(PelFitContext* ctx, int32_t s) {
    IntegralApproxState* st = ctx->intapprox;
    const QuadratureState* qs = ctx->quadrature;
    const int32_t q = st->q;
    // A subject without observations integrates the prior alone: its term is 0.
    if (st->obs_count == 0) return 0;
    if (qs == nullptr || qs->point_count < 1 || qs->nodes == nullptr || qs->log_weights == nullptr) return 12;
    if (intapprox_unit_layout(ctx, st) != 0) return 12;
    SubjectTree tree;
    const int32_t built = build_tree(ctx, st, &tree);
    if (built != 0) return built;
    // The mode factor in the forward order: the inverse Hessian of the mode
    // search (packed, in the subject's order) permuted, factored and
    // stretched by sqrt 2.
    // Without G^-1 the same for v: 2 (I + Lambda'K Lambda)^-1, the square
    // of the root the mode search left, permuted and factored.
    double* L = st->mode_factor;
    const bool gfree = st->g_free != 0;
    const double* v_root = st->gfree_root;
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            const int32_t a = tree.position[size_t(i)], b = tree.position[size_t(j)];
            double e = 0;
            if (gfree)
                for (int32_t k = 0; k <= j; ++k) e += v_root[pk(i, k)] * v_root[pk(j, k)];
            else
                e = st->subject_hessian[pk(i, j)];
            L[a >= b ? pk(a, b) : pk(b, a)] = e;
        }
    if (gfree)
        ia_packed_factor(L, q, ctx->chol_tolerance > 0 ? ctx->chol_tolerance : 1.110223024625157e-12);
    else
        load_scaled_mode_factor(ctx, st, L, false);
    Grid g{ctx, st, &tree, st->modes + int64_t(s) * q, L, nullptr, nullptr, {}, ia_scale(ctx, st)};
    // Nodes of weight zero leave the rule.
    for (int32_t k = 0; k < qs->point_count; ++k)
        if (qs->log_weights[k] != kLowest) g.nodes.push_back(k);
    if (g.nodes.empty()) return 12;
    std::vector<double> work(size_t(3 * q), 0.0);
    g.s = work.data();
    g.z = work.data() + q;
    std::copy_n(g.u, q, g.s);
    if (gfree) {
        g.v_mode = st->gfree_v;
        g.v = work.data() + 2 * q;
        std::copy_n(g.v_mode, q, g.v);
    }
    double total = 0;
    const int32_t root = tree.units;
    for (int32_t o = tree.obs_first[size_t(root)]; o >= 0; o = tree.obs_next[size_t(o)]) {
        IaObservation ob;
        double eta, dd[3], ds[3];
        const double c = ia_obs_terms(ctx, st, o, g.s, g.phi, &ob, &eta, dd, ds);
        if (!std::isfinite(c) || c <= kNodeFloor) return 12;
        total += c;
    }
    for (int32_t k = tree.children[size_t(root)]; k >= 0; k = tree.child_next[size_t(k)]) {
        const double v = unit_log_sum(g, k);
        if (g.status != 0) return g.status;
        if (v == kLowest) return 12;
        total += v;
    }
    st->neg_log_marginal +=
        ia_subject_weight(st, s) * (-total + 0.5 * (q * kLog2PiIa + (gfree ? 0.0 : st->logdet_g) - st->subject_logdet));
    return 0;
}

}  // namespace ovr::peltrax
