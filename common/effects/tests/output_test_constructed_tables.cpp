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

// Runs constructed_effect_tables against a fake output manager and checks the requests it makes.
// The Tables fixture wires a class record whose handlers append Seen records to g_seen, and hands
// back objects from g_created so that requests on them reach the same log. Text passes through
// fake string functions, which keep it in g_strings and return pointers that text_of turns back
// into readable text. Tests compare the method sequence, look up single entries by property, or
// fold the log into tables with tables_seen. SetUp clears both logs, so a test reads only its own
// requests.
std::deque<std::string> g_strings;

// The returned HostString pointer is really the address of a std::string. A deque leaves its
// elements in place when more are appended, so pointers handed out earlier stay valid until SetUp
// clears it; a vector could move them. A negative length gives an empty string.
HostString* fake_string(const char* text, int64_t length) {
    g_strings.emplace_back(text, std::size_t(length < 0 ? 0 : length));
    return reinterpret_cast<HostString*>(&g_strings.back());
}
HostString* fake_message(int32_t cat, int32_t num) {
    g_strings.push_back("msg" + std::to_string(cat) + "/" + std::to_string(num));
    return reinterpret_cast<HostString*>(&g_strings.back());
}
// Reads the variable arguments as an int length followed by a character pointer, in that order.
// Message 848/908 with the name coll becomes "msg848/908:coll".
HostString* fake_message_f(int32_t cat, int32_t num, va_list ap) {
    const int len = va_arg(ap, int);
    const char* text = va_arg(ap, const char*);
    g_strings.push_back("msg" + std::to_string(cat) + "/" + std::to_string(num) + ":" +
                        std::string(text, std::size_t(len)));
    return reinterpret_cast<HostString*>(&g_strings.back());
}

// The string case casts back to the std::string stored by the fakes, so it holds only for pointers
// they made. Counted text is cut at its own length, and a tag not handled here gives "?".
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
// Slots are handed out in rotation, and g_next is not reset between tests, so a test may start at
// any slot.
OutputObject g_created[16];
int g_next = 0;

// The method id arrives as value, the number stored beside the function pointer in the handler
// record, which lets one function serve all the methods.
int32_t record(OutputObject*, void*, int32_t value, int32_t count, OutputRequestArg* args) {
    Seen s{uint32_t(value), {}};
    for (int32_t i = 0; i < count; ++i) {
        // A created-object entry is always an output, but a template object is one only while its
        // pointer is null; otherwise it is an input and is logged through text_of.
        if (args[i].property == kPropCreatedObject ||
            (args[i].property == kPropTemplateObject && args[i].value.ptr == nullptr)) {
            // The caller gets a real object to address later requests to. The log holds "out"
            // rather than the address, which has no fixed value to compare with.
            args[i].value.ptr = &g_created[g_next++ % 16];
            s.entries.push_back({args[i].property, "out"});
            continue;
        }
        s.entries.push_back({args[i].property, text_of(args[i])});
    }
    g_seen.push_back(s);
    return 0;
}
// Logs a release as method 0 without entries. Any other code that reaches this default handler
// leaves no trace in the log.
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
        // Each entry links to the one before it, so entries[8] ends up as the head of the chain
        // and entries[0] as its tail. The bound must match the methods list and both arrays.
        for (int i = 0; i < 9; ++i) {
            handlers[i] = {&record, int32_t(methods[i])};
            entries[i] = {chain, nullptr, &handlers[i], methods[i]};
            chain = &entries[i];
        }
        // The publish request shares the recorder through its own entry.
        static OutputHandlerRecord publish_handler{&record, int32_t(kMethodPublish)};
        static OutputMethodEntry publish{nullptr, nullptr, &publish_handler, kMethodPublish};
        // The tail is the one entry whose next is still null, so publish can be appended there
        // without cutting the chain.
        entries[0].next = &publish;
        buckets[0] = chain;
        cls.buckets = buckets;
        // With a mask of 0 there is only bucket 0, so the whole chain has to hang from it.
        cls.mask = 0;
        cls.default_handler = &release;
        manager.cls = &cls;
        // The slots outlive the fixture but its class record does not, so they are pointed at the
        // current one for every test.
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
    // The count must be taken before the next line moves the labels away.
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
    // Two nested groups and the table are created, the two columns are defined before the template
    // is bound, and the single row comes before close and publish. The two zeros at the end are
    // releases.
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
    // Stops the test on a mismatch, since the checks below index g_seen by position.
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
    // A first label of 254 characters does not fit the values text, which then stays empty. No
    // Values column is defined, so the attribute request moves up to index 4 and carries the
    // length 0.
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
    // The monomials are lists of variable indexes: the two variables alone and their product.
    // Squares are absent, in line with max_power 1.
    cv.poly.monomials = {{0}, {1}, {0, 1}};
    md.constructs.push_back(cv);
    constructed_effect_tables(&manager, md);
    std::vector<uint32_t> methods;
    for (const Seen& s : g_seen) methods.push_back(s.method);
    // Unlike the collection table, this one has no column, template-binding or publish requests:
    // six factoid lines stand between create and close, and three releases follow. The template
    // path is an entry of the create request itself.
    const std::vector<uint32_t> expected = {kMethodCreateNamed,
                                            kMethodCreateNamed,
                                            kMethodCreate,
                                            kMethodFactoidLine,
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
                                                         {"msg848/955", "msg848/958"},
                                                         {"msg848/959", "msg848/962"}};
    // The factoid lines start at index 3, after the two groups and the table. The last two carry a
    // message text as their value instead of a number.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(value(g_seen[std::size_t(3 + i)], kPropLabel), lines[i].first);
        EXPECT_EQ(value(g_seen[std::size_t(3 + i)], kPropAttributeValue), lines[i].second);
    }
}

