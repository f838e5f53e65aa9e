/*
 * Samples the posterior of covariance parameters theta and passes each row to report callbacks.
 * kor_sample_posterior checks the options, builds the linear map t = T theta, fits or accepts a
 * base density over t, evaluates any grids, searches for the bound that rejection sampling needs,
 * and runs the candidate loop. Likelihood and parameter bounds work in theta, the base density in
 * t. One Sampler carries the shared work vectors, and t and theta are overwritten by nearly every
 * evaluation, so copy a point before evaluating another. Draws advance one seed, so changing their
 * order changes the whole sequence.
 */
#include "korvel/prior/kor_posterior.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/numeric/chol_row.h"
#include "common/numeric/grid_odometer.h"
#include "common/numeric/packed_kernels.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/prior/kor_prior_variates.h"
#include "peltrax/rng/ranuni_step.h"

namespace {

constexpr double kDerivativeClampBase = 5.643803094122264e102;
constexpr double kConvergence = 1e-6;
// Returned for unusable options. Some other early exits send a message but return 0, so a zero
// status does not prove that samples were drawn.
constexpr int32_t kStatusBadOptions = 1012;

// Index into a symmetric matrix stored as its lower triangle by rows. The arguments may come in
// either order: pk(2, 1) and pk(1, 2) are both 4.
inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Messages of the sampler (catalogue 337).
enum : int32_t {
    kMsgSizeBytes = 349,
    kMsgSizeCount = 351,
    kMsgNotFinite = 505,
    kMsgSingularT = 504,
    kMsgIwSingular = 506,
    kMsgProgress = 513,
    kMsgProgressCount = 514,
    kMsgBoundSearch = 517,
    kMsgGridLists = 518,
    kMsgGridEmpty = 524,
    kMsgGridCount = 525,
    kMsgPriorCoverage = 526,
    kMsgBaseCoverage = 527,
    kMsgNsearch = 530,
    kMsgNoSearchRows = 531,
    kMsgAboveBound = 540,
    kMsgBoundRaised = 541,
    kMsgRestart = 542,
    kMsgBoundNotConverged = 543,
    kMsgLowAcceptance = 550,
    kMsgNoOut = 670,
    kMsgBaseNotPositive = 915,
};

struct DependentDraw;

// Shared state of one sampling run. The target, options, report and result are references to the
// caller's objects, and the result is filled in place as the steps proceed.
struct Sampler {
    KorPosteriorTarget& tg;
    KorPriorOptions& opt;
    uint32_t* seed;
    const KorPosteriorReport& rep;
    KorPosteriorResult& res;
    int32_t n = 0;
    // T and Tinv are n x n by rows. centre, lower and upper describe the search range in t units,
    // unlike tg.lower and tg.upper, which bound theta. hwork receives a packed Hessian when the
    // Jeffreys prior is evaluated.
    std::vector<double> T, Tinv, t, theta, centre, lower, upper, hwork, est;
    // stored_points holds n values of t for each entry of stored_values. They are kept to choose a
    // start for the bound search.
    std::vector<double> stored_points, stored_values, search_row;
    bool store_points = false;
    // The objective at the minimiser's current point. Only cb_objective sets it, so the
    // finite-difference evaluations in cb_derivatives leave it alone.
    double current_objective = 0;
    int32_t evaluations = 0, iterations = 0;
    double criterion = 0;
    // Minimiser work.
    std::vector<double> pwork, phess, pgrad, preduced, pprev, pparm, plower, pupper, fd_point;
    std::vector<uint8_t> pfree;
    std::vector<int32_t> pactive;
    KorGammaCache gamma;
    // Points at a local of kor_sample_posterior and must be set before sample() runs, which
    // dereferences it without a test.
    DependentDraw* dependent = nullptr;
    // Inverted-Wishart draws: A, A'F, F'AA'F and its inverse, q x q each.
    std::vector<double> iw_a, iw_b, iw_w, iw_inv;

    Sampler(KorPosteriorTarget& a, KorPriorOptions& b, uint32_t* s, const KorPosteriorReport& r,
            KorPosteriorResult& out)
        : tg(a), opt(b), seed(s), rep(r), res(out) {}

    void msg(int32_t number, const char* text = nullptr, double value = 0, double value2 = 0) const {
        if (rep.message) rep.message(rep.context, number, text, value, value2);
    }

    // out must not be th: the products still read th while out is being filled.
    void to_t(const double* th, double* out) const {
        for (int32_t i = 0; i < n; ++i) {
            double s = 0;
            for (int32_t j = 0; j < n; ++j) s += T[size_t(i * n + j)] * th[j];
            out[i] = s;
        }
    }
    void to_theta(const double* tt, double* out) const {
        for (int32_t i = 0; i < n; ++i) {
            double s = 0;
            for (int32_t j = 0; j < n; ++j) s += Tinv[size_t(i * n + j)] * tt[j];
            out[i] = s;
        }
    }
    // Both bounds are allowed values. NaN needs its own test because it compares false against
    // either bound and would otherwise pass.
    bool inside(const double* th) const {
        for (int32_t i = 0; i < n; ++i) {
            if (th[i] < tg.lower[size_t(i)] || th[i] > tg.upper[size_t(i)] || std::isnan(th[i])) return false;
        }
        return true;
    }
    // Leaves out the last parameter, the residual variance, so that search points are judged on
    // the others alone.
    bool inside_leading(const double* th) const {
        for (int32_t i = 0; i + 1 < n; ++i)
            if (th[i] < tg.lower[size_t(i)] || th[i] > tg.upper[size_t(i)]) return false;
        return true;
    }
    double neg2(const double* th, const double* tt) {
        return kor_neg2_log_posterior(tg, opt, th, tt, hwork.data());
    }
    double log_base(const double* tt) {
        return kor_log_density(&res.base, tt, tg.variance_lower, tg.singular_tolerance);
    }

    // ---- Transformation ----
    int32_t build_transform();
    // ---- Base ----
    void build_base();
    bool search_point(int32_t index, int32_t k, double* v);
    void fit_ig(int32_t index, KorPriorItem* item, double* variance);
    void fit_wishart(KorPriorItem* item);
    // ---- Bound ----
    double bound_objective(const double* point);
    void bound_search(const double* start);
    // The last bound search converged (or the bound was given); otherwise
    // message 543: rejection sampling against a bound that may lie below the
    // largest log ratio would restart without end.
    bool bound_found() const {
        // Needs at least one record, so bound_search must have run first; it appends one on each
        // call, also when the bound is given.
        const KorBoundRecord& b = res.bounds.back();
        if (opt.logrbound_given || b.status == 0 || b.status == 4) return true;
        msg(kMsgBoundNotConverged);
        return false;
    }
    // ---- Sampling ----
    void sample();
    void grids();
};

// The inverse of a (n x n by rows, overwritten) into inv; 1 when a pivot
// does not exceed tol.
int32_t invert_in_place(double* a, int32_t n, double* inv, double tol) {
    // Gauss-Jordan elimination with row exchanges: the steps that turn a into the identity turn
    // the identity into the inverse. On failure both arrays are left half worked.
    std::fill(inv, inv + size_t(n) * size_t(n), 0.0);
    for (int32_t i = 0; i < n; ++i) inv[size_t(i * n + i)] = 1;
    for (int32_t c = 0; c < n; ++c) {
        int32_t piv = c;
        for (int32_t r = c + 1; r < n; ++r)
            if (std::fabs(a[size_t(r * n + c)]) > std::fabs(a[size_t(piv * n + c)])) piv = r;
        // Written as a negated comparison so that a NaN pivot also counts as singular.
        if (!(std::fabs(a[size_t(piv * n + c)]) > tol)) return 1;
        if (piv != c)
            for (int32_t j = 0; j < n; ++j) {
                std::swap(a[size_t(c * n + j)], a[size_t(piv * n + j)]);
                std::swap(inv[size_t(c * n + j)], inv[size_t(piv * n + j)]);
            }
        // The pivot is copied first because the loop below overwrites it with 1 when j reaches c.
        const double d = a[size_t(c * n + c)];
        for (int32_t j = 0; j < n; ++j) {
            a[size_t(c * n + j)] /= d;
            inv[size_t(c * n + j)] /= d;
        }
        for (int32_t r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = a[size_t(r * n + c)];
            // Skips rows that have nothing to eliminate.
            if (f == 0) continue;
            for (int32_t j = 0; j < n; ++j) {
                a[size_t(r * n + j)] -= f * a[size_t(c * n + j)];
                inv[size_t(r * n + j)] -= f * inv[size_t(c * n + j)];
            }
        }
    }
    return 0;
}

// Takes the matrix by value, so the caller's copy survives the elimination.
int32_t invert(std::vector<double> a, int32_t n, std::vector<double>* inv, double tol) {
    inv->assign(size_t(n) * size_t(n), 0.0);
    return invert_in_place(a.data(), n, inv->data(), tol);
}

// Log determinant of packed h (order n) from the pivots of its factor above
// the tolerance; h is overwritten.
double packed_logdet(double* h, int32_t n, double tol) {
    double s = 0;
    for (int32_t k = 0; k < n; ++k) {
        // The diagonal is read before the factor step overwrites it, so that the tolerance is
        // relative to the entry as given. A zero diagonal falls back to tol itself.
        const double d0 = h[pk(k, k)];
        ovr::numeric::packed_chol_row(k, h, d0 != 0 ? tol * std::fabs(d0) : tol);
        const double d = h[pk(k, k)];
        // Pivots at or below the tolerance add nothing, so a singular matrix gives the log
        // determinant of its usable part instead of minus infinity.
        if (d > tol) s += std::log(d);
    }
    // The factor's diagonal holds square roots of the pivots, hence the doubling: diagonal entries
    // 2 and 3 give 2 (log 2 + log 3) = log 36.
    return 2 * s;
}

// The inverse of the packed symmetric a (order n) by sweeping, into the
// packed inv; a pivot not above tol times its original diagonal is left
// unswept and its row and column are zero. singular (n marks) tells which.
void packed_sweep_inverse(const std::vector<double>& a, int32_t n, double tol, std::vector<double>* inv,
                          std::vector<uint8_t>* singular) {
    std::vector<double> m(size_t(n) * size_t(n));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) m[size_t(i * n + j)] = a[size_t(pk(i, j))];
    singular->assign(size_t(n), 0);
    for (int32_t k = 0; k < n; ++k) {
        // The comparison uses the diagonal from a, not the swept value, so it measures how much of
        // the variance is left once the earlier pivots are taken out.
        const double d0 = std::fabs(a[size_t(pk(k, k))]);
        const double d = m[size_t(k * n + k)];
        if (!(d > tol * (d0 > 0 ? d0 : 1)) || !std::isfinite(d)) {
            (*singular)[size_t(k)] = 1;
            // Clearing the row and column keeps the dropped pivot out of every later sweep and out
            // of the result.
            for (int32_t j = 0; j < n; ++j) m[size_t(k * n + j)] = m[size_t(j * n + k)] = 0;
            continue;
        }
        // The sweep on pivot k: m becomes minus the inverse on the swept block.
        for (int32_t i = 0; i < n; ++i) {
            if (i == k) continue;
            for (int32_t j = 0; j < n; ++j) {
                if (j == k) continue;
                m[size_t(i * n + j)] -= m[size_t(i * n + k)] * m[size_t(k * n + j)] / d;
            }
        }
        // Row and column k are divided only now, because the update above needs their undivided
        // values.
        for (int32_t j = 0; j < n; ++j)
            if (j != k) {
                m[size_t(k * n + j)] /= d;
                m[size_t(j * n + k)] /= d;
            }
        m[size_t(k * n + k)] = -1 / d;
    }
    inv->assign(size_t(n) * size_t(n + 1) / 2, 0.0);
    // The sweeps leave minus the inverse, so the sign is turned here. A 1 x 1 matrix holding 4
    // becomes -0.25 and is stored as 0.25.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) (*inv)[size_t(pk(i, j))] = -m[size_t(i * n + j)];
}

