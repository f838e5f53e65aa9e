// The host context: what duz_main keeps, and how the current task is found.
#include <gtest/gtest.h>

#include "common/host/host_context.h"
#include "common/host/tests/fake_host.h"

namespace {

TEST(HostContext, BindingKeepsTheWordsOfLoadTime) {
    FakeHost host;
    EXPECT_EQ(g_host.object, &host.object);
    EXPECT_EQ(g_host.load_context, &host);
    EXPECT_EQ(g_host.kernel, &host.kernel);
    EXPECT_EQ(g_host.cpu_flags, kCpuWideVectors);
    EXPECT_TRUE(host_has_wide_vectors());
    // The capability word is read once: a later change in the host is not seen.
    host.capability = 0;
    EXPECT_TRUE(host_has_wide_vectors());
    cache_host_cpu_flags();
    EXPECT_FALSE(host_has_wide_vectors());
}

TEST(HostContext, CurrentTaskFollowsTheSlotOrTheMainRecord) {
    FakeHost host;
    HostTaskRecord worker{};
    worker.task_handle = &worker;
    EXPECT_EQ(current_task_record(), &host.main_task);  // no slot, first word 1
    host.main_task.current_task = reinterpret_cast<uintptr_t>(&worker);
    EXPECT_EQ(current_task_record(), &worker);  // no slot, first word points on
    uintptr_t slot_word = kTaskIsSelf;
    host.object.current_task_slot = &slot_word;
    EXPECT_EQ(current_task_record(), &host.main_task);  // the slot wins
    slot_word = reinterpret_cast<uintptr_t>(&worker);
    EXPECT_EQ(current_task_handle(), &worker);
    EXPECT_EQ(long_lived_pool(), host.long_lived.pool());
    EXPECT_EQ(procedure_pool(), host.procedure.pool());
}

}  // namespace
