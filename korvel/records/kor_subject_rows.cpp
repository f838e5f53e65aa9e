// The rows of one subject as the fit reads them: the Z part of an
// observation record, its place in a subject's Z row, the R-side slots, and
// the design row of an observation.
#include "korvel/records/kor_subject_rows.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_sparse_rows.h"

KorRSlot kor_r_slot_position(double slot) {
    if (!(slot >= 0) || !std::isfinite(slot)) return {0, -1};
    return {1, int32_t(slot)};
}

bool kor_in_random_group(const KorSetupState* st, const KorCovStructure& r, int32_t i) {
    if (r.group_entry < 0 || st->random_count <= 0) return true;
    const size_t at = size_t(i) * size_t(st->random_count) + size_t(r.statement_index);
    return at < st->rgroup_levels.size() && st->rgroup_levels[at] == r.group_level;
}

void kor_record_z(const KorFitContext* ctx, const double* row, double* zraw) {
    const KorSetupState* st = ctx->setup;
    for (int32_t k = 0; k < ctx->n_random_structures; ++k) {
        const KorCovStructure& r = ctx->cov_structures[k];
        double* at = zraw + st->record_z_offset[size_t(k)];
        for (int32_t l = 0; l < r.effect_count; ++l) {
            if (r.effects[l] < 0) continue;
            const int32_t from = st->entry_offset[size_t(r.effects[l])];
            const int32_t n = st->model.effects[size_t(r.effects[l])].combination_count;
            at = std::copy(row + from, row + from + n, at);
        }
    }
}

void kor_place_z(const KorFitContext* ctx, int32_t i, const double* zraw, double* z) {
    const KorSetupState* st = ctx->setup;
    std::fill(z, z + ctx->n_z_columns_per_subject, 0.0);
    int32_t off = 0;
    for (int32_t k = 0; k < ctx->n_random_structures; ++k) {
        const KorCovStructure& r = ctx->cov_structures[k];
        // A GROUP= structure takes the observations of its own level only.
        if (kor_in_random_group(st, r, i)) {
            int32_t block = 0;
            // Blocks of a SUBJECT= effect: its levels, or by subject the
            // ranks of an inner effect's levels within the common subject.
            if (r.subject_entry >= 0 && (!ctx->by_subject || r.subject_count > 1))
                block = st->rsub_levels[size_t(i) * size_t(st->random_count) + size_t(r.statement_index)] * r.order;
            const double* from = zraw + st->record_z_offset[size_t(k)];
            std::copy(from, from + st->record_z_width[size_t(k)], z + off + block);
        }
        off += r.columns_per_subject;
    }
}

void kor_subject_design_row(KorFitContext* ctx, int32_t i, double* out) {
    KorSetupState* st = kor_setup(ctx);
    const int32_t p = ctx->n_x_columns, qs = ctx->n_z_columns_per_subject;
    std::vector<double> expanded;
    if (!st->sparse_row_start.empty()) {
        expanded.resize(size_t(st->row_length));
        kor_sparse_expand_row(st, i, expanded.data(), st->row_length);
    }
    const double* row = expanded.empty() ? st->rows.data() + size_t(i) * size_t(st->row_length)
                                         : expanded.data();
    std::copy(row, row + p, out);
    std::vector<double> zraw(size_t(std::max(st->record_z_count, 1)));
    kor_record_z(ctx, row, zraw.data());
    kor_place_z(ctx, i, zraw.data(), out + p);
    out[p + qs] = st->obs[size_t(i)].y;
}
