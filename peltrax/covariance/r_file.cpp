/*
 * Keeps a single R in a utility file that is created on first use and overwritten from the start
 * by each later write. The file holds bare row data, while the subject and block it belongs to are
 * recorded in the context. Readers must therefore check those marks first, as kept_r_current does,
 * and pass the same order and diagonal flag as the writer. All file calls go through a replaceable
 * table of operations.
 */
#include "peltrax/covariance/r_file.h"

#include <cstring>

#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/abi/utility_file.h"
#include "peltrax/covariance/cov_memory.h"

namespace ovr::peltrax {
namespace {

// Blank-padded to exactly 8 characters, the length copied into the descriptor without a
// terminator.
constexpr char kRFileName[] = "UTRMAT  ";
constexpr char kUtilityType[] = "UTILITY ";
constexpr int32_t kCatalogue = 839;

int32_t host_create(HostUtilFile** f, const UtilFileSpec* s, int64_t z) {
    return hostUtilCreate(f, s, z);
}
int32_t host_seek(HostUtilFile* f, double o) { return hostUtilSeek(f, o); }
int32_t host_read(HostUtilFile* f, void* b, int64_t n) { return hostUtilRead(f, b, n); }
int32_t host_write(HostUtilFile* f, const void* b, int64_t n) { return hostUtilWrite(f, b, n); }
const CovFileOps kHostOps = {host_create, host_seek, host_read, host_write};

const CovFileOps& ops(const PelCovContext* ctx) {
    return ctx->file_ops != nullptr ? *ctx->file_ops : kHostOps;
}

// Callers rely on this not returning: they go on to use the file with no further check.
[[noreturn]] void fail(PelCovContext* ctx) {
    if (ctx->message != nullptr)
        ctx->message(kMsgRFileFailed);
    else
        hostIssueMessage(kCatalogue, kMsgRFileFailed);
    cov_stop(ctx, kStepError);
    // A stop that returns (a test's) leaves by an exception; the host's
    // never returns.
    __builtin_unreachable();
}

}  // namespace

void keep_r_rows(PelCovContext* ctx, const double* R, int64_t n, bool diagonal, int32_t a,
                 int32_t b) {
    const CovFileOps& io = ops(ctx);
    if (ctx->r_file == nullptr) {
        UtilFileSpec desc;
        std::memset(&desc, 0, sizeof desc);
        std::memset(desc.library, ' ', sizeof desc.library);
        std::memset(desc.member, ' ', sizeof desc.member);
        std::memcpy(desc.member, kRFileName, 8);
        std::memcpy(desc.member_type, kUtilityType, 8);
        desc.flags = kUtilFileFlags;
        desc.count = 8;
        HostUtilFile* file = nullptr;
        const int32_t status = io.create(&file, &desc, 0);
        // Both the status bits and the handle must be good before the context takes the file, so a
        // non-null r_file means creation succeeded.
        if ((static_cast<uint32_t>(status) & kUtilCreateOkMask) != kUtilCreateOk || file == nullptr)
            fail(ctx);
        ctx->r_file = file;
    }
    if (io.seek(ctx->r_file, 0.0) != 0) fail(ctx);
    for (int64_t i = 0; i < n; ++i) {
        const double* row = R + i * (i + 1) / 2;
        // For n = 3 the diagonal form takes 24 bytes and the triangle 8 + 16 + 24 = 48, so the two
        // layouts cannot be read as each other.
        const int32_t status =
            diagonal ? io.write(ctx->r_file, row + i, 8) : io.write(ctx->r_file, row, 8 * (i + 1));
        if (status < 0) fail(ctx);
    }
    // Marked only once every row is written; build_r_subsubject sets the subject to -1 when it
    // keeps no copy.
    ctx->r_file_subject = a;
    ctx->r_file_block = b;
}

void read_kept_r(PelCovContext* ctx, double* R, int64_t n, bool diagonal) {
    const CovFileOps& io = ops(ctx);
    if (ctx->r_file == nullptr || io.seek(ctx->r_file, 0.0) != 0) fail(ctx);
    // The diagonal form reads one entry per row, so the others must be cleared here.
    std::memset(R, 0, sizeof(double) * n * (n + 1) / 2);
    for (int64_t i = 0; i < n; ++i) {
        double* row = R + i * (i + 1) / 2;
        const int32_t status =
            diagonal ? io.read(ctx->r_file, row + i, 8) : io.read(ctx->r_file, row, 8 * (i + 1));
        if (status < 0) fail(ctx);
    }
}

}  // namespace ovr::peltrax
