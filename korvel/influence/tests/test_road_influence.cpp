// The influence diagnostics in process, against the host: every route (single
// observations, levels, tuples; at the fitted covariance parameters and with
// refits) leaves the fit as it found it, and the refits give the notes of
// their outcomes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/host/abi/host_kernel.h"
#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/driver/kor_entry_points.h"
#include "korvel/driver/kor_fit_context.h"
#include "korvel/driver/kor_neighbour_records.h"
#include "korvel/driver/korvel_main.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/influence/kor_influence.h"
#include "korvel/influence/kor_influence_internal.h"

namespace {

namespace fs = std::filesystem;

// What the rest of the step reads of a fit: the estimation record's state
// and every array it owns, the context's results and counts, and the
// observations' flags.
struct FitImage {
    std::vector<double> scalars;
    std::vector<unsigned char> arrays;
    std::vector<double> context;
    std::vector<int32_t> flags;
    bool operator==(const FitImage&) const = default;
};

FitImage image(KorFitContext* ctx) {
    FitImage f;
    const KorEstimationState* s = ctx->estimation;
    f.scalars = {double(s->fit_state),  double(s->fit_done),     double(s->iteration),
                 double(s->evaluations), double(s->halvings),    double(s->stop_code),
                 double(s->objective_n), double(s->residual_df), double(s->x_rank),
                 double(s->convergence_status), double(s->final_pass), double(s->mivque0_pending),
                 double(s->hessian_positive_definite), double(s->g_positive_definite),
                 double(s->observation_count), double(s->subject_count), double(s->max_iterations),
                 double(s->subject_index), double(s->rows.n), s->criterion, s->objective,
                 s->previous_objective, s->objective_with_constant, s->log_det_sum, s->residual_quad_sum,
                 s->log_det_xvx, s->residual_variance,
                 double(s->entries.load_subject_rows == ctx->estimation->entries.load_subject_rows)};
    for (const auto& a : kinf::estimation_record_arrays(s)) {
        const auto* b = static_cast<const unsigned char*>(a.first);
        f.arrays.insert(f.arrays.end(), b, b + a.second);
    }
    f.context = {double(ctx->n_obs_used), double(ctx->n_obs_read), double(ctx->n_subjects),
                 double(ctx->fit_complete), ctx->residual_variance, double(ctx->iteration_count),
                 double(ctx->pd_g),     double(ctx->pd_h),     double(ctx->current_subject),
                 double(ctx->rows_loaded), double(ctx->df_after_fixed), ctx->log_weight_sum};
    for (int32_t i = 0; ctx->covparms && i <= ctx->n_cov_params; ++i) f.context.push_back(ctx->covparms[i]);
    for (int32_t i = 0; ctx->beta && i < ctx->n_x_columns; ++i) f.context.push_back(ctx->beta[i]);
    for (int32_t i = 0; ctx->x_rows && i < ctx->rows_loaded * ctx->n_x_columns; ++i) f.context.push_back(ctx->x_rows[i]);
    for (int32_t i = 0; ctx->y_rows && i < ctx->rows_loaded; ++i) f.context.push_back(ctx->y_rows[i]);
    if (const KorDdfmTerms* t = ctx->ddfm_terms) {
        f.context.insert(f.context.end(), {double(t->order), double(t->packed_size), double(t->matrix_count),
                                           double(reinterpret_cast<uintptr_t>(t->p_matrices)),
                                           double(reinterpret_cast<uintptr_t>(t->q_matrices)),
                                           double(reinterpret_cast<uintptr_t>(t->term_work))});
        for (int32_t i = 0; t->p_matrices && i < t->matrix_count; ++i)
            f.context.insert(f.context.end(), t->p_matrices[i], t->p_matrices[i] + t->packed_size);
    }
    for (const KorObservation& o : ctx->setup->obs) f.flags.push_back((o.used ? 2 : 0) + (o.response_missing ? 1 : 0));
    return f;
}

int g_runs = 0;
int g_unchanged = 0;
std::string g_difference;  // which part of the last changed fit differs

uint8_t spy_influence(KorFitContext* ctx) {
    const bool fitted = ctx->estimation && ctx->estimation->fit_done;
    FitImage before;
    if (fitted) before = image(ctx);
    const uint8_t r = influence_diagnostics(ctx);
    if (fitted) {
        ++g_runs;
        const FitImage after = image(ctx);
        if (after == before) ++g_unchanged;
        for (size_t i = 0; i < before.scalars.size() && after.scalars.size() == before.scalars.size(); ++i)
            if (before.scalars[i] != after.scalars[i]) g_difference += "scalar " + std::to_string(i) + "; ";
        for (size_t i = 0; i < before.context.size() && after.context.size() == before.context.size(); ++i)
            if (before.context[i] != after.context[i]) g_difference += "context " + std::to_string(i) + "; ";
        if (before.arrays != after.arrays) g_difference += "arrays; ";
        if (before.flags != after.flags) g_difference += "flags; ";
    }
    return r;
}

class KorvelInfluenceRoad : public ::testing::Test {
  protected:
    host::testkit::TestHost host;
    fs::path dir;
    static fs::path shared_dir() {
        static const fs::path d = [] {
            fs::path p = fs::temp_directory_path() / ("korvel_influence_road_" + std::to_string(::getpid()));
            fs::create_directories(p / "data");
            // Six subjects of four times each, a random intercept and slope,
            // one missing response and a level of g that only subject 6 has.
            std::ofstream f(p / "data" / "growth.csv");
            f << "s,t,g,y\n";
            const double a[] = {1.2, -0.8, 0.4, 2.1, -1.5, 0.3}, b[] = {0.5, 0.9, 0.2, 1.1, 0.7, 0.4};
            const double e[] = {0.3, -0.2, 0.1, -0.4, 0.25, -0.15, 0.05, 0.35};
            for (int s = 0; s < 6; ++s)
                for (int t = 0; t < 4; ++t) {
                    const double y = 10 + a[s] + (2 + b[s]) * t + e[(s * 3 + t) % 8];
                    f << s + 1 << "," << t << "," << (s == 5 ? "z" : (t % 2 ? "u" : "v")) << ",";
                    if (s == 2 && t == 1) f << ".\n";
                    else f << y << "\n";
                }
            return p;
        }();
        return d;
    }
    void SetUp() override {
        dir = shared_dir();
        host::runConfig().dataDir = (dir / "data").string();
        host::runConfig().outDir = (dir / "out").string();
        host::runConfig().programName = "influence";
        host::runConfig().quiet = true;
        bind_host(host.object(), nullptr);
        kor_entry_points().influence_diagnostics = spy_influence;
        g_runs = g_unchanged = 0;
    }
    void TearDown() override { kor_reset_entry_points(); }
    int32_t run(const std::string& statements) {
        fs::create_directories(dir / "out");
        for (const auto& e : fs::directory_iterator(dir / "out")) fs::remove_all(e.path());
        return host.runStep([] { korvel_main(nullptr, nullptr, 0, 0); }, statements).status;
    }
    std::string listing() {
        std::ifstream in(dir / "out" / "influence.lst");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void dump_log() {
        for (const std::string& l : host.log()) std::fprintf(stderr, "%s\n", l.c_str());
    }
};

// Each route, with and without refits: the fit after the diagnostics is the
// fit before them. The refits under EMPIRICAL and the Kenward-Roger method
// form the refit's covariance of that kind, and the degrees-of-freedom
// terms the adjustment writes are the fit's again afterwards.
TEST_F(KorvelInfluenceRoad, EveryRouteLeavesTheFitAsItFoundIt) {
    struct Case {
        const char* proc;
        const char* model;
        const char* request;
    };
    const Case cases[] = {
        {"", "t g", "influence"},
        {"", "t g", "influence(effect=s est)"},
        {"", "t g", "influence(size=2 keep=3)"},
        {"", "t g", "influence(iter=3)"},
        {"", "t g", "influence(iter=3 effect=s est)"},
        {"", "t g", "influence(iter=2 size=2 keep=3 est)"},
        {"", "t g", "influence(iter=5 effect=g)"},  // a level that only one subject has: its column goes
        {"", "t", "influence(effect=g obsno)"},     // a CLASS variable of no effect
        {"", "t", "influence(iter=4 effect=g)"},
        {" empirical", "t g", "influence(iter=3 effect=s)"},
        {"", "t g", "ddfm=kr influence(iter=3 effect=s est)"},
        {"", "t g", "ddfm=kr influence(iter=2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.proc) + " " + c.request);
        g_runs = g_unchanged = 0;
        g_difference.clear();
        const int32_t status = run(std::string("korvel data=growth") + c.proc + "; class s g; model y = " + c.model +
                                   " / " + c.request + "; random int t / subject=s type=un; run;");
        if (status != 0) dump_log();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(g_runs, 1);
        EXPECT_EQ(g_unchanged, g_runs) << g_difference;
        EXPECT_NE(listing().find("Influence Diagnostics"), std::string::npos);
    }
}

// The outcome of a refit names itself in the row: a missing response leaves
// nothing to delete, and deleting the only level z of g lowers the rank.
TEST_F(KorvelInfluenceRoad, RefitOutcomesGiveTheirNotes) {
    ASSERT_EQ(run("korvel data=growth; class s g; model y = t g / influence(iter=4);"
                  " random int t / subject=s type=un; run;"),
              0);
    EXPECT_NE(listing().find("Observation not used"), std::string::npos);
    ASSERT_EQ(run("korvel data=growth; class s g; model y = t g / influence(iter=4 effect=g);"
                  " random int t / subject=s type=un; run;"),
              0);
    EXPECT_NE(listing().find("Singular set"), std::string::npos);
}

}  // namespace
