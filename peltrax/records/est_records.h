// The records the estimation control shares with the rest of the fit: the
// optimisation state, the per-distribution accumulators of a likelihood pass,
// the terms of a linear-model evaluation, the PARMS statement's options and the
// print requests read after a fit. The fit context holds them by pointer.
#pragma once

#include <cstdint>

#include "common/host/abi/optimizer_bridge.h"
#include "peltrax/records/fit_records.h"

namespace ovr::peltrax {

// Objective of a failed evaluation; at or above it an objective counts as not
// computable.
inline constexpr double kFailedObjective = 1.3407807929942596e154;
inline constexpr double kLog2Pi = 1.8378770664093456;

// The PARMS statement's options as statement processing leaves them.
struct ParmsOptions {
    int32_t value_count;
    const double* values;
    int32_t list_count;
    const int32_t* list_ends;  // running end offset of each parenthesised list
    uint8_t list_form;
    uint8_t no_print;          // NOPRINT: no ParmSearch table
    uint8_t data_set_unbound;  // PARMSDATA= was given but could not be bound
    HostDataSet* data_set;     // PARMSDATA= / PDATA=
    int32_t hold_count;
    const int32_t* hold_positions;  // 1-based
};

// The quadrature settings of METHOD=QUAD and the rule in use.
struct QuadratureState {
    int32_t qpoints;       // QPOINTS=, 0 when the count is chosen
    int32_t qmin;          // QMIN= (1)
    int32_t qmax;          // QMAX= (31)
    double qtol;           // QTOL= (1e-4)
    int32_t qfac;          // QFAC= (10)
    uint8_t check;         // QCHECK
    uint8_t select_switch; // the first computable count is taken as it is
    int32_t point_count;   // points in use
    double* nodes;         // point_count ascending nodes, then their log-weights
    double* log_weights;
    int32_t initpl;        // INITPL= pre-fit iterations
    uint8_t multilevel;    // FASTQUAD: each level integrates its own effects
    double grid_total;     // points of a subject's grid under the rule in use
};

// The print requests of the MODEL and PROC statements read by the fit.
struct PrintRequests {
    uint8_t covb, covbi, corrb, hessian, oddsratio, solution, gradient;
    uint8_t covb_details;  // COVB(DETAILS): the model-based matrix and the comparison too
};

}  // namespace ovr::peltrax
