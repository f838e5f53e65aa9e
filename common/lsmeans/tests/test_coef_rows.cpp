// Coefficient rows of effect entries and the estimability check:
// containing-effect fill against LS-means rows, the rows of brackets and
// positional values, bad input, and estimability against the row space of a
// design computed by singular value decomposition.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <random>
#include <sstream>

#include "common/effects/effect_list_build.h"
#include "common/effects/design_row.h"
#include "common/effects/lsmeans_rows.h"
#include "common/effects/tests/fake_levels.h"
#include "common/lsmeans/coef_request.h"
#include "common/lsmeans/tests/sweep_ginverse.h"

extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
                        const int* lda, double* s, double* u, const int* ldu, double* vt,
                        const int* ldvt, double* work, const int* lwork, int* info);

namespace ovr::lsmeans {
namespace {

using effects::MessageArg;
using effects::testkit::MessageLog;
using effects::testkit::Observation;

struct Model {
    std::vector<effects::EffectTerm*> terms;
    ModelDesc md;
    ~Model() {
        for (auto* t : terms) delete t;
    }
    // CLASS variables of the given level counts; the effects crossing them as
    // listed; every level combination observed unless skip() says otherwise.
    Model(const std::vector<std::pair<std::string, int32_t>>& vars,
          const std::vector<std::vector<int32_t>>& effects_list,
          bool (*skip)(const std::vector<int32_t>&) = nullptr) {
        md = effects::testkit::make_model(vars, {});
        for (const auto& e : effects_list) terms.push_back(effects::testkit::make_term(e));
        for (std::size_t i = 0; i + 1 < terms.size(); ++i) terms[i]->next = terms[i + 1];
        EXPECT_EQ(effects::build_effect_entries(md, terms[0], false, false, {}), 0);
        std::vector<Observation> data;
        std::vector<int32_t> lv(vars.size(), 0);
        for (;;) {
            if (skip == nullptr || !skip(lv)) data.push_back({{}, lv});
            std::size_t k = 0;
            while (k < lv.size() && ++lv[k] == vars[k].second) lv[k++] = 0;
            if (k == lv.size()) break;
        }
        effects::testkit::levelize(md, data);
    }
    // The effect crossing the named CLASS variables ("A*B").
    int32_t effect(const std::string& name) const {
        std::vector<int32_t> vars;
        std::stringstream ss(name);
        std::string part;
        while (std::getline(ss, part, '*'))
            for (std::size_t v = 0; v < md.class_vars.size(); ++v)
                if (md.class_vars[v].name == part) vars.push_back(int32_t(v));
        std::sort(vars.begin(), vars.end());
        for (std::size_t i = 0; i < md.effects.size(); ++i) {
            std::vector<int32_t> have = md.effects[i].class_vars;
            std::sort(have.begin(), have.end());
            if (have == vars && md.effects[i].cont_vars.empty()) return int32_t(i);
        }
        return -1;
    }
};

// One row per entry of rows: {effect, values...}.
struct Entry {
    int32_t effect;
    std::vector<double> values;
};

CoefRequest positional(Model& m, const std::vector<std::vector<Entry>>& rows, bool fill) {
    CoefRequest rq;
    rq.model = &m.md;
    rq.nrows = int32_t(rows.size());
    rq.fill_containing = fill ? 1 : 0;
    int32_t ends = 0;
    for (const auto& row : rows) {
        for (const Entry& s : row) {
            rq.effect_index.push_back(s.effect);
            rq.values.insert(rq.values.end(), s.values.begin(), s.values.end());
            rq.value_ends.push_back(int32_t(rq.values.size()));
            ++ends;
        }
        rq.row_ends.push_back(ends);
    }
    rq.nentries = ends;
    return rq;
}

// ESTIMATE A 1 -1 with containing effects filled is the difference of the
// first two LS-means of A; the intercept alone spreads evenly.
TEST(CoefRows, ContainingFillMatchesLsmeansRows) {
    Model m({{"A", 3}, {"B", 2}}, {{0}, {1}, {0, 1}});
    MessageLog log;
    const int32_t a = m.effect("A");
    ASSERT_GE(a, 0);
    CoefRequest rq = positional(m, {{{a, {1, -1}}}, {{0, {1}}}}, true);
    const auto rows = build_coef_rows(rq, log.sink());
    ASSERT_TRUE(rows.has_value());
    const auto ls = effects::lsmeans_coef_rows(m.md, a, std::vector<double>(4, 1.0), nullptr,
                                               log.sink());
    ASSERT_TRUE(ls.has_value());
    ASSERT_EQ(rows->columns, ls->columns);
    for (int32_t j = 0; j < rows->columns; ++j)
        EXPECT_NEAR(rows->row(0)[j], ls->row(0)[j] - ls->row(1)[j], 1e-15) << j;
    // Intercept 1: each CLASS effect gets 1 over its number of combinations.
    const double* r = rows->row(1);
    for (const auto& e : m.md.effects)
        for (int32_t c = 0; c < e.combination_count; ++c)
            EXPECT_DOUBLE_EQ(r[e.first_column + c], 1.0 / e.combination_count) << e.name;
    EXPECT_TRUE(log.numbers.empty());
}

// An intercept laid out once per cut-point of an ordinal response (three
// levels: two columns, the later effects one column further on) fills the
// CLASS effects with the total of its coefficients: a difference of the
// cut-points leaves them 0, a single cut-point spreads 1 evenly.
TEST(CoefRows, InterceptPerCutPointFillsWithItsTotal) {
    Model m({{"A", 3}}, {{0}});
    MessageLog log;
    const int32_t a = m.effect("A");
    ASSERT_GT(a, 0);
    m.md.effects[0].combination_count = 2;
    for (std::size_t e = 1; e < m.md.effects.size(); ++e) m.md.effects[e].first_column += 1;
    m.md.column_count += 1;
    CoefRequest rq = positional(m, {{{0, {1, -1}}}, {{0, {0, 1}}}}, true);
    const auto rows = build_coef_rows(rq, log.sink());
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->columns, m.md.column_count);
    const auto& A = m.md.effects[std::size_t(a)];
    const double want[2][2] = {{1, -1}, {0, 1}};
    for (int32_t r = 0; r < 2; ++r) {
        EXPECT_EQ(rows->row(r)[0], want[r][0]);
        EXPECT_EQ(rows->row(r)[1], want[r][1]);
        for (int32_t c = 0; c < A.combination_count; ++c)
            EXPECT_DOUBLE_EQ(rows->row(r)[A.first_column + c], (want[r][0] + want[r][1]) / 3) << r << " " << c;
    }
}

// A and A*B in one row: A*B*C is filled from A*B only, A*C from A alone.
TEST(CoefRows, HigherInteractionFilledFromNearestSource) {
    Model m({{"A", 2}, {"B", 2}, {"C", 2}}, {{0}, {1}, {2}, {0, 1}, {0, 2}, {0, 1, 2}});
    MessageLog log;
    const int32_t a = m.effect("A"), ab = m.effect("A*B"), ac = m.effect("A*C"),
                  abc = m.effect("A*B*C");
    ASSERT_TRUE(a > 0 && ab > 0 && ac > 0 && abc > 0);
    CoefRequest rq = positional(m, {{{a, {1, -1}}, {ab, {0.5, 0.5, -0.5, -0.5}}}}, true);
    const auto rows = build_coef_rows(rq, log.sink());
    ASSERT_TRUE(rows.has_value());
    const double* r = rows->row(0);
    const auto& AC = m.md.effects[std::size_t(ac)];
    const auto& ABC = m.md.effects[std::size_t(abc)];
    // A*C columns: (a, c) in level-table order; A's 1 / -1 over two C levels.
    for (int32_t c = 0; c < AC.combination_count; ++c) {
        const int32_t alev = AC.combination_table[std::size_t(c * AC.combination_width)];
        EXPECT_DOUBLE_EQ(r[AC.first_column + c], alev == 0 ? 0.5 : -0.5);
    }
    // A*B*C: A*B's 0.5 / -0.5 over two C levels (A would have added 0.25 more).
    for (int32_t c = 0; c < ABC.combination_count; ++c) {
        const int32_t alev = ABC.combination_table[std::size_t(c * ABC.combination_width)];
        EXPECT_DOUBLE_EQ(r[ABC.first_column + c], alev == 0 ? 0.25 : -0.25);
    }
}

TEST(CoefRows, RowLayoutAndPositionalValues) {
    Model m({{"A", 3}, {"B", 2}}, {{0}, {1}, {0, 1}});
    const int32_t a = m.effect("A"), b = m.effect("B");
    const int32_t fa = m.md.effects[std::size_t(a)].first_column;
    const int32_t fb = m.md.effects[std::size_t(b)].first_column;
    {
        // No entries: all-zero rows.
        MessageLog log;
        CoefRequest rq;
        rq.model = &m.md;
        rq.nrows = 2;
        const auto rows = build_coef_rows(rq, log.sink());
        ASSERT_TRUE(rows.has_value());
        for (double v : rows->data) EXPECT_EQ(v, 0.0);
    }
    {
        // An empty row in the middle; the next row starts with the same entry.
        MessageLog log;
        CoefRequest rq = positional(m, {{{a, {1, 2, 3}}}, {}, {{b, {4, 5}}}}, false);
        const std::vector<int32_t> ends = rq.row_ends;
        const auto rows = build_coef_rows(rq, log.sink());
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(rq.row_ends, ends);
        EXPECT_EQ(rows->row(0)[fa + 2], 3.0);
        for (int32_t j = 0; j < rows->columns; ++j) EXPECT_EQ(rows->row(1)[j], 0.0);
        EXPECT_EQ(rows->row(2)[fb], 4.0);
        EXPECT_EQ(rows->row(2)[fb + 1], 5.0);
    }
    {
        // row_ends absent: every entry in the first row only.
        MessageLog log;
        CoefRequest rq = positional(m, {{{a, {1}}, {b, {0, 1}}}}, false);
        rq.row_ends.clear();
        rq.nrows = 3;
        const auto rows = build_coef_rows(rq, log.sink());
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(rows->row(0)[fa], 1.0);
        EXPECT_EQ(rows->row(0)[fb + 1], 1.0);
        for (int32_t j = 0; j < rows->columns; ++j) EXPECT_EQ(rows->row(2)[j], 0.0);
    }
    {
        // Too many positional values: 172/236 and the first ones used; with
        // brackets in the request 174/37 instead.
        for (bool brackets : {false, true}) {
            MessageLog log;
            CoefRequest rq = positional(m, {{{b, {1, -1, 7}}}}, false);
            rq.has_brackets = brackets;
            if (brackets) rq.bracket_ends = {0};
            const auto rows = build_coef_rows(rq, log.sink());
            ASSERT_TRUE(rows.has_value());
            ASSERT_EQ(log.numbers.size(), 1u);
            EXPECT_EQ(log.numbers[0], brackets ? kMsgExtraValues : kMsgTooManyPositional);
            EXPECT_EQ(rows->row(0)[fb + 1], -1.0);
            EXPECT_EQ(rows->row(0)[fb + 2], 0.0);  // first column of A*B
        }
    }
}

// Bracket form: [coef, levels...] over A*B.
TEST(CoefRows, BracketsAndBadLevels) {
    Model m({{"A", 3}, {"B", 2}}, {{0}, {1}, {0, 1}});
    const int32_t ab = m.effect("A*B");
    const auto& AB = m.md.effects[std::size_t(ab)];
    auto column_of = [&](int32_t la, int32_t lb) {
        for (int32_t c = 0; c < AB.combination_count; ++c)
            if (AB.combination_table[std::size_t(c * 2)] == la &&
                AB.combination_table[std::size_t(c * 2 + 1)] == lb)
                return AB.first_column + c;
        return -1;
    };
    auto request = [&](std::vector<double> values, std::vector<double> coefs) {
        CoefRequest rq;
        rq.model = &m.md;
        rq.nrows = 1;
        rq.nentries = 1;
        rq.effect_index = {ab};
        rq.values = values;
        rq.value_ends = {int32_t(values.size())};
        rq.has_brackets = true;
        rq.bracket_coefs = coefs;
        rq.bracket_ends = {int32_t(coefs.size())};
        return rq;
    };
    {
        MessageLog log;
        CoefRequest rq = request({2, 1, 3, 2}, {1, -1});
        const auto rows = build_coef_rows(rq, log.sink());
        ASSERT_TRUE(rows.has_value());
        double sum = 0;
        for (double v : rows->data) sum += std::fabs(v);
        EXPECT_EQ(sum, 2.0);
        EXPECT_EQ(rows->row(0)[column_of(1, 0)], 1.0);
        EXPECT_EQ(rows->row(0)[column_of(2, 1)], -1.0);
        EXPECT_TRUE(log.numbers.empty());
    }
    struct Bad {
        std::vector<double> values;
        int32_t message;
    };
    for (const Bad& c : std::vector<Bad>{{{0, 1}, kMsgLevelOutOfRange},
                                         {{4, 1}, kMsgLevelOutOfRange},
                                         {{1.5, 1}, kMsgLevelNotWhole},
                                         {{-1, 1}, kMsgLevelNotWhole},
                                         {{1}, kMsgTooFewBracketValues}}) {
        MessageLog log;
        CoefRequest rq = request(c.values, {1});
        EXPECT_FALSE(build_coef_rows(rq, log.sink()).has_value()) << c.values[0];
        ASSERT_EQ(log.numbers.size(), 1u);
        EXPECT_EQ(log.numbers[0], c.message);
        EXPECT_EQ(rq.value_ends[0], int32_t(c.values.size()));
        // Every text reaches the host as its length, then the text ("%*s").
        std::vector<MessageArg> args;
        const MessageSink keep{[](void* to, int32_t, int32_t, const std::vector<MessageArg>& a) {
                                   *static_cast<std::vector<MessageArg>*>(to) = a;
                               },
                               &args};
        CoefRequest again = request(c.values, {1});
        build_coef_rows(again, keep);
        ASSERT_FALSE(args.empty());
        for (size_t i = 0; i < args.size(); ++i) {
            if (!args[i].is_text) continue;
            ASSERT_GT(i, 0u);
            EXPECT_FALSE(args[i - 1].is_text);
            EXPECT_EQ(args[i - 1].number, int64_t(args[i].text.size())) << args[i].text;
        }
    }
    {
        // More values than brackets need: 174/37, the point still found.
        MessageLog log;
        CoefRequest rq = request({1, 2, 9}, {3});
        const auto rows = build_coef_rows(rq, log.sink());
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(log.numbers, std::vector<int32_t>{kMsgExtraValues});
        EXPECT_EQ(rows->row(0)[column_of(0, 1)], 3.0);
    }
    {
        // An effect index outside the model fails without a message.
        MessageLog log;
        CoefRequest rq = request({1, 1}, {1});
        rq.effect_index = {99};
        EXPECT_FALSE(build_coef_rows(rq, log.sink()).has_value());
        EXPECT_TRUE(log.numbers.empty());
    }
}

// Rows of a design with empty cells: estimable exactly when in the row space
// of X (found by SVD), whatever the check's upper-triangular H says.
TEST(Estimability, MatchesRowSpaceOfDesign) {
    // A 3 x B 3 with cells (0,2) and (2,0) empty.
    Model m({{"A", 3}, {"B", 3}}, {{0}, {1}, {0, 1}}, [](const std::vector<int32_t>& l) {
        return (l[0] == 0 && l[1] == 2) || (l[0] == 2 && l[1] == 0);
    });
    const int p = m.md.column_count;
    effects::DesignContext ctx(&m.md);
    std::vector<std::vector<double>> X;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            if ((a == 0 && b == 2) || (a == 2 && b == 0)) continue;
            effects::testkit::classify(ctx, {{}, {a, b}});
            std::vector<double> row(static_cast<std::size_t>(p), 0.0);
            effects::design_row(ctx, nullptr, nullptr, row.data());
            X.push_back(row);
        }
    const int n = int(X.size());
    // H = G X'X with G the sequential-sweep generalized inverse.
    std::vector<double> A(std::size_t(p * p), 0.0);
    for (const auto& r : X)
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < p; ++j) A[std::size_t(i * p + j)] += r[i] * r[j];
    const std::vector<double> XtX = A;
    int rank_g = 0;
    const std::vector<double> G = testing::sweep_ginverse(A, p, &rank_g);
    std::vector<double> H(std::size_t(p * p), 0.0);
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j)
            for (int k = 0; k < p; ++k)
                H[std::size_t(i * p + j)] += G[std::size_t(i * p + k)] * XtX[std::size_t(k * p + j)];
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < i; ++j) H[std::size_t(i * p + j)] = 0.0;  // never read

    // Row space of X from its SVD (column-major copy).
    std::vector<double> Xc(std::size_t(n * p)), s(std::size_t(std::min(n, p))),
        vt(std::size_t(p * p)), work(1000);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < p; ++j) Xc[std::size_t(j * n + i)] = X[std::size_t(i)][std::size_t(j)];
    int info = 0, lwork = 1000, one = 1;
    double u = 0;
    dgesvd_("N", "A", &n, &p, Xc.data(), &n, s.data(), &u, &one, vt.data(), &p, work.data(),
            &lwork, &info);
    ASSERT_EQ(info, 0);
    int rank = 0;
    for (double v : s) rank += v > 1e-9 * s[0] ? 1 : 0;
    auto in_row_space = [&](const std::vector<double>& l) {
        std::vector<double> proj(std::size_t(p), 0.0);
        for (int k = 0; k < rank; ++k) {
            double d = 0;
            for (int j = 0; j < p; ++j) d += l[std::size_t(j)] * vt[std::size_t(j * p + k)];
            for (int j = 0; j < p; ++j) proj[std::size_t(j)] += d * vt[std::size_t(j * p + k)];
        }
        double r = 0, big = 0;
        for (int j = 0; j < p; ++j) {
            r = std::max(r, std::fabs(l[std::size_t(j)] - proj[std::size_t(j)]));
            big = std::max(big, std::fabs(l[std::size_t(j)]));
        }
        return r <= 1e-8 * big;
    };
    // Random combinations of design rows (estimable), random rows, and the
    // LS-means of A (A=1 and A=3 miss a cell: not estimable).
    std::mt19937 gen(11);
    std::normal_distribution<double> z;
    CoefRows rows(&m.md, 40, p);
    for (int r = 0; r < 40; ++r) {
        double* l = rows.row(r);
        if (r % 2 == 0) {
            for (int i = 0; i < n; ++i) {
                const double w = z(gen);
                for (int j = 0; j < p; ++j) l[j] += w * X[std::size_t(i)][std::size_t(j)];
            }
        } else {
            for (int j = 0; j < p; ++j) l[j] = z(gen);
        }
    }
    MessageLog log;
    const auto ls = effects::lsmeans_coef_rows(m.md, m.effect("A"), std::vector<double>(4, 1.0),
                                               nullptr, log.sink());
    ASSERT_TRUE(ls.has_value());
    CoefRows all(&m.md, 43, p);
    std::copy(rows.data.begin(), rows.data.end(), all.data.begin());
    std::copy(ls->data.begin(), ls->data.end(), all.data.begin() + 40 * p);
    std::vector<int32_t> flags(43, -1);
    const int32_t count = check_estimable(all, H.data(), 1e-4, flags.data());
    int32_t expected = 0;
    for (int r = 0; r < 43; ++r) {
        const std::vector<double> l(all.row(r), all.row(r) + p);
        const int32_t want = in_row_space(l) ? 0 : 1;
        EXPECT_EQ(flags[std::size_t(r)], want) << r;
        expected += want;
    }
    EXPECT_EQ(count, expected);
    EXPECT_EQ(flags[40], 1);
    EXPECT_EQ(flags[41], 0);
    EXPECT_EQ(flags[42], 1);

    // A missing value is never estimable; no H flags everything; no columns
    // flags nothing.
    all.row(1)[3] = std::nan("");
    all.row(0)[3] = std::nan("");
    EXPECT_EQ(check_estimable(all, H.data(), 1e30, flags.data()), 2);
    EXPECT_EQ(check_estimable(all, nullptr, 1e-4, flags.data()), 43);
    CoefRows empty(&m.md, 3, 0);
    EXPECT_EQ(check_estimable(empty, H.data(), 1e-4, flags.data()), 0);
}

}  // namespace
}  // namespace ovr::lsmeans
