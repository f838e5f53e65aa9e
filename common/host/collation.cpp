/*
 * Orders names and key values. Names go to the host's own comparison or through the upper-case
 * table of g_host.object, so the host must be bound first. Doubles from both key routines meet in
 * compare_doubles, which asks missing_rank about each side before it compares them as numbers.
 */
#include "common/host/collation.h"

#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"

namespace {

// National-language collation is in force when the record's active word points
// to a record whose byte at this offset is non-zero.
constexpr int kNlsCollationFlagOffset = 72;
constexpr uint8_t kBlank = 0x20;
constexpr uint64_t kExponentMask = 0x7FF0000000000000ull;
constexpr int32_t kRankUnderscore = 1;
constexpr int32_t kRankDot = 2;
constexpr int32_t kRankLetterBase = 62;  // kind character - 62: 'A' gives 3
constexpr int32_t kAfter = 2;

bool nls_collation_active() {
    const HostNlsRecord* nls = g_host.object->nls;
    if (nls == nullptr || nls->active == nullptr) return false;
    return static_cast<const uint8_t*>(nls->active)[kNlsCollationFlagOffset] != 0;
}

int32_t sign_of(int64_t d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

}  // namespace

int32_t collate_compare(const char* a, int32_t a_length, const char* b, int32_t b_length,
                        void* extra) {
    if (nls_collation_active()) return hostNlsCompare(a, a_length, b, b_length, extra);
    const uint8_t* up = g_host.object->upcase_table;
    // A null pointer or a negative length counts as length 0, so such a name compares like an
    // all-blank one.
    const int32_t la = a != nullptr && a_length > 0 ? a_length : 0;
    const int32_t lb = b != nullptr && b_length > 0 ? b_length : 0;
    const int32_t n = la < lb ? la : lb;
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t ca = up[static_cast<uint8_t>(a[i])];
        const uint8_t cb = up[static_cast<uint8_t>(b[i])];
        // Counting from 1 keeps a difference in the first character apart from the 0 of equality:
        // "abc" against "axc" gives -2.
        if (ca != cb) return ca < cb ? -(i + 1) : i + 1;
    }
    const bool a_longer = la > lb;
    const char* rest = a_longer ? a : b;
    // The longer name's tail is compared with the blanks that would pad the shorter one. For "ab"
    // against "abc" the tail holds 'C', above a blank, so the shorter a sorts first and the result
    // is -3.
    for (int32_t i = n; i < (a_longer ? la : lb); ++i) {
        const uint8_t c = up[static_cast<uint8_t>(rest[i])];
        if (c != kBlank) {
            const bool rest_smaller = c < kBlank;
            return (a_longer == rest_smaller) ? -(i + 1) : i + 1;
        }
    }
    return 0;
}

int32_t missing_rank(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    if ((bits & kExponentMask) != kExponentMask) return 0;
    // The kind character is stored complemented, hence the inversion before it is compared.
    const uint8_t kind = static_cast<uint8_t>(~(bits >> kMissingKindShift));
    if (kind == '-') return kRankUnderscore;
    if (kind == '.') return kRankDot;
    return static_cast<int32_t>(kind) - kRankLetterBase;
}

namespace {

int32_t compare_doubles(double x, double y) {
    const int32_t rx = missing_rank(x);
    const int32_t ry = missing_rank(y);
    if (rx != 0 || ry != 0) {
        if (rx != 0 && ry != 0) return sign_of(rx - ry);
        // With one side missing, that side sorts first whatever the number is, even a negative
        // one.
        return rx != 0 ? -1 : 1;
    }
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

int32_t compare_key_values(const void* a, const void* b, int32_t key_length, int32_t key_offset) {
    const char* ka = static_cast<const char*>(a) + key_offset;
    const char* kb = static_cast<const char*>(b) + key_offset;
    if (key_length > 0) return sign_of(std::memcmp(ka, kb, static_cast<size_t>(key_length)));
    if (key_length == 0) {
        // Copying the bytes out lets the key sit at an unaligned offset in its record.
        int32_t x, y;
        std::memcpy(&x, ka, sizeof x);
        std::memcpy(&y, kb, sizeof y);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    double x, y;
    std::memcpy(&x, ka, sizeof x);
    std::memcpy(&y, kb, sizeof y);
    return compare_doubles(x, y);
}

int32_t compare_missing_aware(double x, double y) {
    const int32_t c = compare_doubles(x, y);
    return c < 0 ? -1 : (c > 0 ? kAfter : 0);
}
