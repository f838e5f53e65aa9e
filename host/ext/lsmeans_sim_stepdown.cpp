// Step-down adjusted p-values. The comparisons are tested in the order of
// decreasing evidence; at step k the p-value is the largest over the subsets of
// that step of P(max over the subset >= the tested statistic), and the
// adjusted p-values never decrease along the order.
//
// TYPE=FREE uses one subset per step, the comparisons not yet rejected. Under
// TYPE=LOGICAL a subset S must be able to be exactly the set of true
// hypotheses: every comparison outside S (rejected ones included) must lie
// outside the span of the coefficient rows of S, i.e. S is closed under the
// span. Only the largest such S within the remaining comparisons matter; they
// are found by a depth-first search over closures, bounded by the time limit
// and by the n of LOGICAL(n): with the letter C (or none) n caps the subsets
// of one step, and once the cap or the time stops a step, that step and every
// later one use the free subsets; with the letter L the first n steps are
// searched and the later ones use the free subsets (each free subset holds
// every closed one of its step, so either bound keeps the test conservative).
//
// The order is by decreasing evidence, or with ORDER=ROWS the estimates'
// own order (a fixed sequence: the p-value of a step is its subsets' bound,
// raised to every earlier step's).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "host/ext/lsmeans_sim.h"
#include "host/ext/multcomp_dist.h"

namespace host::ext::lsmsim {
namespace {

constexpr double kMvtAbsEps = 1e-5;
constexpr double kRankTolerance = 1e-9;
constexpr int32_t kDefaultMaxSeconds = 60;
// Closures visited per step before the search gives up even without a cap.
constexpr int64_t kMaxVisits = 200000;

// The span test on the active comparisons' rows.
class Span {
  public:
    Span(const std::vector<double>& rows, int32_t width, const std::vector<int32_t>& active)
        : rows_(rows), width_(width), active_(active) {}

    // The closure of a set of active positions: every active comparison whose
    // row lies in the span of the set's rows.
    std::vector<uint8_t> closure(const std::vector<uint8_t>& in) const {
        const int32_t a = static_cast<int32_t>(active_.size());
        std::vector<std::vector<double>> basis;
        for (int32_t p = 0; p < a; ++p) {
            if (!in[p]) continue;
            std::vector<double> v(row(p), row(p) + width_);
            if (reduce(basis, v) > kRankTolerance) {
                const double n = norm(v);
                for (double& x : v) x /= n;
                basis.push_back(std::move(v));
            }
        }
        std::vector<uint8_t> out(in);
        for (int32_t p = 0; p < a; ++p) {
            if (out[p]) continue;
            std::vector<double> v(row(p), row(p) + width_);
            if (reduce(basis, v) <= kRankTolerance) out[p] = 1;
        }
        return out;
    }

  private:
    const double* row(int32_t p) const {
        return &rows_[static_cast<size_t>(active_[p]) * width_];
    }
    static double norm(const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x * x;
        return std::sqrt(s);
    }
    // Removes the basis directions (twice, for stability); returns the relative residual.
    static double reduce(const std::vector<std::vector<double>>& basis, std::vector<double>& v) {
        const double before = norm(v);
        if (before == 0) return 0;
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& q : basis) {
                double d = 0;
                for (size_t j = 0; j < v.size(); ++j) d += q[j] * v[j];
                for (size_t j = 0; j < v.size(); ++j) v[j] -= d * q[j];
            }
        return norm(v) / before;
    }
    const std::vector<double>& rows_;
    int32_t width_;
    const std::vector<int32_t>& active_;
};

bool within(const std::vector<uint8_t>& s, const std::vector<uint8_t>& allowed) {
    for (size_t p = 0; p < s.size(); ++p)
        if (s[p] && !allowed[p]) return false;
    return true;
}

// The largest closed sets within `allowed` that contain `start`; false when
// the cap, the visit limit or the deadline stops the search.
bool maximalClosed(const Span& span, const std::vector<uint8_t>& start,
                   const std::vector<uint8_t>& allowed, int32_t cap,
                   std::chrono::steady_clock::time_point deadline,
                   std::vector<std::vector<uint8_t>>& found) {
    std::set<std::vector<uint8_t>> seen;
    std::vector<std::vector<uint8_t>> stack{start};
    seen.insert(start);
    int64_t visits = 0;
    while (!stack.empty()) {
        std::vector<uint8_t> s = std::move(stack.back());
        stack.pop_back();
        if (++visits > kMaxVisits) return false;
        if ((visits & 63) == 0 && std::chrono::steady_clock::now() > deadline) return false;
        bool extended = false;
        for (size_t p = 0; p < s.size(); ++p) {
            if (s[p] || !allowed[p]) continue;
            std::vector<uint8_t> t(s);
            t[p] = 1;
            t = span.closure(t);
            if (!within(t, allowed)) continue;
            extended = true;
            if (seen.insert(t).second) stack.push_back(std::move(t));
        }
        if (!extended) {
            found.push_back(std::move(s));
            if (cap > 0 && static_cast<int32_t>(found.size()) > cap) return false;
        }
    }
    return true;
}

double subsetP(const Family& f, int32_t method, const StepSubset& s) {
    const int32_t i = s.tested;
    const int32_t size = static_cast<int32_t>(s.members.size());
    const double p = f.rawP[i];
    const double u = testStatistic(f, i);
    const bool two = f.tail == 0;
    switch (method) {
        case kAdjustBonferroni:
            return std::min(1.0, size * p);
        case kAdjustSidak:
            return std::clamp(-std::expm1(size * std::log1p(-p)), 0.0, 1.0);
        case kAdjustGt2:
            return std::clamp(1 - multcomp::psmm(u, size, f.df[i], two), 0.0, 1.0);
        default: {
            if (two && u <= 0) return 1;
            const int32_t a = static_cast<int32_t>(f.active.size());
            std::vector<int32_t> pos(size);
            for (int32_t r = 0; r < size; ++r)
                pos[r] = static_cast<int32_t>(
                    std::find(f.active.begin(), f.active.end(), s.members[r]) - f.active.begin());
            std::vector<double> sub(static_cast<size_t>(size) * size);
            for (int32_t r = 0; r < size; ++r)
                for (int32_t c = 0; c < size; ++c) sub[r * size + c] = f.corr[pos[r] * a + pos[c]];
            std::vector<double> lo(size, two ? -u : -std::numeric_limits<double>::infinity()),
                hi(size, u);
            const double q =
                1 - multcomp::pmvt(size, sub.data(), lo.data(), hi.data(), f.df[i], kMvtAbsEps, 0)
                        .value;
            return std::clamp(q, 0.0, 1.0);
        }
    }
}

}  // namespace

