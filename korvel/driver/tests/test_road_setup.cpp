// The KORVEL road in process, against the host: statements, the BY-group
// loop, the covariance-structure records, subjects, dimensions and
// crossproducts up to the estimation entry, with the tables in the listing.
// Reference values: tests/reference/make_setup_reference.R (lme4, lm).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/host/abi/host_kernel.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "host/bridges/ovrlmrbr/item_store_bridge.h"
#include "host/core/run_config.h"
#include "host/core/system_options.h"
#include "host/parser/parse_session.h"
#include "host/testkit/test_host.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/driver/kor_entry_points.h"
#include "korvel/driver/kor_entry_standins.h"
#include "korvel/driver/kor_store_bridge.h"
#include "korvel/driver/korvel_main.h"
#include "korvel/records/kor_plot_requests.h"
#include "korvel/records/kor_sparse_rows.h"
#include "korvel/records/kor_subject_rows.h"
#include "korvel/records/kor_table_writer.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream f(p);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// name,value rows of a reference file.
std::map<std::string, double> named_values(const std::string& file) {
    std::map<std::string, double> out;
    std::istringstream in(read_file(fs::path(OVR_KORVEL_REFERENCE_DIR) / file));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
        const size_t c = line.find(',');
        out[line.substr(0, c)] = std::stod(line.substr(c + 1));
    }
    return out;
}

// What the estimation entry saw of each BY group.
struct Seen {
    int32_t subjects = 0, p = 0, q = 0, nq = 0, used = 0, read = 0, records = 0;
    int32_t model_kind = -1;
    int32_t sweep_path = -1, mme_path = -1, subject_path = -1, fit_path = -1;
    std::vector<std::vector<double>> crossproducts;  // per subject
    std::vector<int32_t> rows_loaded;                 // per subject
    std::vector<std::vector<double>> x_rows;          // per subject, the loaded X rows
    std::vector<std::vector<int32_t>> r_positions;    // per subject, the R-side positions
    std::vector<std::vector<double>> r_coords;        // per subject, the SP coordinates of its rows
    std::vector<std::vector<double>> lear_ranges;     // per subject, the SP(LEAR) ranges
    std::vector<double> g_coords;                     // the RANDOM SP places, at the first load
    std::vector<KorCovStructure> structures;
    double residual_ss = 0, logdet_xx = 0;
    int32_t df_after_fixed = 0;
    // The utility files as the estimation entry finds them.
    int32_t record_length = 0;
    std::vector<double> utdata, utraw, utobs;
    std::vector<uint8_t> excluded;
    // Each observation read, its kept design row as the set-up holds it; under
    // SPARSE the equations as a packed lower triangle.
    std::vector<std::vector<double>> design_rows;
    std::vector<double> sparse_equations;
    bool sparse = false;
    // The set-up keeps the design rows compressed (no dense copy); a first
    // load that leaves the design rows out: whether X stayed unmade, and
    // the responses and weights it gave.
    bool compressed = false;
    bool x_unmade = false;
    std::vector<double> y_without_design, w_without_design;
};
std::vector<Seen> g_seen;
// Set to make the observation records unreadable before the first load.
bool g_close_utdata = false;

// The first `count` doubles of a utility file, empty when there is no file.
std::vector<double> file_contents(KorUtilFile* file, int64_t count) {
    auto* f = reinterpret_cast<HostUtilFile*>(file);
    std::vector<double> v(size_t(std::max<int64_t>(count, 0)));
    if (!f || hostUtilSeek(f, 0.0) != 0 || hostUtilRead(f, v.data(), count * 8) != 0) v.clear();
    return v;
}

int32_t spy_init(KorFitContext* ctx) {
    Seen s;
    s.subjects = ctx->n_subjects;
    s.p = ctx->n_x_columns;
    s.q = ctx->n_z_columns_per_subject;
    s.nq = ctx->n_cov_params;
    s.used = ctx->n_obs_used;
    s.read = ctx->n_obs_read;
    s.records = ctx->n_cov_structures;
    s.model_kind = ctx->model_kind;
    s.sweep_path = ctx->sweep_path;
    s.mme_path = ctx->mme_path;
    s.subject_path = ctx->subject_path;
    s.fit_path = ctx->fit_path;
    s.residual_ss = ctx->residual_ss;
    s.logdet_xx = ctx->logdet_xx;
    s.df_after_fixed = ctx->df_after_fixed;
    s.structures.assign(ctx->cov_structures, ctx->cov_structures + ctx->n_cov_structures);
    const size_t per = size_t(ctx->subject_xzy_packed_size);
    for (int32_t k = 0; ctx->subject_crossproducts && k < ctx->n_subjects; ++k)
        s.crossproducts.emplace_back(ctx->subject_crossproducts + per * size_t(k),
                                     ctx->subject_crossproducts + per * size_t(k + 1));
    s.record_length = ctx->record_length;
    s.utdata = file_contents(ctx->utdata_file, int64_t(ctx->record_length) * ctx->n_obs_read);
    s.utraw = file_contents(ctx->utraw_file, int64_t(per) * ctx->n_subjects);
    s.utobs = file_contents(ctx->utobs_file, ctx->n_obs_read);
    if (ctx->record_excluded) s.excluded.assign(ctx->record_excluded, ctx->record_excluded + ctx->n_obs_read);
    const KorSetupState* st = kor_setup(ctx);
    for (int32_t i = 0; st && i < ctx->n_obs_read; ++i) {
        std::vector<double> row(size_t(st->row_length));
        if (!st->sparse_row_start.empty()) kor_sparse_expand_row(st, i, row.data(), st->row_length);
        else if (!st->rows.empty()) std::copy_n(st->rows.begin() + int64_t(i) * st->row_length, row.size(), row.begin());
        s.design_rows.push_back(row);
    }
    s.sparse = ctx->sparse != 0;
    s.compressed = st && st->rows.empty() && !st->sparse_row_start.empty();
    if (ctx->design_rows_on_demand) {
        ctx->current_subject = 0;
        ctx->design_rows_skipped = 1;
        if (load_subject_rows(ctx) == 0) {
            s.x_unmade = ctx->x_rows == nullptr && !ctx->design_rows_loaded;
            s.y_without_design.assign(ctx->y_rows, ctx->y_rows + ctx->rows_loaded);
            s.w_without_design.assign(ctx->obs_weights, ctx->obs_weights + ctx->rows_loaded);
        }
        ctx->design_rows_skipped = 0;
    }
    if (ctx->sparse && ctx->sparse_index) {
        const int32_t n = ctx->n_x_columns + ctx->n_z_columns_per_subject + 1;
        const int32_t* I = ctx->sparse_index;
        const double* V = ctx->sparse_values;
        s.sparse_equations.assign(size_t(n) * size_t(n + 1) / 2, 0.0);
        for (int32_t c = 0; c < n; ++c) {
            s.sparse_equations[size_t(c) * size_t(c + 1) / 2 + size_t(c)] = V[c];
            for (int32_t at = I[c]; at < I[c + 1]; ++at)
                s.sparse_equations[size_t(I[at]) * size_t(I[at] + 1) / 2 + size_t(c)] = V[at];
        }
    }
    g_seen.push_back(std::move(s));
    if (g_close_utdata) hostUtilClose(reinterpret_cast<HostUtilFile*>(ctx->utdata_file), 1);
    return standin_init_covparms(ctx);  // the set-up up to the estimation entry
}

int32_t spy_step(KorFitContext* ctx) {
    if (ctx->fit_state < 0) {  // the rows of current_subject were just loaded
        Seen& s = g_seen.back();
        s.rows_loaded.push_back(ctx->rows_loaded);
        s.x_rows.emplace_back(ctx->x_rows, ctx->x_rows + size_t(ctx->rows_loaded) * size_t(ctx->n_x_columns));
        std::vector<int32_t> pos;
        for (int32_t r = ctx->n_random_structures; r < ctx->n_cov_structures; ++r)
            for (int32_t i = 0; i < ctx->rows_loaded; ++i)
                pos.push_back(ctx->cov_structures[r].obs_flags[i] ? ctx->cov_structures[r].obs_position[i] : -1);
        s.r_positions.push_back(pos);
        std::vector<double> coords, ranges;
        for (int32_t r = 0; r < ctx->n_cov_structures; ++r) {
            const KorCovStructure& c = ctx->cov_structures[r];
            if (c.lear_range) ranges.insert(ranges.end(), c.lear_range, c.lear_range + 2);
            if (!c.coords) continue;
            if (!c.r_side) {
                if (s.g_coords.empty())
                    s.g_coords.assign(c.coords, c.coords + size_t(c.columns_per_subject) * size_t(c.coord_count));
                continue;
            }
            coords.insert(coords.end(), c.coords, c.coords + size_t(ctx->rows_loaded) * size_t(c.coord_count));
        }
        s.r_coords.push_back(coords);
        s.lear_ranges.push_back(ranges);
    }
    return standin_fit_iteration_step(ctx);
}

