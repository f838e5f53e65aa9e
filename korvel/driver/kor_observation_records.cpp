// Placement and writing of the observation records, and reading one
// subject's run back.
#include "korvel/driver/kor_observation_records.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/records/kor_group_pools.h"
#include "korvel/records/kor_plot_requests.h"
#include "korvel/records/kor_sparse_rows.h"
#include "korvel/records/kor_subject_rows.h"
#include "korvel/records/kor_utility_files.h"

namespace {

// Records written per request.
constexpr int32_t kRecordsPerWrite = 4096;

// A null plot_requests counts as no plots, and the three other flags still decide on their own.
bool observation_map_wanted(const KorFitContext* ctx) {
    const KorPlotRequests* pr = ctx->plot_requests;
    const bool plots = pr && (pr->residual_panels_requested || pr->box_requested || pr->vciry_requested);
    return ctx->outp_requested || ctx->outpm_requested || plots || ctx->influence_requested;
}

// kor_record_layout and kor_record_slots both size the LOCAL= lists through this sum, which keeps
// the record length and the slot positions in step. An empty list gives 0 and takes no room in the
// record.
int32_t local_width(const KorSetupState* st, const std::vector<KorEffectRef>& list) {
    int32_t m = 0;
    for (const KorEffectRef& r : list) m += st->model.effects[size_t(r.entry)].combination_count;
    return m;
}

// The design columns of a LOCAL= list from a kept design row.
double* local_columns(const KorSetupState* st, const std::vector<KorEffectRef>& list, const double* row, double* out) {
    for (const KorEffectRef& r : list) {
        const int32_t from = st->entry_offset[size_t(r.entry)];
        out = std::copy(row + from, row + from + st->model.effects[size_t(r.entry)].combination_count, out);
    }
    // The returned pointer is one past the last value copied, so a call for the next list can take
    // it as its `out`.
    return out;
}

// UTDATA stays in memory as well when it takes at most half the memory the
// host reports.
bool records_fit_in_memory(double bytes) {
    int32_t kilobytes = 0;
    // The host reports kilobytes, so half of that in bytes is 1024 / 2 = 512 times the figure:
    // 1,000,000 reported allows 512,000,000 bytes. A nonzero return from the host call means no
    // copy in memory.
    return bytes <= 2147483647.0 * 8.0 && hostAvailableMemory(&kilobytes, 0) == 0 &&
           bytes <= 512.0 * double(kilobytes);
}

// UTOBS: the record position of every observation, for the outputs by
// observation.
int32_t write_observation_map(KorFitContext* ctx) {
    const KorSetupState* st = ctx->setup;
    if (!observation_map_wanted(ctx)) return 0;
    if (!kor_util_open(ctx, &ctx->utobs_file, "UTOBS", kKorUtilKindWork)) return kStepError;
    // Positions are widened to doubles because the file holds doubles. record_position must be
    // complete by now, so the writer calls this only after placing the observations.
    std::vector<double> map(st->record_position.begin(), st->record_position.end());
    if (!kor_util_write(ctx, ctx->utobs_file, 0.0, map.data(), int64_t(map.size()) * int64_t(sizeof(double))))
        return kStepError;
    return 0;
}

}  // namespace

// Any type other than kCovLocalQuad gets the LOCAL=EXP slot, so LOCAL=ADD must not come through
// here; load_subject_rows handles that type before it calls this.
int32_t kor_local_slot(const KorRecordSlots& slots, uint32_t type) {
    return type == kCovLocalQuad ? slots.local_quad : slots.local_exp;
}

