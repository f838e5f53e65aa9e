// The family of comparisons of one adjustment: checks of the option record,
// the comparison rows by kind, their estimates, standard errors, correlation
// and rank, and the structure of the estimates' covariance.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "host/ext/lsmeans_sim.h"
#include "host/ext/multcomp_dist.h"

namespace host::ext::lsmsim {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMaxSamples = 2e9;

double packed(const double* v, int32_t i, int32_t j) {
    if (i < j) std::swap(i, j);
    return v[static_cast<int64_t>(i) * (i + 1) / 2 + j];
}

bool fail(Message& msg, int32_t number, std::string text) {
    msg.severity = kSimSeverityError;
    msg.number = number;
    msg.text = std::move(text);
    return false;
}

// Pivoted Cholesky of a symmetric matrix of order n given by its entries
// at(i, j): its numerical rank, or -1 when a pivot is clearly negative (not
// positive semi-definite). Each step takes the largest remaining diagonal
// above 1e-9 times the largest diagonal and forms only that pivot's column,
// so a matrix of rank r costs n r^2 and never needs to be held whole.
template <class Entry>
int32_t rankOf(int32_t n, Entry at) {
    std::vector<double> d(static_cast<size_t>(n));
    double scale = 0;
    for (int32_t i = 0; i < n; ++i) {
        d[i] = at(i, i);
        scale = std::max(scale, std::fabs(d[i]));
    }
    if (scale == 0) return 0;
    const double tol = 1e-9 * scale;
    std::vector<int32_t> done(n, 0);
    std::vector<double> factor;  // the columns of the factor, n values each
    int32_t rank = 0;
    for (int32_t step = 0; step < n; ++step) {
        int32_t p = -1;
        double best = tol;
        for (int32_t i = 0; i < n; ++i)
            if (!done[i] && d[i] > best) {
                best = d[i];
                p = i;
            }
        if (p < 0) {
            for (int32_t i = 0; i < n; ++i)
                if (!done[i] && d[i] < -1e-7 * scale) return -1;
            break;
        }
        done[p] = 1;
        const double root = std::sqrt(d[p]);
        factor.resize(factor.size() + static_cast<size_t>(n), 0.0);
        double* col = factor.data() + static_cast<size_t>(rank) * n;
        // Row p of the matrix (by symmetry its column) less the earlier
        // columns' part, for the rows not yet pivoted.
        for (int32_t i = 0; i < n; ++i)
            if (!done[i]) col[i] = at(p, i);
        for (int32_t k = 0; k < rank; ++k) {
            const double* lk = factor.data() + static_cast<size_t>(k) * n;
            const double c = lk[p];
            if (c != 0)
                for (int32_t i = 0; i < n; ++i) col[i] -= lk[i] * c;
        }
        for (int32_t i = 0; i < n; ++i) {
            if (done[i]) {
                col[i] = 0;
                continue;
            }
            col[i] /= root;
            d[i] -= col[i] * col[i];
        }
        col[p] = root;
        ++rank;
    }
    return rank;
}

}  // namespace

double testStatistic(const Family& f, int32_t i) {
    return f.tail == 0 ? std::fabs(f.t[i]) : f.tail * f.t[i];
}

