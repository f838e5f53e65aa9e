/*
 * Decides whether a UTF-16 code unit belongs to a class. Most tests go through class_test, which
 * picks one of three sources: the compile-time class words, the host object's class slot, or a
 * binary search over range tables. The first two use the mask and the last uses the range sets, so
 * both arguments of a call must describe the same class. The only changing state is
 * g_unicode_table, which caches the outcome of the host load until reset_wide_class_table clears
 * it.
 */
#include "common/host/wide_classes.h"

#include <array>

#include "common/host/abi/host_abi.h"
#include "common/host/host_context.h"
#include "common/host/unicode_tables.h"

namespace {

using namespace unicode_tables;

constexpr char16_t kAsciiLimit = 128;
// The national-language object's loader (word 5) loads named tables (slot 9).
constexpr int kNlsLoaderWord = 5;
constexpr int kLoaderLoadTable = 9;
constexpr char kUnicodeTableName[] = "qxnlsudb";
constexpr int64_t kUnicodeTableNameLength = 8;
using LoaderLoadFn = void* (*)(void* loader, const char* name, int64_t length, int64_t);
using NlsClassFn = int64_t (*)(void* nls, int64_t character, int64_t mask);

// Plain assignments replace a word and |= adds to it, so the order of the loops matters. Tab ends
// as 0x1000 | 0x800 = 0x1800, both control and paragraph separator.
constexpr std::array<uint32_t, kAsciiLimit> make_ascii_classes() {
    std::array<uint32_t, kAsciiLimit> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = kClassControl;
    for (int c = 0x09; c <= 0x0D; ++c) t[c] |= kClassParagraphSeparator;
    t[0x7F] = kClassControl;
    t[' '] = kClassSpace;
    for (int c = '0'; c <= '9'; ++c) t[c] = kClassDigit;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = kClassUpper;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = kClassLower;
    // Must follow the letter loops, whose plain assignment would wipe this bit. 'A' ends as
    // 0x40000001.
    for (int c = 'A'; c <= 'F'; ++c) t[c] |= kClassHexLetter;
    for (int c = 'a'; c <= 'f'; ++c) t[c] |= kClassHexLetter;
    for (char c : {'!', '"', '#', '%', '&', '\'', '*', ',', '.', '/', ':', ';', '?', '@', '\\'})
        t[static_cast<unsigned char>(c)] = kClassOtherPunct;
    t['_'] = kClassConnector;
    t['-'] = kClassDash;
    t['('] = t['['] = t['{'] = kClassOpen;
    t[')'] = t[']'] = t['}'] = kClassClose;
    for (char c : {'+', '<', '=', '>', '|', '~'})
        t[static_cast<unsigned char>(c)] = kClassMathSymbol;
    t['$'] = kClassCurrency;
    t['^'] = t['`'] = kClassModifierSymbol;
    return t;
}
constexpr std::array<uint32_t, kAsciiLimit> kAsciiClasses = make_ascii_classes();

// The Unicode table of the host, loaded on first use; kNoTable when it cannot be.
void* const kNoTable = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
// Null means not tried yet. That differs from kNoTable, so a failed load is remembered and not
// repeated for each character.
void* g_unicode_table = nullptr;

void* host_nls() {
    return g_host.kernel != nullptr ? g_host.kernel->slot[kKernelNlsObject] : nullptr;
}

// True when the host's class test may answer: it has a national-language object
// and its Unicode table loads. Without the table the module's ranges answer.
bool host_classes_usable(void* nls) {
    void* table = __atomic_load_n(&g_unicode_table, __ATOMIC_ACQUIRE);
    if (table == nullptr) {
        // The object is read as an array of pointers; a null loader word counts as a failed load.
        void* loader = static_cast<void* const*>(nls)[kNlsLoaderWord];
        void* loaded = nullptr;
        if (loader != nullptr)
            loaded = slot_entry<LoaderLoadFn>(loader, kLoaderLoadTable)(loader, kUnicodeTableName,
                                                                        kUnicodeTableNameLength, 0);
        table = loaded != nullptr ? loaded : kNoTable;
        __atomic_store_n(&g_unicode_table, table, __ATOMIC_RELEASE);
    }
    return table != kNoTable;
}

// The ranges must be ascending and disjoint, with both ends inclusive. A count of 0 makes hi -1
// and gives 0.
int64_t in_ranges(char16_t c, const CodeRange* ranges, int32_t count) {
    int32_t lo = 0, hi = count - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (c < ranges[mid].first)
            hi = mid - 1;
        else if (c <= ranges[mid].last)
            return 1;
        else
            lo = mid + 1;
    }
    return 0;
}

