// Hidden data objects, graph requests, data-set views, combined data objects,
// factoids, text lines and the string service, through raw requests.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "host/out/tests/request_fixture.h"

namespace host::out::testing {
namespace {

using GraphRequestTest = OutputFixture;

// A panel of two by two cells. Names with a dollar sign are variables that the graph request
// supplies as attributes, while Group is written directly as a column name and must exist in the
// data object.
constexpr const char* kPanel =
    "graph title=\"Residuals for $_DEPLABEL\" width=800 height=640\n"
    "lattice rows=2 columns=2\n"
    "cell title=\"Residual by Predicted\" xlabel=\"Predicted\" ylabel=\"Residual\"\n"
    "  scatter x=$_PREDICTED y=$_RESIDUAL\n"
    "  refline y=0\n"
    "cell title=\"Distribution\"\n"
    "  histogram x=$_RESIDUAL\n"
    "cell title=\"Q-Q Plot\"\n"
    "  qq y=$_RESIDUAL\n"
    "cell title=\"Residual by Group\"\n"
    "  box y=$_RESIDUAL category=Group\n"
    "  inset \"Observations: $_NOBS\"\n";

// A hidden "Residuals" object with Group, Pred and Resid, published; returns its handle.
OutputObject* residual_object(OutputFixture& f, OutputObject* manager, int n) {
    // The checks here are EXPECTs because the function returns a value, so a failed request does
    // not stop the ones after it.
    OutputObject* t = f.new_table(manager, "Residuals", "Residuals");
    // The columns read these locals by address at each emitted row. They end with this function,
    // so all rows are emitted and the table is closed before it returns.
    int32_t group = 0;
    double pred = 0, resid = 0;
    Args c1, c2, c3;
    c1.i(kPropDataKind, 3).buf(kPropDataBuffer, &group).s(kPropName, "Group");
    c2.i(kPropDataKind, 5).buf(kPropDataBuffer, &pred).s(kPropName, "Pred");
    c3.i(kPropDataKind, 5).buf(kPropDataBuffer, &resid).s(kPropName, "Resid");
    EXPECT_EQ(f.call(t, kMethodDefineColumn, c1), 0);
    EXPECT_EQ(f.call(t, kMethodDefineColumn, c2), 0);
    EXPECT_EQ(f.call(t, kMethodDefineColumn, c3), 0);
    EXPECT_EQ(f.call(t, kMethodEndColumns), 0);
    Args bind;  // the graphics form: 0 out, 0 table, path, 2640 slot, 784 out
    // The entries are read back by position below: 0 receives the handle, 3 the slot and 4 the
    // stored path, which must be the same pointer as the handle.
    bind.out(kPropTemplateObject)
        .obj(kPropTemplateObject, t)
        .s(kPropTemplatePath, "Vell.Korvel.Phantom.Residuals")
        .slot(kPropTemplateSlot, 1)
        .obj(kPropStoredPath, nullptr, kTagStoredPath);
    // Binding comes before the rows here, whereas finish_table binds after them; both orders work
    // as long as the table is still open.
    EXPECT_EQ(f.call(manager, kMethodBindTemplate, bind), 0);
    EXPECT_EQ(bind[3].value.out.slot, 1);
    EXPECT_EQ(bind[4].value.ptr, bind[0].value.ptr);
    for (int i = 0; i < n; ++i) {
        // Groups take turns, so 30 rows give 10 of each group and 9 rows put group 1 at rows 1, 4
        // and 7. The row counts and positions in the tests below rest on this.
        group = i % 3;
        pred = 10 + 0.5 * i;
        // A fixed formula instead of random numbers keeps runs repeatable, and the factor 1 to 3
        // gives the groups different spreads.
        resid = std::sin(1.7 * i) * (1 + group);
        EXPECT_EQ(f.call(t, kMethodEmitRow), 0);
    }
    EXPECT_EQ(f.call(t, kMethodClose), 0);
    Args pub;
    pub.obj(kPropTemplateObject, bind.object(0));
    EXPECT_EQ(f.call(manager, kMethodPublish, pub), 0);
    return bind.object(0);
}

TEST_F(GraphRequestTest, PanelOfFourResidualPlotsIsWrittenAndInlined) {
    // The folders are the lower-case form of the dotted path's leading components, while the last
    // component keeps its capitals.
    write_template("vell/korvel/graphics/ResidualPanel.gtpl", kPanel);
    OutputObject* manager = make_manager();
    OutputObject* data = residual_object(*this, manager, 30);
    Args g;
    // Attributes come as name and value pairs, so their order matters: a value belongs to the name
    // just before it. The value may be a string or an integer, as with _NOBS.
    g.s(kPropName, "ResidualPanel")
        .s(kPropLabel, "Conditional Residuals")
        .s(kPropGraphDescription, "Panel")
        .s(kPropTemplatePath, "Vell.Korvel.Graphics.ResidualPanel")
        .obj(kPropGraphData, data, kTagGraphData)
        .s(kPropAttributeName, "_DEPLABEL")
        .s(kPropAttributeValue, "Weight & <Height>")
        .s(kPropAttributeName, "_PREDICTED")
        .s(kPropAttributeValue, "Pred")
        .s(kPropAttributeName, "_RESIDUAL")
        .s(kPropAttributeValue, "Resid")
        .s(kPropAttributeName, "_NOBS")
        .i(kPropAttributeValue, 30);
    ASSERT_EQ(call(manager, kMethodRenderGraph, g), 0) << (log_.empty() ? "" : log_.front());
    // The message is evaluated only when the check fails, that is when log_ has a first line to
    // show.
    EXPECT_TRUE(log_.empty()) << log_.front();
    // The file name is the graph's name and a running number for that name, starting at 1.
    auto file = dir_ / "out" / "graphs" / "ResidualPanel-1.svg";
    ASSERT_TRUE(std::filesystem::exists(file));
    std::string svg = read_file(file);
    // The variable's text is escaped on its way into the SVG, so a label with & or < cannot break
    // the markup.
    EXPECT_NE(svg.find("Residuals for Weight &amp; &lt;Height&gt;"), std::string::npos);
    EXPECT_NE(svg.find(">Observations: 30</text>"), std::string::npos);
    // The hidden data object is never printed; the graph is inlined in the report.
    EXPECT_EQ(doc_->listing().find("Resid "), std::string::npos);
    // The listing gets only a line naming the graph file; the drawing itself goes into the report.
    EXPECT_NE(doc_->listing().find("(graph graphs/ResidualPanel-1.svg)"), std::string::npos);
    std::string html = doc_->html();
    // Searches for the whole file content, so the report must hold the SVG unchanged, byte for
    // byte.
    EXPECT_NE(html.find(svg), std::string::npos);
    // A second graph of the same name gets the next number; the array form of 2829.
    void* list[1] = {data};
    Args g2;
    g2.s(kPropName, "ResidualPanel").s(kPropTemplatePath, "Vell.Korvel.Graphics.ResidualPanel");
    g2.raw(kPropGraphData, kTagGraphData);
    // In the array form the value points to a list of objects and text_length counts them. The
    // single form used for the first graph leaves text_length at 0 and points to the object
    // itself.
    g2[2].value.ptr = list;
    g2[2].text_length = 1;
    // No attributes are passed this time: the unset variables are logged, yet the request succeeds
    // and the graph is written.
    EXPECT_EQ(call(manager, kMethodRenderGraph, g2), 0);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "out" / "graphs" / "ResidualPanel-2.svg"));
    EXPECT_TRUE(logged("dynamic variable _RESIDUAL is not set"));
}

