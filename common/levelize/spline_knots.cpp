/*
 * Turns a spline's knot options into a knot list for each of its variables and works out how many
 * design columns the spline takes. place_spline_knots is the entry: it hands a B-spline to
 * place_bspline, which surrounds the interior knots with boundary knots, and otherwise places
 * interior knots alone. Both derive the data range from a variable's centre and half range, so
 * those must be set first; percentile knots also read the sorted value files. A return of 1 means
 * the knots were rejected, after a message.
 */
#include <algorithm>
#include <cmath>

#include "common/levelize/data_pass.h"
#include "common/levelize/level_tables.h"
#include "common/levelize/levelize_messages.h"

namespace ovr::levelize {

namespace {

constexpr double kWholeTolerance = 1.110223024625157e-13;
constexpr double kLogSmallestNormal = -708.3964185322641;
// The natural logarithm of kWholeTolerance; the two must change together.
constexpr double kLogTolerance = -29.829045290694964;
constexpr int32_t kMethodEqual = 1;
constexpr int32_t kMethodMultiscale = 2;
constexpr int32_t kMethodList = 3;
constexpr int32_t kMethodRangeFractions = 4;
constexpr int32_t kMethodPercentiles = 5;
constexpr int32_t kMethodListWithBoundary = 6;
constexpr int32_t kBasisBSpline = 1;

std::string var_name(const ModelDesc* m, int32_t j) {
    const HostVarDescriptor* v = m->cont_vars[size_t(j)].var;
    return v ? std::string(v->name, size_t(v->name_length)) : std::string();
}

// k counts from 1. For a range of 0 to 10 and four knots, the equal method gives 2, 4, 6 and 8. t
// is a double so that k / (t + 1) is not an integer division: three knots in percentile form 2
// take 0.25, 0.5 and 0.75.
double interior_knot(SortedValueFiles& f, const SplineOpts& s, const ModelDesc* m,
                     int32_t var, int32_t k, double lo, double hi) {
    double t = s.knot_count;
    switch (s.knot_method) {
        case kMethodEqual:
        case kMethodMultiscale:
            return lo + k * (hi - lo) / (t + 1);
        case kMethodList:
            return s.knots[size_t(k - 1)];
        case kMethodRangeFractions:
            return lo + s.knots[size_t(k - 1)] * (hi - lo);
        default: {
            double q = s.percentile_form == 2 ? k / (t + 1) : s.percentiles[size_t(k - 1)] / 100;
            (void)m;
            return percentile_knot(f, f.ordinal[size_t(var)], q);
        }
    }
}

// Finds a margin whose power 2d does not fall below the smallest normal double. Up to degree 11
// the base tolerance is enough; degree 12 needs a logarithm of at least -29.52, so one factor of
// 100 gives about 1.11e-11.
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

// Relies on ascending knots, as it compares just the first and last. A knot equal to an end of the
// range is accepted.
bool list_outside(const SplineOpts& s, double lo, double hi) {
    return !s.knots.empty() && (lo > s.knots.front() || hi < s.knots.back());
}

int32_t place_bspline(ConstructedVar* cv, ModelDesc* m, SortedValueFiles& f) {
    SplineOpts& s = cv->spline;
    int32_t d = s.degree, t = s.knot_count;
    // Degree 0 has no lower boundary knots but still gets one upper knot.
    int32_t u = std::max(d, 1);
    size_t nv = cv->cont_vars.size();
    s.var_knots.assign(nv, {});
    s.var_knot_counts.assign(nv, 0);
    s.boundary_work.assign(size_t(std::max(2 * d, 0)), 0.0);
    size_t length = 0;
    for (size_t v = 0; v < nv; ++v) {
        int32_t j = cv->cont_vars[v];
        const ModelVarEntry& e = m->cont_vars[size_t(j)];
        double lo0 = e.centre - e.half_range, hi0 = e.centre + e.half_range;
        std::vector<double>& kv = s.var_knots[v];
        if (s.knot_method == kMethodListWithBoundary) {
            // This list already contains its boundary knots; the interior ones run from index d to
            // t - u - 1, which is 3 to 6 for degree 3 and ten knots. The size tests must come
            // first because they guard the indexing.
            if (int32_t(s.knots.size()) <= std::max(d, t - u - 1) || t - u - 1 < 0 ||
                lo0 > s.knots[size_t(d)] || hi0 < s.knots[size_t(t - u - 1)]) {
                issue_message_name(kCatConstructed, kMsgBoundaryKnots, var_name(m, j));
                raise_status(m, kStatusBadReference);
                return 1;
            }
            kv = s.knots;
            s.var_knot_counts[v] = t;
            length = kv.size();
            continue;
        }
        if (s.knot_method < kMethodEqual || s.knot_method > kMethodPercentiles) continue;
        if (s.knot_method == kMethodList && list_outside(s, lo0, hi0)) {
            issue_message_name(kCatConstructed, kMsgKnotsOutsideData, var_name(m, j));
            raise_status(m, kStatusBadReference);
            return 1;
        }
        double margin = margin_for(d);
        // At large magnitudes the margin is lost in rounding, so it grows tenfold until the bound
        // lies strictly outside the data.
        double lo = lo0 - margin;
        while (!(lo < lo0)) lo = lo0 - (margin *= 10);
        // Starts afresh, since the lower bound may have enlarged it.
        margin = margin_for(d);
        double hi = hi0 + margin;
        while (!(hi > hi0)) hi = hi0 + (margin *= 10);
        double step = (hi0 - lo0) / (t + 1);
        bool equalish = s.knot_method == kMethodEqual || s.knot_method == kMethodMultiscale;
        // A requested boundary counts only when it lies beyond the padded data range.
        bool lowerGiven = !is_missing(s.knot_min) && s.knot_min < lo;
        bool upperGiven = !is_missing(s.knot_max) && s.knot_max > hi;
        // For a range of 0 to 10, degree 3 and four equal knots, step is 2: the lower knots are
        // -4, -2 and just below 0, the upper ones just above 10, 12 and 14.
        for (int32_t i = 0; i < d; ++i) {
            if (lowerGiven)
                kv.push_back(d >= 2 ? s.knot_min + i * (lo - s.knot_min) / (d - 1) : s.knot_min);
            else if (!equalish || s.data_boundary)
                kv.push_back(lo);
            else
                kv.push_back(i == d - 1 ? lo : lo0 - (d - 1 - i) * step);
        }
        for (int32_t k = 1; k <= t; ++k) kv.push_back(interior_knot(f, s, m, j, k, lo0, hi0));
        for (int32_t i = 0; i < u; ++i) {
            if (upperGiven)
                kv.push_back(d >= 2 ? hi + i * (s.knot_max - hi) / (d - 1) : s.knot_max);
            else if (!equalish || s.data_boundary)
                kv.push_back(hi);
            else
                kv.push_back(i == 0 ? hi : hi0 + i * step);
        }
        s.var_knot_counts[v] = t;
        length = kv.size();
    }
    s.total_knots = 0;
    for (int32_t c : s.var_knot_counts) s.total_knots += c;
    // In that example 3 + 4 + 3 knots give 10 + 1 - 3 = 8 columns.
    int32_t basis = d != 0 ? int32_t(length) + 1 - d : t + 1;
    s.columns_per_var = basis;
    s.basis_work.assign(size_t(std::max(d + 1, 0)), 0.0);
    cv->column_count = basis * int32_t(nv);
    return 0;
}

}  // namespace

// Among 12 values, q = 0.25 gives position 3, so the 3rd and 4th are averaged; among 10 it gives
// 2.5 and the 3rd is taken. The tolerance keeps a product just short of a whole number from being
// treated as a fraction.
double percentile_knot(SortedValueFiles& f, int32_t o, double q) {
    double n = f.withFreq ? f.frequencyTotal : f.observations;
    double pos = q * n;
    double j = std::floor(pos + kWholeTolerance);
    bool whole = std::fabs(pos - j) <= kWholeTolerance;
    if (j - 1 < 0) return f.value_at(o, 1);
    if (j - 1 > n - 1) return f.value_at(o, n);
    // Position N + 1 lies past the last value: it takes the last one.
    // Read in value order: the cursor of a file with frequencies moves forward.
    double first = whole ? f.value_at(o, j) : 0;
    double next = f.value_at(o, std::min(j + 1, n));
    return whole ? (first + next) / 2 : next;
}

int32_t place_spline_knots(ConstructedVar* cv, ModelDesc* m, SortedValueFiles& f) {
    SplineOpts& s = cv->spline;
    if (s.knot_method == kMethodMultiscale && !s.scale.empty())
        s.knot_count = 1 << (s.scale[0] % 32);
    if (s.basis == kBasisBSpline) return place_bspline(cv, m, f);
    int32_t t = s.knot_count;
    size_t nv = cv->cont_vars.size();
    s.var_knots.assign(nv, {});
    s.var_knot_counts.assign(nv, 0);
    bool placed = s.knot_method == kMethodEqual || s.knot_method == kMethodList ||
                  s.knot_method == kMethodRangeFractions || s.knot_method == kMethodPercentiles;
    for (size_t v = 0; v < nv && placed; ++v) {
        int32_t j = cv->cont_vars[v];
        const ModelVarEntry& e = m->cont_vars[size_t(j)];
        double lo = e.centre - e.half_range, hi = e.centre + e.half_range;
        if (s.knot_method == kMethodList && list_outside(s, lo, hi)) {
            issue_message_name(kCatConstructed, kMsgKnotsOutsideData, var_name(m, j));
            raise_status(m, kStatusBadReference);
            return 1;
        }
        for (int32_t k = 1; k <= t; ++k)
            s.var_knots[v].push_back(interior_knot(f, s, m, j, k, lo, hi));
        s.var_knot_counts[v] = t;
    }
    s.total_knots = placed ? t * int32_t(nv) : 0;
    int32_t cols;
    if (s.natural) {
        cols = std::max(t - 2, 0) + (s.power_terms >= 1) + (s.power_terms >= 2);
        // Ties can arise from percentile knots when one value is frequent. Only neighbours are
        // compared.
        if (t > 2)
            for (const std::vector<double>& kv : s.var_knots)
                for (size_t k = 1; k < kv.size(); ++k)
                    if (kv[k] == kv[k - 1]) {
                        issue_message(kCatConstructed, kMsgKnotsEqual);
                        return 1;
                    }
    } else {
        // Three cubic knots with power_terms 2 take 3 + 3 + 1 = 7 columns.
        cols = t + (s.power_terms >= 1 ? s.degree : 0) + (s.power_terms >= 2);
    }
    s.columns_per_var = cols;
    s.basis_work.assign(size_t(std::max(cols, 0)), 0.0);
    cv->column_count = cols * int32_t(nv);
    return 0;
}

}  // namespace ovr::levelize
