// Names and labels of design columns.
#include "common/levelize/column_names.h"
#include "common/levelize/levelize.h"
#include "common/levelize/tests/harness.h"

namespace ovr::levelize::testing {
namespace {

// Effects get their columns in the order they are added, so a test that expects "Intercept" as
// column 0 must call intercept() before its other effect() calls.
class NamesTest : public LevelizeTest {
  protected:
    void intercept() { effect("Intercept", {}); }
};

// The five columns are 1 for the intercept, 2 for the levels of A and 2 for the levels of B; the
// repeated "a1" in row 2 adds no level.
TEST_F(NamesTest, MainEffectColumnsAreNamedLikeDummyCodedModelMatrixColumns) {
    // A dummy-coded model matrix of y ~ A + B names its columns "(Intercept)",
    // then the variable name followed by the level: Aa1, Aa2, Bx, By.
    data.addText("A", {"a1", "a2", "a1"}, 2);
    data.addText("B", {"x", "y", "y"}, 1);
    classVar(0);
    classVar(1);
    intercept();
    effect("A", {0});
    effect("B", {1});
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    EXPECT_EQ(model.column_names,
              (std::vector<std::string>{"Intercept", "Aa1", "Aa2", "Bx", "By"}));
    // A label joins variable and level with a blank, where the column name "Aa1" joins them
    // directly.
    EXPECT_EQ(model.column_labels[1], "A a1");
    EXPECT_EQ(model.column_labels[0], "Intercept");
}

// Internal order sorts the levels of D to -1.5, 0.25, 2, so "D0D25" comes before "D2" although 2
// appears first in the data. In the names a minus sign turns into N and the decimal point into D.
// T has a coding, so its columns carry the code and a number counted from 1 instead of the level
// text.
TEST_F(NamesTest, CodedLevelsNumericTextsAndValidVarName) {
    data.addNumeric("D", {-1.5, 2, 0.25});
    data.addText("T", {"p", "q", "r"}, 1);
    classVar(0, kOrderInternal).keep_position = 1;
    classVar(1).level_mode = kCodeORef;
    effect("D", {0});
    effect("T", {1});
    model.model_flags = kModelNoIntercept;
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    EXPECT_EQ(model.column_names,
              (std::vector<std::string>{"DN1D5", "D0D25", "D2", "TOREF1", "TOREF2", "TOREF3"}));
    EXPECT_EQ(model.column_labels[3], "T OREF 1");

    // With "ANY" the number's text goes into the name unchanged. The model is reset in place, so
    // it keeps its address and the second run works without another attach(); T is left out this
    // time.
    validvarname() = "ANY";
    model = ModelDesc{};
    classVar(0, kOrderInternal).keep_position = 1;
    effect("D", {0});
    model.model_flags = kModelNoIntercept;
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    EXPECT_EQ(model.column_names, (std::vector<std::string>{"D-1.5", "D0.25", "D2"}));
}

// The rule rewrites a text only when the whole of it reads as a number: "2E+3" has its plus sign
// turned into P, while "E5" has no digits before the exponent and "1.5a" has a trailing letter, so
// both stay as they are.
TEST_F(NamesTest, NumericTextRule) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{{"-1.5", "N1D5"},
                                           {"2E+3", "2EP3"},
                                           {"1E-5", "1EN5"},
                                           {"E5", "E5"},
                                           {"1.5a", "1.5a"}}) {
        std::string t = c.in;
        numeric_text_rule(&t, false);
        EXPECT_EQ(t, c.out);
    }
}

// The first "A" keeps its name and later ones take 2 and 3; the "B" in between does not restart
// the count. Names, column_count and column_name_width are set by hand here and have to agree.
TEST_F(NamesTest, DuplicateNamesBecomeUnique) {
    model.column_count = 4;
    model.column_names = {"A", "A", "B", "A"};
    model.column_name_width = 1;
    make_names_unique(&model);
    EXPECT_EQ(model.column_names, (std::vector<std::string>{"A", "A2", "B", "A3"}));
    EXPECT_TRUE(model.model_flags2 & kModelNamesMadeUnique);
    // A name that fills the field takes the counter over its last characters.
    max_name_length() = 4;
    // With a limit of 4 there is no room to append, so the 2 replaces the D: "ABCD" becomes "ABC2"
    // rather than "ABCD2".
    model.column_names = {"ABCD", "ABCD"};
    model.column_count = 2;
    model.column_name_width = 4;
    make_names_unique(&model);
    EXPECT_EQ(model.column_names, (std::vector<std::string>{"ABCD", "ABC2"}));
}

