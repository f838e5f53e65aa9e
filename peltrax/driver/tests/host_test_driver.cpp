// The PELTRAX driver through the test host: statement errors with their
// statuses and line notes, the BY-group loop to the estimation stand-in,
// the generated log likelihoods against their closed forms, and the call
// sequence of the loop's stages.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/effects/design_context.h"
#include "common/effects/design_row.h"
#include "common/effects/model_desc.h"
#include "common/levelize/classify.h"
#include "common/levelize/level_context.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "host/core/run_config.h"
#include "host/core/system_options.h"
#include "common/host/abi/service_stubs.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/generated_code.h"
#include "peltrax/driver/peltrax_main.h"
#include "peltrax/driver/stages.h"
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/observation_loader.h"

namespace ovr::peltrax {
namespace {

std::string data_dir() {
    static const std::string dir = [] {
        const auto p = std::filesystem::temp_directory_path() / "ovr-peltrax-driver";
        std::filesystem::create_directories(p);
        std::ofstream d(p / "d.csv");
        d << "g,a,x,y,c,xx,b\n";
        const char* levels[] = {"lo", "hi", "mid"};
        for (int i = 0; i < 12; ++i)
            d << (i < 6 ? 1 : 2) << ',' << levels[i % 3] << ',' << 0.5 * i << ',' << (i % 4) << ','
              << (i % 2 ? "Poisson" : "normal") << ',' << 0.25 * i * i << ',' << (i % 2) << '\n';
        return p.string();
    }();
    return dir;
}

class Driver : public ::testing::Test {
  protected:
    host::testkit::TestHost host;
    void SetUp() override {
        host::runConfig().dataDir = data_dir();
        bind_host(host.object(), nullptr);
        peltrax_stages() = default_stages();
        route_groups_to_estimate_model(peltrax_stages());
    }
    void TearDown() override { peltrax_stages() = default_stages(); }
    host::StepResult run(const std::string& text) {
        return host.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, text);
    }
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& line : host.log())
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
};

// Bad statements: each ends the step with its status and its message, and
// the note names the statement's line.
TEST_F(Driver, StatementErrorsEndWithTheirStatusAndLine) {
    struct Case {
        const char* text;
        int status;
        const char* message;
        const char* line_note;
    };
    const Case cases[] = {
        {"peltrax;\nmodel y = x;", 1008, "No input data set", "PELTRAX statement on line 1"},
        {"peltrax data=d;\nclass a;", 3000, "A MODEL statement with one response", nullptr},
        {"peltrax data=d;\nmodel y = x;\nmodel y = a;", 3000, "Only one MODEL statement", "MODEL statement on line 3"},
        {"peltrax data=d;\nclass a;\nrandom a;\nmodel y = x;", 2000, "must follow the MODEL statement",
         "RANDOM statement on line 3"},
        {"peltrax data=d;\nmodel y = x;\neffect s = spline(x);", 3000, "must come before the MODEL statement",
         "EFFECT statement on line 3"},
        {"peltrax data=d;\nmodel y = x nosuch;", 3000, "The name nosuch in the MODEL statement", "line 2"},
        {"peltrax data=d;\nmodel y = x;\n_linp_ = 1;", 3000, "_LINP_ is computed by the procedure", nullptr},
        {"peltrax data=d;\nmodel y = x;\n_variance_ = _mu_;\n_mu_ = exp(_linp_);", 3000,
         "_MU_ cannot be assigned after _VARIANCE_", "_MU_ statement on line 4"},
        {"peltrax data=d;\nclass a;\nmodel y = x;\nrandom a / type=ar(2);", 3000, "is not available in this form",
         "RANDOM statement on line 4"},
        {"peltrax data=d method=quad qmin=31;\nclass a;\nmodel y = x;\nrandom int / subject=a;", 3000,
         "QMIN=31 must be less than QMAX=31", "PELTRAX statement on line 1"},
        // Options the integral approximations cannot honour.
        {"peltrax data=d method=quad;\nclass a;\nmodel y = x;\nrandom int / subject=a;\nparms (1) / nobound;", 3000,
         "PARMS NOBOUND is not available with METHOD=QUAD", "PARMS statement on line 5"},
        {"peltrax data=d method=laplace;\nclass a;\nmodel y = x;\nrandom int / subject=a v;", 3000,
         "VCORR and VI options of the RANDOM statement are not available with METHOD=LAPLACE",
         "RANDOM statement on line 4"},
        {"peltrax data=d method=quad;\nclass a;\nmodel y = x;\nrandom int / subject=a vcorr=2;", 3000,
         "not available with METHOD=QUAD", "RANDOM statement on line 4"},
        {"peltrax data=d nthreads=-3;\nmodel y = x;", 3000, "NTHREADS=-3 must be a whole number", nullptr},
        {"peltrax data=d nthreads=1e12;\nmodel y = x;", 3000, "must be a whole number", nullptr},
        {"peltrax data=d thread bufsize=2.5;\nmodel y = x;", 3000, "BUFSIZE=2.5 must be a whole number", nullptr},
        {"peltrax data=d bufsize=-1;\nmodel y = x;", 3000, "BUFSIZE=-1 must be a whole number", nullptr},
        {"peltrax data=d;\nmodel y = x / dist=t(0);", 3000, "DIST=T needs positive degrees of freedom", nullptr},
        {"peltrax data=d;\nclass a;\nmodel y = x / dist=t(2);\nrandom a;", 3000, "has no finite variance",
         "MODEL statement on line 3"},
        {"peltrax data=d;\nclass a;\nmodel y = x;\nrandom a / type=arma(2,1);", 3000, "is not available in this form",
         "RANDOM statement on line 4"},
        {"peltrax data=d;\nclass a;\nmodel y = x;\nrandom a / type=arma(1);", 3000, "is not available in this form",
         nullptr},
        {"peltrax data=d;\nmodel y = x / nosuch;", 2000, "NOSUCH is not a valid option", "Line 2"},
        // A name prefix that matches no variable: the effects library's text
        // with its name (found by the fuzz target: the name's length went
        // where its text belongs).
        {"peltrax data=d;\nclass a;\nmodel y = a xq: ;", 2000, "begins with xq", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        host::testkit::TestHost h;
        host::runConfig().dataDir = data_dir();
        bind_host(h.object(), nullptr);
        const host::StepResult r = h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, c.text);
        std::string log;
        for (const std::string& line : h.log()) log += line + "\n";
        EXPECT_EQ(r.status, c.status) << log;
        EXPECT_TRUE(h.logContains(c.message)) << log;
        if (c.line_note != nullptr) {
            EXPECT_TRUE(h.logContains(c.line_note));
        }
    }
}

