// Analytic adjustments of a family of comparisons (Tukey and Tukey-Kramer,
// Dunnett and its one-factor approximation, the multivariate t for the mean and
// estimate kinds, Bonferroni, Sidak, the studentized maximum modulus, Scheffe,
// plain t) and their step-down forms.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "common/numeric/distributions.h"
#include "common/numeric/normal.h"
#include "host/ext/lsmeans_sim.h"
#include "host/ext/multcomp_dist.h"

namespace host::ext::lsmsim {
namespace {

// Turns a built family of comparisons into critical values and adjusted p-values by formula,
// without sampling. The main entry prepares the distribution of the family's maximum once, then
// asks one helper for a quantile and another for a tail probability under the same method number,
// so limits and p-values rest on the same rule. Both helpers count just the active comparisons;
// results of the others stay NaN. The family must already have been built, because its standard
// errors, raw p-values, rank and covariance structure are read here.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSqrt2 = 1.41421356237309504880;
constexpr double kMvtAbsEps = 1e-5;

// Takes the F quantile from a beta quantile x as (df / r) x / (1 - x): with r = 2, df = 10 and x =
// 0.5 it is 5. An x of 1 would divide by zero and gives NaN. With a normal reference F becomes a
// chi-square over r.
double fQuantile(double p, double r, double df) {
    double x = 0;
    if (multcomp::isNormalReference(df)) {
        if (ovr::numeric::chisq_quantile(p, r, &x) != 0) return kNaN;
        return x / r;
    }
    if (ovr::numeric::beta_quantile(p, 0.5 * r, 0.5 * df, &x) != 0 || !(x < 1)) return kNaN;
    return (df / r) * x / (1 - x);
}

// Tail counterpart of fQuantile. A negative return from f_upper_prob marks a failure and becomes
// NaN, so it cannot pass for a probability.
double fUpper(double f, double r, double df) {
    if (!(f > 0)) return 1;
    if (multcomp::isNormalReference(df)) return ovr::numeric::chisq_upper_prob(r * f, r);
    const double p = ovr::numeric::f_upper_prob(f, r, df);
    return p < 0 ? kNaN : p;
}

// The exact distribution of the family's maximum, by kind and structure.
struct Exact {
    const Family& f;
    bool two;
    int32_t ranges = 0;          // all pairs: the number of means
    std::vector<double> lambda;  // control kinds
    std::vector<double> corr;    // mean and estimate kinds (active order)

