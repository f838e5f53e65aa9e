// Zero-filled blocks that live as long as the parse's results (the step).
// Small blocks come from shared chunks; large ones get their own.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace host::parser {

class ParseArena {
  public:
    static constexpr size_t kChunkBytes = 16384;
    static constexpr size_t kAlign = alignof(std::max_align_t);

    void* allocate(size_t bytes) {
        size_t n = (bytes + kAlign - 1) / kAlign * kAlign;
        if (n == 0) n = kAlign;
        if (n > kChunkBytes / 4) return own_block(n);
        if (used_ + n > kChunkBytes || chunks_.empty()) {
            if (reusable_ < chunks_.size()) {
                // A chunk kept by reset().
                std::swap(chunks_[reusable_], chunks_.back());
                ++reusable_;
            } else {
                chunks_.push_back(std::unique_ptr<std::max_align_t[]>(
                    new std::max_align_t[kChunkBytes / sizeof(std::max_align_t)]));
                reusable_ = chunks_.size();
                bytes_ += kChunkBytes;
            }
            used_ = 0;
        }
        void* p = reinterpret_cast<char*>(chunks_.back().get()) + used_;
        used_ += n;
        std::memset(p, 0, n);
        return p;
    }
    template <typename T>
    T* make(size_t count = 1) {
        return static_cast<T*>(allocate(sizeof(T) * count));
    }
    // A NUL-terminated copy.
    char* copy(std::string_view s) {
        char* p = static_cast<char*>(allocate(s.size() + 1));
        std::memcpy(p, s.data(), s.size());
        return p;
    }
    size_t bytes() const { return bytes_; }

    // Forgets every block; the first chunk is kept for reuse.
    void reset() {
        big_.clear();
        if (chunks_.size() > 1) chunks_.resize(1);
        reusable_ = 0;
        used_ = kChunkBytes;
        bytes_ = chunks_.empty() ? 0 : kChunkBytes;
    }

  private:
    void* own_block(size_t n) {
        big_.push_back(std::unique_ptr<std::max_align_t[]>(
            new std::max_align_t[n / sizeof(std::max_align_t) + 1]));
        bytes_ += n;
        void* p = big_.back().get();
        std::memset(p, 0, n);
        return p;
    }

    std::vector<std::unique_ptr<std::max_align_t[]>> chunks_;
    std::vector<std::unique_ptr<std::max_align_t[]>> big_;
    size_t used_ = 0;
    size_t reusable_ = 0;  // chunks below this index are in use
    size_t bytes_ = 0;
};

}  // namespace host::parser
