// Rows kept in utility files between evaluations: each subject's packed
// matrix written densely or, when most of its leading part is zero, as index
// and value pairs of that part followed by the dense tail. Rows follow one
// another in subject order; subject 0 rewinds the files.
#include <cstring>

#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/engine/engine_internal.h"

namespace ovr::peltrax {
namespace {

// Gives how many doubles at the front of a row may be stored as pairs; what lies beyond is written
// densely in either form. For kind 1 with p = 3 that is 6, the packed triangle of the fixed
// effects. Writer and reader both take the length from the context, so the dimensions must not
// change between a write and its read.
int64_t leading_length(const PelFitContext* ctx, int32_t kind) {
    const int64_t p = ctx->fixed_count;
    switch (kind) {
        case 0: return ctx->xy_response_offset;
        case 1: return p * (p + 1) / 2;
        case 2: return ctx->re_packed_size;
        // The whole-data matrix, however large the store that holds it.
        default: return ctx->joint_packed_size > 0 ? ctx->joint_packed_size : ctx->xy_swept_len;
    }
}

// Kinds 0 and 2 share one form array and one pair of files, kinds 1 and 3 the other. Two kinds of
// the same pair therefore cannot be kept at once: writing one replaces the other. The address of
// the pointer is returned so that the writer can allocate the array.
int32_t** form_array(WorkRowIndex* index, int32_t kind) {
    return kind == 0 || kind == 2 ? &index->row_form_main : &index->row_form_swept;
}

}  // namespace

// The comparison is strict: with a threshold of 0.5, 6 zeros in 10 give pairs and 5 in 10 stay
// dense. An empty leading part counts as a share of 0.
bool work_row_as_pairs(const PelFitContext* ctx, int64_t zeros, int64_t length) {
    const double share = length > 0 ? static_cast<double>(zeros) / static_cast<double>(length) : 0.0;
    return ctx->sparse_threshold < share;
}

// Appends at the current file position, so subjects must be written in ascending order from 0 and
// read back in that order. Nothing records where a subject's row begins.
int32_t write_work_row(PelFitContext* ctx, int32_t kind, const double* row, int32_t subject,
                       int64_t bytes) {
    const EngineCallees* calls = engine_callees(ctx);
    WorkRowIndex* index = ctx->work_row_index;
    if (index == nullptr || kind < 0 || kind > 3) return kEngineInternal;
    const int64_t L = leading_length(ctx, kind);
    // A shorter row would make the length of the dense tail negative.
    if (bytes < 8 * L) return kEngineInternal;
    int64_t zeros = 0;
    for (int64_t i = 0; i < L; ++i)
        if (row[i] == 0.0) ++zeros;
    const int64_t nonzeros = L - zeros;
    const bool sparse = work_row_as_pairs(ctx, zeros, L);
    int32_t** forms = form_array(index, kind);
    if (!sparse) {
        // Without a form array each row is taken as dense, so the mark is needed only once a
        // sparse row has created one.
        if (*forms != nullptr) (*forms)[subject] = -1;
    } else if (*forms == nullptr || subject == 0) {
        if (*forms == nullptr)
            *forms = static_cast<int32_t*>(
                engine_alloc(ctx->procedure_pool, 4 * static_cast<int64_t>(ctx->subject_count), false));
        if (*forms == nullptr) return kEngineNoStorage;
        // The array may first appear at a later subject. The rows written before it were then
        // dense, and -1 says so for them.
        for (int32_t i = 0; i < ctx->subject_count; ++i) (*forms)[i] = -1;
    }
    const int32_t base = kind == 0 || kind == 2 ? kRowFileMain : kRowFileSwept;
    HostUtilFile* values = ctx->row_files[base];
    HostUtilFile* indices = ctx->row_files[base + 1];
    if (subject == 0) {
        if (calls->file_seek(values, 0.0) != 0) return kEngineFileFailed;
        if (indices != nullptr && calls->file_seek(indices, 0.0) != 0) return kEngineFileFailed;
    }
    if (!sparse) return calls->file_write(values, row, bytes) != 0 ? kEngineFileFailed : 0;
    int64_t written = 0;
    // The loop ends with the last nonzero instead of running over the zeros behind it. A leading
    // part 4, 0, 0, 7 writes the indices 0 and 3, the values 4 and 7, and the form 2. A form of 0
    // means all zeros, which is not the dense mark -1.
    for (int64_t i = 0; i < L && written < nonzeros; ++i) {
        if (row[i] == 0.0) continue;
        const int32_t column = static_cast<int32_t>(i);
        if (calls->file_write(indices, &column, 4) != 0 || calls->file_write(values, row + i, 8) != 0)
            return kEngineFileFailed;
        ++written;
    }
    (*forms)[subject] = static_cast<int32_t>(written);
    if (bytes - 8 * L > 0 && calls->file_write(values, row + L, bytes - 8 * L) != 0)
        return kEngineFileFailed;
    return 0;
}

// Takes the same kind, subject and byte count as the write, since these alone tell how far the
// files advance. With keep_pairs and kind 1 a sparse row stays as pairs in the index record and
// the leading part of dst is left untouched; a dense row goes to dst regardless.
int32_t read_work_row(PelFitContext* ctx, int32_t kind, double* dst, int32_t subject,
                      int64_t bytes, int32_t keep_pairs) {
    const EngineCallees* calls = engine_callees(ctx);
    WorkRowIndex* index = ctx->work_row_index;
    if (index == nullptr || kind < 0 || kind > 3) return kEngineInternal;
    const int64_t L = leading_length(ctx, kind);
    const int32_t* forms = *form_array(index, kind);
    const int32_t n = forms != nullptr ? forms[subject] : -1;
    const bool keep = keep_pairs && kind == 1;
    const int32_t base = kind == 0 || kind == 2 ? kRowFileMain : kRowFileSwept;
    HostUtilFile* values = ctx->row_files[base];
    HostUtilFile* indices = ctx->row_files[base + 1];
    if (subject == 0) {
        if (calls->file_seek(values, 0.0) != 0) return kEngineFileFailed;
        if (indices != nullptr && calls->file_seek(indices, 0.0) != 0) return kEngineFileFailed;
    }
    if (n < 0) return calls->file_read(values, dst, bytes) != 0 ? kEngineFileFailed : 0;
    // Only nonzeros are in the files, so the zeros must be in place before the pairs are
    // scattered.
    if (!keep) std::memset(dst, 0, static_cast<size_t>(L) * 8);
    if (n > 0) {
        if (index->pair_capacity < n) {
            engine_release(ctx->procedure_pool, index->pair_values);
            engine_release(ctx->procedure_pool, index->pair_indices);
            index->pair_values = static_cast<double*>(engine_alloc(ctx->procedure_pool, 8 * n, false));
            index->pair_indices =
                static_cast<int32_t*>(engine_alloc(ctx->procedure_pool, 4 * static_cast<int64_t>(n), false));
            // The buffers are reused for later rows and replaced only by larger ones. The capacity
            // stays 0 unless both allocations succeed, so one buffer is not used without the
            // other.
            index->pair_capacity = index->pair_values != nullptr && index->pair_indices != nullptr ? n : 0;
            if (index->pair_capacity == 0) return kEngineNoStorage;
        }
        // Pairs were written index then value, alternating between the files.
        for (int32_t j = 0; j < n; ++j)
            if (calls->file_read(indices, index->pair_indices + j, 4) != 0 ||
                calls->file_read(values, index->pair_values + j, 8) != 0)
                return kEngineFileFailed;
        if (!keep)
            for (int32_t j = 0; j < n; ++j) {
                const int32_t at = index->pair_indices[j];
                // An index outside the leading part is reported as a file failure before it can
                // write beyond it.
                if (at < 0 || at >= L) return kEngineFileFailed;
                dst[at] = index->pair_values[j];
            }
    }
    if (bytes - 8 * L >= 1 && calls->file_read(values, dst + L, bytes - 8 * L) != 0)
        return kEngineFileFailed;
    return 0;
}

// Reads a dense packed triangle of q(q+1)/2 values per subject. A subject without kept rows has no
// place in the file: its triangle is set to zero and the position does not move.
int32_t read_z_work_row(PelFitContext* ctx, double* z_out, int32_t subject) {
    const EngineCallees* calls = engine_callees(ctx);
    HostUtilFile* file = ctx->row_files[kRowFileSwept];
    const int64_t q = ctx->re_count;
    if (file == nullptr || q < 1) return kEngineInternal;
    // The rewind comes before the test for an empty subject, so that subject 1 is read from the
    // start when subject 0 has no rows.
    if (subject == 0 && calls->file_seek(file, 0.0) != 0) return kEngineFileFailed;
    const int64_t qq = q * (q + 1) / 2;
    if (kept_subject_rows(ctx, subject) <= 0) {
        std::memset(z_out, 0, static_cast<size_t>(qq) * sizeof(double));
        return 0;
    }
    return calls->file_read(file, z_out, 8 * qq) != 0 ? kEngineFileFailed : 0;
}

}  // namespace ovr::peltrax
