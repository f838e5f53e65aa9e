// PARMS starting values and the search over their points.
#include "korvel/estimation/kor_parms_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/records_parser.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/data_set_reading.h"
#include "common/host/float_utils.h"
#include "common/host/host_pool.h"
#include "common/numeric/chol_row.h"
#include "korvel/covariance/kor_cov_services.h"
#include "korvel/estimation/kor_cov_binding.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_likelihood_graphics.h"
#include "korvel/estimation/kor_messages.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_table_writer.h"

namespace {

// Serves as "no value": the best value starts here, and an objective at or beyond it in either
// direction counts as unusable.
constexpr double kUnusable = 1.7976931348623157e308;
// Kept as a double so that a product of list lengths can be compared with it before it is narrowed
// to an integer.
constexpr double kLargestCount = 2147483647.0;

// Bits are numbered from the high end of each byte: n = 10 reads flags[1] shifted right by 5.
bool flag(const ovr::abi::StatementNode* node, int n) { return (node->flags[n / 8] >> (7 - n % 8)) & 1; }

// Null stands for "not given": an index past the node's slots, an absent option, a null list and
// an empty list all look the same to the caller.
const ovr::abi::OptionSlot* list_slot(const ovr::abi::StatementNode* node, int n) {
    if (n >= node->slot_count) return nullptr;
    const ovr::abi::OptionSlot& o = node->options[n];
    return o.present && o.list != nullptr && o.value.count > 0 ? &o : nullptr;
}

// Returns zeroed pool memory or ends the step, so callers do not test the result. Some rely on the
// zeros: the odometer starts at 0 and the points start as not missing. A count of 0 still gets 8
// bytes.
void* take(KorEstimationState* s, double count, int64_t bytes) {
    // The size is tested in floating point, just below the 64-bit limit, because the integer
    // product further down could overflow.
    if (count * double(bytes) > 9.2e18) {
        hostIssueMessage(kKorCatalogue, kMsgSizeBeyondLimits);
        hostExitStep(kStatusMemory, 0);
    }
    void* p = pool_alloc_zeroed(s->pool, std::max<int64_t>(int64_t(count) * bytes, 8));
    if (p == nullptr) hostExitStep(kStatusMemory, 0);
    return p;
}

// Refuses the count before it is cast and before memory is taken. With m = 0 the values array
// still gets one double per point.
void allocate_points(KorEstimationState* s, int32_t m, double count, KorParmsPoints* out) {
    if (count > kLargestCount) {
        hostIssueMessage(kKorCatalogue, kMsgSizeBeyondLimits);
        hostExitStep(kStatusBadInput, 0);
    }
    out->m = m;
    out->count = int64_t(count);
    out->values = static_cast<double*>(take(s, count * std::max(m, 1), 8));
    out->missing = static_cast<uint8_t*>(take(s, count, 1));
}

// The abort keeps the noreturn promise to the compiler, so callers need no code for the case after
// a failure.
[[noreturn]] void stop_data(int32_t number, const char* text = "PDATA=") {
    hostIssueMessage(kKorCatalogue, number, text);
    hostExitStep(kStatusBadInput, 0);
    std::abort();  // the step has ended
}

// Variable number of a PDATA= variable, 0 when the data set has none.
int32_t find_variable(HostDataSet* ds, const char* name) {
    int32_t number = 0;
    return hostFindVariable(ds, name, int32_t(std::strlen(name)), &number, 0) == 0 ? number : 0;
}

// Values are later loaded as 8-byte doubles, so a variable of another type has to end the step
// before its field is bound to the record.
void require_numeric(HostDataSet* ds, int32_t number) {
    HostVarDescriptor* d = nullptr;
    hostGetVariableDescriptor(ds, number, &d);
    if (d != nullptr && d->type != kHostVarNumeric) {
        hostIssueMessage(kKorCatalogue, kMsgNotNumericVariable, int32_t(d->name_length), d->name, "PDATA=");
        hostExitStep(kStatusBadInput, 0);
    }
}

}  // namespace

