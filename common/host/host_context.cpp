/*
 * Holds the module's link to its host; bind_host fills it, and the accessors below read through
 * the stored object, so binding comes first.
 */
#include "common/host/host_context.h"

HostContext g_host{};

void cache_host_cpu_flags() {
    const HostProcessorInfo* info = g_host.object->processor;
    g_host.cpu_flags = *info->capability;
}

void bind_host(HostObject* host, void* load_context) {
    // Must precede cache_host_cpu_flags, which reads g_host.object.
    g_host.object = host;
    g_host.load_context = load_context;
    cache_host_cpu_flags();
    g_host.kernel = host->kernel;
}

HostTaskRecord* main_task_record() { return g_host.object->main_task; }

HostPool* long_lived_pool() { return g_host.object->long_lived_pool; }

HostPool* procedure_pool() { return g_host.object->procedure_pool; }

HostTaskRecord* current_task_record() {
    HostTaskRecord* main = main_task_record();
    const uintptr_t* slot = g_host.object->current_task_slot;
    // A zero word becomes a null record, which find_statements tests for.
    const uintptr_t word = slot != nullptr ? *slot : main->current_task;
    if (word == kTaskIsSelf) return main;
    return reinterpret_cast<HostTaskRecord*>(word);
}

void* current_task_handle() { return current_task_record()->task_handle; }
