// The result tables of a PELTRAX fit through the test host. A fake fit
// leaves R's logistic regression of the same file (data/logit_reference.R)
// in the fit context; the tables must show it and what follows from it
// (t, p, limits, correlations, the inverse, the information criteria) to
// R's digits. Every table is saved at full precision and read back.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/host_context.h"
#include "host/core/pool.h"
#include "host/core/run_config.h"
#include "host/data/data_context.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/peltrax_main.h"
#include "peltrax/driver/stages.h"
#include "peltrax/results/results.h"

namespace ovr::peltrax {
namespace {

namespace fs = std::filesystem;

// Reads name,value lines into a map, dropping the header line and splitting at the first comma, so
// "est1,0.5" gives out["est1"] = 0.5. A repeated name keeps its last value, and a value that is
// not a number makes std::stod throw. A file that cannot be opened gives an empty map; the failure
// then surfaces at the first r.at() that uses it. The default path is relative, so the tests
// depend on the directory they are started from.
std::map<std::string, double> reference(const char* file = "tests/data/logit_reference.csv") {
    std::map<std::string, double> out;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t c = line.find(',');
        out[line.substr(0, c)] = std::stod(line.substr(c + 1));
    }
    return out;
}

// A saved table: its header and rows of cells.
struct Csv {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
    // Exact, case-sensitive match on the header; -1 when the column is absent.
    int col(const std::string& n) const {
        for (size_t k = 0; k < names.size(); ++k)
            if (names[k] == n) return int(k);
        return -1;
    }
    // Two kinds of failure are kept apart: an absent column or row gives -12345, while a cell that
    // is not wholly a number, such as ".", gives NaN. A test for a missing value can therefore use
    // isnan and still fail when the column itself is gone. Rows are indexed without a length
    // check, so a row must have as many cells as the header.
    double num(size_t r, const std::string& n) const {
        const int c = col(n);
        if (c < 0 || r >= rows.size()) return -12345.0;
        const std::string& s = rows[r][size_t(c)];
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        return end != s.c_str() && *end == '\0' ? v : NAN;
    }
    // Gives "?" for an absent column or row, so that it differs from an empty cell. Trailing
    // blanks go first, then the surrounding quotes, which split() leaves on the cell; blanks
    // inside the quotes stay.
    std::string text(size_t r, const std::string& n) const {
        const int c = col(n);
        if (c < 0 || r >= rows.size()) return "?";
        std::string s = rows[r][size_t(c)];
        while (!s.empty() && s.back() == ' ') s.pop_back();
        if (s.size() >= 2 && s.front() == '"') s = s.substr(1, s.size() - 2);
        return s;
    }
};

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char ch : line) {
        if (ch == '"') quoted = !quoted;
        if (ch == ',' && !quoted) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    out.push_back(cur);
    return out;
}

// A file that is absent or empty gives no names and no rows, whereas a table saved with a header
// alone has names. ModelWithoutEffectsHasNoTestsOfFixedEffects relies on that difference.
Csv read_csv(const fs::path& p) {
    Csv t;
    std::ifstream in(p);
    std::string line;
    if (!std::getline(in, line)) return t;
    t.names = split(line);
    while (std::getline(in, line)) t.rows.push_back(split(line));
    return t;
}

// What the fake fit leaves: R's estimates in full (5 columns, the singular
// one included) or compressed (4) storage.
struct FakeFit {
    bool compressed = false;
    // Negative leaves the pool's settings alone; 0 makes the first allocation after the fake's own
    // ones fail.
    int64_t fail_after = -1;  // pool allocations the tables may make before they fail
    uint8_t coef_wanted = 0;  // the Coef tables asked for (bit t-1: Type t)
    std::map<std::string, double> r;
    std::map<std::string, double> cov;  // the covariance-parameter reference
};
// Global because the estimate stage is a plain function that receives nothing but the context.
// SetUp reloads the two references but not the switches, so a value set by one test is still there
// for the next in the same process. A test that depends on a switch has to set it, and one that
// sets fail_after or coef_wanted puts it back.
FakeFit g_fit;

