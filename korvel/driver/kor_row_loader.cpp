// Work storage of a BY group and the loading of one subject's rows (the row
// contract of kor_subject_rows.h).
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "korvel/covariance/kor_cov_data_sets.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/driver/kor_observation_records.h"
#include "korvel/records/kor_group_pools.h"
#include "korvel/records/kor_subject_rows.h"

namespace {

bool kor_cov_is_local(uint32_t type) {
    return type == kCovLocalExp || type == kCovLocalQuad || type == kCovLocalAdd;
}

double distance(const double* a, const double* b, int32_t n) {
    double d = 0;
    for (int32_t k = 0; k < n; ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(d);
}

// The smallest and largest distance of every SP(LEAR) structure: between the
// places of a RANDOM block, and between the rows of one REPEATED subject
// that take different positions.
void set_lear_ranges(KorFitContext* ctx) {
    for (int32_t r = 0; r < ctx->n_cov_structures; ++r) {
        KorCovStructure& c = ctx->cov_structures[r];
        if (!c.lear_range) continue;
        double* range = c.lear_range;
        const int32_t cc = c.coord_count;
        if (!c.coords || cc <= 0 || (c.r_side && !c.obs_position)) {
            range[0] = range[1] = 0;
            continue;
        }
        range[0] = std::numeric_limits<double>::max();
        range[1] = 0;
        auto take = [&](const double* a, const double* b) {
            if (!std::isfinite(a[0]) || !std::isfinite(b[0])) return;
            const double d = distance(a, b, cc);
            range[0] = std::min(range[0], d);
            range[1] = std::max(range[1], d);
        };
        if (!c.r_side) {
            for (int32_t b = 0; b < c.subject_count; ++b) {
                const double* at = c.coords + size_t(b) * size_t(c.order) * size_t(cc);
                for (int32_t i = 1; i < c.order; ++i)
                    for (int32_t j = 0; j < i; ++j) take(at + size_t(i) * cc, at + size_t(j) * cc);
            }
            continue;
        }
        int32_t base = 0;
        for (int32_t g = 0; g < ctx->r_subjects_in_block; ++g) {
            const int32_t n = ctx->subject_obs_counts[g];
            for (int32_t i = base + 1; i < base + n; ++i)
                for (int32_t j = base; j < i; ++j)
                    if (c.obs_flags[i] && c.obs_flags[j] && c.obs_position[i] != c.obs_position[j])
                        take(c.coords + size_t(i) * cc, c.coords + size_t(j) * cc);
            base += n;
        }
    }
}

// The places of the RANDOM SP structures: `coords` holds `coord_count`
// values for each of the structure's columns (block by block), taken from
// the observations whose design row has that column; the last such
// observation sets them.
void random_coordinates(KorFitContext* ctx, KorPoolObject* pool) {
    KorSetupState* st = kor_setup(ctx);
    const size_t stride = size_t(st->g_coord_count) + size_t(st->r_coord_count);
    if (st->g_coord_count <= 0) return;
    const int32_t p = ctx->n_x_columns, qs = ctx->n_z_columns_per_subject;
    std::vector<double> v(size_t(p + qs + 1));
    int32_t off = 0;
    for (int32_t k = 0; k < ctx->n_random_structures; ++k) {
        KorCovStructure& r = ctx->cov_structures[k];
        const int32_t cc = r.coord_count, cols = r.columns_per_subject;
        if (r.type_code == kCovSp && cc > 0) {
            // Coordinate values of this statement within an observation's set.
            size_t from = 0;
            for (const KorCovStatement& cs : st->statements)
                if (!cs.repeated && cs.type_code == int32_t(kCovSp) && cs.ordinal < r.statement_index)
                    from += size_t(cs.coord_count);
            r.coords = static_cast<double*>(kor_group_alloc(pool, double(cols) * cc, sizeof(double)));
            std::fill(r.coords, r.coords + size_t(cols) * size_t(cc), 0.0);
            for (int32_t i = 0; i < ctx->n_obs_read; ++i) {
                const double* xy = st->coord_values.data() + size_t(i) * stride + from;
                if (!std::all_of(xy, xy + cc, [](double x) { return std::isfinite(x); })) continue;
                if (st->obs[size_t(i)].subject < 0) continue;
                kor_subject_design_row(ctx, i, v.data());
                const double* z = v.data() + p + off;
                for (int32_t m = 0; m < cols; ++m)
                    if (z[m] != 0.0) {
                        std::copy(xy, xy + cc, r.coords + size_t(m) * size_t(cc));
                        break;
                    }
            }
        }
        off += cols;
    }
}

// x_rows and z_rows for the largest subject (one row under SPARSE, whose
// equations hold the whole group).
void alloc_design_rows(KorFitContext* ctx) {
    const double m = ctx->sparse ? 1.0 : std::max(ctx->max_obs_per_subject, 1);
    const int32_t p = ctx->n_x_columns, qs = ctx->n_z_columns_per_subject;
    ctx->x_rows = static_cast<double*>(kor_group_alloc(ctx->group_pool, m * std::max(p, 1), sizeof(double)));
    ctx->z_rows = static_cast<double*>(kor_group_alloc(ctx->group_pool, m * std::max(qs, 1), sizeof(double)));
}

// The subject's rows from the compressed design rows of the set-up (rows
// made on demand): the response and weight of each, and unless the loads
// leave them out, its X and Z rows.
int32_t load_rows_on_demand(KorFitContext* ctx, int32_t first, int32_t last) {
    KorSetupState* st = kor_setup(ctx);
    const int32_t p = ctx->n_x_columns, qs = ctx->n_z_columns_per_subject;
    const bool design = !ctx->design_rows_skipped;
    if (design && ctx->x_rows == nullptr) alloc_design_rows(ctx);
    std::vector<double> row(design ? size_t(p) + size_t(qs) + 1 : 0);
    int32_t n = 0;
    for (int32_t k = first; k < last; ++k, ++n) {
        const int32_t i = st->record_observation[size_t(k)];
        const KorObservation& o = st->obs[size_t(i)];
        if (design) {
            kor_subject_design_row(ctx, i, row.data());
            std::copy(row.begin(), row.begin() + p, ctx->x_rows + size_t(n) * size_t(p));
            std::copy(row.begin() + p, row.begin() + p + qs, ctx->z_rows + size_t(n) * size_t(qs));
        }
        ctx->y_rows[n] = o.y;
        ctx->obs_weights[n] = o.w;
        ctx->residuals[n] = 0;
    }
    ctx->design_rows_loaded = design ? 1 : 0;
    ctx->subject_obs_counts[0] = n;
    ctx->subject_missing_counts[0] = 0;
    ctx->rows_loaded = n;
    ctx->r_subjects_in_block = 1;
    ctx->current_r_subject = n > 0 ? st->obs[size_t(st->record_observation[size_t(first)])].r_subject : 0;
    ctx->subject_index = ctx->current_subject;
    return 0;
}

}  // namespace

int32_t alloc_fit_storage(KorFitContext* ctx) {
    KorPoolObject* pool = ctx->group_pool;
    // The sparse road reads no rows: the equations hold the whole group.
    const double m = ctx->sparse ? 1.0 : std::max(ctx->max_obs_per_subject, 1);
    const int32_t p = ctx->n_x_columns, qs = ctx->n_z_columns_per_subject;
    const int32_t nq = ctx->n_cov_params;
    ctx->y_rows = static_cast<double*>(kor_group_alloc(pool, m, sizeof(double)));
    ctx->residuals = static_cast<double*>(kor_group_alloc(pool, m, sizeof(double)));
    ctx->obs_weights = static_cast<double*>(kor_group_alloc(pool, m, sizeof(double)));
    if (ctx->modres_present)
        ctx->modres_values = static_cast<double*>(kor_group_alloc(pool, m, sizeof(double)));
    ctx->row_drop_count = static_cast<int32_t*>(kor_group_alloc(pool, m, sizeof(int32_t)));
    ctx->x_rows = ctx->z_rows = nullptr;
    ctx->design_rows_loaded = 0;
    if (!ctx->design_rows_on_demand) alloc_design_rows(ctx);
    ctx->beta = static_cast<double*>(kor_group_alloc(pool, p + 1, sizeof(double)));
    ctx->covparms = static_cast<double*>(kor_group_alloc(pool, nq + 1, sizeof(double)));
    ctx->covparms_previous = static_cast<double*>(kor_group_alloc(pool, nq + 1, sizeof(double)));
    ctx->subject_obs_counts = static_cast<int32_t*>(kor_group_alloc(pool, m, sizeof(int32_t)));
    ctx->subject_missing_counts = static_cast<int32_t*>(kor_group_alloc(pool, m, sizeof(int32_t)));
    ctx->param_is_r = static_cast<uint8_t*>(kor_group_alloc(pool, nq + 1, 1));
    ctx->n_r_params = 0;
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        KorCovStructure& r = ctx->cov_structures[i];
        if (!r.r_side) continue;
        ctx->n_r_params += r.param_count;
        for (int32_t k = 0; k < r.param_count; ++k) ctx->param_is_r[r.first_param + k] = 1;
        r.obs_flags = static_cast<int32_t*>(kor_group_alloc(pool, m, sizeof(int32_t)));
        r.obs_position = static_cast<int32_t*>(kor_group_alloc(pool, m, sizeof(int32_t)));
        if (r.coord_count > 0)
            r.coords = static_cast<double*>(kor_group_alloc(pool, m * r.coord_count, sizeof(double)));
        if (kor_cov_is_local(r.type_code))
            r.coords = static_cast<double*>(kor_group_alloc(pool, m * std::max(r.effect_count, 1), sizeof(double)));
    }
    random_coordinates(ctx, pool);
    // LOCAL=POM: the fixed effects its data set gives, one per column of X,
    // and the mean of each loaded row under them.
    if (ctx->pom_requested) {
        ctx->pom_beta = static_cast<double*>(kor_group_alloc(pool, std::max(p, 1), sizeof(double)));
        kor_read_estimate_column(ctx, ctx->pom_data, "POM", p, ctx->pom_beta);
        ctx->pom_means = static_cast<double*>(kor_group_alloc(pool, m, sizeof(double)));
    }
    ctx->g_packed_size = int32_t(std::min(double(qs) * (qs + 1) / 2, 2147483647.0));
    // R_i exists only with REPEATED structures; its order is the rows of one
    // block (a subject in by-subject fits, else a REPEATED subject level).
    ctx->r_packed_size = 0;
    ctx->subject_r_size = 0;
    if (ctx->n_cov_structures > ctx->n_random_structures) {
        const double mr = ctx->by_subject ? m : std::max(ctx->max_obs_per_repeated_subject, 1);
        const double packed = mr * (mr + 1) / 2;
        if (packed > 2147483647.0) {
            hostIssueMessage(kCatalogueKorvel, kormsg::kTooLarge);
            hostExitStep(1016, 0);
        }
        ctx->r_packed_size = int32_t(packed);
        ctx->subject_r_size = ctx->r_packed_size;
        ctx->subject_r = static_cast<double*>(kor_group_alloc(pool, packed, sizeof(double)));
    }
    ctx->g_matrix = static_cast<double*>(kor_group_alloc(pool, double(kor_g_matrix_length(ctx)), sizeof(double)));
    ctx->g_form = -1;
    return 0;
}

