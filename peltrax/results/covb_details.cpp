// The covariance of the fixed-effects estimates as COVB asks for it: the
// matrix in force, and with DETAILS also the model-based matrix (when an
// adjusted one stands in its place) and the table that summarises them side
// by side (dimensions, trace and determinant, eigenvalues, norms and, with an
// adjusted matrix, how far it departs from the model-based one).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/service_stubs.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/engine/engine.h"
#include "peltrax/records/est_records.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

// Chooses which covariance tables of the fixed effects are written and builds the details table.
// write_covb_family writes the matrices and then calls write_covb_details_of_fit, which summarises
// the packed matrices and passes the summaries to write_covb_details. There all rows are collected
// first, because the rows present depend on the eigenvalue counts and the text widths must be
// known before the columns are added. The rows are then emitted one at a time through buffers the
// table's columns point to.
constexpr int32_t kMsgNotCompared = 909;
constexpr int32_t kLabelModel = 910, kLabelBoth = 911;
constexpr int32_t kHeaderModel = 912, kHeaderAdjusted = 913;
constexpr int32_t kGroupDimensions = 926, kGroupTrace = 927, kGroupEigen = 928, kGroupNorms = 929,
                  kGroupComparison = 930;
constexpr int32_t kFootSingular = 936, kFootSingularEither = 937;

// The order of the stored matrix: the non-singular columns when compressed.
int32_t stored_order(const PelFitContext* ctx, const PelFitSummary& s) {
    // With 6 columns and rank 4 a compressed matrix has order 4, an uncompressed one order 6.
    // Without a model the rank stands in for the column count.
    if (s.compressed) return s.rank;
    return ctx->model != nullptr ? ctx->model->column_count : s.rank;
}

// Group and label are message numbers; they become text only when the row is emitted.
struct DetailRow {
    int32_t group;  // 0: continues the group above
    int32_t label;
    double model;
    double adjusted;
};

}  // namespace

// Takes the model-based log determinant less its count of positive eigenvalues, less the adjusted
// log determinant, plus the scaled trace. Log determinants 2.0 and 1.5, three positive eigenvalues
// and a scaled trace of 3.2 give 2.0 - 3 - 1.5 + 3.2 = 0.7. Rounding noise below the tolerance
// becomes an exact 0, and a missing input makes the result missing.
double covb_discrepancy(const MatrixSummary& m, const MatrixSummary& a, double tolerance) {
    const double miss = special_missing(kMissingOrdinary);
    if (not_a_number(m.log_det) || not_a_number(a.log_det) || not_a_number(a.scaled_trace)) return miss;
    const double d = m.log_det - double(m.positive_eigen) - a.log_det + a.scaled_trace;
    return std::fabs(d) < tolerance ? 0.0 : d;
}