class KorvelRoad : public ::testing::Test {
  protected:
    host::testkit::TestHost host;
    fs::path dir;
    // One directory for the whole run: the host keeps the data directory it
    // opened first.
    static fs::path shared_dir() {
        static const fs::path d = [] {
            fs::path p = fs::temp_directory_path() / ("korvel_road_" + std::to_string(::getpid()));
            fs::create_directories(p / "data");
            fs::copy_file(fs::path(OVR_KORVEL_REFERENCE_DIR) / "sleepstudy.csv", p / "data" / "sleepstudy.csv",
                          fs::copy_options::overwrite_existing);
            return p;
        }();
        return d;
    }
    void SetUp() override {
        dir = shared_dir();
        host::runConfig().dataDir = (dir / "data").string();
        host::runConfig().outDir = (dir / "out").string();
        host::runConfig().programName = "road";
        host::runConfig().quiet = true;
        bind_host(host.object(), nullptr);
        g_seen.clear();
        g_close_utdata = false;
        kor_entry_points().init_covparms = spy_init;
        kor_entry_points().fit_iteration_step = spy_step;
    }
    void TearDown() override { kor_reset_entry_points(); }
    void write_data(const std::string& name, const std::string& csv) {
        std::ofstream(dir / "data" / (name + ".csv")) << csv;
    }
    int32_t run(const std::string& statements) {
        clear_output();
        const host::StepResult r = host.runStep([] { korvel_main(nullptr, nullptr, 0, 0); }, statements);
        return r.status;
    }
    // Empties the output folder but keeps it: the host holds the folder it
    // opened for the first run, and its output data sets go there.
    void clear_output() {
        fs::create_directories(dir / "out");
        for (const auto& e : fs::directory_iterator(dir / "out")) fs::remove_all(e.path());
    }
    std::string listing() { return read_file(dir / "out" / "road.lst"); }
    void dump_log() { for (const std::string& l : host.log()) std::fprintf(stderr, "%s\n", l.c_str()); }
    std::string html() { return read_file(dir / "out" / "road.html"); }
    // The number at the end of the listing line that begins (after blanks) with label.
    double listed(const std::string& text, const std::string& label, size_t from = 0) {
        const size_t at = text.find("  " + label + " ", from);
        if (at == std::string::npos) return NAN;
        const size_t eol = text.find('\n', at);
        const std::string line = text.substr(at, eol - at);
        const size_t sp = line.find_last_of(' ');
        return std::stod(line.substr(sp + 1));
    }
};

TEST_F(KorvelRoad, SleepstudyRandomInterceptAndSlopeMatchesTheReferences) {
    const int32_t status = run(
        "korvel data=sleepstudy; class Subject; model Reaction = Days / solution;"
        " random int Days / subject=Subject type=un; run;");
    EXPECT_EQ(status, 1012);  // the estimation stand-in ends the group
    EXPECT_TRUE(host.logContains("fitting is not available in this build"));
    ASSERT_EQ(g_seen.size(), 1u);
    const Seen& s = g_seen[0];
    const auto dims = named_values("sleepstudy_dimensions.csv");
    EXPECT_EQ(s.p, dims.at("p"));
    EXPECT_EQ(s.q, dims.at("q_per_subject"));
    EXPECT_EQ(s.subjects, dims.at("subjects"));
    EXPECT_EQ(s.read, dims.at("n_read"));
    EXPECT_EQ(s.used, dims.at("n_used"));
    EXPECT_EQ(s.nq + 1, dims.at("cov_params"));  // UN(2) plus the profiled residual
    ASSERT_EQ(s.records, 1);
    EXPECT_EQ(s.structures[0].type_code, kCovUn);
    EXPECT_EQ(s.structures[0].order, 2);
    EXPECT_EQ(s.structures[0].param_count, 3);
    EXPECT_EQ(s.structures[0].subtype, kCovNoBandLimit);

    // Every subject was loaded once, with its ten rows.
    ASSERT_EQ(s.rows_loaded.size(), size_t(s.subjects));
    for (int32_t n : s.rows_loaded) EXPECT_EQ(n, 10);
    EXPECT_EQ(s.x_rows[0], (std::vector<double>{1, 0, 1, 1, 1, 2, 1, 3, 1, 4, 1, 5, 1, 6, 1, 7, 1, 8, 1, 9}));

    // Crossproducts of [X Z y] of the first and the last subject.
    std::istringstream in(read_file(fs::path(OVR_KORVEL_REFERENCE_DIR) / "sleepstudy_crossproducts.csv"));
    std::string line;
    std::getline(in, line);
    std::map<std::string, std::vector<double>> want;
    while (std::getline(in, line)) {
        line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
        const size_t c = line.find(',');
        want[line.substr(0, c)].push_back(std::stod(line.substr(c + 1)));
    }
    for (const auto& [subject, index] : {std::pair<std::string, int>{"308", 0}, {"372", 17}}) {
        const std::vector<double>& got = s.crossproducts[size_t(index)];
        ASSERT_EQ(got.size(), want[subject].size()) << subject;
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_NEAR(got[k], want[subject][k], 1e-10 * std::max(1.0, std::fabs(want[subject][k])))
                << subject << " " << k;
    }

    // The fixed-effects sweep against lm().
    const auto sweep = named_values("sleepstudy_sweep.csv");
    EXPECT_EQ(s.df_after_fixed, sweep.at("df"));
    EXPECT_NEAR(s.logdet_xx, sweep.at("logdet_xx"), 1e-10);
    EXPECT_NEAR(s.residual_ss, sweep.at("residual_ss"), 1e-8 * sweep.at("residual_ss"));

    // The tables, in the listing and the report.
    const std::string lst = listing();
    EXPECT_NE(lst.find("Model Information"), std::string::npos) << lst;
    EXPECT_NE(lst.find("Covariance Structure       Unstructured"), std::string::npos) << lst;
    EXPECT_NE(lst.find("Subject      18  308 309 310 330"), std::string::npos) << lst;
    EXPECT_EQ(listed(lst, "Covariance Parameters"), 4);
    EXPECT_EQ(listed(lst, "Columns in X"), dims.at("p"));
    EXPECT_EQ(listed(lst, "Columns in Z per Subject"), dims.at("q_per_subject"));
    EXPECT_EQ(listed(lst, "Subjects"), dims.at("subjects"));
    EXPECT_EQ(listed(lst, "Max Obs per Subject"), dims.at("max_obs"));
    EXPECT_EQ(listed(lst, "Number of Observations Read"), 180);
    EXPECT_EQ(listed(lst, "Number of Observations Not Used"), 0);
    const std::string report = html();
    for (const char* t : {"Model Information", "Class Level Information", "Dimensions", "Number of Observations"})
        EXPECT_NE(report.find(t), std::string::npos) << t;
}

// The same data in another order give the same subject crossproducts.
TEST_F(KorvelRoad, ShuffledInputGivesTheSameCrossproducts) {
    std::istringstream in(read_file(fs::path(OVR_KORVEL_REFERENCE_DIR) / "sleepstudy.csv"));
    std::string header, line;
    std::getline(in, header);
    std::vector<std::string> rows;
    while (std::getline(in, line)) rows.push_back(line);
    std::mt19937 rng(7);
    std::shuffle(rows.begin(), rows.end(), rng);
    std::string csv = header + "\n";
    for (const std::string& r : rows) csv += r + "\n";
    write_data("shuffled", csv);
    const std::string model = " class Subject; model Reaction = Days; random int Days / subject=Subject type=un; run;";
    run("korvel data=sleepstudy;" + model);
    run("korvel data=shuffled;" + model);
    if (g_seen.size() != 2u) dump_log();
    ASSERT_EQ(g_seen.size(), 2u);
    ASSERT_EQ(g_seen[0].crossproducts.size(), g_seen[1].crossproducts.size());
    for (size_t k = 0; k < g_seen[0].crossproducts.size(); ++k)
        for (size_t j = 0; j < g_seen[0].crossproducts[k].size(); ++j)
            EXPECT_NEAR(g_seen[0].crossproducts[k][j], g_seen[1].crossproducts[k][j],
                        1e-9 * std::max(1.0, std::fabs(g_seen[0].crossproducts[k][j])));
}