// BY groups fitted through the estimation: a linear model with a computed
// covariate, a quasi-likelihood fit and a distribution taken from the data
// in each group.
TEST_F(Driver, ByGroupsFitOrStopCleanly) {
    struct Case {
        const char* program;
        int32_t status;
        const char* message;  // once per BY group; null: none
        int32_t fitted;       // groups whose fit completed
    } cases[] = {
        {"peltrax data=d; by g; class a; model y = a x2; x2 = x*x;", 0, nullptr, 2},
        // A variance of the statements without random effects: the
        // quasi-likelihood fit of each group, DIST= only choosing the link
        // (warned once, at statement time).
        {"peltrax data=d; by g; class a; model y = a x / dist=poisson; _variance_ = _mu_ * _phi_;", 4, nullptr, 2},
        // A distribution taken from the data without random effects: each
        // group fitted by the full likelihood, noted once per group.
        {"peltrax data=d; by g; class a; model y = x / dist=byobs(c);", 0,
         "has the full likelihood; its restricted likelihood is not formed", 2},
    };
    static int32_t fitted = 0;
    peltrax_stages().prepare_group_fit = default_stages().prepare_group_fit;
    peltrax_stages().parms_start_values = [](PelFitContext* ctx) {
        const int32_t r = default_stages().parms_start_values(ctx);
        if (r == -1) ++fitted;
        return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        fitted = 0;
        host::testkit::TestHost h;
        host::runConfig().dataDir = data_dir();
        bind_host(h.object(), nullptr);
        const host::StepResult r = h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, c.program);
        std::string log;
        int notes = 0, warnings = 0;
        for (const std::string& line : h.log()) {
            log += line + "\n";
            if (c.message != nullptr && line.find(c.message) != std::string::npos) ++notes;
            if (line.rfind("WARNING", 0) == 0) ++warnings;
        }
        EXPECT_EQ(r.status, c.status) << log;
        EXPECT_EQ(notes, c.message != nullptr ? 2 : 0) << log;
        EXPECT_EQ(fitted, c.fitted) << log;
        EXPECT_EQ(warnings, c.status == 4 ? 1 : 0) << log;
    }
}