// Fills T and Tinv. T starts as the identity and is then replaced by the given matrix, rebuilt
// from an information matrix, or left alone when that information cannot be had.
int32_t Sampler::build_transform() {
    T.assign(size_t(n * n), 0.0);
    for (int32_t i = 0; i < n; ++i) T[size_t(i * n + i)] = 1;
    if (!opt.transform.empty()) {
        T = opt.transform;
    } else if (n > 1 && opt.algorithm != kKorRandomWalk && tg.random_columns) {
        // The information whose rows make each transformed variance nearly
        // uncorrelated with the residual variance: the Hessian at the
        // MIVQUE0 estimates, the observed information (the inverse of the
        // asymptotic covariance) or the expected information at the
        // estimates. Only ratios of its entries enter, so its scale does not.
        std::vector<double> h(size_t(n * (n + 1) / 2), 0.0);
        std::vector<uint8_t> singular(size_t(n), 0);
        bool have = false;
        if (opt.trans == kKorTransObserved) {
            // A covariance that is absent or of another size leaves have false, so the identity
            // stays in place.
            if (tg.asymptotic_cov.size() == h.size()) {
                packed_sweep_inverse(tg.asymptotic_cov, n, tg.singular_tolerance, &h, &singular);
                have = true;
            }
        } else if (opt.trans == kKorTransExpected) {
            if (tg.expected_hessian)
                have = tg.expected_hessian(tg.context, est.data(), h.data()) == 0;
            else if (tg.objective_hessian)
                have = tg.objective_hessian(tg.context, est.data(), h.data()) == 0;
        } else {
            if (tg.mivque0_hessian)
                have = tg.mivque0_hessian(tg.context, h.data()) == 0;
            else if (tg.objective_hessian)
                have = tg.objective_hessian(tg.context, est.data(), h.data()) == 0;
            if (have) {
                // Rows whose pivot the sweep of the Hessian finds singular stay unit rows.
                std::vector<double> unused;
                // The inverse is thrown away; the call is made for its singular marks.
                packed_sweep_inverse(h, n, tg.singular_tolerance, &unused, &singular);
            }
        }
        if (have) {
            const int32_t l = n - 1;
            const double z = tg.zero_tolerance;
            for (int32_t r = 0; r < l; ++r) {
                double* row = &T[size_t(r * n)];
                std::fill(row, row + n, 0.0);
                // Row r is scaled by its entry with the residual variance, which then gets
                // coefficient 1. With h(0,0) = 6 and h(1,0) = 2 the first row is (3, 1), so t0 = 3
                // theta0 + theta1. An entry not above the zero tolerance cannot be a divisor, and
                // the row then keeps 1 on its diagonal.
                const double hlr = h[size_t(pk(l, r))];
                if (hlr > z && !singular[size_t(r)]) {
                    for (int32_t j = r; j < l; ++j) row[j] = h[size_t(pk(r, j))] / hlr;
                } else {
                    row[r] = 1;
                }
                row[l] = h[size_t(pk(r, l))] > z ? 1 : 0;
            }
            double* last = &T[size_t(l * n)];
            std::fill(last, last + n, 0.0);
            // The residual variance maps to itself. A zero here makes T singular, which the
            // inversion below reports.
            last[l] = h[size_t(pk(l, l))] > z ? 1 : 0;
        }
    }
    for (int32_t i = 0; i < n; ++i)
        if (!tg.held.empty() && tg.held[size_t(i)]) {
            // A held parameter is cut off from the others in both directions, so t equals theta
            // for it and moving another parameter cannot change it.
            for (int32_t j = 0; j < n; ++j) T[size_t(i * n + j)] = T[size_t(j * n + i)] = 0;
            T[size_t(i * n + i)] = 1;
        }
    // With one parameter the reciprocal is enough, and no singularity message is sent.
    if (n == 1) {
        Tinv.assign(1, T[0] > tg.zero_tolerance ? 1 / T[0] : 0);
        return 0;
    }
    if (invert(T, n, &Tinv, tg.singular_tolerance) != 0) {
        msg(kMsgSingularT);
        return kStatusBadOptions;
    }
    return 0;
}

bool fit_regression(const std::vector<double>& x, const std::vector<double>& y, double* b1, double* b2) {
    // Normal equations of y on (1, log x, 1/x).
    double a[3][4] = {};
    // x must be positive, since its logarithm and reciprocal are taken; fit_ig filters its points
    // for this. The fourth column of a collects the right-hand side.
    for (size_t k = 0; k < x.size(); ++k) {
        const double r[4] = {1, std::log(x[k]), 1 / x[k], y[k]};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) a[i][j] += r[i] * r[j];
    }
    // Three coefficients pass exactly through three points, so at least four are asked for.
    if (x.size() < 4) return false;
    for (int c = 0; c < 3; ++c) {
        int piv = c;
        for (int r = c + 1; r < 3; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
        if (a[piv][c] == 0) return false;
        // Elimination leaves the diagonal unscaled, which is why each coefficient is divided by
        // its own diagonal entry at the end.
        for (int j = 0; j < 4; ++j) std::swap(a[c][j], a[piv][j]);
        for (int r = 0; r < 3; ++r) {
            if (r == c) continue;
            const double f = a[r][c] / a[c][c];
            for (int j = 0; j < 4; ++j) a[r][j] -= f * a[c][j];
        }
    }
    *b1 = a[1][3] / a[1][1];
    *b2 = a[2][3] / a[2][2];
    // Nearly dependent regressors can give infinite or NaN coefficients, and these count as a
    // failed fit.
    return std::isfinite(*b1) && std::isfinite(*b2);
}

bool Sampler::search_point(int32_t index, int32_t k, double* v) {
    const size_t i = size_t(index);
    // The nsearch points are spread evenly with both ends included: a range from 0.2 to 20 with
    // 100 points has step 19.8 / 99 = 0.2.
    const double step = opt.nsearch >= 2 ? (upper[i] - lower[i]) / (opt.nsearch - 1) : 0;
    // Starting again from the centre means that one coordinate moves at a time. t still holds this
    // point on return, and both fitting routines read it from there.
    t = centre;
    t[i] = lower[i] + k * step;
    to_theta(t.data(), theta.data());
    // A point outside the bounds is neither evaluated, reported nor stored, and *v keeps its old
    // value.
    if (!inside_leading(theta.data())) return false;
    *v = neg2(theta.data(), t.data());
    // The log posterior is -v / 2. A point without density gets -kKorLargest, which the choice of
    // a start later skips.
    const double y = *v < kKorLargest ? -*v / 2 : -kKorLargest;
    if (opt.psearch && rep.search_row) {
        // Row layout: the parameter's number counted from 1, the n values of t, then the log
        // posterior.
        search_row[0] = double(index + 1);
        std::copy(t.begin(), t.end(), search_row.begin() + 1);
        search_row[size_t(n + 1)] = y;
        rep.search_row(rep.context, search_row.data());
        ++res.search_rows;
    }
    if (store_points) {
        stored_points.insert(stored_points.end(), t.begin(), t.end());
        stored_values.push_back(y);
    }
    return true;
}

