/*
 * Evaluates the log density of a parameter vector as a sum over independent components, each
 * covering its own stretch of the vector. Components come from the builders or from
 * kor_density_item_from_row. Then kor_density_layout must size the buffers, and
 * kor_density_constants must fill work and log_norm, before kor_log_density reads them. Changed
 * parameters, as after kor_density_divide, need the constants computed again. Symmetric matrices
 * are packed lower triangles stored by rows, and quadratic forms go through the inverse Cholesky
 * factor. Evaluation writes into each component's scratch, so one spec cannot serve two
 * evaluations at the same time.
 */
#include "korvel/prior/kor_prior_density.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/numeric/chol_row.h"
#include "common/numeric/gamma.h"
#include "common/numeric/packed_kernels.h"

namespace {

constexpr double kHalfLog2 = 0.34657359027997264;
constexpr double kQuarterLogPi = 0.28618247146235004;
constexpr double kLog2Pi = 1.8378770664093453;
constexpr double kLogPi = 1.1447298858494002;

// Both the size of a packed triangle of order p and the offset of its row p. Element (i, j) with j
// <= i sits at packed(i) + j, so (2, 1) is at 3 + 1 = 4.
inline int32_t packed(int32_t p) { return p * (p + 1) / 2; }

// Lower Cholesky factor of packed a (order p) in place; log det from the
// pivots above the tolerance. Returns the number of pivots left out.
int32_t factor(double* a, int32_t p, double tol, double* logdet) {
    int32_t dropped = 0;
    double sum = 0;
    for (int32_t k = 0; k < p; ++k) {
        const double akk = a[packed(k) + k];
        // The tolerance handed to the row step is relative to the original diagonal, which must be
        // read before the row is overwritten. A zero diagonal falls back to the absolute value.
        const double t = akk != 0 ? tol * std::fabs(akk) : tol;
        ovr::numeric::packed_chol_row(k, a, t);
        const double d = a[packed(k) + k];
        // The pivot is compared with tol itself, not with the scaled t. A NaN pivot fails the
        // comparison and is counted as dropped.
        if (d > tol)
            sum += std::log(d);
        else
            ++dropped;
    }
    *logdet = 2 * sum;
    return dropped;
}

// C^-1 of a packed lower factor, in place (rows with a zero pivot become 0).
void invert_lower(double* c, int32_t p, double* work, double tol) {
    // The negated comparison also catches a NaN diagonal, so such a row is cleared as well.
    if (ovr::numeric::lower_invert_inplace(c, p, work, tol) != 0)
        for (int32_t i = 0; i < p; ++i)
            if (!(std::fabs(c[packed(i) + i]) > tol))
                for (int32_t j = 0; j <= i; ++j) c[packed(i) + j] = 0;
}

// z = Cinv (x - mean) for a packed lower Cinv; returns z'z.
double whitened_length(const double* cinv, const double* x, const double* mean, int32_t p,
                       double* z) {
    for (int32_t i = 0; i < p; ++i) z[i] = x[i] - mean[i];
    double s = 0;
    // Runs from the last row up because row i reads z[0..i]. Going down would feed already
    // transformed values into later rows.
    for (int32_t i = p - 1; i >= 0; --i) {
        double v = 0;
        for (int32_t j = 0; j <= i; ++j) v += cinv[packed(i) + j] * z[j];
        z[i] = v;
        s += v * v;
    }
    return s;
}

// The small slack keeps a square root that lands just under an integer from losing a whole order.
// Callers check the resulting p against the count again, so a count that fits no order is still
// refused.
int32_t order_from(double v) { return int32_t(std::floor(v + 1e-9)); }

// Refills the buffers with zeros, so factors computed earlier are lost and kor_density_constants
// has to follow.
void size_item(KorPriorItem* it) {
    const int32_t p = it->order;
    switch (it->kind) {
        case kKorInverseGamma:
            it->work.clear();
            it->scratch.clear();
            break;
        case kKorInvertedWishart:
            it->work.assign(size_t(packed(p)), 0.0);
            // block S, M = C^-1 S C^-T (dense p x p twice), factor work
            it->scratch.assign(size_t(packed(p) + 3 * p * p + p), 0.0);
            break;
        default:
            it->work.assign(size_t(2 * packed(p)), 0.0);
            // These 2p values hold z during evaluation and also serve as the work area of the
            // inversion in kor_density_constants.
            it->scratch.assign(size_t(2 * p), 0.0);
            break;
    }
}

}  // namespace

