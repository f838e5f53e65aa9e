// The library's host table over the kernel object: once the module is bound,
// messages, name/value settings, the processor record and the transcoder go
// through the kernel's slots.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "common/host/abi/host_kernel.h"
#include "common/host/host_context.h"
#include "peltrax/rng/rng.h"
#include "peltrax/rng/rng_host.h"

namespace ovr::rng {
namespace {

// Puts an in-memory kernel behind g_host and checks what the library's host functions send through
// its slot tables. SetUp fills the tables and publishes the fixture's KernelFake twice: through
// the file-level pointer fake, which the slot functions read because plain function pointers carry
// no context, and through g_host.kernel, which the library follows. TearDown clears both pointers,
// so nothing outlives the fixture. The tests call rng_message, rng_rdrand_available and
// rng_select_method, then compare their results or what landed in the fake's vectors and maps.
struct KernelFake {
    HostKernel kernel{};
    void* message_object[8] = {};
    void* transcoder[8] = {};
    std::map<std::u16string, int64_t> integers;
    std::map<std::u16string, std::u16string> texts;
    std::vector<std::pair<int, uint32_t>> issued;
    std::vector<std::u16string> printed;
    bool rdrand = true;
};
KernelFake* fake = nullptr;

int32_t issue(void*, int32_t level, uint32_t number, const RngArg*, int32_t) {
    fake->issued.push_back({level, number});
    return 0;
}
int32_t print(void*, int32_t, const char16_t* format, int64_t, const RngArg*, int32_t) {
    fake->printed.push_back(format);
    return 0;
}
int32_t exists(HostKernel*, const char16_t* key, int64_t n) {
    // The key comes as a pointer and a count of UTF-16 units, so no terminator is relied on.
    const std::u16string k(key, key + n);
    return fake->integers.count(k) || fake->texts.count(k);
}
int32_t get(HostKernel*, const char16_t* key, int64_t n, int32_t type, void* value, int64_t* size) {
    const std::u16string k(key, key + n);
    // A key held in the other map falls through both branches: asking for text stored under a key
    // as an integer ends in kNameValueOtherType, not in kNameValueAbsent.
    if (type == kValueInteger && fake->integers.count(k)) {
        std::memcpy(value, &fake->integers[k], 8);
        return 0;
    }
    if (type == kValueText && fake->texts.count(k)) {
        // Sizes are in bytes: *size is the capacity on entry and the copied length on return.
        // Longer text is cut and no terminator is added.
        const auto& t = fake->texts[k];
        *size = std::min<int64_t>(*size, t.size() * 2);
        std::memcpy(value, t.data(), *size);
        return 0;
    }
    return exists(nullptr, key, n) ? static_cast<int32_t>(kNameValueOtherType)
                                   : static_cast<int32_t>(kNameValueAbsent);
}
int32_t set(HostKernel*, const char16_t* key, int64_t n, int32_t type, const void* value, int64_t) {
    // A text write reports success but is dropped.
    if (type == kValueInteger) std::memcpy(&fake->integers[std::u16string(key, key + n)], value, 8);
    return 0;
}
int32_t query(int32_t number, void* out, uint32_t flags) {
    if (number != kQueryProcessor || flags != kQueryFlagsCpuRecord) return -1;
    std::memset(out, 0, kCpuRecordBytes);
    if (fake->rdrand) static_cast<uint8_t*>(out)[kCpuRecordRdrandByte] = kCpuRecordRdrandBit;
    return 0;
}
int32_t widen(void*, const char* source, int64_t bytes, char16_t* out, int64_t, int64_t* written,
              int64_t) {
    // Widening one char to one unit is enough for the ASCII keywords used here. The length goes
    // back in bytes, so the 5 characters of " pcg " give 10.
    for (int64_t i = 0; i < bytes; ++i) out[i] = static_cast<char16_t>(source[i] + 0);
    *written = 2 * bytes;
    return 0;
}

class KernelHost : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = &f;
        // The slots hold void*, so the compiler cannot check that these indices and signatures
        // match the library's calls.
        f.message_object[7] = reinterpret_cast<void*>(issue);
        f.message_object[5] = reinterpret_cast<void*>(print);
        f.transcoder[4] = reinterpret_cast<void*>(widen);
        f.kernel.slot[kKernelMessageObject] = f.message_object;
        f.kernel.slot[kKernelTranscoder] = f.transcoder;
        f.kernel.slot[kKernelNameValueExists] = reinterpret_cast<void*>(exists);
        f.kernel.slot[kKernelNameValueGet] = reinterpret_cast<void*>(get);
        f.kernel.slot[kKernelNameValueSet] = reinterpret_cast<void*>(set);
        f.kernel.slot[kKernelSystemQuery] = reinterpret_cast<void*>(query);
        g_host.kernel = &f.kernel;
    }
    void TearDown() override {
        g_host.kernel = nullptr;
        fake = nullptr;
    }
    KernelFake f;
};

TEST_F(KernelHost, MessagesAndLimitsGoThroughTheKernel) {
    rng_message(kLevelError, kMsgStreamLimit, nullptr, 0);
    ASSERT_EQ(f.issued.size(), 1u);
    EXPECT_EQ(f.issued[0].second, kMsgStreamLimit);
    EXPECT_EQ(f.integers[u"OSENV.OVR_RNG_ERROR_LIMIT"], 100);
    rng_message(kLevelError, kMsgStreamLimit, nullptr, 0);
    // The first message found no limit and stored 100; the second counts that down to 99.
    EXPECT_EQ(f.integers[u"OSENV.OVR_RNG_ERROR_LIMIT"], 99);
    f.texts[u"OSENV.OVR_RNG_MESSAGES"] = u"none";
    rng_message(kLevelError, kMsgStreamLimit, nullptr, 0);
    EXPECT_EQ(f.issued.size(), 2u);
}

TEST_F(KernelHost, ProcessorRecordAndTranscoder) {
    EXPECT_EQ(rng_rdrand_available(), 1);
    f.rdrand = false;
    // The changed answer shows that the processor query is not cached between calls.
    EXPECT_EQ(rng_rdrand_available(), 0);
    RngMethod m{};
    EXPECT_EQ(static_cast<uint32_t>(rng_select_method("xorgens", -1, &m, 0)), kStatusNoRdrand);
    EXPECT_EQ(rng_select_method(" pcg ", -1, &m, 0), 0);
    EXPECT_STREQ(m.keyword, "PCG64I");
}

TEST_F(KernelHost, WithoutAMessageObjectNothingIsIssued) {
    f.kernel.slot[kKernelMessageObject] = nullptr;
    EXPECT_EQ(rng_message(kLevelError, kMsgStreamLimit, nullptr, 0), 0);
    EXPECT_TRUE(f.issued.empty());
}

}  // namespace
}  // namespace ovr::rng
