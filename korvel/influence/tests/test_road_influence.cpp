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
#include "korvel/driver/korvel_main.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/influence/kor_influence.h"
#include "korvel/influence/kor_influence_internal.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_neighbour_records.h"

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
    // The routes of a model without RANDOM or REPEATED statements.
    for (const char* request : {"influence(est)", "influence(size=2 keep=4 est)", "influence(effect=g est)",
                                "influence(effect=s iter=3)"}) {
        SCOPED_TRACE(request);
        g_runs = g_unchanged = 0;
        g_difference.clear();
        ASSERT_EQ(run(std::string("korvel data=growth; class s g; model y = t g / ") + request + "; run;"), 0);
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
    // Refits that end in a note leave the fit as they found it too.
    EXPECT_EQ(g_unchanged, g_runs) << g_difference;
}

}  // namespace

namespace {

// What the run's utility files hold once the diagnostics are done, read
// back through the fit's own file requests.
struct FileContents {
    std::vector<double> utv, utl, utvi;
    bool subject_file_restored = false;
    std::vector<std::vector<double>> z_rows_t;  // per subject: t of its used rows
    double g11 = 0, g21 = 0, g22 = 0, s2 = 0;
    int32_t x_rank = 0;
};
FileContents g_files;

std::vector<double> read_all(KorFitContext* ctx, KorUtilFile* f, int64_t count) {
    std::vector<double> v(size_t(std::max<int64_t>(count, 0)));
    if (!f || count <= 0 || !kor_util_read(ctx, f, 0.0, v.data(), 8 * count)) v.clear();
    return v;
}

uint8_t file_spy(KorFitContext* ctx) {
    KorUtilFile* subject_file = ctx->utraw_file;
    const uint8_t r = influence_diagnostics(ctx);
    const KorSetupState* st = ctx->setup;
    const KorEstimationState* s = ctx->estimation;
    FileContents& f = g_files;
    f = FileContents{};
    f.subject_file_restored = ctx->utraw_file == subject_file;
    int64_t rows = 0, packed = 0;
    std::vector<double> buffer;
    for (int32_t i = 0; i < s->subject_count; ++i) {
        int32_t n = 0;
        for (const KorObservation& o : st->obs) n += o.subject == i && o.used && !o.response_missing;
        std::vector<double> t;
        for (int32_t a = 0; a < n; ++a)
            t.push_back(kinf::design_row(st, st->order[size_t(st->subject_first[size_t(i)] + a)], buffer)[1]);
        f.z_rows_t.push_back(t);
        rows += n;
        packed += int64_t(n) * (n + 1) / 2;
    }
    const KorInfluenceSpec& items = ctx->influence->items;
    f.utv = read_all(ctx, items.utv, rows);
    f.utl = read_all(ctx, items.utl, rows);
    f.utvi = read_all(ctx, items.utvi, packed);
    f.g11 = s->cov_parms[0];
    f.g21 = s->cov_parms[1];
    f.g22 = s->cov_parms[2];
    f.s2 = s->cov_parms[s->cov_parm_count];
    f.x_rank = s->x_rank;
    return r;
}

// The variances and inverted covariance blocks the closed forms read go
// through the run's files: per subject, UTV holds the diagonal of
// V_i = Z_i G Z_i' + s2 I and UTVI its packed inverse (both against V_i
// built here from the covariance parameters); with refits UTL holds the
// leverages, whose sum is the rank of X (the trace of the GLS hat matrix),
// and the copy of the per-subject records is gone again.
TEST_F(KorvelInfluenceRoad, FilesHoldEachSubjectsVariancesInversesAndLeverages) {
    kor_entry_points().influence_diagnostics = file_spy;
    ASSERT_EQ(run("korvel data=growth; class s g; model y = t g / influence;"
                  " random int t / subject=s type=un; run;"),
              0);
    const FileContents closed = g_files;
    ASSERT_EQ(closed.z_rows_t.size(), 6u);
    size_t row = 0, at = 0;
    for (const std::vector<double>& t : closed.z_rows_t) {
        const size_t n = t.size();
        auto v = [&](size_t a, size_t b) {
            return closed.g11 + closed.g21 * (t[a] + t[b]) + closed.g22 * t[a] * t[b] + (a == b ? closed.s2 : 0);
        };
        for (size_t a = 0; a < n; ++a) EXPECT_NEAR(closed.utv.at(row + a), v(a, a), 1e-10 * v(a, a));
        // V_i^-1 V_i = I.
        for (size_t a = 0; a < n; ++a)
            for (size_t b = 0; b < n; ++b) {
                double prod = 0;
                for (size_t c = 0; c < n; ++c)
                    prod += closed.utvi.at(at + (a >= c ? a * (a + 1) / 2 + c : c * (c + 1) / 2 + a)) * v(c, b);
                EXPECT_NEAR(prod, a == b ? 1.0 : 0.0, 1e-9);
            }
        row += n;
        at += n * (n + 1) / 2;
    }
    EXPECT_EQ(row, 23u);  // one response is missing
    EXPECT_TRUE(closed.utl.empty());

    ASSERT_EQ(run("korvel data=growth; class s g; model y = t g / influence(iter=2);"
                  " random int t / subject=s; run;"),
              0);
    const FileContents refit = g_files;
    ASSERT_EQ(refit.utl.size(), 23u);
    double trace = 0;
    for (double h : refit.utl) trace += h;
    EXPECT_NEAR(trace, refit.x_rank, 1e-9);
    EXPECT_EQ(refit.x_rank, 4);
    EXPECT_TRUE(refit.subject_file_restored);
    EXPECT_EQ(refit.utv.size(), 23u);
}

}  // namespace

namespace {

// A level of 65,537 observations would need packed arrays of more than
// 2147483647 elements: the step ends with its message instead of reaching
// for them.
TEST_F(KorvelInfluenceRoad, LevelBeyondThePackedLimitEndsTheStep) {
    {
        std::ofstream f(dir / "data" / "wide.csv");
        f << "s,g,x,y\n";
        for (int i = 0; i < 65540; ++i)
            f << i / 16 << "," << (i < 65537 ? "a" : "b") << "," << i % 97 << "," << std::sin(0.1 * i) << "\n";
    }
    const int32_t status =
        run("korvel data=wide; class s g; model y = x / influence(effect=g); random intercept / subject=s; run;");
    EXPECT_EQ(status, 1012);
    bool said = false;
    for (const std::string& l : host.log()) said = said || l.find("more than 2147483647 elements") != std::string::npos;
    EXPECT_TRUE(said);
    if (!said) dump_log();
    EXPECT_EQ(listing().find("Influence Diagnostics"), std::string::npos);
}

}  // namespace

namespace {

// A linear model of 50,000 observations: the diagnostics read the design
// rows themselves and need nothing of the order of N x N.
TEST_F(KorvelInfluenceRoad, LargeLinearModelNeedsNoSquareArrays) {
    {
        std::ofstream f(dir / "data" / "long.csv");
        f << "x,y\n";
        for (int i = 0; i < 50000; ++i) f << i % 101 << "," << 0.5 * (i % 101) + std::sin(0.7 * i) << "\n";
    }
    ASSERT_EQ(run("korvel data=long; model y = x / influence(select=1 2 50000); run;"), 0);
    const std::string lst = listing();
    EXPECT_NE(lst.find("Influence Diagnostics"), std::string::npos);
    EXPECT_NE(lst.find("50000"), std::string::npos);
}

}  // namespace
