// The data pass through the test host: observations used and the reasons
// others are not, the rank and residual df of the design, subjects in tree
// and input-order mode and the log-likelihood constant, against the values
// R computes for the same file (data/dp_reference.R), plus the statuses of
// groups without usable observations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "host/core/pool.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/link_values.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/driver/driver.h"
#include "peltrax/engine/engine.h"
#include "peltrax/records/fit_records.h"
#include "peltrax/estimation/observation_loader.h"
#include "peltrax/driver/peltrax_main.h"
#include "peltrax/driver/stages.h"

namespace ovr::peltrax {
namespace {

std::string data_dir() {
    static const std::string dir = [] {
        const auto p = std::filesystem::temp_directory_path() / "ovr-peltrax-data-pass";
        std::filesystem::create_directories(p);
        for (const char* f : {"dp.csv", "glmcounts.csv", "blocks.csv"})
            std::filesystem::copy_file(std::filesystem::path("tests/data") / f, p / f,
                                       std::filesystem::copy_options::overwrite_existing);
        // Every response missing, in two BY groups; a single observation.
        std::ofstream e(p / "nores.csv");
        e << "g,a,x,y\n1,lo,1,\n1,hi,2,\n2,lo,3,\n";
        // Distributions by observation: Poisson, normal, gamma, with a gamma
        // response of 0; then one file naming a distribution that cannot vary.
        std::ofstream m(p / "mix.csv");
        m << "c,x,y\nPoisson,1,2\nnormal,2,1.5\n Gamma,3,2.5\nPOISSON,4,0\ngamma,5,0\nnormal,6,3\nGAMMA,7,1\n";
        std::ofstream mt(p / "mixt.csv");
        mt << "c,x,y,n\nbinomial,1,2,5\npoisson,2,3,4\npoisson,3,1,1\nbinomial,4,1,3\n";
        std::ofstream w(p / "weib.csv");
        w << "c,x,y\nnormal,1,2\nweibull,2,1\n";
        std::ofstream t(p / "two.csv");
        t << "x,y\n1,0.4\n2,0.6\n";
        // Responses about 300, far from the mean 1 of a linear predictor of 0.
        std::ofstream far(p / "far.csv");
        far << "x,y\n1,250\n2,300\n3,350\n";
        std::ofstream o(p / "one.csv");
        o << "a,x,y\nlo,1,2\n";
        // Weights and frequencies: two usable rows in subject 1, one in
        // subject 3; the others each fail one rule (weight not positive,
        // weight missing, frequency below 1, frequency not positive,
        // frequency missing, response missing).
        std::ofstream big(p / "fwbig.csv");
        big << "id,x,y,f\n1,1,2,1\n1,2,3,100000\n2,3,1,2\n";
        std::ofstream fw(p / "fw.csv");
        fw << "id,x,y,w,f\n1,1,2,2,3\n1,2,3,0.5,1.9\n1,3,1,-1,2\n2,4,4,,1\n2,5,5,1,0.6\n2,6,6,1,-2\n"
              "2,7,2.5,1,\n3,8,3.5,4,2\n3,9,,1,5\n";
        return p.string();
    }();
    return dir;
}

std::map<std::string, double> reference(const char* file = "tests/data/dp_reference.csv") {
    std::map<std::string, double> out;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t c = line.find(',');
        std::string key = line.substr(0, c);
        key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
        out[key] = std::stod(line.substr(c + 1));
    }
    return out;
}

// What the pass left, taken when the fit would start.
struct Snapshot {
    GroupData d{};
    std::vector<int32_t> index;  // the index file's records
    std::vector<double> first_record;
    std::vector<int64_t> subject_rows;  // counts, then first records
    // Every subject loaded at a fixed solution: per row the design row, eta,
    // mean, pseudo-response, scale, response, offset and observation number.
    std::vector<std::vector<double>> loaded;
    int32_t load_status = 0;
    int32_t sizes_p = 0;
    double sizes_obs = 0;
    // Each observation's distribution and link codes, by observation number.
    std::vector<int32_t> obs_dist, obs_link;
    // The blocks of the first subject: used rows and rows with only the
    // response missing per block; whether the engines gather them.
    std::vector<int32_t> block_rows, block_totals;
    uint8_t single_block = 0;
    bool gathering_arrays = false;
};
std::vector<Snapshot> g_snaps;
std::vector<int32_t> g_tables;

int32_t snapshot(PelFitContext* ctx) {
    Snapshot s;
    s.d = *ctx->data;
    s.subject_rows.assign(ctx->data->subject_rows, ctx->data->subject_rows + 2 * ctx->data->subject_count);
    s.d.subject_rows = nullptr;
    s.sizes_p = ctx->sizes.p;
    s.sizes_obs = ctx->sizes.observations;
    if (ctx->data->level_counts != nullptr && ctx->data->block_count > 0) {
        s.block_rows.assign(ctx->data->level_counts[0], ctx->data->level_counts[0] + ctx->data->block_count);
        s.block_totals.assign(ctx->data->level_totals[0], ctx->data->level_totals[0] + ctx->data->block_count);
    }
    s.single_block = ctx->single_block;
    s.gathering_arrays = ctx->all_response != nullptr && ctx->x_all != nullptr && ctx->z_all != nullptr;
    for (int64_t k = 1; k <= ctx->data->obs_read; ++k) {
        s.obs_dist.push_back(observation_dist_code(ctx, k));
        s.obs_link.push_back(observation_link_code(ctx, k));
    }
    const int32_t ints = ctx->data->index_record_ints;
    s.index.resize(size_t(ints) * size_t(ctx->data->obs_used));
    hostUtilSeek(ctx->data->index_file, 0.0);
    hostUtilRead(ctx->data->index_file, s.index.data(), int64_t(4 * s.index.size()));
    s.first_record.resize(size_t(ctx->data->record_values));
    if (!read_data_record(ctx, 0, s.first_record.data())) s.first_record.clear();
    const double beta[] = {0.2, 0.1, -0.1, 0.3, 0.0, 0.0};
    for (int32_t subject = 0; subject < ctx->data->subject_count; ++subject) {
        s.load_status |= load_subject(ctx, subject, ctx->data->q <= 6 ? beta : nullptr);
        const SubjectRows* r = ctx->data->rows;
        for (int64_t k = 0; k < r->subject_row_count; ++k) {
            std::vector<double> row(r->subject_design + k * r->design_width,
                                    r->subject_design + (k + 1) * r->design_width);
            for (double v : {r->row_eta[k], r->row_mean[k], r->row_pseudo_response[k], r->row_pseudo_scale[k],
                             r->row_response[k], r->row_offset[k], double(subject)})
                row.push_back(v);
            s.loaded.push_back(row);
        }
    }
    g_snaps.push_back(s);
    return 1012;
}
int32_t record_table(PelFitContext*, int32_t request) {
    g_tables.push_back(request);
    return 0;
}

class DataPass : public ::testing::Test {
  protected:
    host::testkit::TestHost host;
    void SetUp() override {
        host::runConfig().dataDir = data_dir();
        bind_host(host.object(), nullptr);
        peltrax_stages() = default_stages();
        peltrax_stages().estimate_model = &snapshot;
        route_groups_to_estimate_model(peltrax_stages());
        peltrax_stages().print_result_tables = &record_table;
        g_snaps.clear();
        g_tables.clear();
    }
    void TearDown() override { peltrax_stages() = default_stages(); }
    host::StepResult run(const std::string& text) {
        return host.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, text);
    }
    std::string log() const {
        std::string s;
        for (const std::string& l : host.log()) s += l + "\n";
        return s;
    }
};

