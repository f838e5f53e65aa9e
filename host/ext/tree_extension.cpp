// The tree extension dovuzu. A tree created with key operations (flags 0) embeds
// the KeyTreeHeader and entries that run the module's operations; any other tree
// is keyed by the host: the flags give the key type and the key sits inline.
#include <cstring>
#include <set>
#include <string>

#include "common/host/abi/thread_objects.h"
#include "common/host/abi/tree_objects.h"
#include "host/core/kernel.h"
#include "host/ext/runtime_extensions.h"

namespace host::ext {
namespace {

// Size in pointer-sized words of the block that starts each object here. Entries are stored by
// slot index, so the slot constants must stay below 16.
inline constexpr int kObjectWords = 16;

// ---- trees with the module's key operations ----
struct OpsTree {
    // Must stay the first member: the tree's address is also the address of word 0, which is where
    // treeOf lands.
    void* words[kObjectWords] = {};
    const TreeKeyOps* ops = nullptr;
    int base = 0;  // 0, or the locked forms
};
static_assert(offsetof(OpsTree, words) == 0);

// Inverse of headerOf: it steps back kTreeHeaderWord pointer-sized words from the header to the
// start of the tree. It holds only for a header embedded in an OpsTree; a copied header would lead
// to unrelated memory.
OpsTree* treeOf(KeyTreeHeader* h) {
    return reinterpret_cast<OpsTree*>(reinterpret_cast<void**>(h) - kTreeHeaderWord);
}
KeyTreeHeader* headerOf(OpsTree* t) {
    return reinterpret_cast<KeyTreeHeader*>(&t->words[kTreeHeaderWord]);
}
// Takes the entry at base + slot of the module's table. Slots 0 to 3 are insert, find, neighbours
// and delete, and a locked tree adds kKeyOpsLockedBase, so its delete is entry kKeyOpsLockedBase +
// 3. The Fn given must match the slot, as the cast is unchecked.
template <class Fn>
Fn op(KeyTreeHeader* h, int slot) {
    OpsTree* t = treeOf(h);
    return reinterpret_cast<Fn>(t->ops->op[t->base + slot]);
}

void* opsInsert(KeyTreeHeader* h, void* node) { return op<KeyTreeInsertFn>(h, 0)(h, node); }
void* opsFind(KeyTreeHeader* h, const void* const* key) { return op<KeyTreeFindFn>(h, 1)(h, key); }
void* opsNeighbours(KeyTreeHeader* h, const void* const* key, void** before, void** after) {
    return op<KeyTreeNeighboursFn>(h, 2)(h, key, before, after);
}
void* opsDelete(KeyTreeHeader* h, const void* const* key) {
    return op<KeyTreeDeleteFn>(h, 3)(h, key);
}

// Destroys the lock before the tree, because the header holding the lock pointer lies inside the
// tree's own words. Nodes still reachable from the root are not visited or freed.
int32_t opsDestroy(void* tree) {
    auto* t = static_cast<OpsTree*>(tree);
    if (void* lock = headerOf(t)->lock) slot_entry<LockDestroyFn>(lock, kLockDestroy)(lock);
    delete t;
    return 0;
}

void* createOpsTree(const TreeCreateSpec* spec) {
    auto* t = new OpsTree;
    // The header takes up three words from kTreeHeaderWord on, so no entry slot may fall on them.
    static_assert(sizeof(KeyTreeHeader) == 3 * sizeof(void*));
    KeyTreeHeader* h = headerOf(t);
    h->root = nullptr;
    h->key_offset = spec->key_offset;
    h->key_count = spec->key_count;
    HostKernel* k = kernelObject();
    // The lock is made for both modes; the mode only decides which half of the table op() uses.
    h->lock = reinterpret_cast<KernelCreateLockFn>(k->slot[kKernelCreateLock])(k, 0, 0, 0);
    // Only the pointer is kept, so the module's table must outlive the tree.
    t->ops = spec->ops;
    t->base = spec->mode == kTreeModeLocked ? kKeyOpsLockedBase : 0;
    t->words[kTreeDestroy] = reinterpret_cast<void*>(static_cast<TreeDestroyFn>(&opsDestroy));
    t->words[kTreeOpsInsert] = reinterpret_cast<void*>(static_cast<KeyTreeInsertFn>(&opsInsert));
    t->words[kTreeOpsFind] = reinterpret_cast<void*>(static_cast<KeyTreeFindFn>(&opsFind));
    t->words[kTreeOpsNeighbours] =
        reinterpret_cast<void*>(static_cast<KeyTreeNeighboursFn>(&opsNeighbours));
    t->words[kTreeOpsDelete] = reinterpret_cast<void*>(static_cast<KeyTreeDeleteFn>(&opsDelete));
    return t;
}

// ---- trees keyed by the host ----
struct KeyOrder {
    int32_t type;
    // Counts bytes for a byte key, but whole elements of 8 or 4 bytes for double and int32 keys.
    int32_t count;
    // Measured from the start of a node. A probe passed to find is read at the same offset, so it
    // must be laid out like a node.
    int32_t offset;
    // Sign of a - b over the inline keys.
    int compare(const void* a, const void* b) const {
        const char* ka = static_cast<const char*>(a) + offset;
        const char* kb = static_cast<const char*>(b) + offset;
        if (type == kTreeKeyBytes) return std::memcmp(ka, kb, static_cast<size_t>(count));
        // Elements are compared in order and the first difference decides: {1, 5} against {1, 3}
        // ties at i = 0 and gives 1 at i = 1. The memcpy calls spare the keys any alignment
        // demand.
        for (int32_t i = 0; i < count; ++i) {
            if (type == kTreeKeyDouble) {
                double x, y;
                std::memcpy(&x, ka + 8 * i, 8);
                std::memcpy(&y, kb + 8 * i, 8);
                if (x < y) return -1;
                if (x > y) return 1;
            } else {
                int32_t x, y;
                std::memcpy(&x, ka + 4 * i, 4);
                std::memcpy(&y, kb + 4 * i, 4);
                // Compares instead of subtracting, since a difference such as INT32_MIN - 1 would
                // overflow.
                if (x != y) return x < y ? -1 : 1;
            }
        }
        return 0;
    }
    // The strict order std::set needs; two nodes count as the same when neither is less.
    bool operator()(const void* a, const void* b) const { return compare(a, b) < 0; }
};

struct KeyedTree {
    void* words[kObjectWords] = {};
    // Holds pointers to the callers' nodes, so a node's key bytes must not change, nor its memory
    // go, while it is in the set.
    std::set<void*, KeyOrder> nodes;
    explicit KeyedTree(KeyOrder order) : nodes(order) {}
};

// On a duplicate key the set is left alone and the node already there is returned, so a caller
// learns of it by comparing the result with its own node.
void* keyedInsert(void* tree, void* node) {
    auto* t = static_cast<KeyedTree*>(tree);
    if (!node) return nullptr;
    return *t->nodes.insert(node).first;
}
void* keyedFirst(void* tree) {
    auto* t = static_cast<KeyedTree*>(tree);
    return t->nodes.empty() ? nullptr : *t->nodes.begin();
}
void* keyedNext(void* tree, void* node) {
    auto* t = static_cast<KeyedTree*>(tree);
    if (!node) return nullptr;
    // Searches by key, not by address, for the first node with a greater key; after the last one
    // the result is null.
    auto it = t->nodes.upper_bound(node);
    return it == t->nodes.end() ? nullptr : *it;
}
void* keyedFind(void* tree, const void* probe) {
    auto* t = static_cast<KeyedTree*>(tree);
    if (!probe) return nullptr;
    auto it = t->nodes.find(const_cast<void*>(probe));
    return it == t->nodes.end() ? nullptr : *it;
}
// Frees the set and its pointers, not the nodes they point to.
int32_t keyedDestroy(void* tree) {
    delete static_cast<KeyedTree*>(tree);
    return 0;
}

void* createKeyedTree(const TreeCreateSpec* spec) {
    const int32_t type = spec->flags;
    // The flags are the key type here. An offset below kTreeNodeReservedBytes would put the key
    // inside the node's reserved leading bytes, so it is refused like an empty key.
    if ((type != kTreeKeyBytes && type != kTreeKeyDouble && type != kTreeKeyInt32) ||
        spec->key_count < 1 || spec->key_offset < kTreeNodeReservedBytes)
        return nullptr;
    auto* t = new KeyedTree(KeyOrder{type, spec->key_count, spec->key_offset});
    t->words[kTreeDestroy] = reinterpret_cast<void*>(static_cast<TreeDestroyFn>(&keyedDestroy));
    t->words[kTreeInsert] = reinterpret_cast<void*>(static_cast<TreeInsertFn>(&keyedInsert));
    t->words[kTreeFirst] = reinterpret_cast<void*>(static_cast<TreeFirstFn>(&keyedFirst));
    t->words[kTreeNext] = reinterpret_cast<void*>(static_cast<TreeNextFn>(&keyedNext));
    t->words[kTreeFind] = reinterpret_cast<void*>(static_cast<TreeFindFn>(&keyedFind));
    return t;
}

void* createTree(void*, const void* spec, int64_t, const void*) {
    const auto* s = static_cast<const TreeCreateSpec*>(spec);
    if (!s) return nullptr;
    // Both conditions are needed: with nonzero flags a given ops table is ignored and the host
    // orders the nodes.
    if (s->ops && s->flags == 0) return createOpsTree(s);
    return createKeyedTree(s);
}

struct ExtensionObject {
    void* words[kObjectWords] = {};
};
// Nothing to free, as the extension object is a static shared by all callers.
int32_t extensionRelease(void*) { return 0; }

}  // namespace

void* createTreeExtension() {
    static ExtensionObject ext = [] {
        ExtensionObject e;
        e.words[kExtensionRelease] =
            reinterpret_cast<void*>(static_cast<ExtensionReleaseFn>(&extensionRelease));
        e.words[kExtensionCreate] =
            reinterpret_cast<void*>(static_cast<ExtensionCreateFn>(&createTree));
        return e;
    }();
    return &ext;
}

}  // namespace host::ext
