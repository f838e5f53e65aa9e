// Effect lists and EFFECT statements read by the host's statement parser:
// program text through the procedures' grammars into the model description,
// on the in-process host with a small input data set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/effects/statement_nodes.h"
#include "common/effects/tests/fake_levels.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "korvel/driver/grammar/kor_grammar_descriptor.h"
#include "peltrax/driver/grammar/grammar_descriptor.h"

namespace ovr::effects {
namespace {

// The input data set d: CLASS candidates A B C (character), g (character),
// t (numeric), continuous x z w1 w2 x1-x3, a character variable name.
const char kData[] =
    "y,A,B,C,x,z,w1,w2,t,g,name,x1,x2,x3\n"
    "1.5,a1,b1,c1,0.1,1,0.5,0.5,1,g1,n1,1,2,3\n"
    "2.5,a2,b2,c2,0.2,2,0.3,0.7,2,g2,n2,2,3,4\n"
    "3.5,a1,b3,c1,0.3,3,0.2,0.8,3,g1,n3,3,4,5\n";

// The directory and its file are made once per process, when the static is first initialised, and
// each later call returns the same path. Two runs that share a temporary directory write the same
// file with the same content.
std::string data_dir() {
    static const std::string dir = [] {
        const std::filesystem::path p =
            std::filesystem::temp_directory_path() / "ovr-effects-statement-model";
        std::filesystem::create_directories(p);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a step can open it.
        std::ofstream(p / "d.csv") << kData;
        return p.string();
    }();
    return dir;
}

// One message as the sink received it. The sink's other integer, the catalogue, is not kept, so
// the tests compare numbers alone.
struct Recorded {
    int32_t number;
    std::vector<MessageArg> args;
};

// Everything one parse leaves behind. Both status fields start at -1, so a step whose callback
// never ran cannot pass for a parse that returned 0. The message sink holds this object's raw
// address, so it must not move while a session can still report to it; that is why it is handed
// around in a unique_ptr.
struct Parsed {
    int32_t status = -1;
    int32_t compile = -1;
    ModelDesc md;
    std::vector<Recorded> messages;
    // The session is kept past the step because effect_list is queried afterwards, and the terms
    // in its lists are compared by address with those in md.
    std::unique_ptr<StatementParseSession> session;
    bool log_has(host::testkit::TestHost& h, const std::string& s) const {
        return h.logContains(s);
    }
    std::vector<std::string> effect_names() const {
        std::vector<std::string> out;
        for (const EffectEntry& e : md.effects) out.push_back(e.name);
        return out;
    }
    std::vector<std::string> construct_names() const {
        std::vector<std::string> out;
        for (const ConstructedVar& c : md.constructs) out.push_back(c.name);
        return out;
    }
    std::vector<int32_t> numbers() const {
        std::vector<int32_t> out;
        for (const Recorded& m : messages) out.push_back(m.number);
        return out;
    }
    // Gives the position in the CLASS table, the form in which the option records refer to
    // variables, or -1 if the name never got in. Expectations written through it do not depend on
    // the order in which variables were added.
    int32_t class_index(const std::string& name) const {
        for (std::size_t i = 0; i < md.class_vars.size(); ++i)
            if (md.class_vars[i].name == name) return int32_t(i);
        return -1;
    }
    int32_t cont_index(const std::string& name) const {
        for (std::size_t i = 0; i < md.cont_vars.size(); ++i)
            if (md.cont_vars[i].name == name) return int32_t(i);
        return -1;
    }
};

// The context is the Parsed given to MessageSink beside this function, so the two must be changed
// together; another type there would make the cast wrong without a compile error.
void record(void* context, int32_t, int32_t number, const std::vector<MessageArg>& args) {
    static_cast<Parsed*>(context)->messages.push_back({number, args});
}

class StatementModel : public ::testing::Test {
  protected:
    host::testkit::TestHost host;
    void SetUp() override {
        host::runConfig().dataDir = data_dir();
        bind_host(host.object(), nullptr);
    }

