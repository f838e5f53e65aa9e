#include "peltrax/data/fit_adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "peltrax/covariance/cov_derivatives.h"
#include "peltrax/covariance/cov_memory.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/multinomial_rows.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/data/structure_inputs.h"
#include "peltrax/data/subjects.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"

namespace ovr::peltrax {
namespace {

template <typename T>
T* take(CovFitBinding* b, int64_t count) {
    return static_cast<T*>(
        cov_alloc(&b->cov, b->cov.pool, std::max<int64_t>(count, 1) * int64_t(sizeof(T)), true));
}

// The covariance-parameter vector of the current evaluation: the covariance
// parameters after the fixed effects the optimisation carries in front.
const double* current_params(const PelFitContext* ctx) {
    const OptimState* o = ctx->optim;
    if (o != nullptr && o->params != nullptr) {
        const int32_t lead = ctx->fixed_effects_optimized ? ctx->optimized_fixed_count : 0;
        return o->params + lead;
    }
    return ctx->covparms;
}

CovFitBinding* container(PelCovContext* c) { return reinterpret_cast<CovFitBinding*>(c); }

int32_t load_bound(PelFitContext* ctx, CovFitBinding* b, int32_t subject, int32_t block = -1);
void pair_slots_after_load(CovFitBinding* b, int32_t subject, int32_t block);

// The scales added to the rows' variances, one per scaled distribution, at
// the parameters the binding follows (each from the first scale position on).
void set_bound_scales(CovFitBinding* b, SubjectRows* rows) {
    const RandomEffectsSetup* s = b->setup;
    if (s->residual_position >= 0 && b->cov.params != nullptr)
        set_added_scales(rows, b->cov.params + s->residual_position);
    else
        set_added_scale(rows, b->cov.scale);
}

// Each G block's Z rows from the loaded subject's full rows, copied once per
// load and only for the routines that read them (V and its derivatives).
void fill_block_rows(CovFitBinding* b) {
    if (b->block_rows_current) return;
    CovWorkspace* ws = b->cov.ws;
    if (b->block_rows == nullptr) {
        int64_t rows = 0;
        for (int32_t k = 0; k < ws->block_count; ++k) rows += b->capacity * ws->block_order[k];
        b->block_rows = take<double>(b, rows);
        for (int64_t k = 0, at = 0; k < ws->block_count; ++k) {
            ws->z_block[k] = b->block_rows + at;
            at += b->capacity * ws->block_order[k];
        }
    }
    const SubjectRows* r = b->fit->data != nullptr ? b->fit->data->rows : nullptr;
    if (r == nullptr) return;
    const int64_t n = b->cov.subject_obs_count;
    const int32_t q = r->z_width;
    for (int32_t k = 0, column = 0; k < ws->block_count; ++k) {
        const int32_t h = ws->block_order[k];
        double* Z = ws->z_block[k];
        for (int64_t i = 0; i < n; ++i)
            std::memcpy(Z + i * h, r->subject_z + i * q + column, sizeof(double) * size_t(h));
        column += h;
    }
    b->block_rows_current = true;
}

// A load the covariance routines ask for: they go on to read the rows.
void cov_load(PelCovContext* c, int32_t a) {
    CovFitBinding* b = container(c);
    if (load_bound(b->fit, b, a) == 0) fill_block_rows(b);
}

// Before a routine that reads the Z rows of `subject`: when that subject is
// the one loaded, its rows are copied now; otherwise the routine loads it.
void rows_for(CovFitBinding* b, int32_t subject) {
    if (b->cov.current_subject == subject) fill_block_rows(b);
}

// Every held matrix is stale once the parameters move; the scale of a
// Residual parameter of the vector multiplies R, a scale added to the rows'
// variances enters their pseudo-scales.
void follow_params_at(CovFitBinding* b, const double* p) {
    const RandomEffectsSetup* s = b->setup;
    b->cov.params = p;
    // R is kept for the derivative passes only when one of them reads it.
    b->cov.keep_r = b->fit->keep_r && b->scale_reads_r ? 1 : 0;
    const int32_t n = b->param_count;
    if (n > 0 && p != nullptr && std::memcmp(b->params_held, p, sizeof(double) * size_t(n)) != 0) {
        std::memcpy(b->params_held, p, sizeof(double) * size_t(n));
        cov_workspace_invalidate(b->cov.ws);
    }
    b->cov.scale = s->residual_position >= 0 && p != nullptr ? p[s->residual_position] : 1.0;
    SubjectRows* rows = b->fit->data != nullptr ? b->fit->data->rows : nullptr;
    const bool added = rows != nullptr && rows->added_scale;
    b->cov.scale_vector = s->residual_position >= 0 && !added ? 1 : 0;
    if (added) set_bound_scales(b, rows);
}

void follow_params(CovFitBinding* b) { follow_params_at(b, current_params(b->fit)); }

int32_t load_bound(PelFitContext* ctx, CovFitBinding* b, int32_t subject, int32_t block) {
    GroupData* d = ctx->data;
    EngineSubject* es = ctx->engine_subject;
    if (es != nullptr) es->rv_state = kRvStale;
    b->block_rows_current = false;
    follow_params(b);
    const int32_t loaded = block < 0 ? load_subject(ctx, subject, ctx->fixed_solution)
                                     : load_subject_block(ctx, subject, block, ctx->fixed_solution);
    if (loaded != kLoadOk) return kEngineLoadFailed;
    const SubjectRows* r = d->rows;
    // R-side blocks that are the sub-subjects: the loaded subject's blocks,
    // or the one block loaded.
    if (b->setup->r_by_subsubject)
        for (int32_t k = 0; k < b->setup->record_count; ++k) {
            RandomEffectRecord& rec = b->setup->records[k];
            if (!rec.r_side) continue;
            const bool whole = block < 0 && d->level_counts != nullptr;
            rec.r_block_count = whole ? d->block_count : 1;
            rec.r_block_sizes = whole ? d->level_counts[subject] : nullptr;
        }
    const int64_t n = r->subject_row_count;
    if (n > b->capacity) return kEngineLoadFailed;
    PelCovContext& c = b->cov;
    c.current_subject = subject;
    c.subject_obs_count = int32_t(n);
    if (r->added_scale) {
        set_bound_scales(b, d->rows);
        c.scale_vector = 0;
    }
    c.row_pseudo_scale = r->row_pseudo_scale;
    c.row_phi_term = r->row_phi_term;
    c.row_scale_index = r->added_scale && r->scale_count > 1 ? r->row_scale_index : nullptr;
    c.row_scale_curvature = r->added_scale ? r->row_scale_curvature : nullptr;
    c.row_mean = r->row_mean;
    // A new subject's rows: nothing held belongs to it.
    c.ws->rv_state = kStateNone;
    if (es != nullptr) {
        es->subject_rows = n;
        es->subject_response = r->row_pseudo_response;
        es->subject_x_rows = r->subject_design;
        es->subject_z_rows = r->subject_z;
    }
    pair_slots_after_load(b, subject, block);
    return 0;
}

CovFitBinding* bound(PelFitContext* ctx) {
    CovFitBinding* b = covariance_binding(ctx);
    if (b != nullptr) follow_params(b);
    return b;
}

// Without a binding nothing is inverted: the loaded subject's matrix is
// stale and never taken as positive definite.
void nothing_inverted(PelFitContext* ctx) {
    EngineSubject* es = ctx->engine_subject;
    if (es == nullptr) return;
    es->rv_state = kRvStale;
    es->v_flags = 0;
    es->r_flags = 0;
}

// The loaded subject's matrix handed to the engine with its log-determinant
// and whether it was inverted as positive definite.
void hand_over(PelFitContext* ctx, CovFitBinding* b, int32_t state, bool ok) {
    EngineSubject* es = ctx->engine_subject;
    const CovWorkspace* ws = b->cov.ws;
    es->rv_state = state;
    es->v_or_r_inverse = ws->subject_matrix;
    if (state == kRvRBlockInverse) {
        es->logdet_r = ws->r_log_det;
        es->r_flags = ok && (ws->r_flags & kFlagPositiveDefinite) ? kFlagInvertedPd : 0;
    } else {
        es->logdet_v = ws->v_log_det;
        es->v_flags = ok && (ws->v_flags & kFlagPositiveDefinite) ? kFlagInvertedPd : 0;
    }
}

int32_t entry_load(PelFitContext* ctx, int32_t subject) {
    CovFitBinding* b = covariance_binding(ctx);
    if (b == nullptr) return kEngineLoadFailed;
    return load_bound(ctx, b, subject);
}

void entry_factor(PelFitContext* ctx, int32_t subject) {
    CovFitBinding* b = bound(ctx);
    if (b == nullptr || ctx->engine_subject == nullptr) return nothing_inverted(ctx);
    rows_for(b, subject);
    const int32_t st = inverse_factor_v_subject(&b->cov, subject);
    hand_over(ctx, b, kRvInverseFactor, st == kStateVInverseFactor);
}

void entry_inverse(PelFitContext* ctx, int32_t subject) {
    CovFitBinding* b = bound(ctx);
    if (b == nullptr || ctx->engine_subject == nullptr) return nothing_inverted(ctx);
    rows_for(b, subject);
    invert_v_subject(&b->cov, subject);
    hand_over(ctx, b, kRvInverseSweep, b->cov.ws->rv_state == kStateVInverse);
}

void entry_r_inverse(PelFitContext* ctx, int32_t subject) {
    CovFitBinding* b = bound(ctx);
    if (b == nullptr || ctx->engine_subject == nullptr) return nothing_inverted(ctx);
    const int32_t st = inverse_factor_r_block(&b->cov, subject, 0);
    hand_over(ctx, b, kRvRBlockInverse, st == kStateRInverseFactor);
}

const CovParmDescriptor* descriptor_of(const CovFitBinding* b, const CovParmEntry* e) {
    if (e == nullptr) return nullptr;
    if (e->record != nullptr) return static_cast<const CovParmDescriptor*>(e->record);
    const RandomEffectsSetup* s = b->setup;
    return e->position >= 0 && e->position < s->descriptor_count ? &s->descriptors[e->position] : nullptr;
}

bool g_side(const CovParmDescriptor* d) { return d->record != nullptr && !d->record->r_side; }

const RandomEffectRecord* closing(const RandomEffectRecord* r) {
    while (!r->closes_statement) ++r;
    return r;
}

int32_t block_of(const CovWorkspace* ws, const RandomEffectRecord* rec) {
    const RandomEffectRecord* last = closing(rec);
    for (int32_t k = 0; k < ws->block_count; ++k)
        if (ws->block_record[k] == last) return k;
    return -1;
}

int32_t entry_dv(PelFitContext* ctx, const CovParmEntry* e, double* out) {
    CovFitBinding* b = bound(ctx);
    const CovParmDescriptor* d = b != nullptr ? descriptor_of(b, e) : nullptr;
    if (d == nullptr) return 1;
    PelCovContext* c = &b->cov;
    const int64_t n = c->subject_obs_count;
    if (!g_side(d)) {
        r_derivative_subject(c, d, out);
        return 0;
    }
    const int32_t k = block_of(c->ws, d->record);
    if (k < 0) return 1;
    std::memset(out, 0, sizeof(double) * size_t(n * (n + 1) / 2));
    g_derivative_for_param(c, d);
    fill_block_rows(b);
    add_zgz_block(c, k, c->ws->g_secondary[k], out);
    return 0;
}

int32_t entry_d2v(PelFitContext* ctx, const CovParmEntry* ea, const CovParmEntry* eb, double* out) {
    CovFitBinding* b = bound(ctx);
    if (b == nullptr) return -1;
    const CovParmDescriptor* da = descriptor_of(b, ea);
    const CovParmDescriptor* db = descriptor_of(b, eb);
    if (da == nullptr || db == nullptr) return -1;
    PelCovContext* c = &b->cov;
    const int64_t n = c->subject_obs_count;
    if (g_side(da) != g_side(db)) return 0;
    // R-side pairs, the Scale parameter's among them.
    if (!g_side(da)) return r_second_derivative_subject(c, da, db, out) > 0 ? 1 : 0;
    if (closing(da->record) != closing(db->record)) return 0;
    const int32_t k = block_of(c->ws, da->record);
    if (k < 0 || g_second_derivative_for_pair(c, da, db) == 0) return 0;
    std::memset(out, 0, sizeof(double) * size_t(n * (n + 1) / 2));
    fill_block_rows(b);
    add_zgz_block(c, k, c->ws->g_secondary[k], out);
    return 1;
}

// d2G of a pair of G-side parameters of one RANDOM statement over the q
// columns: the statement's block placed at its columns, zero elsewhere.
int32_t entry_d2g(PelFitContext* ctx, const CovParmEntry* ea, const CovParmEntry* eb, double* out) {
    CovFitBinding* b = bound(ctx);
    if (b == nullptr) return -1;
    const CovParmDescriptor* da = descriptor_of(b, ea);
    const CovParmDescriptor* db = descriptor_of(b, eb);
    if (da == nullptr || db == nullptr) return -1;
    if (!g_side(da) || !g_side(db) || closing(da->record) != closing(db->record)) return 0;
    PelCovContext* c = &b->cov;
    const CovWorkspace* ws = c->ws;
    const int32_t k = block_of(ws, da->record);
    if (k < 0 || g_second_derivative_for_pair(c, da, db) == 0) return 0;
    std::memset(out, 0, sizeof(double) * size_t(int64_t(c->q) * (c->q + 1) / 2));
    int64_t at = 0;
    for (int32_t i = 0; i < k; ++i) at += ws->block_order[i];
    const int32_t h = ws->block_order[k];
    if (ws->block_diagonal[k]) {
        for (int32_t i = 0; i < h; ++i) out[(at + i) * (at + i + 3) / 2] = ws->g_secondary[k][i];
    } else {
        packed_put_triangle(ws->g_secondary[k], h, out, at, 0);
    }
    return 1;
}

// A packed q x q matrix from the blocks of one store (their diagonal or
// packed layouts) placed along its diagonal.
void assemble_blocks(const CovWorkspace* ws, double* const* store, int32_t q, double* out) {
    std::memset(out, 0, sizeof(double) * size_t(int64_t(q) * (q + 1) / 2));
    accumulate_packed_blocks(ws->block_count, ws->block_order, ws->block_diagonal, store, out, 0);
}

int32_t entry_g_inverse(PelFitContext* ctx, double* out, double* logdet_g) {
    CovFitBinding* b = bound(ctx);
    if (b == nullptr) return 1;
    PelCovContext* c = &b->cov;
    CovWorkspace* ws = c->ws;
    // The factor of the primary store says whether G is positive definite
    // and gives its log-determinant; the secondary store its inverse.
    inverse_g(c, kStorePrimary);
    if (!ws->g_positive_definite) return 1;
    double log_g = 0.0;
    for (int32_t k = 0; k < ws->block_count; ++k) log_g += ws->block_log_det[k];
    if (ws->g_state[kStoreSecondary - 1] != kStateGInverse) inverse_g(c, kStoreSecondary);
    assemble_blocks(ws, ws->g_secondary, c->q, out);
    *logdet_g = log_g;
    return 0;
}

// The store holding G (e null) or its derivative by the parameter of e, by
// blocks, at the parameters the binding follows; null when e is not a G-side
// parameter.
double* const* g_store_of_binding(CovFitBinding* b, const CovParmEntry* e) {
    PelCovContext* c = &b->cov;
    CovWorkspace* ws = c->ws;
    if (e == nullptr) {
        ws->g_state[kStorePrimary - 1] = kStateNone;
        build_g(c, kStorePrimary);
        return ws->g_primary;
    }
    const CovParmDescriptor* d = descriptor_of(b, e);
    if (d == nullptr || !g_side(d)) return nullptr;
    // The derivative fills the blocks of its own structure only: the other
    // blocks must not keep what the last parameter left in them.
    for (int32_t k = 0; k < ws->block_count; ++k) {
        const int64_t h = ws->block_order[k];
        std::memset(ws->g_secondary[k], 0, sizeof(double) * size_t(ws->block_diagonal[k] ? h : h * (h + 1) / 2));
    }
    g_derivative_for_param(c, d);
    return ws->g_secondary;
}

// G (e null) or its derivative by the parameter of e, packed.
int32_t g_of_binding(CovFitBinding* b, const CovParmEntry* e, double* out) {
    double* const* store = g_store_of_binding(b, e);
    if (store == nullptr) return 1;
    assemble_blocks(b->cov.ws, store, b->cov.q, out);
    return 0;
}

int32_t entry_g(PelFitContext* ctx, const CovParmEntry* e, double* out) {
    CovFitBinding* b = bound(ctx);
    return b != nullptr ? g_of_binding(b, e, out) : 1;
}

// "Name level": the SUBJECT= effect's CLASS level texts at the subject's
// first row.
void entry_label(PelFitContext* ctx, int32_t subject, char* buffer, int32_t size) {
    if (size <= 0) return;
    std::snprintf(buffer, size_t(size), "Subject %d", subject + 1);
    const GroupData* d = ctx->data;
    const effects::ModelDesc* md = ctx->model;
    if (d == nullptr || md == nullptr || d->random == nullptr || d->subject_rows == nullptr ||
        subject < 0 || subject >= d->subject_count || d->subject_rows[subject] <= 0)
        return;
    const int32_t effect = d->random->subject_var;
    if (effect < 0 || size_t(effect) >= md->class_vars.size()) return;
    const int32_t ints = d->index_record_ints;
    int32_t index[8] = {};
    if (ints < 1 || ints > 8) return;
    const int64_t first = d->subject_rows[d->subject_count + subject];
    if (hostUtilSeek(d->index_file, double(first) * 4.0 * ints) < 0 ||
        hostUtilRead(d->index_file, index, int64_t(4) * ints) < 0)
        return;
    double* record = static_cast<double*>(
        pool_allocate(ctx->group_pool, int64_t(8) * std::max(d->record_values, 1), kPoolZeroed));
    if (record == nullptr) return;
    if (read_data_record(ctx, index[0], record)) {
        const effects::ModelVarEntry& v = md->class_vars[size_t(effect)];
        const double x = record[effect];
        if (x >= 0 && x < double(v.level_texts.size()))
            std::snprintf(buffer, size_t(size), "%s %s", v.name.c_str(), v.level_texts[size_t(x)].c_str());
    }
    pool_release(ctx->group_pool, record);
}

bool without_r_side(const RandomEffectsSetup* s) {
    for (int32_t k = 0; k < s->record_count; ++k)
        if (s->records[k].r_side) return false;
    return true;
}

// A subject's sub-subject blocks (one block without them). Within the
// subjects of a SUBJECT= effect they are R's blocks only when R is
// block-diagonal over the sub-subjects: R-side statements whose blocks they
// are, or none; otherwise the subject is one block.
int32_t entry_blocks(PelFitContext* ctx, int32_t) {
    const CovFitBinding* b = covariance_binding(ctx);
    if (b == nullptr) return 0;
    const RandomEffectsSetup* s = b->setup;
    const bool r_blocks = !ctx->has_subject_effect || s == nullptr || s->r_by_subsubject || without_r_side(s);
    return r_blocks ? subject_blocks(ctx) : 1;
}

// One block of the subject in hand (the first subject before any is
// loaded): its rows become the loaded rows.
int32_t entry_select_block(PelFitContext* ctx, int32_t block, int64_t* rows) {
    *rows = 0;
    CovFitBinding* b = covariance_binding(ctx);
    if (b == nullptr || block < 0 || block >= subject_blocks(ctx)) return kEngineLoadFailed;
    const int32_t subject = std::max(b->cov.current_subject, 0);
    const int32_t st = load_bound(ctx, b, subject, block);
    if (st == 0 && ctx->engine_subject != nullptr) *rows = ctx->engine_subject->subject_rows;
    return st;
}

// The rows of a composite pass: the subject's row count (loading it, so
// that a pass starts from the pseudo-data at the current solutions), and
// one row of a subject, loaded when it is not the one in hand.
int32_t entry_row_count(PelFitContext* ctx, int32_t subject) {
    CovFitBinding* b = covariance_binding(ctx);
    if (b == nullptr || load_bound(ctx, b, subject) != 0) return 0;
    return int32_t(ctx->data->rows->subject_row_count);
}

// Loads `subject` unless its rows are the ones in hand: 0, or non-zero
// when it cannot be loaded.
int32_t subject_in_hand(PelFitContext* ctx, CovFitBinding* b, int32_t subject) {
    const SubjectRows* r = ctx->data->rows;
    if (r != nullptr && r->current_subject == subject && b->cov.current_subject == subject) return 0;
    return load_bound(ctx, b, subject);
}

int32_t entry_row(PelFitContext* ctx, int32_t subject, int32_t row, EngineRow* out) {
    CovFitBinding* b = covariance_binding(ctx);
    if (b == nullptr || subject_in_hand(ctx, b, subject) != 0) return kEngineLoadFailed;
    const SubjectRows* r = ctx->data->rows;
    if (row < 0 || row >= r->subject_row_count || r->z_width != ctx->re_count) return kEngineLoadFailed;
    // The pseudo-residual about the fixed part alone: the random effects
    // enter through the pair's variance.
    const int32_t w = ctx->data->q;
    const double* x = r->subject_design + int64_t(row) * w;
    double xb = 0;
    if (ctx->fixed_solution != nullptr)
        for (int32_t j = 0; j < w; ++j) xb += x[j] * ctx->fixed_solution[j];
    out->y = r->row_pseudo_response[row];
    out->m = xb;
    out->s = r->row_pseudo_scale[row];
    out->f = r->row_frequency[row];
    out->z = r->subject_z + int64_t(row) * r->z_width;
    return 0;
}

// The coordinate source of a G-side spatial statement's closing record, or
// null.
const CoordinateSource* g_side_source(const RandomEffectsSetup* s, const RandomEffectRecord& rec) {
    if (rec.r_side || !rec.closes_statement) return nullptr;
    for (int32_t k = 0; k < s->coord_source_count; ++k)
        if (s->coord_sources[k].record == &rec && !s->coord_sources[k].r_side) return &s->coord_sources[k];
    return nullptr;
}

// The G-side coordinate values of one row of a subject, `width` values in
// the order of the G-side spatial statements, as the data records give them
// (missing values as NaN). The subject's index records and their data
// records are read at its first request and kept for the group. Null when
// they cannot be read or the row's observation is not among them.
const double* g_side_row_coordinates(PelFitContext* ctx, CovFitBinding* b, int32_t subject, int32_t row,
                                     int32_t width) {
    GroupData* d = ctx->data;
    const RandomEffectsSetup* s = b->setup;
    const int32_t ints = d->index_record_ints;
    if (d->subject_rows == nullptr || subject < 0 || subject >= d->subject_count || ints < 3) return nullptr;
    const int64_t first = d->subject_rows[d->subject_count + subject];
    const int64_t n = d->subject_rows[subject];
    if (b->g_coord_read == nullptr) {
        int64_t records = 0;
        for (int32_t t = 0; t < d->subject_count; ++t)
            records = std::max(records, d->subject_rows[d->subject_count + t] + d->subject_rows[t]);
        HostPool* pool = b->cov.pool;
        b->g_coord_read = static_cast<uint8_t*>(pool_allocate(pool, d->subject_count, kPoolZeroed));
        b->g_coord_obs = static_cast<int64_t*>(pool_allocate(pool, 8 * std::max<int64_t>(records, 1), kPoolZeroed));
        b->g_coord_values = static_cast<double*>(
            pool_allocate(pool, 8 * std::max<int64_t>(records, 1) * width, kPoolZeroed));
        if (b->g_coord_read == nullptr || b->g_coord_obs == nullptr || b->g_coord_values == nullptr) {
            b->g_coord_read = nullptr;
            return nullptr;
        }
    }
    if (!b->g_coord_read[subject]) {
        std::vector<int32_t> index(size_t(ints) * size_t(std::max<int64_t>(n, 0)));
        if (n > 0 && (hostUtilSeek(d->index_file, double(first) * 4.0 * ints) < 0 ||
                      hostUtilRead(d->index_file, index.data(), int64_t(4 * index.size())) < 0))
            return nullptr;
        std::vector<double> record(size_t(std::max(d->record_values, 1)));
        const double* cont = record.data() + d->class_count;
        for (int64_t k = 0; k < n; ++k) {
            const int32_t* rec = &index[size_t(k) * size_t(ints)];
            if (!read_data_record(ctx, rec[0], record.data())) return nullptr;
            b->g_coord_obs[first + k] = rec[2];
            double* out = b->g_coord_values + (first + k) * width;
            for (int32_t r = 0; r < s->record_count; ++r) {
                const CoordinateSource* src = g_side_source(s, s->records[r]);
                if (src == nullptr) continue;
                for (int32_t c = 0; c < src->count; ++c) {
                    const double x = raw_continuous_value(ctx->model, cont, src->at[c]);
                    *out++ = std::isfinite(x) ? x : std::numeric_limits<double>::quiet_NaN();
                }
            }
        }
        b->g_coord_read[subject] = 1;
    }
    // The row's observation: at its own place unless frequencies repeat
    // rows or a block holds them.
    const int64_t number = ctx->data->rows->row_obs_number[row];
    if (row < n && b->g_coord_obs[first + row] == number) return b->g_coord_values + (first + row) * width;
    for (int64_t k = 0; k < n; ++k)
        if (b->g_coord_obs[first + k] == number) return b->g_coord_values + (first + k) * width;
    return nullptr;
}

// The coordinates a composite pair's distance is measured in, one set per
// statement that has them, in the order of the statements: an R-side
// spatial structure's coordinates of the row, any other R-side structure's
// position of the row in its block (the lag of two rows is the difference
// of their positions), and a G-side spatial structure's coordinate
// variables' values of the row. Other G-side structures give none, so that
// they never hold a pair apart.
int32_t entry_row_coordinates(PelFitContext* ctx, int32_t subject, int32_t row, double* out, int32_t size) {
    CovFitBinding* b = covariance_binding(ctx);
    if (b == nullptr) return out == nullptr ? 0 : -1;
    const RandomEffectsSetup* s = b->setup;
    int32_t length = 0, g_width = 0;
    for (int32_t k = 0; k < s->record_count; ++k) {
        const RandomEffectRecord& rec = s->records[k];
        if (rec.r_side && rec.closes_statement) length += 1 + (rec.coord_count > 0 ? rec.coord_count : 1);
        if (const CoordinateSource* src = g_side_source(s, rec)) {
            length += 1 + src->count;
            g_width += src->count;
        }
    }
    if (out == nullptr || length == 0) return length;
    if (size < length) return -1;
    if (subject_in_hand(ctx, b, subject) != 0) return -1;
    if (row < 0 || row >= ctx->data->rows->subject_row_count) return -1;
    const double* g_values = nullptr;
    if (g_width > 0 && (g_values = g_side_row_coordinates(ctx, b, subject, row, g_width)) == nullptr) return -1;
    int32_t at = 0;
    for (int32_t k = 0; k < s->record_count; ++k) {
        const RandomEffectRecord& rec = s->records[k];
        if (const CoordinateSource* src = g_side_source(s, rec)) {
            out[at++] = src->count;
            for (int32_t t = 0; t < src->count; ++t) out[at++] = *g_values++;
            continue;
        }
        if (!rec.r_side || !rec.closes_statement) continue;
        if (rec.coord_count > 0) {
            if (rec.coords == nullptr) return -1;
            out[at++] = rec.coord_count;
            for (int32_t t = 0; t < rec.coord_count; ++t) out[at++] = rec.coords[int64_t(row) * rec.coord_count + t];
            continue;
        }
        // The row's position as the structure's elements take it: its
        // effect's level, or its place in its block of the subject.
        int64_t first = 0;
        for (int32_t blk = 0; rec.r_block_count >= 2 && blk < rec.r_block_count; ++blk) {
            if (row < first + rec.r_block_sizes[blk]) break;
            first += rec.r_block_sizes[blk];
        }
        out[at++] = 1;
        out[at++] = rec.row_position != nullptr ? rec.row_position[row] : double(row - first);
    }
    return length;
}

// R of the subject in hand (a and b null), dR/da, or d2R/da db into the
// packed `out` of the subject's order, under the rules of the derivative
// matrices of V: 0 with out filled, 1 when the element is zero throughout,
// -1 when R cannot be formed.
int32_t residual_matrix(CovFitBinding* b, int32_t subject, const CovParmDescriptor* da,
                        const CovParmDescriptor* db, double* out) {
    PelCovContext* c = &b->cov;
    const int64_t n = c->subject_obs_count;
    const size_t packed = size_t(n * (n + 1) / 2);
    std::memset(out, 0, sizeof(double) * packed);
    if (da == nullptr) {
        build_r_subsubject(c, subject, 0);
        if (c->ws->r_flags & kFlagRFailed) return -1;
        std::memcpy(out, c->ws->subject_matrix, sizeof(double) * packed);
        return 0;
    }
    if (g_side(da)) return 1;
    if (db == nullptr) {
        r_derivative_subject(c, da, out);
        return 0;
    }
    if (g_side(db)) return 1;
    return r_second_derivative_subject(c, da, db, out) > 0 ? 0 : 1;
}

// The rows' arrays that R and its derivatives read besides the parameters:
// a subject's matrices kept in a slot stay good while a new load of the
// subject gives the same values.
constexpr int32_t kRowArrays = 5;

const void* row_array(const PelCovContext& c, int32_t k, size_t* width) {
    *width = k == 4 ? sizeof(int32_t) : sizeof(double);
    switch (k) {
        case 0: return c.row_pseudo_scale;
        case 1: return c.row_phi_term;
        case 2: return c.row_scale_curvature;
        case 3: return c.row_mean;
        default: return c.row_scale_index;
    }
}

// Whether the slot was formed from the rows now loaded (`take` copies them).
bool slot_rows_match(const CovFitBinding* b, PairResidualSlot* slot, bool take) {
    const PelCovContext& c = b->cov;
    const int64_t n = c.subject_obs_count;
    uint8_t present = 0;
    bool same = slot->rows == n;
    for (int32_t k = 0; k < kRowArrays; ++k) {
        size_t width = 0;
        const void* a = row_array(c, k, &width);
        double* kept = slot->row_arrays + k * b->capacity;
        if (a == nullptr) continue;
        present = uint8_t(present | (1u << k));
        if (take) std::memcpy(kept, a, width * size_t(n));
        else if (same) same = std::memcmp(kept, a, width * size_t(n)) == 0;
    }
    if (take) {
        slot->rows = n;
        slot->arrays_present = present;
    }
    return same && slot->arrays_present == present;
}

void slot_clear(const CovFitBinding* b, PairResidualSlot* slot) {
    slot->subject = -1;
    const int64_t P = b->param_count;
    std::memset(slot->state, 0, size_t(1 + P + P * P));
}

// A load of `subject` (block >= 0: one of its sub-subject blocks) ends the
// slot of that subject unless the rows it was formed from came back alike.
void pair_slots_after_load(CovFitBinding* b, int32_t subject, int32_t block) {
    if (b->pair_slots == nullptr) return;
    for (int32_t k = 0; k < b->pair_slot_count; ++k) {
        PairResidualSlot* slot = &b->pair_slots[k];
        if (slot->subject == subject && slot->rows >= 0 && (block >= 0 || !slot_rows_match(b, slot, false)))
            slot_clear(b, slot);
    }
}

// Bytes the slots' matrices may take: beyond them a matrix is formed for
// each call, as it would be without the slots. The slots' own records take
// at most a quarter of that.
constexpr int64_t kPairSlotBytes = int64_t(64) << 20;

// The slots, made on first use: one per subject as far as their records
// fit, at least two (the two rows of a pair); null when the parameters are
// too many to index their second derivatives.
PairResidualSlot* pair_slots(CovFitBinding* b) {
    if (b->pair_slots != nullptr) return b->pair_slots;
    const int64_t P = b->param_count;
    if (P > 256) return nullptr;
    const int64_t record = 8 * (P + kRowArrays * b->capacity) + 9 * (1 + P + P * P);
    const int64_t subjects = b->fit->data != nullptr ? b->fit->data->subject_count : 2;
    b->pair_slot_count = int32_t(std::max<int64_t>(2, std::min(subjects, kPairSlotBytes / 4 / record)));
    b->pair_slots = take<PairResidualSlot>(b, b->pair_slot_count);
    for (int32_t k = 0; k < b->pair_slot_count; ++k) {
        PairResidualSlot& slot = b->pair_slots[k];
        slot.params = take<double>(b, P);
        slot.row_arrays = take<double>(b, kRowArrays * b->capacity);
        slot.matrix = take<double*>(b, 1 + P + P * P);
        slot.state = take<int8_t>(b, 1 + P + P * P);
        slot.subject = -1;
    }
    return b->pair_slots;
}

// The slot of `subject` at the current parameters, made from an empty one
// or else the one used longest ago when none holds it; null without slots.
PairResidualSlot* slot_of(CovFitBinding* b, int32_t subject) {
    PairResidualSlot* slots = pair_slots(b);
    if (slots == nullptr) return nullptr;
    const int64_t P = b->param_count;
    const double* p = b->cov.params;
    for (int32_t k = 0; k < b->pair_slot_count; ++k) {
        PairResidualSlot* slot = &slots[k];
        if (slot->subject != subject) continue;
        if (P > 0 && (p == nullptr || std::memcmp(slot->params, p, sizeof(double) * size_t(P)) != 0)) {
            slot_clear(b, slot);
            break;
        }
        slot->last_use = ++b->pair_clock;
        return slot;
    }
    PairResidualSlot* slot = &slots[0];
    for (int32_t k = 0; k < b->pair_slot_count && slot->subject >= 0; ++k)
        if (slots[k].subject < 0 || slots[k].last_use < slot->last_use) slot = &slots[k];
    slot_clear(b, slot);
    if (P > 0 && p == nullptr) return nullptr;
    if (P > 0) std::memcpy(slot->params, p, sizeof(double) * size_t(P));
    slot->subject = subject;
    slot->rows = -1;
    slot->last_use = ++b->pair_clock;
    return slot;
}

// The kind of a matrix in a slot (see PairResidualSlot); -1 when a
// parameter has no place.
int64_t slot_kind(const CovFitBinding* b, const CovParmDescriptor* da, const CovParmDescriptor* db) {
    const int64_t P = b->param_count;
    if (da == nullptr) return 0;
    if (da->position < 0 || da->position >= P) return -1;
    if (db == nullptr) return 1 + da->position;
    if (db->position < 0 || db->position >= P) return -1;
    return 1 + P + da->position * P + db->position;
}

// R of `subject` (a and b null), dR/da or d2R/da db standardised: each
// element divided by its rows' pseudo-scales (0 for a row whose scale is
// below the zero tolerance), packed over the subject's rows. 0 with *m and
// *rows; 1 when it is zero throughout; -1 when the subject cannot be loaded
// or R cannot be formed. The matrix stays as it is until the next call.
int32_t standardised_residual(PelFitContext* ctx, CovFitBinding* b, int32_t subject, const CovParmDescriptor* da,
                              const CovParmDescriptor* db, const double** m, int64_t* rows) {
    PairResidualSlot* slot = slot_of(b, subject);
    const int64_t kind = slot != nullptr ? slot_kind(b, da, db) : -1;
    if (kind >= 0 && slot->state[kind] != 0) {
        *m = slot->matrix[kind];
        *rows = slot->rows;
        return slot->state[kind] == 1 ? 0 : slot->state[kind] == 2 ? 1 : -1;
    }
    if (subject_in_hand(ctx, b, subject) != 0) return -1;
    const int64_t n = b->cov.subject_obs_count;
    *rows = n;
    if (b->pair_work == nullptr) b->pair_work = take<double>(b, b->capacity * (b->capacity + 1) / 2);
    double* work = b->pair_work;
    double* out = work;  // standardised in place when no slot keeps it
    const int32_t st = residual_matrix(b, subject, da, db, work);
    if (kind >= 0) {
        if (slot->rows != n) slot_rows_match(b, slot, true);
        const int64_t bytes = std::max<int64_t>(b->capacity * (b->capacity + 1) / 2, 1) * 8;
        if (st == 0 && slot->matrix[kind] == nullptr && b->pair_bytes + bytes <= kPairSlotBytes) {
            slot->matrix[kind] = static_cast<double*>(pool_allocate(b->cov.pool, bytes, kPoolOrdinary));
            if (slot->matrix[kind] != nullptr) b->pair_bytes += bytes;
        }
        if (st != 0 || slot->matrix[kind] != nullptr) slot->state[kind] = int8_t(st == 0 ? 1 : st == 1 ? 2 : 3);
        if (st == 0 && slot->matrix[kind] != nullptr) out = slot->matrix[kind];
    }
    if (st != 0) return st < 0 ? -1 : 1;
    const double zt = ctx->zero_tolerance;
    const double* s = ctx->data->rows->row_pseudo_scale;
    for (int64_t u = 0; u < n; ++u)
        for (int64_t v = 0; v <= u; ++v)
            out[u * (u + 1) / 2 + v] = s[u] < zt || s[v] < zt ? 0.0 : work[u * (u + 1) / 2 + v] / (s[u] * s[v]);
    *m = out;
    *rows = n;
    return 0;
}

// The residual covariances of two rows of a composite pass, (r_ii, r_jj,
// r_ij), each divided by the rows' pseudo-scales, since the pass works on
// standardised rows; r_ij is 0 for rows of different subjects. With a the
// first derivatives by a, with a and b the second derivatives (1 when they
// are not zero throughout). R that cannot be formed gives NaN, which fails
// the evaluation. A subject's matrices are formed once for all its pairs at
// the same parameters.
int32_t entry_pair_residual(PelFitContext* ctx, int32_t si, int32_t ri, int32_t sj, int32_t rj,
                            const CovParmEntry* ea, const CovParmEntry* eb, double* triple) {
    triple[0] = triple[1] = triple[2] = 0.0;
    CovFitBinding* b = bound(ctx);
    const CovParmDescriptor* da = b != nullptr ? descriptor_of(b, ea) : nullptr;
    const CovParmDescriptor* db = b != nullptr ? descriptor_of(b, eb) : nullptr;
    auto failed = [&] {
        triple[0] = triple[1] = triple[2] = std::numeric_limits<double>::quiet_NaN();
        return 0;
    };
    if (b == nullptr || (ea != nullptr && da == nullptr) || (eb != nullptr && db == nullptr)) return failed();
    bool nonzero = false;
    // One subject's rows x and y (or x alone): their standardised elements.
    auto take_rows = [&](int32_t subject, int32_t x, int32_t y, double* xx, double* yy, double* xy) {
        const double* m = nullptr;
        int64_t n = 0;
        const int32_t st = standardised_residual(ctx, b, subject, da, db, &m, &n);
        if (st < 0) return -1;
        if (x < 0 || x >= n || y >= n) return -1;
        if (st == 1) return 0;
        nonzero = true;
        auto element = [&](int64_t u, int64_t v) {
            const int64_t hi = std::max(u, v), lo = std::min(u, v);
            return m[hi * (hi + 1) / 2 + lo];
        };
        *xx = element(x, x);
        if (y >= 0) {
            *yy = element(y, y);
            *xy = element(x, y);
        }
        return 0;
    };
    double unused = 0.0;
    if (si == sj) {
        if (take_rows(si, ri, rj, &triple[0], &triple[1], &triple[2]) != 0) return failed();
    } else if (take_rows(si, ri, -1, &triple[0], &unused, &unused) != 0 ||
               take_rows(sj, rj, -1, &triple[1], &unused, &unused) != 0) {
        return failed();
    }
    return eb != nullptr && nonzero ? 1 : 0;
}

}  // namespace

int32_t bound_subject_rows(PelFitContext* ctx, int32_t subject) {
    CovFitBinding* b = covariance_binding(ctx);
    if (b == nullptr || load_bound(ctx, b, subject) != 0) return -1;
    return int32_t(ctx->data->rows->subject_row_count);
}

bool bound_residual_diagonals(PelFitContext* ctx, int64_t count, std::vector<double>* out) {
    CovFitBinding* b = covariance_binding(ctx);
    if (b == nullptr || !b->cov.r_side || ctx->data == nullptr) return false;
    out->assign(size_t(std::max<int64_t>(count, 0)), std::numeric_limits<double>::quiet_NaN());
    std::vector<double> packed;
    const double zt = ctx->zero_tolerance;
    for (int32_t s = 0; s < ctx->data->subject_count; ++s) {
        if (load_bound(ctx, b, s) != 0) return false;
        const SubjectRows* r = ctx->data->rows;
        const int64_t n = r->subject_row_count;
        if (n <= 0) continue;
        packed.resize(size_t(n * (n + 1) / 2));
        if (residual_matrix(b, s, nullptr, nullptr, packed.data()) != 0) return false;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t k = r->row_obs_number[i] - 1;
            const double si = r->row_pseudo_scale[i];
            if (k < 0 || k >= count || !(si >= zt) || si == 0.0) continue;
            (*out)[size_t(k)] = packed[size_t(i * (i + 3) / 2)] / (si * si);
        }
    }
    return true;
}

