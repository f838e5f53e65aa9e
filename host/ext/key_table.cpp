// Keyed tables (extension 10): an AVL tree rooted in the caller's slot word whose
// nodes lend their first 24 bytes as links; keys compare as unsigned bytes.
// Finishing a table chains its nodes in ascending key order through their first
// word, with the first node in the slot.
#include <cstring>

#include "host/core/services.h"

namespace host_svc {
namespace {

struct TableNode {
    TableNode* left;
    TableNode* right;
    int64_t height;
};

int64_t height(const TableNode* n) { return n ? n->height : 0; }
void update(TableNode* n) {
    const int64_t l = height(n->left), r = height(n->right);
    n->height = (l > r ? l : r) + 1;
}
TableNode* rotateRight(TableNode* n) {
    TableNode* l = n->left;
    n->left = l->right;
    l->right = n;
    update(n);
    update(l);
    return l;
}
TableNode* rotateLeft(TableNode* n) {
    TableNode* r = n->right;
    n->right = r->left;
    r->left = n;
    update(n);
    update(r);
    return r;
}
TableNode* rebalance(TableNode* n) {
    update(n);
    const int64_t b = height(n->right) - height(n->left);
    if (b > 1) {
        if (height(n->right->right) < height(n->right->left)) n->right = rotateRight(n->right);
        return rotateLeft(n);
    }
    if (b < -1) {
        if (height(n->left->left) < height(n->left->right)) n->left = rotateLeft(n->left);
        return rotateRight(n);
    }
    return n;
}

struct Insertion {
    TableNode* node;
    int32_t keyLength;
    int32_t keyOffset;
    TableNode* found = nullptr;
    int compare(const TableNode* other) const {
        return std::memcmp(reinterpret_cast<const char*>(node) + keyOffset,
                           reinterpret_cast<const char*>(other) + keyOffset,
                           static_cast<size_t>(keyLength));
    }
    TableNode* into(TableNode* n) {
        if (!n) {
            node->left = node->right = nullptr;
            node->height = 1;
            return node;
        }
        const int c = compare(n);
        if (c == 0) {
            found = n;
            return n;
        }
        if (c < 0)
            n->left = into(n->left);
        else
            n->right = into(n->right);
        return found ? n : rebalance(n);
    }
};

// Chains the subtree in order after *last; returns the new last node.
TableNode* chain(TableNode* n, TableNode* last, TableNode** first) {
    while (n) {
        last = chain(n->left, last, first);
        TableNode* right = n->right;
        n->left = nullptr;  // the first word becomes the next link below
        n->right = nullptr;
        n->height = 0;
        if (last)
            last->left = n;
        else
            *first = n;
        last = n;
        n = right;
    }
    return last;
}

inline constexpr int32_t kDefaultKeyOffset = 56;

}  // namespace

void* hostKeyTableInsert(void* table, void* node, int32_t keyLength, int32_t keyOffset) {
    if (!table || !node || keyLength <= 0) return nullptr;
    auto** root = static_cast<TableNode**>(table);
    Insertion ins{static_cast<TableNode*>(node), keyLength,
                  keyOffset > 0 ? keyOffset : kDefaultKeyOffset};
    TableNode* r = ins.into(*root);
    if (ins.found) return ins.found;
    *root = r;
    return node;
}

int32_t hostKeyTableFinish(void* table) {
    if (!table) return -1;
    auto** root = static_cast<TableNode**>(table);
    TableNode* first = nullptr;
    chain(*root, nullptr, &first);
    *root = first;
    return 0;
}

}  // namespace host_svc