TEST_F(DataPass, CountsRankSubjectsAndConstantsAgreeWithR) {
    const std::map<std::string, double> r = reference();
    run("peltrax data=dp; by g; class id a; model y = a x / dist=poisson offset=o;\n"
        "random intercept / subject=id;");
    ASSERT_EQ(g_snaps.size(), 2u) << log();
    const GroupData& d = g_snaps[0].d;
    EXPECT_EQ(d.obs_read, r.at("read"));
    EXPECT_EQ(d.obs_used, r.at("used"));
    EXPECT_EQ(d.q, r.at("columns"));
    EXPECT_EQ(d.rank, r.at("rank"));
    EXPECT_EQ(d.residual_df, r.at("residual_df"));
    EXPECT_EQ(d.subject_count, r.at("subjects"));
    EXPECT_EQ(d.subjects_with_rows, r.at("subjects_with_rows"));
    EXPECT_EQ(d.max_subject_rows, r.at("max_subject_rows"));
    EXPECT_NEAR(d.loglik_constant, r.at("loglik_constant"), 1e-12);
    // The reasons: response missing, model value missing, subject unknown,
    // offset missing, negative count. No observation misses a value
    // everywhere it is classified: the one without x has its subject and
    // its random intercept, the one without a subject its x.
    const std::map<int, int64_t> want = {{0, 1}, {1, 1}, {3, 1}, {11, 1}, {16, 1}};
    for (int k = 0; k < kExclusionCounters; ++k) {
        const auto it = want.find(k);
        EXPECT_EQ(d.counters[k], it == want.end() ? 0 : it->second) << "counter " << k;
    }
    EXPECT_TRUE(host.logContains("Observations not used: 1 with a missing response")) << log();
    EXPECT_FALSE(host.logContains("observations have a missing value in every part")) << log();
    // The index file lists the used observations subject by subject, each
    // subject's rows in input order with their positions.
    const std::vector<int32_t>& ix = g_snaps[0].index;
    ASSERT_EQ(d.index_record_ints, 4);
    int64_t first = 0;
    for (int32_t s = 0; s < d.subject_count; ++s) {
        const std::vector<int64_t>& rows = g_snaps[0].subject_rows;
        EXPECT_EQ(rows[size_t(d.subject_count + s)], first);
        for (int64_t j = 0; j < rows[size_t(s)]; ++j) {
            const int32_t* rec = &ix[size_t(4 * (first + j))];
            EXPECT_EQ(rec[3], s);
            if (j > 0) {
                EXPECT_GT(rec[2], ix[size_t(4 * (first + j - 1)) + 2]);
            }
        }
        first += rows[size_t(s)];
    }
    // The first used observation's record: its response and offset.
    ASSERT_FALSE(g_snaps[0].first_record.empty());
    EXPECT_EQ(g_snaps[0].first_record[size_t(d.at_response)], 2.0);
    EXPECT_EQ(g_snaps[0].first_record[size_t(d.at_offset)], 0.1);
    EXPECT_EQ(g_tables, (std::vector<int32_t>{0, 1, 2, 4, 0, 1, 2, 4}));  // per BY group
}

