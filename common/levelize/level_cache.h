// The level-table pass over an input with random access to its columns. It
// reads blocks of observations, and remembers per CLASS variable which level
// node each raw value went to: a raw value always formats to the same text, so
// a value met before costs one look-up in that cache, without formatting and
// without the keyed-table look-up. Serially one sweep runs over all blocks. In
// the threaded pass the workers (and the main thread) first gather statistics
// per raw value over blocks of their own, then each worker formats its share of
// the distinct raw values; the main thread merges the shares' tables, with
// results equal to the serial sweep's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/levelize/column_access.h"
#include "common/levelize/level_tables.h"

namespace ovr::levelize {

struct LevelThreadState;
struct LevelWorker;

// Raw numeric values (their bit patterns) -> level node, with the weight of the
// repeats summed per raw value until the sweep ends.
class NumericLevelCache {
  public:
    struct Slot {
        uint64_t key;
        int64_t frequency;
        int32_t node;  // -1: empty
    };
    void reset();
    static uint64_t hash(uint64_t key) {
        key ^= key >> 31;
        key *= 0x9E3779B97F4A7C15ull;
        return key ^ (key >> 29);
    }
    // The slot of a key, or null.
    Slot* find(uint64_t key, uint64_t h) {
        for (uint64_t at = h & mask_;; at = (at + 1) & mask_) {
            Slot& s = slots_[at];
            if (s.node < 0) return nullptr;
            if (s.key == key) return &s;
        }
    }
    const Slot* slotFor(uint64_t h) const { return &slots_[h & mask_]; }
    void insert(uint64_t key, uint64_t h, int32_t node);
    const std::vector<Slot>& slots() const { return slots_; }

  private:
    void grow();
    std::vector<Slot> slots_;
    uint64_t mask_ = 0;
    size_t size_ = 0;
};

// What one sweep reads and how it applies the observation rule.
struct ScanPlan {
    const ColumnAccess* source = nullptr;
    int64_t rows = 0;
    std::vector<const HostVarDescriptor*> classVars;
    std::vector<uint8_t> numeric;
    std::vector<uint8_t> forComplete;  // a missing value makes the observation incomplete
    std::vector<uint8_t> needOwn;      // the variable counts only with a value of its own
    std::vector<int32_t> width;        // bytes of a raw key: 8, or the character length (>= 1)
    std::vector<uint32_t> rawLength;   // character raw length handed to the table
    std::vector<int32_t> formattedLength;
    std::vector<const HostVarDescriptor*> continuousVars;
    const HostVarDescriptor* freqVar = nullptr;
    bool perVariable = false;
};

// One sweep's tables (the builder's, in the serial pass), caches and block buffers.
struct LevelSweep {
    std::vector<ClassLevelTable>* tables = nullptr;
    std::vector<int32_t>* levelCounts = nullptr;
    std::vector<NumericLevelCache> numericCaches;
    std::vector<FixedKeyMap> textCaches;  // raw bytes -> entry
    std::vector<std::vector<int32_t>> textNodes;
    std::vector<std::vector<int64_t>> textFrequencies;
    std::vector<double> minimum, maximum;
    std::vector<int64_t> minimumObs, maximumObs;
    // Block buffers.
    std::vector<std::vector<double>> numbers;
    std::vector<std::vector<char>> texts;
    std::vector<std::vector<double>> continuous;
    std::vector<double> freq;
    std::vector<int64_t> weight;
    std::vector<std::vector<uint8_t>> offer;
    std::vector<uint64_t> hashes;
    std::vector<int32_t> shares;  // the share of each row's raw value (threaded pass)
    std::vector<uint8_t> rowCounts;
    std::vector<char> formatBuffer;
};

// What the threaded pass gathers per raw value before anything is formatted:
// the summed weight, the first observation and the last one (kept for missing
// values, whose latest occurrence decides the stored raw value).
struct alignas(32) RawStats {  // aligned: a slot never straddles two cache lines
    uint64_t key;
    int64_t frequency;
    int64_t firstObs;  // 0: empty slot
    int64_t lastObs;
};

// Raw numeric values (bit patterns) -> their statistics.
class RawStatTable {
  public:
    void reset(size_t slots = 1024);  // a power of two
    RawStats* find(uint64_t key, uint64_t h) {
        for (uint64_t at = h & mask_;; at = (at + 1) & mask_) {
            RawStats& s = slots_[at];
            if (s.firstObs == 0) return nullptr;
            if (s.key == key) return &s;
        }
    }
    const RawStats* slotFor(uint64_t h) const { return &slots_[h & mask_]; }
    void insert(const RawStats& stats, uint64_t h);
    const std::vector<RawStats>& slots() const { return slots_; }
    size_t size() const { return size_; }
    size_t capacity() const { return slots_.size(); }
    // Grows to at least the slot count (a power of two) at once.
    void reserve(size_t slots);