// Stands in for the estimate stage: it fills a PelFitSummary from the reference values, hangs it
// on the context, and then runs the real inference and table printing. It ignores the MODEL
// statement, so the numbers are those of the logistic fit whatever program is run. A reference
// name that is absent makes at() throw.
int32_t fake_estimate(PelFitContext* ctx) {
    const auto& r = g_fit.r;
    auto* s = proc_new<PelFitSummary>(ctx);
    // Design: Intercept, a=p, a=q, a=r (singular), x.
    static const char pivots[] = "11101";
    const int stored[5] = {1, 2, 3, 0, 4};  // R's position (1-based), 0 for the singular column
    const int n = g_fit.compressed ? 4 : 5;
    // Full storage gives {1, 2, 3, 0, 4}, compressed {1, 2, 3, 4}. The loops below work through
    // this map, so both layouts are filled by the same code.
    std::vector<int> at;  // stored position -> R position
    for (int j = 0; j < 5; ++j)
        if (!g_fit.compressed || stored[j] != 0) at.push_back(stored[j]);
    s->solution = proc_new<double>(ctx, n);
    // Lower triangle packed by rows, element (i, j) with j <= i at i(i+1)/2 + j: 15 values in full
    // storage, 10 in compressed. The covariance of x with a=q is at 10 + 2 = 12 in full storage
    // and at 6 + 2 = 8 in compressed, and in both it is read from "cov43".
    s->covb = proc_new<double>(ctx, n * (n + 1) / 2);
    for (int i = 0; i < n; ++i) {
        s->solution[i] = at[size_t(i)] ? r.at("est" + std::to_string(at[size_t(i)])) : 0.0;
        for (int j = 0; j <= i; ++j) {
            const int ri = at[size_t(i)], rj = at[size_t(j)];
            s->covb[i * (i + 1) / 2 + j] =
                ri && rj ? r.at("cov" + std::to_string(ri) + std::to_string(rj)) : 0.0;
        }
    }
    // One character per design column in either storage, with 0 for the singular a=r. In
    // compressed storage this is what tells which column was left out. The array is static because
    // the summary keeps the pointer after this function returns.
    s->pivots = pivots;
    // R's Hessian, stored like the covariance.
    auto* hess = proc_new<double>(ctx, n * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            const int ri = at[size_t(i)], rj = at[size_t(j)];
            hess[i * (i + 1) / 2 + j] = ri && rj ? r.at("hess" + std::to_string(ri) + std::to_string(rj)) : 0.0;
        }
    s->hessian = hess;
    s->fixed_optimised = 1;
    s->hessian_scale = 1;
    // The four columns that have an estimate, the singular one not counted; the same in both
    // storages.
    s->rank = 4;
    s->compressed = g_fit.compressed;
    s->cl = 1;
    s->alpha = 0.05;
    s->small_tolerance = 1e-300;
    s->singular_tolerance = 1e-12;
    auto* df = proc_new<double>(ctx, 3);
    for (int e = 0; e < 3; ++e) df[e] = r.at("rdf");
    s->effect_df = df;
    auto* d = proc_new<PelDistStats>(ctx);
    // Stored on the scale the objective factor 2 turns into -2 log L.
    d->objective = r.at("m2ll") / 2;
    d->aic = r.at("aic") / 2;
    d->aicc = r.at("aicc") / 2;
    d->bic = r.at("bic") / 2;
    d->caic = r.at("caic") / 2;
    d->hqic = r.at("hqic") / 2;
    // Unlike the criteria above, Pearson's chi-square is stored whole: the tests expect it in the
    // table unscaled.
    d->pearson_chisq = r.at("pearson");
    d->cond_objective = r.at("m2ll") / 2;
    d->code = kDistBinary;
    s->dist_stats = d;
    s->dist_stat_count = 1;
    s->objective_factor = 2;
    s->true_likelihood = 1;
    s->variance_function = 1;
    s->freq_used = 24;
    s->residual_df = r.at("rdf");
    // X'X of the design from the file, for the hypotheses of the tests.
    std::ifstream in("tests/data/logit.csv");
    std::string line;
    std::getline(in, line);
    // Stays in full storage, 5 * 6 / 2 = 15 values, even when the solution is compressed, so the
    // tests of effects have to match the two layouts. The sums below start from what proc_new
    // hands out and so count on zeroed memory.
    auto* xpx = proc_new<double>(ctx, 15);
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split(line);
        // Built by hand in the order Intercept, a=p, a=q, a=r, x. A line with a=q and x=1.5 gives
        // {1, 0, 1, 0, 1.5} and adds 1.5 at element (4,2) and 2.25 at (4,4).
        const double row[5] = {1, f[0] == "p" ? 1.0 : 0.0, f[0] == "q" ? 1.0 : 0.0, f[0] == "r" ? 1.0 : 0.0,
                               std::stod(f[1])};
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j <= i; ++j) xpx[i * (i + 1) / 2 + j] += row[i] * row[j];
    }
    s->xpx = xpx;
    s->chisq = 1;
    // One bit per type as in coef_wanted: 6 is bits 1 and 2, which is Types 2 and 3. This is why
    // Tests2 and Tests3 are expected and Tests1 is not.
    s->tests_wanted = 6;
    s->coef_wanted = g_fit.coef_wanted;
    // Inference and table printing get nothing but the context, so this is how they reach the
    // summary. The fields set below still count, since they are written through the same pointer.
    ctx->fit_summary = s;
    // Covariance parameters of R's random-intercept fit.
    static const PelCovParmRow parms[] = {{"Intercept", "g", 0, 1, 1}, {"Residual", nullptr, 1, 1, 1}};
    auto* theta = proc_new<double>(ctx, 2);
    // The packed triangle of a 2 by 2 matrix, in the order a11, a21, a22. Its rows follow the
    // order of parms and theta, which must agree.
    auto* asy = proc_new<double>(ctx, 3);
    theta[0] = g_fit.cov.at("est1");
    theta[1] = g_fit.cov.at("est2");
    asy[0] = g_fit.cov.at("a11");
    asy[1] = g_fit.cov.at("a21");
    asy[2] = g_fit.cov.at("a22");
    s->cov_parms = parms;
    s->cov_parm_count = 2;
    s->cov_values = theta;
    s->asy_cov = asy;
    s->wald_z = 1;
    s->wald_cl = 1;
    s->odds_ratios = 1;
    s->convergence_reason = "Convergence criterion (GCONV=1E-8) satisfied.";
    s->g_side = 1;
    s->g_positive_definite = 1;
    // Set after the fake's own allocations, so that the count covers just inference and tables.
    // Set earlier, small counts would make the fake itself run out and the tables would not be
    // reached.
    if (g_fit.fail_after >= 0) host::setPoolSettings({g_fit.fail_after, false});
    // The summary above holds estimates and covariances but no standard errors, t values, p-values
    // or limits. What the tests compare of those is therefore worked out from here on, which is
    // why this comes before printing.
    postfit_inference(ctx);
    print_result_tables(ctx, 13);
    print_result_tables(ctx, 14);
    print_result_tables(ctx, 15);
    print_result_tables(ctx, 36);
    for (int32_t code : {6, 7, 8, 9, 12, 46}) print_result_tables(ctx, code);
    // Codes without a table here print nothing.
    for (int32_t code : {-1, 11, 18, 27, 35, 38, 39, 49, 1000}) print_result_tables(ctx, code);
    return 0;
}

