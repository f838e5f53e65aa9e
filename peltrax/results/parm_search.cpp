// The ParmSearch table of a PARMS search: one row per candidate point in the
// order the points are evaluated, with the point's values (CovP1 .. CovPn)
// and the objective there (missing when the point could not be evaluated).
#include <cstdio>

#include "peltrax/records/table_layer.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

constexpr int32_t kMsgLabel = 255;      // "Parameter Search"
constexpr int32_t kMsgCovP = 256;       // "CovP%d"
constexpr int32_t kMsgObjective = 257;  // "Objective"

// The open table: the columns are bound to `cells` (n values, objective).
struct OpenSearch {
    PelFitContext* ctx = nullptr;
    OutputObject* table = nullptr;
    double* cells = nullptr;
    int32_t n = 0;
};

OpenSearch& open_search() {
    static OpenSearch s;
    return s;
}

}  // namespace

void parm_search_row(PelFitContext* ctx, const double* point, int32_t n, double objective) {
    OutputTableContext* out = ctx->output;
    if (out == nullptr || out->manager == nullptr || n <= 0) return;
    OpenSearch& s = open_search();
    if (s.ctx != ctx || s.table == nullptr || s.n != n) {
        s.cells = number_row(ctx, n + 1);
        s.n = n;
        tbl_new_table(out, nullptr, kMsgLabel, "ParmSearch", 0);
        char name[16];
        for (int32_t i = 0; i < n; ++i) {
            std::snprintf(name, sizeof name, "CovP%d", i + 1);
            tbl_add_num_column_templated(out, &s.cells[i], kMsgCovP, i + 1, name, "CovP");
        }
        tbl_add_num_column(out, &s.cells[n], kMsgObjective, "Objective");
        tbl_end_columns(out);
        tbl_bind_template(out, "Vell.Peltrax.ParmSearch");
        s.ctx = ctx;
        s.table = out->table;
    }
    for (int32_t i = 0; i < n; ++i) s.cells[i] = point[i];
    s.cells[n] = objective;
    if (out->table == s.table) tbl_emit_row(out);
}

void parm_search_end(PelFitContext* ctx) {
    OpenSearch& s = open_search();
    OutputTableContext* out = ctx->output;
    if (s.ctx == ctx && s.table != nullptr && out != nullptr && out->manager != nullptr && out->table == s.table)
        tbl_close_table(out);
    s = OpenSearch{};
}

}  // namespace ovr::peltrax
