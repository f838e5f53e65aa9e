// The library handle: defaults, option ranges, the thread count from the
// host's core count, the allocator's reallocation and the handle's lifetime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "korvel/matrix/tests/matrix_test_host.h"

namespace {

using kortest::MatrixHost;

// Each test gets its own handle, built for a host of 8 cores. The host is a member, so its
// allocator outlives the handle that TearDown frees.
class MatlibHandle : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set anew for each test, because some tests change the core count and do not put it back.
        MatrixHost::set_core_count(8);
        int32_t status = -1;
        h = matlib_handle_create(host.allocator(), host.object_word(), &status);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(status, 0);
    }
    void TearDown() override {
        // The destroy test has already cleared h by this point, hence the check.
        if (h) matlib_handle_destroy(&h);
    }
    MatrixHost host;
    KorMatLibHandle* h = nullptr;
};

TEST_F(MatlibHandle, FreshHandleHoldsTheDefaults) {
    EXPECT_EQ(h->threadCount, 1);
    EXPECT_EQ(h->tiledVariant, 1);
    EXPECT_EQ(h->strictPivots, 0);
    uint64_t bits;
    // The bit pattern is compared instead of a decimal value, so a default that is off in its last
    // bit fails.
    std::memcpy(&bits, &h->pivotTolerance, 8);
    EXPECT_EQ(bits, 0x3E46A09E667F3BCEull);
    EXPECT_EQ(h->option1, 1);
    EXPECT_EQ(h->option7, -1);
    EXPECT_EQ(h->option16, 64);
    EXPECT_EQ(h->option17, 4);
    EXPECT_EQ(h->option18, 16);
    EXPECT_EQ(h->option20, 1e-16);
    EXPECT_EQ(h->option24, -1);
    EXPECT_EQ(h->keptChar, 'S');
    EXPECT_EQ(h->keptWords4[0], 464);
    EXPECT_EQ(h->keptWords4[1], 64);
    EXPECT_EQ(h->threadGroup, nullptr);
    EXPECT_EQ(h->useExternalKernels, 0);
}

TEST_F(MatlibHandle, ThreadCountIsCappedByTheCoreCount) {
    // The cases run in order on one handle: 12 is cut to 8 with status 0, then -1 is refused with
    // status 9 and the 8 from the case before stays. Reordering the rows would change the expected
    // counts.
    const struct {
        int32_t value, status, count;
    } cases[] = {{0, 0, 1}, {3, 0, 3}, {12, 0, 8}, {-1, 9, 8}};
    for (const auto& c : cases) {
        EXPECT_EQ(matlib_set_int_option(h, 0, c.value), c.status) << c.value;
        EXPECT_EQ(h->threadCount, c.count) << c.value;
    }
    MatrixHost::set_core_count(0);  // not positive: one core
    EXPECT_EQ(matlib_set_int_option(h, 0, 4), 0);
    EXPECT_EQ(h->threadCount, 1);
    // Without the key in the store the library runs on one core.
    MatrixHost::set_core_count(8);
    // The core count is back at 8, so the 1 expected below can only come from the missing key. The
    // slot belongs to the global host and must be restored, or later lookups would go on failing.
    // The unary plus turns the lambda into a plain function pointer, which the cast needs.
    void* saved = g_host.kernel->slot[kKernelNameValueExists];
    g_host.kernel->slot[kKernelNameValueExists] = reinterpret_cast<void*>(
        +[](HostKernel*, const char16_t*, int64_t) -> int32_t { return 0; });
    EXPECT_EQ(matlib_set_int_option(h, 0, 6), 0);
    EXPECT_EQ(h->threadCount, 1);
    g_host.kernel->slot[kKernelNameValueExists] = saved;
}

TEST_F(MatlibHandle, IntegerOptionsAreRangeChecked) {
    // The member pointer names the field a code should write, so one loop can check both the
    // status and what was stored.
    struct Case {
        int32_t code, value, status;
        int32_t KorMatLibHandle::*field;
    };
    // Rows for the same code build on each other. Code 1 stores 7, then -1 and 8 are refused and 7
    // must remain, which fixes 7 as the upper bound; code 7 likewise takes -1 to 4.
    const Case cases[] = {
        {1, 7, 0, &KorMatLibHandle::option1},     {1, -1, 9, &KorMatLibHandle::option1},
        {1, 8, 9, &KorMatLibHandle::option1},     {7, -1, 0, &KorMatLibHandle::option7},
        {7, 4, 0, &KorMatLibHandle::option7},     {7, -2, 9, &KorMatLibHandle::option7},
        {7, 5, 9, &KorMatLibHandle::option7},     {8, 1, 0, &KorMatLibHandle::strictPivots},
        {8, 2, 9, &KorMatLibHandle::strictPivots}, {23, 0, 0, &KorMatLibHandle::tiledVariant},
        {23, -1, 9, &KorMatLibHandle::tiledVariant}, {5, 0, 0, &KorMatLibHandle::option5},
        {5, -1, 9, &KorMatLibHandle::option5},    {16, -3, 9, &KorMatLibHandle::option16},
        {6, 0, 9, &KorMatLibHandle::option6},     {26, 2, 0, &KorMatLibHandle::option26},
        {17, 0, 9, &KorMatLibHandle::option17},   {18, -1, 9, &KorMatLibHandle::option18},
        {19, 2, 0, &KorMatLibHandle::option19},   {19, 3, 9, &KorMatLibHandle::option19},
        {24, 0, 9, &KorMatLibHandle::option24},   {24, -7, 0, &KorMatLibHandle::option24},
        {2, 1, 0, &KorMatLibHandle::option2},     {15, 3, 9, &KorMatLibHandle::option15},
    };
    for (const Case& c : cases) {
        // Read before the call, since a refused value must leave whatever an earlier row stored.
        const int32_t before = h->*c.field;
        EXPECT_EQ(matlib_set_int_option(h, c.code, c.value), c.status)
            << "code " << c.code << " value " << c.value;
        EXPECT_EQ(h->*c.field, c.status == 0 ? c.value : before)
            << "code " << c.code << " value " << c.value;
    }
    // Codes with no field accept anything and store nothing; 30 on are refused.
    const double tol = h->pivotTolerance;
    // 13 is the code of the pivot tolerance in the real setter. The integer setter accepts it but
    // must not touch that field.
    EXPECT_EQ(matlib_set_int_option(h, 13, 5), 0);
    EXPECT_EQ(h->pivotTolerance, tol);
    EXPECT_EQ(matlib_set_int_option(h, 30, 0), 9);
    EXPECT_EQ(matlib_set_int_option(h, -1, 0), 9);
}

