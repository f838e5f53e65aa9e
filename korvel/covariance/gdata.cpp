// G from the GDATA= data set of the RANDOM statement: read once per fit into
// an unscaled cache (dense layout Row, Col1 .. Colm or sparse Row, Col,
// Value; "_Row_", "_Col_" and "_Col%d" are accepted too), repeated down the
// diagonal for each subject block, and rescaled to the current residual
// variance at every build.
#include <cmath>
#include <cstring>

#include "common/host/data_set_reading.h"
#include "common/host/abi/host_abi.h"
#include "common/host/abi/service_stubs.h"
#include "korvel/covariance/kor_cov_data_sets.h"
#include "korvel/covariance/kor_cov_g.h"
#include "korvel/covariance/kor_cov_services.h"

namespace {

constexpr const char* kOption = "GDATA=";

inline std::int64_t pk(std::int64_t i, std::int64_t j) { return i * (i + 1) / 2 + j; }

[[noreturn]] void stop(std::int32_t number, std::int32_t status, KorCovMessageArgs args = {}) {
    args.option = kOption;
    kor_cov_services()->stop(number, status, &args);
    std::abort();  // the services' stop ends the step and never comes back
}

// Order of the matrix the data set describes. With model_kind 2 and no nested_repeated it is one
// subject's block, the summed orders of the G-side structures, which kor_load_gdata then repeats;
// otherwise it is the whole G.
std::int32_t block_order(const KorFitContext* ctx) {
    if (ctx->model_kind == 2 && !ctx->nested_repeated) {
        std::int32_t m = 0;
        for (std::int32_t i = 0; i < ctx->n_cov_structures; ++i)
            if (!ctx->cov_structures[i].r_side) m += ctx->cov_structures[i].order;
        return m;
    }
    return ctx->n_z_columns_per_subject;
}

void read_data_set(KorFitContext* ctx, std::int32_t m) {
    HostDataSet* ds = ctx->gdata;
    const std::int32_t row_var = kor_cov_find_variable(ds, "Row", "_Row_");
    KorCovMessageArgs count{};
    count.i = m;
    if (row_var == 0) stop(kMsgGdataMissingVariable, kStatusError, count);
    kor_cov_require_numeric(ds, row_var, kOption);
    const std::int32_t col_var = kor_cov_find_variable(ds, "Col", "_Col_");
    // The presence of a column variable alone selects the sparse layout; without it the m separate
    // column variables are looked up.
    const bool sparse = col_var != 0;
    std::int32_t value_var = 0;
    auto* columns = static_cast<std::int32_t*>(
        kor_cov_services()->allocate(static_cast<std::int64_t>(sizeof(std::int32_t)) * (m > 0 ? m : 1)));
    std::memset(columns, 0, sizeof(std::int32_t) * static_cast<std::size_t>(m > 0 ? m : 1));
    if (sparse) {
        kor_cov_require_numeric(ds, col_var, kOption);
        const char* v = "Value";
        if (hostFindVariable(ds, v, 5, &value_var, 0) != 0) stop(kMsgGdataMissingVariable, kStatusError, count);
        kor_cov_require_numeric(ds, value_var, kOption);
    } else {
        kor_cov_find_columns(ds, m, columns, kOption, kMsgGdataMissingVariable);
    }
    hostExt212Slot72(ds);
    const std::int32_t fields = sparse ? 3 : m + 1;
    void* record = nullptr;
    hostRecordOpen(ds, fields, &record);
    // Each observation is laid out as doubles: the row number at offset 0, then column and value
    // at 8 and 16, or Colk at 8k. The reading loop depends on this when it takes Colk from
    // cells[k].
    hostRecordGetValue(record, row_var, 0, nullptr, 8, kHostFieldStored, 0, 0);
    if (sparse) {
        hostRecordGetValue(record, col_var, 8, nullptr, 8, kHostFieldStored, 0, 0);
        hostRecordGetValue(record, value_var, 16, nullptr, 8, kHostFieldStored, 0, 0);
    } else {
        for (std::int32_t k = 0; k < m; ++k)
            hostRecordGetValue(record, columns[k], 8 * (k + 1), nullptr, 8, kHostFieldStored, 0, 0);
    }
    hostRecordClose(record);
    if (hostDataSetClose(nullptr, ds) != 0) stop(kMsgCannotPrepare, kStatusError);
    auto* cells = static_cast<double*>(kor_cov_services()->allocate(8 * (fields + 1)));
    std::memset(cells, 0, 8 * static_cast<std::size_t>(fields + 1));
    double* g = ctx->g_matrix;
    const bool diag = ctx->g_all_diagonal;
    while (ovr::next_data_set_observation(ds)) {
        hostRecordLoad(record, cells);
        const double row = cells[0];
        if (!std::isfinite(row)) stop(kMsgMissingValue, kStatusError);
        // The range is tested on the double, before the cast, since converting a value outside the
        // integer range is undefined. Row 0.5 gives -0.5 and is skipped, 2.7 is truncated to index
        // 1, and rows beyond m are ignored without a message.
        const double r_real = row - 1.0;
        if (r_real < 0.0 || r_real >= m) continue;
        const std::int64_t r = static_cast<std::int64_t>(r_real);
        if (sparse) {
            if (!std::isfinite(cells[1]) || !std::isfinite(cells[2])) stop(kMsgMissingValue, kStatusError);
            const double c_real = cells[1] - 1.0;
            if (c_real < 0.0 || c_real >= m) continue;
            const std::int64_t c = static_cast<std::int64_t>(c_real);
            if (diag) {
                if (c == r) g[r] = cells[2];
            } else {
                // Either triangle may be supplied: Row 1, Col 3 and Row 3, Col 1 both reach pk(2,
                // 0) = 3, and the later observation wins.
                g[r >= c ? pk(r, c) : pk(c, r)] = cells[2];
            }
        } else if (diag) {
            if (!std::isfinite(cells[r + 1])) stop(kMsgMissingValue, kStatusError);
            g[r] = cells[r + 1];
        } else {
            // Only the columns up to the diagonal are examined, so missing values above it do not
            // stop the step.
            for (std::int64_t i = 0; i <= r; ++i) {
                if (!std::isfinite(cells[i + 1])) stop(kMsgMissingValue, kStatusError);
                g[pk(r, i)] = cells[i + 1];
            }
        }
    }
    kor_cov_services()->release(cells);
    kor_cov_services()->release(columns);
}

}  // namespace

