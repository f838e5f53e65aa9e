// Many levels: the 260 x 2 layout with two rows per cell (783 design
// columns, rank 520) swept as the procedures sweep it, and its Type 3 tests
// against car::Anova with sum-to-zero contrasts (tests/data/
// type3_many_levels.{R,csv}, type3_many_levels_reference.csv); the LS-means
// of a 300-level one-way model against the group means.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/effects/design_row.h"
#include "common/effects/effect_list_build.h"
#include "common/effects/hypothesis.h"
#include "common/effects/lsmeans_rows.h"
#include "common/effects/tests/fake_levels.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_blocked.h"
#include "common/numeric/sweep_packed.h"

namespace ovr::effects {
namespace {

using numeric::packed_index;
using testkit::Observation;

// The tolerance of a pivot: relative to its diagonal before the sweep, as
// both procedures' default singularity tolerance.
constexpr double kSingular = 1.110223024625157e-12;

std::vector<std::vector<std::string>> read_csv(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream s(line);
        std::string cell;
        while (std::getline(s, cell, ',')) {
            cell.erase(0, cell.find_first_not_of(' '));
            cells.push_back(cell);
        }
        rows.push_back(cells);
    }
    return rows;
}

// A model of CLASS terms over observations: its packed [X y]'[X y].
struct Layout {
    ModelDesc md;
    std::vector<EffectTerm*> terms;
    std::vector<Observation> data;
    std::vector<double> y;
    std::vector<double> M;
    int32_t n = 0;

