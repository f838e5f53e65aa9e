// Runs one worker per item on host threads while the procedure's main thread
// serves the workers' requests one at a time through a step routine.
#pragma once

#include <cstdint>

using ThreadStepFn = void (*)(void* item, int32_t* request_status, int32_t worker);
using ThreadWorkFn = int32_t (*)(void* item);  // 0 for success
using ThreadFinishFn = void (*)(void* item);

struct ThreadRunSpec {
    int32_t item_count;
    void** items;           // one per worker, none null
    ThreadStepFn step;      // on the main thread
    ThreadWorkFn work;      // on the worker's thread
    ThreadFinishFn finish;  // may be null; on the worker's thread after a normal end
    int64_t result;         // set to 0 by the run
    int64_t elapsed;        // each worker's step time is added
};

// Results of run_thread_pool.
inline constexpr int32_t kRunDone = 0;
inline constexpr int32_t kRunRefused = 1;
inline constexpr int32_t kRunWorkerStatusBase = 42;  // 43..51 for worker statuses 1..9
inline constexpr int32_t kRunWorkerStatus11 = 52;
inline constexpr int32_t kRunWorkerStatus12 = 53;
inline constexpr int32_t kRunWorkerStatus13 = 54;
inline constexpr int32_t kRunFailed = 55;
inline constexpr int32_t kRunNoResource = 56;

// Step routine answers.
inline constexpr int32_t kStepContinue = 0;
inline constexpr int32_t kStepEndRun = -1;

// Worker statuses.
inline constexpr int32_t kWorkerOk = 0;
inline constexpr int32_t kWorkerWorkFailed = 1;
inline constexpr int32_t kWorkerTrapped = 54;

int32_t run_thread_pool(ThreadRunSpec* spec);

// Maps a worker status to the run's result (43..56).
int32_t map_worker_status(int32_t status);

struct ThreadWorkerRecord;
// The thread body the host runs for each worker: 0 after a normal end, 0x803fc009
// after a failure.
int64_t thread_pool_worker(ThreadWorkerRecord* worker);
// The error callback each worker registers with its task: stores code + 1 as the
// worker's status and returns to the worker's trap point.
int32_t thread_error_callback(void* task, void* worker, int64_t code, int64_t extra);
