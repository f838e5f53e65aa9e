// The observation pass of the information matrix, serial or in chunks.
#include "peltrax/inference/info_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/thread_runner.h"
#include "common/numeric/blas_threads.h"
#include "common/numeric/blas_wrappers.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"

namespace ovr::peltrax {
namespace {

constexpr int32_t kCatThreads = 174;
constexpr int32_t kStatusThreadFailure = 1012;
// Largest block of rows a chunk takes at a time.
constexpr int64_t kMaxBlockRows = 8192;
// Rows gathered before one rank-k update in the serial pass.
constexpr int64_t kSerialBlockRows = 256;

// acc (dense p x p, lower triangle used) += X' X of the n rows of X.
void add_gram(const double* x, int64_t n, int32_t p, double* acc) {
    if (n <= 0) return;
    using namespace numeric::blas;
    dsyrk(Layout::RowMajor, Uplo::Lower, Trans::Yes, p, int(n), 1.0, x, p, 1.0, acc, p);
}

// packed += the lower triangle of dense acc.
void add_lower(const double* acc, int32_t p, double* packed) {
    for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j <= i; ++j) packed[int64_t(i) * (i + 1) / 2 + j] += acc[int64_t(i) * p + j];
}

// Loads observation k and writes its design row times sqrt(f) into row;
// false when it cannot be loaded. *f receives the frequency (0 for a row
// that holds a missing value, which then adds nothing).
bool weighted_row(PelFitContext* ctx, int64_t k, int32_t p, double* row, double* f) {
    const EngineCallees* calls = engine_callees(ctx);
    if (calls->load_observation(ctx, k) != 0) return false;
    const EngineObservation* o = ctx->engine_obs;
    double freq = std::isfinite(o->f) && o->f > 0 ? o->f : 0.0;
    for (int32_t j = 0; j < p; ++j)
        if (!std::isfinite(o->x[j])) freq = 0.0;
    const double a = std::sqrt(freq);
    for (int32_t j = 0; j < p; ++j) row[j] = freq > 0 ? a * o->x[j] : 0.0;
    *f = freq;
    return true;
}

struct InfoChunk {
    PelFitContext* fit;
    int32_t index;
    int32_t chunks;
    int32_t p;
    int64_t block_rows;
    int64_t blocks_done;  // blocks this chunk has received
    int32_t drained;      // no block is left for this chunk
    int32_t filled;
    double total;
    double* rows;  // block_rows x p
    double* acc;   // dense p x p, lower triangle
    int32_t* failed;
    int32_t* exhausted;  // chunks with no block left
};

// Thread body: the outer products of the buffered rows into the chunk's own
// accumulator.
int32_t accumulate_info_chunk(void* item) {
    InfoChunk* c = static_cast<InfoChunk*>(item);
    add_gram(c->rows, c->filled, c->p, c->acc);
    c->filled = 0;
    return 0;
}

// Step routine (main thread): the chunk's next block of rows.
void fill_info_chunk(void* item, int32_t* status, int32_t) {
    InfoChunk* c = static_cast<InfoChunk*>(item);
    PelFitContext* ctx = c->fit;
    c->filled = 0;
    const int64_t n = ctx->obs_count;
    const int64_t block = c->index + c->chunks * c->blocks_done;
    const int64_t first = block * c->block_rows;
    if (*c->failed || c->drained || first >= n) {
        if (!c->drained && first >= n) {
            c->drained = 1;
            ++*c->exhausted;
        }
        // The run ends once every chunk has had all its blocks; until then a
        // drained chunk's worker gets an empty buffer.
        if (*c->failed || *c->exhausted >= c->chunks) *status = kStepEndRun;
        return;
    }
    const int64_t last = std::min(n, first + c->block_rows);
    for (int64_t k = first; k < last; ++k) {
        double f = 0;
        if (!weighted_row(ctx, k, c->p, c->rows + int64_t(c->filled) * c->p, &f)) {
            *c->failed = 1;
            c->filled = 0;
            *status = kStepEndRun;
            return;
        }
        c->total += f;
        ++c->filled;
    }
    ++c->blocks_done;
}

int32_t serial_pass(PelFitContext* ctx, double* info, double* total, int32_t p) {
    double* rows = proc_new<double>(ctx, kSerialBlockRows * p);
    double* acc = proc_new<double>(ctx, int64_t(p) * p);
    int32_t rc = kInfoPassDone;
    int64_t filled = 0;
    for (int64_t k = 0; k < ctx->obs_count; ++k) {
        double f = 0;
        if (!weighted_row(ctx, k, p, rows + filled * p, &f)) {
            rc = kInfoPassLoadFailed;
            break;
        }
        *total += f;
        if (++filled == kSerialBlockRows) {
            add_gram(rows, filled, p, acc);
            filled = 0;
        }
    }
    if (rc == kInfoPassDone) {
        add_gram(rows, filled, p, acc);
        add_lower(acc, p, info);
    }
    pool_release(procedure_pool(), acc);
    pool_release(procedure_pool(), rows);
    return rc;
}

}  // namespace

