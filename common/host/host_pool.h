// Thin routines over host memory pools, and the check of host status words.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"

// A block from the pool's allocate entry, or null.
void* pool_allocate(HostPool* pool, int64_t bytes, uint32_t flags);
// A zero-filled block (flags kPoolZeroed), or null.
void* pool_alloc_zeroed(HostPool* pool, int64_t bytes);
// Returns the block to its pool with (pool, block, -1, 4); always 0.
int32_t pool_release(HostPool* pool, void* block);

// A node of the singly linked lists free_list_node unlinks: the first word is the
// next node, then five owned arrays with their counts.
inline constexpr int kListNodeArrays = 5;
struct OwnedListNode {
    OwnedListNode* next;
    void* array[kListNodeArrays];
    int32_t count[kListNodeArrays];
};

// Unlinks the node from the list, returns to the procedure pool each owned array
// whose count is positive, then the node itself.
void free_list_node(OwnedListNode** head, OwnedListNode* node);

// Reports a status word with hostReportReturnCode. Class 0x1f800 with code 0x35
// returns the class bits and the caller carries on; any other word ends the step
// with 120 and does not return.
uint32_t check_host_status(HostStatus status);
