// The renderers driven directly: listing panels, BY lines, HTML structure and
// escaping, SVG elements, the template languages and the view grammar.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "host/out/data_view.h"
#include "host/out/graph_render.h"
#include "host/out/graph_stats.h"
#include "host/out/html_report.h"
#include "host/out/svg_writer.h"
#include "host/out/table_model.h"
#include "host/out/tests/column_helpers.h"
#include "host/out/table_template.h"
#include "host/text/missing_value.h"
#include "host/out/template_store.h"
#include "host/out/text_listing.h"

namespace host::out {
namespace {

using namespace test_columns;

// A 3 x 12 matrix table: row label columns Row and Effect, then Col1..Col12.
Table matrix_table() {
    Table t;
    t.name = "G";
    t.label = "Estimated G Matrix";
    // The two label columns come first; the tests look for them at the start of each panel. Their
    // widths are small next to the twelve numeric columns, so repeating them leaves room for data.
    t.columns.push_back(int_column("Row", {1, 2, 3}));
    t.columns.push_back(text_column("Effect", 9, {"Intercept", "Time", "Time*Trt"}));
    // Column j holds 10 + j on the diagonal, which exists for Col1 to Col3 alone, and 0.123456789
    // * i * j elsewhere. Col1 is thus 11, 0.246913578, 0.370370367, and the last cell of Col12 is
    // 0.123456789 * 36 = 4.444444404, long enough to force wide columns.
    for (int j = 1; j <= 12; ++j) {
        std::vector<double> v;
        for (int i = 1; i <= 3; ++i) v.push_back(i == j ? 10.0 + j : 0.123456789 * i * j);
        t.columns.push_back(double_column("Col" + std::to_string(j), v));
    }
    t.set_row_count(3);
    return t;
}

// Panels are counted in two independent ways, by their header lines and by a row label that occurs
// in one row. If the two counts agree, each panel repeats its row labels exactly once.
TEST(Listing, WideTableWrapsIntoPanelsWithRowLabelsRepeated) {
    Table t = matrix_table();
    std::string l = render_listing(t, ListingOptions{60});
    // Every line fits the line size.
    std::size_t start = 0;
    // Walks the listing line by line. It relies on the text ending in a newline: the last find
    // then hits that newline, start lands on l.size() and the loop stops.
    while (start < l.size()) {
        std::size_t nl = l.find('\n', start);
        EXPECT_LE(nl - start, 60u) << l.substr(start, nl - start);
        start = nl + 1;
    }
    // Each panel starts with the row labels.
    std::regex header(R"(\n *Row  Effect  +Col\d+)");
    // The pattern demands Row and Effect directly ahead of the first numeric column of a panel,
    // whichever that is, so one match stands for one panel. The distance is signed, hence the cast
    // where it is compared with labels below.
    auto n =
        std::distance(std::sregex_iterator(l.begin(), l.end(), header), std::sregex_iterator());
    // A lower bound only, so a change in column widths may shift the number of panels without
    // failing the test.
    EXPECT_GE(n, 3);
    // The last column of the last panel, with its values, exactly once.
    EXPECT_NE(l.find("Col12\n"), std::string::npos);
    // "Time*Trt" is the label of the third row and appears nowhere in the title or headers, so its
    // occurrences equal the number of times the row was printed.
    std::size_t labels = 0;
    for (std::size_t p = l.find("Time*Trt"); p != std::string::npos; p = l.find("Time*Trt", p + 1))
        ++labels;
    EXPECT_EQ(static_cast<long>(labels), n) << l;
    EXPECT_NE(l.find("4.4444444"), std::string::npos);  // 0.123456789 * 3 * 12, 8 digits
}

// The text column gives way first: its values wrap at blanks under their own column, and a single
// word too long for it is cut. The comparison is exact, so it also fixes the gaps, the centring
// and the blank lines.
TEST(Listing, LongTextValuesWrapInTheirColumnInsteadOfPanels) {
    Table t;
    t.name = "ClassLevels";
    t.label = "Class Level Information";
    std::string levels;
    // Builds "1 2 ... 40", 110 characters: 9 one-digit numbers, 31 two-digit numbers and 39
    // blanks. The blank goes in front of each number but the first, so no trailing blank disturbs
    // the wrapping.
    for (int i = 1; i <= 40; ++i) levels += (i > 1 ? " " : "") + std::to_string(i);
    const std::string word(30, 'w');  // wider than the column: cut
    t.columns.push_back(text_column("Class", 7, {"Subject", "Sex", "Long"}));
    t.columns.push_back(int_column("Levels", {40, 2, 1}));
    // The declared width is the whole 110 characters, far beyond the line size of 40 used below,
    // so the column has to shrink.
    t.columns.push_back(text_column("Values", int(levels.size()), {levels, "Female Male", word}));
    t.set_row_count(3);
    const std::string l = render_listing(t, ListingOptions{40});
    // Class takes 7, Levels 6 and each gap 2, which leaves 40 - 17 = 23 characters for Values. "1
    // 2 ... 11" fills exactly 23, the next three lines hold eight two-digit numbers each, and the
    // 30 letters of the long word split into 23 and 7. The title of 23 characters is indented by
    // (40 - 23) / 2, rounded down to 8.
    const std::string expected =
        "        Class Level Information\n"
        "\n"
        "Class    Levels  Values\n"
        "Subject      40  1 2 3 4 5 6 7 8 9 10 11\n"
        "                 12 13 14 15 16 17 18 19\n"
        "                 20 21 22 23 24 25 26 27\n"
        "                 28 29 30 31 32 33 34 35\n"
        "                 36 37 38 39 40\n"
        "Sex           2  Female Male\n"
        "Long          1  wwwwwwwwwwwwwwwwwwwwwww\n"
        "                 wwwwwww\n"
        "\n";
    EXPECT_EQ(l, expected) << l;
    // A table whose text column cannot take the excess still goes into panels.
    EXPECT_NE(render_listing(matrix_table(), ListingOptions{60}).find("Col12\n"), std::string::npos);
}

// A column of single words (effect names) is not cut to take a table's
// excess: the name stays whole and the table goes into panels.
TEST(Listing, NamesWiderThanTheRoomAreNotCut) {
    Table t;
    t.name = "ParameterEstimates";
    t.label = "Parameter Estimates";
    // The longer name has exactly 22 characters and no blank, so wrapping it could only mean
    // cutting it.
    t.columns.push_back(text_column("Effect", 22, {"Intercept", "Gender*btype*situ*mode"}));
    // 22 + 8 columns taking 79 with their gaps: one over the line, which
    // the name column alone could take by wrapping.
    for (int k = 1; k <= 8; ++k)
        t.columns.push_back(
            text_column((k < 8 ? "Columns" : "Column") + std::to_string(k), k < 8 ? 8 : 7, {"0.2179", "0.4575"}));
    t.set_row_count(2);
    // Seven columns of 8 and one of 7, each with a gap of 2, need 7 * 10 + 9 = 79; with the name
    // column that is 101 against a line of 100.
    const std::string l = render_listing(t, ListingOptions{100});
    // The blank after the name matters: it shows the name printed whole and followed by the gap to
    // the next column.
    EXPECT_NE(l.find("Gender*btype*situ*mode "), std::string::npos) << l;
    std::size_t start = 0;
    while (start < l.size()) {
        const std::size_t nl = l.find('\n', start);
        EXPECT_LE(nl - start, 100u) << l.substr(start, nl - start);
        // Had the name column been narrowed by the one missing character, the last letter of the
        // name would have moved to a line of its own, which this catches.
        EXPECT_NE(l.substr(start, nl - start), "e") << l;
        start = nl + 1;
    }
}

// Compares the complete text, so that the order of the parts is fixed too: BY line, title, table,
// footnote, with blank lines between them. Changing any spacing in the renderer means changing the
// expected text here.
TEST(Listing, ByLineTitleColumnsAndFootnoteExactly) {
    Table t;
    t.name = "FitStatistics";
    t.by_line = "Sex=F Age=12 Site=North";
    // The title is given as an attribute here, whereas the tables above have a label; the renderer
    // takes its heading from either.
    t.attributes["Title"] = "Fit Statistics";
    t.attributes["Footnote"] = "Smaller is better.";
    t.columns.push_back(
        text_column("Descr", 24, {"-2 Res Log Likelihood", "AIC (Smaller is Better)"}));
    t.columns.push_back(double_column("Value", {1234.5678, 1238.5678}));
    // A hidden column must leave no trace: neither its name nor its values are in the expected
    // text, and the width used for centring does not count it.
    Column hidden = int_column("Secret", {7, 8});
    hidden.hidden = true;
    t.columns.push_back(hidden);
    t.set_row_count(2);
    // The BY text of 23 characters and a blank on each side leave 58 - 25 = 33 dashes, 16 before
    // and 17 after. The table is 23 + 2 + 9 = 34 wide, from its longest texts and not from the
    // declared 24, so it is indented by (58 - 34) / 2 = 12. The footnote stays at the left margin.
    const std::string expected =
        "---------------- Sex=F Age=12 Site=North -----------------\n"
        "\n"
        "                      Fit Statistics\n"
        "\n"
        "            Descr                        Value\n"
        "            -2 Res Log Likelihood    1234.5678\n"
        "            AIC (Smaller is Better)  1238.5678\n"
        "\n"
        "Smaller is better.\n"
        "\n";
    EXPECT_EQ(render_listing(t, ListingOptions{58}), expected);
}

// The special missing values of a table as a reader sees them, in the
// listing and in HTML alike: an infinite df or limit as "Infty" or "-Infty",
// a value that does not apply to the row as an empty cell, a value not
// computed as ".". The data set of the same table keeps the codes
// (TableDataSets tests).
TEST(Listing, SpecialMissingValuesShowWhatTheyMean) {
    using host::text::missingValue;
    Table t;
    t.name = "Estimates";
    t.columns.push_back(text_column("Label", 5, {"a", "b"}));
    // Each numeric column pairs one special missing value with an ordinary number, so the same
    // column shows both the word or blank and the usual number text.
    t.columns.push_back(double_column("DF", {missingValue('I'), 12}));
    t.columns.push_back(double_column("Lower", {missingValue('M'), 1.5}));
    t.columns.push_back(double_column("Mu", {missingValue('_'), 2.25}));
    t.columns.push_back(double_column("StdErrMu", {missingValue('.'), 0.5}));
    // Columns are addressed by position: 0 is Label, 1 is DF and 2 is Lower. Mu and StdErrMu keep
    // no format, so that missing values are also tried through the default number text.
    t.columns[1].format = parse_format("BEST6.");
    t.columns[2].format = parse_format("10.4");
    t.set_row_count(2);
    // Column widths follow the trimmed texts: "Infty" makes DF 5 wide although its format is
    // BEST6., and "-Infty" and "1.5000" make Lower 6. The table takes 5 + 5 + 6 + 4 + 8 plus four
    // gaps of 2, that is 36, and is centred in 40 with an indent of 2. With no title the listing
    // opens with an empty line.
    const std::string expected =
        "\n"
        "  Label     DF   Lower    Mu  StdErrMu\n"
        "  a      Infty  -Infty             .\n"
        "  b         12  1.5000  2.25       0.5\n"
        "\n";
    EXPECT_EQ(render_listing(t, ListingOptions{40}), expected);
    const std::string h = render_table_html(t);
    // The cell for the value that does not apply is empty but still present; dropping it would
    // shift the cells after it under the wrong headings.
    EXPECT_NE(h.find("<tr><td>a</td><td class=\"n\">Infty</td><td class=\"n\">-Infty</td><td class=\"n\"></td>"
                     "<td class=\"n\">.</td></tr>"),
              std::string::npos)
        << h;
    // Searches the whole page text, since a code such as "._" or ".I" would be a leak wherever it
    // turned up.
    EXPECT_EQ(h.find("._"), std::string::npos) << h;
    EXPECT_EQ(h.find(".I"), std::string::npos) << h;
}

// Puts markup characters into each kind of text a table can carry (BY line, title, column label,
// text cell, formatted number) and looks for the escaped form of each.
TEST(Html, TableIsEscapedAndStructured) {
    Table t;
    t.by_line = "Group=<A&B>";
    t.attributes["Title"] = "Tests of \"Fixed\" Effects <script>alert(1)</script>";
    t.columns.push_back(text_column("Effect", 12, {"A*B <x>", "O'Neil & Co"}));
    Column p = double_column("ProbF", {0.00001, 0.5});
    // The format itself produces a "<": 0.00001 becomes "<.0001". Escaping must therefore come
    // after formatting, or the cell would open a tag.
    p.format = parse_format("PROB6.4");
    // The label replaces the name ProbF as the column heading, and it contains a character that
    // needs escaping.
    p.label = "Pr > F";
    t.columns.push_back(p);
    t.set_row_count(2);
    std::string h = render_table_html(t);
    // The search leaves out the closing bracket, so a script tag with attributes would be found as
    // well.
    EXPECT_EQ(h.find("<script"), std::string::npos);
    EXPECT_NE(h.find("<div class=\"by\">Group=&lt;A&amp;B&gt;</div>"), std::string::npos) << h;
    EXPECT_NE(h.find("<p class=\"title\">Tests of &quot;Fixed&quot; Effects "
                     "&lt;script&gt;alert(1)&lt;/script&gt;</p>"),
              std::string::npos);
    EXPECT_NE(h.find("<th scope=\"col\">Pr &gt; F</th>"), std::string::npos);
    EXPECT_NE(h.find("<tr><td>A*B &lt;x&gt;</td><td class=\"n\">&lt;.0001</td></tr>"),
              std::string::npos)
        << h;
    EXPECT_NE(h.find("<tr><td>O&#39;Neil &amp; Co</td><td class=\"n\">0.5000</td></tr>"),
              std::string::npos)
        << h;
    // The page functions supply only what goes around the tables, so a complete page is joined
    // from three pieces. The text passed to html_page_begin becomes the page title and is escaped
    // like the rest.
    std::string page = html_page_begin("a<b") + h + html_page_end();
    EXPECT_NE(page.find("<title>a&lt;b</title>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("Content-Security-Policy"), std::string::npos);
}

// Messages have the form name:line: text, where the name is whatever the caller passes in. The
// first case fails on its second line, which shows that the number is the line of the faulty
// statement and not always 1.
TEST(Templates, TableTemplateErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"column P format=PROB6.4\ncolumn Q format=NOPE\n",
         "t.tpl:2: format 'NOPE' of column Q is not a known format"},
        {"title \"unterminated\n", "t.tpl:1: unterminated string"},
        {"column\n", "t.tpl:1: 'column' needs a column name"},
        {"column X width=0\n", "t.tpl:1: width of column X must be 1 to 64"},
        {"column X just=z\n", "t.tpl:1: just of column X must be l, r or c"},
        {"header X\n", "t.tpl:1: unknown keyword 'header'"},
        {"column X colour=red\n", "t.tpl:1: unknown column setting 'colour'"},
    };
    for (const Case& c : cases) {
        TableTemplate t;
        std::string error;
        EXPECT_FALSE(parse_table_template(c.text, "t.tpl", &t, &error)) << c.text;
        // Compares the whole message, so a change of wording in the parser has to be matched here.
        EXPECT_EQ(error, c.error);
    }
    TableTemplate t;
    std::string error;
    // One valid template with the lexical cases together: a comment line, an empty line, quotes
    // escaped inside a string, a quoted setting with blanks, and an id statement listing several
    // columns.
    ASSERT_TRUE(
        parse_table_template("# c\n\ntitle \"T \\\"q\\\"\"\ncolumn ProbZ format=PROB6.4 "
                             "header=\"Pr > Z\" just=c\nid A B\n",
                             "t", &t, &error))
        << error;
    EXPECT_EQ(t.title, "T \"q\"");
    // The lookup ignores case, ProbZ being found as "probz". It returns a pointer that is null
    // when nothing matches, so this must be an ASSERT ahead of the dereference below.
    ASSERT_NE(t.find("probz"), nullptr);
    EXPECT_EQ(t.find("probz")->header, "Pr > Z");
    EXPECT_EQ(t.id_columns, (std::vector<std::string>{"A", "B"}));
}

// The cases also show how cells come about. Without a lattice a primitive may stand alone, since
// the first case complains about y= and not about a cell; after a lattice statement each primitive
// needs a cell first. An error about the template as a whole carries no line number.
TEST(Templates, GraphTemplateErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"scatter x=$_X\n", "g:1: 'scatter' needs y="},
        {"lattice rows=2 columns=2\nscatter x=a y=b\n",
         "g:2: 'scatter' before the first 'cell' of a lattice"},
        {"lattice rows=1 columns=1\ncell\ncell\n", "g:3: more cells than the lattice holds (1)"},
        {"cell\nrefline x=1 y=2\n", "g:2: 'refline' needs exactly one of x= and y="},
        {"cell\nhistogram x=a bins=3\n", "g:2: 'histogram' has no setting 'bins'"},
        {"cell\npie x=a\n", "g:2: unknown keyword 'pie'"},
        {"lattice rows=9\n", "g:1: lattice rows and columns must be 1 to 6"},
        {"graph title=\"x\"\n", "g: the template draws nothing (no cell and no primitive)"},
        {"cell\ninset\n", "g:2: 'inset' needs at least one quoted text"},
        {"cell\nbars lower=a upper=b\n", "g:2: 'bars' needs exactly one of x= and y="},
        {"cell\nbars x=p y=q lower=a upper=b\n", "g:2: 'bars' needs exactly one of x= and y="},
        {"cell\nlineparm x=0 y=0\n", "g:2: 'lineparm' needs slope="},
        {"cell\nneedle x=a\n", "g:2: 'needle' needs y="},
        {"cell\nstep x=a y=b base=2\n", "g:2: 'step' has no setting 'base'"},
        {"cell zmin=3\n", "g:1: unknown cell setting 'zmin'"},
    };
    for (const Case& c : cases) {
        GraphTemplate g;
        std::string error;
        EXPECT_FALSE(parse_graph_template(c.text, "g", &g, &error)) << c.text;
        // Several cases differ in one detail only, such as bars with neither position and bars
        // with both giving the same message, so the full text is compared.
        EXPECT_EQ(error, c.error);
    }
}