// The observation-plot form (4660) with a panel setting draws one graph per
// run of that many levels of the panel column, each of its own rows; a panel
// column the data lack is refused.
TEST_F(GraphRequestTest, PanelSettingDrawsOneGraphPerRunOfLevels) {
    write_template("vell/korvel/graphics/BoxPlot.gtpl",
                   "graph title=\"By group\"\ncell\n  box y=Resid category=Group\n"
                   "  inset \"Observations: $_NOBS\"\n");
    OutputObject* manager = make_manager();
    OutputObject* data = residual_object(*this, manager, 30);  // groups 0, 1, 2 in turn
    struct Case {
        int32_t per;
        std::vector<const char*> observations;  // one per graph
    };
    // Group has three levels of 10 rows each. Two levels per graph give 20 rows for levels 0 and
    // 1, then 10 for level 2; one per graph gives three graphs of 10; five is more than there are
    // and gives one graph of all 30.
    for (const Case& c : {Case{2, {">Observations: 20<", ">Observations: 10<"}}, Case{1, {">Observations: 10<",
                                                                                          ">Observations: 10<",
                                                                                          ">Observations: 10<"}},
                          Case{5, {">Observations: 30<"}}}) {
        // A name of its own for each case restarts the numbering at 1 and keeps files of an
        // earlier case out of the count.
        const std::string name = "Per" + std::to_string(c.per);  // graphs numbered from 1 by name
        Args g;
        g.s(kPropName, name.c_str())
            .s(kPropTemplatePath, "Vell.Korvel.Graphics.BoxPlot")
            .obj(kPropGraphData, data, kTagGraphData)
            .i(kPropProp4661, c.per)
            .s(kPropPanelVariable, "Group")
            .s(kPropAttributeName, "_NOBS")
            .i(kPropAttributeValue, 30);
        ASSERT_EQ(call(manager, kMethodRenderGraphAlt, g), 0) << c.per;
        size_t k = 0;
        auto file = [&](size_t j) { return dir_ / "out" / "graphs" / (name + "-" + std::to_string(j + 1) + ".svg"); };
        // Goes on past the expected number so that surplus graphs are counted too; the check on k
        // just skips reading an expectation that does not exist.
        for (; std::filesystem::exists(file(k)); ++k) {
            if (k >= c.observations.size()) continue;
            const std::string svg = read_file(file(k));
            // The request passes _NOBS as 30, but each graph must show its own row count, so the
            // passed value is replaced for each run of levels.
            EXPECT_NE(svg.find(c.observations[k]), std::string::npos) << c.per << " " << k;
        }
        EXPECT_EQ(k, c.observations.size()) << c.per;
    }
    Args bad;
    bad.s(kPropName, "BoxPlot")
        .s(kPropTemplatePath, "Vell.Korvel.Graphics.BoxPlot")
        .obj(kPropGraphData, data, kTagGraphData)
        .i(kPropProp4661, 2)
        .s(kPropPanelVariable, "Nosuch");
    // The column is looked up in the data object, which has only Group, Pred and Resid.
    EXPECT_LT(call(manager, kMethodRenderGraphAlt, bad), 0);
}