    // Holds a reference to the family, which must outlive this object. Each kind prepares one
    // input: a count of means, one factor loading per comparison, or a full correlation matrix;
    // cdf and quantile choose their route by what was filled.
    explicit Exact(const Family& fam, const SimOptions& o) : f(fam), two(fam.tail == 0) {
        const int32_t a = static_cast<int32_t>(f.active.size());
        if (f.kind == kCompareAllPairs) {
            // The means that take part in some comparison of the family.
            std::vector<int32_t> used(f.n, 0);
            for (int32_t i : f.active)
                for (int32_t k = 0; k < f.n; ++k)
                    if (f.coef[i * f.n + k] != 0) used[k] = 1;
            // A level whose comparisons all lack variance is not counted: of four levels with one
            // non-estimable, three pairs stay active and ranges is 3.
            ranges = std::accumulate(used.begin(), used.end(), 0);
        } else if (f.kind <= kCompareControl && f.kind >= kCompareControlLower) {
            lambda.resize(a);
            if (f.structure != kStructureCorrelated) {
                const double vc =
                    o.covariance[static_cast<int64_t>(o.control_level) * (o.control_level + 1) / 2 +
                                 o.control_level];
                for (int32_t i = 0; i < a; ++i) {
                    const double v = f.se[f.active[i]] * f.se[f.active[i]];
                    // With uncorrelated estimates two comparisons share just the control's
                    // variance vc, so their correlation is the product of their loadings sqrt(vc /
                    // v). Equal variances give vc / v = 0.5, loadings near 0.707 and correlation
                    // 0.5. The clamp keeps a loading below 1.
                    lambda[i] = std::sqrt(std::clamp(vc / v, 0.0, 0.999999999));
                }
            } else {
                multcomp::oneFactorFit(a, f.corr.data(), lambda.data());
            }
        } else {
            corr = f.corr;
        }
    }
    bool isExact() const {
        if (f.kind == kCompareAllPairs) return f.structure == kStructureBalanced;
        if (!lambda.empty()) return f.structure != kStructureCorrelated;
        return f.kind == kCompareMean;
    }
    int32_t size() const { return static_cast<int32_t>(f.active.size()); }
    // The studentized range is sqrt(2) times the largest absolute t of a pair, so c = 2 is looked
    // up at 2.828; quantile divides by the same factor.
    double cdf(double c, double df) const {
        if (f.kind == kCompareAllPairs) return multcomp::ptukey(kSqrt2 * c, ranges, df);
        if (!lambda.empty()) return multcomp::pproduct(c, size(), lambda.data(), df, two);
        std::vector<double> lo(size(), two ? -c : -std::numeric_limits<double>::infinity()),
            hi(size(), c);
        // For c <= 0 the two-sided box from -c to c has no interior, so its probability is 0
        // without an integration.
        if (two && c <= 0) return 0;
        return multcomp::pmvt(size(), corr.data(), lo.data(), hi.data(), df, kMvtAbsEps, 0).value;
    }
    double quantile(double p, double df) const {
        if (f.kind == kCompareAllPairs) return multcomp::qtukey(p, ranges, df) / kSqrt2;
        if (!lambda.empty()) return multcomp::qproduct(p, size(), lambda.data(), df, two);
        return multcomp::qmvtMax(p, size(), corr.data(), df, two, kMvtAbsEps);
    }
};

double criticalFor(const SimOptions& o, const Family& f, int32_t method, double df,
                   const Exact* exact) {
    // The divisor is the number of active comparisons, not f.m. Three of them at alpha 0.05,
    // two-sided, give Bonferroni the t quantile at 1 - 0.05 / 6 = 0.99167.
    const int32_t a = static_cast<int32_t>(f.active.size());
    if (a == 0) return kNaN;
    const double alpha = o.alpha;
    const bool two = f.tail == 0;
    switch (method) {
        case kAdjustExact:
            return exact->quantile(1 - alpha, df);
        case kAdjustBonferroni:
            return multcomp::tQuantile(1 - alpha / (two ? 2.0 * a : a), df);
        case kAdjustSidak: {
            // The log1p and expm1 pair keeps digits that a direct power would lose for small
            // alpha. With alpha 0.05 and a = 3, q is about 0.01695.
            const double q = -std::expm1(std::log1p(-alpha) / a);  // 1 - (1 - alpha)^(1/a)
            return multcomp::tQuantile(1 - (two ? 0.5 * q : q), df);
        }
        case kAdjustGt2:
            return multcomp::qsmm(1 - alpha, a, df, two);
        case kAdjustScheffe: {
            // The rank is the numerator degrees of freedom of the F distribution; the floor of 1
            // avoids a division by zero.
            const double r = std::max(1, f.rank);
            return std::sqrt(r * fQuantile(1 - alpha, r, df));
        }
        default:
            return multcomp::tQuantile(1 - (two ? 0.5 * alpha : alpha), df);
    }
}

// The index i refers to the whole family, not to a position in the active list. The caller passes
// active comparisons, whose statistic and raw p-value are set.
double adjustedFor(const Family& f, int32_t method, int32_t i, double df, const Exact* exact) {
    const int32_t a = static_cast<int32_t>(f.active.size());
    const double u = testStatistic(f, i);
    const double p = f.rawP[i];
    const bool two = f.tail == 0;
    switch (method) {
        case kAdjustExact:
            return std::clamp(1 - exact->cdf(u, df), 0.0, 1.0);
        case kAdjustBonferroni:
            return std::min(1.0, a * p);
        case kAdjustSidak:
            return std::clamp(-std::expm1(a * std::log1p(-p)), 0.0, 1.0);
        case kAdjustGt2:
            return std::clamp(1 - multcomp::psmm(u, a, df, two), 0.0, 1.0);
        case kAdjustScheffe: {
            // A one-sided statistic can be negative, and squaring would turn it into evidence, so
            // such a value gets p = 1 first.
            if (!(u > 0)) return 1;
            const double r = std::max(1, f.rank);
            return fUpper(u * u / r, r, df);
        }
        default:
            return p;
    }
}

}  // namespace

double analyticCritical(const SimOptions& o, const Family& f, int32_t method) {
    const Exact exact(f, o);
    return criticalFor(o, f, method, f.commonDf, &exact);
}

bool exactMethodIsExact(const SimOptions& o, const Family& f) { return Exact(f, o).isExact(); }

void analytic(const SimOptions& o, const Family& f, int32_t method, Outcome& out) {
    const Exact exact(f, o);
    out.exact = exact.isExact();
    out.methodUsed = method;
    out.adjP.assign(f.m, kNaN);
    out.crit.assign(f.m, kNaN);
    std::map<double, double> critByDf;  // per-comparison df repeat often
    auto crit = [&](double df) {
        // NaN has no place in the ordering of map keys, so it is stored as -1. That cannot meet a
        // real key, since buildFamily accepts just positive or NaN degrees of freedom.
        const double key = std::isnan(df) ? -1.0 : df;
        auto it = critByDf.find(key);
        if (it != critByDf.end()) return it->second;
        const double c = criticalFor(o, f, method, df, &exact);
        critByDf.emplace(key, c);
        return c;
    };
    // Computed before the loop because comparisons without their own degrees of freedom all reuse
    // it.
    out.commonCrit = f.active.empty() ? kNaN : crit(f.commonDf);
    for (int32_t i : f.active) {
        const double df = f.df[i];
        out.crit[i] = f.perComparisonDf ? crit(df) : out.commonCrit;
        out.adjP[i] = adjustedFor(f, method, i, df, &exact);
    }
}

}  // namespace host::ext::lsmsim
