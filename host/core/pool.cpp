/*
 * Hands out heap blocks on behalf of pools and remembers each one, so that a pool can be freed
 * whole together with its children. One shared state holds the live pools, the settings and the
 * failure records. A request passes the argument checks and the test budget before it reaches
 * malloc; a failed one is counted, noted with the open memory phase and flagged. Where locks nest,
 * the state mutex comes before a pool's mutex, and a pool's mutex before the failure mutex.
 */
#include "host/core/pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <utility>

namespace host {

inline constexpr uint64_t kPoolTag = 0x4F56524C504F4F4Cull;  // "OVRLPOOL"
// Largest single block; larger requests fail like exhaustion.
inline constexpr int64_t kMaxBlockBytes = int64_t{1} << 40;

// Each block carries its size in front of it, keeping the payload 16-byte aligned.
struct alignas(16) BlockHeader {
    // The payload size as requested, without this header; poolRealloc reads it to know how much to
    // copy.
    int64_t bytes;
};
static_assert(sizeof(BlockHeader) == 16);

namespace {

struct PoolState {
    std::mutex mutex;  // guards the live set and the tree of pools
    std::unordered_set<Pool*> live;
    void* entries[kPoolEntryWords] = {};
    PoolSettings settings;
    std::atomic<int64_t> allocations{0};
    std::atomic<int64_t> failures{0};
    std::atomic<int32_t*> failureFlag{nullptr};
    std::mutex failureMutex;  // guards the largest failure and the step's phases
    FailedRequest largestFailure;
    std::thread::id stepThread;
    std::vector<MemoryPhase> stepPhases;
    bool tracePhases = false;
};

// The phases a worker thread opened itself.
thread_local std::vector<MemoryPhase> t_workerPhases;

// Built on first use, so it is ready even when another source file installs the entry words during
// static initialisation.
PoolState& state() {
    static PoolState s;
    return s;
}

BlockHeader* headerOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

bool onStepThread(const PoolState& s) { return std::this_thread::get_id() == s.stepThread; }

// The phase open on this thread (or, for a worker without one, on the
// step's thread). Caller holds the failure mutex.
MemoryPhase currentPhaseLocked(const PoolState& s) {
    const bool own = !onStepThread(s) && !t_workerPhases.empty();
    const std::vector<MemoryPhase>& open = own ? t_workerPhases : s.stepPhases;
    return open.empty() ? MemoryPhase{} : open.back();
}

// Called without a size, it changes only the count and the flag. The strict comparison keeps the
// earliest of equal sizes: after failures of 100, 300 and 300 bytes, the phase of the second one
// is kept.
void recordFailure(int64_t bytes = 0) {
    PoolState& s = state();
    s.failures.fetch_add(1);
    if (bytes > 0) {
        std::lock_guard lock(s.failureMutex);
        if (bytes > s.largestFailure.bytes) {
            s.largestFailure.bytes = bytes;
            s.largestFailure.phase = currentPhaseLocked(s);
        }
    }
    if (int32_t* flag = s.failureFlag.load()) *flag = 1;
}

// Takes one allocation off the test budget; false when the budget is spent.
bool allowedByBudget() {
    PoolState& s = state();
    // fetch_add returns the count before this request, so failAfter = 2 lets n = 0 and n = 1
    // through and fails from n = 2 on. The count runs without a budget too, because the phase
    // trace prints it.
    const int64_t n = s.allocations.fetch_add(1);
    return s.settings.failAfter < 0 || n < s.settings.failAfter;
}

void freeBlocks(Pool* pool) {
    for (void* block : pool->blocks) std::free(headerOf(block));
    pool->blocks.clear();
}

// Caller holds the state mutex.
void destroyLocked(Pool* pool) {
    PoolState& s = state();
    // A child must not remove itself from this list while the loop walks it. That is why
    // poolDestroy, and not this function, detaches the topmost pool from its parent.
    for (Pool* child : pool->children) destroyLocked(child);
    pool->children.clear();
    {
        // The mutex is part of the pool, so the inner scope has to release it before the delete.
        std::lock_guard lock(pool->mutex);
        freeBlocks(pool);
    }
    s.live.erase(pool);
    pool->tag = 0;
    delete pool;
}

}  // namespace

void setPoolEntryTemplate(void* const (&entries)[kPoolEntryWords]) {
    std::lock_guard lock(state().mutex);
    std::copy(std::begin(entries), std::end(entries), state().entries);
}

Pool* poolCreate(Pool* parent, std::string_view name) {
    PoolState& s = state();
    auto* pool = new Pool;
    pool->tag = kPoolTag;
    pool->name.assign(name);
    std::lock_guard lock(s.mutex);
    std::copy(std::begin(s.entries), std::end(s.entries), pool->entries);
    // The parent pointer is only looked up here and is not followed until the set confirms it.
    if (parent && s.live.count(parent)) {
        pool->parent = parent;
        parent->children.push_back(pool);
    }
    s.live.insert(pool);
    return pool;
}

bool isLivePool(const void* pool) {
    PoolState& s = state();
    std::lock_guard lock(s.mutex);
    return s.live.count(static_cast<Pool*>(const_cast<void*>(pool))) != 0;
}

bool poolDestroy(Pool* pool) {
    PoolState& s = state();
    std::lock_guard lock(s.mutex);
    if (!pool || !s.live.count(pool)) return false;
    if (pool->parent) {
        auto& siblings = pool->parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), pool), siblings.end());
    }
    destroyLocked(pool);
    return true;
}

