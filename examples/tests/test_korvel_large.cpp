// Large linear models without RANDOM and REPEATED statements through the
// whole host: 19 design columns, default graphics and OUTP=/OUTPM= with
// residuals. V is diagonal, so nothing of order N x N may be made after the
// fit: with 100,000 observations the step ends 0 and its values agree with
// closed forms (the least-squares fit computed here from the normal
// equations; under REML the squared Pearson residuals sum to N - rank, the
// leverages to the rank); with 3,000 the default residual panels are drawn.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLevels = 6;      // CLASS g: 6 columns
constexpr int kCovariates = 12;  // x1 ... x12; with the intercept 19 columns, rank 18

// The data set and its least-squares estimates by the normal equations over
// the full-rank columns (intercept, the first five levels of g, x1 ... x12).
struct Generated {
    fs::path dir;
    std::vector<double> beta;
    double rss = 0;
};

Generated generate(const fs::path& dir, int rows_wanted) {
    fs::create_directories(dir);
    std::mt19937_64 rng(20261215);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::ofstream out(dir / ("big" + std::to_string(rows_wanted) + ".csv"));
    out << "g";
    for (int j = 1; j <= kCovariates; ++j) out << ",x" << j;
    out << ",y\n";
    const int p = 1 + (kLevels - 1) + kCovariates;
    std::vector<double> xtx(size_t(p) * p, 0.0), xty(size_t(p), 0.0);
    std::vector<double> row(static_cast<size_t>(p));
    std::vector<std::vector<double>> rows;
    std::vector<double> ys;
    rows.reserve(rows_wanted);
    ys.reserve(rows_wanted);
    char buffer[64];
    for (int i = 0; i < rows_wanted; ++i) {
        const int g = i % kLevels;
        row.assign(size_t(p), 0.0);
        row[0] = 1;
        if (g < kLevels - 1) row[size_t(1 + g)] = 1;
        double y = 2.0 + 0.3 * g;
        out << "l" << g;
        for (int j = 0; j < kCovariates; ++j) {
            // Values written with 6 decimals are the values the fit reads.
            std::snprintf(buffer, sizeof buffer, "%.6f", normal(rng));
            const double x = std::stod(buffer);
            row[size_t(kLevels + j)] = x;
            y += 0.1 * (j + 1) * x;
            out << "," << buffer;
        }
        std::snprintf(buffer, sizeof buffer, "%.6f", y + normal(rng));
        ys.push_back(std::stod(buffer));
        out << "," << buffer << "\n";
        for (int a = 0; a < p; ++a) {
            xty[size_t(a)] += row[size_t(a)] * ys.back();
            for (int b = 0; b < p; ++b) xtx[size_t(a) * p + b] += row[size_t(a)] * row[size_t(b)];
        }
        rows.push_back(row);
    }
    // Gauss-Jordan on the normal equations (positive definite).
    Generated gen{dir, xty, 0};
    for (int k = 0; k < p; ++k) {
        const double piv = xtx[size_t(k) * p + k];
        for (int c = 0; c < p; ++c) xtx[size_t(k) * p + c] /= piv;
        gen.beta[size_t(k)] /= piv;
        for (int r = 0; r < p; ++r) {
            if (r == k) continue;
            const double f = xtx[size_t(r) * p + k];
            for (int c = 0; c < p; ++c) xtx[size_t(r) * p + c] -= f * xtx[size_t(k) * p + c];
            gen.beta[size_t(r)] -= f * gen.beta[size_t(k)];
        }
    }
    for (int i = 0; i < rows_wanted; ++i) {
        double fit = 0;
        for (int a = 0; a < p; ++a) fit += rows[size_t(i)][size_t(a)] * gen.beta[size_t(a)];
        gen.rss += (ys[size_t(i)] - fit) * (ys[size_t(i)] - fit);
    }
    return gen;
}

// The program of a generated data set.
fs::path run_generated(int rows, Generated* gen, int* status) {
    auto& runs = examples_test::program_runs("ovr_korvel_large");
    *gen = generate(runs.root() / "data", rows);
    std::string covariates;
    for (int j = 1; j <= kCovariates; ++j) covariates += " x" + std::to_string(j);
    const std::string program = "proc korvel data=big" + std::to_string(rows) + ";\n  class g;\n  model y = g" +
                                covariates + " / solution outp=bp outpm=bpm residual;\nrun;\n";
    return runs.run("large" + std::to_string(rows), program, status, gen->dir);
}

TEST(KorvelLargeLinear, DataSetsWithoutDenseV) {
    constexpr int kRows = 100000;
    Generated gen;
    int status = -1;
    const fs::path out = run_generated(kRows, &gen, &status);
    ASSERT_EQ(status, 0) << "see " << out;

    const int rank = 1 + (kLevels - 1) + kCovariates;
    const double sigma2 = gen.rss / (kRows - rank);
    const examples_test::Table cp = examples_test::load_table(out / "s1_covparms.csv");
    ASSERT_TRUE(cp.exists);
    EXPECT_NEAR(examples_test::table_number(cp, 0, "Estimate"), sigma2, 1e-9 * sigma2);

    for (const char* file : {"bp.csv", "bpm.csv"}) {
        SCOPED_TRACE(file);
        const examples_test::Table t = examples_test::load_table(out / file);
        ASSERT_TRUE(t.exists);
        ASSERT_EQ(t.rows.size(), size_t(kRows));
        double pearson2 = 0, leverage = 0;
        for (size_t i = 0; i < t.rows.size(); ++i) {
            const double r = examples_test::table_number(t, i, "Resid");
            const double pe = examples_test::table_number(t, i, "PearsonResid");
            const double st = examples_test::table_number(t, i, "StudentResid");
            const double se = examples_test::table_number(t, i, "StdErrPred");
            ASSERT_TRUE(std::isfinite(r) && std::isfinite(pe) && std::isfinite(st)) << "row " << i + 1;
            pearson2 += pe * pe;
            // Leverage h = Var(pred) / sigma^2; studentized = Pearson / sqrt(1 - h).
            const double h = se * se / sigma2;
            leverage += h;
            EXPECT_NEAR(st, pe / std::sqrt(1 - h), 1e-8 * (1 + std::fabs(st))) << "row " << i + 1;
        }
        EXPECT_NEAR(pearson2, double(kRows - rank), 1e-6 * kRows);
        EXPECT_NEAR(leverage, double(rank), 1e-6 * rank);  // trace of the hat matrix
    }
}

TEST(KorvelLargeLinear, DefaultResidualPanels) {
    Generated gen;
    int status = -1;
    const fs::path out = run_generated(3000, &gen, &status);
    ASSERT_EQ(status, 0) << "see " << out;
    for (const char* graph : {"ResidualPanel-1.svg", "StudentPanel-1.svg", "PearsonPanel-1.svg"}) {
        std::ifstream in(out / "graphs" / graph);
        const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(svg.find("Observations  3000"), std::string::npos) << graph;
    }
}

}  // namespace
