// Every fit starts from the starting solution, whatever its structure, at
// the default settings. An intercept and slope per subject of the
// orthodontic data under any structure that spans every 2 x 2 covariance
// matrix reaches the REML fit of an unstructured G, and by the Laplace
// approximation its ML fit. R-side structures whose
// solved matrix is not positive definite (CHOL over the ten days of a
// sleep study with one row missing) or whose default values are not (LIN(2)
// of the identity and the neighbouring ages) are ridged and start. The
// references are restricted likelihoods written out in R and minimised
// (examples/tests/reference/peltrax_start_structures.{R,csv}); the
// orthodontic ones are also lme4's REML fits, and its ML fits are lme4's.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

double ref(const std::string& model) {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_start_structures.csv",
                                       model, "m2ll");
}

// The address space the process holds now, from /proc/self/status.
rlim_t address_space_in_use() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0) return rlim_t(std::stoull(line.substr(7))) << 10;
    return 0;
}

// The address space of the process held below a bound while it lives.
class AddressSpaceCeiling {
  public:
    explicit AddressSpaceCeiling(rlim_t bytes) {
        getrlimit(RLIMIT_AS, &saved_);
        rlimit r = saved_;
        r.rlim_cur = saved_.rlim_max == RLIM_INFINITY ? bytes : std::min(bytes, saved_.rlim_max);
        setrlimit(RLIMIT_AS, &r);
    }
    ~AddressSpaceCeiling() { setrlimit(RLIMIT_AS, &saved_); }

  private:
    rlimit saved_{};
};

struct Fit {
    std::string name;
    const char* reference;
    std::string program;
};

void expect_reaches(const Fit& f) {
    SCOPED_TRACE(f.program);
    const examples_test::ProgramRun run = examples_test::program_runs("ovr_peltrax_start_structures").once(f.name, f.program);
    const examples_test::Table conv = examples_test::step_table(run.out, 1, "convergencestatus");
    ASSERT_TRUE(conv.exists) << run.log;
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
    const double m2ll = examples_test::table_number(examples_test::step_table(run.out, 1, "fitstatistics"), 0, "Value");
    EXPECT_LT(examples_test::relative_difference(m2ll, ref(f.reference)), 1e-6) << m2ll;
}

TEST(PeltraxStartStructures, EveryStructureSpanningG_ReachesTheUnstructuredFit) {
    const char* types[] = {"csh", "arh(1)", "toeph", "ante(1)", "unr", "hf", "un", "chol"};
    const struct {
        const char* model;
        const char* method;
        const char* reference;
    } models[] = {{"age Sex", "", "orthodont"},
                  {"age Sex age*Sex", "", "orthodont_interaction"},
                  {"age Sex", " method=laplace", "orthodont_ml"},
                  {"age Sex age*Sex", " method=laplace", "orthodont_interaction_ml"}};
    int at = 0;
    for (const auto& m : models)
        for (const char* t : types)
            expect_reaches({"g" + std::to_string(at++), m.reference,
                            std::string("proc peltrax data=orthodont") + m.method +
                                ";\n  class Subject Sex;\n  model distance = " + m.model +
                                ";\n  random intercept age / subject=Subject type=" + t + ";\nrun;\n"});
}

TEST(PeltraxStartStructures, RSideStructuresAreRidgedToAStart) {
    const Fit fits[] = {
        {"ss2_chol", "ss2_chol",
         "proc peltrax data=ss2;\n  class Subject dayc;\n  model Reaction = Days;\n"
         "  random dayc / subject=Subject type=chol residual;\nrun;\n"},
        {"ss2_un", "ss2_chol",
         "proc peltrax data=ss2;\n  class Subject dayc;\n  model Reaction = Days;\n"
         "  random dayc / subject=Subject type=un residual;\nrun;\n"},
        {"lin2", "orthodont_lin2",
         "proc peltrax data=orthodont;\n  class Subject Sex age;\n  model distance = Sex;\n"
         "  random age / subject=Subject type=lin(2) ldata=lin_band residual;\nrun;\n"},
    };
    for (const Fit& f : fits) expect_reaches(f);
}

// Raters and items crossed over 20,000 rows by the Laplace approximation
// (exact for a normal response: the ML fit) make one subject whose V would
// take 1.6 GB packed: with 1 GB more address space than the process holds
// the start must not form it.
// lme4's ML fit (examples/tests/reference/peltrax_crossed_laplace.{R,csv}).
TEST(PeltraxStartStructures, CrossedNormalLaplaceStartsWithoutTheSubjectsV) {
    const std::string text =
        "proc peltrax data=crossed_normal method=laplace;\n  class s d service;\n  model y = service;\n"
        "  random intercept / subject=s;\n  random intercept / subject=d;\nrun;\n";
    examples_test::ProgramRun run;
    {
        AddressSpaceCeiling ceiling(address_space_in_use() + (rlim_t(1024) << 20));
        run = examples_test::program_runs("ovr_peltrax_start_structures").once("crossed", text);
    }
    const examples_test::Table conv = examples_test::step_table(run.out, 1, "convergencestatus");
    ASSERT_TRUE(conv.exists) << run.log;
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
    const double m2ll = examples_test::table_number(examples_test::step_table(run.out, 1, "fitstatistics"), 0, "Value");
    const double want = examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_crossed_laplace.csv", "crossed", "ml_m2ll");
    EXPECT_LT(examples_test::relative_difference(m2ll, want), 1e-6) << m2ll;
}

}  // namespace
