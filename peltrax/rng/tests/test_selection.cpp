// Method selection: keywords and aliases, the default key, the fallback, and
// the fields every installer sets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "peltrax/rng/rng.h"
#include "peltrax/rng/tests/fake_host.h"

namespace ovr::rng {
namespace {

using testing::FakeHost;
using testing::u16;

// Checks that rng_select_method turns a name into an installed RngMethod and that the installers
// fill the record they are given. The two helpers run one selection on a local record and return
// the installed keyword with the status, for narrow and for UTF-16 text. FakeHost supplies what
// selection asks of its surroundings: the stored default name, the message setting and whether
// RDRAND is present. It also records the messages issued, so the installer test clears it before
// each count.
const uint32_t kUnknown = kStatusUnknownMethod;
const uint32_t kNoHardware = kStatusNoRdrand;

// The keyword is copied into a std::string because the record m ends with this call. The signed
// result is cast so that it compares with the unsigned status constants.
std::string select8(const char* text, uint32_t* status) {
    RngMethod m{};
    *status = static_cast<uint32_t>(rng_select_method(text, -1, &m, 0));
    return m.keyword;
}

// Narrow and wide text share one parameter, so kFlagWideRequest must go with UTF-16 text to say
// how wide its characters are.
std::string select16(const std::u16string& text, uint32_t* status) {
    RngMethod m{};
    *status = static_cast<uint32_t>(rng_select_method(text.c_str(), -1, &m, kFlagWideRequest));
    return m.keyword;
}

TEST(Selection, KeywordsAndAliases) {
    FakeHost host;
    host.rdrand = true;
    // Each row pairs the text asked for with the keyword that must be installed. Short names pick
    // one member of a family: TF gives FRY4X64 but TF2 gives FRY2X64, and MT gives MT64 although
    // the fallback is MTHYBRID. Case and surrounding blanks do not matter.
    const struct {
        const char* asked;
        const char* installed;
    } cases[] = {{"XOR64", "XOR64"},
                 {"xor128", "XOR128"},
                 {"XOR1024", "XOR1024"},
                 {"XOR4096", "XOR4096"},
                 {"XORGENS", "XORGENS"},
                 {"RDRAND", "RDRAND"},
                 {"HARD", "RDRAND"},
                 {"hardware", "RDRAND"},
                 {"TRNG", "RDRAND"},
                 {"SUBKEY32", "SUBKEY32"},
                 {"SUBKEY64", "SUBKEY64"},
                 {"RANUNI", "RANUNI"},
                 {"PCG32I", "PCG32I"},
                 {"PCG64I", "PCG64I"},
                 {"PCG", "PCG64I"},
                 {"MH3", "MH3"},
                 {"FRY2X32", "FRY2X32"},
                 {"THREEFRY2X32", "FRY2X32"},
                 {"FRY2X64", "FRY2X64"},
                 {"THREEFRY2X64", "FRY2X64"},
                 {"TF2", "FRY2X64"},
                 {"FRY4X64", "FRY4X64"},
                 {"THREEFRY4X64", "FRY4X64"},
                 {"THREEFRY", "FRY4X64"},
                 {"TF", "FRY4X64"},
                 {"TF4", "FRY4X64"},
                 {"MT1998", "MT1998"},
                 {"MT2002", "MT32"},
                 {"MT32", "MT32"},
                 {"MTHYBRID", "MTHYBRID"},
                 {"MT64", "MT64"},
                 {"  mt  ", "MT64"},
                 {"Mt64", "MT64"}};
    for (const auto& c : cases) {
        uint32_t status = 1;
        EXPECT_EQ(select8(c.asked, &status), c.installed) << c.asked;
        EXPECT_EQ(status, 0u) << c.asked;
        EXPECT_EQ(select16(u16(c.asked), &status), c.installed) << c.asked;
        EXPECT_EQ(status, 0u) << c.asked;
    }
}

TEST(Selection, UnknownOrTooLongFallsBackToHybridEvenWithADefault) {
    FakeHost host;
    // A valid default is stored on purpose: a request that names something unknown must end in
    // MTHYBRID, not in this XOR64.
    host.store[u"OSENV.OVR_RNG_METHOD"] = u"XOR64";
    uint32_t status = 0;
    // MTHYBRID followed by eight X has 16 characters, and trimming the last entry leaves the same
    // 16. Because the fallback is MTHYBRID too, only the status tells a refused name from one cut
    // to eight letters and accepted.
    for (const char* bad : {"XOR32", "ABC", "1MT", "MTHYBRIDXXXXXXXX", "  MTHYBRIDXXXXXXXX  "}) {
        EXPECT_EQ(select8(bad, &status), "MTHYBRID") << bad;
        EXPECT_EQ(status, kUnknown) << bad;
    }
    // Fifteen characters is still a keyword length (then simply unknown).
    EXPECT_EQ(select16(u"ABCDEFGHIJKLMNOP", &status), "MTHYBRID");
    EXPECT_EQ(status, kUnknown);
}

// Null, blank and empty requests all lead to the stored default. With nothing stored the result is
// MTHYBRID with status 0, so the keyword alone does not tell a default from a failed lookup.
TEST(Selection, DefaultComesFromTheNameValueStore) {
    FakeHost host;
    uint32_t status = 1;
    EXPECT_EQ(select8(nullptr, &status), "MTHYBRID");
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(select8("   ", &status), "MTHYBRID");
    EXPECT_EQ(status, 0u);
    host.store[u"OSENV.OVR_RNG_METHOD"] = u"xor64";
    EXPECT_EQ(select8("", &status), "XOR64");
    EXPECT_EQ(status, 0u);
    // The stored value is compared untrimmed.
    host.store[u"OSENV.OVR_RNG_METHOD"] = u" XOR64";
    EXPECT_EQ(select8(nullptr, &status), "MTHYBRID");
    EXPECT_EQ(status, kUnknown);
    // Only 14 characters are read: "THREEFRY4X64XX" would be cut, "THREEFRY4X64" is not.
    host.store[u"OSENV.OVR_RNG_METHOD"] = u"THREEFRY4X64";
    EXPECT_EQ(select8(nullptr, &status), "FRY4X64");
}

// These methods have seed_bytes 0 in the installer table below. Their refusal has its own status,
// distinct from kUnknown, although both cases install MTHYBRID.
TEST(Selection, MethodsWithoutSeedMaterialNeedTheHardwareInstruction) {
    FakeHost host;
    host.rdrand = false;
    uint32_t status = 0;
    for (const char* k : {"RDRAND", "XORGENS", "RANUNI", "TRNG"}) {
        EXPECT_EQ(select8(k, &status), "MTHYBRID") << k;
        EXPECT_EQ(status, kNoHardware) << k;
    }
    host.rdrand = true;
    EXPECT_EQ(select8("XORGENS", &status), "XORGENS");
    EXPECT_EQ(status, 0u);
}

// The name is valid, so the 0 belongs to the missing record: a null record is not reported as an
// error.
TEST(Selection, NullRecordDoesNothing) { EXPECT_EQ(rng_select_method("XOR64", -1, nullptr, 0), 0); }

// One expected row for an installer. The slot checks are derived from caps, and state_size is
// compared with what ops.state_size() returns, not with a field.
struct Fields {
    void (*install)(RngMethod*);
    const char* keyword;
    const char* description;
    uint64_t caps;
    uint64_t seed_bytes;
    int output_bits;
    uint64_t largest_seed;
    uint64_t largest_stream;
    int state_size;
};

TEST(Selection, InstallersSetTheirFields) {
    FakeHost host;
    const uint64_t M64 = UINT64_MAX, M32 = UINT32_MAX;
    // A state can be larger than its seed: MT64 takes 2496 seed bytes and has a state of 2504.
    // PCG32I stops at stream 0x7fffffff because its increment is twice the stream number plus one,
    // and 2 * 0x7fffffff + 1 = 0xffffffff just fits 32 bits.
    const Fields table[] = {
        {rng_install_xor64, "XOR64", "64-bit XORSHIFT64*", 0x1017, 8, 64, M64, 0, 8},
        {rng_install_xor128, "XOR128", "64-bit XORSHIFT128+", 0x1017, 16, 64, M64, 0, 16},
        {rng_install_xor1024, "XOR1024", "64-bit XORSHIFT1024*", 0x1017, 128, 64, M64, 0, 136},
        {rng_install_xor4096, "XOR4096", "64-bit XORSHIFT4096*", 0x1017, 512, 64, M64, 0, 520},
        {rng_install_xorgens, "XORGENS", "64-bit XORGENS*", 0x1013, 0, 64, M64, 0, 528},
        {rng_install_rdrand, "RDRAND", "Intel RDRAND", 0x3801, 0, 0, 0, 0, 0},
        {rng_install_subkey32, "SUBKEY32", "32-bit Subtract Key", 0x82f, 4, 32, M32, M32, 8},
        {rng_install_subkey64, "SUBKEY64", "64-bit Subtract Key", 0x1057, 8, 64, M64, M64, 16},
        {rng_install_ranuni, "RANUNI", "", 0x80a, 0, 31, M32, 0, 4},
        {rng_install_pcg32i, "PCG32I", "32-bit PCG32i", 0x82f, 4, 32, M32, 0x7fffffff, 8},
        {rng_install_pcg64i, "PCG64I", "64-bit PCG64i", 0x1057, 8, 64, M64, 0x7fffffffffffffff, 16},
        {rng_install_mh3, "MH3", "64-bit Murmur Hash 3", 0x1017, 8, 64, M64, 0, 8},
        {rng_install_fry2x32, "FRY2X32", "32-bit Random123 2x32-bit Threefry", 0xaaf, 8, 32, M32,
         M32, 28},
        {rng_install_fry2x64, "FRY2X64", "64-bit Random123 2x64-bit Threefry", 0x1557, 16, 64, M64,
         M64, 56},
        {rng_install_fry4x64, "FRY4X64", "64-bit Random123 4x64-bit Threefry", 0x1557, 32, 64, M64,
         M64, 104},
        {rng_install_mt64, "MT64", "64-bit Mersenne Twister", 0x1157, 2496, 64, M64, M64, 2504},
        {rng_install_mt1998, "MT1998", "1998 32-bit Mersenne Twister", 0x28af, 2496, 32, M32, M32,
         2500},
        {rng_install_mt32, "MT32", "2002 32-bit Mersenne Twister", 0x28af, 2496, 32, M32, M32,
         2500},
        {rng_install_mthybrid, "MTHYBRID", "Hybrid 1998/2002 32-bit Mersenne Twister", 0x28af, 2496,
         32, M32, M32, 2500},
    };
    host.store[u"OSENV.OVR_RNG_MESSAGES"] = u"INFO";
    for (const Fields& f : table) {
        RngMethod m;
        // A slot left untouched would hold 0xab bytes and look filled, so the nullptr checks below
        // depend on this pattern.
        std::memset(&m, 0xab, sizeof m);  // installation zeroes the record first
        host.clear();
        f.install(&m);
        EXPECT_STREQ(m.keyword, f.keyword);
        EXPECT_EQ(testing::narrow(m.keyword_wide), f.keyword);
        EXPECT_STREQ(m.description, f.description) << f.keyword;
        EXPECT_EQ(m.keyword_capacity, 16);
        EXPECT_EQ(m.description_capacity, 64);
        EXPECT_EQ(m.capabilities, f.caps) << f.keyword;
        EXPECT_EQ(m.seed_bytes, f.seed_bytes) << f.keyword;
        EXPECT_EQ(m.seed_bits, static_cast<int>(8 * f.seed_bytes)) << f.keyword;
        EXPECT_EQ(m.output_bits, f.output_bits) << f.keyword;
        EXPECT_EQ(m.largest_seed, f.largest_seed) << f.keyword;
        EXPECT_EQ(m.largest_stream, f.largest_stream) << f.keyword;
        // The installation note names the description, or the keyword without one.
        ASSERT_EQ(host.numbers(), std::vector<uint32_t>{kMsgMethodInstalled}) << f.keyword;
        EXPECT_EQ(testing::narrow(host.issued[0].args[0].text),
                  f.description[0] ? f.description : f.keyword);
        EXPECT_EQ(host.issued[0].level, kLevelNote);  // informational notes go out at level 2
        // Drops the installation note, so that issued[0] below is the message caused by calling
        // state_size().
        host.clear();
        EXPECT_EQ(m.ops.state_size(), f.state_size) << f.keyword;
        ASSERT_EQ(host.count(kMsgStateSize), 1);
        EXPECT_EQ(testing::narrow(host.issued[0].args[0].text), f.keyword);
        EXPECT_EQ(host.issued[0].args[1].i, f.state_size);
        // Every method has these slots; the reserved slot is always empty.
        for (int slot : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 18})
            EXPECT_NE(slot_address(m, slot), nullptr) << f.keyword << " slot " << slot;
        EXPECT_EQ(slot_address(m, 19), nullptr);
        EXPECT_EQ(slot_address(m, 12) != nullptr, (f.caps & kCapSeek32) != 0) << f.keyword;
        EXPECT_EQ(slot_address(m, 13) != nullptr, (f.caps & kCapSeek64) != 0) << f.keyword;
        // next_uniform is the open conversion of the method's width.
        const bool wide = (f.caps & kCapOutput64) != 0;
        // Addresses are compared, so slot 16 must hold the very function of slot 30 or slot 20,
        // not an equivalent one.
        EXPECT_EQ(slot_address(m, 16), slot_address(m, wide ? 30 : 20)) << f.keyword;
        EXPECT_EQ(slot_address(m, 35) != nullptr, wide) << f.keyword;
    }
}

}  // namespace
}  // namespace ovr::rng
