// Streams: set-up, seed and stream checks with their messages and statuses,
// re-initialisation, and the next seed.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "peltrax/rng/rng.h"
#include "peltrax/rng/rng_hash.h"
#include "peltrax/rng/tests/fake_host.h"

namespace ovr::rng {
namespace {

using testing::FakeHost;

// Takes streams through set-up and checks what rng_stream_setup leaves behind: status, seed,
// messages, state words and the draws that follow. make_stream returns a zeroed record, because
// set-up reads its request fields; a null method asks for the default. A test then fills in the
// seed, stream or substream, calls set-up, and looks at the stream and at the FakeHost. That host
// is a fixture member, so each test starts with a fresh message list, store and clock.
std::unique_ptr<RngStream> make_stream(const char* method = nullptr) {
    auto s = std::make_unique<RngStream>();
    std::memset(s.get(), 0, sizeof(RngStream));
    s->requested_method = method;
    return s;
}

// Calls the generator directly, past the variate functions and their caches. The state advances,
// so a second call continues the sequence unless the stream is set up again in between.
std::vector<double> draws(RngStream* s, int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(s->next_uniform(s->state));
    return out;
}

class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override { host.store[u"OSENV.OVR_RNG_MESSAGES"] = u"ALL"; }
    FakeHost host;
};

// Set-up answers a null stream with a plain 1, while the two lower calls return the status code
// itself.
TEST_F(StreamTest, NullStream) {
    EXPECT_EQ(rng_stream_setup(nullptr), 1);
    EXPECT_EQ(static_cast<uint32_t>(rng_stream_init(nullptr)), kStatusNullStream);
    EXPECT_EQ(static_cast<uint32_t>(rng_stream_apply_seed(nullptr)), kStatusNullStream);
}

TEST_F(StreamTest, RequestedSeedIsTakenExactly) {
    auto s = make_stream();
    s->seed_request = 12345;
    EXPECT_EQ(rng_stream_setup(s.get()), 0);
    EXPECT_EQ(s->status, 0);
    EXPECT_EQ(s->seed, 12345u);
    EXPECT_STREQ(s->method->keyword, "MTHYBRID");
    EXPECT_EQ(host.count(kMsgSeedChanged), 0);
    EXPECT_EQ(host.count(kMsgMethodInUseSeed), 0);  // the default method gives no note
    EXPECT_EQ(s->next_seed, 1011272156u);           // 32-bit outputs
    EXPECT_EQ(s->ready, 1);
    // The variate tables are filled.
    EXPECT_EQ(s->variates.one.normal, rng_normal);
    EXPECT_EQ(s->variates.array.weibull, rng_weibull_array);

    auto wide = make_stream("XOR64");
    wide->seed_request = 12345;
    rng_stream_setup(wide.get());
    EXPECT_EQ(wide->next_seed, 4178292473u);  // 64-bit outputs
    EXPECT_EQ(host.count(kMsgMethodInUseSeed), 1);
}

TEST_F(StreamTest, FractionalSeedIsMappedWithAWarning) {
    auto s = make_stream();
    s->seed_request = 2.5;
    rng_stream_setup(s.get());
    EXPECT_EQ(s->seed, 1073741824u);
    ASSERT_EQ(host.count(kMsgSeedChanged), 1);
    for (const auto& m : host.issued) {
        // Set-up issues other messages as well, so the warning is found by its number and not by
        // its position.
        if (m.number != kMsgSeedChanged) continue;
        EXPECT_EQ(m.level, kLevelWarning);
        ASSERT_EQ(m.args.size(), 5u);
        EXPECT_EQ(m.args[0].d, 2.5);
        EXPECT_EQ(m.args[1].u, UINT32_MAX);
        EXPECT_EQ(testing::narrow(m.args[2].text), "MTHYBRID");
        EXPECT_EQ(m.args[3].u, 1073741824u);
        EXPECT_EQ(m.args[4].u, 1073741824u);
    }
}

TEST_F(StreamTest, AutomaticSeedOnFirstInitIs31BitAndReappliedLater) {
    host.store[u"qxbug.RNGSEED"] = 42.0;
    auto s = make_stream("MT64");
    rng_stream_setup(s.get());
    EXPECT_EQ(s->seed, 42u);
    const auto first = draws(s.get(), 5);
    rng_stream_setup(s.get());  // no new seed: the same sequence again
    EXPECT_EQ(draws(s.get(), 5), first);
    // With the forced seed gone, the new streams below must get their seed from the automatic
    // source.
    host.store.erase(u"qxbug.RNGSEED");
    for (int i = 0; i < 5; ++i) {
        auto t = make_stream("MT64");
        rng_stream_setup(t.get());
        EXPECT_GT(t->seed, 0u);
        EXPECT_LE(t->seed, 0x7fffffffu);  // w0 is 0 on the first initialisation
    }
}

TEST_F(StreamTest, ForcedSeedServesBothWidths) {
    host.store[u"qxbug.RNGSEED"] = 42.0;
    EXPECT_EQ(rng_auto_seed(), 42u);
    EXPECT_EQ(rng_auto_seed32(), 42);
}

TEST_F(StreamTest, ClockJitterSeeds) {
    host.clock = {100.0, 100.0, 100.0, 100.5};
    // 31 bits: ticks = 1.0000000000000009 * 100.5 / 0.5, whole part 201.
    EXPECT_EQ(rng_auto_seed32(), 201);
    // The sum is 1e9 * 100.5 = 100500000000, plus 7 from query8_word, plus 2 * 3 from task_word,
    // plus 1. Shifting a 64-bit hash right by 11 leaves 53 bits, which a double holds exactly.
    host.clock = {100.0, 100.5};
    host.query8_word = 7;
    host.task_word = 3;
    // 64 bits: the finalizer of 1e9 * 100.5 + 7 + 2 * 3 + 1, shifted by 11.
    EXPECT_EQ(rng_auto_seed(), fmix64(100500000000ull + 7 + 7) >> 11);
    // A clock that never moves: the last of 10,000,000 readings is used.
    host.clock = {5.0};
    host.clock_next = 0;
    EXPECT_EQ(rng_auto_seed32(), 5);  // no ticks to count: the reading itself, 5
}

TEST_F(StreamTest, SeedForAMethodThatTakesNone) {
    // Without this the request would fall back to MTHYBRID, which takes a seed, and the status
    // tested here would not arise.
    host.rdrand = true;
    auto s = make_stream("RDRAND");
    s->seed_request = 7;
    rng_stream_setup(s.get());
    EXPECT_EQ(static_cast<uint32_t>(s->status), kStatusSeedUnsupported);
    EXPECT_EQ(host.count(kMsgSeedIgnored), 1);
    const double u = s->next_uniform(s->state);
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
}

TEST_F(StreamTest, StreamForAMethodThatOffersNone) {
    auto s = make_stream("XOR64");
    s->seed_request = 99;
    s->stream_request = 3;
    rng_stream_setup(s.get());
    EXPECT_EQ(static_cast<uint32_t>(s->status), kStatusStreamUnsupported);
    EXPECT_EQ(host.count(kMsgStreamIgnored), 1);
    auto plain = make_stream("XOR64");
    plain->seed_request = 99;
    rng_stream_setup(plain.get());
    EXPECT_EQ(draws(s.get(), 4), draws(plain.get(), 4));  // seeded as without a stream
}

TEST_F(StreamTest, InvalidRequestedStreams) {
    // The cases are a negative number, a fraction, and values too large. 4294967296 is 2^32, one
    // past the largest MT32 stream, and 18446744073709551616 is 2^64, one past the largest for
    // MT64. The last is far outside any 64-bit integer, so the range must be tested while the
    // request is still a double.
    for (auto [method, bad] : {std::pair{"MT32", -1.0},
                               {"MT32", 2.5},
                               {"MT32", 4294967296.0},
                               {"MT64", 18446744073709551616.0},
                               {"MT64", 1e300}}) {
        host.clear();
        auto s = make_stream(method);
        s->seed_request = 5;
        s->stream_request = bad;
        rng_stream_setup(s.get());
        EXPECT_EQ(static_cast<uint32_t>(s->status), kStatusStreamInvalid) << bad;
        EXPECT_EQ(host.count(kMsgStreamInvalid), 1) << bad;
    }
}

TEST_F(StreamTest, PackedStreamBeyondItsLimit) {
    auto s = make_stream("PCG32I");
    s->seed_request = 41;
    // The substream takes the low 21 bits of the packed number. PCG32I accepts 31 bits in all,
    // which leaves 10 for the stream: 1023 fits, while 1024 << 21 is 2^31 and does not.
    s->stream = 1024;
    s->substream = 5;
    rng_stream_setup(s.get());
    EXPECT_EQ(static_cast<uint32_t>(s->status), kStatusStreamInvalid);
    ASSERT_EQ(host.count(kMsgStreamLimit), 1);
    for (const auto& m : host.issued) {
        if (m.number == kMsgStreamLimit) {
            EXPECT_EQ(m.args[1].u, 1023u);
        }
    }
    // The packed value (1024 << 21) | 5, cut to 32 bits, is 5: increment 11.
    const uint32_t* w = static_cast<const uint32_t*>(s->state);
    EXPECT_EQ(w[1], 2u * 5u + 1u);
}

TEST_F(StreamTest, StreamsAndSubstreamsGiveDistinctSequences) {
    const char* methods[] = {"MT32", "MT64", "FRY2X32", "FRY2X64", "FRY4X64", "PCG32I", "PCG64I"};
    for (const char* method : methods) {
        std::vector<std::vector<double>> seen;
        // The pairs would expose a packing that merely adds the two numbers: (1, 0) would then
        // equal (0, 1), and (2, 0) would equal (1, 1). The seed is the same throughout, so
        // differences come from the pair alone.
        for (auto [stream, substream] : {std::pair{0, 0}, {1, 0}, {0, 1}, {2, 0}, {1, 1}}) {
            auto s = make_stream(method);
            s->seed_request = 2024;
            s->stream = stream;
            s->substream = substream;
            rng_stream_setup(s.get());
            EXPECT_EQ(s->status, 0) << method;
            const auto d = draws(s.get(), 8);
            for (const auto& other : seen) EXPECT_NE(d, other) << method;
            seen.push_back(d);
        }
    }
}

TEST_F(StreamTest, StreamNumbersReachTheRightStateWords) {
    auto sub32 = make_stream("SUBKEY32");
    sub32->seed_request = 10;
    sub32->stream = 1;
    rng_stream_setup(sub32.get());
    EXPECT_EQ(static_cast<const uint32_t*>(sub32->state)[1], 1u << 21);  // the key
    auto sub64 = make_stream("SUBKEY64");
    sub64->seed_request = 10;
    sub64->stream = 1;
    sub64->substream = 2;
    rng_stream_setup(sub64.get());
    EXPECT_EQ(static_cast<const uint64_t*>(sub64->state)[1], (1ull << 43) | 2);
    // The two-word Threefry puts a substream into the upper counter word.
    auto fry = make_stream("FRY2X64");
    fry->seed_request = 10;
    fry->substream = 5;
    rng_stream_setup(fry.get());
    EXPECT_EQ(static_cast<const uint64_t*>(fry->state)[1], fmix64(5));
    // A UTF-16 method name.
    auto wide = make_stream();
    wide->requested_method = u"  pcg32i ";
    // requested_method accepts either character width and carries no type, so this flag must be
    // set together with a UTF-16 name.
    wide->flags = kFlagWideRequest;
    wide->seed_request = 1;
    rng_stream_setup(wide.get());
    EXPECT_STREQ(wide->method->keyword, "PCG32I");
    EXPECT_EQ(wide->status, 0);
}

TEST_F(StreamTest, MethodNotesOnlyWhenNamed) {
    auto s = make_stream("PCG64I");
    s->seed_request = 77;
    s->stream = 3;
    rng_stream_setup(s.get());
    ASSERT_EQ(host.count(kMsgMethodInUseSeedStream), 1);
    for (const auto& m : host.issued) {
        if (m.number != kMsgMethodInUseSeedStream) continue;
        EXPECT_EQ(testing::narrow(m.args[0].text), "64-bit PCG64i");
        EXPECT_EQ(m.args[1].u, 77u);
        EXPECT_EQ(m.args[3].u, 3u);
    }
    host.clear();
    rng_stream_setup(s.get());  // same method: no second note
    EXPECT_EQ(host.count(kMsgMethodInUseSeedStream), 0);
}

TEST_F(StreamTest, SeedingClearsTheCaches) {
    auto s = make_stream();
    s->seed_request = 3;
    rng_stream_setup(s.get());
    rng_normal(s.get());
    // One normal draw produces two deviates and holds the second. Unless reseeding drops it, the
    // first normal after a reseed would still belong to the old sequence.
    EXPECT_EQ(s->normal_spare.held, 1);
    rng_gamma(s.get(), 2.5);
    rng_stream_apply_seed(s.get());
    EXPECT_EQ(s->normal_spare.held, 0);
    EXPECT_EQ(std::bit_cast<uint64_t>(s->gamma_cache.shape), kClearedCacheBits);
    EXPECT_EQ(std::bit_cast<uint64_t>(s->poisson_cache.mean), kClearedCacheBits);
    EXPECT_EQ(s->binomial_cache.n, kClearedBinomialN);
}

TEST_F(StreamTest, NewRequestedMethodSelectsAnew) {
    auto s = make_stream("XOR128");
    s->seed_request = 10;
    rng_stream_setup(s.get());
    EXPECT_STREQ(s->method->keyword, "XOR128");
    // Both sides are pointers: after set-up the request points at the method's own keyword.
    // Setting up again then finds nothing new, while assigning another name, as below, selects
    // again.
    EXPECT_EQ(s->requested_method, s->method->keyword);
    s->requested_method = "SUBKEY64";
    rng_stream_setup(s.get());
    EXPECT_STREQ(s->method->keyword, "SUBKEY64");
    EXPECT_EQ(testing::narrow(std::u16string(s->method_name)), "SUBKEY64");
}

TEST_F(StreamTest, UnknownMethodKeepsTheStatusAndStillDraws) {
    auto s = make_stream("NOPE");
    s->seed_request = 1;
    rng_stream_setup(s.get());
    // Seeding the fallback succeeds, yet it must not overwrite the status left by the failed
    // selection.
    EXPECT_EQ(static_cast<uint32_t>(s->status), kStatusUnknownMethod);
    EXPECT_STREQ(s->method->keyword, "MTHYBRID");
    const double u = s->next_uniform(s->state);
    EXPECT_GT(u, 0.0);
}

}  // namespace
}  // namespace ovr::rng
