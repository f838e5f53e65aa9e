// The RDRAND method: every value comes from the processor's instruction.
#include "peltrax/rng/rng_method_common.h"

namespace ovr::rng {
namespace {

constexpr uint64_t kCapsRdrand = kCapDescription | kCapOutput32 | kCapOutput64 | kCapMarked;
// A named array with static storage, because it is also passed as a template argument to
// state_size, where a string literal is not allowed.
constexpr char kRdrand[] = "RDRAND";

// Ignores the state pointer, since the processor keeps the state. Availability is checked on each
// draw, and the value is 0 when the instruction is missing.
struct Hard64 {
    static uint64_t next(void*) { return rng_rdrand_available() ? rng_rdrand64() : 0; }
};
struct Hard32 {
    static uint32_t next(void*) { return rng_rdrand_available() ? rng_rdrand32() : 0; }
};

}  // namespace

void rng_install_rdrand(RngMethod* m) {
    install_common(m, kRdrand, "Intel RDRAND", kCapsRdrand);
    // The hardware source cannot be seeded and has no numbered streams, so these limits are zero
    // and the seed, stream and substream slots below get stubs.
    m->seed_bytes = 0;
    m->seed_bits = 0;
    m->output_bits = 0;
    m->largest_seed = 0;
    m->largest_stream = 0;
    RngMethodOps& o = m->ops;
    o.state_size = state_size<kRdrand, 0>;
    o.dump_state32 = dump_nothing;
    o.dump_state64 = dump_nothing;
    o.set_state_bytes = return_zero<void*, const uint8_t*, int64_t, uint32_t>;
    o.seed32 = return_zero<void*, uint32_t>;
    o.seed64 = return_zero<void*, uint64_t>;
    o.seed_double = ignore_double;
    o.stream32 = return_zero<void*, uint32_t>;
    o.stream64 = return_zero<void*, uint64_t>;
    o.stream_double = ignore_double;
    o.substream32 = return_zero<void*, uint32_t>;
    o.substream64 = return_zero<void*, uint64_t>;
    fill_slots64<Hard64>(m);
    using C32 = Conv32<Hard32>;
    // Assigned after fill_slots64, so these six slots end up drawing 32-bit values directly
    // through Hard32.
    o.next_u32 = C32::u32;
    o.uniform32_open = C32::open;
    o.uniform32_mid = C32::mid;
    o.uniform32_upper = C32::upper;
    o.uniform32_lower = C32::lower;
    o.uniform32_even = C32::even;
}

}  // namespace ovr::rng