// Fits an inverse gamma to the log posterior along one coordinate. With an item the shape and
// scale go into it; with a null item the variance of the fitted density goes to *variance, which
// must then be a valid pointer.
void Sampler::fit_ig(int32_t index, KorPriorItem* item, double* variance) {
    std::vector<double> xs, ys;
    for (int32_t k = 0; k < opt.nsearch; ++k) {
        double v = 0;
        if (!search_point(index, k, &v)) continue;
        const double x = t[size_t(index)];
        // The regression takes log x and 1 / x, so values at or near zero are left out along with
        // points of no density.
        if (v < kKorLargest && x > tg.zero_tolerance) {
            xs.push_back(x);
            ys.push_back(-v / 2);
        }
    }
    double a = 1, b = 1;
    kor_fit_inverse_gamma(xs, ys, &a, &b);
    if (item) {
        item->parameters = {a, b};
    } else {
        // An inverse gamma has a finite variance only for a shape above 2, so smaller shapes are
        // treated as 2.1. Shape 4 and scale 6 give 36 / (9 * 2) = 2.
        const double kk = a > 2 ? a : 2.1;
        *variance = b * b / ((kk - 1) * (kk - 1) * (kk - 2));
    }
}

// Builds the base in two steps: first one item per parameter or block, in parameter order, then
// fitted parameters for the inverse gamma and inverted Wishart items. The fits need the positions
// that the layout call between the two steps works out.
void Sampler::build_base() {
    KorPriorSpec& base = res.base;
    base.items.clear();
    const bool chains = opt.algorithm == kKorIndependenceChain || opt.algorithm == kKorRandomWalk;
    // Appends one normal or t item for count parameters starting at first, with a scale matrix
    // taken from the asymptotic covariance.
    auto normal_like = [&](int32_t first, int32_t count, bool t_kind) {
        std::vector<double> mean(size_t(count), 0.0), scale(size_t(count * (count + 1) / 2), 0.0);
        for (int32_t a = 0; a < count; ++a) {
            const int32_t ia = first + a;
            const bool vc = tg.kind[size_t(ia)] == kKorParamVariance;
            const double e = est[size_t(ia)];
            if (!chains) mean[size_t(a)] = vc ? (e > 0 ? std::log(e) : -3) : 0;
            const double diag = tg.asymptotic_cov.empty() ? 0 : tg.asymptotic_cov[size_t(pk(ia, ia))];
            // Without a usable asymptotic variance the spread comes from a search along this
            // parameter. Its covariances stay zero, here and in later rows, which skip it by the
            // test on db.
            if (!(diag > tg.zero_tolerance)) {
                double v = 1;
                fit_ig(ia, nullptr, &v);
                scale[size_t(pk(a, a))] = v;
                continue;
            }
            for (int32_t b = 0; b <= a; ++b) {
                const int32_t ib = first + b;
                const double db = tg.asymptotic_cov[size_t(pk(ib, ib))];
                if (!(db > tg.zero_tolerance)) continue;
                double c = tg.asymptotic_cov[size_t(pk(ia, ib))];
                if (!chains && vc && tg.kind[size_t(ib)] == kKorParamVariance)
                    c /= e * est[size_t(ib)];
                scale[size_t(pk(a, b))] = c;
            }
        }
        // Covariances scale with the square of the factor. With opt.scale 1 the multiplier is 5.76
        // / count, so 4 parameters give 1.44 and the steps shrink as more parameters move
        // together.
        for (double& v : scale) v *= opt.scale * opt.scale * 5.76 / count;
        if (t_kind)
            base.items.push_back(kor_t_item(count, mean.data(), scale.data(), 4));
        else
            base.items.push_back(kor_normal_item(count, mean.data(), scale.data()));
    };
    if (opt.algorithm == kKorRandomWalk) {
        // The random walk uses one t item over all parameters. Its means are zero because sample()
        // adds the draw to the current state.
        normal_like(0, n, true);
    } else {
        for (int32_t i = 0; i < n;) {
            const int32_t kind = tg.kind[size_t(i)];
            if (kind == kKorParamUnstructured && tg.un_order[size_t(i)] > 0) {
                // An unstructured block of order p covers p (p + 1) / 2 parameters, so order 3
                // moves i on by 6. Its matrix starts from the search centre, and fit_wishart sets
                // the degrees of freedom afterwards.
                const int32_t p = tg.un_order[size_t(i)];
                std::vector<double> psi(size_t(p * (p + 1) / 2));
                for (size_t j = 0; j < psi.size(); ++j) psi[j] = centre[size_t(i) + j];
                base.items.push_back(kor_wishart_item(p, double(p + 1), psi.data()));
                i += p * (p + 1) / 2;
            } else if (kind == kKorParamVariance) {
                base.items.push_back(kor_inverse_gamma_item(1, 1));
                ++i;
            } else {
                normal_like(i, 1, false);
                ++i;
            }
        }
    }
    // The items were made without knowing their places, so the layout has to come before the held
    // marks, which are looked up by it.first.
    kor_density_layout(&base);
    for (KorPriorItem& it : base.items)
        for (int32_t j = 0; j < it.count; ++j)
            it.held[size_t(j)] = tg.held.empty() ? 0 : tg.held[size_t(it.first + j)];
    // Random-walk steps take their spread from the covariance, so no density is fitted.
    if (opt.algorithm == kKorRandomWalk) return;
    for (KorPriorItem& it : base.items) {
        if (it.kind == kKorInverseGamma) {
            if (n == 1) {
                // The posterior of a lone residual variance is inverse gamma.
                // The scale is half the residual quadratic form (N s at the
                // exact estimate), so the base is the posterior even when
                // the fit stopped short of the exact estimate.
                const double nn = tg.observation_count;
                // The likelihood varies as theta^(-N/2) exp(-Q / (2 theta)), which is an inverse
                // gamma of shape N/2 - 1 and scale Q/2. N = 20 and Q = 30 give shape 9 and scale
                // 15.
                double a = nn / 2 - 1, b = (tg.residual_only ? tg.residual_quad : nn * est[0]) / 2;
                // The Jeffreys prior contributes a factor 1 / theta, which raises the shape by
                // one.
                if (opt.prior_type == kKorPriorJeffreys) a += 1;
                if (opt.prior_type == kKorPriorData && !opt.prior.items.empty() &&
                    opt.prior.items[0].kind == kKorInverseGamma) {
                    a += opt.prior.items[0].parameters[0];
                    b += opt.prior.items[0].parameters[1];
                }
                it.parameters = {a, b};
            } else {
                fit_ig(it.first, &it, nullptr);
            }
        } else if (it.kind == kKorInvertedWishart) {
            fit_wishart(&it);
        }
    }
}

// Inverted-Wishart fit: regression of the log posterior on log det S and the
// entries of S^-1 over a search of each parameter of the block.
void Sampler::fit_wishart(KorPriorItem* item) {
    // The columns are an intercept, log det S, the c entries of the inverse, and the response
    // last. Order 2 has c = 3 and so 6 columns.
    const int32_t p = item->order, c = item->count, cols = c + 3;
    std::vector<double> xtx(size_t(cols * cols), 0.0), r(static_cast<size_t>(cols)), s(static_cast<size_t>(c));
    int64_t rows = 0;
    for (int32_t q = 0; q < c; ++q) {
        const int32_t index = item->first + q;
        // A held parameter cannot move, so searching along it would add points the sampler cannot
        // reach.
        if (!tg.held.empty() && tg.held[size_t(index)]) continue;
        for (int32_t k = 0; k < opt.nsearch; ++k) {
            double v = 0;
            if (!search_point(index, k, &v)) continue;
            if (!(v < kKorLargest)) continue;
            // log det S and S^-1 through the density of a unit-scale component.
            std::copy(t.begin() + item->first, t.begin() + item->first + c, s.begin());
            std::vector<double> a(size_t(p * p));
            for (int32_t i = 0; i < p; ++i)
                for (int32_t j = 0; j < p; ++j) a[size_t(i * p + j)] = s[size_t(pk(i, j))];
            std::vector<double> inv;
            // A search moves one entry at a time and can leave the matrix singular; such points
            // carry no regressors and are skipped.
            if (invert(a, p, &inv, tg.singular_tolerance) != 0) continue;
            // packed_logdet overwrites its argument, so it works on a copy.
            std::vector<double> h(s);
            const double logdet = packed_logdet(h.data(), p, tg.singular_tolerance);
            r[0] = 1;
            r[1] = logdet;
            // The log density contains -1/2 trace(Psi S^-1), where each off-diagonal entry appears
            // twice. With -0.5 on the diagonal and -1 elsewhere, the regression coefficients are
            // the entries of Psi themselves.
            for (int32_t i = 0; i < p; ++i)
                for (int32_t j = 0; j <= i; ++j)
                    r[size_t(2 + pk(i, j))] = inv[size_t(i * p + j)] * (i == j ? -0.5 : -1.0);
            r[size_t(cols - 1)] = -v / 2;
            for (int32_t i = 0; i < cols; ++i)
                for (int32_t j = 0; j < cols; ++j) xtx[size_t(i * cols + j)] += r[size_t(i)] * r[size_t(j)];
            ++rows;
        }
    }
    // A reference into the item's parameters, so that vector must not be resized while nu is in
    // use.
    double& nu = item->parameters[0];
    bool fitted = false;
    if (rows >= cols) {
        // Solve the normal equations of the regressors.
        const int32_t m = cols - 1;
        std::vector<double> a(size_t(m * m)), inv;
        for (int32_t i = 0; i < m; ++i)
            for (int32_t j = 0; j < m; ++j) a[size_t(i * m + j)] = xtx[size_t(i * cols + j)];
        // The tiny tolerance refuses only pivots that are practically zero, as the regressors may
        // differ widely in scale.
        if (invert(a, m, &inv, 1e-300) == 0) {
            std::vector<double> beta(size_t(m), 0.0);
            // Column m of the cross products is the response, so this is the inverse of X'X times
            // X'y.
            for (int32_t i = 0; i < m; ++i)
                for (int32_t j = 0; j < m; ++j) beta[size_t(i)] += inv[size_t(i * m + j)] * xtx[size_t(j * cols + m)];
            // The coefficient of log det S is -(nu + p + 1) / 2. For order 2 a coefficient of -4
            // gives nu = 8 - 1 - 2 = 5.
            nu = -2 * beta[1] - 1 - p;
            for (int32_t j = 0; j < c; ++j) item->parameters[size_t(1 + j)] = beta[size_t(2 + j)];
            fitted = true;
        }
    }
    // Too few points or a singular system falls back to one degree of freedom and a unit diagonal.
    // The limit below then raises nu where the order needs it: order 3 ends with 2.1.
    if (!fitted) {
        nu = 1;
        for (int32_t i = 0; i < p; ++i) item->parameters[size_t(1 + pk(i, i))] = 1;
    }
    // The density constant and the Bartlett draw both need nu > p - 1.
    nu = std::max(nu, p - 1 + 0.1);
}

