// KORVEL programs read with the KORVEL grammar: options land in the flags and
// slots that statement processing reads.
#include <gtest/gtest.h>

#include "host/parser/tests/test_environment.h"
#include "korvel_tables.h"

namespace host::parser {
namespace {

using testing::ParsedProgram;

const std::map<std::string, int> kVars = {{"Y", 1},  {"A", 2}, {"B", 3}, {"T", 4},
                                          {"ID", 5}, {"W", 6}, {"X", 7}, {"INT", 8}};

ParsedProgram parse(const std::string& text) {
    ParseOptions o;
    o.programs_allowed = false;
    o.names_shadow_keywords = true;
    return ParsedProgram(&korvel_grammar::kGrammarTemplate, text, kVars, o);
}

TEST(KorvelPrograms, NodesMatchExpectedDumps) {
    struct Case {
        const char* program;
        const char* dump;
    } cases[] = {
        // PROC: METHOD= slot 4, MAXITER= slot 5, CONVH slot 7, ORDER= 13, TECHNIQUE= 14,
        // CL=WALD 19.
        {"korvel data=d method=ml maxiter=20 convh=1e-6 order=data technique=none cl=wald "
         "noitprint;",
         "KORVEL flags=8 s4=1 s5=20 s7=2 s8=1e-06 s11=\"d\" s13=1 s14=1 s19=2\n"},
        {"korvel method=type3 covtest threadedsweep namelen=40 "
         "plots(only)=(residualpanel(marginal) boxplot);",
         "KORVEL flags=41,42,45,49 s4=5 s20=1 s21=40 s24=codes(-1) s32=list10[0] s44=500\n"},
        // BY, CLASS, ID and WEIGHT fill the procedure node: lists 0, 2, 3, 18; flag 14 ID present.
        {"korvel; by t; class a b(ref=first) / truncate=8; id id; weight w;",
         "KORVEL flags=14,32 s0=codes(4) s2=codes(2,3) s3=codes(5) s18=codes(6) s23=8 "
         "s45=numbers(2) "
         "s46=codes(-1)\n"},
        // MODEL: responses list 0, effects slot 5, options of the table.
        {"korvel; model y = a b / solution ddfm=kr(firstorder) htype=1,3 influence(iter=2 keep=3) "
         "outp=pp;",
         "KORVEL\nMODEL flags=13,40,44 s0=codes(1) s5=effects[0] s9=numbers(1,3) s13=4 s14=\"pp\" "
         "s19=2 s21=3\n"},
        // RANDOM and REPEATED: effects slot 1, SUBJECT= 2, GROUP= 3, TYPE= 4, argument 8.
        {"korvel; model y = a; random intercept a / subject=id type=un g gcorr;",
         "KORVEL\nMODEL s0=codes(1) s5=effects[0]\nRANDOM flags=5,9 s1=effects[0] s2=effects[0] "
         "s4=3 s8=-999\n"},
        {"korvel; model y = a; repeated t / subject=id type=sp(pow)(x) local=pom(pd) r rcorr;",
         "KORVEL\nMODEL s0=codes(1) s5=effects[0]\nREPEATED flags=1,4,7,19 s1=effects[0] "
         "s2=effects[0] s4=7 "
         "s5=codes(7) s8=1 s11=list4[0] s14=list4[0] s25=\"pd\"\n"},
        {"korvel; model y = a; repeated / type=arma(1,1) group=a;",
         "KORVEL\nMODEL s0=codes(1) s5=effects[0]\nREPEATED s1=effects[0] s3=effects[0] s4=13 "
         "s8=numbers(1,1)\n"},
        {"korvel; parms (1) (2) / hold=1 noiter;",
         "KORVEL\nPARMS flags=1,10 s2=numbers(1,2) s4=numbers(1) s7=numbers(1,2)\n"},
        // A grid: the end of each parenthesized list among the values.
        {"korvel; parms (1 2 3) (4) (5, 6);",
         "KORVEL\nPARMS flags=10 s2=numbers(1,2,3,4,5,6) s7=numbers(3,4,6)\n"},
        {"korvel; performance nthreads=4 threads=no;", "KORVEL\nPERFORMANCE flags=2 s1=4\n"},
        {"korvel; prior jeffreys / nsample=1000 seed=7 out=post;",
         "KORVEL\nPRIOR s1=1 s5=7 s6=1000 s7=\"post\"\n"},
        {"korvel; model y = a; lsmeans a / diff adjust=simulate(seed=3) at x=1 alpha=0.1;",
         "KORVEL\nMODEL s0=codes(1) s5=effects[0]\nLSMEANS flags=7,8 s0=effects[0] s5=0.1 "
         "s8=codes(-5) s15=3 "
         "s17=codes(7) s18=numbers(1)\n"},
        {"korvel; model y = a; lsmestimate a 'd' 1 -1 / joint;",
         "KORVEL\nMODEL s0=codes(1) s5=effects[0]\nLSMESTIMATE flags=11 s0=effects[0] s1=13165 "
         "s2=names(d) "
         "s4=numbers(1,-1) s6=numbers(0) s36=numbers(0)\n"},
        {"korvel; model y = a; slice a*b / sliceby=b;",
         "KORVEL\nMODEL s0=codes(1) s5=effects[0]\nSLICE s0=effects[0] s1=13165 s14=effects[0]\n"},
        {"korvel; model y = a; estimate 'e' a 1 | a 1 / alpha=0.1 cl;",
         "KORVEL\nMODEL s0=codes(1) s5=effects[0]\nESTIMATE flags=2,3 s0=names(e) s1=effects[0] "
         "s3=numbers(1) "
         "s4=numbers(0) s5=effects[0] s6=numbers(1) s7=numbers(0) s16=0.1 s19=numbers(0) "
         "s20=numbers(0) s21=numbers(0)\n"},
        {"korvel; code file='s.ovr'; make 'Solution' out=sol; store out=st;",
         "KORVEL\nCODE s1=13165 s2=\"s.ovr\"\nMAKE s0=\"Solution\" s1=\"sol\"\nSTORE s1=\"st\"\n"},
    };
    for (const Case& c : cases) {
        ParsedProgram p = parse(c.program);
        EXPECT_EQ(p.status, 0) << c.program << "\n" << p.messages();
        EXPECT_EQ(p.dump, c.dump) << c.program;
    }
}

// A word that is a keyword and also a variable of the data set is read as the
// variable where a name may stand (KORVEL: INT in a RANDOM statement).
TEST(KorvelPrograms, VariableNamedLikeAKeyword) {
    ParsedProgram p = parse("korvel; model y = a; random int / subject=id;");
    ASSERT_EQ(p.status, 0) << p.messages();
    std::string got;
    for (const std::string& a : testing::effect_log()) got += (got.empty() ? "" : " ") + a;
    // With a variable INT the effect is a named one (actions 0 1 5), not the intercept (0 4).
    EXPECT_EQ(got, "7 8 0 1 5 6 7 8 0 1 5 6 7 8 0 1 4");
}

TEST(KorvelPrograms, BadInputIsReported) {
    struct Case {
        const char* program;
        const char* message;
    } cases[] = {
        {"korvel; x = 1;", "X does not begin a statement of this procedure"},
        {"korvel; model y = a / ddfm=weird;",
         "WEIRD is not a valid value of DDFM in the MODEL statement"},
        {"korvel namelen=10;",
         "The value 10 of NAMELEN is out of range: it must lie between 20 and 200."},
        {"korvel namelen=.;",
         "The value . of NAMELEN is out of range: it must lie between 20 and 200."},
        {"korvel; random a / type=un(2;", "Syntax error in the RANDOM statement at \";\""},
    };
    for (const Case& c : cases) {
        ParsedProgram p = parse(c.program);
        EXPECT_EQ(p.status, kStatusSyntaxError) << c.program;
        EXPECT_NE(p.messages().find(c.message), std::string::npos) << c.program << "\n"
                                                                   << p.messages();
    }
}

}  // namespace
}  // namespace host::parser
