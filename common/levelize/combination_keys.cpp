/*
 * Collects the distinct tuples of CLASS level indices that occur for each effect and turns them
 * into that effect's level table. The plan must come first, as it fixes the place value of every
 * key position and chooses between bit map and hash map per effect. Empty hash maps are then set
 * up for each thread, and the add functions set bits or insert tuples as observations arrive. Once
 * all observations are in, the threads' hash maps are merged and the tables written. A tuple that
 * is kept lands in one store or the other, so the two need no check for duplicates between them.
 */
#include "common/levelize/combination_keys.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "common/levelize/level_combinations.h"

namespace ovr::levelize {

void advise_huge_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // 2 MiB units; below four of them (8 MiB) no request is made. The start is rounded up and the
    // end down, so the advice covers whole units inside the vector and leaves neighbouring memory
    // alone. The result is ignored because the vector works either way.
    constexpr uintptr_t kHuge = uintptr_t{1} << 21;
    if (bytes < 4 * kHuge) return;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

namespace {

// The high part of the index picks the word, the low six bits pick the bit: index 130 is bit 2 of
// word 2. With shared false the write is plain, so no other thread may touch the map at that time.
inline void mark(uint64_t* words, uint64_t at, bool shared) {
    uint64_t bit = uint64_t{1} << (at & 63);
    uint64_t& word = words[at >> 6];
    if (!shared) {
        word |= bit;
        return;
    }
    // Most keys of a small effect are already present: a plain read spares the
    // locked write and keeps the line shared between the threads.
    std::atomic_ref<uint64_t> a(word);
    // Relaxed order is enough because bits are just set and no other data depends on them; the
    // threads must have finished before the map is read.
    if (!(a.load(std::memory_order_relaxed) & bit)) a.fetch_or(bit, std::memory_order_relaxed);
}

// Adds the key of one observation to combination effect k: get(i) is the
// observation's level index of CLASS variable i.
template <typename Get>
inline void add_key(CombinationKeys* keys, size_t k, Get get, FixedKeyMap* local,
                    int32_t* scratch, bool shared) {
    CombinationEffect& p = keys->effects[k];
    size_t n = p.vars.size();
    uint64_t at = 0;
    bool negative = false, inside = true;
    for (size_t j = 0; j < n; ++j) {
        int32_t v = get(p.vars[j]);
        scratch[j] = v;
        negative |= v < 0;
        // As unsigned, -1 becomes 4294967295 and fails the test, so one comparison covers both
        // ends of the range. The index is then meaningless, and it is used below only when every
        // position is inside.
        inside &= uint32_t(v) < p.extent[j];
        at += uint64_t(uint32_t(v)) * p.weight[j];
    }
    if (negative && keys->perVariable) return;
    if (p.bits != 0 && inside) {
        mark(p.presence.data(), at, shared);
        return;
    }
    bool inserted;
    // The key is the first n indices of scratch as raw bytes, matching the length of 4 * n given
    // to the map in reset_local_keys.
    local->insert(reinterpret_cast<const char*>(scratch), 0, &inserted);
}

// Digits of the mixed-radix index of a key, advanced from one present key to
// the next without a division unless a position carries.
struct KeyDigits {
    const CombinationEffect& p;
    std::vector<uint64_t> digit;
    uint64_t at = 0;
    explicit KeyDigits(const CombinationEffect& e) : p(e), digit(e.vars.size(), 0) {}
    // The target must not be less than the current index. With extents (3, 4), going from 2 to 9
    // turns digits (0, 2) into (0, 9); the carry of 2 then gives (2, 1), and 2 * 4 + 1 = 9. The
    // loop ends at the first position without a carry, as those before it have not changed.
    void advance_to(uint64_t to) {
        size_t j = digit.size() - 1;
        digit[j] += to - at;
        at = to;
        for (; j > 0 && digit[j] >= p.extent[j]; --j) {
            uint64_t carry = digit[j] / p.extent[j];
            digit[j] -= carry * p.extent[j];
            digit[j - 1] += carry;
        }
    }
};

// Calls emit(digits) for every key of the presence map, in index order.
template <typename Emit>
void each_present_key(const CombinationEffect& p, Emit emit) {
    // The digits live in one buffer reused for each key, so emit must copy what it keeps.
    KeyDigits d(p);
    for (size_t i = 0; i < p.presence.size(); ++i) {
        uint64_t word = p.presence[i];
        while (word != 0) {
            d.advance_to(uint64_t(i) * 64 + uint64_t(std::countr_zero(word)));
            word &= word - 1;
            emit(d.digit.data());
        }
    }
}

int64_t present_count(const CombinationEffect& p) {
    int64_t n = 0;
    for (uint64_t w : p.presence) n += std::popcount(w);
    return n;
}

// The table of an effect with a presence map: its keys in index order, merged
// with the keys of its hash map (outside the level ranges), in numeric order,
// each row rewritten crossed-first.
void store_dense_table(EffectEntry* e, const CombinationEffect& p, const FixedKeyMap& extra) {
    size_t width = p.vars.size();
    size_t nn = e->nest_vars.size(), nc = e->cross_vars.size();
    int64_t dense = present_count(p);
    int64_t rows = dense + extra.size();
    assign_large(&e->level_table, size_t(rows) * width);
    e->level_table_rows = int32_t(rows);
    // Keys hold the nesting variables first, table rows the crossed ones: with one nesting and two
    // crossed variables, key (n, c1, c2) becomes row (c1, c2, n).
    auto put = [&](int32_t* dst, const auto* key) {
        for (size_t k = 0; k < nc; ++k) dst[k] = int32_t(key[nn + k]);
        for (size_t k = 0; k < nn; ++k) dst[nc + k] = int32_t(key[k]);
    };
    if (extra.size() == 0) {
        int32_t* dst = e->level_table.data();
        each_present_key(p, [&](const uint64_t* key) {
            put(dst, key);
            dst += width;
        });
        return;
    }
    // Rare: keys holding a -1 (a CLASS variable the filter leaves out) or an
    // index past the level count. Both runs are sorted; merge them.
    std::vector<int32_t> keys(size_t(rows) * width);
    int32_t* at = keys.data();
    each_present_key(p, [&](const uint64_t* key) {
        for (size_t j = 0; j < width; ++j) at[j] = int32_t(key[j]);
        at += width;
    });
    // One copy takes all the hash map's keys, which relies on their lying one after another from
    // key(0).
    std::memcpy(at, extra.key(0), size_t(extra.size()) * width * 4);
    std::vector<const int32_t*> order(static_cast<size_t>(rows));
    for (size_t i = 0; i < order.size(); ++i) order[i] = keys.data() + i * width;
    auto less = [width](const int32_t* a, const int32_t* b) {
        return std::lexicographical_compare(a, a + width, b, b + width);
    };
    // The leading pointers are already in order, so just the tail is sorted. Indices compare as
    // signed numbers: (-1, 2) comes before (0, 0).
    std::sort(order.begin() + dense, order.end(), less);
    std::inplace_merge(order.begin(), order.begin() + dense, order.end(), less);
    for (size_t i = 0; i < order.size(); ++i) put(&e->level_table[i * width], order[i]);
}

}  // namespace

void plan_combination_keys(CombinationKeys* keys, const ModelDesc& m,
                           const std::vector<int32_t>& comboEffects, int64_t rows,
                           bool forceMaps) {
    keys->effects.assign(comboEffects.size(), CombinationEffect());
    keys->perVariable = (m.model_flags2 & kModelPerVariableLevels) != 0;
    keys->longestKey = 1;
    // With 1,000 observations the floor of 1,024 applies and an effect may take 262,144 bits; with
    // 10,000 it may take 2,560,000.
    uint64_t allowance = rows > 0 ? std::min<uint64_t>(kDenseMaxBits, std::max<uint64_t>(
                                                                          uint64_t(rows), 1024) *
                                                                          kDenseBitsPerObservation)
                                  : kDenseBitsUnknownRows;
    std::vector<uint64_t> product(comboEffects.size(), 0);
    for (size_t k = 0; k < comboEffects.size(); ++k) {
        CombinationEffect& p = keys->effects[k];
        const EffectEntry& e = m.effects[size_t(comboEffects[k])];
        p.effect = comboEffects[k];
        p.vars = e.nest_vars;
        p.vars.insert(p.vars.end(), e.cross_vars.begin(), e.cross_vars.end());
        size_t n = p.vars.size();
        keys->longestKey = std::max(keys->longestKey, int32_t(n));
        p.extent.assign(n, 0);
        p.weight.assign(n, 0);
        uint64_t total = 1;
        // Place values are built from the last position backwards. Extents (3, 4, 5) give weights
        // (20, 5, 1) and a product of 60, so key (2, 1, 3) has index 40 + 5 + 3 = 48.
        for (size_t j = n; j-- > 0;) {
            int32_t count = m.class_vars[size_t(p.vars[j])].level_count;
            p.extent[j] = uint32_t(std::max(count, 0));
            p.weight[j] = total;
            // Saturates past the limit; such an effect keeps a hash map.
            total = total > kDenseMaxBits ? total : total * p.extent[j];
        }
        // The product cannot overflow: a factor below 2^31 is applied while the product is at most
        // 2^31. A variable without levels makes it 0.
        product[k] = total;
    }
    if (forceMaps) return;
    // The smaller maps first, so the budget serves as many effects as it can.
    std::vector<size_t> order(comboEffects.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return product[a] < product[b]; });
    // Ten million observations give 320,000,000 bytes, which lies between the two limits; a small
    // input still gets the lower limit of 64 MiB.
    uint64_t budget = kDenseMinBudgetBytes;
    if (rows > 0)
        budget = std::clamp(uint64_t(rows) * kDenseBytesPerObservation, kDenseMinBudgetBytes,
                            kDenseBudgetBytes);
    uint64_t spent = 0;
    for (size_t k : order) {
        uint64_t bits = product[k];
        uint64_t bytes = (bits + 63) / 64 * 8;
        // The loop goes on after a refusal because products of 0 sort to the front and must not
        // end it for the effects behind them.
        if (bits == 0 || bits > allowance || spent + bytes > budget) continue;
        spent += bytes;
        keys->effects[k].bits = bits;
        assign_large(&keys->effects[k].presence, size_t((bits + 63) / 64));
    }
}

