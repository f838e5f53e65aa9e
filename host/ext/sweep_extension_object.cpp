// The extension qxswp: kernel-style slot objects over the host's threaded
// sweep jobs, one extension object per load, released through its slot 2.
#include "host/ext/sweep_extension_object.h"

#include <new>

#include "common/host/abi/host_abi.h"
#include "host/core/kernel.h"
#include "host/core/name_value_store.h"
#include "host/core/step_runner.h"
#include "host/ext/sweep_extension.h"

namespace host::ext {
namespace {

// Wraps the host's sweep jobs in objects that callers drive through a table of function pointers.
// The creator fills the extension's slots; its create slot turns a parameter block into a job
// object with slots of its own to set a matrix, sweep a range and release. Each job keeps a plain
// pointer to the extension, so once the extension is released its jobs may only be released. A
// step-begin hook, added during static initialisation, does the registering.
inline constexpr int kObjectWords = 10;
inline constexpr char16_t kCoreCountKey[] = u"host.cpucorecount";
inline constexpr int64_t kMaxSweepThreads = 1024;

struct SweepExtensionObject {
    // Must stay the first member: the object's address is then also that of slot 0.
    void* words[kObjectWords] = {};
    SweepExtension* extension = nullptr;
};

struct SweepJobObject {
    void* words[kObjectWords] = {};
    SweepJob* job = nullptr;
};

int32_t jobRelease(void* object) {
    auto* o = static_cast<SweepJobObject*>(object);
    if (o == nullptr) return kSweepJobRefused;
    sweep_job_release(o->job);
    delete o;
    return 0;
}

// Only the pointers are kept, so matrix and pivot string must outlive the last sweep, which writes
// to both in place. A refused block leaves an earlier matrix set.
int32_t jobSetMatrix(void* object, int64_t, int64_t, const SweepMatrixBlock* block, int64_t,
                     int64_t) {
    auto* o = static_cast<SweepJobObject*>(object);
    if (o == nullptr || block == nullptr) return kSweepJobRefused;
    SweepMatrixDescription description;
    description.order = block->order;
    description.matrix = block->matrix;
    description.pivots = block->pivots;
    return sweep_job_set_matrix(o->job, &description) == 0 ? 0 : kSweepJobRefused;
}

int32_t jobSweepRange(void* object, int64_t, int32_t first, int32_t last) {
    auto* o = static_cast<SweepJobObject*>(object);
    if (o == nullptr) return kSweepJobRefused;
    // An empty range such as 5..4 succeeds with 0, even before a matrix is set.
    if (last < first) return 0;
    const int swept = sweep_job_sweep(o->job, first, last);
    // Counts only pivots that passed the tolerance, so 2..4 with one singular pivot gives 2.
    return swept < 0 ? kSweepJobRefused : swept;
}

void* createJob(void* object, int64_t, const SweepJobBlock* block) {
    auto* e = static_cast<SweepExtensionObject*>(object);
    if (e == nullptr || block == nullptr) return nullptr;
    SweepJobParameters parameters;
    parameters.tolerance = block->tolerance;
    parameters.worker_context = block->worker_context;
    parameters.worker = block->worker;
    SweepJob* job = sweep_job_create(e->extension, &parameters);
    if (job == nullptr) return nullptr;
    auto* o = new (std::nothrow) SweepJobObject;
    if (o == nullptr) {
        // No wrapper owns the job yet, so it has to be freed here.
        sweep_job_release(job);
        return nullptr;
    }
    o->job = job;
    o->words[kSweepJobRelease] =
        reinterpret_cast<void*>(static_cast<SweepJobReleaseFn>(&jobRelease));
    o->words[kSweepJobSetMatrix] =
        reinterpret_cast<void*>(static_cast<SweepJobSetMatrixFn>(&jobSetMatrix));
    o->words[kSweepJobSweepRange] =
        reinterpret_cast<void*>(static_cast<SweepJobSweepRangeFn>(&jobSweepRange));
    return o;
}

int32_t extensionRelease(void* object) {
    auto* e = static_cast<SweepExtensionObject*>(object);
    if (e == nullptr) return kSweepJobRefused;
    // Joins the worker threads, so no sweep may still be running.
    sweep_extension_close(e->extension);
    delete e;
    return 0;
}

int coreCount() {
    int64_t cores = 0;
    int64_t size = sizeof cores;
    if (nameValueStore().get(kCoreCountKey, kNvTypeInt64, &cores, &size) != kNvOk || cores < 1)
        return 1;
    // Compared in 64 bits before narrowing: 5000 becomes 1024, while a failed lookup or 0 has
    // already given 1.
    return cores > kMaxSweepThreads ? kMaxSweepThreads : static_cast<int>(cores);
}

void registerBeforeStep(int32_t) { registerSweepExtension(); }

const bool g_hooked = [] {
    addStepBeginHook(&registerBeforeStep);
    return true;
}();

}  // namespace

void* createSweepExtension() {
    // Starts no threads; the first sweep shared among them does.
    SweepExtension* extension = sweep_extension_open(coreCount());
    if (extension == nullptr) return nullptr;
    auto* e = new (std::nothrow) SweepExtensionObject;
    if (e == nullptr) {
        sweep_extension_close(extension);
        return nullptr;
    }
    e->extension = extension;
    e->words[kSweepExtensionRelease] =
        reinterpret_cast<void*>(static_cast<SweepExtensionReleaseFn>(&extensionRelease));
    e->words[kSweepExtensionCreateJob] =
        reinterpret_cast<void*>(static_cast<SweepJobCreateFn>(&createJob));
    return e;
}

void registerSweepExtension() { registerExtension("qxswp", &createSweepExtension); }

}  // namespace host::ext
