#include "host/core/interrupts.h"

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "host/core/host_messages.h"
#include "host/core/host_runtime.h"
#include "host/core/issue_message.h"
#include "host/core/kernel.h"
#include "host/core/log.h"
#include "host/core/safe_files.h"
#include "host/core/step_exit.h"
#include "host/core/step_runner.h"

namespace host {
namespace {

std::atomic<int> g_requested{0};
std::atomic<TaskObject*> g_mainTask{nullptr};
thread_local bool t_stepMainThread = false;
bool t_ending = false;  // the error is being written: no second poll

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<TaskObject*>::is_always_lock_free);

std::atomic<uint64_t> g_stepSerial{0};  // odd while a step runs
sem_t g_signalled;                       // posted by the handler, for the watchdog

void onSignal(int) {
    requestInterrupt();
    sem_post(&g_signalled);
}

// Waits for Ctrl-C; when a step is running and has not ended (or moved on)
// within the grace time, ends the run at once.
void watchInterrupts(int exitStatus) {
    for (;;) {
        if (sem_wait(&g_signalled) != 0) continue;
        const uint64_t serial = g_stepSerial.load(std::memory_order_acquire);
        if (serial % 2 == 0) continue;  // between steps: the run loop stops
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kInterruptGraceSeconds);
        while (g_stepSerial.load(std::memory_order_acquire) == serial &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (g_stepSerial.load(std::memory_order_acquire) != serial) continue;
        issueMessage(kHostCatalogue, kMsgInterrupted, {});
        issueMessage(kHostCatalogue, kMsgInterruptNotReached, {kInterruptGraceSeconds});
        removeTemporaries();
        hostLog().close();
        std::_Exit(exitStatus);
    }
}

void stepBegun(int32_t) {
    g_stepSerial.fetch_add(1, std::memory_order_acq_rel);
    t_stepMainThread = true;
    g_mainTask.store(currentTaskObject(), std::memory_order_release);
    // A request that came between steps stops the next one at once.
    if (g_requested.load(std::memory_order_acquire) != 0) {
        if (TaskObject* t = g_mainTask.load(std::memory_order_acquire))
            __atomic_store_n(&t->interrupt, 1, __ATOMIC_RELEASE);
    }
}

void stepEnded(int32_t) {
    g_stepSerial.fetch_add(1, std::memory_order_acq_rel);
    t_stepMainThread = false;
    g_mainTask.store(nullptr, std::memory_order_release);
}

struct Hooks {
    Hooks() {
        addStepBeginHook(&stepBegun);
        addStepEndHook(StepEndPhase::Pools, &stepEnded);
    }
} g_hooks;

}  // namespace

void installInterruptHandler(int exitStatus) {
    sem_init(&g_signalled, 0, 0);
    std::thread(watchInterrupts, exitStatus).detach();
    struct sigaction sa {};
    sa.sa_handler = &onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
}

void requestInterrupt() {
    g_requested.store(1, std::memory_order_release);
    if (TaskObject* t = g_mainTask.load(std::memory_order_acquire))
        __atomic_store_n(&t->interrupt, 1, __ATOMIC_RELEASE);
}

bool interruptRequested() { return g_requested.load(std::memory_order_acquire) != 0; }

void clearInterrupt() { g_requested.store(0, std::memory_order_release); }

void pollInterrupt() {
    if (!t_stepMainThread || t_ending || g_requested.load(std::memory_order_relaxed) == 0) return;
    t_ending = true;
    issueMessage(kHostCatalogue, kMsgInterrupted, {});
    t_ending = false;
    t_stepMainThread = false;  // the clean-up after the exit may allocate and write
    exitStep(kStepInterrupted);
}

}  // namespace host
