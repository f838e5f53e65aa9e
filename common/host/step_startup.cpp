/*
 * Prepares the statement-list record at the start of a procedure step. The start-up call finds the
 * step through the main task record, hangs a fresh record on it, registers it with the host and
 * then reads the DEBUG text. The lookup functions follow the same path, so later code needs no
 * handle of its own. The host must already be bound, because g_host is read directly.
 */
#include "common/host/step_startup.h"

#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/blank_text.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"

namespace {

// Upcases the copy of the DEBUG text and looks for the two trace words.
void set_debug_flags(StatementListRecord* record, char* copy, int64_t length) {
    const HostNlsRecord* nls = g_host.object->nls;
    if (nls != nullptr && nls->active != nullptr) {
        hostNlsUpcase(copy, length);
    } else {
        const uint8_t* upper = g_host.object->upcase_table;
        for (int64_t i = 0; i < length; ++i) {
            // The cast to uint8_t keeps bytes above 127 from becoming negative table indexes.
            copy[i] = static_cast<char>(upper[static_cast<uint8_t>(copy[i])]);
        }
    }
    const int32_t n = static_cast<int32_t>(length);
    // This is a plain substring search on upcased text, so "syntax" also sets trace_syn.
    record->trace_syn = find_substring(copy, n, "SYN", 3) >= 0 ? 1 : 0;
    record->trace_sem = find_substring(copy, n, "SEM", 3) >= 0 ? 1 : 0;
}

}  // namespace

HostStepRecord* step_record() {
    HostTaskRecord* main = main_task_record();
    if (main == nullptr || main->statement_area == nullptr) return nullptr;
    return main->statement_area->inner;
}

StatementListRecord* statement_list() {
    HostStepRecord* step = step_record();
    return step == nullptr ? nullptr : step->statement_list;
}

void begin_procedure_step(void*, void*, int64_t, int64_t) {
    HostStepRecord* step = step_record();
    if (step == nullptr) {
        hostLogInternalError("step start-up: no step record");
        hostExitStep(kStepError, 0);
        return;
    }
    HostPool* pool = long_lived_pool();
    auto* record = static_cast<StatementListRecord*>(
        pool_allocate(pool, sizeof(StatementListRecord), kPoolZeroed));
    if (record == nullptr) {
        hostExitStep(kStepNoMemory, 0);
        return;
    }
    // The record is attached before the remaining steps, so statement_list() finds it even if the
    // DEBUG copy cannot be allocated.
    step->statement_list = record;
    void* task = main_task_record()->task_handle;
    hostDebugAttach(task, step);
    hostDebugFill(task, &record->debug256);
    record->startup248 = static_cast<uint64_t>(hostExt39Slot119(0));
    record->startup240 = static_cast<uint64_t>(hostExt39Slot116(0));
    record->startup264 = static_cast<uint64_t>(hostExt39Slot117(0));
    hostLogBlockMode(0, kLogBlockStartup);

    int32_t reported = 0;
    const char* setting = hostGetDebugSetting("DEBUG", &reported);
    const int64_t length = c_string_length(setting);
    // An absent or blank setting leaves both flags at the zero of the fresh record.
    if (length == 0 || all_bytes_equal_n(kBlank, setting, length)) return;

    char local[kDebugLocalBuffer];
    char* copy = local;
    // A text of 200 bytes still fits the stack buffer; 201 bytes go to the pool. No terminator is
    // copied, so everything after this works by length.
    if (length > kDebugLocalBuffer) {
        copy = static_cast<char*>(pool_allocate(pool, length, kPoolZeroed));
        if (copy == nullptr) {
            hostExitStep(kStepNoMemory, 0);
            return;
        }
    }
    // Upcasing works in place, so it needs a copy to leave the host's own text unchanged.
    std::memcpy(copy, setting, static_cast<std::size_t>(length));
    set_debug_flags(record, copy, length);
    if (copy != local) pool->release(pool, copy, 0, kPoolReleaseMode);
}