// Runs a step through the test host with the fake estimate stage in place and reads the tables it
// saved back from disk. SetUp prepares a directory and the global settings, run() executes a
// program, and table() finds a result by name. A test that runs several steps shares one output
// directory between them and must empty it in between if old tables could be mistaken for new
// ones.
class ResultTables : public ::testing::Test {
  protected:
    host::testkit::TestHost host;
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ovr-peltrax-results-" + std::to_string(::getpid()));
        // The name depends on the process alone, so tests in one process reuse it. Output kept
        // from an earlier test would otherwise be found by table().
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        fs::copy_file("tests/data/logit.csv", dir / "logit.csv");
        host::runConfig().dataDir = dir.string();
        host::runConfig().outDir = (dir / "out").string();
        host::runConfig().saveTables = true;
        host::data::reset_session();
        bind_host(host.object(), nullptr);
        peltrax_stages() = default_stages();
        // Replaced on a fresh copy of the defaults, so the stages around the estimate, such as
        // reading the data and building the design, are the real ones.
        peltrax_stages().estimate_model = &fake_estimate;
        route_groups_to_estimate_model(peltrax_stages());
        g_fit.r = reference();
        g_fit.cov = reference("tests/data/covparms_reference.csv");
    }
    void TearDown() override {
        // The stage table is global: without this, later tests in the process would go on using
        // the fake fit.
        peltrax_stages() = default_stages();
        host::runConfig().saveTables = false;
        host::data::reset_session();
        if (std::getenv("OVR_KEEP_TEST_OUTPUT") == nullptr) fs::remove_all(dir);
    }
    host::StepResult run(const std::string& text) {
        return host.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, text);
    }
    // The saved table of that name (member names are lower case).
    Csv table(const std::string& name) {
        std::string want = "_" + name + ".csv";
        for (char& c : want) c = char(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& e : fs::directory_iterator(dir / "out")) {
            const std::string f = e.path().filename().string();
            if (f.size() > want.size() && f.compare(f.size() - want.size(), want.size(), want) == 0 &&
                f.find('_') == f.size() - want.size())
                return read_csv(e.path());
        }
        return {};
    }
    std::string log() const {
        std::string s;
        for (const std::string& l : host.log()) s += l + "\n";
        return s;
    }
};