// Each subject's rows come back with their design rows, and the mean,
// pseudo-response and scale of the log link's statements equal the Poisson
// family's closed forms (linkinv exp, mu.eta exp, variance mu) at eta = x'b + offset.
TEST_F(DataPass, RankCountsAnAliasedLevelOnce) {
    // Intercept, the levels of a CLASS variable and a covariate: the last level
    // is aliased with the intercept, whatever rounding the sweep of the other
    // columns leaves.
    struct Case {
        const char* program;
        int32_t q, rank;
    } cases[] = {{"peltrax data=dp; by g; class sid; model y = sid x / dist=poisson;", 6, 5},
                 {"peltrax data=glmcounts; class grp; model count = grp x / dist=poisson;", 5, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        g_snaps.clear();
        run(c.program);
        ASSERT_GE(g_snaps.size(), 1u) << log();  // the first BY group
        EXPECT_EQ(g_snaps[0].d.q, c.q);
        EXPECT_EQ(g_snaps[0].d.rank, c.rank);
    }
}

TEST_F(DataPass, LoadedRowsFollowThePoissonFamily) {
    run("peltrax data=dp; by g; class id a; model y = a x / dist=poisson offset=o;\n"
        "random intercept / subject=id;");
    ASSERT_EQ(g_snaps.size(), 2u) << log();
    const Snapshot& s = g_snaps[0];
    EXPECT_EQ(s.load_status, 0);
    ASSERT_EQ(int64_t(s.loaded.size()), s.d.obs_used);
    const double beta[] = {0.2, 0.1, -0.1, 0.3};
    const size_t q = size_t(s.d.q);
    ASSERT_EQ(q, 4u);
    for (const std::vector<double>& row : s.loaded) {
        // Intercept 1 and exactly one level of a.
        EXPECT_EQ(row[0], 1.0);
        EXPECT_EQ(row[1] + row[2], 1.0);
        double xb = 0;
        for (size_t j = 0; j < q; ++j) xb += row[j] * beta[j];
        const double eta = row[q], mu = row[q + 1], pseudo = row[q + 2], scale = row[q + 3];
        const double y = row[q + 4], offset = row[q + 5];
        EXPECT_NEAR(eta, xb + offset, 1e-14);
        EXPECT_NEAR(mu, std::exp(eta), 1e-14 * mu);
        EXPECT_NEAR(pseudo, (y - mu) / mu + eta - offset, 1e-12);
        EXPECT_NEAR(scale, 1 / std::sqrt(mu), 1e-14);
    }
    // Subjects in key order, each subject's responses in input order; each
    // row's own level of a (column 1: "hi", the first in sorted order).
    std::vector<double> ys, hi;
    for (const std::vector<double>& row : s.loaded) ys.push_back(row[q + 4]), hi.push_back(row[1]);
    EXPECT_EQ(ys, (std::vector<double>{2, 0, 3, 4, 2, 5, 7, 3, 2, 0, 1}));
    hi.resize(8);
    EXPECT_EQ(hi, (std::vector<double>{0, 1, 0, 1, 1, 0, 1, 0}));
}

// Subjects loaded again and again, as the evaluations of a fit load them:
// every row of every subject (design row, eta, mean, pseudo-response, scale)
// in subject order, at each of the steps below.
struct Reloads {
    int32_t cache_state = -1;
    int32_t load_status = 0;
    int64_t q = 0;
    std::vector<std::vector<double>> first, again, moved, with_u, back;
    std::vector<double> u;
    // The one record cache both loaders read: its state, the records it
    // holds after the subject loads (design row, response, offset), and
    // what the observation loader then gives for every record (design row,
    // response) and the state it leaves.
    int32_t data_state = -1, data_state_after = -1;
    int64_t records = 0;
    std::vector<std::vector<double>> held, observed;
    int32_t observe_status = 0;
    bool full_z = false;  // every Z value of a row, not only the first
    // The in-memory image of the data records the first pass over the
    // subjects read them from: its state after that pass.
    int32_t image_state = -1;
};
Reloads g_reloads;

std::vector<double> loaded_rows(PelFitContext* ctx, int32_t subject) {
    std::vector<double> out;
    const SubjectRows* r = ctx->data->rows;
    for (int64_t k = 0; k < r->subject_row_count; ++k) {
        out.insert(out.end(), r->subject_design + k * r->design_width, r->subject_design + (k + 1) * r->design_width);
        for (double v : {r->row_eta[k], r->row_mean[k], r->row_pseudo_response[k], r->row_pseudo_scale[k],
                         r->row_response[k], r->row_offset[k]})
            out.push_back(v);
        if (r->z_width > 0)
            out.insert(out.end(), r->subject_z + k * r->z_width,
                       r->subject_z + k * r->z_width + (g_reloads.full_z ? r->z_width : 1));
    }
    (void)subject;
    return out;
}

int32_t reload_snapshot(PelFitContext* ctx) {
    Reloads& g = g_reloads;
    GroupData* d = ctx->data;
    const int32_t S = d->subject_count;
    g.q = d->q;
    auto load_all = [&](const double* beta, std::vector<std::vector<double>>& into, bool reversed) {
        into.assign(size_t(S), {});
        for (int32_t i = 0; i < S; ++i) {
            const int32_t s = reversed ? S - 1 - i : i;
            g.load_status |= load_subject(ctx, s, beta);
            into[size_t(s)] = loaded_rows(ctx, s);
        }
    };
    const double b1[] = {0.2, 0.1, -0.1, 0.3};
    const double b2[] = {-0.3, 0.2, 0.05, 0.1};
    load_all(b1, g.first, false);
    g.image_state = d->record_image_state;
    load_all(b1, g.again, true);
    load_all(b2, g.moved, false);
    // A random-effects solution for the second subject only.
    std::vector<double> u(size_t(S), 0.0);
    u[1] = 0.75;
    g.u = u;
    double* saved = ctx->re_solution;
    const int64_t saved_length = ctx->re_solution_length;
    ctx->re_solution = u.data();
    ctx->re_solution_length = S;
    load_all(b2, g.with_u, true);
    ctx->re_solution = saved;
    ctx->re_solution_length = saved_length;
    load_all(b1, g.back, false);
    g.cache_state = d->row_cache_state;
    g.data_state = d->data_rows_state;
    g.records = d->obs_used;
    g.held.clear();  // the last BY group's
    g.observed.clear();
    if (const DataRowCache* c = d->data_rows_state == 2 ? d->data_rows : nullptr)
        for (int64_t k = 0; k < c->rows; ++k) {
            if (!c->held[k]) continue;
            std::vector<double> row(c->x + k * c->width, c->x + k * c->width + d->q);
            row.push_back(c->vals[5 * k]);
            row.push_back(c->vals[5 * k + 2]);
            g.held.push_back(row);
        }
    // The observation loader over the same group, in data order.
    OptimState os{};
    std::vector<double> params(b1, b1 + 4);
    os.params = params.data();
    EngineObservation obs{};
    OptimState* saved_optim = ctx->optim;
    EngineObservation* saved_obs = ctx->engine_obs;
    ctx->optim = &os;
    ctx->engine_obs = &obs;
    for (int64_t k = 0; k < d->obs_used; ++k) {
        g.observe_status |= load_data_observation(ctx, k);
        std::vector<double> row(obs.x, obs.x + d->q);
        row.push_back(obs.y);
        g.observed.push_back(row);
    }
    ctx->optim = saved_optim;
    ctx->engine_obs = saved_obs;
    g.data_state_after = d->data_rows_state;
    return 1012;
}

// The rows of the subjects are kept between loads: loading again at the same
// fixed effects and random-effects solutions gives the same rows bit for bit
// in any order; moved fixed effects give every subject's rows at the new
// point, a moved solution of one subject that subject's rows alone; and
// when the memory rule refuses to keep them the rows are read as before,
// to the same bits (the records then read one by one from the work file,
// not from their image in memory). The observation loader reads the same
// store.
TEST_F(DataPass, SubjectRowsKeptBetweenLoadsFollowTheLinearisationPoint) {
    const char* program =
        "peltrax data=dp; by g; class id a; model y = a x / dist=poisson offset=o;\n"
        "random intercept / subject=id;";
    peltrax_stages().estimate_model = &reload_snapshot;
    route_groups_to_estimate_model(peltrax_stages());
    std::vector<Reloads> runs;
    for (const int64_t memory_kb : {int64_t(-1), int64_t(1)}) {
        SCOPED_TRACE(memory_kb);
        host::runConfig().memsizeKb = memory_kb;
        g_reloads = Reloads{};
        run(program);
        host::runConfig().memsizeKb = -1;
        const Reloads& g = g_reloads;
        EXPECT_EQ(g.cache_state, memory_kb < 0 ? 2 : 1);
        // Kept rows: the first pass read the records from their image in
        // memory, released once every subject's rows were kept; otherwise
        // record by record from the work file.
        EXPECT_EQ(g.image_state, memory_kb < 0 ? 3 : 0);
        EXPECT_EQ(g.load_status, 0) << log();
        ASSERT_EQ(g.q, 4);
        ASSERT_GE(g.first.size(), 3u);
        EXPECT_EQ(g.again, g.first);
        EXPECT_EQ(g.back, g.first);
        const double b2[] = {-0.3, 0.2, 0.05, 0.1};
        const size_t w = size_t(g.q) + 7;
        for (size_t s = 0; s < g.first.size(); ++s) {
            SCOPED_TRACE(s);
            ASSERT_EQ(g.moved[s].size(), g.first[s].size());
            ASSERT_EQ(g.with_u[s].size(), g.first[s].size());
            if (s != 1) {
                EXPECT_EQ(g.with_u[s], g.moved[s]);
            }
            for (size_t at = 0; at + w <= g.moved[s].size(); at += w) {
                for (const auto* rows : {&g.moved[s], &g.with_u[s]}) {
                    const double* row = rows->data() + at;
                    double xb = 0;
                    for (size_t j = 0; j < size_t(g.q); ++j) xb += row[j] * b2[j];
                    const double zu = rows == &g.with_u[s] ? row[g.q + 6] * g.u[s] : 0.0;
                    const double eta = row[g.q], mu = row[g.q + 1], y = row[g.q + 4], offset = row[g.q + 5];
                    EXPECT_NEAR(eta, xb + zu + offset, 1e-14);
                    EXPECT_NEAR(mu, std::exp(eta), 1e-14 * mu);
                    EXPECT_NEAR(row[g.q + 2], (y - mu) / mu + eta - offset, 1e-12);
                }
            }
        }
        EXPECT_NE(g.with_u[1], g.moved[1]);
        runs.push_back(g);
    }
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].first, runs[1].first);
    EXPECT_EQ(runs[0].with_u, runs[1].with_u);

    // Z rows with zeros (a random effect per level of a): the kept rows, held
    // by their nonzero entries, give every Z value as the work file does.
    std::vector<std::vector<std::vector<double>>> z_runs;
    for (const int64_t memory_kb : {int64_t(-1), int64_t(1)}) {
        SCOPED_TRACE(memory_kb);
        host::runConfig().memsizeKb = memory_kb;
        g_reloads = Reloads{};
        g_reloads.full_z = true;
        run("peltrax data=dp; by g; class id a; model y = a x / dist=poisson offset=o;\n"
            "random a / subject=id;");
        host::runConfig().memsizeKb = -1;
        EXPECT_EQ(g_reloads.cache_state, memory_kb < 0 ? 2 : 1);
        EXPECT_EQ(g_reloads.load_status, 0) << log();
        EXPECT_EQ(g_reloads.again, g_reloads.first);
        EXPECT_EQ(g_reloads.back, g_reloads.first);
        z_runs.push_back(g_reloads.first);
    }
    EXPECT_EQ(z_runs[0], z_runs[1]);
    ASSERT_FALSE(z_runs[0].empty());
    int zeros = 0;
    for (const auto& rows : z_runs[0]) zeros += int(std::count(rows.begin(), rows.end(), 0.0));
    EXPECT_GT(zeros, 0);

    // One store of the rows serves both loaders: the subject loads left
    // every record in the record cache, with the design row, response and
    // offset of its subject row; the observation loader then reads the same
    // rows from it as from the work file when the subject loads held none
    // (their own cache refused by the memory rule).
    const Reloads& kept = runs[0];
    const Reloads& read = runs[1];
    EXPECT_EQ(kept.data_state, 2);
    EXPECT_TRUE(read.held.empty());
    ASSERT_EQ(int64_t(kept.held.size()), kept.records);
    std::vector<std::vector<double>> from_subjects;
    const size_t w = size_t(kept.q) + 7;
    for (const std::vector<double>& rows : kept.first)
        for (size_t at = 0; at + w <= rows.size(); at += w) {
            std::vector<double> row(rows.begin() + long(at), rows.begin() + long(at) + kept.q);
            row.push_back(rows[at + size_t(kept.q) + 4]);
            row.push_back(rows[at + size_t(kept.q) + 5]);
            from_subjects.push_back(row);
        }
    std::vector<std::vector<double>> held = kept.held;
    std::sort(held.begin(), held.end());
    std::sort(from_subjects.begin(), from_subjects.end());
    EXPECT_EQ(held, from_subjects);
    EXPECT_EQ(kept.observe_status, 0);
    EXPECT_EQ(read.observe_status, 0);
    ASSERT_EQ(int64_t(kept.observed.size()), kept.records);
    EXPECT_EQ(kept.observed, read.observed);
    for (size_t k = 0; k < kept.observed.size(); ++k) {
        std::vector<double> row(kept.held[k].begin(), kept.held[k].begin() + kept.q);
        row.push_back(kept.held[k][size_t(kept.q)]);
        EXPECT_EQ(kept.observed[k], row) << k;
    }
}

