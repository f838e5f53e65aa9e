// Known answers of the generators: published sequences, independent oracles
// (the standard library's Mersenne Twisters) and Random123's own vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "peltrax/rng/rng.h"
#include "peltrax/rng/tests/fake_host.h"

namespace ovr::rng {
namespace {

using testing::FakeHost;

// Pins generators and helpers to fixed numbers, so a change in seeding, stepping or word order
// fails an equality. A generator test installs a method table into a Gen, seeds the state area or
// writes its words directly, and then draws through the slots; a stream, where used, is set after
// the seed. Drawing changes the state, so the order of the expectations is part of each test. The
// hash and ranuni_step tests call the library without a Gen.
struct Gen {
    RngMethod m{};
    alignas(16) unsigned char state[kStateStorageBytes]{};
    explicit Gen(void (*install)(RngMethod*)) { install(&m); }
    uint32_t u32() { return m.ops.next_u32(state); }
    uint64_t u64() { return m.ops.next_u64(state); }
};

TEST(KnownAnswers, Mt32MatchesTheStandardLibraryOracle) {
    FakeHost host;
    Gen g(rng_install_mt32);
    g.m.ops.seed32(g.state, 5489);
    std::mt19937 oracle(5489);  // the 2002 seeding
    uint32_t v = 0;
    for (int i = 1; i <= 10000; ++i) {
        v = g.u32();
        // Generator and oracle advance once per pass and must stay in step; the ASSERT stops at
        // the first difference, since later ones would follow from it.
        ASSERT_EQ(v, oracle()) << "output " << i;
        if (i == 1) {
            EXPECT_EQ(v, 3499211612u);
        }
    }
    EXPECT_EQ(v, 4123659995u);  // the 10000th, as published with the generator
}

TEST(KnownAnswers, Mt64MatchesTheStandardLibraryOracle) {
    FakeHost host;
    Gen g(rng_install_mt64);
    g.m.ops.seed64(g.state, 5489);
    std::mt19937_64 oracle(5489);
    uint64_t v = 0;
    for (int i = 1; i <= 10000; ++i) {
        v = g.u64();
        ASSERT_EQ(v, oracle()) << "output " << i;
        if (i == 1) {
            EXPECT_EQ(v, 14514284786278117030ull);
        }
    }
    EXPECT_EQ(v, 9981545732273789042ull);
}

TEST(KnownAnswers, Mt1998AndHybridSeedings) {
    FakeHost host;
    Gen g1998(rng_install_mt1998);
    g1998.m.ops.seed32(g1998.state, 4357);
    EXPECT_EQ(g1998.u32(), 3510405877u);

    // 5489 has low bits set: the hybrid takes the 1998 seeding.
    Gen hybrid(rng_install_mthybrid), same1998(rng_install_mt1998);
    hybrid.m.ops.seed32(hybrid.state, 5489);
    same1998.m.ops.seed32(same1998.state, 5489);
    // Equal values from both methods show that the hybrid took the 1998 path, not merely that its
    // output is stable.
    EXPECT_EQ(hybrid.u32(), 876359936u);
    EXPECT_EQ(same1998.u32(), 876359936u);

    // A multiple of 8192 takes the 2002 seeding.
    Gen h8192(rng_install_mthybrid);
    h8192.m.ops.seed32(h8192.state, 8192);
    std::mt19937 oracle(8192);
    const uint32_t first = h8192.u32();
    // 8192 is 2^13, so its low 13 bits are zero.
    EXPECT_EQ(first, 1156523123u);
    EXPECT_EQ(first, oracle());
}

TEST(KnownAnswers, Mh3IteratesTheFinalizer) {
    FakeHost host;
    Gen g(rng_install_mh3);
    g.m.ops.seed64(g.state, 1);
    // The first output is already the finalizer of the seed 1, not the seed itself.
    EXPECT_EQ(g.u64(), 0xB456BCFC34C2CB2Cull);
    EXPECT_EQ(g.u64(), 0x7D6E4AC38B2B1BE2ull);
}

TEST(KnownAnswers, Subkey32CountsDownByTheKey) {
    FakeHost host;
    Gen g(rng_install_subkey32);
    g.m.ops.seed32(g.state, 10);
    g.m.ops.stream32(g.state, 3);
    // The key is subtracted before each output: 10 - 3 = 7, then 4, then 1, and 1 - 3 wraps modulo
    // 2^32 to 4294967294.
    EXPECT_EQ(g.u32(), 7u);
    EXPECT_EQ(g.u32(), 4u);
    EXPECT_EQ(g.u32(), 1u);
    EXPECT_EQ(g.u32(), 4294967294u);

    Gen pair(rng_install_subkey32);
    pair.m.ops.seed32(pair.state, 10);
    pair.m.ops.stream32(pair.state, 3);
    // A 64-bit draw takes two outputs, the earlier one in the high half.
    EXPECT_EQ(pair.u64(), (7ull << 32) | 4u);

    Gen wide(rng_install_subkey64);
    wide.m.ops.seed64(wide.state, 10);
    wide.m.ops.stream64(wide.state, 3);
    EXPECT_EQ(wide.u32(), 0u);  // the high half of 7
    // The 32-bit draw used up the whole output 7, so the next value is 4 and not the low half of
    // 7.
    EXPECT_EQ(wide.u64(), 4u);
}

TEST(KnownAnswers, SeedHelpers) {
    FakeHost host;
    EXPECT_EQ(rng_seed_from_double(12345.0, UINT32_MAX), 12345.0);
    // 2.5 is 1.25 * 2^1; the fraction 0.25 of 2^32 gives 2^30 = 1073741824.
    EXPECT_EQ(rng_seed_from_double(2.5, UINT32_MAX), 1073741824.0);
    // Only the mantissa counts above the limit.
    EXPECT_EQ(rng_seed_from_double(5.0 * 0x1p40, UINT32_MAX), 1073741824.0);
    EXPECT_EQ(rng_seed_from_double(5.0 * 0x1p41, UINT32_MAX), 1073741824.0);
    // Negative numbers and NaN become 0, the value with which a seed slot picks an automatic seed.
    EXPECT_EQ(rng_seed_from_double(-3.0, UINT32_MAX), 0.0);
    EXPECT_EQ(rng_seed_from_double(std::nan(""), UINT32_MAX), 0.0);
}

// MurmurHash3 x86_32 reference values, computed with the published reference
// implementation: ("", 0) = 0, ("", 1) = 0x514e28b7, ("hello", 0) = 0x248bfa47.
TEST(KnownAnswers, Hash32MatchesReferenceValues) {
    EXPECT_EQ(rng_hash32("", 0, 0), 0u);
    EXPECT_EQ(rng_hash32("", 0, 1), 0x514e28b7u);
    EXPECT_EQ(rng_hash32("hello", 5, 0), 0x248bfa47u);
}

// Random123's published known-answer vectors (kat_vectors), 20 rounds.
TEST(KnownAnswers, ThreefryBlocksMatchPublishedVectors) {
    FakeHost host;
    {
        Gen g(rng_install_fry2x32);
        uint32_t* w = reinterpret_cast<uint32_t*>(g.state);  // counter, key, block, position
        const uint32_t ctr[2] = {0x243f6a88, 0x85a308d3}, key[2] = {0x13198a2e, 0x03707344};
        // Counter and key are written past the seeding, which would derive its own key. The
        // position stays 0 from Gen's zero fill, so the first draw computes a block.
        std::memcpy(w, ctr, 8);
        std::memcpy(w + 2, key, 8);
        EXPECT_EQ(g.u32(), 0xc4923a9cu);
        EXPECT_EQ(g.u32(), 0x483df7a0u);
    }
    {
        Gen g(rng_install_fry2x64);
        uint64_t* w = reinterpret_cast<uint64_t*>(g.state);
        const uint64_t v[4] = {0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0,
                               0x082efa98ec4e6c89};
        // The first two words are the counter and the last two the key.
        std::memcpy(w, v, 32);
        EXPECT_EQ(g.u64(), 0x263c7d30bb0f0af1ull);
        EXPECT_EQ(g.u64(), 0x56be8361d3311526ull);
    }
    {
        Gen g(rng_install_fry4x64);
        uint64_t* w = reinterpret_cast<uint64_t*>(g.state);
        const uint64_t v[8] = {0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0,
                               0x082efa98ec4e6c89, 0x452821e638d01377, 0xbe5466cf34e90c6c,
                               0xbe5466cf34e90c6c, 0xc0ac29b7c97c50dd};
        // Here four counter words come before four key words.
        std::memcpy(w, v, 64);
        EXPECT_EQ(g.u64(), 0xa7e8fde591651bd9ull);
        EXPECT_EQ(g.u64(), 0xbaafd0c30138319bull);
        EXPECT_EQ(g.u64(), 0x84a5c1a729e685b9ull);
        EXPECT_EQ(g.u64(), 0x901d406ccebc1ba4ull);
        // The block is used up: the counter moved on by one.
        EXPECT_EQ(w[0], 0x243f6a8885a308d4ull);
    }
}

TEST(KnownAnswers, RanuniStep) {
    uint32_t x = 1;
    // The state is replaced by state * 397204094 mod 2^31 - 1, and the result is the new state
    // divided by that modulus.
    const double first = ranuni_step(&x);
    EXPECT_EQ(x, 397204094u);
    EXPECT_DOUBLE_EQ(first, 397204094.0 / 2147483647.0);
    // The product stays below 2^58, so 64-bit arithmetic is exact.
    const uint64_t expected = (397204094ull * 397204094ull) % 2147483647ull;
    ranuni_step(&x);
    EXPECT_EQ(x, expected);
    // Exact for every 32-bit state: compare with the plain remainder.
    for (uint32_t s : {0u, 1u, 2147483646u, 2147483647u, 2147483648u, 4294967295u}) {
        uint32_t y = s;
        ranuni_step(&y);
        EXPECT_EQ(y, (397204094ull * s) % 2147483647ull) << s;
    }
}

}  // namespace
}  // namespace ovr::rng
