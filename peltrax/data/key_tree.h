// Ordered sets keyed by short vectors of numbers, run by the host's tree
// extension through a table of eight operations: threaded AVL trees whose
// nodes the caller owns. A node starts with two link words; in each, bit 1
// marks a thread to the in-order neighbour (the word 2 alone: no neighbour)
// and bit 0 marks the taller side. The pointer to the node's key vector sits
// at the tree's key offset. No operation allocates.
#pragma once

#include <cstdint>

#include "common/host/abi/tree_objects.h"

namespace ovr::peltrax {

struct KeyTreeNode {
    uintptr_t left;
    uintptr_t right;
};

inline constexpr uintptr_t kLinkTaller = 1;
inline constexpr uintptr_t kLinkThread = 2;
inline constexpr uintptr_t kNullThread = kLinkThread;
// Deeper than any AVL tree that fits in memory.
inline constexpr int kKeyTreeMaxDepth = 90;

// One table per key element type: slots 0-3 insert, find, find with
// neighbours, delete; slots 4-7 the same under the tree's lock.
extern const TreeKeyOps tree_ops_int64;
extern const TreeKeyOps tree_ops_int32;
extern const TreeKeyOps tree_ops_double;

// The plain operations, by element type (the tables hold these).
template <class T>
void* keytree_insert(KeyTreeHeader* h, void* node);
template <class T>
void* keytree_find(KeyTreeHeader* h, const void* const* key);
template <class T>
void* keytree_find_neighbours(KeyTreeHeader* h, const void* const* key, void** before, void** after);
template <class T>
void* keytree_delete(KeyTreeHeader* h, const void* const* key);

// In-order walk through the threads: the first node (null for an empty
// tree) and the successor of a node (null after the last).
KeyTreeNode* keytree_first(const KeyTreeHeader* h);
KeyTreeNode* keytree_next(const KeyTreeNode* n);

}  // namespace ovr::peltrax
