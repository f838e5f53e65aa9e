// Leftist heaps.
#include "common/numeric/kdtree_heap.h"

#include <utility>

namespace ovr::numeric {
namespace {

// Ties on key go to the smaller key2 in both orders, and full ties count as above, so merge leaves
// its arguments unswapped.
inline bool max_above(const HeapNode* x, const HeapNode* y) {
    return x->key > y->key || (x->key == y->key && x->key2 <= y->key2);
}
inline bool min_above(const HeapNode* x, const HeapNode* y) {
    return x->key < y->key || (x->key == y->key && x->key2 <= y->key2);
}
inline int rank_of(const HeapNode* x) { return x == nullptr ? 0 : x->rank; }

// Merges along the right spines; the spine is at most O(log n) long.
template <bool (*Above)(const HeapNode*, const HeapNode*)>
HeapNode* merge(HeapNode* a, HeapNode* b) {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    if (!Above(a, b)) std::swap(a, b);
    // Recursion depth is bounded by the two ranks: a root of rank r has at least 2^r - 1 nodes, so
    // 1000 nodes give rank 9 at most.
    a->right = merge<Above>(a->right, b);
    if (a->left == nullptr) {
        a->left = a->right;
        a->right = nullptr;
    } else if (rank_of(a->left) < rank_of(a->right)) {
        // Keeps the left rank at least the right one, which is what holds the right spine short.
        std::swap(a->left, a->right);
    }
    a->rank = rank_of(a->right) + 1;
    return a;
}

template <bool (*Above)(const HeapNode*, const HeapNode*)>
void insert(HeapNode** root, HeapNode* node) {
    // Nodes belong to the caller and may carry stale links from earlier use.
    node->left = node->right = nullptr;
    node->rank = 1;
    *root = merge<Above>(*root, node);
}

template <bool (*Above)(const HeapNode*, const HeapNode*)>
void pop(HeapNode** root, HeapNode** removed) {
    HeapNode* top = *root;
    *removed = top;
    // An empty heap reports null and stays empty.
    if (top == nullptr) return;
    *root = merge<Above>(top->left, top->right);
    // The removed node leaves as a valid single-node heap.
    top->left = top->right = nullptr;
    top->rank = 1;
}

}  // namespace

void maxheap_insert(HeapNode** root, HeapNode* node) { insert<max_above>(root, node); }
void maxheap_pop(HeapNode** root, HeapNode** removed) { pop<max_above>(root, removed); }
void minheap_insert(HeapNode** root, HeapNode* node) { insert<min_above>(root, node); }
void minheap_pop(HeapNode** root, HeapNode** removed) { pop<min_above>(root, removed); }
void heap_top(HeapNode* root, HeapNode** top) { *top = root; }

}  // namespace ovr::numeric
