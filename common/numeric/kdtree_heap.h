// Leftist heaps of candidate nodes (max-heap by key for the nearest-neighbour
// search; a min-heap form as well).
#pragma once

#include <cstdint>

namespace ovr::numeric {

struct HeapNode {
    HeapNode* left = nullptr;
    HeapNode* right = nullptr;
    double key = 0.0;
    std::int32_t key2 = 0;  // secondary key: the smaller lies above on equal keys
    std::int32_t rank = 1;  // shortest path to an empty subtree
};

void maxheap_insert(HeapNode** root, HeapNode* node);
void maxheap_pop(HeapNode** root, HeapNode** removed);
void heap_top(HeapNode* root, HeapNode** top);
void minheap_insert(HeapNode** root, HeapNode* node);
void minheap_pop(HeapNode** root, HeapNode** removed);

}  // namespace ovr::numeric
