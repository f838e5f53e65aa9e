#include "peltrax/driver/stages.h"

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
#include "peltrax/graphics/residual_graphics.h"
#include "peltrax/inference/inference.h"

namespace ovr::peltrax {
namespace {

int32_t no_fit_records(PelFitContext*) { return 0; }
int32_t run_estimation(PelFitContext*) { return -2; }

}  // namespace

PeltraxStages default_stages() {
    PeltraxStages s{};
    s.read_group_data = &read_group_data;
    s.reset_obs_buffers = &reset_obs_buffers;
    s.prepare_group_fit = &prepare_group_fit;
    s.parms_start_values = &parms_start_values;
    s.estimate_model = &estimate_model;
    s.close_optimizer = &close_optimizer;
    s.init_inference = &item_store_inference_record;
    s.contrast_estimate_tables = &contrast_estimate_tables;
    s.lsmeans_statements = &lsmeans_statements;
    s.lsmestimate_statements = &lsmestimate_statements;
    s.covtest_statements = &covtest_statements;
    s.print_result_tables = &print_result_tables_stage;
    s.write_design_data_set = &write_design_data_set;
    s.write_subject_gradients = &write_subject_gradients;
    s.write_output_statistics = &write_output_statistics;
    s.residual_graphics = &residual_graphics;
    return s;
}

void route_groups_to_estimate_model(PeltraxStages& stages) {
    stages.prepare_group_fit = &no_fit_records;
    stages.parms_start_values = &run_estimation;
}

PeltraxStages& peltrax_stages() {
    static PeltraxStages table = default_stages();
    return table;
}

}  // namespace ovr::peltrax