void kor_load_gdata(KorFitContext* ctx) {
    const std::int32_t q = ctx->n_z_columns_per_subject;
    const std::int64_t size = ctx->g_all_diagonal ? q : ctx->g_packed_size;
    if (ctx->gdata_cache != nullptr) {
        std::memcpy(ctx->g_matrix, ctx->gdata_cache, sizeof(double) * static_cast<std::size_t>(size));
    } else {
        const std::int32_t m = block_order(ctx);
        read_data_set(ctx, m);
        const bool repeated = ctx->model_kind == 2 && !ctx->nested_repeated;
        const std::int32_t nb = m > 0 ? q / m : 0;
        if (repeated && nb > 1) {
            double* g = ctx->g_matrix;
            for (std::int32_t c = 1; c < nb; ++c) {
                const std::int64_t b = static_cast<std::int64_t>(c) * m;
                if (ctx->g_all_diagonal) {
                    std::memcpy(g + b, g, sizeof(double) * static_cast<std::size_t>(m));
                    continue;
                }
                for (std::int32_t j = 0; j < m; ++j) {
                    // The element count is computed in double, so the size test itself cannot
                    // overflow.
                    if (0.5 * j * (j + 1.0) > 2147483647.0) stop(kMsgSizeBytes, kStatusNoMemory);
                    // Row j of block 0 is repeated from column b on. For m = 2, c = 1 and j = 1
                    // two values go from g[1] to g[8], past the three elements of block 0, so
                    // source and target never overlap.
                    std::memcpy(g + pk(b + j, b), g + pk(j, 0), sizeof(double) * (j + 1));
                }
            }
        }
        // The copy is taken before scaling, so each later build starts from the values as read and
        // the factors of successive residual variances do not compound.
        ctx->gdata_cache = static_cast<double*>(kor_cov_services()->allocate(8 * size));
        std::memcpy(ctx->gdata_cache, ctx->g_matrix, sizeof(double) * static_cast<std::size_t>(size));
    }
    const double s2 = ctx->residual_variance;
    // The negated comparison also catches a NaN. For that, for a variance that is too small or
    // infinite, and for exactly 1, G stays unscaled.
    if (!(s2 >= ctx->singres_tol) || !std::isfinite(s2) || s2 == 1.0) return;
    double f = 1.0;
    // With s2 = 4 the first branch can turn a cell of 8 into 2, and the second can turn 0.5 into
    // 2; the remaining combinations of the flags leave f at 1 and the values as read.
    if (!ctx->random_ratios) {
        if (ctx->profile_kind >= 2 && !ctx->g_absolute) f = 1.0 / s2;
    } else if (ctx->profile_kind < 2 || ctx->g_absolute) {
        f = s2;
    }
    if (f != 1.0) {
        for (std::int64_t i = 0; i < size; ++i) ctx->g_matrix[i] *= f;
    }
}