// BY values out of order: the groups before the fault are fitted, the host
// names the observation, and the step ends with the data-error status, not 0
// or a warning as if the data had simply ended.
TEST_F(Driver, UnsortedByValuesEndTheStepWithAnError) {
    {
        std::ofstream u(std::filesystem::path(data_dir()) / "unsorted.csv");
        u << "g,x,y\n";
        for (int i = 0; i < 9; ++i) u << (i < 3 ? 1 : i < 6 ? 3 : 2) << ',' << i << ',' << (i * 7) % 5 << '\n';
    }
    struct Case {
        const char* program;
        int32_t status;
        bool sort_message;
    } cases[] = {
        {"peltrax data=unsorted; by g; model y = x;", 3000, true},
        {"peltrax data=unsorted; by g notsorted; model y = x;", 0, false},
        {"peltrax data=d; by g; model y = x;", 0, false},
    };
    peltrax_stages() = default_stages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        host::testkit::TestHost h;
        host::runConfig().dataDir = data_dir();
        bind_host(h.object(), nullptr);
        const host::StepResult r = h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, c.program);
        std::string log;
        for (const std::string& line : h.log()) log += line + "\n";
        EXPECT_EQ(r.status, c.status) << log;
        EXPECT_EQ(h.logContains("is not sorted at observation 7"), c.sort_message) << log;
    }
}

// Structures whose inputs the data pass does not read are refused in each BY
// group with the reason, never fitted from empty inputs (level weights outside
// adaptive quadrature, TYPE=LIN without LDATA= and TYPE=PSPLINE without a
// continuous variable end the step before any group);
// SP coordinates, the distance range of SP(LEAR), the radial smoother's
// knots and the P-spline basis are built, and ARMA(1,1) is a structure the
// statements take. An LDATA= data set
// without Parm and Row ends the step at once.
TEST_F(Driver, StructuresWithoutTheirInputsAreRefusedInEachGroup) {
    struct Case {
        const char* random;
        const char* reason;  // null: laid out and fitted
        int32_t reasons;     // times the reason is logged
        int32_t status;
    } cases[] = {
        {"random intercept / subject=a type=sp(exp)(x);", nullptr, 0, 0},
        {"random _residual_ / subject=a type=sp(pow)(x xx);", nullptr, 0, 0},
        {"random _residual_ / subject=a type=sp(mat)(x xx);", nullptr, 0, 0},
        {"random _residual_ / subject=a type=sp(powa)(x xx);", nullptr, 0, 0},
        {"random _residual_ / subject=a type=sp(lear)(x);", nullptr, 0, 0},
        {"random a / type=lin(1) ldata=d;", "has neither the Parm nor the Row variable", 1, 1012},
        {"random a / type=lin(1);", "TYPE=LIN(1) needs the LDATA= data set", 1, 3000},
        {"random x / type=rsmooth;", nullptr, 0, 0},
        {"random x / type=pspline;", nullptr, 0, 0},
        {"random a / type=pspline;", "need a continuous variable among the effects", 1, 3000},
        {"random intercept / subject=a weight=xx;", "are applied only with METHOD=QUAD", 1, 3000},
        {"random a / type=arma(1,1);", nullptr, 0, 0},
    };
    peltrax_stages() = default_stages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.random);
        host::testkit::TestHost h;
        host::runConfig().dataDir = data_dir();
        bind_host(h.object(), nullptr);
        const std::string text = std::string("peltrax data=d; by g; class a; model y = x; ") + c.random;
        const host::StepResult r = h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, text);
        std::string log;
        int reasons = 0;
        for (const std::string& line : h.log()) {
            log += line + "\n";
            if (c.reason != nullptr && line.find(c.reason) != std::string::npos) ++reasons;
        }
        EXPECT_FALSE(h.logContains("is not available in this form")) << log;
        EXPECT_EQ(reasons, c.reasons) << log;
        if (c.reason != nullptr) {
            EXPECT_EQ(r.status, c.status) << log;
        } else {
            EXPECT_FALSE(h.logContains("are not laid out")) << log;
            EXPECT_LT(r.status, 1000) << log;
        }
    }
}

