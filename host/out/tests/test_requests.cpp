// The output classes driven by raw request arrays, as the modules send them.
#include <bit>
#include <cmath>
#include <fstream>
#include <sstream>

#include "host/out/tests/request_fixture.h"

namespace host::out::testing {
namespace {

// The two masks cover neighbouring bits of a status: the low 11 bits hold a code, the next 11 a
// class. They do not overlap, so each part can be tested alone. The class 0x1f800 used below is 63
// shifted left by 11.
constexpr uint32_t kCodeMask = 0x7ff;
constexpr uint32_t kClassMask = 0x3ff800;

// Takes a refusal apart instead of comparing it with one number, so a test does not depend on
// which code a handler chose. The unknown-method status 0x80008001 fails this check, since its
// class bits are 0x8000 rather than 0x1f800.
void expect_failure_status(int32_t st) {
    EXPECT_LT(st, 0);
    EXPECT_EQ(static_cast<uint32_t>(st) & kClassMask, 0x1f800u);
    EXPECT_NE(static_cast<uint32_t>(st) & kCodeMask, 0x35u);
}

// Walks a class chain exactly as the modules' generic call does.
const OutputMethodEntry* module_walk(const OutputObject* obj, const OutputClassRecord* start,
                                     uint32_t method) {
    // A null start means the object's own class. Passing a parent record instead skips the methods
    // the object's class adds, which is how the tests ask for inherited behaviour.
    for (const OutputClassRecord* c = start != nullptr ? start : obj->cls; c != nullptr;
         c = c->parent) {
        // The masked method number is used directly as an index, so a class needs a bucket for
        // each value up to its mask. Different methods can land in the same bucket; that is why
        // the loop below compares the full number.
        auto index = static_cast<int32_t>(method & c->mask);
        for (const OutputMethodEntry* e = c->buckets[index]; e != nullptr; e = e->next)
            if (e->method == method) return e;
    }
    // Null means that no class up to the root of the chain has an entry for the method.
    return nullptr;
}

using RequestTest = OutputFixture;

TEST_F(RequestTest, ClassLayoutAnswersEveryMethodTheModulesSend) {
    OutputObject* manager = make_manager();
    OutputObject* table = new_table(manager, "T", "T");
    const uint32_t manager_methods[] = {147,  439,  300, 358, 422, 428, 286,
                                        2826, 4660, 708, 494, 943, 644, 299};
    for (uint32_t m : manager_methods) {
        const OutputMethodEntry* e = module_walk(manager, nullptr, m);
        ASSERT_NE(e, nullptr) << m;
        EXPECT_EQ(e->method, m);
        EXPECT_NE(e->handler->routine, nullptr);
        // The handler carries its own method number, so an entry wired to another method's handler
        // is caught here even though the lookup itself succeeded.
        EXPECT_EQ(e->handler->value, static_cast<int32_t>(m));
    }
    for (uint32_t m : {338u, 298u, 316u, 329u, 299u, 300u})
        EXPECT_NE(module_walk(table, nullptr, m), nullptr) << m;
    // 338 belongs to tables only; started at the parent class it is not found.
    EXPECT_EQ(module_walk(manager, nullptr, 338), nullptr);
    EXPECT_EQ(module_walk(table, table->cls->parent, 338), nullptr);
    // 299 is found from the parent class, so the table inherits it; the failed search for 338 from
    // the same start is therefore down to the method, not to a broken chain.
    EXPECT_NE(module_walk(table, table->cls->parent, 299), nullptr);

    // Word 10 of every class record is the default handler with its data word.
    for (OutputObject* o : {manager, table, session_->root()}) {
        // Reads the record as an array of pointer-sized words, because the layout itself is under
        // test. Inserting or moving a field ahead of word 10 breaks this even if the code using
        // the named fields still compiles.
        auto* words = reinterpret_cast<void* const*>(o->cls);
        EXPECT_EQ(words[kOutputClassSlotHandler], reinterpret_cast<void*>(o->cls->default_handler));
        EXPECT_EQ(words[kOutputClassSlotHandler + 1], o->cls->default_data);
        EXPECT_EQ(words[3], o->cls->default_data);
    }
    // Three ways to miss: a number no class here knows, a manager method sent to a table, and a
    // table method whose search is told to start above the table class. They must give the same
    // status.
    EXPECT_EQ(call(manager, 12345), static_cast<int32_t>(0x80008001u));
    EXPECT_EQ(call(table, kMethodCreate), static_cast<int32_t>(0x80008001u));
    EXPECT_EQ(invoke_object(table, table->cls->parent, kMethodDefineColumn, 0, nullptr),
              static_cast<int32_t>(0x80008001u));
}

// A covariance-parameter table as the KORVEL table layer writes it.
struct CovRow {
    const char* parm;
    const char* subject;
    double est, se, z, p;
};

// Creates a table, binds six columns to the caller's buffers and emits one row for each entry. The
// columns keep pointing at parm, subj and num, so these must outlive the row requests; parm needs
// 13 bytes, subj 9 and num 4 doubles. The table comes back open and without a template, leaving
// finish_table to the caller.
OutputObject* write_cov_parms(OutputFixture& f, OutputObject* manager,
                              const std::vector<CovRow>& rows, char* parm, char* subj,
                              double* num) {
    OutputObject* t = f.new_table(manager, "CovParms", "Covariance Parameter Estimates");
    Args title;
    title.s(kPropAttributeName, "Title").s(kPropAttributeValue, "Covariance Parameter Estimates");
    EXPECT_EQ(f.call(t, kMethodSetAttribute, title), 0);
    Args c1, c2, c3, c4, c5, c6;
    // Kind 6 is fixed-width text and needs a length. The 12 counts characters without the
    // terminating zero, hence the 13-byte buffer.
    c1.i(kPropDataKind, 6)
        .i(kPropCharLength, 12)
        .buf(kPropDataBuffer, parm)
        .s(kPropLabel, "Cov Parm")
        .s(kPropName, "CovParm");
    c2.i(kPropDataKind, 6)
        .i(kPropCharLength, 8)
        .buf(kPropDataBuffer, subj)
        .s(kPropLabel, "Subject")
        .s(kPropName, "Subject");
    // Kind 5 reads a double from the bound address. No format is sent for the four numeric
    // columns, so their decimals have to come from the template.
    c3.i(kPropDataKind, 5)
        .buf(kPropDataBuffer, &num[0])
        .s(kPropLabel, "Estimate")
        .s(kPropName, "Estimate");
    c4.i(kPropDataKind, 5)
        .buf(kPropDataBuffer, &num[1])
        .s(kPropLabel, "Standard Error")
        .s(kPropName, "StdErr");
    c5.i(kPropDataKind, 5)
        .buf(kPropDataBuffer, &num[2])
        .s(kPropLabel, "Z Value")
        .s(kPropName, "ZValue");
    c6.i(kPropDataKind, 5)
        .buf(kPropDataBuffer, &num[3])
        .s(kPropLabel, "Pr > Z")
        .s(kPropName, "ProbZ");
    for (Args* c : {&c1, &c2, &c3, &c4, &c5, &c6}) EXPECT_EQ(f.call(t, kMethodDefineColumn, *c), 0);
    EXPECT_EQ(f.call(t, kMethodEndColumns), 0);
    for (const CovRow& r : rows) {
        // Pads with blanks to the full column width, as the text columns have no terminator to go
        // by: "Time" becomes four letters and eight blanks. The size 13 leaves room for the zero
        // that snprintf adds and cuts a longer name at 12 characters.
        std::snprintf(parm, 13, "%-12s", r.parm);
        std::snprintf(subj, 9, "%-8s", r.subject);
        num[0] = r.est;
        num[1] = r.se;
        num[2] = r.z;
        num[3] = r.p;
        // Each row request takes whatever the buffers hold at that moment, so all six values must
        // be in place before it.
        EXPECT_EQ(f.call(t, kMethodEmitRow), 0);
    }
    return t;
}

const std::vector<CovRow> kCovRows = {
    {"Intercept", "Subject", 3.21456789, 0.98765, 3.2548, 0.000567},
    {"Time", "Subject", 0.012345, 0.0201, 0.6142, 0.2695},
    {"Residual", "", 1.5, 0.1234, 12.1556, 0.00000123},
};

TEST_F(RequestTest, CovarianceParameterListingIsAlignedAndFormatted) {
    // The file matches the template path Vell.Korvel.CovParms: the folders are in lower case,
    // while the last part keeps its case.
    write_template("vell/korvel/CovParms.tpl",
                   "# covariance parameters\n"
                   "column Estimate format=10.4\n"
                   "column StdErr format=10.4\n"
                   "column ZValue format=7.2\n"
                   "column ProbZ format=PROB6.4\n");
    OutputObject* manager = make_manager();
    char parm[13], subj[9];
    double num[4];
    OutputObject* t = write_cov_parms(*this, manager, kCovRows, parm, subj, num);
    finish_table(manager, t, "Vell.Korvel.CovParms");
    // Lines are centred on 80 characters: the 20-character procedure line gets 30 blanks in front,
    // the 61-character header row 9. A column is as wide as its longest trimmed cell or header,
    // not its format: Estimate has format 10.4 but takes 8 characters, and Cov Parm takes 9 of its
    // 12.
    const std::string expected =
        "\n"
        "                              The KORVEL Procedure\n"
        "                         Covariance Parameter Estimates\n"
        "\n"
        "         Cov Parm   Subject  Estimate  Standard Error  Z Value  Pr > Z\n"
        "         Intercept  Subject    3.2146          0.9877     3.25  0.0006\n"
        "         Time       Subject    0.0123          0.0201     0.61  0.2695\n"
        "         Residual              1.5000          0.1234    12.16  <.0001\n"
        "\n";
    EXPECT_EQ(doc_->listing(), expected);
    // The streamed message is evaluated only when the check fails, which means the log has a line,
    // so front() is not reached on an empty log.
    EXPECT_TRUE(log_.empty()) << log_.front();
}

TEST_F(RequestTest, RowsAreCopiedAtEmitTimeAndTemplatesMayBindAfterRows) {
    write_template("vell/peltrax/Two.tpl", "column X format=6.1\n");
    OutputObject* manager = make_manager(839);
    OutputObject* a = new_table(manager, "One", "First");
    OutputObject* b = new_table(manager, "Two", "Second");
    int32_t ia = 0;
    double xb = 0;
    Args ca, cb;
    // This column brings its format in the request, while the other table's column has none and
    // relies on the template that is bound after its rows.
    ca.i(kPropDataKind, 3)
        .buf(kPropDataBuffer, &ia)
        .s(kPropName, "N")
        .i(kPropFormatWidth, 8)
        .s(kPropFormatName, "BEST");
    cb.i(kPropDataKind, 5).buf(kPropDataBuffer, &xb).s(kPropName, "X");
    ASSERT_EQ(call(a, kMethodDefineColumn, ca), 0);
    ASSERT_EQ(call(b, kMethodDefineColumn, cb), 0);
    // Both tables stay open; rows interleave.
    for (int k = 1; k <= 3; ++k) {
        // Gives 100, 200, 300 in one table and 1.25, 2.5, 3.75 in the other. The addresses stay
        // the same, so rows that kept a pointer instead of a copy would all show the last value.
        ia = k * 100;
        xb = k * 1.25;
        ASSERT_EQ(call(a, kMethodEmitRow), 0);
        ASSERT_EQ(call(b, kMethodEmitRow), 0);
    }
    ia = -1;  // changed after the rows: must not show
    xb = -1;
    // Finishes the tables in the opposite order to their creation, so that the position check
    // below can tell publishing order from creation order.
    finish_table(manager, b, "Vell.Peltrax.Two");
    finish_table(manager, a, "Vell.Peltrax.One");
    const std::string& l = doc_->listing();
    auto second = l.find("Second");
    auto first = l.find("First");
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(second, first);  // published order
    // 1.25 is exact in binary, so this also fixes the rounding of ties: format 6.1 must give 1.3,
    // where rounding half to even would give 1.2.
    EXPECT_NE(l.find("   1.3\n"), std::string::npos)
        << l;  // 6.1 from the template bound after the rows
    EXPECT_NE(l.find("   3.8\n"), std::string::npos) << l;
    EXPECT_NE(l.find("300\n"), std::string::npos);
    EXPECT_EQ(l.find("-1"), std::string::npos);
}

TEST_F(RequestTest, BadRequestsFailWithAClearLineAndNoOutput) {
    // The second line misspells the keyword; the line number and the word are both expected in the
    // log message further down.
    write_template("vell/korvel/Broken.tpl", "column ProbZ format=PROB6.4\ncolum X\n");
    OutputObject* manager = make_manager();
    OutputObject* t = new_table(manager, "Bad", "Bad");
    double x = 0;
    // One malformed column definition, with the part of the log line that must name its cause.
    struct Case {
        const char* what;
        Args args;
        const char* log_part;
    };
    std::vector<Case> cases;
    cases.push_back({"no buffer", Args().i(kPropDataKind, 5).s(kPropName, "X"),
                     "property 285 is required but missing"});
    cases.push_back({"kind as a double", Args().d(kPropDataKind, 5).buf(kPropDataBuffer, &x),
                     "property 103 has type tag 5; expected 3"});
    cases.push_back(
        {"unknown kind", Args().i(kPropDataKind, 9).buf(kPropDataBuffer, &x), "data kind 9"});
    cases.push_back({"text without width", Args().i(kPropDataKind, 6).buf(kPropDataBuffer, &x),
                     "property 289 is required"});
    // The entry is tagged as a string object but points at a plain double, so the handler has to
    // examine what the pointer leads to and not rely on the tag.
    cases.push_back(
        {"name not a string",
         Args().i(kPropDataKind, 5).buf(kPropDataBuffer, &x).obj(kPropName, &x, kTagString),
         "is not a host string object"});
    cases.push_back({"value without name",
                     Args().i(kPropDataKind, 5).buf(kPropDataBuffer, &x).i(kPropAttributeValue, 0),
                     "without an attribute name"});
    for (Case& c : cases) {
        // Without clearing, a line left by an earlier case could satisfy the check for this one.
        log_.clear();
        expect_failure_status(call(t, kMethodDefineColumn, c.args));
        EXPECT_TRUE(logged(c.log_part))
            << c.what << ": " << (log_.empty() ? "(no log)" : log_.front());
    }
    // A row before any column.
    log_.clear();
    // Also proves that the refused definitions above left no partial column behind: had one been
    // added, this row would not fail for lack of columns.
    expect_failure_status(call(t, kMethodEmitRow));
    EXPECT_TRUE(logged("a row is emitted before any column is defined"));
    EXPECT_TRUE(logged("Output request 329 on a table Bad"));
    // A template that does not parse: the table is not bound and not published.
    Args ok;
    ok.i(kPropDataKind, 5).buf(kPropDataBuffer, &x).s(kPropName, "X");
    ASSERT_EQ(call(t, kMethodDefineColumn, ok), 0);
    ASSERT_EQ(call(t, kMethodEmitRow), 0);
    log_.clear();
    Args bind;
    // The same property appears twice: the first entry receives the resulting object, the second
    // passes the table in. Results are read back by position, so the receiving entry is index 0.
    bind.out(kPropTemplateObject)
        .obj(kPropTemplateObject, t)
        .s(kPropTemplatePath, "Vell.Korvel.Broken");
    expect_failure_status(call(manager, kMethodBindTemplate, bind));
    EXPECT_TRUE(
        logged("Template Vell.Korvel.Broken does not parse: Broken.tpl:2: unknown keyword 'colum'"))
        << log_.front();
    // The receiving entry stays null after a failed bind, so a caller cannot pick up a half-bound
    // object.
    EXPECT_EQ(bind[0].value.ptr, nullptr);
    // A path that tries to leave the template folder.
    Args escape;
    escape.out(kPropTemplateObject)
        .obj(kPropTemplateObject, t)
        .s(kPropTemplatePath, "Vell.../etc.passwd");
    expect_failure_status(call(manager, kMethodBindTemplate, escape));
    // Publishing something that is not a bound table; an object from nowhere.
    Args pub;
    // The table has a column and a row by now, but its bind failed, and that alone must stop it
    // from being published.
    pub.obj(kPropTemplateObject, t);
    expect_failure_status(call(manager, kMethodPublish, pub));
    Args stray;
    stray.obj(kPropTemplateObject, &x);
    expect_failure_status(call(manager, kMethodPublish, stray));
    EXPECT_TRUE(logged("property 0 does not hold an output object of this run"));
    // Missing created-object entry, unknown class.
    Args nocreated;
    nocreated.t(kPropClassLibrary, "orx").t(kPropClassName, "data");
    expect_failure_status(call(manager, kMethodCreate, nocreated));
    Args unknown;
    unknown.t(kPropClassLibrary, "orx").t(kPropClassName, "spreadsheet").out(kPropCreatedObject);
    expect_failure_status(call(manager, kMethodCreate, unknown));
    EXPECT_EQ(unknown[2].value.ptr, nullptr);
    Args negative;
    // A negative entry count must be refused as a bad request, not treated as an empty list or
    // used as a loop bound.
    expect_failure_status(invoke_object(t, nullptr, kMethodDefineColumn, -3, negative.data()));
    // One row was accepted for this table, yet nothing of it may reach the listing, because output
    // appears on publishing and not on emitting.
    EXPECT_EQ(doc_->listing().find("Bad"), std::string::npos);
}

TEST_F(RequestTest, DirectOperationsGraphicsFlagAndGroups) {
    OutputObject* manager = make_manager();
    // Property 1334 through the class's get operation, one type-13 entry.
    Args get;
    get.slot(kPropGraphicsEnabled, 0);
    auto* cls = manager->cls;
    // Calls the class's default handler directly with an operation code, bypassing the method
    // lookup. The handler expects the class's own data word as its second argument.
    EXPECT_EQ(
        cls->default_handler(manager, cls->default_data, kOutputGetProperties, get.n(), get.data()),
        0);
    // The slot started at 0, so a 1 shows that the handler wrote the answer back into the entry.
    // Just the low byte is compared.
    EXPECT_EQ(get[0].value.out.slot & 0xff, 1);
    Args bad;
    bad.slot(999, 0);
    expect_failure_status(cls->default_handler(manager, cls->default_data, kOutputGetProperties,
                                               bad.n(), bad.data()));

    // A group opened with 300 and closed through word 10 of its class.
    Args g;
    g.out(kPropCreatedObject)
        .s(kPropName, "ResidualPlots")
        .s(kPropLabel, "Residual <Plots> & more")
        .slot(kPropOutSlot435, 0);
    ASSERT_EQ(call(manager, kMethodCreateNamed, g), 0);
    OutputObject* group = g.object(0);
    ASSERT_NE(group, nullptr);
    auto* words = reinterpret_cast<void* const*>(group->cls);
    // Fetches the handler by word position, as a caller without the record's field names would.
    // The word after it is the data that must be passed along with it.
    auto slot10 = reinterpret_cast<OutputHandlerFn>(words[kOutputClassSlotHandler]);
    EXPECT_EQ(slot10(group, words[kOutputClassSlotHandler + 1], kOutputRelease, 0, nullptr), 0);
    std::string html = doc_->html();
    // Checks two things in one string: the label's markup characters are escaped, and the section
    // is closed straight after the heading, since nothing was put into the group before its
    // release.
    EXPECT_NE(html.find("<h2 class=\"group\">Residual &lt;Plots&gt; &amp; more</h2>\n</section>"),
              std::string::npos)
        << html;

    // Table properties through the set operation (332, 333, 336, 310).
    OutputObject* t = new_table(manager, "P", "P");
    Args set;
    set.i(kPropTable336, 1).i(kPropTable333, 5).s(kPropTable310, "second label");
    EXPECT_EQ(
        t->cls->default_handler(t, t->cls->default_data, kOutputSetProperties, set.n(), set.data()),
        0);
    // Method 1 of the class reaches the same operation.
    EXPECT_EQ(call(t, kOutputSetProperties, set), 0);
}

TEST(OutMessages, TextListMatchesTheTable) {
    // If the file cannot be opened the loop does not run and n stays 0, so the count comparison at
    // the end reports it.
    std::ifstream f(std::filesystem::path(OVR_SOURCE_DIR) / "host/messages/out_messages.txt");
    std::string line;
    std::size_t n = 0;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        int cat = -1, number = 0;
        char severity = 0;
        std::string signature;
        in >> cat >> number >> severity >> signature;
        std::string rest;
        std::getline(in, rest);
        // Takes the text between the first and the last quote of the line, so quotes inside a
        // message survive: "a "b" c" yields a "b" c.
        auto q = rest.find('"');
        std::string text = rest.substr(q + 1, rest.rfind('"') - q - 1);
        bool found = false;
        // There is no early exit after a match, so if a number occurs twice in the table, both
        // entries are compared with the line.
        for (const OutMessageText& t : out_message_texts()) {
            if (t.number != number) continue;
            found = true;
            EXPECT_EQ(cat, kOutCatalogue);
            EXPECT_EQ(severity, t.severity) << number;
            EXPECT_EQ(signature, t.signature) << number;
            EXPECT_EQ(text, t.text) << number;
        }
        EXPECT_TRUE(found) << number;
        ++n;
    }
    // The loop shows that each listed message is in the table; equal counts cover the other
    // direction, a table entry absent from the list, as long as numbers do not repeat.
    EXPECT_EQ(n, out_message_texts().size());
}

TEST_F(RequestTest, RequestToSomethingElseIsRefusedWithALogLine) {
    OutputObject* manager = make_manager();
    // Having a valid class pointer must not be enough to be accepted, so the object's identity has
    // to be checked before the request is carried out.
    OutputObject fake{manager->cls};  // the right class record, but not an object of this step
    EXPECT_EQ(call(&fake, kMethodTextLine), kOutputNotAnObject);
    EXPECT_TRUE(logged(
        "E: Output request 358 was sent to something that is not an output object of this step."));
}

// Every method on every kind of object with one malformed entry: a failure is
// a class-0x1f800 status or "no such method", never a crash.
TEST_F(RequestTest, MalformedEntriesNeverCrash) {
    write_template("vell/x/graphics/G.gtpl", "cell\nscatter x=$A y=$B\nbar category=$A\n");
    OutputObject* manager = make_manager();
    OutputObject* table = new_table(manager, "T", "T");
    double cell = 1;
    Args col;
    col.i(kPropDataKind, 5).buf(kPropDataBuffer, &cell).s(kPropName, "A");
    // With a column and a row in place, requests to the table can get past the check for missing
    // columns and reach deeper code.
    ASSERT_EQ(call(table, kMethodDefineColumn, col), 0);
    ASSERT_EQ(call(table, kMethodEmitRow), 0);
    Args g;
    g.out(kPropCreatedObject).s(kPropName, "G");
    ASSERT_EQ(call(manager, kMethodCreateNamed, g), 0);
    OutputObject* group = g.object(0);
    // Every element is the address of a live double, so a handler that follows the entry's
    // pointer, and then the pointer stored there, still lands on readable memory.
    void* junk[8] = {&cell, &cell, &cell, &cell, &cell, &cell, &cell, &cell};
    char text_buffer[64] = {};
    const uint32_t methods[] = {1,   2,   4,   10,  147, 439,  338,  298, 316, 422, 329, 299,
                                428, 358, 300, 164, 286, 2826, 4660, 494, 644, 708, 943};
    const uint16_t props[] = {0,   103, 105, 138, 143,  144,  146,  174,  267,  270,  272, 285,
                              287, 289, 296, 307, 310,  311,  321,  339,  340,  378,  383, 435,
                              507, 577, 646, 784, 1334, 2224, 2558, 2640, 2829, 4661, 4662};
    const uint8_t tags[] = {1, 3, 4, 5, 7, 12, 13, 17, 20, 27, 28, 66, 67, 99};
    int calls = 0;
    // Runs 4 objects, 23 methods, 35 properties, 14 tags and 2 variants, 90160 calls in total. The
    // objects are not rebuilt in between, so a request that happens to succeed changes the state
    // later ones meet.
    for (OutputObject* target : {session_->root(), manager, table, group}) {
        for (uint32_t m : methods) {
            for (uint16_t p : props) {
                for (uint8_t tag : tags) {
                    for (int variant = 0; variant < 2; ++variant) {
                        // Built afresh for each call, so nothing a handler wrote into an earlier
                        // entry carries over.
                        Args a;
                        a.raw(p, tag);
                        OutputRequestArg& e = a[0];
                        if (variant == 0) {
                            e.value.i32 = -7;
                            e.text_length = 3;  // a counted text without characters
                        } else {
                            // The second variant points at real memory and gives a true text
                            // length, so the entry is wrong in its property or tag rather than in
                            // its address.
                            e.value.ptr = junk;
                            e.text = text_buffer;
                            e.text_length = sizeof text_buffer;
                        }
                        int32_t st = invoke_object(target, nullptr, m, a.n(), a.data());
                        ++calls;
                        // Success is allowed, as some combinations form a valid request. The
                        // unknown-method status is exempt because its class bits are 0x8000 and
                        // would fail the check below.
                        if (st < 0 && st != static_cast<int32_t>(0x80008001u)) {
                            EXPECT_EQ(static_cast<uint32_t>(st) & kClassMask, 0x1f800u)
                                << m << " " << p << " " << int(tag);
                            EXPECT_NE(static_cast<uint32_t>(st) & kCodeMask, 0x35u);
                        }
                    }
                }
            }
        }
    }
    // Guards against a list being emptied or cut by mistake: dropping one of the two variants
    // still leaves 45080 calls, but losing much more fails.
    EXPECT_GT(calls, 40000);
}

// The same fixture with one setting changed, so differences from the graphics test above come from
// that flag.
struct GraphicsOff : OutputFixture {
    void configure(OutputSettings& s) override { s.no_graphics = true; }
};

TEST_F(GraphicsOff, GraphicsFlagIsOffAndGraphsAreSkipped) {
    OutputObject* manager = make_manager();
    Args get;
    get.slot(kPropGraphicsEnabled, 0);
    ASSERT_EQ(manager->cls->default_handler(manager, manager->cls->default_data,
                                            kOutputGetProperties, get.n(), get.data()),
              0);
    EXPECT_EQ(get[0].value.out.slot, 0);
    Args graph;
    graph.s(kPropName, "BoxPlot").s(kPropTemplatePath, "Vell.Korvel.Graphics.BoxPlot");
    // No graph template is written in this test, yet the request must return 0: with graphics off
    // it is skipped quietly instead of failing, and a module can carry on.
    EXPECT_EQ(call(manager, kMethodRenderGraph, graph), 0);
    // The folder itself must be absent, which shows that the request was dropped before any output
    // was prepared.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out" / "graphs"));
}

}  // namespace
}  // namespace host::out::testing
