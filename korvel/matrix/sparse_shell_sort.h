// Shell sort of a column's row indices (gaps m/2, m/4, ..., 1), optionally
// carrying one or two value arrays along with the rows.
#pragma once

#include <cstdint>

namespace korvel::matrix::detail {

inline void shell_sort_rows(int32_t* rows, int32_t m, double* v1 = nullptr, double* v2 = nullptr) {
    for (int32_t h = m / 2; h >= 1; h /= 2) {
        for (int32_t i = h; i < m; ++i) {
            const int32_t r = rows[i];
            const double a = v1 ? v1[i] : 0.0;
            const double b = v2 ? v2[i] : 0.0;
            int32_t j = i;
            while (j >= h && rows[j - h] > r) {
                rows[j] = rows[j - h];
                if (v1) v1[j] = v1[j - h];
                if (v2) v2[j] = v2[j - h];
                j -= h;
            }
            rows[j] = r;
            if (v1) v1[j] = a;
            if (v2) v2[j] = b;
        }
    }
}

}  // namespace korvel::matrix::detail