// Under SPARSE each observation's design row is kept in compressed form, built
// effect by effect, and the equations are summed from those rows: both must
// equal what the dense road builds from whole design rows (CLASS, continuous
// and interaction columns, a covariate with exact zeros, weights, a missing
// CLASS value).
TEST_F(KorvelRoad, SparseRowsAndEquationsEqualTheDenseRoad) {
    std::string csv = "a,b,g,x,w,y\n";
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 80; ++i) {
        const int a = int(rng() % 7), b = int(rng() % 5), g = int(rng() % 3);
        const double x = i % 6 == 0 ? 0.0 : std::round(40 * u(rng) - 20) / 8;
        const double w = 0.25 + std::round(8 * u(rng)) / 4, y = std::round(1000 * u(rng)) / 100;
        csv += (i == 17 ? std::string() : "A" + std::to_string(a)) + ",B" + std::to_string(b) + ",G" +
               std::to_string(g) + "," + std::to_string(x) + "," + std::to_string(w) + "," + std::to_string(y) + "\n";
    }
    write_data("mixedrows", csv);
    const std::string model = " class a b g; model y = x g x*g; random a b x*a; weight w; run;";
    run("korvel data=mixedrows;" + model);
    run("korvel data=mixedrows sparse;" + model);
    if (g_seen.size() != 2u) dump_log();
    ASSERT_EQ(g_seen.size(), 2u);
    const Seen& dense = g_seen[0];
    const Seen& sparse = g_seen[1];
    ASSERT_FALSE(dense.sparse);
    ASSERT_TRUE(sparse.sparse);
    EXPECT_EQ(sparse.read, 80);
    EXPECT_EQ(sparse.used, 79);
    ASSERT_EQ(dense.design_rows.size(), sparse.design_rows.size());
    for (size_t i = 0; i < dense.design_rows.size(); ++i)
        EXPECT_EQ(dense.design_rows[i], sparse.design_rows[i]) << "observation " << i;
    ASSERT_EQ(dense.crossproducts.size(), 1u);
    ASSERT_EQ(dense.crossproducts[0].size(), sparse.sparse_equations.size());
    double largest = 0;
    for (const double v : dense.crossproducts[0]) largest = std::max(largest, std::fabs(v));
    for (size_t k = 0; k < sparse.sparse_equations.size(); ++k)
        EXPECT_NEAR(dense.crossproducts[0][k], sparse.sparse_equations[k], 1e-13 * largest) << "slot " << k;
}

// One subject of all rows without REPEATED (the equations route): the set-up
// keeps the design rows compressed and writes no observation records; a load
// that leaves the design rows out gives the responses and weights alone, and
// the next load makes the X rows, equal to the kept design rows of the used
// observations. With SUBJECT= the rows stay dense, in records.
TEST_F(KorvelRoad, WithoutSubjectsTheDesignRowsAreMadeOnDemand) {
    write_data("ondemand", "a,b,x,w,y\nA1,B1,1,1,10\nA2,B1,2,2,11\nA1,B2,.,1,12\nA2,B2,4,0.5,13\nA3,B1,5,1,15\n");
    run("korvel data=ondemand; class a b; model y = x; random a b; weight w; run;");
    run("korvel data=ondemand; class a b; model y = x; random int / subject=a; weight w; run;");
    if (g_seen.size() != 2u) dump_log();
    ASSERT_EQ(g_seen.size(), 2u);
    const Seen& one = g_seen[0];
    EXPECT_TRUE(one.compressed);
    EXPECT_TRUE(one.utdata.empty());
    ASSERT_EQ(one.used, 4);
    EXPECT_TRUE(one.x_unmade);
    EXPECT_EQ(one.y_without_design, (std::vector<double>{10, 11, 13, 15}));
    EXPECT_EQ(one.w_without_design, (std::vector<double>{1, 2, 0.5, 1}));
    ASSERT_EQ(one.x_rows.size(), 1u);
    ASSERT_EQ(one.p, 2);
    EXPECT_EQ(one.x_rows[0], (std::vector<double>{1, 1, 1, 2, 1, 4, 1, 5}));
    const Seen& by_subject = g_seen[1];
    EXPECT_FALSE(by_subject.compressed);
    EXPECT_FALSE(by_subject.utdata.empty());
    EXPECT_FALSE(by_subject.x_unmade);
}

// RANDOM and REPEATED together, with and without BY groups: every group sets
// up its records and subjects and reaches the estimation entry.
TEST_F(KorvelRoad, RandomAndRepeatedStructuresInEveryByGroup) {
    std::string csv = "g,s,a,x,y\n";
    for (int g = 1; g <= 2; ++g)
        for (int s = 1; s <= 4; ++s)
            for (int t = 0; t < 3 + (s % 2); ++t)
                csv += std::to_string(g) + "," + std::to_string(s) + "," + (t % 2 ? "u" : "v") + "," +
                       std::to_string(t * 0.5) + "," + std::to_string(g * 10 + s + t * 0.25) + "\n";
    write_data("d", csv);
    const std::string model =
        " class s a; model y = a x / solution; random int / subject=s type=un;"
        " repeated / subject=s type=ar(1); run;";
    for (bool by : {false, true}) {
        g_seen.clear();
        run(std::string("korvel data=d;") + (by ? " by g;" : "") + model);
        ASSERT_EQ(g_seen.size(), by ? 2u : 1u);
        for (const Seen& s : g_seen) {
            EXPECT_EQ(s.model_kind, kModelKindBoth);
            EXPECT_EQ(s.subjects, by ? 4 : 4);
            EXPECT_EQ(s.p, 1 + 2 + 1);
            EXPECT_EQ(s.q, 1);
            ASSERT_EQ(s.records, 2);
            EXPECT_EQ(s.structures[0].r_side, 0);
            EXPECT_EQ(s.structures[1].type_code, kCovAr1);
            EXPECT_EQ(s.structures[1].is_residual, 1);
            EXPECT_EQ(s.structures[1].order, by ? 4 : 8);
            EXPECT_EQ(s.rows_loaded.size(), 4u);
            // The residual positions count the rows of each subject from 0.
            for (const auto& pos : s.r_positions)
                for (size_t i = 0; i < pos.size(); ++i) EXPECT_EQ(pos[i], int32_t(i));
        }
        const std::string lst = listing();
        EXPECT_NE(lst.find("Covariance Structures      Unstructured, Autoregressive"), std::string::npos) << lst;
        EXPECT_NE(lst.find("Subject Effects"), std::string::npos) << lst;
    }
}

// Under REPEATED without an effect a row keeps its place in its subject when
// it lacks the response or a model variable, and takes none when it is left
// out for its weight alone (a zero weight, with or without a response).
TEST_F(KorvelRoad, ResidualPlacesKeepTheRowsTheFitLeavesOut) {
    write_data("gaps",
               "s,x,y,w\n"
               "1,0,1.0,1\n1,1,.,1\n1,2,3.5,1\n1,.,4.0,1\n1,4,5.5,1\n"
               "2,0,2.0,1\n2,1,2.5,0\n2,2,3.0,1\n2,3,.,0\n2,4,6.5,1\n2,5,6.0,1\n");
    run("korvel data=gaps; class s; model y = x; weight w; repeated / subject=s type=ar(1); run;");
    if (g_seen.size() != 1u) dump_log();
    ASSERT_EQ(g_seen.size(), 1u);
    const Seen& s = g_seen[0];
    ASSERT_EQ(s.records, 1);
    EXPECT_EQ(s.structures[0].is_residual, 1);
    EXPECT_EQ(s.structures[0].order, 6);
    ASSERT_EQ(s.r_positions.size(), 2u);
    EXPECT_EQ(s.r_positions[0], (std::vector<int32_t>{0, 2, 4}));
    EXPECT_EQ(s.r_positions[1], (std::vector<int32_t>{0, 1, 2, 3}));
}

// The fit path of a group: bounded variance components by REML without
// REPEATED or subjects sweep the group's crossproducts (path 2); NOBOUND or
// another G structure takes the equations of the fixed and random effects
// (path 1); subjects or REPEATED go subject by subject (path 0); ML is on
// neither of the REML paths; no covariance structure is the sweep again.
TEST_F(KorvelRoad, FitPathFollowsMethodStructuresAndSubjects) {
    const struct {
        const char* step;
        int32_t sweep, mme, subject, fit;
    } cases[] = {
        {"korvel data=sleepstudy; class Subject; model Reaction = Days; random Subject Days*Subject; run;", 1, 0, 0, 2},
        {"korvel data=sleepstudy nobound; class Subject; model Reaction = Days; random Subject Days*Subject; run;",
         0, 1, 0, 1},
        {"korvel data=sleepstudy; class Subject; model Reaction = Days; random Subject / type=cs; run;", 0, 1, 0, 1},
        {"korvel data=sleepstudy; class Subject; model Reaction = Days; random int / subject=Subject; run;", 0, 0, 1, 0},
        {"korvel data=sleepstudy method=ml; class Subject; model Reaction = Days; random Subject; run;", 0, 0, 0, 0},
        {"korvel data=sleepstudy; class Subject; model Reaction = Days; repeated / subject=Subject type=cs; run;", 0,
         0, 1, 0},
        {"korvel data=sleepstudy; class Subject; model Reaction = Days; run;", 1, 0, 0, 2},
    };
    for (const auto& c : cases) {
        g_seen.clear();
        run(c.step);
        ASSERT_EQ(g_seen.size(), 1u) << c.step;
        const Seen& s = g_seen[0];
        EXPECT_EQ(s.sweep_path, c.sweep) << c.step;
        EXPECT_EQ(s.mme_path, c.mme) << c.step;
        EXPECT_EQ(s.subject_path, c.subject) << c.step;
        EXPECT_EQ(s.fit_path, c.fit) << c.step;
    }
}

