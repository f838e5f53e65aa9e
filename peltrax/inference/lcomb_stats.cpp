// Statistics of one estimate and tests of several linear combinations.
#include <cmath>
#include <vector>

#include "common/numeric/distributions.h"
#include "common/numeric/normal.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_select.h"
#include "peltrax/inference/lcomb.h"

namespace ovr::peltrax {
namespace {

using numeric::is_special_missing;
using numeric::missing_i;
using numeric::missing_m;
using numeric::ordinary_missing;

// Callers check that df_method is not 0 first; any value but 1 ends in Satterthwaite here. The
// Kenward-Roger way also changes f_scale, so it must run before the statistic is scaled.
double computed_df(PelLCombRecord* r) {
    return r->df_method == 1 ? lcomb_kenward_roger_df(r) : lcomb_satterthwaite_df(r);
}

// An upper-tail probability that failed (negative sentinel or missing) is
// shown as ".".
double shown_probability(double p) { return (is_special_missing(p) || p < 0.0) ? ordinary_missing() : p; }

// p-value of stat_sq and its sidedness.
void p_value_of(PelLCombRecord* r) {
    // The square of a t statistic is F with 1 and den_df degrees of freedom, so the upper F tail
    // is the two-sided t p-value. A den_df of 0 means no df could be found, and the p-value is
    // missing.
    if (r->t_type) {
        if (r->den_df == 0.0) {
            r->p_value = ordinary_missing();
            return;
        }
        r->p_value = shown_probability(numeric::f_upper_prob(r->stat_sq, 1.0, r->den_df));
    } else {
        r->p_value = shown_probability(numeric::chisq_upper_prob(r->stat_sq, 1.0));
        if (r->df_method != 0 && !is_special_missing(r->p_value)) r->p_value *= 0.5;
    }
    if (is_special_missing(r->p_value)) return;
    const double p = r->p_value;
    // Turns the two-sided value into one tail by the sign of the statistic. With p = 0.04 and a
    // statistic of -2, side -1 gives 0.02 and side 1 gives 0.98.
    if (r->p_sides == -1)
        r->p_value = r->stat >= 0.0 ? 1.0 - p / 2.0 : p / 2.0;
    else if (r->p_sides == 1)
        r->p_value = r->stat > 0.0 ? p / 2.0 : 1.0 - p / 2.0;
}

// Confidence limits; `sides` is the sidedness of the interval. Returns false
// when the routine ended early (missing alpha, failing quantile, chi-square
// limits), so that the caller does not fill the open end.
bool limits_of(PelLCombRecord* r, int32_t sides, bool chisq_sided) {
    const double miss = ordinary_missing();
    if (is_special_missing(r->alpha) || std::isnan(r->alpha)) {
        r->lower = r->upper = miss;
        return false;
    }
    // An alpha outside (0, 1) is replaced in the record too, so the caller sees the 0.05 that was
    // used.
    if (!(r->alpha > 0.0 && r->alpha < 1.0)) r->alpha = 0.05;
    // A one-sided interval puts all of alpha in one tail: alpha 0.05 gives level 0.95, against
    // 0.975 for two sides.
    const double level = sides != 0 ? 1.0 - r->alpha : 1.0 - r->alpha / 2.0;
    double q = 0.0;
    if (r->t_type) {
        if (numeric::t_quantile(level, r->den_df, &q) != 0) {
            r->lower = r->upper = miss;
            return false;
        }
    } else if (r->df_method == 2) {
        // Without df, v is twice the squared statistic. An unscaled estimate of 4 with standard
        // error 2 has stat_sq 4 and so v = 8. The limits are v * estimate / quantile, hence not
        // symmetric about the estimate.
        const double v = r->den_df == 0.0 ? 2.0 * r->stat_sq : r->den_df;
        const int32_t cs = chisq_sided ? sides : 0;
        double c = 0.0;
        if (cs == 1 || numeric::chisq_quantile(level, v, &c) != 0 || c <= 0.0) {
            r->lower = miss;
        } else {
            r->lower = v * r->estimate / c;
            // A lower limit above the estimate is dropped, as happens for a negative estimate: -4
            // with v = 8 and a quantile of 17.5 would give about -1.8. The upper limit is tested
            // the other way round.
            if (r->lower > r->estimate) r->lower = miss;
        }
        if (cs == -1 || numeric::chisq_quantile(1.0 - level, v, &c) != 0 || c <= 0.0) {
            r->upper = miss;
        } else {
            r->upper = v * r->estimate / c;
            if (r->upper < r->estimate) r->upper = miss;
        }
        return false;
    } else {
        q = numeric::normal_quantile(level);
    }
    if (is_special_missing(q)) {
        r->lower = r->upper = miss;
        return false;
    }
    const double half = q * r->std_err;
    r->lower = r->estimate - half;
    r->upper = r->estimate + half;
    return true;
}

void chisq_step(PelLCombRecord* r) {
    // Reads stat_sq and num_df, so it has to come after both have their final values.
    if (!r->want_chisq) return;
    if (r->num_df == 0.0 || is_special_missing(r->stat_sq))
        r->chisq_p_value = ordinary_missing();
    else
        r->chisq_p_value = shown_probability(numeric::chisq_upper_prob(r->stat_sq, std::trunc(r->num_df)));
}

// Statistics of one estimate with variance var, up to the p-value; false
// after the zero-variance results. The df are computed when the record has a
// df method and `df_wanted`.
bool single_estimate(PelLCombRecord* r, double est, double var, bool df_wanted) {
    r->estimate = est;
    // The zero-variance results and the df routines read the variance
    // through variance_out.
    double local = var;
    double* keep = r->variance_out;
    if (keep == nullptr) r->variance_out = &local;
    // A NaN variance fails this comparison as well and takes the zero-variance way.
    const bool positive = var > r->tolerance;
    if (!positive) {
        lcomb_zero_variance_results(r);
    } else {
        r->std_err = std::sqrt(var);
        r->stat = est / r->std_err;
        if (df_wanted && r->df_method != 0) r->den_df = computed_df(r);
    }
    // Put back before either return, so that the record never keeps the address of the local
    // variance.
    r->variance_out = keep;
    if (!positive) return false;
    if (r->f_scale != 0.0) r->stat *= r->f_scale;
    r->stat_sq = r->stat * r->stat;
    p_value_of(r);
    return true;
}

// Only the first row of coef_rows is used. The estimate is l'b and its variance l'Cl, with C the
// packed estimates_cov.
void one_row(PelLCombRecord* r) {
    const int32_t m = r->column_count;
    const double* l = r->coef_rows;
    double est = 0.0;
    for (int32_t i = 0; i < m; ++i) est += l[i] * r->estimates[i];
    const double var = numeric::packed_quad_form(l, r->estimates_cov, m, 1);
    if (r->estimate_out != nullptr) r->estimate_out[0] = est;
    if (r->variance_out != nullptr) r->variance_out[0] = var;
    // limits_of fills both ends at the one-sided level. Only when it returns true is the open end
    // replaced by an infinity, so limits it set to missing stay missing.
    if (single_estimate(r, est, var, true) && r->want_limits && limits_of(r, r->p_sides, false)) {
        if (r->p_sides == -1) r->lower = missing_m();
        if (r->p_sides == 1) r->upper = missing_i();
    }
    chisq_step(r);
}

// Wald test of all rows together. estimate_out needs room for k values and variance_out for
// k(k+1)/2; neither may be null. On return variance_out holds the swept matrix, no longer L C L'.
void several_rows(PelLCombRecord* r) {
    const int32_t k = r->row_count;
    const int32_t m = r->column_count;
    std::vector<double> work(static_cast<size_t>(2 * k));
    std::vector<char> own_mask;
    char* mask = r->pivot_mask;
    // The record's mask is used only if it has room for k rows; otherwise a local one serves and
    // the record's stays untouched.
    if (mask == nullptr || k > r->pivot_capacity) {
        own_mask.assign(size_t(k), '0');
        mask = own_mask.data();
    }
    double* b = r->estimate_out;
    double* c = r->variance_out;
    for (int32_t i = 0; i < k; ++i) {
        const double* li = r->coef_rows + int64_t(i) * m;
        double s = 0.0;
        for (int32_t j = 0; j < m; ++j) s += li[j] * r->estimates[j];
        b[i] = s;
    }
    std::vector<double> rowwork(static_cast<size_t>(m));
    numeric::packed_quad_forms(r->estimates_cov, m, r->coef_rows, k, c, rowwork.data(), 0);
    // Must come before the sweep, which overwrites the L C L' that lcomb_satterthwaite_df reads
    // from variance_out.
    if (r->df_method != 0 && r->num_df != 0.0) r->den_df = computed_df(r);
    const char options[] = {numeric::kSelectResetMask, numeric::kSelectCopyDiagonal,
                            numeric::kSelectZeroUnswept, 0};
    // The two work areas of the sweep lie one after the other, so sweep_work must hold 2k doubles.
    double* sw = r->sweep_work != nullptr ? r->sweep_work : work.data();
    const int rank = numeric::sweep_select_pivots(c, 0, k - 1, k, mask, sw, sw + k, r->tolerance,
                                                  nullptr, options, nullptr, 0);
    const double wald = numeric::packed_quad_form(b, c, k, 1);
    if (rank == 0 || wald < 0.0) {
        const double miss = ordinary_missing();
        if (rank > 0) {
            // A negative Wald form of a positive rank is rounding gone wrong:
            // nothing can be said.
            r->stat = r->stat_sq = r->p_value = miss;
        } else {
            bool tiny = false;
            // With rank 0 no row has a usable variance. One estimate near zero is enough to make
            // the test missing: estimates 0 and 3 give missing, while 2 and 3 give an infinite
            // statistic with p-value 0, provided den_df is neither missing nor 0.
            for (int32_t i = 0; i < k; ++i) tiny = tiny || std::fabs(b[i]) < r->tolerance;
            if (tiny) {
                r->stat = r->stat_sq = r->p_value = miss;
            } else if (!is_special_missing(r->den_df) && r->den_df != 0.0) {
                r->stat = r->stat_sq = missing_i();
                r->p_value = 0.0;
            } else {
                r->stat = r->stat_sq = r->p_value = miss;
            }
        }
        chisq_step(r);
        return;
    }
    // stat_sq keeps the unscaled Wald form for the chi-square test, while stat becomes the F
    // value. A form of 12 with rank 3 gives F = 4 before f_scale, and num_df is set to the rank,
    // not the row count.
    r->stat_sq = wald;
    r->num_df = rank;
    r->stat = wald / rank;
    if (r->f_scale != 0.0) r->stat *= r->f_scale;
    // A missing den_df means no finite denominator, so the form is referred to chi-square; a
    // den_df of 0 leaves no test at all.
    if (is_special_missing(r->den_df))
        r->p_value = shown_probability(numeric::chisq_upper_prob(wald, rank));
    else if (r->den_df == 0.0)
        r->p_value = ordinary_missing();
    else
        r->p_value = shown_probability(numeric::f_upper_prob(r->stat, rank, r->den_df));
    chisq_step(r);
}

}  // namespace

// Reads estimate, den_df and variance_out[0], which must be set beforehand; a null variance_out
// counts as variance 0. An estimate of at least the tolerance gets an infinite statistic with its
// sign, or missing results when den_df is 0.
void lcomb_zero_variance_results(PelLCombRecord* r) {
    const double miss = ordinary_missing();
    const double e = r->estimate;
    const double v = r->variance_out != nullptr ? r->variance_out[0] : 0.0;
    const double d = r->den_df;
    if (!is_special_missing(e) && !is_special_missing(d) && std::fabs(e) >= r->tolerance && !(v < 0.0)) {
        if (v != 0.0 || e != 0.0) {
            r->std_err = 0.0;
            if (d == 0.0) {
                r->stat = r->stat_sq = r->p_value = miss;
            } else {
                r->stat = e > 0.0 ? missing_i() : missing_m();
                r->stat_sq = missing_i();  // a square is never minus infinity
                r->p_value = 0.0;
            }
        } else {
            r->den_df = r->p_value = r->stat = r->stat_sq = miss;
            r->std_err = 0.0;
        }
    } else {
        r->p_value = r->stat = r->std_err = r->stat_sq = miss;
        // A negative variance leaves den_df as it was; otherwise an estimate that is missing or
        // below the tolerance clears it.
        if (!(v < 0.0)) r->den_df = miss;
    }
    // alpha is cleared along with the limits, so it has to be set again before the record is used
    // for another estimate.
    r->lower = r->upper = r->alpha = r->chisq_p_value = miss;
}

// Handles element j of the solution. When estimates or estimates_cov is null, the value is taken
// from estimate_out[0] or variance_out[0], which must then be filled already.
void estimate_statistics(PelLCombRecord* r, int32_t j) {
    double est, var;
    if (r->estimates != nullptr) {
        est = r->estimates[j];
        if (r->estimate_out != nullptr) r->estimate_out[0] = est;
    } else {
        est = r->estimate_out[0];
    }
    // Position of diagonal element j in the packed triangle: j = 2 gives 3 + 2 = 5.
    const int64_t jj = int64_t(j) * (j + 1) / 2 + j;
    if (r->estimates_cov != nullptr) {
        var = r->estimates_cov[jj];
        if (r->variance_out != nullptr) r->variance_out[0] = var;
    } else {
        var = r->variance_out[0];
    }
    if (single_estimate(r, est, var, r->t_type != 0) && r->want_limits) limits_of(r, r->cl_sides, true);
}

void test_statistics(PelLCombRecord* r) {
    // No rows leave nothing to test: with a positive tolerance, the zero estimate makes the
    // statistic and p-value missing.
    if (r->row_count == 0) {
        if (r->variance_out != nullptr) r->variance_out[0] = 0.0;
        r->estimate = 0.0;
        lcomb_zero_variance_results(r);
        return;
    }
    if (r->t_type || r->one_row)
        one_row(r);
    else
        several_rows(r);
}

// Only the open end of a one-sided interval is replaced: the lower limit for side -1, the upper
// for side 1. Any other value comes back unchanged. The open end becomes the edge of the link's
// range, so the probability links give 0 or 1 and link 4 gives 0 or plus infinity.
double special_missing_class(int32_t link, int32_t sides, double value, int32_t lower_limit) {
    const char kind = numeric::missing_value_kind(value);
    const bool probability = link == 2 || link == 3 || link == 5 || link == 6 || link == 10 ||
                             link == 11 || link == 13 || link == 14;
    const double miss = ordinary_missing();
    if (lower_limit && sides == -1) {
        if (link == 1) return kind == 'M' ? missing_m() : miss;
        if (link == 4 || probability) return (kind == 0 || kind == 'M') ? 0.0 : miss;
        return miss;
    }
    if (!lower_limit && sides == 1) {
        if (link == 1) return kind == 'I' ? missing_i() : miss;
        if (link == 4) return (kind == 0 || kind == 'I') ? missing_i() : miss;
        if (probability) return (kind == 0 || kind == 'I') ? 1.0 : miss;
        return miss;
    }
    return value;
}

}  // namespace ovr::peltrax
