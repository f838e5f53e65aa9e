// Records of the random-number library: the stream, the generator method with
// its operation slots, the variate tables, and the constants they carry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host/abi/host_kernel.h"

namespace ovr::rng {

// ---- Capability bits of a generator method -------------------------------
inline constexpr uint64_t kCapDescription = 0x1;
inline constexpr uint64_t kCapEveryMethod = 0x2;
inline constexpr uint64_t kCapStateBytes = 0x4;
// The width in the paired names below is the method's native one. Slots of the other width may be
// filled too and then convert the value.
inline constexpr uint64_t kCapSeed32 = 0x8;
inline constexpr uint64_t kCapSeed64 = 0x10;
inline constexpr uint64_t kCapStream32 = 0x20;
inline constexpr uint64_t kCapStream64 = 0x40;
inline constexpr uint64_t kCapSubstream32 = 0x80;
inline constexpr uint64_t kCapSubstream64 = 0x100;
inline constexpr uint64_t kCapSeek32 = 0x200;
inline constexpr uint64_t kCapSeek64 = 0x400;
inline constexpr uint64_t kCapOutput32 = 0x800;
inline constexpr uint64_t kCapOutput64 = 0x1000;
inline constexpr uint64_t kCapMarked = 0x2000;
// Asks whether a method takes seeds at either width. Test the result for nonzero, not for equality
// with the mask.
inline constexpr uint64_t kCapSeeds = kCapSeed32 | kCapSeed64;
inline constexpr uint64_t kCapStreams = kCapStream32 | kCapStream64;
// Decides how a substream travels in rng_stream_apply_seed: through its own slot, or packed into
// the stream number if the method has streams only.
inline constexpr uint64_t kCapSubstreams = kCapSubstream32 | kCapSubstream64;

// ---- Stream flags ----------------------------------------------------------
inline constexpr uint64_t kFlagWideRequest = 0x1;
// Set once the note is written and cleared when a new method is named.
inline constexpr uint64_t kFlagMethodNoted = 0x2;
// Set by rng_stream_init when the caller named a method; without it no note is written.
inline constexpr uint64_t kFlagMethodNoteDue = 0x4;

// ---- Status codes ------------------------------------------------------------
inline constexpr uint32_t kStatusNullStream = 0x803fc002u;
// Like the other status codes here it has the top bit set, so it is negative once stored in the
// int32_t status.
inline constexpr uint32_t kStatusUnknownMethod = 0x8c7fe80bu;
inline constexpr uint32_t kStatusNoRdrand = 0x8c7fe80cu;
// Comes with a warning only: the stream is still seeded and made ready.
inline constexpr uint32_t kStatusSeedUnsupported = 0x8c7fe80du;
inline constexpr uint32_t kStatusStreamUnsupported = 0x8c7fe80fu;
// Covers a stream that is out of range or fractional, and one too large to pack beside the
// substream.
inline constexpr uint32_t kStatusStreamInvalid = 0x8c7fe810u;

// Result of a seeding or state-setting slot that refused to leave the
// generator in its all-zero state (a fixed point it would never leave).
inline constexpr int kSetRefusedZeroState = -2;

// ---- Message numbers ---------------------------------------------------------
inline constexpr uint32_t kMsgSeedIgnored = 0x8c7fe817u;
// Its arguments are, in order, the request, the largest seed, the method name and the seed in use,
// twice.
inline constexpr uint32_t kMsgSeedChanged = 0x8c7fe818u;
inline constexpr uint32_t kMsgSeedMapRange = 0x8c7fe819u;
inline constexpr uint32_t kMsgStreamIgnored = 0x8c7fe81au;
// Takes the request as a double, since a refused value may be negative or fractional;
// kMsgStreamLimit takes the integer already held in the stream.
inline constexpr uint32_t kMsgStreamInvalid = 0x8c7fe81bu;
inline constexpr uint32_t kMsgStreamLimit = 0x8c7fe81cu;
inline constexpr uint32_t kMsgRdrandFailed = 0x8c7fe81du;
// method_note chooses among the three notes: a nonzero stream decides first, then a nonzero seed,
// and this one is left for neither.
inline constexpr uint32_t kMsgMethodInUse = 0x8c7fe828u;
inline constexpr uint32_t kMsgMethodInUseSeed = 0x8c7fe829u;
inline constexpr uint32_t kMsgMethodInUseSeedStream = 0x8c7fe82au;
inline constexpr uint32_t kMsgMethodInstalled = 0x8c7fe851u;
inline constexpr uint32_t kMsgStateSize = 0x8c7fe852u;
inline constexpr uint32_t kMsgNotNumber = 0x8c7fe8c8u;
inline constexpr uint32_t kMsgNotWord = 0x8c7fe8c9u;
inline constexpr uint32_t kMsgLimitReached = 0x8c7fe8cau;

// ---- Message levels ------------------------------------------------------------
inline constexpr int kLevelAll = 0;
inline constexpr int kLevelInfo = 1;
inline constexpr int kLevelNote = 2;
inline constexpr int kLevelWarning = 3;
inline constexpr int kLevelError = 4;
inline constexpr int kLevelNone = 9;

// ---- Sizes ----------------------------------------------------------------------
inline constexpr int kKeywordCapacity = 16;
inline constexpr int kDescriptionCapacity = 64;
// A method whose state is larger than this must not run in the stream's own state_storage.
inline constexpr size_t kStateStorageBytes = 2512;
// Tied to RngMethodOps by the assertions after it, so a new slot changes this number too.
inline constexpr int kSlotCount = 36;
inline constexpr int kVariateCount = 20;

// The ordinary missing value and the key that marks a cleared variate cache.
inline constexpr uint64_t kMissingBits = 0xffffd10000000000ull;
// Negative, and so outside the valid range of a gamma shape, a probability or a Poisson mean.
inline constexpr uint64_t kClearedCacheBits = 0xc00921fb54442d18ull;  // -pi
// One above the smallest int32_t; no trial count is negative.
inline constexpr int32_t kClearedBinomialN = -2147483647;

// One argument of a message or of a formatted log line, as the host's
// message object takes it.
using RngArg = KernelMessageArg;

// The kind tag and the member written must agree, here and in the helpers below.
inline RngArg arg_int(int64_t v) {
    RngArg a{RngArg::kInt, 0, {}};
    a.i = v;
    return a;
}
// Unsigned, so seeds and streams from 2^63 up keep their value.
inline RngArg arg_long(uint64_t v) {
    RngArg a{RngArg::kLong, 0, {}};
    a.u = v;
    return a;
}
inline RngArg arg_double(double v) {
    RngArg a{RngArg::kDouble, 0, {}};
    a.d = v;
    return a;
}
// Stores the pointer, not the characters, so the text must stay alive until the message call is
// done. A length of -1 means that none was given.
inline RngArg arg_text(const char* v, int64_t length = -1) {
    RngArg a{RngArg::kText, length, {}};
    a.s = v;
    return a;
}
inline RngArg arg_wide(const char16_t* v, int64_t length = -1) {
    RngArg a{RngArg::kWideText, length, {}};
    a.w = v;
    return a;
}

// ---- Operation slots ------------------------------------------------------------
using SlotStateSize = int (*)();
using SlotDump = void (*)(const void* words, int64_t count);
using SlotSetBytes = int (*)(void* state, const uint8_t* bytes, int64_t length, uint32_t flags);
using SlotSet32 = int (*)(void* state, uint32_t value);
using SlotSet64 = int (*)(void* state, uint64_t value);
using SlotSetDouble = int (*)(void* state, double value);
using SlotNext32 = uint32_t (*)(void* state);
using SlotNext64 = uint64_t (*)(void* state);
using SlotDouble = double (*)(void* state);
using SlotReserved = void (*)();

// The 36 slots in slot order; `slot_address` reads them by number.
struct RngMethodOps {
    SlotStateSize state_size;      // 0
    SlotDump dump_state32;         // 1
    SlotDump dump_state64;         // 2
    SlotSetBytes set_state_bytes;  // 3
    // In the methods defined here a setter returns 2 for a value of native width and 1 for a
    // converted one. A negative result such as kSetRefusedZeroState is a refusal.
    SlotSet32 seed32;              // 4
    SlotSet64 seed64;              // 5
    SlotSetDouble seed_double;     // 6
    // Goes after the seed slot, and after the substream slot where both are used.
    SlotSet32 stream32;            // 7
    SlotSet64 stream64;            // 8
    SlotSetDouble stream_double;   // 9
    SlotSet32 substream32;         // 10
    SlotSet64 substream64;         // 11
    // The Threefry methods fill only the seek slot of their own width, so test kCapSeek32 or
    // kCapSeek64 before a call.
    SlotSet32 seek32;              // 12
    SlotSet64 seek64;              // 13
    SlotNext32 next_u32;           // 14
    SlotNext64 next_u64;           // 15
    // RngStream keeps a copy of this pointer, taken at selection; replacing the slot later does
    // not change that copy.
    SlotDouble next_uniform;       // 16
    SlotDouble next_native;        // 17
    SlotDouble next_scaled;        // 18
    // Holds its place so that the numbers of the slots after it stay fixed.
    SlotReserved reserved;         // 19
    // Slots 20 to 34 form three groups of five with the same order of endings, so uniform53_upper
    // is 20 + 5 + 2 = 27.
    SlotDouble uniform32_open;     // 20
    SlotDouble uniform32_mid;      // 21
    SlotDouble uniform32_upper;    // 22
    SlotDouble uniform32_lower;    // 23
    SlotDouble uniform32_even;     // 24
    SlotDouble uniform53_open;     // 25
    SlotDouble uniform53_mid;      // 26
    SlotDouble uniform53_upper;    // 27
    SlotDouble uniform53_lower;    // 28
    SlotDouble uniform53_even;     // 29
    SlotDouble uniform64_open;     // 30
    SlotDouble uniform64_mid;      // 31
    SlotDouble uniform64_upper;    // 32
    SlotDouble uniform64_lower;    // 33
    SlotDouble uniform64_even;     // 34
    SlotDouble uniform_full;       // 35
};
// Shows that the slots lie without padding, which reading them by number depends on.
static_assert(sizeof(RngMethodOps) == kSlotCount * sizeof(void*));
static_assert(offsetof(RngMethodOps, uniform_full) == 35 * sizeof(void*));

// Filled by an install function. capabilities and ops must agree, because the bits decide which
// slots are called.
struct RngMethod {
    int32_t keyword_capacity;
    int32_t description_capacity;
    // Its address is also a mark: once the method is selected, RngStream::requested_method points
    // here.
    char keyword[kKeywordCapacity];
    char description[kDescriptionCapacity];
    // Copied whole into RngStream::method_name, so the two arrays must keep the same size.
    char16_t keyword_wide[kKeywordCapacity];
    // Can exceed a numeric seed: FRY4X64 has 32 seed bytes, yet its largest_seed is one 64-bit
    // word.
    uint64_t seed_bytes;
    int32_t seed_bits;
    // Up to 32, seeding goes through the 32-bit slots; above that, through the 64-bit ones.
    int32_t output_bits;
    uint64_t capabilities;
    uint64_t largest_seed;
    // Inclusive. Streams that are packed with a substream have the lower limits 1023 and 1048575.
    uint64_t largest_stream;
    RngMethodOps ops;
};

// The address held in slot `index` (0..35), or null for an empty slot.
const void* slot_address(const RngMethod& method, int index);

struct RngStream;

// ---- Variate tables ----------------------------------------------------------------
struct RngVariatesOne {
    double (*bernoulli)(RngStream*, double p);
    double (*beta)(RngStream*, double a, double b);
    double (*binomial)(RngStream*, int32_t n, double p);
    double (*cauchy)(RngStream*);
    double (*chisquare)(RngStream*, double df);
    double (*erlang)(RngStream*, int32_t k);
    double (*exponential)(RngStream*);
    double (*f)(RngStream*, double d1, double d2);
    double (*gamma)(RngStream*, double a);
    double (*geometric)(RngStream*, double p);
    double (*hypergeometric)(RngStream*, int32_t population, int32_t successes, int32_t draws);
    double (*lognormal)(RngStream*);
    double (*negbinomial)(RngStream*, double p, double k);
    double (*normal)(RngStream*);
    double (*poisson)(RngStream*, double mean);
    double (*table)(RngStream*, int32_t m, const double* p);
    double (*t)(RngStream*, double df);
    double (*triangular)(RngStream*, double h);
    double (*uniform)(RngStream*);
    double (*weibull)(RngStream*, double a, double b);
};

// Has the members, order and parameters of RngVariatesOne, but each returns an int and takes no
// output buffer; the stream itself carries count and values.
struct RngVariatesArray {
    int (*bernoulli)(RngStream*, double p);
    int (*beta)(RngStream*, double a, double b);
    int (*binomial)(RngStream*, int32_t n, double p);
    int (*cauchy)(RngStream*);
    int (*chisquare)(RngStream*, double df);
    int (*erlang)(RngStream*, int32_t k);
    int (*exponential)(RngStream*);
    int (*f)(RngStream*, double d1, double d2);
    int (*gamma)(RngStream*, double a);
    int (*geometric)(RngStream*, double p);
    int (*hypergeometric)(RngStream*, int32_t population, int32_t successes, int32_t draws);
    int (*lognormal)(RngStream*);
    int (*negbinomial)(RngStream*, double p, double k);
    int (*normal)(RngStream*);
    int (*poisson)(RngStream*, double mean);
    int (*table)(RngStream*, int32_t m, const double* p);
    int (*t)(RngStream*, double df);
    int (*triangular)(RngStream*, double h);
    int (*uniform)(RngStream*);
    int (*weibull)(RngStream*, double a, double b);
};
// Together with the next line, catches a variate added to one table only or without a change of
// kVariateCount.
static_assert(sizeof(RngVariatesOne) == kVariateCount * sizeof(void*));
static_assert(sizeof(RngVariatesArray) == kVariateCount * sizeof(void*));

struct RngVariates {
    RngVariatesOne one;
    RngVariatesArray array;
};

// ---- Variate caches ------------------------------------------------------------------
struct RngBetaCache {
    double a, b;
    double c[8];
};
// The derived values belong to the stored shape alone. By the formulas below, shape 2.5 gives c =
// 0.5, q = 4.5, d = 0.5, dinv = 2 and whole = 2.
struct RngGammaCache {
    double shape;
    double c;       // 1/sqrt(2a - 1)
    double b;       // a - ln 4
    double q;       // a + sqrt(2a - 1)
    double d;       // fractional part
    double d1;      // d - 1
    double dinv;    // 1/d
    double p1;      // 0.5/(e^-0.5 d + 0.5)
    int32_t whole;  // integer part, capped
};
// p and n together identify the stored set-up, so clearing resets both.
struct RngBinomialCache {
    double p;
    double np;
    double sd;
    double f0;
    double rho;
    double rho_n1;  // (n + 1) rho
    int32_t n;
    uint8_t underflow;
};
// Cleared through mean alone; the other fields then keep old values that must not be used.
struct RngPoissonCache {
    double mean;
    double m;
    double exp_minus_m;
    double exp_rest;  // e^(m - mean)
    double cdf_m;
    double pmf_m;
    double bound;
    int32_t kind;
};
struct RngNormalSpare {
    // value counts only while this is nonzero; reseeding clears the flag and leaves value as it
    // was.
    uint8_t held;
    double value;
};

struct RngStream {
    char16_t method_name[kKeywordCapacity];
    // 0 asks for an automatic seed where the method takes seeds; afterwards this holds the seed in
    // use.
    uint64_t seed;
    // 0 means no stream. A valid nonzero stream_request replaces it.
    uint64_t stream;
    uint64_t substream;
    uint64_t flags;
    int64_t count;
    double* values;
    // 0, or the first problem met by the latest initialisation.
    int32_t status;
    // Becomes 1 when rng_stream_apply_seed has run, even if status holds a problem, so the two
    // must be tested separately.
    uint8_t ready;
    // rng_stream_init keeps a pointer that is already set and falls back to state_storage on null.
    void* state;
    SlotDouble next_uniform;
    RngMethod* method;
    RngBetaCache beta_cache;
    RngGammaCache gamma_cache;
    RngBinomialCache binomial_cache;
    RngPoissonCache poisson_cache;
    RngNormalSpare normal_spare;
    uint32_t next_seed;
    // Untyped; kFlagWideRequest goes with it to rng_select_method.
    const void* requested_method;
    // 0 or missing means no request. A double is exact for whole numbers only up to 2^53, so a
    // larger seed may need to go into seed directly.
    double seed_request;
    double stream_request;
    RngMethod method_storage;
    alignas(16) unsigned char state_storage[kStateStorageBytes];
    // Filled by rng_stream_setup after the initialisation; rng_stream_init alone leaves it
    // untouched.
    RngVariates variates;
};

}  // namespace ovr::rng
