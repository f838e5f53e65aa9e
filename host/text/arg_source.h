// Where the format engine takes its arguments from: a C variable argument
// list handed over by a module stub, or a list of values built in C++.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace host::text {

class ArgSource {
  public:
    virtual ~ArgSource() = default;
    virtual int32_t nextInt32() = 0;
    virtual int64_t nextInt64() = 0;
    virtual double nextDouble() = 0;
    virtual const void* nextPointer() = 0;
};

// Reads a copy of the caller's va_list, so the caller's list is left as it was.
class VaListArgs final : public ArgSource {
  public:
    explicit VaListArgs(va_list ap) { va_copy(ap_, ap); }
    ~VaListArgs() override { va_end(ap_); }
    VaListArgs(const VaListArgs&) = delete;
    VaListArgs& operator=(const VaListArgs&) = delete;

    int32_t nextInt32() override { return va_arg(ap_, int32_t); }
    int64_t nextInt64() override { return va_arg(ap_, int64_t); }
    double nextDouble() override { return va_arg(ap_, double); }
    const void* nextPointer() override { return va_arg(ap_, const void*); }

  private:
    va_list ap_;
};

// A list of values for calls made from host code. A value of the wrong kind
// for a directive reads as zero; running past the end reads zeros too.
class ValueArgs final : public ArgSource {
  public:
    using Value = std::variant<int32_t, int64_t, double, const void*>;
    ValueArgs(std::initializer_list<Value> values) : values_(values) {}

    int32_t nextInt32() override { return take<int32_t>(); }
    int64_t nextInt64() override { return take<int64_t>(); }
    double nextDouble() override { return take<double>(); }
    const void* nextPointer() override { return take<const void*>(); }

  private:
    template <class T>
    T take() {
        if (next_ >= values_.size()) return T{};
        const Value& v = values_[next_++];
        if (const T* p = std::get_if<T>(&v)) return *p;
        return T{};
    }
    std::vector<Value> values_;
    std::size_t next_ = 0;
};

}  // namespace host::text