constexpr const char* kProgram = "peltrax data=logit; class a y; model y = a x / dist=binary;";

// The tolerance is relative above 1 and absolute below it: 2.5e-7 for a wanted 250, 1e-9 for a
// wanted 0.001. For very small p-values this shows just that both are near zero. NaN, which num()
// gives for a missing value, fails.
void expect_close(double got, double want, const std::string& what) {
    EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
}

TEST_F(ResultTables, EstimatesCovarianceAndFitStatisticsMatchR) {
    // Both storages must print the same five rows, so the compressed pass checks that the tables
    // put the singular column back in its place.
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed storage" : "full storage");
        g_fit.compressed = compressed;
        // Tables left by the first pass would otherwise satisfy the second even if it wrote none.
        for (const auto& e : fs::directory_iterator(dir / "out")) fs::remove(e.path());
        const host::StepResult res = run(kProgram);
        EXPECT_LT(res.status, 1012) << log();
        const auto& r = g_fit.r;
        const Csv pe = table("ParameterEstimates");
        ASSERT_EQ(pe.rows.size(), 5u) << log();
        // Table row to position in R's fit, counted from 1, with 0 for a=r, which R does not
        // estimate. These are the same positions that fake_estimate stores.
        const int rpos[5] = {1, 2, 3, 0, 4};
        const char* levels[5] = {"", "p", "q", "r", ""};
        for (size_t row = 0; row < 5; ++row) {
            EXPECT_EQ(pe.text(row, "a"), levels[row]);
            const int k = rpos[row];
            if (k == 0) {
                // The singular column: estimate 0, nothing else.
                EXPECT_EQ(pe.num(row, "Estimate"), 0.0);
                // NaN comes from a cell that is present but not numeric. A column that is not in
                // the table gives -12345, so this also checks that the columns exist.
                for (const char* c : {"StdErr", "DF", "tValue", "Probt", "Lower", "Upper"})
                    EXPECT_TRUE(std::isnan(pe.num(row, c))) << c;
                continue;
            }
            const std::string i = std::to_string(k);
            expect_close(pe.num(row, "Estimate"), r.at("est" + i), "estimate " + i);
            expect_close(pe.num(row, "StdErr"), r.at("se" + i), "se " + i);
            expect_close(pe.num(row, "DF"), r.at("rdf"), "df " + i);
            expect_close(pe.num(row, "tValue"), r.at("t" + i), "t " + i);
            expect_close(pe.num(row, "Probt"), r.at("p" + i), "p " + i);
            expect_close(pe.num(row, "Lower"), r.at("lower" + i), "lower " + i);
            expect_close(pe.num(row, "Upper"), r.at("upper" + i), "upper " + i);
        }
        EXPECT_EQ(pe.text(0, "Effect"), "Intercept");
        EXPECT_EQ(pe.text(4, "Effect"), "x");

        // CovB, CorrB and CovBI: R's vcov, cov2cor and solve(vcov); the
        // singular row and column are 0 (1 on the CorrB diagonal).
        const Csv covb = table("CovB"), corrb = table("CorrB"), covbi = table("CovBI");
        ASSERT_EQ(covb.rows.size(), 5u);
        ASSERT_EQ(corrb.rows.size(), 5u);
        ASSERT_EQ(covbi.rows.size(), 5u);
        for (size_t i = 0; i < 5; ++i)
            for (size_t j = 0; j < 5; ++j) {
                const std::string c = "Col" + std::to_string(j + 1);
                const int ri = rpos[i], rj = rpos[j];
                // Row and column positions side by side, such as "23". The whole square is
                // compared, so the reference needs both "cov23" and "cov32", although the fake
                // reads the lower triangle alone.
                const std::string key = std::to_string(ri) + std::to_string(rj);
                const std::string where = std::to_string(i) + "," + std::to_string(j);
                if (ri == 0 || rj == 0) {
                    EXPECT_EQ(covb.num(i, c), 0.0) << where;
                    EXPECT_EQ(covbi.num(i, c), 0.0) << where;
                    EXPECT_EQ(corrb.num(i, c), i == j ? 1.0 : 0.0) << where;
                    continue;
                }
                expect_close(covb.num(i, c), r.at("cov" + key), "cov " + where);
                expect_close(corrb.num(i, c), r.at("corr" + key), "corr " + where);
                // One absolute tolerance for the whole matrix, scaled by its first element.
                // Inverting loses digits, and the small elements would not hold a bound relative
                // to their own size.
                EXPECT_NEAR(covbi.num(i, c), r.at("inv" + key), 1e-8 * std::fabs(r.at("inv11"))) << "inv " << where;
            }
        EXPECT_EQ(covb.num(3, "Row"), 4.0);
        // The Hessian of the negative log likelihood (optimHess), the singular
        // column 0 in either storage.
        const Csv hess = table("Hessian");
        ASSERT_EQ(hess.rows.size(), 5u);
        for (size_t i = 0; i < 5; ++i)
            for (size_t j = 0; j < 5; ++j) {
                const std::string c = "Col" + std::to_string(j + 1);
                const int ri = rpos[i], rj = rpos[j];
                if (ri == 0 || rj == 0)
                    EXPECT_EQ(hess.num(i, c), 0.0);
                else
                    expect_close(hess.num(i, c), r.at("hess" + std::to_string(ri) + std::to_string(rj)), "hessian " + c);
            }

        const Csv fit = table("FitStatistics");
        // Listed in the order of the table's rows, which are compared by position. The last,
        // Pearson over its degrees of freedom, is not in the fake summary and has to be computed
        // for the table.
        const std::vector<std::string> keys = {"m2ll", "aic", "aicc", "bic", "caic", "hqic", "pearson", "pearson_df"};
        ASSERT_EQ(fit.rows.size(), keys.size()) << log();
        for (size_t k = 0; k < keys.size(); ++k) expect_close(fit.num(k, "Value"), r.at(keys[k]), keys[k]);
        EXPECT_EQ(fit.text(0, "Descr"), "-2 Log Likelihood");
        const Csv cond = table("CondFitStatistics");
        ASSERT_EQ(cond.rows.size(), 3u);
        EXPECT_EQ(cond.text(0, "Descr"), "-2 log L(y | r. effects)");
        expect_close(cond.num(0, "Value"), r.at("m2ll"), "conditional -2 log L");
        expect_close(cond.num(1, "Value"), r.at("pearson"), "conditional Pearson");
        expect_close(cond.num(2, "Value"), r.at("pearson_df"), "conditional Pearson / df");

        // The tables before the fit, and no table for the codes that have none.
        std::set<std::string> csv;
        for (const auto& e : fs::directory_iterator(dir / "out")) {
            const std::string f = e.path().filename().string();
            // Keeps what follows the first underscore, so "01_covb.csv" counts as "covb.csv".
            // Other files in the directory are passed over.
            if (f.size() > 4 && f.substr(f.size() - 4) == ".csv") csv.insert(f.substr(f.find('_') + 1));
        }
        // Compared as a whole set, so an extra table fails as surely as an absent one. Coef is not
        // listed because coef_wanted is 0 here. A new table that prints by default has to be
        // added.
        const std::set<std::string> want = {"modelinfo.csv", "classlevels.csv", "nobs.csv", "responseprofile.csv",
                                            "dimensions.csv", "parameterestimates.csv", "covb.csv", "corrb.csv",
                                            "covbi.csv", "fitstatistics.csv", "tests2.csv", "tests3.csv",
                                            "covparms.csv", "oddsratios.csv", "asycov.csv", "asycorr.csv",
                                            "convergencestatus.csv", "hessian.csv",
                                            "condfitstatistics.csv"};
        EXPECT_EQ(csv, want);
    }
}

