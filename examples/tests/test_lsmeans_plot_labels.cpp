// The LS-means plots name the response and the levels by their labels: the
// mean, control and analysis-of-means plots take the response's label for
// the LS-mean axis (an events/trials response joins the two, each falling
// back to its name), the control and analysis-of-means plots the label of
// the effect's one CLASS variable for the level axis; the difference plot
// keeps the names. Inverse-linked means say so around the label. Both
// procedures, on copies of the example data whose sidecar gives labels.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"

namespace {

namespace fs = std::filesystem;

// Both the data folders and the program runs go through this one object, so the copies made by
// data_with sit under the same root as the runs.
const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_lsmeans_plot_labels");

// A data folder with copies of glmcounts and cbpp and the sidecar `meta`
// (name,label rows) for each.
fs::path data_with(const std::string& name, const std::string& counts_meta, const std::string& cbpp_meta) {
    // The folder carries the case's name, so cases with different sidecars never read each other's
    // labels.
    const fs::path dir = kRuns.root() / ("data_" + name);
    fs::create_directories(dir);
    for (const char* set : {"glmcounts", "cbpp"})
        fs::copy_file(fs::path(OVR_EXAMPLES_DIR) / "data" / (std::string(set) + ".csv"), dir / (std::string(set) + ".csv"),
                      fs::copy_options::overwrite_existing);
    // Callers pass only the label rows, each ending in a newline, because the header is added
    // here. An empty string writes no sidecar at all, which is how a case leaves a data set
    // without labels. The temporary stream closes at the end of the statement, so the file is
    // complete before the function returns.
    if (!counts_meta.empty()) std::ofstream(dir / "glmcounts.csv.meta") << "name,label\n" << counts_meta;
    if (!cbpp_meta.empty()) std::ofstream(dir / "cbpp.csv.meta") << "name,label\n" << cbpp_meta;
    return dir;
}

// The texts of a graph (its SVG text elements).
std::set<std::string> texts_of(const fs::path& svg) {
    // A graph that can't be opened reads as an empty string and so gives an empty set, which the
    // test rejects.
    std::ifstream in(svg);
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> out;
    // Takes what lies between each '>' and the next '<': <text x="1">grp</text> yields "grp".
    // Adjacent tags such as "><" have nothing between them and are skipped, while blanks or line
    // breaks between tags do enter the set. Entities stay as written in the file.
    for (size_t at = s.find('>'); at != std::string::npos; at = s.find('>', at + 1)) {
        const size_t end = s.find('<', at);
        if (end == std::string::npos) break;
        if (end > at + 1) out.insert(s.substr(at + 1, end - at - 1));
    }
    return out;
}

// Texts are compared whole, not as substrings: "count LS-Mean" is not found in a graph whose text
// is "Inverse Linked count LS-Mean".
struct Plot {
    const char* graph;                 // file under graphs/
    std::vector<std::string> present;  // texts it shows
    std::vector<std::string> absent;   // texts it must not show
};

// The name serves as run name, data folder suffix and trace text, so it must be unique. Graphs a
// case doesn't list go unchecked.
struct Case {
    const char* name;
    const char* counts_meta;
    const char* cbpp_meta;
    const char* program;
    std::vector<Plot> plots;
};

// The number in a graph's file name counts plots of the same kind across the steps: the
// inverse-linked mean plot of the first step is MeanPlot-1 and the plain one of the second is
// MeanPlot-2. Reordering the steps would break the expectations below.
const char* const kPeltrax =
    "proc peltrax data=glmcounts; class grp; model count = grp x / dist=poisson;\n"
    "  lsmeans grp / ilink cl diff plots=(meanplot(cl ilink) diffplot); run;\n"
    "proc peltrax data=glmcounts; class grp; model count = grp x / dist=poisson;\n"
    "  lsmeans grp / diff=control plots=(meanplot controlplot); run;\n"
    "proc peltrax data=glmcounts; class grp; model count = grp x / dist=poisson;\n"
    "  lsmeans grp / diff=anom plots=(anomplot); run;\n";
// Without the ilink option the mean plot's axis text has no "Inverse Linked" prefix.
const char* const kKorvel =
    "proc korvel data=glmcounts; class grp; model count = grp x;\n"
    "  lsmeans grp / diff plots=(meanplot diffplot); run;\n"
    "proc korvel data=glmcounts; class grp; model count = grp x;\n"
    "  lsmeans grp / diff=control plots=(controlplot); run;\n";
// Only incidence gets a label in the cases below, so "Cases/size" shows that each half of the
// response is looked up separately.
const char* const kTrials =
    "proc peltrax data=cbpp; class herd period; model incidence/size = period / dist=binomial;\n"
    "  lsmeans period / diff=control plots=(meanplot controlplot); run;\n"
    "proc peltrax data=cbpp; class herd period; model incidence/size = period / dist=binomial;\n"
    "  lsmeans period / diff plots=(diffplot); run;\n";

TEST(LsmeansPlotLabels, NameTheResponseAndTheLevels) {
    // The cases keep pointers into this string through c_str(), so it must outlive the loop over
    // them.
    const std::string both = "count,Count of events\ngrp,Treatment group\n";
    const std::vector<Case> cases = {
        {"peltrax_none", "", "", kPeltrax,
         {{"MeanPlot-1.svg", {"Inverse Linked count LS-Mean", "grp"}, {}},
          {"DiffPlot-1.svg", {"count Comparisons for grp"}, {}},
          {"ControlPlot-1.svg", {"count LS-Mean", "grp"}, {}},
          {"AnomPlot-1.svg", {"count LS-Mean", "grp"}, {}}}},
        {"peltrax_response", "count,Count of events\n", "", kPeltrax,
         {{"MeanPlot-1.svg", {"Inverse Linked Count of events LS-Mean"}, {"Inverse Linked count LS-Mean"}},
          {"MeanPlot-2.svg", {"Count of events LS-Mean"}, {}},
          {"DiffPlot-1.svg", {"count Comparisons for grp"}, {"Count of events Comparisons for grp"}},
          {"ControlPlot-1.svg", {"Count of events LS-Mean", "grp"}, {"Treatment group"}},
          {"AnomPlot-1.svg", {"Count of events LS-Mean", "grp"}, {}}}},
        {"peltrax_class", "grp,Treatment group\n", "", kPeltrax,
         {{"MeanPlot-1.svg", {"Inverse Linked count LS-Mean"}, {}},
          {"DiffPlot-1.svg", {"count Comparisons for grp"}, {}},
          {"ControlPlot-1.svg", {"count LS-Mean", "Treatment group"}, {}},
          {"AnomPlot-1.svg", {"count LS-Mean", "Treatment group"}, {}}}},
        {"peltrax_both", both.c_str(), "", kPeltrax,
         {{"ControlPlot-1.svg", {"Count of events LS-Mean", "Treatment group"}, {}},
          {"AnomPlot-1.svg", {"Count of events LS-Mean", "Treatment group"}, {}}}},
        {"trials_one_label", "", "incidence,Cases\n", kTrials,
         {{"MeanPlot-1.svg", {"Cases/size LS-Mean"}, {}},
          {"ControlPlot-1.svg", {"Cases/size LS-Mean", "period"}, {}},
          {"DiffPlot-1.svg", {"incidence/size Comparisons for period"}, {}}}},
        {"trials_none", "", "", kTrials,
         {{"MeanPlot-1.svg", {"incidence/size LS-Mean"}, {}},
          {"ControlPlot-1.svg", {"incidence/size LS-Mean"}, {}}}},
        {"korvel_none", "", "", kKorvel,
         {{"MeanPlot-1.svg", {"count LS-Mean", "grp"}, {}},
          {"DiffPlot-1.svg", {"count Comparisons for grp"}, {}},
          {"ControlPlot-1.svg", {"count LS-Mean", "grp"}, {}}}},
        {"korvel_both", both.c_str(), "", kKorvel,
         {{"MeanPlot-1.svg", {"Count of events LS-Mean"}, {"count LS-Mean"}},
          {"DiffPlot-1.svg", {"count Comparisons for grp"}, {}},
          {"ControlPlot-1.svg", {"Count of events LS-Mean", "Treatment group"}, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a failing value, so a run that never sets it can't pass as 0.
        int status = -1;
        // The data folder is built while the arguments are evaluated, so the copies and sidecars
        // exist before the program starts.
        const fs::path out = kRuns.run(c.name, c.program, &status, data_with(c.name, c.counts_meta, c.cbpp_meta));
        EXPECT_EQ(status, 0) << out;
        for (const Plot& p : c.plots) {
            const std::set<std::string> t = texts_of(out / "graphs" / p.graph);
            // Without this check a missing graph would satisfy every absent text.
            EXPECT_FALSE(t.empty()) << p.graph << " " << out;
            for (const std::string& s : p.present) EXPECT_EQ(t.count(s), 1u) << p.graph << ": " << s << " " << out;
            for (const std::string& s : p.absent) EXPECT_EQ(t.count(s), 0u) << p.graph << ": " << s << " " << out;
        }
    }
}

}  // namespace
