// The statement language: values of small programs, missing values, invalid
// operations, run statuses and compile errors.
#include <gtest/gtest.h>

#include <cmath>

#include "host/prog/prog_value.h"
#include "host/prog/program.h"

using namespace host::prog;

namespace {

// Runs short program texts through Program and checks what comes out: variable values, run
// statuses, error records, dependencies and the listing. The usual path is add_text, then compile,
// which returns 0 on success, then run, then find to turn a name into the symbol index that value
// takes. The first test goes through a table of Case rows with run_and_get; the others call
// Program directly because they need the status, several runs or the errors. Programs are local to
// a test or to one loop pass, so no variable carries over from one text to the next.
struct Case {
    const char* text;
    const char* var;
    double expected;  // NaN: the ordinary missing value
};

// Uses EXPECT rather than ASSERT because the ASSERT macros return without a value and so cannot be
// used in a function that returns double. A failed compile is therefore recorded and the run still
// goes ahead. A variable that is not found gives 0.0, but the row still fails through the check on
// the index, even where 0 is expected.
double run_and_get(Program& p, const char* var) {
    EXPECT_EQ(p.compile(), 0) << (p.errors().empty() ? "" : p.errors()[0].message);
    p.run();
    const int s = p.find(var);
    EXPECT_GE(s, 0) << var;
    return s >= 0 ? *p.value(s) : 0.0;
}

}  // namespace

TEST(ProgLanguage, ValuesOfSmallPrograms) {
    const double M = NAN;
    // Some rows traced: 10 to 1 by -3 adds 10 + 7 + 4 + 1 = 22; leaving at 4 adds 1 + 2 + 3 = 6;
    // skipping 2 gives 15 - 2 = 13. The WHILE and UNTIL loops both step 2, 4, 6, and stop at 6. A
    // SELECT without an operand takes the first true WHEN, so x = 7 fails x < 5 and gives 2 by x <
    // 10. MOD takes the sign of its first argument, so 1 + -1 = 0. SUBSTR gives '  lo', which LEFT
    // turns into 'lo  '.
    const Case cases[] = {
        {"y = 1 + 2 * 3;", "y", 7},
        {"y = -2**2;", "y", -4},  // prefix minus binds looser than **
        {"y = 2**-1;", "y", 0.5},
        {"y = 2**3**2;", "y", 512},  // ** groups right to left
        {"x = 3; if x > 2 then y = 1; else y = 2;", "y", 1},
        {"x = .; if x > 2 then y = 1; else y = 2;", "y", 2},  // missing is smallest
        {"y = (. < -1e300);", "y", 1},
        {"y = (._ < .) + (. < .A) + (.A < .Z);", "y", 3},
        {"y = 0; do i = 1 to 10; y = y + i; end;", "y", 55},
        {"y = 0; do i = 10 to 1 by -3; y = y + i; end;", "y", 22},
        {"y = 0; do i = 1 to 10; if i = 4 then leave; y = y + i; end;", "y", 6},
        {"y = 0; do i = 1 to 5; if i = 2 then continue; y = y + i; end;", "y", 13},
        {"y = 0; do while (y < 5); y = y + 2; end;", "y", 6},
        {"y = 0; do until (y >= 5); y = y + 2; end;", "y", 6},
        {"y = 10; do until (1); y = y + 1; end;", "y", 11},  // body runs once
        {"x = 2; select (x); when (1, 2) y = 10; when (3) y = 20; otherwise y = 30; end;", "y", 10},
        {"x = 7; select (x); when (1) y = 10; otherwise y = 30; end;", "y", 30},
        {"x = 7; select; when (x < 5) y = 1; when (x < 10) y = 2; end;", "y", 2},
        {"array a[3] a1-a3; do i = 1 to 3; a[i] = i * i; end; y = a[2] + a{3};", "y", 13},
        {"array b[*] u v w (1 2 3); y = b[1] + b[2] + b[3];", "y", 6},
        {"y = min(3, ., 1, 2) + max(., 4);", "y", 5},  // MIN and MAX skip missing values
        {"y = 2 >< 5;", "y", 2},
        {"y = 2 <> 5;", "y", 5},
        {"y = . + 1;", "y", M},
        {"y = missing(.) + missing(.B) + missing(3);", "y", 2},
        {"x = 3; y = x in (1, 2, 3);", "y", 1},
        {"y = not 0 and 1;", "y", 1},
        {"y = (1 = 1) or 0;", "y", 1},
        {"y = round(2.5) + round(-2.5) + round(1.234, 0.01) * 100 + int(-2.7) + floor(-2.7) + ceil(2.1);", "y",
         3 - 3 + 123 - 2 - 3 + 3},
        {"y = mod(7, 3) + mod(-7, 3);", "y", 0},
        {"y = abs(-2) + sign(-3) + sqrt(16) + exp(0) + log(1) + log10(100);", "y", 2 - 1 + 4 + 1 + 0 + 2},
        {"y = probnorm(0) + probit(0.5);", "y", 0.5},
        {"y = lgamma(5) - log(24);", "y", 0},
        {"y = gamma(5);", "y", 24},
        {"c = 'abc'; y = (c = 'abc   ');", "y", 1},  // blank-padded comparison
        {"c = upcase(left(substr('  lo  wx', 1, 4))); y = (c = 'LO  ');", "y", 1},
        // A length past the longest text pads only to that length.
        {"c = substr('ab', 1, 4.6e47); y = (c = 'ab');", "y", 1},
        {"c = 'ab' || 'cd'; y = (c = 'abcd');", "y", 1},
        {"c = trim('ab  ') || 'c'; y = (c = 'abc');", "y", 1},
        {"c = ' '; y = missing(c);", "y", 1},
        {"/* comment */ y = 4; * a comment statement; y = y + 1;", "y", 5},
        {"y = 1; stop; y = 2;", "y", 1},
        {"y = 1e-3 * 1E3;", "y", 1},
        {"y = .5 + 0.25;", "y", 0.75},
    };
    for (const Case& c : cases) {
        // A new Program for each row matters because rows reuse names such as x, y and c with
        // other values.
        Program p;
        p.add_text(c.text);
        const double v = run_and_get(p, c.var);
        if (std::isnan(c.expected)) {
            // Compares bits because NaN is unequal even to itself, and because isnan would also
            // accept a special missing value or any other NaN in place of the ordinary one.
            EXPECT_EQ(std::bit_cast<uint64_t>(v), kMissingBits) << c.text;
        } else {
            // The tolerance absorbs rounding in rows such as lgamma(5) - log(24). An unexpected
            // missing result still fails, since a difference with NaN is never within the
            // tolerance.
            EXPECT_NEAR(v, c.expected, 1e-12) << c.text;
        }
    }
}

