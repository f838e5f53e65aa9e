// The XORSHIFT family: XOR64, XOR128, XOR1024, XOR4096 and XORGENS.
#include "peltrax/rng/rng_method_common.h"

namespace ovr::rng {
namespace {

constexpr uint64_t kCapsXor =
    kCapDescription | kCapEveryMethod | kCapStateBytes | kCapSeed64 | kCapOutput64;  // 0x1017
// XORGENS gives up the state-bytes capability, in step with its installer, which reports zero seed
// bytes and puts refuse_state_bytes in the setter slot.
constexpr uint64_t kCapsXorgens = kCapsXor & ~kCapStateBytes;                        // 0x1013
constexpr uint64_t kMul64 = 0x2545F4914F6CDD1Dull;
constexpr uint64_t kMul1024 = 0x106689D45497FDB5ull;
constexpr uint64_t kMul4096 = 0x74321163EEC4A005ull;
// The step of the XORGENS counter. It is odd, so the counter passes through all 2^64 values before
// it repeats.
constexpr uint64_t kWeyl = 0x61C8864680B583EBull;
// Must stay a power of two, because indexes are wrapped with a mask of kXorgensWords - 1.
constexpr int kXorgensWords = 64;
constexpr int kXorgensWarmup = 256;

constexpr char kXor64[] = "XOR64";
constexpr char kXor128[] = "XOR128";
constexpr char kXor1024[] = "XOR1024";
constexpr char kXor4096[] = "XOR4096";
constexpr char kXorgens[] = "XORGENS";

struct Xor64State {
    uint64_t x;
};
struct Xor128State {
    uint64_t a, b;
};
// A ring of N words with p as the position of the word written last. N must be a power of two for
// the masks in XorStar::next.
template <int N>
struct XorStarState {
    uint64_t s[N];
    int32_t p;
};
struct XorgensState {
    uint64_t x[kXorgensWords];
    uint64_t w;
    int32_t i;
};
static_assert(sizeof(Xor64State) == 8 && sizeof(Xor128State) == 16);
// These sizes are the byte counts given to the installers below, and they include tail padding: 16
// words of 8 bytes, a 4-byte index and 4 bytes of padding make 136. Changing a state struct means
// changing its installer as well.
static_assert(sizeof(XorStarState<16>) == 136 && sizeof(XorStarState<64>) == 520);
static_assert(sizeof(XorgensState) == 528);

struct Xor64 {
    static uint64_t next(void* p) {
        auto* st = static_cast<Xor64State*>(p);
        uint64_t x = st->x;
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        // The word is stored before the multiplication, so the multiplier shapes the output but
        // not the sequence of states. A zero word would map to itself and give zeros for ever.
        st->x = x;
        return x * kMul64;
    }
};

struct Xor128 {
    static uint64_t next(void* p) {
        auto* st = static_cast<Xor128State*>(p);
        const uint64_t t = st->a ^ (st->a << 23);
        const uint64_t b = st->b;
        const uint64_t u = t ^ b ^ (t >> 17) ^ (b >> 26);
        st->a = b;
        st->b = b + u;
        return st->b;
    }
};

template <int N, int A, int B, int C, uint64_t M>
struct XorStar {
    static uint64_t next(void* p) {
        auto* st = static_cast<XorStarState<N>*>(p);
        // Combines the newest word with the oldest, which is the next one round the ring, and
        // overwrites the oldest. As in XOR64, the multiplier touches only the output.
        const uint64_t s0 = st->s[st->p & (N - 1)];
        st->p = (st->p + 1) & (N - 1);
        uint64_t s1 = st->s[st->p];
        s1 ^= s1 << A;
        st->s[st->p] = s1 ^ s0 ^ (s1 >> B) ^ (s0 >> C);
        return st->s[st->p] * M;
    }
};
using Xor1024 = XorStar<16, 31, 11, 30, kMul1024>;
using Xor4096 = XorStar<64, 25, 3, 49, kMul4096>;

inline void xorgens_recur(XorgensState* st) {
    // Steps to the oldest word, written 64 steps ago, and mixes it with the word 11 places ahead,
    // written 53 steps ago. The result replaces the oldest word.
    st->i = (st->i + 1) & (kXorgensWords - 1);
    uint64_t t = st->x[st->i];
    t ^= t << 33;
    t ^= t >> 26;
    uint64_t v = st->x[(st->i + 11) & (kXorgensWords - 1)];
    v ^= v << 27;
    v ^= v >> 29;
    st->x[st->i] = t ^ v;
}

struct Xorgens {
    static uint64_t next(void* p) {
        auto* st = static_cast<XorgensState*>(p);
        xorgens_recur(st);
        // The counter runs beside the ring and is mixed in on output alone, so it does not feed
        // back into the words.
        st->w += kWeyl;
        return st->x[st->i] + (st->w ^ (st->w >> 27));
    }
};

// ---- Seeding ----------------------------------------------------------------
using Fill = void (*)(void* state, uint64_t v);

void fill_xor64(void* p, uint64_t v) { static_cast<Xor64State*>(p)->x = v; }
void fill_xor128(void* p, uint64_t v) {
    auto* st = static_cast<Xor128State*>(p);
    st->a = v;
    st->b = fmix64(v + 1);
}
template <int N>
void fill_star(void* p, uint64_t v) {
    // The first word is the value itself, so a nonzero value rules out an all-zero ring. The other
    // words are hashes of v + 1, v + 2 and so on, which keeps neighbouring words unlike each
    // other.
    auto* st = static_cast<XorStarState<N>*>(p);
    st->s[0] = v;
    for (int k = 1; k < N; ++k) st->s[k] = fmix64(v + static_cast<uint64_t>(k));
    st->p = 0;
}
// Each shift-and-xor step can be undone, so a nonzero input cannot become zero, while zero stays
// zero.
inline uint64_t xorgens_mix(uint64_t u) {
    u ^= u << 10;
    u ^= u >> 15;
    u ^= u << 4;
    u ^= u >> 13;
    return u;
}
void fill_xorgens(void* p, uint64_t v) {
    auto* st = static_cast<XorgensState*>(p);
    uint64_t u = v;
    for (int k = 0; k < kXorgensWords; ++k) u = xorgens_mix(u);
    uint64_t w = u;
    for (int k = 0; k < kXorgensWords; ++k) {
        u = xorgens_mix(u);
        w += kWeyl;
        st->x[k] = u + w;
    }
    // Puts the index on the last word so that the first step lands on word 0. The 256 warm-up
    // steps are four full turns of the ring and end at the same place.
    st->i = kXorgensWords - 1;
    for (int k = 0; k < kXorgensWarmup; ++k) xorgens_recur(st);
    st->i = kXorgensWords - 1;
    // The counter is stored after the warm-up, which works on the ring alone and leaves w
    // untouched.
    st->w = w;
}

template <Fill F>
int seed32(void* p, uint32_t s) {
    // A seed of 0 asks for an automatic one. This also keeps the zero value away from the fill
    // functions on the integer seeding paths.
    F(p, s != 0 ? s : rng_auto_seed());
    return 1;
}
template <Fill F>
int seed64(void* p, uint64_t s) {
    F(p, s != 0 ? s : rng_auto_seed());
    return 2;
}
template <Fill F>
int seed_double(void* p, double x) {
    F(p, seed_value_from_double64(x));
    return 1;
}

template <class G, Fill F, const char* K, int Bytes>
void fill_common(RngMethod* m) {
    RngMethodOps& o = m->ops;
    o.state_size = state_size<K, Bytes>;
    o.dump_state32 = dump32<Bytes>;
    o.dump_state64 = dump64<Bytes>;
    o.seed32 = seed32<F>;
    o.seed64 = seed64<F>;
    o.seed_double = seed_double<F>;
    // These methods have no streams or substreams: the integer setters return zero, the double one
    // is ignored, and largest_stream is 0 to match.
    o.stream32 = return_zero<void*, uint32_t>;
    o.stream64 = return_zero<void*, uint64_t>;
    o.stream_double = ignore_double;
    o.substream32 = return_zero<void*, uint32_t>;
    o.substream64 = return_zero<void*, uint64_t>;
    fill_slots64<G>(m);
    m->output_bits = 64;
    m->largest_seed = UINT64_MAX;
    m->largest_stream = 0;
}

template <class G, Fill F, const char* K, int Bytes, int Words>
void install_xor(RngMethod* m, const char* description) {
    install_common(m, K, description, kCapsXor);
    // Words counts the random words alone, while Bytes is the size of the whole state struct.
    // XOR1024 therefore takes 128 seed bytes, or 1024 bits, although its state fills 136 bytes.
    m->seed_bytes = 8 * Words;
    m->seed_bits = 64 * Words;
    fill_common<G, F, K, Bytes>(m);
    m->ops.set_state_bytes = set_words<Words, true>;
}

}  // namespace

void rng_install_xor64(RngMethod* m) {
    install_xor<Xor64, fill_xor64, kXor64, 8, 1>(m, "64-bit XORSHIFT64*");
}
void rng_install_xor128(RngMethod* m) {
    install_xor<Xor128, fill_xor128, kXor128, 16, 2>(m, "64-bit XORSHIFT128+");
}
void rng_install_xor1024(RngMethod* m) {
    install_xor<Xor1024, fill_star<16>, kXor1024, 136, 16>(m, "64-bit XORSHIFT1024*");
}
void rng_install_xor4096(RngMethod* m) {
    install_xor<Xor4096, fill_star<64>, kXor4096, 520, 64>(m, "64-bit XORSHIFT4096*");
}
void rng_install_xorgens(RngMethod* m) {
    install_common(m, kXorgens, "64-bit XORGENS*", kCapsXorgens);
    m->seed_bytes = 0;
    m->seed_bits = 0;
    fill_common<Xorgens, fill_xorgens, kXorgens, 528>(m);
    m->ops.set_state_bytes = refuse_state_bytes;
}

}  // namespace ovr::rng

namespace ovr::rng {

// MH3 keeps one 64-bit word like XOR64 and seeds it with XOR64's routines.
void fill_xor64_seeding(RngMethod* m) {
    // Replaces the seeding slots and leaves the rest of the method table as it was. It stands
    // outside the unnamed namespace so that other source files can call it, and inside this file
    // because fill_xor64 is visible only here.
    RngMethodOps& o = m->ops;
    o.seed32 = seed32<fill_xor64>;
    o.seed64 = seed64<fill_xor64>;
    o.seed_double = seed_double<fill_xor64>;
    o.set_state_bytes = set_words<1, true>;
}

}  // namespace ovr::rng