// The engine's list of the covariance parameters: what each entry is taken
// for (R-side or G-side) by its label.
std::vector<std::pair<std::string, int>> g_sides;
int32_t sides_snapshot(PelFitContext* ctx) {
    g_sides.clear();
    for (const CovParmEntry* e = ctx->covparm_list; e != nullptr; e = e->next) {
        const auto* d = static_cast<const CovParmDescriptor*>(e->record);
        g_sides.emplace_back(d != nullptr && d->label != nullptr ? d->label : "?", int(e->r_side));
    }
    return 1012;
}

// A VC parameter is G-side although the code of its type is that of the
// Residual's class; the Residual and the parameters of R-side statements
// are R-side.
TEST_F(DataPass, CovarianceParametersAreTakenForTheirOwnSide) {
    peltrax_stages().estimate_model = &sides_snapshot;
    route_groups_to_estimate_model(peltrax_stages());
    const struct {
        const char* statements;
        std::vector<std::pair<std::string, int>> sides;
    } cases[] = {
        {"random intercept / subject=id;", {{"Intercept", 0}}},
        {"random intercept x / subject=id;", {{"Intercept", 0}, {"x", 0}}},
        {"random intercept x / subject=id type=un;", {{"UN(1,1)", 0}, {"UN(2,1)", 0}, {"UN(2,2)", 0}}},
        {"random intercept / subject=id; random _residual_ / subject=id type=ar(1);",
         {{"Intercept", 0}, {"Variance", 1}, {"AR(1)", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statements);
        g_sides.clear();
        run(std::string("peltrax data=dp; by g; class id a; model y = a x / dist=poisson offset=o;\n") + c.statements);
        EXPECT_EQ(g_sides, c.sides) << log();
    }
}

// GROUP=: each level of its effect has a block of the statement's columns and
// parameters of its own, level by level in the parameter vector, each
// parameter carrying its level; a row's random effects fall in the block of
// its level only.
struct GroupLayout {
    std::vector<std::string> labels, texts;
    std::vector<int32_t> groups;
    int32_t q = 0, group_count = 0, param_count = 0, store_order = 0;
    int32_t load_status = 0;
    bool blocks_follow_levels = true;
    int64_t rows = 0;
};
GroupLayout g_group;

int32_t group_snapshot(PelFitContext* ctx) {
    GroupLayout& g = g_group;
    const GroupData* d = ctx->data;
    const RandomEffectsSetup* re = d->random;
    // The first BY group's layout.
    if (re == nullptr || !g.labels.empty()) return 1012;
    for (int32_t k = 0; k < re->descriptor_count; ++k) {
        g.labels.push_back(re->descriptors[k].label);
        g.groups.push_back(re->descriptors[k].group);
        g.texts.push_back(re->group_texts[k] != nullptr ? re->group_texts[k] : "");
    }
    g.q = re->q;
    const RandomEffectRecord& last = re->records[re->record_count - 1];
    g.group_count = last.group_count;
    g.param_count = last.param_count;
    g.store_order = last.store_order;
    // The design is intercept, a = hi, a = lo, x; the Z row is (1, x) in the
    // block of the row's level of a, zeros in the other.
    const int32_t w = re->q / 2;
    for (int32_t s = 0; s < d->subject_count; ++s) {
        g.load_status |= load_subject(ctx, s, nullptr);
        const SubjectRows* r = d->rows;
        for (int64_t k = 0; k < r->subject_row_count; ++k, ++g.rows) {
            const double* x = r->subject_design + k * r->design_width;
            const double* z = r->subject_z + k * r->z_width;
            const int32_t level = x[1] == 1.0 ? 0 : 1;
            g.blocks_follow_levels = g.blocks_follow_levels && x[1] + x[2] == 1.0 && z[level * w] == 1.0;
            for (int32_t j = 0; j < w; ++j) g.blocks_follow_levels = g.blocks_follow_levels && z[(1 - level) * w + j] == 0.0;
        }
    }
    return 1012;
}

TEST_F(DataPass, GroupLevelsHaveBlocksAndParametersOfTheirOwn) {
    peltrax_stages().estimate_model = &group_snapshot;
    route_groups_to_estimate_model(peltrax_stages());
    const struct {
        const char* statement;
        std::vector<std::string> labels;
        int32_t columns;  // per level
    } cases[] = {
        {"random intercept x n / subject=id group=a;", {"Intercept", "x", "n", "Intercept", "x", "n"}, 3},
        {"random intercept x / subject=id group=a type=un;",
         {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(1,1)", "UN(2,1)", "UN(2,2)"}, 2},
        {"random intercept / subject=id group=a type=cs;", {"Variance", "CS", "Variance", "CS"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        g_group = GroupLayout{};
        run(std::string("peltrax data=dp; by g; class id a; model y = a x / dist=poisson;\n") + c.statement);
        const GroupLayout& g = g_group;
        EXPECT_EQ(g.labels, c.labels) << log();
        const int32_t n = int32_t(c.labels.size());
        ASSERT_EQ(int32_t(g.groups.size()), n);
        for (int32_t k = 0; k < n; ++k) {
            EXPECT_EQ(g.groups[size_t(k)], k / (n / 2)) << k;
            EXPECT_EQ(g.texts[size_t(k)], k < n / 2 ? "a hi" : "a lo") << k;
        }
        EXPECT_EQ(g.group_count, 2);
        EXPECT_EQ(g.param_count, n);
        EXPECT_EQ(g.q, 2 * c.columns);
        EXPECT_EQ(g.store_order, g.q);
        EXPECT_EQ(g.load_status, 0);
        EXPECT_GT(g.rows, 0);
        EXPECT_TRUE(g.blocks_follow_levels);
    }
    // A GROUP= effect the layout does not take: named, the group not laid out.
    for (const char* statement : {"random intercept / subject=id group=x;"}) {
        SCOPED_TRACE(statement);
        g_group = GroupLayout{};
        run(std::string("peltrax data=dp; by g; class id a; model y = a x / dist=poisson;\n") + statement);
        EXPECT_TRUE(g_group.labels.empty());
        EXPECT_NE(log().find("GROUP="), std::string::npos) << log();
    }
    // GROUP= of an R-side statement: a residual variance per level after the
    // G-side intercept.
    g_group = GroupLayout{};
    run("peltrax data=dp; by g; class id a; model y = a x / dist=poisson;\n"
        "random intercept / subject=id; random _residual_ / subject=id group=a;");
    EXPECT_EQ(g_group.labels, (std::vector<std::string>{"Intercept", "Residual", "Residual"})) << log();
}

// A negative binomial response fitted by pseudo-likelihood: the scale k is
// the last covariance parameter, of the Scale class, and each row's squared
// pseudo-scale is (mu + k mu^2) / mu^2 = 1/mu + k under the log link, with
// half the k derivative of the variance over the variance 1 / (2 (1/mu + k)).
// The statements give the rows once without k: setting another k changes
// the pseudo-scales alone, and loading again gives the rows without k.
struct AddedScaleRows {
    int32_t scale_handling = -1;
    int32_t param_class = -1;
    std::string label;
    int32_t load_status = 0;
    uint8_t added = 0;
    std::vector<double> mean, at_half, at_two, slope, reloaded;
    std::vector<double> phi_at_two;
};
AddedScaleRows g_added;

int32_t added_scale_snapshot(PelFitContext* ctx) {
    AddedScaleRows& a = g_added;
    GroupData* d = ctx->data;
    a.scale_handling = ctx->scale_handling;
    const RandomEffectsSetup* re = d->random;
    if (re != nullptr && re->residual_position >= 0) {
        a.param_class = re->descriptors[re->residual_position].param_class;
        a.label = re->descriptors[re->residual_position].label;
    }
    const double beta[] = {0.2, 0.1, -0.1, 0.3};
    for (int32_t s = 0; s < d->subject_count; ++s) {
        a.load_status |= load_subject(ctx, s, beta);
        SubjectRows* r = d->rows;
        a.added = r->added_scale;
        if (!r->added_scale) return 1012;
        const std::vector<double> base(r->row_pseudo_scale, r->row_pseudo_scale + r->subject_row_count);
        set_added_scale(r, 0.5);
        for (int64_t k = 0; k < r->subject_row_count; ++k) {
            a.mean.push_back(r->row_mean[k]);
            a.slope.push_back(r->row_scale_slope[k]);
            a.at_half.push_back(r->row_pseudo_scale[k] * r->row_pseudo_scale[k]);
        }
        set_added_scale(r, 2.0);
        for (int64_t k = 0; k < r->subject_row_count; ++k) {
            a.at_two.push_back(r->row_pseudo_scale[k] * r->row_pseudo_scale[k]);
            a.phi_at_two.push_back(r->row_phi_term[k]);
        }
        a.load_status |= load_subject(ctx, s, beta);
        for (int64_t k = 0; k < r->subject_row_count; ++k)
            a.reloaded.push_back(r->row_pseudo_scale[k] - base[size_t(k)]);
    }
    return 1012;
}

TEST_F(DataPass, NegativeBinomialScaleAddsToTheRowsVariances) {
    peltrax_stages().estimate_model = &added_scale_snapshot;
    route_groups_to_estimate_model(peltrax_stages());
    for (const int64_t memory_kb : {int64_t(-1), int64_t(1)}) {
        SCOPED_TRACE(memory_kb);
        host::runConfig().memsizeKb = memory_kb;
        g_added = AddedScaleRows{};
        run("peltrax data=dp method=rspl; by g; class id a; model y = a x / dist=negbin;\n"
            "random intercept / subject=id;");
        host::runConfig().memsizeKb = -1;
        const AddedScaleRows& a = g_added;
        EXPECT_EQ(a.scale_handling, 0) << log();
        EXPECT_EQ(a.param_class, kParmScale);
        EXPECT_EQ(a.label, "Scale");
        EXPECT_EQ(a.load_status, 0);
        ASSERT_EQ(a.added, 1);
        ASSERT_GE(a.mean.size(), 3u);
        for (size_t k = 0; k < a.mean.size(); ++k) {
            SCOPED_TRACE(k);
            const double mu = a.mean[k];
            EXPECT_NEAR(a.slope[k], 1.0, 1e-14);
            EXPECT_NEAR(a.at_half[k], 1 / mu + 0.5, 1e-13 * (1 / mu + 0.5));
            EXPECT_NEAR(a.at_two[k], 1 / mu + 2.0, 1e-13 * (1 / mu + 2.0));
            EXPECT_NEAR(a.phi_at_two[k], 0.5 / (1 / mu + 2.0), 1e-14);
            EXPECT_EQ(a.reloaded[k], 0.0);
        }
    }
}

// Distributions taken from the data fitted by pseudo-likelihood, two of
// them with a scale: one Scale parameter per scaled distribution after the
// covariance parameters, labelled by its distribution in the order of the
// scale indices; each row's variance takes its own distribution's scale
// (normal rows k_n, gamma rows k_g mu^2 / mu'^2 = k_g under the log link),
// the Poisson rows keep 1/mu and no scale.
struct TwoScaleRows {
    std::vector<std::string> labels;
    std::vector<int32_t> classes, index;
    int32_t covparms = 0, scale_count = 0, load_status = 0;
    std::vector<double> mean, variance, phi;
};
TwoScaleRows g_two;

int32_t two_scale_snapshot(PelFitContext* ctx) {
    TwoScaleRows& a = g_two;
    GroupData* d = ctx->data;
    const RandomEffectsSetup* re = d->random;
    if (re == nullptr) return 1012;
    a.covparms = re->covparms;
    a.scale_count = re->scale_count;
    for (int32_t k = 0; k < re->descriptor_count; ++k) {
        a.labels.emplace_back(re->descriptors[k].label);
        a.classes.push_back(re->descriptors[k].param_class);
    }
    const double beta[] = {0.3, 0.1};
    a.load_status = load_subject(ctx, 0, beta);
    SubjectRows* r = d->rows;
    if (!r->added_scale) return 1012;
    const double k[] = {0.5, 2.0};
    set_added_scales(r, k);
    for (int64_t i = 0; i < r->subject_row_count; ++i) {
        a.index.push_back(r->row_scale_index[i]);
        a.mean.push_back(r->row_mean[i]);
        a.variance.push_back(r->row_pseudo_scale[i] * r->row_pseudo_scale[i]);
        a.phi.push_back(r->row_phi_term[i]);
    }
    return 1012;
}

TEST_F(DataPass, EachScaledDistributionHasAScaleOfItsOwn) {
    peltrax_stages().estimate_model = &two_scale_snapshot;
    route_groups_to_estimate_model(peltrax_stages());
    g_two = TwoScaleRows{};
    run("peltrax data=mix method=rspl; model y = x / dist=byobs(c); random intercept;");
    const TwoScaleRows& a = g_two;
    EXPECT_EQ(a.labels, (std::vector<std::string>{"Intercept", "Scale (Normal)", "Scale (Gamma)"})) << log();
    EXPECT_EQ(a.classes[1], kParmScale);
    EXPECT_EQ(a.classes[2], kParmScale);
    EXPECT_EQ(a.covparms, 3);
    EXPECT_EQ(a.scale_count, 2);
    EXPECT_EQ(a.load_status, 0);
    // Rows in data order: Poisson, normal, gamma, Poisson, normal, gamma
    // (the gamma response of 0 is not used).
    ASSERT_EQ(a.index, (std::vector<int32_t>{-1, 0, 1, -1, 0, 1}));
    for (size_t i = 0; i < a.index.size(); ++i) {
        SCOPED_TRACE(i);
        const double v = a.index[i] == 0 ? 0.5 : a.index[i] == 1 ? 2.0 : 1.0 / a.mean[i];
        EXPECT_NEAR(a.variance[i], v, 1e-13 * v);
        EXPECT_NEAR(a.phi[i], a.index[i] < 0 ? 0.0 : 0.5 / v, 1e-13);
    }
}

TEST_F(DataPass, NumericSubjectChangesInInputOrder) {
    const std::map<std::string, double> r = reference();
    run("peltrax data=dp; by g; class id a; model y = a x / dist=poisson offset=o;\n"
        "random intercept / subject=sid;");
    ASSERT_EQ(g_snaps.size(), 2u) << log();
    const GroupData& d = g_snaps[0].d;
    EXPECT_EQ(d.subject_count, r.at("input_order_subjects"));
    EXPECT_EQ(d.max_subject_rows, r.at("input_order_max"));
    // 3, 3 | 5 | 3, 3 | 7 x 4 | 8, 8: the 3s after the 5 are a subject of their own.
    EXPECT_EQ(std::vector<int64_t>(g_snaps[0].subject_rows.begin(), g_snaps[0].subject_rows.begin() + d.subject_count),
              (std::vector<int64_t>{2, 1, 2, 4, 2}));
}

// DIST=BYOBS: one entry per distribution in order of first occurrence, the
// rules of each observation's own distribution, and the closing entry.
TEST_F(DataPass, DistributionsTakenFromTheData) {
    run("peltrax data=mix; model y = x / dist=byobs(c);");
    ASSERT_EQ(g_snaps.size(), 1u) << log();
    const GroupData& d = g_snaps[0].d;
    const DistributionTable& t = d.dist;
    ASSERT_EQ(t.entry_count, 3);
    EXPECT_EQ(t.entry_of_code[kDistPoisson - 1], 0);
    EXPECT_EQ(t.entry_of_code[kDistNormal - 1], 1);
    EXPECT_EQ(t.entry_of_code[kDistGamma - 1], 2);
    EXPECT_EQ(t.scale_count, 2);
    EXPECT_EQ(t.scale_of_code[kDistPoisson - 1], -1);
    EXPECT_EQ(t.scale_of_code[kDistGamma - 1], 1);
    EXPECT_EQ(d.counters[15], 1);  // gamma response 0
    EXPECT_EQ(d.obs_used, 6);
    // Each observation keeps its own codes (the link the default of its
    // distribution), the excluded ones included.
    EXPECT_EQ(g_snaps[0].obs_dist, (std::vector<int32_t>{2, 1, 5, 2, 5, 1, 5}));
    EXPECT_EQ(g_snaps[0].obs_link, (std::vector<int32_t>{4, 1, 4, 4, 4, 1, 4}));
    EXPECT_TRUE(host.logContains("Observations not used: 1 with a response not above 0")) << log();
}

// Events/trials with distributions by observation: the trials of a
// non-binomial observation are 1, said once per group.
TEST_F(DataPass, TrialsOfOtherDistributionsAreOne) {
    run("peltrax data=mixt; model y/n = x / dist=byobs(c);");
    ASSERT_EQ(g_snaps.size(), 1u) << log();
    EXPECT_EQ(g_snaps[0].d.events_total, 7);
    EXPECT_EQ(g_snaps[0].d.trials_total, 10);
    int notes = 0;
    for (const std::string& l : host.log()) notes += l.find("is taken as 1 for observations") != std::string::npos;
    EXPECT_EQ(notes, 1) << log();
}

TEST_F(DataPass, DistributionThatCannotVaryEndsTheStep) {
    const host::StepResult r = run("peltrax data=weib; model y = x / dist=byobs(c);");
    EXPECT_EQ(r.status, 3000);
    EXPECT_TRUE(host.logContains("The distribution Weibull cannot be taken from the data")) << log();
    EXPECT_TRUE(g_snaps.empty());
}

// Events/trials: 0 trials, missing trials, trials below the events and
// non-positive trials, each counted once where the rules say.
TEST_F(DataPass, TrialsRulesAndBinomialConstant) {
    run("peltrax data=dp; by g; class a; model y/n = x / dist=binomial;");
    ASSERT_EQ(g_snaps.size(), 2u) << log();
    const GroupData& d = g_snaps[1].d;
    // Rows: (1, 0) zero trials; (5, 3) fewer trials; (2, -2) non-positive;
    // (., 4) missing response; (3, .) missing trials; then (4, 6), (2, 6).
    EXPECT_EQ(d.obs_used, 2);
    EXPECT_EQ(d.counters[9], 1);
    EXPECT_EQ(d.counters[10], 1);
    EXPECT_EQ(d.counters[13], 3);
    EXPECT_EQ(d.counters[0], 1);
    EXPECT_NEAR(d.loglik_constant, std::log(15.0) + std::log(15.0), 1e-12);  // lchoose(6,4) + lchoose(6,2)
    EXPECT_EQ(d.events_total, 6);
    EXPECT_EQ(d.trials_total, 12);
}

// A group whose observations all lack the response is skipped after the
// NObs table, with 1008 (108 inside BY groups); a distribution with a total
// frequency of 1 is skipped with a warning.
TEST_F(DataPass, GroupsWithoutUsableObservations) {
    struct Case {
        const char* text;
        int status;
        std::vector<int32_t> tables;
    };
    const Case cases[] = {
        {"peltrax data=nores; class a; model y = x;", 1008, {0, 1, 2}},
        {"peltrax data=nores; by g; class a; model y = x;", 108, {0, 1, 2, 0, 1, 2}},
        {"peltrax data=one; class a; model y = x;", 4, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        g_tables.clear();
        g_snaps.clear();
        const host::StepResult res = run(c.text);
        EXPECT_EQ(res.status, c.status) << log();
        EXPECT_TRUE(g_snaps.empty());
        EXPECT_EQ(g_tables, c.tables);
    }
    EXPECT_TRUE(host.logContains("total frequency of at most 1"));
}

}  // namespace
}  // namespace ovr::peltrax

namespace ovr::peltrax {
namespace {

// The exclusion note wraps onto lines led by its continuation text when the
// pieces exceed the line width.
TEST_F(DataPass, ExclusionNoteWraps) {
    int64_t counters[kExclusionCounters] = {};
    counters[0] = 3;
    counters[6] = 12;
    counters[11] = 1;
    counters[16] = 2;
    char lines[8][256];
    const int32_t n = exclusion_note_lines(counters, 60, lines, 8);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(lines[0], "Observations not used: 3 with a missing response");
    EXPECT_STREQ(lines[1], "   and 12 with a missing weight, 1 with a missing offset");
    EXPECT_STREQ(lines[2], "   and 2 with a negative response");
    for (int32_t i = 1; i < n; ++i) EXPECT_LE(std::strlen(lines[i]), 60u);
    // Wide enough: one line.
    EXPECT_EQ(exclusion_note_lines(counters, 255, lines, 8), 1);
}

// Memory running out anywhere in the data pass ends the step with a status,
// never a crash: every allocation from the first on is made to fail in turn.
TEST_F(DataPass, EveryFailedAllocationEndsTheStepCleanly) {
    peltrax_stages().estimate_model = default_stages().estimate_model;
    for (int64_t n = 0; n <= 160; n += 2) {
        host::setPoolSettings({n, false});
        const host::StepResult r = run("peltrax data=dp; by g; class id a; model y = a x / dist=poisson offset=o;\n"
                                       "random intercept / subject=id;");
        host::setPoolSettings({-1, false});
        EXPECT_GE(r.status, 1012) << "allocations allowed: " << n;
        EXPECT_LE(r.status, 3000) << "allocations allowed: " << n;
    }
}

}  // namespace
}  // namespace ovr::peltrax

namespace ovr::peltrax {
namespace {

// The link routines at one fit: mean and slope at eta 0.3, the link of that
// mean, the means at ".I" and ".M", and an estimate row (1.5, SE 0.2,
// limits 1 and 2) on the mean scale.
struct LinkProbe {
    double mu, slope, eta_back, at_plus, at_minus;
    LinkEstimateRow row;
};
std::vector<LinkProbe> g_probes;

int32_t probe_links(PelFitContext* ctx) {
    LinkProbe p{};
    p.mu = inverse_link_value(ctx, 0.3, &p.slope, nullptr);
    p.eta_back = link_value(ctx, 0.0, p.mu);
    p.at_plus = inverse_link_value(ctx, missing_plus_infinity(), nullptr, nullptr);
    p.at_minus = inverse_link_value(ctx, missing_minus_infinity(), nullptr, nullptr);
    p.row = LinkEstimateRow{1.5, 0.2, 1.0, 2.0, 0, 0, 0, 0, 0, 0, 0};
    ilink_estimate(ctx, &p.row, true, true);
    g_probes.push_back(p);
    return 1012;
}

TEST_F(DataPass, LinkRoutinesAgreeWithClosedForms) {
    peltrax_stages().estimate_model = &probe_links;
    struct Case {
        const char* text;
        double mu, slope;  // at eta 0.3
        bool plus_is_I;    // the mean at .I is .I (else a number)
        double plus, minus;
        double mean, lower, upper;  // the row on the mean scale
    };
    const double p = 1 / (1 + std::exp(-0.3));
    const double pe = 1 / (1 + std::exp(-1.5));
    const Case cases[] = {
        {"peltrax data=two; model y = x / dist=binomial;", p, p * (1 - p), false, 1, 0, pe,
         1 / (1 + std::exp(-1.0)), 1 / (1 + std::exp(-2.0))},
        {"peltrax data=two; model y = x / dist=poisson;", std::exp(0.3), std::exp(0.3), true, 0, 0, std::exp(1.5),
         std::exp(1.0), std::exp(2.0)},
        // Reciprocal: decreasing, so the limits 1 and 2 give 0.5 and 1.
        {"peltrax data=two; model y = x / dist=gamma link=reciprocal;", 1 / 0.3, -1 / 0.09, false, 0, 0, 1 / 1.5, 0.5,
         1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        g_probes.clear();
        run(c.text);
        ASSERT_EQ(g_probes.size(), 1u) << log();
        const LinkProbe& r = g_probes[0];
        EXPECT_NEAR(r.mu, c.mu, 1e-13 * std::fabs(c.mu));
        EXPECT_NEAR(r.slope, c.slope, 1e-9 * std::fabs(c.slope));
        EXPECT_NEAR(r.eta_back, 0.3, 1e-12);
        if (c.plus_is_I) {
            EXPECT_TRUE(is_missing_kind(r.at_plus, 'I'));
        } else {
            EXPECT_EQ(r.at_plus, c.plus);
        }
        EXPECT_EQ(r.at_minus, c.minus);
        EXPECT_NEAR(r.row.mean, c.mean, 1e-13 * c.mean);
        EXPECT_NEAR(r.row.mean_lower, c.lower, 1e-13);
        EXPECT_NEAR(r.row.mean_upper, c.upper, 1e-12 * c.upper);
        EXPECT_NEAR(r.row.mean_std_error, 0.2 * r.row.abs_derivative, 1e-15);
    }
}

// The linear predictor of a mean of 300 through statements that assign the
// mean: rising, falling, and with a turning point (the grid of the mean
// brackets 300 on the side where it rises last).
std::vector<double> g_far_etas;

int32_t probe_far_link(PelFitContext* ctx) {
    g_far_etas.push_back(link_value(ctx, 0.0, 300.0));
    return 1012;
}

TEST_F(DataPass, LinkOfAssignedMeanFarFromOne) {
    peltrax_stages().estimate_model = &probe_far_link;
    const struct {
        const char* mean;
        double eta;
    } cases[] = {{"exp(_linp_)", std::log(300.0)},
                 {"exp(-_linp_)", -std::log(300.0)},
                 {"_linp_*_linp_ + 1", std::sqrt(299.0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mean);
        g_far_etas.clear();
        run((std::string("peltrax data=far; _mu_ = ") + c.mean + "; model y = x / dist=gamma;").c_str());
        ASSERT_EQ(g_far_etas.size(), 1u) << log();
        EXPECT_NEAR(g_far_etas[0], c.eta, 1e-9);
    }
}

// What a group with weights and frequencies leaves: the pass's counts and
// sums, and each subject's rows as the loader gives them.
struct WeightedRows {
    GroupData d{};
    DistributionEntry entry{};             // the group's one distribution
    std::vector<int64_t> rows;             // rows of each subject with any
    std::vector<double> scale, weight, freq;  // of every loaded row
    int32_t load_status = 0;
};
WeightedRows g_weighted;

int32_t weighted_snapshot(PelFitContext* ctx) {
    WeightedRows& a = g_weighted;
    a.d = *ctx->data;
    a.entry = ctx->data->dist.entries[0];
    for (int32_t s = 0; s < ctx->data->subject_count; ++s) {
        a.load_status |= load_subject(ctx, s, nullptr);
        const SubjectRows* r = ctx->data->rows;
        if (r->subject_row_count == 0) continue;
        a.rows.push_back(r->subject_row_count);
        for (int64_t k = 0; k < r->subject_row_count; ++k) {
            a.scale.push_back(r->row_pseudo_scale[k]);
            a.weight.push_back(r->row_weight[k]);
            a.freq.push_back(r->row_frequency[k]);
        }
    }
    return 1012;
}

// Every rule of the weight and the frequency excludes and counts its
// observations; the frequency is floored, the used ones' sums are weighted
// by w f, the residual df counts frequencies. A linearised fit with random
// effects repeats each row as often as its frequency; the integral
// approximation keeps one row with its frequency. The pseudo-scale of a
// normal row is 1 / sqrt(w).
TEST_F(DataPass, WeightsAndFrequenciesExcludeCountAndWeigh) {
    peltrax_stages().estimate_model = &weighted_snapshot;
    route_groups_to_estimate_model(peltrax_stages());
    struct Case {
        const char* method;
        std::vector<int64_t> rows;
        std::vector<double> scale_weight;  // w of each loaded row
        std::vector<double> freq;
    };
    const Case cases[] = {
        {"rspl", {4, 2}, {2, 2, 2, 0.5, 4, 4}, {1, 1, 1, 1, 1, 1}},
        {"laplace", {2, 1}, {2, 0.5, 4}, {3, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        g_weighted = WeightedRows{};
        run(std::string("peltrax data=fw method=") + c.method +
            "; class id; model y = x; random intercept / subject=id; weight w; freq f;");
        const WeightedRows& a = g_weighted;
        const GroupData& d = a.d;
        ASSERT_EQ(d.obs_read, 9) << log();
        EXPECT_EQ(d.obs_used, 3);
        const std::map<int, int64_t> want = {{0, 1}, {5, 1}, {6, 1}, {7, 2}, {8, 1}};
        for (int k = 0; k < kExclusionNoteCounters; ++k) {
            const auto it = want.find(k);
            EXPECT_EQ(d.counters[k], it == want.end() ? 0 : it->second) << "counter " << k;
        }
        for (const char* piece : {"1 with a weight not above 0", "1 with a missing weight",
                                  "2 with a frequency not above 0 or below 1", "1 with a missing frequency"})
            EXPECT_TRUE(host.logContains(piece)) << piece << "\n" << log();
        EXPECT_EQ(d.freq_total, 6.0);                  // 3 + 1 + 2
        EXPECT_EQ(d.freq_read_total, 14.0);            // 3 + 1 + 2 + 1 + 0 + 2 + 5
        EXPECT_EQ(d.largest_freq, 5.0);
        EXPECT_DOUBLE_EQ(d.weighted_freq_total, 14.5);  // 2*3 + 0.5*1 + 4*2
        EXPECT_EQ(d.residual_df, 6.0 - 2.0);
        EXPECT_DOUBLE_EQ(a.entry.weighted_sum, 41.5 / 14.5);
        EXPECT_NEAR(a.entry.variance_estimate, (126.5 - 41.5 * 41.5 / 14.5) / 6.0, 1e-13);
        EXPECT_EQ(d.max_subject_weight, 4.0);
        EXPECT_EQ(a.load_status, 0);
        EXPECT_EQ(a.rows, c.rows);
        ASSERT_EQ(a.scale.size(), c.scale_weight.size());
        for (size_t k = 0; k < a.scale.size(); ++k) {
            EXPECT_DOUBLE_EQ(a.scale[k], 1.0 / std::sqrt(c.scale_weight[k])) << k;
            EXPECT_EQ(a.weight[k], c.scale_weight[k]) << k;
            EXPECT_EQ(a.freq[k], c.freq[k]) << k;
        }
    }
}


// A subject whose frequencies repeat its rows beyond what its covariance
// matrix can hold ends the step with the memory status and a message naming
// the array, before any fit; the integral approximation, which does not
// repeat rows, fits it.
TEST_F(DataPass, RepeatedRowsBeyondMemoryEndTheStep) {
    peltrax_stages().estimate_model = &weighted_snapshot;
    route_groups_to_estimate_model(peltrax_stages());
    g_weighted = WeightedRows{};
    const host::StepResult r =
        run("peltrax data=fwbig method=rspl; class id; model y = x / dist=poisson; random intercept / subject=id; freq f;");
    EXPECT_EQ(r.status, 1016) << log();
    EXPECT_TRUE(host.logContains("The memory for an array of 5000150001 elements cannot be allocated")) << log();
    EXPECT_TRUE(g_weighted.rows.empty());
    run("peltrax data=fwbig method=laplace; class id; model y = x / dist=poisson; random intercept / subject=id; "
        "freq f;");
    EXPECT_EQ(g_weighted.rows, (std::vector<int64_t>{2, 1})) << log();
    EXPECT_EQ(g_weighted.freq, (std::vector<double>{1, 100000, 2}));
}

// A G-side effect without SUBJECT= beside an R-side SUBJECT= effect: the
// group is one subject made of blocks, the levels of b that hold used rows
// in their sorted order, each block's rows in input order, against R's
// table() and rle() of the same file (data/blocks_reference.R). With little
// memory the engines gather the blocks one by one.
TEST_F(DataPass, OneSubjectOfBlocksAgreesWithR) {
    const std::map<std::string, double> r = reference("tests/data/blocks_reference.csv");
    for (const int64_t memsize : {int64_t(-1), int64_t(1)}) {
        SCOPED_TRACE(memsize);
        g_snaps.clear();
        host::runConfig().memsizeKb = memsize;
        run("peltrax data=blocks; class r b; model y = x; random r; random _residual_ / subject=b type=cs;");
        host::runConfig().memsizeKb = -1;
        ASSERT_EQ(g_snaps.size(), 1u) << log();
        const Snapshot& s = g_snaps[0];
        const GroupData& d = s.d;
        EXPECT_TRUE(d.blocks_in_one_subject);
        EXPECT_EQ(d.subject_count, 1);
        EXPECT_EQ(d.key_effects, 1);
        ASSERT_EQ(d.index_record_ints, 4);
        ASSERT_EQ(d.block_count, int32_t(r.at("blocks")));
        const char* names[] = {"p", "q", "s"};
        for (int32_t b = 0; b < d.block_count; ++b) {
            EXPECT_EQ(s.block_rows[size_t(b)], r.at(std::string("rows_") + names[b])) << names[b];
            EXPECT_EQ(s.block_totals[size_t(b)], r.at(std::string("totals_") + names[b])) << names[b];
        }
        EXPECT_EQ(d.max_block_rows, 4);
        ASSERT_EQ(int64_t(s.index.size()), 4 * d.obs_used);
        // The records: observation numbers in block order, the position in
        // the block (a row missing only its response keeps its place), and
        // the block, whose runs are the blocks' row counts.
        std::vector<int32_t> runs;
        for (int64_t k = 0; k < d.obs_used; ++k) {
            const int32_t* rec = &s.index[size_t(4 * k)];
            EXPECT_EQ(rec[2], r.at("obs_" + std::to_string(k + 1))) << k;
            EXPECT_EQ(rec[1], r.at("pos_" + std::to_string(k + 1))) << k;
            if (k == 0 || rec[3] != rec[3 - 4]) runs.push_back(0);
            ++runs.back();
            EXPECT_EQ(rec[3], int32_t(runs.size()) - 1) << k;
        }
        EXPECT_EQ(runs, s.block_rows);
        EXPECT_EQ(s.load_status, 0);
        EXPECT_EQ(s.loaded.size(), size_t(d.obs_used));
        EXPECT_EQ(s.single_block, memsize == 1 ? 1 : 0);
        EXPECT_EQ(s.gathering_arrays, memsize == 1);
    }
}

// Two distributions with a scale (normal and gamma) taken from the data
// beside an R-side structure under METHOD=LAPLACE: the method fits G-side
// statements only, so every form of the statement ends the step when the
// statements are read, before any data pass.
TEST_F(DataPass, RSideStructuresUnderLaplaceAreRefusedBeforeTheDataPass) {
    for (const char* random : {"random _residual_ / type=cs group=c;", "random _residual_ / type=cs;",
                               "random _residual_ / type=ar(1);"}) {
        SCOPED_TRACE(random);
        g_snaps.clear();
        const host::StepResult r =
            run(std::string("peltrax data=mix method=laplace; class c; model y = x / dist=byobs(c); ") + random);
        EXPECT_EQ(r.status, 3000) << log();
        EXPECT_TRUE(host.logContains("R-side RANDOM statements need a pseudo-likelihood method")) << log();
        EXPECT_EQ(g_snaps.size(), 0u);
    }
}

}  // namespace
}  // namespace ovr::peltrax
