// Levels of CLASS variables: frequency tables, ORDER= forms, reference levels and
// coding matrices.
#include <cmath>
#include <map>
#include <numeric>
#include <random>

#include "common/levelize/level_order.h"
#include "common/levelize/level_tables.h"
#include "common/levelize/levelize.h"
#include "common/levelize/levelize_messages.h"
#include "common/levelize/tests/harness.h"

namespace ovr::levelize::testing {
namespace {

std::string same_for_one_and_three(double x) {
    if (x == 1 || x == 3) return "low";
    return default_number_text(x);
}

TEST_F(LevelizeTest, LevelCountsAndFrequenciesMatchAFrequencyTable) {
    std::mt19937 rng(7);
    std::vector<double> a, f;
    std::vector<std::string> b;
    std::map<double, int64_t> tableA;
    std::map<std::string, int64_t> tableB;
    for (int i = 0; i < 2000; ++i) {
        double x = double(int(rng() % 13) - 4);  // -4 .. 8
        std::string s = std::string(1, char('a' + rng() % 5)) + std::to_string(rng() % 3);
        double w = double(1 + rng() % 3);
        a.push_back(x);
        b.push_back(s);
        f.push_back(w);
        tableA[x] += int64_t(w);
        tableB[s] += int64_t(w);
    }
    int32_t ca = data.addNumeric("A", a), cb = data.addText("B", b, 4);
    int32_t cf = data.addNumeric("F", f);
    classVar(ca, kOrderInternal);
    classVar(cb, kOrderFormatted);
    ModelVarEntry freq;
    freq.var = data.var(cf);
    ctx.freqVar = &freq;
    effect("A", {0});
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    ASSERT_EQ(model.class_vars[0].level_count, int32_t(tableA.size()));
    ASSERT_EQ(model.class_vars[1].level_count, int32_t(tableB.size()));
    // INTERNAL: ascending numeric order (the reference, last, stays last).
    size_t k = 0;
    for (auto [x, n] : tableA) {
        EXPECT_EQ(levels(0)[k], default_number_text(x));
        EXPECT_EQ(model.class_vars[0].level_raw[k].number, x);
        EXPECT_EQ(model.class_vars[0].frequencies[k], n);
        ++k;
    }
    k = 0;
    for (auto& [s, n] : tableB) {
        EXPECT_EQ(levels(1)[k], s);
        EXPECT_EQ(model.class_vars[1].frequencies[k], n);
        ++k;
    }
}

TEST_F(LevelizeTest, OrderFormsDataFreqFormattedAndDescending) {
    // Formatted values in order of appearance: b c a b a b c b.
    std::vector<std::string> v = {"b", "c", "a", "b", "a", "b", "c", "b"};
    int32_t c = data.addText("V", v, 1);
    struct Case {
        int32_t order;
        int32_t descending;
        std::vector<std::string> expect;
    };
    // Frequencies: b 4, c 2, a 2. FREQ ties fall as the Shell sort leaves them:
    // from table order a, b, c the records (2, 4, 2) sort to b, a, c.
    std::vector<Case> cases = {
        {kOrderData, 0, {"b", "c", "a"}},          {kOrderData, 1, {"a", "c", "b"}},
        {kOrderFormatted, 0, {"a", "b", "c"}},     {kOrderFormatted, 1, {"c", "b", "a"}},
        {kOrderFreq, 0, {"b", "a", "c"}},          {kOrderFreqFormatted, 0, {"b", "a", "c"}},
        {kOrderFreqFormatted, 1, {"c", "a", "b"}}, {kOrderFreqData, 0, {"b", "c", "a"}},
        {kOrderInternal, 1, {"c", "b", "a"}},
    };
    for (const Case& t : cases) {
        model = ModelDesc{};
        ModelVarEntry& e = classVar(c, t.order);
        e.descending = t.descending;
        e.keep_position = 1;
        effect("V", {0});
        attach();
        ASSERT_EQ(levelize(&ctx), kLevelizeOk);
        EXPECT_EQ(levels(0), t.expect) << "order " << char(t.order) << " desc " << t.descending;
    }
}

TEST_F(LevelizeTest, FormattedOrderOfAnUnformattedNumberIsInternalAndMarked) {
    int32_t c = data.addNumeric("X", {10, -2, 3, -2, 10});
    classVar(c, kOrderFormatted).keep_position = 1;
    effect("X", {0});
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    EXPECT_EQ(levels(0), (std::vector<std::string>{"-2", "3", "10"}));
    EXPECT_EQ(model.class_vars[0].internal_order_mark, 1);
}

TEST_F(LevelizeTest, SharedFormattedValueKeepsTheSmallestRawValue) {
    int32_t c = data.addNumeric("X", {3, 2, 1, 3}, &same_for_one_and_three);
    classVar(c, kOrderInternal).keep_position = 1;
    effect("X", {0});
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    ASSERT_EQ(levels(0), (std::vector<std::string>{"low", "2"}));
    EXPECT_EQ(model.class_vars[0].level_raw[0].number, 1.0);
    EXPECT_EQ(model.class_vars[0].frequencies[0], 3);
}

TEST_F(LevelizeTest, ReferenceFirstMovesLastAndCodesAgainstItsNewPosition) {
    int32_t c = data.addText("T", {"A", "B", "C", "A"}, 1);
    for (int32_t code : {kCodeOEff, kCodeORef}) {
        model = ModelDesc{};
        ModelVarEntry& e = classVar(c);
        e.ref_level = kRefFirst;
        e.level_mode = code;
        effect("T", {0});
        attach();
        ASSERT_EQ(levelize(&ctx), kLevelizeOk);
        const ModelVarEntry& v = model.class_vars[0];
        ASSERT_EQ(levels(0), (std::vector<std::string>{"B", "C", "A"}));
        EXPECT_EQ(v.ref_level, 2);
        // Before centring and orthonormalising, the reference row (A, now last) is
        // -1 (OEFF) or 0 (OREF) and B, C are unit rows: so the coded columns are
        // orthogonal to the A row's indicator pattern only through the last row.
        // Check the defining property: columns sum to 0 with sum of squares n, and
        // rows B and C differ while the reference row is the mirror of their sum.
        ASSERT_EQ(v.coding.size(), 6u);
        for (int j = 0; j < 2; ++j) {
            double s = 0, q = 0;
            for (int k = 0; k < 3; ++k) {
                s += v.coding[size_t(k * 2 + j)];
                q += v.coding[size_t(k * 2 + j)] * v.coding[size_t(k * 2 + j)];
            }
            EXPECT_NEAR(s, 0, 1e-12);
            EXPECT_NEAR(q, 3, 1e-12);
        }
        // Centred indicator coding of B and C (reference last): the reference row
        // is -(row B + row C) for both codings.
        for (int j = 0; j < 2; ++j)
            EXPECT_NEAR(v.coding[size_t(4 + j)], -(v.coding[size_t(j)] + v.coding[size_t(2 + j)]),
                        1e-12);
        // With the reference taken from its old position (0) row 0 would be the
        // mirror instead: rows B and C would not span the same contrast.
        EXPECT_GT(std::fabs(v.coding[0] - v.coding[2]) + std::fabs(v.coding[1] - v.coding[3]), 0.5);
    }
}

TEST_F(LevelizeTest, ReferenceByTextAndMissingReference) {
    int32_t c = data.addText("T", {"x", "y", "z"}, 3);
    ModelVarEntry& e = classVar(c);
    e.ref_level = kRefByText;
    e.ref_text = "  y";  // leading blanks: matched after left-justifying
    effect("T", {0});
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    EXPECT_EQ(levels(0), (std::vector<std::string>{"x", "z", "y"}));

    model = ModelDesc{};
    ModelVarEntry& f = classVar(c);
    f.ref_level = kRefByText;
    f.ref_text = "w";
    effect("T", {0});
    EXPECT_EQ(levelize(&ctx), kLevelizeBadReference);
    EXPECT_TRUE(sawMessage(kCatLevel, kMsgNoReferenceLevel));
    EXPECT_GE(model.level_status, kStatusBadReference);
}

TEST_F(LevelizeTest, OrthogonalPolynomialCodingMatchesOrthonormalContrastsUpToSign) {
    // Orthonormal polynomial contrasts of 4 equally spaced points (closed form:
    // Gram-Schmidt of 1, x, x^2, x^3 over x = 1..4), times sqrt(4).
    const double r5 = std::sqrt(5.0);
    const double expect[3][4] = {
        {-3 / r5, -1 / r5, 1 / r5, 3 / r5}, {1, -1, -1, 1}, {-1 / r5, 3 / r5, -3 / r5, 1 / r5}};
    int32_t c = data.addNumeric("D", {1, 2, 3, 4, 2});
    ModelVarEntry& e = classVar(c, kOrderInternal);
    e.level_mode = kCodeOPoly;
    effect("D", {0});
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    const std::vector<double>& q = model.class_vars[0].coding;
    ASSERT_EQ(q.size(), 12u);
    for (int j = 0; j < 3; ++j) {
        double sign = q[size_t(j)] * expect[j][0] > 0 ? 1 : -1;
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(q[size_t(k * 3 + j)], sign * expect[j][k], 1e-12) << j << "," << k;
    }
}

TEST_F(LevelizeTest, BathtubCodingIsOrthonormalAfterCentring) {
    int32_t c = data.addText("S", {"p", "q", "r"}, 1);
    ModelVarEntry& e = classVar(c);
    e.level_mode = kCodeOBath;
    e.keep_position = 1;
    effect("S", {0});
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    const std::vector<double>& q = model.class_vars[0].coding;
    // Rows before centring: (-a,-a), (a,-a), (a,a), a = 0.75: column 0 centred is
    // (-4a/3, 2a/3, 2a/3), normalised to sum of squares 3: (-sqrt2, 1/sqrt2, 1/sqrt2).
    EXPECT_NEAR(std::fabs(q[0]), std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(q[2], q[4], 1e-12);
    double dot = 0;
    for (int k = 0; k < 3; ++k) dot += q[size_t(2 * k)] * q[size_t(2 * k + 1)];
    EXPECT_NEAR(dot, 0, 1e-12);
}

TEST_F(LevelizeTest, OnlyMissingValuesGiveAnUnusableModel) {
    double m = std::nan("");
    int32_t c = data.addNumeric("M", {m, m, m});
    classVar(c);
    effect("M", {0});
    attach();
    EXPECT_EQ(levelize(&ctx), kLevelizeUnusable);
    // Missing values made a level of their own.
    model = ModelDesc{};
    classVar(c).missing_is_level = 1;
    effect("M", {0});
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    EXPECT_EQ(model.class_vars[0].level_count, 1);
}

TEST_F(LevelizeTest, LevelLookupFindsRightAlignedTextsInLongLists) {
    std::vector<double> v;
    for (int i = 0; i < 40; ++i) v.push_back(i * 7 % 40);
    int32_t c = data.addNumeric("N", v);
    classVar(c, kOrderInternal).keep_position = 1;
    effect("N", {0});
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    const ModelVarEntry& e = model.class_vars[0];
    for (int i = 0; i < 40; ++i) {
        std::string t = data.formatNumber(c, i, e.level_width);
        EXPECT_EQ(find_level_index(e, t.data()), i);
    }
    std::string absent = data.formatNumber(c, 99, e.level_width);
    EXPECT_EQ(find_level_index(e, absent.data()), -1);
}

TEST_F(LevelizeTest, CodingTooLargeEndsTheStepWithAMessage) {
    std::vector<std::string> v;
    for (int i = 0; i < 16400; ++i) v.push_back(std::to_string(i));
    int32_t c = data.addText("BIG", v, 6);
    classVar(c).level_mode = kCodeORef;
    effect("BIG", {0});
    attach();
    try {
        levelize(&ctx);
        FAIL() << "the step should end";
    } catch (const FakeStepExit& e) {
        EXPECT_EQ(e.status, kStatusError);
    }
    EXPECT_TRUE(sawMessage(kCatLevel, kMsgCodingTooLarge));
}

}  // namespace
}  // namespace ovr::levelize::testing

namespace ovr::levelize::testing {
namespace {

// Records with distinct keys have one sorted order, whatever the sort: the key
// records of every key form come out as a stable sort by the key's meaning
// puts them, with the permutation alongside.
TEST(SortKeyRecords, DistinctKeysSortByTheirMeaningInBothDirections) {
    std::mt19937_64 rng(5);
    const double missing = std::nan("");
    for (const char* form : {"L", "-L", "D", "-D", "S", "-S", "X", "-X"}) {
        bool desc = form[0] == '-';
        char letter = form[desc ? 1 : 0];
        const int32_t n = 700, size = 16;
        std::vector<char> rec(size_t(n) * size, 0);
        std::vector<int64_t> perm(n);
        // Distinct values; for D one missing value and -3.5 .. 3.5 around zero.
        std::vector<int64_t> ints(n);
        std::iota(ints.begin(), ints.end(), -n / 2);
        std::shuffle(ints.begin(), ints.end(), rng);
        for (int32_t i = 0; i < n; ++i) {
            char* r = &rec[size_t(i) * size];
            perm[size_t(i)] = 1000 + i;
            if (letter == 'D') {
                double x = ints[size_t(i)] == 0 ? missing : double(ints[size_t(i)]) / 2;
                std::memcpy(r, &x, 8);
            } else if (letter == 'S') {
                std::string t = std::to_string(ints[size_t(i)] + n) + "xyz";
                std::memcpy(r, t.data(), std::min<size_t>(t.size(), size));
            } else if (letter == 'X') {
                // Frequencies 0 .. 9, then a text that tells equal frequencies apart.
                int64_t f = (ints[size_t(i)] + n) % 10;
                std::memcpy(r, &f, 8);
                std::string t = std::to_string(ints[size_t(i)] + n);
                std::memcpy(r + 8, t.data(), t.size());
            } else {
                std::memcpy(r, &ints[size_t(i)], 8);
            }
        }
        // Expected: record indices by the meaning of the key (missing lowest).
        auto key = [&](int32_t i) {
            const char* r = &rec[size_t(i) * size];
            if (letter == 'S') return std::string(r, size);
            int64_t v;
            std::memcpy(&v, r, 8);
            if (letter == 'D') {
                double x;
                std::memcpy(&x, r, 8);
                return std::isnan(x) ? std::string("0") : std::string("1") + std::to_string(x + 5e6);
            }
            std::string s = std::to_string(v + 5000000);
            return letter == 'X' ? s + std::string(r + 8, 8) : s;
        };
        std::vector<int32_t> expect(n);
        std::iota(expect.begin(), expect.end(), 0);
        std::stable_sort(expect.begin(), expect.end(), [&](int32_t a, int32_t b) {
            if (letter == 'X') {
                // X: the first key by direction, the second ascending.
                int64_t fa, fb;
                std::memcpy(&fa, &rec[size_t(a) * size], 8);
                std::memcpy(&fb, &rec[size_t(b) * size], 8);
                if (fa != fb) return desc ? fa > fb : fa < fb;
                return std::memcmp(&rec[size_t(a) * size + 8], &rec[size_t(b) * size + 8], 8) < 0;
            }
            return desc ? key(b) < key(a) : key(a) < key(b);
        });
        std::vector<char> sorted = rec;
        sort_key_records(sorted.data(), n, perm.data(), form, letter == 'X' ? "S" : "", size,
                         size);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(perm[size_t(i)], 1000 + expect[size_t(i)]) << form << " at " << i;
            ASSERT_EQ(std::memcmp(&sorted[size_t(i) * size], &rec[size_t(expect[size_t(i)]) * size],
                                  size),
                      0)
                << form;
        }
    }
}

}  // namespace
}  // namespace ovr::levelize::testing
