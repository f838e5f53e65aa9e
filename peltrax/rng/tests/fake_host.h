// A stand-in host for the library's tests: records messages and printed
// lines, keeps a name/value store, and answers the processor query.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "peltrax/rng/rng_host.h"

namespace ovr::rng::testing {

struct RecordedArg {
    RngArg::Kind kind;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::u16string text;
};

struct Issued {
    int level;
    uint32_t number;
    std::vector<RecordedArg> args;
};

struct Printed {
    int level;
    std::u16string format;
    std::vector<RecordedArg> args;
};

using StoredValue = std::variant<double, int64_t, std::u16string>;

class FakeHost {
  public:
    FakeHost();   // installs itself
    ~FakeHost();  // restores the default host

    bool rdrand = false;
    int32_t issue_result = 0;
    // Clock readings handed out in turn (the last one repeats); empty: the real clock.
    std::vector<double> clock;
    size_t clock_next = 0;
    uint64_t query8_word = 0;
    uint64_t task_word = 0;
    std::map<std::u16string, StoredValue> store;
    std::vector<Issued> issued;
    std::vector<Printed> printed;
    std::vector<uint32_t> reported;

    int count(uint32_t number) const;
    std::vector<uint32_t> numbers() const;
    void clear() {
        issued.clear();
        printed.clear();
        reported.clear();
    }

    RngHost table{};
};

std::u16string u16(const std::string& s);
std::string narrow(const std::u16string& s);

}  // namespace ovr::rng::testing