// ---- Bound search ----

double Sampler::bound_objective(const double* point) {
    // Returns minus the log ratio of posterior to base at a theta, so that minimising it finds the
    // largest ratio. It overwrites t and theta.
    std::copy(point, point + n, theta.begin());
    to_t(theta.data(), t.data());
    const double v = neg2(theta.data(), t.data());
    const double lf = std::max(v < kKorLargest ? -v / 2 : kKorLogFloor, kKorLogFloor);
    const double lg = log_base(t.data());
    // If either density is at the floor, the ratio is set to the floor as well. Otherwise a
    // vanishing base density would look like an enormous ratio and draw the search towards it.
    const double r = (lf == kKorLogFloor || lg == kKorLogFloor) ? kKorLogFloor : lf - lg;
    ++evaluations;
    return -r;
}

// The callback context is the Sampler itself, passed as this in bound_search. The point is read
// from pparm, which the minimiser shares through its pointer.
double cb_objective(void* c) {
    auto* s = static_cast<Sampler*>(c);
    s->current_objective = s->bound_objective(s->pparm.data());
    return s->current_objective;
}

// Central differences for the gradient and the packed Hessian. It costs 2 n^2 evaluations of the
// objective, 18 for three parameters, and needs current_objective to belong to pparm.
int32_t cb_derivatives(void* c) {
    auto* s = static_cast<Sampler*>(c);
    const int32_t n = s->n;
    std::vector<double>& x = s->fd_point;
    x.assign(s->pparm.begin(), s->pparm.end());
    // Evaluates at x with one or two coordinates shifted; j = -1 means one. Each call works on its
    // own copy, so shifts do not build up.
    auto f = [&](int32_t i, double di, int32_t j, double dj) {
        std::vector<double> y(x);
        y[size_t(i)] += di;
        if (j >= 0) y[size_t(j)] += dj;
        return s->bound_objective(y.data());
    };
    for (int32_t i = 0; i < n; ++i) {
        // The step grows with the size of the parameter but does not vanish at zero: 1e-5 at x = 0
        // and 1e-4 at x = 9.
        const double hi = (std::fabs(x[size_t(i)]) + 1) * 1e-5;
        const double fp = f(i, hi, -1, 0), fm = f(i, -hi, -1, 0);
        s->pgrad[size_t(i)] = (fp - fm) / (2 * hi);
        // Reuses the value at the centre in place of a third evaluation.
        s->phess[size_t(pk(i, i))] = (fp + fm - 2 * s->current_objective) / (hi * hi);
        for (int32_t j = 0; j < i; ++j) {
            const double hj = (std::fabs(x[size_t(j)]) + 1) * 1e-5;
            s->phess[size_t(pk(i, j))] =
                (f(i, hi, j, hj) - f(i, hi, j, -hj) - f(i, -hi, j, hj) + f(i, -hi, j, -hj)) / (4 * hi * hj);
        }
    }
    return 0;
}

// Judges an iteration of the minimiser. It returns 0 when converged, 1 to go on, and ~k when
// parameter k sits on a bound but the objective falls towards the interior. ~k is negative for
// every k, 0 included, so it cannot be mistaken for the other two.
int32_t cb_report(void* c) {
    auto* s = static_cast<Sampler*>(c);
    const int32_t n = s->n;
    ++s->iterations;
    std::vector<uint8_t> active(size_t(n), 0);
    for (int32_t a = 0; a < n; ++a) {
        const int32_t k = s->pactive[size_t(a)];
        if (k < 0) continue;
        const double lo = s->plower[size_t(k)], hi = s->pupper[size_t(k)];
        // Works out which bound is active: the lower one when there is no upper bound, otherwise
        // the nearer of two finite bounds.
        const bool at_lower = hi == kKorLargest || (std::isfinite(lo) && std::isfinite(hi) &&
                                                    s->pparm[size_t(k)] < (lo + hi) / 2);
        const double g = s->pgrad[size_t(k)];
        // At a lower bound a negative gradient means that moving inward lowers the objective; at
        // an upper bound a positive one does. A parameter with equal bounds has nowhere to go and
        // stays active.
        if (lo != hi && ((at_lower && g < -s->tg.zero_tolerance) || (!at_lower && g > s->tg.zero_tolerance))) {
            // No criterion is computed on this path, and NaN shows that in the log line.
            s->criterion = std::nan("");
            if (s->opt.popt && s->rep.log_line) {
                char line[96];
                std::snprintf(line, sizeof line, " iteration=%d objective=%12.8f criterion=%12.8f",
                              s->iterations, s->current_objective, s->criterion);
                s->rep.log_line(s->rep.context, line);
            }
            return ~k;
        }
        active[size_t(k)] = 1;
    }
    // Newton decrement of the free parameters over |objective|.
    std::vector<int32_t> free;
    for (int32_t i = 0; i < n; ++i)
        if (!active[size_t(i)]) free.push_back(i);
    const int32_t m = int32_t(free.size());
    double crit = 0;
    if (m > 0) {
        std::vector<double> h(static_cast<size_t>(m * (m + 1) / 2)), g(static_cast<size_t>(m));
        // Gathers the gradient and Hessian of the free parameters. If 0 and 2 are free out of
        // three, the reduced matrix uses entries (0,0), (2,0) and (2,2).
        for (int32_t i = 0; i < m; ++i) {
            g[size_t(i)] = s->pgrad[size_t(free[size_t(i)])];
            for (int32_t j = 0; j <= i; ++j) h[size_t(pk(i, j))] = s->phess[size_t(pk(free[size_t(i)], free[size_t(j)]))];
        }
        bool complete = true;
        // Stops at the first pivot not above its tolerance, since the remaining rows would divide
        // by it.
        for (int32_t k = 0; k < m && complete; ++k) {
            const double d0 = h[size_t(pk(k, k))];
            const double tol = s->tg.singular_tolerance * std::fabs(d0);
            if (!(ovr::numeric::packed_chol_row(k, h.data(), d0 != 0 ? tol : s->tg.singular_tolerance) > tol))
                complete = false;
        }
        // Solving L z = g turns the sum of squares below into g' H^-1 g. When the factor is
        // incomplete g is left as it is, and the plain squared gradient is used instead.
        if (complete)
            for (int32_t i = 0; i < m; ++i) {
                double v = g[size_t(i)];
                for (int32_t j = 0; j < i; ++j) v -= h[size_t(pk(i, j))] * g[size_t(j)];
                g[size_t(i)] = v / h[size_t(pk(i, i))];
            }
        for (double v : g) crit += v * v;
        const double obj = std::fabs(s->current_objective);
        // The criterion is relative to the objective. One too close to zero would make the
        // quotient meaningless, so it is treated as not converged.
        crit = obj < s->tg.variance_lower || obj == 0 ? kKorLargest : crit / obj;
    }
    s->criterion = crit;
    if (s->opt.popt && s->rep.log_line) {
        char line[96];
        std::snprintf(line, sizeof line, " iteration=%d objective=%12.8f criterion=%12.8f", s->iterations,
                      s->current_objective, crit);
        s->rep.log_line(s->rep.context, line);
    }
    // With every parameter on a bound the criterion is still 0, and the search ends.
    return crit >= kConvergence ? 1 : 0;
}

