// Intrusive, height-balanced binary search trees whose empty child links are
// threads to the in-order neighbours. The caller's records begin with an AvlNode
// and carry their key at a byte offset passed to every call: a signed 32-bit
// integer, or a byte string of a given length compared as unsigned bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// A link with bit 0 clear is a child; with bit 0 set it is a thread to the in-order
// neighbour (its address | 1), or kAvlNoNeighbour at either end.
struct AvlNode {
    uintptr_t link[2];  // left, right
    int16_t balance;    // height of the right subtree minus height of the left
};
static_assert(offsetof(AvlNode, link) == 0);
static_assert(offsetof(AvlNode, balance) == 16);
inline constexpr uintptr_t kAvlThread = 1;
inline constexpr uintptr_t kAvlNoNeighbour = 1;
inline constexpr int kAvlMaxDepth = 90;

// Insert: the node itself when inserted, else the node already stored under an
// equal key (neither the tree nor the new node is touched).
AvlNode* avl_insert_int(AvlNode** root, AvlNode* node, int32_t key_offset);
AvlNode* avl_insert_bytes(AvlNode** root, AvlNode* node, int32_t key_offset, int32_t key_length);
AvlNode* avl_find_int(AvlNode* root, const void* key, int32_t key_offset);
AvlNode* avl_find_bytes(AvlNode* root, const void* key, int32_t key_offset, int32_t key_length);
// Removes the node with the key and returns it with both links 0; null when absent.
AvlNode* avl_delete_int(AvlNode** root, const void* key, int32_t key_offset);
AvlNode* avl_delete_bytes(AvlNode** root, const void* key, int32_t key_offset, int32_t key_length);

AvlNode* avl_first(AvlNode* root);
AvlNode* avl_last(AvlNode* root);
AvlNode* avl_next(AvlNode* node);
AvlNode* avl_previous(AvlNode* node);
// Turns the tree into an in-order doubly threaded list; returns the first node.
AvlNode* avl_flatten(AvlNode* root);

// Bubble sort of record pointers ascending by compare_key_values on their keys;
// equal keys keep their order.
void sort_records_by_key(void** records, int32_t count, int32_t key_length, int32_t key_offset);
