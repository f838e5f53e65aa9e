// Generator methods through their slots: seeding round trips, streams, state
// setters and dumps, conversions at their edges, and the all-zero state.
#include <Random123/threefry.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "peltrax/rng/rng.h"
#include "peltrax/rng/rng_hash.h"
#include "peltrax/rng/rng_host.h"
#include "peltrax/rng/rng_method_common.h"
#include "peltrax/rng/tests/fake_host.h"
#include "peltrax/rng/tests/gen_fixture.h"

namespace ovr::rng {
namespace {

using testing::FakeHost;
using testing::Gen;

using Installer = void (*)(RngMethod*);
// Drives the generators through their slots and compares states and outputs, often by running two
// Gen objects side by side from the same seed. Gen zero-fills its state area, so whole areas can
// be compared with memcmp, unused tail included. Expected values come from formulas written out
// here, from fmix64 and fmix32, from Random123 and from exact powers of two. Several tests read or
// write state words at fixed places and so depend on the state layouts. This table feeds the
// seeding and stream tests; the RDRAND method is left out and has tests of its own.
const Installer kSeeded[] = {rng_install_xor64,    rng_install_xor128,  rng_install_xor1024,
                             rng_install_xor4096,  rng_install_xorgens, rng_install_subkey32,
                             rng_install_subkey64, rng_install_ranuni,  rng_install_pcg32i,
                             rng_install_pcg64i,   rng_install_mh3,     rng_install_fry2x32,
                             rng_install_fry2x64,  rng_install_fry4x64, rng_install_mt64,
                             rng_install_mt1998,   rng_install_mt32,    rng_install_mthybrid};

TEST(Methods, SeedAsDoubleMatchesIntegerSeed) {
    FakeHost host;
    for (Installer install : kSeeded) {
        Gen a(install), b(install), c(install), d(install);
        // The range a fractional seed is spread over follows the output width, so the expected
        // value must be mapped with the same limit as the method uses.
        const bool narrow = a.m.output_bits <= 32;
        const uint64_t limit = narrow ? UINT32_MAX : UINT64_MAX;
        // 5.0 is a whole number in range and has to act exactly like the integer 5.
        a.m.ops.seed_double(a.state, 5.0);
        b.m.ops.seed64(b.state, 5);
        EXPECT_EQ(std::memcmp(a.state, b.state, kStateStorageBytes), 0) << a.m.keyword;
        c.m.ops.seed_double(c.state, 2.5);
        // For the 32-bit limit 2.5 becomes 2^30, as its fraction beyond the leading bit is 0.25.
        const uint64_t mapped = static_cast<uint64_t>(rng_seed_from_double(2.5, limit));
        d.m.ops.seed64(d.state, mapped);
        EXPECT_EQ(std::memcmp(c.state, d.state, kStateStorageBytes), 0) << a.m.keyword;
        // Zero asks for an automatic seed: with a forced seed, that seed.
        host.store[u"qxbug.RNGSEED"] = 9.0;
        Gen e(install), f(install);
        e.m.ops.seed64(e.state, 0);
        f.m.ops.seed64(f.state, 9);
        EXPECT_EQ(std::memcmp(e.state, f.state, kStateStorageBytes), 0) << a.m.keyword;
        // The host outlives this pass, so the forced seed is removed before the next method is
        // tested.
        host.store.erase(u"qxbug.RNGSEED");
    }
}

TEST(Methods, ZeroStreamAndSubstreamLeaveTheStateAlone) {
    FakeHost host;
    for (Installer install : kSeeded) {
        Gen a(install), b(install);
        a.m.ops.seed32(a.state, 77);
        b.m.ops.seed32(b.state, 77);
        // The five calls run one after another on the same state, and the single comparison at the
        // end covers them together.
        a.m.ops.stream32(a.state, 0);
        a.m.ops.stream64(a.state, 0);
        a.m.ops.substream32(a.state, 0);
        a.m.ops.substream64(a.state, 0);
        a.m.ops.stream_double(a.state, 0.0);
        EXPECT_EQ(std::memcmp(a.state, b.state, kStateStorageBytes), 0) << a.m.keyword;
    }
}

TEST(Methods, Xor128SeedingAndStep) {
    FakeHost host;
    Gen g(rng_install_xor128);
    g.m.ops.seed64(g.state, 1234);
    uint64_t* w = g.words<uint64_t>();
    // The seed goes in unchanged as the first word, and the second is fmix64(seed + 1).
    EXPECT_EQ(w[0], 1234u);
    EXPECT_EQ(w[1], fmix64(1235));
    // Copies taken before the draw, because w points into the live state.
    const uint64_t a = w[0], b = w[1];
    const uint64_t t = a ^ (a << 23);
    const uint64_t u = t ^ b ^ (t >> 17) ^ (b >> 26);
    // The sum b + u is both the output and the new second word, while the old second word moves to
    // the front.
    EXPECT_EQ(g.u64(), b + u);
    EXPECT_EQ(w[1], b + u);
    EXPECT_EQ(w[0], b);
}

TEST(Methods, PositionsAfterSeeding) {
    FakeHost host;
    Gen x1024(rng_install_xor1024), xg(rng_install_xorgens);
    x1024.m.ops.seed64(x1024.state, 3);
    xg.m.ops.seed64(xg.state, 3);
    // The position follows the ring: 16 words of 8 bytes put it at offset 128.
    EXPECT_EQ(*reinterpret_cast<int32_t*>(x1024.state + 128), 0);
    // Here 65 eight-byte words come first, hence offset 520. Position 63 is the last of a 64-word
    // ring, so the next step wraps round to x[0].
    EXPECT_EQ(*reinterpret_cast<int32_t*>(xg.state + 520), 63);
    const uint64_t before = xg.words<uint64_t>()[0];
    xg.u64();  // the first output updates x[0]
    EXPECT_NE(xg.words<uint64_t>()[0], before);
}

TEST(Methods, NarrowDrawAdvancesOneStep) {
    FakeHost host;
    for (Installer install :
         {rng_install_xor64, rng_install_xor4096, rng_install_xorgens, rng_install_mh3,
          rng_install_pcg64i, rng_install_mt64, rng_install_fry4x64}) {
        Gen a(install), b(install);
        a.m.ops.seed64(a.state, 11);
        b.m.ops.seed64(b.state, 11);
        const uint64_t wide = a.u64();
        // A 32-bit draw from a 64-bit method returns the high half and discards the low one; the
        // equal draws that follow show that both states moved by one step.
        EXPECT_EQ(b.u32(), static_cast<uint32_t>(wide >> 32)) << a.m.keyword;
        EXPECT_EQ(a.u64(), b.u64()) << a.m.keyword;
    }
    for (Installer install : {rng_install_pcg32i, rng_install_mt32, rng_install_fry2x32}) {
        Gen a(install), b(install);
        a.m.ops.seed32(a.state, 11);
        b.m.ops.seed32(b.state, 11);
        // Declarators in one declaration are evaluated from left to right, so first is the earlier
        // output, which a 64-bit draw places in the high half.
        const uint32_t first = a.u32(), second = a.u32();
        EXPECT_EQ(b.u64(), (uint64_t{first} << 32) | second) << a.m.keyword;
    }
}

TEST(Methods, WordSetter) {
    FakeHost host;
    const uint8_t three[3] = {1, 2, 3};
    Gen g(rng_install_xor128);
    // Mode 0 pads the bytes with zeros to a little-endian word, so 1, 2, 3 become 0x030201, and
    // derives the next word with fmix64. The calls here that return 4 supply fewer bytes than the
    // words they set.
    EXPECT_EQ(g.m.ops.set_state_bytes(g.state, three, 3, 0), 4);
    EXPECT_EQ(g.words<uint64_t>()[0], 0x030201u);
    EXPECT_EQ(g.words<uint64_t>()[1], fmix64(0x030201u));
    // Mode 2 repeats the bytes over the whole state instead: byte 3 is 1 again, and so is byte 15.
    EXPECT_EQ(g.m.ops.set_state_bytes(g.state, three, 3, 2), 3);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(g.state[i], three[i % 3]);
    EXPECT_EQ(g.m.ops.set_state_bytes(g.state, three, 0, 0), 0);
    Gen xg(rng_install_xorgens);
    // XORGENS has no use for state bytes and answers -1.
    EXPECT_EQ(xg.m.ops.set_state_bytes(xg.state, three, 3, 0), -1);
    Gen fry(rng_install_fry4x64);
    fry.m.ops.seed64(fry.state, 5);
    // Words 0 to 3 are the counter and the key starts at word 4; it is read first so that it can
    // be compared after the call.
    const uint64_t key0 = fry.words<uint64_t>()[4];
    const uint8_t eight[8] = {9, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(fry.m.ops.set_state_bytes(fry.state, eight, 8, 0), 4);
    const uint64_t* c = fry.words<uint64_t>();
    EXPECT_EQ(c[0], 9u);
    // Each further counter word is fmix64 of the one before it, so 8 bytes fill all four.
    EXPECT_EQ(c[1], fmix64(9));
    EXPECT_EQ(c[2], fmix64(fmix64(9)));
    EXPECT_EQ(c[3], fmix64(fmix64(fmix64(9))));
    EXPECT_EQ(c[4], key0);  // the key stays
    Gen sub(rng_install_subkey32);
    sub.m.ops.seed32(sub.state, 10);
    sub.m.ops.stream32(sub.state, 3);
    EXPECT_EQ(sub.m.ops.set_state_bytes(sub.state, three, 2, 0), 4);
    EXPECT_EQ(sub.words<uint32_t>()[0], 0x0201u);
    // The second word is the key set by stream 3; the state bytes replace the running value and
    // leave the key.
    EXPECT_EQ(sub.words<uint32_t>()[1], 3u);
}

TEST(Methods, AllZeroStatesAreRefused) {
    FakeHost host;
    // 2496 bytes are 312 words of 64 bits or 624 of 32 bits, the size of a Mersenne Twister state;
    // the array must be at least as long as the largest seed_bytes used below.
    const uint8_t zeros[2496] = {};
    for (Installer install : {rng_install_xor64, rng_install_xor128, rng_install_xor1024,
                              rng_install_xor4096, rng_install_mh3, rng_install_mt64,
                              rng_install_mt1998, rng_install_mt32, rng_install_mthybrid}) {
        Gen g(install);
        // Seeding first gives the refused call a non-zero state that it has to leave untouched.
        g.m.ops.seed64(g.state, 21);
        unsigned char before[kStateStorageBytes];
        std::memcpy(before, g.state, sizeof before);
        EXPECT_EQ(g.m.ops.set_state_bytes(g.state, zeros, static_cast<int64_t>(g.m.seed_bytes), 0),
                  kSetRefusedZeroState)
            << g.m.keyword;
        EXPECT_EQ(std::memcmp(before, g.state, sizeof before), 0) << g.m.keyword;
        const double u = g.uniform();
        EXPECT_GT(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
    // MT1998's 64-bit seed with equal halves folds to 0.
    Gen mt(rng_install_mt1998);
    mt.m.ops.seed32(mt.state, 5);
    EXPECT_EQ(mt.m.ops.seed64(mt.state, 0x1234567812345678ull), kSetRefusedZeroState);
    // The first word still holds the earlier seed 5, so the refusal came before any write.
    EXPECT_EQ(mt.words<uint32_t>()[0], 5u);
}

TEST(Methods, ZeroStatesStillReturn) {
    FakeHost host;
    // A zero-filled state: never seeded. Every draw must come back.
    for (Installer install : {rng_install_xor64, rng_install_mh3, rng_install_mt32,
                              rng_install_mt64, rng_install_xor1024}) {
        Gen g(install);
        // These generators map an all-zero state to itself, so a loop that redraws until it gets a
        // non-zero value would not end; the draw gives up and returns 0.0.
        EXPECT_EQ(g.uniform(), 0.0) << g.m.keyword;
        // The uniform_full slot may be null, in which case there is nothing to check.
        EXPECT_EQ(g.m.ops.uniform_full ? g.m.ops.uniform_full(g.state) : 0.0, 0.0);
    }
}

TEST(Methods, Mt32NeverDeliversZero) {
    FakeHost host;
    Gen g(rng_install_mt32);
    g.m.ops.seed32(g.state, 1);
    for (int i = 0; i < 100000; ++i) ASSERT_NE(g.u32(), 0u);
    // Without zero outputs, excluding 0 needs no separate code, so these slots share one function.
    EXPECT_EQ(g.m.ops.uniform32_lower, g.m.ops.uniform32_open);
    EXPECT_EQ(g.m.ops.next_scaled, g.m.ops.uniform32_open);
    Gen n(rng_install_mt32), k(rng_install_mt32);
    n.m.ops.seed32(n.state, 3);
    k.m.ops.seed32(k.state, 3);
    // The factor lies just below 2^-32, which keeps even the largest output, 4294967295, under 1.0
    // after scaling.
    EXPECT_EQ(n.m.ops.next_native(n.state), k.u32() * 0x1.fffffffffffffp-33);
}

TEST(Methods, SixtyFourBitConversionsAtTheTop) {
    FakeHost host;
    Gen g(rng_install_subkey64);  // key 0: every output repeats the seed
    // Doubles just below 2^64 are 2048 apart. 2^64 - 1024 lies midway and rounds to even, up to
    // 2^64; one less rounds down to 2^64 - 2048. The lower and mid forms must stay under 1.0 for
    // such outputs, while the even form may reach it.
    for (uint64_t x : {0xFFFFFFFFFFFFFC00ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFBFFull}) {
        g.m.ops.seed64(g.state, x);
        EXPECT_LT(g.m.ops.uniform64_lower(g.state), 1.0);
        EXPECT_LT(g.m.ops.uniform64_mid(g.state), 1.0);
        EXPECT_EQ(g.m.ops.uniform64_even(g.state),
                  x >= 0xFFFFFFFFFFFFFC00ull ? 1.0 : 0x1p-64 * 0xFFFFFFFFFFFFF800ull);
    }
    g.m.ops.seed64(g.state, 1);
    // 2^63 + 1 does not fit the 53 bits of a double and becomes 2^63, so the expected value is
    // 2^63 * 2^-127 = 2^-64.
    EXPECT_EQ(g.m.ops.uniform_full(g.state),
              std::ldexp(static_cast<double>((1ull << 63) | 1), -127));
    EXPECT_EQ(g.m.ops.uniform53_mid(g.state), 0x1p-53);
    // The top 53 bits of the output 1 are zero, and the upper form adds one before scaling: (0 +
    // 1) * 2^-53.
    EXPECT_EQ(g.m.ops.uniform53_upper(g.state), 0x1p-53);
    EXPECT_EQ(g.m.ops.uniform53_open(g.state), 0.0);  // 99 zero draws
    EXPECT_EQ(g.m.ops.uniform64_upper(g.state), (1.0 + 1.0) * 0x1p-64);
}

TEST(Methods, SubkeyEdges) {
    FakeHost host;
    Gen g(rng_install_subkey32);
    g.m.ops.seed32(g.state, 10);  // key 0: the seed for ever
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g.u32(), 10u);
    EXPECT_EQ(g.uniform(), 10 * 0x1p-32);
    Gen skip(rng_install_subkey32);
    skip.m.ops.seed32(skip.state, 6);
    skip.m.ops.stream32(skip.state, 3);
    EXPECT_EQ(skip.m.ops.uniform32_open(skip.state), 3 * 0x1p-32);
    // From 3 the next value is 0, which the open form skips; the one after it is 0 - 3 =
    // 4294967293 modulo 2^32.
    EXPECT_EQ(skip.m.ops.uniform32_open(skip.state), 4294967293.0 * 0x1p-32);
    // Stream 1 gives the key 2^21: the values repeat after 2048 outputs.
    Gen cycle(rng_install_subkey32);
    cycle.m.ops.seed32(cycle.state, 10);
    // The slot takes the key itself, so the shift is written out. 2^32 / 2^21 = 2048 steps bring
    // the value back.
    cycle.m.ops.stream32(cycle.state, 1u << 21);
    const uint32_t first = cycle.u32();
    for (int i = 1; i < 2048; ++i) ASSERT_NE(cycle.u32(), first);
    // The loop made outputs 2 to 2048, so this is number 2049.
    EXPECT_EQ(cycle.u32(), first);
}

TEST(Methods, RanuniEdges) {
    FakeHost host;
    Gen g(rng_install_ranuni);
    g.m.ops.seed32(g.state, 1);
    EXPECT_EQ(g.u32(), 397204094u);
    EXPECT_DOUBLE_EQ(
        g.m.ops.next_native(g.state),
        static_cast<double>((397204094ull * 397204094ull) % 2147483647ull) / 2147483647.0);
    // Both seeds are multiples of the modulus 2^31 - 1, so the first step gives 0 and the state
    // can never leave it.
    for (uint32_t bad : {2147483647u, 4294967294u}) {
        Gen z(rng_install_ranuni);
        z.m.ops.seed32(z.state, bad);
        EXPECT_EQ(z.u32(), 0u);
        EXPECT_EQ(z.uniform(), 0.0);
    }
    Gen p(rng_install_ranuni);
    p.m.ops.seed32(p.state, 12345);
    for (int i = 0; i < 1000; ++i) {
        const uint64_t v = p.u64();
        // Each half is one output below 2^31, which leaves bits 31 and 63 clear.
        ASSERT_EQ(v & ((1ull << 31) | (1ull << 63)), 0u);
        const double u = p.uniform();
        ASSERT_GT(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

TEST(Methods, PcgSeedAndIncrement) {
    FakeHost host;
    Gen g(rng_install_pcg32i);
    g.m.ops.seed32(g.state, 41);
    EXPECT_EQ(g.words<uint32_t>()[0], 42u);
    EXPECT_EQ(g.words<uint32_t>()[1], 1u);
    // The output is computed from the state after the step: s = 1342677939 modulo 2^32, s >> 28 is
    // 5, and so the first shift is by 9.
    const uint32_t s = 42u * 747796405u + 1u;
    const uint32_t w = (s ^ (s >> ((s >> 28) + 4))) * 277803737u;
    EXPECT_EQ(g.u32(), w ^ (w >> 22));
    Gen st(rng_install_pcg32i);
    st.m.ops.seed32(st.state, 41);
    st.m.ops.stream32(st.state, 5u << 21);
    // The increment is twice the stream value plus one, which keeps it odd, as a full period
    // modulo 2^32 requires: 2 * (5 * 2^21) + 1 = 20971521.
    EXPECT_EQ(st.words<uint32_t>()[1], (1u << 22) * 5u + 1u);
    // The state is again seed plus increment, 41 + 20971521, just as 42 was 41 + 1 before the
    // stream was set.
    EXPECT_EQ(st.words<uint32_t>()[0], 42u + (1u << 22) * 5u);
}

TEST(Methods, ThreefryAgainstTheBlockFunction) {
    FakeHost host;
    const uint64_t s = 0x0123456789abcdefull;
    Gen g(rng_install_fry4x64);
    g.m.ops.seed64(g.state, s);
    // The key is derived from the seed as s, fmix64(s + 1), fmix64(s + 2) and fmix64(s + 3), and
    // the first block uses counter 1, not 0.
    const threefry4x64_key_t key = {{s, fmix64(s + 1), fmix64(s + 2), fmix64(s + 3)}};
    const threefry4x64_ctr_t b1 = threefry4x64_R(20, threefry4x64_ctr_t{{1, 0, 0, 0}}, key);
    const threefry4x64_ctr_t b2 = threefry4x64_R(20, threefry4x64_ctr_t{{2, 0, 0, 0}}, key);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.u64(), b1.v[i]);
    // The fifth draw has used up block one and must come from counter 2.
    EXPECT_EQ(g.u64(), b2.v[0]);

    // Stream and substream commute in the four-word method.
    Gen a(rng_install_fry4x64), b(rng_install_fry4x64);
    a.m.ops.seed64(a.state, 3);
    b.m.ops.seed64(b.state, 3);
    a.m.ops.stream64(a.state, 7);
    a.m.ops.substream64(a.state, 9);
    b.m.ops.substream64(b.state, 9);
    b.m.ops.stream64(b.state, 7);
    // 104 bytes are 13 words: four each of counter, key and block, and one with the position.
    EXPECT_EQ(std::memcmp(a.state, b.state, 104), 0);

    // A 64-bit seed of FRY2X32 folds; 2^32 + 1 folds to 0 and is used as 0.
    Gen f(rng_install_fry2x32);
    f.m.ops.seed64(f.state, (1ull << 32) + 1);
    EXPECT_EQ(f.words<uint32_t>()[2], 0u);
    // The second key word is derived from the folded seed, 0 + 1, and not from the original 64
    // bits.
    EXPECT_EQ(f.words<uint32_t>()[3], fmix32(1));
}

TEST(Methods, ThreefryCounterCarryAndSeek) {
    FakeHost host;
    Gen g(rng_install_fry2x64);
    g.m.ops.seed64(g.state, 1);
    uint64_t* w = g.words<uint64_t>();
    // Two draws use up the block, after which the counter moves on; from its maximum the low word
    // wraps to 0 and carries into the high word.
    w[0] = UINT64_MAX;
    g.u64();
    g.u64();
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 1u);
    // next_u32 after one next_u64 takes the second output of the block.
    Gen a(rng_install_fry2x64), b(rng_install_fry2x64);
    a.m.ops.seed64(a.state, 8);
    b.m.ops.seed64(b.state, 8);
    a.u64();
    b.u64();
    EXPECT_EQ(a.u32(), static_cast<uint32_t>(b.u64() >> 32));
    // seek(2k + 1) computes at once; seek(2k) leaves the block for the next draw.
    Gen c(rng_install_fry2x64), d(rng_install_fry2x64);
    c.m.ops.seed64(c.state, 8);
    d.m.ops.seed64(d.state, 8);
    c.m.ops.seek64(c.state, 7);
    d.m.ops.seek64(d.state, 6);
    // Outputs 6 and 7 are the two words of block 3, so after one draw d stands where c already is.
    d.u64();
    EXPECT_EQ(c.u64(), d.u64());
    // Block 3 came from counter 3; drawing its second word used it up and moved the counter to 4.
    EXPECT_EQ(c.words<uint64_t>()[0], 4u);
    Gen e(rng_install_fry2x32);
    e.m.ops.seed32(e.state, 8);
    // Word 2 in 64-bit units is the block, after 8 bytes of counter and 8 of key. Seeking to the
    // even position 4 sets the counter to 2 and must not recompute it.
    const uint64_t block_before = e.words<uint64_t>()[2];
    e.m.ops.seek32(e.state, 4);
    EXPECT_EQ(e.words<uint64_t>()[2], block_before);
    EXPECT_EQ(e.words<uint32_t>()[0], 2u);
}

// ---- Dumps ----------------------------------------------------------------------------
TEST(Methods, DumpsPrintRowsAndTheOmissionLine) {
    FakeHost host;
    Gen g(rng_install_xor1024);
    g.m.ops.seed64(g.state, 1);
    g.m.ops.dump_state64(g.state, 17);
    // 17 words give four rows of four and one row of one. Arguments alternate between index and
    // value, so args[0] is an index and args[1] the word beside it.
    ASSERT_EQ(host.printed.size(), 5u);
    EXPECT_EQ(host.printed[0].format, u"   %3i: %16llx  %3i: %16llx  %3i: %16llx  %3i: %16llx");
    EXPECT_EQ(host.printed[4].format, u"   %3i: %16llx");
    EXPECT_EQ(host.printed[4].args[0].i, 16);
    EXPECT_EQ(host.printed[0].args[1].u, 1u);
    host.clear();
    g.m.ops.dump_state64(g.state, 5);
    // Words 0 to 3, then word 4, then the omission line.
    ASSERT_EQ(host.printed.size(), 3u);
    EXPECT_EQ(host.printed[2].format, u"        Further elements omitted.");
    host.clear();
    g.m.ops.dump_state32(g.state, 3);
    ASSERT_EQ(host.printed.size(), 2u);
    EXPECT_EQ(host.printed[0].format, u"   %3i: %8x  %3i: %8x  %3i: %8x");
    EXPECT_EQ(host.printed[0].args[1].u, 1u);

    Gen r(rng_install_ranuni);
    host.clear();
    // RANUNI's state is a single 32-bit word, so there is no 64-bit word to show and none to omit;
    // the 32-bit dump with limit 0 does leave one out and says so.
    r.m.ops.dump_state64(r.state, 0);
    r.m.ops.dump_state64(r.state, 10);
    EXPECT_TRUE(host.printed.empty());
    r.m.ops.dump_state32(r.state, 0);
    ASSERT_EQ(host.printed.size(), 1u);
    EXPECT_EQ(host.printed[0].format, u"        Further elements omitted.");

    Gen mt(rng_install_mt64);
    host.clear();
    mt.m.ops.dump_state64(mt.state, 400);
    EXPECT_EQ(host.printed.size(), 79u);  // 313 words: 78 rows of four and one of one
    host.clear();
    mt.m.ops.dump_state64(mt.state, 20);
    // Five rows of four and the omission line.
    EXPECT_EQ(host.printed.size(), 6u);
    Gen hw(rng_install_rdrand);
    host.clear();
    hw.m.ops.dump_state64(hw.state, 10);
    EXPECT_TRUE(host.printed.empty());
}

TEST(Methods, HardwareWithoutTheInstructionReturnsFixedValues) {
    FakeHost host;
    host.rdrand = false;
    Gen g(rng_install_rdrand);
    EXPECT_EQ(g.u32(), 0u);
    EXPECT_EQ(g.u64(), 0u);
    // The draw is 0, and the mid form adds a half before scaling: 0.5 * 2^-32 = 2^-33. The upper
    // form adds a whole one.
    EXPECT_EQ(g.m.ops.uniform32_mid(g.state), 0x1p-33);
    EXPECT_EQ(g.m.ops.uniform32_upper(g.state), 0x1p-32);
    EXPECT_EQ(g.m.ops.uniform53_upper(g.state), 0x1p-53);
    EXPECT_EQ(g.m.ops.uniform64_mid(g.state), 0x1p-64);
    EXPECT_EQ(g.m.ops.uniform_full(g.state), 0.0);
    EXPECT_EQ(g.uniform(), 0.0);  // bounded: returns instead of redrawing for ever
}

TEST(Methods, HardwareWithTheInstruction) {
    FakeHost host;
    host.rdrand = true;
    // The flag in the fake host only answers the library's query; the real processor must have the
    // instruction as well, or the draws below could not run.
    if (!cpu_has_rdrand()) GTEST_SKIP() << "this processor has no RDRAND";
    Gen g(rng_install_rdrand);
    Gen h(rng_install_rdrand);
    EXPECT_NE(g.u64(), h.u64());  // two streams never agree (with overwhelming probability)
    for (int i = 0; i < 1000; ++i) {
        const double m = g.m.ops.uniform32_mid(g.state);
        ASSERT_GT(m, 0.0);
        ASSERT_LT(m, 1.0);
    }
}

}  // namespace
}  // namespace ovr::rng

namespace ovr::rng {
namespace {

// The branch-free conversion rounds exactly as the plain conversion does.
TEST(Methods, WideConversionRoundsToNearestEven) {
    // These sit at rounding borders. 2^53 + 1 is a tie that goes down to 2^53, and 2^53 + 3 a tie
    // that goes up to 2^53 + 4. 0x8000000000000400 is a tie that goes down to 2^63, while one more
    // rounds up by 2048. The last two reach 2^64.
    const uint64_t edges[] = {0,
                              1,
                              (1ull << 53) + 1,
                              (1ull << 53) + 3,
                              0x7FFFFFFFFFFFFC00ull,
                              0x8000000000000400ull,
                              0x8000000000000401ull,
                              0xFFFFFFFFFFFFFBFFull,
                              0xFFFFFFFFFFFFFC00ull,
                              UINT64_MAX};
    for (uint64_t x : edges) EXPECT_EQ(u64_to_double(x), static_cast<double>(x)) << x;
    // A fixed start makes the million values the same in every run, so a failure can be repeated.
    uint64_t v = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 1000000; ++i) {
        v = fmix64(v + i);
        ASSERT_EQ(u64_to_double(v), static_cast<double>(v)) << v;
    }
}

}  // namespace
}  // namespace ovr::rng

namespace ovr::rng {
namespace {

// Each method's dumps cover its whole state: ceil(N / 4) rows, the last
// naming word N - 1, and no omission line.
TEST(Methods, DumpsCoverTheWholeState) {
    FakeHost host;
    host.rdrand = true;
    const struct {
        Installer install;
        // Counts of whole words of each width: 625 words of 32 bits hold 312 of 64, so the wide
        // dump of those twisters leaves out the last half word.
        int words64, words32;
    } cases[] = {{rng_install_xor64, 1, 2},      {rng_install_xor128, 2, 4},
                 {rng_install_xor1024, 17, 34},  {rng_install_xor4096, 65, 130},
                 {rng_install_xorgens, 66, 132}, {rng_install_subkey32, 1, 2},
                 {rng_install_subkey64, 2, 4},   {rng_install_ranuni, 0, 1},
                 {rng_install_pcg32i, 1, 2},     {rng_install_pcg64i, 2, 4},
                 {rng_install_mh3, 1, 2},        {rng_install_fry2x32, 3, 7},
                 {rng_install_fry2x64, 7, 14},   {rng_install_fry4x64, 13, 26},
                 {rng_install_mt64, 313, 626},   {rng_install_mt1998, 312, 625},
                 {rng_install_mt32, 312, 625},   {rng_install_mthybrid, 312, 625},
                 {rng_install_rdrand, 0, 0}};
    for (const auto& c : cases) {
        Gen g(c.install);
        for (int wide = 0; wide < 2; ++wide) {
            const int n = wide ? c.words64 : c.words32;
            host.clear();
            (wide ? g.m.ops.dump_state64 : g.m.ops.dump_state32)(g.state, 100000);
            // The limit of 100000 exceeds every count in the table, so an omission line would show
            // as one row too many. 17 words give (17 + 3) / 4 = 5 rows.
            ASSERT_EQ(host.printed.size(), static_cast<size_t>((n + 3) / 4)) << g.m.keyword;
            // Without rows there is no last line, and back() on an empty vector is undefined.
            if (n == 0) continue;
            const auto& last = host.printed.back();
            // Index and value come in pairs, so the next to last argument is the index of the
            // final word.
            EXPECT_EQ(last.args[last.args.size() - 2].i, n - 1) << g.m.keyword;
            const std::u16string entry = wide ? u"   %3i: %16llx" : u"   %3i: %8x";
            EXPECT_EQ(last.format.substr(0, entry.size()), entry) << g.m.keyword;
        }
    }
}

}  // namespace
}  // namespace ovr::rng