// Finds the largest log ratio, or records the given bound, and appends the outcome to res.bounds.
// The last record is the one in force; earlier ones remain as a history of restarts.
void Sampler::bound_search(const double* start) {
    KorBoundRecord b;
    iterations = 0;
    evaluations = 0;
    // The start is copied before any evaluation, which matters on a restart: sample() passes
    // theta, and bound_objective overwrites that vector.
    pparm.assign(start, start + n);
    // Moves each start value into its bounds, so the minimiser begins at an admissible point.
    for (int32_t i = 0; i < n; ++i) pparm[size_t(i)] = std::clamp(pparm[size_t(i)], plower[size_t(i)], pupper[size_t(i)]);
    if (opt.logrbound_given) {
        b.log_bound = opt.logrbound;
    } else {
        KorActiveSetProblem pr;
        // The problem takes raw pointers into these vectors, so they get their full size here and
        // must not be resized until the minimiser returns.
        pwork.assign(size_t(n * (n + 1) / 2 + n), 0.0);
        phess.assign(size_t(n * (n + 1) / 2 + n + 1), 0.0);
        pgrad.assign(size_t(n), 0.0);
        preduced.assign(size_t(2 * n), 0.0);
        pprev.assign(size_t(n), 0.0);
        pfree.assign(size_t(n), 1);
        pactive.assign(size_t(2 * n), -1);
        pr.work = pwork.data();
        pr.hessian = phess.data();
        pr.gradient = pgrad.data();
        pr.reduced_gradient = preduced.data();
        pr.previous_parameters = pprev.data();
        pr.parameters = pparm.data();
        pr.lower_bounds = plower.data();
        pr.upper_bounds = pupper.data();
        pr.free_marks = pfree.data();
        pr.active_list = pactive.data();
        KorActiveSetOptions o;
        o.parameter_count = n;
        o.max_iterations = opt.maxiter;
        o.tolerance = tg.singular_tolerance;
        o.max_ridge = 1024;
        o.ridge_start = 0.3125;
        o.ridge_factor = 4;
        double ridge = 0.3125;
        b.status = active_set_minimize(this, &pr, &o, &ridge, &cb_objective, &cb_derivatives, &cb_report);
        // The objective is minus the log ratio, so an objective of -12 with a fuzz of 0.5 gives a
        // bound of 12.5. The margin allows for a maximum that was not quite reached.
        b.log_bound = opt.fuzz - current_objective;
    }
    b.iterations = iterations;
    b.evaluations = evaluations;
    b.theta.assign(pparm.begin(), pparm.end());
    b.t.assign(size_t(n), 0.0);
    to_t(b.theta.data(), b.t.data());
    res.bounds.push_back(b);
}

// ---- Sampling ----

// The columns that follow a drawn theta: the fixed effects b and the random
// effects u drawn jointly from their normal law given theta, and the
// statistics of the effects (tests, contrasts, estimates, LS-means).
//
// b = b~ + L_C z (L_C the factor of C, the covariance of b~); with d = b - b~
// each subject block takes u_i = u~_i - M_i d + L_Pi e_i, which has
// Cov(u_i, b) = -M_i C and Cov(u_i, u_j) = P_i delta_ij + M_i C M_j'. The
// random effects are drawn when they are written or a statistic has a
// random part.
struct DependentDraw {
    // The constructor reads the estimates, n and the options from the sampler, so those must be
    // set first.
    Sampler& sm;
    int32_t p = 0, q = 0, blocks = 0;
    // broken records that the moments at the estimates failed; the drawn effects are then NaN for
    // the whole run.
    bool fixed = false, write_fixed = false, random = false, write_random = false, broken = false;
    // The random-effect moments are laid out by block: rsol has q values per block, rcross q rows
    // of p, and rcond one packed triangle of order q.
    std::vector<double> sol, cov, z, d, bvec, uvec, sol0, cov0, rsol, rcross, rcond, e;
    // Statistics: (L C L')^- at the estimates, and w = L (b, u) of a draw.
    std::vector<std::vector<double>> ginverse;
    std::vector<double> lb;

    explicit DependentDraw(Sampler& s) : sm(s) {
        const KorPosteriorTarget& tg = s.tg;
        const KorPriorOptions& opt = s.opt;
        const int32_t n = s.n;
        write_fixed = opt.draw_fixed && tg.fixed_moments;
        const bool with_random_part = std::any_of(opt.tests.begin(), opt.tests.end(),
                                                  [](const KorPriorOptions::Test& t) { return !t.random.empty(); });
        // Random effects are drawn when they are to be written or when a test has a random part.
        // They also need more than one covariance parameter and at least one block.
        random = ((opt.draw_random && write_fixed) || with_random_part) && tg.fixed_moments && tg.random_moments &&
                 n > 1 && tg.random_count > 0 && tg.random_blocks > 0;
        write_random = random && opt.draw_random && write_fixed;
        fixed = tg.fixed_moments && (write_fixed || !opt.tests.empty());
        // Leaves the vectors empty; draw() tests the same flag and writes nothing.
        if (!fixed) return;
        p = tg.fixed_count;
        if (random) {
            q = tg.random_count;
            blocks = tg.random_blocks;
        }
        const size_t pp = size_t(p) * size_t(p + 1) / 2;
        sol.assign(size_t(p), 0.0);
        cov.assign(pp, 0.0);
        z.assign(size_t(p), 0.0);
        d.assign(size_t(p), 0.0);
        bvec.assign(size_t(p), 0.0);
        // At the estimates: the moments a single variance scales, and the
        // covariance of the tests.
        sol0.assign(size_t(p), 0.0);
        cov0.assign(pp, 0.0);
        broken = tg.fixed_moments(tg.context, s.est.data(), sol0.data(), cov0.data()) != 0;
        for (const KorPriorOptions::Test& t : opt.tests) {
            std::vector<double> g;
            const size_t packed = size_t(t.rows) * size_t(t.rows + 1) / 2;
            if (!t.single && t.rows > 0) {
                // A supplied covariance is used if its packed size fits, 3 entries for 2 rows.
                // Otherwise L C L' is formed from the moments at the estimates.
                if (t.cov.size() == packed) {
                    g = t.cov;
                } else {
                    g.assign(packed, 0.0);
                    ovr::numeric::packed_congruence(t.l.data(), cov0.data(), g.data(), t.rows, p, 0);
                }
                kor_packed_ginverse(g.data(), t.rows, 1e-12, nullptr);
            }
            // Pushed for every test, even when empty, so that ginverse and opt.tests share an
            // index.
            ginverse.push_back(std::move(g));
        }
        // One buffer serves all tests, so it is sized for the one with the most rows. The empty
        // case is split off because there is then no largest element to read.
        lb.assign(opt.tests.empty() ? 0 : size_t(std::max_element(opt.tests.begin(), opt.tests.end(),
                                                                   [](const auto& a, const auto& b) {
                                                                       return a.rows < b.rows;
                                                                   })->rows),
                  0.0);
        // The factor replaces cov0 in place, so it has to wait until the loop above has used the
        // covariance itself.
        factor(cov0.data(), p);
        if (random) {
            const size_t qq = size_t(q) * size_t(q + 1) / 2;
            rsol.assign(size_t(blocks) * size_t(q), 0.0);
            rcross.assign(size_t(blocks) * size_t(q) * size_t(p), 0.0);
            rcond.assign(size_t(blocks) * qq, 0.0);
            uvec.assign(size_t(blocks) * size_t(q), 0.0);
            e.assign(size_t(q), 0.0);
        }
    }

    // The OUT= variables of the draw, in the order draw() writes them.
    void columns(std::vector<std::string>* names) const {
        auto numbered = [&](const char* stem, int32_t count) {
            for (int32_t i = 1; i <= count; ++i) names->push_back(stem + std::to_string(i));
        };
        if (write_fixed) numbered("beta", sm.tg.fixed_count);
        if (write_random) numbered("gam", blocks * q);
        for (const KorPriorOptions::Test& t : sm.opt.tests) names->push_back(t.column);
    }

    static void factor(double* a, int32_t m) {
        for (int32_t k = 0; k < m; ++k) ovr::numeric::packed_chol_row(k, a, 1e-12 * std::fabs(a[pk(k, k)]));
    }
    // L z for packed lower L of order m.
    static double lower_row(const double* l, int32_t k, const double* v) {
        // Gives one element of L v. Row k reads v[0] to v[k] only, as L is lower triangular.
        double s = 0;
        for (int32_t j = 0; j <= k; ++j) s += l[pk(k, j)] * v[j];
        return s;
    }

    // Draws u given theta and the drawn b (d = b - b~) into uvec; false when
    // the moments cannot be had.
    bool draw_random(bool usable) {
        uint32_t* seed = sm.seed;
        // random_moments is not given theta; draw() has by now called fixed_moments at the drawn
        // theta with the same context. After a failure there it is not called.
        if (!usable || sm.tg.random_moments(sm.tg.context, rsol.data(), rcross.data(), rcond.data()) != 0)
            usable = false;
        const size_t qq = size_t(q) * size_t(q + 1) / 2;
        for (int32_t i = 0; i < blocks; ++i) {
            double* pi = &rcond[size_t(i) * qq];
            // Without fresh moments rcond may hold a factor from an earlier draw, so it is not
            // factored again.
            if (usable) factor(pi, q);
            // The variates are drawn even when the result will be NaN, so a failed draw uses up as
            // many random numbers as a good one.
            for (int32_t u = 0; u < q; ++u) e[size_t(u)] = kor_normal_variate(seed);
            for (int32_t u = 0; u < q; ++u) {
                const size_t at = size_t(i) * size_t(q) + size_t(u);
                const double* m = &rcross[at * size_t(p)];
                double v = rsol[at] + lower_row(pi, u, e.data());
                for (int32_t k = 0; k < p; ++k) v -= m[k] * d[size_t(k)];
                // NaN marks the effects as unknown while keeping the row's width and column
                // positions.
                uvec[at] = usable ? v : NAN;
            }
        }
        return usable;
    }

