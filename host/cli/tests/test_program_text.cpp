// Splitting programs into steps, and reading the command line.
#include <gtest/gtest.h>

#include "host/cli/arguments.h"
#include "host/cli/program_text.h"

using namespace host::cli;

TEST(ProgramText, StepsEndAtRunQuitTheNextProcOrTheEnd) {
    auto r = splitProgram(
        "/* a comment with proc inside; run; */\n"
        "proc KORVEL data=a;\n"
        "  model y = x;  /* note */\n"
        "run;\n"
        "proc peltrax data=b; model y=x; quit;\n"
        "PROC korvel data=c;\n"
        "  title 'run; is text here';\n"
        "proc peltrax data=d\n");
    // Stops the test here on a wrong count, because the checks below index up to steps[3].
    ASSERT_EQ(r.steps.size(), 4u);
    EXPECT_EQ(r.steps[0].procedure, "KORVEL");
    // The text leaves out the proc keyword and the closing run;. The blanks left by the note are
    // trimmed from the end, while the inner newline and indentation stay.
    EXPECT_EQ(r.steps[0].text, "KORVEL data=a;\n  model y = x;");
    EXPECT_EQ(r.steps[0].firstLine, 2);
    // The closing run; counts towards the step's line range although its text is dropped.
    EXPECT_EQ(r.steps[0].lastLine, 4);
    // The procedure name is folded to upper case; the step text keeps the case it was written in.
    EXPECT_EQ(r.steps[1].procedure, "PELTRAX");
    EXPECT_EQ(r.steps[1].text, "peltrax data=b; model y=x;");
    EXPECT_EQ(r.steps[2].text, "korvel data=c;\n  title 'run; is text here';");
    EXPECT_EQ(r.steps[3].text, "peltrax data=d");
    EXPECT_EQ(r.steps[3].firstLine, 8);
    EXPECT_TRUE(r.stray.empty());
}

TEST(ProgramText, CommentsBecomeBlanksAndStrayTextIsReported) {
    // Each comment character becomes one blank and the newline survives: four blanks, a newline,
    // four blanks. Offsets and line numbers therefore still match the source.
    EXPECT_EQ(blankComments("a/* x\ny */b"), "a    \n    b");
    EXPECT_EQ(blankComments("'/* kept */'"), "'/* kept */'");
    // An unclosed comment is blanked to the end of the text and the length stays the same.
    EXPECT_EQ(blankComments("a /* open to the end"), "a                   ");
    // Stray text is tried on both sides of a step. The last word merely begins with run, and is
    // reported whole with its own line number.
    auto r = splitProgram("data x; set y;\nproc korvel; run;\nrunning");
    ASSERT_EQ(r.steps.size(), 1u);
    ASSERT_EQ(r.stray.size(), 2u);
    EXPECT_EQ(r.stray[0].line, 1);
    EXPECT_EQ(r.stray[0].text, "data x; set y;");
    EXPECT_EQ(r.stray[1].line, 3);
    EXPECT_EQ(r.stray[1].text, "running");
    EXPECT_TRUE(splitProgram("").steps.empty());
}

TEST(Arguments, ReadsEverySetting) {
    std::string error;
    auto p = parseArguments({"dir/my-prog.v2.ovr",
                             "--data",
                             "d",
                             "--out",
                             "o",
                             "--option",
                             "THREADS=4",
                             "--macro",
                             "_testthread=1",
                             "--set",
                             "OSENV.OVR_RNG_METHOD=MT64",
                             "--memsize",
                             "64",
                             "--fixed-clock",
                             "1000",
                             "--cpu-baseline",
                             "--no-html",
                             "--no-graphics",
                             "--echo-log",
                             "--stop-on-error",
                             "--quiet",
                             "--poison",
                             "--fail-alloc-after",
                             "5",
                             "--fail-write-after",
                             "3",
                             "--lib",
                             "mine=/x"},
                            &error);
    ASSERT_TRUE(p.has_value()) << error;
    const host::RunConfig& c = p->config;
    // The folder and the final .ovr go, then the hyphen and the remaining dot each become an
    // underscore.
    EXPECT_EQ(c.programName, "my_prog_v2");  // a safe name for the log and listing files
    EXPECT_EQ(c.dataDir, "d");
    EXPECT_EQ(c.outDir, "o");
    // An option is split at the equals sign and its value is kept as text, unlike the numeric
    // settings below.
    EXPECT_EQ(c.options.at(0).second, "4");
    EXPECT_EQ(c.settings.at(0).first, "OSENV.OVR_RNG_METHOD");
    EXPECT_EQ(c.memsizeKb, 64);
    EXPECT_EQ(c.fixedClockMs, 1000);
    EXPECT_EQ(c.failAllocAfter, 5);
    EXPECT_EQ(c.failWriteAfter, 3);
    // The library name is stored in upper case, so lookups must use that form; the path is left as
    // given.
    EXPECT_EQ(c.libraries.at("MINE"), "/x");
    EXPECT_TRUE(c.cpuBaseline && c.noHtml && c.noGraphics && c.echoLog && c.stopOnError &&
                c.quiet && c.poison);
}

TEST(Arguments, RefusesWhatItCannotUse) {
    // The rows cover, in order: no program, a missing value, a missing equals sign, a negative
    // count, unusable names, a non-number, a negative clock, a slash in a library name, a second
    // program and an unknown option.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"p.ovr", "--data"},
        {"p.ovr", "--option", "THREADS"},
        {"p.ovr", "--fail-write-after", "-1"},
        {"p.ovr", "--option", "../x=1"},
        {"p.ovr", "--set", "a b=1"},
        {"p.ovr", "--memsize", "lots"},
        {"p.ovr", "--fixed-clock", "-1"},
        {"p.ovr", "--lib", "a/b=dir"},
        {"p.ovr", "q.ovr"},
        {"p.ovr", "--what"},
    };
    for (const auto& args : bad) {
        std::string error;
        // Calling back() on the empty first row would be undefined, hence the test for empty().
        EXPECT_FALSE(parseArguments(args, &error).has_value()) << (args.empty() ? "" : args.back());
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    // A version request is complete without a program, although an empty argument list is refused.
    EXPECT_TRUE(parseArguments({"--version"}, &error).value().version);
    EXPECT_EQ(parseArguments({"-"}, &error).value().config.programName, "program");
}
