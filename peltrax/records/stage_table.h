// The table of the PELTRAX stages' entry points (data pass, estimation,
// inference, results, graphics): the BY-group loop calls the stages through
// it, and a stage reaches one built above it through it. One function pointer
// per entry; the driver fills every empty entry with its subsystem's routine
// when it makes a fit context. Two entries are neutral by design: the
// observation buffers need no reset between groups, and the inference record
// starts empty. Tests install recording fakes.
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {

// What the item store's hand-over reads of the fit's inference: the solution,
// its packed covariance and the source of its degrees of freedom.
struct PelHandoverRecord {
    double* solution;
    double* covariance;
    void* df_source;
};

struct PeltraxStages {
    // Data pass: 0, 1 skip the group, 6 stop the procedure.
    int32_t (*read_group_data)(PelFitContext*);
    void (*reset_obs_buffers)(PelFitContext*);
    // The fit's records of the group after its data pass: 0, 1 not fitted.
    int32_t (*prepare_group_fit)(PelFitContext*);
    // Estimation: -2 fit to run, -1 complete, else failure.
    int32_t (*parms_start_values)(PelFitContext*);
    int32_t (*estimate_model)(PelFitContext*);
    void (*close_optimizer)(PelFitContext*);
    // Inference.
    void (*init_inference)(PelFitContext*, PelHandoverRecord*);
    int32_t (*contrast_estimate_tables)(PelFitContext*);
    int32_t (*lsmeans_statements)(PelFitContext*);
    int32_t (*lsmestimate_statements)(PelFitContext*);
    int32_t (*covtest_statements)(PelFitContext*);
    // Results.
    int32_t (*print_result_tables)(PelFitContext*, int32_t request);
    int32_t (*write_design_data_set)(PelFitContext*);
    int32_t (*write_subject_gradients)(PelFitContext*, int32_t, int32_t fit_status);
    int32_t (*write_output_statistics)(PelFitContext*, int32_t fit_status);
    // Graphics.
    int32_t (*residual_graphics)(PelFitContext*);
};

// The table every stage calls through.
PeltraxStages& peltrax_stages();

}  // namespace ovr::peltrax