// Subjects of an effect with a continuous variable are runs of equal values;
// the CLASS level and the value are compared apart, so a level and value pair
// whose sum-key equals another's stays a subject of its own.
TEST_F(KorvelRoad, SubjectsByValueCompareLevelAndValueApart) {
    write_data("k", "a,x,y\n1,1.0,3\n1,1.0,4\n2,0.01277,5\n2,0.01277,6\n");
    run("korvel data=k; class a; model y = ; random int / subject=a*x; run;");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].subjects, 2);
}

// SP coordinates: each loaded row carries its own (subjects in any order);
// a row with a missing coordinate is not used; SP(LEAR) gets the smallest
// and largest distance within a subject; a RANDOM SP structure gets the
// place of each level of its effect.
TEST_F(KorvelRoad, SpatialCoordinatesFollowTheirRows) {
    write_data("sp", "s,x,u,y\n2,0,0,1\n1,0,0,2\n2,3,4,3\n1,1,0,4\n2,6,8,5\n1,.,1,6\n1,1,1,7\n");
    run("korvel data=sp; class s; model y = ; repeated / subject=s type=sp(lear)(x u); run;");
    ASSERT_EQ(g_seen.size(), 1u);
    const Seen& seen = g_seen[0];
    EXPECT_EQ(seen.used, 6);
    ASSERT_GE(seen.r_coords.size(), 2u);
    EXPECT_EQ(seen.r_coords[0], (std::vector<double>{0, 0, 1, 0, 1, 1}));
    EXPECT_EQ(seen.r_coords[1], (std::vector<double>{0, 0, 3, 4, 6, 8}));
    EXPECT_EQ(seen.lear_ranges[0], (std::vector<double>{1, std::sqrt(2.0)}));
    EXPECT_EQ(seen.lear_ranges[1], (std::vector<double>{5, 10}));

    write_data("gp", "s,x,y\n1,0,1\n2,5,2\n3,2,3\n2,5,4\n3,2,5\n1,0,6\n");
    g_seen.clear();
    run("korvel data=gp; class s; model y = ; random s / type=sp(exp)(x); run;");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].g_coords, (std::vector<double>{0, 5, 2}));
}

TEST(KorvelRows, AnRSlotWithoutAPositionTakesNoPart) {
    const KorRSlot none = kor_r_slot_position(-1.0);
    EXPECT_EQ(none.flag, 0);
    EXPECT_EQ(none.position, -1);
    const KorRSlot nan = kor_r_slot_position(std::nan(""));
    EXPECT_EQ(nan.flag, 0);
    const KorRSlot second = kor_r_slot_position(1.0);
    EXPECT_EQ(second.flag, 1);
    EXPECT_EQ(second.position, 1);
}

// Bad input: a message naming what is wrong and a non-zero status.
TEST_F(KorvelRoad, BadInputGetsAMessageAndAStatus) {
    write_data("b", "s,a,t,c,y\n1,u,1,x,2\n1,v,2,y,3\n2,u,1,x,4\n2,v,2,y,5\n");
    struct Case {
        const char* statements;
        const char* message;
    } cases[] = {
        {"korvel data=b; class s; run;", "a MODEL statement is required."},
        {"korvel data=b; class s; weight y; id s; run;", "a MODEL statement is required."},
        {"korvel data=b; class s c; model c = s; run;", "The response variable c is not numeric."},
        {"korvel data=b; class s; model y = ; random int / subject=s type=ar(2); run;",
         "The argument of TYPE= is not valid"},
        {"korvel data=b; class s a; model y = ; repeated a t / subject=s; run;",
         "The REPEATED statement takes at most one effect"},
        {"korvel data=b; class s a; model y = ; repeated a / subject=s type=unar; run;",
         "A direct-product TYPE= of the REPEATED statement needs exactly two effects."},
        {"korvel data=b; class s; model y = ; random int / subject=s type=lin(1); run;",
         "TYPE=LIN needs its matrices"},
        {"korvel data=b method=type1; class s; model y = ; random int / subject=s; run;",
         "METHOD=TYPE1 supports only"},
        {"korvel data=b; class s; model y = ; repeated / subject=s local=pom(b); run;",
         "The POM data set needs a numeric variable named Estimate."},
        {"korvel data=b; class s; model y = ; repeated / subject=s type=sp(linp)(t); run;",
         "TYPE=SP(LINP) has no covariance function"},
        {"korvel data=b; class s; model y = ; random int / subject=s type=sp(expga)(t y);"
         " repeated / subject=s type=sp(sphga)(t y); run;",
         "Only one geometrically anisotropic spatial structure"},
    };
    // ALPHA= outside (0, 1): a warning naming the statement and the value used.
    run("korvel data=b; class s; model y = / alpha=2; random int / subject=s alpha=-1; run;");
    EXPECT_TRUE(host.logContains("The ALPHA= value of the MODEL statement is not between 0 and 1; 0.05 is used."));
    EXPECT_TRUE(host.logContains("The ALPHA= value of the RANDOM statement is not between 0 and 1; 0.05 is used."));
    for (const Case& c : cases) {
        const int32_t status = run(c.statements);
        EXPECT_GE(status, 1012) << c.statements;
        EXPECT_TRUE(host.logContains(c.message)) << c.statements;
        if (!host.logContains(c.message)) dump_log();
    }
}

// The shared directory goes when the run ends.
class RemoveDirectory : public ::testing::Environment {
  public:
    void TearDown() override {
        fs::remove_all(fs::temp_directory_path() / ("korvel_road_" + std::to_string(::getpid())));
    }
};
const auto* g_remove_directory = ::testing::AddGlobalTestEnvironment(new RemoveDirectory);

}  // namespace

