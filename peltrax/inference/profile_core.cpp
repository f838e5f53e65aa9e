// First trial and level search of a profile limit.
#include "peltrax/inference/profile_core.h"

#include <cmath>

#include "common/numeric/distributions.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/root_find.h"

namespace ovr::peltrax {
namespace {

constexpr int32_t kProfileFailed = 39;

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
    r.halve_on_failure = r.mode != numeric::kRootUnbounded;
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
    const double x = s.side > 0 ? r.upper_x : r.lower_x;
    const double y = s.side > 0 ? r.upper_f : r.lower_f;
    if (!std::isfinite(x) || !std::isfinite(y) || numeric::is_special_missing(y) || (s.side > 0 ? x < h : x > h)) {
        out.status = kProfileFailed;
        return out;
    }
    const double rise = -(2 * y + s.objective);
    out.limit = x;
    out.p_value = numeric::chisq_upper_prob(rise, 1.0);
    return out;
}

}  // namespace ovr::peltrax
