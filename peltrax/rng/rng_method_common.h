// What the generator methods share: the conversions of raw outputs to
// doubles, the word setter behind set_state_bytes, the state dumps, the
// do-nothing routines and the installers' common steps.
//
// A generator is a type G with `static uint64_t next(void* state)` (64-bit
// outputs) or `static uint32_t next(void* state)` (32-bit outputs). The
// conversion templates are instantiated per generator, so each slot routine
// carries its own copy of the step.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "peltrax/rng/rng.h"
#include "peltrax/rng/rng_hash.h"

namespace ovr::rng {

// Redrawing conversions give up after this many draws in all.
inline constexpr int kMaxRedraws = 99;
inline constexpr double kTwoM32 = 0x1p-32;
inline constexpr double kTwoM53 = 0x1p-53;
inline constexpr double kTwoM64 = 0x1p-64;
// The smallest 64-bit value that rounds to 2^64 as a double.
inline constexpr uint64_t kRoundsToTwo64 = 0xfffffffffffffc00ull;
inline constexpr int kRoundsToOneShift = 54;
inline constexpr int kFullExponentFloor = -1074;

// The nearest double to x (ties to even), without the branch on the top bit
// that the plain conversion takes (mispredicted half the time with random
// outputs): both halves convert exactly, and their sum is rounded once.
inline double u64_to_double(uint64_t x) {
    constexpr double kTwo32 = 4294967296.0;
    return static_cast<double>(static_cast<int64_t>(x >> 32)) * kTwo32 +
           static_cast<double>(static_cast<int64_t>(x & 0xffffffffull));
}

// ---- Do-nothing routines ----------------------------------------------------
template <class... A>
int return_zero(A...) {
    return 0;
}
inline void dump_nothing(const void*, int64_t) {}
inline int refuse_state_bytes(void*, const uint8_t*, int64_t length, uint32_t) {
    return length >= 1 ? -1 : 0;
}
inline int ignore_double(void*, double) { return 0; }

// ---- Conversions over 64-bit outputs ----------------------------------------
template <class G>
struct Conv64 {
    static uint32_t u32(void* s) { return static_cast<uint32_t>(G::next(s) >> 32); }
    static uint64_t u64(void* s) { return G::next(s); }

    static double u53_open(void* s) {
        uint64_t a = 0;
        for (int i = 0; i < kMaxRedraws && a == 0; ++i) a = G::next(s) >> 11;
        return static_cast<double>(a) * kTwoM53;
    }
    static double u53_mid(void* s) { return static_cast<double>((G::next(s) >> 11) | 1) * kTwoM53; }
    static double u53_upper(void* s) {
        return static_cast<double>((G::next(s) >> 11) + 1) * kTwoM53;
    }
    static double u53_lower(void* s) { return static_cast<double>(G::next(s) >> 11) * kTwoM53; }
    static double u53_even(void* s) {
        const uint64_t a = G::next(s) >> 11;
        return static_cast<double>(a + (a & 1)) * kTwoM53;
    }
    // Bounded: an all-zero state (refused at seeding) must still return.
    static double u64_open(void* s) {
        for (int i = 0; i < kMaxRedraws; ++i) {
            const uint64_t x = G::next(s);
            if (x == 0) continue;
            const double r = u64_to_double(x) * kTwoM64;
            if (r != 1.0) return r;
        }
        return 0.0;
    }
    static double u64_mid(void* s) {
        uint64_t v = G::next(s) | 1;
        if (v >= kRoundsToTwo64) v <<= kRoundsToOneShift;
        return u64_to_double(v) * kTwoM64;
    }
    static double u64_upper(void* s) { return (u64_to_double(G::next(s)) + 1.0) * kTwoM64; }
    static double u64_lower(void* s) {
        uint64_t v = G::next(s);
        if (v >= kRoundsToTwo64) v <<= kRoundsToOneShift;
        return u64_to_double(v) * kTwoM64;
    }
    static double u64_even(void* s) { return u64_to_double(G::next(s)) * kTwoM64; }

