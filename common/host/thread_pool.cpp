/*
 * Wraps the host's thread-pool extension in four calls around a ThreadPoolHandle. zpudi loads the
 * extension and creates the pool, zpudlenq queues items, zpudlwt blocks until the pool is idle,
 * and zpudlterm takes both down. The handle carries the extension and pool pointers from call to
 * call, and their functions are reached through numbered slots. A failure in queueing or waiting
 * ends the step, while zpudi does so only when its flag asks for it.
 */
#include "common/host/thread_pool.h"

#include "common/host/abi/host_abi.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"

namespace {

constexpr char kLoadFailed[] = "qxExtensionLoad failed in zpudi";
constexpr char kCreateFailed[] = "tpdlCreate failed in zpudi";
constexpr char kEnqueueFailed[] = "puddleEnque failed";
constexpr char kWaitFailed[] = "zpudlwt failed";

[[noreturn]] void fail(const char* text) {
    hostLogInternalError(text);
    hostExitStep(kStepError, 0);
    __builtin_unreachable();
}

}  // namespace

int32_t zpudi(ThreadPoolHandle* handle, int64_t threads, int32_t flags, PoolWorkerFn worker) {
    HostKernel* k = g_host.kernel;
    handle->extension = reinterpret_cast<KernelExtensionLoadFn>(k->slot[kKernelExtensionLoad])(
        k, kThreadPoolExtensionName, kThreadPoolExtensionNameLength, 0);
    if (handle->extension == nullptr) {
        if ((flags & kPoolFailEndsStep) != 0) fail(kLoadFailed);
        return kPoolNoExtension;
    }
    PoolCreateBlock block{};
    block.threads = threads;
    block.threads_again = threads;
    block.one = 1;
    block.worker = worker;
    block.flags = kPoolCreateFlags;
    handle->pool = slot_entry<ExtensionCreateFn>(handle->extension, kExtensionCreate)(
        handle->extension, &block, 0, nullptr);
    if (handle->pool == nullptr) {
        // The extension stays in the handle when the pool cannot be created, so zpudlterm can
        // still release it.
        if ((flags & kPoolFailEndsStep) != 0) fail(kCreateFailed);
        return kPoolNotCreated;
    }
    return 0;
}

void zpudlenq(ThreadPoolHandle* handle, void* item) {
    if (handle->pool == nullptr ||
        slot_entry<PoolEnqueueFn>(handle->pool, kPoolEnqueue)(handle->pool, item) != 0)
        fail(kEnqueueFailed);
}

int64_t zpudlwt(ThreadPoolHandle* handle) {
    if (handle->pool == nullptr) fail(kWaitFailed);
    // The wait area lives on this stack and the event refers to it, so the event must be released
    // before this function returns.
    HostWaitBlock wait_area{};
    void* frame = nullptr;
    if (hostExt0Slot149(&wait_area, &frame) != 0) fail(kWaitFailed);
    EventAttributes attributes{};
    attributes.wait_block = &wait_area;
    HostKernel* k = g_host.kernel;
    void* event =
        reinterpret_cast<KernelCreateEventFn>(k->slot[kKernelCreateEvent])(k, &attributes, 0, 0);
    if (event == nullptr) fail(kWaitFailed);
    if (slot_entry<PoolRegisterIdleEventFn>(handle->pool, kPoolRegisterIdleEvent)(handle->pool,
                                                                                  event) != 0) {
        // fail does not return, so the event has to be released first.
        slot_entry<EventReleaseFn>(event, kEventRelease)(event);
        fail(kWaitFailed);
    }
    HostWaitBlock* wait_pointer = &wait_area;
    const int32_t waited = hostExt0Slot171(0, 1, 1, &wait_pointer);
    // Released before waited is tested, so that a failed wait frees the event too.
    slot_entry<EventReleaseFn>(event, kEventRelease)(event);
    if (waited != 0) fail(kWaitFailed);
    return slot_entry<PoolResultFn>(handle->pool, kPoolResult)(handle->pool);
}

void zpudlterm(ThreadPoolHandle* handle) {
    // The pool goes before the extension it was created from. The pointers are not cleared here,
    // so the same handle must not be terminated twice.
    if (handle->pool != nullptr) {
        slot_entry<PoolTerminateFn>(handle->pool, kPoolTerminate)(handle->pool);
        slot_entry<PoolReleaseFn>(handle->pool, kPoolRelease)(handle->pool);
    }
    if (handle->extension != nullptr)
        slot_entry<ExtensionReleaseFn>(handle->extension, kExtensionRelease)(handle->extension);
}
