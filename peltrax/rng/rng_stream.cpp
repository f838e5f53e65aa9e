// Streams: set-up, initialisation (method, seed and stream checks, the method
// note) and seed application.
#include <bit>
#include <cmath>
#include <cstring>

#include "peltrax/rng/rng.h"
#include "peltrax/rng/rng_hash.h"

namespace ovr::rng {
namespace {

// Turns a stream's requested method, seed and stream number into a seeded generator. Control runs
// from rng_stream_setup through rng_stream_init, which selects a method when the request has
// changed, settles seed and stream, writes the method note and then calls rng_stream_apply_seed to
// pass the values to the method's slots. The steps share the RngStream record: the checks leave
// settled values in seed and stream, where the note and the seeding read them, so this order must
// hold. Problems are kept in status but do not stop the later steps.
constexpr uint64_t kPackLimit32 = 1024;     // streams below 2^10 fit beside 21 substream bits
constexpr uint64_t kPackLimit64 = 1048576;  // streams below 2^20 fit beside 43 substream bits
constexpr int kPackShift32 = 21;
constexpr int kPackShift64 = 43;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// NaN, zero and negatives give 0. From 2^63 up, the top bit is taken off before the cast and put
// back after it: 2^63 + 2048 converts 2048 and then sets bit 63. The argument must be below 2^64.
uint64_t to_u64(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= kTwo63) return static_cast<uint64_t>(x - kTwo63) | (1ull << 63);
    return static_cast<uint64_t>(x);
}

double u64_to_double(uint64_t v) { return static_cast<double>(v); }

// Keeps the first code: a later problem replaces neither an earlier one nor a failure that
// rng_select_method left in status.
void raise(RngStream* s, uint32_t code) {
    if (s->status == 0) s->status = static_cast<int32_t>(code);
}

// A missing request counts as 0 and is stored back as 0.
double settle_request(double* request) {
    if (rng_is_missing(*request)) *request = 0.0;
    return *request;
}

// A nonzero request replaces the stored seed and a zero one keeps it. A seed that is still 0 is
// drawn automatically, and w0, the output width on entry to rng_stream_init, chooses the source.
void check_seed(RngStream* s, int w0) {
    const RngMethod& m = *s->method;
    const double req = settle_request(&s->seed_request);
    if (m.capabilities & kCapSeeds) {
        if (req != 0.0) s->seed = to_u64(rng_seed_from_double(req, m.largest_seed));
        if (s->seed == 0) {
            s->seed = w0 > 32 ? rng_auto_seed() : static_cast<uint32_t>(rng_auto_seed32());
        } else if (req != 0.0 && req != u64_to_double(s->seed)) {
            const RngArg args[] = {arg_double(req), arg_long(m.largest_seed),
                                   arg_wide(s->method_name), arg_long(s->seed), arg_long(s->seed)};
            rng_message(kLevelWarning, kMsgSeedChanged, args, 5);
        }
    } else if (req != 0.0 || s->seed != 0) {
        raise(s, kStatusSeedUnsupported);
        const RngArg args[] = {arg_double(req != 0.0 ? req : u64_to_double(s->seed)),
                               arg_wide(s->method_name)};
        rng_message(kLevelWarning, kMsgSeedIgnored, args, 2);
    }
}

void check_stream(RngStream* s) {
    const RngMethod& m = *s->method;
    const double t = settle_request(&s->stream_request);
    if (m.capabilities & kCapStreams) {
        // 2^64 - 1 rounds up to 2^64 as a double: 2^64 itself is refused too.
        if (t < 0.0 || t > u64_to_double(m.largest_stream) || t >= kTwo64 || t != std::floor(t)) {
            raise(s, kStatusStreamInvalid);
            const RngArg args[] = {arg_double(t), arg_long(m.largest_stream),
                                   arg_wide(s->method_name)};
            rng_message(kLevelError, kMsgStreamInvalid, args, 3);
        } else {
            // A valid requested stream takes effect, as a requested seed does.
            if (t != 0.0) s->stream = to_u64(t);
            // Also catches a number put straight into s->stream without a request.
            if (s->stream > m.largest_stream) {
                raise(s, kStatusStreamInvalid);
                const RngArg args[] = {arg_long(s->stream), arg_long(m.largest_stream),
                                       arg_wide(s->method_name)};
                rng_message(kLevelError, kMsgStreamLimit, args, 3);
            }
        }
    } else if (t != 0.0 || s->stream != 0) {
        raise(s, kStatusStreamUnsupported);
        const RngArg args[] = {arg_double(t != 0.0 ? t : u64_to_double(s->stream)),
                               arg_wide(s->method_name)};
        rng_message(kLevelWarning, kMsgStreamIgnored, args, 2);
    }
}

// Writes one note for each named method: a new request sets the due flag and clears the noted
// flag, and the noted flag set here silences later calls.
void method_note(RngStream* s) {
    if (!(s->flags & kFlagMethodNoteDue) || (s->flags & kFlagMethodNoted)) return;
    s->flags |= kFlagMethodNoted;
    const RngMethod& m = *s->method;
    const char* name = (m.capabilities & kCapDescription) ? m.description : m.keyword;
    if (s->stream != 0) {
        const RngArg args[] = {arg_text(name), arg_long(s->seed), arg_long(s->seed),
                               arg_long(s->stream), arg_long(s->stream)};
        rng_message(kLevelNote, kMsgMethodInUseSeedStream, args, 5);
    } else if (s->seed != 0) {
        const RngArg args[] = {arg_text(name), arg_long(s->seed), arg_long(s->seed)};
        rng_message(kLevelNote, kMsgMethodInUseSeed, args, 3);
    } else {
        const RngArg args[] = {arg_text(name), arg_int(0)};
        rng_message(kLevelNote, kMsgMethodInUse, args, 2);
    }
}

void stream_limit_error(RngStream* s, uint64_t limit) {
    raise(s, kStatusStreamInvalid);
    const RngArg args[] = {arg_long(s->stream), arg_long(limit), arg_wide(s->method_name)};
    rng_message(kLevelError, kMsgStreamLimit, args, 3);
}

// Makes the next variate call work from fresh values. Dropping the spare normal keeps a value
// drawn before the reseed from coming out after it.
void clear_caches(RngStream* s) {
    const double cleared = std::bit_cast<double>(kClearedCacheBits);
    s->gamma_cache.shape = cleared;
    s->binomial_cache.p = cleared;
    s->poisson_cache.mean = cleared;
    s->binomial_cache.n = kClearedBinomialN;
    s->binomial_cache.underflow = 0;
    s->normal_spare.held = 0;
}

}  // namespace

