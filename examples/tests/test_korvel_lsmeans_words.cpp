// Words KORVEL's LSMEANS statement does not know, though other statements
// do: DIFF=ANOM, ADJUST=NELSON and PLOTS=ANOMPLOT are refused where they
// stand, the step ends with the syntax status and shows no differences.
// They used to be taken and then answered with all-pair differences, exact
// Dunnett p-values headed "None", or nothing at all.
#include <gtest/gtest.h>

#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

struct Word {
    const char* options;  // the LSMEANS options
    const char* message;  // what the log says
};

class KorvelLsmeansWords : public ::testing::TestWithParam<Word> {};

TEST_P(KorvelLsmeansWords, AreRefusedWithoutDifferences) {
    const Word& w = GetParam();
    const std::string program = std::string("proc korvel data=splitplot;\n  class wp A B;\n  model y = A B A*B;\n"
                                            "  random intercept / subject=wp;\n  lsmeans B / ") +
                                w.options + ";\nrun;\n";
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_korvel_lsmeans_words").once("words", program);
    EXPECT_EQ(examples_test::step_statuses(r.log), std::vector<int>{2000}) << r.log;
    EXPECT_NE(r.log.find(w.message), std::string::npos) << r.log;
    EXPECT_FALSE(examples_test::step_table(r.out, 1, "diffs").exists);
}

INSTANTIATE_TEST_SUITE_P(
    NotInTheStatement, KorvelLsmeansWords,
    ::testing::Values(Word{"diff=anom", "ANOM is not a valid value of DIFF in the LSMEANS statement"},
                      Word{"diff=control adjust=nelson", "NELSON is not a valid value of ADJUST in the LSMEANS"},
                      Word{"diff plots=anomplot", "ANOMPLOT is not a valid value of PLOTS in the LSMEANS"}));

}  // namespace