void* poolAllocate(Pool* pool, int64_t bytes, bool zeroAsked) {
    // The budget comes last, so a request refused for its pool or size does not use any of it.
    // Zero bytes are accepted: the header is allocated anyway, so the block still gets an address
    // of its own.
    if (!pool || pool->tag != kPoolTag || bytes < 0 || bytes > kMaxBlockBytes ||
        !allowedByBudget()) {
        recordFailure(bytes);
        return nullptr;
    }
    auto* b = static_cast<BlockHeader*>(
        std::malloc(sizeof(BlockHeader) + static_cast<std::size_t>(bytes)));
    if (!b) {
        recordFailure(bytes);
        return nullptr;
    }
    void* block = b + 1;
    // A block not asked to be zeroed is handed out as it comes (or poisoned
    // under --poison, so that a read before a write shows as NaN).
    if (zeroAsked)
        std::memset(block, 0, static_cast<std::size_t>(bytes));
    else if (state().settings.poison)
        std::memset(block, kPoisonByte, static_cast<std::size_t>(bytes));
    b->bytes = bytes;
    std::lock_guard lock(pool->mutex);
    pool->blocks.insert(block);
    return block;
}

// A block of another pool, or one already freed, is refused.
bool poolFree(Pool* pool, void* block) {
    if (!pool || !block || pool->tag != kPoolTag) return false;
    {
        std::lock_guard lock(pool->mutex);
        // Erasing under the lock settles who owns the block. Of two calls freeing the same address
        // only one finds it, so the free itself can follow outside the lock.
        if (pool->blocks.erase(block) == 0) return false;
    }
    std::free(headerOf(block));
    return true;
}

// Allocates first and copies afterwards, so a failure leaves the old block untouched. Growing from
// 16 to 40 bytes copies 16 and leaves the other 24 zero; shrinking from 40 to 16 copies only 16.
void* poolRealloc(Pool* pool, void* block, int64_t bytes) {
    if (!block) return poolAllocate(pool, bytes, true);
    void* fresh = poolAllocate(pool, bytes, true);
    if (!fresh) return nullptr;
    int64_t old = 0;
    {
        std::lock_guard lock(pool->mutex);
        if (pool->blocks.count(block) == 0) {
            // The old block is not in this pool, so the new one is taken back by hand. poolFree
            // would lock the mutex that is already held here.
            pool->blocks.erase(fresh);
            std::free(headerOf(fresh));
            recordFailure();
            return nullptr;
        }
        old = headerOf(block)->bytes;
    }
    std::memcpy(fresh, block, static_cast<std::size_t>(std::min(old, bytes)));
    poolFree(pool, block);
    return fresh;
}