// A dotted name maps to folders and a file: the parts before the last are lowercased as folders,
// the last keeps its case as the file name and takes the given extension.
TEST(Templates, DottedPathsStayInsideTheTemplateFolder) {
    std::filesystem::path p;
    std::string error;
    ASSERT_TRUE(template_file("/t", "Vell.Korvel.CovParms", ".tpl", &p, &error));
    EXPECT_EQ(p, std::filesystem::path("/t/vell/korvel/CovParms.tpl"));
    ASSERT_TRUE(template_file("/t", "Vell.Peltrax.Graphics.BoxPlot", ".gtpl", &p, &error));
    EXPECT_EQ(p, std::filesystem::path("/t/vell/peltrax/graphics/BoxPlot.gtpl"));
    // Refused are an empty name, an empty part, and parts holding a slash, a blank or dots that
    // would climb out of the folder. Only the return value is checked; p and error are not to be
    // relied on here.
    for (const char* bad : {"", "Vell..X", "Vell./etc.X", "Vell.a b", "../x", "Vell.X/Y"})
        EXPECT_FALSE(template_file("/t", bad, ".tpl", &p, &error)) << bad;
    // The part has to match whole: a plain substring search would wrongly accept the second name.
    EXPECT_TRUE(is_phantom_path("Vell.Korvel.Phantom.Residuals"));
    EXPECT_FALSE(is_phantom_path("Vell.Korvel.PhantomX"));
}

