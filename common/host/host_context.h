// The module's host context: the few module-wide words written once when the
// host loads the module and read by everything that reaches the host.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"

struct HostContext {
    HostObject* object;  // read by every service stub
    void* load_context;  // handed back with every hostMakeCallable
    HostKernel* kernel;  // a copy of the host object's kernel field
    uint32_t cpu_flags;  // the host's processor-capability word
};

// One per module: each module links its own copy of this library.
extern HostContext g_host;

// Copies the host's processor-capability word into g_host.cpu_flags. Called once,
// by duz_main, before anything reads the word.
void cache_host_cpu_flags();

// Binds the module to its host: stores the host object and the load context,
// caches the capability word and the kernel. The body of duz_main.
void bind_host(HostObject* host, void* load_context);

// True when the host's capability word allows the wide-vector kernels.
inline bool host_has_wide_vectors() { return (g_host.cpu_flags & kCpuWideVectors) != 0; }

// The main task record and the long-lived pool. Only alternate mode 0 exists.
HostTaskRecord* main_task_record();
HostPool* long_lived_pool();
HostPool* procedure_pool();

// The current task record: the word of the current-task slot, or the first word
// of the main task record when the slot is null; kTaskIsSelf means the main task.
HostTaskRecord* current_task_record();
void* current_task_handle();