// OSDEBUG$= reaches the log: 3 lists the subject tree (the key of each
// subject and its observations, as table() of the data groups them), 5 the
// G and V matrices that the fit forms; without it neither. A random
// intercept by subject is evaluated from each subject's cross-products
// (its V is never formed); the same effect without SUBJECT= is evaluated
// in memory, with the V of the whole data.
TEST_F(Driver, DebugLevelListsTheSubjectTreeAndTheMatrices) {
    peltrax_stages() = default_stages();
    struct Case {
        const char* option;
        const char* random;
        bool tree, g_matrix, v_matrix;
    } cases[] = {{"", "intercept / subject=a", false, false, false},
                 {" osdebug=3", "intercept / subject=a", true, false, false},
                 {" osdebug=5", "intercept / subject=a", false, true, false},
                 {" osdebug=5", "a", false, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " random " + c.random);
        host::testkit::TestHost h;
        host::runConfig().dataDir = data_dir();
        bind_host(h.object(), nullptr);
        const std::string text = std::string("peltrax data=d") + c.option + "; class a; model y = x; random " +
                                 c.random + ";";
        h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, text);
        std::vector<std::string> keys;
        std::string log;
        for (const std::string& line : h.log()) {
            log += line + "\n";
            if (line.rfind("Key = ", 0) == 0) keys.push_back(line);
        }
        // The levels of a sort as hi, lo, mid; rows 1, 2, 3 are lo, hi, mid.
        const std::vector<std::string> want = {"Key = 0 2 5 8 11", "Key = 1 1 4 7 10", "Key = 2 3 6 9 12"};
        EXPECT_EQ(keys, c.tree ? want : std::vector<std::string>{}) << log;
        EXPECT_EQ(h.logContains("G matrix for stmt 1"), c.g_matrix) << log;
        EXPECT_EQ(h.logContains("V matrix for subject"), c.v_matrix) << log;
    }
}

// The computed covariate enters the design as the precomputed column would.
std::vector<std::vector<double>> g_rows;

// The design rows of the group, read through the levelization context the
// driver made (the procedure's callbacks).
int32_t collect_rows(PelFitContext* ctx) {
    levelize::LevelContext* lc = ctx->levels;
    lc->rewind(lc);
    while (lc->nextObservation(lc)) {
        levelize::classify_observation(lc, nullptr, nullptr, nullptr);
        effects::DesignContext design(ctx->model);
        std::vector<double> row(size_t(ctx->model->column_count), -99.0);
        effects::design_row(design, lc->values.data(), lc->classIndex.data(), row.data());
        g_rows.push_back(row);
    }
    return 0;
}

// A covariate the statements compute gives the design rows of the same
// values read from the data set, and the model's width is that of the
// all-level model matrix.
TEST_F(Driver, ComputedCovariateGivesTheRowsOfItsColumn) {
    std::vector<std::vector<double>> computed, read;
    for (const char* text : {"peltrax data=d; class a; model y = a x2 x; x2 = x*x;",
                             "peltrax data=d; class a; model y = a xx x;"}) {
        g_rows.clear();
        peltrax_stages().estimate_model = &collect_rows;
        host::testkit::TestHost h;
        host::runConfig().dataDir = data_dir();
        bind_host(h.object(), nullptr);
        const host::StepResult r = h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, text);
        EXPECT_EQ(r.status, 0) << text;
        (computed.empty() ? computed : read) = g_rows;
    }
    ASSERT_EQ(computed.size(), 12u);
    EXPECT_EQ(computed, read);
    ASSERT_EQ(computed[0].size(), 6u);  // intercept, 3 levels of a, x2, x
    // The fit keeps continuous columns as the data give them: the computed
    // column is x*x itself.
    for (size_t i = 0; i < computed.size(); ++i) EXPECT_EQ(computed[i][4], 0.25 * double(i * i)) << i;
}

std::vector<double> g_logl;

// The generated log likelihood reads a data-set response from the current
// observation (not the hidden response cell).
TEST_F(Driver, GeneratedLogLikelihoodReadsTheDataSetResponse) {
    g_logl.clear();
    peltrax_stages().estimate_model = [](PelFitContext* ctx) {
        levelize::LevelContext* lc = ctx->levels;
        lc->rewind(lc);
        while (lc->nextObservation(lc)) {
            *static_cast<double*>(ctx->sym_linp->value) = 0;
            run_program_for_obs(ctx);
            g_logl.push_back(*static_cast<double*>(ctx->sym_logl->value));
        }
        return 0;
    };
    const host::StepResult r = run("peltrax data=d; model y = x;");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(g_logl.size(), 12u);
    for (size_t i = 0; i < g_logl.size(); ++i) {
        const double y = double(i % 4);
        EXPECT_DOUBLE_EQ(g_logl[i], -0.5 * y * y) << i;  // phi 1, mean 0
    }
}

// The fit reads each observation's mean, variance, log likelihood and its
// derivatives in eta from the compiled statements: for the built-in
// distributions and links they equal the closed forms of the fit's own
// formulas, value by value.
struct TermsCase {
    const char* program;
    int32_t dist, link;
    std::vector<double> y, eta;
};
const TermsCase* g_terms_case = nullptr;
int32_t g_terms_compared = 0;

