// Routing a host writer's text into the log: class prefixes, chunking, conversion,
// and text that never serves as a format.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/message_route.h"
#include "common/host/tests/fake_host.h"

namespace {

// The tests send text through a fake writer object and check what arrives at three replaced host
// entries, each of which appends one of these records. route_message_text installs a route record
// in the writer, the writer's deliver slot calls back through that record with wide text, and the
// route is then removed. The record keeps the format apart from the text, so a test can tell
// whether the text was passed as an argument or used as the format. The vector is global and is
// cleared before each test.
struct Write {
    std::string via;     // "printf", "write" or "105"
    std::string format;  // the format handed to the host
    std::string text;    // the text argument
};
std::vector<Write> writes;

// Reads the single text argument of the formats the route uses.
std::string text_argument(const char* format, va_list ap) {
    const std::string f = format;
    // In this format the star takes an int that the fake reads as the text's exact length. It
    // comes before the pointer, and va_arg must read the arguments in the order they were passed.
    if (f.find("%*s") != std::string::npos) {
        const int n = va_arg(ap, int);
        const char* t = va_arg(ap, const char*);
        return std::string(t, static_cast<std::size_t>(n));
    }
    return va_arg(ap, const char*);
}
int32_t file_printf(void*, const char* format, va_list ap) {
    writes.push_back({"printf", format, text_argument(format, ap)});
    return 0;
}
int32_t file_write(void*, const char* format, va_list ap) {
    writes.push_back({"write", format, text_argument(format, ap)});
    return 0;
}
// This entry takes bare text, so the recorded format stays empty.
int32_t slot105(void*, const char* text) {
    writes.push_back({"105", "", text});
    return 0;
}

// A writer object: slot 3 delivers, slot 10 answers whether there is output,
// slot 11 installs or removes the route.
struct FakeWriter {
    void* slot[12] = {};
    int64_t has_output = 1;
    int32_t refuse = 0;
    std::u16string pending;
    int32_t type = 0;
    MessageRouteRecord* route = nullptr;
    int installs = 0;
    int removals = 0;
};
// Delivery goes through the stored route pointer, so writer_install must have accepted a route
// first; the pointer is null until then.
int32_t writer_deliver(void* w) {
    auto* writer = static_cast<FakeWriter*>(w);
    writer->route->wide_text(writer->route, writer->pending.data(),
                             static_cast<int64_t>(writer->pending.size()), writer->type);
    return 0;
}
int64_t writer_has_output(void* w, void*, int64_t) {
    return static_cast<FakeWriter*>(w)->has_output;
}
int32_t writer_install(void* w, int32_t kind, int64_t, MessageRouteRecord* route, int64_t, int64_t,
                       int64_t, int64_t, int64_t) {
    auto* writer = static_cast<FakeWriter*>(w);
    EXPECT_EQ(kind, 0x20000);
    // A null route means removal. Only the counter changes, and the old pointer stays in
    // writer->route.
    if (route == nullptr) {
        ++writer->removals;
        return 0;
    }
    // A refusal returns before the install is counted or the route stored, so a refused writer
    // shows zero installs.
    if (writer->refuse) return writer->refuse;
    ++writer->installs;
    writer->route = route;
    EXPECT_EQ(route->tag, 0x6f76656eu);
    return 0;
}

// The size must hold 8 on entry, matching the 64-bit value that is written back.
int32_t name_value_get(HostKernel*, const char16_t* key, int64_t length, int32_t type, void* value,
                       int64_t* size) {
    EXPECT_EQ(std::u16string(key, static_cast<std::size_t>(length)), u"QXNLS.ZRB_SESSION_CEI");
    EXPECT_EQ(type, 3);
    EXPECT_EQ(*size, 8);
    *static_cast<int64_t*>(value) = 20;
    return 0;
}

class RouteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writes.clear();
        FAKE_SET(host, hostFilePrintf, &file_printf);
        FAKE_SET(host, hostFileWrite, &file_write);
        FAKE_SET(host, hostExt39Slot105, &slot105);
        host.kernel.slot[kKernelNameValueGet] = reinterpret_cast<void*>(&name_value_get);
        writer.slot[kWriterDeliver] = reinterpret_cast<void*>(&writer_deliver);
        writer.slot[kWriterHasOutput] = reinterpret_cast<void*>(&writer_has_output);
        writer.slot[kWriterInstall] = reinterpret_cast<void*>(&writer_install);
    }
    // The target is only an opaque address here: the fake entries ignore it.
    int32_t route(const std::u16string& text, int32_t type, uint32_t flags) {
        writer.pending = text;
        writer.type = type;
        return route_message_text(&target, &writer, flags);
    }
    FakeHost host;
    FakeWriter writer;
    int target = 0;
};