// Type 2 and 3 tests: Wald chi-square, F and their p-values as car::Anova
// gives them; the intercept has no row.
TEST_F(ResultTables, TestsOfFixedEffectsMatchR) {
    // Compressed on purpose: the solution has four columns while X'X keeps five, so the hypotheses
    // have to be carried from one layout to the other.
    g_fit.compressed = true;
    run(kProgram);
    const auto& r = g_fit.r;
    for (int type : {2, 3}) {
        SCOPED_TRACE(type);
        const Csv t = table("Tests" + std::to_string(type));
        ASSERT_EQ(t.rows.size(), 2u) << log();
        const char* effects[] = {"a", "x"};
        for (size_t k = 0; k < 2; ++k) {
            // Forms names such as "t2_a_", to which the statistic is added: "t2_a_chisq".
            const std::string key = "t" + std::to_string(type) + "_" + effects[k] + "_";
            EXPECT_EQ(t.text(k, "Effect"), effects[k]);
            EXPECT_EQ(t.num(k, "NumDF"), r.at(key + "df"));
            EXPECT_EQ(t.num(k, "DenDF"), r.at("rdf"));
            expect_close(t.num(k, "ChiSq"), r.at(key + "chisq"), key + "chisq");
            expect_close(t.num(k, "FValue"), r.at(key + "f"), key + "f");
            expect_close(t.num(k, "ProbF"), r.at(key + "pf"), key + "pf");
            expect_close(t.num(k, "ProbChiSq"), r.at(key + "pchisq"), key + "pchisq");
        }
    }
}

