// Sub-subjects: inside a subject, the observations grouped by the levels of a
// second key (the sub-subject effects of the RANDOM and residual
// statements). Each distinct key maps to the index vector its first
// occurrence received in file order; a key tree of the host's tree extension
// holds the pairs for the BY group. A subject is walked one sub-subject block
// at a time through its block list.
#pragma once

#include <cstdint>

#include "common/host/abi/records_core.h"
#include "common/host/abi/tree_objects.h"

struct HostUtilFile;

namespace ovr::peltrax {

struct PelFitContext;

// The change rule of the index vector over consecutive records: at the first
// record of a run every element is 0; at each later record the key is
// compared with the previous key from element 0: an equal element is passed
// over; a different element j increments index[j], and when j is 0 every
// later element is set to 0 and the comparison stops. The key then becomes
// the previous key. key, previous and index hold k values each.
void advance_subsubject_index(const int32_t* key, int32_t* previous, int32_t* index, int32_t k, bool first);

// The pairs (key, index vector) the data pass gathered: in memory
// (`key_values` and `counters`, k values per pair) or, with `in_file`, in a
// utility file read from its start, each pair k key values then k index
// values (int32).
struct SubsubjectTable {
    int32_t node_count;
    int32_t key_length;
    const int32_t* key_values;
    const int32_t* counters;
    uint8_t in_file;
    HostUtilFile* file;
};

// The tree of one BY group: the extension's tree object and its header, the
// pool of its nodes (a node: two link words, the key pointer, the index
// pointer, then k key values and k index values).
struct SubsubjectTree {
    void* tree;
    KeyTreeHeader* header;
    HostPool* pool;
    int32_t key_length;
    int32_t node_count;
    void* spare;  // a node the last insertion did not take
    uint8_t failed;  // the extension or the tree could not be had
};

// Puts one pair into the tree; a key already present keeps the index vector
// of its first occurrence. False when no node can be allocated.
bool subsubject_insert(SubsubjectTree* t, const int32_t* key, const int32_t* index);
// The index vector stored for the key, or -1 in every element when the key
// is not in the tree (or there is no tree).
void subsubject_index(const SubsubjectTree* t, const int32_t* key, int32_t* index);

// Builds the tree of the group with k-element keys: from the pairs of the
// source, or, without one, from the records of the subject index file
// (`records` records of `record_ints` int32, the key their last k values)
// with the index vectors formed by the change rule over the whole file. The
// tree extension is the fit's (loaded once by its name when it has none).
// 0, or 1 after the log line naming what failed.
int32_t build_subsubject_tree(PelFitContext* ctx, SubsubjectTree* t, int32_t k, const SubsubjectTable* source,
                              HostUtilFile* index_file, int64_t records, int32_t record_ints);
// Destroys the tree and its nodes (the holder can be built again).
void release_subsubject_tree(SubsubjectTree* t);

// The sub-subject blocks of the subjects: the number of blocks (the same for
// every subject), per subject its row count of each block after
// `subsubject_offset` leading entries (null for a subject without an array)
// and, with a FREQ variable, its sum of frequencies of each block. With
// `block_mode_kind` 2 every observation is its own block.
struct SubjectBlockLayout {
    int32_t block_count;
    int32_t subsubject_offset;
    int32_t* const* level_counts;
    double* const* level_freq;
    int32_t block_mode_kind;
    const int64_t* subject_rows;  // row counts per subject, or null
    int32_t subject_count;
    int64_t obs_count;  // of the BY group, when there are no subject rows
};

// The number of blocks of a subject with its row counts and frequency sums
// (each null when absent); with block_mode_kind 2 the subject's row count
// (the group's observation count without subject rows) and both null.
int32_t subject_block_list(const SubjectBlockLayout* layout, int32_t subject, const int32_t** counts,
                           const double** freqs);

// The observation count of block `block` as the engines see it: its rows,
// or its frequency sum (truncated) when frequency sums are given; 1 for
// every block without row counts (one observation each), or its
// `frequency` (truncated) when one is given (a negative one is not).
int64_t block_observation_count(const int32_t* counts, const double* freqs, int32_t block, double frequency);

}  // namespace ovr::peltrax
