// Fit statistics and information criteria; see kor_fit_statistics.h.
#include "korvel/inference/kor_fit_statistics.h"

#include <algorithm>
#include <cmath>

#include "common/host/float_utils.h"
#include "common/numeric/distributions.h"

// Fills a local record and copies it to the output once at the end, so the LRT fields stay 0 when
// that test is not written. The order matters: the parameter count d and log s feed the criteria,
// and the finiteness check governs both the criteria and the test.
void kor_fit_statistics_values(const KorFitStatsInput& in, KorFitStatsValues* out) {
    KorFitStatsValues v;
    const double missing = missing_value();
    const double nstar = in.likelihood_obs;
    const double d =
        in.reml ? double(in.covparm_count) : double(in.covparm_count) + in.fixed_rank_sum;
    v.parms = d;
    double s = 0;
    // The penalty size s falls back from subjects to columns to observations; s = 1 gives L = 0,
    // so BIC equals -2 log likelihood.
    if (in.subject_count > 1)
        s = in.subject_count;
    else if (in.has_random)
        s = in.first_random_columns;
    else
        s = std::max(nstar, 1.0);
    v.log_subjects = s > 0 ? std::log(s) : 0;
    const bool finite = std::isfinite(in.objective);
    if (!finite) {
        v.m2ll = v.aic = v.aicc = v.bic = v.hqic = v.caic = missing;
    } else {
        const double m2 = nstar * kKorLog2Pi + in.objective;
        v.m2ll = m2;
        v.aic = m2 + 2 * d;
        // Raising n to d + 2 keeps the divisor at 1 or more: N* = 5 and d = 4 give n = 6 and
        // divisor 1.
        const double n = std::max(nstar, d + 2);
        v.aicc = m2 + 2 * d * n / (n - d - 1);
        const double L = v.log_subjects;
        v.bic = m2 + d * L;
        v.hqic = L > 0 ? m2 + 2 * d * std::log(L) : m2;
        v.caic = m2 + d * (L + 1);
    }
    // The likelihood-ratio test against the null model.
    const int32_t k = in.parms_statements;
    v.lrt_written =
        (k > 0 || in.null_test_applicable) && in.null_m2ll != 0 && in.null_model_evaluated;
    if (v.lrt_written) {
        double df = (k == 0 || in.residual_variance_mode == 2) ? in.covparm_count - 1.0
                                                               : double(in.covparm_count);
        v.lrt_df = std::max(df, 0.0);
        if (!finite || std::fabs(in.objective) == 1.7976931348623157e308) {
            v.lrt_chisq = v.lrt_p = missing;
        } else {
            // The null value already holds its log(2 pi) constant and the objective does not, so
            // the constant is subtracted here.
            double chisq = in.null_m2ll - in.objective - nstar * kKorLog2Pi;
            if (chisq < 1e-8) chisq = 0;
            v.lrt_chisq = chisq;
            const double idf = std::floor(v.lrt_df);
            v.lrt_p = chisq != 0 && idf != 0 ? ovr::numeric::chisq_upper_prob(chisq, idf) : 1.0;
        }
    }
    *out = v;
}