// Variances are tested one-sided (half the chi-square tail) with limits
// from the chi-square with 2 Z^2 df, against lme4 and numDeriv.
TEST_F(ResultTables, CovarianceParametersMatchR) {
    run(kProgram);
    const auto& r = g_fit.cov;
    const Csv t = table("CovParms");
    ASSERT_EQ(t.rows.size(), 2u) << log();
    EXPECT_EQ(t.text(0, "CovParm"), "Intercept");
    EXPECT_EQ(t.text(0, "Subject"), "g");
    EXPECT_EQ(t.text(1, "Subject"), "");
    for (size_t k = 0; k < 2; ++k) {
        const std::string i = std::to_string(k + 1);
        expect_close(t.num(k, "Estimate"), r.at("est" + i), "estimate " + i);
        expect_close(t.num(k, "StdErr"), r.at("se" + i), "se " + i);
        expect_close(t.num(k, "ZValue"), r.at("z" + i), "z " + i);
        expect_close(t.num(k, "ProbZ"), r.at("p" + i), "p " + i);
        // Purely relative, looser than expect_close, and it needs a positive reference limit,
        // since a negative one would make the tolerance negative.
        EXPECT_NEAR(t.num(k, "LowerWaldCL"), r.at("lower" + i), 1e-7 * r.at("lower" + i)) << i;
        EXPECT_NEAR(t.num(k, "UpperWaldCL"), r.at("upper" + i), 1e-7 * r.at("upper" + i)) << i;
    }
    // The asymptotic covariance as given, and its correlation form.
    const Csv cov = table("AsyCov"), corr = table("AsyCorr");
    ASSERT_EQ(cov.rows.size(), 2u);
    ASSERT_EQ(corr.rows.size(), 2u);
    // The full symmetric matrix from the three stored values. The correlation expected off the
    // diagonal is a21 / sqrt(a11 * a22).
    const double a[2][2] = {{r.at("a11"), r.at("a21")}, {r.at("a21"), r.at("a22")}};
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 2; ++j) {
            const std::string c = "CovP" + std::to_string(j + 1);
            expect_close(cov.num(i, c), a[i][j], "asycov " + c);
            expect_close(corr.num(i, c), a[i][j] / std::sqrt(a[i][i] * a[j][j]), "asycorr " + c);
        }
    // Exactly 1, where the loop above would accept a rounding error.
    EXPECT_EQ(corr.num(1, "CovP2"), 1.0);
    EXPECT_EQ(cov.text(1, "CovParm"), "Residual");
}

// Odds ratios: exp of the coefficients against the last level and of a unit
// change of x, with exp of the Wald limits, as R's glm gives them.
TEST_F(ResultTables, OddsRatiosMatchR) {
    run(kProgram);
    const auto& r = g_fit.r;
    const Csv t = table("OddsRatios");
    ASSERT_EQ(t.rows.size(), 3u) << log();
    const char* labels[] = {"a p versus r", "a q versus r", "x (one unit)"};
    for (size_t k = 0; k < 3; ++k) {
        // Position 1 is the intercept, which has no odds ratio, so row 0 reads "est2".
        const std::string i = std::to_string(k + 2);  // R's ap, aq, x
        EXPECT_EQ(t.text(k, "Label"), labels[k]);
        expect_close(t.num(k, "Estimate"), std::exp(r.at("est" + i)), "odds ratio " + i);
        expect_close(t.num(k, "Lower"), std::exp(r.at("lower" + i)), "lower " + i);
        expect_close(t.num(k, "Upper"), std::exp(r.at("upper" + i)), "upper " + i);
        EXPECT_EQ(t.num(k, "DF"), r.at("rdf"));
    }
}