std::size_t poolBlockCount(Pool* pool) {
    std::lock_guard lock(pool->mutex);
    return pool->blocks.size();
}

// The settings are written and read without a lock, so no other thread may be allocating during
// this call. The count restarts, which makes failAfter count from here.
void setPoolSettings(const PoolSettings& settings) {
    state().settings = settings;
    state().allocations = 0;
}
int64_t allocationFailureCount() { return state().failures.load(); }
int64_t takeLargestFailedRequest() { return takeLargestFailure().bytes; }

FailedRequest takeLargestFailure() {
    PoolState& s = state();
    std::lock_guard lock(s.failureMutex);
    return std::exchange(s.largestFailure, FailedRequest{});
}

int32_t beginMemoryPhase(int32_t catalogue, int32_t number, const char* lessMemoryOption) {
    PoolState& s = state();
    std::lock_guard lock(s.failureMutex);
    std::vector<MemoryPhase>& open = onStepThread(s) ? s.stepPhases : t_workerPhases;
    // The mark is the depth before the push. With two phases open it is 2, and ending with 2 cuts
    // the list back to those two, including anything opened later and left open. It is valid only
    // on the thread that got it.
    const auto mark = static_cast<int32_t>(open.size());
    open.push_back({catalogue, number, lessMemoryOption ? lessMemoryOption : ""});
    if (s.tracePhases)
        std::fprintf(stderr, "memory phase %d/%d begins after %lld allocations\n", int(catalogue),
                     int(number), static_cast<long long>(s.allocations.load()));
    return mark;
}

void endMemoryPhase(int32_t mark) {
    PoolState& s = state();
    std::lock_guard lock(s.failureMutex);
    std::vector<MemoryPhase>& open = onStepThread(s) ? s.stepPhases : t_workerPhases;
    if (mark >= 0 && static_cast<std::size_t>(mark) < open.size()) open.resize(std::size_t(mark));
}

void resetMemoryPhases() {
    PoolState& s = state();
    std::lock_guard lock(s.failureMutex);
    // Before the first call the stored id matches no running thread, so each thread's phases go to
    // its own list. Only the calling thread's own list can be cleared below.
    s.stepThread = std::this_thread::get_id();
    s.stepPhases.clear();
    t_workerPhases.clear();
}

void recordHeapFailure() {
    // Not counted with the pool failures: a caller that catches the heap's
    // failure (the record sort, the optimiser) goes on without the block.
    PoolState& s = state();
    std::lock_guard lock(s.failureMutex);
    // bytes stays 0, so a later pool failure of any positive size still replaces this entry.
    if (s.largestFailure.bytes == 0 && s.largestFailure.phase.number == 0)
        s.largestFailure.phase = currentPhaseLocked(s);
}

void setTraceMemoryPhases(bool on) { state().tracePhases = on; }
void resetAllocationFailureCount() { state().failures = 0; }
void setAllocationFailureFlag(int32_t* flag) { state().failureFlag = flag; }

void destroyStepPools() {
    PoolState& s = state();
    std::lock_guard lock(s.mutex);
    // The roots are collected first because destroyLocked erases from the live set, which would
    // invalidate the iteration. Children go with their root, whatever their own stepOwned says.
    std::vector<Pool*> roots;
    for (Pool* p : s.live)
        if (!p->parent && p->stepOwned) roots.push_back(p);
    for (Pool* p : roots) destroyLocked(p);
    s.failureFlag = nullptr;
}

std::size_t livePoolCount() {
    PoolState& s = state();
    std::lock_guard lock(s.mutex);
    return s.live.size();
}

}  // namespace host
