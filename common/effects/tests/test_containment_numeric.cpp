// Containment decided on the crossproducts, against design columns built as
// known linear combinations of each other.
#include <gtest/gtest.h>

#include <cmath>

#include "common/effects/containment.h"

namespace ovr::effects {
namespace {

constexpr int kRows = 12;
constexpr int kCols = 16;

enum Effect { I, P, Q, R, T, U, Bs, Z, X, A, kEffects };

struct Fixture {
    ModelDesc md;
    std::vector<double> S;  // packed X'X
    EffectTestRecords records;

    void add(std::vector<int32_t> refs, std::vector<int32_t> cont, std::vector<int32_t> cls,
             int32_t first, int32_t count) {
        EffectEntry e;
        e.construct_refs = std::move(refs);
        e.cont_vars = std::move(cont);
        e.class_vars = std::move(cls);
        e.first_column = first;
        e.combination_count = count;
        md.effects.push_back(e);
    }
    void construct(int32_t kind, int32_t basis, std::vector<int32_t> cont) {
        ConstructedVar cv;
        cv.kind = kind;
        cv.spline.basis = basis;
        cv.cont_vars = std::move(cont);
        md.constructs.push_back(cv);
    }

    Fixture() {
        md.cont_vars.resize(1);              // x
        md.class_vars.resize(1);             // A
        construct(kKindPolynomial, 1, {0});  // 0: x, x^2
        construct(kKindPolynomial, 1, {0});  // 1: the same space, other basis
        construct(kKindCollection, 1, {0});  // 2: one column inside that space
        construct(kKindSpline, 2, {0});      // 3: truncated powers with a column of 1
        construct(kKindSpline, 2, {0});      // 4: truncated powers without it
        construct(kKindSpline, 1, {0});      // 5: B-spline basis
        construct(kKindPolynomial, 1, {0});  // 6: x^3
        add({}, {}, {}, 0, 1);               // I
        add({0}, {}, {}, 1, 2);              // P
        add({1}, {}, {}, 3, 2);              // Q
        add({2}, {}, {}, 5, 1);              // R
        add({3}, {}, {}, 6, 2);              // T
        add({4}, {}, {}, 8, 2);              // U
        add({5}, {}, {}, 10, 2);             // Bs
        add({6}, {}, {}, 12, 1);             // Z
        add({}, {0}, {}, 13, 1);             // X
        add({}, {}, {0}, 14, 2);             // A
        md.column_count = kCols;
        std::vector<double> D(std::size_t(kRows) * kCols);
        for (int i = 0; i < kRows; ++i) {
            const double x = 0.15 * i - 0.4, h = std::max(0.0, x - 0.6);
            const double row[kCols] = {
                1,     x, x * x,     x + x * x, x - 2 * x * x,      3 * x - x * x,     1, h, x, h,
                1 - x, x, x * x * x, x,         double(i % 2 == 0), double(i % 2 == 1)};
            std::copy(row, row + kCols, D.begin() + std::ptrdiff_t(i) * kCols);
        }
        for (int r = 0; r < kCols; ++r)
            for (int c = 0; c <= r; ++c) {
                double s = 0;
                for (int i = 0; i < kRows; ++i)
                    s += D[std::size_t(i * kCols + r)] * D[std::size_t(i * kCols + c)];
                S.push_back(s);
            }
    }
    int c(int a, int b) const {
        return effect_containment(md, md.effects[std::size_t(a)], md.effects[std::size_t(b)],
                                  &records);
    }
};

TEST(ContainmentNumeric, ColumnSpaces) {
    Fixture f;
    // Without records every case that needs the numeric test gives 999.
    EXPECT_EQ(f.c(P, Q), kSetUnrelated);
    EXPECT_EQ(f.c(P, A), kSetUnrelated);
    EXPECT_EQ(f.c(P, X), kSetUnrelated);
    ASSERT_EQ(attach_effect_test_records(f.md, f.S.data(), kCols, f.records), 0);
    struct Case {
        int a, b, expected;
        const char* what;
    };
    const Case cases[] = {
        {P, P, 0, "itself"},
        {P, Q, 0, "same space, same count"},
        {Q, P, 0, "same space, same count, other order"},
        {P, R, 1, "one column inside a two-column space"},
        {R, P, -1, "the other way round"},
        {P, Z, kSetUnrelated, "x^3 outside"},
        {P, X, 1, "polynomial holds x"},
        {X, P, -1, "x inside the polynomial"},
        {T, I, 1, "truncated powers with a column of 1 hold the intercept"},
        {I, U, kSetUnrelated, "truncated powers without it"},
        {I, Bs, -1, "B-spline columns hold the intercept"},
        {P, A, kSetUnrelated, "no CLASS members on either side"},
    };
    for (const Case& k : cases) EXPECT_EQ(f.c(k.a, k.b), k.expected) << k.what;
    ContainmentCache cache(f.md, &f.records);
    EXPECT_EQ(cache.get(P, R), 1);
    EXPECT_EQ(cache.table[std::size_t(R) * f.md.effects.size() + P], -1);
    release_effect_test_records(f.records);
    EXPECT_EQ(f.c(P, Q), kSetUnrelated);
    EXPECT_EQ(f.c(I, Bs), kSetUnrelated);
}

TEST(ContainmentNumeric, SpanTestAndRecords) {
    Fixture f;
    const auto& e = f.md.effects;
    EXPECT_EQ(effect_span_test(e[P], e[Q], nullptr), kSetUnrelated);
    EXPECT_EQ(attach_effect_test_records(f.md, f.S.data(), 0, f.records), 1);
    ASSERT_EQ(attach_effect_test_records(f.md, f.S.data(), kCols, f.records), 0);
    const EffectTestInfo* rec = f.records.of(f.md, e[P]);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(f.records.of(f.md, e[I]), nullptr);  // only effects with constructed variables
    EXPECT_EQ(f.records.of(f.md, e[Q]), rec);      // one shared record
    EXPECT_EQ(effect_span_test(e[P], e[Q], rec), 0);
    EXPECT_EQ(effect_span_test(e[P], e[R], rec), 1);
    EXPECT_EQ(effect_span_test(e[R], e[P], rec), kSetUnrelated);
    // Columns beyond the crossproduct matrix are not read.
    EffectEntry wide = e[P];
    wide.combination_count = kCols;
    EXPECT_EQ(effect_span_test(wide, e[Q], rec), kSetUnrelated);
    // A model without constructed variables attaches nothing.
    ModelDesc plain;
    plain.effects.push_back(e[A]);
    EffectTestRecords none;
    EXPECT_EQ(attach_effect_test_records(plain, f.S.data(), kCols, none), 0);
    EXPECT_EQ(none.shared, nullptr);
}

}  // namespace
}  // namespace ovr::effects

