// The PROC statement's PLOTS= requests against the model and the run's
// graphics: PLOTS=NONE and graphics off leave every graph out, LS-means plots
// included, with a note; the requests a model cannot serve are refused with a
// note of their own each, and a step left with no plot says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "host/cli/run_program.h"
#include "host/core/run_config.h"

namespace {

namespace fs = std::filesystem;

// What one host run leaves behind: run() fills it from the return value of runProgram, the log
// file and the SVG files on disk. The test reads the step statuses and notes out of the log text,
// so a failure can print the whole log.
struct PlotRun {
    int status = 0;
    std::string log;
    int graphs = 0;
};

// A program on the example data, with graphics on or off (`--no-html`).
PlotRun run(const std::string& name, const std::string& program, bool graphics) {
    const fs::path out = examples_test::program_runs("ovr_plot_requests").root() / name;
    // Clears what an earlier run under the same name left; old SVG files would otherwise be added
    // to the graph count.
    fs::remove_all(out);
    fs::create_directories(out);
    // The stream is a temporary, closed at the end of this statement, so the program is fully on
    // disk before runProgram reads it.
    std::ofstream(out / (name + ".ovr")) << program;
    ::host::RunConfig c;
    c.programPath = (out / (name + ".ovr")).string();
    c.programName = name;
    c.dataDir = (fs::path(OVR_EXAMPLES_DIR) / "data").string();
    c.outDir = out.string();
    c.quiet = true;
    c.noHtml = !graphics;
    PlotRun r;
    r.status = ::host::cli::runProgram(c);
    // The log is found by the program name set above, in the same directory as the program; the
    // two names must stay equal.
    std::ifstream in(out / (name + ".log"));
    r.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The directory may be absent when nothing was drawn, and directory_iterator throws on a
    // missing path; the count then stays 0.
    if (fs::exists(out / "graphs"))
        for (const auto& f : fs::directory_iterator(out / "graphs")) r.graphs += f.path().extension() == ".svg";
    return r;
}

int count(const std::string& log, const std::string& text) {
    int n = 0;
    // Each search restarts one character past the last match, so the loop moves on and ends at
    // npos.
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// These are case-sensitive fragments of the notes, and none may contain another, or one note would
// count for two. The multinomial text ends in a lower-case "graphics are off" and so does not
// match kGraphicsOff.
constexpr const char* kNoneWithOthers = "PLOTS=NONE cannot be combined with other plot requests";
constexpr const char* kGraphicsOff = "Graphics are off: the PLOTS= requests are ignored.";
constexpr const char* kNothingLeft = "No plot request is left to serve";
constexpr const char* kMultinomial = "not drawn for a multinomial response; graphics are off";
constexpr const char* kMultinomialOdds = "only the odds ratio plot is drawn";
constexpr const char* kBlup = "The model has no G-side random effects: the BLUP residual plots";
constexpr const char* kPseudo = "BOXPLOT(PSEUDO) is ignored";
constexpr const char* kMarginalIntegral = "without the random effects (NOBLUP) are not available with METHOD=LAPLACE";
constexpr const char* kStudentIlink = "STUDENTPANEL on the data scale (ILINK) needs the identity link";
constexpr const char* kPearsonIlink = "PEARSONPANEL on the data scale without the random effects";

// Each request with the note it gets (once), the notes it must not get,
// the step's status and the number of graphs drawn.
TEST(PlotRequests, RequestsNotesAndGraphsDrawn) {
    const std::string twoway = "proc peltrax data=twoway";
    // The upper-case PLOTS is a placeholder that cbpp() replaces; it must occur once, as only the
    // first match is substituted.
    const std::string cbpp_laplace =
        "proc peltrax data=cbpp method=laplace PLOTS; class herd period; "
        "model incidence/size = period; random intercept / subject=herd; run;";
    // An empty method drops the method option, giving "proc peltrax data=cbpp plots=...;". Any
    // other value just keeps method=laplace: its text is not inserted.
    auto cbpp = [&](const std::string& plots, const std::string& method) {
        std::string p = cbpp_laplace;
        p.replace(p.find("PLOTS"), 5, plots);
        // 15 is the length of " method=laplace" with its leading space; the count must change with
        // that text.
        if (method.empty()) p.replace(p.find(" method=laplace"), 15, "");
        return p;
    };
    struct Case {
        // Also names the run's directory, program and log, so it must be unique and usable as a
        // file name.
        const char* name;
        std::string program;
        bool graphics;
        std::vector<const char*> notes;
        int status;
        int graphs;  // -1: at least one
    } cases[] = {
        {"none_lsmeans", twoway + " plots=none; class A B; model y = A B; lsmeans A / plots=diffplot; run;", true,
         {kNoneWithOthers}, 0, 0},
        {"none_alone", twoway + " plots=none; class A B; model y = A B; lsmeans A; run;", true, {}, 0, 0},
        {"off_lsmeans", twoway + "; class A B; model y = A B; lsmeans A / plots=diffplot; run;", false,
         {kGraphicsOff}, 4, 0},
        {"off_plots", twoway + " plots=residualpanel; class A B; model y = A B; run;", false, {kGraphicsOff}, 4, 0},
        {"off_none", twoway + " plots=none; class A B; model y = A B; run;", false, {}, 0, 0},
        {"on_lsmeans", twoway + "; class A B; model y = A B; lsmeans A / plots=diffplot; run;", true, {}, 0, 1},
        {"blup_fixed", twoway + " plots=residualpanel(blup); class A B; model y = A B; run;", true, {kBlup}, 0, 1},
        {"multinomial", "proc peltrax data=glmcounts plots=residualpanel; class grp; model grp = x / dist=multinomial; run;",
         true, {kMultinomial}, 0, 0},
        {"multinomial_odds",
         "proc peltrax data=glmcounts plots=(residualpanel oddsratio); class grp; "
         "model grp = x / dist=multinomial oddsratio; run;",
         true, {kMultinomialOdds}, 0, 1},
        {"laplace_noblup", cbpp("plots=studentpanel(noblup)", "laplace"), true, {kMarginalIntegral, kNothingLeft}, 0, 0},
        {"laplace_blup", cbpp("plots=studentpanel(blup)", "laplace"), true, {}, 0, 1},
        {"student_ilink", cbpp("plots=studentpanel(ilink)", "laplace"), true, {kStudentIlink, kNothingLeft}, 0, 0},
        {"pearson_ilink", cbpp("plots=pearsonpanel(noblup ilink)", ""), true, {kPearsonIlink, kNothingLeft}, 0, 0},
        {"pearson_blup_ilink", cbpp("plots=pearsonpanel(blup ilink)", ""), true, {}, 0, 1},
        {"box_pseudo", cbpp("plots=boxplot(pseudo)", "laplace"), true, {kPseudo}, 0, -1},
    };
    // Only notes listed here are checked. A new constant left out would go untested even in a case
    // that expects it.
    const std::vector<const char*> all = {kNoneWithOthers, kGraphicsOff,      kNothingLeft,  kMultinomial,
                                          kMultinomialOdds, kBlup,            kPseudo,       kMarginalIntegral,
                                          kStudentIlink,    kPearsonIlink};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlotRun r = run(c.name, c.program, c.graphics);
        const std::vector<int> status = examples_test::step_statuses(r.log);
        // Comparing whole vectors also fails when the log shows no step or more than one.
        EXPECT_EQ(status, std::vector<int>{c.status}) << r.log;
        for (const char* note : all) {
            // This compares pointers, not text: cases must use the constants above, since a
            // retyped literal may have another address. For laplace_noblup two of the ten notes
            // are wanted once and the other eight must be absent.
            const bool want = std::find(c.notes.begin(), c.notes.end(), note) != c.notes.end();
            EXPECT_EQ(count(r.log, note), want ? 1 : 0) << note << "\n" << r.log;
        }
        if (c.graphs < 0)
            EXPECT_GT(r.graphs, 0);
        else
            EXPECT_EQ(r.graphs, c.graphs);
    }
}

}  // namespace