const char* kor_density_type_name(int32_t kind) {
    switch (kind) {
        case kKorInverseGamma: return "ig";
        case kKorNormal: return "n";
        case kKorStudentT: return "t";
        default: return "iw";
    }
}

// Order, count and parameter_count keep their struct defaults of 1, 1 and 2. Nothing is checked
// here, and a zero shape or scale later makes the component flat.
KorPriorItem kor_inverse_gamma_item(double shape, double scale) {
    KorPriorItem it;
    it.kind = kKorInverseGamma;
    it.parameters = {shape, scale};
    return it;
}

// Stores location, scale and nu in that order, so nu sits at index p + packed(p). For p = 2 that
// is index 5 of 6 values.
KorPriorItem kor_t_item(int32_t p, const double* location, const double* scale_packed, double nu) {
    KorPriorItem it;
    it.kind = kKorStudentT;
    it.order = it.count = p;
    it.parameter_count = p + packed(p) + 1;
    it.parameters.assign(location, location + p);
    it.parameters.insert(it.parameters.end(), scale_packed, scale_packed + packed(p));
    it.parameters.push_back(nu);
    return it;
}

KorPriorItem kor_normal_item(int32_t p, const double* mean, const double* cov_packed) {
    KorPriorItem it;
    it.kind = kKorNormal;
    it.order = it.count = p;
    it.parameter_count = p + packed(p);
    it.parameters.assign(mean, mean + p);
    it.parameters.insert(it.parameters.end(), cov_packed, cov_packed + packed(p));
    return it;
}

// Here nu comes first and Psi starts at index 1, unlike the t layout. For p = 2 there are 4
// parameters and 3 covered values.
KorPriorItem kor_wishart_item(int32_t p, double nu, const double* psi_packed) {
    KorPriorItem it;
    it.kind = kKorInvertedWishart;
    it.order = p;
    it.count = packed(p);
    it.parameter_count = 1 + packed(p);
    it.parameters.assign(1, nu);
    it.parameters.insert(it.parameters.end(), psi_packed, psi_packed + packed(p));
    return it;
}

// Writes *item only on success and *why only on failure, so a refused row leaves the caller's item
// unchanged.
int32_t kor_density_item_from_row(const char* type, const double* values, int32_t k,
                                  KorPriorItem* item, std::string* why) {
    auto fail = [&](const char* text) {
        *why = text;
        return 1;
    };
    const char c0 = char(std::tolower(static_cast<unsigned char>(type[0])));
    // The second character is read only when the first is not the terminator, so an empty type
    // stays within its string.
    const char c1 = c0 ? char(std::tolower(static_cast<unsigned char>(type[1]))) : 0;
    for (int32_t i = 0; i < k; ++i)
        if (std::isnan(values[i])) return fail("a missing parameter value");
    KorPriorItem it;
    if (c0 == 'i' && c1 == 'g') {
        if (k != 2) return fail("an ig row needs 2 parameters (shape, scale)");
        if (!(values[0] > 0) || !(values[1] > 0)) return fail("an ig parameter is not positive");
        it = kor_inverse_gamma_item(values[0], values[1]);
    } else if (c0 == 'i' && c1 == 'w') {
        // Solves p(p+1)/2 = k - 1 for p. With k = 4 the root is 5 and p = 2; with k = 3 it gives p
        // = 1, whose triangle has 1 entry and not 2, so the row is refused.
        const int32_t p = k >= 2 ? order_from((std::sqrt(8.0 * (k - 1) + 1) - 1) / 2) : 0;
        if (p < 1 || packed(p) != k - 1)
            return fail("an iw row needs 1 + p(p+1)/2 parameters (nu, then the scale packed)");
        // Above this bound every log-gamma argument (nu - j) / 2 in the normalising constant is
        // positive.
        if (!(values[0] > p - 1)) return fail("an iw degrees of freedom not above p - 1");
        it = kor_wishart_item(p, values[0], values + 1);
    } else if (c0 == 't') {
        // Solves p + p(p+1)/2 = k - 1. With k = 6 the root is 7 and p = 2.
        const int32_t p = k >= 2 ? order_from((std::sqrt(8.0 * (k - 1) + 9) - 3) / 2) : 0;
        if (p < 1 || p + packed(p) + 1 != k)
            return fail("a t row needs p + p(p+1)/2 + 1 parameters (location, scale packed, nu)");
        if (!(values[k - 1] > 0)) return fail("a t degrees of freedom not positive");
        it = kor_t_item(p, values, values + p, values[k - 1]);
    } else if (c0 == 'n') {
        // Same equation without the nu entry: k = 5 gives p = 2, while k = 4 rounds down to p = 1,
        // which needs 2 values, and is refused.
        const int32_t p = k >= 2 ? order_from((std::sqrt(8.0 * k + 9) - 3) / 2) : 0;
        if (p < 1 || p + packed(p) != k)
            return fail("an n row needs p + p(p+1)/2 parameters (mean, covariance packed)");
        it = kor_normal_item(p, values, values + p);
    } else {
        return fail("an unknown density type");
    }
    *item = std::move(it);
    return 0;
}

