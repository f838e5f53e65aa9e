/*
 * Lets the levelization build reduced level tables and column names with the effects library's own
 * routines, by copying its records into the small structures those routines take. The results go
 * back into the same records: the table into the effect, names and labels into the model. Naming
 * reads the effect's column table, first column and column count, so these must be set before it
 * runs.
 */
#include "common/effects/levelize_bridge/levelize_services.h"

#include "common/effects/column_labels.h"
#include "common/effects/column_layout.h"

namespace ovr::effects {

int32_t levelize_reduced_level_table(levelize::ModelDesc* model, levelize::EffectEntry* effect) {
    std::vector<ReducedVar> crossed;
    for (int32_t v : effect->crossed) {
        const levelize::ModelVarEntry& var = model->classVars[std::size_t(v)];
        crossed.push_back({var.levelCount, var.parameterization, var.reference});
    }
    // Nesting variables pass only their level counts; coding and reference go along for the
    // crossed ones alone.
    std::vector<int32_t> nested;
    for (int32_t v : effect->nesting) nested.push_back(model->classVars[std::size_t(v)].levelCount);
    effect->reducedTable = reduced_level_rows(crossed, nested);
    effect->hasReducedTable = true;
    return 0;
}

int32_t levelize_effect_column_names(levelize::ModelDesc* model, int32_t effect,
                                     int32_t longest_name) {
    const levelize::EffectEntry& e = model->effects[std::size_t(effect)];
    EffectLabelSpec spec;
    spec.name = e.name;
    spec.W = longest_name;
    // The spec holds pointers to the model's labels and level texts, not copies, so these must
    // stay in place until the labelling call returns.
    for (int32_t k : e.constructed) {
        const levelize::ConstructedVar& cv = model->constructed[std::size_t(k)];
        spec.constructs.push_back({&cv.labels, cv.longestLabel});
    }
    for (int32_t v : e.crossed) {
        const levelize::ModelVarEntry& var = model->classVars[std::size_t(v)];
        spec.vars.push_back({var.parameterization, &var.levels, var.levelCount, false});
    }
    for (int32_t v : e.nesting) {
        const levelize::ModelVarEntry& var = model->classVars[std::size_t(v)];
        spec.vars.push_back({var.parameterization, &var.levels, var.levelCount, false});
    }
    spec.table = e.columnTable.empty() ? nullptr : e.columnTable.data();
    spec.table_width = e.columnTableWidth;
    spec.first_column = e.firstColumn;
    spec.columns = e.columnCount;
    const std::size_t need = std::size_t(e.firstColumn) + std::size_t(e.columnCount);
    // The vectors only grow, because the model's effects share them: first column 4 with 3 columns
    // needs 7 entries, and names already there stay.
    if (model->columnNames.size() < need) model->columnNames.resize(need);
    if (model->columnLabels.size() < need) model->columnLabels.resize(need);
    label_effect_columns(spec, model->columnLabels, model->columnNames, &model->longestLabel,
                         &model->longestName);
    return 0;
}

const levelize::ModelServices& levelize_model_services() {
    static const levelize::ModelServices services = {&levelize_reduced_level_table,
                                                     &levelize_effect_column_names, nullptr};
    return services;
}

}  // namespace ovr::effects
