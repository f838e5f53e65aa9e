// Shared routines of the generator methods: the word setter, the state dumps,
// the installers' common steps and the conversions of double arguments.
#include "peltrax/rng/rng_method_common.h"

#include <cmath>

#include "peltrax/rng/rng_host.h"

namespace ovr::rng {
namespace {

// Gives the generator methods their common machinery. An installer calls install_common first and
// then fills its slots, some of which lead back here: the word setters load seed material into a
// state, the dumps print a state through the host in rows of four, and the double conversions turn
// a seed or stream argument into an integer. Nothing is kept between calls; each routine works on
// the state or record it is given. The setters report which path they took by their return code.
constexpr uint32_t kSetRepeat = 0x2;
constexpr uint32_t kSetCopyOnly = 0x1;
// Sizes the backup buffer in set_state_words, so a state with more 64-bit words needs this raised.
constexpr int kMaxWords = 312;
constexpr int kDumpRow = 4;
constexpr int kDumpLevel = kLevelNote;
constexpr double kTwo63 = 9223372036854775808.0;

// Indexed by the number of entries in the row less one, so there must be kDumpRow formats, each
// taking an index and a value per entry.
constexpr const char16_t* kRow64[] = {u"   %3i: %16llx", u"   %3i: %16llx  %3i: %16llx",
                                      u"   %3i: %16llx  %3i: %16llx  %3i: %16llx",
                                      u"   %3i: %16llx  %3i: %16llx  %3i: %16llx  %3i: %16llx"};
constexpr const char16_t* kRow32[] = {u"   %3i: %8x", u"   %3i: %8x  %3i: %8x",
                                      u"   %3i: %8x  %3i: %8x  %3i: %8x",
                                      u"   %3i: %8x  %3i: %8x  %3i: %8x  %3i: %8x"};
constexpr char16_t kOmitted[] = u"        Further elements omitted.";

// Zero, negative values and NaN all give 0. From 2^63 on, the top bit is taken off before the cast
// and put back after: 2^63 + 2048 casts 2048 and then sets bit 63.
uint64_t to_u64(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= kTwo63) return static_cast<uint64_t>(x - kTwo63) | (1ull << 63);
    return static_cast<uint64_t>(x);
}

template <class Word>
void dump_words(const void* words, int64_t state_words, int64_t count,
                const char16_t* const* rows) {
    const RngHost& h = rng_host();
    if (!h.print) return;
    // Clamps the count to 0..state_words. With 312 words and a count of 6, the loop prints a row
    // of four and a row of two, and the omission line follows; a count of 0 or less prints that
    // line alone.
    const int64_t n = count < state_words ? (count < 0 ? 0 : count) : state_words;
    const auto* base = static_cast<const unsigned char*>(words);
    RngArg args[2 * kDumpRow];
    for (int64_t i = 0; i < n; i += kDumpRow) {
        const int in_row = static_cast<int>(n - i < kDumpRow ? n - i : kDumpRow);
        for (int j = 0; j < in_row; ++j) {
            Word w;
            // Copied bytewise because a state of 32-bit words may be dumped as 64-bit ones, so
            // neither type nor alignment need match.
            std::memcpy(&w, base + (i + j) * sizeof(Word), sizeof(Word));
            args[2 * j] = arg_int(i + j);
            args[2 * j + 1] = arg_long(w);
        }
        h.print(h.context, kDumpLevel, rows[in_row - 1], args, 2 * in_row);
    }
    if (count < state_words) h.print(h.context, kDumpLevel, kOmitted, nullptr, 0);
}

}  // namespace

// Treats the ops record as an array of pointers, so the index follows the declaration order of the
// slots and every slot must be pointer-sized.
const void* slot_address(const RngMethod& method, int index) {
    if (index < 0 || index >= kSlotCount) return nullptr;
    const void* p;
    std::memcpy(&p, reinterpret_cast<const unsigned char*>(&method.ops) + index * sizeof(void*),
                sizeof p);
    return p;
}

// Returns 0 when nothing was done, 1 for a plain partial copy, 2 when the material filled all
// words, 3 when it was repeated, 4 when the rest was derived, or kSetRefusedZeroState. Only the
// first `words` words are written, so fields behind them keep their values.
int set_state_words(void* state, int words, const uint8_t* bytes, int64_t length, uint32_t flags,
                    bool refuse_zero) {
    if (length < 1 || words < 1 || words > kMaxWords) return 0;
    auto* s = static_cast<unsigned char*>(state);
    const int64_t total = 8 * static_cast<int64_t>(words);
    uint64_t saved[kMaxWords];
    // Must come before any write, since the words are overwritten in place and a refusal has to
    // bring them back.
    if (refuse_zero) std::memcpy(saved, s, static_cast<size_t>(total));
    int result;
    if (length >= total) {
        std::memcpy(s, bytes, static_cast<size_t>(total));
        result = 2;
    } else if (flags & kSetRepeat) {
        // The last piece is cut to fit: 3 bytes into one 8-byte word go in as 3, 3 and 2.
        for (int64_t at = 0; at < total; at += length) {
            const int64_t n = total - at < length ? total - at : length;
            std::memcpy(s + at, bytes, static_cast<size_t>(n));
        }
        result = 3;
    } else {
        std::memcpy(s, bytes, static_cast<size_t>(length));
        // Bytes past the material keep their old contents here, and they count in the zero test
        // below.
        if (flags & kSetCopyOnly) {
            result = 1;
        } else {
            // Completes the first word, since the derivation below reads it whole.
            if (length < 8) std::memset(s + length, 0, static_cast<size_t>(8 - length));
            const int64_t k = length / 8 < 1 ? 1 : length / 8;
            // Each further word is the hash of the word k places back. With 16 bytes k is 2, so
            // word 2 comes from word 0, word 3 from word 1, and word 4 from the new word 2.
            for (int64_t j = k; j < words; ++j) {
                uint64_t w;
                std::memcpy(&w, s + 8 * (j - k), 8);
                w = fmix64(w);
                std::memcpy(s + 8 * j, &w, 8);
            }
            result = 4;
        }
    }
    if (refuse_zero) {
        bool zero = true;
        for (int64_t i = 0; i < total && zero; ++i) zero = s[i] == 0;
        if (zero) {
            std::memcpy(s, saved, static_cast<size_t>(total));
            return kSetRefusedZeroState;
        }
    }
    return result;
}

