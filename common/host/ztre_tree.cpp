/*
 * Keeps height-balanced (AVL) trees whose links live inside the caller's records. ztrebld inserts
 * with at most one single or double rotation, and ztrefind descends by the same comparison.
 * ZTREORD walks in order with an explicit stack and parks its state in the root's left link and
 * balance word. A tree being walked must therefore not be searched or extended until the walk has
 * ended, either by a null return or through ztrefree.
 */
#include "common/host/ztre_tree.h"

#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"

namespace {

constexpr char kInvalidCompare[] = "ztrebld: invalid compare";
constexpr char kStackOverflow[] = "ZTREORD: overflow stack";
// Deeper than any balanced tree that fits in memory.
constexpr int kZtreMaxDepth = 128;

// Cleared on entry to each ZTREORD, so it must be read before the next call on the same thread,
// even one for another tree.
thread_local bool t_walk_failed = false;

ZtreNode* node(void* p) { return static_cast<ZtreNode*>(p); }

int32_t compare(const void* a, const void* b, int32_t key_length, int32_t key_offset,
                ZtreCompareFn fn) {
    // A routine takes precedence over the sign of key_length, and only the sign of its answer is
    // used.
    if (fn != nullptr) return fn(a, b, key_length, key_offset);
    const char* ka = static_cast<const char*>(a) + key_offset;
    const char* kb = static_cast<const char*>(b) + key_offset;
    if (key_length < 0) {
        // Copied out because the key offset need not be aligned for a double.
        double x, y;
        std::memcpy(&x, ka, sizeof x);
        std::memcpy(&y, kb, sizeof y);
        const double d = x - y;
        return d < 0 ? -1 : (d > 0 ? 1 : 0);  // a NaN difference counts as equal
    }
    const int c = std::memcmp(ka, kb, static_cast<size_t>(key_length));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Returns a reference, so the rotations can be written once for both sides with d and -d.
ZtreNode*& link(ZtreNode* n, int d) { return d < 0 ? n->left : n->right; }

}  // namespace

void* ztrebld(void** root, void* record, int32_t key_length, int32_t key_offset, ZtreCompareFn fn) {
    ZtreNode* r = node(record);
    if (*root == nullptr) {
        r->left = r->right = nullptr;
        r->balance = 0;
        *root = r;
        return r;
    }
    // Descend, keeping the path and the sides taken. s is the last node passed
    // whose balance is not 0 (the root if none), t the node above it.
    ZtreNode* path[kZtreMaxDepth];
    int side[kZtreMaxDepth];
    int depth = 0, s_at = 0;
    for (ZtreNode* p = node(*root); p != nullptr;) {
        const int32_t c = compare(record, p, key_length, key_offset, fn);
        // On a duplicate the new record is left untouched; the caller can tell by comparing the
        // returned pointer with its own.
        if (c == 0) return p;
        if (depth == kZtreMaxDepth) {  // only an inconsistent routine gets here
            hostLogInternalError(kInvalidCompare);
            return nullptr;
        }
        if (p->balance != 0) s_at = depth;
        path[depth] = p;
        side[depth++] = c < 0 ? -1 : 1;
        p = link(p, side[depth - 1]);
    }
    // Compare again from s down: a routine that now finds a node on the path equal
    // to the record is inconsistent. Nothing has changed yet, so the tree stays usable.
    for (int i = s_at; i < depth; ++i) {
        if (compare(record, path[i], key_length, key_offset, fn) == 0) {
            hostLogInternalError(kInvalidCompare);
            return nullptr;
        }
    }
    ZtreNode* s = path[s_at];
    ZtreNode* t = s_at > 0 ? path[s_at - 1] : nullptr;
    const int d = side[s_at];
    r->left = r->right = nullptr;
    r->balance = 0;
    link(path[depth - 1], side[depth - 1]) = r;
    // These nodes were all balanced, so each now leans to the side the record went.
    for (int i = s_at + 1; i < depth; ++i) path[i]->balance = static_cast<int16_t>(side[i]);
    // Balance 0 here means the whole path was balanced, so the tree grows by one level.
    if (s->balance == 0) {
        s->balance = static_cast<int16_t>(d);
        return r;
    }
    // The shorter side grew, so the height of s is unchanged and nothing above it needs an update.
    if (s->balance == -d) {
        s->balance = 0;
        return r;
    }
    ZtreNode* rr = link(s, d);
    ZtreNode* top;
    // Single rotation: inserting 1, 2, 3 gives s = 1 and rr = 2, and 2 becomes the top with 1 on
    // its left.
    if (rr->balance == d) {
        link(s, d) = link(rr, -d);
        link(rr, -d) = s;
        s->balance = rr->balance = 0;
        top = rr;
    } else {
        // Double rotation: inserting 1, 3, 2 gives s = 1, rr = 3 and g = 2, and g rises above
        // both.
        ZtreNode* g = link(rr, -d);
        link(rr, -d) = link(g, d);
        link(s, d) = link(g, -d);
        link(g, d) = rr;
        link(g, -d) = s;
        // g's two subtrees were split between s and rr, so the one that received the shorter
        // subtree leans away from it. This must be read before g's balance is cleared.
        if (g->balance == d) {
            s->balance = static_cast<int16_t>(-d);
            rr->balance = 0;
        } else if (g->balance == -d) {
            rr->balance = static_cast<int16_t>(d);
            s->balance = 0;
        } else {
            s->balance = rr->balance = 0;
        }
        g->balance = 0;
        top = g;
    }
    if (t == nullptr)
        *root = top;
    else
        link(t, side[s_at - 1]) = top;
    return r;
}

void* ztrefind(void** root, const void* probe, int32_t key_length, int32_t key_offset,
               ZtreCompareFn fn) {
    ZtreNode* p = node(*root);
    while (p != nullptr) {
        const int c = compare(probe, p, key_length, key_offset, fn);
        if (c == 0) return p;
        p = c < 0 ? p->left : p->right;
    }
    return nullptr;
}

namespace {

ZtreWalkState* walk_state(ZtreNode* root) { return reinterpret_cast<ZtreWalkState*>(root->left); }

// The right link is not put back because the walk never changes it.
void restore(ZtreNode* root, ZtreWalkState* w) {
    root->left = w->root_left;
    std::memcpy(&root->balance, &w->root_balance_word, sizeof w->root_balance_word);
    pool_release(procedure_pool(), w);
}

// Pushes n and its chain of left children; false when the stack would overflow.
bool push_left_chain(ZtreWalkState* w, void* n) {
    while (n != nullptr) {
        if (w->top == &w->stack[kZtreStackSlots - 1]) return false;
        *++w->top = n;
        // The state's own address stands for the root on the stack, since the root's left link is
        // in use by the walk.
        ZtreNode* as_node = n == w ? nullptr : node(n);
        n = as_node != nullptr ? as_node->left : w->root_left;
    }
    return true;
}

}  // namespace

// Takes the root record itself, not the address of the root pointer as ztrebld does.
void* ZTREORD(void* root_record) {
    t_walk_failed = false;
    ZtreNode* root = node(root_record);
    if (root == nullptr) return nullptr;
    ZtreWalkState* w;
    void* push;
    if (root->balance != kZtreWalking) {
        w = static_cast<ZtreWalkState*>(
            pool_allocate(procedure_pool(), sizeof(ZtreWalkState), kZtreWalkFlags));
        if (w == nullptr) {
            t_walk_failed = true;
            return nullptr;
        }
        w->root_left = root->left;
        w->root_right = root->right;
        std::memcpy(&w->root_balance_word, &root->balance, sizeof w->root_balance_word);
        w->bottom = nullptr;
        // bottom lies just before stack[0], so the first push lands in stack[0] and top equal to
        // &bottom means empty.
        w->top = reinterpret_cast<void**>(&w->bottom);
        root->balance = kZtreWalking;
        root->left = reinterpret_cast<ZtreNode*>(w);
        push = w;
    } else {
        w = walk_state(root);
        // The record returned last is still on the stack and its right link is read only now, so
        // the caller must keep that record intact between calls.
        void* popped = *w->top--;
        push = popped == w ? static_cast<void*>(w->root_right)
                           : static_cast<void*>(node(popped)->right);
    }
    if (!push_left_chain(w, push)) {
        hostLogInternalError(kStackOverflow);
        restore(root, w);
        t_walk_failed = true;
        return nullptr;
    }
    // With root 2 and children 1 and 3, the calls return 1, then the root in place of its marker,
    // then 3, then null.
    if (w->top != reinterpret_cast<void**>(&w->bottom)) return *w->top == w ? root : *w->top;
    restore(root, w);
    return nullptr;
}

// Does nothing when no walk is active, so it may follow a walk that ran to its end.
void ztrefree(void* root_record) {
    ZtreNode* root = node(root_record);
    if (root == nullptr || root->balance != kZtreWalking) return;
    restore(root, walk_state(root));
}

bool ztre_walk_failed() { return t_walk_failed; }
