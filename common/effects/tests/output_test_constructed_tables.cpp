// The constructed-effect tables as requests on a recording output manager.
#include <gtest/gtest.h>

#include <cstdarg>
#include <deque>
#include <string>

#include "common/effects/constructed_tables.h"
#include "common/host/abi/output_vocabulary.h"
#include "common/host/tests/fake_host.h"

namespace ovr::effects {
namespace {

std::deque<std::string> g_strings;

HostString* fake_string(const char* text, int64_t length) {
    g_strings.emplace_back(text, std::size_t(length < 0 ? 0 : length));
    return reinterpret_cast<HostString*>(&g_strings.back());
}
HostString* fake_message(int32_t cat, int32_t num) {
    g_strings.push_back("msg" + std::to_string(cat) + "/" + std::to_string(num));
    return reinterpret_cast<HostString*>(&g_strings.back());
}
HostString* fake_message_f(int32_t cat, int32_t num, va_list ap) {
    const int len = va_arg(ap, int);
    const char* text = va_arg(ap, const char*);
    g_strings.push_back("msg" + std::to_string(cat) + "/" + std::to_string(num) + ":" +
                        std::string(text, std::size_t(len)));
    return reinterpret_cast<HostString*>(&g_strings.back());
}

std::string text_of(const OutputRequestArg& a) {
    if (a.tag == kTagString) return *static_cast<const std::string*>(a.value.cptr);
    if (a.tag == kTagCountedText) return std::string(a.text, a.text_length);
    if (a.tag == kTagInt || a.tag == kTagOutSlot) return std::to_string(a.value.i32);
    return "?";
}

// One request as the recorder saw it: method (0 for release) and entries.
struct Seen {
    uint32_t method;
    std::vector<std::pair<uint16_t, std::string>> entries;
};
std::vector<Seen> g_seen;
OutputObject g_created[16];
int g_next = 0;

int32_t record(OutputObject*, void*, int32_t value, int32_t count, OutputRequestArg* args) {
    Seen s{uint32_t(value), {}};
    for (int32_t i = 0; i < count; ++i) {
        if (args[i].property == kPropCreatedObject ||
            (args[i].property == kPropTemplateObject && args[i].value.ptr == nullptr)) {
            args[i].value.ptr = &g_created[g_next++ % 16];
            s.entries.push_back({args[i].property, "out"});
            continue;
        }
        s.entries.push_back({args[i].property, text_of(args[i])});
    }
    g_seen.push_back(s);
    return 0;
}
int32_t release(OutputObject*, void*, int32_t code, int32_t, OutputRequestArg*) {
    if (code == kOutputRelease) g_seen.push_back({0, {}});
    return 0;
}

struct Tables : ::testing::Test {
    FakeHost host;
    OutputHandlerRecord handlers[9];
    OutputMethodEntry entries[9];
    OutputMethodEntry* buckets[1] = {};
    OutputClassRecord cls{};
    OutputObject manager{};
    void SetUp() override {
        FAKE_SET(host, hostString, &fake_string);
        FAKE_SET(host, hostMessageString, &fake_message);
        FAKE_SET(host, hostMessageStringF, &fake_message_f);
        const uint32_t methods[] = {kMethodCreateNamed,  kMethodCreate,     kMethodDefineColumn,
                                    kMethodSetAttribute, kMethodEndColumns, kMethodBindTemplate,
                                    kMethodEmitRow,      kMethodClose,      kMethodFactoidLine};
        OutputMethodEntry* chain = nullptr;
        for (int i = 0; i < 9; ++i) {
            handlers[i] = {&record, int32_t(methods[i])};
            entries[i] = {chain, nullptr, &handlers[i], methods[i]};
            chain = &entries[i];
        }
        // The publish request shares the recorder through its own entry.
        static OutputHandlerRecord publish_handler{&record, int32_t(kMethodPublish)};
        static OutputMethodEntry publish{nullptr, nullptr, &publish_handler, kMethodPublish};
        entries[0].next = &publish;
        buckets[0] = chain;
        cls.buckets = buckets;
        cls.mask = 0;
        cls.default_handler = &release;
        manager.cls = &cls;
        for (OutputObject& o : g_created) o.cls = &cls;
        g_seen.clear();
        g_strings.clear();
    }
    static std::string value(const Seen& s, uint16_t property) {
        for (const auto& [p, v] : s.entries)
            if (p == property) return v;
        return "<none>";
    }
};

ModelDesc collection(bool details, std::vector<std::string> labels) {
    ModelDesc md;
    ConstructedVar cv;
    cv.kind = kKindCollection;
    cv.name = "coll";
    cv.details = details;
    cv.column_count = int32_t(labels.size());
    cv.labels = std::move(labels);
    md.constructs.push_back(cv);
    return md;
}

TEST_F(Tables, NothingWithoutDetails) {
    constructed_effect_tables(&manager, collection(false, {"a", "b"}));
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(Tables, CollectionLevelTable) {
    constructed_effect_tables(&manager, collection(true, {"a", "b"}));
    std::vector<uint32_t> methods;
    for (const Seen& s : g_seen) methods.push_back(s.method);
    const std::vector<uint32_t> expected = {kMethodCreateNamed,
                                            kMethodCreateNamed,
                                            kMethodCreate,
                                            kMethodDefineColumn,
                                            kMethodDefineColumn,
                                            kMethodSetAttribute,
                                            kMethodEndColumns,
                                            kMethodBindTemplate,
                                            kMethodEmitRow,
                                            kMethodClose,
                                            kMethodPublish,
                                            0,
                                            0};
    ASSERT_EQ(methods, expected);
    EXPECT_EQ(value(g_seen[0], kPropName), "ConstructedEffectInfo");
    EXPECT_EQ(value(g_seen[0], kPropLabel), "msg848/905");
    EXPECT_EQ(value(g_seen[1], kPropName), "coll");
    EXPECT_EQ(value(g_seen[1], 288), "ConstructedEffect");
    EXPECT_EQ(value(g_seen[2], kPropName), "CollectionLevelInfo");
    EXPECT_EQ(value(g_seen[2], kPropLabel), "msg848/908:coll");
    EXPECT_EQ(value(g_seen[2], kPropTable310), "msg848/907");
    EXPECT_EQ(value(g_seen[3], kPropName), "Levels");
    EXPECT_EQ(value(g_seen[4], kPropName), "Values");
    EXPECT_EQ(value(g_seen[4], 289), "3");  // "a b"
    EXPECT_EQ(value(g_seen[5], kPropAttributeValue), "3");
    EXPECT_EQ(value(g_seen[7], kPropTemplatePath), "Vell.TRONVAL.LevelInfo");
}

TEST_F(Tables, OverlongFirstLabelDropsTheValuesColumn) {
    constructed_effect_tables(&manager, collection(true, {std::string(254, 'x'), "b"}));
    ASSERT_GE(g_seen.size(), 6u);
    EXPECT_EQ(value(g_seen[3], kPropName), "Levels");
    EXPECT_EQ(g_seen[4].method, kMethodSetAttribute);
    EXPECT_EQ(value(g_seen[4], kPropAttributeValue), "0");
}

TEST_F(Tables, PolynomialDetailsFactoid) {
    ModelDesc md;
    ConstructedVar cv;
    cv.kind = kKindPolynomial;
    cv.name = "p";
    cv.details = true;
    cv.cont_vars = {0, 1};
    cv.poly.degree = 2;
    cv.poly.max_power = 1;
    cv.poly.standardize = 3;
    cv.poly.monomials = {{0}, {1}, {0, 1}};
    md.constructs.push_back(cv);
    constructed_effect_tables(&manager, md);
    std::vector<uint32_t> methods;
    for (const Seen& s : g_seen) methods.push_back(s.method);
    const std::vector<uint32_t> expected = {kMethodCreateNamed,
                                            kMethodCreateNamed,
                                            kMethodCreate,
                                            kMethodFactoidLine,
                                            kMethodFactoidLine,
                                            kMethodFactoidLine,
                                            kMethodFactoidLine,
                                            kMethodFactoidLine,
                                            kMethodClose,
                                            0,
                                            0,
                                            0};
    ASSERT_EQ(methods, expected);
    EXPECT_EQ(value(g_seen[2], kPropName), "PolynomialDetails");
    EXPECT_EQ(value(g_seen[2], kPropTemplatePath), "Vell.TRONVAL.PolynomialDetails");
    EXPECT_EQ(value(g_seen[2], kPropLabel), "msg848/950:p");
    const std::pair<std::string, std::string> lines[] = {{"msg848/951", "2"},
                                                         {"msg848/952", "2"},
                                                         {"msg848/953", "1"},
                                                         {"msg848/954", "3"},
                                                         {"msg848/959", "msg848/962"}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(value(g_seen[std::size_t(3 + i)], kPropLabel), lines[i].first);
        EXPECT_EQ(value(g_seen[std::size_t(3 + i)], kPropAttributeValue), lines[i].second);
    }
}

}  // namespace
}  // namespace ovr::effects
