// Entry points of the optimiser bridge that its entry table and operation table
// hold.
#pragma once

#include <cstdint>

#include "common/host/abi/optimizer_bridge.h"

// The entry routine (the entry table's main entry): fills the bridge.
int32_t nlo_entry(OptimizerBridge* bridge, int64_t* scratch);
// Operation 1: one optimisation.
int32_t nlo_op_run(OptimizerBridge* bridge, const void* argument);
// Operation 10: the Hessian at the current point.
int32_t nlo_op_hessian(OptimizerBridge* bridge, const void* argument);