namespace {

// The binding following `theta`, where l is G (l < 0) or one of its
// parameters; null otherwise.
CovFitBinding* binding_for_g(PelFitContext* ctx, const double* theta, int32_t l) {
    CovFitBinding* b = covariance_binding(ctx);
    if (b == nullptr || theta == nullptr) return nullptr;
    const RandomEffectsSetup* s = b->setup;
    if (l >= s->g_params || (l >= 0 && l >= s->covparms)) return nullptr;
    follow_params_at(b, theta);
    return b;
}

}  // namespace

int32_t bound_g_dense(PelFitContext* ctx, const double* theta, int32_t l, double* out) {
    CovFitBinding* b = binding_for_g(ctx, theta, l);
    if (b == nullptr) return 1;
    const RandomEffectsSetup* s = b->setup;
    const int32_t q = b->cov.q;
    // One packed area serves every call: G and its derivatives are asked for
    // at each evaluation, and an area of this size taken and given back each
    // time is mapped and zeroed anew.
    if (b->packed_g == nullptr) b->packed_g = take<double>(b, int64_t(q) * (q + 1) / 2);
    double* packed = b->packed_g;
    const int32_t st = g_of_binding(b, l < 0 ? nullptr : &s->entries[l], packed);
    bool any = false;
    if (st == 0)
        for (int32_t i = 0; i < q; ++i)
            for (int32_t j = 0; j <= i; ++j) {
                const double v = packed[int64_t(i) * (i + 1) / 2 + j];
                out[int64_t(i) * q + j] = out[int64_t(j) * q + i] = v;
                any = any || v != 0.0;
            }
    if (st != 0) return 1;
    return l < 0 || any ? 0 : 1;
}

