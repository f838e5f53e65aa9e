// Balanced binary trees over the caller's records with a walk in key order that
// needs no recursion and returns one record per call. Records begin with a
// ZtreNode; the key is a double (negative key length), a byte string (positive
// length) at a given offset, or whatever a comparison routine says.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZtreNode {
    ZtreNode* left;
    ZtreNode* right;
    int16_t balance;  // -1, 0, +1; kZtreWalking marks the root of a tree being walked
};
static_assert(offsetof(ZtreNode, left) == 0);
static_assert(offsetof(ZtreNode, right) == 8);
static_assert(offsetof(ZtreNode, balance) == 16);
inline constexpr int16_t kZtreWalking = 17;

// (first record, second record, key length, key offset): negative, 0 or positive.
using ZtreCompareFn = int32_t (*)(const void* a, const void* b, int32_t key_length,
                                  int32_t key_offset);

// The walk state: the root's links and balance word as they were, the bottom
// marker, the stack and the address of its top slot.
inline constexpr int kZtreStackSlots = 960;
inline constexpr uint32_t kZtreWalkFlags = 0x2004;
struct ZtreWalkState {
    ZtreNode* root_left;
    ZtreNode* root_right;
    uint64_t root_balance_word;  // the balance word and the bytes after it
    void* bottom;
    void* stack[kZtreStackSlots];
    void** top;
};
static_assert(sizeof(ZtreWalkState) == 7720);

// The record when inserted; the stored record under an equal key; null when the
// comparison routine proved inconsistent (the tree is then left as it was).
void* ztrebld(void** root, void* record, int32_t key_length, int32_t key_offset,
              ZtreCompareFn compare);
void* ztrefind(void** root, const void* probe, int32_t key_length, int32_t key_offset,
               ZtreCompareFn compare);
// The next record in key order, starting a walk on the first call; null after the
// last (the walk then ends), for a null root, and when the walk failed: a walk
// whose state cannot be allocated or whose stack overflows ends with
// ztre_walk_failed() true instead of passing for complete.
void* ZTREORD(void* root);
// Ends a walk early and restores the root.
void ztrefree(void* root);
// True when the last ZTREORD that returned null on this thread did so on a failure.
bool ztre_walk_failed();