// Parsing and applying are separate steps. parse_view_option sees only the text, so a column that
// is absent or of the wrong type is detected later, when select_rows has the table.
TEST(Views, OptionGrammarIsNarrow) {
    ViewOption o;
    std::string error;
    ASSERT_TRUE(parse_view_option("where=(Group = 2)", &o, &error));
    EXPECT_EQ(o.kind, ViewOption::Kind::kWhere);
    EXPECT_EQ(o.column, "Group");
    EXPECT_EQ(o.value, 2);
    // Both numbers count rows from 1 and both ends are included; obs= is the last row, not a
    // number of rows.
    ASSERT_TRUE(parse_view_option("firstobs=3 obs=7", &o, &error));
    EXPECT_EQ(o.firstobs, 3);
    EXPECT_EQ(o.obs, 7);
    // The same option object is filled again and again, so parsing must reset the kind: after the
    // where= and range options above, an empty text has to read as all rows.
    ASSERT_TRUE(parse_view_option("", &o, &error));
    EXPECT_EQ(o.kind, ViewOption::Kind::kAll);
    // The whole text must match one form. Trailing settings, a quoted value, row 0, obs= without
    // firstobs=, a semicolon and a second condition all fail.
    for (const char* bad : {"where=(Group = 2) drop=x", "where=(Group = 'a')", "firstobs=0 obs=2",
                            "obs=3", "firstobs=1 obs=2;", "where=(a=1) or (b=2)", "keep=x"})
        EXPECT_FALSE(parse_view_option(bad, &o, &error)) << bad;

    Table t;
    t.columns.push_back(int_column("Group", {0, 0, 1, 1, 1}));
    t.columns.push_back(double_column("Y", {1, 2, 3, 4, 5}));
    t.set_row_count(5);
    std::vector<std::size_t> rows;
    // The column is stored as Group but asked for in lower case, so the match has to ignore case.
    // The result holds zero-based row indices: the third to fifth rows are 2, 3 and 4.
    parse_view_option("where=(group = 1)", &o, &error);
    ASSERT_TRUE(select_rows(t, o, &rows, &error));
    EXPECT_EQ(rows, (std::vector<std::size_t>{2, 3, 4}));
    // Rows 2 to 3 counted from 1 become the indices 1 and 2.
    parse_view_option("firstobs=2 obs=3", &o, &error);
    ASSERT_TRUE(select_rows(t, o, &rows, &error));
    EXPECT_EQ(rows, (std::vector<std::size_t>{1, 2}));
    // This text is well formed, so the failure belongs to select_rows, which finds no such column.
    parse_view_option("where=(Nope = 1)", &o, &error);
    EXPECT_FALSE(select_rows(t, o, &rows, &error));

    // order=([DESCENDING] NAME): every row by a numeric column, ties in table
    // order, a missing value below every number.
    Table u;
    // Rows 0 and 3 tie at 2 and row 1 is missing, so one column covers ties, the missing value and
    // the plain order.
    u.columns.push_back(double_column("E", {2, host::text::missingValue('.'), 0.5, 2, 7}));
    u.columns.push_back(text_column("L", 1, {"a", "b", "c", "d", "e"}));
    u.set_row_count(5);
    // Descending is not the ascending result reversed: 7 comes first, then the tied rows still as
    // 0, 3, then 0.5 in row 2, and the missing row 1 last. An empty list marks an option that
    // parses but cannot be applied: "descending" on its own is taken as a column name, which this
    // table does not have.
    const struct {
        const char* option;
        std::vector<std::size_t> rows;
    } orders[] = {{"order=(E)", {1, 2, 0, 3, 4}},
                  {"order=(descending E)", {4, 0, 3, 2, 1}},
                  {"ORDER = ( DESCENDING e )", {4, 0, 3, 2, 1}},
                  {"order=(descending)", {}}};
    for (const auto& c : orders) {
        SCOPED_TRACE(c.option);
        ASSERT_TRUE(parse_view_option(c.option, &o, &error)) << error;
        EXPECT_EQ(o.kind, ViewOption::Kind::kOrder);
        // The expected success is derived from the list, so an empty list demands that select_rows
        // fail. The rows are compared only on success.
        EXPECT_EQ(select_rows(u, o, &rows, &error), !c.rows.empty());
        if (!c.rows.empty()) EXPECT_EQ(rows, c.rows);
    }
    for (const char* bad : {"order=(E) obs=2", "order=(L", "order=()", "order=(descending E F)"})
        EXPECT_FALSE(parse_view_option(bad, &o, &error)) << bad;
    parse_view_option("order=(L)", &o, &error);
    EXPECT_FALSE(select_rows(u, o, &rows, &error));  // a text column has no order here
}

