// The counter-based methods FRY2X32, FRY2X64 and FRY4X64 over the Threefry
// block functions of Random123 (20 rounds).
#include <Random123/threefry.h>

#include "peltrax/rng/rng_method_common.h"

namespace ovr::rng {
namespace {

// Produces numbers by running Threefry over a counter and a key and handing out the words of each
// result block. Seeding fills the key and restarts the counter, stream and substream then alter
// single words of them, and next computes a block at position 0 and advances the counter once the
// block is used up. One template serves the three methods, with word type and word count as
// parameters, and the install functions bind its members to slots. Seeding must come before stream
// and substream, since it overwrites the words they change.
constexpr uint64_t kCaps2x32 = kCapDescription | kCapEveryMethod | kCapStateBytes | kCapSeed32 |
                               kCapStream32 | kCapSubstream32 | kCapSeek32 | kCapOutput32;  // 0xaaf
constexpr uint64_t kCaps64 = kCapDescription | kCapEveryMethod | kCapStateBytes | kCapSeed64 |
                             kCapStream64 | kCapSubstream64 | kCapSeek64 | kCapOutput64;  // 0x1557
constexpr int kRounds = 20;
constexpr char kFry2x32[] = "FRY2X32";
constexpr char kFry2x64[] = "FRY2X64";
constexpr char kFry4x64[] = "FRY4X64";

// counter belongs to the block being handed out, and position is the next word in it. At position
// 0 the contents of block are not yet valid for that counter.
template <class W, int N>
struct FryState {
    W counter[N];
    W key[N];
    W block[N];
    W position;
};
// Seven words of 4 bytes. The install functions pass these same totals on as the state size, so a
// new field changes both places.
static_assert(sizeof(FryState<uint32_t, 2>) == 28);
static_assert(sizeof(FryState<uint64_t, 2>) == 56);
static_assert(sizeof(FryState<uint64_t, 4>) == 104);

// The result depends on counter and key alone, so a block can be computed again at will; seek
// relies on this.
void block_fn(FryState<uint32_t, 2>* st) {
    const threefry2x32_ctr_t c = {{st->counter[0], st->counter[1]}};
    const threefry2x32_key_t k = {{st->key[0], st->key[1]}};
    const threefry2x32_ctr_t r = threefry2x32_R(kRounds, c, k);
    st->block[0] = r.v[0];
    st->block[1] = r.v[1];
}
void block_fn(FryState<uint64_t, 2>* st) {
    const threefry2x64_ctr_t c = {{st->counter[0], st->counter[1]}};
    const threefry2x64_key_t k = {{st->key[0], st->key[1]}};
    const threefry2x64_ctr_t r = threefry2x64_R(kRounds, c, k);
    st->block[0] = r.v[0];
    st->block[1] = r.v[1];
}
void block_fn(FryState<uint64_t, 4>* st) {
    const threefry4x64_ctr_t c = {{st->counter[0], st->counter[1], st->counter[2], st->counter[3]}};
    const threefry4x64_key_t k = {{st->key[0], st->key[1], st->key[2], st->key[3]}};
    const threefry4x64_ctr_t r = threefry4x64_R(kRounds, c, k);
    for (int i = 0; i < 4; ++i) st->block[i] = r.v[i];
}

template <class W>
W fmix_w(W v) {
    if constexpr (sizeof(W) == 4)
        return fmix32(v);
    else
        return fmix64(v);
}

template <class W, int N>
struct Fry {
    using State = FryState<W, N>;
    static constexpr bool kWide = sizeof(W) == 8;

    static W next(void* p) {
        auto* st = static_cast<State*>(p);
        // Computing the block this late lets a stream or substream applied after seeding still
        // reach the first output.
        if (st->position == 0) block_fn(st);
        const W out = st->block[st->position];
        if (++st->position == N) {
            st->position = 0;
            // Adds 1 with carry: the next word is touched only when this one wraps to 0. In
            // FRY2X32 the counter {0xffffffff, 5} becomes {0, 6}.
            for (int i = 0; i < N; ++i)
                if (++st->counter[i] != 0) break;
        }
        return out;
    }

    // Spreads one seed over the key: s itself, then the mixes of s + 1, s + 2 and so on, wrapping
    // at the word width. Rewriting the whole key also removes the stream and substream changes of
    // an earlier use.
    static void seed_with(void* p, W s) {
        auto* st = static_cast<State*>(p);
        st->key[0] = s;
        for (int i = 1; i < N; ++i) st->key[i] = fmix_w<W>(static_cast<W>(s + i));
        for (int i = 0; i < N; ++i) {
            st->counter[i] = 0;
            st->block[i] = 0;
        }
        // The first block after seeding has counter 1, not 0.
        st->counter[0] = 1;
        st->position = 0;
    }
    static W auto_seed() {
        if constexpr (kWide)
            return rng_auto_seed();
        else
            return static_cast<W>(rng_auto_seed32());
    }
    static int seed32(void* p, uint32_t v) {
        seed_with(p, v != 0 ? static_cast<W>(v) : auto_seed());
        return kWide ? 1 : 2;
    }
    static int seed64(void* p, uint64_t v) {
        if constexpr (kWide) {
            seed_with(p, v != 0 ? v : auto_seed());
            return 2;
        } else {
            // Both halves of the seed count: 0x100000003 becomes 3 ^ 1 = 2. Only v = 0 draws a
            // seed, not a fold that comes to 0.
            seed_with(p, v != 0 ? static_cast<W>(v ^ (v >> 32)) : auto_seed());
            return 1;
        }
    }
    static int seed_double(void* p, double x) {
        if constexpr (kWide)
            seed_with(p, seed_value_from_double64(x));
        else
            seed_with(p, seed_value_from_double32(x));
        return 1;
    }

