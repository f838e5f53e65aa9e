// A map from fixed-length byte keys to 32-bit values: open addressing over one
// key arena. Keys are never removed; the map lists them in insertion order.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace ovr::levelize {

class FixedKeyMap {
  public:
    explicit FixedKeyMap(int32_t keyLength = 0) { reset(keyLength); }

    void reset(int32_t keyLength) {
        keyLength_ = keyLength > 0 ? keyLength : 1;
        keys_.clear();
        values_.clear();
        slots_.assign(16, -1);
        mask_ = 15;
    }

    int32_t keyLength() const { return keyLength_; }
    int32_t size() const { return int32_t(values_.size()); }
    const char* key(int32_t i) const { return keys_.data() + size_t(i) * size_t(keyLength_); }
    int32_t value(int32_t i) const { return values_[size_t(i)]; }
    void setValue(int32_t i, int32_t v) { values_[size_t(i)] = v; }

    // Position of the key, or -1.
    int32_t find(const char* key) const {
        uint64_t h = hash(key) & mask_;
        for (;;) {
            int32_t s = slots_[h];
            if (s < 0) return -1;
            if (same(this->key(s), key)) return s;
            h = (h + 1) & mask_;
        }
    }

    // Position of the key; inserts it with the value when new (inserted = true).
    int32_t insert(const char* key, int32_t value, bool* inserted) {
        if (uint64_t(values_.size() + 1) * 2 > mask_ + 1) grow();
        uint64_t h = hash(key) & mask_;
        for (;;) {
            int32_t s = slots_[h];
            if (s < 0) break;
            if (same(this->key(s), key)) {
                *inserted = false;
                return s;
            }
            h = (h + 1) & mask_;
        }
        int32_t pos = int32_t(values_.size());
        keys_.insert(keys_.end(), key, key + keyLength_);
        values_.push_back(value);
        slots_[h] = pos;
        *inserted = true;
        return pos;
    }

  private:
    bool same(const char* a, const char* b) const {
        int32_t i = 0;
        for (; i + 8 <= keyLength_; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        for (; i + 4 <= keyLength_; i += 4) {
            uint32_t x, y;
            std::memcpy(&x, a + i, 4);
            std::memcpy(&y, b + i, 4);
            if (x != y) return false;
        }
        for (; i < keyLength_; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    uint64_t hash(const char* key) const {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ uint64_t(keyLength_);
        int32_t i = 0;
        for (; i + 8 <= keyLength_; i += 8) {
            uint64_t w;
            std::memcpy(&w, key + i, 8);
            h = (h ^ w) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        uint64_t w = 0;
        if (i < keyLength_) std::memcpy(&w, key + i, size_t(keyLength_ - i));
        h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 29;
        return h;
    }
    void grow() {
        size_t n = (mask_ + 1) * 2;
        slots_.assign(n, -1);
        mask_ = n - 1;
        for (int32_t i = 0; i < size(); ++i) {
            uint64_t h = hash(key(i)) & mask_;
            while (slots_[h] >= 0) h = (h + 1) & mask_;
            slots_[h] = i;
        }
    }

    int32_t keyLength_ = 1;
    std::vector<char> keys_;
    std::vector<int32_t> values_;
    std::vector<int32_t> slots_;
    uint64_t mask_ = 15;
};

}  // namespace ovr::levelize
