#include <algorithm>
#include <cmath>

#include "common/levelize/data_pass.h"
#include "common/levelize/level_tables.h"
#include "common/levelize/levelize_messages.h"

namespace ovr::levelize {

namespace {

constexpr double kWholeTolerance = 1.110223024625157e-13;
constexpr double kLogSmallestNormal = -708.3964185322641;
constexpr double kLogTolerance = -29.829045290694964;
constexpr int32_t kMethodEqual = 1;
constexpr int32_t kMethodMultiscale = 2;
constexpr int32_t kMethodList = 3;
constexpr int32_t kMethodRangeFractions = 4;
constexpr int32_t kMethodPercentiles = 5;
constexpr int32_t kMethodListWithBoundary = 6;
constexpr int32_t kBasisBSpline = 1;

std::string var_name(const ModelDesc* m, int32_t j) {
    const HostVarDescriptor* v = m->continuousVars[size_t(j)].var;
    return v ? std::string(v->name, size_t(v->name_length)) : std::string();
}

// Value at 1-based position k of the sorted values, each counted by its frequency;
// positions beyond the ends take the first or the last value.
double value_at(const SortedValueFiles& f, int32_t o, double k) {
    const std::vector<double>& x = f.values[size_t(o)];
    if (x.empty()) return 0;
    if (!f.withFreq) {
        int64_t i = std::clamp<int64_t>(int64_t(k), 1, int64_t(x.size()));
        return x[size_t(i - 1)];
    }
    const std::vector<double>& w = f.frequencies[size_t(o)];
    double run = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        run += w[i];
        if (run >= k) return x[i];
    }
    return x.back();
}

double interior_knot(const SortedValueFiles& f, const SplineOptions& s, const ModelDesc* m,
                     int32_t var, int32_t k, double lo, double hi) {
    double t = s.knots;
    switch (s.method) {
        case kMethodEqual:
        case kMethodMultiscale:
            return lo + k * (hi - lo) / (t + 1);
        case kMethodList:
            return s.knotList[size_t(k - 1)];
        case kMethodRangeFractions:
            return lo + s.knotList[size_t(k - 1)] * (hi - lo);
        default: {
            double q = s.percentileKind == 2 ? k / (t + 1) : s.percents[size_t(k - 1)] / 100;
            (void)m;
            return percentile_knot(f, f.ordinal[size_t(var)], q);
        }
    }
}

double margin_for(int32_t d) {
    double e0 = kWholeTolerance;
    if (d < 1) return e0;
    double c = kLogSmallestNormal / (2.0 * d);
    if (c <= kLogTolerance) return e0;
    double margin = e0;
    for (int k = 1; k < 400; ++k) {
        margin = e0 * std::pow(100.0, k);
        if (std::log(margin) >= c) break;
    }
    return margin;
}

bool list_outside(const SplineOptions& s, double lo, double hi) {
    return !s.knotList.empty() && (lo > s.knotList.front() || hi < s.knotList.back());
}

int32_t place_bspline(ConstructedVar* cv, ModelDesc* m, const SortedValueFiles& f) {
    SplineOptions& s = *cv->spline;
    int32_t d = s.degree, t = s.knots;
    int32_t u = std::max(d, 1);
    size_t nv = cv->continuous.size();
    s.knotVectors.assign(nv, {});
    s.knotCounts.assign(nv, 0);
    s.boundaryWork.assign(size_t(std::max(2 * d, 0)), 0.0);
    size_t length = 0;
    for (size_t v = 0; v < nv; ++v) {
        int32_t j = cv->continuous[v];
        const ModelVarEntry& e = m->continuousVars[size_t(j)];
        double lo0 = e.centre - e.halfRange, hi0 = e.centre + e.halfRange;
        std::vector<double>& kv = s.knotVectors[v];
        if (s.method == kMethodListWithBoundary) {
            if (int32_t(s.knotList.size()) <= std::max(d, t - u - 1) || t - u - 1 < 0 ||
                lo0 > s.knotList[size_t(d)] || hi0 < s.knotList[size_t(t - u - 1)]) {
                issue_message_name(kCatConstructed, kMsgBoundaryKnots, var_name(m, j));
                raise_status(m, kStatusBadReference);
                return 1;
            }
            kv = s.knotList;
            s.knotCounts[v] = t;
            length = kv.size();
            continue;
        }
        if (s.method < kMethodEqual || s.method > kMethodPercentiles) continue;
        if (s.method == kMethodList && list_outside(s, lo0, hi0)) {
            issue_message_name(kCatConstructed, kMsgKnotsOutsideData, var_name(m, j));
            raise_status(m, kStatusBadReference);
            return 1;
        }
        double margin = margin_for(d);
        double lo = lo0 - margin;
        while (!(lo < lo0)) lo = lo0 - (margin *= 10);
        margin = margin_for(d);
        double hi = hi0 + margin;
        while (!(hi > hi0)) hi = hi0 + (margin *= 10);
        double step = (hi0 - lo0) / (t + 1);
        bool equalish = s.method == kMethodEqual || s.method == kMethodMultiscale;
        bool lowerGiven = !is_missing(s.lowerLimit) && s.lowerLimit < lo;
        bool upperGiven = !is_missing(s.upperLimit) && s.upperLimit > hi;
        for (int32_t i = 0; i < d; ++i) {
            if (lowerGiven)
                kv.push_back(d >= 2 ? s.lowerLimit + i * (lo - s.lowerLimit) / (d - 1)
                                    : s.lowerLimit);
            else if (!equalish || s.dataBoundary)
                kv.push_back(lo);
            else
                kv.push_back(i == d - 1 ? lo : lo0 - (d - 1 - i) * step);
        }
        for (int32_t k = 1; k <= t; ++k) kv.push_back(interior_knot(f, s, m, j, k, lo0, hi0));
        for (int32_t i = 0; i < u; ++i) {
            if (upperGiven)
                kv.push_back(d >= 2 ? hi + i * (s.upperLimit - hi) / (d - 1) : s.upperLimit);
            else if (!equalish || s.dataBoundary)
                kv.push_back(hi);
            else
                kv.push_back(i == 0 ? hi : hi0 + i * step);
        }
        s.knotCounts[v] = t;
        length = kv.size();
    }
    s.totalKnots = 0;
    for (int32_t c : s.knotCounts) s.totalKnots += c;
    int32_t basis = d != 0 ? int32_t(length) + 1 - d : t + 1;
    s.columnsPerVariable = basis;
    s.basisWork.assign(size_t(std::max(d + 1, 0)), 0.0);
    cv->columnCount = basis * int32_t(nv);
    return 0;
}

}  // namespace