namespace ovr::effects {
namespace {

// Two nearly collinear columns, 1 and 1 + x / 1000, hold c x only through
// coefficients of order 1000 c: sweeping them leaves of c x a rounding
// residual far above any bound on its own scale, which must not count as a
// column outside their space. x^2 stays outside however it is scaled.
TEST(ContainmentNumeric, IllConditionedBasisHoldsWhatItRebuilds) {
    constexpr int kN = 40, kOrder = 4;
    for (const double c : {1.0, 100.0, 1e4}) {
        SCOPED_TRACE(c);
        EffectTestInfo info;
        info.order = kOrder;
        for (int r = 0; r < kOrder; ++r)
            for (int k = 0; k <= r; ++k) {
                double s = 0;
                for (int i = 0; i < kN; ++i) {
                    const double x = 0.1 + double(i) / (kN - 1);
                    const double row[kOrder] = {1.0, 1.0 + x / 1000, c * x, c * x * x};
                    s += row[r] * row[k];
                }
                info.crossproducts.push_back(s);
            }
        EffectEntry basis, inside, outside;
        basis.first_column = 0;
        basis.combination_count = 2;
        inside.first_column = 2;
        inside.combination_count = 1;
        outside.first_column = 3;
        outside.combination_count = 1;
        EXPECT_EQ(effect_span_test(basis, inside, &info), kSetContains);
        EXPECT_EQ(effect_span_test(basis, outside, &info), kSetUnrelated);
    }
}

}  // namespace
}  // namespace ovr::effects
