// Step start-up: the statement-list record, the order of the host calls and the
// DEBUG trace flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/step_startup.h"
#include "common/host/tests/fake_host.h"

namespace {

// The tests run begin_procedure_step against replaced host entries and check the record it hangs
// into the step. Each entry that matters for the sequence appends its name here, so the order of
// the host calls can be compared as a whole. The DEBUG setting is supplied from a global string,
// and the resulting trace flags are read from the record. These globals outlive a fixture, so
// SetUp resets those that steer or count. Failures of memory are seen as a FakeStepExit.
std::vector<std::string> order;
std::string debug_setting;
bool debug_null = false;
int nls_upcase_calls = 0;
void* attached = nullptr;
void* filled_word = nullptr;

int32_t debug_attach(void*, void* inner) {
    order.push_back("attach");
    attached = inner;
    return 0;
}
int32_t debug_fill(void*, void* word) {
    order.push_back("fill");
    filled_word = word;
    *static_cast<int64_t*>(word) = 77;
    return 0;
}
// This entry and the two after it return their own slot numbers, so the test can see which result
// landed in which field.
int64_t slot116(int64_t) {
    order.push_back("116");
    return 116;
}
int64_t slot117(int64_t) {
    order.push_back("117");
    return 117;
}
int64_t slot119(int64_t) {
    order.push_back("119");
    return 119;
}
// The mode becomes part of the recorded name: "mode-2" stands for a call with -2.
int32_t block_mode(int64_t, int32_t mode) {
    order.push_back("mode" + std::to_string(mode));
    return 0;
}
// The length is set even when the pointer returned is null, so the code under test must look at
// the pointer. The text belongs to debug_setting and stays valid only until that string changes.
const char* get_debug(const char* name, int32_t* length) {
    EXPECT_STREQ(name, "DEBUG");
    *length = static_cast<int32_t>(debug_setting.size());
    return debug_null ? nullptr : debug_setting.c_str();
}
// The text is changed in place, ASCII letters only: 's' is 115, and 115 - 32 = 83 is 'S'.
int32_t nls_upcase(char* text, int64_t length) {
    ++nls_upcase_calls;
    for (int64_t i = 0; i < length; ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 32);
    }
    return 0;
}

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        order.clear();
        debug_setting.clear();
        debug_null = false;
        nls_upcase_calls = 0;
        FAKE_SET(host, hostDebugAttach, &debug_attach);
        FAKE_SET(host, hostDebugFill, &debug_fill);
        FAKE_SET(host, hostExt39Slot116, &slot116);
        FAKE_SET(host, hostExt39Slot117, &slot117);
        FAKE_SET(host, hostExt39Slot119, &slot119);
        FAKE_SET(host, hostLogBlockMode, &block_mode);
        FAKE_SET(host, hostGetDebugSetting, &get_debug);
        FAKE_SET(host, hostNlsUpcase, &nls_upcase);
        FAKE_SET(host, hostExitStep, &fake_exit_step);
    }
    // The setting must be in place before the step begins, as it is read during start-up. Each run
    // allocates a new record from the same host, so pool counters add up over several runs.
    StatementListRecord* run(const std::string& setting) {
        debug_setting = setting;
        begin_procedure_step();
        return host.step.statement_list;
    }
    FakeHost host;
};

TEST_F(StartupTest, RecordIsHungIntoTheStepAndFilledInOrder) {
    StatementListRecord* r = run("");
    ASSERT_NE(r, nullptr);
    // These are the size and flags of the record's own allocation; an empty setting needs no
    // scratch block that would overwrite them.
    EXPECT_EQ(host.long_lived.last_bytes, 400);
    EXPECT_EQ(host.long_lived.last_flags, 0x3006u);
    EXPECT_EQ(attached, &host.step);
    EXPECT_EQ(filled_word, reinterpret_cast<char*>(r) + 256);
    EXPECT_EQ(r->debug256, 77u);
    EXPECT_EQ(r->startup240, 116u);
    EXPECT_EQ(r->startup264, 117u);
    EXPECT_EQ(r->startup248, 119u);
    const std::vector<std::string> want = {"attach", "fill", "119", "116", "117", "mode-2"};
    EXPECT_EQ(order, want);
    EXPECT_EQ(statement_list(), r);
}