TEST(Svg, NiceTicksAreRoundNumbers) {
    // The ends move outward to multiples of the step: with step 2, 0.13 goes down to 0 and 9.7 up
    // to 10. The last argument is a wish for the number of ticks, not a guarantee, as this range
    // gets six.
    Ticks t = nice_ticks(0.13, 9.7, 5);
    EXPECT_DOUBLE_EQ(t.lo, 0);
    EXPECT_DOUBLE_EQ(t.hi, 10);
    EXPECT_DOUBLE_EQ(t.step, 2);
    // Below zero the lower end must still move away from the data: -3.3 goes to -4, not to -2, and
    // 2.1 goes up to 4.
    t = nice_ticks(-3.3, 2.1, 5);
    EXPECT_DOUBLE_EQ(t.step, 2);
    EXPECT_DOUBLE_EQ(t.lo, -4);
    EXPECT_DOUBLE_EQ(t.hi, 4);
    EXPECT_EQ(t.values, (std::vector<double>{-4, -2, 0, 2, 4}));
    t = nice_ticks(5, 5, 5);  // degenerate range is widened
    EXPECT_LT(t.lo, 5);
    EXPECT_GT(t.hi, 5);
}

TEST(Svg, BoxStatisticsAndNormalQuantile) {
    // The nine sorted values put the quartiles at the 3rd, 5th and 7th. The usual fence lies 1.5
    // times the box height above the upper quartile, 7 + 1.5 * 4 = 13, so the whisker ends at 8,
    // the largest value inside it, and 100 is an outlier.
    BoxStats b = box_stats({1, 2, 3, 4, 5, 6, 7, 8, 100});
    EXPECT_DOUBLE_EQ(b.median, 5);
    EXPECT_DOUBLE_EQ(b.q1, 3);
    EXPECT_DOUBLE_EQ(b.q3, 7);
    EXPECT_DOUBLE_EQ(b.high_whisker, 8);
    EXPECT_EQ(b.outliers, std::vector<double>{100});
    // Quantiles of the standard normal: 0.975 -> 1.959963984540054 (closed tables).
    EXPECT_NEAR(normal_quantile(0.975), 1.959963984540054, 1e-12);
    // Checks the lower tail as well, where the result is negative; the tight tolerance rules out a
    // coarse approximation.
    EXPECT_NEAR(normal_quantile(0.01), -2.3263478740408408, 1e-12);
}