TEST_F(MatlibHandle, ExternalKernelsAreNeverInstalled) {
    // A valid request to switch on gets 15 and leaves the field at 0, while a value other than 0
    // or 1 is a range error, 9.
    EXPECT_EQ(matlib_set_int_option(h, 29, 1), 15);
    EXPECT_EQ(h->useExternalKernels, 0);
    EXPECT_EQ(matlib_set_int_option(h, 29, 2), 9);
    EXPECT_EQ(matlib_set_int_option(h, 29, 0), 0);
}

TEST_F(MatlibHandle, RealOptionsRefuseNegativeAndNaN) {
    EXPECT_EQ(matlib_set_real_option(h, 13, -0.5), 9);
    // NaN compares false with everything, so a check written only as value < 0 would let it
    // through.
    EXPECT_EQ(matlib_set_real_option(h, 13, std::numeric_limits<double>::quiet_NaN()), 9);
    EXPECT_EQ(h->pivotTolerance, kDefaultPivotTolerance);
    EXPECT_EQ(matlib_set_real_option(h, 13, 1e-6), 0);
    EXPECT_EQ(h->pivotTolerance, 1e-6);
    // Zero is inside the range; only values below it are refused.
    EXPECT_EQ(matlib_set_real_option(h, 20, 0.0), 0);
    EXPECT_EQ(h->option20, 0.0);
    EXPECT_EQ(matlib_set_real_option(h, 5, -1.0), 0);  // no real field: accepted, not stored
    EXPECT_EQ(matlib_set_real_option(h, 30, 1.0), 9);
}

TEST_F(MatlibHandle, ConfigureSetsThreadsToleranceAndTheStaticSchedule) {
    // The default is already 1, so the field is cleared first to show that the configure call sets
    // it.
    h->tiledVariant = 0;
    EXPECT_EQ(kor_configure_matlib(h, 4, 1e-10), 0);
    EXPECT_EQ(h->threadCount, 4);
    EXPECT_EQ(h->pivotTolerance, 1e-10);
    EXPECT_EQ(h->tiledVariant, 1);
    // A negative count and a tolerance of 0 leave both as they are.
    EXPECT_EQ(kor_configure_matlib(h, -1, 0.0), 0);
    EXPECT_EQ(h->threadCount, 4);
    EXPECT_EQ(h->pivotTolerance, 1e-10);
}

TEST_F(MatlibHandle, DestroyClearsThePointerAndInitChecksItsArguments) {
    matlib_handle_destroy(&h);
    EXPECT_EQ(h, nullptr);
    // Init fills storage the caller owns. The handle and the allocator are required, while the
    // third argument may be null.
    KorMatLibHandle own{};
    EXPECT_EQ(matlib_handle_init(nullptr, host.allocator(), nullptr), 9);
    EXPECT_EQ(matlib_handle_init(&own, nullptr, nullptr), 9);
    EXPECT_EQ(matlib_handle_init(&own, host.allocator(), nullptr), 0);
    EXPECT_EQ(own.threadCount, 1);
    EXPECT_EQ(own.pivotTolerance, kDefaultPivotTolerance);
}

TEST_F(MatlibHandle, CreationFailsCleanlyWithoutStorage) {
    // With 0 the very next allocation fails, and -1 turns the failures off again. The fixture's
    // handle already exists, so only the second creation is hit.
    MatrixHost::fail_allocations_after(0);
    int32_t status = -1;
    EXPECT_EQ(matlib_handle_create(host.allocator(), nullptr, &status), nullptr);
    EXPECT_EQ(status, 1);
    MatrixHost::fail_allocations_after(-1);
}

TEST(MatlibAllocator, ReallocateKeepsTheContentsAndZeroFills) {
    MatrixHost host;
    KorMatAllocator* a = host.allocator();
    auto* p = static_cast<int32_t*>(kor_alloc_zeroed(a, 40 * sizeof(int32_t)));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(p[i], 0);
    for (int i = 0; i < 40; ++i) p[i] = i * i;
    // Growing from 160 to 16000 bytes may move the block, so from here on only q is used. Writing
    // q[3999] touches the last element of the new size.
    auto* q = static_cast<int32_t*>(a->reallocate(a, p, 4000 * sizeof(int32_t), 0));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(q[i], i * i);
    q[3999] = 7;
    auto* r = static_cast<int32_t*>(a->reallocate(a, q, 10 * sizeof(int32_t), 0));
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r[i], i * i);
    // A failed reallocation leaves the old block valid.
    MatrixHost::fail_allocations_after(0);
    // A null result means that r is still owned by the caller: it is read once more and then freed
    // exactly once.
    EXPECT_EQ(a->reallocate(a, r, 100000, 0), nullptr);
    MatrixHost::fail_allocations_after(-1);
    EXPECT_EQ(r[9], 81);
    kor_free(a, r);
}

}  // namespace
