// The IterHistory table; see iteration_history.h. The columns are bound to
// the optimisation state, so every row shows the values of its iteration.
#include "peltrax/graphics/iteration_history.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/float_utils.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/records/fit_records.h"

namespace ovr::peltrax {
namespace {

// Headers (catalogue 0).
constexpr int32_t kMsgStep = 463;
constexpr int32_t kMsgLabelPlPass = 469;
constexpr int32_t kMsgLabel = 470;
constexpr int32_t kMsgParm = 471;
constexpr int32_t kMsgGradient = 472;
constexpr int32_t kMsgIteration = 473;
constexpr int32_t kMsgRestarts = 474;
constexpr int32_t kMsgEvaluations = 475;
constexpr int32_t kMsgObjective = 476;
constexpr int32_t kMsgChange = 477;
constexpr int32_t kMsgMaxGradient = 478;
constexpr int32_t kMsgSubiter = 479;

// What the open table's columns are bound to besides the optimisation state.
struct HistoryBuffers {
    PelFitContext* ctx = nullptr;
    OutputObject* table = nullptr;  // the open table on the second handle
    // Recomputed before a row is emitted when the rows do not come from the optimiser.
    double max_gradient = 0;
    // Stands in for the restart count when there is no optimiser progress to bind to.
    int32_t no_restarts = 0;
    double no_gradient = 0;
    std::vector<std::string> names;  // column names live as long as the table
};

// A static object, because the table keeps addresses inside it between calls. There is one for the
// whole process, so it tracks one open history table at a time.
HistoryBuffers& buffers() {
    static HistoryBuffers b;
    return b;
}

double missing() { return missing_value(); }

// An exponent field of all ones marks an infinity or a NaN; 1.0 has 0x3ff there and passes.
bool finite_bits(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return ((bits >> 52) & 0x7ff) != 0x7ff;
}

// Columns receive addresses, not values, so the optimisation state, its parameter and gradient
// arrays and the progress record must stay in place until the table is closed.
void open_table(PelFitContext* ctx, OutputTableContext* out, const IterHistoryOptions& o) {
    HistoryBuffers& b = buffers();
    OptimState* os = ctx->optim;
    OptimizerProgress* progress =
        ctx->optimizer.run_state != nullptr ? &ctx->optimizer.run_state->progress : nullptr;
    const bool optimiser_rows = ctx->procedure_history != 0;
    tbl_new_table(out, nullptr, ctx->initpl_pass ? kMsgLabelPlPass : kMsgLabel, "IterHistory", -1);
    tbl_add_int_column(out, &os->iteration, kMsgIteration, "Iteration");
    tbl_add_int_column(out, progress != nullptr ? &progress->restarts : &b.no_restarts, kMsgRestarts, "Restarts");
    if (!optimiser_rows) tbl_add_int_column(out, &os->subiterations, kMsgSubiter, "Subiter");
    tbl_add_int_column(out, &os->evaluations, kMsgEvaluations, "Evaluations");
    tbl_set_int_attr(out, "prteval", optimiser_rows ? 1 : 0);
    tbl_add_num_column(out, &os->objective, kMsgObjective, "Objective");
    tbl_add_num_column(out, &os->change, kMsgChange, "Change");
    if (!o.hide_max_gradient) {
        // Optimiser rows read the maximum from the progress record; other rows read the buffer
        // that iteration_history_table fills.
        double* g = optimiser_rows && progress != nullptr ? &progress->max_gradient : &b.max_gradient;
        tbl_add_num_column(out, g, kMsgMaxGradient, "MaxGradient");
    }
    const int32_t n = os->param_count;
    b.names.clear();
    // Room for both sets of names is reserved up front, 6 for 3 parameters. The table is given
    // c_str() pointers, and a reallocation while names are added would leave the earlier ones
    // dangling.
    b.names.reserve(size_t(2 * std::max(n, 0)));
    if (o.itdetails && os->params != nullptr) {
        for (int32_t i = 1; i <= n; ++i) {
            // Enough for "Parm", ten digits and the terminator, 15 bytes; the gradient name below
            // needs up to 19 of its 20.
            char name[16];
            std::snprintf(name, sizeof name, "Parm%d", i);
            b.names.emplace_back(name);
            tbl_add_num_column_templated(out, &os->params[i - 1], kMsgParm, -1, b.names.back().c_str(), "Parm");
        }
        if (os->gradient != nullptr && os->gradient_copy != nullptr)
            for (int32_t i = 1; i <= n; ++i) {
                char name[20];
                std::snprintf(name, sizeof name, "Gradient%d", i);
                b.names.emplace_back(name);
                tbl_add_num_column_templated(out, &os->gradient_copy[i - 1], kMsgGradient, -1,
                                             b.names.back().c_str(), "Gradient");
            }
    }
    if (o.step_text != nullptr) tbl_add_text_column(out, 2, o.step_text, kMsgStep, "Step");
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.IterHistory");
    // Remembers the owner and the table, so that closing and row output can tell whether the
    // handle still holds this table.
    b.ctx = ctx;
    b.table = out->table;
    ctx->history_open = 1;
}

}  // namespace

// The options are shared by all callers, and a change made through the reference lasts until the
// next one.
IterHistoryOptions& iteration_history_options() {
    static IterHistoryOptions o;
    return o;
}

// Largest absolute value among the finite elements: -3, NaN and 2 give 3. The missing start value
// doubles as the sign that no finite element has been met, and it is the result for a null pointer
// or an empty array.
double max_abs_finite(const double* v, int32_t n) {
    double m = missing();
    for (int32_t i = 0; v != nullptr && i < n; ++i) {
        if (!finite_bits(v[i])) continue;
        m = finite_bits(m) ? std::max(m, std::fabs(v[i])) : std::fabs(v[i]);
    }
    return m;
}

void close_iteration_history(PelFitContext* ctx) {
    HistoryBuffers& b = buffers();
    if (ctx != nullptr) ctx->history_open = 0;
    // The open flag is cleared even if the buffers belong to another context, but that context's
    // table is left alone.
    if (ctx == nullptr || b.ctx != ctx || b.table == nullptr) return;
    OutputTableContext* out = ctx->output2;
    // If the handle has moved on to another table, the remembered one is only forgotten, not
    // closed.
    if (out != nullptr && out->table == b.table && out->manager != nullptr) tbl_close_table(out);
    b.table = nullptr;
    b.ctx = nullptr;
}

// Called once for each row. The first call opens the table, and later calls reuse it while
// history_open is set. It returns 0 whether or not a row was written.
int32_t iteration_history_table(PelFitContext* ctx) {
    const IterHistoryOptions& o = iteration_history_options();
    if (ctx == nullptr || o.off || ctx->optim == nullptr) return 0;
    OutputTableContext* out = ctx->output2;
    if (out == nullptr || out->manager == nullptr) return 0;
    OptimState* os = ctx->optim;
    if (!ctx->history_open) {
        // A pass that ended without closing its table: publish it first.
        close_iteration_history(ctx);
        open_table(ctx, out, o);
    }
    // The maximum must be stored before the row is emitted, since the column reads it through its
    // bound address. Without a gradient the column shows missing.
    if (!ctx->procedure_history && os->gradient != nullptr)
        buffers().max_gradient = max_abs_finite(os->gradient, os->param_count);
    else if (!ctx->procedure_history)
        buffers().max_gradient = missing();
    // Rows go to the history's own table only.
    if (out->table == buffers().table) tbl_emit_row(out);
    return 0;
}

}  // namespace ovr::peltrax