// One template uses most primitives in four cells, and the checks count SVG elements instead of
// comparing positions. Changing how a primitive is drawn, for example its element type, shifts
// these counts.
TEST(Svg, GraphDrawsEachPrimitiveAndEscapesText) {
    GraphTemplate g;
    std::string error;
    ASSERT_TRUE(parse_graph_template(
        "graph title=\"Residuals for $_DEPLABEL\" width=800 height=600\n"
        "lattice rows=2 columns=2\n"
        "cell title=\"By Predicted\" xlabel=\"Predicted\" ylabel=\"Residual\"\n"
        "  band x=$_PREDICTED lower=Lo upper=Hi\n"
        "  scatter x=$_PREDICTED y=$_RESIDUAL\n"
        "  series x=$_PREDICTED y=$_PREDICTED\n"
        "  refline y=0\n"
        "cell title=\"Histogram\"\n"
        "  histogram x=$_RESIDUAL\n"
        "cell title=\"Q-Q\"\n"
        "  qq y=$_RESIDUAL\n"
        "cell title=\"By Group\"\n"
        "  box y=$_RESIDUAL category=Grp\n"
        "  inset \"N = $_NOBS\" \"Missing = ${_NOPE}\"\n",
        "g", &g, &error))
        << error;
    Table t;
    t.columns.push_back(double_column("Pred", {1, 2, 3, 4, 5, 6}));
    t.columns.push_back(double_column("Resid", {-1.5, 0.25, 0.5, -0.25, 1.0, 2.5}));
    t.columns.push_back(double_column("Lo", {0, 1, 2, 3, 4, 5}));
    t.columns.push_back(double_column("Hi", {2, 3, 4, 5, 6, 7}));
    // The group texts contain "<" and "&", so escaping is tested on texts from the data as well as
    // on those from variables.
    t.columns.push_back(text_column("Grp", 3, {"a<", "a<", "b&", "b&", "c", "c"}));
    t.set_row_count(6);
    // The input holds a pointer to the table, so t must outlive each rendering. The variable _NOPE
    // used by the inset is deliberately left unset, which must not produce a note.
    GraphInput in;
    in.data = {&t};
    in.vars = {{"_DEPLABEL", "Weight <kg>"},
               {"_PREDICTED", "Pred"},
               {"_RESIDUAL", "Resid"},
               {"_NOBS", "6"}};
    std::vector<std::string> notes;
    std::string svg = render_graph_svg(g, in, &notes);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(notes.empty()) << notes.front();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test that the document begins with the svg element and the requested size.
    EXPECT_EQ(
        svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"600\"", 0), 0u);
    // The variable is inserted first and the finished title escaped afterwards, so markup in a
    // variable's value cannot reach the output raw.
    EXPECT_NE(svg.find(">Residuals for Weight &lt;kg&gt;</text>"), std::string::npos);
    EXPECT_NE(svg.find(">a&lt;</text>"), std::string::npos);
    EXPECT_NE(svg.find(">b&amp;</text>"), std::string::npos);
    EXPECT_NE(svg.find(">N = 6</text>"), std::string::npos);
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t p = svg.find(what); p != std::string::npos; p = svg.find(what, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<g class=\"cell\">"), 4u);
    // Six points from each of the two primitives. The bound is a minimum because other marks, such
    // as box outliers, may be circles too.
    EXPECT_GE(count("<circle"), 12u);                            // scatter and Q-Q points
    // One polygon for the band and one mean for each of the three groups.
    EXPECT_GE(count("<polygon"), 4u);                            // band and the box means
    EXPECT_GE(count("<polyline"), 2u);                           // series and normal density
    EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos);  // reference line
    // No ylabel is set on the histogram's cell, so this label comes from the primitive itself.
    EXPECT_NE(svg.find(">Percent</text>"), std::string::npos);

    // A column that does not exist skips the primitive with a note.
    in.vars["_RESIDUAL"] = "Nope";
    // Variables are resolved at drawing time, so the parsed template can be drawn again with
    // another column name. The notes are emptied first so that what remains belongs to this
    // drawing.
    notes.clear();
    render_graph_svg(g, in, &notes);
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes.front().find("no data column Nope"), std::string::npos) << notes.front();
}

