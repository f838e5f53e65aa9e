// Realistic output through raw requests with the shipped templates: a
// covariance-parameter table with p-values, tests under a three-level BY
// group, a wide matrix that wraps, and a panel of four residual plots. The
// files stay in <tmp>/hostout_showcase for a reader to look at.
#include <cmath>
#include <cstring>

#include "host/out/graph_render.h"
#include "host/out/graph_template.h"
#include "host/out/number_format.h"
#include "host/out/table_template.h"
#include "host/out/tests/request_fixture.h"

namespace host::out::testing {
namespace {

// The settings point the fixture at the shipped template directory and at a fixed folder under the
// system temp directory. That folder is the same on every run, so the test that uses it clears it
// first.
struct Showcase : OutputFixture {
    void configure(OutputSettings& s) override {
        s.template_dir = std::filesystem::path(OVR_SOURCE_DIR) / "host/templates";
        s.out_dir = std::filesystem::temp_directory_path() / "hostout_showcase";
        s.program_name = "showcase";
        s.line_size = 100;
    }
    // Reads the directory back from the document, so the checks look where the output settings
    // really point.
    std::filesystem::path settings_dir() const { return doc_->settings().out_dir; }
};

// Picks the parser by file extension. A file that is neither .tpl nor .gtpl fails the test unless
// it is README.md, for which ok simply stays true.
TEST(ShippedTemplates, EveryTemplateParses) {
    auto root = std::filesystem::path(OVR_SOURCE_DIR) / "host/templates";
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::string text = read_file(e.path()), error;
        bool ok = true;
        if (e.path().extension() == ".tpl") {
            TableTemplate t;
            ok = parse_table_template(text, e.path().filename().string(), &t, &error);
        } else if (e.path().extension() == ".gtpl") {
            GraphTemplate g;
            ok = parse_graph_template(text, e.path().filename().string(), &g, &error);
        } else if (e.path().filename() != "README.md") {
            // A non-fatal failure, so the loop still goes through the remaining files.
            ADD_FAILURE() << "unexpected file " << e.path();
        }
        EXPECT_TRUE(ok) << error;
        ++n;
    }
    // Guards against a nearly empty directory, where the loop would otherwise pass with almost
    // nothing parsed. README.md counts too.
    EXPECT_GT(n, 5);
}

// Defines the columns (kind, buffer, name, label) of a table in one go.
struct Col {
    // The code must agree with the type behind buffer: in this file 6 goes with char arrays, 3
    // with int32_t and 5 with double.
    int kind;
    // Callers rewrite this memory before each emitted row, so it has to stay alive until the last
    // row is out.
    void* buffer;
    const char* name;
    const char* label;
    // Zero means that no character length is sent; the character columns here set it to the size
    // of their array.
    int width = 0;
};

// Runs the requests in a fixed order: create, title, one definition per column, end of columns. It
// checks with EXPECT because the ASSERT macros cannot be used in a function that returns a value.
// The caller still has to emit the rows and finish the table.
OutputObject* table(OutputFixture& f, OutputObject* manager, const char* name, const char* title,
                    const std::vector<Col>& cols) {
    OutputObject* t = f.new_table(manager, name, title);
    Args a;
    a.s(kPropAttributeName, "Title").s(kPropAttributeValue, title);
    EXPECT_EQ(f.call(t, kMethodSetAttribute, a), 0);
    for (const Col& c : cols) {
        Args d;
        d.i(kPropDataKind, c.kind);
        if (c.width > 0) d.i(kPropCharLength, c.width);
        d.buf(kPropDataBuffer, c.buffer).s(kPropName, c.name).s(kPropLabel, c.label);
        EXPECT_EQ(f.call(t, kMethodDefineColumn, d), 0);
    }
    EXPECT_EQ(f.call(t, kMethodEndColumns), 0);
    return t;
}

// Fills a fixed-width field with blanks and copies the text over them, without a terminating null.
// "Time" in a width of 10 becomes four letters and six blanks; text longer than the width is cut.
void put(char* buf, int width, const std::string& s) {
    std::memset(buf, ' ', static_cast<std::size_t>(width));
    std::memcpy(buf, s.data(), std::min<std::size_t>(s.size(), static_cast<std::size_t>(width)));
}

TEST_F(Showcase, RealisticTablesAndResidualPanel) {
    // Files left by an earlier run go first, so the checks at the end cannot pass on old output.
    std::filesystem::remove_all(settings_dir());
    OutputObject* manager = make_manager();

    // Covariance parameters with Wald tests.
    char parm[16], subj[8];
    // The columns are bound to the addresses of these variables, and each pass of the row loop
    // overwrites them before it emits.
    double est, se, z, p;
    OutputObject* cp = table(*this, manager, "CovParms", "Covariance Parameter Estimates",
                             {{6, parm, "CovParm", "Cov Parm", 16},
                              {6, subj, "Subject", "Subject", 8},
                              {5, &est, "Estimate", "Estimate"},
                              {5, &se, "StdErr", "Standard Error"},
                              {5, &z, "ZValue", "Z Value"},
                              {5, &p, "ProbZ", "Pr > Z"}});
    struct R {
        const char* a;
        const char* b;
        double e, s, z, p;
    };
    // The p-values 9.1e-8 and 6.2e-31 are far below 0.0001, the case the listing check for
    // "<.0001" looks for, while 0.0642 and 0.0448 are ordinary ones.
    for (R r : {R{"UN(1,1)", "Person", 5.786, 1.1094, 5.22, 9.1e-8},
                R{"UN(2,1)", "Person", -0.2900, 0.1567, -1.85, 0.0642},
                R{"UN(2,2)", "Person", 0.03253, 0.01917, 1.70, 0.0448},
                R{"Residual", "", 1.7162, 0.1492, 11.50, 6.2e-31}}) {
        put(parm, 16, r.a);
        put(subj, 8, r.b);
        est = r.e, se = r.s, z = r.z, p = r.p;
        ASSERT_EQ(call(cp, kMethodEmitRow), 0);
    }
    finish_table(manager, cp, "Vell.Korvel.CovParms");

    // Type 3 tests under a three-level BY group.
    char effect[12];
    int32_t ndf, ddf;
    double fval, pf;
    const char* sites[] = {"North", "South"};
    int g = 0;
    for (const char* sex : {"F", "M"})
        for (const char* site : sites)
            for (int age : {12, 14}) {
                // The break leaves only the age loop, but g keeps growing, so each later age loop
                // stops on its first pass. Tables appear for F/North/12, F/North/14 and F/South/12
                // only.
                if (++g > 3) break;
                // Set before the group's table is created. The second group gives the "Sex=F
                // Site=North Age=14" text that is searched for in the listing.
                session_->set_by_line(std::string("Sex=") + sex + " Site=" + site +
                                      " Age=" + std::to_string(age));
                OutputObject* t3 = table(*this, manager, "Tests3", "Type 3 Tests of Fixed Effects",
                                         {{6, effect, "Effect", "Effect", 12},
                                          {3, &ndf, "NumDF", "Num DF"},
                                          {3, &ddf, "DenDF", "Den DF"},
                                          {5, &fval, "FValue", "F Value"},
                                          {5, &pf, "ProbF", "Pr > F"}});
                for (int k = 0; k < 3; ++k) {
                    put(effect, 12, k == 0 ? "Trt" : k == 1 ? "Time" : "Trt*Time");
                    // Gives 1, 3 and 3 for the three effects.
                    ndf = k == 1 ? 3 : 1 + k;
                    ddf = 54 - g;
                    // Falls steeply from effect to effect: for g = 1 the values are 37.87, 5.37
                    // and about 1.04.
                    fval = std::pow(7.5, 2 - k) / (g + 0.5) + 0.37;
                    // For g = 1 this yields 8.1e-9, 8.1e-5 and 0.81, so one table holds both tiny
                    // and large p-values.
                    pf = std::pow(10.0, -4.0 * (2 - k) / g) * 0.81;
                    ASSERT_EQ(call(t3, kMethodEmitRow), 0);
                }
                finish_table(manager, t3, "Vell.Korvel.Tests3");
            }
    // Replaces the last group's line before the tables that belong to no group.
    session_->set_by_line("");

    // A 14-column matrix that wraps.
    int32_t row;
    char eff[10];
    double cell[14];
    std::vector<Col> mcols = {{3, &row, "Row", "Row"}, {6, eff, "Effect", "Effect", 10}};
    std::vector<std::string> names, labels;
    names.reserve(14);
    labels.reserve(14);
    for (int j = 0; j < 14; ++j) {
        names.push_back("Col" + std::to_string(j + 1));
        labels.push_back(names.back());
    }
    // The columns keep raw pointers into names and labels, so this loop runs only after both
    // vectors are complete. Growing them later could move the strings and leave the pointers
    // dangling.
    for (int j = 0; j < 14; ++j)
        mcols.push_back({5, &cell[j], names[static_cast<std::size_t>(j)].c_str(),
                         labels[static_cast<std::size_t>(j)].c_str()});
    OutputObject* gm = table(*this, manager, "G", "Estimated G Matrix", mcols);
    for (int i = 0; i < 4; ++i) {
        row = i + 1;
        put(eff, 10, i % 2 == 0 ? "Intercept" : "Time");
        // Where j % 4 equals i the cell is large, so row 0 has 5.786 in columns 1, 5, 9 and 13.
        // The other cells change sign or vanish with (i + j) % 3: in row 0, j = 2 gives about
        // -0.097 and j = 3 gives 0.0725.
        for (int j = 0; j < 14; ++j)
            cell[j] = (i == j % 4) ? 5.786 - 0.5 * i : -0.29 / (1 + i + j) * ((i + j) % 3 - 1);
        ASSERT_EQ(call(gm, kMethodEmitRow), 0);
    }
    finish_table(manager, gm, "Vell.Korvel.G");

    // The residual panel from a hidden data object.
    OutputObject* hid = new_table(manager, "Residuals", "Residuals");
    double pred, resid;
    Args c1, c2;
    c1.i(kPropDataKind, 5).buf(kPropDataBuffer, &pred).s(kPropName, "Pred");
    c2.i(kPropDataKind, 5).buf(kPropDataBuffer, &resid).s(kPropName, "Resid");
    ASSERT_EQ(call(hid, kMethodDefineColumn, c1), 0);
    ASSERT_EQ(call(hid, kMethodDefineColumn, c2), 0);
    // The bind request also returns an object, read back as bind.object(0). Both the publish
    // request and the graph request below refer to the data through it.
    Args bind;
    bind.out(kPropTemplateObject)
        .obj(kPropTemplateObject, hid)
        .s(kPropTemplatePath, "Vell.Korvel.Phantom.Residuals");
    ASSERT_EQ(call(manager, kMethodBindTemplate, bind), 0);
    double sum = 0, ss = 0;
    for (int i = 0; i < 120; ++i) {
        pred = 18 + 9 * std::sin(0.37 * i) + 0.05 * i;
        // The fractional part of a multiple of the golden ratio spreads the points evenly over 0
        // to 1 without a random generator, so each run draws the same panel: 0, 0.618, 0.236 and
        // so on.
        double u = (i * 0.618033988749895) - std::floor(i * 0.618033988749895);
        // Scaling u into 0.005 to 0.995 keeps the quantile finite, even for u = 0 in the first
        // row. Row 17 is raised by 4.5 to act as an outlier.
        resid = 1.3 * normal_quantile(0.005 + 0.99 * u) + (i == 17 ? 4.5 : 0);
        sum += resid;
        ss += resid * resid;
        ASSERT_EQ(call(hid, kMethodEmitRow), 0);
    }
    ASSERT_EQ(call(hid, kMethodClose), 0);
    Args pub;
    pub.obj(kPropTemplateObject, bind.object(0));
    ASSERT_EQ(call(manager, kMethodPublish, pub), 0);
    // Sample standard deviation from the running sums. The 120 and 119 must follow the row count
    // of the loop above, as must the _NOBS value below.
    double sd = std::sqrt((ss - sum * sum / 120) / 119);
    // Each attribute name is directly followed by its value, so the order of these calls matters.
    // "Pred" and "Resid" must match the column names defined on the hidden object.
    Args graph;
    graph.s(kPropName, "ResidualPanel")
        .s(kPropLabel, "Conditional Residuals for Weight")
        .s(kPropTemplatePath, "Vell.Korvel.Graphics.ResidualPanel")
        .obj(kPropGraphData, bind.object(0), kTagGraphData)
        .s(kPropAttributeName, "_TITLE")
        .s(kPropAttributeValue, "Conditional Residuals for Weight")
        .s(kPropAttributeName, "_PREDICTED")
        .s(kPropAttributeValue, "Pred")
        .s(kPropAttributeName, "_RESIDUAL")
        .s(kPropAttributeValue, "Resid")
        .s(kPropAttributeName, "_NOBS")
        .i(kPropAttributeValue, 120)
        .s(kPropAttributeName, "_RESSD")
        .s(kPropAttributeValue, format_number_trimmed(sd, *parse_format("8.4")));
    ASSERT_EQ(call(manager, kMethodRenderGraph, graph), 0);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // log.
    EXPECT_TRUE(log_.empty()) << log_.front();
    // The session is finished before the output files are read back.
    session_->finish();

    std::string lst = read_file(settings_dir() / "showcase.lst");
    std::string html = read_file(settings_dir() / "showcase.html");
    EXPECT_NE(lst.find("Pr > Z"), std::string::npos);
    EXPECT_NE(lst.find("<.0001"), std::string::npos);
    EXPECT_NE(lst.find(" Sex=F Site=North Age=14 "), std::string::npos);
    // The last matrix column must still be in the listing although the table is too wide for one
    // block of 100 characters.
    EXPECT_NE(lst.find("Col14"), std::string::npos);
    EXPECT_NE(html.find("<svg"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(settings_dir() / "graphs" / "ResidualPanel-1.svg"));
}

}  // namespace
}  // namespace host::out::testing