// Either summary may be null, but not both. Without m the model column is filled from a default
// summary; without a there is no Adjusted column and no comparison group.
void write_covb_details(PelFitContext* ctx, const MatrixSummary* m, const MatrixSummary* a) {
    if (m == nullptr && a == nullptr) return;
    const PelFitSummary* s = ctx->fit_summary;
    const double tol = s != nullptr ? s->singular_tolerance : ctx->singular_tolerance;
    const double miss = special_missing(kMissingOrdinary);
    const MatrixSummary empty{};
    const MatrixSummary& M = m != nullptr ? *m : empty;
    // A count condition holds when it holds for either matrix.
    auto any = [&](auto test) { return (m != nullptr && test(*m)) || (a != nullptr && test(*a)); };
    const bool negative = any([](const MatrixSummary& x) { return x.negative_eigen >= 1; });
    // Not the opposite of the condition above: when one matrix has a negative eigenvalue and the
    // other has none, both hold, and the rows for the pseudo-determinant and the log determinant
    // both appear.
    const bool no_negative = any([](const MatrixSummary& x) { return x.negative_eigen == 0; });
    const bool zero = any([](const MatrixSummary& x) { return x.zero_eigen >= 1; });
    auto val = [&](double x) { return shown(x); };
    // Takes a plain function pointer, so the lambdas passed to it must not capture anything.
    auto adj = [&](double (*f)(const MatrixSummary&)) { return a != nullptr ? val(f(*a)) : miss; };
    // The ratio of the largest to the smallest nonzero eigenvalue: 8 and 0.5 give 16. The negated
    // comparison also turns away a NaN, and a smallest eigenvalue that is negative or within the
    // tolerance gives missing instead of a meaningless ratio.
    auto cond = [&](const MatrixSummary& x) {
        if (not_a_number(x.max_eigen) || not_a_number(x.min_nonzero_eigen) || !(x.min_nonzero_eigen > tol))
            return miss;
        return x.max_eigen / x.min_nonzero_eigen;
    };

    std::vector<DetailRow> rows;
    rows.push_back({kGroupDimensions, 914, double(M.order), adj([](const MatrixSummary& x) { return double(x.order); })});
    rows.push_back({0, 931, double(M.nonzero_elements),
                    adj([](const MatrixSummary& x) { return double(x.nonzero_elements); })});
    rows.push_back({kGroupTrace, 915, val(M.trace), adj([](const MatrixSummary& x) { return x.trace; })});
    if (negative)
        rows.push_back({0, 916, val(M.pseudo_det), adj([](const MatrixSummary& x) { return x.pseudo_det; })});
    if (no_negative) rows.push_back({0, 917, val(M.log_det), adj([](const MatrixSummary& x) { return x.log_det; })});
    rows.push_back({kGroupEigen, 918, double(M.positive_eigen),
                    adj([](const MatrixSummary& x) { return double(x.positive_eigen); })});
    if (zero)
        rows.push_back({0, 919, double(M.zero_eigen), adj([](const MatrixSummary& x) { return double(x.zero_eigen); })});
    if (negative)
        rows.push_back({0, 920, double(M.negative_eigen),
                        adj([](const MatrixSummary& x) { return double(x.negative_eigen); })});
    rows.push_back({0, 921, val(M.max_eigen), adj([](const MatrixSummary& x) { return x.max_eigen; })});
    rows.push_back({0, 922, val(M.min_nonzero_eigen), adj([](const MatrixSummary& x) { return x.min_nonzero_eigen; })});
    rows.push_back({0, 923, cond(M), a != nullptr ? cond(*a) : miss});
    rows.push_back({kGroupNorms, 924, val(M.frobenius_norm), adj([](const MatrixSummary& x) { return x.frobenius_norm; })});
    rows.push_back({0, 925, val(M.max_row_sum), adj([](const MatrixSummary& x) { return x.max_row_sum; })});
    if (a != nullptr) {
        // The comparison rows have no model-based value.
        rows.push_back({kGroupComparison, 932, miss, val(a->concordance)});
        // The discrepancy needs both matrices, while the other comparison values are read from the
        // adjusted summary alone.
        rows.push_back({0, 933, miss, m != nullptr ? covb_discrepancy(*m, *a, tol) : miss});
        rows.push_back({0, 934, miss, val(a->frobenius_distance)});
        rows.push_back({0, 935, miss, val(a->scaled_trace)});
    }

    PelLabelArea* area = label_area(ctx);
    // Widths start at 1 so that no buffer is requested with length zero.
    int32_t group_width = 1, descr_width = 1;
    for (int32_t g : {kGroupDimensions, kGroupTrace, kGroupEigen, kGroupNorms})
        group_width = std::max(group_width, message_length(g));
    if (a != nullptr) group_width = std::max(group_width, message_length(kGroupComparison));
    for (const DetailRow& r : rows) descr_width = std::max(descr_width, message_length(r.label));
    // Only the description is capped by the label area's size; the group column keeps the full
    // length of its longest text.
    descr_width = std::min(descr_width, std::max(area->name_size, 1));
    char* group = text_buffer(ctx, group_width);
    char* descr = text_buffer(ctx, descr_width);
    // The table's columns hold the addresses of these two variables and of the text buffers, so
    // each row must be stored in them before tbl_emit_row.
    double model_value = 0, adjusted_value = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, a != nullptr ? kLabelBoth : kLabelModel, "CovBDetails", 0);
    tbl_add_text_column(out, group_width, group, 453, "Group");
    tbl_add_text_column(out, descr_width, descr, 181, "Descr");
    tbl_add_num_column(out, &model_value, kHeaderModel, "ModelBased");
    if (a != nullptr) tbl_add_num_column(out, &adjusted_value, kHeaderAdjusted, "Adjusted");
    // With a single value column the header is switched off; it is needed only to tell two columns
    // apart.
    tbl_set_int_attr(out, "prtheader", a != nullptr ? 1 : 0);
    // The footnote is formatted in the label area's shared name buffer and handed over at once. It
    // appears under the same condition as the row of zero eigenvalues.
    if (zero && area->name_size > 0) {
        const int32_t n = format_message(area->name_buffer, area->name_size,
                                         a != nullptr ? kFootSingularEither : kFootSingular);
        if (n > 0) tbl_set_text_attr(out, "Footnote", area->name_buffer, n);
    }
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.CovBDetails");
    for (const DetailRow& r : rows) {
        // A continuing row has to blank the buffer, which would otherwise still hold the previous
        // group's text.
        if (r.group != 0) format_message(group, group_width, r.group);
        else std::memset(group, ' ', size_t(group_width));
        format_message(descr, descr_width, r.label);
        model_value = r.model;
        adjusted_value = r.adjusted;
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    // The buffers are released after the table is closed, since its columns point into them.
    release_block(group);
    release_block(descr);
}

void write_covb_family(PelFitContext* ctx) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->covb == nullptr) return;
    const bool details = ctx->print_requests != nullptr && ctx->print_requests->covb_details;
    // The model-based matrix comes before the one in force, and only when it is stored separately.
    if (details && s->covb_model != nullptr) write_covb_table(ctx, kTableCovBModelBased);
    write_covb_table(ctx, kTableCovB);
    if (details) write_covb_details_of_fit(ctx);
}

void write_covb_details_of_fit(PelFitContext* ctx) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->covb == nullptr) return;
    const int32_t n = stored_order(ctx, *s);
    if (n <= 0) return;
    MatrixSummary m{}, a{};
    if (s->covb_model != nullptr) {
        // One call fills both summaries, m from the model-based matrix and a from the adjusted
        // one. If it fails, a message takes the place of the table.
        if (packed_matrix_summary(s->covb_model, s->covb, n, nullptr, &m, &a, s->singular_tolerance) != 0) {
            hostIssueMessage(kCataloguePeltrax, kMsgNotCompared);
            return;
        }
        write_covb_details(ctx, &m, &a);
        return;
    }
    // With no separate model-based matrix, the matrix in force is itself summarised in the model
    // column. A failure here leaves the table out without a message.
    std::vector<double> work(static_cast<size_t>(n));
    if (packed_trace_summary(s->covb, work.data(), &m, n, s->singular_tolerance) == 0)
        write_covb_details(ctx, &m, nullptr);
}

}  // namespace ovr::peltrax
