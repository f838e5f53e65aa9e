/*
 * Feeds models held in memory to the integral approximation by replacing entries of its function
 * table. A builder fills a Model from a CSV file or a seeded simulation, install points the table
 * and the file-level state at it, make_context sizes a fit context for the same model, and
 * evaluate runs one request. The entries read the installed Model through a borrowed pointer, so
 * install comes before evaluate and the Model must outlive the evaluations. Calling install with
 * null puts the bound table back.
 */
#include "peltrax/intapprox/tests/ia_fixture.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "gtest/gtest.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/driver/driver.h"
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/tests/est_fixture.h"
#include "peltrax/intapprox/intapprox.h"

namespace iatest {
namespace {

using namespace ovr::peltrax;

// Borrowed from the caller of install and never copied: the Model has to stay alive and unmoved
// until another one, or null, is installed.
const Model* g_model = nullptr;
// Row of each subject's first observation, the running sum of counts: counts 3, 4, 5 give 0, 3, 7.
std::vector<int64_t> g_first;
int64_t g_loads = 0;

// Answers -1 when nothing is installed or s is out of range. load makes no such check, so its s
// and o must lie within what this reports.
int32_t count(PelFitContext*, int32_t s) {
    if (g_model == nullptr || s < 0 || s >= int32_t(g_model->counts.size())) return -1;
    return g_model->counts[size_t(s)];
}

// Copies row g_first[s] + o of the row-major designs into the caller's buffers, which need room
// for p and q values.
int32_t load(PelFitContext*, int32_t s, int32_t o, IaObservation* obs) {
    const Model& m = *g_model;
    const int64_t r = g_first[size_t(s)] + o;
    for (int32_t j = 0; j < m.p; ++j) obs->x[j] = m.x[size_t(r * m.p + j)];
    for (int32_t j = 0; j < m.q; ++j) obs->z[j] = m.z[size_t(r * m.q + j)];
    obs->y = m.y[size_t(r)];
    obs->trials = m.trials.empty() ? 1.0 : m.trials[size_t(r)];
    // freq is multiplied, not set, so a factor already in the record is kept, while the subject
    // weight replaces outer_weight. With empty weight vectors both fields are left as they came.
    if (!m.obs_weight.empty()) obs->freq *= m.obs_weight[size_t(r)];
    if (!m.subject_weight.empty()) obs->outer_weight = m.subject_weight[size_t(s)];
    ++g_loads;
    return 0;
}

// G of the fixture's records: VC or UN blocks along the diagonal, each
// record's parameters from its first_param among the G-side ones.
template <class F>
bool walk_blocks(PelFitContext* ctx, F&& visit) {
    int32_t offset = 0;
    for (int32_t r = 0; r < ctx->re_record_count; ++r) {
        const RandomEffectRecord* rec = ctx->re_records[r];
        // Skipped records do not move the offset: they take up no rows of G.
        if (rec == nullptr || rec->r_side) continue;
        const int32_t n = rec->struct_order > 0 ? rec->struct_order : 1;
        if (rec->type != kCovVC && rec->type != kCovUN) return false;
        visit(*rec, n, offset);
        offset += n;
    }
    // The blocks must cover exactly re_count effects; fixture_g turns a false here into status 1.
    return offset == ctx->re_count;
}

// Builds the full q by q G from the G-side parameters. It is cleared first because the visits
// write only inside their own blocks, and effects of different records have covariance 0.
int32_t fixture_g(PelFitContext* ctx, const double* theta, double* g) {
    const int32_t q = ctx->re_count;
    std::memset(g, 0, sizeof(double) * size_t(q) * size_t(q));
    const bool ok = walk_blocks(ctx, [&](const RandomEffectRecord& rec, int32_t n, int32_t o) {
        const double* t = theta + rec.first_param;
        if (rec.type == kCovVC) {
            // A VC record with one parameter gives all its effects that variance; otherwise each
            // effect has its own.
            for (int32_t i = 0; i < n; ++i) g[(o + i) * q + o + i] = rec.param_count == 1 ? t[0] : t[i];
            return;
        }
        // UN parameters are the lower triangle by rows: for order 3, t[0] to t[5] are (0,0),
        // (1,0), (1,1), (2,0), (2,1), (2,2). Each is written to both triangles to keep G
        // symmetric.
        for (int32_t i = 0, k = 0; i < n; ++i)
            for (int32_t j = 0; j <= i; ++j, ++k) g[(o + i) * q + o + j] = g[(o + j) * q + o + i] = t[k];
    });
    return ok ? 0 : 1;
}

// G is linear in its parameters, so the derivative holds only zeros and ones and the parameter
// values are not needed. l counts from the first G-side parameter, as first_param does; status 1
// means that no visited record owns it.
int32_t fixture_g_derivative(PelFitContext* ctx, const double*, int32_t l, double* dg) {
    const int32_t q = ctx->re_count;
    std::memset(dg, 0, sizeof(double) * size_t(q) * size_t(q));
    bool any = false;
    walk_blocks(ctx, [&](const RandomEffectRecord& rec, int32_t n, int32_t o) {
        const int32_t j = l - rec.first_param;
        if (j < 0 || j >= rec.param_count) return;
        any = true;
        if (rec.type == kCovVC) {
            for (int32_t i = 0; i < n; ++i)
                if (rec.param_count == 1 || i == j) dg[(o + i) * q + o + i] = 1.0;
            return;
        }
        // Undoes the packing by rows: r is the last row whose start r(r+1)/2 is not beyond j. For
        // j = 4 the starts are 0, 1, 3, 6, so r = 2 and c = 4 - 3 = 1, the element (2,1).
        int32_t r = 0;
        while ((r + 1) * (r + 2) / 2 <= j) ++r;
        const int32_t c = j - r * (r + 1) / 2;
        dg[(o + r) * q + o + c] = dg[(o + c) * q + o + r] = 1.0;
    });
    return any ? 0 : 1;
}

// Returns how many columns belong to a single category, those with a positive stride: {1, 0, 0}
// gives 1.
int32_t fixture_category_columns(PelFitContext*, int32_t* stride) {
    int32_t n = 0;
    for (size_t j = 0; j < g_model->stride.size(); ++j) {
        stride[j] = g_model->stride[j];
        n += stride[j] > 0 ? 1 : 0;
    }
    return n;
}

std::string strip(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
    return s;
}

}  // namespace

// The header stays in as rows[0], so the model builders start at row 1. Lines are cut at every
// comma before quotes are removed, so a quoted cell cannot contain one. A file that yields no rows
// records a test failure.
std::vector<std::vector<std::string>> read_csv(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> row;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) row.push_back(strip(cell));
        rows.push_back(row);
    }
    EXPECT_FALSE(rows.empty()) << path;
    return rows;
}

