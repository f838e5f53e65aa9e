// One observation as the design code sees it: continuous values, CLASS levels,
// optional per-level weight rows, and the coding work vector.
#pragma once

#include <cstdint>
#include <vector>

#include "common/effects/model_desc.h"

namespace ovr::effects {

struct DesignContext {
    ModelDesc* md = nullptr;
    std::vector<double> values;              // one per continuous variable
    std::vector<int32_t> levels;             // one per CLASS variable; negative = missing
    std::vector<const double*> weight_rows;  // per CLASS variable or null; empty = none
    std::vector<double> coding_work;
    std::vector<uint8_t> computed;    // per constructed variable: values ready
    std::vector<int32_t> column_map;  // optional: design column -> crossproduct column

    explicit DesignContext(ModelDesc* model = nullptr) { attach(model); }
    void attach(ModelDesc* model);
    const double* weight_row(int32_t class_var) const {
        return weight_rows.empty() ? nullptr : weight_rows[std::size_t(class_var)];
    }
};

}  // namespace ovr::effects