int32_t compare_terms(PelFitContext* ctx) {
    for (double y : g_terms_case->y) {
        for (double eta : g_terms_case->eta) {
            SCOPED_TRACE("y " + std::to_string(y) + ", eta " + std::to_string(eta));
            EngineObservation a{}, b{};
            a.y = b.y = y;
            a.w = b.w = a.f = b.f = a.trials = b.trials = 1.0;
            EXPECT_TRUE(program_observation_terms(ctx, eta, &a));
            EXPECT_TRUE(glm_observation_terms(ctx, g_terms_case->dist, g_terms_case->link, eta, &b));
            const double pairs[][2] = {{a.mu, b.mu}, {a.dmu, b.dmu}, {a.variance, b.variance},
                                       {a.logl, b.logl}, {a.d1, b.d1}, {a.d2, b.d2}};
            for (const auto& p : pairs) EXPECT_NEAR(p[0], p[1], 1e-12 * std::max(1.0, std::fabs(p[1])));
            ++g_terms_compared;
        }
    }
    return 0;
}

TEST_F(Driver, CompiledTermsEqualTheBuiltInFormulas) {
    const std::vector<double> etas = {-1.7, -0.2, 0.0, 0.45, 1.3};
    const TermsCase cases[] = {
        {"peltrax data=d; model y = x / dist=poisson;", kDistPoisson, kLinkLog, {0, 1, 3}, etas},
        // The identity link: only positive means have terms.
        {"peltrax data=d; model y = x / dist=poisson link=identity;", kDistPoisson, kLinkIdentity, {0, 2},
         {0.3, 1.0, 2.5}},
        {"peltrax data=d; model b = x / dist=binary;", kDistBinary, kLinkLogit, {0, 1}, etas},
        {"peltrax data=d; model b = x / dist=binary link=probit;", kDistBinary, kLinkProbit, {0, 1}, etas},
        {"peltrax data=d; model b = x / dist=binary link=cloglog;", kDistBinary, kLinkCloglog, {0, 1}, etas},
    };
    peltrax_stages().estimate_model = &compare_terms;
    for (const TermsCase& c : cases) {
        SCOPED_TRACE(c.program);
        g_terms_case = &c;
        g_terms_compared = 0;
        const host::StepResult r = run(c.program);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(g_terms_compared, int32_t(c.y.size() * c.eta.size()));
    }
}

// The G side of each group as the Dimensions table shows it: columns of Z
// per subject (1 for the intercept and a continuous variable, the levels of
// a CLASS variable) and the covariance parameters of the statements' types.
int32_t g_q = -1, g_g_params = -1;

TEST_F(Driver, RandomStatementsSizeTheGSide) {
    const struct {
        const char* random;
        int32_t q, parameters;
    } cases[] = {
        {"random intercept / subject=a;", 1, 1},
        {"random intercept x / subject=a;", 2, 2},
        {"random intercept x / subject=a type=un;", 2, 3},
        {"random intercept x / subject=a type=cs;", 2, 2},
        {"random a;", 3, 1},
        {"random a x / type=un;", 4, 10},
        {"random intercept / subject=a; random x / subject=a;", 2, 2},
        // An R-side statement adds no G-side column.
        {"random intercept / subject=a; random _residual_ / subject=a;", 1, 1},
    };
    peltrax_stages().estimate_model = [](PelFitContext* ctx) {
        g_q = ctx->sizes.q;
        g_g_params = ctx->sizes.cov_params;
        return 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.random);
        g_q = g_g_params = -1;
        const host::StepResult r = run(std::string("peltrax data=d; class a; model y = x / dist=poisson; ") + c.random);
        EXPECT_LT(r.status, 1012);
        EXPECT_EQ(g_q, c.q);
        EXPECT_EQ(g_g_params, c.parameters);
    }
}

struct Recorded {
    std::vector<std::string> calls;
};
Recorded g_rec;

