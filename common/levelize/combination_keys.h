// The distinct level combinations of the effects, gathered by the combination
// pass. An effect whose key space (the product of the level counts of its
// variables) is modest marks its keys in a dense presence map indexed by the
// mixed-radix number of the key, nesting variables first, then crossed ones,
// the first variable most significant: the map read in index order gives the
// keys in numeric order, without a sort or a hash map. Other effects, and keys
// outside the level ranges, go to hash maps of the fixed-length keys.
//
// The presence maps are shared by every thread of a pass (bits are set by an
// atomic or); the hash maps are per thread and merged at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/levelize/fixed_key_map.h"
#include "common/levelize/level_context.h"

namespace ovr::levelize {

// Limits of the presence maps: at most 2^31 bits for one effect, at most
// kDenseBitsPerObservation bits per observation of the input (beyond that,
// clearing and reading the map costs more than hashing the keys), and for the
// maps of all effects together kDenseBytesPerObservation bytes per observation,
// within kDenseMinBudgetBytes .. kDenseBudgetBytes. With an unknown observation
// count, kDenseBitsUnknownRows bits for one effect and the least budget.
inline constexpr uint64_t kDenseMaxBits = uint64_t{1} << 31;
inline constexpr uint64_t kDenseBitsPerObservation = 256;
inline constexpr uint64_t kDenseBitsUnknownRows = uint64_t{1} << 27;
inline constexpr uint64_t kDenseBytesPerObservation = 32;
inline constexpr uint64_t kDenseMinBudgetBytes = uint64_t{1} << 26;
inline constexpr uint64_t kDenseBudgetBytes = uint64_t{1} << 29;

struct CombinationEffect {
    int32_t effect = 0;             // index in the model's effects
    std::vector<int32_t> vars;      // CLASS variable of each key position: nesting, then crossed
    std::vector<uint32_t> extent;   // level count of each key position
    std::vector<uint64_t> weight;   // place value of each key position in the presence map
    uint64_t bits = 0;              // size of the presence map; 0: keys in a hash map only
    std::vector<uint64_t> presence; // (bits + 63) / 64 words
};

struct CombinationKeys {
    std::vector<CombinationEffect> effects;  // one per effect with CLASS variables
    bool perVariable = false;                // a key with a -1 adds nothing to its effect
    int32_t longestKey = 0;
};

// Sizes a large vector to n zeros, asking the system first to back it with
// huge pages: on a first write of a table of millions of rows the faults of
// small pages cost more than the writing.
template <typename T>
void assign_large(std::vector<T>* v, size_t n);
void advise_huge_pages(void* data, size_t bytes);

template <typename T>
void assign_large(std::vector<T>* v, size_t n) {
    std::vector<T>().swap(*v);
    v->reserve(n);
    advise_huge_pages(v->data(), n * sizeof(T));
    v->resize(n);
}

// Plans the pass for the given combination effects: which effects take a
// presence map (forceMaps: none, so that both ways can be compared), cleared.
// rows is the input's observation count, 0 when unknown.
void plan_combination_keys(CombinationKeys* keys, const ModelDesc& model,
                           const std::vector<int32_t>& comboEffects, int64_t rows,
                           bool forceMaps = false);

// Empty per-thread hash maps, one per combination effect.
void reset_local_keys(const CombinationKeys& keys, std::vector<FixedKeyMap>* local);

// Adds the keys of one observation given the level index of every CLASS
// variable; shared: other threads add at the same time. scratch holds
// longestKey indices.
void add_observation_keys(CombinationKeys* keys, const int32_t* classIndex,
                          std::vector<FixedKeyMap>* local, int32_t* scratch, bool shared);

// Adds the keys of count observations; level[i][r] is the level index of CLASS
// variable i at observation r, and an observation r with use[r] == 0 is skipped
// (null: none).
void add_block_keys(CombinationKeys* keys, const int32_t* const* level, const uint8_t* use,
                    int32_t count, std::vector<FixedKeyMap>* local, int32_t* scratch,
                    bool shared);

// Adds the keys of the maps in from to those in into.
void merge_local_keys(std::vector<FixedKeyMap>* into, const std::vector<FixedKeyMap>& from);

// Stores the data combination table of every combination effect from its
// presence map and hash map (see store_combination_table).
void store_combination_tables(ModelDesc* model, const CombinationKeys& keys,
                              const std::vector<FixedKeyMap>& local);

}  // namespace ovr::levelize
