// SP(MAT): the Matern correlation through a per-record cache keyed by the
// smoothness and the scaled distance x = 2 d sqrt(nu) / a. Nodes keep M and
// its partials in (nu, x), sized by the order they hold; a request for a
// higher order replaces the node. The chain rule to (nu, a) runs on every
// call, so every range and distance with the same x share one entry.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/numeric/matern.h"
#include "common/numeric/matern_chain.h"
#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/cov_memory.h"

namespace ovr::peltrax {
namespace {

// Supplies the Matern correlation and its derivatives by smoothness and range, reusing earlier
// evaluations held in an AVL tree. matern_cache_check_record compares the current parameters with
// those last seen and raises reset_needed; the next matern_value call on an enabled cache empties
// the tree before looking anything up, so the check belongs before the evaluations. Each
// successful matern_value call overwrites cache->result, so a caller needing two results must copy
// the first.
constexpr int32_t kKeyOffset = static_cast<int32_t>(offsetof(MaternCacheNode, key));
// Keys are matched as bytes over both doubles, so only bit-identical nu and x share a node.
constexpr int32_t kKeyLength = 2 * sizeof(double);

int64_t node_size(int32_t order) {
    // Order 0 holds the value, order 1 adds two first partials and order 2 adds three second ones:
    // 8, 24 or 48 bytes after the header.
    const int32_t values = order == 0 ? 1 : (order == 1 ? 3 : 6);
    return static_cast<int64_t>(offsetof(MaternCacheNode, values)) + 8 * values;
}

HostPool* node_pool(PelCovContext* ctx, MaternCache* cache) {
    // Nodes must be freed to the pool they came from, so allocation and clearing both go through
    // this choice.
    return cache->node_pool != nullptr ? cache->node_pool : ctx->pool;
}

int32_t evaluate(double nu, double x, int32_t order, numeric::MaternPartials* m) {
    numeric::MaternEval ev{};
    ev.order = order;
    ev.nu = nu;
    // The scaled x is passed as the distance, so the partials by distance that come back are
    // partials by x.
    ev.distance = x;
    ev.requested_only = 0;
    if (numeric::matern_correlation(&ev) != 0) return 1;
    *m = numeric::MaternPartials{ev.value, ev.d_nu, ev.d_d, ev.d_nu_nu, ev.d_nu_d, ev.d_d_d};
    return 0;
}

// Writes no more values than node_size reserves for the order; load must keep the same layout.
void store(const numeric::MaternPartials& m, int32_t order, double* v) {
    v[0] = m.value;
    if (order < 1) return;
    v[1] = m.d_nu;
    v[2] = m.d_x;
    if (order < 2) return;
    v[3] = m.d_nu_nu;
    v[4] = m.d_nu_x;
    v[5] = m.d_x_x;
}

// `order` may be lower than the node's own; partials above it stay zero.
numeric::MaternPartials load(const double* v, int32_t order) {
    numeric::MaternPartials m{};
    m.value = v[0];
    if (order >= 1) {
        m.d_nu = v[1];
        m.d_x = v[2];
    }
    if (order >= 2) {
        m.d_nu_nu = v[3];
        m.d_nu_x = v[4];
        m.d_x_x = v[5];
    }
    return m;
}

}  // namespace

int64_t matern_cache_capacity(int32_t available_kilobytes) {
    // The capacity is in bytes. Without a positive figure it is 2^24; otherwise 1 kilobyte gives
    // 256 - 104 = 152, and a result below zero becomes 0, which stores nothing.
    if (available_kilobytes <= 0) return int64_t(1) << 24;
    return std::max<int64_t>(int64_t(available_kilobytes) * 256 - 104, 0);
}

void matern_cache_clear(MaternCache* cache, HostPool* pool) {
    AvlNode* node = cache->root != nullptr ? avl_flatten(cache->root) : nullptr;
    while (node != nullptr) {
        // The successor is read before the node holding the link is freed.
        AvlNode* next = avl_next(node);
        cov_free(pool, node);
        node = next;
    }
    cache->root = nullptr;
    cache->nodes = 0;
    cache->bytes_used = 0;
}

void matern_cache_check(MaternCache* cache, const double* const* level_params, int32_t levels) {
    // There is no early exit after a mismatch, because the kept pair of each level has to be
    // updated as well.
    for (int32_t g = 0; g < levels; ++g) {
        double* kept = cache->last_params + 2 * g;
        if (cache->root == nullptr || kept[0] != level_params[g][0] ||
            kept[1] != level_params[g][1]) {
            cache->reset_needed = 1;
        }
        kept[0] = level_params[g][0];
        kept[1] = level_params[g][1];
    }
}

void matern_cache_check_record(const PelCovContext* ctx, const RandomEffectRecord& rec) {
    if (rec.matern == nullptr) return;
    const int32_t ng = rec.group_count > 0 ? rec.group_count : 1;
    const int32_t per = rec.param_count / ng;
    constexpr int32_t kBatch = 64;
    const double* levels[kBatch];
    for (int32_t first = 0; first < ng; first += kBatch) {
        const int32_t count = ng - first < kBatch ? ng - first : kBatch;
        // Points at the two Matern parameters of each group, past the variance if there is one.
        // With first_param 4, 3 parameters per group and a variance, group 2 starts at 4 + 6 + 1 =
        // 11.
        for (int32_t g = 0; g < count; ++g)
            levels[g] = ctx->params + rec.first_param + static_cast<int64_t>(first + g) * per +
                        (rec.has_variance ? 1 : 0);
        // A reset asked for by an earlier batch stays asked for.
        const uint8_t reset = rec.matern->reset_needed;
        MaternCache* cache = rec.matern;
        double* kept = cache->last_params;
        // Shifts the kept pairs so that index 0 of the batch meets its own group; the second batch
        // starts 128 doubles in. The pointer is put back afterwards.
        cache->last_params = kept + 2 * first;
        matern_cache_check(cache, levels, count);
        cache->last_params = kept;
        cache->reset_needed |= reset;
    }
}

int32_t matern_value(PelCovContext* ctx, double d, double a, double nu, MaternCache* cache,
                     int32_t order) {
    const double x = numeric::matern_scaled_distance(d, a, nu, kMaternMinScaled);
    numeric::MaternPartials m{};
    if (!cache->enabled) {
        if (evaluate(nu, x, order, &m) != 0) return 1;
    } else {
        HostPool* pool = node_pool(ctx, cache);
        if (cache->reset_needed) {
            matern_cache_clear(cache, pool);
            cache->reset_needed = 0;
        }
        const double key[2] = {nu, x};
        auto* found = reinterpret_cast<MaternCacheNode*>(
            avl_find_bytes(cache->root, key, kKeyOffset, kKeyLength));
        // A node of higher order also serves a lower request.
        if (found != nullptr && found->order >= order) {
            m = load(found->values, order);
        } else {
            if (found != nullptr) {
                avl_delete_bytes(&cache->root, key, kKeyOffset, kKeyLength);
                // The size is taken from the old order before the node is freed, so the totals
                // stay right even if the evaluation below fails.
                cache->bytes_used -= node_size(found->order);
                --cache->nodes;
                cov_free(pool, found);
            }
            if (evaluate(nu, x, order, &m) != 0) return 1;
            const int64_t size = node_size(order);
            // Tested before adding, so the total can pass the capacity by less than one node. Once
            // full, values are still computed but not kept.
            if (cache->bytes_used < cache->capacity) {
                auto* node = static_cast<MaternCacheNode*>(cov_alloc(ctx, pool, size, true));
                node->order = static_cast<int16_t>(order);
                node->key[0] = nu;
                node->key[1] = x;
                store(m, order, node->values);
                avl_insert_bytes(&cache->root, &node->links, kKeyOffset, kKeyLength);
                cache->bytes_used += size;
                cache->last_node_size = static_cast<int32_t>(size);
                ++cache->nodes;
            }
        }
    }
    numeric::MaternRangePartials r{};
    // Equal x does not mean equal range partials: with nu = 1, d = 1, a = 2 and d = 2, a = 4 both
    // give x = 1, but dx/da is -0.5 and -0.25.
    numeric::matern_range_chain(d, a, nu, order, m, &r);
    cache->result = MaternResult{r.value, r.d_nu, r.d_a, r.d_nu_nu, r.d_a_nu, r.d_a_a};
    return 0;
}

}  // namespace ovr::peltrax