TEST_F(Driver, LoopCallsTheStagesInOrder) {
    g_rec.calls.clear();
    PeltraxStages& st = peltrax_stages();
    st.read_group_data = [](PelFitContext* ctx) {
        g_rec.calls.push_back("data" + std::to_string(ctx->group_index));
        return ctx->group_index == 1 ? 1 : 0;
    };
    st.parms_start_values = [](PelFitContext*) { return -2; };
    st.estimate_model = [](PelFitContext*) {
        g_rec.calls.push_back("estimate");
        return 0;
    };
    st.contrast_estimate_tables = [](PelFitContext*) {
        g_rec.calls.push_back("contrast");
        return 1012;
    };
    st.lsmeans_statements = [](PelFitContext*) {
        g_rec.calls.push_back("lsmeans");
        return 0;
    };
    st.write_output_statistics = [](PelFitContext*, int32_t a) {
        g_rec.calls.push_back("output" + std::to_string(a));
        return 0;
    };
    st.covtest_statements = [](PelFitContext*) {
        g_rec.calls.push_back("covtest");
        return 0;
    };
    const host::StepResult r =
        run("peltrax data=d; by g; class a; model y = a; contrast 'c' a 1 -1; lsmeans a;");
    EXPECT_EQ(r.status, 0);
    // Group 1: the data pass skips it (output with status 10). Group 2: the
    // fit completes, CONTRAST fails, LSMEANS is skipped, output gets fit status 0.
    const std::vector<std::string> want = {"data1", "output10", "data2", "estimate", "contrast", "output0"};
    EXPECT_EQ(g_rec.calls, want);
}

