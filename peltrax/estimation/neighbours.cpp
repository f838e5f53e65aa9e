/*
 * Supplies the table of function pointers through which a fit reaches its neighbouring routines,
 * from one instance shared by the whole process.
 */
#include "peltrax/estimation/neighbours.h"

#include "peltrax/engine/engine.h"
#include "peltrax/records/est_records.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/graphics/iteration_history.h"

namespace ovr::peltrax {
namespace {

// Reports success without doing anything, so the entry can be called before inference is bound.
int32_t zero(PelFitContext*) { return 0; }
void history_row(PelFitContext* ctx) { iteration_history_table(ctx); }
void history_end(PelFitContext* ctx) { close_iteration_history(ctx); }
void no_row(PelFitContext*, const double*, int32_t, double) {}
void no_end(PelFitContext*) {}

}  // namespace

PelEstNeighbours default_est_neighbours() {
    // The braces null every pointer, so entries not assigned below, such as final_solution, must
    // be bound before they are called.
    PelEstNeighbours n{};
    n.postfit_inference = &zero;
    n.iteration_history_table = &history_row;
    n.end_iteration_history = &history_end;
    n.fixed_effects_start_values = &fixed_effects_start_values;
    n.start_fixed_effects = &start_fixed_effects;
    n.predict_re_solutions = &predict_re_solutions;
    n.lmm_objective_swept = &lmm_objective_swept;
    n.parm_search_row = &no_row;
    n.parm_search_end = &no_end;
    return n;
}

PelEstNeighbours& pel_est_neighbours() {
    // Built on the first call only; an entry rebound through the reference stays so for later
    // fits.
    static PelEstNeighbours table = default_est_neighbours();
    return table;
}

}  // namespace ovr::peltrax
