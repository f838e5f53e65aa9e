// Worker threads of the threaded level-table and level-combination passes. The
// main thread reads and buffers observations in chunks, one chunk per worker;
// each worker fills trees of its own; the main thread merges them when every
// worker is idle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/host/abi/thread_objects.h"
#include "common/levelize/level_tables.h"

namespace ovr::levelize {

// Error codes a worker reports through its error event.
inline constexpr uint32_t kWorkerNoMemory = 0x803FC002u;
inline constexpr uint32_t kWorkerTrapped = 0x803FC009u;

inline constexpr int32_t kMinChunkCapacity = 20;
inline constexpr int32_t kUnknownSizeChunk = 1000;
inline constexpr int64_t kLargeDataSet = 200000;

struct LevelChunk {
    int32_t count = 0;
    int32_t capacity = 0;
    int64_t dispatched = 0;
    int32_t owner = 0;
    int32_t stride = 0;
    std::vector<char> buffer;
};

struct LevelThreadState;
struct RangePass;
struct CombinationKeys;
struct CombinationRangePass;

// A worker runs on a host thread and talks to the main thread through four host
// events: work (set by the main thread when the chunk is ready, reset by the
// worker when it is done), error (set by the worker with its code), finished (set
// by the host when the worker's routine returns) and stop. The main thread polls
// the work and error states through the two words beside them.
struct LevelWorker {
    int32_t index = 0;
    LevelThreadState* state = nullptr;
    LevelChunk chunk;
    void* thread = nullptr;  // the host thread object
    void* workEvent = nullptr;
    void* errorEvent = nullptr;
    void* finishedEvent = nullptr;
    void* stopEvent = nullptr;
    std::atomic<int32_t> stop{0};
    std::atomic<int32_t> work{0};    // 1 while the work event is set
    std::atomic<uint32_t> error{0};  // the error event's code (0: clear)
    int32_t errorCode = 0;           // a trapped error's code + 1
    alignas(16) unsigned char trap[kTrapBufferBytes] = {};
    // Table pass, per CLASS variable: raw value -> formatted node, formatted levels.
    std::vector<FixedKeyMap> rawMaps;
    std::vector<ClassLevelTable> levels;
    std::vector<int32_t> levelCounts;
    std::vector<std::vector<int64_t>> rawObs;  // per level node: observation of its raw value
    std::vector<char> formatBuffer;
    // Combination pass, per combination effect: the distinct keys that are not
    // in the shared presence maps.
    std::vector<FixedKeyMap> combos;
    std::vector<int32_t> key;
};

struct LevelThreadState {
    int64_t observationNumber = 0;
    uint8_t running = 0;
    uint8_t rawMapsWanted = 0;
    uint8_t tableReady = 0;
    uint8_t combinationReady = 0;
    uint8_t workersAllocated = 0;
    uint8_t rawMapsKept = 0;
    uint8_t keepThreads = 0;
    int32_t recordStride = 0;
    int32_t status = 0;
    int32_t itemCount = 0;
    int32_t workerCount = 0;
    int32_t maxRawLength = 0;
    int32_t allocatedHere = 0;
    int32_t chunkCapacity = 0;
    std::vector<int32_t> recordOffsets;
    std::vector<int32_t> recordLengths;
    std::vector<std::unique_ptr<LevelWorker>> workers;
    // Worker 0's merged raw maps: raw key -> level index (after labelling), with
    // the formatted text of each raw key.
    std::vector<FixedKeyMap> rawToLevel;
    std::vector<std::vector<std::string>> rawText;
    // The pass the workers run, and what it reads.
    int32_t pass = 0;  // 1 level table, 2 combinations
    LevelContext* ctx = nullptr;
    ModelDesc* model = nullptr;
    std::vector<int32_t> comboEffects;  // effect index of each combination effect
    RangePass* ranges = nullptr;        // the table pass over ranges of observations
    CombinationKeys* comboKeys = nullptr;         // the combination pass's presence maps
    CombinationRangePass* comboRanges = nullptr;  // the combination pass over blocks of columns
};

// Starts the workers of the level-table pass; 1 when they run, 0 otherwise (the
// context's useThreads is then cleared).
int32_t start_table_threads(LevelContext* ctx, LevelTableBuilder* builder);
// The threaded table pass and its merge; false when a worker failed (the workers
// are then stopped, reported, and the caller redoes the pass serially).
bool run_threaded_table_pass(LevelTableBuilder* builder, ModelDesc* model);
// Gives the raw keys of worker 0's maps the level index of their formatted text.
void label_raw_maps(LevelThreadState* state, const ModelDesc* model, int32_t classIndex);

// Prepares the combination pass; 1 when the workers are ready.
int32_t start_combination_threads(LevelContext* ctx);
// The threaded combination pass: adds the distinct keys of every combination
// effect to keys (presence maps) and local (hash maps); false when a worker
// failed. With column access the workers and the main thread read blocks of
// observations themselves; otherwise the main thread reads and classifies the
// observations and the workers add their keys.
bool run_threaded_combination_pass(LevelContext* ctx, CombinationKeys* keys,
                                   std::vector<FixedKeyMap>* local, double* responses,
                                   double* weight, double* frequency);
// Ends the pass and, unless keepThreads is set, the whole thread state.
void release_level_threads(LevelContext* ctx);

// Stops the workers; with failing, reports the failure (174/66, 174/status) and
// raises the model status to at least 1012.
void stop_level_workers(LevelThreadState* state, ModelDesc* model, bool failing);

}  // namespace ovr::levelize