// Uses the same return codes as set_state_words, but has no zero test; 3 bytes without flags leave
// the fourth byte 0 and return 4.
int set_state_word32(void* state, const uint8_t* bytes, int64_t length, uint32_t flags) {
    if (length < 1) return 0;
    auto* s = static_cast<unsigned char*>(state);
    constexpr int64_t total = 4;
    if (length >= total) {
        std::memcpy(s, bytes, total);
        return 2;
    }
    if (flags & kSetRepeat) {
        for (int64_t at = 0; at < total; at += length) {
            const int64_t n = total - at < length ? total - at : length;
            std::memcpy(s + at, bytes, static_cast<size_t>(n));
        }
        return 3;
    }
    std::memcpy(s, bytes, static_cast<size_t>(length));
    if (flags & kSetCopyOnly) return 1;
    std::memset(s + length, 0, static_cast<size_t>(total - length));
    return 4;
}

void dump_words64(const void* words, int64_t state_words, int64_t count) {
    dump_words<uint64_t>(words, state_words, count, kRow64);
}

void dump_words32(const void* words, int64_t state_words, int64_t count) {
    dump_words<uint32_t>(words, state_words, count, kRow32);
}

void install_common(RngMethod* m, const char* keyword, const char* description,
                    uint64_t capabilities) {
    // Wipes everything, slots included, so an installer must call this before it sets any field.
    // It also supplies the terminators that the copies below leave room for.
    std::memset(m, 0, sizeof *m);
    m->keyword_capacity = kKeywordCapacity;
    m->description_capacity = kDescriptionCapacity;
    m->capabilities = capabilities;
    for (int i = 0; i < kKeywordCapacity - 1 && keyword[i]; ++i) {
        m->keyword[i] = keyword[i];
        // Going through unsigned char keeps a character above 0x7f from being sign-extended.
        m->keyword_wide[i] = static_cast<char16_t>(static_cast<unsigned char>(keyword[i]));
    }
    for (int i = 0; i < kDescriptionCapacity - 1 && description[i]; ++i)
        m->description[i] = description[i];
    const RngArg args[] = {arg_text(m->description[0] ? m->description : m->keyword)};
    rng_message(kLevelInfo, kMsgMethodInstalled, args, 1);
}

// The message goes out on every call, so asking a method for its state size is not silent.
int note_state_size(const char* keyword, int size) {
    const RngArg args[] = {arg_text(keyword), arg_int(size)};
    rng_message(kLevelInfo, kMsgStateSize, args, 2);
    return size;
}

uint64_t seed_value_from_double64(double x) {
    // The negated comparison also catches NaN. The automatic seed passes through double, so one
    // needing more than 53 bits is rounded.
    if (rng_is_missing(x) || !(x > 0.0)) return to_u64(static_cast<double>(rng_auto_seed()));
    return to_u64(rng_seed_from_double(x, UINT64_MAX));
}

uint32_t seed_value_from_double32(double x) {
    if (rng_is_missing(x) || !(x > 0.0)) return static_cast<uint32_t>(rng_auto_seed32());
    return static_cast<uint32_t>(to_u64(rng_seed_from_double(x, UINT32_MAX)));
}

uint64_t stream_value_from_double(double x, int bits, bool* given) {
    *given = false;
    // Infinities count as not given, because fmod has no remainder for them.
    if (rng_is_missing(x) || x == 0.0 || !std::isfinite(x)) return 0;
    const double modulus = bits == 32 ? 4294967296.0 : 18446744073709551616.0;
    const double r = std::trunc(std::fmod(x, modulus));
    // Negative values wrap: with 32 bits, -1 becomes 2^64 - 1 and the mask leaves 0xffffffff. A
    // given value can still come out as 0, as 0.5 or 2^32 does, so callers test both `given` and
    // the value.
    uint64_t v = r >= 0.0 ? to_u64(r) : 0 - to_u64(-r);
    if (bits == 32) v &= 0xffffffffull;
    *given = true;
    return v;
}

}  // namespace ovr::rng