Model cbpp_model() {
    Model m;
    m.dist = kDistBinomial;
    m.link = kLinkLogit;
    m.p = 4;
    m.q = 1;
    const auto rows = read_csv("tests/reference/cbpp.csv");
    std::string herd;
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // A new subject starts whenever the herd changes from the row before, so the rows of a
        // herd must be adjacent. The first row differs from the empty start value, which opens a
        // count before the increment below.
        if (r[0] != herd) {
            m.counts.push_back(0);
            herd = r[0];
        }
        ++m.counts.back();
        const double events = std::stod(r[1]), size = std::stod(r[2]);
        const int period = std::stoi(r[3]);
        // An intercept and indicators of periods 2 to 4, with period 1 as the baseline: period 3
        // gives 1, 0, 1, 0.
        for (int j = 0; j < 4; ++j) m.x.push_back(j == 0 ? 1.0 : (period == j + 1 ? 1.0 : 0.0));
        m.z.push_back(1.0);
        // The response is the proportion; the events are recovered as y times trials.
        m.y.push_back(events / size);
        m.trials.push_back(size);
    }
    return m;
}

Model csv_model(const std::string& path, int32_t dist, int32_t link, bool slope) {
    Model m;
    m.dist = dist;
    m.link = link;
    m.p = 2;
    m.q = slope ? 2 : 1;
    m.unstructured = slope;
    const auto rows = read_csv(path);
    // Columns are looked up by header name, so their order is free, but the header must name s, x
    // and y. Rows of one subject must be adjacent here too.
    std::map<std::string, int> col;
    for (size_t j = 0; j < rows[0].size(); ++j) col[rows[0][j]] = int(j);
    std::string subject;
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (r[size_t(col["s"])] != subject) {
            m.counts.push_back(0);
            subject = r[size_t(col["s"])];
        }
        ++m.counts.back();
        const double x = std::stod(r[size_t(col["x"])]);
        m.x.push_back(1.0);
        m.x.push_back(x);
        m.z.push_back(1.0);
        if (slope) m.z.push_back(x);
        m.y.push_back(std::stod(r[size_t(col["y"])]));
    }
    return m;
}

Model binary_model() {
    return csv_model("tests/reference/binary_intercept.csv", kDistBinary, kLinkLogit, false);
}