int32_t bound_g_layout(PelFitContext* ctx, int32_t capacity, int32_t* order, char* diagonal) {
    CovFitBinding* b = covariance_binding(ctx);
    if (b == nullptr || b->cov.ws == nullptr) return -1;
    const CovWorkspace* ws = b->cov.ws;
    int64_t columns = 0;
    for (int32_t k = 0; k < ws->block_count; ++k) {
        columns += ws->block_order[k];
        if (k < capacity) {
            order[k] = ws->block_order[k];
            diagonal[k] = ws->block_diagonal[k] ? 1 : 0;
        }
    }
    return columns == b->cov.q ? ws->block_count : -1;
}

int32_t bound_g_blocks(PelFitContext* ctx, const double* theta, int32_t l, double* out) {
    CovFitBinding* b = binding_for_g(ctx, theta, l);
    if (b == nullptr) return 1;
    const RandomEffectsSetup* s = b->setup;
    const CovWorkspace* ws = b->cov.ws;
    double* const* store = g_store_of_binding(b, l < 0 ? nullptr : &s->entries[l]);
    if (store == nullptr) return 1;
    bool any = false;
    for (int32_t k = 0; k < ws->block_count; ++k) {
        const int64_t h = ws->block_order[k];
        const int64_t n = ws->block_diagonal[k] ? h : h * (h + 1) / 2;
        for (int64_t i = 0; i < n; ++i) any = any || store[k][i] != 0.0;
        std::memcpy(out, store[k], sizeof(double) * size_t(n));
        out += n;
    }
    return l < 0 || any ? 0 : 1;
}

