// The pseudo-random numbers the benchmarks write their data with: a 64-bit
// linear congruential generator, uniform on (0, 1) from its top 53 bits,
// normal by the Box-Muller transform. The same seed gives the same data on
// every machine.
#pragma once

#include <cmath>
#include <cstdint>

struct BenchLcg {
    uint64_t s;
    explicit BenchLcg(uint64_t seed) : s(seed) {}
    double uniform() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (double(s >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    }
    double normal() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); }
};