    // Writes the columns of a draw at theta to out; returns their count.
    int32_t draw(const double* theta, double* out) {
        if (!fixed) return 0;
        uint32_t* seed = sm.seed;
        const double* l = cov.data();
        const double* s0 = sol.data();
        double scale = 1;
        bool usable = !broken;
        if (!sm.opt.mdata_factor.empty()) {
            // The factor given by MDATA=, around the solution at theta.
            l = sm.opt.mdata_factor.data();
            // With one variance the solution does not depend on it, so the one found at the
            // estimates serves for each draw.
            if (sm.n == 1)
                s0 = sol0.data();
            else if (!usable || sm.tg.fixed_moments(sm.tg.context, theta, sol.data(), cov.data()) != 0)
                usable = false;
        } else if (sm.n == 1) {
            // One variance: the moments at the estimates, scaled.
            l = cov0.data();
            s0 = sol0.data();
            // The covariance is proportional to the single variance, so its factor scales with the
            // square root. An estimate of 2 and a draw of 8 double it.
            scale = std::sqrt(theta[0] / sm.est[0]);
        } else if (usable && sm.tg.fixed_moments(sm.tg.context, theta, sol.data(), cov.data()) == 0) {
            factor(cov.data(), p);
        } else {
            usable = false;
        }
        // Drawn whether or not the moments are usable, for the same reason as in draw_random.
        for (int32_t k = 0; k < p; ++k) z[size_t(k)] = kor_normal_variate(seed);
        for (int32_t k = 0; k < p; ++k) d[size_t(k)] = usable ? scale * lower_row(l, k, z.data()) : NAN;
        const double* b = bvec.data();
        for (int32_t k = 0; k < p; ++k) bvec[size_t(k)] = s0[k] + d[size_t(k)];
        // Must follow the loop that fills d, because each random effect is shifted by the
        // deviation of the fixed effects.
        const bool random_usable = random && draw_random(usable);
        int32_t c = 0;
        if (write_fixed) {
            std::copy(bvec.begin(), bvec.end(), out);
            c += p;
        }
        if (write_random) {
            std::copy(uvec.begin(), uvec.end(), out + c);
            c += blocks * q;
        }
        // Statistics of w = L (b, u).
        const size_t width = size_t(blocks) * size_t(q);
        for (size_t t = 0; t < sm.opt.tests.size(); ++t) {
            const KorPriorOptions::Test& test = sm.opt.tests[t];
            const bool over_u = !test.random.empty();
            // A test without rows, with failed moments, or with a random part of the wrong size
            // gets NaN and does not stop the draw.
            bool known = usable && test.rows > 0;
            if (over_u) known = known && random_usable && test.random.size() == size_t(test.rows) * width;
            for (int32_t r = 0; known && r < test.rows; ++r) {
                double v = 0;
                for (int32_t k = 0; k < p; ++k) v += test.l[size_t(r) * size_t(p) + size_t(k)] * b[k];
                if (over_u) {
                    const double* lu = &test.random[size_t(r) * width];
                    for (size_t j = 0; j < width; ++j) v += lu[j] * uvec[j];
                }
                lb[size_t(r)] = v;
            }
            // A single test gives the value of its one row of L. The others give the quadratic
            // form of w in the generalised inverse, divided by the number of rows.
            double f = NAN;
            if (known)
                f = test.single ? lb[0]
                                : ovr::numeric::packed_quad_form(lb.data(), ginverse[t].data(), test.rows, 1) / test.rows;
            out[c + int32_t(t)] = f;
        }
        return c + int32_t(sm.opt.tests.size());
    }
};

// Runs the candidate loop of the four algorithms. Each pass draws t from the base, maps it to
// theta, checks the bounds, evaluates both densities and applies the acceptance rule of the
// algorithm. Importance sampling has no rule and keeps every candidate inside the bounds.
void Sampler::sample() {
    const int32_t alg = opt.algorithm;
    const bool chain = alg == kKorIndependenceChain || alg == kKorRandomWalk;
    DependentDraw& dep = *dependent;
    int32_t iw_order = 0;
    // Sizing the work matrices once for the largest inverted Wishart item avoids allocating in the
    // loop.
    for (const KorPriorItem& it : res.base.items)
        if (it.kind == kKorInvertedWishart) iw_order = std::max(iw_order, it.order);
    for (std::vector<double>* v : {&iw_a, &iw_b, &iw_w, &iw_inv}) v->assign(size_t(iw_order) * size_t(iw_order), 0.0);
    const size_t width = res.columns.size();
    // cur_row is the row of the chain's current state, written again with a new sample number
    // whenever a candidate is turned down.
    std::vector<double> row(width), cur_row(width);
    // The random walk takes its first steps from the estimates, until a candidate is accepted.
    std::vector<double> cur_theta(est), inc(static_cast<size_t>(n)), tc(static_cast<size_t>(n));
    double log_bound = res.bounds.empty() ? 0 : res.bounds.back().log_bound;
    int64_t candidates = 0, inside_count = 0, samples = 0, rejections = 0, last_inside = 0;
    double cur_lf = 0, cur_r = 0;
    bool stopped = false;
    const int64_t window = 100 * opt.acceptmin;
    int32_t restarts = 0;
    auto write = [&](const std::vector<double>& r) {
        if (rep.sample_row) rep.sample_row(rep.context, r.data(), int32_t(r.size()));
    };
    while (samples < opt.nsample) {
        ++candidates;
        // Two ways to give up after the first window: too small a share of candidates inside the
        // bounds, or none inside for a whole window. The second notices a sampler that worked at
        // first and then got stuck.
        if (candidates > window && (double(inside_count) / double(candidates) < opt.acceptlow ||
                                    candidates - last_inside > window)) {
            msg(kMsgLowAcceptance);
            stopped = true;
            break;
        }
        // Draw t from the base density.
        bool withdrawn = false;
        for (KorPriorItem& it : res.base.items) {
            double* out = t.data() + it.first;
            const double* a = it.parameters.data();
            const int32_t q = it.order;
            if (it.kind == kKorInverseGamma) {
                // A held parameter takes its centre value and uses no random number.
                if (it.held[0]) {
                    out[0] = centre[size_t(it.first)];
                    continue;
                }
                const double g = kor_gamma_variate(seed, a[0], &gamma);
                // Dividing by a variate near zero would give a huge variance, so the candidate is
                // withdrawn. The negated form also catches NaN.
                if (!(g >= tg.zero_tolerance)) {
                    withdrawn = true;
                    break;
                }
                // The scale divided by a gamma variate of the given shape is inverse gamma.
                out[0] = a[1] / g;
            } else if (it.kind == kKorInvertedWishart) {
                // Bartlett factor A, Sigma = (F' A A' F)^-1 with F = C^-1;
                // the work of the largest component is held by the loop.
                const double nu = a[0];
                double* A = iw_a.data();
                double* W = iw_w.data();
                double* B = iw_b.data();  // A' F
                double* inv = iw_inv.data();
                std::fill(A, A + q * q, 0.0);
                for (int32_t i = 0; i < q; ++i) {
                    for (int32_t j = 0; j < i; ++j) A[i * q + j] = kor_normal_variate(seed);
                    // Twice a gamma variate of shape (nu - i) / 2 is chi-square with nu - i
                    // degrees of freedom, and its root goes on the diagonal. The shape stays
                    // positive for every row because nu exceeds the order less one.
                    const double g = kor_gamma_variate(seed, (nu - i) / 2, &gamma);
                    if (!(g > 0)) withdrawn = true;
                    A[i * q + i] = std::sqrt(2 * g);
                }
                // The flag is tested after the loop over rows, so a bad diagonal still uses up the
                // variates of the whole factor.
                if (withdrawn) break;
                const double* f = it.work.data();
                for (int32_t i = 0; i < q; ++i)
                    for (int32_t j = 0; j < q; ++j) {
                        double s = 0;
                        // Both factors are lower triangular, so terms before the larger of i and j
                        // are zero.
                        for (int32_t r = std::max(i, j); r < q; ++r) s += A[r * q + i] * f[pk(r, j)];
                        B[i * q + j] = s;
                    }
                for (int32_t i = 0; i < q; ++i)
                    for (int32_t j = 0; j < q; ++j) {
                        double s = 0;
                        for (int32_t r = 0; r < q; ++r) s += B[r * q + i] * B[r * q + j];
                        W[i * q + j] = s;
                    }
                // The inversion destroys W, which is rebuilt for each candidate.
                if (invert_in_place(W, q, inv, tg.singular_tolerance) != 0) {
                    withdrawn = true;
                    break;
                }
                for (int32_t i = 0; i < q; ++i)
                    for (int32_t j = 0; j <= i; ++j) out[pk(i, j)] = inv[i * q + j];
            } else {
                const double* L = it.work.data();
                for (int32_t i = 0; i < q; ++i) inc[size_t(i)] = kor_normal_variate(seed);
                double m = 1;
                if (it.kind == kKorStudentT) {
                    // The parameters are q means, the packed scale matrix and then the degrees of
                    // freedom. For q = 3 those are at index 3 + 6 = 9.
                    const double nu = a[q + q * (q + 1) / 2];
                    const double w = kor_gamma_variate(seed, nu / 2, &gamma);
                    // One multiplier for the whole vector turns the normal draw into a
                    // multivariate t: 2 w is chi-square with nu degrees of freedom.
                    m = std::sqrt(nu / (2 * w));
                }
                for (int32_t i = 0; i < q; ++i) {
                    double s = 0;
                    for (int32_t j = 0; j <= i; ++j) s += L[pk(i, j)] * inc[size_t(j)];
                    out[i] = a[i] + m * s;
                }
            }
        }
        if (withdrawn) continue;  // counted as a candidate outside the bounds
        // The draw is a step here, so the current state, mapped to t, is added to it.
        if (alg == kKorRandomWalk) {
            to_t(cur_theta.data(), tc.data());
            for (int32_t i = 0; i < n; ++i) t[size_t(i)] += tc[size_t(i)];
        }
        to_theta(t.data(), theta.data());
        const bool in = inside(theta.data());
        if (!in) {
            // For the random walk, leaving the bounds is a rejection, so the current state is
            // repeated and counted. This waits for a first accepted state, since cur_row is empty
            // before that. The other algorithms just draw again.
            if (alg == kKorRandomWalk && samples > 0) {
                ++samples;
                ++rejections;
                cur_row.back() = double(samples);
                write(cur_row);
            }
            continue;
        }
        ++inside_count;
        last_inside = candidates;
        // Rejection sampling counts its rejections from the start: a bound far
        // above the log ratios accepts almost nothing, and waiting for
        // ACCEPTMIN samples would not end.
        if (inside_count > opt.acceptmin && (alg == kKorRejection || samples > opt.acceptmin)) {
            // Rejection sampling compares samples with candidates inside the bounds; chains
            // compare accepted moves with samples. With 1000 inside and 5 kept the rate is 0.005.
            const double rate = alg == kKorRejection ? double(samples) / double(inside_count)
                                                     : double(samples - rejections) / double(samples);
            if (rate < opt.acceptlow) {
                msg(kMsgLowAcceptance);
                stopped = true;
                break;
            }
        }
        const double v = neg2(theta.data(), t.data());
        const double lf = v < kKorLargest ? -0.5 * v : kKorLogFloor;
        double lg = 0, r = 0;
        if (alg != kKorRandomWalk) {
            lg = log_base(t.data());
            // The log ratio: the importance weight, the quantity the rejection bound limits, and
            // what the independence chain compares.
            r = lf - lg;
        }
        bool accept = true;
        if (alg == kKorRejection) {
            const double u = ovr::rng::ranuni_step(seed);
            // Accepts with probability exp(r - bound): a log ratio of 2 under a bound of 3 passes
            // about 37 percent of the time. A ratio above the bound also passes and is dealt with
            // further down.
            accept = std::log(u) <= r - log_bound;
        } else if (chain && samples > 0) {
            // The Metropolis rule. A ratio of zero or more is accepted without drawing a uniform,
            // and the first state of a chain is accepted without a test.
            const double ratio = alg == kKorIndependenceChain ? r - cur_r : lf - cur_lf;
            if (ratio < 0) accept = std::log(ovr::rng::ranuni_step(seed)) <= ratio;
        }
        if (!accept) {
            // Outside the chains a rejected candidate leaves no row.
            if (!chain) continue;
            ++samples;
            ++rejections;
            cur_row.back() = double(samples);
            write(cur_row);
            continue;
        }
        // A new state: its dependent columns and its row.
        size_t c = 0;
        // Columns: theta, the dependent draws, the log posterior, the log base and log ratio
        // except for the random walk, and last the sample number. The order follows res.columns.
        for (int32_t i = 0; i < n; ++i) row[c++] = theta[size_t(i)];
        c += size_t(dep.draw(theta.data(), &row[c]));
        row[c++] = lf;
        if (alg != kKorRandomWalk) {
            row[c++] = lg;
            row[c++] = r;
        }
        const bool above = alg == kKorRejection && r > log_bound;
        // A candidate above the bound shows that the bound was too low. Its row is written with
        // the unchanged count, and it is not counted as a sample.
        if (!above) ++samples;
        row[c] = double(samples);
        write(row);
        if (chain) {
            cur_row = row;
            cur_theta = theta;
            cur_lf = lf;
            cur_r = r;
        }
        if (!above && opt.lognote > 0 && samples % opt.lognote == 0)
            msg(kMsgProgressCount, nullptr, double(samples));
        if (above) {
            msg(kMsgAboveBound, nullptr, log_bound, double(samples + 1));
            if (opt.norestart) {
                // Keeps the samples drawn so far and goes on with a bound just above the offending
                // ratio.
                log_bound = r + opt.fuzz;
                res.bounds.back().log_bound = log_bound;
                msg(kMsgBoundRaised, nullptr, log_bound);
            } else {
                msg(kMsgRestart, nullptr, double(++restarts));
                // Searches again from the point that broke the bound, where the ratio is known to
                // be higher than the old maximum.
                bound_search(theta.data());
                if (!bound_found()) {
                    stopped = true;
                    break;
                }
                // The new search may end at a lower local maximum. Taking at least r plus the fuzz
                // keeps this same point from forcing another restart when the fuzz is not
                // negative.
                log_bound = std::max(res.bounds.back().log_bound, r + opt.fuzz);
                res.bounds.back().log_bound = log_bound;
                // Sampling begins again under the new bound. Rows already passed to the callback
                // cannot be taken back, so their sample numbers occur a second time.
                candidates = inside_count = samples = rejections = last_inside = 0;
            }
        }
    }
    if (candidates == 0 && !stopped) msg(kMsgLowAcceptance);
    res.sampled = true;
    // After a restart these totals cover the last run only.
    res.candidates = candidates;
    res.inside = inside_count;
    res.samples = samples;
    res.rejections = rejections;
    res.boundary_rate = candidates > 0 ? double(inside_count) / double(candidates) : 0;
    // NaN stands for a rate that has no denominator.
    if (alg == kKorRejection)
        res.sampling_rate = inside_count > 0 ? double(samples) / double(inside_count) : std::nan("");
    else
        res.sampling_rate = samples > 0 ? double(samples - rejections) / double(samples) : std::nan("");
}