namespace {

// STORE: the bridge loads, is initialised with the step's statements, sees
// one begin-group per BY group, takes the fit of each group and is closed once.
const ItemStoreLedger* ledger_of(const KorFitContext* ctx) {
    if (!ctx->item_store) return nullptr;
    const ItemStoreLedger* l = nullptr;
    std::memcpy(&l, ctx->item_store->bridge_private, sizeof l);
    return l;
}
std::vector<ItemStoreLedger> g_ledgers;

std::vector<bool> g_loaded;  // per group: the bridge was loaded

int32_t store_spy_init(KorFitContext* ctx) {
    g_loaded.push_back(ctx->item_store != nullptr);
    if (const ItemStoreLedger* l = ledger_of(ctx)) g_ledgers.push_back(*l);
    return kor_builtin_entry_points().init_covparms(ctx);
}
// A fit that completes, so that the group is handed to the item store.
int32_t completing_step(KorFitContext* ctx) {
    const int32_t s = kor_builtin_entry_points().fit_iteration_step(ctx);
    if (s == 0) ctx->fit_complete = 1;
    return s;
}

TEST_F(KorvelRoad, StoreLoadsTheBridgeOncePerInvocation) {
    std::string csv = "g,s,y\n";
    for (int g = 1; g <= 3; ++g)
        for (int s = 1; s <= 3; ++s)
            for (int t = 0; t < 2; ++t) csv += std::to_string(g) + "," + std::to_string(s) + "," + std::to_string(s + t) + "\n";
    write_data("st", csv);
    g_ledgers.clear();
    kor_entry_points().init_covparms = store_spy_init;
    kor_entry_points().fit_iteration_step = completing_step;
    run("korvel data=st; by g; class s; model y = ; random int / subject=s; store out=fitted; run;");
    ASSERT_EQ(g_ledgers.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(g_ledgers[k].groups, int32_t(k) + 1);
        EXPECT_STREQ(g_ledgers[k].store_name, "fitted");
        EXPECT_GE(g_ledgers[k].statements, 3);
        EXPECT_EQ(g_ledgers[k].closes, 0);
    }
    int written = 0, closed = 0;
    for (const std::string& l : host.log()) {
        written += l.find("The item store fitted was written") != std::string::npos;
        closed += l.find("The item store fitted is closed.") != std::string::npos;
    }
    EXPECT_EQ(written, 3);
    EXPECT_EQ(closed, 1);
    // The store's output data set: one row per item handed over, by group.
    std::istringstream rows(read_file(dir / "out" / "fitted.csv"));
    std::string line;
    ASSERT_TRUE(std::getline(rows, line));
    EXPECT_EQ(line, "Group,Item,Flag,Element,Value,Statement");
    std::map<int, int> per_group;
    while (std::getline(rows, line)) ++per_group[std::stoi(line)];
    ASSERT_EQ(per_group.size(), 4u);  // the statements (group 0), then the groups
    EXPECT_EQ(per_group[0], 7);
    EXPECT_EQ(per_group[1], per_group[3]);
    EXPECT_GT(per_group[1], 0);

    // A name that cannot be a file name is refused and the step ends.
    EXPECT_GE(run("korvel data=st; class s; model y = ; store out=work.fitted; run;"), 1012);
    EXPECT_TRUE(host.logContains("The item store name work.fitted is not a valid name"));
    // Without STORE no bridge is loaded.
    g_ledgers.clear();
    run("korvel data=st; class s; model y = ; random int / subject=s; run;");
    EXPECT_TRUE(g_ledgers.empty());
}

// A post-fitting statement with the item-store marker loads the bridge
// without initialising it: no statements are handed over.
TEST_F(KorvelRoad, AMarkerStatementLoadsTheBridgeUninitialised) {
    write_data("stm", "s,y\n1,1\n1,2\n2,2\n2,4\n3,3\n3,5\n");
    struct Case {
        const char* statements;
        bool loaded;
        int32_t statements_seen;
    };
    const Case cases[] = {
        {"korvel data=stm; class s; model y = s; code; run;", true, 0},
        {"korvel data=stm; class s; model y = s; slice s; run;", true, 0},
        {"korvel data=stm; class s; model y = s; itemstore out=kept2; code; run;", true, 6},
        {"korvel data=stm; class s; model y = s; lsmeans s; run;", false, 0},
    };
    for (const Case& c : cases) {
        g_ledgers.clear();
        g_loaded.clear();
        kor_entry_points().init_covparms = store_spy_init;
        kor_entry_points().fit_iteration_step = completing_step;
        run(c.statements);
        ASSERT_EQ(g_loaded.size(), 1u) << c.statements;
        EXPECT_EQ(g_loaded[0], c.loaded) << c.statements;
        if (c.loaded) {
            ASSERT_EQ(g_ledgers.size(), 1u) << c.statements;
            EXPECT_EQ(g_ledgers[0].statements, c.statements_seen) << c.statements;
        }
    }
}

// The capture switches statement capture on while it is open, restores it as
// it was and leaves no buffer attached to the statement input.
TEST_F(KorvelRoad, TheCaptureRestoresTheStatementInput) {
    host.runStep(
        [] {
            begin_procedure_step();
            void* in = hostGetStatementInput(nullptr, nullptr);
            auto& input = *static_cast<host::parser::StatementInput*>(in);
            for (int32_t before : {0, 1}) {
                hostStatementInputSetState(in, ovr::abi::kStatementCaptureState, before);
                StatementCapture* c = kor_capture_open(nullptr);
                ASSERT_NE(c, nullptr);
                EXPECT_EQ(hostStatementInputOption(in, ovr::abi::kStatementCaptureState), 1);
                EXPECT_EQ(static_cast<void*>(input.capture), static_cast<void*>(c->buffer));
                EXPECT_EQ(c->buffer->capacity, 256);
                kor_capture_close(c);
                EXPECT_EQ(hostStatementInputOption(in, ovr::abi::kStatementCaptureState), before);
                EXPECT_EQ(input.capture, nullptr);
            }
        },
        "korvel;");
}

// The statements of the step as the store records them: each statement's
// words as typed, one blank between words, "=", "<", ">" and "(" joined to
// their neighbours, each ending in one ";". A statement longer than the
// capture buffer (256 bytes, the NUL inside) is cut before the word that
// would reach its end.
TEST_F(KorvelRoad, TheStoreRecordsTheStatementsAsTyped) {
    std::string csv = "s,y,Long_Name_x\n";
    for (int s = 1; s <= 4; ++s)
        for (int t = 0; t < 3; ++t)
            csv += std::to_string(s) + "," + std::to_string(s * 1.5 + t + (s * t) % 3 * 0.25) + "," +
                   std::to_string(t) + "\n";
    write_data("stx", csv);
    kor_entry_points().init_covparms = kor_builtin_entry_points().init_covparms;
    kor_entry_points().fit_iteration_step = completing_step;
    std::string id_list;  // 50 names: about 350 bytes
    for (int k = 0; k < 50; ++k) id_list += k % 2 ? " y" : " Long_Name_x";
    run("KorVel  data = stx;\n  Class s;\n  model y=  Long_Name_x /SOLUTION;\n"
        "  random INT / subject = s type=un( 1 );\n"
        "  id" + id_list + ";\n  Store out=kept;\nrun;");
    // "id" and its blank take 3 bytes, each name pair 14: 18 pairs fit in 255
    // bytes with room for nothing more.
    std::string cut = "id";
    for (int k = 0; k < 36; ++k) cut += k % 2 ? " y" : " Long_Name_x";
    ASSERT_EQ(cut.size(), 254u);  // a blank and the next name would pass byte 255
    const std::vector<std::string> want = {
        "KorVel data=stx;", "Class s;", "model y=Long_Name_x / SOLUTION;",
        "random INT / subject=s type=un(1 );", cut + ";",
        "Store out=kept;", "run;"};
    std::istringstream rows(read_file(dir / "out" / "kept.csv"));
    std::string line;
    ASSERT_TRUE(std::getline(rows, line)) << "no store output";
    std::vector<std::string> got;
    while (std::getline(rows, line)) {
        if (line.rfind("0,0,0,", 0) != 0) continue;  // the statement rows
        const size_t q = line.find('"');
        ASSERT_NE(q, std::string::npos) << line;
        std::string text = line.substr(q + 1, line.size() - q - 2);
        // The length column counts the text.
        const size_t c = line.find(',', 6);
        EXPECT_EQ(std::stod(line.substr(c + 1)), double(text.size())) << line;
        got.push_back(text);
    }
    EXPECT_EQ(got, want);
    for (const std::string& t : got) EXPECT_LT(t.size(), 256u);
}

}  // namespace

namespace {

// A table closed twice is published once: closing forgets it.
TEST_F(KorvelRoad, ATableClosedTwiceIsPublishedOnce) {
    clear_output();
    host.runStep([] {
        KorTableWriter* w = kor_tbl_open(nullptr);
        double v = 42;
        KorTable* t = kor_tbl_new_table(w, "Twice Closed", 0, "Twice");
        kor_tbl_add_num_column(w, t, &v, kormsg::kValueHeader, "Value");
        kor_tbl_end_columns(w, t);
        kor_tbl_bind_template(w, t, "Vell.Korvel.Twice");
        kor_tbl_emit_row(w, t);
        kor_tbl_close_table(w, t);
        EXPECT_EQ(t->object, nullptr);
        kor_tbl_close_table(w, t);
    });
    const std::string lst = listing();
    const size_t first = lst.find("Twice Closed");
    ASSERT_NE(first, std::string::npos) << lst;
    EXPECT_EQ(lst.find("Twice Closed", first + 1), std::string::npos) << lst;
}

// The sweep kernel against a closed form: the inverse of a 2x2 matrix, the
// log-determinant, and a singular pivot left out.
TEST(KorvelSweep, PackedSweepGivesTheInverseAndSkipsASingularPivot) {
    double a[6] = {4, 2, 3, 0, 0, 0};  // [[4, 2], [2, 3]] and a zero third row
    char piv[3];
    double work[4], saved[3], logdet = 0;
    const int32_t taken =
        kor_entry_points().sweep_packed_threaded(nullptr, a, 0, 3, 3, piv, work, saved, 1e-12, &logdet, 0);
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(std::string(piv, 3), "110");
    EXPECT_NEAR(logdet, std::log(8.0), 1e-14);
    // The swept block holds the inverse (the system's sweep): [[3, -2], [-2, 4]] / 8.
    EXPECT_NEAR(a[0], 3.0 / 8, 1e-15);
    EXPECT_NEAR(a[1], -2.0 / 8, 1e-15);
    EXPECT_NEAR(a[2], 4.0 / 8, 1e-15);
}

}  // namespace

namespace {

// Observations not used: a missing response and a weight of zero are counted
// apart, noted, and left out of the subjects' rows.
TEST_F(KorvelRoad, ObservationsNotUsedAreCountedAndNoted) {
    write_data("m", "s,w,y\n1,1,2\n1,1,.\n1,0,3\n2,1,4\n2,2,5\n2,1,6\n");
    run("korvel data=m; class s; weight w; model y = ; random int / subject=s; run;");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].read, 6);
    EXPECT_EQ(g_seen[0].used, 4);
    EXPECT_EQ(g_seen[0].rows_loaded, (std::vector<int32_t>{1, 3}));
    EXPECT_TRUE(host.logContains("One observation was not used: it has a missing or invalid value."));
    EXPECT_TRUE(host.logContains("One observation was not used: its weight is zero, negative or missing."));
    const std::string lst = listing();
    EXPECT_EQ(listed(lst, "Number of Observations Used"), 4);
    EXPECT_EQ(listed(lst, "Number of Observations Not Used"), 2);
    EXPECT_NE(lst.find("Weight Variable"), std::string::npos) << lst;
}

