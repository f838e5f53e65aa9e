/*
 * Advances the caller's state in place, then divides it by the modulus.
 */
#include "peltrax/rng/ranuni_step.h"

namespace ovr::rng {

double ranuni_step(uint32_t* x) {
    *x = ranuni_advance(*x);
    return static_cast<double>(*x) / static_cast<double>(kRanuniModulus);
}

}  // namespace ovr::rng