Model poisson_slope_model() {
    return csv_model("tests/reference/poisson_slope.csv", kDistPoisson, kLinkLog, true);
}

namespace {

// Subjects of first + s % spread observations at x = -1, -1 + step, ...,
// each with fixed-effects row (1, x), random-effects row (1, x) and
// intercept and slope effects of the given scales; emit(x, b0, b1, rng,
// normal) adds the rest of the row and the response.
template <class Emit>
void simulate_subjects(Model& m, int subjects, int first, int spread, uint32_t seed, double sd0, double sd1,
                       double step, Emit&& emit) {
    // The data depend on the seed and on the order of draws: b0, b1, then whatever emit draws for
    // each observation, all from this one generator. An extra draw anywhere changes everything
    // after it.
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd;
    for (int s = 0; s < subjects; ++s) {
        // With first 3 and spread 4 the subjects have 3, 4, 5, 6, 3, ... observations.
        const int n = first + s % spread;
        m.counts.push_back(n);
        const double b0 = sd0 * nd(rng), b1 = sd1 * nd(rng);
        for (int o = 0; o < n; ++o) {
            const double x = -1.0 + step * o;
            m.x.push_back(1.0);
            m.x.push_back(x);
            m.z.push_back(1.0);
            m.z.push_back(x);
            emit(x, b0, b1, rng, nd);
        }
    }
}

}  // namespace

Model normal_model() {
    Model m;
    m.dist = kDistNormal;
    m.link = kLinkIdentity;
    m.p = 2;
    m.q = 2;
    m.unstructured = true;
    simulate_subjects(m, 12, 3, 4, 7, 0.8, 0.4, 0.5,
                      [&](double x, double b0, double b1, std::mt19937& rng, std::normal_distribution<double>& nd) {
                          m.y.push_back(1.0 + 0.5 * x + b0 + b1 * x + 0.6 * nd(rng));
                      });
    return m;
}

Model poisson_quadratic_model() {
    Model m;
    m.dist = kDistPoisson;
    m.link = kLinkLog;
    m.p = 2;
    m.q = 3;
    m.unstructured = true;
    simulate_subjects(m, 20, 4, 3, 5, 0.5, 0.3, 0.4,
                      [&](double x, double b0, double b1, std::mt19937& rng, std::normal_distribution<double>&) {
                          // Completes the random-effects row to (1, x, x squared), right after the
                          // two values simulate_subjects has pushed. The simulated mean itself has
                          // no quadratic effect.
                          m.z.push_back(x * x);
                          std::poisson_distribution<int> pd(std::exp(0.4 + 0.3 * x + b0 + b1 * x));
                          m.y.push_back(pd(rng));
                      });
    return m;
}

Model nominal_model(bool shared, int32_t reference) {
    Model m;
    m.dist = kDistMultinomial;
    m.link = kLinkGlogit;
    m.categories = 2;
    m.reference = reference;
    m.p = 4;
    m.q = shared ? 3 : 2;
    m.unstructured = true;
    m.stride = shared ? std::vector<int32_t>{1, 0, 0} : std::vector<int32_t>{1, 0};
    std::mt19937 rng(11);
    std::normal_distribution<double> nd;
    std::uniform_real_distribution<double> ud;
    for (int s = 0; s < 14; ++s) {
        const int n = 4 + s % 3;
        m.counts.push_back(n);
        // b is drawn and enters both predictors even when shared is false, so for a given
        // reference both variants have the same responses and differ only in the model fitted.
        const double u0 = 0.7 * nd(rng), u1 = 0.5 * nd(rng), b = 0.3 * nd(rng);
        for (int o = 0; o < n; ++o) {
            const double x = -1.0 + 0.4 * o;
            for (double v : {1.0, 1.0, x, x}) m.x.push_back(v);
            // The row is written for the first non-reference category; the stride of 1 leads from
            // its intercept column to that of the second.
            m.z.push_back(1.0);
            m.z.push_back(0.0);
            if (shared) m.z.push_back(x);
            // Predictors of the two non-reference categories against 0.
            const double e0 = 0.3 + 0.8 * x + u0 + b * x, e1 = -0.2 - 0.5 * x + u1 + b * x;
            // One uniform draw picks the category by cumulative probability: with both predictors
            // 0 the cuts are 1/3 and 2/3, so a = 0.5 gives m_idx 1.
            const double t = 1.0 + std::exp(e0) + std::exp(e1), a = ud(rng);
            const int m_idx = a < std::exp(e0) / t ? 0 : (a < (std::exp(e0) + std::exp(e1)) / t ? 1 : 2);
            // Non-reference category m_idx (2: the reference) as a category index.
            const int y = m_idx == 2 ? reference : (m_idx < reference ? m_idx : m_idx + 1);
            // The index skips over the reference: with reference 1, m_idx 0, 1, 2 become
            // categories 0, 2, 1.
            m.y.push_back(double(y));
        }
    }
    return m;
}