// Column roles reach the template as variables: the axis roles as _ROLEX
// and _ROLEY, the list as _ROLE1, _ROLE2, ... and their count _NROLES.
TEST_F(GraphRequestTest, RolesReachTheTemplate) {
    write_template("vell/korvel/graphics/Roles.gtpl",
                   "graph title=\"$_ROLE1 and $_ROLE2 of $_NROLES\"\ncell\n  scatter x=$_ROLEX y=$_ROLEY\n");
    OutputObject* manager = make_manager();
    OutputObject* data = residual_object(*this, manager, 12);
    // The list holds pointers to host strings, in the order in which they become _ROLE1 and
    // _ROLE2.
    void* roles[] = {host::text::makeString("Pred"), host::text::makeString("Resid")};
    Args g;
    g.s(kPropName, "Roles")
        .s(kPropTemplatePath, "Vell.Korvel.Graphics.Roles")
        .obj(kPropGraphData, data, kTagGraphData)
        .obj(kPropRoles, roles, kTagGraphData)
        .s(kPropRoleX, "Pred")
        .s(kPropRoleY, "Resid");
    // Entry 3 is the role list. The setter stores only the pointer, so the number of roles has to
    // be added by hand before the call.
    g.data()[3].text_length = 2;
    ASSERT_EQ(call(manager, kMethodRenderGraph, g), 0);
    const std::string svg = read_file(dir_ / "out" / "graphs" / "Roles-1.svg");
    EXPECT_NE(svg.find("Pred and Resid of 2"), std::string::npos);
    size_t points = 0;
    // One circle is drawn per point, so counting the tags counts the rows that were plotted.
    for (size_t at = svg.find("<circle"); at != std::string::npos; at = svg.find("<circle", at + 1)) ++points;
    EXPECT_EQ(points, 12u) << "one point per row";
    // The template uses five variables and the request sets no attributes, so all five must have
    // come from the roles.
    EXPECT_FALSE(logged("is not set"));
}

TEST_F(GraphRequestTest, MissingAndBrokenGraphTemplates) {
    write_template("vell/korvel/graphics/Bad.gtpl", "cell\nscatter x=a\n");
    OutputObject* manager = make_manager();
    Args none;
    none.s(kPropName, "BoxPlot").s(kPropTemplatePath, "Vell.Korvel.Graphics.BoxPlot");
    // A template that does not exist is no error: the request returns 0, logs a note and draws
    // nothing. A template that exists but does not parse, as below, gives a negative status and an
    // error with the file and line.
    EXPECT_EQ(call(manager, kMethodRenderGraph, none), 0);
    EXPECT_TRUE(logged(
        "N: No graph template Vell.Korvel.Graphics.BoxPlot exists; graph BoxPlot is not drawn."));
    Args bad;
    bad.s(kPropName, "Bad").s(kPropTemplatePath, "Vell.Korvel.Graphics.Bad");
    int32_t st = call(manager, kMethodRenderGraph, bad);
    EXPECT_LT(st, 0);
    EXPECT_TRUE(logged(
        "E: Template Vell.Korvel.Graphics.Bad does not parse: Bad.gtpl:2: 'scatter' needs y="));
    // Neither request gets as far as writing, so even the folder for graphs is not created.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out" / "graphs"));
}

