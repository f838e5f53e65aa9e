#include "peltrax/data/load_subject.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/effects/design_context.h"
#include "common/effects/design_row.h"
#include "common/effects/model_desc.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/levelize/classify.h"
#include "peltrax/data/data_messages.h"
#include "peltrax/data/multinomial_rows.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/data/structure_inputs.h"
#include "peltrax/data/subjects.h"
#include "peltrax/data/subsubjects.h"
#include "peltrax/records/step_services.h"
#include "peltrax/data/data_pass.h"

namespace ovr::peltrax {
namespace {

// The smallest slope or scale a row may have.
constexpr double kSmallestScale = 1.491668147e-154;

double* doubles(PelFitContext* ctx, double count) {
    const int64_t n = std::max<int64_t>(check_alloc_size(ctx, count), 1);
    auto* p = static_cast<double*>(pool_allocate(ctx->group_pool, 8 * n, kPoolZeroed));
    if (p == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
    return p;
}

// The negative binomial fitted by pseudo-likelihood: its scale k is a
// covariance parameter of the pseudo-data, added to each row's variance
// mu + k mu^2 (the generated variance; a user's _VARIANCE_ is taken with a
// profiled scale instead).
// A distribution taken from the data with one scaled distribution: its
// scale adds to the variances of that distribution's rows alone.
bool scale_added(const PelFitContext* ctx) {
    const bool by_obs = by_observation_added_scale(ctx);
    return (by_obs || (ctx->dist == kDistNegBin && ctx->scale_handling != 2 && !ctx->user_variance)) &&
           ctx->data != nullptr && ctx->data->random != nullptr && ctx->data->random->residual_position >= 0;
}

SubjectRows* rows_of(PelFitContext* ctx, GroupData* d) {
    if (d->rows != nullptr) return d->rows;
    auto* r = static_cast<SubjectRows*>(pool_allocate(ctx->group_pool, sizeof(SubjectRows), kPoolZeroed));
    if (r == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
    // A multinomial observation takes one row per category but the last.
    const double m = double(std::max<int64_t>(d->max_subject_rows, 1)) * multinomial_row_factor(ctx);
    r->capacity = int64_t(m);
    r->design_width = multinomial_design_width(ctx);
    r->subject_design = doubles(ctx, m * std::max(r->design_width, 1));
    const int32_t q = d->random != nullptr ? d->random->q : 0;
    r->z_width = q;
    r->subject_z = doubles(ctx, m * std::max(q, 1));
    for (double** a : {&r->row_response, &r->row_mean, &r->row_pseudo_response, &r->row_pseudo_scale,
                       &r->row_variance, &r->row_offset, &r->row_trials, &r->row_eta, &r->row_weight,
                       &r->row_frequency})
        *a = doubles(ctx, m);
    if (d->level_weights != nullptr) {
        r->row_outer_weight = doubles(ctx, m);
        r->row_level_weight = doubles(ctx, m);
    }
    r->row_obs_number = static_cast<int64_t*>(pool_allocate(ctx->group_pool, int64_t(8.0 * m), kPoolZeroed));
    if (r->row_obs_number == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
    r->coord_width = d->random != nullptr ? d->random->r_coord_width : 0;
    if (r->coord_width > 0) {
        r->row_coord_values = doubles(ctx, m * r->coord_width);
        r->row_coords = doubles(ctx, m * r->coord_width);
    }
    r->added_scale = scale_added(ctx) ? 1 : 0;
    if (r->added_scale) {
        for (double** a : {&r->row_scale_base, &r->row_scale_slope, &r->row_phi_term, &r->row_scale_curvature})
            *a = doubles(ctx, m);
        r->row_scale_index = static_cast<int32_t*>(pool_allocate(ctx->group_pool, int64_t(4.0 * m) + 4, kPoolZeroed));
        if (r->row_scale_index == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
        r->scale_count = std::clamp(d->random->scale_count, 1, kMaxAddedScales);
        if (ctx->dist == kDistByObs && d->dist.scale_of_code[kDistBeta - 1] >= 0 &&
            d->dist.scale_of_code[kDistBeta - 1] < kMaxAddedScales)
            r->scale_inverse[d->dist.scale_of_code[kDistBeta - 1]] = 1;
    }
    d->rows = r;
    return r;
}

double value_of(const ::ProgramSymbol* s, double fallback) {
    return s != nullptr && s->value != nullptr ? *static_cast<const double*>(s->value) : fallback;
}

// d_MU_/d_LINP_ as the derivative program left it.
double mean_slope(const PelFitContext* ctx) {
    const ::DerivativeProgram* dp = ctx->d_mean[0];
    if (dp == nullptr || dp->count == 0 || dp->entries == nullptr || dp->entries[0] == nullptr ||
        dp->entries[0]->value == nullptr)
        return effects::missing_value();
    return *static_cast<const double*>(dp->entries[0]->value);
}

}  // namespace

void record_design_row(PelFitContext* ctx, const double* record, double* row) {
    effects::DesignContext design(ctx->model);
    record_design_row(ctx, record, row, design);
}

void record_design_row(PelFitContext* ctx, const double* record, double* row, effects::DesignContext& design) {
    const GroupData* d = ctx->data;
    effects::ModelDesc* md = ctx->model;
    std::vector<int32_t>& levels = design.levels;
    levels.resize(size_t(d->class_count));
    for (int32_t c = 0; c < d->class_count; ++c) levels[size_t(c)] = int32_t(record[size_t(c)]);
    const double* values = record + d->class_count;
    if (md->effect_work.size() < md->effects.size()) md->effect_work.resize(md->effects.size());
    for (size_t e = 0; e < md->effects.size(); ++e) {
        const effects::EffectEntry& ef = md->effects[e];
        double product = 1.0;
        for (int32_t j : ef.cont_vars)
            if (md->cont_vars[size_t(j)].var != nullptr) product *= values[size_t(j)];
        md->effect_work[e].value = product;
        int32_t& position = md->effect_work[e].position;
        position = ef.combination_count == 0 ? -1 : effect_level_position(ef, levels.data());
    }
    effects::design_row(design, values, levels.data(), row);
}

void working_design_rows(const PelFitContext* ctx, double* x, int64_t rows, int32_t width) {
    const double* cs = ctx->column_centres_scales;
    if (!ctx->scaled_columns || cs == nullptr) return;
    const int64_t N = int64_t(ctx->fixed_column_count) + ctx->re_total;
    for (int64_t k = 0; k < rows; ++k) {
        double* row = x + k * width;
        for (int32_t j = 0; j < width; ++j) row[j] = (row[j] - (ctx->no_intercept ? 0.0 : cs[j])) / cs[N + j];
    }
}

double* program_data_cell(PelFitContext* ctx, const char* name) {
    if (name == nullptr) return nullptr;
    auto* s = static_cast<::ProgramSymbol*>(hostProgFindVar(name, int32_t(std::strlen(name)), ctx->program));
    return s != nullptr && s->type == kProgTypeNumeric ? static_cast<double*>(s->value) : nullptr;
}

namespace {

// Whether `count` doubles keep to the memory rule of the observation passes:
// no more than half the available memory.
bool within_memory_rule(double count) {
    int32_t kilobytes = 0;
    return count <= 2147483647.0 && hostAvailableMemory(&kilobytes, 0) == 0 && 8.0 * count / 512.0 <= double(kilobytes);
}

}  // namespace

bool data_rows_fit(const PelFitContext* ctx, const GroupData* d) {
    const int64_t width = d->q > 0 ? d->q : 1;
    // The rows, and a byte a row for the held flags.
    const double count = double(d->obs_used) * (double(width) + 5.125) + 8.0;
    return d->obs_used >= 1 && ctx->group_pool != nullptr && within_memory_rule(count);
}

DataRowCache* data_row_cache(PelFitContext* ctx, GroupData* d) {
    if (d->data_rows_state == 2) return d->data_rows;
    if (d->data_rows_state == 1) return nullptr;
    d->data_rows_state = 1;
    const int64_t width = d->q > 0 ? d->q : 1;
    if (!data_rows_fit(ctx, d)) return nullptr;
    const int64_t rows = d->obs_used;
    auto* c = static_cast<DataRowCache*>(pool_allocate(ctx->group_pool, sizeof(DataRowCache), kPoolZeroed));
    auto* held = static_cast<uint8_t*>(pool_allocate(ctx->group_pool, rows, kPoolZeroed));
    auto* x = static_cast<double*>(pool_allocate(ctx->group_pool, 8 * rows * width, kPoolOrdinary));
    auto* vals = static_cast<double*>(pool_allocate(ctx->group_pool, 40 * rows, kPoolOrdinary));
    if (c == nullptr || held == nullptr || x == nullptr || vals == nullptr) {
        for (void* b : {static_cast<void*>(c), static_cast<void*>(held), static_cast<void*>(x), static_cast<void*>(vals)})
            if (b != nullptr) pool_release(ctx->group_pool, b);
        return nullptr;
    }
    c->rows = rows;
    c->width = width;
    c->held = held;
    c->x = x;
    c->vals = vals;
    d->data_rows = c;
    d->data_rows_state = 2;
    return c;
}

void hold_data_row(DataRowCache* c, int64_t k, const double* x, double response, double trials, double offset,
                   double weight, double frequency) {
    double* to = c->x + k * c->width;
    std::memcpy(to, x, sizeof(double) * size_t(c->width));
    double* v = c->vals + 5 * k;
    v[0] = response;
    v[1] = trials;
    v[2] = offset;
    v[3] = weight;
    v[4] = frequency;
    c->held[k] = 1;
}

void put_program_values(PelFitContext* ctx, int64_t number) {
    const GroupData* d = ctx->data;
    if (d == nullptr || d->program_values == nullptr || number < 1 || number > d->obs_read) return;
    const uint8_t* at = d->program_values + (number - 1) * ctx->fit_read_bytes;
    for (int32_t k = 0; k < ctx->fit_read_count; ++k) {
        ::ProgramSymbol* s = ctx->fit_reads[k];
        const int32_t bytes = s->type == kProgTypeNumeric ? 8 : s->length;
        std::memcpy(s->value, at, size_t(bytes));
        at += bytes;
    }
}

void put_used_program_values(PelFitContext* ctx, int64_t k) {
    const GroupData* d = ctx->data;
    if (d == nullptr || d->used_obs_index == nullptr || k < 0 || k >= d->obs_used) return;
    put_program_values(ctx, d->used_obs_index[k] + 1);
}

// The rows of every subject kept for the group: what the data give once
// read (the Z rows here, by their nonzero entries; the design rows, responses, offsets, trials, weights
// and frequencies in the group's record cache, found by each row's record),
// and what the statements give at a linearisation point (eta, mean,
// variance, pseudo-response and its scale) until the point moves. A subject's terms are those of the
// fixed effects in `beta_key` and of its own random-effects solution and phi
// (its `key`).
struct SubjectRowCache {
    int32_t subjects;
    int32_t width;    // design width
    int32_t z_width;  // random-effect columns per subject
    int32_t z_stride; // nonzero entries a Z row may hold
    int32_t key_width;
    int64_t* first;   // row offset of each subject
    uint8_t* rows_held;
    uint8_t* terms_held;
    uint8_t beta_null;
    double* beta_key;
    double* keys;     // key_width doubles per subject
    int64_t* obs_number;
    int64_t* record;  // the row's record in the data work file
    int32_t* z_count; // nonzero entries of each Z row
    int32_t* z_col;   // their columns and values, z_stride a row
    double* z_val;
    double* eta;
    double* mean;
    double* variance;
    double* pseudo_response;
    double* pseudo_scale;
    double* scale_slope;  // rows with an added scale only
    double* coords;       // R-side coordinates, coord_width per row
};

namespace {

// The most nonzero entries a Z row can have: one a RANDOM effect, a
// smoother's whole basis; never more than the row's width.
int32_t z_row_stride(const RandomEffectsSetup* s, int32_t z_width) {
    if (s == nullptr) return std::max(z_width, 1);
    int64_t n = 0;
    for (int32_t k = 0; k < s->effect_count; ++k) n += s->effects[k].smoother != nullptr ? s->effects[k].width : 1;
    return int32_t(std::clamp<int64_t>(n, 1, std::max(z_width, 1)));
}

// Per row: the Z row's entries (a value and half a double for the column
// each, half a double for the count), the coordinates, and eight values
// (eta, mean, variance, pseudo-response, pseudo-scale, observation number,
// record and one for rounding), with an added scale one more (its slope); per
// subject its key, offset and two flags. The record cache holds the rest of a row.
double row_cache_doubles(const GroupData* d, int32_t z_width, int32_t z_stride, bool added, int32_t coord_width) {
    const double rows = double(d->obs_used > 0 ? d->obs_used : 0);
    const double subjects = double(d->subject_count);
    return rows * (1.5 * double(z_stride) + 1.0 + (added ? 9.0 : 8.0) + double(coord_width)) +
           subjects * (double(z_width) + 5.0) + double(std::max(d->q, 1)) + 8.0;
}

// The records of the data work file in memory while the loader's first
// pass over the subjects fills the caches: a subject's records lie spread
// over the file, and each read by a seek and a read of its own costs far
// more than reading the whole file in runs once. Held when it keeps to the
// memory rule beside the caches (`cached` doubles); otherwise the records
// are read one by one as before.
void hold_record_image(PelFitContext* ctx, GroupData* d, double cached) {
    if (d->record_image_state != 0) return;
    d->record_image_state = 1;
    const double count = double(d->obs_used) * double(d->record_values);
    if (d->obs_used < 1 || d->subject_count < 1 || !within_memory_rule(count + cached)) return;
    auto* image = static_cast<double*>(pool_allocate(ctx->group_pool, int64_t(8.0 * count), kPoolOrdinary));
    if (image == nullptr) return;
    if (!read_all_data_records(ctx, image)) {
        pool_release(ctx->group_pool, image);
        return;
    }
    d->record_image = image;
    d->record_image_state = 2;
    // A subject without rows is never kept.
    d->image_subjects_left = 0;
    for (int32_t s = 0; s < d->subject_count; ++s) d->image_subjects_left += d->subject_rows[s] > 0 ? 1 : 0;
}

// One more subject's rows kept: after the last the image is released.
void subject_rows_kept(PelFitContext* ctx, GroupData* d) {
    if (d->record_image == nullptr || --d->image_subjects_left > 0) return;
    pool_release(ctx->group_pool, d->record_image);
    d->record_image = nullptr;
    d->record_image_state = 3;
}

// The cache of the group, made at the first load over the group's record
// cache when both keep to the memory rule; null when either is refused, and
// the subjects are read as before.
SubjectRowCache* row_cache(PelFitContext* ctx, GroupData* d, const SubjectRows* r) {
    if (d->row_cache_state == 2) return d->row_cache;
    if (d->row_cache_state == 1 || d->subject_count < 1 || d->subject_rows == nullptr) return nullptr;
    d->row_cache_state = 1;
    if (data_row_cache(ctx, d) == nullptr) return nullptr;
    const int32_t stride = z_row_stride(d->random, r->z_width);
    const double count = row_cache_doubles(d, r->z_width, stride, r->added_scale != 0, r->coord_width);
    if (!within_memory_rule(count)) return nullptr;
    auto* c = static_cast<SubjectRowCache*>(pool_allocate(ctx->group_pool, sizeof(SubjectRowCache), kPoolZeroed));
    auto* block = static_cast<double*>(pool_allocate(ctx->group_pool, int64_t(8.0 * count), kPoolZeroed));
    if (c == nullptr || block == nullptr) {
        if (c != nullptr) pool_release(ctx->group_pool, c);
        if (block != nullptr) pool_release(ctx->group_pool, block);
        return nullptr;
    }
    const int32_t S = d->subject_count;
    const int64_t width = std::max(d->q, 1);
    c->subjects = S;
    c->z_stride = stride;
    c->width = d->q;
    c->z_width = r->z_width;
    c->key_width = r->z_width + 1;
    double* at = block;
    auto take = [&at](int64_t n) {
        double* p = at;
        at += n;
        return p;
    };
    c->first = reinterpret_cast<int64_t*>(take(S + 1));
    c->rows_held = reinterpret_cast<uint8_t*>(take(S / 8 + 1));
    c->terms_held = reinterpret_cast<uint8_t*>(take(S / 8 + 1));
    c->keys = take(int64_t(S) * c->key_width);
    c->beta_key = take(width);
    c->beta_null = 1;
    int64_t rows = 0;
    for (int32_t s = 0; s < S; ++s) {
        c->first[s] = rows;
        rows += std::max<int64_t>(d->subject_rows[s], 0);
    }
    c->first[S] = rows;
    if (rows > d->obs_used) {
        pool_release(ctx->group_pool, block);
        pool_release(ctx->group_pool, c);
        return nullptr;
    }
    c->obs_number = reinterpret_cast<int64_t*>(take(rows));
    c->record = reinterpret_cast<int64_t*>(take(rows));
    c->z_val = take(rows * stride);
    c->z_col = reinterpret_cast<int32_t*>(take((rows * stride + 1) / 2));
    c->z_count = reinterpret_cast<int32_t*>(take((rows + 1) / 2));
    for (double** a : {&c->eta, &c->mean, &c->variance, &c->pseudo_response, &c->pseudo_scale}) *a = take(rows);
    if (r->added_scale) c->scale_slope = take(rows);
    if (r->coord_width > 0) c->coords = take(rows * r->coord_width);
    d->row_cache = c;
    d->row_cache_state = 2;
    const double held_rows = double(d->obs_used) * (double(std::max(d->q, 1)) + 5.125);
    hold_record_image(ctx, d, count + held_rows);
    return c;
}

bool held(const uint8_t* bits, int32_t s) { return (bits[s >> 3] >> (s & 7)) & 1; }
void set_held(uint8_t* bits, int32_t s, bool on) {
    if (on) bits[s >> 3] = uint8_t(bits[s >> 3] | (1 << (s & 7)));
    else bits[s >> 3] = uint8_t(bits[s >> 3] & ~(1 << (s & 7)));
}

// The level weights of used observation `record` into row k.
void row_level_weights(const GroupData* d, SubjectRows* r, int64_t k, int64_t record) {
    if (d->level_weights == nullptr || r->row_outer_weight == nullptr) return;
    r->row_outer_weight[k] = d->level_weights[2 * record];
    r->row_level_weight[k] = d->level_weights[2 * record + 1];
}

// What the data give for n rows of the subject from its row `skip` on into
// r: from the cache when it holds them (the whole subject only), else read
// from the work files (and kept when there is a cache). The observation
// numbers go to `numbers`.
int32_t subject_data_rows(PelFitContext* ctx, GroupData* d, SubjectRows* r, SubjectRowCache* c,
                          int32_t subject, int64_t skip, int64_t n, int64_t* numbers, int32_t block = -1) {
    const int64_t width = d->q;
    const int32_t zw = r->z_width;
    const int64_t at = c != nullptr ? c->first[subject] : 0;
    DataRowCache* dc = c != nullptr ? d->data_rows : nullptr;
    if (c != nullptr && held(c->rows_held, subject)) {
        for (int64_t k = 0; k < n; ++k) {
            const int64_t rec = c->record[at + k];
            std::memcpy(r->subject_design + k * width, dc->x + rec * dc->width, sizeof(double) * size_t(width));
            const double* v = dc->vals + 5 * rec;
            r->row_response[k] = v[0];
            r->row_trials[k] = v[1];
            r->row_offset[k] = v[2];
            r->row_weight[k] = v[3];
            r->row_frequency[k] = v[4];
            row_level_weights(d, r, k, rec);
        }
        if (zw > 0) {
            std::fill_n(r->subject_z, n * zw, 0.0);
            for (int64_t k = 0; k < n; ++k) {
                const int64_t e = (at + k) * c->z_stride;
                double* z = r->subject_z + k * zw;
                for (int32_t a = 0; a < c->z_count[at + k]; ++a) z[c->z_col[e + a]] = c->z_val[e + a];
            }
        }
        std::memcpy(numbers, c->obs_number + at, sizeof(int64_t) * size_t(n));
        if (r->coord_width > 0) {
            std::memcpy(r->row_coord_values, c->coords + at * r->coord_width, sizeof(double) * size_t(n * r->coord_width));
            place_row_coordinates(d->random, r->capacity, r->row_coord_values, n, r->row_coords);
        }
        return kLoadOk;
    }
    const int32_t ints = d->index_record_ints;
    const int64_t first = d->subject_rows[d->subject_count + subject] + skip;
    std::vector<int32_t> index(size_t(ints) * size_t(n));
    if (hostUtilSeek(d->index_file, double(first) * 4.0 * ints) < 0 ||
        hostUtilRead(d->index_file, index.data(), int64_t(4 * index.size())) < 0)
        return kLoadFailed;
    std::vector<double> record(size_t(d->record_values));
    effects::DesignContext design(ctx->model);
    // The rows are kept only when every record has its place in the record cache.
    bool keep = c != nullptr;
    for (int64_t k = 0; k < n; ++k) {
        const int32_t* rec = &index[size_t(k) * size_t(ints)];
        numbers[k] = rec[2];
        // A block's rows: the sub-subject tree gives each row's key the
        // subject and the block it belongs to.
        if (block >= 0 && d->subsubjects != nullptr && ints == 3 + d->subsubjects->key_length) {
            int32_t at[2] = {-1, -1};
            if (d->subsubjects->key_length != 2) return kLoadFailed;
            subsubject_index(d->subsubjects, rec + 3, at);
            if (at[0] != subject || at[1] != block) return kLoadFailed;
        }
        keep = keep && rec[0] >= 0 && rec[0] < dc->rows;
        // The subject's records lie spread over the data: ask for a later
        // row's record and its place in the record cache ahead of their use.
        constexpr int64_t kAhead = 8;
        if (k + kAhead < n) {
            const int64_t later = index[size_t(k + kAhead) * size_t(ints)];
            if (d->record_image != nullptr && later >= 0 && later < d->obs_used)
                __builtin_prefetch(d->record_image + later * d->record_values);
            if (dc != nullptr && later >= 0 && later < dc->rows) {
                __builtin_prefetch(dc->x + later * dc->width, 1);
                __builtin_prefetch(dc->vals + 5 * later, 1);
            }
        }
        if (!read_data_record(ctx, rec[0], record.data())) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kDataRecordUnreadable, rec[2]);
            return kLoadFailed;
        }
        record_design_row(ctx, record.data(), r->subject_design + k * width, design);
        if (zw > 0) random_design_row(ctx, d->random, record.data(), r->subject_z + k * zw, rec[0]);
        r->row_response[k] = record[size_t(d->at_response)];
        r->row_offset[k] = d->at_offset >= 0 ? record[size_t(d->at_offset)] : 0.0;
        r->row_trials[k] = d->at_trials >= 0 ? record[size_t(d->at_trials)] : 1.0;
        r->row_weight[k] = d->at_weight >= 0 ? record[size_t(d->at_weight)] : 1.0;
        r->row_frequency[k] = d->at_freq >= 0 ? record[size_t(d->at_freq)] : 1.0;
        row_level_weights(d, r, k, rec[0]);
        if (r->coord_width > 0) record_coordinates(ctx, d->random, record.data(), rec[1],
                                                   r->row_coord_values + k * r->coord_width);
    }
    if (r->coord_width > 0) place_row_coordinates(d->random, r->capacity, r->row_coord_values, n, r->row_coords);
    // Rows with more nonzero entries than the cache's stride are read again each time.
    for (int64_t k = 0; keep && k < n; ++k) {
        const double* z = r->subject_z + k * zw;
        keep = std::count_if(z, z + zw, [](double v) { return v != 0.0; }) <= c->z_stride;
    }
    if (keep) {
        for (int64_t k = 0; k < n; ++k) {
            const int64_t rec = index[size_t(k) * size_t(ints)];
            c->record[at + k] = rec;
            if (!dc->held[rec])
                hold_data_row(dc, rec, r->subject_design + k * width, r->row_response[k], r->row_trials[k],
                              r->row_offset[k], r->row_weight[k], r->row_frequency[k]);
        }
        for (int64_t k = 0; k < n && zw > 0; ++k) {
            const double* z = r->subject_z + k * zw;
            const int64_t e = (at + k) * c->z_stride;
            int32_t m = 0;
            for (int32_t j = 0; j < zw; ++j)
                if (z[j] != 0.0) {
                    c->z_col[e + m] = j;
                    c->z_val[e + m] = z[j];
                    ++m;
                }
            c->z_count[at + k] = m;
        }
        std::memcpy(c->obs_number + at, numbers, sizeof(int64_t) * size_t(n));
        if (r->coord_width > 0)
            std::memcpy(c->coords + at * r->coord_width, r->row_coord_values, sizeof(double) * size_t(n * r->coord_width));
        set_held(c->rows_held, subject, true);
        subject_rows_kept(ctx, d);
    }
    return kLoadOk;
}

// The key of a subject's terms: its random-effects solution (0 where the
// solutions do not cover it, as the linear predictor takes them) and phi
// (0 with an added scale or a beta response: the kept terms do not depend on it).
void subject_key(const PelFitContext* ctx, const SubjectRows* r, int32_t subject, double* key) {
    const int64_t at = int64_t(subject) * r->z_width;
    const bool covered = ctx->re_solution != nullptr && ctx->re_solution_length >= at + r->z_width;
    for (int32_t j = 0; j < r->z_width; ++j) key[j] = covered ? ctx->re_solution[at + j] : 0.0;
    key[r->z_width] = r->added_scale || ctx->dist == kDistBeta ? 0.0 : ctx->cell_phi;
}

// The squared pseudo-scales without the added scale, from the rows'
// pseudo-scales, and each row's scale: with a distribution taken from the
// data that of its own distribution (-1 when it has none), else the one
// scale. The pseudo-scales are not yet set at any scale.
void added_scale_base(const PelFitContext* ctx, SubjectRows* r, int64_t n) {
    if (!r->added_scale) return;
    for (int64_t k = 0; k < n; ++k) r->row_scale_base[k] = r->row_pseudo_scale[k] * r->row_pseudo_scale[k];
    const DistributionTable& t = ctx->data->dist;
    for (int64_t k = 0; k < n; ++k) {
        int32_t a = 0;
        if (ctx->dist == kDistByObs) {
            const int32_t code = observation_dist_code(ctx, r->row_obs_number[k]);
            a = code >= 1 && code <= kDistCodeCount ? t.scale_of_code[code - 1] : -1;
        }
        r->row_scale_index[k] = a < r->scale_count ? a : -1;
    }
    std::fill_n(r->scale_set_at, kMaxAddedScales, std::numeric_limits<double>::quiet_NaN());
}

// Whether the cache holds the subject's terms at this point; when the fixed
// effects moved, no subject's terms are held any longer.
bool terms_current(SubjectRowCache* c, int32_t subject, const double* beta, const double* key) {
    const size_t bytes = sizeof(double) * size_t(c->width);
    const bool beta_same = beta == nullptr ? c->beta_null != 0
                                           : c->beta_null == 0 && std::memcmp(beta, c->beta_key, bytes) == 0;
    if (!beta_same) {
        std::memset(c->terms_held, 0, size_t(c->subjects / 8 + 1));
        c->beta_null = beta == nullptr ? 1 : 0;
        if (beta != nullptr) std::memcpy(c->beta_key, beta, bytes);
        return false;
    }
    return held(c->terms_held, subject) &&
           std::memcmp(key, c->keys + int64_t(subject) * c->key_width, sizeof(double) * size_t(c->key_width)) == 0;
}

// The category rows of a multinomial subject: its observations read from the
// work files into rows of their own, then the category rows written for
// each, as often as its frequency when the group repeats rows by frequency
// (each copy then has frequency 1).
int32_t load_multinomial_subject(PelFitContext* ctx, GroupData* d, SubjectRows* r, int32_t subject,
                                 const double* beta) {
    const int64_t n = d->subject_rows[subject];
    const int32_t u = multinomial_row_factor(ctx);
    const int64_t q = std::max(d->q, 1);
    const int32_t zw = r->z_width;
    const size_t count = static_cast<size_t>(n);
    std::vector<double> design(count * size_t(q)), z(count * size_t(std::max(zw, 1))), response(count),
        offset(count), trials(count);
    std::vector<int64_t> numbers(count);
    SubjectRows in = *r;
    in.subject_design = design.data();
    in.subject_z = z.data();
    in.row_response = response.data();
    in.row_offset = offset.data();
    in.row_trials = trials.data();
    if (subject_data_rows(ctx, d, &in, nullptr, subject, 0, n, numbers.data()) != kLoadOk) return kLoadFailed;
    // The records' weights and frequencies, before the rows overwrite them.
    const std::vector<double> weight(r->row_weight, r->row_weight + n), frequency(r->row_frequency, r->row_frequency + n);
    std::vector<double> outer, level;
    if (r->row_outer_weight != nullptr) {
        outer.assign(r->row_outer_weight, r->row_outer_weight + n);
        level.assign(r->row_level_weight, r->row_level_weight + n);
    }
    int64_t copies = n;
    if (d->expand_frequencies) {
        double total = 0;
        for (double f : frequency) total += f;
        if (!(total * u <= double(r->capacity))) return kLoadFailed;
        copies = int64_t(total);
    }
    r->subject_row_count = copies * u;
    r->subject_obs_count = copies * u;
    r->subject_packed_size = r->subject_row_count * (r->subject_row_count + 1) / 2;
    int64_t position = 0;
    for (int64_t k = 0; k < n; ++k) {
        r->current_obs_number = numbers[size_t(k)];
        const MultinomialInput one{design.data() + k * q, zw > 0 ? z.data() + k * zw : nullptr, response[size_t(k)],
                                   offset[size_t(k)], trials[size_t(k)], weight[size_t(k)]};
        const int64_t repeats = d->expand_frequencies ? int64_t(frequency[size_t(k)]) : 1;
        for (int64_t c = 0; c < repeats; ++c) {
            const int64_t first = position;
            if (multinomial_rows(ctx, one, subject, beta, &position) != kLoadOk) return kLoadFailed;
            for (int64_t row = first; row < position; ++row) {
                r->row_weight[row] = weight[size_t(k)];
                r->row_frequency[row] = d->expand_frequencies ? 1.0 : frequency[size_t(k)];
                if (!outer.empty()) {
                    r->row_outer_weight[row] = outer[size_t(k)];
                    r->row_level_weight[row] = level[size_t(k)];
                }
            }
        }
    }
    return kLoadOk;
}

}  // namespace

namespace {

// The subject's rows as they stand in the work files, one per record: all
// of them, or (count not negative) `count` rows from its row `skip` on,
// which the kept rows of the group do not serve.
int32_t load_subject_records(PelFitContext* ctx, GroupData* d, SubjectRows* r, int32_t subject, const double* beta,
                             int64_t skip = 0, int64_t count = -1, int32_t block = -1) {
    const int64_t n = count >= 0 ? count : d->subject_rows[subject];
    r->subject_record_count = n;
    r->current_subject = subject;
    r->subject_row_count = n;
    r->subject_obs_count = n;
    r->subject_packed_size = n * (n + 1) / 2;
    // Every row up to n is written whole below.
    const int64_t width = std::max(d->q, 1);
    const int64_t stale = std::min(r->design_rows_used, r->capacity);
    if (stale > n) std::fill(r->subject_design + n * width, r->subject_design + stale * width, 0.0);
    r->design_rows_used = std::min(n, r->capacity);
    if (n == 0) return kLoadOk;

    SubjectRowCache* c = count >= 0 ? nullptr : row_cache(ctx, d, r);
    int64_t* numbers = r->row_obs_number;
    if (subject_data_rows(ctx, d, r, c, subject, skip, n, numbers, block) != kLoadOk) return kLoadFailed;
    // The kept rows are the columns as given; the fit reads its own form.
    working_design_rows(ctx, r->subject_design, n, int32_t(d->q));
    const int64_t at = c != nullptr ? c->first[subject] : 0;
    double key[64];
    const bool keyed = c != nullptr && c->key_width <= 64;
    if (keyed) {
        subject_key(ctx, r, subject, key);
        if (terms_current(c, subject, beta, key)) {
            for (auto [to, from] : {std::pair{r->row_eta, c->eta}, {r->row_mean, c->mean}, {r->row_variance, c->variance},
                                    {r->row_pseudo_response, c->pseudo_response}, {r->row_pseudo_scale, c->pseudo_scale}})
                std::memcpy(to, from + at, sizeof(double) * size_t(n));
            if (r->added_scale) std::memcpy(r->row_scale_slope, c->scale_slope + at, sizeof(double) * size_t(n));
            added_scale_base(ctx, r, n);
            r->current_obs_number = numbers[n - 1];
            return kLoadOk;
        }
        set_held(c->terms_held, subject, false);
    }

    const double saved_calcmu = ctx->cell_calcmu;
    // With an added scale the statements run at phi 0: the variance without
    // the scale, whose slope in it is mu^2.
    const double saved_phi = ctx->cell_phi;
    // A beta response's variance mu (1 - mu) / (1 + phi) enters without its
    // scale: the profiled scale of the pseudo-data is 1 / (1 + phi). The
    // statements run at phi 1 (their log likelihood needs phi > 0) and the
    // variance they give is doubled. A variance of the user's own is taken
    // as it is, times the profiled scale.
    const bool beta_scale = ctx->dist == kDistBeta && !r->added_scale && !ctx->user_variance;
    if (r->added_scale) ctx->cell_phi = 0.0;
    if (beta_scale) ctx->cell_phi = 1.0;
    // The variance the statements compute (generated or the user's).
    const ::ProgramSymbol* variance_sym =
        ctx->sym_variance != nullptr ? ctx->sym_variance
                                     : static_cast<const ::ProgramSymbol*>(hostProgFindVar("_VARIANCE_", 10, ctx->program));
    // The statements read a numeric response and the trials under their own
    // names (the binomial variance divides by the trials): each row sets them.
    double* response_cell = ctx->response_var >= 1 ? program_data_cell(ctx, ctx->response_name) : nullptr;
    double* trials_cell = ctx->trials_var >= 1 ? program_data_cell(ctx, ctx->trials_name) : nullptr;
    // The weight and the frequency under their own names too, for statements
    // that read them.
    double* weight_cell = ctx->weight_var >= 1 ? program_data_cell(ctx, ctx->weight_name) : nullptr;
    double* freq_cell = ctx->freq_var >= 1 ? program_data_cell(ctx, ctx->freq_name) : nullptr;
    const double saved_w = ctx->cell_w, saved_f = ctx->cell_f;
    int32_t result = kLoadOk;
    // A multinomial response's rows read one by one (the Laplace
    // approximation and quadrature form their own terms): no pseudo-data,
    // whose statements give no mean of a category.
    if (ctx->dist == kDistMultinomial) {
        for (double* a : {r->row_eta, r->row_mean, r->row_variance, r->row_pseudo_response}) std::fill(a, a + n, 0.0);
        std::fill(r->row_pseudo_scale, r->row_pseudo_scale + n, 1.0);
        return kLoadOk;
    }
    for (int64_t k = 0; k < n; ++k) {
        r->current_obs_number = numbers[k];
        // A distribution or link from the data: the row's own.
        if (ctx->dist == kDistByObs || ctx->link == kLinkByObs) select_observation_codes(ctx, numbers[k]);
        else put_program_values(ctx, numbers[k]);
        const double* x = r->subject_design + k * d->q;
        // The subject's random part z'u at the current random-effects
        // solution (q values per subject) joins the linear predictor.
        double zu = 0;
        if (r->z_width > 0) {
            const double* z = r->subject_z + k * r->z_width;
            const int64_t u = int64_t(subject) * r->z_width;
            if (ctx->re_solution != nullptr && ctx->re_solution_length >= u + r->z_width)
                for (int32_t j = 0; j < r->z_width; ++j) zu += z[j] * ctx->re_solution[u + j];
        }
        const double y = r->row_response[k];
        const double offset = r->row_offset[k];
        const double trials = r->row_trials[k];
        const double weight = r->row_weight[k];
        double xb = 0;
        if (beta != nullptr)
            for (int32_t j = 0; j < d->q; ++j) xb += x[j] * beta[j];
        const double eta = xb + zu + offset;
        // The statements give the mean, its slope and the variance at eta.
        ctx->cell_y = y;
        ctx->cell_o = offset;
        ctx->cell_t = trials;
        if (response_cell != nullptr) *response_cell = y;
        if (trials_cell != nullptr) *trials_cell = trials;
        ctx->cell_w = weight;
        ctx->cell_f = r->row_frequency[k];
        if (weight_cell != nullptr) *weight_cell = weight;
        if (freq_cell != nullptr) *freq_cell = r->row_frequency[k];
        ctx->cell_linp = eta;
        ctx->cell_calcmu = 1;
        int32_t errors = 0, status = 0, run = 0;
        for (int32_t pass = 0; pass < statement_runs(ctx) && run == 0 && errors == 0; ++pass)
            run = hostProgRunChecked(0, 0, 0, 1, 1, 1, 1, 1, &errors, &status, ctx->program);
        if (run != 0 || errors != 0) {
            result = kLoadFailed;
            break;
        }
        const double mu = ctx->sym_mu != nullptr ? ctx->cell_mu : effects::missing_value();
        const double slope = mean_slope(ctx);
        const double variance =
            (variance_sym != nullptr && variance_sym->type == kProgTypeNumeric ? value_of(variance_sym, 1.0)
                                                                                : ctx->cell_variance) *
            (beta_scale ? 2.0 : 1.0);
        if (!std::isfinite(eta) || !std::isfinite(mu) || !std::isfinite(slope) || std::fabs(slope) < kSmallestScale ||
            !(variance > 0)) {
            result = kLoadFailed;
            break;
        }
        // A weight w divides the variance of the row's pseudo-response.
        const double scale = std::sqrt(variance / weight) / std::fabs(slope);
        if (!(scale >= kSmallestScale)) {
            result = kLoadFailed;
            break;
        }
        r->row_eta[k] = eta;
        r->row_mean[k] = mu;
        r->row_variance[k] = variance;
        r->row_pseudo_response[k] = (y / trials - mu) / slope + eta - offset;
        r->row_pseudo_scale[k] = scale;
        if (r->added_scale && ctx->dist == kDistByObs) {
            // The row's variance is the scale times its distribution's
            // variance function for the scaled distribution's rows (the
            // negative binomial's mu + k mu^2 as below), its own variance
            // for the others.
            const int32_t code = observation_dist_code(ctx, numbers[k]);
            const bool scaled = code >= 1 && code <= kDistCodeCount && d->dist.scale_of_code[code - 1] >= 0;
            if (!scaled) r->row_scale_slope[k] = 0.0;
            else if (code == kDistNegBin) r->row_scale_slope[k] = (mu / slope) * (mu / slope) / weight;
            else {
                r->row_scale_slope[k] = scale * scale;
                r->row_pseudo_scale[k] = 0.0;
            }
        } else if (r->added_scale) {
            r->row_scale_slope[k] = (mu / slope) * (mu / slope) / weight;
        }
    }
    ctx->cell_w = saved_w;
    ctx->cell_f = saved_f;
    ctx->cell_calcmu = saved_calcmu;
    ctx->cell_phi = saved_phi;
    if (result == kLoadOk) added_scale_base(ctx, r, n);
    if (result == kLoadOk && keyed) {
        for (auto [to, from] : {std::pair{c->eta, r->row_eta}, {c->mean, r->row_mean}, {c->variance, r->row_variance},
                                {c->pseudo_response, r->row_pseudo_response}, {c->pseudo_scale, r->row_pseudo_scale}})
            std::memcpy(to + at, from, sizeof(double) * size_t(n));
        if (r->added_scale) std::memcpy(c->scale_slope + at, r->row_scale_slope, sizeof(double) * size_t(n));
        std::memcpy(c->keys + int64_t(subject) * c->key_width, key, sizeof(double) * size_t(c->key_width));
        set_held(c->terms_held, subject, true);
    }
    return result;
}

// Row k of every row array of the subject copied to row `to`.
void copy_row(SubjectRows* r, int64_t k, int64_t to) {
    if (k == to) return;
    const int64_t w = r->design_width, zw = r->z_width;
    if (w > 0) std::memmove(r->subject_design + to * w, r->subject_design + k * w, sizeof(double) * size_t(w));
    if (zw > 0) std::memmove(r->subject_z + to * zw, r->subject_z + k * zw, sizeof(double) * size_t(zw));
    for (double* a : {r->row_response, r->row_mean, r->row_pseudo_response, r->row_pseudo_scale, r->row_variance,
                      r->row_offset, r->row_trials, r->row_eta, r->row_weight})
        a[to] = a[k];
    r->row_obs_number[to] = r->row_obs_number[k];
    if (r->row_outer_weight != nullptr)
        for (double* a : {r->row_outer_weight, r->row_level_weight}) a[to] = a[k];
    if (r->added_scale) {
        for (double* a : {r->row_scale_base, r->row_scale_slope, r->row_phi_term, r->row_scale_curvature})
            a[to] = a[k];
        r->row_scale_index[to] = r->row_scale_index[k];
    }
    if (r->coord_width > 0)
        std::memmove(r->row_coord_values + to * r->coord_width, r->row_coord_values + k * r->coord_width,
                     sizeof(double) * size_t(r->coord_width));
}

// Every row repeated as often as its frequency, in place from the last row
// back (no copy lands on a row not yet moved); each copy has frequency 1.
int32_t expand_rows(const GroupData* d, SubjectRows* r) {
    const int64_t n = r->subject_record_count;
    double total = 0;
    for (int64_t k = 0; k < n; ++k) total += r->row_frequency[k];
    if (!(total <= double(r->capacity))) return kLoadFailed;
    int64_t end = int64_t(total);
    for (int64_t k = n - 1; k >= 0; --k) {
        const int64_t f = int64_t(r->row_frequency[k]);
        for (int64_t c = 0; c < f; ++c) copy_row(r, k, end - 1 - c);
        end -= f;
    }
    const int64_t m = int64_t(total);
    r->design_rows_used = std::max(r->design_rows_used, m);
    std::fill(r->row_frequency, r->row_frequency + m, 1.0);
    r->subject_row_count = m;
    r->subject_obs_count = m;
    r->subject_packed_size = m * (m + 1) / 2;
    if (r->coord_width > 0) place_row_coordinates(d->random, r->capacity, r->row_coord_values, m, r->row_coords);
    return kLoadOk;
}

}  // namespace

int32_t load_subject(PelFitContext* ctx, int32_t subject, const double* beta) {
    GroupData* d = ctx->data;
    if (d == nullptr || subject < 0 || subject >= d->subject_count) return kLoadFailed;
    SubjectRows* r = rows_of(ctx, d);
    r->current_block = -1;
    if (multinomial_row_factor(ctx) > 1 || multinomial_category_rows(ctx)) {
        r->current_subject = subject;
        r->subject_record_count = d->subject_rows[subject];
        return load_multinomial_subject(ctx, d, r, subject, beta);
    }
    const int32_t result = load_subject_records(ctx, d, r, subject, beta);
    if (result != kLoadOk || !d->expand_frequencies || r->subject_record_count == 0) return result;
    return expand_rows(d, r);
}

namespace {

// The block list of the group's subjects: their sub-subject blocks when each
// subject's rows follow one another block by block (null otherwise).
bool block_layout(const PelFitContext* ctx, SubjectBlockLayout* layout) {
    const GroupData* d = ctx->data;
    if (d == nullptr || !d->blocks_grouped || d->level_counts == nullptr || d->block_count < 1 ||
        multinomial_row_factor(ctx) > 1 || multinomial_category_rows(ctx))
        return false;
    *layout = SubjectBlockLayout{d->block_count, 0,       d->level_counts,   nullptr,
                                 0,              d->subject_rows, d->subject_count, d->obs_used};
    return true;
}

}  // namespace

int32_t subject_blocks(const PelFitContext* ctx) {
    SubjectBlockLayout layout{};
    if (!block_layout(ctx, &layout)) return 1;
    const int32_t* counts = nullptr;
    const double* freqs = nullptr;
    return std::max(subject_block_list(&layout, 0, &counts, &freqs), 1);
}

int32_t load_subject_block(PelFitContext* ctx, int32_t subject, int32_t block, const double* beta) {
    GroupData* d = ctx->data;
    if (d == nullptr || subject < 0 || subject >= d->subject_count) return kLoadFailed;
    SubjectBlockLayout layout{};
    if (!block_layout(ctx, &layout)) return block == 0 ? load_subject(ctx, subject, beta) : kLoadFailed;
    const int32_t* counts = nullptr;
    const double* freqs = nullptr;
    const int32_t blocks = subject_block_list(&layout, subject, &counts, &freqs);
    if (block < 0 || block >= blocks || counts == nullptr) return kLoadFailed;
    SubjectRows* r = rows_of(ctx, d);
    int64_t skip = 0;
    for (int32_t b = 0; b < block; ++b) skip += counts[b];
    if (skip + counts[block] > d->subject_rows[subject]) return kLoadFailed;
    const int32_t result = load_subject_records(ctx, d, r, subject, beta, skip, counts[block], block);
    r->current_block = block;
    if (result != kLoadOk || !d->expand_frequencies || r->subject_record_count == 0) return result;
    return expand_rows(d, r);
}

void set_added_scales(SubjectRows* r, const double* k) {
    if (r == nullptr || !r->added_scale ||
        std::memcmp(k, r->scale_set_at, sizeof(double) * size_t(r->scale_count)) == 0)
        return;
    for (int64_t i = 0; i < r->subject_row_count; ++i) {
        const int32_t a = r->row_scale_index[i];
        const double slope = a >= 0 ? r->row_scale_slope[i] : 0.0;
        // The variance and its first two derivatives in the row's scale.
        double v = r->row_scale_base[i], d1 = 0.0, d2 = 0.0;
        if (a >= 0 && r->scale_inverse[a]) {
            const double c = 1.0 / (1.0 + k[a]);
            v += slope * c;
            d1 = -slope * c * c;
            d2 = 2.0 * slope * c * c * c;
        } else if (a >= 0) {
            v += k[a] * slope;
            d1 = slope;
        }
        const bool positive = v > 0 && std::isfinite(v);
        r->row_pseudo_scale[i] = positive ? std::sqrt(v) : 0.0;
        r->row_phi_term[i] = positive ? d1 / (2.0 * v) : 0.0;
        r->row_scale_curvature[i] = positive ? d2 : 0.0;
    }
    std::memcpy(r->scale_set_at, k, sizeof(double) * size_t(r->scale_count));
}

void set_added_scale(SubjectRows* r, double k) {
    if (r == nullptr || !r->added_scale) return;
    double all[kMaxAddedScales];
    std::fill_n(all, kMaxAddedScales, k);
    set_added_scales(r, all);
}

}  // namespace ovr::peltrax
