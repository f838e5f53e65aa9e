// The coefficient matrices of the LIN structures from their LDATA= data
// sets, and the variable look-ups that GDATA= shares.
#include <cmath>
#include <cstring>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/data_set_reading.h"
#include "common/host/host_pool.h"
#include "korvel/covariance/kor_cov_data_sets.h"
#include "korvel/covariance/kor_cov_services.h"
#include "korvel/records/kor_fit_context.h"

namespace {

// Turns the records of an input data set into numeric arrays: packed coefficient matrices for
// LDATA=, a plain vector for the Estimate column. Both readers look up their variables, require
// them to be numeric, bind each to an offset in a cell buffer, and only then load observations one
// by one. Set-up failures end the step through stop(); a missing value does so for estimates, but
// for matrices it sets *error and returns what was filled. Work arrays come from the services'
// allocator and are released before the return, while the matrices stay in the group's pool.
constexpr const char* kOption = "LDATA=";

// Callers that leave option null get LDATA= in the message, so the look-ups shared with other data
// sets must pass their own option.
[[noreturn]] void stop(std::int32_t number, std::int32_t status, KorCovMessageArgs args = {}) {
    if (args.option == nullptr) args.option = kOption;
    kor_cov_services()->stop(number, status, &args);
    std::abort();  // the services' stop ends the step and never comes back
}

// Needs i >= j, for example (2, 1) gives 4; callers with an element above the diagonal swap the
// indices first.
inline std::int64_t pk(std::int64_t i, std::int64_t j) { return i * (i + 1) / 2 + j; }

// An index from a 1-based value: truncated as a double and range-tested
// before it becomes an integer (huge values are simply out of range).
bool index_of(double value, std::int64_t count, std::int64_t* out) {
    const double k = std::trunc(value) - 1.0;
    // Written as a negated range test so that a NaN fails it too. A value of 2.9 truncates to 2
    // and gives index 1; 0.5 truncates to 0, gives -1 and is rejected.
    if (!(k >= 0.0 && k < static_cast<double>(count))) return false;
    *out = static_cast<std::int64_t>(k);
    return true;
}

}  // namespace

std::int32_t kor_cov_find_variable(HostDataSet* ds, const char* a, const char* b) {
    std::int32_t number = 0;
    if (hostFindVariable(ds, a, static_cast<std::int32_t>(std::strlen(a)), &number, 0) == 0) return number;
    if (hostFindVariable(ds, b, static_cast<std::int32_t>(std::strlen(b)), &number, 0) == 0) return number;
    return 0;
}

void kor_cov_require_numeric(HostDataSet* ds, std::int32_t number, const char* option) {
    HostVarDescriptor* d = nullptr;
    hostGetVariableDescriptor(ds, number, &d);
    // A variable for which no descriptor comes back passes without a message.
    if (d != nullptr && d->type != kHostVarNumeric) {
        KorCovMessageArgs args{};
        args.text = d->name;
        args.text_length = d->name_length;
        args.option = option;
        stop(kMsgNotNumeric, kStatusError, args);
    }
}

void kor_cov_find_columns(HostDataSet* ds, std::int32_t m, std::int32_t* columns, const char* option,
                          std::int32_t missing_message) {
    KorCovMessageArgs count{};
    count.i = m;
    count.option = option;
    for (std::int32_t k = 1; k <= m; ++k) {
        char a[16] = {}, b[16] = {};
        const std::int32_t la = hostFormat(a, 8, "Col%d", k);
        const std::int32_t lb = hostFormat(b, 8, "_Col%d", k);
        // Formatting is limited to 8 characters in zeroed 16-byte buffers, so index 8 is always a
        // valid place for the terminator when the length is not 0 to 7, as for the eight
        // characters of _Col1000.
        a[la >= 0 && la < 8 ? la : 8] = '\0';
        b[lb >= 0 && lb < 8 ? lb : 8] = '\0';
        columns[k - 1] = kor_cov_find_variable(ds, a, b);
        if (columns[k - 1] == 0) stop(missing_message, kStatusError, count);
        kor_cov_require_numeric(ds, columns[k - 1], option);
    }
}