int32_t rng_stream_apply_seed(RngStream* s) {
    if (!s) return static_cast<int32_t>(kStatusNullStream);
    if (s->method) {
        const RngMethod& m = *s->method;
        const RngMethodOps& o = m.ops;
        void* state = s->state;
        const bool narrow = m.output_bits <= 32;
        // The seed goes first because it can overwrite what the later slots change: a Threefry
        // seed resets the key and counter that substream and stream then modify.
        if (m.capabilities & kCapSeeds) {
            if (narrow)
                o.seed32(state, static_cast<uint32_t>(s->seed));
            else
                o.seed64(state, s->seed);
        }
        if (m.capabilities & kCapSubstreams) {
            if (narrow) {
                o.substream32(state, static_cast<uint32_t>(s->substream));
                if (m.capabilities & kCapStreams)
                    o.stream32(state, static_cast<uint32_t>(s->stream));
            } else {
                o.substream64(state, s->substream);
                if (m.capabilities & kCapStreams) o.stream64(state, s->stream);
            }
        } else if (m.capabilities & kCapStreams) {
            if (narrow) {
                // One slot carries both numbers: stream 3 with substream 5 gives 3 * 2^21 + 5 =
                // 6291461. The parts stay apart while substream is below 2^21.
                const uint64_t v = (s->stream << kPackShift32) | s->substream;
                if (s->stream >= kPackLimit32) stream_limit_error(s, kPackLimit32 - 1);
                o.stream32(state, static_cast<uint32_t>(v));
            } else {
                // Here stream 1 lands on bit 43, and the largest one within the limit, 2^20 - 1,
                // reaches bit 62.
                const uint64_t v = (s->stream << kPackShift64) | s->substream;
                if (s->stream >= kPackLimit64) stream_limit_error(s, kPackLimit64 - 1);
                o.stream64(state, v);
            }
        }
    }
    clear_caches(s);
    s->ready = 1;
    return s->status;
}

int32_t rng_stream_init(RngStream* s) {
    if (!s) return static_cast<int32_t>(kStatusNullStream);
    const int w0 = s->method ? s->method->output_bits : 0;
    s->status = 0;
    if (!s->method) s->method = &s->method_storage;
    if (!s->state) s->state = s->state_storage;
    RngMethod* m = s->method;
    // Compares addresses, not text. After a selection the request points at the method's own
    // keyword, so a repeated call without a new request skips this block and keeps the method.
    if (s->requested_method != static_cast<const void*>(m->keyword)) {
        // Saved first, because the field is overwritten before the selection uses it.
        const void* requested = s->requested_method;
        s->requested_method = m->keyword;
        if (requested) {
            s->flags |= kFlagMethodNoteDue;
            s->flags &= ~kFlagMethodNoted;
        }
        s->status = rng_select_method(requested, -1, m, s->flags & kFlagWideRequest);
        // This is a copy of the slot, so it has to be refreshed at each selection.
        s->next_uniform = m->ops.next_uniform;
        m->ops.state_size();
        std::memcpy(s->method_name, m->keyword_wide, sizeof s->method_name);
        // The new method's state counts as unseeded until rng_stream_apply_seed sets ready again.
        s->ready = 0;
    }
    check_seed(s, w0);
    check_stream(s);
    method_note(s);
    rng_stream_apply_seed(s);
    // Derives a 32-bit follow-up seed by hashing. A 64-bit method mixes the whole seed first and
    // then keeps the low half.
    if (m->output_bits <= 32)
        s->next_seed = fmix32(static_cast<uint32_t>(s->seed));
    else
        s->next_seed = static_cast<uint32_t>(fmix64(s->seed));
    return s->status;
}

// The method and state pointers aim into the record itself, so a stream must not be copied
// bytewise after set-up. Nothing here clears the record: the requests, seed, stream, substream and
// flags must hold values beforehand. The result tells only whether seeding was reached; seed and
// stream problems are found in status.
int rng_stream_setup(RngStream* s) {
    if (!s) return 1;
    s->method = &s->method_storage;
    s->state = s->state_storage;
    rng_stream_init(s);
    rng_fill_variates(&s->variates);
    return s->ready == 1 ? 0 : 1;
}

}  // namespace ovr::rng
