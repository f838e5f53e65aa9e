// The information tables of constructed effects that ask for details, written
// as requests on the procedure's output manager.
#pragma once

#include "common/effects/model_desc.h"
#include "common/host/abi/output_object.h"

namespace ovr::effects {

// Catalogue of the texts of these tables (resolved by the host).
inline constexpr int32_t kCatalogueConstructedTables = 848;

// Writes the group "ConstructedEffectInfo" with one group per constructed
// effect that has details, holding the tables of its kind. Nothing at all
// when no constructed variable has details. Collections and multimember
// effects get their level table, splines their knots and basis tables,
// polynomials their details; lag effects their group only.
void constructed_effect_tables(OutputObject* manager, const ModelDesc& md);

}  // namespace ovr::effects