void Sampler::grids() {
    // The first pass reads lists of theta values, the second lists of t values. Each maps its
    // point to the other scale before evaluating.
    for (int32_t pass = 0; pass < 2; ++pass) {
        const auto& lists = pass == 0 ? opt.grid : opt.gridt;
        if (lists.empty()) continue;
        if (int32_t(lists.size()) != n) {
            msg(kMsgGridCount, nullptr, double(n));
            res.status = kStatusBadOptions;
            return;
        }
        // The lists are joined in values; pos is the current index of each dimension and ends the
        // index after its last. Lists (1, 2) and (5, 6, 7) give pos (0, 2) and ends (2, 5).
        std::vector<int32_t> ends(static_cast<size_t>(n)), pos(static_cast<size_t>(n));
        std::vector<double> values, point(static_cast<size_t>(n)), row(size_t(n + 3));
        for (int32_t d = 0; d < n; ++d) {
            if (lists[size_t(d)].empty()) {
                msg(kMsgGridEmpty, nullptr, double(d + 1));
                res.status = kStatusBadOptions;
                return;
            }
            pos[size_t(d)] = int32_t(values.size());
            point[size_t(d)] = lists[size_t(d)][0];
            values.insert(values.end(), lists[size_t(d)].begin(), lists[size_t(d)].end());
            ends[size_t(d)] = int32_t(values.size());
        }
        // Visits every combination, 6 points for lists of 2 and 3 values. The first is ready in
        // point, so the step comes at the end.
        do {
            if (pass == 0) {
                theta = point;
                to_t(theta.data(), t.data());
            } else {
                t = point;
                to_theta(t.data(), theta.data());
            }
            std::copy(point.begin(), point.end(), row.begin());
            // The base density is reported even outside the parameter bounds, where the log
            // posterior and the ratio stay NaN.
            const double lg = log_base(t.data());
            double lf = std::nan(""), lr = std::nan("");
            if (inside(theta.data())) {
                const double v = neg2(theta.data(), t.data());
                lf = v < kKorLargest ? -0.5 * v : kKorLogFloor;
                lr = lf - lg;
            }
            row[size_t(n)] = lf;
            row[size_t(n + 1)] = lg;
            row[size_t(n + 2)] = lr;
            if (rep.grid_row) rep.grid_row(rep.context, pass == 1, row.data());
        } while (ovr::numeric::grid_odometer_step(n - 1, point.data(), pos.data(), ends.data(), values.data()));
    }
}

}  // namespace

bool kor_fit_inverse_gamma(const std::vector<double>& x, const std::vector<double>& y, double* shape,
                           double* scale) {
    // The log density is a constant - (shape + 1) log x - scale / x, so the two slopes give the
    // parameters directly: -4 and -6 mean shape 3 and scale 6.
    double b1 = 0, b2 = 0;
    if (!fit_regression(x, y, &b1, &b2)) {
        *shape = *scale = 1;
        return false;
    }
    *shape = -b1 - 1;
    *scale = -b2;
    // A shape or scale that is too small or negative is replaced by 1 on its own, and the fit
    // still counts as successful.
    if (*shape < 0.1) *shape = 1;
    if (*scale < 1e-6) *scale = 1;
    return true;
}

