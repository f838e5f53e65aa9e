#include "korvel/covariance/kor_cov_services.h"

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/numeric/chol_row.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/sweep_service.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::int32_t kCatalogue = 337;

// The sweep: pivots first .. first + count - 1 in turn, each taken when the
// host sweep accepts it against the tolerance (relative to |a_ii| when that
// exceeds it); a pivot not taken has its row and column zeroed.
std::int32_t stand_in_sweep(KorFitContext*, double* A, std::int32_t first, std::int32_t count,
                            std::int32_t n, char* pivots, double* work, double* saved,
                            double tol, double* logdet, std::int32_t) {
    using ovr::numeric::packed_index;
    if (logdet != nullptr) *logdet = 0.0;
    std::int32_t taken = 0;
    for (std::int32_t k = 0; k < n; ++k) saved[k] = A[packed_index(k, k)];
    for (std::int32_t k = first; k < first + count; ++k) pivots[k] = '0';
    for (std::int32_t k = first; k < first + count; ++k) {
        const double d = A[packed_index(k, k)];
        const double t = std::fabs(saved[k]) > tol ? tol * std::fabs(saved[k]) : tol;
        const bool ok = d > t && ovr::numeric::packed_sweep_service()(A, k, n, pivots, work, t) ==
                                     ovr::numeric::kSweepDone;
        if (ok) {
            pivots[k] = '1';
            ++taken;
            if (logdet != nullptr) *logdet += std::log(std::fabs(d));
        } else {
            pivots[k] = '0';
            for (std::int32_t j = 0; j < n; ++j) A[j >= k ? packed_index(j, k) : packed_index(k, j)] = 0.0;
        }
    }
    return taken;
}

// Row-by-row packed Cholesky with the per-row tolerance |a_ii| singchol_tol.
std::int32_t stand_in_cholesky(KorFitContext* ctx, double* A, std::int32_t n, std::int32_t* rank,
                               char*, double* logdet) {
    std::int32_t r = 0;
    double ld = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
        const double aii = A[static_cast<std::int64_t>(i) * (i + 1) / 2 + i];
        const double tol = aii != 0.0 ? ctx->singchol_tol * std::fabs(aii) : ctx->singchol_tol;
        const double d = ovr::numeric::packed_chol_row(i, A, tol);
        if (d > tol) {
            ++r;
            ld += std::log(d);
        }
    }
    if (rank != nullptr) *rank = r;
    if (logdet != nullptr) *logdet = ld;
    return 0;
}

std::int32_t stand_in_label(char* buffer, std::int32_t size, const ovr::effects::ModelDesc*, std::int32_t,
                            std::int32_t level, std::int32_t) {
    if (size <= 0) return 0;
    std::memset(buffer, ' ', static_cast<std::size_t>(size));
    return hostFormat(buffer, size, "Level %d", level + 1);
}

[[noreturn]] void host_stop(std::int32_t number, std::int32_t status, const KorCovMessageArgs* a) {
    switch (number) {
        case kMsgGdataMissingVariable:
            hostIssueMessage(kCatalogue, number, a->i);
            break;
        case kMsgNotNumeric:
            hostIssueMessage(kCatalogue, number, a->text_length, a->text, a->option);
            break;
        case kMsgCannotPrepare:
        case kMsgMissingValue:
            hostIssueMessage(kCatalogue, number, a->option);
            break;
        case kMsgMaternFailed:
            hostIssueMessage(kCatalogue, number, a->g[0], a->g[1]);
            break;
        default:
            hostIssueMessage(kCatalogue, number);
            break;
    }
    hostExitStep(status, 0);
    std::abort();
}

// The table layer belongs to the driver; until it is bound, tables go nowhere.
void no_table(void*, const char*, std::int32_t, const char*, std::int32_t) {}
void no_num_column(void*, double*, std::int32_t, const char*) {}
void no_num_column_t(void*, double*, const char*, std::int32_t, std::int32_t, const char*, const char*) {}
void no_step(void*) {}
void no_bind(void*, const char*) {}

std::int32_t host_format_message(char* buffer, std::int32_t size, std::int32_t number,
                                 std::int32_t length, const char* text) {
    return hostFormatMessage(buffer, size, kCatalogue, number, length, text);
}

void* host_allocate(std::int64_t bytes) {
    void* block = pool_allocate(procedure_pool(), bytes, 0x3004);
    if (block == nullptr) hostExitStep(kStatusNoMemory, 0);
    return block;
}

void host_release(void* block) { pool_release(procedure_pool(), block); }

KorCovServices g_services = kor_cov_default_services();

}  // namespace

KorCovServices kor_cov_default_services() {
    KorCovServices s{};
    s.sweep_packed_threaded = stand_in_sweep;
    s.packed_cholesky = stand_in_cholesky;
    s.effect_level_label = stand_in_label;
    s.stop = host_stop;
    s.tbl_new_table = no_table;
    s.tbl_add_num_column = no_num_column;
    s.tbl_add_num_column_t = no_num_column_t;
    s.tbl_end_columns = no_step;
    s.tbl_bind_template = no_bind;
    s.tbl_emit_row = no_step;
    s.tbl_close_table = no_step;
    s.format_message = host_format_message;
    s.allocate = host_allocate;
    s.release = host_release;
    return s;
}

KorCovServices* kor_cov_services() { return &g_services; }

void kor_cov_check_packed_size(double n, std::int32_t status) {
    if (0.5 * n * (n + 1.0) > 2147483647.0) {
        const KorCovMessageArgs args{};
        kor_cov_services()->stop(kMsgSizeBytes, status, &args);
    }
}
