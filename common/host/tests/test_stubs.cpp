// Every stub reaches its (extension, slot), marks its extension used, passes its
// arguments unchanged and returns the entry's result exactly.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>

#include "common/host/abi/service_stubs.h"
#include "common/host/tests/fake_host.h"

namespace {

// The tests check the stubs that forward calls to host extension entries. One test generates a row
// for every service from the definition list, calls each with zero arguments and checks the
// extension and slot reached. Another replaces selected entries with functions that store their
// arguments in a global record and return fixed results, which are compared with what the caller
// passed and got. The rest cover the used bytes and the exit that does not return. This template
// and its variadic twin build the zero arguments from each stub's parameter types.
template <class R, class... A>
void call_with_zeros(R (*f)(A...)) {
    f(A{}...);
}
// This overload matches stubs that end in an ellipsis; they are called with their named parameters
// only, so a recorder must not read variable arguments.
template <class R, class... A>
void call_with_zeros(R (*f)(A..., ...)) {
    f(A{}...);
}

// The extension and slot are the expected destination, and the name serves only to label failures.
struct StubRow {
    const char* name;
    int ext;
    int slot;
    std::function<void()> call;
};

// The table is built once, by including the definition list with HOST_SVC defined to emit one row
// per service. A service added there is tested without any change to the macro.
const std::vector<StubRow>& all_stub_rows() {
    static const std::vector<StubRow> rows = {
#define HOST_SVC(ext, slot, name, ret, args, kind) \
    {#name, ext, slot, [] { call_with_zeros(&name); }},
#include "common/host/abi/host_services.def"
#undef HOST_SVC
    };
    return rows;
}

TEST(Stubs, EveryStubReachesItsSlotAndMarksOnlyItsExtension) {
    FakeHost host;
    host.install_recorders();
    // The fixed count catches a lost or added row, which the loop alone would not notice; it must
    // change together with the definition list.
    ASSERT_EQ(all_stub_rows().size(), 176u);
    for (const StubRow& row : all_stub_rows()) {
        // Both records are cleared for every row, so a mark or call left by an earlier stub cannot
        // satisfy the checks.
        std::memset(host.used, 0, sizeof host.used);
        FakeHost::calls().clear();
        row.call();
        ASSERT_EQ(FakeHost::calls().size(), 1u) << row.name;
        EXPECT_EQ(FakeHost::calls()[0], std::make_pair(row.ext, row.slot)) << row.name;
        // Every extension is looked at, so a stub that also marks a wrong one fails.
        for (int e = 0; e < kHostExtensionCount; ++e) {
            EXPECT_EQ(host.used[e], e == row.ext ? 1 : 0) << row.name << " extension " << e;
        }
    }
}

TEST(Stubs, UsedByteStaysOneAcrossCalls) {
    FakeHost host;
    host.install_recorders();
    hostRelease(nullptr);
    hostRelease(nullptr);
    hostNameEquals(nullptr, "x", 1);
    // The byte is a flag and not a counter: after three calls it is still 1.
    EXPECT_EQ(host.used[1], 1);
    EXPECT_EQ(host.used[39], 0);
}

// ---- Arguments and results pass unchanged ------------------------------------------------
// Each entry below records what reached it; the table checks it against what the
// caller passed. The set covers integer, pointer and double registers, arguments
// passed on the stack (9 and 11 parameters), double and pointer results, and the
// va_list of variadic services.
struct Seen {
    // Pointers are kept as addresses, while text is copied, so it can be compared after the entry
    // has returned.
    std::string text;
    double d[4] = {};
    int64_t i[12] = {};
    const void* p[4] = {};
} seen;

// The result goes back by two paths, 6.25 through the pointer and -17 as the return value, and the
// test checks both.
int32_t get_num_value(HostDataSet* ds, int32_t var, int32_t index, double* out) {
    seen.p[0] = ds;
    seen.i[0] = var;
    seen.i[1] = index;
    *out = 6.25;
    return -17;
}
int32_t sweep(double* a, int32_t k, int32_t n, char* mask, double* work, double tol) {
    seen.p[0] = a;
    seen.i[0] = k;
    seen.i[1] = n;
    seen.p[1] = mask;
    seen.p[2] = work;
    seen.d[0] = tol;
    return 3;
}
// 1234.0625 is exact in binary, so the caller can compare it with ==.
double time_millis() { return 1234.0625; }
// The address is made up. It is only compared, never dereferenced.
HostPool* pool_create(int64_t a, int32_t b, uint32_t flags) {
    seen.i[0] = a;
    seen.i[1] = b;
    seen.i[2] = flags;
    return reinterpret_cast<HostPool*>(0x1234560);
}
int32_t util_seek(HostUtilFile* f, double offset) {
    seen.p[0] = f;
    seen.d[0] = offset;
    return 0x1F822;
}
// The eight integers are all different, so two arguments swapped on the way, in registers or on
// the stack, would show.
int32_t run_checked(int64_t a1, int64_t a2, int64_t a3, int32_t a4, int32_t a5, int32_t a6,
                    int32_t a7, int32_t a8, int32_t* a9, int32_t* a10, HostProgram* a11) {
    const int64_t v[] = {a1, a2, a3, a4, a5, a6, a7, a8};
    std::copy(std::begin(v), std::end(v), seen.i);
    seen.p[0] = a9;
    seen.p[1] = a10;
    seen.p[2] = a11;
    return 2;
}
// The name is taken by its length and not up to a terminator. The value points to a string
// literal, which stays valid after the return.
int32_t option_text(const char* name, int32_t len, int64_t, int64_t, int64_t, const char** value,
                    int32_t* length, int64_t, void* task) {
    seen.text = std::string(name, static_cast<std::size_t>(len));
    *value = "V7";
    *length = 2;
    seen.p[0] = task;
    return 0;
}
int32_t format(char* buffer, int32_t size, const char* fmt, va_list ap) {
    seen.p[0] = buffer;
    seen.i[0] = size;
    seen.text = fmt;
    // The reads must follow the types and order of the caller's arguments: int, double, int for
    // the star, pointer, 64-bit integer. A wrong type here would be undefined behaviour.
    seen.i[1] = va_arg(ap, int32_t);
    seen.d[0] = va_arg(ap, double);
    seen.i[2] = va_arg(ap, int32_t);
    seen.p[1] = va_arg(ap, const char*);
    seen.i[3] = va_arg(ap, int64_t);
    // No formatting takes place and the buffer stays unwritten; 99 only shows that the result is
    // passed back.
    return 99;
}
// There is no result to check, so the test relies on the recorded arguments alone.
void issue_message(int32_t catalogue, int32_t number, va_list ap) {
    seen.i[0] = catalogue;
    seen.i[1] = number;
    seen.i[2] = va_arg(ap, int32_t);
    seen.p[0] = va_arg(ap, const char*);
    seen.d[0] = va_arg(ap, double);
}
HostString* string_format(const char* fmt, int64_t length, va_list ap) {
    seen.text = fmt;
    seen.i[0] = length;
    seen.p[0] = va_arg(ap, const void*);
    return reinterpret_cast<HostString*>(0xabc0);
}

TEST(Stubs, ArgumentsAndResultsPassUnchanged) {
    FakeHost host;
    FAKE_SET(host, hostGetNumValue, &get_num_value);
    FAKE_SET(host, hostSweepPacked, &sweep);
    FAKE_SET(host, hostTimeMillis, &time_millis);
    FAKE_SET(host, hostPoolCreate, &pool_create);
    FAKE_SET(host, hostUtilSeek, &util_seek);
    FAKE_SET(host, hostProgRunChecked, &run_checked);
    FAKE_SET(host, hostGetOptionText, &option_text);
    FAKE_SET(host, hostFormat, &format);
    FAKE_SET(host, hostIssueMessage, &issue_message);
    FAKE_SET(host, hostStringFormat, &string_format);

    double value = 0;
    double packed[3];
    char mask[2];
    double work[3];
    int32_t w9 = 0;
    int32_t w10 = 0;
    char buffer[8];
    const char* text = nullptr;
    int32_t length = 0;
    // These three handles are made-up addresses that the fakes only store and compare.
    auto* ds = reinterpret_cast<HostDataSet*>(0x5000);
    auto* file = reinterpret_cast<HostUtilFile*>(0x6000);
    auto* prog = reinterpret_cast<HostProgram*>(0x7000);
    const struct Case {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"hostGetNumValue",
         [&] {
             EXPECT_EQ(hostGetNumValue(ds, 12, -3, &value), -17);
             EXPECT_EQ(seen.p[0], ds);
             EXPECT_EQ(seen.i[0], 12);
             EXPECT_EQ(seen.i[1], -3);
             EXPECT_EQ(value, 6.25);
         }},
        {"hostSweepPacked",
         [&] {
             // The tolerance -1e-300 is far below the range of float, so narrowing it anywhere on
             // the way would turn it into zero.
             EXPECT_EQ(hostSweepPacked(packed, 4, 9, mask, work, -1e-300), 3);
             EXPECT_EQ(seen.p[0], packed);
             EXPECT_EQ(seen.i[0], 4);
             EXPECT_EQ(seen.i[1], 9);
             EXPECT_EQ(seen.p[1], mask);
             EXPECT_EQ(seen.p[2], work);
             EXPECT_EQ(seen.d[0], -1e-300);
         }},
        {"hostTimeMillis", [&] { EXPECT_EQ(hostTimeMillis(), 1234.0625); }},
        {"hostPoolCreate",
         [&] {
             EXPECT_EQ(hostPoolCreate(0, 1024, 0x1006), reinterpret_cast<HostPool*>(0x1234560));
             EXPECT_EQ(seen.i[1], 1024);
             EXPECT_EQ(seen.i[2], 0x1006);
         }},
        {"hostUtilSeek",
         [&] {
             EXPECT_EQ(hostUtilSeek(file, -2.0), 0x1F822);
             EXPECT_EQ(seen.p[0], file);
             EXPECT_EQ(seen.d[0], -2.0);
         }},
        {"hostProgRunChecked",
         [&] {
             // The leading -1 fills a 64-bit parameter and shows that its sign survives.
             EXPECT_EQ(hostProgRunChecked(-1, 2, 3, 4, 5, 6, 7, 8, &w9, &w10, prog), 2);
             const int64_t want[] = {-1, 2, 3, 4, 5, 6, 7, 8};
             for (int k = 0; k < 8; ++k) EXPECT_EQ(seen.i[k], want[k]) << k;
             EXPECT_EQ(seen.p[0], &w9);
             EXPECT_EQ(seen.p[1], &w10);
             EXPECT_EQ(seen.p[2], prog);
         }},
        {"hostGetOptionText",
         [&] {
             // 12 is the exact length of VALIDVARNAME; the fake builds its copy from that count.
             EXPECT_EQ(hostGetOptionText("VALIDVARNAME", 12, 0, 0, 0, &text, &length, 0, prog), 0);
             EXPECT_EQ(seen.text, "VALIDVARNAME");
             EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), "V7");
             EXPECT_EQ(seen.p[0], prog);
         }},
        {"hostFormat",
         [&] {
             EXPECT_EQ(
                 hostFormat(buffer, 8, "%d %g %*s %lld", 42, 2.5, 3, "abc", int64_t{-9000000000}),
                 99);
             EXPECT_EQ(seen.p[0], buffer);
             EXPECT_EQ(seen.i[0], 8);
             EXPECT_EQ(seen.text, "%d %g %*s %lld");
             EXPECT_EQ(seen.i[1], 42);
             EXPECT_EQ(seen.d[0], 2.5);
             EXPECT_EQ(seen.i[2], 3);
             EXPECT_STREQ(static_cast<const char*>(seen.p[1]), "abc");
             // -9000000000 does not fit in 32 bits, so a truncated variable argument would be
             // noticed.
             EXPECT_EQ(seen.i[3], -9000000000);
         }},
        {"hostIssueMessage",
         [&] {
             hostIssueMessage(839, 16, 5, "abcde", 7.25);
             EXPECT_EQ(seen.i[0], 839);
             EXPECT_EQ(seen.i[1], 16);
             EXPECT_EQ(seen.i[2], 5);
             EXPECT_STREQ(static_cast<const char*>(seen.p[0]), "abcde");
             EXPECT_EQ(seen.d[0], 7.25);
         }},
        {"hostStringFormat",
         [&] {
             EXPECT_EQ(hostStringFormat("%k", -1, &host), reinterpret_cast<HostString*>(0xabc0));
             EXPECT_EQ(seen.text, "%k");
             // The length -1 must arrive as a 64-bit -1, not as 4294967295.
             EXPECT_EQ(seen.i[0], -1);
             EXPECT_EQ(seen.p[0], &host);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is reset before each case, so values left by the previous one cannot pass for
        // arguments that never arrived.
        seen = Seen{};
        c.run();
    }
}

TEST(Stubs, ExitStepLeavesThroughTheHostWithItsStatus) {
    FakeHost host;
    FAKE_SET(host, hostExitStep, &fake_exit_step);
    try {
        hostExitStep(1016, 0);
        // Reached only if the stub comes back; the fake entry throws in place of ending the step.
        FAIL() << "hostExitStep returned";
    } catch (const FakeStepExit& e) {
        EXPECT_EQ(e.status, 1016);
    }
    // The entry left by an exception, yet its extension is marked, so the mark does not depend on
    // a normal return.
    EXPECT_EQ(host.used[39], 1);
}

}  // namespace
