// GDATA= read through the in-process host from CSV data sets: the dense and
// sparse layouts give the same G, the block is repeated per subject, the
// values are rescaled to the residual variance, and bad data sets stop the
// step with their messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/data/data_context.h"
#include "host/testkit/test_host.h"
#include "korvel/covariance/kor_cov_g.h"
#include "korvel/covariance/tests/cov_test_support.h"

namespace kor_cov_test {
namespace {

class GdataHost : public ::testing::Test {
  protected:
    GdataHost() {
        dir_ = std::filesystem::temp_directory_path() / ("gdata_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_ / "data");
        host::runConfig().dataDir = (dir_ / "data").string();
        host::runConfig().outDir = (dir_ / "out").string();
        host::data::reset_session();
        bind_host(host_.object(), nullptr);
    }
    ~GdataHost() override {
        host::data::reset_session();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / "data" / (name + ".csv")) << text;
    }
    // Sets up a context for G of order q (packed, or diagonal) read from `name`.
    void prepare(int q, bool diagonal, std::vector<double>* g, int model_kind, int block) {
        g->assign(diagonal ? q : q * (q + 1) / 2, 0.0);
        KorFitContext& c = f_.ctx;
        c = KorFitContext{};
        c.n_z_columns_per_subject = q;
        c.g_packed_size = q * (q + 1) / 2;
        c.g_all_diagonal = diagonal;
        c.g_matrix = g->data();
        c.model_kind = model_kind;
        c.singres_tol = 1.110223024625157e-12;
        c.residual_variance = 1.0;
        structures_ = {make_structure(kCovUn, block, INT32_MAX, 0, false)};
        c.cov_structures = structures_.data();
        c.n_cov_structures = 1;
    }
    // Loads G from data set `name` in one step, then runs `more` in the same
    // step; returns the step status.
    int load(const std::string& name, int q, bool diagonal, std::vector<double>* g,
             int model_kind = 1, int block = 0, const std::function<void()>& more = {}) {
        prepare(q, diagonal, g, model_kind, block);
        KorFitContext& c = f_.ctx;
        const auto step = host_.runStep([&] {
            c.gdata = host::data::open_option_data_set(name, "GDATA=");
            ASSERT_NE(c.gdata, nullptr);
            kor_load_gdata(&c);
            if (more) more();
        });
        return step.status;
    }
    std::filesystem::path dir_;
    host::testkit::TestHost host_;
    CovFixture f_;
    std::vector<KorCovStructure> structures_;
};

TEST_F(GdataHost, DenseAndSparseLayoutsGiveOneG) {
    // Row 2 carries a value above the diagonal (ignored); row 9 is out of range.
    write("dense", "Row,Col1,_Col2,Col3\n1,4,99,99\n2,1,3,99\n3,0.5,0.2,2\n9,.,.,.\n");
    write("sparse", "_Row_,Col,Value\n1,1,4\n1,2,1\n3,1,0.5\n3,2,0.2\n2,2,3\n3,3,2\n0,1,7\n");
    std::vector<double> dense, sparse;
    ASSERT_EQ(load("dense", 3, false, &dense), 0);
    ASSERT_EQ(load("sparse", 3, false, &sparse), 0);
    const std::vector<double> want = {4, 1, 3, 0.5, 0.2, 2};
    EXPECT_EQ(dense, want);
    EXPECT_EQ(sparse, want);
    std::vector<double> diag;
    ASSERT_EQ(load("sparse", 3, true, &diag), 0);
    EXPECT_EQ(diag, (std::vector<double>{4, 3, 2}));
}

TEST_F(GdataHost, BlockRepeatsAndRescales) {
    write("block", "Row,Col1,Col2\n1,2,0\n2,0.5,1\n");
    std::vector<double> g;
    double profiled = 0.0, ratio = 0.0;
    ASSERT_EQ(load("block", 6, false, &g, 2, 2, [&] {
                  for (int b = 0; b < 3; ++b) {
                      const int r = 2 * b;
                      EXPECT_EQ(g[r * (r + 1) / 2 + r], 2.0);
                      EXPECT_EQ(g[(r + 1) * (r + 2) / 2 + r], 0.5);
                      EXPECT_EQ(g[(r + 1) * (r + 2) / 2 + r + 1], 1.0);
                  }
                  // From the cache, divided by the profiled residual variance 4.
                  f_.ctx.residual_variance = 4.0;
                  f_.ctx.profile_kind = 2;
                  kor_load_gdata(&f_.ctx);
                  profiled = g[0];
                  // RATIOS with profile kind 1: times 4.
                  f_.ctx.random_ratios = 1;
                  f_.ctx.profile_kind = 1;
                  kor_load_gdata(&f_.ctx);
                  ratio = g[0];
              }),
              0);
    EXPECT_EQ(profiled, 0.5);
    EXPECT_EQ(ratio, 8.0);
}

TEST_F(GdataHost, BadDataSetsStopTheStep) {
    struct Bad {
        std::string text;
        std::string message;
    };
    const std::vector<Bad> cases = {
        {"R,Col1\n1,2\n", "Col1"},
        {"Row,Col\n1,1\n", "Col"},
        {"Row,Col1\n1,a\n", "Col1"},
        {"Row,Col1\n.,2\n", "missing"},
        {"Row,Col1,Col2\n2,.,1\n", "missing"},
    };
    for (const Bad& b : cases) {
        write("bad", b.text);
        std::vector<double> g;
        EXPECT_EQ(load("bad", 2, false, &g), 1012) << b.text;
    }
    EXPECT_TRUE(host_.logContains("must be numeric"));
    EXPECT_TRUE(host_.logContains("is missing"));
    // A missing value after the lower triangle is not read.
    write("late", "Row,Col1,Col2\n1,2,.\n");
    std::vector<double> g;
    EXPECT_EQ(load("late", 2, false, &g), 0);
    EXPECT_EQ(g[0], 2.0);
}

}  // namespace
}  // namespace kor_cov_test