int64_t info_block_rows(int64_t n, int32_t chunks) {
    const int64_t c = std::max(chunks, 1);
    const int64_t r = n < 200000 ? n / (2 * c) : n / (4 * c);
    return std::clamp<int64_t>(r, 20, kMaxBlockRows);
}

int32_t information_pass(PelFitContext* ctx, double* info, double* total, int32_t chunks) {
    const int32_t p = ctx->fixed_column_count;
    const int64_t pp = int64_t(p) * (p + 1) / 2;
    std::fill(info, info + pp, 0.0);
    *total = 0;
    // The library's own threads would make the sums depend on its splitting.
    const numeric::BlasSingleThread one_blas_thread(true);
    if (chunks <= 1 || ctx->obs_count <= 0) return serial_pass(ctx, info, total, p);

    const int64_t r = info_block_rows(ctx->obs_count, chunks);
    InfoChunk* items = proc_new<InfoChunk>(ctx, chunks);
    void** ptrs = proc_new<void*>(ctx, chunks);
    int32_t failed = 0, exhausted = 0;
    for (int32_t i = 0; i < chunks; ++i) {
        InfoChunk& c = items[i];
        c.fit = ctx;
        c.index = i;
        c.chunks = chunks;
        c.p = p;
        c.block_rows = r;
        c.rows = proc_new<double>(ctx, r * p);
        c.acc = proc_new<double>(ctx, int64_t(p) * p);
        c.failed = &failed;
        c.exhausted = &exhausted;
        ptrs[i] = &c;
    }
    ThreadRunSpec runner{};
    runner.item_count = chunks;
    runner.items = ptrs;
    runner.step = &fill_info_chunk;
    runner.work = &accumulate_info_chunk;
    const int32_t status = run_thread_pool(&runner);
    int32_t rc = kInfoPassDone;
    if (status == kRunDone && !failed) {
        for (int32_t i = 0; i < chunks; ++i) {
            add_lower(items[i].acc, p, info);
            *total += items[i].total;
        }
    } else if (status > kRunWorkerStatusBase) {
        hostIssueMessage(kCatThreads, status);
        exit_procedure(kStatusThreadFailure, 0, ctx->program);
    } else if (failed) {
        rc = kInfoPassLoadFailed;
    }
    for (int32_t i = 0; i < chunks; ++i) {
        pool_release(procedure_pool(), items[i].rows);
        pool_release(procedure_pool(), items[i].acc);
    }
    pool_release(procedure_pool(), ptrs);
    pool_release(procedure_pool(), items);
    // Refused or without resources: the serial pass gives the result.
    if (status != kRunDone && status <= kRunWorkerStatusBase) return serial_pass(ctx, info, total, p);
    return rc;
}

}  // namespace ovr::peltrax
