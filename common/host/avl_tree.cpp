/*
 * Keeps caller-owned records in height-balanced search trees and walks them in key order without a
 * stack or parent links. The entry points near the end wrap the key in a KeyOrder and hand over to
 * one shared find, insert or remove. Insert and remove note the way down in a Path, change the
 * links at its end, then climb back along it to correct balances and rotate. Threads must be kept
 * right in each of these steps, because stepping to a neighbour relies on them. All calls on one
 * tree must use the same key offset, kind and length.
 */
#include "common/host/avl_tree.h"

#include <cstring>

#include "common/host/collation.h"

namespace {

constexpr int kLeft = 0;
constexpr int kRight = 1;

// A search key together with the way to read the matching key inside a node. It only points at the
// key, so that memory must stay unchanged during the call.
struct KeyOrder {
    const char* key;
    int32_t offset;
    int32_t length;  // 0: a signed 32-bit integer
    // Sign of (key - node's key).
    int compare(const AvlNode* n) const {
        const char* k = reinterpret_cast<const char*>(n) + offset;
        if (length == 0) {
            // The copies let a key sit at any byte offset, aligned or not. The values are compared
            // rather than subtracted because the difference of two 32-bit integers can overflow.
            int32_t a, b;
            std::memcpy(&a, key, sizeof a);
            std::memcpy(&b, k, sizeof b);
            return a < b ? -1 : (a > b ? 1 : 0);
        }
        const int c = std::memcmp(key, k, static_cast<size_t>(length));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
};

bool is_thread(uintptr_t link) { return (link & kAvlThread) != 0; }
// Only for links whose thread bit is clear. The bit is not masked off here, so a thread would
// yield an address one too high.
AvlNode* child(uintptr_t link) { return reinterpret_cast<AvlNode*>(link); }
uintptr_t as_child(AvlNode* n) { return reinterpret_cast<uintptr_t>(n); }
uintptr_t thread_to(AvlNode* n) { return reinterpret_cast<uintptr_t>(n) | kAvlThread; }
// Has the sign convention of AvlNode::balance, so balance == lean(side) means that side is the
// deeper one.
int16_t lean(int side) { return side == kRight ? 1 : -1; }

// A subtree moving from `from` keeps its identity; an empty one leaves a thread
// to `to`, the node that is now the neighbour on that side.
uintptr_t moved(uintptr_t link, AvlNode* to) { return is_thread(link) ? thread_to(to) : link; }

// A leans to `side` by two levels; S = A's child on that side leans the same way
// or is balanced. Returns S, the new subtree root.
AvlNode* rotate_single(AvlNode* a, int side) {
    // With keys 1, 2, 3 in a chain to the right, A is 1 and S is 2. S has no left child, so the
    // right link of 1 becomes a thread to 2, and 2 takes 1 as its left child. Balances are left to
    // the caller, because insertion and removal can need different values.
    AvlNode* s = child(a->link[side]);
    a->link[side] = moved(s->link[1 - side], s);
    s->link[1 - side] = as_child(a);
    return s;
}

// A leans to `side` and its child S leans the other way: the inner grandchild G
// becomes the subtree root. Balances follow G's old balance.
AvlNode* rotate_double(AvlNode* a, int side) {
    AvlNode* s = child(a->link[side]);
    AvlNode* g = child(s->link[1 - side]);
    a->link[side] = moved(g->link[1 - side], g);
    s->link[1 - side] = moved(g->link[side], g);
    g->link[1 - side] = as_child(a);
    g->link[side] = as_child(s);
    // G's two subtrees were split between A and S. With side right, a G that leaned right gave its
    // shorter left subtree to A, so A ends at -1 and S at 0.
    const int16_t b = lean(side);
    if (g->balance == b) {
        a->balance = static_cast<int16_t>(-b);
        s->balance = 0;
    } else if (g->balance == -b) {
        s->balance = b;
        a->balance = 0;
    } else {
        a->balance = s->balance = 0;
    }
    g->balance = 0;
    return g;
}

// The nodes passed on the way down, each with the side taken there: node[i + 1] hangs on side[i]
// of node[i]. Index 0 is the root, which hangs on the caller's root pointer instead.
struct Path {
    AvlNode* node[kAvlMaxDepth];
    int side[kAvlMaxDepth];
    int depth = 0;
    // There is no bounds check. A height-balanced tree of 90 levels needs more than 10^18 nodes,
    // so the limit holds as long as the balances are right.
    void push(AvlNode* n, int s) {
        node[depth] = n;
        side[depth++] = s;
    }
    // Stores a new subtree root where the node at index i hung.
    void relink(AvlNode** root, int i, AvlNode* subtree) const {
        if (i == 0)
            *root = subtree;
        else
            node[i - 1]->link[side[i - 1]] = as_child(subtree);
    }
};

AvlNode* find(AvlNode* p, const KeyOrder& order) {
    while (p != nullptr) {
        const int c = order.compare(p);
        if (c == 0) return p;
        const uintptr_t l = p->link[c > 0 ? kRight : kLeft];
        // A thread can lead back up the tree, so following it as a child could send the search
        // round in circles.
        if (is_thread(l)) return nullptr;
        p = child(l);
    }
    return nullptr;
}

AvlNode* insert(AvlNode** root, AvlNode* n, const KeyOrder& order) {
    if (*root == nullptr) {
        n->link[kLeft] = n->link[kRight] = kAvlNoNeighbour;
        n->balance = 0;
        *root = n;
        return n;
    }
    Path path;
    AvlNode* p = *root;
    int side;
    for (;;) {
        const int c = order.compare(p);
        if (c == 0) return p;
        side = c > 0 ? kRight : kLeft;
        path.push(p, side);
        if (is_thread(p->link[side])) break;
        p = child(p->link[side]);
    }
    // The new leaf takes over p's thread on this side, including the end mark, and p becomes its
    // neighbour on the other. This must come before p's link is overwritten below.
    n->link[side] = p->link[side];
    n->link[1 - side] = thread_to(p);
    n->balance = 0;
    p->link[side] = as_child(n);

    for (int i = path.depth - 1; i >= 0; --i) {
        AvlNode* a = path.node[i];
        const int s = path.side[i];
        // A balanced node now leans, so its subtree grew by one level and the parent must be
        // looked at too.
        if (a->balance == 0) {
            a->balance = lean(s);
            continue;
        }
        // The shorter side caught up. The subtree's height is unchanged, so nothing above needs
        // correcting.
        if (a->balance != lean(s)) {
            a->balance = 0;
            break;
        }
        // The deeper side grew again. Inserting 1, 2, 3 makes 2 lean right under 1, and one
        // rotation puts 2 on top. Inserting 1, 3, 2 makes 3 lean left, which takes the double
        // rotation, also ending with 2 on top.
        AvlNode* c = child(a->link[s]);
        AvlNode* top;
        if (c->balance == lean(s)) {
            top = rotate_single(a, s);
            a->balance = c->balance = 0;
        } else {
            top = rotate_double(a, s);
        }
        // The rotated subtree is back at its height from before the insertion, so the climb ends
        // here.
        path.relink(root, i, top);
        break;
    }
    return n;
}

// The far node of a subtree in direction `dir` (leftmost for kLeft).
AvlNode* extreme(AvlNode* p, int dir) {
    while (!is_thread(p->link[dir])) p = child(p->link[dir]);
    return p;
}

AvlNode* remove(AvlNode** root, const KeyOrder& order) {
    Path path;
    AvlNode* p = *root;
    while (p != nullptr) {
        const int c = order.compare(p);
        if (c == 0) break;
        const int s = c > 0 ? kRight : kLeft;
        if (is_thread(p->link[s])) return nullptr;
        path.push(p, s);
        p = child(p->link[s]);
    }
    if (p == nullptr) return nullptr;
    const int at = path.depth;  // where p hangs in the path
    const bool left_child = !is_thread(p->link[kLeft]);
    const bool right_child = !is_thread(p->link[kRight]);

    if (!left_child && !right_child) {
        // A leaf's own link on the side where it hangs is a thread to its neighbour beyond, which
        // is just what the parent needs in its place.
        if (at == 0)
            *root = nullptr;
        else
            path.node[at - 1]->link[path.side[at - 1]] = p->link[path.side[at - 1]];
    } else if (left_child != right_child) {
        // As the other side is empty, balance allows the single child to be only a leaf. Its inner
        // link was a thread to p and now takes p's thread to the neighbour past p.
        const int s = left_child ? kLeft : kRight;
        AvlNode* c = child(p->link[s]);
        c->link[1 - s] = p->link[1 - s];
        path.relink(root, at, c);
    } else {
        // Replacement: the predecessor unless p leans right, then the successor.
        const int s = p->balance > 0 ? kRight : kLeft;
        // Taking q from the deeper side means p's place never needs a rotation itself: its balance
        // goes from -1 or +1 to 0, or from 0 to +1.
        const int o = 1 - s;
        AvlNode* c = child(p->link[s]);
        AvlNode* q;
        path.push(p, s);  // p's place, taken over by q below
        // With no child towards p, c is itself the in-order neighbour and keeps its subtree on
        // side s.
        if (is_thread(c->link[o])) {
            q = c;
        } else {
            AvlNode* r = c;
            for (;;) {
                path.push(r, o);
                AvlNode* next = child(r->link[o]);
                if (is_thread(next->link[o])) {
                    q = next;
                    break;
                }
                r = next;
            }
            // Unhooks q from its parent r. For p = 4 with children 2 and 6, and 1 and 3 below 2, q
            // is 3 and r is 2. The right link of 2 becomes a thread to 3, which then takes 2 as
            // its left child.
            r->link[o] = is_thread(q->link[s]) ? thread_to(q) : q->link[s];
            q->link[s] = p->link[s];
        }
        // The node nearest p in the other subtree still has a thread to p, which is about to leave
        // the tree.
        extreme(child(p->link[o]), s)->link[s] = thread_to(q);
        q->link[o] = p->link[o];
        q->balance = p->balance;
        // The path still names p here. The climb must adjust q instead, and relink hangs rotated
        // subtrees below this node.
        path.node[at] = q;
        path.relink(root, at, q);
    }

    for (int i = path.depth - 1; i >= 0; --i) {
        AvlNode* a = path.node[i];
        const int lost = path.side[i];
        // The other side is now deeper but the height is the same, so the climb can stop.
        if (a->balance == 0) {
            a->balance = static_cast<int16_t>(-lean(lost));
            break;
        }
        // The deeper side shrank, so this whole subtree lost a level and the parent is affected.
        if (a->balance == lean(lost)) {
            a->balance = 0;
            continue;
        }
        const int other = 1 - lost;
        AvlNode* s = child(a->link[other]);
        AvlNode* top;
        bool stop = false;
        if (s->balance == lean(other)) {
            top = rotate_single(a, other);
            a->balance = s->balance = 0;
        } else if (s->balance == 0) {
            // Removing 1 from a tree with 2 on top, children 1 and 4, and 3 and 5 below 4, puts 4
            // on top with 2 leaning right to 3. The height stays at three levels, hence the stop.
            // The other two rotations lose a level and the climb goes on.
            top = rotate_single(a, other);
            a->balance = lean(other);
            s->balance = lean(lost);
            stop = true;
        } else {
            top = rotate_double(a, other);
        }
        path.relink(root, i, top);
        if (stop) break;
    }
    // Zero has the thread bit clear, so step would take it for a child. Fetch a neighbour before
    // deleting the node, not afterwards.
    p->link[kLeft] = p->link[kRight] = 0;
    return p;
}

AvlNode* step(AvlNode* n, int dir) {
    const uintptr_t l = n->link[dir];
    // A thread gives the neighbour directly. Otherwise the neighbour is the node of the child's
    // subtree that lies furthest back towards n.
    if (is_thread(l)) return l == kAvlNoNeighbour ? nullptr : child(l & ~kAvlThread);
    return extreme(child(l), 1 - dir);
}

KeyOrder int_order(const void* key, int32_t offset) {
    return {static_cast<const char*>(key), offset, 0};
}
KeyOrder byte_order(const void* key, int32_t offset, int32_t length) {
    return {static_cast<const char*>(key), offset, length};
}
const char* key_of(const AvlNode* n, int32_t offset) {
    return reinterpret_cast<const char*>(n) + offset;
}

}  // namespace

// The key is read from the node itself, so it must be stored there before the call and stay
// unchanged while the node is in the tree.
AvlNode* avl_insert_int(AvlNode** root, AvlNode* node, int32_t key_offset) {
    return insert(root, node, int_order(key_of(node, key_offset), key_offset));
}
// key_length must be above 0, because 0 selects the integer comparison.
AvlNode* avl_insert_bytes(AvlNode** root, AvlNode* node, int32_t key_offset, int32_t key_length) {
    return insert(root, node, byte_order(key_of(node, key_offset), key_offset, key_length));
}
AvlNode* avl_find_int(AvlNode* root, const void* key, int32_t key_offset) {
    return find(root, int_order(key, key_offset));
}
AvlNode* avl_find_bytes(AvlNode* root, const void* key, int32_t key_offset, int32_t key_length) {
    return find(root, byte_order(key, key_offset, key_length));
}
AvlNode* avl_delete_int(AvlNode** root, const void* key, int32_t key_offset) {
    return remove(root, int_order(key, key_offset));
}
AvlNode* avl_delete_bytes(AvlNode** root, const void* key, int32_t key_offset, int32_t key_length) {
    return remove(root, byte_order(key, key_offset, key_length));
}

AvlNode* avl_first(AvlNode* root) { return root != nullptr ? extreme(root, kLeft) : nullptr; }
AvlNode* avl_last(AvlNode* root) { return root != nullptr ? extreme(root, kRight) : nullptr; }
AvlNode* avl_next(AvlNode* node) { return step(node, kRight); }
AvlNode* avl_previous(AvlNode* node) { return step(node, kLeft); }

// The next node is found before n's links are replaced, while the subtree to its right is still
// intact. Afterwards no node has a child link: avl_next and avl_previous still work, but searches
// and avl_first from the old root do not, so keep the returned node.
AvlNode* avl_flatten(AvlNode* root) {
    AvlNode* first = avl_first(root);
    AvlNode* previous = nullptr;
    for (AvlNode* n = first; n != nullptr;) {
        AvlNode* next = avl_next(n);
        n->link[kLeft] = previous != nullptr ? thread_to(previous) : kAvlNoNeighbour;
        n->link[kRight] = next != nullptr ? thread_to(next) : kAvlNoNeighbour;
        previous = n;
        n = next;
    }
    return first;
}

void sort_records_by_key(void** records, int32_t count, int32_t key_length, int32_t key_offset) {
    // Each pass carries the largest remaining key to `end`. Keys 3, 1, 2 become 1, 2, 3 in the
    // first pass, and the second exchanges nothing and ends the sort. A count of 0 or 1 does no
    // pass.
    for (int32_t end = count - 1; end > 0; --end) {
        bool exchanged = false;
        for (int32_t i = 0; i < end; ++i) {
            if (compare_key_values(records[i], records[i + 1], key_length, key_offset) > 0) {
                void* t = records[i];
                records[i] = records[i + 1];
                records[i + 1] = t;
                exchanged = true;
            }
        }
        if (!exchanged) break;
    }
}
