/*
 * Owns the single host object and fills its lasting parts once, on first use. Each step then hangs
 * fresh records and two pools on it through beginStepRecords, and clearStepRecords unhooks them.
 * The host object holds raw pointers into the step's records, so those pointers must not be used
 * after the step is cleared.
 */
#include "host/core/host_runtime.h"

#include <memory>

#include "host/core/char_tables.h"
#include "host/core/kernel.h"
#include "host/core/pool.h"
#include "host/core/pool_services.h"
#include "host/core/service_table.h"

namespace host {
namespace {

inline constexpr int64_t kMainTaskId = 1;

struct Runtime {
    HostObject object{};
    HostNlsRecord nls{nullptr};
    HostEncodingRecord encoding{kEncodingPassThrough};
    uint32_t capability = 0;
    // Points at the capability word instead of copying it, so a later setCpuBaseline is seen
    // through the host object.
    HostProcessorInfo processor{&capability};
    std::unique_ptr<StepRecords> step;

    Runtime() {
        capability = __builtin_cpu_supports("avx2") ? kCpuWideVectors : 0;
        installPoolEntries();
        object.service_tables = serviceTables();
        object.extension_used = extensionUsed();
        object.upcase_table = upperCaseTable().data();
        object.class_table = charClassTable().data();
        object.nls = &nls;
        object.encoding = &encoding;
        object.current_task_slot = nullptr;
        object.processor = &processor;
        object.kernel = kernelObject();
        object.alternate_mode = 0;
    }
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

}  // namespace

HostObject* hostObject() { return &runtime().object; }
HostKernel* hostKernel() { return runtime().object.kernel; }

StepRecords& beginStepRecords() {
    Runtime& r = runtime();
    // Destroys the records of any earlier step; every host object pointer into them is replaced
    // below.
    r.step = std::make_unique<StepRecords>();
    StepRecords& s = *r.step;
    initTaskObject(s.taskObject, kMainTaskId);
    s.task.current_task = kTaskIsSelf;
    s.task.task_handle = &s.taskObject;
    s.task.statement_area = &s.statementArea;
    s.statementArea.inner = &s.inner;
    Pool* longLived = poolCreate(nullptr, "long-lived pool");
    Pool* procedure = poolCreate(nullptr, "procedure pool");
    r.object.main_task = &s.task;
    r.object.long_lived_pool = reinterpret_cast<HostPool*>(longLived);
    r.object.procedure_pool = reinterpret_cast<HostPool*>(procedure);
    setMainTaskObject(&s.taskObject);
    return s;
}

void clearStepRecords() {
    Runtime& r = runtime();
    // The pointers are cleared before reset() frees the records, so the host object never refers
    // to freed memory.
    r.object.main_task = nullptr;
    r.object.long_lived_pool = nullptr;
    r.object.procedure_pool = nullptr;
    setMainTaskObject(nullptr);
    r.step.reset();
}

// Null when no step's records are set up.
StepRecords* currentStepRecords() { return runtime().step.get(); }

void setCpuBaseline(bool baseline) {
    Runtime& r = runtime();
    // The baseline setting can only take wide vectors away: without AVX2 the word is 0 either way.
    r.capability = (!baseline && __builtin_cpu_supports("avx2")) ? kCpuWideVectors : 0;
}

uint32_t capabilityWord() { return runtime().capability; }

}  // namespace host
