// First trial and level search of a profile limit.
#include "peltrax/inference/profile_core.h"

#include <algorithm>
#include <cmath>

#include "common/numeric/distributions.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/root_find.h"

namespace ovr::peltrax {
namespace {

constexpr int32_t kProfileFailed = 39;
constexpr double kLevelSlack = 0.05;  // statistic off the quantile still taken as on it

struct Adapter {
    const ProfileSide* side;
    int32_t evaluations = 0;
};

// The search climbs a maximum: it sees -f/2.
void level_value(double x, double* value, int32_t* status, void* data) {
    Adapter* a = static_cast<Adapter*>(data);
    double f = 0;
    int32_t st = 0;
    a->side->callback(x, &f, &st, a->side->data);
    ++a->evaluations;
    *status = st;
    *value = st == 0 && std::isfinite(f) ? -0.5 * f : numeric::ordinary_missing();
}

}  // namespace

double profile_first_trial(const ProfileSide& s) {
    const double h = s.estimate;
    const bool usable = std::isfinite(s.variance) && s.variance > s.tolerance;
    double t;
    if (s.side > 0) {
        // Without a usable variance the step is |h|, so that a negative
        // estimate is not stepped across to the wrong side.
        t = usable ? h + std::sqrt(s.variance) : (h != 0 ? h + std::fabs(h) : h + 0.0001);
        if (t > s.upper) t = (s.upper + h) / 2;
    } else {
        t = usable ? h - std::sqrt(s.variance) : (h != 0 ? h - std::fabs(h) / 2 : h - 0.0001);
        if (t < s.lower) t = (h + s.lower) / 2;
    }
    return t;
}

ProfileLimit profile_side_limit(const ProfileSide& s) {
    ProfileLimit out;
    const double h = s.estimate;
    const double b = s.side > 0 ? s.upper : s.lower;
    if (std::isfinite(b) && std::fabs(b - h) < s.tau) {
        out.limit = h;
        out.p_value = 1;
        return out;
    }
    Adapter adapter{&s};
    numeric::RootSearch r{};
    const bool lo = std::isfinite(s.lower), hi = std::isfinite(s.upper);
    r.mode = (s.no_bound || (!lo && !hi)) ? numeric::kRootUnbounded
                                           : (lo && hi) ? numeric::kRootBothBounds : numeric::kRootLowerBound;
    r.task = s.side > 0 ? numeric::kRootTaskUp : numeric::kRootTaskDown;
    r.step = 1;
    r.tolerance = 1e-6;
    r.skip_bound_values = s.skip_ends ? (numeric::kRootSkipLower | numeric::kRootSkipUpper) : 0;
    // A trial whose evaluation fails (a refit that cannot start from a G
    // that is not positive definite, say) is retried at half the step, also
    // without bounds: a covariance has none, and its first step of 1 can
    // leave the positive definite range when its scale is small.
    r.halve_on_failure = 1;
    r.callback_data = &adapter;
    r.callback = &level_value;
    r.start = profile_first_trial(s);
    r.x0 = h;
    r.f0 = -0.5 * s.objective;
    r.f0_known = 1;
    r.offset = -0.5 * s.quantile;
    r.lower_bound = s.lower;
    r.upper_bound = s.upper;
    const int32_t rc = numeric::root_find_1d(&r);
    out.evaluations = adapter.evaluations;
    if (rc != 0 && rc != numeric::kRootIndistinguishable) {
        out.status = kProfileFailed;
        return out;
    }
    // The target beyond the interval's end: the limit is the end, with the
    // value there (or, when the end is not evaluated, nearest to it).
    const bool at_end = (r.bound_reached & (s.side > 0 ? numeric::kRootReachedUpper : numeric::kRootReachedLower)) != 0;
    const double near = s.side > 0 ? r.f_near_upper : r.f_near_lower;
    const double x = at_end ? b : s.side > 0 ? r.upper_x : r.lower_x;
    const double y = at_end ? (numeric::is_special_missing(near) ? r.last_f : near) : s.side > 0 ? r.upper_f : r.lower_f;
    if (!std::isfinite(x) || !std::isfinite(y) || numeric::is_special_missing(y) || (s.side > 0 ? x < h : x > h)) {
        out.status = kProfileFailed;
        return out;
    }
    const double rise = -(2 * y + s.objective);
    // A point inside the range that the search could not tell from the
    // level (its refits disagreeing near a bound, say) is no limit unless
    // its statistic is the quantile.
    if (rc == numeric::kRootIndistinguishable && !at_end && !(std::fabs(rise - s.quantile) <= kLevelSlack)) {
        out.status = kProfileFailed;
        return out;
    }
    out.limit = x;
    out.p_value = numeric::chisq_upper_prob(rise, 1.0);
    return out;
}

void profile_narrow_bounds(const ProfileNarrowing& n, int32_t count, double* lower, double* upper, uint8_t* narrowed) {
    const double r = kProfileCorrelationEdge, R = kProfileWideEdge;
    const int32_t lv = n.leading_variance ? 1 : 0;
    const int32_t d = n.order;
    auto within = [&](int32_t k, double lo, double hi) {
        if (k < 0 || k >= count) return;
        lower[k] = std::max(lower[k], lo);
        upper[k] = std::min(upper[k], hi);
        if (narrowed != nullptr) narrowed[k] = 1;
    };
    auto from = [&](int32_t k, double lo) {
        if (k < 0 || k >= count) return;
        lower[k] = std::max(lower[k], lo);
        if (narrowed != nullptr) narrowed[k] = 1;
    };
    switch (n.type) {
        case 2:  // CS: the covariance of an R-side block keeps V positive definite
            if (n.r_side) from(lv, n.cs_floor);
            break;
        case 4:  // AR(1)
            within(lv, -r, r);
            break;
        case 7:  // SP: POW, and each coordinate of POWA
            if (n.sub_type == 1) within(lv, -r, r);
            if (n.sub_type == 8)
                for (int32_t k = lv; k < count; ++k) within(k, -r, r);
            break;
        case 5:   // ARH
        case 17:  // CSH
            within(d, -r, r);
            break;
        case 6:  // TOEP
            for (int32_t k = lv; k < count; ++k) within(k, lv ? -R : -r, lv ? R : r);
            break;
        case 13:  // ARMA(1,1)
            within(lv, -r, r);
            within(lv + 1, -r, r);
            break;
        case 18:  // TOEPH
        case 21:  // UNR
            for (int32_t k = d; k < count; ++k) within(k, -r, r);
            break;
        case 19:  // ARMAH
            within(d, -r, r);
            from(d + 1, -R);
            break;
        case 20:  // ANTE
            for (int32_t k = d; k < 2 * d - 1; ++k) within(k, -r, r);
            break;
        default: break;
    }
}

}  // namespace ovr::peltrax