double percentile_knot(const SortedValueFiles& f, int32_t o, double q) {
    double n = f.withFreq ? f.frequencyTotal : f.observations;
    double pos = q * n;
    double j = std::floor(pos + kWholeTolerance);
    bool whole = std::fabs(pos - j) <= kWholeTolerance;
    if (j - 1 < 0) return value_at(f, o, 1);
    if (j - 1 > n - 1) return value_at(f, o, n);
    // Position N + 1 lies past the last value: it takes the last one.
    double next = value_at(f, o, std::min(j + 1, n));
    return whole ? (value_at(f, o, j) + next) / 2 : next;
}

int32_t place_spline_knots(ConstructedVar* cv, ModelDesc* m, const SortedValueFiles& f) {
    SplineOptions& s = *cv->spline;
    if (s.method == kMethodMultiscale && !s.scale.empty()) s.knots = 1 << (s.scale[0] % 32);
    if (s.basis == kBasisBSpline) return place_bspline(cv, m, f);
    int32_t t = s.knots;
    size_t nv = cv->continuous.size();
    s.knotVectors.assign(nv, {});
    s.knotCounts.assign(nv, 0);
    bool placed = s.method == kMethodEqual || s.method == kMethodList ||
                  s.method == kMethodRangeFractions || s.method == kMethodPercentiles;
    for (size_t v = 0; v < nv && placed; ++v) {
        int32_t j = cv->continuous[v];
        const ModelVarEntry& e = m->continuousVars[size_t(j)];
        double lo = e.centre - e.halfRange, hi = e.centre + e.halfRange;
        if (s.method == kMethodList && list_outside(s, lo, hi)) {
            issue_message_name(kCatConstructed, kMsgKnotsOutsideData, var_name(m, j));
            raise_status(m, kStatusBadReference);
            return 1;
        }
        for (int32_t k = 1; k <= t; ++k)
            s.knotVectors[v].push_back(interior_knot(f, s, m, j, k, lo, hi));
        s.knotCounts[v] = t;
    }
    s.totalKnots = placed ? t * int32_t(nv) : 0;
    int32_t cols;
    if (s.naturalCubic) {
        cols = std::max(t - 2, 0) + (s.polynomialPart >= 1) + (s.polynomialPart >= 2);
        if (t > 2)
            for (const std::vector<double>& kv : s.knotVectors)
                for (size_t k = 1; k < kv.size(); ++k)
                    if (kv[k] == kv[k - 1]) {
                        issue_message(kCatConstructed, kMsgKnotsEqual);
                        return 1;
                    }
    } else {
        cols = t + (s.polynomialPart >= 1 ? s.degree : 0) + (s.polynomialPart >= 2);
    }
    s.columnsPerVariable = cols;
    s.basisWork.assign(size_t(std::max(cols, 0)), 0.0);
    cv->columnCount = cols * int32_t(nv);
    return 0;
}

}  // namespace ovr::levelize