// With a weight, every subject's record in UTRAW is crossprod(sqrt(w) *
// cbind(X, Z, y)) (make_weighted_crossproducts.R), for sorted and shuffled
// input alike: the running sums of a subject are written back and read again
// whenever the input moves to another subject.
TEST_F(KorvelRoad, WeightedSubjectCrossproductsInTheUtilityFile) {
    std::istringstream in(read_file(fs::path(OVR_KORVEL_REFERENCE_DIR) / "sleepstudy_weighted_crossproducts.csv"));
    std::string line;
    std::getline(in, line);
    std::vector<double> want;
    while (std::getline(in, line)) want.push_back(std::stod(line.substr(line.find(',') + 1)));
    for (const char* name : {"sleepstudy_weighted", "sleepstudy_weighted_shuffled"}) {
        write_data(name, read_file(fs::path(OVR_KORVEL_REFERENCE_DIR) / (std::string(name) + ".csv")));
        g_seen.clear();
        run(std::string("korvel data=") + name +
            "; class Subject; weight w; model Reaction = Days; random int Days / subject=Subject type=un; run;");
        ASSERT_EQ(g_seen.size(), 1u) << name;
        const Seen& s = g_seen[0];
        ASSERT_EQ(s.utraw.size(), want.size()) << name;
        for (size_t k = 0; k < want.size(); ++k) {
            EXPECT_NEAR(s.utraw[k], want[k], 1e-10 * std::max(1.0, std::fabs(want[k]))) << name << " " << k;
            const size_t per = s.crossproducts[0].size();
            EXPECT_EQ(s.crossproducts[k / per][k % per], s.utraw[k]);
        }
        // Each subject's records are one run holding its weights.
        ASSERT_EQ(s.utdata.size(), size_t(s.record_length) * 180u);
        for (int32_t r = 0; r < 180; ++r) {
            const double days = s.utdata[size_t(r) * size_t(s.record_length) + 1];
            const double w = s.utdata[size_t(r + 1) * size_t(s.record_length) - 1];
            EXPECT_EQ(w, 1 + std::fmod(days, 3.0) / 2) << name << " " << r;
        }
        EXPECT_EQ(s.rows_loaded, std::vector<int32_t>(18, 10)) << name;
    }
}

// Record placement: the used observations by subject, those that cannot be
// used from the end of UTDATA backwards and marked excluded; UTOBS maps each
// observation in input order to its record when output data are requested.
TEST_F(KorvelRoad, ObservationRecordsAndTheirMap) {
    write_data("u", "s,x,y\n2,1,10\n1,2,20\n.,3,30\n2,4,40\n");
    run("korvel data=u; class s; model y = x / outp=pr; random int / subject=s; run;");
    ASSERT_EQ(g_seen.size(), 1u);
    const Seen& s = g_seen[0];
    // X (intercept, x), Z (intercept), y.
    ASSERT_EQ(s.record_length, 4);
    EXPECT_EQ(s.utobs, (std::vector<double>{1, 0, 3, 2}));
    ASSERT_EQ(s.utdata.size(), 16u);
    const double ys[] = {20, 10, 40, 30};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(s.utdata[size_t(r) * 4 + 3], ys[r]) << r;
        EXPECT_EQ(s.utdata[size_t(r) * 4 + 2], 1.0) << r;
    }
    EXPECT_EQ(s.excluded, (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(s.x_rows[1], (std::vector<double>{1, 1, 1, 4}));

    // Without output requests there is no map.
    g_seen.clear();
    run("korvel data=u; class s; model y = x; random int / subject=s; run;");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_TRUE(g_seen[0].utobs.empty());
}

// A request on a utility file that fails ends the step with an error status
// after the message; the host's own code is reported, never used as status.
// The records are read from the file only when they do not fit the memory
// the host reports (1 KB here).
TEST_F(KorvelRoad, AFailedRecordReadEndsTheStep) {
    g_close_utdata = true;
    host::runConfig().memsizeKb = 1;
    const int32_t status = run("korvel data=sleepstudy; class Subject; model Reaction = Days;"
                               " random int / subject=Subject; run;");
    host::runConfig().memsizeKb = -1;
    EXPECT_EQ(status, 1012);
    EXPECT_TRUE(host.logContains("A request on a utility file of the procedure failed."));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_TRUE(g_seen[0].rows_loaded.empty());
    EXPECT_FALSE(host.logContains("fitting is not available in this build"));
}

}  // namespace

namespace {

// The ANOVA reductions of the crossproducts sweep, as the estimation entry
// sees them, against lm()/anova() and car::Anova() (make_anova_reference.R).
struct AnovaSeen {
    int32_t f = 0;
    std::vector<double> ems, df;
    double residual_ss = 0, ss_after_fixed = 0;
    int32_t df_after_all = 0, df_after_fixed = 0;
    std::string pivots;
};
std::vector<AnovaSeen> g_anova;

int32_t anova_spy(KorFitContext* ctx) {
    AnovaSeen a;
    const KorSetupState* st = kor_setup(ctx);
    a.f = st->fixed_effect_count;
    for (int32_t k = 0; k < ctx->n_random_structures; ++k) a.f += ctx->cov_structures[k].effect_count;
    if (ctx->anova_ems) a.ems.assign(ctx->anova_ems, ctx->anova_ems + size_t(a.f) * size_t(a.f + 1));
    if (ctx->anova_df) a.df.assign(ctx->anova_df, ctx->anova_df + a.f);
    a.residual_ss = ctx->residual_ss;
    a.ss_after_fixed = ctx->ss_after_fixed;
    a.df_after_all = ctx->df_after_all;
    a.df_after_fixed = ctx->df_after_fixed;
    a.pivots.assign(ctx->pivot_mask, size_t(ctx->n_subject_columns_plus1));
    g_anova.push_back(std::move(a));
    return 1;  // the set-up is what is checked; the group ends here
}

class KorvelAnova : public KorvelRoad {
  protected:
    void SetUp() override {
        KorvelRoad::SetUp();
        for (const char* f : {"anova", "oneway"})
            fs::copy_file(fs::path(OVR_KORVEL_REFERENCE_DIR) / (std::string(f) + ".csv"),
                          dir / "data" / (std::string(f) + ".csv"), fs::copy_options::overwrite_existing);
        kor_entry_points().init_covparms = anova_spy;
        g_anova.clear();
    }
    AnovaSeen fit(const std::string& statements) {
        g_anova.clear();
        run(statements);
        if (g_anova.size() != 1u) dump_log();
        return g_anova.empty() ? AnovaSeen{} : g_anova[0];
    }
};

// Effects: 0 Intercept, 1 a, 2 x, 3 a*x, 4 b (random); the response column is 5.
TEST_F(KorvelAnova, ReductionsMatchTheSequentialAndAdjustedSumsOfSquares) {
    const auto want = named_values("anova_reference.csv");
    const char* names[] = {"a", "x", "a_x", "b"};
    for (int type : {1, 2, 3}) {
        const AnovaSeen s = fit("korvel data=anova method=type" + std::to_string(type) +
                                "; class a b; model y = a x a*x; random b; run;");
        ASSERT_EQ(s.f, 5) << type;
        ASSERT_EQ(s.ems.size(), 30u) << type;
        for (int e = 1; e <= 4; ++e) {
            const std::string key = "type" + std::to_string(type) + "_ss_" + names[e - 1];
            EXPECT_NEAR(s.ems[size_t(e) * 6 + 5], want.at(key), 1e-9 * std::max(1.0, want.at(key))) << key;
        }
        // Degrees of freedom: the non-singular pivots (Type 1) or the hypothesis ranks.
        EXPECT_EQ(s.df[1], 2) << type;
        EXPECT_EQ(s.df[2], 1) << type;
        EXPECT_EQ(s.df[3], 2) << type;
        EXPECT_EQ(s.df[4], 3) << type;
        EXPECT_NEAR(s.residual_ss, want.at("residual_ss"), 1e-9 * want.at("residual_ss")) << type;
        EXPECT_EQ(s.df_after_all, want.at("residual_df")) << type;
        // The fixed-effects state: 1 + 2 + 1 + 2 pivots of 1 + 3 + 1 + 3 columns.
        EXPECT_EQ(s.df_after_fixed, 31 - 6) << type;
        EXPECT_EQ(s.pivots.substr(0, 8), "11101110") << type;
    }
    // Type 1: the coefficient of the random effect's variance in each
    // expected sum of squares, tr(Z_b' P_e Z_b).
    const AnovaSeen s1 = fit("korvel data=anova method=type1; class a b; model y = a x a*x; random b; run;");
    for (int e = 1; e <= 4; ++e) {
        const std::string key = std::string("type1_ems_b_") + names[e - 1];
        EXPECT_NEAR(s1.ems[size_t(e) * 6 + 4], want.at(key), 1e-9 * want.at(key)) << key;
    }
    // The plain sweep stops after the fixed effects and leaves no reductions.
    const AnovaSeen reml = fit("korvel data=anova; class a b; model y = a x a*x; random b; run;");
    EXPECT_TRUE(reml.ems.empty());
    EXPECT_EQ(reml.df_after_fixed, 25);
    EXPECT_NEAR(reml.residual_ss, reml.ss_after_fixed, 0);
}

// A balanced one-way layout, n = 3 per level, 4 levels: E[MS(g)] = s2 + 3 s2_g;
// Type 1 keeps the whole coefficient 3 x 3 (not divided by the degrees of freedom).
TEST_F(KorvelAnova, BalancedOneWayExpectedMeanSquares) {
    const double ss = named_values("anova_reference.csv").at("oneway_ss_g");
    for (int type : {1, 2, 3}) {
        const AnovaSeen s = fit("korvel data=oneway method=type" + std::to_string(type) +
                                "; class g; model y = ; random g; run;");
        ASSERT_EQ(s.f, 2) << type;
        ASSERT_EQ(s.ems.size(), 6u) << type;
        EXPECT_EQ(s.df[1], 3) << type;
        EXPECT_NEAR(s.ems[1 * 3 + 1], type == 1 ? 9.0 : 3.0, 1e-12) << type;
        EXPECT_NEAR(s.ems[1 * 3 + 2], ss, 1e-10 * ss) << type;
        EXPECT_EQ(s.df_after_all, 12 - 4) << type;
    }
}

}  // namespace

