// The Mersenne Twister methods: MT64, and MT1998, MT32 and MTHYBRID over one
// 32-bit generator with three seedings.
#include "peltrax/rng/rng_method_common.h"

namespace ovr::rng {
namespace {

// Produces outputs from a block of state words that is regenerated whole once its index reaches
// the end. Seeding fills the block from one number and sets the index to the end, so the first
// draw regenerates. Stream and substream calls then rehash the seeded words in place, so they
// belong after seeding and before drawing. The three 32-bit methods share state, generator and
// stream routines, and differ only in how fill32 expands the seed. Seed and stream routines return
// 2 for an argument of the method's own width and 1 for one of another type.
constexpr uint64_t kCaps32 = kCapDescription | kCapEveryMethod | kCapStateBytes | kCapSeed32 |
                             kCapStream32 | kCapSubstream32 | kCapOutput32 | kCapMarked;  // 0x28af
constexpr uint64_t kCaps64 = kCapDescription | kCapEveryMethod | kCapStateBytes | kCapSeed64 |
                             kCapStream64 | kCapSubstream64 | kCapOutput64;  // 0x1157
constexpr int kN32 = 624;
constexpr int kM32 = 397;
constexpr uint32_t kMatrix32 = 0x9908b0dfu;
constexpr int kN64 = 312;
constexpr int kM64 = 156;
constexpr uint64_t kMatrix64 = 0xB5026F5AA96619E9ull;
constexpr uint64_t kUpper64 = 0xFFFFFFFF80000000ull;  // upper 33 bits
constexpr uint64_t kLower64 = 0x7FFFFFFFull;
constexpr uint32_t kMul1998 = 69069u;
constexpr uint32_t kMul2002 = 1812433253u;
constexpr uint64_t kMul64 = 6364136223846793005ull;
constexpr uint32_t kHybridMask = 0x1fffu;
// The two tags keep stream 5 and substream 5 from hashing the words alike.
constexpr uint32_t kTagStream = 15;
constexpr uint32_t kTagSubstream = 255;
// Covers the words of either state exactly, 624 * 4 = 312 * 8 = 2496 bytes, and stops short of the
// index.
constexpr int kSeedMaterialWords = 312;  // 2496 bytes
// A non-zero state never yields as many zero outputs in a row as it has
// words; reaching this count means the state is all zero.
constexpr int kMaxZeroRun = kN32;
constexpr double kNativeScale = 0x1.fffffffffffffp-33;  // largest double below 2^-32

constexpr char kMt64[] = "MT64";
constexpr char kMt1998[] = "MT1998";
constexpr char kMt32[] = "MT32";
constexpr char kMtHybrid[] = "MTHYBRID";

struct Mt32State {
    uint32_t w[kN32];
    // The next word to hand out; kN32 means the block is used up.
    int32_t index;
};
struct Mt64State {
    uint64_t w[kN64];
    int32_t index;
};
// The installers pass these sizes as literals to state_size and the dumps. The 64-bit state ends
// in 4 bytes of padding after the index.
static_assert(sizeof(Mt32State) == 2500 && sizeof(Mt64State) == 2504);

// Works in place, so the order matters: each word mixes the top bit of itself and the low 31 bits
// of its successor with the word 397 places on, modulo 624.
inline void regenerate32(uint32_t* w) {
    constexpr uint32_t upper = 0x80000000u, lower = 0x7fffffffu;
    int i = 0;
    for (; i < kN32 - kM32; ++i) {
        const uint32_t y = (w[i] & upper) | (w[i + 1] & lower);
        w[i] = w[i + kM32] ^ (y >> 1) ^ ((y & 1u) ? kMatrix32 : 0u);
    }
    // From i = 227 on, the word 397 places ahead wraps to w[i - 227], which this pass has already
    // renewed; i = 227 reads the new w[0].
    for (; i < kN32 - 1; ++i) {
        const uint32_t y = (w[i] & upper) | (w[i + 1] & lower);
        w[i] = w[i + kM32 - kN32] ^ (y >> 1) ^ ((y & 1u) ? kMatrix32 : 0u);
    }
    // The last word's successor is w[0], also already renewed.
    const uint32_t y = (w[kN32 - 1] & upper) | (w[0] & lower);
    w[kN32 - 1] = w[kM32 - 1] ^ (y >> 1) ^ ((y & 1u) ? kMatrix32 : 0u);
}

// Same scheme with 312 words and an offset of 156, so the loops split at the middle: i = 156 is
// the first to read a renewed word, w[0].
inline void regenerate64(uint64_t* w) {
    int i = 0;
    for (; i < kN64 - kM64; ++i) {
        const uint64_t x = (w[i] & kUpper64) | (w[i + 1] & kLower64);
        w[i] = w[i + kM64] ^ (x >> 1) ^ ((x & 1u) ? kMatrix64 : 0u);
    }
    for (; i < kN64 - 1; ++i) {
        const uint64_t x = (w[i] & kUpper64) | (w[i + 1] & kLower64);
        w[i] = w[i + kM64 - kN64] ^ (x >> 1) ^ ((x & 1u) ? kMatrix64 : 0u);
    }
    const uint64_t x = (w[kN64 - 1] & kUpper64) | (w[0] & kLower64);
    w[kN64 - 1] = w[kM64 - 1] ^ (x >> 1) ^ ((x & 1u) ? kMatrix64 : 0u);
}

struct Mt32 {
    // The next non-zero tempered output (0 only from an all-zero state).
    static uint32_t next(void* p) {
        auto* st = static_cast<Mt32State*>(p);
        for (int run = 0; run < kMaxZeroRun; ++run) {
            // The unsigned comparison sends a negative index to regeneration too, so it can't read
            // before the block.
            if (static_cast<uint32_t>(st->index) >= static_cast<uint32_t>(kN32)) {
                regenerate32(st->w);
                st->index = 0;
            }
            uint32_t y = st->w[st->index++];
            y ^= y >> 11;
            y ^= (y << 7) & 0x9d2c5680u;
            y ^= (y << 15) & 0xefc60000u;
            y ^= y >> 18;
            // Tempering is invertible, so only a zero word gives 0. Such a word is used up and
            // skipped, and one call may therefore advance the index by more than one.
            if (y != 0) return y;
        }
        return 0;
    }
};

struct Mt64 {
    // Unlike the 32-bit generator, this one passes zeros on, and the open conversions redraw them.
    static uint64_t next(void* p) {
        auto* st = static_cast<Mt64State*>(p);
        if (static_cast<uint32_t>(st->index) >= static_cast<uint32_t>(kN64)) {
            regenerate64(st->w);
            st->index = 0;
        }
        uint64_t x = st->w[st->index++];
        x ^= (x >> 29) & 0x5555555555555555ull;
        x ^= (x << 17) & 0x71D67FFFEDA60000ull;
        x ^= (x << 37) & 0xFFF7EEE000000000ull;
        x ^= x >> 43;
        return x;
    }
};

// ---- Seeding ---------------------------------------------------------------
enum class Seeding { k1998, k2002, kHybrid };

template <Seeding S>
bool fill32(void* p, uint32_t s) {
    auto* st = static_cast<Mt32State*>(p);
    // The 1998 rule only multiplies by an odd number, which keeps trailing zero bits: from 8192,
    // every word would end in 13 zeros. The hybrid therefore takes the 2002 rule when the low 13
    // bits are zero (8192, and also 0) and the 1998 rule otherwise (8193).
    const bool use1998 = S == Seeding::k1998 || (S == Seeding::kHybrid && (s & kHybridMask) != 0);
    // Tested before the first write, so a refused seed leaves the state as it was.
    if (use1998 && s == 0) return false;  // would be all zero
    st->w[0] = s;
    for (int i = 1; i < kN32; ++i) {
        const uint32_t prev = st->w[i - 1];
        // Adding i lets the 2002 rule start from 0: w[1] becomes 1.
        st->w[i] =
            use1998 ? kMul1998 * prev : kMul2002 * (prev ^ (prev >> 30)) + static_cast<uint32_t>(i);
    }
    st->index = kN32;
    return true;
}

uint32_t auto32() { return static_cast<uint32_t>(rng_auto_seed32()); }

template <Seeding S>
int mt32_seed32(void* p, uint32_t s) {
    return fill32<S>(p, s != 0 ? s : auto32()) ? 2 : kSetRefusedZeroState;
}
template <Seeding S>
int mt32_seed64(void* p, uint64_t v) {
    // Only a zero argument takes the automatic seed. The halves are folded, so 0x100000002 seeds
    // with 3, while 0x100000001 folds to 0, which the 1998 rule refuses and the other two accept.
    const uint32_t s = v != 0 ? static_cast<uint32_t>(v ^ (v >> 32)) : auto32();
    return fill32<S>(p, s) ? 1 : kSetRefusedZeroState;
}
template <Seeding S>
int mt32_seed_double(void* p, double x) {
    return fill32<S>(p, seed_value_from_double32(x)) ? 1 : kSetRefusedZeroState;
}

void fill64(void* p, uint64_t s) {
    auto* st = static_cast<Mt64State*>(p);
    st->w[0] = s;
    for (int i = 1; i < kN64; ++i)
        st->w[i] = kMul64 * (st->w[i - 1] ^ (st->w[i - 1] >> 62)) + static_cast<uint64_t>(i);
    st->index = kN64;
}
int mt64_seed32(void* p, uint32_t s) {
    fill64(p, s != 0 ? s : rng_auto_seed());
    return 1;
}
int mt64_seed64(void* p, uint64_t s) {
    fill64(p, s != 0 ? s : rng_auto_seed());
    return 2;
}
int mt64_seed_double(void* p, double x) {
    fill64(p, seed_value_from_double64(x));
    return 1;
}

// ---- Streams and substreams: every word rehashed with (i, tag, v) -------------
void hash32(void* p, uint32_t tag, uint32_t v) {
    auto* st = static_cast<Mt32State*>(p);
    for (uint32_t i = 0; i < static_cast<uint32_t>(kN32); ++i) {
        const uint32_t triple[3] = {i, tag, v};
        // The old word goes into its own hash, so the result depends on the seed and a second call
        // hashes again instead of replacing the first. The index is left alone.
        st->w[i] = rng_hash32(triple, sizeof triple, st->w[i]);
    }
}
void hash64(void* p, uint64_t tag, uint64_t v) {
    auto* st = static_cast<Mt64State*>(p);
    for (uint64_t i = 0; i < static_cast<uint64_t>(kN64); ++i) {
        const uint64_t triple[3] = {i, tag, v};
        // The length is given in words here, but in bytes for the 32-bit hash.
        st->w[i] = rng_hash64(triple, 3, st->w[i]);
    }
}

int mt32_stream32(void* p, uint32_t v) {
    if (v == 0) return 0;
    hash32(p, kTagStream, v);
    return 2;
}
int mt32_stream64(void* p, uint64_t v) {
    if (v == 0) return 0;
    // Only the low half is used. 0x100000000 leaves the state unchanged but still returns 1,
    // because a value was given.
    if (static_cast<uint32_t>(v) != 0) hash32(p, kTagStream, static_cast<uint32_t>(v));
    return 1;
}
int mt32_stream_double(void* p, double x) {
    bool given = false;
    const uint32_t v = static_cast<uint32_t>(stream_value_from_double(x, 32, &given));
    if (!given) return 0;
    if (v != 0) hash32(p, kTagStream, v);
    return 1;
}
int mt32_substream32(void* p, uint32_t v) {
    // Substream 0 is accepted and leaves the words as they are, whereas stream 0 returns 0.
    if (v != 0) hash32(p, kTagSubstream, v);
    return 2;
}
int mt32_substream64(void* p, uint64_t v) {
    if (static_cast<uint32_t>(v) != 0) hash32(p, kTagSubstream, static_cast<uint32_t>(v));
    return 1;
}

int mt64_stream32(void* p, uint32_t v) {
    if (v == 0) return 0;
    hash64(p, kTagStream, v);
    return 1;
}
int mt64_stream64(void* p, uint64_t v) {
    if (v == 0) return 0;
    hash64(p, kTagStream, v);
    return 2;
}
int mt64_stream_double(void* p, double x) {
    bool given = false;
    // All 64 bits count here, so -1.0 selects stream 2^64 - 1.
    const uint64_t v = stream_value_from_double(x, 64, &given);
    if (!given) return 0;
    if (v != 0) hash64(p, kTagStream, v);
    return 1;
}
int mt64_substream32(void* p, uint32_t v) {
    if (v != 0) hash64(p, kTagSubstream, v);
    return 1;
}
int mt64_substream64(void* p, uint64_t v) {
    if (v != 0) hash64(p, kTagSubstream, v);
    return 2;
}

// Lies strictly between 0 and 1, since the generator skips zeros; only an all-zero state gives 0.
double mt32_native(void* p) { return static_cast<double>(Mt32::next(p)) * kNativeScale; }

// The keyword is a template argument so that state_size, which takes no arguments, can be stored
// as a plain slot routine.
template <Seeding S, const char* K>
void install_mt32(RngMethod* m, const char* description) {
    install_common(m, K, description, kCaps32);
    m->seed_bytes = 8 * kSeedMaterialWords;
    m->seed_bits = 64 * kSeedMaterialWords;
    m->output_bits = 32;
    m->largest_seed = UINT32_MAX;
    m->largest_stream = UINT32_MAX;
    RngMethodOps& o = m->ops;
    o.state_size = state_size<K, 2500>;
    // 625 words of 4 bytes, so the index shows as the last entry; the 64-bit dump has 312 and
    // leaves it out.
    o.dump_state32 = dump32<2500>;
    o.dump_state64 = dump64<2500>;
    o.set_state_bytes = set_words<kSeedMaterialWords, true>;
    o.seed32 = mt32_seed32<S>;
    o.seed64 = mt32_seed64<S>;
    o.seed_double = mt32_seed_double<S>;
    o.stream32 = mt32_stream32;
    o.stream64 = mt32_stream64;
    o.stream_double = mt32_stream_double;
    o.substream32 = mt32_substream32;
    o.substream64 = mt32_substream64;
    fill_slots32<Mt32>(m);
    // These two must follow fill_slots32, which sets them to the lower conversion. The generator
    // skips zeros, so the open conversion gives the same values on any state that is not all zero.
    o.next_scaled = o.uniform32_open;
    o.uniform32_lower = o.uniform32_open;
    o.next_native = mt32_native;
}

}  // namespace

void rng_install_mt1998(RngMethod* m) {
    install_mt32<Seeding::k1998, kMt1998>(m, "1998 32-bit Mersenne Twister");
}
void rng_install_mt32(RngMethod* m) {
    install_mt32<Seeding::k2002, kMt32>(m, "2002 32-bit Mersenne Twister");
}
void rng_install_mthybrid(RngMethod* m) {
    install_mt32<Seeding::kHybrid, kMtHybrid>(m, "Hybrid 1998/2002 32-bit Mersenne Twister");
}

void rng_install_mt64(RngMethod* m) {
    install_common(m, kMt64, "64-bit Mersenne Twister", kCaps64);
    m->seed_bytes = 8 * kSeedMaterialWords;
    m->seed_bits = 64 * kSeedMaterialWords;
    m->output_bits = 64;
    m->largest_seed = UINT64_MAX;
    m->largest_stream = UINT64_MAX;
    RngMethodOps& o = m->ops;
    o.state_size = state_size<kMt64, 2504>;
    o.dump_state32 = dump32<2504>;
    // 313 words, the last holding the index and the padding behind it.
    o.dump_state64 = dump64<2504>;
    o.set_state_bytes = set_words<kSeedMaterialWords, true>;
    o.seed32 = mt64_seed32;
    o.seed64 = mt64_seed64;
    o.seed_double = mt64_seed_double;
    o.stream32 = mt64_stream32;
    o.stream64 = mt64_stream64;
    o.stream_double = mt64_stream_double;
    o.substream32 = mt64_substream32;
    o.substream64 = mt64_substream64;
    fill_slots64<Mt64>(m);
}

}  // namespace ovr::rng