    // XOR accumulates: applying the same stream twice restores the key, so a change of stream
    // needs a new seeding first. The callers keep 0 out, which leaves the seeded key as it is.
    static void apply_stream(void* p, W t) {
        auto* st = static_cast<State*>(p);
        st->key[1] ^= fmix_w<W>(t);
    }
    static int stream32(void* p, uint32_t t) {
        if (t == 0) return 0;
        apply_stream(p, static_cast<W>(t));
        return kWide ? 1 : 2;
    }
    // Narrows before the zero test, so in FRY2X32 the low 32 bits alone decide whether there is a
    // stream.
    static int stream64(void* p, uint64_t t) {
        const W v = static_cast<W>(t);
        if (v == 0) return 0;
        apply_stream(p, v);
        return kWide ? 2 : 1;
    }
    // Returns 1 for a given stream 0 as well, though the key stays the same; 0 means that no
    // stream was given.
    static int stream_double(void* p, double x) {
        bool given = false;
        const W t = static_cast<W>(stream_value_from_double(x, 8 * sizeof(W), &given));
        if (!given) return 0;
        if (t != 0) apply_stream(p, t);
        return 1;
    }

    // With four words the substream gets a key word of its own, apart from the stream's key[1].
    // With two there is no key[2], so it sets the upper counter word and leaves counter[0] to
    // count blocks. The counter form replaces an earlier substream, while the key form combines
    // with it.
    static void apply_substream(void* p, W u) {
        auto* st = static_cast<State*>(p);
        if constexpr (N == 4)
            st->key[2] ^= fmix_w<W>(u);
        else
            st->counter[1] = fmix_w<W>(u);
    }
    static int substream32(void* p, uint32_t u) {
        if (u != 0) apply_substream(p, static_cast<W>(u));
        return kWide ? 1 : 2;
    }
    static int substream64(void* p, uint64_t u) {
        const W v = static_cast<W>(u);
        if (v != 0) apply_substream(p, v);
        return kWide ? 2 : 1;
    }

    // With N = 2, pos 7 gives counter[0] = 3 and position 1. A block is then needed at once,
    // because next computes one only at position 0. The higher counter words stay, which keeps a
    // substream held there. Since seeding starts at counter 1, pos N is the first output after it.
    template <class P>
    static int seek(void* p, P pos) {
        auto* st = static_cast<State*>(p);
        st->counter[0] = static_cast<W>(pos / N);
        st->position = static_cast<W>(pos % N);
        if (st->position != 0) block_fn(st);
        return 2;
    }
};

// Bytes must equal the size of F's state, as asserted above. Seek and set_state_bytes are left to
// the install functions because they differ between the methods.
template <class F, const char* K, int Bytes>
void fill_fry(RngMethod* m) {
    RngMethodOps& o = m->ops;
    o.state_size = state_size<K, Bytes>;
    o.dump_state32 = dump32<Bytes>;
    o.dump_state64 = dump64<Bytes>;
    o.seed32 = F::seed32;
    o.seed64 = F::seed64;
    o.seed_double = F::seed_double;
    o.stream32 = F::stream32;
    o.stream64 = F::stream64;
    o.stream_double = F::stream_double;
    o.substream32 = F::substream32;
    o.substream64 = F::substream64;
}

}  // namespace

// seed_bytes is the full key of two 4-byte words, while largest_seed is one word, because
// seed_with expands a numeric seed into the key.
void rng_install_fry2x32(RngMethod* m) {
    using F = Fry<uint32_t, 2>;
    install_common(m, kFry2x32, "32-bit Random123 2x32-bit Threefry", kCaps2x32);
    m->seed_bytes = 8;
    m->seed_bits = 64;
    m->output_bits = 32;
    m->largest_seed = UINT32_MAX;
    m->largest_stream = UINT32_MAX;
    fill_fry<F, kFry2x32, 28>(m);
    m->ops.set_state_bytes = set_words<1, false>;
    m->ops.seek32 = F::seek<uint32_t>;
    fill_slots32<F>(m);
}

void rng_install_fry2x64(RngMethod* m) {
    using F = Fry<uint64_t, 2>;
    install_common(m, kFry2x64, "64-bit Random123 2x64-bit Threefry", kCaps64);
    m->seed_bytes = 16;
    m->seed_bits = 128;
    m->output_bits = 64;
    m->largest_seed = UINT64_MAX;
    m->largest_stream = UINT64_MAX;
    fill_fry<F, kFry2x64, 56>(m);
    m->ops.set_state_bytes = set_words<2, false>;
    m->ops.seek64 = F::seek<uint64_t>;
    fill_slots64<F>(m);
}

// Differs from FRY2X64 in its 32-byte key and 104-byte state, and in that a substream goes into
// the key instead of the counter.
void rng_install_fry4x64(RngMethod* m) {
    using F = Fry<uint64_t, 4>;
    install_common(m, kFry4x64, "64-bit Random123 4x64-bit Threefry", kCaps64);
    m->seed_bytes = 32;
    m->seed_bits = 256;
    m->output_bits = 64;
    m->largest_seed = UINT64_MAX;
    m->largest_stream = UINT64_MAX;
    fill_fry<F, kFry4x64, 104>(m);
    m->ops.set_state_bytes = set_words<4, false>;
    m->ops.seek64 = F::seek<uint64_t>;
    fill_slots64<F>(m);
}

}  // namespace ovr::rng
