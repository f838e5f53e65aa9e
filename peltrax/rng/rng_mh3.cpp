// The MH3 method: iterates the 64-bit MurmurHash3 finalizer on one word.
#include "peltrax/rng/rng_method_common.h"

namespace ovr::rng {
namespace {

// Steps a single 64-bit word by hashing it in place and returns the new word as the output, so
// state and output are the same value. Seeding comes from the XOR64 routines, and stream and
// substream calls return 0 without touching the state.
constexpr uint64_t kCapsMh3 =
    kCapDescription | kCapEveryMethod | kCapStateBytes | kCapSeed64 | kCapOutput64;  // 0x1017
constexpr char kMh3[] = "MH3";

struct Mh3 {
    static uint64_t next(void* p) {
        auto* x = static_cast<uint64_t*>(p);
        *x = fmix64(*x);
        return *x;
    }
};

}  // namespace

void rng_install_mh3(RngMethod* m) {
    install_common(m, kMh3, "64-bit Murmur Hash 3", kCapsMh3);
    m->seed_bytes = 8;
    m->seed_bits = 64;
    m->output_bits = 64;
    m->largest_seed = UINT64_MAX;
    m->largest_stream = 0;
    RngMethodOps& o = m->ops;
    o.state_size = state_size<kMh3, 8>;
    o.dump_state32 = dump32<8>;
    o.dump_state64 = dump64<8>;
    fill_xor64_seeding(m);
    o.stream32 = return_zero<void*, uint32_t>;
    o.stream64 = return_zero<void*, uint64_t>;
    o.stream_double = ignore_double;
    o.substream32 = return_zero<void*, uint32_t>;
    o.substream64 = return_zero<void*, uint64_t>;
    fill_slots64<Mh3>(m);
}

}  // namespace ovr::rng
