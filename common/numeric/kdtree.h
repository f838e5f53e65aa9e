// k-d tree over fixed-length point records and a nearest-neighbour query
// with a leftist max-heap of candidates.
//
// Records: the first m doubles are the coordinates; the rest is the
// caller's (a weight column and a payload can be named by offset). The tree
// reorders the array of record pointers so that every leaf owns a
// contiguous range of positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/numeric/kdtree_heap.h"

namespace ovr::numeric {

// Text logged when the tree grows deeper than its depth limit.
inline constexpr const char* kKdTreeDepthText = "kdtree : level > depth";

// Point records kept in files instead of memory: file 0 holds the points,
// files 1 and 2 take the equal and the greater records while the build
// partitions a group. Positions and counts are in records.
class KdRecordFile {
  public:
    virtual ~KdRecordFile() = default;
    // Records a work block holds (at least 1).
    virtual int block_records() const = 0;
    // n consecutive records of `file` from position `first`; false on failure.
    virtual bool read(int file, std::int64_t first, int n, double* out) = 0;
    virtual bool write(int file, std::int64_t first, int n, const double* records) = 0;
};

struct KdTreeIndex {
    int count = 0;   // number of points
    int coords = 0;  // coordinates per point
    int leaf_size = 1;
    int depth_limit = 0;
    // Per node: for an internal node the two children, for a leaf its first
    // and last point position; splitting coordinate (-1 for a leaf) and value.
    std::vector<std::int32_t> node_first, node_last, node_coord;
    std::vector<double> node_value;
    // Per coordinate: sums during the build, cell bounds during a query.
    std::vector<double> lower, upper;
    // Per level: the query's stack.
    std::vector<double> stack_bound;
    std::vector<std::int32_t> stack_node, stack_state;
    int node_count = 0;  // set by the build, 0 after a failure
    void (*log_internal_error)(const char* text) = nullptr;
    // With a file (and no rows), the build and the query read and reorder
    // the records there, a block at a time; `record_doubles` is the record
    // length. Both give what the rows in memory give, bit for bit.
    KdRecordFile* file = nullptr;
    int record_doubles = 0;
    std::vector<double> block;  // the query's block of a leaf's records
};

// Sizes the index for count points of `coords` coordinates.
void kdtree_index_init(KdTreeIndex* index, int count, int coords, int leaf_size, int depth_limit);

// Candidate nodes of a query: a heap node with the point's weight, position
// and a copy of the caller's payload.
struct KdCandidate {
    HeapNode node;
    double weight;
    std::int32_t position;
    unsigned char* payload() { return reinterpret_cast<unsigned char*>(this + 1); }
};

// Pool of candidate nodes with a free list; `limit` nodes at most (0: no limit).
class KdCandidatePool {
  public:
    KdCandidatePool(int payload_length, std::size_t limit = 0);
    KdCandidate* take();
    void give_back(KdCandidate* node);
    std::size_t in_use() const { return in_use_; }

  private:
    std::size_t node_bytes_;
    std::size_t limit_;
    std::size_t in_use_ = 0;
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
    std::vector<KdCandidate*> free_;
};

struct KdTreeQuery {
    const double* point = nullptr;
    KdCandidatePool* pool = nullptr;
    HeapNode* heap = nullptr;         // in and out; farthest candidate on top
    std::int32_t weight_column = -1;  // offset in doubles of a weight, < 0 for weight 1
    double target_weight = 0.0;       // k; 0 for a pure radius search
    double radius = 0.0;              // restored on return
    std::int32_t payload_offset = 0;  // bytes into the record
    std::int32_t payload_length = 0;
    double bound = 0.0;  // running squared bound (out)
};

// Builds the tree over rows (count record pointers), reordering them, or,
// with rows null, over the index's file. A group is split by a stable
// three-way partition around the median of three, so both routes leave the
// records in the same order. Returns 1, or 0 (node count 0) when the depth
// limit is exceeded or the file fails.
int kdtree(KdTreeIndex* index, const double** rows);

// Collects in query->heap every point within the final bound: all points
// within the radius, and at least the nearest points whose weights reach the
// target weight, with every point tied with the farthest of them to a
// relative 1.110223024625157e-13. Returns the total weight of the heap, or -1
// for a missing argument or an exhausted pool.
double kdtree_nearest(KdTreeIndex* index, const double** rows, KdTreeQuery* query);

double kdtree_search_leaf(KdTreeIndex* index, const double** rows, KdTreeQuery* query, int leaf,
                          double accumulated, double r2, double* slack);

}  // namespace ovr::numeric