void install(const Model* m) {
    IntApproxNeighbours& nb = intapprox_neighbours();
    // Starting from the bound table each time keeps an entry of an earlier model, such as
    // category_columns, from lingering.
    nb = bound_intapprox_neighbours();
    if (m == nullptr) {
        g_model = nullptr;
        return;
    }
    g_model = m;
    g_first.assign(m->counts.size(), 0);
    int64_t at = 0;
    for (size_t s = 0; s < m->counts.size(); ++s) {
        g_first[s] = at;
        at += m->counts[s];
    }
    g_loads = 0;
    nb.subject_obs_count = &count;
    nb.load_observation = &load;
    nb.subject_g = &fixture_g;
    nb.g_derivative = &fixture_g_derivative;
    if (m->categories > 0) nb.category_columns = &fixture_category_columns;
    nb.g_layout = nullptr;
    nb.g_blocks = nullptr;
}

PelFitContext* make_context(const Model& m, int32_t method, int32_t points) {
    // The G parameters, and one more for the scale when the distribution has one.
    const int32_t ncov = m.g_params() + (m.has_scale() ? 1 : 0);
    PelFitContext* ctx = esttest::make_context(method, m.p, ncov);
    ctx->method = method;
    ctx->dist = m.dist;
    ctx->link = m.link;
    ctx->re_count = m.q;
    ctx->subject_count = int32_t(m.counts.size());
    ctx->g_param_count = m.g_params();
    ctx->fixed_effects_optimized = 1;
    ctx->chol_tolerance = 1.110223024625157e-12;
    OptimState* os = ctx->optim;
    const int32_t n = m.npar();
    os->param_count = n;
    os->params = proc_new<double>(ctx, n);
    os->gradient = proc_new<double>(ctx, n);
    // Shares the optimiser's array, so values written by evaluate are seen through both pointers.
    ctx->params = os->params;
    // One record spans all q effects, which is what lets walk_blocks end exactly at re_count.
    auto* rec = proc_new<RandomEffectRecord>(ctx);
    rec->type = m.unstructured ? kCovUN : kCovVC;
    rec->struct_order = m.q;
    rec->closes_statement = 1;
    rec->param_count = m.g_params();
    rec->group_count = 1;
    auto** recs = proc_new<RandomEffectRecord*>(ctx, 1);
    recs[0] = rec;
    ctx->re_records = recs;
    ctx->re_record_count = 1;
    if (m.categories > 0) {
        ctx->cumulative = 0;
        auto* mt = proc_new<MultinomialTerms>(ctx);
        // The Model counts only non-reference categories; this count includes the reference.
        mt->category_count = m.categories + 1;
        mt->reference_category = m.reference;
        ctx->dist_set->multinomial = mt;
    }
    if (method == kMethodQuad) {
        ctx->quadrature = proc_new<QuadratureState>(ctx);
        EXPECT_EQ(gauss_hermite_rule(ctx, points), 0);
    }
    return ctx;
}

// params may hold at most npar values. The objective is copied out whatever the status, so a
// caller can inspect the value left by a failed evaluation.
int32_t evaluate(PelFitContext* ctx, const std::vector<double>& params, int32_t request, double* objective,
                 std::vector<double>* gradient) {
    OptimState* os = ctx->optim;
    for (size_t i = 0; i < params.size(); ++i) os->params[i] = params[i];
    ctx->request_level = request;
    const int32_t rc = intapprox_eval(ctx);
    *objective = os->objective;
    if (gradient != nullptr) gradient->assign(os->gradient, os->gradient + params.size());
    return rc;
}

int64_t loads() { return g_loads; }

// Takes the first row whose name and point count match; k is compared as text. Without a match it
// records a test failure and returns 0.
double reference(const std::string& name, int32_t k) {
    for (const auto& r : read_csv("tests/reference/intapprox_refs.csv"))
        if (r.size() >= 3 && r[0] == name && r[1] == std::to_string(k)) return std::stod(r[2]);
    ADD_FAILURE() << "no reference " << name << " " << k;
    return 0;
}

}  // namespace iatest