// With lists, the values of every list lie end to end in one array and a second slot holds the
// position where each list ends: (1 2)(5) arrives as values 1 2 5 with ends 2 3.
bool kor_parms_statement_points(KorEstimationState* s, const ovr::abi::StatementNode* node, int32_t m,
                                KorParmsPoints* out) {
    if (node == nullptr) return false;
    const bool lists = flag(node, kParmsFlagLists);
    const ovr::abi::OptionSlot* values = list_slot(node, lists ? kParmsSlotLists : kParmsSlotPlain);
    if (values == nullptr) return false;
    const auto* v = static_cast<const double*>(values->list);
    const ovr::abi::OptionSlot* ends = lists ? list_slot(node, kParmsSlotListEnds) : nullptr;
    // Counts lists when there are ends and plain values otherwise; either count has to equal m.
    const int32_t given = ends != nullptr ? ends->value.count : values->value.count;
    if (given != m) {
        hostIssueMessage(kKorCatalogue, kMsgParmsCount, m, given);
        hostExitStep(kStatusBadInput, 0);
        return false;
    }
    if (ends == nullptr) {  // one value per parameter: one point
        allocate_points(s, m, 1, out);
        std::copy(v, v + m, out->values);
        return true;
    }
    // One list per parameter: list k runs from the end of list k - 1 to its own end.
    const auto* end = static_cast<const double*>(ends->list);
    // The ends are cumulative: ends 2 and 5 give starts 0 and 2, lengths 2 and 3, and 6 points.
    auto* first = static_cast<int32_t*>(take(s, m, 4));
    auto* length = static_cast<int32_t*>(take(s, m, 4));
    // Multiplied as a double so that long lists cannot overflow it; allocate_points then applies
    // the limit.
    double count = 1;
    for (int32_t k = 0; k < m; ++k) {
        first[k] = k == 0 ? 0 : int32_t(end[k - 1]);
        length[k] = int32_t(end[k]) - first[k];
        count *= length[k];
    }
    allocate_points(s, m, count, out);
    auto* at = static_cast<int32_t*>(take(s, m, 4));  // the odometer, last parameter fastest
    for (int64_t p = 0; p < out->count; ++p) {
        double* point = out->values + p * m;
        for (int32_t k = 0; k < m; ++k) point[k] = v[first[k] + at[k]];
        // Advances the last position and carries to the left when a list is used up. Lengths 2 and
        // 3 give the positions 00, 01, 02, 10, 11, 12.
        for (int32_t k = m - 1; k >= 0; --k) {
            if (++at[k] < length[k]) break;
            at[k] = 0;
        }
    }
    return true;
}