TEST_F(NamesTest, ContinuousColumnsAndLongLabelsAreBounded) {
    data.addNumeric("X1", {1, 2});
    data.addNumeric("X2", {3, 5});
    std::string longLabel(200, 'L');
    std::string levelText(100, 'v');
    data.addText("G", {levelText, levelText}, 100);
    data.column(2).label = longLabel;
    data.var(2)->label = data.column(2).label.c_str();
    // The length is stored apart from the label and must match its 200 characters.
    data.var(2)->label_length = 200;
    continuousVar(0);
    continuousVar(1);
    ModelVarEntry& g = classVar(2);
    g.level_width = 100;
    model.model_flags = kModelNoIntercept;
    // The numbers are positions in the model's own lists, not data columns: 0 and 1 are the
    // continuous X1 and X2, and the 0 given for G below is the first CLASS variable, which sits in
    // data column 2.
    effect("X1*X2", {}).cont_vars = {0, 1};
    effect("G", {0});
    max_name_length() = 64;  // larger than the name field: bounded
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    EXPECT_EQ(model.column_names[0], "X1X2");
    EXPECT_EQ(model.column_labels[0], "X1 * X2");
    // Label within 256: the variable label gives way to the whole level text.
    EXPECT_EQ(model.column_labels[1], std::string(155, 'L') + " " + levelText);
    EXPECT_LE(model.column_names[1].size(), size_t(kNameField));
}

// The level index counts from 0 and the label from 1, so 12344 gives 12345. Without a coding the
// index plays no part and the level text is returned with its trailing blanks removed.
TEST_F(NamesTest, LevelNumbersBeyondTenThousandKeepWholeLabels) {
    EXPECT_EQ(level_label_text(kCodeOPoly, 12344, ""), "OPOLY12345");
    EXPECT_EQ(level_label_text(kCodeOBath, 99999, ""), "OBATH100000");
    EXPECT_EQ(level_label_text(0, 3, "abc  "), "abc");
}

TEST_F(NamesTest, SplineAndCollectionColumnLabels) {
    data.addNumeric("A", {0, 1, 2, 3, 4});
    data.addNumeric("B", {0, 2, 4, 6, 8});
    data.addText("C", {"u", "v", "w", "u", "v"}, 1);
    continuousVar(0);
    continuousVar(1);
    classVar(2);
    SplineOpts so;
    so.knot_method = 1;
    so.knot_count = 3;
    so.degree = 3;
    so.basis = 1;
    ConstructedVar sp;
    sp.name = "S";
    sp.kind = kKindSpline;
    sp.cont_vars = {0, 1};
    sp.spline = so;
    ConstructedVar col;
    col.name = "K";
    col.kind = kKindCollection;
    col.cont_vars = {0};
    col.class_vars = {0};
    // The construct_refs below index this list, so the spline must stay at 0 and the collection at
    // 1.
    model.constructs = {sp, col};
    effect("S", {}).construct_refs = {0};
    effect("K", {}).construct_refs = {1};
    model.model_flags = kModelNoIntercept;
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    const ConstructedVar& s = model.constructs[0];
    // Three knots and degree 3 give 3 + 3 + 1 = 7 columns for each of A and B.
    ASSERT_EQ(s.column_count, 14);  // 7 B-spline columns per variable
    EXPECT_EQ(s.labels[0], "A:1");
    EXPECT_EQ(s.labels[13], "B:7");
    const ConstructedVar& k = model.constructs[1];
    EXPECT_EQ(k.labels, (std::vector<std::string>{"A", "C:u", "C:v", "C:w"}));
    // The spline's 14 columns plus the collection's 4, which are one for the continuous A and one
    // for each of the three levels of C.
    EXPECT_EQ(model.column_count, 18);
}

}  // namespace
}  // namespace ovr::levelize::testing
