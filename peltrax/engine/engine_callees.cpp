/*
 * Supplies the table of functions through which the engine reaches its procedure and the host, and
 * picks the table a fit uses. A context with its own table gets that one; otherwise the static
 * default table serves. The default entries for data, covariance and derivatives do no numerical
 * work: they report failure, mark the inverse stale or give neutral results. Those for messages,
 * files, memory and threads go to the host services.
 */
#include "peltrax/engine/engine_callees.h"

#include <cstdio>
#include <cstring>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/abi/utility_file.h"
#include "common/host/thread_runner.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"

namespace ovr::peltrax {
namespace {

// The engine without a table from the procedure: a subject cannot be
// loaded and V is never inverted.
int32_t no_load(PelFitContext*, int32_t) { return kEngineLoadFailed; }
// Marking the state stale and clearing the flags drops kFlagInvertedPd, so an inverse left from an
// earlier subject is not taken for a current one.
void no_inverse(PelFitContext* ctx, int32_t) {
    if (ctx->engine_subject != nullptr) {
        ctx->engine_subject->rv_state = kRvStale;
        ctx->engine_subject->v_flags = 0;
    }
}
int32_t no_derivative(PelFitContext*, const CovParmEntry*, double*) { return 1; }
int32_t no_second(PelFitContext*, const CovParmEntry*, const CovParmEntry*, double*) { return 0; }
// Subjects count from 0 but are labelled from 1: subject 0 gives "Subject 1". A label longer than
// size - 1 characters is cut, and a size of 0 or less leaves the buffer untouched.
void plain_label(PelFitContext*, int32_t subject, char* buffer, int32_t size) {
    if (size > 0) std::snprintf(buffer, static_cast<size_t>(size), "Subject %d", subject + 1);
}
int32_t no_records(PelFitContext*, int32_t, int32_t) { return 0; }
void no_scaling(PelFitContext*, int32_t, char, double, int32_t) {}
int32_t no_criteria(PelFitContext*, int32_t) { return 0; }
int32_t one_block(PelFitContext*, int32_t) { return 1; }
// The row count is set even though the call fails, so the caller's variable is never left unset.
int32_t no_block(PelFitContext*, int32_t, int64_t* rows) {
    *rows = 0;
    return kEngineLoadFailed;
}
int32_t arrays_ready(PelFitContext* ctx, int32_t flag) {
    if (flag == 1) ctx->obs_arrays_flag = 1;
    return 0;
}
void host_message(PelFitContext*, int32_t number, int32_t value, const char* text) {
    if (text != nullptr)
        hostIssueMessage(kCataloguePeltrax, number, value, text);
    else
        hostIssueMessage(kCataloguePeltrax, number, value);
}

int32_t no_observation(PelFitContext*, int64_t) { return kEngineLoadFailed; }
int32_t no_variance(PelFitContext*, double, double*) { return kEngineLoadFailed; }
void no_r_inverse(PelFitContext* ctx, int32_t) {
    if (ctx->engine_subject != nullptr) {
        ctx->engine_subject->rv_state = kRvStale;
        ctx->engine_subject->r_flags = 0;
    }
}
int32_t no_g_inverse(PelFitContext*, double*, double*) { return 1; }
int32_t no_rows(PelFitContext*, int32_t) { return 0; }
int32_t no_row(PelFitContext*, int32_t, int32_t, EngineRow*) { return kEngineLoadFailed; }
int32_t no_g(PelFitContext*, const CovParmEntry*, double*) { return 1; }
int32_t no_g_second(PelFitContext*, const CovParmEntry*, const CovParmEntry*, double*) { return 0; }
// The three values are zeroed because callers get status 0 and may add them to their sums.
int32_t no_residual(PelFitContext*, int32_t, int32_t, int32_t, int32_t, const CovParmEntry*,
                    const CovParmEntry*, double* triple) {
    triple[0] = triple[1] = triple[2] = 0.0;
    return 0;
}
int32_t util_seek(HostUtilFile* f, double at) { return f == nullptr ? 1 : hostUtilSeek(f, at); }
int32_t util_read(HostUtilFile* f, void* b, int64_t n) { return f == nullptr ? 1 : hostUtilRead(f, b, n); }
int32_t util_write(HostUtilFile* f, const void* b, int64_t n) {
    return f == nullptr ? 1 : hostUtilWrite(f, b, n);
}
// A null file and any nonzero host status both become kEngineFileFailed, whereas util_write passes
// the host's status through.
int32_t host_write(PelFitContext*, HostUtilFile* file, const void* record, int64_t bytes) {
    if (file == nullptr) return kEngineFileFailed;
    return hostUtilWrite(file, record, bytes) != 0 ? kEngineFileFailed : 0;
}
void host_end_step(PelFitContext*, int32_t result, int32_t status) {
    hostIssueMessage(kCatalogueShared174, result);
    hostExitStep(status, 0);
}

int32_t host_memory(PelFitContext*, int32_t* kilobytes) { return hostAvailableMemory(kilobytes, 0); }

int32_t host_create(const char* name, HostUtilFile** file) {
    UtilFileSpec spec;
    fill_util_file_spec(&spec, name);
    *file = nullptr;
    // The handle is cleared beforehand, so a good status without a handle still counts as failure.
    // Negative statuses are ruled out before the cast to unsigned, where their bits could match
    // the mask.
    const int32_t status = hostUtilCreate(file, &spec, 0);
    const bool ok = status >= 0 && (uint32_t(status) & kUtilCreateOkMask) == kUtilCreateOk && *file != nullptr;
    return ok ? 0 : kEngineFileFailed;
}
void host_delete(HostUtilFile* file) {
    if (file != nullptr) hostUtilClose(file, kUtilCloseDelete);
}

// Entries are matched by position to the members of EngineCallees. Several share a signature, such
// as no_load, no_rows and one_block, so swapping them would still compile.
const EngineCallees kDefaults = {
    no_load,      no_inverse,     no_inverse,      no_derivative, no_second,
    plain_label,  no_records,     no_scaling,      no_criteria,   one_block,
    no_block,     arrays_ready,   no_observation,  no_r_inverse,  no_g_inverse,  host_write,
    no_rows,      no_row,         no_g,            no_residual,   util_seek,
    util_read,    util_write,
    run_thread_pool, host_message,
    host_end_step, no_variance, host_memory, host_create, host_delete,
    no_g_second,  nullptr,
};

}  // namespace

const EngineCallees* engine_default_callees() { return &kDefaults; }

// The choice is for the whole table: a null entry in the context's own table is not filled from
// the defaults.
const EngineCallees* engine_callees(const PelFitContext* ctx) {
    return ctx->engine_callees != nullptr ? ctx->engine_callees : &kDefaults;
}

}  // namespace ovr::peltrax