// Looks for Estimate, then Est, and turns to the CovP names only when both are absent, so a data
// set with both layouts is read in the column form. The chosen variables are checked and bound to
// a record, the records are counted to size the points, and a second pass fills them.
bool kor_parms_data_points(KorEstimationState* s, void* data_set, int32_t m, KorParmsPoints* out) {
    auto* ds = static_cast<HostDataSet*>(data_set);
    // The column form (one value per record) or the wide form (CovP1 .. CovPm).
    int32_t column = find_variable(ds, "Estimate");
    if (column == 0) column = find_variable(ds, "Est");
    const int32_t fields = column != 0 ? 1 : m;
    auto* vars = static_cast<int32_t*>(take(s, std::max(fields, 1), 4));
    if (column != 0) {
        vars[0] = column;
    } else {
        for (int32_t k = 0; k < m; ++k) {
            char name[24] = {};
            const int32_t n = hostFormat(name, 20, "CovP%d", k + 1);
            // The formatted length is clamped before it is used as an index, so the terminator
            // stays inside the buffer whatever the call returns.
            name[std::clamp(n, 0, 20)] = '\0';
            vars[k] = find_variable(ds, name);
            if (vars[k] == 0) {
                hostIssueMessage(kKorCatalogue, kMsgParmsDataLayout, m);
                hostExitStep(kStatusBadInput, 0);
                return false;
            }
        }
    }
    for (int32_t k = 0; k < fields; ++k) require_numeric(ds, vars[k]);
    hostExt212Slot72(ds);
    void* record = nullptr;
    hostRecordOpen(ds, fields, &record);
    // Field k goes to byte offset 8k, which is cells[k] once a record is loaded.
    for (int32_t k = 0; k < fields; ++k)
        hostRecordGetValue(record, vars[k], 8 * k, nullptr, 8, kHostFieldStored, 0, 0);
    hostRecordClose(record);
    auto* cells = static_cast<double*>(take(s, fields + 1, 8));
    // Two passes: the records are counted, then read.
    double records = 0;
    // This call stands before each of the two passes, whatever its name suggests: the second pass
    // has to start again at the first record. A failure ends the step.
    if (hostDataSetClose(nullptr, ds) != 0) stop_data(kMsgCannotPrepareData);
    while (ovr::next_data_set_observation(ds)) records += 1;
    // In the column form m records make a point: with m = 3, 7 records give count 2 and partial 1.
    // The wide form has no partial points.
    const double count = column != 0 ? std::floor(records / std::max(m, 1)) : records;
    const double partial = column != 0 ? records - count * m : 0;
    // One incomplete point refuses the whole data set, even when complete points precede it. In
    // the example of 7 records the second message is issued with 2 and 1.
    if (count < 1 || partial > 0) {
        if (column == 0 || partial == m - 1 || count < 1)
            hostIssueMessage(kKorCatalogue, kMsgParmsDataShort, "PDATA=");
        else
            hostIssueMessage(kKorCatalogue, kMsgParmsDataInside, int32_t(m - partial), int32_t(partial));
        return false;
    }
    allocate_points(s, m, count, out);
    if (hostDataSetClose(nullptr, ds) != 0) stop_data(kMsgCannotPrepareData);
    const int64_t values = out->count * m;
    int64_t filled = 0;
    // The bound on filled keeps the writes inside the array sized by the first pass. A record adds
    // one value in the column form and m in the wide form, so both layouts end up point after
    // point.
    while (filled < values && ovr::next_data_set_observation(ds)) {
        hostRecordLoad(record, cells);
        for (int32_t k = 0; k < fields; ++k, ++filled) out->values[filled] = cells[k];
    }
    // Infinite values count as missing too. The point keeps its place and is only marked, so the
    // search can still list it.
    for (int64_t p = 0; p < out->count; ++p) {
        const double* point = out->values + p * m;
        if (std::all_of(point, point + m, [](double x) { return std::isfinite(x); })) continue;
        out->missing[p] = 1;
        hostIssueMessage(kKorCatalogue, kMsgParmsDataMissing, "PDATA=");
    }
    return true;
}

// log det of the Hessian of the objective at the current parameters (its
// Cholesky pivots, each against its own diagonal; pivots at or below their
// tolerance add nothing).
double log_det_hessian(KorEstimationState* s) {
    // Works at s->cov_parms, so the caller must have put the point there first. A failed
    // derivative pass gives a missing value, not an error.
    if (kor_derivatives_at_params(s) != 0) return missing_value();
    const int32_t k = s->cov_parm_count;
    double* h = s->derivative_work;
    // The packed lower triangle is copied so that the factoring works on the copy and s->hessian
    // keeps its values.
    std::copy(s->hessian, s->hessian + int64_t(k) * (k + 1) / 2, h);
    double sum = 0;
    for (int32_t a = 0; a < k; ++a) {
        // The diagonal of row a is at a(a+1)/2 + a, index 5 for a = 2. It is read before its row
        // is factored, since the tolerance is relative to the unfactored value; a zero diagonal
        // falls back to the absolute tolerance.
        const double d0 = std::fabs(h[int64_t(a) * (a + 1) / 2 + a]);
        const double tol = d0 > 0 ? s->chol_tolerance * d0 : s->chol_tolerance;
        const double d = ovr::numeric::packed_chol_row(a, h, tol);
        if (d > tol) sum += std::log(d);
    }
    return sum;
}