TEST_F(RouteTest, MessageClassesReplaceLabelsByPrefixes) {
    // With classes on, "NOTE: " is cut from a type 2 text and %3z goes in front of the format. In
    // the same way "W: " with type 3 becomes %2z and "E: " with type 5 becomes %1z, while the type
    // 1 text keeps its label.
    ASSERT_EQ(route(u"NOTE: all is well", 2, kRouteClasses | kRouteFilePrintf), 0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].via, "printf");
    EXPECT_EQ(writes[0].format, "%3z%s");
    EXPECT_EQ(writes[0].text, "all is well");
    EXPECT_EQ(writer.installs, 1);
    EXPECT_EQ(writer.removals, 1);

    writes.clear();
    // This type 4 text consists of a label alone, and nothing is written for it.
    route(u"Label:", 4, kRouteClasses);
    EXPECT_TRUE(writes.empty());

    // Without a colon there is no label to replace, so the whole text goes out under a plain %s.
    // kRouteFilePrintf is not set, so it goes through the write entry.
    route(u"no colon here", 3, kRouteClasses);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].via, "write");
    EXPECT_EQ(writes[0].format, "%s");
    EXPECT_EQ(writes[0].text, "no colon here");

    writes.clear();
    route(u"W: careful", 3, kRouteClasses);
    route(u"E: broken", 5, kRouteClasses);
    route(u"T: kept whole", 1, kRouteClasses);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].format, "%2z%s");
    EXPECT_EQ(writes[1].format, "%1z%s");
    EXPECT_EQ(writes[2].text, "T: kept whole");
}

TEST_F(RouteTest, RawTextIsAnArgumentNeverTheFormat) {
    // Text from an extension holding directives must reach the log as it stands.
    route(u"50%n done %s %*s", 0, kRouteRaw);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].format, "%*s");
    EXPECT_EQ(writes[0].text, "50%n done %s %*s");

    writes.clear();
    route(u"NOTE: 10%n", 2, kRouteRaw | kRouteClasses | kRouteFilePrintf);
    ASSERT_EQ(writes.size(), 1u);
    // The flags combine: the class prefix is joined to the raw format, and the rest of the text,
    // directive included, is still only an argument.
    EXPECT_EQ(writes[0].format, "%3z%*s");
    EXPECT_EQ(writes[0].text, "10%n");
}

// The mark is eight units of value 5 at the end of the text. It is not stripped: slot 105 receives
// it along with the rest.
TEST_F(RouteTest, RawTextEndingInTheMarkGoesToSlot105) {
    std::u16string text = u"abc";
    text.append(8, char16_t{5});
    route(text, 0, kRouteRaw);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].via, "105");
    EXPECT_EQ(writes[0].text, "abc" + std::string(8, '\x05'));
}

// 20000 units split into 8180 + 8180 + 3640. The 'b' at index 8180 must open the second chunk,
// which shows that no unit is skipped or repeated at the boundary.
TEST_F(RouteTest, LongTextIsWrittenInChunksOf8180) {
    std::u16string text(20000, u'a');
    text[8180] = u'b';
    route(text, 0, 0);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].text.size(), 8180u);
    EXPECT_EQ(writes[1].text.size(), 8180u);
    EXPECT_EQ(writes[2].text.size(), 3640u);
    EXPECT_EQ(writes[1].text[0], 'b');
}

TEST_F(RouteTest, WithoutTranscoderUnitsAreNarrowedToTheirLowByte) {
    route(u"\u0141x", 0, 0);  // 0x0141 narrows to 0x41
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].text, "Ax");
}

TEST_F(RouteTest, NothingToDeliverAndRefusedRoute) {
    // The full 64-bit value is not zero, so a test of the whole word would wrongly see output
    // here.
    writer.has_output = 0x100;  // low byte 0
    EXPECT_EQ(route(u"x", 0, 0), 0);
    EXPECT_EQ(writer.installs, 0);
    writer.has_output = 1;
    writer.refuse = 5;
    // The writer's own 5 is not returned as it is; the caller gets the negative status 0x80000805,
    // and no text is written.
    EXPECT_EQ(route(u"x", 0, 0), static_cast<int32_t>(0x80000805u));
    EXPECT_TRUE(writes.empty());
}

TEST_F(RouteTest, ByteTextIsWrittenInPiecesOf999) {
    // route_byte_text is called directly, without a writer, so the record needs only flags and a
    // target. 2500 bytes split into 999 + 999 + 502.
    MessageRouteRecord r{};
    r.flags = kRouteFilePrintf;
    r.target = &target;
    const std::string text(2500, 'q');
    EXPECT_EQ(route_byte_text(&r, text.data(), static_cast<int64_t>(text.size())), 0);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].text.size(), 999u);
    EXPECT_EQ(writes[2].text.size(), 502u);
    EXPECT_EQ(writes[0].format, "%s");
}

}  // namespace