int32_t kor_density_layout(KorPriorSpec* spec) {
    int32_t first = 0;
    for (KorPriorItem& it : spec->items) {
        it.first = first;
        first += it.count;
        // Held flags set beforehand survive if their length matches the count; otherwise they are
        // replaced by all zeros.
        if (it.held.size() != size_t(it.count)) it.held.assign(size_t(it.count), 0);
        size_item(&it);
    }
    return first;
}

void kor_density_divide(KorPriorSpec* spec, const double* divisors, int32_t count) {
    for (int32_t i = 0; i < count && i < int32_t(spec->items.size()); ++i) {
        const double c = divisors[i];
        // Zero, negative, NaN and infinite divisors leave the component as it is.
        if (!(c > 0) || !std::isfinite(c)) continue;
        KorPriorItem& it = spec->items[size_t(i)];
        const int32_t p = it.order;
        switch (it.kind) {
            case kKorInverseGamma:
                it.parameters[0] /= c;
                it.parameters[1] /= c;
                break;
            case kKorInvertedWishart:
                for (int32_t j = 0; j < packed(p); ++j) it.parameters[size_t(1 + j)] /= c;
                break;
            default:
                // Starts at p to skip the mean or location; the nu of a t component lies behind
                // the matrix and also stays.
                for (int32_t j = 0; j < packed(p); ++j) it.parameters[size_t(p + j)] /= c;
                break;
        }
    }
}

int32_t kor_density_constants(KorPriorSpec* spec, double tol) {
    int32_t singular = 0;
    for (KorPriorItem& it : spec->items) {
        const int32_t p = it.order;
        const double* a = it.parameters.data();
        double logdet = 0;
        switch (it.kind) {
            case kKorInverseGamma:
                // A zero shape or scale gives a flat component, which kor_log_density also leaves
                // out of the sum.
                it.log_norm = (a[0] == 0 || a[1] == 0) ? 0 : a[0] * std::log(a[1]) - ovr::numeric::log_gamma(a[0]);
                break;
            case kKorInvertedWishart: {
                const double nu = a[0];
                std::copy(a + 1, a + 1 + packed(p), it.work.begin());
                singular += factor(it.work.data(), p, tol, &logdet);
                invert_lower(it.work.data(), p, it.scratch.data(), tol);
                double s = 0;
                for (int32_t j = 0; j < p; ++j) s += ovr::numeric::log_gamma((nu - j) / 2);
                // The factor on logdet is (p + 1) / 2 and not the usual -nu / 2 because
                // kor_log_density works with log det M, which already contributes (1 + nu + p) / 2
                // times log det Psi. Together they leave nu / 2.
                it.log_norm = -p * (nu * kHalfLog2 + (p - 1) * kQuarterLogPi) - s - (p + 1) / 2.0 * logdet;
                break;
            }
            default: {
                double* c = it.work.data();
                std::copy(a + p, a + p + packed(p), c);
                // The number of dropped pivots is ignored here; only inverted Wishart components
                // count towards the return value.
                factor(c, p, tol, &logdet);
                // C stays in the first half of work and its inverse goes into the second, where
                // kor_log_density looks for it.
                double* cinv = c + packed(p);
                std::copy(c, c + packed(p), cinv);
                invert_lower(cinv, p, it.scratch.data(), tol);
                if (it.kind == kKorNormal) {
                    it.log_norm = -p / 2.0 * kLog2Pi - logdet / 2;
                } else {
                    const double nu = a[p + packed(p)];
                    it.log_norm = ovr::numeric::log_gamma((nu + p) / 2) - ovr::numeric::log_gamma(nu / 2) -
                                  p / 2.0 * (std::log(nu) + kLogPi) - logdet / 2;
                }
                break;
            }
        }
    }
    return singular;
}

