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
std::span<const SortEntry> RecordSorter::sort(const char* records, int64_t count, int32_t length,
                                              int32_t keyOffset, bool descending) {
    const size_t n = static_cast<size_t>(count);
    if (a_.size() < n) {
        a_.resize(n);
        b_.resize(n);
    }
    SortEntry* a = a_.data();
    SortEntry* b = b_.data();
    for (int64_t i = 0; i < count; ++i) {
        double v;
        std::memcpy(&v, records + i * length + keyOffset, sizeof v);
        const uint64_t k = orderedKey(v);
        a[i] = {descending ? ~k : k, static_cast<uint32_t>(i)};
    }
    std::array<std::array<int64_t, kBuckets>, kRadixPasses> counts{};
    for (size_t i = 0; i < n; ++i)
        for (int p = 0; p < kRadixPasses; ++p)
            ++counts[p][(a[i].key >> (p * kRadixBits)) & (kBuckets - 1)];
    for (int p = 0; p < kRadixPasses; ++p) {
        auto& c = counts[p];
        if (trivialPass(c, count)) continue;
        int64_t sum = 0;
        for (int64_t& x : c) {
            const int64_t m = x;
            x = sum;
            sum += m;
        }
        const int shift = p * kRadixBits;
        for (size_t i = 0; i < n; ++i) b[c[(a[i].key >> shift) & (kBuckets - 1)]++] = a[i];
        std::swap(a, b);
    }
    return {a, n};
}

std::vector<uint32_t> sortedOrder(const char* records, int64_t count, int32_t length,
                                  int32_t keyOffset, bool descending) {
    RecordSorter sorter;
    const std::span<const SortEntry> sorted =
        sorter.sort(records, count, length, keyOffset, descending);
    std::vector<uint32_t> order(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) order[i] = sorted[i].index;
    return order;
}

}  // namespace host::ext