TEST(ProgLanguage, DigammaFamilyMatchesDefinitions) {
    // digamma(1) = -Euler gamma; trigamma(1) = pi^2/6; polygamma(2, 1) = -2 zeta(3).
    Program p;
    // The last term uses digamma(x + 1) = digamma(x) + 1/x, so with x = 0.3 the difference must be
    // -1/0.3, about -3.3333. It checks a non-integer argument without needing a tabulated value.
    p.add_text("a = digamma(1); b = trigamma(1); c = polygamma(2, 1); d = digamma(0.3) - digamma(1.3);");
    ASSERT_EQ(p.compile(), 0);
    p.run();
    EXPECT_NEAR(*p.value(p.find("a")), -0.57721566490153286, 1e-14);
    EXPECT_NEAR(*p.value(p.find("b")), M_PI * M_PI / 6, 1e-14);
    EXPECT_NEAR(*p.value(p.find("c")), -2 * 1.2020569031595942854, 1e-13);
    EXPECT_NEAR(*p.value(p.find("d")), -1 / 0.3, 1e-13);  // recurrence
}

TEST(ProgLanguage, InvalidOperationsGiveMissingAndStatusOne) {
    // Each text holds exactly one invalid operation, so the error count can be checked as exactly
    // 1. exp(1000) is here because it overflows a double, and the SELECT because x = 5 matches no
    // WHEN and there is no OTHERWISE.
    const char* texts[] = {"y = log(0);", "y = 1 / 0;", "y = sqrt(-1);", "y = exp(1000);", "y = (-8) ** 0.5;",
                           "x = 5; select (x); when (1) y = 2; end;"};
    for (const char* t : texts) {
        Program p;
        p.add_text(t);
        ASSERT_EQ(p.compile(), 0) << t;
        EXPECT_EQ(p.run(), 1) << t;
        EXPECT_EQ(p.last_run().errors, 1) << t;
        EXPECT_FALSE(p.last_run().first_error.empty());
        // Only where the invalid expression is itself assigned to y must y be missing. In the
        // SELECT text the assignment sits in a WHEN that is not taken, so that row checks the
        // status alone.
        if (p.find("y") >= 0 && std::string(t).find("select") == std::string::npos) {
            EXPECT_TRUE(is_missing(*p.value(p.find("y")))) << t;
        }
    }
}

