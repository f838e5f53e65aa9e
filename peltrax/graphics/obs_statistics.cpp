// Per-observation regression statistics; see obs_statistics.h.
#include "peltrax/graphics/obs_statistics.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "common/host/float_utils.h"
#include "common/numeric/distributions.h"
#include "common/numeric/exp_pow.h"

namespace ovr::peltrax {
namespace {

double missing() { return missing_value(); }

// A missing value is a NaN, so this one test covers both.
bool present(double x) { return !std::isnan(x); }

constexpr double kTinyLeverage = 1e-12;
constexpr double kTinyVariance = 1.110223024625157e-14;

}  // namespace

// The value arguments are read by position as doubles. An integer passed here would be read
// wrongly, so callers must write 1.0 or cast.
void set_diagnostics_option(int32_t kind, ObsStatistics* s, ...) {
    if (s == nullptr) return;
    va_list ap;
    va_start(ap, s);
    uint8_t* b = s->requests;
    switch (kind) {
        case 0:
            b[0] |= 0xC0;
            // Asking for one bit of a group switches on the whole group, together with bit 0x10 of
            // the second byte, without which compute_obs_diagnostics stops after the residual. For
            // example, 0x20 in the first byte becomes 0xF2 and the second byte gains 0x10.
            if (b[0] & 0x32) {
                b[0] |= 0x32;
                b[1] |= 0x10;
            }
            if ((b[1] & 0x80) || (b[0] & 0x0C)) {
                b[0] |= 0x0C;
                b[1] |= 0x90;
            }
            if ((b[1] & 0x68) || (b[0] & 0x01)) {
                b[0] |= 0x01;
                b[1] |= 0x78;
            }
            // The p-value bit in the third byte pulls in 0x04, since the p-value is computed from
            // RStudent.
            if ((b[1] & 0x06) || (b[2] & 0x80)) b[1] |= 0x16;
            if (b[1] & 0x01) b[1] |= 0x10;
            break;
        case 1:
            s->t_quantile = va_arg(ap, double);
            s->error_df = va_arg(ap, double);
            s->parm_count = va_arg(ap, double);
            break;
        case 2: {
            s->variance_factor = va_arg(ap, double);
            s->weight = va_arg(ap, double);
            const double f = va_arg(ap, double);
            // A frequency of zero or less is stored as missing, which is how
            // compute_obs_diagnostics recognises an observation outside the fit.
            s->frequency = present(f) && f <= 0 ? missing() : f;
            break;
        }
        case 3:
            s->observed = va_arg(ap, double);
            s->predicted = va_arg(ap, double);
            s->mse = va_arg(ap, double);
            break;
        default:
            break;
    }
    va_end(ap);
}

double t_two_sided_prob(double t_squared, int32_t df) {
    // The two-sided tail equals the regularized incomplete beta function at d / (d + t squared)
    // with parameters d / 2 and 1 / 2.
    const double d = double(df);
    double value = 0, density = 0;
    if (ovr::numeric::incomplete_beta(d / (d + t_squared), d / 2, 0.5, &value, &density) != 0) return -2;
    return value;
}

// Works from the cheapest statistic to the most demanding and returns as soon as an input needed
// by the rest is unusable. The request bits must have been closed with option kind 0 beforehand.
int32_t compute_obs_diagnostics(ObsStatistics* s) {
    const double m = missing();
    // Each output starts as missing, so an early return leaves no values from the previous
    // observation.
    s->residual = s->leverage = s->one_minus_leverage = s->stdp = s->lclm = s->uclm = s->stdi = s->lcl = s->ucl =
        s->press = s->cooks_d = s->stdr = s->student = s->rstudent = s->dffits = s->covratio = s->rstudent_p = m;
    const uint8_t* b = s->requests;
    if (!present(s->predicted)) return 0;
    const double y = s->observed, yhat = s->predicted, w = s->weight, q = s->variance_factor, mse = s->mse,
                 t = s->t_quantile;
    if (present(y)) s->residual = y - yhat;
    if (!(b[1] & 0x10)) return 0;
    if (present(w) && w >= 0) {
        // With q = 0.1 and w = 2 the leverage is 0.2 and its complement 0.8.
        s->leverage = q * w;
        s->one_minus_leverage = 1 - s->leverage;
    }
    const double h = s->leverage, l = s->one_minus_leverage, r = s->residual;
    if (present(mse) && mse >= 0 && present(q) && q >= 0) {
        if (b[0] & 0x20) {
            s->stdp = std::sqrt(q * mse);
            if (present(t)) {
                s->lclm = yhat - t * s->stdp;
                s->uclm = yhat + t * s->stdp;
            }
        }
        if (!(present(w) && w > 0)) return 0;
        if (b[0] & 0x08) {
            // A new observation adds its own variance mse / w to the variance q * mse of the mean.
            // As h = q * w, the sum is (1 + h) * mse / w.
            s->stdi = std::sqrt((1 + h) * mse / w);
            if (present(t)) {
                s->lcl = yhat - t * s->stdi;
                s->ucl = yhat + t * s->stdi;
            }
        }
        if (!present(y)) return 0;
    }
    const bool in_fit = present(s->frequency);
    const bool l_ok = present(l) && l > kTinyLeverage;
    if (b[0] & 0x01) {
        // Dividing by 1 - h gives the residual the observation would have if the fit left it out:
        // r = 2 and l = 0.8 give 2.5.
        if (present(y) && in_fit && l_ok && present(w) && w > 0) s->press = r / l;
        if (!(present(mse) && mse > 0)) return 0;
        // Var(y - yhat) is (1 + h) m / w for an observation outside the fit,
        // (1 - h) m / w for one inside it.
        if (!in_fit)
            s->stdr = present(w) && w > 0 && present(h) ? std::sqrt((1 + h) * mse / w) : m;
        else
            s->stdr = l_ok && present(w) && w > 0 ? std::sqrt(mse * l / w) : m;
        if (present(y) && in_fit && l_ok && present(s->press))
            s->cooks_d = w * h * s->press * s->press / (s->parm_count * mse);
        if (present(y) && present(s->stdr)) s->student = r / s->stdr;
    }
    if (!l_ok) return 0;
    const double df = s->error_df;
    if (!(df > 1)) return 0;
    if (!((b[1] & 0x04) || (b[1] & 0x01) || (b[2] & 0x80))) return 0;
    if (!(present(w) && w > 0) || !present(r) || !present(mse)) return 0;
    // Error variance without this observation: its share w * r * r / l leaves the error sum of
    // squares and one degree of freedom goes with it. With mse = 4, df = 10, w = 1, r = 2 and l =
    // 0.8 this is (40 - 5) / 9, about 3.89. The test for df above 1 keeps the divisor positive.
    const double s2 = (mse * df - w * r * r / l) / (df - 1);
    if (!(s2 >= kTinyVariance)) return 0;
    if ((b[1] & 0x04) && in_fit) {
        s->rstudent = r * std::sqrt(w / (l * s2));
        s->dffits = std::sqrt(h / l) * s->rstudent;
    }
    if ((b[2] & 0x80) && present(s->rstudent)) {
        const double p = t_two_sided_prob(s->rstudent * s->rstudent, int32_t(df - 1));
        // A negative probability is the failure code of t_two_sided_prob and is stored as missing.
        s->rstudent_p = p < 0 ? m : p;
    }
    if ((b[1] & 0x01) && in_fit) s->covratio = ovr::numeric::safe_pow(s2 / mse, s->parm_count) / l;
    return 0;
}

}  // namespace ovr::peltrax