    static double full(void* s) {
        int e = -64;
        uint64_t x = G::next(s);
        while (x == 0) {
            e -= 64;
            if (e < kFullExponentFloor) return 0.0;
            x = G::next(s);
        }
        const int i = std::countl_zero(x);
        if (i > 0) {
            const uint64_t y = G::next(s);
            x = (x << i) | (y >> (64 - i));
            e -= i;
        }
        return std::ldexp(u64_to_double(x | 1), e);
    }
};

// ---- Conversions over 32-bit outputs at width W (32, or 31 for RANUNI) ------
template <class G, int W = 32>
struct Conv32 {
    static constexpr double kScale = W == 32 ? kTwoM32 : 1.0 / static_cast<double>(1ull << W);
    static uint32_t u32(void* s) { return G::next(s); }
    static uint64_t u64(void* s) {
        const uint64_t hi = G::next(s);
        return (hi << 32) | G::next(s);
    }
    static double open(void* s) {
        uint32_t k = 0;
        for (int i = 0; i < kMaxRedraws && k == 0; ++i) k = G::next(s);
        return static_cast<double>(k) * kScale;
    }
    static double mid(void* s) { return (static_cast<double>(G::next(s)) + 0.5) * kScale; }
    static double upper(void* s) { return (static_cast<double>(G::next(s)) + 1.0) * kScale; }
    static double lower(void* s) { return static_cast<double>(G::next(s)) * kScale; }
    static double even(void* s) {
        const uint32_t k = G::next(s);
        return (static_cast<double>(k) + static_cast<double>(k & 1)) * kScale;
    }
};

// Fills next_u32/next_u64/next_uniform/next_scaled and the 53/64-bit slots.
template <class G>
void fill_slots64(RngMethod* m) {
    using C = Conv64<G>;
    RngMethodOps& o = m->ops;
    o.next_u32 = C::u32;
    o.next_u64 = C::u64;
    o.next_uniform = C::u64_open;
    o.next_scaled = C::u64_even;
    o.uniform53_open = C::u53_open;
    o.uniform53_mid = C::u53_mid;
    o.uniform53_upper = C::u53_upper;
    o.uniform53_lower = C::u53_lower;
    o.uniform53_even = C::u53_even;
    o.uniform64_open = C::u64_open;
    o.uniform64_mid = C::u64_mid;
    o.uniform64_upper = C::u64_upper;
    o.uniform64_lower = C::u64_lower;
    o.uniform64_even = C::u64_even;
    o.uniform_full = C::full;
}

// Fills next_u32/next_u64/next_uniform/next_scaled and the 32-bit slots.
template <class G, int W = 32>
void fill_slots32(RngMethod* m) {
    using C = Conv32<G, W>;
    RngMethodOps& o = m->ops;
    o.next_u32 = C::u32;
    o.next_u64 = C::u64;
    o.next_uniform = C::open;
    o.next_scaled = C::lower;
    o.uniform32_open = C::open;
    o.uniform32_mid = C::mid;
    o.uniform32_upper = C::upper;
    o.uniform32_lower = C::lower;
    o.uniform32_even = C::even;
}

// ---- Word setter -------------------------------------------------------------
// Sets the first W 64-bit words of a state from seed material (see
// set_state_words in rng_method_common.cpp). With `refuse_zero`, material
// that would leave all W words zero is refused and the state kept.
int set_state_words(void* state, int words, const uint8_t* bytes, int64_t length, uint32_t flags,
                    bool refuse_zero);
// The 4-byte variant: the first 32-bit word only, nothing derived.
int set_state_word32(void* state, const uint8_t* bytes, int64_t length, uint32_t flags);

template <int W, bool RefuseZero>
int set_words(void* state, const uint8_t* bytes, int64_t length, uint32_t flags) {
    return set_state_words(state, W, bytes, length, flags, RefuseZero);
}

// ---- Dumps ---------------------------------------------------------------------
void dump_words64(const void* words, int64_t state_words, int64_t count);
void dump_words32(const void* words, int64_t state_words, int64_t count);

template <int StateBytes>
void dump64(const void* words, int64_t count) {
    dump_words64(words, StateBytes / 8, count);
}
template <int StateBytes>
void dump32(const void* words, int64_t count) {
    dump_words32(words, StateBytes / 4, count);
}

// ---- Installation ------------------------------------------------------------------
// Zeroes the record, sets capacities, capabilities, keyword and description,
// and announces the method.
void install_common(RngMethod* m, const char* keyword, const char* description,
                    uint64_t capabilities);
// Issues the state-size note and returns the size.
int note_state_size(const char* keyword, int size);

template <const char* Keyword, int Size>
int state_size() {
    return note_state_size(Keyword, Size);
}

// The seed value of a double seed: a missing value, 0 or less takes the
// automatic seed; anything else is mapped under the limit.
uint64_t seed_value_from_double64(double x);
uint32_t seed_value_from_double32(double x);
// A stream value from a double: the remainder by 2^bits, truncated and taken
// modulo 2^bits; `*given` is false for a missing value or 0.
uint64_t stream_value_from_double(double x, int bits, bool* given);

// XOR64's seeding and state-setting routines (shared by MH3).
void fill_xor64_seeding(RngMethod* m);

}  // namespace ovr::rng
