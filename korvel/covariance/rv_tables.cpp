// R and V matrix tables of one subject, written through the table layer.
#include "korvel/covariance/kor_cov_tables.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/numeric/packed_kernels.h"
#include "korvel/covariance/kor_cov_services.h"

namespace {

// Both name lists are indexed by kind, so their order must match the kind codes. The chosen name
// also ends the template path of the table.
constexpr const char* kRNames[5] = {"R", "InvR", "CholR", "InvCholR", "RCorr"};
constexpr const char* kVNames[5] = {"V", "InvV", "CholV", "InvCholV", "VCorr"};
// Title numbers are base + 2 * kind, plus 1 for the variant without a label. R therefore spans 401
// to 410, and V starts at 411 without overlapping it.
constexpr std::int32_t kRTitle = 401;
constexpr std::int32_t kVTitle = 411;
constexpr std::int32_t kWeightNote = 421;
constexpr std::int32_t kHeaderIndex = 319;
constexpr std::int32_t kHeaderRow = 245;
constexpr std::int32_t kHeaderCol = 247;
constexpr double kCountLimit = 2147483647.0;
constexpr double kByteLimit = 1.8446744073709552e19;

// Offset in the row-wise packed lower triangle, which needs i >= j: pk(2, 1) is 4. pk(n, 0) is the
// number of elements of a matrix of order n.
inline std::int64_t pk(std::int64_t i, std::int64_t j) { return i * (i + 1) / 2 + j; }

// Takes the count as a double so that a huge order is compared with the limits before any integer
// could overflow.
void check_count(double count, double element_bytes) {
    KorCovMessageArgs none{};
    if (count > kCountLimit) kor_cov_services()->stop(kMsgSizeCount, kStatusError, &none);
    if (element_bytes * count > kByteLimit) kor_cov_services()->stop(kMsgSizeBytes, kStatusError, &none);
}

// One set of labels for the whole program, filled through kor_cov_rv_labels and read when a title
// is built.
KorCovRvLabels g_labels{};

// The subject's label into buf; false when no table is written.
bool subject_label(const KorCovRvLabel& l, bool is_r, std::int32_t subject, std::int32_t n,
                   char* buf, std::int32_t size, std::int32_t* length, bool* variant) {
    *length = 0;
    *variant = false;
    // A continuous effect has no levels to look up, so its subjects are numbered. Otherwise a
    // subject at or past level_count gets no table. subject counts from 0, the printed number from
    // 1.
    if (l.named) {
        if (!l.continuous) {
            if (subject >= l.level_count) return false;
            *length = kor_cov_services()->effect_level_label(buf, size, l.effects, l.effect, subject, 0);
            return true;
        }
        *length = std::snprintf(buf, static_cast<std::size_t>(size), "Subject %d", subject + 1);
        return true;
    }
    if (!is_r || l.group_continuous) {
        *length = std::snprintf(buf, static_cast<std::size_t>(size), "Subject %d", subject + 1);
        return true;
    }
    // Here the matrix is R without a named effect. A 1 x 1 matrix is titled by its index; a larger
    // one leaves the label empty and sets variant, which picks the title message next to the usual
    // one.
    if (n == 1) {
        *length = std::snprintf(buf, static_cast<std::size_t>(size), "Index %d", subject + 1);
        return true;
    }
    *variant = true;
    return true;
}

}  // namespace

KorCovRvLabels* kor_cov_rv_labels() { return &g_labels; }