namespace {

// The points of a search are evaluated as the bounded fit evaluates its
// trial points; the fit's flags come back when the search ends.
class TrialPoints {
public:
    // The initialisers save the four flags before the body overwrites them. grid_search_active is
    // not saved but simply cleared at the end, so a scope nested in another would clear it too
    // early.
    explicit TrialPoints(KorEstimationState* s)
        : s_(s), bounded_(s->bounded_fit), final_pass_(s->final_pass), mivque0_(s->mivque0_pending),
          fit_done_(s->fit_done) {
        s->bounded_fit = 1;
        s->final_pass = 0;
        s->fit_done = 0;
        s->mivque0_pending = 0;
        s->grid_search_active = 1;
    }
    ~TrialPoints() { end(); }
    // May be called more than once: the search ends the scope itself, and the destructor then does
    // nothing. On other ways out the destructor restores the flags.
    void end() {
        if (ended_) return;
        ended_ = true;
        s_->grid_search_active = 0;
        s_->bounded_fit = bounded_;
        s_->final_pass = final_pass_;
        s_->fit_done = fit_done_;
        s_->mivque0_pending = mivque0_;
        s_->evaluations_in_iteration = 0;  // the fit counts its own
    }

private:
    KorEstimationState* s_;
    uint8_t bounded_, final_pass_, mivque0_;
    int32_t fit_done_;
    bool ended_ = false;
};

}  // namespace

// The flags return to their old values when trial leaves scope, also when profiling fails.
bool kor_profile_start(KorEstimationState* s, double* point) {
    TrialPoints trial(s);
    return kor_profile_residual(s, point);
}

// Evaluates the objective at the given point and reads the residual quadratic form it leaves in
// the record. s->cov_parms is left at the given point, not the profiled one, so a caller that goes
// on to evaluate must copy the result there.
bool kor_profile_residual(KorEstimationState* s, double* point) {
    const int32_t r = s->residual_index, k = s->cov_parm_count;
    if (!s->residual_profiled || s->scale_parms == nullptr || r < 0 || r >= k) return false;
    std::copy(point, point + k, s->cov_parms);
    const double f = kor_objective_at_params(s);
    if (!(std::isfinite(f) && f < kUnusable && f > -kUnusable) || s->objective_n <= 0) return false;
    const double given = point[r];
    // A given variance of 2 with a quadratic sum of 30 and N = 20 becomes 3.
    const double found = given * s->residual_quad_sum / s->objective_n;
    // Written as a negated comparison so that NaN is refused as well. Nothing has been stored in
    // point yet, which is what leaves it unchanged on failure.
    if (!(found >= s->small_tolerance) || !std::isfinite(found)) return false;
    // The factor compares the scale ratio at the old and the new residual variance; a parameter
    // whose ratio is the same at both keeps its value.
    for (int32_t i = 0; i < k; ++i)
        if (i != r)
            point[i] *= kor_cov_scale_ratio(s->scale_parms[i], given) / kor_cov_scale_ratio(s->scale_parms[i], found);
    point[r] = found;
    return true;
}

