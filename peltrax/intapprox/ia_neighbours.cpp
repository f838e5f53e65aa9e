// The neighbours of the integral approximation: the subjects' rows as the
// data pass's loader leaves them, G and its derivatives from the covariance
// structures bound to the fit, and the host's utility files.
#include <algorithm>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/abi/utility_file.h"
#include "peltrax/data/fit_adapter.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/intapprox/intapprox.h"

namespace ovr::peltrax {
namespace {

int32_t subject_rows(PelFitContext* ctx, int32_t s) { return bound_subject_rows(ctx, s); }

// Row o of subject s from the loaded rows (the subject is loaded when another
// one is held). The response of events/trials becomes the proportion.
int32_t subject_observation(PelFitContext* ctx, int32_t s, int32_t o, IaObservation* obs) {
    const GroupData* d = ctx->data;
    const SubjectRows* r = d != nullptr ? d->rows : nullptr;
    if (r == nullptr || r->current_subject != s) {
        if (bound_subject_rows(ctx, s) < 0) return 2;
        r = ctx->data->rows;
    }
    if (o < 0 || o >= r->subject_row_count) return 2;
    const int32_t p = ctx->fixed_column_count;
    const int32_t width = std::min(p, r->design_width);
    const double* x = r->subject_design + int64_t(o) * r->design_width;
    const int32_t cuts = ordinal_cut_count(ctx);
    if (cuts > 0) {
        // An ordinal response: its columns are the cut-points (no design
        // value: they enter through the observed category) and the design
        // columns after the intercept.
        for (int32_t j = 0; j < p; ++j) {
            const int32_t c = j - cuts + 1;
            obs->x[j] = j >= cuts && c < r->design_width ? x[c] : 0.0;
        }
    } else if (const int32_t cats = glogit_category_count(ctx); cats > 0) {
        // A nominal response: each design column once per category but the
        // reference one, column c of category m at c (k - 1) + m.
        for (int32_t j = 0; j < p; ++j) {
            const int32_t c = j / cats;
            obs->x[j] = c < r->design_width ? x[c] : 0.0;
        }
    } else {
        for (int32_t j = 0; j < p; ++j) obs->x[j] = j < width ? x[j] : 0.0;
    }
    const int32_t q = ctx->re_count;
    if (q != r->z_width) return 2;
    std::memcpy(obs->z, r->subject_z + int64_t(o) * q, sizeof(double) * size_t(q));
    const double trials = r->row_trials[o];
    const bool events = d->at_trials >= 0;
    if (events && !(trials > 0)) return 2;
    obs->trials = events ? trials : 1.0;
    obs->y = events ? r->row_response[o] / trials : r->row_response[o];
    obs->offset = r->row_offset[o];
    obs->weight = r->row_weight[o];
    obs->freq = r->row_frequency[o];
    // Level weights multiply the observation's log likelihood (the inner
    // levels' and its own) and the subject's marginal term (the outermost).
    if (r->row_level_weight != nullptr) {
        obs->freq *= r->row_level_weight[o];
        obs->outer_weight = r->row_outer_weight[o];
    }
    obs->number = r->row_obs_number != nullptr ? r->row_obs_number[o] : 0;
    return 0;
}

int32_t subject_g(PelFitContext* ctx, const double* theta, double* g) { return bound_g_dense(ctx, theta, -1, g); }

int32_t g_derivative(PelFitContext* ctx, const double* theta, int32_t l, double* dg) {
    if (l < 0) return 1;
    return bound_g_dense(ctx, theta, l, dg);
}

int32_t g_layout(PelFitContext* ctx, int32_t capacity, int32_t* order, char* diagonal) {
    return bound_g_layout(ctx, capacity, order, diagonal);
}

int32_t g_blocks(PelFitContext* ctx, const double* theta, int32_t l, double* out) {
    return bound_g_blocks(ctx, theta, l, out);
}

// The RANDOM statement of every column of a subject and the statement's
// replicate (its own SUBJECT= level when the group is one subject).
int32_t column_units(PelFitContext* ctx, int32_t* level, int32_t* replicate) {
    const RandomEffectsSetup* r = ctx->data != nullptr ? ctx->data->random : nullptr;
    if (r == nullptr || r->q != ctx->re_count) return -1;
    std::fill_n(level, r->q, -1);
    int32_t levels = 0;
    for (int32_t k = 0; k < r->effect_count; ++k) {
        const RandomColumnEffect& c = r->effects[k];
        const int32_t copies = c.subject_var >= 0 || c.nested != nullptr ? std::max(c.subject_levels, 1) : 1;
        for (int32_t rep = 0; rep < copies; ++rep)
            for (int32_t w = 0; w < c.width; ++w) {
                const int64_t at = int64_t(c.block_start) + int64_t(rep) * c.block_width + c.column + w;
                if (at < 0 || at >= r->q) return -1;
                level[at] = c.statement;
                replicate[at] = rep;
            }
        levels = std::max(levels, c.statement + 1);
    }
    for (int32_t j = 0; j < r->q; ++j)
        if (level[j] < 0) return -1;
    return levels;
}

int32_t category_columns(PelFitContext* ctx, int32_t* stride) {
    const RandomEffectsSetup* r = ctx->data != nullptr ? ctx->data->random : nullptr;
    if (r == nullptr || r->q != ctx->re_count) return 0;
    return category_column_strides(r, stride);
}

int32_t host_create(HostUtilFile** f, const UtilFileSpec* s, int64_t z) { return hostUtilCreate(f, s, z); }
int32_t host_seek(HostUtilFile* f, double o) { return hostUtilSeek(f, o); }
int32_t host_read(HostUtilFile* f, void* b, int64_t n) { return hostUtilRead(f, b, n); }
int32_t host_write(HostUtilFile* f, const void* b, int64_t n) { return hostUtilWrite(f, b, n); }
int32_t host_close(HostUtilFile* f, int32_t how) { return hostUtilClose(f, how); }

}  // namespace

IntApproxNeighbours bound_intapprox_neighbours() {
    IntApproxNeighbours n{};
    n.subject_obs_count = &subject_rows;
    n.load_observation = &subject_observation;
    n.subject_g = &subject_g;
    n.g_derivative = &g_derivative;
    n.g_layout = &g_layout;
    n.g_blocks = &g_blocks;
    n.file_create = &host_create;
    n.file_seek = &host_seek;
    n.file_read = &host_read;
    n.file_write = &host_write;
    n.file_close = &host_close;
    n.column_units = &column_units;
    n.category_columns = &category_columns;
    return n;
}

IntApproxNeighbours& intapprox_neighbours() {
    static IntApproxNeighbours table = bound_intapprox_neighbours();
    return table;
}

}  // namespace ovr::peltrax