  private:
    void grow() { reserve(slots_.size() * 2); }
    std::vector<RawStats> slots_;
    uint64_t mask_ = 0;
    size_t size_ = 0;
};

// Raw character values -> their statistics.
struct TextStats {
    FixedKeyMap keys;
    std::vector<int64_t> frequency;
    std::vector<int64_t> firstObs;
};

// One worker of the threaded pass. First it reads ranges of observations and
// gathers raw-value statistics; then it takes one share of the raw values of
// every worker (by hash), formats each distinct raw value once and builds the
// share's level tables, which the main thread merges.
struct RangeWorker {
    LevelSweep io;  // block buffers, the observation rule and the ranges of continuous variables
    // Per CLASS variable and share: the statistics of the share's raw values, so
    // that the worker of a share reads only its own tables in the second step.
    std::vector<std::vector<RawStatTable>> numericStats;
    std::vector<TextStats> textStats;
    // The share of the second step, per CLASS variable.
    std::vector<RawStatTable> shareNumeric;
    std::vector<TextStats> shareText;
    std::vector<ClassLevelTable> shareTables;
    std::vector<std::vector<int64_t>> shareRawObs;  // per node: observation of its raw value
    std::vector<std::vector<int32_t>> shareNodes;   // per share raw value, in table order: its node
    // The part of the third step: the levels of every share whose formatted
    // text falls to this worker, so that the parts hold disjoint texts.
    std::vector<ClassLevelTable> partTables;
    std::vector<std::vector<int64_t>> partRawObs;
};

// The state of a threaded pass over ranges of observations.
struct RangePass {
    ScanPlan plan;
    std::vector<RangeWorker> workers;  // the host workers, then the main thread
    int32_t shares = 0;                // the host workers: they format the shares
    std::atomic<int64_t> nextBlock{0};
    // Per CLASS variable: the most slots a gatherer's table of a share has grown
    // to. The gatherers meet much the same raw values, and the shares take
    // much the same number of them, so the other tables grow to it at once
    // instead of doubling step by step.
    std::unique_ptr<std::atomic<size_t>[]> slotHints;
    std::atomic<int32_t> abort{0};
    int64_t blocks = 0;
    // 1 gather, 2 format the shares, 3 merge them into parts by formatted text,
    // 4 (the first worker alone) move the parts' level nodes into the builder's
    // tables while the main thread fills their keyed tables.
    int32_t step = 1;
    LevelTableBuilder* builder = nullptr;
};

inline constexpr int32_t kSweepBlockRows = 4096;

// Adds a raw value with its weight, first appearance and the observation it
// came from to a level table under its formatted text, so that merging tables
// gives what one serial pass gives: frequencies add up, the first appearance is
// the smaller, and the stored raw value is the latest missing value, else the
// smallest number (the earliest of equal ones), else the lowest bytes. Returns
// the node; a new node adds 1 to the level count when one is given.
int32_t add_raw_level(ClassLevelTable* table, std::vector<int64_t>* rawObs, const char* text,
                      bool numeric, double number, const char* bytes, uint32_t length,
                      int64_t frequency, int64_t first, int64_t obs, int32_t* levelCount);

// The serial pass over an input with column access; false when the input or the
// model does not allow it (nothing has been read then).
bool build_level_tables_from_columns(LevelTableBuilder* builder, ModelDesc* model);
// A threaded pass over ranges, or null when the input or the model does not allow it.
std::unique_ptr<RangePass> prepare_range_pass(LevelTableBuilder* builder, ModelDesc* model,
                                              int32_t workers);
// Gathers raw-value statistics over blocks until none is left, as gatherer
// `index`; false when the source failed.
bool range_gather(RangePass* pass, int32_t index);
// A worker's part of the current step: in the first, blocks until none is left;
// in the second, its share of the raw values; in the third, its part of the
// formatted texts; in the fourth, the builder's level nodes. False when
// formatting failed (the worker's error word is then set).
bool range_table_chunk(LevelThreadState* state, LevelWorker* worker);
// Merges the parts' level tables into the builder's (while the first worker
// runs the fourth step), and the shares' raw values into the thread state's raw
// maps when those are wanted.
void merge_range_pass(RangePass* pass, LevelTableBuilder* builder, ModelDesc* model,
                      LevelThreadState* state);

}  // namespace ovr::levelize
