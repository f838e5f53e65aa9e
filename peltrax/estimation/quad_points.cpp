// The Gauss-Hermite rule of the quadrature state and the choice of the number
// of quadrature points: the objective at the starting values with growing
// counts until two successive counts agree to QTOL.
#include <algorithm>
#include <bit>
#include <vector>

#include "common/host/abi/records_core.h"
#include "common/host/abi/service_stubs.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/quadrature.h"
#include "peltrax/records/table_layer.h"

namespace ovr::peltrax {
namespace {

// The order of one unit of each level of the multilevel grid, in statement
// order: the columns of one replicate of each RANDOM statement. Without the
// data's layout the subject's effects are one unit.
std::vector<int32_t> multilevel_unit_orders(const PelFitContext* ctx) {
    std::vector<int32_t> dims;
    const RandomEffectsSetup* r = ctx->data != nullptr ? ctx->data->random : nullptr;
    for (int32_t k = 0; r != nullptr && k < r->effect_count; ++k) {
        const RandomColumnEffect& c = r->effects[k];
        if (c.statement < 0) continue;
        if (size_t(c.statement) >= dims.size()) dims.resize(size_t(c.statement) + 1, 0);
        dims[size_t(c.statement)] = std::max(dims[size_t(c.statement)], c.block_width);
    }
    if (dims.empty()) dims.push_back(ctx->re_count > 0 ? ctx->re_count : 1);
    return dims;
}

}  // namespace

int32_t gauss_hermite_rule(PelFitContext* ctx, int32_t n) {
    QuadratureState* qs = ctx->quadrature;
    if (qs == nullptr) return 41;
    if (n < 1) return 35;
    // The grid of a subject: n points along each of its random effects, each
    // point holding the objective's value and its derivatives. The
    // multilevel grid of FASTQUAD integrates each level's unit apart: its
    // points are the product over the levels of n to the unit's order.
    if (qs->multilevel) {
        const std::vector<int32_t> dims = multilevel_unit_orders(ctx);
        double total = 0.0;
        if (multilevel_grid_check(n, dims.data(), int32_t(dims.size()), &total) != 0) return 35;
        qs->grid_total = total;
    } else {
        const int32_t q = ctx->re_count > 0 ? ctx->re_count : 1;
        const int32_t params = ctx->optim != nullptr ? ctx->optim->param_count : 0;
        int32_t kilobytes = 0;
        const double available = hostAvailableMemory(&kilobytes, 0) == 0 ? double(kilobytes) : 0.0;
        double total = 0.0;
        if (quadrature_grid_check(n, &q, 1, params, q, available, &total) != 0) return 35;
        qs->grid_total = total;
    }
    double* block = est_doubles(ctx, 2 * int64_t(n));
    if (gauss_hermite_points(n, block, block + n) != 0) {
        est_release(block);
        return 35;
    }
    est_release(qs->nodes);
    qs->nodes = block;
    qs->log_weights = block + n;
    qs->point_count = n;
    return 0;
}

int32_t set_one_point_rule(PelFitContext* ctx) {
    if (ctx->quadrature == nullptr) return 41;
    const int32_t rc = gauss_hermite_rule(ctx, 1);
    ctx->trial_evaluation = 0;
    if (rc != 0) {
        hostIssueMessage(kCatPeltrax, 767, 1);
        return 35;
    }
    return 0;
}

int32_t select_quadrature_points(PelFitContext* ctx) {
    QuadratureState* qs = ctx->quadrature;
    if (qs == nullptr) return 41;
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    if (qs->qpoints >= 1) {
        const int32_t rc = gauss_hermite_rule(ctx, qs->qpoints);
        ctx->trial_evaluation = 0;
        if (rc != 0) {
            hostIssueMessage(kCatPeltrax, 767, qs->qpoints);
            return 35;
        }
        return 0;
    }
    ctx->trial_evaluation = 1;
    int32_t k = qs->qmin >= 1 ? qs->qmin : 1;
    const int32_t qmax = qs->qmax >= 1 ? qs->qmax : 31;
    const double tol = qs->qtol > 0 ? qs->qtol : 1e-4;
    const int32_t qfac = qs->qfac >= 1 ? qs->qfac : 10;
    int32_t result = 0;
    if (gauss_hermite_rule(ctx, k) != 0) {
        hostIssueMessage(kCatPeltrax, 767, k);
        ctx->trial_evaluation = 0;
        return 35;
    }
    int32_t rc = optimizer_objective_callback(b);
    if (rc != 0 || !(os->objective < kFailedObjective)) {
        hostIssueMessage(kCatPeltrax, k == 1 ? 769 : 770, k);
        ctx->trial_evaluation = 0;
        return rc;
    }
    if (qs->select_switch) {
        hostIssueMessage(kCatPeltrax, ctx->default_starts ? 772 : 771, k);
        ctx->trial_evaluation = 0;
        return 0;
    }
    double r = 1.0;
    for (;;) {
        const double reference = std::fabs(os->objective) < tol ? tol : os->objective;
        const int32_t step = k < 10 ? 2 : qfac;
        const int32_t next = k + step;
        if (next > qmax) {
            hostIssueMessage(kCatPeltrax, 762, tol, k, r);
            result = 41;
            break;
        }
        if (gauss_hermite_rule(ctx, next) != 0) {
            hostIssueMessage(kCatPeltrax, 768, k, r);
            result = 35;
            break;
        }
        rc = optimizer_objective_callback(b);
        if (rc != 0 || !(os->objective < kFailedObjective)) {
            hostIssueMessage(kCatPeltrax, 770, next);
            // The fit goes on with the smaller count.
            if (gauss_hermite_rule(ctx, k) != 0) result = 35;
            os->objective = reference;
            if (rc != 0) result = rc;
            break;
        }
        r = std::fabs(os->objective - reference) / std::fabs(reference);
        if (r < tol) {
            if (gauss_hermite_rule(ctx, k) != 0) {
                hostIssueMessage(kCatPeltrax, 768, k, r);
                result = 35;
            }
            os->objective = reference;
            break;
        }
        k = next;
    }
    ctx->trial_evaluation = 0;
    return result;
}

std::vector<QuadCheckRow> quadrature_check_rows(PelFitContext* ctx) {
    std::vector<QuadCheckRow> rows;
    QuadratureState* qs = ctx->quadrature;
    OptimState* os = ctx->optim;
    if (qs == nullptr || os == nullptr) return rows;
    const double none = std::bit_cast<double>(kMissingUnderscoreBits);
    const int32_t in_use = qs->point_count;
    const int32_t qmax = qs->qmax >= 1 ? qs->qmax : 31;
    const int32_t qfac = qs->qfac >= 1 ? qs->qfac : 10;
    const double converged = os->objective;
    ctx->trial_evaluation = 1;
    rows.push_back({in_use, converged, none, none});
    double previous = converged;
    int32_t k = in_use;
    for (;;) {
        const int32_t step = k < 10 ? 2 : qfac;
        const int32_t next = k + step;
        if (next > qmax) break;
        if (gauss_hermite_rule(ctx, next) != 0) {
            // No grid for this count: it and each further count reached
            // with the same step show the objective as it stands.
            for (int32_t c = next; c <= qmax; c += step) rows.push_back({c, os->objective, none, none});
            break;
        }
        const int32_t rc = optimizer_objective_callback(&ctx->optimizer);
        const double f = os->objective;
        if (rc != 0 || !(f < kFailedObjective)) {
            rows.push_back({next, f, none, none});
        } else {
            rows.push_back({next, f, (f - converged) / std::fabs(converged), (f - previous) / std::fabs(previous)});
        }
        previous = f;
        k = next;
    }
    // The fit goes on with the rule and the objective it converged with.
    if (gauss_hermite_rule(ctx, in_use) == 0) optimizer_objective_callback(&ctx->optimizer);
    os->objective = converged;
    ctx->trial_evaluation = 0;
    return rows;
}

void quadrature_check(PelFitContext* ctx) {
    QuadratureState* qs = ctx->quadrature;
    if (qs == nullptr || !qs->check || ctx->output == nullptr) return;
    const std::vector<QuadCheckRow> rows = quadrature_check_rows(ctx);
    if (rows.size() <= 1) {
        hostIssueMessage(kCatPeltrax, 765, qs->qmax >= 1 ? qs->qmax : 31, qs->point_count, qs->qfac >= 1 ? qs->qfac : 10);
        return;
    }
    OutputTableContext* out = ctx->output;
    QuadCheckRow row{};
    tbl_new_table(out, nullptr, 209, "QuadCheck", 0);
    tbl_add_int_column(out, &row.points, 976, "QuadPoints");
    tbl_add_num_column(out, &row.objective, 476, "Objective");
    tbl_add_num_column(out, &row.rel_conv, 977, "RelDiffConv");
    tbl_add_num_column(out, &row.rel_prev, 978, "RelDiffPrev");
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.QuadCheck");
    for (const QuadCheckRow& r : rows) {
        row = r;
        tbl_emit_row(out);
    }
    tbl_close_table(out);
}

}  // namespace ovr::peltrax