TEST_F(GraphRequestTest, ViewsSelectRowsAndCombineDataObjects) {
    OutputObject* manager = make_manager(839);
    OutputObject* data = residual_object(*this, manager, 9);
    // "where=(%k = %d)" and "firstobs=%d obs=%d" views, released with 494.
    Args where;
    where.obj(kPropStoredPath, data)
        .s(kPropDataSetOption, "where=(Group = 1)")
        .raw(kPropBuffer321, kTagBuffer);
    ASSERT_EQ(call(manager, kMethodGraph708, where), 0);
    OutputObject* view = where.object(2);
    ASSERT_NE(view, nullptr);
    ObjectState* vs = session_->lookup(view);
    ASSERT_NE(vs, nullptr);
    // Rows are numbered from 0 here. Group is the row number modulo 3, so Group = 1 selects rows
    // 1, 4 and 7 of 9.
    EXPECT_EQ(vs->view.rows, (std::vector<std::size_t>{1, 4, 7}));
    Args range;
    range.obj(kPropStoredPath, data)
        .t(kPropDataSetOption, "firstobs=2 obs=4")
        .raw(kPropBuffer321, kTagBuffer);
    ASSERT_EQ(call(manager, kMethodGraph708, range), 0);
    // Both options count observations from 1, and obs names the last one, not how many: firstobs=2
    // obs=4 means observations 2 to 4, which are rows 1, 2 and 3.
    EXPECT_EQ(session_->lookup(range.object(2))->view.rows, (std::vector<std::size_t>{1, 2, 3}));
    Args release;
    release.buf(kPropBuffer321, view);
    // Only the where view is released; the range view is still needed for the combined object
    // below.
    EXPECT_EQ(call(manager, kMethodGraph494, release), 0);
    Args badopt;
    badopt.obj(kPropStoredPath, data)
        .s(kPropDataSetOption, "where=(Group = 1); delete")
        .raw(kPropBuffer321, kTagBuffer);
    // The text must match as a whole: a valid condition followed by anything more is refused, and
    // the entry for the view stays null.
    EXPECT_LT(call(manager, kMethodGraph708, badopt), 0);
    EXPECT_TRUE(logged("Data-set option text 'where=(Group = 1); delete' is not understood"));
    EXPECT_EQ(badopt[2].value.ptr, nullptr);

    // 943: a data object made of two listed ones.
    void* two[2] = {data, range.object(2)};
    // The inputs are the 9 rows of the data object and the 3 rows of the range view, listed in
    // that order through the same array form as for graphs.
    Args combine;
    combine.s(kPropName, "PhantomObs2")
        .raw(kPropGraphData, kTagGraphData)
        .obj(kPropStoredPath, nullptr, kTagStoredPath);
    combine[1].value.ptr = two;
    combine[1].text_length = 2;
    ASSERT_EQ(call(manager, kMethodGraph943, combine), 0);
    ObjectState* both = session_->lookup(combine[2].value.ptr);
    ASSERT_NE(both, nullptr);
    // 9 rows of the data object and 3 of the view.
    EXPECT_EQ(both->table->row_count(), 12u);
    // Rows 0 to 8 come from the data object, so row 9 is the first one of the view. That is row 1
    // of the data, where Group is 1 % 3 = 1.
    EXPECT_EQ(both->table->numeric_value(0, 9), 1);  // row 2 of the view: Group of observation 2
}