// A table whose pool block cannot be had ends the step with 1016, at
// whichever allocation the pool runs dry, and never reads a null block.
TEST_F(ResultTables, ExhaustedPoolEndsTheStepWith1016) {
    int failures = 0;
    // Allows one more allocation in each run until a run gets through, so every point of failure
    // up to there is visited once. The bound of 400 just keeps the loop finite.
    for (int64_t k = 0; k < 400; ++k) {
        g_fit.fail_after = k;
        const host::StepResult res = run(kProgram);
        // Lifted straight after the step, before anything else uses the pool; the next run sets
        // its own limit.
        host::setPoolSettings({});
        if (res.status < 1012) break;  // every table had its blocks
        EXPECT_EQ(res.status, 1016) << "failing after " << k << " blocks\n" << log();
        ++failures;
    }
    g_fit.fail_after = -1;
    // Guards against passing for nothing: if the limit had no effect, the first run would succeed
    // and the loop would end with no failure seen.
    EXPECT_GT(failures, 5);
}

// The distribution, link and technique rows by the MODEL statement.
TEST_F(ResultTables, ModelInfoNamesDistributionLinkAndTechnique) {
    struct Case {
        const char* model;
        const char* dist;
        const char* link;
        const char* technique;
    };
    const Case cases[] = {
        {"model x = a / dist=poisson;", "Poisson", "Log", "Maximum Likelihood"},
        {"model x = a / dist=t(4.5);", "t with 4.5 df", "Identity", "Maximum Likelihood"},
        {"model x = a / dist=gamma link=log;", "Gamma", "Log", "Maximum Likelihood"},
        {"model x = a / dist=binomial link=probit;", "Binomial", "Probit", "Maximum Likelihood"},
        {"model x = a / dist=normal;", "Normal", "Identity", "Restricted Maximum Likelihood"},
        {"model y = a / dist=binary link=cloglog;", "Binary", "Complementary log-log", "Maximum Likelihood"},
    };
    // The fake leaves the same kDistBinary summary for every case, so the differing names expected
    // here have to come from the MODEL statement and its default link.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        for (const auto& e : fs::directory_iterator(dir / "out")) fs::remove(e.path());
        run(std::string("peltrax data=logit; class a y; ") + c.model);
        const Csv info = table("ModelInfo");
        std::map<std::string, std::string> rows;
        for (size_t k = 0; k < info.rows.size(); ++k) rows[info.text(k, "Descr")] = info.text(k, "Value");
        // A row that is absent reads as an empty string through operator[], so it fails the
        // comparison and does not throw.
        EXPECT_EQ(rows["Response Distribution"], c.dist) << log();
        EXPECT_EQ(rows["Link Function"], c.link);
        EXPECT_EQ(rows["Estimation Technique"], c.technique);
    }
}

// A MODEL statement that names no effect asks for no tests and no
// coefficients, whatever is requested: no table of tests with no row (or
// only the intercept's). One effect brings them back. (The fit here asks
// for the Type 2 and 3 tests and every Coef table.)
TEST_F(ResultTables, ModelWithoutEffectsHasNoTestsOfFixedEffects) {
    const struct {
        const char* model;
        bool tests;
    } cases[] = {
        {"model y = / dist=binary;", false},
        {"model y = / dist=binary intercept;", false},
        {"model y = a / dist=binary;", true},
    };
    // Bits 0 to 2, the Coef tables of Types 1, 2 and 3.
    g_fit.coef_wanted = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        for (const auto& e : fs::directory_iterator(dir / "out")) fs::remove(e.path());
        run(std::string("peltrax data=logit; class a y; ") + c.model);
        // No table at all: not one with a header and no row.
        for (const char* t : {"Tests2", "Tests3", "Coef"}) {
            const Csv saved = table(t);
            // No names means no file was saved; checking the rows alone would also accept a table
            // with just a header.
            EXPECT_EQ(saved.names.empty(), !c.tests) << t << "\n" << log();
            EXPECT_EQ(saved.rows.empty(), !c.tests) << t;
        }
        EXPECT_FALSE(table("ParameterEstimates").rows.empty()) << log();
    }
    g_fit.coef_wanted = 0;
}