namespace {

void* refuse_extension(HostKernel*, const char16_t*, int64_t, int64_t) { return nullptr; }
KorMatLibHandle* refuse_handle(KorPoolObject*, void*, int32_t* status) {
    *status = 1;
    return nullptr;
}

// A host extension that cannot be loaded: the message names it and the step
// ends with a failure status, never with the (zero) status of the run so far.
TEST_F(KorvelRoad, AnExtensionThatCannotBeLoadedEndsTheStep) {
    write_data("e", "s,y\n1,2\n1,3\n2,4\n2,6\n");
    HostKernel* kernel = g_host.kernel;
    ASSERT_NE(kernel, nullptr);
    void* const saved = kernel->slot[kKernelExtensionLoad];
    kernel->slot[kKernelExtensionLoad] = reinterpret_cast<void*>(&refuse_extension);
    const int32_t sweep = run("korvel data=e; class s; model y = ; random int / subject=s; run;");
    kernel->slot[kKernelExtensionLoad] = saved;
    EXPECT_GE(sweep, 1012);
    EXPECT_TRUE(host.logContains("The host extension qxswp cannot be loaded."));
    EXPECT_TRUE(g_seen.empty());

    kor_entry_points().matlib_handle_create = refuse_handle;
    const int32_t handle = run("korvel data=e threadedchol=2; class s; model y = ; random int / subject=s; run;");
    EXPECT_EQ(handle, 1016);
    EXPECT_TRUE(host.logContains("The host extension qxaala cannot be loaded."));
    EXPECT_TRUE(g_seen.empty());
}

// The threads a fit may use, as its estimation entry sees them.
struct ThreadsSeen {
    int32_t count = -1;
    int32_t off = -1;
};
ThreadsSeen g_threads;

int32_t threads_spy(KorFitContext* ctx) {
    g_threads = {ctx->thread_count, int32_t(ctx->no_threads)};
    return 1;
}

// The THREADS and CPUCOUNT system options decide the threads of a fit:
// THREADS=0 turns them off, CPUCOUNT counts whole processors; PERFORMANCE's
// own options come before them.
TEST_F(KorvelRoad, SystemThreadOptionsGiveTheFitsThreads) {
    write_data("t", "s,y\n1,2\n1,3\n2,4\n2,6\n");
    kor_entry_points().init_covparms = threads_spy;
    struct Case {
        const char* threads;
        const char* cpus;
        const char* performance;
        ThreadsSeen seen;
    } cases[] = {
        {"1", "4", "", {4, 0}},
        {"1", "3.9", "", {3, 0}},
        {"0", "4", "", {1, 1}},
        {"4", "2", "", {2, 0}},
        {"1", "4", "performance nothreads;", {1, 1}},
        {"1", "4", "performance nthreads=2;", {2, 0}},
        {"0", "4", "performance nthreads=3;", {3, 0}},
        {"1", "1", "", {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("THREADS=") + c.threads + " CPUCOUNT=" + c.cpus + " " + c.performance);
        ASSERT_FALSE(host::systemOptions().set("THREADS", c.threads).has_value());
        ASSERT_FALSE(host::systemOptions().set("CPUCOUNT", c.cpus).has_value());
        g_threads = {};
        run(std::string("korvel data=t; class s; model y = ; random int / subject=s; ") + c.performance +
            " run;");
        EXPECT_EQ(g_threads.count, c.seen.count);
        EXPECT_EQ(g_threads.off, c.seen.off);
    }
    host::systemOptions() = host::SystemOptions();
}

}  // namespace

namespace {

// The plot requests as each BY group's estimation entry sees them.
struct PlotsSeen {
    bool present = false;
    double max_points = 0;
    std::vector<KorPlotRequest> requests;
};
std::vector<PlotsSeen> g_plots;

int32_t plots_spy(KorFitContext* ctx) {
    PlotsSeen p;
    if (const KorPlotRequests* r = ctx->plot_requests) {
        p.present = true;
        p.max_points = r->max_points;
        for (const KorPlotRequest* q = r->first; q; q = q->next) p.requests.push_back(*q);
        EXPECT_EQ(r->count, int32_t(p.requests.size()));
    }
    g_plots.push_back(std::move(p));
    return 1;
}

class KorvelPlots : public KorvelRoad {
  protected:
    void SetUp() override {
        KorvelRoad::SetUp();
        std::string csv = "g,s,y\n";
        for (int k = 0; k < 6; ++k) csv += std::string(k < 4 ? "1" : "2") + "," + std::to_string(k % 2) + "," + std::to_string(k * 1.5) + "\n";
        write_data("pl", csv);
        kor_entry_points().init_covparms = plots_spy;
    }
    std::vector<PlotsSeen> plots(const std::string& statements) {
        g_plots.clear();
        run(statements);
        return g_plots;
    }
    int count(const std::string& text) {
        int n = 0;
        for (const std::string& l : host.log()) n += l.find(text) != std::string::npos;
        return n;
    }
};

// (code, variant, default, unpack) of every request.
std::vector<std::array<int32_t, 4>> summary(const PlotsSeen& p) {
    std::vector<std::array<int32_t, 4>> out;
    for (const KorPlotRequest& q : p.requests) out.push_back({q.code, q.variant, q.default_flag, q.unpack});
    return out;
}

TEST_F(KorvelPlots, RequestsAreBuiltAndMerged) {
    using R = std::vector<std::array<int32_t, 4>>;
    // Conditional panels without RANDOM: the marginal panel and one note.
    auto p = plots("korvel data=pl plots=(residualpanel(conditional) studentpanel(blup)); class s; model y = ; run;");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(summary(p[0]), (R{{42, 1, 0, 0}, {43, 1, 0, 0}}));
    EXPECT_EQ(count("Conditional residual plots need a RANDOM statement"), 1);
    EXPECT_EQ(p[0].max_points, 5000);

    // MODEL RESIDUAL's default panels take over PLOTS= UNPACK: one request per variant.
    p = plots("korvel data=pl plots=residualpanel(unpack); class s; model y = / residual;"
              " random int / subject=s; run;");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(summary(p[0]), (R{{42, 2, 1, 0}, {42, 1, 1, 1}, {43, 2, 1, 0}, {43, 1, 1, 0}, {51, 2, 1, 0},
                                {51, 1, 1, 0}}));
    // ONLY drops the defaults; BOTH asks for the two variants; box plots merge their kinds.
    p = plots("korvel data=pl plots(only)=(pearsonpanel(both box) boxplot(fixed student) boxplot(random));"
              " class s; model y = / residual; random int / subject=s; run;");
    ASSERT_EQ(p.size(), 1u);
    ASSERT_EQ(p[0].requests.size(), 4u);
    EXPECT_EQ(summary(p[0]), (R{{51, 2, 0, 0}, {51, 1, 0, 0}, {45, 1, 0, 0}, {45, 2, 0, 0}}));
    EXPECT_EQ(p[0].requests[0].option_a, 1);
    EXPECT_EQ(p[0].requests[2].kind_flags, kPlotKindFixed | kPlotKindRandom);
    EXPECT_EQ(p[0].requests[2].option_a, 1);

    // Influence plots need MODEL INFLUENCE.
    p = plots("korvel data=pl plots=(distance press); class s; model y = ; run;");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(p[0].requests.empty());
    EXPECT_TRUE(host.logContains("The plot DISTANCE needs the INFLUENCE option of the MODEL statement"));
    EXPECT_TRUE(host.logContains("The plot PRESS needs the INFLUENCE option of the MODEL statement"));

    // NONE with another request: a warning and no graphics; NONE alone: no record.
    p = plots("korvel data=pl plots=(none boxplot); class s; model y = ; run;");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_FALSE(p[0].present);
    EXPECT_TRUE(host.logContains("PLOTS=NONE cannot be combined with other plot requests"));
    p = plots("korvel data=pl plots(maxpoints=none)=all; class s; model y = ; run;");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].max_points, DBL_MAX);
    EXPECT_EQ(summary(p[0]), (R{{42, 1, 0, 0}, {43, 1, 0, 0}, {51, 1, 0, 0}, {45, 1, 0, 0}}));
}

