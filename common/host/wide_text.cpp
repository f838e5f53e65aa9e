/*
 * Maps case one code unit at a time and in place, so lengths never change and each surrogate half
 * is handled on its own. The tables are sparse: the block number of a unit picks a start offset,
 * and its place in the block picks a delta to add. wide_upcase and wide_lowcase may ask the host
 * through map_text, while the comparisons that ignore case use only the module's tables and give
 * the same result on any host.
 */
#include "common/host/wide_text.h"

#include "common/host/abi/host_abi.h"
#include "common/host/host_context.h"
#include "common/host/unicode_tables.h"

namespace {

using namespace unicode_tables;

constexpr char16_t kAsciiLimit = 128;
constexpr char16_t kWideBlank = u' ';
constexpr int32_t kDiffersInCase = 1;
constexpr int32_t kDiffers = 2;

using NlsCaseFn = int64_t (*)(void* nls, int64_t character, int64_t count);

char16_t map_bytes(char16_t c, const int8_t* deltas, const CasePair* exceptions) {
    // A negative start marks a block without mappings, whose units come back unchanged.
    const int16_t start = kCaseBlockIndex[c / kCaseBlockSize];
    if (start < 0) return c;
    const int8_t d = deltas[start + c % kCaseBlockSize];
    // kCaseException is a marker, not a delta: the target is then looked up in the pair list,
    // which ends at an entry with from == 0. A unit missing from the list stays as it is.
    if (d != kCaseException) return static_cast<char16_t>(c + d);
    for (const CasePair* p = exceptions; p->from != 0; ++p)
        if (p->from == c) return p->to;
    return c;
}

// Needs no exception list, since a 32-bit delta can span any two code units.
char16_t map_plain(char16_t c, const int32_t* deltas) {
    const int32_t start = kPlainBlockIndex[c / kCaseBlockSize];
    if (start < 0) return c;
    return static_cast<char16_t>(c + deltas[start + c % kCaseBlockSize]);
}

void* nls_object() {
    return g_host.kernel != nullptr ? g_host.kernel->slot[kKernelNlsObject] : nullptr;
}

void map_text(char16_t* text, int64_t length, int nls_slot, char16_t (*own)(char16_t)) {
    if (text == nullptr) return;
    void* nls = nls_object();
    NlsCaseFn host_map = nls != nullptr ? slot_entry<NlsCaseFn>(nls, nls_slot) : nullptr;
    for (int64_t i = 0; i < length; ++i) {
        const char16_t c = text[i];
        // Units below 128 use the module's mapping even when the host has an object.
        text[i] = (host_map == nullptr || c < kAsciiLimit)
                      ? own(c)
                      : static_cast<char16_t>(host_map(nls, c, 1));
    }
}

int32_t sign_of(int32_t d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

}  // namespace

char16_t wide_upcase_char(char16_t c) { return map_bytes(c, kUpperDeltas, kUpperExceptions); }
char16_t wide_lowcase_char(char16_t c) { return map_bytes(c, kLowerDeltas, kLowerExceptions); }

int64_t wide_length(const char16_t* text) {
    if (text == nullptr) return 0;
    int64_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

void wide_upcase(char16_t* text, int64_t length) {
    map_text(text, length, kNlsUpcase, &wide_upcase_char);
}
void wide_lowcase(char16_t* text, int64_t length) {
    map_text(text, length, kNlsLowcase, &wide_lowcase_char);
}

// Trailing blanks count here, unlike in compare_wide_nocase: "AB" and "ab " are unequal. Two empty
// texts are equal.
int32_t wide_equal_nocase(const char16_t* a, int64_t a_length, const char16_t* b,
                          int64_t b_length) {
    if (a_length != b_length) return 0;
    for (int64_t i = 0; i < a_length; ++i)
        if (wide_lowcase_char(a[i]) != wide_lowcase_char(b[i])) return 0;
    return 1;
}

// A null source yields an empty text. The destination needs room for the terminator as well.
void copy_wide_text(const char16_t* source, char16_t* destination) {
    if (destination == nullptr) return;
    if (source == nullptr) {
        destination[0] = 0;
        return;
    }
    int64_t i = 0;
    for (; source[i] != 0; ++i) destination[i] = source[i];
    destination[i] = 0;
}

// An empty run gives 1.
int32_t all_wide_equal(char16_t value, const char16_t* data, int64_t length) {
    for (int64_t i = 0; i < length; ++i)
        if (data[i] != value) return 0;
    return 1;
}

void fill_wide(char16_t* buffer, char16_t value, int64_t length) {
    for (int64_t i = 0; i < length; ++i) buffer[i] = value;
}

// Orders by unsigned code unit, so surrogates sort below 0xE000 to 0xFFFF.
int32_t compare_wide(const char16_t* a, const char16_t* b, int64_t length) {
    for (int64_t i = 0; i < length; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// -1 covers both an empty or null run and one made up wholly of value.
int64_t index_of_other_wide(const char16_t* data, int64_t length, char16_t value) {
    if (data == nullptr || length <= 0) return -1;
    for (int64_t i = 0; i < length; ++i)
        if (data[i] != value) return i;
    return -1;
}

void wide_upcase_plain(char16_t* text, int64_t length) {
    for (int64_t i = 0; i < length; ++i) text[i] = map_plain(text[i], kPlainUpperDeltas);
}
void wide_lowcase_plain(char16_t* text, int64_t length) {
    for (int64_t i = 0; i < length; ++i) text[i] = map_plain(text[i], kPlainLowerDeltas);
}

int32_t compare_wide_nocase(const char16_t* a, int64_t a_length, const char16_t* b,
                            int64_t b_length) {
    const int64_t n = a_length < b_length ? a_length : b_length;
    int32_t case_only = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        const char16_t la = wide_lowcase_char(a[i]);
        const char16_t lb = wide_lowcase_char(b[i]);
        if (la != lb)
            return kDiffers * sign_of(static_cast<int32_t>(la) - static_cast<int32_t>(lb));
        // Only the first case difference is kept, and a real difference later overrides it: "Ab"
        // against "aC" notes -1 at the first pair but returns -2 at the second.
        if (case_only == 0)
            case_only = sign_of(static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]));
    }
    const bool a_longer = a_length > b_length;
    const char16_t* rest = a_longer ? a : b;
    // The shorter text is taken as blank-padded, and a non-blank in the extra part ranks the
    // longer text higher whatever its value: "ab" against "ab" plus a tab gives -2, although a tab
    // is below a blank.
    for (int64_t i = n; i < (a_longer ? a_length : b_length); ++i)
        if (rest[i] != kWideBlank) return a_longer ? kDiffers : -kDiffers;
    return case_only * kDiffersInCase;
}