// The words are found anywhere in the setting and in any case: "syntax" contains SYN and "xSeMx"
// contains SEM. The letters must be adjacent, so "SY N" sets nothing.
TEST_F(StartupTest, DebugWordsSetTheTraceFlags) {
    struct Case {
        const char* setting;
        int syn;
        int sem;
    } cases[] = {
        {"syntax", 1, 0}, {"sem,SYN", 1, 1}, {"xSeMx", 0, 1},
        {"   ", 0, 0},    {"", 0, 0},        {"SY N", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        StatementListRecord* r = run(c.setting);
        EXPECT_EQ(r->trace_syn, c.syn);
        EXPECT_EQ(r->trace_sem, c.sem);
    }
    // The fake still reports length 3 for "SYN" but returns null, and the flag must stay 0.
    debug_null = true;
    StatementListRecord* r = run("SYN");
    EXPECT_EQ(r->trace_syn, 0);
}

TEST_F(StartupTest, LongSettingTakesAPoolBlockAndReturnsIt) {
    // 197 + 3 = 200 characters still fit without a pool block. The word sits at the very end, so a
    // shortened copy would miss it.
    const std::string at_limit = std::string(197, 'x') + "sem";
    run(at_limit);
    EXPECT_EQ(host.long_lived.allocations, 1);  // the record only
    EXPECT_EQ(host.step.statement_list->trace_sem, 1);

    const std::string over = std::string(198, 'x') + "sem";
    run(over);
    EXPECT_EQ(host.long_lived.allocations, 3);  // second record and the scratch block
    // The block is exactly as long as the setting, 198 + 3 = 201, with no extra byte for a
    // terminator.
    EXPECT_EQ(host.long_lived.last_bytes, 201);
    EXPECT_EQ(host.long_lived.releases, 1);
    // The scratch block is released with size 0.
    EXPECT_EQ(host.long_lived.last_release_size, 0);
    EXPECT_EQ(host.step.statement_list->trace_sem, 1);
}

TEST_F(StartupTest, ActiveNationalLanguageRulesUpcaseThroughTheHost) {
    int active = 1;
    // A non-null pointer here switches upcasing to the host entry. The flag can then be set from
    // lower-case "syn" only if the upcased text is the one searched.
    host.nls.active = &active;
    StatementListRecord* r = run("syn");
    EXPECT_EQ(nls_upcase_calls, 1);
    EXPECT_EQ(r->trace_syn, 1);
}

TEST_F(StartupTest, ExhaustedMemoryEndsTheStepWith1016) {
    // The pool fails from the outset, so the record itself cannot be allocated.
    host.long_lived.fail = true;
    try {
        run("SYN");
        FAIL() << "start-up went on without its record";
    } catch (const FakeStepExit& e) {
        EXPECT_EQ(e.status, 1016);
    }
}

TEST_F(StartupTest, FailedScratchBlockEndsTheStepWith1016) {
    // The record comes first; the scratch block of a long setting fails.
    struct FailSecond {
        // The pool holds a plain function pointer, so the replacement must be a static function
        // without captures.
        static void* allocate(HostPool* pool, int64_t bytes, uint32_t flags) {
            auto* p = reinterpret_cast<FakePool*>(pool);
            // The count is 1 once the record has been handed out, so exactly the next request
            // fails.
            if (p->allocations == 1) return nullptr;
            // This function replaces the fake pool's own allocate, so it has to keep the count,
            // the live list and the flags up to date itself.
            ++p->allocations;
            void* b = std::calloc(1, static_cast<std::size_t>(bytes));
            p->live.push_back(b);
            p->last_flags = flags;
            return b;
        }
    };
    host.long_lived.base.allocate = &FailSecond::allocate;
    try {
        // 300 characters exceed the 200 that fit without a pool block, which forces the second
        // allocation.
        run(std::string(300, 'y'));
        FAIL() << "start-up went on without its scratch block";
    } catch (const FakeStepExit& e) {
        EXPECT_EQ(e.status, 1016);
    }
}

}  // namespace
