// Interlocked words, the lock-tagged list, waits and system queries.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/host/host_sync.h"
#include "common/host/tests/fake_host.h"

namespace {

// The tests cover the interlocked word operations, the lock-free list, waiting through a task
// object and the kernel's system queries. Atomics and list pushes are tried on one thread for
// their exact results and then on four threads for lost updates. The wait and query tests put
// plain functions into the slot tables of fake task and kernel objects, and these record what
// arrives. As checked here, atomic_add returns the new value, and compare_and_swap returns 1 after
// a swap or 0 with the word unchanged.
TEST(Atomics, OperationsAndTheirResults) {
    int64_t w = 5;
    EXPECT_EQ(atomic_add(&w, 3), 8);
    EXPECT_EQ(atomic_add(&w, -10), -2);
    w = 0b1100;
    atomic_and(&w, 0b1010);
    EXPECT_EQ(w, 0b1000);
    atomic_or(&w, 0b0011);
    EXPECT_EQ(w, 0b1011);
    EXPECT_EQ(compare_and_swap(&w, 0b1011, 42), 1);
    EXPECT_EQ(w, 42);
    EXPECT_EQ(compare_and_swap(&w, 41, 7), 0);
    EXPECT_EQ(w, 42);
}

TEST(Atomics, ConcurrentAddsEqualTheSerialSum) {
    constexpr int kThreads = 4;
    constexpr int kAdds = 20000;
    int64_t counter = 0;
    int64_t flags = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAdds; ++i) atomic_add(&counter, t + 1);
            atomic_or(&flags, int64_t{1} << t);
        });
    }
    for (auto& th : threads) th.join();
    // The sum is 20000 * 10 = 200000; a single lost update would make it smaller. Reading the
    // plain variable is sound only after the joins above.
    EXPECT_EQ(counter, int64_t{kAdds} * (1 + 2 + 3 + 4));
    EXPECT_EQ(flags, 0b1111);
}

struct Node {
    int64_t value;
    Node* link;  // at offset 8
};

// A push returns the former head, null for an empty list, and a pop returns the removed node or
// null. Once emptied, the head word is exactly 0 again.
TEST(LockFreeList, PushAndPopInLastInFirstOutOrder) {
    uint64_t head = 0;
    Node a{1, nullptr};
    Node b{2, nullptr};
    const int64_t link = offsetof(Node, link);
    EXPECT_EQ(lockfree_pop(&head, link), nullptr);
    EXPECT_EQ(lockfree_push(&head, &a, link), nullptr);
    EXPECT_EQ(lockfree_push(&head, &b, link), &a);
    EXPECT_EQ(b.link, &a);
    EXPECT_EQ(lockfree_pop(&head, link), &b);
    EXPECT_EQ(lockfree_pop(&head, link), &a);
    EXPECT_EQ(lockfree_pop(&head, link), nullptr);
    EXPECT_EQ(head, 0u);
}

TEST(LockFreeList, ConcurrentPushesKeepEveryNode) {
    constexpr int kThreads = 4;
    constexpr int kPer = 2000;
    // The vector gets its full size before any thread starts, since the list holds the addresses
    // of its elements and growth would move them.
    std::vector<Node> nodes(kThreads * kPer);
    uint64_t head = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The literal 8 is the offset of link in Node and must change with that struct.
            for (int i = 0; i < kPer; ++i) lockfree_push(&head, &nodes[t * kPer + i], 8);
        });
    }
    for (auto& th : threads) th.join();
    int count = 0;
    while (lockfree_pop(&head, 8) != nullptr) ++count;
    // Popping starts after the joins, on one thread, so this checks concurrent pushes only. It
    // counts the nodes and says nothing of their order.
    EXPECT_EQ(count, kThreads * kPer);
}

// ---- Waits -------------------------------------------------------------------------------
struct FakeTask {
    // As the first member, the table starts at the task's own address.
    void* slot[16] = {};
    int32_t last_wait_all = -1;
    int32_t last_count = -1;
    int64_t last_timeout = 0;
};
FakeTask* current_task = nullptr;
int current_calls = 0;

int32_t task_wait(void* task, int32_t count, void* const*, int32_t* index, int32_t wait_all,
                  int64_t timeout) {
    auto* t = static_cast<FakeTask*>(task);
    t->last_wait_all = wait_all;
    t->last_count = count;
    t->last_timeout = timeout;
    *index = 1;
    return 0;
}
// The call count lets the test prove that an explicitly given task skips this lookup.
void* kernel_current(HostKernel*, int32_t, void* const*, int32_t*) {
    ++current_calls;
    return current_task;
}

TEST(Waits, TaskIsFoundThroughTheKernel) {
    FakeHost host;
    host.kernel.slot[kKernelCurrentTask] = reinterpret_cast<void*>(&kernel_current);
    FakeTask current;
    FakeTask main;
    current.slot[kTaskWait] = reinterpret_cast<void*>(&task_wait);
    main.slot[kTaskWait] = reinterpret_cast<void*>(&task_wait);
    // The fake wait ignores the object array, so any addresses will do.
    void* objects[2] = {&host, &main};
    int32_t index = -1;

    current_task = &current;
    EXPECT_EQ(wait_for_objects(nullptr, 2, objects, &index, 0x301, -1), 0);
    EXPECT_EQ(current.last_wait_all, 1);  // low byte only
    EXPECT_EQ(current.last_count, 2);
    EXPECT_EQ(current.last_timeout, -1);
    EXPECT_EQ(index, 1);

    current_task = nullptr;  // falls back to the main task object
    host.kernel.slot[kKernelMainTask] = &main;
    // Passing the kernel itself as the task leads to the same lookup as passing null.
    EXPECT_EQ(wait_for_objects(&host.kernel, 1, objects, &index, 0, -1), 0);
    EXPECT_EQ(main.last_count, 1);

    host.kernel.slot[kKernelMainTask] = nullptr;
    // With neither a current nor a main task there is nothing to wait on, and the call answers
    // kStatusNoTask.
    EXPECT_EQ(wait_for_objects(nullptr, 1, objects, &index, 1, -1), kStatusNoTask);

    const int before = current_calls;  // an explicit task is used as it is
    FakeTask given;
    given.slot[kTaskWait] = reinterpret_cast<void*>(&task_wait);
    EXPECT_EQ(wait_for_objects(&given, 1, objects, &index, 1, 5), 0);
    EXPECT_EQ(given.last_timeout, 5);
    EXPECT_EQ(current_calls, before);
}

// Returning the query number shows which result a wrapper passes on: kernel_query8 gives back this
// return value, while kernel_query33 gives back the word written to out.
int32_t system_query(int32_t query, void* out, uint32_t flags) {
    EXPECT_EQ(flags, 0x10000000u);
    if (query == 8) static_cast<uint64_t*>(out)[6] = 0x1234;
    if (query == 33) *static_cast<uint32_t*>(out) = 0xBEEF;
    return query;
}

TEST(Waits, SystemQueries) {
    FakeHost host;
    host.kernel.slot[kKernelSystemQuery] = reinterpret_cast<void*>(&system_query);
    uint64_t record[kQuerySystemRecordWords] = {};
    EXPECT_EQ(kernel_query8(record), 8);
    EXPECT_EQ(record[6], 0x1234u);
    EXPECT_EQ(kernel_query33(), 0xBEEFu);
}

}  // namespace
