// The work state of a k-d tree over the point records of a RecordStream, created
// and sized here and built by the k-d tree itself.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"
#include "common/host/record_stream.h"

struct KdTreeIndex {
    HostPool* pool;  // own pool; every array below comes from it
    int32_t points;
    int32_t coordinates;
    int32_t leaf_size;
    int32_t depth_limit;    // L + 1
    int32_t node_capacity;  // g
    int32_t node_count;     // set by the build
    int32_t* first_point;   // per node
    int32_t* last_point;
    int32_t* split_coordinate;  // -1 for every node at creation
    double* split_value;
    double* sums;  // per coordinate
    double* sums_of_squares;
    double* level_work_a;  // L + 1 entries each
    int32_t* level_work_b;
    double* level_work_c;
    RecordStream* stream;
    int64_t reserved;
};
inline constexpr int64_t kKdTreeIndexBytes = 120;

KdTreeIndex* kdtree_index_create(RecordStream* stream, int32_t coordinates, int32_t leaf_size);
void kdtree_index_free(KdTreeIndex* index, RecordStream* stream);
