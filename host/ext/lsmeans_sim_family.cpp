// The family of comparisons of one adjustment: checks of the option record,
// the comparison rows by kind, their estimates, standard errors, correlation
// and rank, and the structure of the estimates' covariance.
#include <algorithm>
#include <cmath>
#include <limits>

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

// Pivoted Cholesky of a full symmetric matrix: its numerical rank, or -1 when a
// pivot is clearly negative (not positive semi-definite).
int32_t rankOf(int32_t n, std::vector<double> a) {
    double scale = 0;
    for (int32_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(a[i * n + i]));
    if (scale == 0) return 0;
    const double tol = 1e-9 * scale;
    std::vector<int32_t> done(n, 0);
    int32_t rank = 0;
    for (int32_t step = 0; step < n; ++step) {
        int32_t p = -1;
        double best = tol;
        for (int32_t i = 0; i < n; ++i)
            if (!done[i] && a[i * n + i] > best) {
                best = a[i * n + i];
                p = i;
            }
        if (p < 0) {
            for (int32_t i = 0; i < n; ++i)
                if (!done[i] && a[i * n + i] < -1e-7 * scale) return -1;
            break;
        }
        done[p] = 1;
        ++rank;
        const double d = a[p * n + p];
        for (int32_t i = 0; i < n; ++i) {
            if (done[i]) continue;
            const double f = a[i * n + p] / d;
            for (int32_t j = 0; j < n; ++j)
                if (!done[j]) a[i * n + j] -= f * a[p * n + j];
        }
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
    if (rankOf(n, sigma) < 0)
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
    // Covariance of the comparisons.
    std::vector<double> cs(static_cast<size_t>(m) * n, 0.0), cov(static_cast<size_t>(m) * m);
    for (int32_t i = 0; i < m; ++i)
        for (int32_t k = 0; k < n; ++k) {
            double s = 0;
            for (int32_t l = 0; l < n; ++l) s += f.coef[i * n + l] * sigma[l * n + k];
            cs[i * n + k] = s;
        }
    for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j < m; ++j) {
            double s = 0;
            for (int32_t k = 0; k < n; ++k) s += cs[i * n + k] * f.coef[j * n + k];
            cov[i * m + j] = s;
        }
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
        if (!(cov[i * m + i] > 1e-12 * scale)) continue;
        bool ownMissing = false;
        for (int32_t k = 0; k < n; ++k)
            if (std::fabs(f.coef[i * n + k]) > 0.5 && !(sigma[k * n + k] > 1e-12 * scale))
                ownMissing = true;
        if (ownMissing) continue;
        f.se[i] = std::sqrt(cov[i * m + i]);
        f.t[i] = e / f.se[i];
        const double df = f.df[i];
        f.rawP[i] = f.tail == 0 ? std::min(1.0, 2 * multcomp::tUpper(std::fabs(f.t[i]), df))
                                : multcomp::tUpper(f.tail * f.t[i], df);
        f.active.push_back(i);
    }
    const int32_t a = static_cast<int32_t>(f.active.size());
    f.corr.assign(static_cast<size_t>(a) * a, 0);
    std::vector<double> activeCov(static_cast<size_t>(a) * a);
    for (int32_t i = 0; i < a; ++i)
        for (int32_t j = 0; j < a; ++j) {
            const int32_t p = f.active[i], q = f.active[j];
            activeCov[i * a + j] = cov[p * m + q];
            f.corr[i * a + j] = i == j ? 1.0 : cov[p * m + q] / (f.se[p] * f.se[q]);
        }
    f.rank = std::max(0, rankOf(a, activeCov));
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