// Minus twice the log posterior up to a constant, with kKorLargest for points that have no
// density. theta and t must describe the same point: the likelihood reads theta, and a data prior
// may read t.
double kor_neg2_log_posterior(KorPosteriorTarget& tg, const KorPriorOptions& opt, const double* theta,
                              const double* t, double* hwork) {
    const int32_t n = tg.n;
    // A lone residual variance has a closed form, so the likelihood callback is not needed.
    if (n == 1 && tg.residual_only) {
        const double th = theta[0];
        if (!(th > 0)) return kKorLargest;
        double v = tg.residual_constant + tg.observation_count * std::log(th) + tg.residual_quad / th;
        // The prior 1 / theta adds 2 log theta on this scale.
        if (opt.prior_type == kKorPriorJeffreys) v += 2 * std::log(th);
        if (opt.prior_type == kKorPriorData && !opt.prior.items.empty() &&
            opt.prior.items[0].kind == kKorInverseGamma) {
            const double a = opt.prior.items[0].parameters[0], b = opt.prior.items[0].parameters[1];
            // Minus twice the log of an inverse gamma density without its constant, which does not
            // depend on theta.
            v += 2 * ((1 + a) * std::log(th) + b / th);
        }
        return v;
    }
    const double e = tg.neg2_loglik(tg.context, theta);
    // The negated comparison turns a NaN likelihood into a point without density.
    if (!(e < kKorLargest)) return kKorLargest;
    if (opt.prior_type == kKorPriorFlat) return e;
    if (opt.prior_type == kKorPriorData) {
        // The prior is read at t unless it brings its own transformation, which is then applied to
        // theta.
        std::vector<double> point(t, t + n);
        if (!opt.prior_transform.empty())
            for (int32_t i = 0; i < n; ++i) {
                double s = 0;
                for (int32_t j = 0; j < n; ++j) s += opt.prior_transform[size_t(i * n + j)] * theta[j];
                point[size_t(i)] = s;
            }
        // kor_log_density takes a pointer to non-const. The prior's layout and constants must be
        // in place by now; kor_sample_posterior sets them before the first evaluation.
        auto& prior = const_cast<KorPriorSpec&>(opt.prior);
        return e - 2 * kor_log_density(&prior, point.data(), tg.variance_lower, tg.singular_tolerance);
    }
    // Jeffreys: the root of the determinant of the expected information. The
    // observed Hessian is no stand-in where it is available: its curvature
    // vanishes (and its determinant with it) at points of positive density.
    auto* hessian = tg.expected_hessian ? tg.expected_hessian : tg.objective_hessian;
    if (!hessian || hessian(tg.context, theta, hwork) != 0) return kKorLargest;
    // Limits the size of each derivative before the factorisation multiplies and sums them; the
    // limit shrinks with n squared, to a quarter for n = 2.
    const double clamp = kDerivativeClampBase / n / n;
    for (int64_t i = 0; i < int64_t(n) * (n + 1) / 2; ++i) hwork[i] = std::clamp(hwork[i], -clamp, clamp);
    // Minus twice the log of the root of the determinant is minus its log.
    return e - packed_logdet(hwork, n, tg.singular_tolerance);
}

int32_t kor_sample_posterior(KorPosteriorTarget& tg, KorPriorOptions& opt, uint32_t* seed,
                             const KorPosteriorReport& rep, KorPosteriorResult* out) {
    KorPosteriorResult& res = *out;
    // Clears the caller's result first, so nothing from an earlier run is left in it. The search
    // and sampling steps then add to it.
    res = KorPosteriorResult{};
    Sampler s(tg, opt, seed, rep, res);
    const int32_t n = tg.n;
    s.n = res.n = n;
    // The search step divides by nsearch - 1, and one point would not show how the density
    // changes.
    if (opt.nsearch < 2) {
        s.msg(kMsgNsearch);
        return res.status = kStatusBadOptions;
    }
    // With one parameter the independence chain is replaced by importance sampling. The change is
    // made in the caller's options, so later tests see it too.
    if (n == 1 && opt.algorithm == kKorIndependenceChain) opt.algorithm = kKorImportance;
    // The largest work block, 2 n^2 doubles, must be addressable.
    const double block = 2.0 * double(n) * double(n);
    if (block * 8 > 18446744073709551615.0) {
        s.msg(kMsgSizeBytes);
        return res.status = kStatusBadOptions;
    }
    if (block > 2147483647.0) {
        s.msg(kMsgSizeCount);
        return res.status = kStatusBadOptions;
    }
    // The residual variance must be a usable estimate.
    const double resid = tg.estimates[size_t(n - 1)];
    if (!std::isfinite(resid) || resid < tg.variance_lower) {
        s.msg(kMsgNotFinite);
        return 0;
    }
    if (opt.prior_type == kKorPriorData) {
        // The prior must cover exactly n parameters, because its items are matched to them by
        // position.
        if (kor_density_layout(&opt.prior) != n) {
            s.msg(kMsgPriorCoverage, nullptr, double(n));
            return res.status = kStatusBadOptions;
        }
        kor_density_constants(&opt.prior, tg.singular_tolerance);
    }
    s.hwork.assign(size_t(n * (n + 1) / 2 + n), 0.0);
    s.search_row.assign(size_t(n + 2), 0.0);
    s.t.assign(size_t(n), 0.0);
    s.theta.assign(size_t(n), 0.0);
    s.est = tg.estimates;
    // Search centre: estimates at their lower bound are replaced by the residual variance.
    std::vector<double> c0(tg.estimates);
    // An estimate on its lower bound, often zero, would give a search range of no width. With a
    // residual variance of 2, a variance estimated as 0 is searched around 2.
    for (int32_t i = 0; i < n; ++i)
        if (std::fabs(c0[size_t(i)] - tg.lower[size_t(i)]) < 1e-8) c0[size_t(i)] = resid;
    if (const int32_t st = s.build_transform(); st != 0) return res.status = st;
    res.transform = s.T;
    s.centre.assign(size_t(n), 0.0);
    s.to_t(c0.data(), s.centre.data());
    s.lower.resize(size_t(n));
    s.upper.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) {
        // The range is a ratio, not a distance: a centre of 2 with ifactor 10 runs from 0.2 to 20.
        // A negative centre gives a range that runs downward.
        s.lower[size_t(i)] = s.centre[size_t(i)] / opt.ifactor;
        s.upper[size_t(i)] = s.centre[size_t(i)] * opt.ifactor;
    }
    // Points are kept only if the bound search will pick its start from them.
    s.store_points = opt.algorithm == kKorRejection && !opt.logrbound_given && !opt.start_mode && opt.start.empty();
    if (opt.base_given) {
        res.base = opt.base;
        if (kor_density_layout(&res.base) != n) {
            s.msg(kMsgBaseCoverage, nullptr, double(n));
            return res.status = kStatusBadOptions;
        }
        // A given base has not been through build_base, so its held marks are filled in here.
        for (KorPriorItem& it : res.base.items)
            for (int32_t j = 0; j < it.count; ++j)
                it.held[size_t(j)] = tg.held.empty() ? 0 : tg.held[size_t(it.first + j)];
    } else {
        s.build_base();
        if (opt.psearch && res.search_rows == 0) s.msg(kMsgNoSearchRows);
    }
    // The divisors go in before the constants are computed and before the check that shapes and
    // scales are positive.
    kor_density_divide(&res.base, opt.divisors.data(), int32_t(opt.divisors.size()));
    if (kor_density_constants(&res.base, tg.singular_tolerance) > 0) s.msg(kMsgIwSingular);
    for (const KorPriorItem& it : res.base.items)
        if (it.kind == kKorInverseGamma && !(it.parameters[0] > 0 && it.parameters[1] > 0)) {
            s.msg(kMsgBaseNotPositive);
            return 0;
        }
    // Comes after the base is complete, because each grid row includes its log density.
    s.grids();
    if (res.status != 0) return res.status;
    // The OUT= columns.
    auto numbered = [&](const char* stem, int32_t count) {
        for (int32_t i = 1; i <= count; ++i) res.columns.push_back(stem + std::to_string(i));
    };
    numbered("covp", n);
    // Built after the estimates and options are settled. It stays alive until this function
    // returns, so the pointer in the sampler remains valid while sampling.
    DependentDraw dependent(s);
    s.dependent = &dependent;
    dependent.columns(&res.columns);
    res.columns.push_back("logf");
    if (opt.algorithm != kKorRandomWalk) {
        res.columns.push_back("logg");
        res.columns.push_back("logratio");
    }
    // Must stay last: sample() writes the sample number through the end of the row.
    res.columns.push_back("sample");
    // Bound of the log ratio.
    s.plower = tg.lower;
    s.pupper = tg.upper;
    if (opt.algorithm == kKorRejection) {
        std::vector<double> start(tg.estimates);
        if (!opt.start.empty()) {
            // Parameters beyond the given start values begin at 0.01.
            for (int32_t i = 0; i < n; ++i) start[size_t(i)] = i < int32_t(opt.start.size()) ? opt.start[size_t(i)] : 0.01;
        } else {
            if (!s.stored_values.empty() && !opt.start_mode) {
                double best = -kKorLargest;
                size_t at = 0;
                bool found = false;
                std::vector<double> th(static_cast<size_t>(n));
                for (size_t k = 0; k < s.stored_values.size(); ++k) {
                    s.to_theta(&s.stored_points[k * size_t(n)], th.data());
                    bool moved = false;
                    // A search point that moved a held parameter is no candidate. The comparison
                    // is exact, so rounding in the transformation is enough to rule a point out.
                    for (int32_t i = 0; i < n; ++i)
                        if (!tg.held.empty() && tg.held[size_t(i)] && th[size_t(i)] != tg.estimates[size_t(i)]) moved = true;
                    if (moved || !(s.stored_values[k] > -kKorLargest)) continue;
                    // The search stored the log posterior alone, so the base density is taken off
                    // here. It could not be done earlier because the base was still being fitted.
                    const double v = s.stored_values[k] - s.log_base(&s.stored_points[k * size_t(n)]);
                    if (!found || v > best) {
                        best = v;
                        at = k;
                        found = true;
                    }
                }
                if (found) s.to_theta(&s.stored_points[at * size_t(n)], start.data());
            }
            for (double& v : start)
                if (std::fabs(v) < opt.startmin) v = opt.startmin;
        }
        if (!opt.logrbound_given && opt.lognote > 0) s.msg(kMsgBoundSearch);
        s.bound_search(start.data());
        // Without a usable bound no samples are drawn; the message has been sent and the status
        // stays as it was.
        if (!s.bound_found()) return res.status;
    }
    if (opt.nsample > 0) s.sample();
    return res.status;
}
