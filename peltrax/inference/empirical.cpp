// Scores, meat and sandwich of the empirical covariance.
#include "peltrax/inference/empirical.h"

#include <algorithm>
#include <cmath>

#include "common/numeric/blas_threads.h"
#include "common/numeric/blas_wrappers.h"
#include "common/numeric/packed_kernels.h"

namespace ovr::peltrax {
namespace {

// The score row into the block; a full block goes into the meat.
void gather(EmpiricalMeat* e, const double* g) {
    std::copy(g, g + e->p, e->block.begin() + int64_t(e->filled) * e->p);
    // Flushing as soon as the block fills leaves room for the next row.
    if (++e->filled == kEmpiricalBlockRows) empirical_flush(e);
    e->count += 1;
}

}  // namespace

// Moves the pending rows into meat and clears what it moved, so calling it again with nothing
// pending changes nothing.
void empirical_flush(EmpiricalMeat* e) {
    const int32_t p = e->p;
    if (e->filled > 0) {
        const numeric::BlasSingleThread one(true);
        using namespace numeric::blas;
        dsyrk(Layout::RowMajor, Uplo::Lower, Trans::Yes, p, e->filled, 1.0, e->block.data(), p, 1.0,
              e->dense.data(), p);
        // The old rows stay in block but are overwritten by later scores; only the first filled
        // rows are ever read.
        e->filled = 0;
    }
    for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            e->meat[size_t(i) * (i + 1) / 2 + j] += e->dense[size_t(i) * p + j];
            e->dense[size_t(i) * p + j] = 0.0;
        }
}

void empirical_begin(EmpiricalMeat* e, int32_t kind, int32_t p, const double* sigma, double tolerance,
                     double bound) {
    e->kind = kind;
    e->p = p;
    // Only the pointer is kept, so the caller's matrix must stay alive and unchanged until
    // empirical_finish.
    e->sigma = sigma;
    e->tolerance = tolerance;
    e->kind4_bound = std::min(bound > 0.0 ? bound : kEmpiricalKind4BoundDefault, kEmpiricalKind4BoundMax);
    e->meat.assign(size_t(p) * (p + 1) / 2, 0.0);
    e->score.assign(size_t(p), 0.0);
    e->sx.assign(size_t(p), 0.0);
    e->block.assign(size_t(kEmpiricalBlockRows) * p, 0.0);
    e->dense.assign(size_t(p) * p, 0.0);
    e->filled = 0;
    e->count = 0;
}

int32_t empirical_add_observation(EmpiricalMeat* e, const double* x, double a, double dmu, double resid,
                                  double f) {
    const int32_t p = e->p;
    if (!std::isfinite(a) || !std::isfinite(dmu) || !std::isfinite(resid) || !std::isfinite(f) || f < 0.0)
        return kEmpiricalOk;
    double r = resid;
    if (e->kind == 2 || e->kind == 3 || e->kind == 4) {
        // Sigma x, shared by the leverage and the kind-4 diagonal.
        numeric::packed_times_vector_strided(x, e->sigma, e->sx.data(), 1, p);
    }
    if (e->kind == 2 || e->kind == 3) {
        double xsx = 0.0;
        for (int32_t j = 0; j < p; ++j) xsx += x[j] * e->sx[size_t(j)];
        const double h = a * dmu * dmu * xsx;
        if (!std::isfinite(h)) return kEmpiricalOk;
        // The test comes before the division, so 1 - h is at least the tolerance. With h = 0.75 a
        // residual of 2 becomes 4 under kind 2 and 8 under kind 3.
        if (h > 1.0 - e->tolerance) return kEmpiricalLeverageAtOne;
        r = e->kind == 2 ? r / std::sqrt(1.0 - h) : r / (1.0 - h);
    }
    // The meat takes products of two scores, so the root of f gives weight f there: f = 4 doubles
    // the score and quadruples its contribution, though count rises by 1.
    const double c = a * dmu * r * std::sqrt(f);
    if (!std::isfinite(c)) return kEmpiricalOk;
    for (int32_t j = 0; j < p; ++j) e->score[size_t(j)] = x[j] * c;
    if (e->kind == 4) {
        // K = (z z') Sigma with z = sqrt(a) dmu x: K_kk = a dmu^2 x_k (Sigma x)_k.
        for (int32_t k = 0; k < p; ++k) {
            const double kkk = a * dmu * dmu * x[k] * e->sx[size_t(k)];
            // With a bound of 0.75, K_kk = 0.9 is cut to 0.75, d is 0.25 and the component
            // doubles. A d not above the tolerance sets the component to 0.
            const double d = 1.0 - std::min(e->kind4_bound, kkk);
            e->score[size_t(k)] *= d > e->tolerance ? std::sqrt(1.0 / d) : 0.0;
        }
    }
    gather(e, e->score.data());
    return kEmpiricalOk;
}

void empirical_add_score(EmpiricalMeat* e, const double* g) {
    // One non-finite component drops the whole score before anything is stored.
    for (int32_t j = 0; j < e->p; ++j)
        if (!std::isfinite(g[j])) return;
    gather(e, g);
}

void empirical_finish(EmpiricalMeat* e, double units, double parameters, double* result) {
    const int32_t p = e->p;
    const size_t pp = size_t(p) * (p + 1) / 2;
    empirical_flush(e);
    // The scaling and the sandwich work on this copy, so meat itself stays unscaled.
    std::copy(e->meat.begin(), e->meat.end(), result);
    // With 20 units and 4 parameters the factor is 1.25. When units do not exceed parameters it
    // would be infinite or negative, so M is left as it is.
    if (e->kind == 1 && units > parameters) {
        const double factor = units / (units - parameters);
        for (size_t i = 0; i < pp; ++i) result[i] *= factor;
    }
    std::vector<double> work(size_t(p) * p);
    numeric::packed_sandwich_inplace(e->sigma, result, p, work.data());
}

}  // namespace ovr::peltrax
