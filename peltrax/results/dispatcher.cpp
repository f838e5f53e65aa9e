// The one way the PELTRAX drivers ask for a result table: a request code.
#include "peltrax/graphics/iteration_history.h"
#include "peltrax/results/results.h"

namespace ovr::peltrax {

// Maps a request code to the writer of that table and does nothing without a context or a model.
// The label widths are measured first if they are still zero, so the writers can rely on them.
// Most codes lead straight to one writer; some depend on the fit's method or on the display
// options, and neighbouring codes may share a writer that receives the code to tell them apart.
// print_result_tables_stage offers the same service with a status result.
void print_result_tables(PelFitContext* ctx, int32_t code) {
    if (ctx == nullptr || ctx->model == nullptr) return;
    PelLabelArea* area = label_area(ctx);
    if (area->effect_width_all == 0) label_column_widths(ctx);
    // Taken as unsigned: -1 and every code above 48 print nothing.
    switch (uint32_t(code)) {
        case kTableModelInfo:
            write_model_info(ctx);
            break;
        case kTableClassLevels:
            write_class_levels(ctx);
            break;
        case kTableNObs:
            write_nobs(ctx);
            break;
        case kTableResponseProfile:
            write_response_profile(ctx);
            break;
        case kTableDimensions:
            write_dimensions(ctx);
            break;
        case kTableParameterEstimates:
            write_parameter_estimates(ctx, 0);
            break;
        case kTableStandardized:
            write_standardized_coefficients(ctx);
            break;
        case kTableCovB:
            // May write more than one table: with DETAILS it adds the model-based matrix and the
            // details table.
            write_covb_family(ctx);
            break;
        case kTableCorrB:
        case kTableCovBI:
        case kTableCovBModelBased:
            // Writes just the one matrix named by the code, without the additions of the case
            // above.
            write_covb_table(ctx, code);
            break;
        case kTableCovParms:
            write_cov_parms(ctx, 1);
            break;
        case kTableCovParmsFixed:
            write_cov_parms(ctx, 0);
            break;
        case kTableAsyCov:
        case kTableAsyCorr:
            write_covparm_matrix(ctx, code);
            break;
        case kTableHessian:
            // With a method in force the Hessian is that of the covariance parameters, otherwise
            // that of the fit.
            if (ctx->method != kMethodNone) write_covparm_hessian(ctx);
            else write_fit_hessian(ctx);
            break;
        case kTableHessianCov:
            write_full_hessian(ctx);
            break;
        case kTableCondFitStatistics:
            write_cond_fit_statistics(ctx);
            break;
        case kTableConvergence:
            // The status table can be suppressed by the iteration history options, as can the
            // optimization table below.
            if (!iteration_history_options().hide_status) write_convergence_status(ctx);
            break;
        case kTableFitStatistics:
            write_fit_statistics(ctx);
            break;
        case kTableOptInfo:
            if (!iteration_history_options().hide_opt_info) write_opt_info(ctx);
            break;
        case kTableSolutionR:
            write_solution_r(ctx);
            break;
        case kTableG:
        case kTableG + 1:
        case kTableG + 2:
        case kTableG + 3:
        case kTableG + 4:
            // Five consecutive codes share this writer, which gets the code to pick the table.
            // Their values must stay adjacent, as they must for the V tables.
            write_g_tables(ctx, code);
            break;
        case kTableV:
        case kTableV + 1:
        case kTableV + 2:
        case kTableV + 3:
        case kTableV + 4:
            write_v_tables(ctx, code);
            break;
        case kTableCovBDetails:
            write_covb_details_of_fit(ctx);
            break;
        case kTableKdTree:
        case kTableKnotInfo:
            write_knot_tables(ctx, code);
            break;
        default:
            break;
    }
}

// Returns 0 whatever happens, also for a code that prints nothing.
int32_t print_result_tables_stage(PelFitContext* ctx, int32_t code) {
    print_result_tables(ctx, code);
    return 0;
}

}  // namespace ovr::peltrax
