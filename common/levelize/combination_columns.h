// The level-combination pass over an input with column access: the level index
// of each raw CLASS value is looked up in a per-variable cache (a raw value is
// formatted and looked up by its text only the first time), and whole blocks of
// observations are read at once instead of one observation per callback. The
// serial pass reads every block in turn; the threaded one gives each thread a
// reader of its own and lets the threads take blocks until none are left.
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "common/levelize/combination_keys.h"
#include "common/levelize/level_cache.h"
#include "common/levelize/level_context.h"

namespace ovr::levelize {

// True when the input's columns serve the combination pass of the model: only
// CLASS levels, continuous values and the FREQ value can make an observation
// unusable, and every variable is served.
bool columns_serve_combinations(const LevelContext* ctx, const double* responses,
                                const double* weight, const double* frequency);

// Raw numeric values (their bit patterns) -> level index.
class RawLevelMap {
  public:
    static constexpr int32_t kAbsent = INT32_MIN;
    void reset(size_t expected = 0);
    int32_t find(uint64_t key) const {
        for (uint64_t at = hash(key) & mask_;; at = (at + 1) & mask_) {
            const Slot& s = slots_[at];
            if (!s.used) return kAbsent;
            if (s.key == key) return s.level;
        }
    }
    // Adds a key that is not in the map.
    void insert(uint64_t key, int32_t level);

  private:
    struct Slot {
        uint64_t key;
        int32_t level;
        int32_t used;
    };
    static uint64_t hash(uint64_t key) {
        key ^= key >> 31;
        key *= 0x9E3779B97F4A7C15ull;
        return key ^ (key >> 29);
    }
    std::vector<Slot> slots_;
    uint64_t mask_ = 0;
    size_t size_ = 0;
};

// The level of the raw value kept for each level of the CLASS variables (the
// value that made the level): the pass looks most raw values up here and
// formats only the others. Read by every thread of the pass.
struct LevelSeeds {
    std::vector<RawLevelMap> numeric;  // per numeric CLASS variable
    std::vector<FixedKeyMap> text;     // per character CLASS variable: padded raw value -> level
};
void seed_levels(LevelSeeds* seeds, const ModelDesc& model);

// The level indices of the CLASS variables for a block of observations, and
// which observations add their keys. One reader per thread; the model's level
// tables are only read.
class CombinationBlockReader {
  public:
    // Sets the reader up for the context (columns_serve_combinations holds).
    void prepare(const LevelContext* ctx, bool withFrequency, const LevelSeeds* seeds);
    // Reads count (<= kSweepBlockRows) observations from first on; false when the
    // input fails or a value cannot be formatted.
    bool read(int64_t first, int32_t count);
    const int32_t* const* levels() const { return levelRows_.data(); }
    const uint8_t* use() const { return use_.data(); }

  private:
    int32_t level_of_row(size_t i, int64_t row);
    const LevelContext* ctx_ = nullptr;
    const ColumnAccess* src_ = nullptr;
    const HostVarDescriptor* freqVar_ = nullptr;
    bool perVariable_ = false;
    bool zeroOk_ = false;
    const LevelSeeds* seeds_ = nullptr;
    std::vector<RawLevelMap> numericLevels_;
    std::vector<FixedKeyMap> textLevels_;
    std::vector<std::vector<double>> numbers_;
    std::vector<std::vector<char>> texts_;
    std::vector<int32_t> width_;
    std::vector<std::vector<int32_t>> level_;
    std::vector<const int32_t*> levelRows_;
    std::vector<std::vector<double>> continuous_;
    std::vector<double> freq_;
    std::vector<uint8_t> use_;
    std::vector<char> text_;
};

// The serial pass: adds the keys of every observation to keys (presence maps)
// and local (hash maps), as the pass through the observation callbacks does;
// false when the input or the model needs that pass (local is then to be
// cleared, and the presence maps too).
bool combination_pass_from_columns(LevelContext* ctx, CombinationKeys* keys,
                                   std::vector<FixedKeyMap>* local, double* responses,
                                   double* weight, double* frequency);

}  // namespace ovr::levelize