bool buildFamily(const SimOptions& o, Family& f, Message& msg) {
    const int32_t n = o.nestimates;
    if (n < 1) return fail(msg, 801, "There are no estimates to compare.");
    if (o.estimates == nullptr || o.covariance == nullptr)
        return fail(msg, 802, "The estimates or their covariance matrix are missing.");
    if (!(o.alpha > 0 && o.alpha < 1))
        return fail(msg, 803, "The significance level must lie between 0 and 1.");
    if (!std::isnan(o.df) && !(o.df > 0))
        return fail(msg, 804, "The degrees of freedom must be positive.");
    if (o.kind < kCompareEstimates || o.kind > kCompareAllPairs)
        return fail(msg, 805, "The comparison kind is not known.");
    const bool controlKind = o.kind <= kCompareControl && o.kind >= kCompareControlLower;
    if (controlKind && (o.control_level < 0 || o.control_level >= n))
        return fail(msg, 806, "The control level is out of range.");
    if (o.adjust != kAdjustNone && (o.adjust < kAdjustT || o.adjust > kAdjustExact))
        return fail(msg, 807, "The adjustment method is not known.");
    if (o.stepdown_type < kStepDownNone || o.stepdown_type > kStepDownLogical)
        return fail(msg, 812, "The step-down type is not known.");
    if (o.adjust == kAdjustSimulate && !(o.sim_value <= kMaxSamples))
        return fail(msg, 808, "The number of simulation samples is too large.");
    for (int32_t i = 0; i < n; ++i)
        if (!std::isfinite(o.estimates[i]))
            return fail(msg, 809, "An estimate is missing or not finite.");
    const int64_t packedCount = static_cast<int64_t>(n) * (n + 1) / 2;
    for (int64_t i = 0; i < packedCount; ++i)
        if (!std::isfinite(o.covariance[i]))
            return fail(msg, 810, "The covariance matrix of the estimates is not valid.");
    std::vector<double> sigma(static_cast<size_t>(n) * n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) sigma[i * n + j] = packed(o.covariance, i, j);
    if (rankOf(n, [&](int32_t i, int32_t j) { return sigma[i * n + j]; }) < 0)
        return fail(msg, 810, "The covariance matrix of the estimates is not valid.");

    f = Family{};
    f.n = n;
    f.kind = o.kind;
    f.commonDf = std::isnan(o.df) ? kNaN : o.df;
    switch (o.kind) {
        case kCompareControlUpper:
            f.tail = 1;
            break;
        case kCompareControlLower:
            f.tail = -1;
            break;
        case kCompareEstimates:
            f.tail = o.sides == kSidesLowerLimit ? 1 : o.sides == kSidesUpperLimit ? -1 : 0;
            break;
        default:
            f.tail = 0;
    }
    // Comparison rows.
    auto addRow = [&](auto fill) {
        f.coef.resize(f.coef.size() + n, 0.0);
        fill(&f.coef[f.coef.size() - n]);
        ++f.m;
    };
    switch (o.kind) {
        case kCompareAllPairs:
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = i + 1; j < n; ++j)
                    addRow([&](double* r) {
                        r[i] = 1;
                        r[j] = -1;
                    });
            break;
        case kCompareControl:
        case kCompareControlUpper:
        case kCompareControlLower:
            for (int32_t k = 0; k < n; ++k)
                if (k != o.control_level)
                    addRow([&](double* r) {
                        r[k] = 1;
                        r[o.control_level] = -1;
                    });
            break;
        case kCompareMean: {
            std::vector<double> w(n, 1.0 / n);
            if (o.weights != nullptr) {
                double total = 0;
                for (int32_t j = 0; j < n; ++j) {
                    if (!std::isfinite(o.weights[j]) || o.weights[j] < 0)
                        return fail(msg, 811, "The weights of the mean are not valid.");
                    total += o.weights[j];
                }
                if (!(total > 0)) return fail(msg, 811, "The weights of the mean are not valid.");
                for (int32_t j = 0; j < n; ++j) w[j] = o.weights[j] / total;
            }
            for (int32_t k = 0; k < n; ++k)
                addRow([&](double* r) {
                    for (int32_t j = 0; j < n; ++j) r[j] = -w[j];
                    r[k] += 1;
                });
            break;
        }
        default:
            for (int32_t k = 0; k < n; ++k) addRow([&](double* r) { r[k] = 1; });
    }
    const int32_t m = f.m;
    // Covariance of the comparisons, over the non-zero coefficients of each
    // row (two for differences of pairs).
    std::vector<std::vector<std::pair<int32_t, double>>> nonzero(static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i)
        for (int32_t k = 0; k < n; ++k)
            if (f.coef[static_cast<size_t>(i) * n + k] != 0)
                nonzero[i].emplace_back(k, f.coef[static_cast<size_t>(i) * n + k]);
    std::vector<double> cs(static_cast<size_t>(m) * n, 0.0);
    for (int32_t i = 0; i < m; ++i)
        for (const auto& [l, c] : nonzero[i])
            for (int32_t k = 0; k < n; ++k) cs[static_cast<size_t>(i) * n + k] += c * sigma[l * n + k];
    // Element (i, j) of that covariance, formed where it is read: the m x m
    // matrix of all pairs of many LS-means is not held.
    auto cov = [&](int32_t i, int32_t j) {
        double s = 0;
        for (const auto& [k, c] : nonzero[j]) s += cs[static_cast<size_t>(i) * n + k] * c;
        return s;
    };
    double scale = 0;
    for (int32_t i = 0; i < n; ++i) scale = std::max(scale, sigma[i * n + i]);
    f.estimate.assign(m, kNaN);
    f.se.assign(m, 0);
    f.df.assign(m, f.commonDf);
    f.t.assign(m, kNaN);
    f.rawP.assign(m, kNaN);
    f.perComparisonDf = o.df_each != nullptr;
    for (int32_t i = 0; i < m; ++i) {
        double e = 0;
        for (int32_t k = 0; k < n; ++k) e += f.coef[i * n + k] * o.estimates[k];
        f.estimate[i] = e;
        if (o.df_each != nullptr) {
            const double d = o.df_each[i];
            if (!std::isnan(d) && !(d > 0))
                return fail(msg, 804, "The degrees of freedom must be positive.");
            f.df[i] = d;
        }
        // A comparison without variance, or one whose own estimate has none (a
        // non-estimable level, whose row and column the caller set to 0), leaves the
        // family with missing results.
        const double variance = cov(i, i);
        if (!(variance > 1e-12 * scale)) continue;
        bool ownMissing = false;
        for (int32_t k = 0; k < n; ++k)
            if (std::fabs(f.coef[i * n + k]) > 0.5 && !(sigma[k * n + k] > 1e-12 * scale))
                ownMissing = true;
        if (ownMissing) continue;
        f.se[i] = std::sqrt(variance);
        f.t[i] = e / f.se[i];
        const double df = f.df[i];
        f.rawP[i] = f.tail == 0 ? std::min(1.0, 2 * multcomp::tUpper(std::fabs(f.t[i]), df))
                                : multcomp::tUpper(f.tail * f.t[i], df);
        f.active.push_back(i);
    }
    const int32_t a = static_cast<int32_t>(f.active.size());
    f.corr.assign(static_cast<size_t>(a) * a, 0);
    for (int32_t i = 0; i < a; ++i)
        for (int32_t j = 0; j < a; ++j) {
            const int32_t p = f.active[i], q = f.active[j];
            f.corr[static_cast<size_t>(i) * a + j] = i == j ? 1.0 : cov(p, q) / (f.se[p] * f.se[q]);
        }
    f.rank = std::max(0, rankOf(a, [&](int32_t i, int32_t j) {
                              return cov(f.active[i], f.active[j]);
                          }));
    // Structure of the estimates that take part.
    bool correlated = false, balanced = true;
    double firstVar = -1;
    for (int32_t i = 0; i < n; ++i) {
        const double vi = sigma[i * n + i];
        if (!(vi > 1e-12 * scale)) continue;
        if (firstVar < 0) firstVar = vi;
        if (std::fabs(vi - firstVar) > 1e-10 * firstVar) balanced = false;
        for (int32_t j = 0; j < i; ++j) {
            const double vj = sigma[j * n + j];
            if (vj > 1e-12 * scale && std::fabs(sigma[i * n + j]) > 1e-10 * std::sqrt(vi * vj))
                correlated = true;
        }
    }
    f.structure = correlated ? kStructureCorrelated
                  : balanced ? kStructureBalanced
                             : kStructureUnbalanced;
    return true;
}

}  // namespace host::ext::lsmsim
