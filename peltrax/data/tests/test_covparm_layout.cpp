// Parameter counts and "CovParm" labels of the covariance structures, from
// the layout's tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peltrax/data/random_effects.h"

namespace ovr::peltrax {
namespace {

// The tests check the number of covariance parameters of a structure and the text of each label
// against hand-written lists. The table-driven ones fill a zeroed RandomEffectRecord, ask
// structure_parameter_count for the number, and then call structure_parameter_label with each
// index from 0. A case holds the full label list, so its length doubles as the expected count. The
// count and the record get the same order, band and diagonal values, since the two functions must
// agree on the layout.
struct LabelCase {
    const char* name;
    int32_t type, order, band, lv;
    std::vector<std::string> labels;
};

RandomEffectRecord record_of(const LabelCase& c) {
    RandomEffectRecord r{};
    r.type = c.type;
    r.order = c.order;
    r.band = c.band;
    r.has_variance = uint8_t(c.lv);
    // FA here carries a full diagonal, one value per row: order 3 with band 2 gives 3 diagonal
    // values and 5 loadings, 8 labels in all. The other types get 0.
    r.fa_diagonal = c.type == kCovFA ? c.order : 0;
    return r;
}

TEST(CovParmLayout, CountsAndLabelsFollowTheStructure) {
    // The band depends on the type: SP takes the kind of spatial structure there and FA the number
    // of factors. UN(2) of order 4 still counts 4 * 5 / 2 = 10 parameters, so its band does not
    // shorten the list.
    const LabelCase cases[] = {
        {"UN(2) of order 4 keeps every element", kCovUN, 4, 2, 0,
         {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)", "UN(4,1)", "UN(4,2)", "UN(4,3)",
          "UN(4,4)"}},
        {"TOEP(1) without a variance has none", kCovTOEP, 4, 1, 0, {}},
        {"TOEP(3) with a variance", kCovTOEP, 4, 3, 1, {"Variance", "TOEP(2)", "TOEP(3)"}},
        {"SP(MAT) with a variance", kCovSP, 1, kSpMAT, 1, {"Variance", "SP(MAT)", "Smoothness"}},
        {"FA(2) of order 3", kCovFA, 3, 2, 0,
         {"FA(1)", "FA(2)", "FA(3)", "FA(1,1)", "FA(2,1)", "FA(2,2)", "FA(3,1)", "FA(3,2)"}},
        {"UNR of order 3", kCovUNR, 3, 3, 0, {"Var(1)", "Var(2)", "Var(3)", "Corr(2,1)", "Corr(3,1)", "Corr(3,2)"}},
        {"AR(1) with a variance", kCovAR1, 5, 1, 1, {"Variance", "AR(1)"}},
        {"AR(1) whose variance is the profiled scale", kCovAR1, 5, 1, 0, {"AR(1)"}},
        {"CS with a variance", kCovCS, 3, 1, 1, {"Variance", "CS"}},
        {"ARH(1) of order 2", kCovARH1, 2, 1, 0, {"Var(1)", "Var(2)", "ARH(1)"}},
        {"ANTE(1) of order 3", kCovANTE1, 3, 1, 0, {"Var(1)", "Var(2)", "Var(3)", "Rho(1)", "Rho(2)"}},
        {"ARMA(1,1) with a variance", kCovARMA11, 4, 1, 1, {"Variance", "Rho", "Gamma"}},
        {"CHOL of order 2", kCovCHOL, 2, 2, 0, {"CHOL(1,1)", "CHOL(2,1)", "CHOL(2,2)"}},
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RandomEffectRecord r = record_of(c);
        const int32_t n = structure_parameter_count(c.type, c.order, c.band, 1, c.lv, r.fa_diagonal);
        // The count must be asserted before the loop, because a larger n would index past the end
        // of the expected labels. For TOEP(1) without a variance n is 0 and no label is requested.
        ASSERT_EQ(n, int32_t(c.labels.size()));
        for (int32_t j = 0; j < n; ++j) {
            char label[kCovLabelSize];
            structure_parameter_label(r, nullptr, j, label, sizeof label);
            EXPECT_EQ(label, c.labels[size_t(j)]) << j;
        }
    }
}

// FA(q), FA1(q) and FA0(q) of order 3 with q = 2: n, 1 or no diagonal
// values before the loadings.
TEST(CovParmLayout, FactorAnalyticDiagonalCounts) {
    // Row i has loadings only up to column min(i, q), so three rows with q = 2 give 1 + 2 + 2 = 5.
    const std::vector<std::string> loadings = {"FA(1,1)", "FA(2,1)", "FA(2,2)", "FA(3,1)", "FA(3,2)"};
    const struct {
        const char* name;
        int32_t r;
        std::vector<std::string> lead;
    } cases[] = {{"FA0", 0, {}}, {"FA1", 1, {"FA(1)"}}, {"FA", 3, {"FA(1)", "FA(2)", "FA(3)"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RandomEffectRecord r{};
        r.type = kCovFA;
        r.order = 3;
        r.band = 2;
        r.fa_diagonal = c.r;
        std::vector<std::string> labels = c.lead;
        // The diagonal values come first in the index order, so FA(1,1) is parameter 0 for FA0, 1
        // for FA1 and 3 for FA.
        labels.insert(labels.end(), loadings.begin(), loadings.end());
        const int32_t n = structure_parameter_count(kCovFA, 3, 2, 1, 0, c.r);
        ASSERT_EQ(n, int32_t(labels.size()));
        for (int32_t j = 0; j < n; ++j) {
            char label[kCovLabelSize];
            structure_parameter_label(r, nullptr, j, label, sizeof label);
            EXPECT_EQ(label, labels[size_t(j)]) << j;
        }
    }
}

// Direct products of the crossing A*B: na(na+1)/2 entries of A's
// unstructured factor, then B's factor (one correlation, or its own
// triangle); each factor's first label is led by its variable's name.
TEST(CovParmLayout, DirectProductsCountAndLabelBothFactors) {
    const struct {
        const char* name;
        int32_t type, na, nb;
        std::vector<std::string> labels;
    } cases[] = {
        {"UN@AR(1) 2 x 5", kCovUNxAR1, 2, 5, {"half UN(1,1)", "UN(2,1)", "UN(2,2)", "time AR(1)"}},
        {"UN@CS 3 x 2", kCovUNxCS, 3, 2,
         {"half UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)", "time Corr"}},
        {"UN@UN 2 x 3", kCovUNxUN, 2, 3,
         {"half UN(1,1)", "UN(2,1)", "UN(2,2)", "time UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)",
          "UN(3,3)"}},
        {"UN@AR(1) 1 x 4", kCovUNxAR1, 1, 4, {"half UN(1,1)", "time AR(1)"}},
        {"UN@UN 1 x 1", kCovUNxUN, 1, 1, {"half UN(1,1)", "time UN(1,1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RandomEffectRecord r{};
        r.type = c.type;
        r.order = c.na * c.nb;
        r.band = 1;
        r.factor_a = c.na;
        r.factor_b = c.nb;
        // The factor sizes are passed separately because the order alone is ambiguous: 6 is both 3
        // x 2 and 2 x 3. UN@UN 2 x 3 counts 3 + 6 = 9, while UN@AR(1) 2 x 5 counts 3 + 1 = 4.
        const int32_t n = structure_parameter_count(c.type, r.order, r.band, 1, 0, 0, c.na, c.nb);
        ASSERT_EQ(n, int32_t(c.labels.size()));
        for (int32_t j = 0; j < n; ++j) {
            // The extra 8 bytes make room for the leading variable name and its space, 5
            // characters here.
            char label[kCovLabelSize + 8];
            // The caller chooses the name by index: with na = 2, indices 0 to 2 get "half" and
            // later ones "time". The name is passed for every index, yet only the first label of a
            // factor may show it.
            structure_parameter_label(r, j < c.na * (c.na + 1) / 2 ? "half" : "time", j, label, sizeof label);
            EXPECT_EQ(label, c.labels[size_t(j)]) << j;
        }
    }
}

// A VC parameter is labelled by its effect's whole name, in a buffer sized
// from it: a 16-character buffer never cuts it unterminated.
TEST(CovParmLayout, VarianceComponentsCarryTheirEffectNames) {
    RandomEffectRecord r{};
    r.type = kCovVC;
    // For VC the count follows the fourth argument, 3, and not the order of 5.
    EXPECT_EQ(structure_parameter_count(kCovVC, 5, 0, 3, 0, 0), 3);
    char label[kCovLabelSize];
    structure_parameter_label(r, "Days", 0, label, sizeof label);
    EXPECT_STREQ(label, "Days");
    const std::string name = "Subject*Treatment*Period";
    // The buffer holds exactly the 24 characters and a terminator. The fill of 'x' means that the
    // terminator has to come from the call itself.
    std::vector<char> whole(name.size() + 1, 'x');
    structure_parameter_label(r, name.c_str(), 0, whole.data(), whole.size());
    EXPECT_EQ(std::string(whole.data()), name);
    structure_parameter_label(r, name.c_str(), 0, label, sizeof label);
    // The fixed buffer keeps the first 16 characters, "Subject*Treatmen". Building the string from
    // it relies on a terminator after the cut.
    EXPECT_EQ(std::string(label), name.substr(0, 16));
}

}  // namespace
}  // namespace ovr::peltrax
