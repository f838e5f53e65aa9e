// One model description for the whole system: the effects library builds the
// effect list, the levelization fills the levels, combinations and columns of
// the same records, and the library's design rows come out as the model matrix
// built by hand. Also the library's operations that the levelization calls.
#include <memory>

#include "common/effects/column_labels.h"
#include "common/effects/column_layout.h"
#include "common/effects/design_row.h"
#include "common/effects/effect_list_build.h"
#include "common/levelize/classify.h"
#include "common/levelize/levelize.h"
#include "common/levelize/tests/harness.h"

namespace ovr::levelize::testing {
namespace {

namespace fx = ovr::effects;

// The parsed terms of "A B A*B x" (CLASS positions 0 and 1, continuous 0).
class Terms {
  public:
    // The terms are linked after the last add(), in the order they were added, which becomes the
    // order of the effects in the model.
    Terms() {
        add("A", {0}, {});
        add("B", {1}, {});
        add("A*B", {0, 1}, {});
        add("x", {}, {0});
        for (size_t i = 0; i + 1 < terms_.size(); ++i) terms_[i]->next = terms_[i + 1].get();
    }
    // The chain is borrowed: the terms belong to this object, which must outlive any use of the
    // pointer.
    const fx::EffectTerm* chain() const { return terms_.front().get(); }

  private:
    void add(const std::string& name, std::vector<int32_t> cross, std::vector<int32_t> cont) {
        auto t = std::make_unique<fx::EffectTerm>();
        for (int32_t c : cont) fx::add_term_variable(c, t.get(), fx::kListContinuous, nullptr);
        for (int32_t c : cross) fx::add_term_variable(c, t.get(), fx::kListCrossed, nullptr);
        t->name = name;
        t->name_len = int32_t(name.size());
        terms_.push_back(std::move(t));
    }
    // Each term has its own heap allocation, so the raw next pointers do not depend on where the
    // vector keeps its elements.
    std::vector<std::unique_ptr<fx::EffectTerm>> terms_;
};

// A test calls build() once and then design_row_of() for each observation; the three data vectors
// must have equal length, since a row index reads all of them.
class SharedModelTest : public LevelizeTest {
  protected:
    // A (numeric 1, 2, 3) by B (text x, y), every cell present, unbalanced.
    const std::vector<double> a = {2, 1, 3, 1, 2, 3, 3, 1, 2};
    const std::vector<std::string> b = {"y", "x", "x", "y", "x", "y", "x", "x", "y"};
    const std::vector<double> x = {0.5, -1, 2, 3.25, 0, -2.5, 1, 4, -0.75};

    // Runs the whole path from raw data to a levelized model. Names, coding and reference level
    // are set on the variables before the effect list is built, and levelize() then works on those
    // same records. With reduced set, an effect drops the reference level of its CLASS variables.
    void build(bool reduced, int32_t code) {
        data.addNumeric("A", a);
        data.addText("B", b, 1);
        data.addNumeric("x", x);
        classVar(0).name = "A";
        classVar(1).name = "B";
        continuousVar(2).name = "x";
        for (fx::ModelVarEntry& v : model.class_vars) {
            v.level_mode = code;
            v.ref_level = fx::kRefLast;
        }
        ASSERT_EQ(fx::build_effect_entries(model, terms.chain(), false, reduced, {}), 0);
        // Or-ed in, so that flags already set while the effect list was built are kept.
        model.model_flags |= kModelKeepRawContinuous;
        model.names_wanted = 1;
        attach();
        ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    }

    // The library's design row of observation i, classified by the levelization.
    std::vector<double> design_row_of(int64_t i) {
        // Selecting the row comes first, because classification reads the current observation and
        // leaves its values and level indexes in ctx, where design_row picks them up.
        data.row = i;
        classify_observation(&ctx, nullptr, nullptr, nullptr);
        fx::DesignContext design(&model);
        // The fill value -99 occurs in no expected row, so a column that design_row leaves
        // unwritten shows up as a mismatch.
        std::vector<double> row(size_t(model.column_count), -99.0);
        fx::design_row(design, ctx.values.data(), ctx.classIndex.data(), row.data());
        return row;
    }

