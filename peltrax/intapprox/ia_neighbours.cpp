// The neighbours of the integral approximation. The subject loader is the
// data pass's; until it is bound the stand-in reports that no observation can
// be loaded. G of one subject is formed here for the VC and UN structures of
// the G-side covariance records until the covariance adapter is bound.
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/abi/utility_file.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/intapprox/intapprox.h"

namespace ovr::peltrax {
namespace {

int32_t no_count(PelFitContext*, int32_t) { return -1; }
int32_t no_load(PelFitContext*, int32_t, int32_t, IaObservation*) { return 2; }

// Visits the G-side records in order with the offset of each block in the
// random effects and its first parameter among the G-side ones. Returns
// false when a record is not of a served type.
template <class F>
bool walk_blocks(PelFitContext* ctx, F&& visit) {
    int32_t offset = 0;
    for (int32_t r = 0; r < ctx->re_record_count; ++r) {
        const RandomEffectRecord* rec = ctx->re_records[r];
        if (rec == nullptr || rec->r_side) continue;
        const int32_t n = rec->struct_order > 0 ? rec->struct_order : 1;
        if (rec->type != kCovVC && rec->type != kCovUN) return false;
        if (rec->type == kCovUN && rec->param_count != n * (n + 1) / 2) return false;
        if (rec->type == kCovVC && rec->param_count != 1 && rec->param_count != n) return false;
        visit(*rec, n, offset);
        offset += n;
    }
    return offset == ctx->re_count;
}

// The element of block `rec` that parameter j of the record sets: (row, col)
// within the block, or every diagonal element for a shared VC variance.
int32_t vc_un_g(PelFitContext* ctx, const double* theta, double* g) {
    const int32_t q = ctx->re_count;
    std::memset(g, 0, sizeof(double) * size_t(q) * size_t(q));
    const bool ok = walk_blocks(ctx, [&](const RandomEffectRecord& rec, int32_t n, int32_t o) {
        const double* t = theta + rec.first_param;
        if (rec.type == kCovVC) {
            for (int32_t i = 0; i < n; ++i) g[(o + i) * q + o + i] = rec.param_count == 1 ? t[0] : t[i];
            return;
        }
        for (int32_t i = 0, k = 0; i < n; ++i)
            for (int32_t j = 0; j <= i; ++j, ++k) {
                g[(o + i) * q + o + j] = t[k];
                g[(o + j) * q + o + i] = t[k];
            }
    });
    return ok ? 0 : 1;
}

int32_t vc_un_derivative(PelFitContext* ctx, const double*, int32_t l, double* dg) {
    const int32_t q = ctx->re_count;
    std::memset(dg, 0, sizeof(double) * size_t(q) * size_t(q));
    bool any = false;
    walk_blocks(ctx, [&](const RandomEffectRecord& rec, int32_t n, int32_t o) {
        const int32_t j = l - rec.first_param;
        if (j < 0 || j >= rec.param_count) return;
        any = true;
        if (rec.type == kCovVC) {
            for (int32_t i = 0; i < n; ++i)
                if (rec.param_count == 1 || i == j) dg[(o + i) * q + o + i] = 1.0;
            return;
        }
        int32_t r = 0;
        while ((r + 1) * (r + 2) / 2 <= j) ++r;
        const int32_t c = j - r * (r + 1) / 2;
        dg[(o + r) * q + o + c] = 1.0;
        dg[(o + c) * q + o + r] = 1.0;
    });
    return any ? 0 : 1;
}

int32_t host_create(HostUtilFile** f, const UtilFileSpec* s, int64_t z) { return hostUtilCreate(f, s, z); }
int32_t host_seek(HostUtilFile* f, double o) { return hostUtilSeek(f, o); }
int32_t host_read(HostUtilFile* f, void* b, int64_t n) { return hostUtilRead(f, b, n); }
int32_t host_write(HostUtilFile* f, const void* b, int64_t n) { return hostUtilWrite(f, b, n); }
int32_t host_close(HostUtilFile* f, int32_t how) { return hostUtilClose(f, how); }

}  // namespace

IntApproxNeighbours standin_intapprox_neighbours() {
    IntApproxNeighbours n{};
    n.subject_obs_count = &no_count;
    n.load_observation = &no_load;
    n.subject_g = &vc_un_g;
    n.g_derivative = &vc_un_derivative;
    n.file_create = &host_create;
    n.file_seek = &host_seek;
    n.file_read = &host_read;
    n.file_write = &host_write;
    n.file_close = &host_close;
    return n;
}

IntApproxNeighbours& intapprox_neighbours() {
    static IntApproxNeighbours table = standin_intapprox_neighbours();
    return table;
}

}  // namespace ovr::peltrax
