// Automatic seeds, seeds given as doubles, the hardware word source, the
// host clock and the keyed hashes used to derive state words.
#include <bit>
#include <cmath>
#include <cstring>

#include "peltrax/rng/rng.h"
#include "peltrax/rng/rng_hash.h"
#include "peltrax/rng/rng_host.h"

namespace ovr::rng {
namespace {

// Builds automatic seeds from a chain of sources: the stored setting wins, then the hardware
// instruction, then the moving clock, and zero is kept out of the result at each stage. Within
// that chain a zero means that a source gave nothing, which is why the hardware readers return it
// on failure. The remaining functions turn doubles into seeds, hash bytes or words from their
// arguments alone, and widen narrow text through the host.
constexpr char16_t kForcedSeedKey[] = u"qxbug.RNGSEED";
// Bounds the wait in clock_jitter, which would otherwise never end when rng_clock keeps returning
// the same value.
constexpr int kClockReadings = 10000000;
constexpr uint64_t kSmallSeed = 2048;
// Dropping 11 bits leaves at most 53, which a double holds exactly. Values up to 2048 are kept
// whole, because anything below 2048 would shift to 0; 2049 still gives 1.
constexpr int kSeedShift = 11;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr double kTwo53 = 9007199254740992.0;
constexpr double kTickScale = 1.0000000000000009;
// Retries of the hardware instruction before it counts as failed; the
// processor vendor's guidance is that ten attempts suffice.
constexpr int kRdrandRetries = 10;

#if defined(__x86_64__)
// The target attribute enables the instruction for this function alone, so callers must test the
// processor before calling it.
__attribute__((target("rdrnd"))) bool rdrand64_once(uint64_t* out) {
    unsigned long long v = 0;
    const int ok = __builtin_ia32_rdrand64_step(&v);
    *out = v;
    return ok != 0;
}
__attribute__((target("rdrnd"))) bool rdrand32_once(uint32_t* out) {
    unsigned int v = 0;
    const int ok = __builtin_ia32_rdrand32_step(&v);
    *out = v;
    return ok != 0;
}
#else
bool rdrand64_once(uint64_t* out) {
    *out = 0;
    return false;
}
bool rdrand32_once(uint32_t* out) {
    *out = 0;
    return false;
}
#endif

void report_rdrand_failure() {
    const RngArg args[] = {arg_int(kRdrandRetries)};
    rng_message(kLevelError, kMsgRdrandFailed, args, 1);
}

// Converts without an undefined cast. NaN and values at or below -2^63 give 0, other negatives
// wrap (-1.0 becomes 2^64 - 1), and 2^64 or more saturates.
uint64_t double_to_u64(double x) {
    if (!(x > 0.0))
        return x < 0.0 && x > -kTwo63 ? static_cast<uint64_t>(static_cast<int64_t>(x)) : 0;
    if (x >= kTwo64) return UINT64_MAX;
    if (x >= kTwo63) return static_cast<uint64_t>(x - kTwo63) + (1ull << 63);
    return static_cast<uint64_t>(x);
}

// An absent setting yields 0.0, which both automatic seeders take as no forced seed.
double forced_seed() { return qxnrdget(kForcedSeedKey, 0, 0.0); }

// Reads the clock until it moves; returns the first and the last reading.
void clock_jitter(double* first, double* last) {
    const double t0 = rng_clock();
    double t = t0;
    for (int i = 0; i < kClockReadings && t == t0; ++i) t = rng_clock();
    *first = t0;
    *last = t;
}

// r must lie between 1 and 31, since a shift by the full width is undefined; rotl64 has the same
// rule with 63.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

}  // namespace

// The bit test matches values whose top 16 bits are all ones; isnan adds the remaining NaN
// patterns.
bool rng_is_missing(double x) {
    return (std::bit_cast<uint64_t>(x) >> 48) == 0xffffu || std::isnan(x);
}

double rng_missing() { return std::bit_cast<double>(kMissingBits); }

uint64_t rng_auto_seed() {
    const uint64_t forced = double_to_u64(forced_seed());
    if (forced != 0) return forced;
    if (rng_rdrand_available()) {
        const uint64_t x = rng_rdrand64();
        if (x != 0) return x <= kSmallSeed ? x : x >> kSeedShift;
    }
    double t0, t;
    clock_jitter(&t0, &t);
    const RngHost& h = rng_host();
    uint64_t v = double_to_u64(1e9 * t);
    // Host words are optional and count as 0 when their callback is null. The sum may wrap, which
    // is harmless before fmix64 mixes it.
    v += h.query8_word ? h.query8_word(h.context) : 0;
    v += 2 * (h.task_word ? h.task_word(h.context) : 0) + 1;
    uint64_t seed = fmix64(v);
    if (seed > kSmallSeed) seed >>= kSeedShift;
    // A zero here would stand for "no seed" and leave some generators in a
    // state they never leave.
    return seed != 0 ? seed : 1;
}

int32_t rng_auto_seed32() {
    const double forced = forced_seed();
    // The range check comes first because casting an infinite or oversized double is undefined.
    // Just the low 32 bits count: 4294967297.0 forces 1, while 4294967296.0 leaves 0 and falls
    // through to the automatic sources.
    const int64_t whole =
        std::isfinite(forced) && std::fabs(forced) < kTwo63 ? static_cast<int64_t>(forced) : 0;
    const uint32_t low = static_cast<uint32_t>(whole);
    if (low != 0) return static_cast<int32_t>(low);
    uint32_t a = 0;
    if (rng_rdrand_available()) a = rng_rdrand32();
    if (a == 0) {
        double t0, t;
        clock_jitter(&t0, &t);
        // Dividing by the observed step magnifies small timing differences; a clock that never
        // moved skips the division by zero.
        if (t - t0 != 0.0) t = (kTickScale * t) / (t - t0);
        const double r = std::fmod(t, 4294967296.0);
        a = std::isfinite(r) ? static_cast<uint32_t>(static_cast<int64_t>(r)) : 0;
        if (a == 0) a = 1;
    }
    a &= 0x7fffffffu;
    // Both values are 0 modulo 2^31 - 1, so they are replaced, leaving automatic results in 1 to
    // 0x7ffffffe. A forced seed returns earlier and is not limited to this range.
    if (a == 0x7fffffffu || a == 0) a = 1;
    return static_cast<int32_t>(a);
}

// Whole numbers within limit pass unchanged and others are mapped by their mantissa. With limit
// 102, 0.75 has m = 0.75 and span 100, giving floor(0.5 * 100 + 1) = 51. The exponent is ignored,
// so 1.5 also gives 51. Missing, zero and negative input gives 0.0. Expects a limit of at least 2.
double rng_seed_from_double(double x, uint64_t limit) {
    if (rng_is_missing(x) || !(x > 0.0)) return 0.0;
    // The separate 2^64 test is needed because UINT64_MAX rounds up to 2^64 as a double, so the
    // last comparison alone would accept 2^64.
    if (x < kTwo64 && x == std::floor(x) && x <= static_cast<double>(limit)) return x;
    int e = 0;
    const double m = std::frexp(x, &e);
    const uint64_t L = static_cast<double>(limit) > kTwo53 ? (1ull << 53) : limit;
    const uint64_t span = L - 2;
    const double r = std::floor((m - 0.5) * 2.0 * static_cast<double>(span) + 1.0);
    if (r < 1.0 || r > static_cast<double>(L)) {
        const RngArg args[] = {arg_double(x), arg_long(L), arg_double(r)};
        rng_message(kLevelError, kMsgSeedMapRange, args, 3);
    }
    return r;
}

// Answers 1 only when the host query succeeds, the leading word is 0 and the feature bit is set.
// The record starts zeroed, so bytes the host leaves alone count as unsupported.
int rng_rdrand_available() {
    const RngHost& h = rng_host();
    if (!h.system_query) return 0;
    alignas(8) uint8_t record[kCpuRecordBytes] = {};
    if (h.system_query(h.context, kQueryProcessor, record, kQueryFlagsCpuRecord) != 0) return 0;
    uint32_t lead = 0;
    std::memcpy(&lead, record, sizeof lead);
    if (lead != 0) return 0;
    return (record[kCpuRecordRdrandByte] & kCpuRecordRdrandBit) ? 1 : 0;
}

uint64_t rng_rdrand64() {
    if (cpu_has_rdrand()) {
        uint64_t v = 0;
        for (int i = 0; i < kRdrandRetries; ++i)
            if (rdrand64_once(&v)) return v;
    }
    report_rdrand_failure();
    return 0;
}

uint32_t rng_rdrand32() {
    if (cpu_has_rdrand()) {
        uint32_t v = 0;
        for (int i = 0; i < kRdrandRetries; ++i)
            if (rdrand32_once(&v)) return v;
    }
    report_rdrand_failure();
    return 0;
}

double rng_clock() {
    const RngHost& h = rng_host();
    double pair[2] = {0.0, 0.0};
    // A failed query reads as time 0.0, which clock_jitter sees as a clock that stands still.
    if (!h.system_query || h.system_query(h.context, kQueryProcessor, pair, kQueryFlagsClock) != 0)
        return 0.0;
    return pair[0] - pair[1];
}

// Follows the 32-bit MurmurHash3 scheme. A negative length counts as empty, and 7 bytes make one
// block plus a 3-byte tail. Blocks are read in the machine's byte order, so results depend on it.
uint32_t rng_hash32(const void* bytes, int64_t length, uint32_t seed) {
    constexpr uint32_t c1 = 0xcc9e2d51u, c2 = 0x1b873593u;
    const auto* data = static_cast<const uint8_t*>(bytes);
    const int64_t n = length < 0 ? 0 : length;
    const int64_t blocks = n / 4;
    uint32_t h = seed;
    for (int64_t i = 0; i < blocks; ++i) {
        uint32_t k;
        std::memcpy(&k, data + 4 * i, 4);
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5 + 0xe6546b64u;
    }
    const uint8_t* tail = data + 4 * blocks;
    uint32_t k = 0;
    switch (n & 3) {
        case 3:
            k ^= static_cast<uint32_t>(tail[2]) << 16;
            [[fallthrough]];
        case 2:
            k ^= static_cast<uint32_t>(tail[1]) << 8;
            [[fallthrough]];
        case 1:
            k ^= tail[0];
            k *= c1;
            k = rotl32(k, 15);
            k *= c2;
            h ^= k;
    }
    // Trailing zero bytes leave h unchanged in the tail step, so the length is what tells such
    // inputs apart.
    h ^= static_cast<uint32_t>(n);
    return fmix32(h);
}

uint64_t rng_hash64(const uint64_t* words, int64_t count, uint64_t seed) {
    constexpr uint64_t c1 = 0x87c37b91114253d5ull, c2 = 0x4cf5ad432745937full;
    const int64_t n = count < 0 ? 0 : count;
    uint64_t h1 = seed, h2 = seed;
    for (int64_t i = 0; i < n; i += 2) {
        uint64_t k1 = words[i];
        // An odd count is completed with a word derived from the seed, so the loop always consumes
        // pairs.
        uint64_t k2 = i + 1 < n ? words[i + 1] : fmix64(seed);
        k1 *= c1;
        k1 = rotl64(k1, 31);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl64(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;
        k2 *= c2;
        k2 = rotl64(k2, 33);
        k2 *= c1;
        h2 ^= k2;
        h2 = rotl64(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }
    // Counts bytes after that padding: 3 words are hashed as 4 and give 32.
    const uint64_t len = static_cast<uint64_t>((n + 1) / 2 * 2) * 8;
    h1 ^= len;
    h2 ^= len;
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;
    return h1 ^ h2;
}

// out needs room for length units, and no terminator is written. The host counts in bytes, hence
// the doubling and halving. A missing callback is treated as status -1, and any failure returns 0.
int64_t rng_widen(const char* text, int64_t length, char16_t* out) {
    if (!text || length < 1 || !out) return 0;
    const RngHost& h = rng_host();
    int64_t written = 0;
    const int32_t status =
        h.widen ? h.widen(h.context, text, length, out, 2 * length, &written) : -1;
    if (status != 0) {
        if (h.report_status) h.report_status(h.context, static_cast<uint32_t>(status));
        return 0;
    }
    return written / 2;
}

}  // namespace ovr::rng