    // The PELTRAX road: the host's program compiler with the statement callback.
    std::unique_ptr<Parsed> peltrax(const std::string& text, StatementModelOptions options = {}) {
        // The heap object comes first, as the sink needs an address that survives the return. The
        // options are a copy, and a sink set by the caller is replaced here.
        auto run = std::make_unique<Parsed>();
        options.messages = MessageSink{&record, run.get()};
        run->session = std::make_unique<StatementParseSession>(options);
        // The callback runs inside the host step, with the program text below as its input. The
        // procedure step has to begin before statement_list() is asked for the list that the parse
        // fills.
        const host::StepResult r = host.runStep(
            [&] {
                begin_procedure_step();
                auto* list = reinterpret_cast<abi::StatementListRecord*>(statement_list());
                // Two results come back: the return value covers the whole road from text to
                // model, and the last argument receives the host compiler's own code. A case can
                // therefore require that both are 0.
                run->status = build_model_from_statements(build_grammar_descriptor(), *list,
                                                          *run->session, run->md, &run->compile);
            },
            "peltrax data=d; " + text + " run;");
        // This is the status of the step, not of the parse. It is expected to be 0 even for the
        // bad inputs below, whose 1012, 2000 or 3000 shows only in run->status.
        EXPECT_EQ(r.status, 0) << text;
        return run;
    }
};

// The KORVEL road: the host's statement walk, whose statement hook switches
// the effect-parse states.
StatementParseSession* g_walk_session = nullptr;
// The walk hook is a plain function that makes no use of its context arguments, so the session and
// the list reach it through these two globals. Both must be set before hostWalkStatements is
// called.
abi::StatementListRecord* g_walk_list = nullptr;
// Called as the walk enters a statement: the upper-case form of its keyword tells the session
// which statement's effects come next. The 0 returned lets the walk go on.
int32_t walk_start(void*, void*, void* token, void*) {
    const auto* t = static_cast<const abi::TokenRecord*>(token);
    g_walk_session->begin_statement(*g_walk_list, t->upper);
    return 0;
}

// A full factorial of the CLASS levels for the stand-in levelization.
void levelize_full(ModelDesc& md) {
    // B gets three levels and each other variable two, so that the column counts tell the
    // variables apart: A*B has 2*3 = 6 columns and A*C has 2*2 = 4.
    for (ModelVarEntry& v : md.class_vars) v.level_count = v.name == "B" ? 3 : 2;
    std::vector<testkit::Observation> data;
    std::vector<int32_t> levels(md.class_vars.size(), 0);
    for (;;) {
        // Each combination becomes one observation, with 1.0 for each continuous variable. Without
        // CLASS variables levels is empty; one observation is still added before the loop ends.
        data.push_back({std::vector<double>(md.cont_vars.size(), 1.0), levels});
        // This counts like an odometer whose first variable turns fastest. A level that reaches
        // its count goes back to 0 and carries into the next variable: for A and B the order is
        // (0,0) (1,0) (0,1) (1,1) (0,2) (1,2).
        std::size_t k = 0;
        while (k < levels.size() && ++levels[k] == md.class_vars[k].level_count) levels[k++] = 0;
        // A carry out of the last variable means that all combinations have been produced.
        if (k == levels.size()) break;
    }
    testkit::levelize(md, data);
}

// Checks how the MODEL statement expands, in names, order and columns. Effects stand in the order
// of their first appearance, and a bar list brings in each variable followed by its crossings with
// what came before. A repeated effect is dropped without a message, so "A A*B B A" gives A once.
TEST_F(StatementModel, ModelListsNameOrderAndColumns) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
        std::vector<int32_t> columns;
    };
    // The columns follow from the level counts of levelize_full and the size of the constructed
    // effect. The spline with 4 knots and the default degree 3 has 4+3+1 = 8; with the default 3
    // knots it has 7, which split turns into seven effects, each with two columns when crossed
    // with A. B(A) has 3*2 = 6.
    const Case cases[] = {
        {"class A B; effect sp = spline(x / knotmethod=equal(4)); model y = A B A*B sp x*A;",
         {"Intercept", "A", "B", "A*B", "sp", "x*A"},
         {1, 2, 3, 6, 8, 2}},
        {"class A B C; model y = A|B|C;",
         {"Intercept", "A", "B", "A*B", "C", "A*C", "B*C", "A*B*C"},
         {1, 2, 3, 6, 2, 4, 6, 12}},
        {"class A B C; model y = A|B|C@2;",
         {"Intercept", "A", "B", "A*B", "C", "A*C", "B*C"},
         {1, 2, 3, 6, 2, 4, 6}},
        {"class A B; model y = A B(A) x(A) x*x / noint;",
         {"A", "B(A)", "x(A)", "x*x"},
         {2, 6, 2, 1}},
        {"class A; effect p = poly(x z / degree=2); model y = p A;",
         {"Intercept", "x", "z", "x^2", "x*z", "z^2", "A"},
         {1, 1, 1, 1, 1, 1, 2}},
        {"class A; effect s = spline(x / split); model y = s*A;",
         {"Intercept", "s:1*A", "s:2*A", "s:3*A", "s:4*A", "s:5*A", "s:6*A", "s:7*A"},
         {1, 2, 2, 2, 2, 2, 2, 2}},
        {"class A B; model y = A A*B B A;", {"Intercept", "A", "A*B", "B"}, {1, 2, 6, 3}},
        {"model y = x1-x3 w:;", {"Intercept", "x1", "x2", "x3", "w1", "w2"}, {1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<Parsed> r = peltrax(c.text);
        ASSERT_EQ(r->status, 0);
        EXPECT_EQ(r->compile, 0);
        EXPECT_EQ(r->effect_names(), c.names);
        // combination_count is read only after the levels are in place; the parse knows the names
        // but not the levels.
        levelize_full(r->md);
        std::vector<int32_t> columns;
        for (const EffectEntry& e : r->md.effects) columns.push_back(e.combination_count);
        EXPECT_EQ(columns, c.columns);
        EXPECT_TRUE(r->messages.empty());
    }
}

TEST_F(StatementModel, ModelVariablesAndConstructedReferences) {
    std::unique_ptr<Parsed> r =
        peltrax("class A B; effect sp = spline(x z / knotmethod=equal(4)); model y = x*A sp*B;");
    ASSERT_EQ(r->status, 0);
    // The CLASS list first, then the continuous variables of the effects, then
    // those the EFFECT statement adds.
    ASSERT_EQ(r->md.class_vars.size(), 2u);
    EXPECT_EQ(r->md.class_vars[0].name, "A");
    EXPECT_FALSE(r->md.class_vars[0].numeric);
    ASSERT_EQ(r->md.cont_vars.size(), 2u);
    EXPECT_EQ(r->md.cont_vars[0].name, "x");
    EXPECT_EQ(r->md.cont_vars[1].name, "z");
    // Index 0 is the Intercept and index 1 is x*A, so sp*B is at 2.
    const EffectEntry& e = r->md.effects[2];
    EXPECT_EQ(e.name, "sp*B");
    // The references are positions in the model's own tables: construct 0 is sp, and class
    // variable 1 is B. The continuous variables of the spline are not repeated on the effect but
    // stand on the construct, checked below.
    EXPECT_EQ(e.construct_refs, std::vector<int32_t>{0});
    EXPECT_EQ(e.cross_vars, std::vector<int32_t>{1});
    EXPECT_EQ(r->md.constructs[0].cont_vars, (std::vector<int32_t>{0, 1}));
    // Each of the two variables brings its own 4+3+1 = 8 columns, and the single construct holds
    // both sets.
    EXPECT_EQ(r->md.constructs[0].column_count, 16);
}

// The same kind of model text takes the other road here: the host parses and walks the statements,
// and the session gathers effects as the hook announces each one. The order is install, parse,
// walk, remove, and then build_model, which works from what the session has gathered.
TEST_F(StatementModel, KorvelWalkRoadBuildsTheSameList) {
    auto run = std::make_unique<Parsed>();
    StatementModelOptions options;
    options.messages = MessageSink{&record, run.get()};
    StatementParseSession session(options);
    int32_t walked = -1;
    const host::StepResult r = host.runStep(
        [&] {
            begin_procedure_step();
            auto* list = reinterpret_cast<abi::StatementListRecord*>(statement_list());
            g_walk_session = &session;
            g_walk_list = list;
            session.install(*list);
            // The table starts zeroed and only the statement entry gets a start function, so the
            // walk has no other hook of ours to call.
            abi::StatementHookEntry table[abi::kStatementHookEntries] = {};
            table[abi::kHookEntryStatement].start = walk_start;
            void* parse = hostParseStatements(kor_build_grammar_descriptor(), nullptr, 0, 0);
            walked = hostWalkStatements(parse, table);
            session.remove(*list);
            run->status = session.build_model(*list, run->md);
        },
        "korvel data=d; class A B C; model y = A|B|C@2 x(A); random intercept B / subject=A; run;");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(walked, 0);
    ASSERT_EQ(run->status, 0);
    EXPECT_EQ(run->effect_names(),
              (std::vector<std::string>{"Intercept", "A", "B", "A*B", "C", "A*C", "B*C", "x(A)"}));
    // The RANDOM statement's own effects, by list: effects in slot 1, SUBJECT= in slot 2.
    const StatementEffectList* g_side = session.effect_list("RANDOM", 0, 1);
    // The arguments are the statement's keyword, its occurrence counted from 0, and the slot of
    // the list within the statement. A statement with several effect lists, such as RANDOM with
    // SUBJECT=, keeps each in a slot of its own.
    const StatementEffectList* subject = session.effect_list("RANDOM", 0, 2);
    ASSERT_NE(g_side, nullptr);
    ASSERT_NE(subject, nullptr);
    std::vector<std::string> names;
    for (const EffectTerm* t : g_side->effects.effects) names.push_back(t->name);
    EXPECT_EQ(names, (std::vector<std::string>{"Intercept", "B"}));
    ASSERT_EQ(subject->effects.effects.size(), 1u);
    EXPECT_EQ(subject->effects.effects[0]->name, "A");
    // The session is local to this test, so the globals must not go on pointing at it.
    g_walk_session = nullptr;
    g_walk_list = nullptr;
}

// The data set has no variable u. With allow_new_names it is taken as continuous instead of being
// refused, and its two uses share one entry: u*A refers to index 0, the same entry that u uses.
TEST_F(StatementModel, NewNamesBecomeExtraContinuousVariables) {
    StatementModelOptions options;
    options.allow_new_names = true;
    std::unique_ptr<Parsed> r = peltrax("class A; model y = A u*A u;", options);
    ASSERT_EQ(r->status, 0);
    EXPECT_EQ(r->effect_names(), (std::vector<std::string>{"Intercept", "A", "u*A", "u"}));
    ASSERT_EQ(r->md.cont_vars.size(), 1u);
    EXPECT_EQ(r->md.cont_vars[0].name, "u");
    EXPECT_EQ(r->md.effects[2].cont_vars, std::vector<int32_t>{0});
}

TEST_F(StatementModel, OtherStatementsRegisterTheModelEffects) {
    std::unique_ptr<Parsed> r =
        peltrax("class A B; effect p = poly(x); model y = A B p; lsmeans B A; lsmeans A;");
    ASSERT_EQ(r->status, 0);
    // LSMEANS keeps its effects in slot 0, and the second argument separates the first LSMEANS
    // statement from the second.
    const StatementEffectList* first = r->session->effect_list("LSMEANS", 0, 0);
    const StatementEffectList* second = r->session->effect_list("LSMEANS", 1, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The entries are the MODEL statement's own terms.
    ASSERT_EQ(first->effects.effects.size(), 2u);
    // These compare addresses, not names: LSMEANS must point at the MODEL terms themselves. The
    // first statement names B before A, so its entries are model effects 2 and 1, the Intercept
    // being 0.
    EXPECT_EQ(first->effects.effects[0], r->md.effects[2].term);
    EXPECT_EQ(first->effects.effects[1], r->md.effects[1].term);
    ASSERT_EQ(second->effects.effects.size(), 1u);
    EXPECT_EQ(second->effects.effects[0], r->md.effects[1].term);
    // The MODEL statement's effects are in slot 5. The three are A, B and p; the Intercept is an
    // entry of md.effects but not of this list.
    const StatementEffectList* model = r->session->effect_list("MODEL", 0, 5);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->effects.effects.size(), 3u);
}

// EFFECT options: statement text -> the fields of the constructed variables.
TEST_F(StatementModel, EffectOptionsReachTheOptionRecords) {
    // Each check runs after its parse has succeeded, and reads the records through the Parsed it
    // is given.
    struct Case {
        const char* effect;
        std::function<void(const Parsed&)> check;
    };
    // Captured by value for the check of the default knot bounds, which compares bit patterns and
    // so fixes the exact missing value stored, where is_missing would accept any.
    const double missing = missing_value();
    const Case cases[] = {
        {"effect m = mm(A B / weight=(w1 w2) noeffect stdize details(delimiter='+'));",
         [](const Parsed& r) {
             const ConstructedVar& c = r.md.constructs[0];
             EXPECT_EQ(c.kind, kKindMultimember);
             EXPECT_EQ(c.class_vars, (std::vector<int32_t>{0, 1}));
             EXPECT_EQ(c.cont_vars, (std::vector<int32_t>{r.cont_index("w1"), r.cont_index("w2")}));
             EXPECT_TRUE(c.noeffect);
             EXPECT_EQ(c.row_standardize, 1);
             EXPECT_TRUE(c.details);
             EXPECT_EQ(c.delimiter, '+');
             EXPECT_TRUE(r.md.class_vars[0].in_multimember);
         }},
        {"effect col = collection(A x / details);",
         [](const Parsed& r) {
             const ConstructedVar& c = r.md.constructs[0];
             EXPECT_EQ(c.kind, kKindCollection);
             EXPECT_EQ(c.class_vars, std::vector<int32_t>{0});
             EXPECT_EQ(c.cont_vars, std::vector<int32_t>{r.cont_index("x")});
             EXPECT_EQ(c.delimiter, ' ');
         }},
        {"effect s = spline(x);",
         [missing](const Parsed& r) {
             // The defaults when no option is given. The 7 columns are 3 knots + degree 3 + 1.
             const SplineOpts& o = r.md.constructs[0].spline;
             EXPECT_EQ(o.knot_method, kKnotEqual);
             EXPECT_EQ(o.knot_count, 3);
             EXPECT_EQ(o.degree, 3);
             EXPECT_EQ(o.basis, kBasisBSpline);
             EXPECT_EQ(o.power_terms, 2);
             EXPECT_TRUE(is_missing(o.knot_min) && is_missing(o.knot_max));
             EXPECT_EQ(std::bit_cast<uint64_t>(o.knot_min), std::bit_cast<uint64_t>(missing));
             EXPECT_EQ(r.md.constructs[0].column_count, 7);
         }},
        {"effect s = spline(x / knotmethod=list(3 1 2 2 2 2 5) degree=2);",
         [](const Parsed& r) {
             // The list comes back sorted, and the value 2, given four times, is kept three times,
             // which is degree + 1. One knot is lost, hence 6 instead of 7, with message 62 and a
             // warning status.
             const SplineOpts& o = r.md.constructs[0].spline;
             EXPECT_EQ(o.knot_method, kKnotList);
             EXPECT_EQ(o.degree, 2);
             EXPECT_EQ(o.knots, (std::vector<double>{1, 2, 2, 2, 3, 5}));
             EXPECT_EQ(o.knot_count, 6);
             EXPECT_EQ(r.numbers(), std::vector<int32_t>{62});
             EXPECT_EQ(r.md.build_status, kStatusWarning);
         }},
        {"effect s = spline(x / knotmethod=rangefractions(0.5 0.25));",
         [](const Parsed& r) {
             const SplineOpts& o = r.md.constructs[0].spline;
             EXPECT_EQ(o.knot_method, kKnotRangeFractions);
             EXPECT_EQ(o.knots, (std::vector<double>{0.25, 0.5}));
         }},
        {"effect s = spline(x / knotmethod=percentiles(5));",
         [](const Parsed& r) {
             // percentiles(5) asks for a number of knots, which form 2 records. The percentilelist
             // case below must show another form, because it carries the percentiles themselves.
             const SplineOpts& o = r.md.constructs[0].spline;
             EXPECT_EQ(o.knot_method, kKnotPercentiles);
             EXPECT_EQ(o.percentile_form, 2);
             EXPECT_EQ(o.knot_count, 5);
         }},
        {"effect s = spline(x / knotmethod=percentilelist(90 10 50));",
         [](const Parsed& r) {
             const SplineOpts& o = r.md.constructs[0].spline;
             EXPECT_EQ(o.knot_method, kKnotPercentiles);
             EXPECT_NE(o.percentile_form, 2);
             EXPECT_EQ(o.percentiles, (std::vector<double>{10, 50, 90}));
             EXPECT_EQ(o.knot_count, 3);
         }},
        {"effect s = spline(x / knotmethod=listwithboundary(0 1 2 3 4 5 6 7) basis=bspline);",
         [](const Parsed& r) {
             const SplineOpts& o = r.md.constructs[0].spline;
             EXPECT_EQ(o.knot_method, kKnotListWithBoundary);
             EXPECT_EQ(o.knot_count, 8);
             EXPECT_EQ(r.md.constructs[0].column_count, 6);  // knots - degree + 1
         }},
        {"effect s = spline(x z / knotmethod=multiscale(startscale=1 endlevel=3));",
         [](const Parsed& r) {
             // There is one construct for each variable and scale, with the scales running inside
             // the variables, so index 4 is z at scale 2. Its columns are degree 3 + 1 + 4. The
             // first construct carries the member count, the others can be asked for the group
             // size, and the statement map gives the first index and the length, (0, 6).
             EXPECT_EQ(r.construct_names(),
                       (std::vector<std::string>{"s_x_S1", "s_x_S2", "s_x_S3", "s_z_S1", "s_z_S2",
                                                 "s_z_S3"}));
             const SplineOpts& o = r.md.constructs[4].spline;
             EXPECT_EQ(o.knot_method, kKnotMultiscale);
             EXPECT_EQ(o.start_scale, 1);
             EXPECT_EQ(o.end_scale, 3);
             EXPECT_EQ(o.separate, 1);
             EXPECT_EQ(o.scale, std::vector<int32_t>{2});
             EXPECT_EQ(r.md.constructs[4].column_count, 3 + 1 + 4);
             EXPECT_EQ(r.md.constructs[0].member_count, 6);
             EXPECT_EQ(r.md.constructs[4].group_size, 6);
             EXPECT_EQ(r.md.effect_stmt_map[0], std::make_pair(0, 6));
         }},
        {"effect s = spline(x / knotmin=-1 knotmax=10 basis=bspline);",
         [](const Parsed& r) {
             const SplineOpts& o = r.md.constructs[0].spline;
             EXPECT_EQ(o.knot_min, -1);
             EXPECT_EQ(o.knot_max, 10);
         }},
        {"effect s = spline(x / databoundary separate);",
         [](const Parsed& r) {
             const SplineOpts& o = r.md.constructs[0].spline;
             EXPECT_EQ(o.data_boundary, 1);
             EXPECT_EQ(o.separate, 1);
             EXPECT_EQ(r.md.constructs[0].is_member, 1);
         }},
        {"effect s = spline(x / basis=tpf(noint) degree=2);",
         [](const Parsed& r) {
             // No intercept column is left, so the 3 default knots and the powers x and x^2 give 5
             // columns. power_terms is 2 by default, 1 with noint and 0 with nopowers and noint.
             const SplineOpts& o = r.md.constructs[0].spline;
             EXPECT_EQ(o.basis, kBasisTruncatedPower);
             EXPECT_EQ(o.power_terms, 1);
             EXPECT_EQ(r.md.constructs[0].column_count, 3 + 2);
         }},
        {"effect s = spline(x / basis=tpf(nopowers noint));",
         [](const Parsed& r) { EXPECT_EQ(r.md.constructs[0].spline.power_terms, 0); }},
        {"effect s = spline(x / naturalcubic knotmethod=equal(5));",
         [](const Parsed& r) {
             const SplineOpts& o = r.md.constructs[0].spline;
             EXPECT_EQ(o.natural, 1);
             EXPECT_EQ(o.basis, kBasisTruncatedPower);
             EXPECT_EQ(r.md.constructs[0].column_count, 5);
         }},
        {"effect s = spline(x / split details);",
         [](const Parsed& r) {
             // The seven columns of the default spline become seven constructs. Only the first has
             // first_flag, member_base is the position within the group, and details reaches the
             // last member as well.
             ASSERT_EQ(r.md.constructs.size(), 7u);
             EXPECT_EQ(r.md.constructs[0].first_flag, 1);
             EXPECT_EQ(r.md.constructs[1].first_flag, 0);
             EXPECT_EQ(r.md.constructs[1].not_first_member, 1);
             EXPECT_EQ(r.md.constructs[3].member_base, 3);
             EXPECT_EQ(r.md.constructs[0].spline.split, 1);
             EXPECT_TRUE(r.md.constructs[6].details);
         }},
        {"effect p = poly(x z / degree=2 mdegree=1);",
         [](const Parsed& r) {
             // mdegree=1 limits the power of a single variable, so x^2 and z^2 go while x*z stays.
             // That leaves two terms of degree 1 and one of degree 2.
             EXPECT_EQ(r.construct_names(), (std::vector<std::string>{"x", "z", "x*z"}));
             const PolyOpts& o = r.md.constructs[0].poly;
             EXPECT_EQ(o.max_power, 1);
             EXPECT_EQ(o.monomial_count, 3);
             EXPECT_EQ(o.count_by_degree, (std::vector<int32_t>{2, 1}));
             EXPECT_EQ(o.standardize, 0);
             EXPECT_EQ(o.prefix, "");
         }},
        {"effect p = poly(x z / degree=2 standardize(method=moments prefix='t_')=center "
         "labelstyle=(expand includename productsymbol='.'));",
         [](const Parsed& r) {
             // A name is built from the effect name (includename), then the prefix before each
             // variable, joined by the product symbol; expand writes a square as t_x.t_x. Centring
             // alone fills centres and leaves scales empty.
             EXPECT_EQ(r.construct_names(), (std::vector<std::string>{"p_t_x", "p_t_z", "p_t_x.t_x",
                                                                      "p_t_x.t_z", "p_t_z.t_z"}));
             const PolyOpts& o = r.md.constructs[0].poly;
             EXPECT_EQ(o.standardize, 1);
             EXPECT_EQ(o.standardize_method, 1);
             EXPECT_EQ(o.centres.size(), 2u);
             EXPECT_TRUE(o.scales.empty());
             EXPECT_EQ(o.label_style, 1);
             EXPECT_EQ(o.include_name, 1);
             EXPECT_EQ(o.product_symbol, ".");
         }},
        {"effect p = poly(x z / degree=2 noseparate standardize labelstyle=exponent='**');",
         [](const Parsed& r) {
             // With noseparate the five terms are labels of one construct instead of five
             // constructs. A bare standardize both centres and scales, recorded as 3, and puts s_
             // before the variable names.
             ASSERT_EQ(r.md.constructs.size(), 1u);
             const ConstructedVar& c = r.md.constructs[0];
             EXPECT_EQ(c.labels,
                       (std::vector<std::string>{"s_x", "s_z", "s_x**2", "s_x*s_z", "s_z**2"}));
             EXPECT_EQ(c.column_count, 5);
             EXPECT_EQ(c.poly.no_separate, 1);
             EXPECT_EQ(c.poly.standardize, 3);
             EXPECT_EQ(c.poly.standardize_method, 3);
             EXPECT_EQ(c.poly.scales.size(), 2u);
             EXPECT_EQ(c.poly.power_symbol, "**");
         }},
        {"effect p = poly(x / degree=2 standardize(prefix=none) labelstyle=(expand exponent "
         "productsymbol=none));",
         [](const Parsed& r) {
             EXPECT_EQ(r.construct_names(), (std::vector<std::string>{"x", "x^2"}));
             EXPECT_EQ(r.md.constructs[0].poly.label_style, 0);
             EXPECT_EQ(r.md.constructs[0].poly.product_symbol, "");
             EXPECT_EQ(r.numbers(), std::vector<int32_t>{72});
         }},
        {"effect l = lag(A / period=t within=(g B) nlag=2 designrole=x details(levels));",
         [](const Parsed& r) {
             // The CLASS statement lists only A and B; t and g join the table because the lag
             // needs them, which makes four. The design role x is a continuous variable, so its
             // index belongs to the other table.
             const LagOpts& g = r.md.constructs[0].lag;
             EXPECT_EQ(g.nlag, 2);
             EXPECT_EQ(g.lag_var, r.class_index("A"));
             EXPECT_EQ(g.period_var, r.class_index("t"));
             EXPECT_EQ(g.within_vars, (std::vector<int32_t>{r.class_index("g"), 1}));
             EXPECT_EQ(g.within_count, 2);
             EXPECT_EQ(g.design_role_var, r.cont_index("x"));
             EXPECT_EQ(g.show_levels, 1);
             // Variables the lag needs join the CLASS table after the listed ones.
             EXPECT_EQ(r.md.class_vars.size(), 4u);
             EXPECT_EQ(r.md.class_vars[2].level_mode, 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effect);
        // Listing A and B first fixes them as class variables 0 and 1, the numbers used in the
        // checks. The model does not use the constructed effect, so this also shows that an EFFECT
        // statement is built without being referred to.
        const std::string text = std::string("class A B; ") + c.effect + " model y = A;";
        std::unique_ptr<Parsed> r = peltrax(text);
        // Warnings are let through, as some cases expect one. The next assertion guards the
        // checks, which index constructs[0] directly.
        ASSERT_LT(r->status, kStatusStepError);
        ASSERT_FALSE(r->md.constructs.empty());
        c.check(*r);
    }
}

TEST_F(StatementModel, BadInputGivesMessagesAndStatus) {
    struct Case {
        const char* text;
        int32_t message;  // catalogue 174
        int32_t status;
    };
    // The expected status shows how the input failed: names and references give 2000, most
    // unusable options give 1012, and poly() without variables gives 3000. The A*B@2 case has a
    // message but still succeeds with 0.
    const Case cases[] = {
        // Names.
        {"class A; model y = A nosuch;", 6, 2000},
        {"effect p = poly(x nosuch); model y = p;", 6, 2000},
        {"class A; effect l = lag(A / period=t within=nosuch); model y = l;", 6, 2000},
        {"class A; model y = A B(x);", 1, 2000},
        {"class A; model y = A*w:;", 93, 2000},
        {"class A; model y = A name;", 8, 2000},
        {"class A B; model y = A*B@2;", 16, 0},  // a note: the limit is ignored
        {"class A; model y = A; class B;", 5, 2000},
        {"effect e = poly(x); effect e = poly(z); model y = e;", 22, 2000},
        {"effect x = poly(z); model y = x;", 30, 2000},
        // LSMEANS refers to the MODEL statement's effects.
        {"class A B; model y = A; lsmeans B;", 2, 2000},
        {"class A; model y = A x; lsmeans x;", 3, 2000},
        // A continuous variable where a CLASS variable is needed.
        {"class A; effect m = mm(A x); model y = m;", 24, 1012},
        {"class A; effect l = lag(x / period=t within=g); model y = l;", 74, 1012},
        {"class A; effect p = poly(A x); model y = p;", 69, 1012},
        {"class A B; effect m = mm(A B / weight=(w1)); model y = m;", 23, 1012},
        {"class A; effect col = collection(A name); model y = col;", 25, 1012},
        {"class A; effect l = lag(A / within=g); model y = l;", 76, 1012},
        {"class A; effect l = lag(A / period=t); model y = l;", 75, 1012},
        {"effect e = poly(); model y = e;", 67, 3000},
        // Knot lists.
        {"effect s = spline(x / naturalcubic knotmethod=list(1 2 2 3)); model y = s;", 90, 1012},
        {"effect s = spline(x / knotmethod=listwithboundary(1 2 3) basis=bspline); model y = s;",
         61, 1012},
        {"effect s = spline(x / knotmethod=multiscale(startscale=5 endscale=2)); model y = s;", 81,
         1012},
        {"effect s = spline(x / knotmethod=equal(0) degree=0 basis=tpf(nopowers)); model y = s;",
         73, 1012},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<Parsed> r = peltrax(c.text);
        EXPECT_EQ(r->status, c.status);
        ASSERT_FALSE(r->messages.empty());
        // Only the last message is compared, so a case may issue others before it.
        EXPECT_EQ(r->messages.back().number, c.message);
    }
}

TEST_F(StatementModel, SplineConflictsWarnAndGoOn) {
    struct Case {
        const char* spline;
        std::vector<int32_t> messages;
    };
    // Each spline holds two options that cannot both apply. One message is expected for each, and
    // the parse goes on to build the model.
    const Case cases[] = {
        {"spline(x / basis=tpf knotmethod=multiscale)", {26}},
        {"spline(x / basis=tpf knotmin=0)", {27}},
        {"spline(x / basis=tpf databoundary)", {28}},
        {"spline(x / basis=tpf knotmethod=listwithboundary(1 2 3))", {60}},
        {"spline(x / databoundary knotmax=3)", {29}},
        {"spline(x / knotmethod=listwithboundary(1 2 3 4 5 6) knotmin=0)", {68}},
        {"spline(x / naturalcubic basis=bspline)", {88}},
        {"spline(x / naturalcubic degree=2)", {87}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spline);
        std::unique_ptr<Parsed> r =
            peltrax(std::string("effect s = ") + c.spline + "; model y = s;");
        EXPECT_EQ(r->status, kStatusWarning);
        EXPECT_EQ(r->numbers(), c.messages);
        // The Intercept and s are both there, so the conflict did not cost the model its effect.
        ASSERT_EQ(r->md.effects.size(), 2u);
    }
    // The data boundary with bounds: both bounds become missing.
    std::unique_ptr<Parsed> r =
        peltrax("effect s = spline(x / databoundary knotmax=3); model y = s;");
    // knotmax was given as 3, so a missing value here shows that the conflict cleared it.
    EXPECT_TRUE(is_missing(r->md.constructs[0].spline.knot_max));
}

TEST_F(StatementModel, OutOfRangeKnotValuesAreRefusedByTheGrammar) {
    for (const char* text :
         {"effect s = spline(x / knotmethod=percentilelist(10 101)); model y = s;",
          "effect s = spline(x / knotmethod=rangefractions(0.5 1.5)); model y = s;"}) {
        SCOPED_TRACE(text);
        std::unique_ptr<Parsed> r = peltrax(text);
        // The refusal comes while the text is read against the grammar, so its wording is looked
        // for in the host's log and not in the recorded messages.
        EXPECT_EQ(r->status, 2000);
        EXPECT_TRUE(host.logContains("is out of range"));
    }
}

}  // namespace
}  // namespace ovr::effects