// The level weights of METHOD=QUAD have ModelInfo rows of their own: the
// OBSWEIGHT= variable, and the WEIGHT= variables of the RANDOM statements;
// a fit without them has neither row.
TEST_F(ResultTables, ModelInfoNamesTheLevelWeights) {
    const struct {
        const char* statements;
        const char* observation;
        const char* random;
    } cases[] = {
        {"model y = a / dist=binary obsweight=x; random intercept / subject=a weight=x;", "x", "x"},
        {"model y = a / dist=binary obsweight=x; random intercept / subject=a;", "x", nullptr},
        {"model y = a / dist=binary; random intercept / subject=a weight=x;", nullptr, "x"},
        {"model y = a / dist=binary; random intercept / subject=a;", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statements);
        for (const auto& e : fs::directory_iterator(dir / "out")) fs::remove(e.path());
        run(std::string("peltrax data=logit method=quad; class a y; ") + c.statements);
        const Csv info = table("ModelInfo");
        ASSERT_FALSE(info.rows.empty()) << log();
        std::map<std::string, std::string> rows;
        for (size_t k = 0; k < info.rows.size(); ++k) rows[info.text(k, "Descr")] = info.text(k, "Value");
        // Counted before operator[] is used below, because that would insert an absent row and
        // spoil the count.
        EXPECT_EQ(rows.count("Observation Weight Variable"), c.observation ? 1u : 0u);
        EXPECT_EQ(rows.count("Random-Effects Weight Variable"), c.random ? 1u : 0u);
        if (c.observation) {
            EXPECT_EQ(rows["Observation Weight Variable"], c.observation);
        }
        if (c.random) {
            EXPECT_EQ(rows["Random-Effects Weight Variable"], c.random);
        }
        // The key must match in full, so the two longer names do not count. No program here has a
        // WEIGHT statement.
        EXPECT_EQ(rows.count("Weight Variable"), 0u);
    }
}

TEST_F(ResultTables, ConvergenceStatusShowsTheVerdict) {
    run(kProgram);
    const Csv t = table("ConvergenceStatus");
    ASSERT_EQ(t.rows.size(), 1u) << log();
    EXPECT_EQ(t.text(0, "Reason"), "Convergence criterion (GCONV=1E-8) satisfied.");
    EXPECT_EQ(t.num(0, "Status"), 0.0);
    // Comes from g_positive_definite in the fake summary.
    EXPECT_EQ(t.num(0, "pdG"), 1.0);
}

TEST_F(ResultTables, InformationTablesDescribeTheDataAndModel) {
    // Set here because an earlier test in the same process may have left the compressed storage
    // on.
    g_fit.compressed = false;
    run(kProgram);
    const auto& r = g_fit.r;
    const Csv info = table("ModelInfo");
    std::map<std::string, std::string> rows;
    for (size_t k = 0; k < info.rows.size(); ++k) rows[info.text(k, "Descr")] = info.text(k, "Value");
    EXPECT_EQ(rows["Data Set"], "WORK.LOGIT") << log();
    EXPECT_EQ(rows["Response Variable"], "y");
    EXPECT_EQ(rows["Response Distribution"], "Binary");
    EXPECT_EQ(rows["Link Function"], "Logit");
    EXPECT_EQ(rows["Estimation Technique"], "Maximum Likelihood");
    EXPECT_EQ(rows["Degrees of Freedom Method"], "Residual");

    const Csv nobs = table("NObs");
    ASSERT_EQ(nobs.rows.size(), 2u);
    EXPECT_EQ(nobs.num(0, "N"), 24.0);
    EXPECT_EQ(nobs.num(1, "N"), 24.0);
    // Every row repeats the totals in its hidden columns.
    EXPECT_EQ(nobs.num(0, "NobsUsed"), 24.0);
    EXPECT_EQ(nobs.num(1, "NobsRead"), 24.0);

    const Csv levels = table("ClassLevels");
    ASSERT_GE(levels.rows.size(), 1u);
    EXPECT_EQ(levels.text(0, "Class"), "a");
    EXPECT_EQ(levels.num(0, "Levels"), 3.0);
    EXPECT_EQ(levels.text(0, "Values"), "p q r");

    // The event of a binary response is its first level.
    const Csv profile = table("ResponseProfile");
    ASSERT_EQ(profile.rows.size(), 2u);
    EXPECT_EQ(profile.text(0, "_Var"), "no");
    EXPECT_EQ(profile.num(0, "Count"), r.at("n_no"));
    EXPECT_EQ(profile.num(1, "Count"), r.at("n_yes"));
    EXPECT_TRUE(host.logContains("The modelled probability is that of y='no'.")) << log();

    const Csv dims = table("Dimensions");
    std::map<std::string, double> d;
    for (size_t k = 0; k < dims.rows.size(); ++k) d[dims.text(k, "Descr")] = dims.num(k, "Value");
    // One for the intercept, three levels of a and one for x; the singular column counts. The
    // program has no RANDOM statement, so Z has no columns and all 24 observations form one
    // subject, although the fake reports covariance parameters.
    EXPECT_EQ(d["Columns in X"], 5.0);
    EXPECT_EQ(d["Columns in Z"], 0.0);
    EXPECT_EQ(d["Subjects (Blocks in V)"], 1.0);
    EXPECT_EQ(d["Max Obs per Subject"], 24.0);
}

}  // namespace
}  // namespace ovr::peltrax