// The THREADS and CPUCOUNT system options decide whether the observation
// passes run threaded and in how many chunks (two per processor, CPUCOUNT's
// whole part): THREADS=0 keeps them on one thread whatever THREAD asks.
TEST_F(Driver, SystemThreadOptionsGiveTheThreadedPasses) {
    struct Seen {
        int on = -1;
        int32_t chunks = -1;
    };
    static Seen seen;
    peltrax_stages().estimate_model = [](PelFitContext* ctx) {
        seen = {ctx->threads_on ? 1 : 0, ctx->obs_chunks != nullptr ? ctx->obs_chunks->chunk_count : 0};
        return 0;
    };
    struct Case {
        const char* threads;
        const char* cpus;
        Seen want;
    } cases[] = {{"1", "4", {1, 8}}, {"1", "3.9", {1, 6}}, {"0", "4", {0, 0}}, {"2", "1", {1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("THREADS=") + c.threads + " CPUCOUNT=" + c.cpus);
        ASSERT_FALSE(host::systemOptions().set("THREADS", c.threads).has_value());
        ASSERT_FALSE(host::systemOptions().set("CPUCOUNT", c.cpus).has_value());
        seen = {};
        EXPECT_EQ(run("peltrax data=d thread; class a; model y = a;").status, 0);
        EXPECT_EQ(seen.on, c.want.on);
        EXPECT_EQ(seen.chunks, c.want.chunks);
    }
    host::systemOptions() = host::SystemOptions();
}

// A data pass that asks to stop ends the loop (status 120 with BY
// variables); a negative graphics result counts as success, so COVTEST runs.
TEST_F(Driver, StopAndNegativeGraphics) {
    g_rec.calls.clear();
    PeltraxStages& st = peltrax_stages();
    st.read_group_data = [](PelFitContext* ctx) {
        g_rec.calls.push_back("data" + std::to_string(ctx->group_index));
        return ctx->group_index == 2 ? 6 : 0;
    };
    st.estimate_model = [](PelFitContext*) { return 0; };
    st.write_output_statistics = [](PelFitContext*, int32_t a) {
        g_rec.calls.push_back("output" + std::to_string(a));
        return 0;
    };
    st.residual_graphics = [](PelFitContext*) {
        g_rec.calls.push_back("graphics");
        return -5;
    };
    st.covtest_statements = [](PelFitContext*) {
        g_rec.calls.push_back("covtest");
        return 0;
    };
    const host::StepResult r =
        run("peltrax data=d; by g; class a; model y = x; random int / subject=a; output out=o pred; covtest zerog;");
    EXPECT_EQ(r.status, 120);
    const std::vector<std::string> want = {"data1", "output0", "graphics", "covtest", "data2"};
    EXPECT_EQ(g_rec.calls, want);
}

// The generated log likelihood of each distribution against its closed form
// (the density without the constants the texts leave out).
TEST_F(Driver, GeneratedLogLikelihoodsMatchClosedForms) {
    struct Case {
        const char* dist;
        double y, linp, phi;
        double want_mu, want_logl;
        const char* extra = "";
    };
    const double mu_log = std::exp(0.4), mu_logit = 1 / (1 + std::exp(-0.4));
    const Case cases[] = {
        {"normal", 1.5, 0.4, 2.0, 0.4, -0.5 * (std::log(2.0) + 1.1 * 1.1 / 2.0)},
        {"poisson", 3, 0.4, 1, mu_log, 3 * std::log(mu_log) - mu_log},
        {"binary", 1, 0.4, 1, mu_logit, std::log(mu_logit)},
        {"gamma", 2, 0.4, 0.5, mu_log,
         [&] {
             const double z = 2 / 0.5 / mu_log;
             return 1 / 0.5 * std::log(z) - z - std::log(2.0) - std::lgamma(1 / 0.5);
         }()},
        {"geometric", 2, 0.4, 1, mu_log, 2 * std::log(mu_log) - 3 * std::log(1 + mu_log)},
        {"exponential", 2, 0.4, 1, mu_log, -std::log(mu_log) - 2 / mu_log},
        {"negbin", 2, 0.4, 0.5, mu_log,
         std::lgamma(2 + 2.0) - std::lgamma(2.0) + 2 * std::log(0.5 * mu_log) - (2 + 2) * std::log(1 + 0.5 * mu_log)},
        {"t(5)", 1.5, 0.4, 2.0, 0.4,
         -0.5 * std::log(2.0) + std::lgamma(3.0) - std::lgamma(2.5) - 0.5 * std::log(5 * M_PI) -
             3 * std::log(1 + 1.1 * 1.1 / 5 / 2.0)},
        // DIST=BYOBS from a character value (any case, leading blanks ignored);
        // without LINK= the per-observation link variable starts at 1, identity.
        {"byobs(dd)", 3, 0.4, 1, 0.4, 3 * std::log(0.4) - 0.4, " dd = '  poisson';"},
        {"byobs(dd)", 1.5, 0.4, 2.0, 0.4, -0.5 * (std::log(2.0) + 1.1 * 1.1 / 2.0), " dd = 'xyz';"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dist);
        host::testkit::TestHost h;
        host::runConfig().dataDir = data_dir();
        bind_host(h.object(), nullptr);
        double mu = 0, logl = 0;
        const std::string text = std::string("peltrax data=d; model yy = / dist=") + c.dist + ";\n yy = " +
                                 std::to_string(c.y) + "; _phi_ = " + std::to_string(c.phi) + ";" + c.extra;
        const host::StepResult r = h.runStep(
            [&] {
                begin_procedure_step();
                PelFitContext* ctx = new_fit_context();
                process_statements(ctx);
                *static_cast<double*>(ctx->sym_linp->value) = c.linp;
                run_program_for_obs(ctx);
                mu = *static_cast<double*>(ctx->sym_mu->value);
                logl = *static_cast<double*>(ctx->sym_logl->value);
                cleanup_context(ctx);
            },
            text);
        EXPECT_EQ(r.status, 0);
        EXPECT_NEAR(mu, c.want_mu, 1e-12);
        EXPECT_NEAR(logl, c.want_logl, 1e-10);
    }
}

int g_closes = 0, g_resets = 0;

// An exit from inside the clean-up: the host's termination hook releases what
// is left, and nothing is released twice.
TEST_F(Driver, ExitInsideTheCleanUpReleasesTheRestOnce) {
    g_closes = g_resets = 0;
    PeltraxStages& st = peltrax_stages();
    st.close_optimizer = [](PelFitContext*) {
        ++g_closes;
        hostExitStep(1016, 0);
    };
    st.reset_obs_buffers = [](PelFitContext*) { ++g_resets; };
    const host::StepResult r = run("peltrax data=d; class a; model y = a x;");
    EXPECT_EQ(r.status, 1016);
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(g_resets, 1);  // by the hook's clean-up only
}

// A step that ends normally leaves nothing for the termination hook.
TEST_F(Driver, NormalEndLeavesNothingForTheHook) {
    g_resets = 0;
    peltrax_stages().reset_obs_buffers = [](PelFitContext*) { ++g_resets; };
    const host::StepResult r = run("peltrax data=d nofit; class a; model y = a x;");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(g_resets, 1);  // by the clean-up at the exit, not again by the hook
    EXPECT_FALSE(host.logContains("SYSRANEND"));
}

// Seeds of the simulated adjustments: a second, different SEED= replaces the
// first with a warning; a simulation without any SEED= gets one from the clock.
TEST_F(Driver, SimulationSeeds) {
    {
        host::testkit::TestHost h;
        host::runConfig().dataDir = data_dir();
        bind_host(h.object(), nullptr);
        const host::StepResult r = h.runStep(
            [] { peltrax_main(nullptr, nullptr, 0, 0); },
            "peltrax data=d nofit; class a; model y = a; lsmeans a / adjust=simulate(seed=11);"
            " lsmeans a / adjust=simulate(seed=12);");
        EXPECT_EQ(r.status, 4);
        EXPECT_TRUE(h.logContains("A later statement gives another SEED=; 12 is used."));
        EXPECT_TRUE(h.logContains("SYSRANEND"));
    }
    {
        host::testkit::TestHost h;
        host::runConfig().dataDir = data_dir();
        bind_host(h.object(), nullptr);
        const host::StepResult r = h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); },
                                             "peltrax data=d nofit; class a; model y = a; lsmeans a / adjust=simulate;");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(h.logContains("The ADJUST=SIMULATE need random numbers; the seed"));
        EXPECT_TRUE(h.logContains("SYSRANDOM"));
    }
}

