// Gamma and standard normal variates of the posterior sampler, drawn from the
// uniform generator whose whole state is one seed word (1 .. 2^31 - 2),
// advanced in place.
#pragma once

#include <cstdint>

// Set-up of the gamma method for the last shape seen; kept by the caller so
// that repeated draws with one shape skip it.
struct KorGammaCache {
    double shape = 0;        // shape of the last set-up (0: none yet)
    double c1 = 0;           // shape > 1: 1 / sqrt(2a - 1)
    double c2 = 0;           // shape > 1: a - log 4
    double c3 = 0;           // shape > 1: a + 1 / c1
    double fraction = 0;     // a - floor(a)
    double fraction_m1 = 0;  // shape <= 1: f - 1
    double fraction_inv = 0; // shape <= 1: 1 / f (f not 0)
    double mix = 0;          // shape <= 1: 0.5 / (exp(-1/2) f + 0.5)
    int32_t whole = 0;       // floor(a)
};

// A Gamma(a, 1) variate. A shape that is not a positive finite number has no
// variate: the result is then NaN and the seed word is left as it was.
double kor_gamma_variate(uint32_t* seed, double a, KorGammaCache* cache);

// A standard normal variate (two uniforms per call, the companion value of the
// pair is not kept).
double kor_normal_variate(uint32_t* seed);