double kor_log_density(KorPriorSpec* spec, const double* x, double variance_lower, double tol) {
    double sum = 0;
    for (KorPriorItem& it : spec->items) {
        const double* v = x + it.first;
        // Comes before the variance bound test, so a held inverse-gamma value below the bound does
        // not floor the density.
        if (!it.held.empty() && it.held[0]) continue;
        const int32_t p = it.order;
        const double* a = it.parameters.data();
        switch (it.kind) {
            case kKorInverseGamma:
                // Applies to flat components too, and discards whatever the earlier components
                // added.
                if (v[0] < variance_lower) return kKorLogFloor;
                // With a = 3, b = 2 and x = 0.7 this is 1.3863 - 2.8571 + 1.4267 = -0.0441.
                if (a[0] != 0 && a[1] != 0) sum += it.log_norm - a[1] / v[0] - (1 + a[0]) * std::log(v[0]);
                break;
            case kKorInvertedWishart: {
                // M = C^-1 S C^-T: log det M = log det S - log det Psi,
                // trace M^-1 = trace Psi S^-1.
                const double* cinv = it.work.data();
                double* s = it.scratch.data();
                double* cs = s + packed(p);  // dense C^-1 S
                double* m = cs + p * p;      // packed M, then its factor
                double* inv_work = m + p * p;
                for (int32_t i = 0; i < p; ++i)
                    for (int32_t j = 0; j < p; ++j) {
                        double t = 0;
                        for (int32_t r = 0; r <= i; ++r) {
                            // S is stored as its lower triangle only, so the larger index has to
                            // be the row. The sum over r ends at i because C^-1 is lower
                            // triangular.
                            const int32_t hi = std::max(r, j), lo = std::min(r, j);
                            t += cinv[packed(i) + r] * v[packed(hi) + lo];
                        }
                        cs[i * p + j] = t;
                    }
                for (int32_t i = 0; i < p; ++i)
                    for (int32_t j = 0; j <= i; ++j) {
                        double t = 0;
                        for (int32_t r = 0; r <= j; ++r) t += cs[i * p + r] * cinv[packed(j) + r];
                        m[packed(i) + j] = t;
                    }
                double logdet = 0;
                // A dropped pivot means the block is not positive definite within the tolerance,
                // so the whole density becomes the floor.
                if (factor(m, p, tol, &logdet) != 0) return kKorLogFloor;
                invert_lower(m, p, inv_work, tol);
                double trace = 0;
                // With M = L L', the trace of M^-1 is the sum of squares of the entries of L^-1,
                // which m holds after the inversion.
                for (int32_t i = 0; i < packed(p); ++i) trace += m[i] * m[i];
                const double nu = a[0];
                sum += it.log_norm - ((1 + nu + p) * logdet + trace) / 2;
                break;
            }
            default: {
                const double zz = whitened_length(it.work.data() + packed(p), v, a, p, it.scratch.data());
                if (it.kind == kKorNormal) {
                    sum += it.log_norm - zz / 2;
                } else {
                    const double nu = a[p + packed(p)];
                    // log1p keeps the precision when zz is small against nu.
                    sum += it.log_norm - (p + nu) / 2 * std::log1p(zz / nu);
                }
                break;
            }
        }
    }
    return sum;
}