    Layout(const std::vector<std::pair<std::string, int32_t>>& vars,
           const std::vector<std::vector<int32_t>>& cross) {
        md = testkit::make_model(vars, {});
        for (const auto& c : cross) terms.push_back(testkit::make_term(c));
        for (std::size_t i = 0; i + 1 < terms.size(); ++i) terms[i]->next = terms[i + 1];
        build_effect_entries(md, terms[0], false, false, {});
    }
    ~Layout() {
        for (EffectTerm* t : terms) delete t;
    }
    void cross_products() {
        testkit::levelize(md, data);
        n = md.column_count;
        const int32_t m = n + 1;
        M.assign(std::size_t(m) * std::size_t(m + 1) / 2, 0.0);
        DesignContext ctx(&md);
        std::vector<double> row(static_cast<std::size_t>(m));
        for (std::size_t i = 0; i < data.size(); ++i) {
            testkit::classify(ctx, data[i]);
            design_row(ctx, nullptr, nullptr, row.data());
            row[std::size_t(n)] = y[i];
            for (int32_t r = 0; r < m; ++r)
                if (row[std::size_t(r)] != 0)
                    for (int32_t c = 0; c <= r; ++c)
                        M[std::size_t(packed_index(r, c))] +=
                            row[std::size_t(r)] * row[std::size_t(c)];
        }
    }
    // Pivots 0 .. n - 1 swept pivot by pivot with their dependencies.
    DependencyRecord sweep_with_dependencies() {
        DependencyRecord dep;
        dep.n = n;
        dep.D.assign(std::size_t(n) * std::size_t(n), 0.0);
        dep.pivot.assign(std::size_t(n), 0);
        std::vector<char> piv(std::size_t(n) + 1, numeric::kPivotUnswept);
        std::vector<double> work(std::size_t(n) + 1);
        std::vector<double> diag(static_cast<std::size_t>(n));
        for (int32_t k = 0; k < n; ++k) diag[std::size_t(k)] = M[std::size_t(packed_index(k, k))];
        for (int32_t k = 0; k < n; ++k)
            dep.pivot[std::size_t(k)] =
                sweep_record_dependency(M.data(), k, n + 1, piv.data(), work.data(),
                                        kSingular * std::fabs(diag[std::size_t(k)]), &dep);
        return dep;
    }
    double residual() const { return M.back(); }
    double solution(int32_t k) const { return M[std::size_t(packed_index(n, k))]; }
};

Layout* two_way() {
    static Layout* w = [] {
        auto* l = new Layout({{"a", 260}, {"b", 2}}, {{0}, {1}, {0, 1}});
        for (const auto& r : read_csv("tests/data/type3_many_levels.csv")) {
            l->data.push_back({{}, {std::stoi(r[0]) - 1, std::stoi(r[1]) - 1}});
            l->y.push_back(std::stod(r[2]));
        }
        l->cross_products();
        return l;
    }();
    return w;
}

std::map<std::string, std::vector<double>> car_reference() {
    std::map<std::string, std::vector<double>> ref;
    for (const auto& r : read_csv("tests/data/type3_many_levels_reference.csv"))
        ref[r[0]] = {std::stod(r[1]), r[2] == "NA" ? 0.0 : std::stod(r[2]), std::stod(r[3])};
    return ref;
}

// The blocked sweep takes the rank the one-pivot sweep takes: 520 of 783
// columns, the tolerance signed either way. It used to keep a dependent
// a*b column whose diagonal the panel updates had left at 2e-12 of its
// start, above the tolerance, and the procedures then tested a*b with 260
// degrees of freedom.
TEST(ManyLevels, BlockedSweepTakesTheRankOfX) {
    const Layout& w = *two_way();
    ASSERT_EQ(w.n, 783);
    ASSERT_EQ(w.data.size(), 1040u);
    for (double sign : {1.0, -1.0}) {
        std::vector<double> A = w.M;
        std::vector<double> tol(std::size_t(w.n) + 1);
        for (int32_t k = 0; k <= w.n; ++k)
            tol[std::size_t(k)] = sign * kSingular * std::fabs(A[std::size_t(packed_index(k, k))]);
        std::vector<char> mask(std::size_t(w.n) + 1, numeric::kPivotUnswept);
        numeric::SweepRunOptions options;
        options.tolerances = tol.data();
        numeric::SweepBlockWork work;
        ASSERT_EQ(
            numeric::sweep_range_blocked(A.data(), w.n + 1, 0, w.n, mask.data(), options, &work),
            numeric::kSweepDone);
        int32_t rank = 0;
        for (int32_t k = 0; k < w.n; ++k) rank += mask[std::size_t(k)] == numeric::kPivotSwept;
        EXPECT_EQ(rank, 520) << "tolerance sign " << sign;
        EXPECT_NEAR(A.back(), car_reference()["Residuals"][2], 1e-9);
    }
}

// (Lb)'(L G L')^-1 (Lb), G the generalized inverse the sweep left.
double hypothesis_ss(const Layout& w, const DependencyRecord& dep, const CoefRows& L) {
    const int32_t n = w.n, r = L.rows;
    std::vector<double> G(std::size_t(n) * std::size_t(n + 1) / 2, 0.0), b(std::size_t(n), 0.0);
    for (int32_t i = 0; i < n; ++i) {
        if (!dep.pivot[std::size_t(i)]) continue;
        b[std::size_t(i)] = w.solution(i);
        for (int32_t j = 0; j <= i; ++j)
            if (dep.pivot[std::size_t(j)])
                G[std::size_t(packed_index(i, j))] = w.M[std::size_t(packed_index(i, j))];
    }
    std::vector<double> A(std::size_t(r) * std::size_t(r + 1) / 2), Lb(std::size_t(r), 0.0);
    numeric::packed_congruence(L.data.data(), G.data(), A.data(), r, n, 0);
    for (int32_t i = 0; i < r; ++i)
        for (int32_t k = 0; k < n; ++k) Lb[std::size_t(i)] += L.row(i)[k] * b[std::size_t(k)];
    // Cholesky of L G L' (positive definite for the rows of a Type 3 test).
    for (int32_t i = 0; i < r; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double s = A[std::size_t(packed_index(i, j))];
            for (int32_t k = 0; k < j; ++k)
                s -= A[std::size_t(packed_index(i, k))] * A[std::size_t(packed_index(j, k))];
            A[std::size_t(packed_index(i, j))] =
                i == j ? std::sqrt(s) : s / A[std::size_t(packed_index(j, j))];
        }
    double ss = 0;
    for (int32_t i = 0; i < r; ++i) {
        double s = Lb[std::size_t(i)];
        for (int32_t k = 0; k < i; ++k)
            s -= A[std::size_t(packed_index(i, k))] * Lb[std::size_t(k)];
        Lb[std::size_t(i)] = s / A[std::size_t(packed_index(i, i))];
        ss += Lb[std::size_t(i)] * Lb[std::size_t(i)];
    }
    return ss;
}

// Degrees of freedom and F of each effect as car::Anova gives them.
TEST(ManyLevels, TypeThreeTestsAgreeWithCar) {
    Layout w({{"a", 260}, {"b", 2}}, {{0}, {1}, {0, 1}});
    w.data = two_way()->data;
    w.y = two_way()->y;
    w.cross_products();
    const DependencyRecord dep = w.sweep_with_dependencies();
    int32_t rank = 0;
    for (int32_t p : dep.pivot) rank += p;
    ASSERT_EQ(rank, 520);
    const auto ref = car_reference();
    const double mse = w.residual() / ref.at("Residuals")[0];
    EXPECT_NEAR(w.residual(), ref.at("Residuals")[2], 1e-9);
    ContainmentCache cache(w.md);
    const char* names[] = {"", "a", "b", "a:b"};
    for (int32_t e = 1; e <= 3; ++e) {
        SCOPED_TRACE(names[e]);
        HypothesisContext ctx;
        ctx.md = &w.md;
        ctx.containment = &cache;
        ctx.matrix = dep.D;
        ctx.flags = dep.pivot;
        ctx.tolerance = 1e-8;
        const auto L = hypothesis_matrices(kHypothesisType3, e, ctx);
        ASSERT_TRUE(L.has_value());
        EXPECT_EQ(L->rows, int32_t(ref.at(names[e])[0]));
        const double F = hypothesis_ss(w, dep, *L) / L->rows / mse;
        EXPECT_NEAR(F, ref.at(names[e])[1], 1e-9 * ref.at(names[e])[1]);
    }
}

// A one-way model of 300 levels with one to three rows each: every LS-means
// row is the intercept plus its own level, and its estimate the level's mean.
TEST(ManyLevels, OneWayLsmeansAreTheGroupMeans) {
    Layout w({{"a", 300}}, {{0}});
    std::vector<double> sum(300, 0.0), count(300, 0.0);
    for (int32_t a = 0; a < 300; ++a)
        for (int32_t r = 0; r <= a % 3; ++r) {
            const double y = std::sin(0.37 * a + 1.3 * r) + 0.01 * a;
            w.data.push_back({{}, {a}});
            w.y.push_back(y);
            sum[std::size_t(a)] += y;
            count[std::size_t(a)] += 1;
        }
    w.cross_products();
    const DependencyRecord dep = w.sweep_with_dependencies();
    const auto rows = lsmeans_coef_rows(w.md, 1, {1.0, 1.0}, nullptr, {});
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->rows, 300);
    for (int32_t a = 0; a < 300; ++a) {
        const double* l = rows->row(a);
        double est = 0, nonzero = 0;
        for (int32_t k = 0; k < w.n; ++k) {
            nonzero += l[k] != 0;
            if (dep.pivot[std::size_t(k)]) est += l[k] * w.solution(k);
        }
        EXPECT_EQ(nonzero, 2) << a;
        EXPECT_EQ(l[0], 1.0);
        EXPECT_EQ(l[1 + a], 1.0);
        EXPECT_NEAR(est, sum[std::size_t(a)] / count[std::size_t(a)], 1e-12) << a;
    }
}

}  // namespace
}  // namespace ovr::effects