std::vector<double> comparisonRows(const SimOptions& o, const Family& f, int32_t* width) {
    if (o.coef_rows == nullptr || o.ncols <= 0) {
        *width = f.n;
        return f.coef;
    }
    const int32_t w = o.ncols;
    std::vector<double> rows(static_cast<size_t>(f.m) * w, 0.0);
    for (int32_t i = 0; i < f.m; ++i)
        for (int32_t k = 0; k < f.n; ++k) {
            const double c = f.coef[static_cast<size_t>(i) * f.n + k];
            if (c == 0) continue;
            const double* r = o.coef_rows + static_cast<int64_t>(k) * w;
            for (int32_t j = 0; j < w; ++j) rows[static_cast<size_t>(i) * w + j] += c * r[j];
        }
    *width = w;
    return rows;
}

void stepSubsets(const SimOptions& o, const Family& f, Outcome& out) {
    const int32_t a = static_cast<int32_t>(f.active.size());
    std::vector<int32_t> order(f.active);
    if (o.stepdown_flag2 == 0)
        std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
            return testStatistic(f, x) > testStatistic(f, y);
        });
    out.order = order;
    out.subsets.clear();
    out.truncatedAt.clear();
    std::vector<int32_t> position(f.m, -1);
    for (int32_t p = 0; p < a; ++p) position[f.active[p]] = p;
    auto freeSubset = [&](int32_t k) {
        StepSubset s;
        s.step = k;
        s.tested = order[k];
        s.members.assign(order.begin() + k, order.end());
        std::sort(s.members.begin(), s.members.end());
        return s;
    };
    if (o.stepdown_type != kStepDownLogical) {
        for (int32_t k = 0; k < a; ++k) out.subsets.push_back(freeSubset(k));
        return;
    }
    int32_t width = 0;
    const std::vector<double> rows = comparisonRows(o, f, &width);
    const Span span(rows, width, f.active);
    const bool stepCap = o.stepdown_flag1 != 0;
    const int32_t n = o.stepdown_a > 0 ? o.stepdown_a : 0;
    const int32_t cap = stepCap ? 0 : n;
    const int32_t searched = stepCap && n > 0 ? n : a;
    const int32_t seconds = o.stepdown_b > 0 ? o.stepdown_b : kDefaultMaxSeconds;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool givenUp = false;
    for (int32_t k = 0; k < a; ++k) {
        if (givenUp) {
            out.subsets.push_back(freeSubset(k));
            out.truncatedAt.push_back(k);
            continue;
        }
        if (k >= searched) {
            out.subsets.push_back(freeSubset(k));
            continue;
        }
        std::vector<uint8_t> allowed(a, 0), start(a, 0);
        for (int32_t r = k; r < a; ++r) allowed[position[order[r]]] = 1;
        start[position[order[k]]] = 1;
        start = span.closure(start);
        // A tested comparison whose truth forces a rejected one: only its own
        // remaining copies can be true with it.
        for (int32_t p = 0; p < a; ++p) start[p] = start[p] && allowed[p];
        std::vector<std::vector<uint8_t>> found;
        if (!maximalClosed(span, start, allowed, cap, deadline, found)) {
            // Beyond the cap or the time: the free subsets bound every closed one,
            // from this step on.
            givenUp = true;
            out.subsets.push_back(freeSubset(k));
            out.truncatedAt.push_back(k);
            continue;
        }
        for (const auto& s : found) {
            StepSubset sub;
            sub.step = k;
            sub.tested = order[k];
            for (int32_t p = 0; p < a; ++p)
                if (s[p]) sub.members.push_back(f.active[p]);
            out.subsets.push_back(std::move(sub));
        }
    }
}

void stepDown(const SimOptions& o, const Family& f, int32_t method, Outcome& out) {
    stepSubsets(o, f, out);
    out.subsetP.assign(out.subsets.size(), std::numeric_limits<double>::quiet_NaN());
    if (method == kAdjustT || method == kAdjustNone || method == kAdjustScheffe ||
        method == kAdjustSimulate)
        return;
    const int32_t a = static_cast<int32_t>(out.order.size());
    std::vector<double> stepP(a, 0.0);
    for (size_t s = 0; s < out.subsets.size(); ++s) {
        out.subsetP[s] = subsetP(f, method, out.subsets[s]);
        stepP[out.subsets[s].step] = std::max(stepP[out.subsets[s].step], out.subsetP[s]);
    }
    double running = 0;
    for (int32_t k = 0; k < a; ++k) {
        running = std::max(running, stepP[k]);
        out.adjP[out.order[k]] = running;
    }
}

}  // namespace host::ext::lsmsim
