// The binary contract compiles from host_abi.h alone and keeps its layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "common/host/abi/host_abi.h"

// Pins the binary contract of host_abi.h. Record sizes, function types and slot numbers are
// checked while compiling, so a changed field or signature stops the build; the service list and
// the status helpers are checked when the tests run.
static_assert(sizeof(HostObject) == 104);
static_assert(sizeof(ImageInformation) == 128);
static_assert(sizeof(ModuleEntryTable) == 80);
static_assert(sizeof(VersionRecord) == 208);
static_assert(sizeof(OutputRequestArg) == 32);
static_assert(sizeof(StatementListRecord) == 400);
// Both properties together let the record be laid out and copied as plain bytes, like a C struct.
static_assert(std::is_trivial_v<HostObject> && std::is_standard_layout_v<HostObject>);
static_assert(std::is_standard_layout_v<OutputRequestArg>);

// The function types come straight from the list.
static_assert(std::is_same_v<hostExitStep_t, void(int32_t, int32_t)>);
static_assert(std::is_same_v<hostIssueMessage_t, void(int32_t, int32_t, va_list)>);
// The stub takes its arguments directly, while the service behind it takes a va_list.
static_assert(std::is_same_v<hostIssueMessage_stub_t, void(int32_t, int32_t, ...)>);
static_assert(
    std::is_same_v<hostUtilCreate_t, int32_t(HostUtilFile**, const UtilFileSpec*, int64_t)>);
static_assert(std::is_same_v<hostEntryCallback_t, int32_t()>);
static_assert(hostExitStep_ext == 39 && hostExitStep_slot == 4);
static_assert(hostStatementCaptureBuffer_ext == 40 && hostStatementCaptureBuffer_slot == 252);

TEST(AbiLayout, ServiceListHoldsTheCatalogueAndTheStatementServices) {
    EXPECT_EQ(kHostServiceCount, 176);
    int variadic = 0;
    int callback_only = 0;
    for (const HostServiceInfo& s : kHostServices) {
        // Extension and slot serve as array indexes into the service tables, so they must stay
        // below the table sizes.
        EXPECT_LT(s.extension, kHostExtensionCount);
        EXPECT_LT(s.slot, kHostSlotCount);
        // The comparison adds 1 or 0, which makes this a count per kind.
        variadic += s.kind == HostServiceKind::Variadic;
        callback_only += s.kind == HostServiceKind::CallbackOnly;
    }
    EXPECT_EQ(variadic, 13);
    EXPECT_EQ(callback_only, 6);
}

TEST(AbiLayout, EveryExtensionSlotPairIsUnique) {
    for (int i = 0; i < kHostServiceCount; ++i) {
        // Starting at i + 1 compares each pair once, 15400 pairs for 176 services.
        for (int j = i + 1; j < kHostServiceCount; ++j) {
            const bool same = kHostServices[i].extension == kHostServices[j].extension &&
                              kHostServices[i].slot == kHostServices[j].slot;
            EXPECT_FALSE(same) << kHostServices[i].name << " and " << kHostServices[j].name;
            EXPECT_STRNE(kHostServices[i].name, kHostServices[j].name);
        }
    }
}

TEST(AbiLayout, HostStatusHelpersSplitClassAndCode) {
    const HostStatus s = make_host_status(0x8001F835u);
    EXPECT_TRUE(host_status_failed(s));
    EXPECT_EQ(host_status_class(s), kHostStatusToleratedClass);
    EXPECT_EQ(host_status_code(s), kHostStatusToleratedCode);
    // The letter appears complemented in the third byte: 'Z' is 0x5A, and its complement is 0xA5.
    EXPECT_EQ(missing_letter_bits('Z'), 0xFFFFA50000000000ull);
    double m;
    std::memcpy(&m, &kMissingBits, sizeof m);
    EXPECT_NE(m, m);  // a NaN
}