TEST(ProgLanguage, FatalErrorsStopTheRun) {
    // All three compile, since the faults count only when the program runs: subscript 3 in an
    // array of 2, a zero step that would never reach 5, and a loop whose condition stays true. The
    // last one ends only because run gives up by itself.
    const char* texts[] = {"array a[2] a1 a2; i = 3; a[i] = 1; y = 2;", "do i = 1 to 5 by 0; end;",
                           "do while (1); end;"};
    for (const char* t : texts) {
        Program p;
        p.add_text(t);
        ASSERT_EQ(p.compile(), 0) << t;
        EXPECT_EQ(p.run(), 3) << t;
        EXPECT_TRUE(p.last_run().fatal);
    }
}

TEST(ProgLanguage, RunCountsObservationsAndResetsComputedValues) {
    Program p;
    // Over three runs total becomes 1, 3, 6 because RETAIN carries it over. The variable first is
    // set in run 1 only, so finding it missing after run 3 shows that it is cleared between runs;
    // a kept value would be 1.
    p.add_text("retain total 0; if _N_ = 1 then first = 1; total = total + _N_;");
    ASSERT_EQ(p.compile(), 0);
    p.run();
    p.run();
    p.run();
    EXPECT_EQ(*p.value(p.find("_N_")), 3);
    EXPECT_EQ(*p.value(p.find("total")), 6);
    EXPECT_TRUE(is_missing(*p.value(p.find("first"))));  // computed, not retained
    // A reset takes the run count back to 0 and the retained total back to its initial value from
    // the RETAIN statement, not to missing.
    p.reset();
    EXPECT_EQ(*p.value(p.find("_N_")), 0);
    EXPECT_EQ(*p.value(p.find("total")), 0);
}

TEST(ProgLanguage, DeclaredStorageIsReadAndWrittenInPlace) {
    // The program reads and writes these through the pointers given to declare, so they must live
    // as long as it runs. The -1 can't result from either run, which shows that mu was really
    // written.
    double linp = 0.25, mu = -1;
    Program p;
    p.declare("_LINP_", &linp);
    p.add_text("_MU_ = 2 * _LINP_;");
    ASSERT_EQ(p.compile(), 0);
    p.declare("_MU_", &mu);  // bound after compiling, as the procedure does
    p.run();
    EXPECT_EQ(mu, 0.5);
    // Changed directly, with no new declare or compile: the next run must read the cell again and
    // give 2 * 1 = 2.
    linp = 1;
    p.run();
    EXPECT_EQ(mu, 2);
}

// Values written on some paths only keep their value on the others, also
// when other programs run in between on the same thread.
TEST(ProgLanguage, ValuesWrittenOnOnePathSurviveRunsOfOtherPrograms) {
    double x = 1, y = 7;
    Program p, other;
    p.declare("x", &x);
    p.declare("y", &y);
    p.add_text("if x then y = 2 * x;");
    other.add_text("a = 1; b = a + 41; c = b * b;");
    ASSERT_EQ(p.compile(), 0);
    ASSERT_EQ(other.compile(), 0);
    p.run();
    EXPECT_EQ(y, 2);
    other.run();
    x = 0;
    // With x = 0 the assignment is skipped, so y must still be 5 afterwards. A 2 or a 7 would mean
    // that a value held from an earlier run had been written back over the caller's.
    y = 5;  // changed by the caller between runs
    p.run();
    EXPECT_EQ(y, 5);
    EXPECT_EQ(*other.value(other.find("c")), 42 * 42);
}

TEST(ProgLanguage, InputVariablesComeFromTheResolver) {
    // The resolver is asked by name and returns true only for names it supplies. Upper-casing
    // first makes the match independent of how the program spells the name. The number set here
    // comes back as the symbol's dataset_var.
    Program p([](std::string_view name, InputVar& v) {
        if (SymbolTable::upper(name) != "DIST") return false;
        v.number = 3;
        v.type = Type::Char;
        v.length = 8;
        return true;
    });
    p.add_text("d = upcase(left(substr(dist, 1, 4))); n = 3 * (d = 'BINO');");
    ASSERT_EQ(p.compile(), 0);
    const int dist = p.find("dist");
    EXPECT_EQ(p.symbol(dist).dataset_var, 3);
    // The text is set before the run that reads it. "binomial" is cut to "bino" and upper-cased to
    // BINO, so n = 3 * 1; "Gamma" gives GAMM and n = 3 * 0.
    p.set_text_value(dist, "binomial");
    p.run();
    EXPECT_EQ(*p.value(p.find("n")), 3);
    p.set_text_value(dist, "Gamma");
    p.run();
    EXPECT_EQ(*p.value(p.find("n")), 0);
}