struct RangeSet {
    const CodeRange* ranges;
    const int32_t* count;
};

int64_t class_test(char16_t c, uint32_t mask, std::initializer_list<RangeSet> sets) {
    if (void* nls = host_nls(); nls != nullptr) {
        // Answered before host_classes_usable, so text below 128 never triggers the table load.
        if (c < kAsciiLimit) return (kAsciiClasses[c] & mask) != 0 ? 1 : 0;
        if (host_classes_usable(nls)) return slot_entry<NlsClassFn>(nls, kNlsClass)(nls, c, mask);
    }
    // Without a national-language object this also answers for units below 128.
    for (const RangeSet& s : sets)
        if (in_ranges(c, s.ranges, *s.count)) return 1;
    return 0;
}

// Kept apart from the class words because tab to carriage return count as space here, while their
// words carry no kClassSpace bit.
constexpr CodeRange kSpaceRanges[] = {{0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085},
                                      {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
                                      {0x2028, 0x2028}, {0x2029, 0x2029}, {0x202F, 0x202F},
                                      {0x205F, 0x205F}, {0x3000, 0x3000}};
constexpr CodeRange kHexLetterRanges[] = {
    {'A', 'F'}, {'a', 'f'}, {0xFF21, 0xFF26}, {0xFF41, 0xFF46}};

}  // namespace

uint32_t ascii_class_word(char16_t c) { return c < kAsciiLimit ? kAsciiClasses[c] : 0; }

// The mask 0x60047 leaves out bit 19, so by the class words '_' is not a name character.
int64_t wide_is_name_char(char16_t c) {
    return class_test(c, kMaskNameChar,
                      {{kLetterRanges, &kLetterRangeCount}, {kDigitRanges, &kDigitRangeCount}});
}
int64_t wide_is_digit(char16_t c) {
    return class_test(c, kMaskDigit, {{kDigitRanges, &kDigitRangeCount}});
}
int64_t wide_is_lower(char16_t c) {
    return class_test(c, kMaskLower, {{kLowerRanges, &kLowerRangeCount}});
}
int64_t wide_is_upper(char16_t c) {
    return class_test(c, kMaskUpper, {{kUpperRanges, &kUpperRangeCount}});
}
int64_t wide_is_alpha(char16_t c) {
    return class_test(c, kMaskAlpha, {{kLetterRanges, &kLetterRangeCount}});
}
int64_t wide_is_print(char16_t c) {
    return class_test(c, kMaskPrint, {{kPrintRanges, &kPrintRangeCount}});
}
// By the class words '-' is punctuation (bit 20), but '+' and '$' are not: bits 26 and 27 lie
// outside 0x3f80000.
int64_t wide_is_punct(char16_t c) {
    return class_test(c, kMaskPunct, {{kPunctRanges, &kPunctRangeCount}});
}
int64_t wide_is_graph(char16_t c) {
    return class_test(c, kMaskGraph, {{kGraphRanges, &kGraphRangeCount}});
}
int64_t wide_is_control(char16_t c) {
    return class_test(c, kMaskControl, {{kControlRanges, &kControlRangeCount}});
}

int64_t wide_is_space(char16_t c) {
    for (const CodeRange& r : kSpaceRanges)
        if (c >= r.first && c <= r.last) return 1;
    return 0;
}

// Letters, including the full-width forms, come from the fixed ranges; only the digit part can
// reach the host.
int64_t wide_is_xdigit(char16_t c) {
    for (const CodeRange& r : kHexLetterRanges)
        if (c >= r.first && c <= r.last) return 1;
    return wide_is_digit(c);
}

// Drops the cached pointer or failure mark, so the next test that needs the host table runs the
// loader again.
void reset_wide_class_table() { __atomic_store_n(&g_unicode_table, nullptr, __ATOMIC_RELEASE); }
