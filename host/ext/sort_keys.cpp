#include "host/ext/sort_keys.h"

#include <array>
#include <cstring>

namespace host::ext {
namespace {

inline constexpr uint64_t kExponent = 0x7FF0000000000000ull;
inline constexpr uint64_t kSign = 0x8000000000000000ull;
inline constexpr int kKindShift = 40;
inline constexpr int kRadixBits = 8;
inline constexpr int kRadixPasses = 8;
inline constexpr int kBuckets = 1 << kRadixBits;
inline constexpr uint64_t kOtherMissingRank = 193;

// ._ ranks 1, . ranks 2, .A to .Z 3 to 28, anything else 193: every other NaN
// and the infinities sort together, after the letters and before the numbers.
uint64_t missingRank(uint64_t bits) {
    const uint8_t kind = static_cast<uint8_t>(~(bits >> kKindShift));
    if (kind == '-') return 1;
    if (kind == '.') return 2;
    if (kind >= 'A' && kind <= 'Z') return static_cast<uint64_t>(kind) - 62;
    return kOtherMissingRank;
}

// True when one bucket holds every record: the pass would change nothing.
bool trivialPass(const std::array<int64_t, kBuckets>& c, int64_t count) {
    for (int64_t x : c)
        if (x == count) return true;
    return false;
}

struct Entry {
    uint64_t key;
    uint32_t index;
};

}  // namespace

uint64_t orderedKey(double value) {
    if (value == 0) value = 0;  // -0 sorts with +0
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if ((bits & kExponent) == kExponent) return missingRank(bits);
    // Finite numbers land far above the missing ranks: the smallest is 0x0010...
    return (bits & kSign) ? ~bits : bits | kSign;
}

// LSD radix sort on the keys: stable, and linear in the number of records.
std::vector<uint32_t> sortedOrder(const char* records, int64_t count, int32_t length,
                                  int32_t keyOffset, bool descending) {
    std::vector<Entry> a(static_cast<size_t>(count)), b(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        double v;
        std::memcpy(&v, records + i * length + keyOffset, sizeof v);
        const uint64_t k = orderedKey(v);
        a[i] = {descending ? ~k : k, static_cast<uint32_t>(i)};
    }
    std::array<std::array<int64_t, kBuckets>, kRadixPasses> counts{};
    for (const Entry& e : a)
        for (int p = 0; p < kRadixPasses; ++p)
            ++counts[p][(e.key >> (p * kRadixBits)) & (kBuckets - 1)];
    for (int p = 0; p < kRadixPasses; ++p) {
        auto& c = counts[p];
        if (trivialPass(c, count)) continue;
        int64_t sum = 0;
        for (int64_t& x : c) {
            const int64_t n = x;
            x = sum;
            sum += n;
        }
        const int shift = p * kRadixBits;
        for (const Entry& e : a) b[c[(e.key >> shift) & (kBuckets - 1)]++] = e;
        a.swap(b);
    }
    std::vector<uint32_t> order(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) order[i] = a[i].index;
    return order;
}

}  // namespace host::ext