    Terms terms;
};

// Every level keeps its own column, giving 1 + 3 + 2 + 6 + 1 = 13. Observation 0 has A = 2, B = y
// and x = 0.5, so its row is 1, then 0 1 0, then 0 1, then 0 0 0 1 0 0, then 0.5.
TEST_F(SharedModelTest, FullCodingRowsAreTheDummyMatrix) {
    build(false, fx::kCodeEffect);
    ASSERT_EQ(model.column_count, 1 + 3 + 2 + 6 + 1);
    // What the library reads from the levelization.
    EXPECT_EQ(model.class_vars[0].level_texts, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(model.class_vars[1].level_texts, (std::vector<std::string>{"x", "y"}));
    // Level indexes count from 0, so the last of B's two levels is 1.
    EXPECT_EQ(model.class_vars[1].ref_level, 1);
    EXPECT_FALSE(model.class_vars[1].numeric);
    EXPECT_EQ(model.column_labels[0], "Intercept");
    for (int64_t i = 0; i < int64_t(a.size()); ++i) {
        const int ia = int(a[size_t(i)]) - 1, ib = b[size_t(i)] == "x" ? 0 : 1;
        std::vector<double> expect = {1};
        for (int k = 0; k < 3; ++k) expect.push_back(ia == k);
        for (int k = 0; k < 2; ++k) expect.push_back(ib == k);
        // B runs fastest within A, so the cell for levels ka and kb is at ka * 2 + kb among the
        // six A*B columns.
        for (int ka = 0; ka < 3; ++ka)
            for (int kb = 0; kb < 2; ++kb) expect.push_back(ia == ka && ib == kb);
        expect.push_back(x[size_t(i)]);
        EXPECT_EQ(design_row_of(i), expect) << "observation " << i;
    }
}

TEST_F(SharedModelTest, DropLevelRowsAreTheReferenceCodedMatrix) {
    build(true, fx::kCodeReference);
    ASSERT_EQ(model.column_count, 1 + 2 + 1 + 2 + 1);
    // Effect 3 is A*B, after the intercept, A and B. The table lists level pairs row by row: (0,
    // 0) and (1, 0), that is A = 1 and A = 2, each with B = x.
    EXPECT_EQ(model.effects[3].level_table_alt, (std::vector<int32_t>{0, 0, 1, 0}));
    for (int64_t i = 0; i < int64_t(a.size()); ++i) {
        // The reference levels A = 3 and B = y have no column and show as zeros: observation 2,
        // with A = 3, B = x and x = 2, gives 1, 0, 0, 1, 0, 0, 2.
        const double a1 = a[size_t(i)] == 1, a2 = a[size_t(i)] == 2, bx = b[size_t(i)] == "x";
        const std::vector<double> expect = {1, a1, a2, bx, a1 * bx, a2 * bx, x[size_t(i)]};
        EXPECT_EQ(design_row_of(i), expect) << "observation " << i;
    }
}

// Interaction columns are products of the coded main effects, so two reference levels multiply to
// +1: observation 5, with A = 3, B = y and x = -2.5, gives 1, -1, -1, -1, 1, 1, -2.5. Products of
// 0, 1 and -1 are exact, so the rows can be compared without a tolerance.
TEST_F(SharedModelTest, DropLevelRowsAreTheEffectCodedMatrix) {
    build(true, fx::kCodeEffect);
    ASSERT_EQ(model.column_count, 1 + 2 + 1 + 2 + 1);
    for (int64_t i = 0; i < int64_t(a.size()); ++i) {
        // The last level (A = 3, B = y) is coded -1 in every column of its variable.
        const double last = a[size_t(i)] == 3 ? -1 : 0;
        const double a1 = a[size_t(i)] == 1 ? 1 : last, a2 = a[size_t(i)] == 2 ? 1 : last;
        const double bx = b[size_t(i)] == "x" ? 1 : -1;
        const std::vector<double> expect = {1, a1, a2, bx, a1 * bx, a2 * bx, x[size_t(i)]};
        EXPECT_EQ(design_row_of(i), expect) << "observation " << i;
    }
}

// Calls the two library services directly on records filled by hand, without levelize(). The
// effect is copied into the model, so later changes go through m.effects[0] and not through e.
TEST(SharedModelServices, ReducedTableAndColumnNamesOnTheSharedRecords) {
    fx::ModelDesc m;
    m.class_vars.resize(2);
    m.class_vars[0].level_count = 3;
    m.class_vars[0].ref_level = 2;
    m.class_vars[0].level_mode = fx::kCodeEffect;
    m.class_vars[0].level_texts = {"lo", "mid", "hi"};
    m.class_vars[1].level_count = 2;
    m.class_vars[1].level_texts = {"x1", "x2"};
    fx::EffectEntry e;
    e.name = "A*B";
    e.cross_vars = {0, 1};
    e.class_vars = {0, 1};
    m.effects.push_back(e);
    ASSERT_EQ(fx::build_reduced_level_table(m, m.effects[0]), 0);
    // (3 - 1) x (2 - 1) rows; B's reference level is the first.
    EXPECT_EQ(m.effects[0].level_table_alt, (std::vector<int32_t>{0, 1, 1, 1}));
    // Three combinations of two level indexes each: (0, 0), (0, 1) and (1, 0). This table, not the
    // reduced one, supplies the levels in the names: combination 1 is (0, 1), which reads "lo" and
    // "x2".
    m.effects[0].combination_table = {0, 0, 0, 1, 1, 0};
    m.effects[0].combination_width = 2;
    m.effects[0].combination_count = 3;
    m.column_names.resize(3);
    m.column_labels.resize(3);
    fx::build_effect_column_names(m, 0, 6);
    EXPECT_EQ(m.column_labels[1], "A*B    lo x2");
    // The name is the label with the asterisk and every blank replaced by an underscore, one for
    // one, so both have the same length.
    EXPECT_EQ(m.column_names[1], "A_B____lo_x2");
}

}  // namespace
}  // namespace ovr::levelize::testing
