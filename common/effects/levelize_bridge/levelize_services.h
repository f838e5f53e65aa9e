// The services the levelization pass takes from the effects library, on the
// levelization's own model records: reduced level tables and column names.
#pragma once

#include "common/levelize/model_desc.h"

namespace ovr::effects {

int32_t levelize_reduced_level_table(levelize::ModelDesc* model, levelize::EffectEntry* effect);
int32_t levelize_effect_column_names(levelize::ModelDesc* model, int32_t effect,
                                     int32_t longest_name);

// The service table to install in a levelization model.
const levelize::ModelServices& levelize_model_services();

}  // namespace ovr::effects
