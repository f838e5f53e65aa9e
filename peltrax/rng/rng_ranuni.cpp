// The RANUNI method: the congruential step of ranuni_step over one word.
#include "peltrax/rng/ranuni_step.h"
#include "peltrax/rng/rng_method_common.h"

namespace ovr::rng {
namespace {

// Describes a generator whose whole state is one 32-bit word and installs it into an RngMethod.
// The seeders overwrite that word, and next and native both advance it in place, so they share one
// sequence.
constexpr uint64_t kCapsRanuni = kCapEveryMethod | kCapSeed32 | kCapOutput32;  // 0x80a
constexpr char kRanuni[] = "RANUNI";
constexpr int kRanuniBits = 31;

struct Ranuni {
    static uint32_t next(void* p) {
        auto* x = static_cast<uint32_t*>(p);
        *x = ranuni_advance(*x);
        return *x;
    }
};

uint32_t auto32() { return static_cast<uint32_t>(rng_auto_seed32()); }

// A zero seed means none was given; auto32 then supplies a word that is not zero.
int seed32(void* p, uint32_t s) {
    *static_cast<uint32_t*>(p) = s != 0 ? s : auto32();
    return 2;
}
// Folds the high half into the low one so both affect the state: 0x0000000100000002 gives 2 ^ 1 =
// 3.
int seed64(void* p, uint64_t v) {
    *static_cast<uint32_t*>(p) = v != 0 ? static_cast<uint32_t>(v ^ (v >> 32)) : auto32();
    return 1;
}
int seed_double(void* p, double d) {
    *static_cast<uint32_t*>(p) = seed_value_from_double32(d);
    return 1;
}
double native(void* p) { return ranuni_step(static_cast<uint32_t*>(p)); }

}  // namespace

void rng_install_ranuni(RngMethod* m) {
    install_common(m, kRanuni, "", kCapsRanuni);
    m->seed_bytes = 0;
    m->seed_bits = 0;
    m->output_bits = kRanuniBits;
    m->largest_seed = UINT32_MAX;
    m->largest_stream = 0;
    RngMethodOps& o = m->ops;
    // The 4 here and in both dumps must match the uint32_t that the seeders and step functions
    // cast p to.
    o.state_size = state_size<kRanuni, 4>;
    o.dump_state32 = dump32<4>;
    o.dump_state64 = dump64<4>;
    o.set_state_bytes = refuse_state_bytes;
    o.seed32 = seed32;
    o.seed64 = seed64;
    o.seed_double = seed_double;
    o.stream32 = return_zero<void*, uint32_t>;
    o.stream64 = return_zero<void*, uint64_t>;
    o.stream_double = ignore_double;
    o.substream32 = return_zero<void*, uint32_t>;
    o.substream64 = return_zero<void*, uint64_t>;
    fill_slots32<Ranuni, kRanuniBits>(m);
    // Assigned after fill_slots32, so native is what stays in this slot.
    o.next_native = native;
}

}  // namespace ovr::rng
