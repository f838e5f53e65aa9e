// R_i and V_i = Z G Z' + R_i of one subject against nlme's getVarCov for
// lme fits with a random intercept (tests/data/nlme_varcov.csv, made by
// tests/data/nlme_varcov.R): the structure parameters are read off the fitted
// R_i at two positions, and every other element must follow.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/covariance/kor_cov_g.h"
#include "korvel/covariance/kor_cov_r.h"
#include "korvel/covariance/tests/cov_test_support.h"

namespace kor_cov_test {
namespace {

using Key = std::pair<std::string, std::string>;
// Maps a model and matrix name to its elements, with the 1-based indices of the file made 0-based
// and the header line dropped. The test looks matrices up with at(), so an absent one throws
// instead of reading as zero.
std::map<Key, std::map<std::pair<int, int>, double>> read_varcov() {
    std::map<Key, std::map<std::pair<int, int>, double>> out;
    std::ifstream in("tests/data/nlme_varcov.csv");
    EXPECT_TRUE(in.good());
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string model, what, r, c, v;
        std::getline(ss, model, ',');
        std::getline(ss, what, ',');
        std::getline(ss, r, ',');
        std::getline(ss, c, ',');
        std::getline(ss, v, ',');
        out[{model, what}][{std::stoi(r) - 1, std::stoi(c) - 1}] = std::stod(v);
    }
    return out;
}

TEST(VarCov, SubjectMatricesMatchNlme) {
    auto ref = read_varcov();
    for (const std::string model : {"AR1", "ARH1", "CS"}) {
        const auto& R = ref.at({model, "R"});
        const auto& V = ref.at({model, "V"});
        const double g = ref.at({model, "G"}).at({0, 0});
        CovFixture f;
        std::vector<std::int32_t> counts = {4}, flags = {1, 1, 1, 1}, pos = {0, 1, 2, 3};
        KorCovStructure rs{};
        if (model == "AR1") {
            // Parameter 0 is the intercept variance g, and the R structure starts at parameter 1.
            // The ratio of a lag 1 covariance to the variance is rho: from 2.0 and 1.2 it is 0.6,
            // and the lag 2 element must then be 2.0 * 0.36 = 0.72.
            f.params = {g, R.at({0, 0}), R.at({1, 0}) / R.at({0, 0})};
            rs = make_structure(kCovAr1, 4, 1, 1, true);
        } else if (model == "ARH1") {
            // Each row has its own variance here, so rho is the covariance divided by the root of
            // both variances.
            f.params = {g, R.at({0, 0}), R.at({1, 1}), R.at({2, 2}), R.at({3, 3}),
                        R.at({1, 0}) / std::sqrt(R.at({0, 0}) * R.at({1, 1}))};
            rs = make_structure(kCovArh1, 4, 1, 1, false);
        } else {
            // The diagonal of CS is the sum of its two parameters, so the common covariance is
            // taken off the variance to get the first one.
            f.params = {g, R.at({0, 0}) - R.at({1, 0}), R.at({1, 0})};
            rs = make_structure(kCovCs, 4, 1, 1, true);
        }
        rs.r_side = 1;
        rs.obs_flags = flags.data();
        rs.obs_position = pos.data();
        f.structures = {make_structure(kCovVc, 1, 1, 0, false), rs};
        f.bind();
        // Ten numbers hold the packed lower triangle of order 4, and G is a single variance. These
        // vectors must outlive both build calls, which write through the context's pointers.
        std::vector<double> r(10), gm(1);
        f.ctx.subject_obs_counts = counts.data();
        f.ctx.subject_r = r.data();
        f.ctx.n_z_columns_per_subject = 1;
        f.ctx.g_packed_size = 1;
        f.ctx.g_matrix = gm.data();
        std::vector<double> work(1);
        f.ctx.g_work = work.data();
        // The fitted variances go in whole as structure parameters, so R must come out without a
        // further 1 on its diagonal; repeated_cs_seen is not set here.
        kor_build_subject_r(&f.ctx);
        kor_build_g(&f.ctx);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j <= i; ++j) {
                const double ri = r[i * (i + 1) / 2 + j];
                EXPECT_TRUE(near(ri, R.at({i, j}), 1e-12)) << model << " R (" << i << "," << j << ")";
                // Z is one column of ones: V = G J + R.
                EXPECT_TRUE(near(gm[0] + ri, V.at({i, j}), 1e-12)) << model << " V (" << i << "," << j << ")";
            }
    }
}

}  // namespace
}  // namespace kor_cov_test
