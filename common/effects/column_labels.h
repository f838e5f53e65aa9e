// Labels and short names of the design columns.
#pragma once

#include <cstdint>

#include "common/effects/model_desc.h"

namespace ovr::effects {

// Level part of level k of a CLASS variable ("OEFF3", or its formatted text).
std::string level_part(const ModelVarEntry& v, int32_t k);
std::string level_part(int32_t code, const std::vector<std::string>& texts, int32_t k);

// What labelling one effect's columns needs, whatever record holds the model.
struct LabelVar {
    int32_t code = 0;  // parameterization code
    const std::vector<std::string>* texts = nullptr;
    int32_t level_count = 0;
    bool keep_out = false;
};
struct LabelConstruct {
    const std::vector<std::string>* labels = nullptr;
    int32_t width_max = 0;
};
struct EffectLabelSpec {
    std::string name;
    int32_t W = 0;           // longest effect name
    bool parts_at_W = true;  // column-name mode 1
    char separator = ' ';
    std::vector<LabelConstruct> constructs;
    std::vector<LabelVar> vars;      // crossed then nested
    const int32_t* table = nullptr;  // column table rows
    int32_t table_width = 0;
    int32_t first_column = 0;
    int32_t columns = 0;
    bool numbered = false;
    std::string prefix;
};
// Writes labels[first + c] and names[first + c]; raises the two widths.
void label_effect_columns(const EffectLabelSpec& spec, std::vector<std::string>& labels,
                          std::vector<std::string>& names, int32_t* label_width,
                          int32_t* name_width);

// Labels of the columns of every constructed variable without labels.
void build_variable_labels(ModelDesc& md);

// Label and short name of each design column of effect e; W is the length of
// the longest effect name. md.column_names / column_labels must hold one entry
// per design column. Numbered names ("_X<n>" or prefix and n) count design
// columns across the whole model, so that they are unique.
void build_effect_column_names(ModelDesc& md, int32_t e, int32_t W);

// Names every effect's columns (sizes the two text arrays first).
void build_all_column_names(ModelDesc& md);

}  // namespace ovr::effects