// V= lists subjects by number from 1: a number below 1 would index before
// the first subject, so it is noted and left out.
TEST_F(Driver, SubjectNumbersBelowOneAreLeftOut) {
    const host::StepResult r = run("peltrax data=d nofit; class a; model y = x; random a / v=0 vc=-3;");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count("below 1 and is ignored"), 2);
}

// The generated log likelihoods against R's densities (tests/oracles/loglik_r.R
// wrote loglik_r.csv): the text's value plus the constant it leaves out is
// the full log density.
TEST_F(Driver, GeneratedLogLikelihoodsMatchR) {
    std::ifstream csv("tests/oracles/loglik_r.csv");
    ASSERT_TRUE(csv.good());
    std::string line;
    std::getline(csv, line);
    int rows = 0;
    while (std::getline(csv, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
        ASSERT_EQ(f.size(), 8u) << line;
        const std::string dist = f[0];
        const double y = std::stod(f[1]), trials = std::stod(f[2]), linp = std::stod(f[3]), phi = std::stod(f[4]);
        const double want_mu = std::stod(f[5]), logdens = std::stod(f[6]), constant = std::stod(f[7]);
        SCOPED_TRACE(dist);
        const bool binomial = dist == "binomial";
        char text[512];
        std::snprintf(text, sizeof text,
                      "peltrax data=d; model yy%s = / dist=%s;\n yy = %.17g; nn = %.17g; _phi_ = %.17g;",
                      binomial ? "/nn" : "", dist.c_str(), y, trials, phi);
        host::testkit::TestHost h;
        host::runConfig().dataDir = data_dir();
        bind_host(h.object(), nullptr);
        double mu = 0, logl = 0;
        const host::StepResult r = h.runStep(
            [&] {
                begin_procedure_step();
                PelFitContext* ctx = new_fit_context();
                process_statements(ctx);
                *static_cast<double*>(ctx->sym_linp->value) = linp;
                run_program_for_obs(ctx);
                mu = *static_cast<double*>(ctx->sym_mu->value);
                logl = *static_cast<double*>(ctx->sym_logl->value);
                cleanup_context(ctx);
            },
            text);
        EXPECT_EQ(r.status, 0);
        EXPECT_NEAR(mu, want_mu, 1e-14);
        EXPECT_NEAR(logl + constant, logdens, 1e-12);
        ++rows;
    }
    EXPECT_EQ(rows, 11);
}

TEST(GeneratedText, LinkSpellingsShareTheirText) {
    GeneratorInput a, b;
    for (auto [x, y] : {std::pair{kLinkLogit, kLinkCumLogit}, {kLinkProbit, kLinkCumProbit},
                        {kLinkCloglog, kLinkCumCll}, {kLinkLoglog, kLinkCumLoglog}}) {
        a.link = x;
        b.link = y;
        EXPECT_EQ(link_text(a), link_text(b));
    }
    a.link = kLinkGlogit;
    EXPECT_EQ(link_text(a), "_MU_ = .;_ETA_ = .;run;");
    a.dist = kDistMultinomial;
    EXPECT_EQ(variance_text(a), "if (_MU_ = .) then _VARIANCE_ = .; else do;_VARIANCE_ = _MU_;end;run;");
    EXPECT_EQ(loglik_text(a), "if (_MU_=.) or (_LINP_=.) then _LOGL_ = .;else do;end;run;");
    a.dist = kDistT;
    a.t_df = 2;
    EXPECT_NE(variance_text(a).find("_VARIANCE_ = .;"), std::string::npos);
}

TEST(OptionCounts, WholeNumbersInRangeOnly) {
    int64_t n = -1;
    EXPECT_TRUE(option_to_count(4, 0, 1024, &n));
    EXPECT_EQ(n, 4);
    EXPECT_FALSE(option_to_count(-3, 0, 1024, &n));
    EXPECT_FALSE(option_to_count(1e12, 0, 1024, &n));
    EXPECT_FALSE(option_to_count(2.5, 0, 1024, &n));
    EXPECT_FALSE(option_to_count(std::nan(""), 0, 1024, &n));
}

}  // namespace
}  // namespace ovr::peltrax