TEST(ProgLanguage, CompileErrorsNameTheWordAndLine) {
    struct E {
        const char* text;
        const char* fragment;
        int line;
    };
    // Lines count from 1 and advance at each newline in the text, so the second statement of a
    // two-line text reports 2. The long name has 33 characters, one over the limit. The array rows
    // cover a range end too large to use, a range running downwards, and sizes that are valid
    // numbers but not usable as a count or length.
    const E cases[] = {
        {"y = 1;\ny = (2 + ;", "\";\"", 2},
        {"file 'x';", "FILE statement is not allowed", 1},
        {"call system('ls');", "CALL statement is not allowed", 1},
        {"y = 'abc;", "unterminated quoted string", 1},
        {"/* open", "unterminated comment", 1},
        {"y = nosuchfn(1);", "unknown function nosuchfn", 1},
        {"y = 1;\nend;", "END without a matching DO", 2},
        {"c = 'a'; c = 1;", "wrong type", 1},
        {"y = 'a' + 1;", "numeric value is needed", 1},
        {"do i = 1 to 3; y = i;", "DO block without END", 1},
        {"leave;", "outside a DO loop", 1},
        {"y = abcdefghijabcdefghijabcdefghijabc;", "longer than 32 characters", 1},
        {"array a[3] a1-a3111111111111111111111;", "invalid variable range", 1},
        {"array a[3] a3-a1;", "invalid variable range", 1},
        {"array a[1e65];", "too many elements", 1},
        {"array a[2] $ 1e12;", "expected a length", 1},
    };
    for (const E& c : cases) {
        Program p;
        p.add_text(c.text);
        EXPECT_GT(p.compile(), 0) << c.text;
        // Stops here if there is no error record, because the checks below read the first one.
        ASSERT_FALSE(p.errors().empty()) << c.text;
        EXPECT_NE(p.errors()[0].message.find(c.fragment), std::string::npos)
            << c.text << " -> " << p.errors()[0].message;
        EXPECT_EQ(p.errors()[0].line, c.line) << c.text;
    }
}

TEST(ProgLanguage, DeepNestingIsAnErrorNotACrash) {
    // The parentheses balance and the expression is valid, so depth is the only reason to refuse
    // it. A recursive parser without a limit could exhaust the stack on such input.
    std::string text = "y = ";
    for (int i = 0; i < 5000; ++i) text += "(";
    text += "1";
    for (int i = 0; i < 5000; ++i) text += ")";
    text += ";";
    Program p;
    p.add_text(text);
    EXPECT_GT(p.compile(), 0);
    EXPECT_NE(p.errors()[0].message.find("nested too deeply"), std::string::npos);
}

TEST(ProgLanguage, DependenciesFollowDataAndControl) {
    Program p;
    // b takes x through a, and z through the IF around its assignment; d takes both through b. a
    // is assigned before the IF, so z does not reach it, and c is a constant with no dependencies
    // at all.
    p.add_text("a = x * 2; if z > 0 then b = a; c = 5; d = c + b;");
    ASSERT_EQ(p.compile(), 0);
    const int a = p.find("a"), b = p.find("b"), d = p.find("d"), x = p.find("x"), z = p.find("z"), c = p.find("c");
    EXPECT_TRUE(p.depends_on(b, x));
    EXPECT_TRUE(p.depends_on(b, z));  // control
    EXPECT_TRUE(p.depends_on(d, x));  // transitive
    EXPECT_FALSE(p.depends_on(a, z));
    EXPECT_FALSE(p.depends_on(c, x));
    EXPECT_TRUE(p.dependencies(c).empty());
}

TEST(ProgLanguage, ListingShowsTheStatements) {
    Program p;
    p.add_text("if x > 0 then y = -(x + 1) * 2; else y = x ** 2;");
    ASSERT_EQ(p.compile(), 0);
    // The listing is rebuilt from the parsed program, not copied from the text: single statements
    // gain DO blocks, and ** loses its spaces. The parentheses around x + 1 must stay, as the
    // product would otherwise change.
    EXPECT_EQ(p.listing(),
              "if x > 0 then do;\n"
              "  y = -(x + 1) * 2;\n"
              "end; else do;\n"
              "  y = x**2;\n"
              "end;\n");
}