TEST(Svg, BarsSumTheResponseByCategoryAndSeriesFollowGroups) {
    GraphTemplate g;
    std::string error;
    ASSERT_TRUE(parse_graph_template("cell title=\"Means\"\n  bar category=Grp response=Y\n", "g",
                                     &g, &error))
        << error;
    Table t;
    // The category "a" occurs twice and not in adjacent rows, so its bar has to collect rows from
    // across the table.
    t.columns.push_back(text_column("Grp", 1, {"a", "b", "a", "c"}));
    t.columns.push_back(double_column("Y", {1, 2, 3, 4}));
    t.set_row_count(4);
    GraphInput in;
    in.data = {&t};
    std::vector<std::string> notes;
    std::string svg = render_graph_svg(g, in, &notes);
    // Three bars; the y axis runs from 0 to 4 (a: 1 + 3, b: 2, c: 4).
    std::size_t bars = 0;
    // This opacity serves to tell the bars from the other rectangles, such as the frame.
    for (std::size_t p = svg.find("fill-opacity:0.6"); p != std::string::npos;
         p = svg.find("fill-opacity:0.6", p + 1))
        ++bars;
    EXPECT_EQ(bars, 3u);
    for (const char* label : {">a</text>", ">b</text>", ">c</text>", ">0</text>", ">4</text>"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;

    // The template object is parsed into a second time, so the parser must replace the former
    // contents; a leftover bar primitive would otherwise be drawn again.
    ASSERT_TRUE(parse_graph_template("cell\n  series x=X y=Y group=Grp\n", "g", &g, &error))
        << error;
    // The column can be added after the first drawing because the input refers to t by pointer. It
    // has one value for each of the four rows already set.
    t.columns.push_back(double_column("X", {4, 3, 2, 1}));
    std::string lines = render_graph_svg(g, in, &notes);
    std::size_t polylines = 0;
    for (std::size_t p = lines.find("<polyline"); p != std::string::npos;
         p = lines.find("<polyline", p + 1))
        ++polylines;
    // Groups b and c have a single row each and still get a polyline, unlike the one-point pieces
    // under break=yes in the next test.
    EXPECT_EQ(polylines, 3u);  // one line per group
}

size_t occurrences(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// The marks of the LS-means plots: segments broken at missing rows, interval
// bars, steps, needles, a line by a point and a slope, point labels, text
// ticks, axis ranges from variables, conditions and the group legend.
TEST(Svg, MarksOfIntervalsStepsNeedlesAndConditions) {
    // X is missing in the third row and Y in the fifth, so three rows have both X and Y, while
    // four have X, Lo and Hi. The expected counts below follow from these two numbers.
    const double nan = std::nan("");
    Table t;
    t.columns.push_back(double_column("X", {1, 2, nan, 3, 4}));
    t.columns.push_back(double_column("Y", {1, 2, 5, 3, nan}));
    t.columns.push_back(double_column("Lo", {0, 1, 4, 2, 3}));
    t.columns.push_back(double_column("Hi", {2, 3, 6, 4, 5}));
    t.columns.push_back(text_column("Grp", 1, {"a", "a", "a", "b", "b"}));
    t.columns.push_back(text_column("Lab", 2, {"p1", "p2", "p3", "p4", "p5"}));
    t.set_row_count(5);
    GraphInput in;
    in.data = {&t};
    // _UNSET is left out on purpose: a condition on an unset variable counts as false, like "0".
    in.vars["_ON"] = "1";
    in.vars["_OFF"] = "0";
    in.vars["_TOP"] = "50";
    struct Case {
        const char* body;
        const char* mark;
        std::size_t count;
    } cases[] = {
        // Row order, broken at the missing rows: (1,2) and (3) -> one piece of two points.
        {"series x=X y=Y break=yes", "<polyline", 1},
        {"series x=X y=Y break=yes group=Grp", "<polyline", 1},
        // Four rows have X, Lo and Hi: one stem and two caps each.
        {"bars x=X lower=Lo upper=Hi", "stroke-width:1.2;stroke:#", 4 * 3},
        {"bars y=X lower=Lo upper=Hi", "stroke-width:1.2;stroke:#", 4 * 3},
        {"needle x=X y=Y base=0", "<circle", 3},
        {"step x=X y=Y", "<polyline", 1},
        {"scatter x=X y=Y datalabel=Lab", ">p", 3},
        {"scatter x=X y=Y when=$_ON", "<circle", 3},
        {"scatter x=X y=Y when=$_OFF", "<circle", 0},
        {"scatter x=X y=Y when=$_UNSET", "<circle", 0},
        {"scatter x=X y=Y group=Grp\n  legend title=\"Groups\"", ">Groups<", 1},
        {"scatter x=X y=Y xtext=Lab", "text-anchor=\"middle\" font-size=\"10\">p", 4},
    };
    for (const Case& c : cases) {
        GraphTemplate g;
        std::string error;
        ASSERT_TRUE(parse_graph_template(std::string("cell\n  ") + c.body + "\n", "g", &g, &error)) << error;
        std::vector<std::string> notes;
        const std::string plain = render_graph_svg(g, in, &notes);
        // Frame and axes use some of the same SVG elements as the marks, so a nearly empty graph
        // is drawn as a baseline and its count subtracted.
        GraphTemplate empty;
        ASSERT_TRUE(parse_graph_template("cell\n  refline y=0\n", "g", &empty, &error)) << error;
        const std::string base = render_graph_svg(empty, in, &notes);
        // Marks beyond those of the frame and the axes.
        EXPECT_EQ(occurrences(plain, c.mark) - std::min(occurrences(plain, c.mark), occurrences(base, c.mark)),
                  c.count)
            << c.body << "\n" << plain;
        EXPECT_TRUE(notes.empty()) << c.body << ": " << notes[0];
    }

    // The diagonal y = x clipped to the frame, and a fixed y range from a variable.
    GraphTemplate g;
    std::string error;
    // The data reach no higher than 3, so a tick at 50 can come only from the variable given for
    // ymax=.
    ASSERT_TRUE(parse_graph_template("cell ymin=0 ymax=$_TOP equal=no\n  scatter x=X y=Y\n"
                                     "  lineparm x=0 y=0 slope=1\n",
                                     "g", &g, &error))
        << error;
    std::vector<std::string> notes;
    const std::string svg = render_graph_svg(g, in, &notes);
    EXPECT_NE(svg.find(">50</text>"), std::string::npos) << svg;
    EXPECT_NE(svg.find("stroke-dasharray:2,2"), std::string::npos);
    // Equal axes: both run over the union of the two ranges.
    ASSERT_TRUE(parse_graph_template("cell equal=yes\n  scatter x=X y=Hi\n", "g", &g, &error)) << error;
    const std::string eq = render_graph_svg(g, in, &notes);
    // X stops at 4 by itself, so the second tick 6 shows that the horizontal axis has taken over
    // the wider range of the other one.
    EXPECT_EQ(occurrences(eq, ">6</text>"), 2u) << eq;
}

// Graphs whose shape comes from the request: the size and the lattice from
// variables (cells beyond the lattice and cells switched off by when= are
// not drawn), a character column as the x axis (its texts as the ticks), a
// data tip per point naming the columns the tip variables list (found
// without regard to case), and needles without markers under
// markers=STANDARD.
TEST(Svg, LatticeFromVariablesTextAxisAndDataTips) {
    Table t;
    t.name = "Influence";
    // The texts begin with digits but contain a comma and a blank, so they must be treated as
    // texts and not read as numbers.
    t.columns.push_back(text_column("Tuple", 6, {"1, 2", "1, 3", "2, 3"}));
    t.columns.push_back(double_column("CookD", {0.5, 1.5, 0.25}));
    t.columns.push_back(double_column("PRESSres", {2, -1, 4}));
    t.columns.push_back(int_column("Nobs", {2, 2, 2}));
    t.set_row_count(3);
    std::string error;
    GraphTemplate g;
    // Sizes, lattice, conditions and column names are all variables here, so the parser has to
    // accept them unresolved. The template is parsed once and drawn for each case with other
    // values.
    ASSERT_TRUE(parse_graph_template("graph width=$_W height=$_H\n"
                                     "lattice rows=$_NROWS columns=$_NCOLS\n"
                                     "cell when=$_MAKE1\n"
                                     "  needle x=$_XVAR y=CookD markers=$_MARKERS tips=\"$_L1 $_L2 $_L3\"\n"
                                     "cell when=$_MAKE2\n"
                                     "  scatter x=$_XVAR y=PRESSres\n"
                                     "cell\n"
                                     "  scatter x=$_XVAR y=Nobs\n",
                                     "g", &g, &error))
        << error;
    GraphInput in;
    in.data.push_back(&t);
    auto count = [](const std::string& s, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    struct Case {
        const char* rows;
        const char* columns;
        const char* make2;
        const char* markers;
        std::size_t cells, circles;
        const char* size;
    };
    // In the first case the second cell is off and the third lies beyond the 1 x 2 lattice. That
    // only one cell is drawn shows that a switched-off cell keeps its place; otherwise the third
    // would move up. In the second case the needles contribute no circles, leaving 3 + 3 from the
    // two scatters.
    const Case cases[] = {
        // Two cells side by side, the second switched off; markers on the needles.
        {"1", "2", "0", "ALL", 1, 3, "width=\"700\" height=\"300\""},
        // A 2 x 2 lattice holds all three cells; needles without markers.
        {"2", "2", "1", "STANDARD", 3, 6, "width=\"700\" height=\"300\""},
        // A single cell: the cells beyond the lattice are not drawn.
        {"1", "1", "1", "ALL", 1, 3, "width=\"700\" height=\"300\""},
    };
    for (const Case& c : cases) {
        // _L1 is written in lower case and _L2 is a blank, so one drawing checks both the search
        // without regard to case and the skipping of an empty entry.
        in.vars = {{"_W", "700"}, {"_H", "300"},     {"_NROWS", c.rows},  {"_NCOLS", c.columns},
                   {"_MAKE1", "1"}, {"_MAKE2", c.make2}, {"_XVAR", "Tuple"}, {"_MARKERS", c.markers},
                   {"_L1", "pressres"}, {"_L2", " "}, {"_L3", "Nobs"}};
        std::vector<std::string> notes;
        const std::string svg = render_graph_svg(g, in, &notes);
        // Cells left out by the lattice or by a condition are intended, so they must not be
        // reported.
        EXPECT_TRUE(notes.empty()) << notes.front();
        EXPECT_NE(svg.find(c.size), std::string::npos) << c.rows << c.columns;
        EXPECT_EQ(count(svg, "<g class=\"cell\">"), c.cells) << c.rows << c.columns;
        EXPECT_EQ(count(svg, "<circle"), c.circles) << c.rows << c.columns << c.markers;
        // One tip per point of the needles: x, y, then the listed columns.
        EXPECT_EQ(count(svg, "<g class=\"tip\">"), 3u);
        // The tip shows PRESSres as the table spells it, not as the variable does, and has no line
        // for the blank entry.
        EXPECT_NE(svg.find("<title>Tuple = 1, 3\nCookD = 1.50\nPRESSres = -1\nNobs = 2</title>"), std::string::npos)
            << svg;
        // The texts of the x column are the ticks.
        for (const char* tick : {">1, 2<", ">1, 3<", ">2, 3<"}) EXPECT_NE(svg.find(tick), std::string::npos) << tick;
    }
    // A size that is not a number leaves the template's default.
    in.vars["_W"] = "defaultdesignwidth";
    // Apart from the width, the variables are still those of the last case. A number that cannot
    // be read falls back to 640 without stopping the drawing.
    std::vector<std::string> notes;
    EXPECT_NE(render_graph_svg(g, in, &notes).find("width=\"640\""), std::string::npos);
}

// A text column on the x axis groups its rows: each text has one position,
// in the order of its first row, and one tick; every row is drawn there.
TEST(Svg, TextAxisGroupsTheRowsOfEachText) {
    Table t;
    // The first rows of the texts are b in 0, a in 1 and c in 3, so the axis order is b, a, c.
    // This differs from alphabetical order, which would otherwise hide a sorting mistake.
    t.columns.push_back(text_column("Lev", 1, {"b", "a", "b", "c", "a", "b"}));
    t.columns.push_back(double_column("Y", {1, 2, 3, 4, 5, 6}));
    t.set_row_count(6);
    GraphInput in;
    in.data.push_back(&t);
    std::string error;
    GraphTemplate g;
    ASSERT_TRUE(parse_graph_template("cell\n  scatter x=Lev y=Y\n", "g", &g, &error)) << error;
    std::vector<std::string> notes;
    const std::string svg = render_graph_svg(g, in, &notes);
    EXPECT_TRUE(notes.empty()) << notes.front();
    std::vector<double> cx;
    // The search text is 12 characters long, so the substring starts at the number, and stod stops
    // at the closing quote. The circles are collected in document order, which the checks below
    // take to be row order.
    for (std::size_t at = svg.find("<circle cx=\""); at != std::string::npos; at = svg.find("<circle cx=\"", at + 1))
        cx.push_back(std::stod(svg.substr(at + 12)));
    ASSERT_EQ(cx.size(), 6u) << svg;
    // Exact equality is meant: rows with the same text share one position, so their coordinates
    // are printed identically.
    EXPECT_EQ(cx[0], cx[2]);
    EXPECT_EQ(cx[0], cx[5]);
    EXPECT_EQ(cx[1], cx[4]);
    EXPECT_LT(cx[0], cx[1]);
    EXPECT_LT(cx[1], cx[3]);
    for (const char* tick : {">a</text>", ">b</text>", ">c</text>"}) EXPECT_EQ(occurrences(svg, tick), 1u) << tick;
}

// Whole-number ticks on a numeric x axis while xinteger= is set.
TEST(Svg, WholeNumberTicksOnRequest) {
    Table t;
    // With data from 1 to 2 only, the normal axis needs fractional ticks such as 1.2, which makes
    // the effect of the setting visible.
    t.columns.push_back(int_column("Index", {1, 2}));
    t.columns.push_back(double_column("Y", {10, 20}));
    t.set_row_count(2);
    GraphInput in;
    in.data.push_back(&t);
    std::string error;
    for (const char* ints : {"0", "1"}) {
        GraphTemplate g;
        ASSERT_TRUE(parse_graph_template("cell xinteger=$_INTS\n  scatter x=Index y=Y\n", "g", &g, &error)) << error;
        in.vars = {{"_INTS", ints}};
        std::vector<std::string> notes;
        const std::string svg = render_graph_svg(g, in, &notes);
        // Compares two truth values: the fractional tick must be present with "0" and absent with
        // "1", so one line covers both turns of the loop.
        EXPECT_EQ(svg.find(">1.2<") != std::string::npos, std::string(ints) == "0") << ints;
        // The whole-number tick has to remain in both cases; without this an axis with no ticks at
        // all would pass for "1". Y runs from 10 to 20, so the match belongs to the x axis.
        EXPECT_NE(svg.find(">2<"), std::string::npos);
    }
}

}  // namespace
}  // namespace host::out
