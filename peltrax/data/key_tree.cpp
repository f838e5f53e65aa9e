/*
 * Keeps caller-owned nodes in height-balanced search trees whose empty child links hold threads to
 * the in-order neighbours. Nodes have no parent pointer, so insert and delete record the way down
 * as (node, side) steps and follow it back up to update the balance marks and rotate. The
 * keytree_* templates forward to the private routines, the locked_* forms hold the header's lock
 * around them, and make_ops puts both sets into one table per key element type. The plain forms
 * take no lock, so callers sharing a tree through them must keep writers apart themselves.
 */
#include "peltrax/data/key_tree.h"

#include <cstring>

#include "common/host/abi/host_kernel.h"
#include "common/host/abi/thread_objects.h"

namespace ovr::peltrax {
namespace {

using Node = KeyTreeNode;
// The values 0 and 1 let 1 - d name the opposite side, so one routine serves both mirror images.
enum Side : int { kLeft = 0, kRight = 1 };

uintptr_t& link(Node* n, int d) { return d == kLeft ? n->left : n->right; }
bool is_thread(uintptr_t w) { return (w & kLinkThread) != 0; }
// Masks off both flag bits, so nodes must lie on addresses divisible by 4. The null thread, 2,
// comes out as a null pointer.
Node* target(uintptr_t w) { return reinterpret_cast<Node*>(w & ~uintptr_t(3)); }
Node* child(Node* n, int d) {
    const uintptr_t w = link(n, d);
    return is_thread(w) ? nullptr : target(w);
}
// -1 left taller, +1 right taller, 0 balanced.
int balance(const Node* n) { return (n->left & kLinkTaller) ? -1 : (n->right & kLinkTaller) ? 1 : 0; }
// Clears both marks before setting one, so the two sides are never marked together; targets and
// thread bits stay as they were.
void set_balance(Node* n, int b) {
    n->left &= ~kLinkTaller;
    n->right &= ~kLinkTaller;
    if (b < 0) n->left |= kLinkTaller;
    if (b > 0) n->right |= kLinkTaller;
}
// Turns a side into the sign that balance() returns, so balance(a) == taller(s) asks whether s is
// the taller side.
int taller(int d) { return d == kLeft ? -1 : 1; }
void set_child(Node* n, int d, Node* c) {
    uintptr_t& w = link(n, d);
    // Drops the thread bit but keeps the taller mark, because the upward walks read the parent's
    // balance after its link has changed.
    w = reinterpret_cast<uintptr_t>(c) | (w & kLinkTaller);
}
// A thread side is never the taller one.
void set_thread(Node* n, int d, Node* to) { link(n, d) = reinterpret_cast<uintptr_t>(to) | kLinkThread; }

template <class T>
int compare_elements(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;  // NaN: equal
}
template <class T>
const T* key_of(const KeyTreeHeader* h, const void* node) {
    const T* k;
    std::memcpy(&k, static_cast<const char*>(node) + h->key_offset, sizeof k);
    return k;
}
template <class T>
int compare_keys(const KeyTreeHeader* h, const T* a, const T* b) {
    // The first differing element decides: (2, 9) sorts before (3, 1).
    for (int32_t i = 0; i < h->key_count; ++i)
        if (int c = compare_elements(a[i], b[i]); c != 0) return c;
    return 0;
}

Node* extreme(Node* n, int d) {
    while (Node* c = child(n, d)) n = c;
    return n;
}

// Rotation that lifts the child on side d above a; returns the new top.
Node* rotate_single(Node* a, int d) {
    Node* b = child(a, d);
    // The inner subtree of b lies between a and b in order, so it can move under a. If it is
    // empty, its thread pointed at a, and a's emptied side must now thread to b. Balance marks are
    // left to the caller, since they differ between insert and delete.
    const uintptr_t inner = link(b, 1 - d);
    if (is_thread(inner)) set_thread(a, d, b);
    else set_child(a, d, target(inner));
    set_child(b, 1 - d, a);
    return b;
}
// Double rotation through the grandchild c = child(child(a, d), 1 - d).
Node* rotate_double(Node* a, int d) {
    Node* b = child(a, d);
    Node* c = child(b, 1 - d);
    // Both links of c are read first, because the set_child calls below overwrite them.
    const uintptr_t cd = link(c, d), co = link(c, 1 - d);
    if (is_thread(cd)) set_thread(b, 1 - d, c);
    else set_child(b, 1 - d, target(cd));
    if (is_thread(co)) set_thread(a, d, c);
    else set_child(a, d, target(co));
    const int bc = balance(c);
    set_child(c, d, b);
    set_child(c, 1 - d, a);
    // The subtrees of c are shared out: side d goes to b, the other to a. With d right and c
    // right-taller, a receives the shorter left subtree and ends left-taller, while b ends
    // balanced.
    set_balance(a, bc == taller(d) ? -taller(d) : 0);
    set_balance(b, bc == -taller(d) ? taller(d) : 0);
    set_balance(c, 0);
    return c;
}

void replace_in_parent(KeyTreeHeader* h, Node* parent, int d, Node* top) {
    if (parent == nullptr) h->root = top;
    else set_child(parent, d, top);
}

struct PathStep {
    Node* node;
    int side;
};

// Returns the inserted node, or the node already holding an equal key, in which case the new
// node's links are not written. The caller tells the two apart by comparing pointers. The node's
// key pointer must be set beforehand.
template <class T>
void* insert_node(KeyTreeHeader* h, void* raw) {
    Node* n = static_cast<Node*>(raw);
    if (h->root == nullptr) {
        // A lone node has no neighbours, so both links are null threads; zero words would read as
        // child links.
        n->left = n->right = kNullThread;
        h->root = n;
        return n;
    }
    const T* key = key_of<T>(h, n);
    PathStep path[kKeyTreeMaxDepth];
    int depth = 0;
    Node* at = static_cast<Node*>(h->root);
    for (;;) {
        const int c = compare_keys(h, key, key_of<T>(h, at));
        if (c == 0) return at;
        const int d = c < 0 ? kLeft : kRight;
        path[depth++] = {at, d};
        Node* next = child(at, d);
        if (next == nullptr) break;
        at = next;
    }
    // Attach under `at` on its side d, taking over that side's thread.
    const int d = path[depth - 1].side;
    // Must come before set_child overwrites the link. Putting 15 to the left of 20, whose left
    // thread leads to 10, gives 15 a left thread to 10 and a right thread to 20.
    link(n, d) = link(at, d) & ~kLinkTaller;
    set_thread(n, 1 - d, at);
    set_child(at, d, n);
    // Walk back up.
    for (int i = depth - 1; i >= 0; --i) {
        Node* a = path[i].node;
        const int s = path[i].side;
        const int b = balance(a);
        // A balanced node becomes taller on side s, so its subtree grew by one level and the
        // parent must be looked at too.
        if (b == 0) {
            set_balance(a, taller(s));
            continue;
        }
        // The new node filled the shorter side, so this subtree's height is unchanged and nothing
        // above needs updating.
        if (b == -taller(s)) {
            set_balance(a, 0);
            break;
        }
        Node* c = child(a, s);
        Node* top;
        // The child c was marked on the previous step and cannot be balanced here. If it leans the
        // same way as a, one rotation is enough; otherwise its inner grandchild must come up.
        // Either way the subtree regains its height from before the insert, so the walk ends.
        if (balance(c) == taller(s)) {
            top = rotate_single(a, s);
            set_balance(a, 0);
            set_balance(top, 0);
        } else {
            top = rotate_double(a, s);
        }
        replace_in_parent(h, i > 0 ? path[i - 1].node : nullptr, i > 0 ? path[i - 1].side : 0, top);
        break;
    }
    return n;
}

template <class T>
Node* find_node(const KeyTreeHeader* h, const T* key) {
    Node* at = static_cast<Node*>(h->root);
    while (at != nullptr) {
        const int c = compare_keys(h, key, key_of<T>(h, at));
        if (c == 0) return at;
        at = child(at, c < 0 ? kLeft : kRight);
    }
    return nullptr;
}

// A thread leads straight to the neighbour, null at the tree's end. Otherwise the neighbour is the
// node furthest towards the opposite side within the subtree on side d.
Node* neighbour(Node* n, int d) {
    const uintptr_t w = link(n, d);
    if (is_thread(w)) return target(w);
    return extreme(target(w), 1 - d);
}

// Finds the nearest nodes on both sides of the key, whether or not the key is present. With 10, 20
// and 30 stored, 25 gives 20 and 30 and returns null, while 20 gives 10 and 30 and returns its
// node. In an empty tree both neighbours are null.
template <class T>
void* neighbours(const KeyTreeHeader* h, const T* key, void** before, void** after) {
    Node* lo = nullptr;
    Node* hi = nullptr;
    Node* hit = nullptr;
    Node* at = static_cast<Node*>(h->root);
    while (at != nullptr) {
        const int c = compare_keys(h, key, key_of<T>(h, at));
        if (c == 0) {
            hit = at;
            lo = neighbour(at, kLeft);
            hi = neighbour(at, kRight);
            break;
        }
        if (c < 0) {
            hi = at;
            if (is_thread(at->left)) lo = target(at->left);
            at = child(at, kLeft);
        } else {
            lo = at;
            if (is_thread(at->right)) hi = target(at->right);
            at = child(at, kRight);
        }
    }
    if (before != nullptr) *before = lo;
    if (after != nullptr) *after = hi;
    return hit;
}

// Rebalances after the subtree on path[i].side of path[i].node shrank, upwards.
void shrink_walk(KeyTreeHeader* h, PathStep* path, int i) {
    for (; i >= 0; --i) {
        Node* a = path[i].node;
        const int s = path[i].side;
        const int b = balance(a);
        // The other side still carries the full height, so the subtree has not shrunk and the walk
        // can end.
        if (b == 0) {
            set_balance(a, -taller(s));
            return;
        }
        // The taller side shrank, so the whole subtree is one level lower and the parent must be
        // adjusted as well.
        if (b == taller(s)) {
            set_balance(a, 0);
            continue;
        }
        // Taller on the other side: rotate towards s.
        const int o = 1 - s;
        Node* sib = child(a, o);
        const int sb = balance(sib);
        Node* top;
        bool stop = false;
        // A balanced sibling occurs only on deletion. The single rotation leaves both nodes
        // leaning and the subtree as high as before, so the walk stops; the other two cases lower
        // it by a level and go on.
        if (sb == 0) {
            top = rotate_single(a, o);
            set_balance(a, taller(o));
            set_balance(top, taller(s));
            stop = true;
        } else if (sb == taller(o)) {
            top = rotate_single(a, o);
            set_balance(a, 0);
            set_balance(top, 0);
        } else {
            top = rotate_double(a, o);
        }
        replace_in_parent(h, i > 0 ? path[i - 1].node : nullptr, i > 0 ? path[i - 1].side : 0, top);
        if (stop) return;
    }
}

// Unlinks the node with this key and returns it to the caller, or returns null and changes nothing
// when there is none.
template <class T>
void* delete_node(KeyTreeHeader* h, const T* key) {
    PathStep path[kKeyTreeMaxDepth];
    int depth = 0;
    Node* x = static_cast<Node*>(h->root);
    while (x != nullptr) {
        const int c = compare_keys(h, key, key_of<T>(h, x));
        if (c == 0) break;
        const int d = c < 0 ? kLeft : kRight;
        path[depth++] = {x, d};
        x = child(x, d);
    }
    if (x == nullptr) return nullptr;
    Node* parent = depth > 0 ? path[depth - 1].node : nullptr;
    const int pside = depth > 0 ? path[depth - 1].side : kLeft;
    Node* l = child(x, kLeft);
    Node* r = child(x, kRight);
    if (l == nullptr || r == nullptr) {
        if (l == nullptr && r == nullptr) {
            // The parent inherits the leaf's outward thread. Its own taller mark is kept because
            // shrink_walk still has to read it; set_thread would clear it.
            if (parent == nullptr) h->root = nullptr;
            else
                link(parent, pside) = (link(x, pside) & ~kLinkTaller) | (link(parent, pside) & kLinkTaller);
        } else {
            // The single child is a leaf: it takes x's place and x's thread on
            // its empty inner side.
            const int cd = l != nullptr ? kLeft : kRight;
            Node* c = l != nullptr ? l : r;
            link(c, 1 - cd) = link(x, 1 - cd) & ~kLinkTaller;
            replace_in_parent(h, parent, pside, c);
        }
        shrink_walk(h, path, depth - 1);
    } else {
        // Two children: the successor replaces x when the right side is
        // taller, else the predecessor.
        const int d = balance(x) > 0 ? kRight : kLeft;
        const int o = 1 - d;
        // Remembers x's place in the path, since y must stand there before the walk up.
        const int xi = depth;
        path[depth++] = {x, d};
        Node* y = child(x, d);
        while (Node* next = child(y, o)) {
            path[depth++] = {y, o};
            y = next;
        }
        // Take y out of its place.
        Node* yc = child(y, d);
        if (depth - 1 == xi) {
            // y is x's own child on side d: it keeps its own subtree on d.
        } else {
            Node* yp = path[depth - 1].node;
            if (yc != nullptr) {
                // By the balance rule yc is a leaf, so it can take y's place under yp without
                // further relinking below it.
                set_child(yp, o, yc);
                set_thread(yc, o, y);
            } else {
                // Keeps yp's taller-side mark for the walk up.
                link(yp, o) = reinterpret_cast<uintptr_t>(y) | kLinkThread | (link(yp, o) & kLinkTaller);
            }
            // Skipped when y is x's own child: link(x, d) then points at y, and copying it would
            // make y its own child.
            link(y, d) = link(x, d);
        }
        link(y, o) = link(x, o);
        // y starts with x's balance, as the loss on side d is not yet counted. Since d is the
        // taller side or the sides are equal, the walk only changes the mark at y and never
        // rotates there.
        set_balance(y, balance(x));
        // The thread that pointed at x from its other side now points at y.
        Node* far = extreme(child(x, o), d);
        set_thread(far, d, y);
        replace_in_parent(h, parent, pside, y);
        path[xi].node = y;
        shrink_walk(h, path, depth - 1);
    }
    // The cleared links no longer lead anywhere, so a walk that deletes as it goes must fetch the
    // successor first.
    x->left = x->right = 0;
    return x;
}

// ---- the lock around the locked forms ----
struct TreeLock {
    // Holds the tree's lock for one operation and releases it on scope exit; a null lock turns
    // both steps into no-ops. Finds pass 0 for exclusive, insert and delete pass 1.
    void* lock;
    TreeLock(KeyTreeHeader* h, int32_t exclusive) : lock(h->lock) {
        if (lock != nullptr) slot_entry<LockAcquireFn>(lock, kLockAcquire)(lock, exclusive, 1);
    }
    ~TreeLock() {
        if (lock != nullptr) slot_entry<LockReleaseFn>(lock, kLockRelease)(lock);
    }
};

template <class T>
void* locked_insert(KeyTreeHeader* h, void* node) {
    TreeLock g(h, 1);
    return keytree_insert<T>(h, node);
}
template <class T>
void* locked_find(KeyTreeHeader* h, const void* const* key) {
    TreeLock g(h, 0);
    return keytree_find<T>(h, key);
}
template <class T>
void* locked_neighbours(KeyTreeHeader* h, const void* const* key, void** before, void** after) {
    TreeLock g(h, 0);
    return keytree_find_neighbours<T>(h, key, before, after);
}
template <class T>
void* locked_delete(KeyTreeHeader* h, const void* const* key) {
    TreeLock g(h, 1);
    return keytree_delete<T>(h, key);
}

template <class T>
constexpr TreeKeyOps make_ops() {
    // The order is the table's slot order and must not change. Each static_cast checks the
    // signature before the reinterpret_cast erases the type.
    return TreeKeyOps{{reinterpret_cast<void*>(static_cast<KeyTreeInsertFn>(&keytree_insert<T>)),
                       reinterpret_cast<void*>(static_cast<KeyTreeFindFn>(&keytree_find<T>)),
                       reinterpret_cast<void*>(static_cast<KeyTreeNeighboursFn>(&keytree_find_neighbours<T>)),
                       reinterpret_cast<void*>(static_cast<KeyTreeDeleteFn>(&keytree_delete<T>)),
                       reinterpret_cast<void*>(static_cast<KeyTreeInsertFn>(&locked_insert<T>)),
                       reinterpret_cast<void*>(static_cast<KeyTreeFindFn>(&locked_find<T>)),
                       reinterpret_cast<void*>(static_cast<KeyTreeNeighboursFn>(&locked_neighbours<T>)),
                       reinterpret_cast<void*>(static_cast<KeyTreeDeleteFn>(&locked_delete<T>))}};
}

}  // namespace

template <class T>
void* keytree_insert(KeyTreeHeader* h, void* node) {
    return insert_node<T>(h, node);
}
template <class T>
void* keytree_find(KeyTreeHeader* h, const void* const* key) {
    return find_node<T>(h, static_cast<const T*>(*key));
}
template <class T>
void* keytree_find_neighbours(KeyTreeHeader* h, const void* const* key, void** before, void** after) {
    return neighbours<T>(h, static_cast<const T*>(*key), before, after);
}
template <class T>
void* keytree_delete(KeyTreeHeader* h, const void* const* key) {
    return delete_node<T>(h, static_cast<const T*>(*key));
}

// The header only declares these templates, so other sources can link only against the element
// types instantiated here.
template void* keytree_insert<int64_t>(KeyTreeHeader*, void*);
template void* keytree_insert<int32_t>(KeyTreeHeader*, void*);
template void* keytree_insert<double>(KeyTreeHeader*, void*);
template void* keytree_find<int64_t>(KeyTreeHeader*, const void* const*);
template void* keytree_find<int32_t>(KeyTreeHeader*, const void* const*);
template void* keytree_find<double>(KeyTreeHeader*, const void* const*);
template void* keytree_find_neighbours<int64_t>(KeyTreeHeader*, const void* const*, void**, void**);
template void* keytree_find_neighbours<int32_t>(KeyTreeHeader*, const void* const*, void**, void**);
template void* keytree_find_neighbours<double>(KeyTreeHeader*, const void* const*, void**, void**);
template void* keytree_delete<int64_t>(KeyTreeHeader*, const void* const*);
template void* keytree_delete<int32_t>(KeyTreeHeader*, const void* const*);
template void* keytree_delete<double>(KeyTreeHeader*, const void* const*);

const TreeKeyOps tree_ops_int64 = make_ops<int64_t>();
const TreeKeyOps tree_ops_int32 = make_ops<int32_t>();
const TreeKeyOps tree_ops_double = make_ops<double>();

KeyTreeNode* keytree_first(const KeyTreeHeader* h) {
    auto* r = static_cast<Node*>(h->root);
    return r == nullptr ? nullptr : extreme(r, kLeft);
}

// Reaches null after the last node, whose right link is the null thread. The argument itself must
// not be null.
KeyTreeNode* keytree_next(const KeyTreeNode* n) { return neighbour(const_cast<Node*>(n), kRight); }

}  // namespace ovr::peltrax
