// The permuted congruential methods PCG32I and PCG64I (RXS M XS output taken
// from the state after the step).
#include "peltrax/rng/rng_method_common.h"

namespace ovr::rng {
namespace {

// Advances a two-word state, a position s and an increment c, by one multiply and add, then
// scrambles the new position into the output. Seeding sets both words, and a stream call
// afterwards changes the increment and shifts the position to match. The 32-bit and 64-bit methods
// share these two steps through templates. Substream calls return 0 and change nothing. As with
// return codes elsewhere, 2 marks an argument of the method's own width and 1 another type.
constexpr uint64_t kCaps32 = kCapDescription | kCapEveryMethod | kCapStateBytes | kCapSeed32 |
                             kCapStream32 | kCapOutput32;  // 0x82f
constexpr uint64_t kCaps64 = kCapDescription | kCapEveryMethod | kCapStateBytes | kCapSeed64 |
                             kCapStream64 | kCapOutput64;  // 0x1057
constexpr uint32_t kLcg32 = 747796405u;
constexpr uint32_t kOut32 = 277803737u;
constexpr uint64_t kLcg64 = 6364136223846793005ull;
constexpr uint64_t kOut64 = 12605985483714917081ull;
// The increment 2m + 1 loses the top bit of m, so larger numbers repeat: in 32 bits both 1 and
// 0x80000001 give 3.
constexpr uint64_t kLargestStream32 = 0x7fffffffull;
constexpr uint64_t kLargestStream64 = 0x7fffffffffffffffull;
constexpr char kPcg32[] = "PCG32I";
constexpr char kPcg64[] = "PCG64I";

// The position must stay first, because the state-byte setters write only the start of the state
// and leave the increment alone.
template <class W>
struct PcgState {
    W s;
    W c;
};
using State32 = PcgState<uint32_t>;
using State64 = PcgState<uint64_t>;

struct Pcg32 {
    static uint32_t next(void* p) {
        auto* st = static_cast<State32*>(p);
        const uint32_t s = st->s * kLcg32 + st->c;
        st->s = s;
        // The top 4 bits choose the shift, from 4 to 19: a leading hex digit of F shifts by 19.
        // The multiplier is odd, so no two positions share an output.
        const uint32_t w = (s ^ (s >> ((s >> 28) + 4))) * kOut32;
        return w ^ (w >> 22);
    }
};
struct Pcg64 {
    static uint64_t next(void* p) {
        auto* st = static_cast<State64*>(p);
        const uint64_t s = st->s * kLcg64 + st->c;
        st->s = s;
        // Here the top 5 bits choose a shift from 5 to 36.
        const uint64_t w = (s ^ (s >> ((s >> 59) + 5))) * kOut64;
        return w ^ (w >> 43);
    }
};

// Sets the increment for stream 0, so the position starts as the seed plus the increment.
template <class St, class W>
void seed_state(void* p, W v) {
    auto* st = static_cast<St*>(p);
    st->c = 1;
    st->s = v + 1;
}
// Keeps the increment odd, as the full period needs, and the position at seed plus increment. Seed
// 5 gives s = 6 and c = 1; stream 3 then gives c = 7 and s = 12 = 5 + 7. That holds for one call
// after seeding: a second replaces c but adds to s again.
template <class St, class W>
void set_increment(void* p, W m) {
    auto* st = static_cast<St*>(p);
    st->c = 2 * m + 1;
    st->s += 2 * m;
}

uint32_t auto32() { return static_cast<uint32_t>(rng_auto_seed32()); }

int p32_seed32(void* p, uint32_t t) {
    seed_state<State32, uint32_t>(p, t != 0 ? t : auto32());
    return 2;
}
int p32_seed64(void* p, uint64_t u) {
    // A non-zero argument whose halves are equal folds to 0 and is used as seed 0, not replaced by
    // the automatic one.
    seed_state<State32, uint32_t>(p, u != 0 ? static_cast<uint32_t>(u ^ (u >> 32)) : auto32());
    return 1;
}
int p32_seed_double(void* p, double d) {
    seed_state<State32, uint32_t>(p, seed_value_from_double32(d));
    return 1;
}
int p32_stream32(void* p, uint32_t m) {
    if (m == 0) return 0;
    set_increment<State32, uint32_t>(p, m);
    return 2;
}
int p32_stream64(void* p, uint64_t m) {
    if (m == 0) return 0;
    const uint32_t low = static_cast<uint32_t>(m);
    // A number with a zero low half, such as 2^32, keeps the current increment yet returns 1.
    if (low != 0) set_increment<State32, uint32_t>(p, low);
    return 1;
}
int p32_stream_double(void* p, double d) {
    bool given = false;
    const uint32_t m = static_cast<uint32_t>(stream_value_from_double(d, 32, &given));
    if (!given) return 0;
    if (m != 0) set_increment<State32, uint32_t>(p, m);
    return 1;
}

int p64_seed32(void* p, uint32_t t) {
    seed_state<State64, uint64_t>(p, t != 0 ? t : rng_auto_seed());
    return 1;
}
int p64_seed64(void* p, uint64_t u) {
    seed_state<State64, uint64_t>(p, u != 0 ? u : rng_auto_seed());
    return 2;
}
int p64_seed_double(void* p, double d) {
    seed_state<State64, uint64_t>(p, seed_value_from_double64(d));
    return 1;
}
int p64_stream32(void* p, uint32_t m) {
    if (m == 0) return 0;
    // Widened before doubling, so every 32-bit stream number gets its own increment.
    set_increment<State64, uint64_t>(p, m);
    return 1;
}
int p64_stream64(void* p, uint64_t m) {
    if (m == 0) return 0;
    set_increment<State64, uint64_t>(p, m);
    return 2;
}
int p64_stream_double(void* p, double d) {
    bool given = false;
    const uint64_t m = stream_value_from_double(d, 64, &given);
    if (!given) return 0;
    if (m != 0) set_increment<State64, uint64_t>(p, m);
    return 1;
}

}  // namespace

void rng_install_pcg32i(RngMethod* m) {
    install_common(m, kPcg32, "32-bit PCG32i", kCaps32);
    m->seed_bytes = 4;
    m->seed_bits = 32;
    m->output_bits = 32;
    m->largest_seed = UINT32_MAX;
    m->largest_stream = kLargestStream32;
    RngMethodOps& o = m->ops;
    o.state_size = state_size<kPcg32, 8>;
    o.dump_state32 = dump32<8>;
    o.dump_state64 = dump64<8>;
    // Loads 4 bytes into the position only, so the increment must already have been set by a
    // seeding call.
    o.set_state_bytes = set_state_word32;
    o.seed32 = p32_seed32;
    o.seed64 = p32_seed64;
    o.seed_double = p32_seed_double;
    o.stream32 = p32_stream32;
    o.stream64 = p32_stream64;
    o.stream_double = p32_stream_double;
    o.substream32 = return_zero<void*, uint32_t>;
    o.substream64 = return_zero<void*, uint64_t>;
    fill_slots32<Pcg32>(m);
}

void rng_install_pcg64i(RngMethod* m) {
    install_common(m, kPcg64, "64-bit PCG64i", kCaps64);
    m->seed_bytes = 8;
    m->seed_bits = 64;
    m->output_bits = 64;
    m->largest_seed = UINT64_MAX;
    m->largest_stream = kLargestStream64;
    RngMethodOps& o = m->ops;
    o.state_size = state_size<kPcg64, 16>;
    o.dump_state32 = dump32<16>;
    o.dump_state64 = dump64<16>;
    // One word, the position again. Zero is accepted because the increment left by seeding is odd,
    // so the next step moves away from 0.
    o.set_state_bytes = set_words<1, false>;
    o.seed32 = p64_seed32;
    o.seed64 = p64_seed64;
    o.seed_double = p64_seed_double;
    o.stream32 = p64_stream32;
    o.stream64 = p64_stream64;
    o.stream_double = p64_stream_double;
    o.substream32 = return_zero<void*, uint32_t>;
    o.substream64 = return_zero<void*, uint64_t>;
    fill_slots64<Pcg64>(m);
}

}  // namespace ovr::rng