// A BY group over MAXPOINTS= has its plots suppressed (noted once per step); a
// later, smaller group has them again.
TEST_F(KorvelPlots, MaxPointsSuppressesPlotsPerGroup) {
    const auto p = plots("korvel data=pl plots(maxpoints=3)=residualpanel; by g; class s; model y = ; run;");
    ASSERT_EQ(p.size(), 2u);
    ASSERT_EQ(p[0].requests.size(), 1u);
    EXPECT_EQ(p[0].max_points, 3);
    EXPECT_EQ(p[0].requests[0].suppressed, 1);
    EXPECT_EQ(p[1].requests[0].suppressed, 0);
    EXPECT_EQ(count("more observations than PLOTS(MAXPOINTS=3)"), 1);
}

}  // namespace

namespace {

// The subject lists of the matrix displays, as the estimation entry sees them.
std::vector<std::vector<int32_t>> g_displays;
std::vector<int32_t> display(const int32_t* l) { return l ? std::vector<int32_t>(l, l + 1 + l[0]) : std::vector<int32_t>{}; }
int32_t display_spy(KorFitContext* ctx) {
    g_displays = {display(ctx->random_v_list), display(ctx->random_vcorr_list), display(ctx->random_vi_list),
                  display(ctx->repeated_r_list), display(ctx->repeated_rcorr_list)};
    return 1;
}

TEST_F(KorvelRoad, MatrixDisplayListsAccumulateOverStatements) {
    write_data("dl", "s,t,y\n1,1,2\n1,2,3\n2,1,4\n2,2,6\n3,1,1\n3,2,2\n");
    kor_entry_points().init_covparms = display_spy;
    g_displays.clear();
    run("korvel data=dl; class s t; model y = ; random int / subject=s v=2 3 vcorr;"
        " random t / subject=s v=5; repeated / subject=s r rcorr=1,3; run;");
    using V = std::vector<int32_t>;
    ASSERT_EQ(g_displays.size(), 5u);
    // Subject numbers from 1 become indexes from 0, like the option alone.
    EXPECT_EQ(g_displays[0], (V{3, 1, 2, 4}));  // V over both RANDOM statements
    EXPECT_EQ(g_displays[1], (V{1, 0}));        // VCORR without numbers
    EXPECT_EQ(g_displays[2], V{});              // VI not asked for
    EXPECT_EQ(g_displays[3], (V{1, 0}));
    EXPECT_EQ(g_displays[4], (V{2, 0, 2}));
}

}  // namespace

namespace {

// What statement processing made of PARMS and the option data sets.
struct OptionsSeen {
    int32_t method = -1, iterate = -1, hold = -1, lower = -1, upper = -1, sscp = -1, profile = -1;
    int32_t nq = -1;
    bool gdata = false, ldata = false, no_bound = false;
    std::vector<double> lowerb;
};
OptionsSeen g_options;
int32_t options_spy(KorFitContext* ctx) {
    OptionsSeen o;
    o.method = ctx->estimation_method;
    o.iterate = ctx->iterate;
    o.hold = ctx->parms_hold;
    o.lower = ctx->lowerb_count;
    o.upper = ctx->upperb_count;
    o.sscp = ctx->repeated_sscp;
    o.profile = ctx->profile_kind;
    o.nq = ctx->n_cov_params;
    o.gdata = ctx->gdata != nullptr;
    o.ldata = ctx->random_ldata && ctx->random_ldata[0];
    o.no_bound = ctx->no_bound;
    if (ctx->lowerb) o.lowerb.assign(ctx->lowerb, ctx->lowerb + ctx->lowerb_count);
    g_options = o;
    return 1;
}

TEST_F(KorvelRoad, ParmsAndOptionDataSets) {
    write_data("po", "s,t,y\n1,1,2\n1,2,3\n2,1,4\n2,2,6\n3,1,1\n3,2,2\n");
    write_data("gm", "row,col1,value\n1,1,2\n");
    kor_entry_points().init_covparms = options_spy;
    run("korvel data=po; class s t; model y = ; random int / subject=s;"
        " parms (1) (2) / lowerb=0, 0.5 upperb=10 10 hold=1 noiter nobound; run;");
    EXPECT_EQ(g_options.iterate, 0);
    EXPECT_EQ(g_options.hold, 1);
    EXPECT_EQ(g_options.lowerb, (std::vector<double>{0, 0.5}));
    EXPECT_EQ(g_options.upper, 2);
    EXPECT_TRUE(g_options.no_bound);
    // ANOVA methods give way to REML with PARMS; SSCP is dropped.
    run("korvel data=po method=type3; class s t; model y = ; random s; parms (1) (2); run;");
    EXPECT_TRUE(host.logContains("METHOD=TYPE1, TYPE2 and TYPE3 cannot be used with a PARMS statement"));
    EXPECT_EQ(g_options.method, 0);
    EXPECT_EQ(g_options.iterate, 1);
    run("korvel data=po; class s t; model y = ; repeated / subject=s type=un sscp; parms (1) (2) (3); run;");
    EXPECT_TRUE(host.logContains("REPEATED SSCP cannot be used with a PARMS statement"));
    EXPECT_EQ(g_options.sscp, 0);
    // GDATA= fixes G: no G-side parameters; the residual variance is the one
    // parameter, of the implicit REPEATED statement.
    run("korvel data=po; class s t; model y = ; random int / subject=s gdata=gm ldata=gm; run;");
    EXPECT_TRUE(g_options.gdata);
    EXPECT_TRUE(g_options.ldata);
    EXPECT_EQ(g_options.profile, 1);
    EXPECT_EQ(g_options.nq, 1);
}

}  // namespace

namespace {

// Option fields that no table shows: the statements set each of them.
struct FieldsSeen {
    int seq = -1, pder = -1, pother = -1, itdetails = -1, absolute = -1, rational = -1, ord = -1, ratio = -1;
    int vciry = -1, vciy = -1, vir = -1, viy = -1, vdiag = -1, general = -1, local_var = -1;
    double pom_der = 0, pom_tol = 0;
};
FieldsSeen g_fields;
int32_t fields_spy(KorFitContext* ctx) {
    g_fields = FieldsSeen{ctx->seq,          ctx->print_derivatives, ctx->print_other, ctx->iteration_details,
                          ctx->absolute_conv, ctx->rational,         ctx->ord,         ctx->print_ratio,
                          ctx->model_vciry,  ctx->model_vciy,       ctx->model_vir,   ctx->model_viy,
                          ctx->model_vdiag,  ctx->general_cov_path, ctx->local_var,   ctx->pom_der,
                          ctx->pom_tol};
    return 1;
}

TEST_F(KorvelRoad, OptionFieldsAreSet) {
    write_data("of", "s,y\n1,2\n1,3\n2,4\n2,6\n3,1\n3,2\n");
    kor_entry_points().init_covparms = fields_spy;
    run("korvel data=of seq pder pother itdetails absolute rational ord ratio; class s; model y = / vciry vciy vir"
        " viy vdiag; repeated / subject=s localvar pomder=0.01 pomtol=1e-6; run;");
    const FieldsSeen& f = g_fields;
    for (int v : {f.seq, f.pder, f.pother, f.itdetails, f.absolute, f.rational, f.ord, f.ratio, f.vciry, f.vciy,
                  f.vir, f.viy, f.vdiag, f.general, f.local_var})
        EXPECT_EQ(v, 1);
    EXPECT_EQ(f.pom_der, 0.01);
    EXPECT_EQ(f.pom_tol, 1e-6);
    run("korvel data=of; class s; model y = ; repeated / subject=s; run;");
    for (int v : {g_fields.seq, g_fields.pder, g_fields.vir, g_fields.general, g_fields.local_var}) EXPECT_EQ(v, 0);
    EXPECT_EQ(g_fields.pom_der, 0.001);
    EXPECT_EQ(g_fields.pom_tol, 1e-8);
    kor_entry_points().init_covparms = kor_builtin_entry_points().init_covparms;
}

}  // namespace