// Walks the RANDOM structures with q as the next free Z column. Two GROUP= levels of width 3
// followed by an ungrouped structure of width 2 get offsets 0, 0 and 3, and record_z_count becomes
// 5.
void kor_record_layout(KorFitContext* ctx) {
    KorSetupState* st = kor_setup(ctx);
    st->record_z_offset.assign(size_t(ctx->n_random_structures), 0);
    st->record_z_width.assign(size_t(ctx->n_random_structures), 0);
    // Records of the GROUP= levels of one statement share their columns.
    std::map<std::pair<int32_t, int32_t>, int32_t> shared;
    int32_t q = 0;
    for (int32_t k = 0; k < ctx->n_random_structures; ++k) {
        const KorCovStructure& r = ctx->cov_structures[k];
        int32_t width = 0;
        for (int32_t l = 0; l < r.effect_count; ++l)
            if (r.effects[l] >= 0) width += st->model.effects[size_t(r.effects[l])].combination_count;
        st->record_z_width[size_t(k)] = width;
        // Only the first structure under a key advances q, so structures that share a key must
        // have the same width or later offsets would overlap them.
        const auto key = std::make_pair(r.statement_index, r.effect_count > 0 ? r.effects[0] : -1);
        if (r.group_entry >= 0) {
            const auto [at, fresh] = shared.emplace(key, q);
            st->record_z_offset[size_t(k)] = at->second;
            if (!fresh) continue;
        } else {
            st->record_z_offset[size_t(k)] = q;
        }
        q += width;
    }
    st->record_z_count = q;
    const int32_t n_r = ctx->n_repeated_structures > 0 ? 1 : 0;
    // The leading double makes the whole sum floating point before kor_checked_count gets it. A
    // term added here needs its matching step in kor_record_slots, which finds the last slots by
    // counting back from this length.
    ctx->record_length = kor_checked_count(double(ctx->n_x_columns) + q + 1 + n_r + local_width(st, st->local_exp) +
                                               local_width(st, st->local_quad) + local_width(st, st->local_add) +
                                               st->g_coord_count +
                                               st->r_coord_count + (ctx->has_weight ? 1 : 0) +
                                               (ctx->modres_present ? 1 : 0),
                                           sizeof(double));
}

// Needs the results of kor_record_layout. With p = 3, q = 2, REPEATED, one LOCAL=EXP column, a
// weight and MODRES=, the length is 10: response 5, r_slot 6, local_exp 7, weight 8, modres 9.
// Empty parts get the position of whatever follows them, here 8, so their slots mean nothing
// without their widths.
KorRecordSlots kor_record_slots(const KorFitContext* ctx) {
    const KorSetupState* st = ctx->setup;
    KorRecordSlots s;
    s.response = ctx->n_x_columns + st->record_z_count;
    int32_t at = s.response + 1;
    if (ctx->n_repeated_structures > 0) s.r_slot = at++;
    s.local_exp = at;
    at += local_width(st, st->local_exp);
    s.local_quad = at;
    at += local_width(st, st->local_quad);
    s.local_add = at;
    at += local_width(st, st->local_add);
    s.g_coords = at;
    s.r_coords = at + st->g_coord_count;
    if (ctx->modres_present) s.modres = ctx->record_length - 1;
    if (ctx->has_weight) s.weight = ctx->record_length - 1 - (ctx->modres_present ? 1 : 0);
    return s;
}