// Per data table created: its name, its column names and its row count.
struct TableSeen {
    std::string name;
    std::vector<std::string> columns;
    int rows = 0;
};
// Replays the log in order: a create request opens a new table, and the column and row requests
// after it are credited to that table.
std::vector<TableSeen> tables_seen() {
    std::vector<TableSeen> out;
    for (const Seen& s : g_seen) {
        if (s.method == kMethodCreate) out.push_back({Tables::value(s, kPropName), {}, 0});
        // Requests before the first table have nothing to be credited to, and out.back() on an
        // empty vector would be undefined.
        if (out.empty()) continue;
        if (s.method == kMethodDefineColumn) out.back().columns.push_back(Tables::value(s, kPropName));
        if (s.method == kMethodEmitRow) ++out.back().rows;
    }
    return out;
}

ConstructedVar cubic_spline(std::vector<double> knots) {
    ConstructedVar cv;
    cv.kind = kKindSpline;
    cv.name = "sp";
    cv.details = true;
    cv.cont_vars = {0};
    cv.spline.degree = 3;
    cv.spline.var_knots = {std::move(knots)};
    // Counts the interior knots only. Nine knots are these 3 plus 3 on each side for degree 3, and
    // the basis has 3 + 3 + 1 = 7 columns.
    cv.spline.var_knot_counts = {3};
    return cv;
}

// A cubic B-spline of nine knots: the knots table, then in the basis group
// one table of its seven columns; truncated power functions list their
// intercept, powers and knots instead.
TEST_F(Tables, SplineKnotsAndBasis) {
    ModelDesc md;
    md.cont_vars.resize(1);
    md.cont_vars[0].name = "x";
    md.constructs.push_back(cubic_spline({-3, -2, -1, 1, 2, 3, 5, 6, 7}));
    constructed_effect_tables(&manager, md);
    std::vector<TableSeen> t = tables_seen();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].name, "SplineKnots");
    EXPECT_EQ(t[0].columns, (std::vector<std::string>{"KnotNumber", "Boundary", "Variable", "Control"}));
    EXPECT_EQ(t[0].rows, 9);
    EXPECT_EQ(t[1].name, "BSplineDetails");
    EXPECT_EQ(t[1].columns, (std::vector<std::string>{"Variable", "Column", "Left", "Right", "SupportingKnots",
                                                      "StartKnot", "endKnot", "Control"}));
    EXPECT_EQ(t[1].rows, 7);
    // The label check in the loop runs only if the group is found, so the flag makes a missing
    // group fail too.
    bool basis_group = false;
    for (const Seen& s : g_seen)
        if (s.method == kMethodCreateNamed && value(s, kPropName) == "BasisDetails") {
            basis_group = true;
            EXPECT_EQ(value(s, kPropLabel), "msg848/904");
        }
    EXPECT_TRUE(basis_group);

    // Without this, tables_seen would also return the two tables of the first call.
    g_seen.clear();
    md.constructs[0].spline.basis = 2;
    // Three knots and no added boundary knots, hence no Boundary column below. The repeated 2
    // keeps a row of its own, so the count is 4 powers plus 3 knots.
    md.constructs[0].spline.var_knots = {{1, 2, 2}};
    constructed_effect_tables(&manager, md);
    t = tables_seen();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].columns, (std::vector<std::string>{"KnotNumber", "Variable", "Control"}));
    EXPECT_EQ(t[1].name, "TPFSplineDetails");
    EXPECT_EQ(t[1].columns, (std::vector<std::string>{"Variable", "Column", "Power", "BreakKnot"}));
    EXPECT_EQ(t[1].rows, 7);  // 1, x, x^2, x^3 and three knots
}

// A spline of two variables kept as members (SEPARATE): one knots table with
// a column per variable, one basis table per variable headed with its name.
TEST_F(Tables, SeparateSplineMembers) {
    ModelDesc md;
    md.cont_vars.resize(2);
    md.cont_vars[0].name = "x";
    md.cont_vars[1].name = "z";
    for (int32_t v = 0; v < 2; ++v) {
        ConstructedVar m = cubic_spline({0, 1, 2, 3, 4, 5, 6, 7, 8});
        m.cont_vars = {v};
        m.is_member = 1;
        m.group_size = 2;
        // Only the first member of the group carries the flag.
        m.first_flag = v == 0 ? 1 : 0;
        md.constructs.push_back(m);
    }
    // The pair is the first construct and the number of members: both splines belong to one
    // statement.
    md.effect_stmt_map = {{0, 2}};
    constructed_effect_tables(&manager, md);
    const std::vector<TableSeen> t = tables_seen();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].columns, (std::vector<std::string>{"KnotNumber", "Boundary", "Variable", "Variable", "Control"}));
    EXPECT_EQ(t[0].rows, 9);
    EXPECT_EQ(t[1].rows, 7);
    EXPECT_EQ(t[2].rows, 7);
    std::vector<std::string> headers;
    // The basis tables share one name, so their labels, which hold the variable name, tell them
    // apart and show the member order.
    for (const Seen& s : g_seen)
        if (s.method == kMethodCreate && value(s, kPropName) == "BSplineDetails") headers.push_back(value(s, kPropLabel));
    EXPECT_EQ(headers, (std::vector<std::string>{"msg848/902:x", "msg848/902:z"}));
}

}  // namespace
}  // namespace ovr::effects
