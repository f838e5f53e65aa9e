// The diagonal of the marginal variance V_i = Z_i G Z_i' + R_i of the loaded
// subject, row by row, without forming V_i: the R part from the diagonal of
// the R-side structures (or the inverse weights), the G part z_j'G z_j.
#include "common/numeric/packed_kernels.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"

void variance_diagonal(KorEstimationState* s, double* d) {
    const int32_t n = s->rows.n, q = s->subject_random_count;
    if (n <= 0) return;
    if (s->entries.subject_r_diagonal != nullptr) {
        s->entries.subject_r_diagonal(s, d);
    } else {
        // Without a diagonal entry: the block, then its diagonal.
        double* r = s->v_matrix;
        s->entries.build_subject_r(s, r);
        for (int32_t j = 0; j < n; ++j) d[j] = r[kor_linear::pk(j, j)];
    }
    if (q <= 0 || s->rows.z == nullptr) return;
    double* g = s->g_matrix;
    s->entries.build_g(s, g);
    for (int32_t j = 0; j < n; ++j) {
        const double* z = s->rows.z + static_cast<int64_t>(j) * q;
        if (s->g_diagonal) {
            double sum = 0.0;
            for (int32_t c = 0; c < q; ++c)
                if (z[c] != 0.0) sum += z[c] * z[c] * g[kor_linear::pk(c, c)];
            d[j] += sum;
        } else {
            d[j] += ovr::numeric::packed_quad_form(z, g, q, 1);
        }
    }
}