// Each point passes through the same steps: check, optional profiling, evaluation, table row, plot
// values, comparison with the best so far. Unusable points still get a row, with missing
// likelihoods.
const double* kor_parms_search(KorEstimationState* s, KorFitContext* ctx, const KorParmsPoints& points,
                               bool noprint, bool profile) {
    const int32_t m = points.m;
    // Without a writer the table stays null, which turns off the rows and the graphics but not the
    // search.
    KorTableWriter* w = noprint ? nullptr : ctx->table_writer;
    // Cells: the m values, the likelihood and -2 times it, the residual
    // variance of a profiled model and LOGDETH's log det of the Hessian.
    auto* cells = static_cast<double*>(take(s, m + 4, 8));
    const int32_t r = s->residual_index;
    const bool variance = s->residual_profiled && r >= 0 && r < m;
    const bool logdeth = ctx->parms_logdeth != 0;
    KorTable* table = nullptr;
    if (w != nullptr) {
        table = kor_tbl_new_table(w, nullptr, kMsgParmSearchLabel, "ParmSearch");
        for (int32_t k = 0; k < m; ++k) {
            char name[24] = {};
            const int32_t n = hostFormat(name, 20, "CovP%d", k + 1);
            name[std::clamp(n, 0, 20)] = '\0';
            // The column is given the address of its cell and kor_tbl_emit_row receives no values,
            // so a row shows what the cells hold at that moment.
            kor_tbl_add_num_column_t(w, table, &cells[k], kMsgCovPHeader, k + 1, name, "CovP");
        }
        const bool reml = s->method == kMethodReml;
        if (variance) kor_tbl_add_num_column(w, table, &cells[m + 2], kMsgVarianceHeader, "Variance");
        kor_tbl_add_num_column(w, table, &cells[m], reml ? kMsgResLogLikeHeader : kMsgLogLikeHeader,
                               reml ? "ResLogLike" : "LogLike");
        kor_tbl_add_num_column(w, table, &cells[m + 1], reml ? kMsgM2ResLogLikeHeader : kMsgM2LogLikeHeader,
                               reml ? "M2ResLogLike" : "M2LogLike");
        if (logdeth) kor_tbl_add_num_column(w, table, &cells[m + 3], kMsgLogDetHHeader, "LogDetH");
        kor_tbl_end_columns(w, table);
        kor_tbl_bind_template(w, table, "Vell.Korvel.ParmSearch");
    }
    // Each point is evaluated as the bounded fit evaluates its trial points.
    TrialPoints trial(s);
    // Taken from the pool because this array is the function's result and has to outlive the call.
    auto* best = static_cast<double*>(take(s, m, 8));
    auto* profiled = static_cast<double*>(take(s, m, 8));
    double best_value = kUnusable;
    bool found = false;
    // With PLIK, graphics on and the table written: each point's values and
    // its -2 log likelihood (missing when it had none) for the graphics.
    const bool plots = table != nullptr && points.count > 1 && ctx->plik && ctx->plot_requests != nullptr;
    double* plotted = plots ? static_cast<double*>(take(s, double(points.count) * (m + 1), 8)) : nullptr;
    for (int64_t p = 0; p < points.count; ++p) {
        const double* point = points.values + p * m;
        std::copy(point, point + m, s->cov_parms);
        // The CovP columns show the values as given, even when the point is profiled below.
        std::copy(point, point + m, cells);
        double value = kUnusable;
        bool usable = !points.missing[p];
        // A residual variance under the tolerance is not evaluated, but the point stays in the
        // listing.
        if (usable && s->residual_index >= 0 && s->residual_index < m &&
            !(point[s->residual_index] >= s->small_tolerance)) {
            hostIssueMessage(kKorCatalogue, kMsgParmsResidualSmall);
            usable = false;
        }
        // The profiled point: the given values fix the ratios.
        double* evaluated = profiled;
        std::copy(point, point + m, evaluated);
        // When profiling fails the point is evaluated at its given values instead of being
        // dropped.
        if (usable && profile && !kor_profile_residual(s, evaluated)) std::copy(point, point + m, evaluated);
        if (usable) {
            // Needed even after profiling, which leaves the given values in s->cov_parms.
            std::copy(evaluated, evaluated + m, s->cov_parms);
            const double f = kor_objective_at_params(s);
            // The objective decides whether the point is usable; what is compared and listed is -2
            // times the log likelihood.
            if (f < kUnusable && f > -kUnusable && std::isfinite(f)) value = kor_minus_two_log_likelihood(s);
        }
        // A value of 250 is listed as a log likelihood of -125.
        cells[m] = value < kUnusable ? -value / 2 : missing_value();
        cells[m + 1] = value < kUnusable ? value : missing_value();
        if (variance) cells[m + 2] = evaluated[r];
        // Has to follow the evaluation, because it differentiates at the parameters just set.
        if (logdeth) cells[m + 3] = value < kUnusable ? log_det_hessian(s) : missing_value();
        if (table != nullptr) kor_tbl_emit_row(w, table);
        if (plotted != nullptr) {
            std::copy(point, point + m, plotted + p * (m + 1));
            plotted[p * (m + 1) + m] = value < kUnusable ? value : missing_value();
        }
        if (value < kUnusable && value <= best_value) {  // a later point wins a tie
            best_value = value;
            std::copy(evaluated, evaluated + m, best);
            found = true;
        }
    }
    if (table != nullptr) kor_tbl_close_table(w, table);
    // Ends the trial scope before the graphics run, so they see the fit's own flags.
    trial.end();
    if (!found) {
        hostIssueMessage(kKorCatalogue, kMsgParmsNoPoint);
        return nullptr;
    }
    if (plotted != nullptr) kor_likelihood_graphics(s, ctx, plotted, points.count, m);
    return best;
}
