// The generic method call walks the class chain and calls the first match.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/host/obj_invoke.h"

namespace {

// The tests build small class records by hand and check which handler obj_invoke reaches and with
// what arguments. One handler serves every method and returns the number registered with it, so
// the result tells which entry was found. Each call is also recorded here, which shows that a
// failed lookup calls nothing. The last test checks the byte layout of argument entries.
struct Call {
    OutputObject* object;
    void* data;
    int32_t value;
    int32_t count;
    OutputRequestArg* args;
};
std::vector<Call> calls;

int32_t handler(OutputObject* o, void* data, int32_t value, int32_t count, OutputRequestArg* args) {
    calls.push_back({o, data, value, count, args});
    return value;
}

// A class with a bucket array of four, mask 3.
struct TestClass {
    OutputMethodEntry* buckets[4] = {};
    OutputClassRecord record{};
    std::vector<OutputMethodEntry> entries;
    std::vector<OutputHandlerRecord> handlers;
    // The record points into this object, at buckets and at the object itself, so a copied or
    // moved TestClass would still refer to the old one.
    TestClass(OutputClassRecord* parent, std::vector<std::pair<uint32_t, int32_t>> methods) {
        // Both vectors get their final size before the loop, because the buckets keep addresses of
        // their elements.
        entries.resize(methods.size());
        handlers.resize(methods.size());
        for (std::size_t i = 0; i < methods.size(); ++i) {
            handlers[i] = {&handler, methods[i].second};
            const uint32_t b = methods[i].first & 3u;
            // The new entry goes to the front of its chain, with the former head as its successor.
            // Its data pointer is the entry itself, so a test can read the method number back from
            // what the handler received.
            entries[i] = {buckets[b], &entries[i], &handlers[i], methods[i].first};
            buckets[b] = &entries[i];
        }
        record.parent = parent;
        record.buckets = buckets;
        record.default_handler = &handler;
        record.default_data = this;
        record.mask = 3;
    }
};

TEST(ObjInvoke, ChainLookupAndBucketComparison) {
    TestClass grandparent(nullptr, {{147, 1000}});
    TestClass parent(&grandparent.record, {{338, 2000}, {298, 2001}});
    // The bucket is the method number & 3. 338, 422 and 2826 all give 2, so the chain runs 2826,
    // 422, 338 and the search must compare full numbers.
    TestClass cls(&parent.record,
                  {{338, 3000}, {422, 3001}, {2826, 3002}});  // 422, 2826 share bucket 2
    OutputObject object{&cls.record};
    OutputRequestArg args[2] = {arg_int(kPropPosition, -1), arg_double(kPropDecimals, 2.5)};

    struct Case {
        // Null starts the search at the object's own class.
        const OutputClassRecord* start;
        uint32_t method;
        int32_t want;
    } cases[] = {
        {nullptr, 147, 1000},         // only in the grandparent
        {nullptr, 338, 3000},         // the class wins over its parent
        {&parent.record, 338, 2000},  // a given class starts the search there
        {nullptr, 298, 2001},
        {nullptr, 422, 3001},  // same bucket, told apart by the number
        {nullptr, 2826, 3002},
        {nullptr, 2829, kStatusNoMethod},  // bucket 1 is empty everywhere
        {nullptr, 146, kStatusNoMethod},   // bucket 2 chains hold other numbers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        calls.clear();
        EXPECT_EQ(obj_invoke(&object, c.start, c.method, 2, args), c.want);
        if (c.want == kStatusNoMethod) {
            // A method that is not found does not fall back to the default handler, although each
            // class here has one.
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].object, &object);
            EXPECT_EQ(calls[0].count, 2);
            EXPECT_EQ(calls[0].args, args);
            EXPECT_EQ(static_cast<OutputMethodEntry*>(calls[0].data)->method, c.method);
        }
    }
}

TEST(ObjInvoke, DirectRequestGoesToTheDefaultHandler) {
    TestClass cls(nullptr, {});
    OutputObject object{&cls.record};
    calls.clear();
    // The handler returns its value argument, so the 1 is the value that was passed to it.
    EXPECT_EQ(obj_default_request(&object, kOutputSetProperties, 0, nullptr), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, &cls);
}

TEST(ObjInvoke, ArgumentEntriesLayTheirValuesOutAsTheHostReadsThem) {
    const OutputRequestArg t = arg_counted_text(kPropClassName, "data", 4);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&t);
    // The property number occupies the first two bytes, low byte first, and the tag follows in
    // byte 2.
    EXPECT_EQ(bytes[0] | (bytes[1] << 8), 146);
    EXPECT_EQ(bytes[2], 20);
    uint64_t length;
    const char* chars;
    // memcpy reads the fields at fixed offsets without breaking the aliasing rules; the length
    // lies at 16 and the pointer at 24.
    std::memcpy(&length, bytes + 16, 8);
    std::memcpy(&chars, bytes + 24, 8);
    EXPECT_EQ(length, 4u);
    EXPECT_STREQ(chars, "data");
    const OutputRequestArg s = arg_out_slot(kPropManagerSlot, 1);
    int32_t word;
    std::memcpy(&word, reinterpret_cast<const uint8_t*>(&s) + 12, 4);
    EXPECT_EQ(word, 1);
    EXPECT_EQ(s.tag, kTagOutSlot);
}

}  // namespace