double* kor_read_ldata_matrices(KorFitContext* ctx, HostDataSet* ds, std::int32_t n, std::int32_t q,
                                std::int32_t* error) {
    *error = 0;
    // Sizes are formed in double so that large n and q cannot wrap before the two tests below. For
    // n = 3 and q = 2, block is 6 and count is 12.
    const double block = 0.5 * double(n) * (double(n) + 1.0);
    const double count = block * double(q > 0 ? q : 0);
    if (count * 8.0 > 18446744073709551615.0) stop(kMsgSizeBytes, kStatusError);
    if (count > 2147483647.0) stop(kMsgSizeCount, kStatusError);
    KorCovMessageArgs order{};
    order.i = n;
    const std::int32_t parm_var = kor_cov_find_variable(ds, "Parm", "_Parm_");
    const std::int32_t row_var = kor_cov_find_variable(ds, "Row", "_Row_");
    if (parm_var == 0 || row_var == 0) stop(kMsgLdataMissingVariable, kStatusError, order);
    kor_cov_require_numeric(ds, parm_var, kOption);
    kor_cov_require_numeric(ds, row_var, kOption);
    const std::int32_t col_var = kor_cov_find_variable(ds, "Col", "_Col_");
    // The presence of Col alone selects the form: a data set that has both Col and Col1 to Coln is
    // read as one element per record.
    const bool sparse = col_var != 0;
    std::int32_t value_var = 0;
    const std::int32_t width = sparse ? 2 : (n > 0 ? n : 0);
    // The extra element keeps the request above zero bytes when n is 0 and the width is therefore
    // 0.
    auto* columns = static_cast<std::int32_t*>(
        kor_cov_services()->allocate(static_cast<std::int64_t>(sizeof(std::int32_t)) * (width + 1)));
    std::memset(columns, 0, sizeof(std::int32_t) * static_cast<std::size_t>(width + 1));
    if (sparse) {
        kor_cov_require_numeric(ds, col_var, kOption);
        value_var = kor_cov_find_variable(ds, "Value", "_Value_");
        if (value_var == 0) stop(kMsgLdataMissingVariable, kStatusError, order);
        kor_cov_require_numeric(ds, value_var, kOption);
        columns[0] = col_var;
        columns[1] = value_var;
    } else {
        kor_cov_find_columns(ds, n, columns, kOption, kMsgLdataMissingVariable);
    }
    // The zero fill matters because records set only the elements they name. With no elements at
    // all, one double is still requested.
    auto* out = static_cast<double*>(pool_alloc_zeroed(ctx->group_memory_pool,
                                                       static_cast<std::int64_t>(count > 0 ? count : 1) * 8));
    if (out == nullptr) hostExitStep(kStatusNoMemory, 0);
    hostExt212Slot72(ds);
    const std::int32_t fields = 2 + width;
    void* record = nullptr;
    hostRecordOpen(ds, fields, &record);
    // Fixes the layout of cells: Parm in 0, Row in 1, and the variables of columns from 2 on,
    // which is why the loop below indexes cells with an offset of 2.
    hostRecordGetValue(record, parm_var, 0, nullptr, 8, kHostFieldStored, 0, 0);
    hostRecordGetValue(record, row_var, 8, nullptr, 8, kHostFieldStored, 0, 0);
    for (std::int32_t k = 0; k < width; ++k)
        hostRecordGetValue(record, columns[k], 8 * (k + 2), nullptr, 8, kHostFieldStored, 0, 0);
    hostRecordClose(record);
    if (hostDataSetClose(nullptr, ds) != 0) stop(kMsgCannotPrepare, kStatusError);
    auto* cells = static_cast<double*>(kor_cov_services()->allocate(8 * (fields + 1)));
    std::memset(cells, 0, 8 * static_cast<std::size_t>(fields + 1));
    const auto missing = [&] {
        hostIssueMessage(337, kMsgMissingValue, kOption);
        *error = 1;
    };
    // The test of *error is what ends reading after a missing value in the Col1 to Coln form,
    // where the break leaves only the inner loop.
    while (*error == 0 && ovr::next_data_set_observation(ds)) {
        hostRecordLoad(record, cells);
        // Infinite values count as missing here, as they do in the tests below.
        if (!std::isfinite(cells[0]) || !std::isfinite(cells[1])) {
            missing();
            break;
        }
        std::int64_t m = 0, r = 0;
        // Parm and Row are range-tested before the other cells are looked at, so a missing Col or
        // Value in a record that is passed over raises no error.
        if (!index_of(cells[0], q, &m) || !index_of(cells[1], n, &r)) continue;
        // With n = 3, Parm = 2 gives m = 1 and the matrix starts at element 6.
        double* matrix = out + m * static_cast<std::int64_t>(block);
        if (sparse) {
            if (!std::isfinite(cells[2])) {
                missing();
                break;
            }
            std::int64_t c = 0;
            if (!index_of(cells[2], n, &c)) continue;
            if (!std::isfinite(cells[3])) {
                missing();
                break;
            }
            // Either triangle may be given: Row 1 with Col 3 and Row 3 with Col 1 both land on
            // packed element 3. When an element occurs twice, the later record wins.
            matrix[r >= c ? pk(r, c) : pk(c, r)] = cells[3];
            continue;
        }
        // Cells right of the diagonal are never tested, so they may be missing. If one up to the
        // diagonal is missing, those before it in the row are already stored.
        for (std::int64_t c = 0; c <= r; ++c) {
            if (!std::isfinite(cells[c + 2])) {
                missing();
                break;
            }
            matrix[pk(r, c)] = cells[c + 2];
        }
    }
    kor_cov_services()->release(cells);
    kor_cov_services()->release(columns);
    return out;
}

void kor_read_estimate_column(KorFitContext* ctx, HostDataSet* ds, const char* label, std::int32_t count,
                              double* values) {
    (void)ctx;
    KorCovMessageArgs named{};
    named.option = label;
    const std::int32_t column = kor_cov_find_variable(ds, "Estimate", "_Estimate_");
    if (column == 0) stop(kMsgEstimateMissing, kStatusError, named);
    kor_cov_require_numeric(ds, column, label);
    hostExt212Slot72(ds);
    void* record = nullptr;
    hostRecordOpen(ds, 1, &record);
    hostRecordGetValue(record, column, 0, nullptr, 8, kHostFieldStored, 0, 0);
    hostRecordClose(record);
    if (hostDataSetClose(nullptr, ds) != 0) stop(kMsgCannotPrepare, kStatusError, named);
    double cell[2] = {0.0, 0.0};
    std::int32_t read = 0;
    // The count is tested first, so no observation beyond it is fetched and surplus records are
    // ignored. A count of 0 loads nothing, though the variable must still exist and be numeric.
    while (read < count && ovr::next_data_set_observation(ds)) {
        hostRecordLoad(record, cell);
        // Unlike in the matrix reader, a missing value ends the step here, so a normal return
        // means that all count values were filled.
        if (!std::isfinite(cell[0])) stop(kMsgMissingValue, kStatusError, named);
        values[read++] = cell[0];
    }
    if (read < count) stop(kMsgTooFewObservations, kStatusError, named);
}
