// Host variable descriptors for variables that are not in the input data set
// (variables the programming statements compute, model variables the
// procedure supplies).
#pragma once

#include "common/effects/model_desc.h"
#include "common/host/abi/host_abi.h"

namespace ovr::peltrax {

// Fills `out` (192 bytes, zeroed by the caller) for a model variable that is
// not a data-set variable: its name, numeric or character type, length and, when
// the entry has one, the format of its data-set twin; the texts come from `pool`.
// The variable number is left for the caller (negative: the procedure's own).
void copy_var_descriptor(const effects::ModelVarEntry& entry, HostVarDescriptor* out, HostPool* pool);

}  // namespace ovr::peltrax
