// Hessian of the profiled pseudo-likelihood over (theta, phi) and its inverse.
#include "peltrax/inference/theta_hessian.h"

#include <algorithm>
#include <cmath>

#include "common/numeric/numeric_status.h"
#include "common/numeric/packed_kernels.h"
#include "peltrax/engine/engine_kernels.h"

namespace ovr::peltrax {
namespace {

// Builds the lower triangle of the Hessian from the caller's parts, multiplied by a conditioning
// factor c and halved, then inverts it into a covariance. Bound parameters are zeroed first, and a
// NaN left after that ends the work with a status. The matrix is then widened to include held
// parameters and, with a profiled scale, natural_parameters moves it from ratio to natural form.
// That change must come before the sweep, because it acts on the Hessian and not on its inverse.
constexpr double kConditionFloor = 1000.0;
// Both limits are exclusive: a size of 2000 gives the factor 4000000, while 1000 or less gives 1.
// The upper limit keeps the square finite in a double.
constexpr double kConditionCeiling = 1.3407807929942596e154;

// Needs j <= i, as only the lower triangle is stored; at(2, 1) is 4.
inline int64_t at(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }

// H becomes D H D' with D the change from the ratio parameters to the
// natural ones; the scale is the last of the k parameters.
void natural_parameters(const ThetaHessianInput& in, const std::vector<double>& hk, std::vector<double>& cov,
                        double inv_phi, int32_t k) {
    std::vector<double> d(size_t(k) * k, 0.0);
    const double inv_root = inv_phi > 0.0 ? std::sqrt(inv_phi) : 0.0;
    for (int32_t i = 0; i < in.full_count; ++i) {
        const int8_t t = in.scale_type != nullptr ? in.scale_type[i] : 0;
        const double r = in.ratio != nullptr ? in.ratio[i] : 0.0;
        if (t == 1) {
            // With r = theta / phi, dr/dtheta is 1 / phi and dr/dphi is -r / phi, which goes in
            // the last row: phi = 4 and r = 0.5 give 0.25 and -0.125.
            d[size_t(i) * k + i] = inv_phi;
            d[size_t(k - 1) * k + i] = -r * inv_phi;
        } else if (t == 2) {
            // Here r = theta / sqrt(phi), so dr/dphi is -r / (2 phi).
            d[size_t(i) * k + i] = inv_root;
            d[size_t(k - 1) * k + i] = -r * inv_phi / 2.0;
        } else {
            d[size_t(i) * k + i] = 1.0;
        }
    }
    d[size_t(k - 1) * k + (k - 1)] = 1.0;
    numeric::packed_congruence(d.data(), hk.data(), cov.data(), k, k, 0);
}

}  // namespace

ThetaHessianResult profiled_theta_covariance(const ThetaHessianInput& in) {
    ThetaHessianResult out;
    const int32_t q = in.q;
    const int32_t extra = in.scale_profiled ? 1 : 0;
    const int32_t m = q + extra;
    const int32_t k = in.full_count + extra;
    const double phi = in.phi;
    const bool phi_usable = phi >= in.boundary_tolerance;
    // Zero stands in for the reciprocal of a phi below the tolerance, so the scale row becomes
    // zero and not huge or infinite.
    const double inv_phi = phi_usable ? 1.0 / phi : 0.0;

    // Conditioning: large trace parts make the sweep lose digits.
    double s = 0.0;
    for (int32_t j = 0; j < q; ++j) s = std::max(s, std::fabs(in.trace_part[j]));
    if (phi_usable) s *= phi;
    const double c = (s > kConditionFloor && s < kConditionCeiling) ? s * s : 1.0;
    out.conditioning = c;

    std::vector<double> h(size_t(m) * (m + 1) / 2, 0.0);
    for (int32_t i = 0; i < q; ++i) {
        for (int32_t j = 0; j <= i; ++j) {
            const int64_t ij = at(i, j);
            double e;
            if (in.expected_form) {
                e = -in.w[ij];
                if (in.restricted_term && in.y != nullptr) e = in.expected_minus ? e - in.y[ij] : e + in.y[ij];
            } else {
                e = in.w[ij] + (in.v != nullptr ? in.v[ij] : 0.0);
                if (in.restricted_term && in.y != nullptr) e += in.y[ij];
            }
            h[size_t(ij)] = c * e;
        }
    }
    if (in.scale_profiled) {
        for (int32_t j = 0; j < q; ++j) h[size_t(at(q, j))] = -inv_phi * c * in.resid_part[j];
        h[size_t(at(q, q))] = c * inv_phi * inv_phi * in.scale_df;
    }
    // Halving the Hessian doubles its inverse. With phi = 2, scale_df = 10 and c = 1, the scale's
    // diagonal goes from 2.5 to 1.25.
    for (double& e : h) e *= 0.5;

    // A parameter on its bound has no curvature to speak of.
    if (in.x != nullptr && in.lower != nullptr && in.upper != nullptr) {
        for (int32_t i = 0; i < q; ++i) {
            if (in.x[i] <= in.lower[i] + in.boundary_tolerance || in.x[i] >= in.upper[i] - in.boundary_tolerance) {
                // Running j to m clears the cross term with the scale too. This precedes the NaN
                // test, so a NaN in a bound row does not fail the call.
                for (int32_t j = 0; j < m; ++j) h[size_t(i >= j ? at(i, j) : at(j, i))] = 0.0;
            }
        }
    }
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j)
            if (std::isnan(h[size_t(at(i, j))])) {
                out.status = kThetaHessianMissing;
                return out;
            }

    // Over all covariance parameters: held ones get zero rows and columns.
    std::vector<double> hk(size_t(k) * (k + 1) / 2, 0.0);
    if (k != m) {
        // The scale's last place keeps its '1'. With activity "101" and a profiled scale the mask
        // is "1011", and the '1's must number m, the order of h.
        std::string mask(size_t(k), '1');
        for (int32_t i = 0; i < in.full_count; ++i)
            mask[size_t(i)] = (in.activity == nullptr || in.activity[i] == '1') ? '1' : '0';
        packed_expand_mask(h.data(), hk.data(), mask.data(), k);
    } else {
        hk = h;
    }

    out.cov.assign(hk.size(), 0.0);
    if (in.scale_profiled) {
        // Natural parameters: theta_i = r_i phi (type 1) or r_i sqrt(phi) (type 2).
        natural_parameters(in, hk, out.cov, phi_usable ? inv_phi : 0.0, k);
    } else {
        out.cov = hk;
    }

    out.mask.assign(size_t(k), '0');
    std::vector<double> diag(static_cast<size_t>(k)), work(static_cast<size_t>(k));
    sweep_packed(out.cov.data(), 0, k, k, out.mask.data(), diag.data(), work.data(), in.singular_tolerance,
                 nullptr, 1);
    if (in.scale_profiled && q > 1 && out.cov[size_t(at(k - 1, k - 1))] < in.singular_tolerance) out.scale_not_positive = true;
    // The sweep inverted c times the Hessian, so its result is 1 / c of the wanted one.
    for (double& e : out.cov) e *= c;
    return out;
}

}  // namespace ovr::peltrax
