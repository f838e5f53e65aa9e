// The subtract-key methods SUBKEY32 and SUBKEY64: x <- x - k per output.
#include "peltrax/rng/rng_method_common.h"

namespace ovr::rng {
namespace {

// Implements two generators that subtract a key k from a word x at each step, modulo 2^32 or 2^64,
// and return the new x. The install functions fill a method record with limits, capabilities and
// slots; the seeding slots then write x, the stream slots write k, and next uses both. Seed and
// stream touch separate words, so either can be set without disturbing the other. A setter returns
// 2 for a value of the method's own width, 1 for a converted one and 0 when k was left alone.
constexpr uint64_t kCaps32 = kCapDescription | kCapEveryMethod | kCapStateBytes | kCapSeed32 |
                             kCapStream32 | kCapOutput32;  // 0x82f
constexpr uint64_t kCaps64 = kCapDescription | kCapEveryMethod | kCapStateBytes | kCapSeed64 |
                             kCapStream64 | kCapOutput64;  // 0x1057
constexpr char kSubkey32[] = "SUBKEY32";
constexpr char kSubkey64[] = "SUBKEY64";

// x is both the running state and the last output. The sizes of this pair, 8 and 16 bytes, are the
// ones given to the size and dump slots below.
template <class W>
struct SubkeyState {
    W x;
    W k;
};

// Unsigned subtraction wraps: x = 5 and k = 7 give 0xfffffffe, then 0xfffffff7.
struct Sub32 {
    static uint32_t next(void* p) {
        auto* st = static_cast<SubkeyState<uint32_t>*>(p);
        st->x -= st->k;
        return st->x;
    }
};
struct Sub64 {
    static uint64_t next(void* p) {
        auto* st = static_cast<SubkeyState<uint64_t>*>(p);
        st->x -= st->k;
        return st->x;
    }
};

uint32_t auto32() { return static_cast<uint32_t>(rng_auto_seed32()); }

// SUBKEY32 seeding and keys.
int s32_seed32(void* p, uint32_t s) {
    static_cast<SubkeyState<uint32_t>*>(p)->x = s != 0 ? s : auto32();
    return 2;
}
// Folds the high half into the low so that both count: 0x100000003 gives 3 ^ 1 = 2. Zero is tested
// before the fold, so 0x500000005 stores 0 and draws no seed.
int s32_seed64(void* p, uint64_t v) {
    static_cast<SubkeyState<uint32_t>*>(p)->x =
        v != 0 ? static_cast<uint32_t>(v ^ (v >> 32)) : auto32();
    return 1;
}
int s32_seed_double(void* p, double d) {
    static_cast<SubkeyState<uint32_t>*>(p)->x = seed_value_from_double32(d);
    return 1;
}
int s32_stream32(void* p, uint32_t v) {
    if (v == 0) return 0;
    static_cast<SubkeyState<uint32_t>*>(p)->k = v;
    return 2;
}
// Takes the low half without folding: 0x100000005 gives k = 5.
int s32_stream64(void* p, uint64_t v) {
    if (v == 0) return 0;
    static_cast<SubkeyState<uint32_t>*>(p)->k = static_cast<uint32_t>(v);
    return 1;
}
// k changes only when the conversion reports through given that there was a value.
int s32_stream_double(void* p, double d) {
    bool given = false;
    const uint64_t v = stream_value_from_double(d, 32, &given);
    if (!given) return 0;
    static_cast<SubkeyState<uint32_t>*>(p)->k = static_cast<uint32_t>(v);
    return 1;
}

// SUBKEY64 seeding and keys.
int s64_seed32(void* p, uint32_t s) {
    static_cast<SubkeyState<uint64_t>*>(p)->x = s != 0 ? s : rng_auto_seed();
    return 1;
}
int s64_seed64(void* p, uint64_t v) {
    static_cast<SubkeyState<uint64_t>*>(p)->x = v != 0 ? v : rng_auto_seed();
    return 2;
}
int s64_seed_double(void* p, double d) {
    static_cast<SubkeyState<uint64_t>*>(p)->x = seed_value_from_double64(d);
    return 1;
}
int s64_stream32(void* p, uint32_t v) {
    if (v == 0) return 0;
    static_cast<SubkeyState<uint64_t>*>(p)->k = v;
    return 1;
}
int s64_stream64(void* p, uint64_t v) {
    if (v == 0) return 0;
    static_cast<SubkeyState<uint64_t>*>(p)->k = v;
    return 2;
}
int s64_stream_double(void* p, double d) {
    bool given = false;
    const uint64_t v = stream_value_from_double(d, 64, &given);
    if (!given) return 0;
    static_cast<SubkeyState<uint64_t>*>(p)->k = v;
    return 1;
}

// The capabilities hold no substream bit, so rng_stream_apply_seed does not call these slots. It
// packs the substream into the stream number, which ends up in k.
void common_slots(RngMethod* m) {
    RngMethodOps& o = m->ops;
    o.substream32 = return_zero<void*, uint32_t>;
    o.substream64 = return_zero<void*, uint64_t>;
}

}  // namespace

// seed_bytes counts x alone, not k. largest_stream admits a full 32-bit key, but
// rng_stream_apply_seed packs the number above 21 substream bits and reports streams from 1024 up.
void rng_install_subkey32(RngMethod* m) {
    install_common(m, kSubkey32, "32-bit Subtract Key", kCaps32);
    m->seed_bytes = 4;
    m->seed_bits = 32;
    m->output_bits = 32;
    m->largest_seed = UINT32_MAX;
    m->largest_stream = UINT32_MAX;
    RngMethodOps& o = m->ops;
    o.state_size = state_size<kSubkey32, 8>;
    o.dump_state32 = dump32<8>;
    o.dump_state64 = dump64<8>;
    o.set_state_bytes = set_state_word32;
    o.seed32 = s32_seed32;
    o.seed64 = s32_seed64;
    o.seed_double = s32_seed_double;
    o.stream32 = s32_stream32;
    o.stream64 = s32_stream64;
    o.stream_double = s32_stream_double;
    common_slots(m);
    fill_slots32<Sub32>(m);
}

// As for SUBKEY32 with words twice as wide; here packing reports streams from 2^20 up.
void rng_install_subkey64(RngMethod* m) {
    install_common(m, kSubkey64, "64-bit Subtract Key", kCaps64);
    m->seed_bytes = 8;
    m->seed_bits = 64;
    m->output_bits = 64;
    m->largest_seed = UINT64_MAX;
    m->largest_stream = UINT64_MAX;
    RngMethodOps& o = m->ops;
    o.state_size = state_size<kSubkey64, 16>;
    o.dump_state32 = dump32<16>;
    o.dump_state64 = dump64<16>;
    o.set_state_bytes = set_words<1, false>;
    o.seed32 = s64_seed32;
    o.seed64 = s64_seed64;
    o.seed_double = s64_seed_double;
    o.stream32 = s64_stream32;
    o.stream64 = s64_stream64;
    o.stream_double = s64_stream_double;
    common_slots(m);
    fill_slots64<Sub64>(m);
}

}  // namespace ovr::rng
