// Interlocked operations on 64-bit words, waits on host objects and the two
// numbered system queries of the kernel.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"

// Each is one sequentially consistent read-modify-write.
int64_t atomic_add(int64_t* word, int64_t n);  // returns the new value
void atomic_and(int64_t* word, int64_t mask);
void atomic_or(int64_t* word, int64_t mask);
int32_t compare_and_swap(int64_t* word, int64_t expected, int64_t desired);  // 1 when stored

// A lock-tagged list: the head holds the first node's address with bit 0 set while
// a pop is in progress; each node holds the next node's address at link_offset.
void* lockfree_push(uint64_t* head, void* node, int64_t link_offset);  // previous first node
void* lockfree_pop(uint64_t* head, int64_t link_offset);               // null when empty

// Waits through a task's wait slot. A null task, or the kernel itself, means the
// current task (kernel slot 11), or else the main task (kernel slot 180); without
// either the result is kStatusNoTask and nothing waits.
int32_t wait_for_objects(void* task, int32_t count, void* const* objects, int32_t* index,
                         int32_t wait_all, int64_t timeout);

// System query 8 fills the caller's record (kQuerySystemRecordWords words).
int32_t kernel_query8(void* record);
// System query 33: the word read after a trapped error (0 when the host leaves it).
uint32_t kernel_query33();