int32_t kor_write_observation_records(KorFitContext* ctx) {
    KorSetupState* st = kor_setup(ctx);
    const int32_t nread = ctx->n_obs_read, L = ctx->record_length, p = ctx->n_x_columns;
    st->record_position.assign(size_t(nread), -1);
    st->record_observation.assign(size_t(nread), -1);
    int32_t next = 0;
    // Positions and observations become inverse permutations, provided `order` has no duplicates.
    // With five observations and order {3, 0, 4}, those take positions 0, 1 and 2; the unused 1
    // and 2 then take 4 and 3, so record_observation is {3, 0, 4, 2, 1}.
    for (const int32_t i : st->order) st->record_position[size_t(i)] = next++;
    int32_t last = nread;
    for (int32_t i = 0; i < nread; ++i)
        if (st->record_position[size_t(i)] < 0) st->record_position[size_t(i)] = --last;
    for (int32_t i = 0; i < nread; ++i) st->record_observation[size_t(st->record_position[size_t(i)])] = i;
    ctx->record_excluded = static_cast<uint8_t*>(kor_group_alloc(ctx->group_pool, std::max(nread, 1), 1));
    // The flags are indexed by record position, not by observation.
    for (int32_t r = int32_t(st->order.size()); r < nread; ++r) ctx->record_excluded[r] = 1;

    // Rows made on demand are read from the compressed design rows: no
    // records of them.
    if (ctx->design_rows_on_demand) return write_observation_map(ctx);
    const KorRecordSlots slots = kor_record_slots(ctx);
    const size_t coord_stride = size_t(st->g_coord_count) + size_t(st->r_coord_count);
    // The REPEATED structures follow the RANDOM ones, so this index is the first of them; the
    // count test must come first because there may be none.
    const bool residual_slot = ctx->n_repeated_structures > 0 &&
                               ctx->cov_structures[ctx->n_random_structures].is_residual;
    if (!kor_util_open(ctx, &ctx->utdata_file, "UTDATA", kKorUtilKindData)) return kStepError;
    // Emptiness of this vector is what tells readers to use the file, so a copy from an earlier
    // call must not survive when the new records do not fit.
    st->records_in_memory.clear();
    if (records_fit_in_memory(8.0 * double(L) * double(nread)))
        st->records_in_memory.resize(size_t(nread) * size_t(L));
    std::vector<double> block(size_t(std::min(nread, kRecordsPerWrite)) * size_t(L));
    std::vector<double> expanded(st->sparse_row_start.empty() ? 0 : size_t(st->row_length));
    for (int32_t first = 0; first < nread; first += kRecordsPerWrite) {
        const int32_t n = std::min(kRecordsPerWrite, nread - first);
        // The block is reused, so it is cleared to keep values of the previous batch out of this
        // one. For 10,000 observations the batches are 4096, 4096 and 1808 records.
        std::fill(block.begin(), block.begin() + size_t(n) * size_t(L), 0.0);
        for (int32_t k = 0; k < n; ++k) {
            const int32_t i = st->record_observation[size_t(first + k)];
            const KorObservation& o = st->obs[size_t(i)];
            double* rec = block.data() + size_t(k) * size_t(L);
            // Rows kept sparse (SPARSE given, whether the fit takes that road
            // or not) are expanded first.
            const double* row;
            if (st->sparse_row_start.empty()) {
                row = st->rows.data() + size_t(i) * size_t(st->row_length);
            } else {
                kor_sparse_expand_row(st, i, expanded.data(), st->row_length);
                row = expanded.data();
            }
            std::copy(row, row + p, rec);
            kor_record_z(ctx, row, rec + p);
            // The innermost call runs first, so the columns land in the order EXP, QUAD, ADD that
            // kor_record_slots assumes.
            local_columns(st, st->local_add, row,
                          local_columns(st, st->local_quad, row,
                                        local_columns(st, st->local_exp, row, rec + slots.local_exp)));
            rec[slots.response] = o.y;
            // For a residual structure load_subject_rows takes the place from residual_position
            // and does not use this 1.0.
            if (slots.r_slot >= 0)
                rec[slots.r_slot] = residual_slot ? 1.0 : double(st->r_position[size_t(i)]);
            const double* xy = st->coord_values.data() + size_t(i) * coord_stride;
            // The RANDOM and REPEATED coordinates are adjacent both here and in the record, so one
            // copy fills g_coords and r_coords.
            std::copy(xy, xy + coord_stride, rec + slots.g_coords);
            if (slots.weight >= 0) rec[slots.weight] = o.w;
            if (slots.modres >= 0) rec[slots.modres] = o.modres;
        }
        // The byte offset is computed in double because the product can pass the int32_t range;
        // with L = 20 the second batch starts at 8 * 20 * 4096 = 655,360.
        if (!kor_util_write(ctx, ctx->utdata_file, 8.0 * double(L) * first, block.data(),
                            int64_t(n) * L * int64_t(sizeof(double))))
            return kStepError;
        if (!st->records_in_memory.empty())
            std::copy(block.begin(), block.begin() + size_t(n) * size_t(L),
                      st->records_in_memory.begin() + size_t(first) * size_t(L));
    }
    return write_observation_map(ctx);
}

// The pointer refers to the set-up's own vector and is valid only until
// kor_write_observation_records clears or resizes it.
const double* kor_observation_records_in_memory(KorFitContext* ctx, int32_t first) {
    const KorSetupState* st = ctx->setup;
    if (st == nullptr || st->records_in_memory.empty()) return nullptr;
    return st->records_in_memory.data() + size_t(first) * size_t(ctx->record_length);
}

bool kor_read_observation_records(KorFitContext* ctx, int32_t first, int32_t n, double* out) {
    // Held as a double so that the file offset below is not formed in 32-bit arithmetic.
    const double L = ctx->record_length;
    if (const double* held = kor_observation_records_in_memory(ctx, first)) {
        std::copy(held, held + size_t(n) * size_t(ctx->record_length), out);
        return true;
    }
    return kor_util_read(ctx, ctx->utdata_file, 8.0 * L * first, out, int64_t(n) * int64_t(L) * 8);
}
