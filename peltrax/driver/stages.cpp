/*
 * Connects the driver to the subsystems by storing their routines as pointers in two shared
 * tables, the stage table and the estimation control's neighbours. Both are filled through one
 * helper that writes only to null entries, so filling again changes nothing and a routine
 * installed earlier survives. A separate path builds a fresh stage table by value, and another
 * overwrites two entries to shorten the route to the fit.
 */
#include "peltrax/driver/stages.h"

#include <type_traits>

#include "common/effects/model_desc.h"
#include "common/host/abi/service_stubs.h"
#include "common/levelize/level_context.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/records/driver_messages.h"
#include "peltrax/driver/fit_setup.h"
#include "peltrax/results/design_output.h"
#include "peltrax/results/lcomb_tables.h"
#include "peltrax/results/output_statistics.h"
#include "peltrax/results/results.h"
#include "peltrax/results/subject_gradients.h"
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/neighbours.h"
#include "peltrax/graphics/residual_graphics.h"
#include "peltrax/inference/inference.h"
#include "peltrax/intapprox/intapprox.h"

namespace ovr::peltrax {
namespace {

int32_t no_fit_records(PelFitContext*) { return 0; }
// Does no estimation itself: it ignores the context and hands back a fixed code from the
// parms_start_values entry.
int32_t run_estimation(PelFitContext*) { return -2; }

// An entry keeps what it holds; an empty one takes the routine.
template <typename Entry>
void fill(Entry& entry, std::type_identity_t<Entry> routine) {
    // Entry is deduced from the table field alone, so the routine's address must convert to that
    // field's pointer type or the call does not compile.
    if (entry == nullptr) entry = routine;
}

void fill_stages(PeltraxStages& s) {
    fill(s.read_group_data, &read_group_data);
    fill(s.reset_obs_buffers, &reset_obs_buffers);
    fill(s.prepare_group_fit, &prepare_group_fit);
    fill(s.parms_start_values, &parms_start_values);
    fill(s.estimate_model, &estimate_model);
    fill(s.close_optimizer, &close_optimizer);
    fill(s.init_inference, &item_store_inference_record);
    fill(s.contrast_estimate_tables, &contrast_estimate_tables);
    fill(s.lsmeans_statements, &lsmeans_statements);
    fill(s.lsmestimate_statements, &lsmestimate_statements);
    fill(s.covtest_statements, &covtest_statements);
    fill(s.print_result_tables, &print_result_tables_stage);
    fill(s.write_design_data_set, &write_design_data_set);
    fill(s.write_subject_gradients, &write_subject_gradients);
    fill(s.write_output_statistics, &write_output_statistics);
    fill(s.residual_graphics, &residual_graphics);
}

}  // namespace

// Works on a local table, so the shared stage table and the neighbours stay as they are.
PeltraxStages default_stages() {
    PeltraxStages s{};
    fill_stages(s);
    return s;
}

void fill_stage_tables() {
    fill_stages(peltrax_stages());
    // The estimation control reaches the inference and the integral
    // approximation through its neighbours.
    PelEstNeighbours& nb = pel_est_neighbours();
    // These entries lie outside PeltraxStages, so putting back a table from default_stages does
    // not reset them.
    fill(nb.final_solution, &final_solution);
    fill(nb.post_fit_statistics, &post_fit_statistics);
    fill(nb.intapprox_eval, &intapprox_eval);
    fill(nb.intapprox_optimize, &intapprox_optimize);
}

// Assigns directly instead of using fill, so it replaces routines already present; a later
// fill_stage_tables keeps both replacements because they are not null. The estimate_model entry is
// left to the caller.
void route_groups_to_estimate_model(PeltraxStages& stages) {
    stages.prepare_group_fit = &no_fit_records;
    stages.parms_start_values = &run_estimation;
}

}  // namespace ovr::peltrax
