/*
 * Runs small programs through the engine with the mini grammar and checks what comes out: the node
 * dump, the status, the messages and the order of callbacks. FakeEnv stands in for the host and
 * records what the engine asks of it, and ParseRun performs one parse and keeps the results.
 * Effect actions are logged in a global vector that ParseRun clears, so a test must read the log
 * before it starts another run.
 */
#include "host/parser/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "host/parser/node_dump.h"
#include "mini_tables.h"

namespace host::parser {
namespace {

using namespace ovr::abi;

class FakeEnv : public ParseEnvironment {
  public:
    // Keys are upper case and the lookup is exact, so lower-case program text is found only if the
    // engine passes upper-case names.
    std::map<std::string, int> variables{{"Y", 1}, {"A", 2}, {"B", 3}, {"W", 4}, {"NONE", 5}};
    std::vector<std::string> events;
    std::vector<std::string> programs;
    std::vector<std::string> messages;

    void statement_started(Engine& e) override {
        events.push_back(std::string("start:") + e.input_record()->statement_word);
    }
    void statement_ended(Engine&) override { events.push_back("end"); }
    void proc_statement_ended(Engine&) override { events.push_back("proc"); }
    void program_statement(Engine&, const ProgramStatement& p) override {
        programs.push_back(p.text);
    }
    int find_variable(std::string_view name) override {
        auto it = variables.find(std::string(name));
        // 0 means that there is no such variable, which is why the numbers in the map start at 1.
        return it == variables.end() ? 0 : it->second;
    }
    void* data_set(const DataSetRef& ref, std::string& error) override {
        error.clear();
        events.push_back("ds:" + ref.library + "." + ref.member + (ref.output ? ":out" : ":in"));
        // A made-up handle: tests compare its value and nothing here dereferences it.
        return reinterpret_cast<void*>(0x10);
    }
    void message(const Diagnostic& d) override { messages.push_back(d.text); }
    void by_variables(Engine&, const std::vector<std::pair<std::string, bool>>& by,
                      bool notsorted) override {
        std::string s = "by:";
        // A minus sign marks a descending variable, so ascending A and descending B are logged as
        // "by: a -b".
        for (const auto& [name, desc] : by) s += (desc ? " -" : " ") + name;
        events.push_back(s + (notsorted ? " notsorted" : ""));
    }
};

std::vector<std::string> g_effect_calls;

// A plain function cannot capture the current run, so it writes to the global log. An entry reads
// "code,argument:token", with "-" in place of a null token.
void record_effect(void*, const TokenRecord* tok, const ParseActionRecord* a, void*) {
    g_effect_calls.push_back(std::to_string(a->code) + "," + std::to_string(a->argument) + ":" +
                             (tok ? std::string(tok->text) : std::string("-")));
}

// Parses in the constructor and copies out what the tests compare, because the engine itself is
// gone when the constructor returns.
struct ParseRun {
    FakeEnv env;
    StatementListRecord list{};
    int status = 0;
    std::string dump;
    explicit ParseRun(const std::string& program, ParseOptions opts = {}) {
        Engine e(&mini::kGrammarTemplate, &list, env, opts);
        // Must be set before parse(), or the effect actions of the run would not be logged.
        list.effect_action = record_effect;
        g_effect_calls.clear();
        status = e.parse(program);
        dump = dump_statements(list);
        // Taken over from the engine before it is destroyed, since `list` still points to nodes in
        // this memory.
        arena = e.take_arena();
    }
    std::string all_messages() const {
        std::string s;
        for (const std::string& m : env.messages) s += m + "\n";
        return s;
    }
    std::unique_ptr<ParseArena> arena;  // keeps the nodes alive
};

// In the dumps, codes(...) shows the variable numbers of FakeEnv: A and B give codes(2,3). Q is
// not in the map and shows as -2 in the CLASS list, yet the parse still succeeds.
TEST(Engine, ProgramsGiveExpectedNodes) {
    struct Case {
        const char* program;
        const char* dump;
    } cases[] = {
        {"mini;", "MINI\n"},
        {"MINI alpha=0.1 label='fit one' technique=none;", "MINI s1=0.1 s2=\"fit one\" s3=1\n"},
        {"mini technique=trureg alpha=-0;", "MINI s1=-0 s3=2\n"},
        {"mini; model y = a b*a / noint solution type=un;",
         "MINI\nMODEL flags=2,9 s0=effects[0] s3=-1\n"},
        // NONE is an option word after "/" and a variable name in the effect list.
        {"mini; model y = none / none;", "MINI\nMODEL flags=11 s0=effects[0]\n"},
        // One-per-step statements put their options into the procedure node.
        {"mini; by descending a b; class a b; weights w;",
         "MINI flags=20 s0=codes(2,3) s2=codes(2,3) s4=codes(4)\n"},
        {"mini; class q;", "MINI s2=codes(-2)\n"},
        {"mini; parameters (1 2) (-3.5 .) / out=lib.est;",
         "MINI\nPARMS s1=numbers(1,2,-3.5,.) s2=\"lib.est\"\n"},
        {"mini; parms; parms (4);", "MINI\nPARMS\nPARMS s1=numbers(4)\n"},
        {"mini data=work.d1;", "MINI s0=\"work.d1\"\n"},
    };
    for (const Case& c : cases) {
        ParseRun r(c.program);
        EXPECT_EQ(r.status, 0) << c.program << "\n" << r.all_messages();
        EXPECT_EQ(r.dump, c.dump) << c.program;
    }
}

TEST(Engine, EffectActionsCarryTheMatchedToken) {
    ParseRun r("mini; model y = a b*a;");
    ASSERT_EQ(r.status, 0) << r.all_messages();
    // The effect b*a gives a 1,0 entry for each factor but a single 5,0 and 6,0, logged with the
    // second factor, when the effect is complete.
    std::vector<std::string> want = {"7,0:=", "8,0:=", "0,0:=", "1,0:a", "5,0:a", "6,0:a", "7,0:a",
                                     "8,0:a", "0,0:a", "1,0:b", "1,0:a", "5,0:a", "6,0:a"};
    EXPECT_EQ(g_effect_calls, want);
    EXPECT_EQ(r.list.effect_slot, 0);
}

TEST(Engine, CallbacksAndProgramStatements) {
    ParseRun r("mini;\nz = a + 1;\nif z > 2 then q = (3);\nmodel y = a;\n");
    ASSERT_EQ(r.status, 0) << r.all_messages();
    // "proc" comes once, after the "end" of the procedure statement and before the first statement
    // that follows it.
    std::vector<std::string> want_events = {"start:MINI", "end", "proc",        "start:Z", "end",
                                            "start:IF",   "end", "start:MODEL", "end"};
    EXPECT_EQ(r.env.events, want_events);
    // The recorded text leaves out the semicolon, and the whole IF statement counts as one program
    // statement.
    std::vector<std::string> want_programs = {"z = a + 1", "if z > 2 then q = (3)"};
    EXPECT_EQ(r.env.programs, want_programs);
    // A statement word that is also a statement keyword, followed by "=", is an assignment.
    ParseRun s("mini; model = 3;");
    ASSERT_EQ(s.status, 0) << s.all_messages();
    EXPECT_EQ(s.env.programs, std::vector<std::string>{"model = 3"});
}

TEST(Engine, InputDataSetOfTheProcedure) {
    // Named: the option's handle; not named: the host's default input.
    ParseRun named("mini data=work.d1; model y = a;");
    EXPECT_EQ(named.list.data_set, reinterpret_cast<void*>(0x10));
    // Offers a default input with a handle other than 0x10, so the test can tell which source was
    // used.
    struct DefaultEnv : FakeEnv {
        void* default_data_set() override { return reinterpret_cast<void*>(0x20); }
    } env;
    StatementListRecord list{};
    Engine e(&mini::kGrammarTemplate, &list, env);
    ASSERT_EQ(e.parse("mini; model y = a;"), 0);
    EXPECT_EQ(list.data_set, reinterpret_cast<void*>(0x20));
    // The default must reach both the statement list and option slot 0 of the procedure node, the
    // slot that DATA= fills.
    EXPECT_EQ(list.first->options[0].value.handle, reinterpret_cast<void*>(0x20));
}

TEST(Engine, AnInputDataSetThatCannotBeOpenedIsOneError) {
    // The data service wrote why (the file does not exist): the parser adds
    // no message of its own, and a failed input of the procedure ends the
    // step's statements at once, so that none is checked against a data set
    // that is not there; nor is the default input taken in its place.
    struct FailingEnv : FakeEnv {
        std::string fail;  // the member that fails; ":reported" when the service wrote why
        void* data_set(const DataSetRef& ref, std::string& error) override {
            // Called for its event log; the result and the error are then decided here.
            FakeEnv::data_set(ref, error);
            if (ref.member != fail) return reinterpret_cast<void*>(0x10);
            // GONE plays a service that has already written its message, LOST one that leaves the
            // reporting to the parser.
            error = ref.member == "GONE" ? kDataSetErrorReported : "no such data set";
            return nullptr;
        }
        void* default_data_set() override {
            events.push_back("default");
            return reinterpret_cast<void*>(0x20);
        }
    };
    struct Case {
        const char* program;
        const char* fail;
        std::size_t messages;
    };
    // The first program also names an unknown variable in MODEL and BY, so the expected count of 0
    // would break if those statements were still checked. The second expects the one message that
    // the parser writes for LOST.
    for (const Case& c : {Case{"mini data=gone; model y = nosuch; by nosuch;", "GONE", 0},
                          Case{"mini data=lost; model y = a;", "LOST", 1}}) {
        FailingEnv env;
        env.fail = c.fail;
        StatementListRecord list{};
        Engine e(&mini::kGrammarTemplate, &list, env);
        EXPECT_NE(e.parse(c.program), 0) << c.program;
        EXPECT_EQ(env.messages.size(), c.messages) << c.program;
        EXPECT_EQ(list.data_set, nullptr) << c.program;
        // Neither event may appear: "default" would mean that another input was taken,
        // "start:MODEL" that parsing went on.
        for (const std::string& ev : env.events) {
            EXPECT_NE(ev, "default") << c.program;
            EXPECT_NE(ev, "start:MODEL") << c.program;
        }
    }
}

TEST(Engine, ByVariablesWithTheirOrder) {
    // DESCENDING applies to the next variable alone: b gets the minus sign and w does not.
    ParseRun r("mini; by a descending b w;");
    ASSERT_EQ(r.status, 0) << r.all_messages();
    EXPECT_NE(std::find(r.env.events.begin(), r.env.events.end(), "by: a -b w"),
              r.env.events.end());
}

TEST(Engine, GeneratedTextMode) {
    ParseOptions o;
    // In this mode the text needs no procedure statement first. Both assignments arrive as program
    // statements and no node is made, hence the empty dump.
    o.mode = ParseMode::Generated;
    ParseRun r("_mu_ = 1; _variance_ = _mu_;", o);
    ASSERT_EQ(r.status, 0) << r.all_messages();
    EXPECT_EQ(r.env.programs, (std::vector<std::string>{"_mu_ = 1", "_variance_ = _mu_"}));
    EXPECT_EQ(r.dump, "");
}

TEST(Engine, RunAndQuitEndTheStatements) {
    ParseRun r("mini; model y = a; run; model y = b;");
    ASSERT_EQ(r.status, 0) << r.all_messages();
    // The second MODEL follows RUN, so it must leave no node.
    EXPECT_EQ(r.dump, "MINI\nMODEL s0=effects[0]\n");
}

TEST(Engine, BadInputGivesClearMessages) {
    struct Case {
        const char* program;
        std::vector<const char*> fragments;
    } cases[] = {
        {"mini;\nmodel y = a / bogus;",
         {"BOGUS is not a valid option of the MODEL statement (line 2, column 15).",
          "Line 2: model y = a / bogus;"}},
        {"mini alpha=2;", {"The value 2 of ALPHA is out of range: it must lie between 0 and 1."}},
        // A missing value is no number of the range (it used to reach the reader as NaN).
        {"mini alpha=.;", {"The value . of ALPHA is out of range: it must lie between 0 and 1."}},
        {"mini; model y a;",
         {"Syntax error in the MODEL statement at \"A\" (line 1, column 15).",
          "Expected one of: =."}},
        {"mini; model y = a", {"The MODEL statement at line 1 is not ended by a semicolon."}},
        {"mini label='open;",
         {"In the MINI statement (line 1, column 12): The quoted string that begins here is not "
          "terminated."}},
        {"mini; /* open", {"The comment that begins here is not terminated."}},
        {"model y = a;",
         {"MODEL does not begin a statement of this procedure (line 1).",
          "Expected one of: MINI."}},
    };
    for (const Case& c : cases) {
        ParseRun r(c.program);
        EXPECT_EQ(r.status, kStatusSyntaxError) << c.program;
        // The error must show in the statement list as well as in the returned status.
        EXPECT_GT(r.list.parse_status, 0) << c.program;
        std::string all = r.all_messages();
        // Fragments are searched for one by one, so their order and the text between them are not
        // fixed by this test.
        for (const char* f : c.fragments)
            EXPECT_NE(all.find(f), std::string::npos) << c.program << "\n" << all;
    }
}

TEST(Engine, ErrorsDoNotStopLaterStatements) {
    ParseRun r("mini; model y = a / bogus; model y = b; parms (x); parms (1);");
    EXPECT_EQ(r.status, kStatusSyntaxError);
    // The MODEL with BOGUS and the PARMS with x make 2; the good statements between and after them
    // do not add to it.
    EXPECT_EQ(r.list.parse_status, 2);
    // The good statements still have their nodes.
    EXPECT_NE(r.dump.find("PARMS s1=numbers(1)"), std::string::npos) << r.dump;
}

TEST(Engine, LimitsGiveMessagesNotCrashes) {
    // Blanks alone are enough, since the length is what counts: 16 << 20 is 16777216, and a text
    // of exactly that size is already too large.
    std::string huge(kMaxProgramBytes, ' ');
    ParseRun big(huge);
    EXPECT_EQ(big.status, kStatusSyntaxError);
    EXPECT_NE(big.all_messages().find("programs must be smaller than 16777216 bytes"),
              std::string::npos);

    // 200 open parentheses are well past kMaxParenDepth, which is 64. The MODEL after the bad
    // statement must still get its node, which shows that the scanner picked up again after the
    // semicolon.
    std::string deep =
        "mini; z = " + std::string(200, '(') + "1" + std::string(200, ')') + "; model y = a;";
    ParseRun nest(deep);
    EXPECT_EQ(nest.status, kStatusSyntaxError);
    EXPECT_NE(nest.all_messages().find("nested more than 64 levels"), std::string::npos);
    EXPECT_NE(nest.dump.find("MODEL"), std::string::npos);

    // Each of the 50 MODEL statements lacks its equals sign, enough errors to make the engine give
    // up on the rest.
    std::string many = "mini;";
    for (int i = 0; i < 50; ++i) many += " model y a;";
    ParseRun errs(many);
    EXPECT_NE(errs.all_messages().find(
                  "statements are in error; the remaining statements are not checked"),
              std::string::npos);
}

TEST(Engine, NoProgramStatementsWhereTheLanguageHasNone) {
    ParseOptions o;
    // With this option off, an assignment that other tests accept as a program statement is
    // refused as an unknown statement.
    o.programs_allowed = false;
    ParseRun r("mini; z = 1;", o);
    EXPECT_EQ(r.status, kStatusSyntaxError);
    EXPECT_NE(r.all_messages().find("z does not begin a statement of this procedure (line 1)"),
              std::string::npos);
}

}  // namespace
}  // namespace host::parser