void reset_local_keys(const CombinationKeys& keys, std::vector<FixedKeyMap>* local) {
    local->assign(keys.effects.size(), FixedKeyMap());
    for (size_t k = 0; k < keys.effects.size(); ++k)
        (*local)[k].reset(int32_t(4 * keys.effects[k].vars.size()));
}

void add_observation_keys(CombinationKeys* keys, const int32_t* classIndex,
                          std::vector<FixedKeyMap>* local, int32_t* scratch, bool shared) {
    auto get = [classIndex](int32_t var) { return classIndex[var]; };
    for (size_t k = 0; k < keys->effects.size(); ++k)
        add_key(keys, k, get, &(*local)[k], scratch, shared);
}

void add_block_keys(CombinationKeys* keys, const int32_t* const* level, const uint8_t* use,
                    int32_t count, std::vector<FixedKeyMap>* local, int32_t* scratch,
                    bool shared) {
    for (size_t k = 0; k < keys->effects.size(); ++k) {
        CombinationEffect& p = keys->effects[k];
        FixedKeyMap* map = &(*local)[k];
        size_t n = p.vars.size();
        if (p.bits != 0 && n <= 2) {
            // One or two variables: the usual effects, without the general loop.
            const int32_t* a = level[p.vars[0]];
            const int32_t* b = n == 2 ? level[p.vars[1]] : nullptr;
            // The last position has place value 1, so the index is x * wa + y. With one variable
            // wa is 1 and y stays 0, which passes the test against eb = 1.
            uint32_t ea = p.extent[0], eb = n == 2 ? p.extent[1] : 1;
            uint64_t wa = p.weight[0];
            uint64_t* words = p.presence.data();
            // A map past the second-level cache: fetch the words of the keys a
            // few observations ahead.
            const int32_t ahead = p.bits > (uint64_t{1} << 22) ? 16 : 0;
            for (int32_t r = 0; r < count; ++r) {
                if (ahead && r + ahead < count) {
                    uint32_t xa = uint32_t(a[r + ahead]), ya = b ? uint32_t(b[r + ahead]) : 0;
                    // The ranges are tested here too, since an index built from -1 would point far
                    // outside the map.
                    if (xa < ea && ya < eb) __builtin_prefetch(&words[(xa * wa + ya) >> 6], 1);
                }
                if (use && !use[r]) continue;
                uint32_t x = uint32_t(a[r]), y = b ? uint32_t(b[r]) : 0;
                if (x < ea && y < eb) {
                    mark(words, x * wa + y, shared);
                    continue;
                }
                // A level outside its range takes the general routine, which either drops the key
                // or puts it in the hash map.
                add_key(keys, k, [&](int32_t var) { return level[var][r]; }, map, scratch, shared);
            }
            continue;
        }
        for (int32_t r = 0; r < count; ++r) {
            if (use && !use[r]) continue;
            add_key(keys, k, [&](int32_t var) { return level[var][r]; }, map, scratch, shared);
        }
    }
}

void merge_local_keys(std::vector<FixedKeyMap>* into, const std::vector<FixedKeyMap>& from) {
    for (size_t k = 0; k < into->size() && k < from.size(); ++k) {
        const FixedKeyMap& src = from[k];
        // Keys that several threads found are kept once. The presence maps need no such step, as
        // all threads write to the same ones.
        for (int32_t q = 0; q < src.size(); ++q) {
            bool inserted;
            (*into)[k].insert(src.key(q), 0, &inserted);
        }
    }
}

void store_combination_tables(ModelDesc* m, const CombinationKeys& keys,
                              const std::vector<FixedKeyMap>& local) {
    for (size_t k = 0; k < keys.effects.size(); ++k) {
        const CombinationEffect& p = keys.effects[k];
        EffectEntry* e = &m->effects[size_t(p.effect)];
        if (p.bits == 0)
            store_combination_table(e, local[k]);
        else
            store_dense_table(e, p, local[k]);
    }
}

}  // namespace ovr::levelize