// Writes the printed form of src into T, both packed lower triangles of order n. With profile_kind
// of 2 or more src is relative to the residual variance, and the scale is put back here. For a
// variance of 4 the matrix is multiplied by 4, the Cholesky factor by 2, its inverse by 0.5 and
// the inverse matrix by 0.25.
void rv_matrix_transform(const KorFitContext* ctx, std::int32_t kind, const double* src,
                         std::int32_t n, double* T) {
    const std::int64_t size = pk(n, 0);
    const double s2 = ctx->residual_variance;
    // A zero or non-finite variance has no usable root or reciprocal, so g, inv_g and inv_s2
    // become 0 and the profiled factors and inverse print as zeros instead of NaN. A negative
    // variance keeps its sign in g: -4 gives -2.
    const bool finite = std::isfinite(s2) && s2 != 0.0;
    const double g = !finite ? 0.0 : (s2 > 0.0 ? std::sqrt(s2) : -std::sqrt(-s2));
    const double inv_s2 = finite ? 1.0 / s2 : 0.0;
    const double inv_g = g != 0.0 ? 1.0 / g : 0.0;
    const bool profiled = ctx->profile_kind >= 2;
    double f = 1.0;
    switch (kind) {
        case kRvMatrix:
        case kRvCorrelation:
            if (profiled && std::isfinite(s2)) f = s2;
            break;
        case kRvCholesky:
            if (profiled) f = g;
            break;
        case kRvInverseCholesky:
            if (profiled) f = inv_g;
            break;
        default:
            break;
    }
    for (std::int64_t i = 0; i < size; ++i) T[i] = f * src[i];
    // The inverse is formed from the factor in src, which was copied with f = 1. The variance is
    // applied once to the finished product, not to each factor.
    if (kind == kRvInverse) {
        ovr::numeric::lower_t_times_lower_inplace(T, n);
        if (profiled) {
            for (std::int64_t i = 0; i < size; ++i) T[i] *= inv_s2;
        }
    }
    if (kind == kRvCorrelation) {
        // Divides the covariances by both standard deviations: variances 4 and 9 with covariance 3
        // give 3 / (2 * 3) = 0.5. The diagonal must stay untouched during this loop because later
        // rows still read it, so the ones are set afterwards.
        for (std::int32_t j = 0; j < n; ++j) {
            const double dj = std::sqrt(std::fabs(T[pk(j, j)]));
            for (std::int32_t k = 0; k < j; ++k) {
                const double dk = std::sqrt(std::fabs(T[pk(k, k)]));
                double& c = T[pk(j, k)];
                // A zero variance has no defined correlation, and 0 avoids the division.
                if (dj == 0.0 || dk == 0.0) {
                    c = 0.0;
                    continue;
                }
                c /= dj * dk;
                // Rounding can push a perfect correlation slightly beyond 1 in size.
                if (c > 1.0) c = 1.0;
                if (c < -1.0) c = -1.0;
            }
        }
        for (std::int32_t j = 0; j < n; ++j) T[pk(j, j)] = 1.0;
    }
}