int32_t load_subject_rows(KorFitContext* ctx) {
    KorSetupState* st = kor_setup(ctx);
    const int32_t s = ctx->current_subject;
    if (s < 0 || s >= ctx->n_subjects) return kStepError;
    if (ctx->sparse) {  // the sparse equations hold the whole group
        ctx->rows_loaded = 0;
        return 0;
    }
    // The subject's records are one run of UTDATA.
    const int32_t p = ctx->n_x_columns, qs = ctx->n_z_columns_per_subject;
    const int32_t first = st->subject_first[size_t(s)], last = st->subject_first[size_t(s) + 1];
    if (ctx->design_rows_on_demand) return load_rows_on_demand(ctx, first, last);
    const int32_t L = ctx->record_length;
    const KorRecordSlots slots = kor_record_slots(ctx);
    // From the copy in memory when there is one, else from the file.
    const double* held = kor_observation_records_in_memory(ctx, first);
    std::vector<double> records(held != nullptr ? 0 : size_t(last - first) * size_t(L));
    if (held == nullptr && last > first && !kor_read_observation_records(ctx, first, last - first, records.data()))
        return kStepError;
    const double* subject_records = held != nullptr ? held : records.data();
    int32_t n = 0, segments = 0, prev = -2;
    for (int32_t k = first; k < last; ++k, ++n) {
        const int32_t i = st->record_observation[size_t(k)];
        const KorObservation& o = st->obs[size_t(i)];
        const double* rec = subject_records + size_t(n) * size_t(L);
        std::copy(rec, rec + p, ctx->x_rows + size_t(n) * size_t(p));
        kor_place_z(ctx, i, rec + p, ctx->z_rows + size_t(n) * size_t(qs));
        ctx->y_rows[n] = rec[slots.response];
        if (ctx->pom_means != nullptr) {
            double mean = 0;
            for (int32_t j = 0; j < p; ++j) mean += rec[j] * ctx->pom_beta[j];
            ctx->pom_means[n] = mean;
        }
        ctx->obs_weights[n] = slots.weight >= 0 ? rec[slots.weight] : 1.0;
        if (slots.modres >= 0) ctx->modres_values[n] = rec[slots.modres];
        ctx->residuals[n] = 0;
        if (o.r_subject != prev) {
            ctx->subject_obs_counts[segments] = 0;
            ctx->subject_missing_counts[segments] = 0;
            ++segments;
            prev = o.r_subject;
        }
        ++ctx->subject_obs_counts[segments - 1];
        if (n == 0) ctx->current_r_subject = o.r_subject;
        // The R-side slot: the row's position among the REPEATED effect's
        // levels, or for the residual pseudo-effect its place in its REPEATED
        // subject, where a row missing only the response keeps its place.
        const int32_t place = st->residual_position[size_t(i)];
        for (int32_t r = ctx->n_random_structures; r < ctx->n_cov_structures; ++r) {
            KorCovStructure& c = ctx->cov_structures[r];
            if (c.type_code == kCovLocalAdd) {
                // One covariate column each; a row where it is 0 takes no part.
                const double x = rec[slots.local_add + c.effects[0]];
                c.coords[n] = x;
                c.obs_flags[n] = x != 0.0 ? 1 : 0;
                c.obs_position[n] = place;
                continue;
            }
            if (c.type_code == kCovPom) {
                c.obs_flags[n] = 1;
                c.obs_position[n] = place;
                continue;
            }
            if (kor_cov_is_local(c.type_code)) {
                // Diagonal in the rows: each row carries its covariates.
                const double* from = rec + kor_local_slot(slots, c.type_code);
                std::copy(from, from + c.effect_count, c.coords + size_t(n) * size_t(c.effect_count));
                c.obs_flags[n] = 1;
                c.obs_position[n] = place;
                continue;
            }
            const double slot = c.is_residual ? double(place)
                                              : slots.r_slot >= 0 ? rec[slots.r_slot] : -1.0;
            KorRSlot rs = kor_r_slot_position(slot);
            // A GROUP= structure covers the rows of its own level only.
            if (c.group_entry >= 0 && o.r_group != c.group_level) rs = {0, -1};
            c.obs_flags[n] = rs.flag;
            c.obs_position[n] = rs.position;
            if (c.type_code == kCovSp && c.coords && c.coord_count == st->r_coord_count) {
                const double* from = rec + slots.r_coords;
                std::copy(from, from + c.coord_count, c.coords + size_t(n) * size_t(c.coord_count));
            }
        }
    }
    ctx->rows_loaded = n;
    ctx->design_rows_loaded = 1;
    ctx->r_subjects_in_block = segments;
    ctx->subject_index = s;
    if (n > 0) set_lear_ranges(ctx);
    return 0;
}