TEST_F(GraphRequestTest, FactoidTextLinesTitlesAndStrings) {
    OutputObject* manager = make_manager();
    Args f;
    // Created through the manager like a table, but it takes label and value lines instead of
    // columns and rows.
    f.t(kPropClassLibrary, "orx")
        .t(kPropClassName, "factoid")
        .out(kPropCreatedObject)
        .s(kPropTemplatePath, "Vell.TRONVAL.PolynomialDetails")
        .i(kPropPosition, -1)
        .s(kPropName, "PolynomialDetails")
        .s(kPropFactoidHeader, "Details for Polynomial P")
        .s(kPropLabel, "Details for Polynomial P")
        .s(kPropTable310, "P");
    ASSERT_EQ(call(manager, kMethodCreate, f), 0);
    OutputObject* factoid = f.object(2);
    Args l1, l2;
    // The value of a line may be an integer or a string under the same property.
    l1.s(kPropLabel, "Number of Variables").i(kPropAttributeValue, 2);
    l2.s(kPropLabel, "Standardization").s(kPropAttributeValue, "Center & Scale");
    ASSERT_EQ(call(factoid, kMethodFactoidLine, l1), 0);
    ASSERT_EQ(call(factoid, kMethodFactoidLine, l2), 0);
    ASSERT_EQ(call(factoid, kMethodClose), 0);
    // Release goes through the default handler of the object's own class and not through
    // invoke_object as the other requests do.
    EXPECT_EQ(factoid->cls->default_handler(factoid, factoid->cls->default_data, kOutputRelease, 0,
                                            nullptr),
              0);
    const std::string& l = doc_->listing();
    // Labels are aligned left and values right. The longest label has 19 characters and the
    // longest value 14, with 2 blanks between, so both lines are 35 wide and the 2 stands after 15
    // blanks.
    EXPECT_NE(l.find("Number of Variables               2\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Standardization      Center & Scale\n"), std::string::npos) << l;

    Args text;
    text.i(kPropProp371, 1)
        .i(kPropProp273, 'c', kTagFlag)
        .s(kPropTitleText, "Convergence criterion (GCONV=1E-8) satisfied.");
    // The text goes straight to the listing, with no create, close or publish around it.
    ASSERT_EQ(call(manager, kMethodTextLine, text), 0);
    EXPECT_NE(doc_->listing().find("Convergence criterion (GCONV=1E-8) satisfied.\n"),
              std::string::npos);

    // A title object published with a table adds its text under the title.
    OutputObject* t = new_table(manager, "Contrasts", "Contrasts");
    // Must stay alive until the row has been emitted, since the column reads it by address.
    double x = 1.5;
    Args col;
    col.i(kPropDataKind, 5).buf(kPropDataBuffer, &x).s(kPropName, "F");
    ASSERT_EQ(call(t, kMethodDefineColumn, col), 0);
    ASSERT_EQ(call(t, kMethodEmitRow), 0);
    Args bind;
    bind.out(kPropTemplateObject)
        .obj(kPropTemplateObject, t)
        .s(kPropTemplatePath, "Vell.Korvel.Contrasts");
    ASSERT_EQ(call(manager, kMethodBindTemplate, bind), 0);
    ASSERT_EQ(call(t, kMethodClose), 0);
    Args title;
    title.t(kPropClassLibrary, "template")
        .t(kPropClassName, "title")
        .out(kPropCreatedObject)
        .i(kPropPosition, -1)
        .i(kPropProp371, 0)
        .s(kPropTitleText, "Contrast: Trt A vs B")
        .i(kPropProp273, 'c', kTagFlag);
    // The title is an object of its own and does not belong to a table until publishing passes
    // both together.
    ASSERT_EQ(call(manager, kMethodCreate, title), 0);
    Args pub;
    pub.obj(kPropTemplateObject, bind.object(0)).obj(kPropTitleObject, title.object(2));
    ASSERT_EQ(call(manager, kMethodPublish, pub), 0);
    EXPECT_NE(doc_->listing().find("Contrasts\n"), std::string::npos);
    EXPECT_NE(doc_->listing().find("Contrast: Trt A vs B\n"), std::string::npos);
    // The same request succeeded just before: a handle can be published only once.
    EXPECT_LT(call(manager, kMethodPublish, pub), 0);

    // 644: the text of a host string into a counted buffer.
    char buffer[16] = {};
    Args s;
    s.s(kPropProp507, "Intercept").raw(kPropProp646, kTagCountedText);
    s[1].text = buffer;
    // The length works both ways: it goes in as the room in the buffer, 16, and comes back as the
    // number of characters written, 9 for "Intercept".
    s[1].text_length = sizeof buffer;
    ASSERT_EQ(call(manager, kMethodGraph644, s), 0);
    // Built from the returned length, so the check does not depend on a terminating zero.
    EXPECT_EQ(std::string(buffer, s[1].text_length), "Intercept");
}

}  // namespace
}  // namespace host::out::testing
