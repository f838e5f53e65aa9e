// The task scheduler: push with its spill, pool growth, the fetch order of the
// supernodal and dense forms, stealing, the stop flag, and many threads
// handing work to each other without losing or repeating a task.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "korvel/matrix/kor_threads.h"
#include "korvel/matrix/tests/matrix_test_host.h"
#include "korvel/matrix/tile_tasks.h"

namespace {

using kortest::MatrixHost;

TileTask task(int32_t kind, int32_t id) { return TileTask{kind, {id, 0, 0, 0, 0}}; }

// T threads' queues, locks, steal buffers and one pool.
struct Scheduler {
    explicit Scheduler(MatrixHost& host, int32_t threads, int32_t room = kTilePoolInitialRoom)
        : queues(size_t(threads)), locks(size_t(threads)), scratch(size_t(threads) * kTileQueueRoom) {
        for (auto& l : locks) l = kor_create_lock();
        EXPECT_EQ(shared_pool_create(&pool, host.allocator(), room), 0);
        for (int32_t t = 0; t < threads; ++t) {
            TileTaskWorkerView v{};
            v.thread = t;
            v.threadCount = threads;
            v.queues = queues.data();
            v.queueLocks = locks.data();
            v.pool = &pool;
            v.scratch = scratch.data() + size_t(t) * kTileQueueRoom;
            views.push_back(v);
        }
    }
    ~Scheduler() {
        shared_pool_destroy(&pool);
        for (void* l : locks) kor_destroy_lock(l);
    }
    int32_t pooled() const {
        int32_t n = 0;
        for (int32_t head : pool.kindHeads)
            for (int32_t e = head; e >= 0; e = pool.links[e]) ++n;
        return n;
    }
    std::vector<TileTaskQueue> queues;
    std::vector<void*> locks;
    std::vector<TileTask> scratch;
    SharedTaskPool pool{};
    std::vector<TileTaskWorkerView> views;
};

TEST(TileTasks, PushSpillsTheOlderHalfOfAFullQueue) {
    MatrixHost host;
    Scheduler s(host, 1);
    for (int32_t i = 0; i < 99; ++i) push_tile_task(&s.views[0], task(1, i));
    push_tile_task(&s.views[0], task(1, 99));  // 99 held: no spill
    EXPECT_EQ(s.queues[0].count, 100);
    EXPECT_EQ(s.pooled(), 0);
    push_tile_task(&s.views[0], task(1, 100));  // 100 held: 50 oldest to the pool
    EXPECT_EQ(s.queues[0].count, 51);
    EXPECT_EQ(s.pooled(), 50);
    EXPECT_EQ(s.queues[0].tasks[0].operand[0], 50);
    EXPECT_EQ(s.queues[0].tasks[50].operand[0], 100);
    // The fetch takes the own queue newest first, then the pool.
    std::vector<int32_t> seen;
    for (;;) {
        TileTask t;
        supernodal_next_task(&t, &s.views[0]);
        if (t.kind == kNoTask) break;
        seen.push_back(t.operand[0]);
    }
    ASSERT_EQ(seen.size(), 101u);
    EXPECT_EQ(seen[0], 100);
    EXPECT_EQ(seen[50], 50);
    std::vector<int> count(101, 0);
    for (int32_t id : seen) ++count[size_t(id)];
    for (int c : count) EXPECT_EQ(c, 1);
}

TEST(TileTasks, PoolGrowthKeepsEveryTaskAndList) {
    MatrixHost host;
    Scheduler s(host, 1, 3);
    kor_lock(s.pool.lock);
    for (int32_t i = 0; i < 20; ++i) ASSERT_EQ(shared_pool_put(&s.pool, task(i % 4, i)), 0);
    kor_unlock(s.pool.lock);
    EXPECT_EQ(s.pool.capacity, 24);
    // Kind 0 first, each list newest first.
    std::vector<int32_t> kinds, ids;
    for (;;) {
        TileTask t;
        supernodal_next_task(&t, &s.views[0]);
        if (t.kind == kNoTask) break;
        kinds.push_back(t.kind);
        ids.push_back(t.operand[0]);
    }
    ASSERT_EQ(ids.size(), 20u);
    for (size_t k = 0; k < 20; ++k) {
        EXPECT_EQ(kinds[k], int32_t(k / 5));
        EXPECT_EQ(ids[k], int32_t(4 * (4 - k % 5) + k / 5));
    }
}

TEST(TileTasks, FailedGrowthSetsTheStopFlag) {
    MatrixHost host;
    Scheduler s(host, 1, 2);
    for (int32_t i = 0; i < 100; ++i) push_tile_task(&s.views[0], task(0, i));
    MatrixHost::fail_allocations_after(0);
    push_tile_task(&s.views[0], task(0, 100));  // spill of 50 into a pool of 2
    MatrixHost::fail_allocations_after(-1);
    EXPECT_EQ(shared_pool_stopped(&s.pool), 1);
    EXPECT_EQ(s.queues[0].count, 51);
    // The supernodal fetch still drains its own queue but takes nothing from the pool.
    s.queues[0].count = 0;
    TileTask t;
    supernodal_next_task(&t, &s.views[0]);
    EXPECT_EQ(t.kind, kNoTask);
    // So does the dense fetch: a stopped factorisation must not go on with
    // some of its tasks lost.
    tiled_next_task(&t, &s.views[0]);
    EXPECT_EQ(t.kind, kNoTask);
}

TEST(TileTasks, StealTakesTheOlderHalfOfTheFullestQueue) {
    MatrixHost host;
    Scheduler s(host, 4);
    for (int32_t i = 0; i < 3; ++i) push_tile_task(&s.views[1], task(2, i));
    for (int32_t i = 0; i < 3; ++i) push_tile_task(&s.views[3], task(2, 10 + i));
    push_tile_task(&s.views[2], task(2, 20));
    TileTask t;
    supernodal_next_task(&t, &s.views[0]);  // tie between 1 and 3: thread 1 is the victim
    EXPECT_EQ(t.kind, 2);
    EXPECT_EQ(t.operand[0], 0);
    EXPECT_EQ(s.queues[1].count, 2);
    EXPECT_EQ(s.queues[3].count, 3);
    tiled_next_task(&t, &s.views[0]);  // the dense fetch steals from thread 3 now
    EXPECT_EQ(t.operand[0], 10);
    EXPECT_EQ(s.queues[3].count, 2);
    // Queues of one task are never stolen from.
    s.queues[1].count = s.queues[3].count = 1;
    supernodal_next_task(&t, &s.views[0]);
    EXPECT_EQ(t.kind, kNoTask);
}

TEST(TileTasks, StartListComesAfterTheOwnQueue) {
    MatrixHost host;
    Scheduler s(host, 1);
    const int32_t start[] = {7, 3};
    int32_t cursor = 0;
    void* start_lock = kor_create_lock();
    s.views[0].startList = start;
    s.views[0].startCount = 2;
    s.views[0].startCursor = &cursor;
    s.views[0].startLock = start_lock;
    push_tile_task(&s.views[0], task(3, 99));
    TileTask t;
    supernodal_next_task(&t, &s.views[0]);
    EXPECT_EQ(t.operand[0], 99);
    supernodal_next_task(&t, &s.views[0]);
    EXPECT_EQ(t.kind, 0);
    EXPECT_EQ(t.operand[0], 7);
    supernodal_next_task(&t, &s.views[0]);
    EXPECT_EQ(t.operand[0], 3);
    supernodal_next_task(&t, &s.views[0]);
    EXPECT_EQ(t.kind, kNoTask);
    kor_destroy_lock(start_lock);
}

// Host threads run a task tree: each task of depth d < 13 makes two children.
// Every task must run exactly once, whichever thread pushes, spills or steals.
struct TreeRun {
    Scheduler* s;
    int32_t thread;
    bool dense;
    std::atomic<int64_t>* done;
    std::atomic<int32_t>* seen;
};
constexpr int32_t kDepth = 13;
constexpr int64_t kTreeTasks = (int64_t(1) << (kDepth + 1)) - 1;

int64_t tree_worker(void* argument) {
    auto* r = static_cast<TreeRun*>(argument);
    const TileTaskWorkerView* v = &r->s->views[size_t(r->thread)];
    while (r->done->load() < kTreeTasks) {
        TileTask t;
        if (r->dense)
            tiled_next_task(&t, v);
        else
            supernodal_next_task(&t, v);
        if (t.kind == kNoTask) continue;
        r->seen[t.operand[0]].fetch_add(1);
        if (t.operand[1] < kDepth) {
            for (int32_t c = 1; c <= 2; ++c)
                push_tile_task(v, TileTask{c % 3, {2 * t.operand[0] + c, t.operand[1] + 1, 0, 0, 0}});
        }
        r->done->fetch_add(1);
    }
    return 0;
}

TEST(TileTasks, ThreadsRunEveryTaskOnce) {
    MatrixHost host;
    for (bool dense : {false, true}) {
        constexpr int32_t T = 4;
        Scheduler s(host, T, 8);
        std::atomic<int64_t> done{0};
        std::vector<std::atomic<int32_t>> seen(static_cast<size_t>(kTreeTasks));
        push_tile_task(&s.views[0], TileTask{0, {0, 0, 0, 0, 0}});
        std::vector<TreeRun> runs;
        for (int32_t t = 0; t < T; ++t) runs.push_back({&s, t, dense, &done, seen.data()});
        std::vector<void*> events, threads;
        for (int32_t t = 1; t < T; ++t) {
            events.push_back(kor_create_event());
            threads.push_back(kor_start_thread(&tree_worker, &runs[size_t(t)], events.back()));
            ASSERT_NE(threads.back(), nullptr);
        }
        tree_worker(&runs[0]);
        EXPECT_EQ(kor_wait_all(kor_current_task(), T - 1, events.data(), kWaitModePlain), 0);
        for (void* th : threads) kor_close_thread(th);
        for (void* e : events) kor_release_event(e);
        EXPECT_EQ(done.load(), kTreeTasks);
        int32_t wrong = 0;
        for (auto& c : seen) wrong += c.load() != 1;
        EXPECT_EQ(wrong, 0) << (dense ? "dense" : "supernodal");
        EXPECT_EQ(shared_pool_stopped(&s.pool), 0);
    }
}

}  // namespace