// Writes one table for one subject; a kind outside 0 to 4 writes nothing. subject serves the label
// and the Index column, while position finds the subject's observations within the block.
void rv_matrix_tables(KorFitContext* ctx, std::int32_t kind, std::int32_t subject,
                      std::int32_t position, std::int32_t n, std::int32_t is_r) {
    if (kind < 0 || kind > 4) return;
    KorCovServices* svc = kor_cov_services();
    // 1. The source matrix.
    const double* source = ctx->subject_r;
    double* cut = nullptr;
    const bool h = (ctx->g_all_diagonal && !ctx->no_bound) || ctx->pd_g || ctx->mivque0_start;
    if (is_r && ctx->model_kind == 2 && (!h || ctx->rv_tables_pass)) {
        if (ctx->r_subjects_in_block == 1) {
            source = ctx->subject_r_part;
        } else {
            n = ctx->subject_obs_counts[position];
            check_count(0.5 * n * (n + 1.0), 8.0);
            cut = static_cast<double*>(svc->allocate(8 * pk(n, 0)));
            std::int64_t I = 0;
            for (std::int32_t p = 0; p < position; ++p) I += ctx->subject_obs_counts[p];
            for (std::int32_t j = 0; j < n; ++j)
                std::memcpy(cut + pk(j, 0), ctx->subject_r_part + pk(I + j, I), sizeof(double) * (j + 1));
            source = cut;
        }
    }
    // 2. Work storage: the printed matrix and one output row.
    const double N = n + 0.5 * n * (n + 1.0);
    // For n = 3 this is 6 packed elements plus a row of 3, so 9 doubles; row starts right behind
    // T.
    check_count(N, 8.0);
    auto* work = static_cast<double*>(svc->allocate(static_cast<std::int64_t>(8 * N)));
    double* T = work;
    double* row = work + pk(n, 0);
    const std::int32_t label_size = ctx->text_buffer_size > 0 ? ctx->text_buffer_size : 64;
    auto* label = static_cast<char*>(svc->allocate(label_size));
    std::memset(label, ' ', static_cast<std::size_t>(label_size));
    // 5. The subject's label; no table beyond the levels of its effect.
    std::int32_t label_length = 0;
    bool variant = false;
    const KorCovRvLabel& l = is_r ? g_labels.r : g_labels.v;
    if (subject_label(l, is_r, subject, n, label, label_size, &label_length, &variant)) {
        // 6. Title.
        char* title = ctx->text_buffer;
        const std::int32_t size = ctx->text_buffer_size;
        std::memset(title, ' ', static_cast<std::size_t>(size));
        const std::int32_t message = (is_r ? kRTitle : kVTitle) + 2 * kind + (variant ? 1 : 0);
        std::int32_t length = svc->format_message(title, size, message, label_length, label);
        // The weight note is appended while room is left. The length is then clamped so that it
        // stays within the buffer.
        if (ctx->has_weight && length < size - 1) {
            length += svc->format_message(title + length, size - length, kWeightNote,
                                          g_labels.weight_name_length, g_labels.weight_name);
        }
        if (length > size - 1) length = size - 1;
        if (length < 0) length = 0;
        // 7. Columns.
        const char* name = is_r ? kRNames[kind] : kVNames[kind];
        // The columns are bound to the addresses of index, row_number and the cells of row.
        // tbl_emit_row receives no values, so these must be set before each call and stay alive
        // until the table is closed.
        double index = subject + 1;
        double row_number = 0.0;
        svc->tbl_new_table(ctx->table_writer, title, length, name, 0);
        svc->tbl_add_num_column(ctx->table_writer, &index, kHeaderIndex, "Index");
        svc->tbl_add_num_column(ctx->table_writer, &row_number, kHeaderRow, "Row");
        for (std::int32_t j = 1; j <= n; ++j) {
            char column[16];
            std::snprintf(column, sizeof column, "Col%d", j);
            svc->tbl_add_num_column_t(ctx->table_writer, &row[j - 1], nullptr, kHeaderCol, j, column, "Col");
        }
        svc->tbl_end_columns(ctx->table_writer);
        char path[32];
        std::snprintf(path, sizeof path, "Vell.Korvel.%s", name);
        svc->tbl_bind_template(ctx->table_writer, path);
        // 8, 9. The printed matrix, row by row.
        rv_matrix_transform(ctx, kind, source, n, T);
        const bool lower = kind == kRvCholesky || kind == kRvInverseCholesky;
        for (std::int32_t i = 0; i < n; ++i) {
            row_number = i + 1;
            for (std::int32_t j = 0; j < n; ++j) {
                // The factors show zeros above the diagonal; the other kinds are symmetric and
                // read the mirrored element.
                double cell = lower && j > i ? 0.0 : T[i >= j ? pk(i, j) : pk(j, i)];
                // Off-diagonal noise below the tolerance prints as 0, while diagonal elements are
                // shown however small they are.
                if (i != j && std::fabs(cell) < ctx->singres_tol) cell = 0.0;
                row[j] = cell;
            }
            svc->tbl_emit_row(ctx->table_writer);
        }
        svc->tbl_close_table(ctx->table_writer);
    }
    // 10.
    svc->release(label);
    svc->release(work);
    if (cut != nullptr) svc->release(cut);
}
