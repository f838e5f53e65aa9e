// Memory pools. One policy for every pool the host hands out:
// - a block asked to be zeroed is zero-filled; any other block is left as
//   the allocator gives it (with --poison it is filled with 0xFF bytes, which
//   read as NaN doubles and -1 integers, so tests catch reads of unset
//   memory and sums into buffers that were never cleared);
// - an allocation never ends the step: on failure it returns null, counts the
//   failure and raises the failure flag registered by the program compiler;
// - pools are thread-safe, hang under their parent pool, and every pool made
//   during a step is destroyed when the step ends.
//
// A pool starts with a row of entry words, so the same object serves as the
// modules' HostPool (word 0 allocate, word 1 release) and as a kernel named
// pool (slot 2 destroy, 3 allocate, 4 free).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace host {

inline constexpr int kPoolEntryWords = 5;
inline constexpr uint8_t kPoisonByte = 0xFF;

struct Pool {
    void* entries[kPoolEntryWords] = {};  // filled from poolEntryTemplate()
    // private state
    uint64_t tag = 0;
    std::mutex mutex;
    std::unordered_set<void*> blocks;  // payload addresses of the live blocks
    Pool* parent = nullptr;
    std::vector<Pool*> children;
    std::string name;
    bool stepOwned = true;  // destroyed when the step ends
};

// The entry words copied into each new pool; the service layer installs them.
void setPoolEntryTemplate(void* const (&entries)[kPoolEntryWords]);

// Creates a pool under parent (null, or a pointer that is not a live pool,
// makes a top-level pool of the step).
Pool* poolCreate(Pool* parent, std::string_view name);
// Frees every block of the pool and of its children. Returns false when the
// pointer is not a live pool.
bool poolDestroy(Pool* pool);
bool isLivePool(const void* pool);

void* poolAllocate(Pool* pool, int64_t bytes, bool zeroAsked);
// Returns false when the block does not belong to the pool (then nothing is freed).
bool poolFree(Pool* pool, void* block);
// Grows (or shrinks) a block; null on failure, the old block then stays valid.
void* poolRealloc(Pool* pool, void* block, int64_t bytes);
std::size_t poolBlockCount(Pool* pool);

// Run-wide settings and counters.
struct PoolSettings {
    int64_t failAfter = -1;  // -1: never; n: the allocations after the first n fail
    bool poison = false;
};
void setPoolSettings(const PoolSettings& s);
int64_t allocationFailureCount();
void resetAllocationFailureCount();
// The bytes of the largest request that failed since the last call (0: none).
int64_t takeLargestFailedRequest();

// What the step is building while its big blocks are asked for: the catalogue
// text that names it and the option that needs less memory (empty: none). A
// request that fails is reported with the phase it was made in.
struct MemoryPhase {
    int32_t catalogue = 0;
    int32_t number = 0;  // 0: no phase
    std::string lessMemoryOption;
};
// Phases nest. Begin returns the mark that End takes back to; a phase begun
// on a worker thread names that worker's requests only, one begun on the
// step's thread also the requests of workers that have none of their own.
int32_t beginMemoryPhase(int32_t catalogue, int32_t number, const char* lessMemoryOption);
void endMemoryPhase(int32_t mark);
// At the start of a step: its thread runs the step, no phase is open.
void resetMemoryPhases();
// Test setting: a line on standard error at each phase begun, with the number
// of allocations made so far (the N of failAfter that fails its first block).
void setTraceMemoryPhases(bool on);

struct FailedRequest {
    int64_t bytes = 0;  // 0: none failed
    MemoryPhase phase;  // the phase of the largest failed request
};
// The largest request that failed since the last call, and its phase.
FailedRequest takeLargestFailure();
// Notes the phase of a request of the C++ heap that could not be met (its
// size unknown) when no pool request has failed.
void recordHeapFailure();
// Where a failure is also flagged (set by the program compiler); may be null.
void setAllocationFailureFlag(int32_t* flag);

// Destroys every pool made during the step.
void destroyStepPools();
std::size_t livePoolCount();

}  // namespace host