CovFitBinding* covariance_binding(PelFitContext* ctx) {
    GroupData* d = ctx->data;
    if (d == nullptr || d->random == nullptr) return nullptr;
    if (d->cov_binding != nullptr) return d->cov_binding;
    HostPool* pool = ctx->group_pool != nullptr ? ctx->group_pool : ctx->procedure_pool;
    auto* b = static_cast<CovFitBinding*>(pool_allocate(pool, sizeof(CovFitBinding), kPoolZeroed));
    if (b == nullptr) return nullptr;
    RandomEffectsSetup* s = d->random;
    b->fit = ctx;
    b->setup = s;
    // A multinomial observation is k - 1 correlated rows, one R block each.
    const int32_t rows_per_obs = multinomial_row_factor(ctx);
    b->capacity = std::max<int64_t>(d->max_subject_rows, 1) * rows_per_obs;
    PelCovContext& c = b->cov;
    c.pool = pool;
    c.long_pool = pool;
    c.tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : kCovTolDefault;
    c.tol_chol = ctx->chol_tolerance > 0 ? ctx->chol_tolerance : kCovTolDefault;
    c.debug_level = ctx->debug_level;
    c.records = s->records;
    c.record_count = s->record_count;
    c.q = s->q;
    c.largest_subject = int32_t(b->capacity);
    c.has_subject_effect = d->subject_mode != kSubjectsNone;
    c.r_side = s->r_structures;
    c.current_subject = -1;
    c.r_file_subject = -1;
    c.r_file_block = -1;
    c.dist = ctx->dist;
    c.link = ctx->link;
    c.load_subject = &cov_load;
    if (ctx->dist == kDistMultinomial) {
        c.categories = rows_per_obs + 1;
        c.cumulative = ctx->cumulative ? 1 : 0;
        c.method = 1;
    }
    c.pivot_mask = take<char>(b, s->q);
    c.zero_derivative = take<uint8_t>(b, s->descriptor_count);
    c.powa_log = take<double>(b, 8);
    b->param_count = s->covparms;
    b->params_held = take<double>(b, s->covparms);
    for (int32_t k = 0; k < s->descriptor_count && c.r_side; ++k)
        b->scale_reads_r = b->scale_reads_r || (s->descriptors[k].record == nullptr &&
                                                s->descriptors[k].param_class == kParmScale);
    cov_workspace_create(&c);
    d->cov_binding = b;
    return b;
}

void bind_covariance_callees(EngineCallees* t) {
    t->load_subject = &entry_load;
    t->invert_v_from_factor = &entry_factor;
    t->invert_v_subject = &entry_inverse;
    t->v_derivative = &entry_dv;
    t->v_second_derivative = &entry_d2v;
    t->subject_label = &entry_label;
    t->subject_block_list = &entry_blocks;
    t->select_subject_block = &entry_select_block;
    t->invert_r_block = &entry_r_inverse;
    t->g_inverse = &entry_g_inverse;
    t->g_matrix = &entry_g;
    t->g_second_matrix = &entry_d2g;
    t->subject_row_count = &entry_row_count;
    t->load_row = &entry_row;
    t->pair_residual = &entry_pair_residual;
    t->row_coordinates = &entry_row_coordinates;
}

}  // namespace ovr::peltrax
