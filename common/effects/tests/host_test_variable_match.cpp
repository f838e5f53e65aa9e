// Type and format agreement of a model variable and its namesake, on the
// in-process host.
#include <gtest/gtest.h>

#include <cstring>

#include "common/effects/observed_margins.h"
#include "common/effects/variable_match.h"
#include "common/host/tests/fake_host.h"

namespace ovr::effects {
namespace {

// Stands in for the host's lookup of a format name by index: even indexes give BEST and odd ones
// DATE. The names are padded with blanks to the full field, so the code under test must use the
// length in the descriptor.
const char* format_names(void*, int32_t index, void*) {
    static const char names[2][kFormatNameLength + 1] = {"BEST                            ",
                                                         "DATE                            "};
    return names[index % 2];
}
// What give_format returns: 0 accepts the format, and the test sets 1 later to play a refusal.
int32_t g_give_result = 0;
std::string g_given;
int32_t give_format(void*, void*, const char* name, int32_t length) {
    // Exactly length characters are copied, so the later comparison with "DATE" also shows that no
    // padding was passed on.
    g_given.assign(name, std::size_t(length));
    return g_give_result;
}

struct Recorder {
    std::vector<std::pair<int32_t, std::vector<std::string>>> got;
    static void issue(void* c, int32_t, int32_t num, const std::vector<MessageArg>& args) {
        std::vector<std::string> texts;
        for (const MessageArg& a : args) texts.push_back(a.text);
        static_cast<Recorder*>(c)->got.push_back({num, texts});
    }
    MessageSink sink() { return MessageSink{&Recorder::issue, this}; }
};

// Without a format the format fields stay zero from the initialisation, which is how a variable
// with no format is described.
HostVarDescriptor var(uint8_t type, bool format, int32_t index = 0, int16_t width = 8) {
    HostVarDescriptor d{};
    d.name = "x";
    d.name_length = 1;
    d.type = type;
    if (format) {
        // Both names of format_names have four letters before the blanks, so 4 fits either index.
        d.format_name_length = 4;
        d.format_name_length2 = 4;
        d.format_attribute = 1;
        d.format_index = index;
        d.format_width = width;
    }
    return d;
}

TEST(VariableMatch, TypesAndFormats) {
    FakeHost host;
    // The two host slots must be filled before the first check, which may look up a name through
    // them.
    FAKE_SET(host, hostExt39Slot292, &format_names);
    FAKE_SET(host, hostExt212Slot115, &give_format);
    struct Case {
        const char* what;
        HostVarDescriptor m, o;
        bool handle;
        int32_t expected;
        int32_t message;  // 0: none
    };
    const Case cases[] = {
        {"types differ", var(kHostVarNumeric, false), var(kHostVarCharacter, false), false,
         kStatusTypeMismatch, kMsgTypesDiffer},
        {"no formats", var(kHostVarNumeric, false), var(kHostVarNumeric, false), false, 0, 0},
        {"only the other has one", var(kHostVarNumeric, false), var(kHostVarNumeric, true), false,
         kStatusWarning, kMsgFormatOnlyInOther},
        {"same format", var(kHostVarNumeric, true), var(kHostVarNumeric, true), false, 0, 0},
        {"other format", var(kHostVarNumeric, true, 0), var(kHostVarNumeric, true, 1), false,
         kStatusWarning, kMsgFormatsDiffer},
        {"other width", var(kHostVarNumeric, true, 0, 8), var(kHostVarNumeric, true, 0, 12), false,
         kStatusWarning, kMsgFormatsDiffer},
        {"not carried without a handle", var(kHostVarNumeric, true), var(kHostVarNumeric, false),
         false, 0, kMsgFormatNotCarried},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        // The other descriptor can be written to by the check, while the cases are const, so a
        // copy is passed.
        HostVarDescriptor o = c.o;
        EXPECT_EQ(check_variable_match(c.m, o, nullptr, rec.sink()), c.expected);
        // Message and status are judged apart: "not carried without a handle" returns 0 and still
        // issues a message.
        if (c.message == 0) {
            EXPECT_TRUE(rec.got.empty());
        } else {
            ASSERT_EQ(rec.got.size(), 1u);
            EXPECT_EQ(rec.got[0].first, c.message);
        }
    }
    // With a handle the host gives the other variable the format and width.
    HostDataSet ds{};
    // Index 1 selects DATE, and the width 9 differs from the default 8, so finding 9 in o shows
    // that it came from m.
    HostVarDescriptor m = var(kHostVarNumeric, true, 1, 9), o = var(kHostVarNumeric, false);
    Recorder rec;
    EXPECT_EQ(check_variable_match(m, o, &ds, rec.sink()), 0);
    EXPECT_EQ(g_given, "DATE");
    EXPECT_EQ(o.format_width, 9);
    EXPECT_TRUE(rec.got.empty());
    // A refusal falls back to the message.
    g_give_result = 1;
    // The call before gave o a format width, so o is made anew without a format.
    o = var(kHostVarNumeric, false);
    EXPECT_EQ(check_variable_match(m, o, &ds, rec.sink()), 0);
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].second, (std::vector<std::string>{"x", "DATE"}));
}

}  // namespace
}  // namespace ovr::effects
