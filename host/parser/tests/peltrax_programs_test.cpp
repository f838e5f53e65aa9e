// PELTRAX programs read with the PELTRAX grammar: each option must land in
// the flag or slot that statement processing reads.
#include <gtest/gtest.h>

#include "host/parser/tests/test_environment.h"
#include "peltrax_tables.h"

namespace host::parser {
namespace {

using testing::ParsedProgram;

// Stands in for a data set: upper-case name to variable code. The codes show up in the dumps, so
// "id a b" gives codes(2,3). Changing a number here changes the expected dumps. All codes are
// above zero because the environment returns 0 for an unknown name. DAYS, SUBJECT and TYPE are
// included to test variables that share a keyword's spelling.
const std::map<std::string, int> kVars = {
    {"Y", 1}, {"A", 2}, {"B", 3},  {"N", 4},     {"OFF", 5},      {"ID", 6},   {"G", 7},
    {"W", 8}, {"F", 9}, {"X", 10}, {"DAYS", 11}, {"SUBJECT", 12}, {"TYPE", 13}};

// Runs one program through the PELTRAX grammar with these variables and default options. The
// result carries the status, dump, messages and recorded statements together.
ParsedProgram parse(const std::string& text) {
    return ParsedProgram(&peltrax_grammar::kGrammarTemplate, text, kVars);
}

// Compares whole dumps, so an option that lands in the wrong slot, or sets an extra one, fails the
// case. A dump has one line for each node: the statement name, the flags that are set, then the
// filled slots as sN=value. Alternative spellings share a node: PARAMETERS prints as PARMS and
// ITEMSTORE as STORE.
TEST(PeltraxPrograms, NodesMatchExpectedDumps) {
    // Grouped lists are stored flat with a second list that marks the groups. In CONTRAST, rows "a
    // 1 -1" and "intercept 1" give s3=numbers(1,-1,1), and s4=numbers(0,2) holds where each row
    // starts. PARMS marks ends instead: "(1) (2 3)" gives s2=numbers(1,2,3) and s7=numbers(1,3).
    struct Case {
        const char* program;
        // A PARMS range keeps its start among the values. "(1 to 3 by 0.5, 8) (2 to 4)" gives
        // s2=numbers(1,8,2), and s8=numbers(1,3) says that values 1 and 3 open ranges. Their
        // limits and steps follow in s9=numbers(3,0.5,4), where s10=numbers(2,3) marks the end of
        // each range's share.
        const char* dump;
    } cases[] = {
        // Procedure options: METHOD= slot 6, NOITPRINT flag 2, DATA= slot 11.
        {"peltrax data=d method=laplace noitprint;", "PELTRAX flags=2 s6=0 s11=\"d\"\n"},
        {"peltrax method=rmpl noreml ic=pq order=freq;", "PELTRAX flags=9 s6=3 s22=3 s41=2\n"},
        {"peltrax osdebug=3 namelen=40 empirical=firoeeq(0.5) noclprint;",
         "PELTRAX flags=6 s9=0 s12=40 s18=3 s29=4 s30=0.5\n"},
        {"peltrax method=quad(qpoints=5 qcheck) plots(unpack)=(residualpanel(ilink blup) "
         "boxplot(observed));",
         "PELTRAX flags=19,21,25,80,89 s6=6 s32=codes(-1,-3) s45=codes(-5) s53=5\n"},
        {"peltrax thread(nthreads=0 nothreads) empirical=mbn(d=3 nodf);",
         "PELTRAX flags=6,78,82 s29=5 s43=0 s48=3\n"},
        // One-per-step statements fill the procedure node.
        {"peltrax; by descending g; id a b; weight w; freq f;",
         "PELTRAX flags=25 s0=codes(7) s3=codes(2,3) s4=codes(8) s8=codes(9)\n"},
        {"peltrax; class a b(ref='x') / truncate;",
         "PELTRAX flags=32 s2=codes(2,3) s71=numbers(2) s72=codes(-3) s73=names(x)\n"},
        {"peltrax; classes a / ref=first;", "PELTRAX s2=codes(2) s74=codes(-1)\n"},
        // MODEL: response slot 2, trials slot 3, effects slot 5, DIST slot 7, LINK slot 8.
        {"peltrax; model y/n = a b a*b / dist=binomial link=logit solution ddfm=kr(firstorder) "
         "htype=1,3 "
         "alpha=0.1 offset=off;",
         "PELTRAX\nMODEL flags=12,27 s2=codes(1) s3=codes(4) s4=codes(5) s5=effects[0] s7=3 s8=2 "
         "s13=5 s15=0.1 "
         "s22=numbers(1,3)\n"},
        {"peltrax; model y(event='1' descending) = x / dist=t(5) link=power(0.5) noint e3 "
         "ddfm=none;",
         "PELTRAX\nMODEL flags=1,8,21 s2=codes(1) s5=effects[0] s7=10 s8=9 s9=0.5 s11=codes(-3) "
         "s12=\"1\" s13=3 "
         "s21=5\n"},
        // Variables may be called like keywords.
        {"peltrax; model y = days subject type;", "PELTRAX\nMODEL s2=codes(1) s5=effects[0]\n"},
        // RANDOM: effects slot 1, SUBJECT= slot 2, TYPE= slot 4, parameter slot 8.
        {"peltrax; model y = a; random intercept x / subject=id type=ar(1) g gcorr v=1,3;",
         "PELTRAX\nMODEL s2=codes(1) s5=effects[0]\nRANDOM flags=1,4,8 s1=effects[0] s2=effects[0] "
         "s4=4 s8=1 "
         "s13=numbers(1,3)\n"},
        {"peltrax; model y = a; random _residual_ / type=un@ar(1) group=g;",
         "PELTRAX\nMODEL s2=codes(1) s5=effects[0]\nRANDOM s1=effects[0] s3=effects[0] s4=22 s8=1 "
         "s28=1\n"},
        {"peltrax; model y = a; random a / type=un residual;",
         "PELTRAX\nMODEL s2=codes(1) s5=effects[0]\nRANDOM flags=19 s1=effects[0] s4=3 s8=-999\n"},
        {"peltrax; model y = a; random x / type=sp(pow)(a b) type=fa1(2);",
         "PELTRAX\nMODEL s2=codes(1) s5=effects[0]\nRANDOM s1=effects[0] s4=-13 s5=codes(2,3) "
         "s8=2\n"},
        // LS-means family.
        {"peltrax; model y = a; lsmeans a / diff=control('1') adjust=simulate(seed=12 nsamp=1000) "
         "cl adjdfe=row;",
         "PELTRAX\nMODEL s2=codes(1) s5=effects[0]\nLSMEANS flags=1,2,35 s0=effects[0] "
         "s8=codes(-5) s15=3 "
         "s16=names(1) s24=12 s36=1000\n"},
        {"peltrax; model y = a; lsmestimate a 'a1-a2' 1 -1, 'a1' 1 / adjust=bon joint;",
         "PELTRAX\nMODEL s2=codes(1) s5=effects[0]\nLSMESTIMATE flags=11 s0=effects[0] s1=13165 "
         "s2=names(a1-a2,a1) s4=numbers(1,-1,1) s6=numbers(0,2) s7=codes(-2) s12=numbers(0,1) s16=numbers(0,0)\n"},
        {"peltrax; model y = a; slice a*b / sliceby=a diff;",
         "PELTRAX\nMODEL s2=codes(1) s5=effects[0]\nSLICE flags=1 s0=effects[0] s1=13165 "
         "s14=effects[0]\n"},
        // ESTIMATE and CONTRAST rows; "|" sets flag 2.
        {"peltrax; model y = a; estimate 'a1 vs a2' a 1 -1 | intercept 1 / cl alpha=0.1;",
         "PELTRAX\nMODEL s2=codes(1) s5=effects[0]\nESTIMATE flags=2,3 s0=names(a1 vs a2) "
         "s1=effects[0] "
         "s3=numbers(1,-1) s4=numbers(0) s5=effects[0] s6=numbers(1) s7=numbers(0) s19=numbers(0) "
         "s20=numbers(0) s30=0.1\n"},
        {"peltrax; model y = a; contrast 'c' a 1 -1, 'd' intercept 1 / chisq;",
         "PELTRAX\nMODEL s2=codes(1) s5=effects[0]\nCONTRAST flags=3 s0=names(c,d) s1=effects[0] "
         "s3=numbers(1,-1,1) s4=numbers(0,2) s19=numbers(0,2) s20=numbers(0,0)\n"},
        // The remaining statements.
        {"peltrax; model y = a; output out=o pred(blup ilink)=p resid=r / alpha=0.1 allstats;",
         "PELTRAX\nMODEL s2=codes(1) s5=effects[0]\nOUTPUT flags=1,3,12 s1=names(p) "
         "s2=codes(-3,-1) "
         "s3=numbers(2) s4=numbers(1) s9=names(r) s10=list10[0] s11=numbers(0) s12=numbers(1) "
         "s33=\"o\" "
         "s34=0.1\n"},
        {"peltrax; parameters (1) (2 3) / hold=1 lowerb=0,.;",
         "PELTRAX\nPARMS flags=1 s2=numbers(1,2,3) s4=numbers(1) s5=numbers(0,.) s7=numbers(1,3)\n"},
        {"peltrax; parms (1 to 3 by 0.5, 8) (2 to 4) / noprint;",
         "PELTRAX\nPARMS flags=1,5 s2=numbers(1,8,2) s7=numbers(2,3) s8=numbers(1,3) s9=numbers(3,0.5,4) "
         "s10=numbers(2,3)\n"},
        {"peltrax; parms 1 2 / pdata=work.p noiter;",
         "PELTRAX\nPARMS flags=2 s1=numbers(1,2) s3=\"work.p\"\n"},
        {"peltrax; effect sp = spline(x / degree=2 knotmethod=equal(4) details);",
         "PELTRAX\nEFFECT  flags=4 s1=names(sp) s2=3 s3=codes(10) s5=2 s8=4 s13=1\n"},
        {"peltrax; covtest 'zero' zerog / wald;", "PELTRAX\nCOVTEST flags=4,16 s0=\"zero\"\n"},
        {"peltrax; covtest general 1 0, 0 1 / cl(type=plr);",
         "PELTRAX\nCOVTEST flags=6,14 s7=numbers(0,2) s8=numbers(1,0,0,1) s9=numbers(0,2) s12=4\n"},
        {"peltrax; nloptions tech=nrridg maxiter=200;", "PELTRAX\nNLOPTIONS s10=200 s41=4\n"},
        {"peltrax; store out=work.s / label='m';", "PELTRAX\nSTORE s1=\"work.s\" s2=\"m\"\n"},
        {"peltrax; itemstore s;", "PELTRAX\nSTORE s1=\"s\"\n"},
        {"peltrax; code file='x.ovr' dummies;", "PELTRAX\nCODE flags=1 s1=13165 s2=\"x.ovr\"\n"},
    };
    for (const Case& c : cases) {
        ParsedProgram p = parse(c.program);
        // EXPECT rather than ASSERT lets the loop go on to the remaining programs. The messages
        // are printed because a failed parse usually explains the wrong dump that follows.
        EXPECT_EQ(p.status, 0) << c.program << "\n" << p.messages();
        // The match is exact, spaces included: the EFFECT line has two spaces after its name, and
        // both belong to the expected text.
        EXPECT_EQ(p.dump, c.dump) << c.program;
    }
}

// Checks the order of effect actions, which is what a procedure's callback depends on. For "y =
// a*b" style effects, code 1 comes once for each variable, so a*b at the end of the first case
// reads 7 8 0 1 1 5 6. Variables nested in parentheses come as code 2: x(a*b) reads 7 8 0 1 2 2 5
// 6.
TEST(PeltraxPrograms, EffectListsDriveTheCallback) {
    struct Case {
        const char* program;
        // Entries are "code" or "code,argument", the argument being left out when it is zero. In
        // "a|b|x@2" each bar gives a 10, the @2 gives a 12, and a single 6 closes the whole group.
        // The range forms give 10 with an argument that tells them apart: 10,1 for x1-x3, 10,5 for
        // ab:, 10,2 for c--d. An intercept has no variable, so "random int" logs 7 8 0 4 with no
        // 1.
        const char* actions;
    } cases[] = {
        {"peltrax; class a b; model y = a b a*b;", "11 7 8 0 1 5 6 7 8 0 1 5 6 7 8 0 1 1 5 6"},
        {"peltrax; model y = a|b|x@2;", "7 8 0 1 5 10 0 1 5 10 0 1 5 12 6"},
        {"peltrax; model y = a b(a) x(a*b);", "7 8 0 1 5 6 7 8 0 1 2 5 6 7 8 0 1 2 2 5 6"},
        {"peltrax; model y = x1-x3 ab: c--d e-numeric-f _numeric_;",
         "7 8 0 1 5 10,1 0 1 5 6 7 8 0 1 5 10,5 6 7 8 0 1 5 10,2 0 1 5 6 7 8 0 1 5 10,3 0 1 5 6 7 "
         "8 10,6 6"},
        {"peltrax; effect e = poly(x); model y = e;", "14 7 8 0 1 5 6"},
        {"peltrax; model y = a; lsmeans a;", "7 8 0 1 5 6 7,1 8,1 0 1 5 6"},
        {"peltrax; model y = a; random int / subject=id;", "7 8 0 1 5 6 7 8 0 4 7 8 0 1 4"},
        {"peltrax; model y = a; estimate 'e' a 1 | id 1;", "7 8 0 1 5 6 7,1 8 0 1 4 7 8 0 1 4"},
    };
    for (const Case& c : cases) {
        ParsedProgram p = parse(c.program);
        EXPECT_EQ(p.status, 0) << c.program << "\n" << p.messages();
        std::string got;
        // The log is shared by all parses and cleared when a ParsedProgram is built, so it has to
        // be read before the next parse starts.
        for (const std::string& a : testing::effect_log()) got += (got.empty() ? "" : " ") + a;
        EXPECT_EQ(got, c.actions) << c.program;
    }
}

// Programming statements are handed over one at a time, in source order and without their
// semicolons. IF with its THEN clause is one statement and ELSE is the next. PELTRAX and MODEL are
// grammar statements and do not appear.
TEST(PeltraxPrograms, ProgrammingStatementsGoToTheCompiler) {
    ParsedProgram p = parse(
        "peltrax; model y = a; if y > 1 then z = 2; else z = 0;\n_mu_ = exp(z);\n"
        "array c[2] c1-c2; do i = 1 to 2; c[i] = i; end;");
    // Stops here on a failed parse, since the list of statements would then say nothing useful.
    ASSERT_EQ(p.status, 0) << p.messages();
    std::vector<std::string> want = {"if y > 1 then z = 2",
                                     "else z = 0",
                                     "_mu_ = exp(z)",
                                     "array c[2] c1-c2",
                                     "do i = 1 to 2",
                                     "c[i] = i",
                                     "end"};
    EXPECT_EQ(p.env.programs, want);
}

TEST(PeltraxPrograms, StatementsAfterABadProcedureStatementAreStillChecked) {
    ParsedProgram p = parse("peltrax bogus;\nmodel y = a / nosuch;\nmodel y = b;");
    EXPECT_EQ(p.status, kStatusSyntaxError);
    // The failure is also left in the statement list, with a value of its own that is separate
    // from the returned status.
    EXPECT_EQ(p.list.parse_status, 2);
    EXPECT_NE(p.messages().find("BOGUS is not a valid option of the PELTRAX statement (line 1"),
              std::string::npos);
    EXPECT_NE(p.messages().find("NOSUCH is not a valid option of the MODEL statement (line 2"),
              std::string::npos);
    // A MODEL node is still built although the procedure statement before it failed.
    EXPECT_NE(p.dump.find("MODEL s2=codes(1) s5=effects[0]"), std::string::npos) << p.dump;
}

// Covers faults found at different stages: unknown options and values, numbers out of range,
// broken syntax, an open quote, a missing semicolon and a missing procedure statement. All of them
// must end in the same status.
TEST(PeltraxPrograms, BadInputIsReported) {
    struct Case {
        const char* program;
        // Columns count from 1 and point at the faulty word. In "peltrax; model y = a / bogus;"
        // the word BOGUS starts at column 24, and in the DIST= case the value WEIBULL starts five
        // characters later, at 29.
        const char* message;
    } cases[] = {
        {"peltrax; model y = a / bogus;",
         "BOGUS is not a valid option of the MODEL statement (line 1, column 24)."},
        {"peltrax osdebug=16;",
         "The value 16 of OSDEBUG is out of range: it must lie between 0 and 15."},
        {"peltrax qpoints=0;",
         "The value 0 of QPOINTS is out of range: it must lie between 1 and any larger value."},
        {"peltrax; model y = a / dist=weibull;",
         "WEIBULL is not a valid value of DIST in the MODEL statement (line 1, column 29)."},
        {"peltrax; random a / type=un(1;", "Syntax error in the RANDOM statement at \";\""},
        {"peltrax; model y = a;\n estimate 'e a 1;",
         "The quoted string that begins here is not terminated."},
        {"peltrax; model y = a / noint",
         "The MODEL statement at line 1 is not ended by a semicolon."},
        {"model y = a;", "Expected one of: PELTRAX."},
    };
    for (const Case& c : cases) {
        ParsedProgram p = parse(c.program);
        EXPECT_EQ(p.status, kStatusSyntaxError) << c.program;
        // Looks for the message as a part of the collected text, so a case may quote only the
        // beginning and further messages do not fail it.
        EXPECT_NE(p.messages().find(c.message), std::string::npos) << c.program << "\n"
                                                                   << p.messages();
    }
}

}  // namespace
}  // namespace host::parser
