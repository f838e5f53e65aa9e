// Coefficient rows of linear combinations over all design columns.
#pragma once

#include <cstdint>
#include <vector>

#include "common/effects/model_desc.h"

namespace ovr::effects {

struct CoefRows {
    const ModelDesc* md = nullptr;
    int32_t rows = 0;
    int32_t columns = 0;
    std::vector<double> data;  // rows x columns, row-major

    CoefRows() = default;
    CoefRows(const ModelDesc* model, int32_t r, int32_t c)
        : md(model), rows(r), columns(c), data(std::size_t(r) * std::size_t(c), 0.0) {}
    double* row(int32_t i) { return data.data() + std::size_t(i) * std::size_t(columns); }
    const double* row(int32_t i) const {
        return data.data() + std::size_t(i) * std::size_t(columns);
    }
};

}  // namespace ovr::effects
