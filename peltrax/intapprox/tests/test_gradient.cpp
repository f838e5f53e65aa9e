// The analytic gradient of -2 log marginal likelihood against central
// differences of the objective (LAPLACE and QUAD, fixed effects, variance
// components, an unstructured G, a residual scale and the level weights of
// QUAD), the mode derivatives
// against differences of the modes, and a failed read of the inverse
// Hessians.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/est_records.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/intapprox/tests/ia_fixture.h"

namespace {

using namespace ovr::peltrax;
using iatest::Model;

// Checks an approximation to a marginal likelihood by running small models through the live
// evaluator and comparing what comes back with an independent route to the same numbers. Each test
// installs a Model, enters live::run_step, builds a context there and calls evaluate, where
// request 1 asks for the objective and request 2 for the gradient as well. Settings on the
// context's state must be changed before the evaluation they are meant to affect. Some tests also
// swap the file functions in the neighbours table to capture records or force an error. A Case is
// one row of such a table.
struct Case {
    const char* name;
    Model (*model)();
    int32_t method;
    // Quadrature points; the Laplace rows of the tables that use this field give 0.
    int32_t points;
    std::vector<double> params;
};


// A model with level weights: observation weights from 0.5 to 2 and subject
// weights 1, 2 and 3 in turn.
Model with_level_weights(Model m) {
    // Rows cycle through 0.5, 0.875, 1.25, 1.625 and 2. The values are appended, so the model must
    // arrive with both weight vectors empty.
    for (size_t r = 0; r < m.y.size(); ++r) m.obs_weight.push_back(0.5 + 0.375 * double(r % 5));
    for (size_t s = 0; s < m.counts.size(); ++s) m.subject_weight.push_back(1.0 + double(s % 3));
    return m;
}
// Case::model is a plain function pointer without arguments, so each weighted or nominal variant
// needs a named wrapper with its settings fixed.
Model weighted_cbpp_model() { return with_level_weights(iatest::cbpp_model()); }
Model weighted_poisson_slope_model() { return with_level_weights(iatest::poisson_slope_model()); }
// Nominal answers with an intercept per category and subject, the reference
// category last or first, and with a slope the categories share.
Model nominal_model() { return iatest::nominal_model(false, 2); }
Model nominal_reference_first_model() { return iatest::nominal_model(false, 0); }
Model nominal_shared_model() { return iatest::nominal_model(true, 2); }
// Reference 1 is the middle category, a position the unweighted variants do not cover.
Model weighted_nominal_model() { return with_level_weights(iatest::nominal_model(false, 1)); }

// A failed evaluation is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value; the caller then goes on with whatever f holds.
double objective_at(PelFitContext* ctx, std::vector<double> p) {
    double f = 0;
    EXPECT_EQ(iatest::evaluate(ctx, p, 1, &f), 0);
    return f;
}

TEST(MarginalGradient, AgreesWithCentralDifferences) {
    // Covariance parameters follow the fixed effects and must leave G positive definite, also
    // after a step of h. For the Poisson rows G is 0.36, 0.06, 0.0725, with determinant 0.36 *
    // 0.0725 - 0.06 * 0.06 = 0.0225.
    const Case cases[] = {
        {"cbpp laplace", &iatest::cbpp_model, kMethodLaplace, 0, {-1.3, -1.0, -1.1, -1.6, 0.64}},
        {"cbpp quad 7", &iatest::cbpp_model, kMethodQuad, 7, {-1.3, -1.0, -1.1, -1.6, 0.64}},
        {"binary quad 3", &iatest::binary_model, kMethodQuad, 3, {-0.2, 0.7, 1.44}},
        {"poisson UN laplace", &iatest::poisson_slope_model, kMethodLaplace, 0, {0.35, 0.25, 0.36, 0.06, 0.0725}},
        {"poisson UN quad 3", &iatest::poisson_slope_model, kMethodQuad, 3, {0.35, 0.25, 0.36, 0.06, 0.0725}},
        // A covariance at 0: G's blocks split, its derivative joins them.
        {"poisson UN covariance 0 laplace", &iatest::poisson_slope_model, kMethodLaplace, 0,
         {0.35, 0.25, 0.36, 0.0, 0.0725}},
        {"normal UN scale laplace", &iatest::normal_model, kMethodLaplace, 0, {0.9, 0.4, 0.5, 0.1, 0.2, 0.3}},
        {"normal UN scale quad 2", &iatest::normal_model, kMethodQuad, 2, {0.9, 0.4, 0.5, 0.1, 0.2, 0.3}},
        {"cbpp level weights quad 7", &weighted_cbpp_model, kMethodQuad, 7, {-1.3, -1.0, -1.1, -1.6, 0.64}},
        {"poisson UN level weights quad 3", &weighted_poisson_slope_model, kMethodQuad, 3,
         {0.35, 0.25, 0.36, 0.06, 0.0725}},
        {"nominal per category laplace", &nominal_model, kMethodLaplace, 0, {0.3, -0.2, 0.8, -0.5, 0.5, 0.1, 0.4}},
        {"nominal per category quad 5", &nominal_model, kMethodQuad, 5, {0.3, -0.2, 0.8, -0.5, 0.5, 0.1, 0.4}},
        {"nominal reference first laplace", &nominal_reference_first_model, kMethodLaplace, 0,
         {0.3, -0.2, 0.8, -0.5, 0.5, 0.1, 0.4}},
        {"nominal reference first quad 3", &nominal_reference_first_model, kMethodQuad, 3,
         {0.3, -0.2, 0.8, -0.5, 0.5, 0.1, 0.4}},
        {"nominal shared slope laplace", &nominal_shared_model, kMethodLaplace, 0,
         {0.3, -0.2, 0.8, -0.5, 0.5, 0.1, 0.4, 0.05, -0.02, 0.1}},
        {"nominal shared slope quad 3", &nominal_shared_model, kMethodQuad, 3,
         {0.3, -0.2, 0.8, -0.5, 0.5, 0.1, 0.4, 0.05, -0.02, 0.1}},
        {"nominal level weights quad 3", &weighted_nominal_model, kMethodQuad, 3,
         {0.3, -0.2, 0.8, -0.5, 0.5, 0.1, 0.4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model m = c.model();
        iatest::install(&m);
        live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, c.method, c.points);
            double f = 0;
            std::vector<double> g;
            // A failed ASSERT returns from the lambda only, so the remaining cases still run.
            ASSERT_EQ(iatest::evaluate(ctx, c.params, 2, &f, &g), 0);
            // The nominal models take their random effects per category.
            EXPECT_EQ(intapprox_state(ctx)->category_effects, m.categories > 0 ? 1 : 0);
            // The objective must not depend on whether the gradient was asked for along with it.
            EXPECT_NEAR(f, objective_at(ctx, c.params), 1e-10 * std::fabs(f));
            for (size_t k = 0; k < c.params.size(); ++k) {
                // The step grows with the parameter but has a floor: 1.44 gives 1.44e-5, while
                // 0.64 and 0 both give 1e-5.
                const double h = 1e-5 * std::max(1.0, std::fabs(c.params[k]));
                std::vector<double> a = c.params, b = c.params;
                a[k] += h;
                b[k] -= h;
                const double fd = (objective_at(ctx, a) - objective_at(ctx, b)) / (2 * h);
                // The tolerance is relative for slopes above 1 in size and absolute below, so a
                // gradient element near 0 does not demand an impossible match.
                EXPECT_NEAR(g[k], fd, 2e-6 * std::max(1.0, std::fabs(fd))) << "parameter " << k;
            }
        });
    }
    // The installed models were locals of the loop body, so the installation is cleared before
    // another test starts.
    iatest::install(nullptr);
}

// Records what is written to the mode-derivative file.
HostUtilFile* g_utlpu = nullptr;
// Grows with each matching write, so it is cleared before every pass whose records are to be
// compared.
std::vector<double> g_written;
// The writer that was in place before the recorder. It must be set before recording_write is
// installed, which calls it unconditionally.
int32_t (*g_write)(HostUtilFile*, const void*, int64_t) = nullptr;
// Picks out the one file by its handle and passes every write on, so the records still reach the
// file and can be read back. The length n is in bytes: 80 bytes add 10 doubles.
int32_t recording_write(HostUtilFile* f, const void* b, int64_t n) {
    if (f == g_utlpu) {
        const double* d = static_cast<const double*>(b);
        g_written.insert(g_written.end(), d, d + n / 8);
    }
    return g_write(f, b, n);
}
int32_t failing_read(HostUtilFile*, void*, int64_t) { return -1; }

TEST(MarginalGradient, ModeDerivativesAgreeWithDifferencesOfTheModes) {
    // Only the name, model and parameters of these rows are used; the loop below supplies both
    // methods, and the context is always built with 3 points.
    const Case cases[] = {
        {"poisson UN", &iatest::poisson_slope_model, 0, 3, {0.35, 0.25, 0.36, 0.06, 0.0725}},
        {"nominal shared slope", &nominal_shared_model, 0, 3, {0.3, -0.2, 0.8, -0.5, 0.5, 0.1, 0.4, 0.05, -0.02, 0.1}},
    };
    for (const Case& c : cases)
    for (int32_t method : {kMethodLaplace, kMethodQuad}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(method));
        const Model m = c.model();
        iatest::install(&m);
        const std::vector<double>& pr = c.params;
        live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, method, 3);
            IntegralApproxState* st = intapprox_state(ctx);
            st->prediction_variance = 1;
            // The differences below divide mode errors by 2e-6. An error of 1e-13 in each mode
            // adds at most 2e-13 / 2e-6 = 1e-7, which stays under the 1e-6 allowed.
            st->eb_convergence_tolerance = 1e-13;
            double f = 0;
            // This first evaluation comes before the recorder because the file handle it matches
            // on is taken from the state afterwards.
            ASSERT_EQ(iatest::evaluate(ctx, pr, 1, &f), 0);
            g_utlpu = st->utlpu;
            ASSERT_NE(g_utlpu, nullptr);
            g_written.clear();
            IntApproxNeighbours& nb = intapprox_neighbours();
            g_write = nb.file_write;
            nb.file_write = &recording_write;
            std::vector<double> g;
            ASSERT_EQ(iatest::evaluate(ctx, pr, 2, &f, &g), 0);
            const size_t N = m.counts.size(), q = size_t(m.q), npar = pr.size();
            // One value per subject, parameter and random effect. With two effects and five
            // parameters, each subject contributes 10 doubles.
            ASSERT_EQ(g_written.size(), N * npar * q);
            // The post-fit pass writes the same records.
            const std::vector<double> first = g_written;
            g_written.clear();
            EXPECT_EQ(intapprox_postfit_pass(ctx), 0);
            // Compared exactly, so the post-fit pass must repeat both the values and the order of
            // the records.
            EXPECT_EQ(g_written, first);
            EXPECT_EQ(ctx->optim->objective, f);
            // Put back before the next case saves file_write again; otherwise the recorder would
            // be saved as its own target and call itself without end.
            nb.file_write = g_write;
            // Read back from the start of the files: the same derivatives, and
            // the same inverse Hessians whether they are held in memory or go
            // through UTLPH.
            const size_t W = q * (q + 1) / 2;
            // The records belong to the BY group: its pool holds them.
            ASSERT_EQ(hostPoolNew(&ctx->group_pool, 0, 1024, 0x5004, current_task_handle()), 0);
            ASSERT_EQ(intapprox_read_mode_records(ctx), 0);
            const PelFitContext::ModeRecords* rec = ctx->mode_records;
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(std::vector<double>(rec->mode_derivatives, rec->mode_derivatives + N * npar * q), first);
            // Copied, because the second read below supplies the records anew.
            const std::vector<double> held(rec->inverse_hessians, rec->inverse_hessians + N * W);
            // The inverses are packed lower triangles of W values, with diagonal j at j * (j + 3)
            // / 2, so 0, 2, 5 for three effects. Positive diagonals are necessary for a positive
            // definite matrix.
            for (size_t s = 0; s < N; ++s)
                for (size_t j = 0; j < q; ++j) EXPECT_GT(held[s * W + j * (j + 3) / 2], 0.0);
            // A budget of 0 leaves no room in memory, so the second read is compared with the
            // first by way of the file.
            st->inverse_hessian_bytes = 0;
            st->saved_valid = 0;
            ASSERT_EQ(intapprox_read_mode_records(ctx), 0);
            for (size_t i = 0; i < N * W; ++i)
                EXPECT_NEAR(ctx->mode_records->inverse_hessians[i], held[i], 1e-12 * (1 + std::fabs(held[i])));
            HostPool* pool = ctx->group_pool;
            // The context lets go of the pool and of the records inside it before the pool is
            // destroyed, since more evaluations on this context follow.
            ctx->group_pool = nullptr;
            ctx->mode_records = nullptr;
            hostPoolDestroy(pool);
            for (size_t k = 0; k < npar; ++k) {
                const double h = 1e-6;
                std::vector<double> a = pr, b = pr;
                a[k] += h;
                b[k] -= h;
                // Called for its side effect: the evaluation leaves the modes for these parameters
                // in st->modes. They are copied before the second call overwrites them.
                objective_at(ctx, a);
                std::vector<double> ua(st->modes, st->modes + N * q);
                objective_at(ctx, b);
                for (size_t s = 0; s < N; ++s)
                    for (size_t j = 0; j < q; ++j) {
                        const double fd = (ua[s * q + j] - st->modes[s * q + j]) / (2 * h);
                        // Records run by subject, then parameter, then effect. With npar 5 and q
                        // 2, subject 1, parameter 2, effect 1 is at 10 + 4 + 1 = 15.
                        EXPECT_NEAR(first[s * npar * q + k * q + j], fd, 1e-6) << s << " " << k << " " << j;
                    }
            }
        });
    }
    iatest::install(nullptr);
}

TEST(MarginalGradient, AFailedReadOfTheInverseHessiansFailsTheRequest) {
    const Model m = iatest::binary_model();
    iatest::install(&m);
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(m, kMethodLaplace, 0);
        // No room in memory: the records go through the file.
        intapprox_state(ctx)->inverse_hessian_bytes = 0;
        IntApproxNeighbours& nb = intapprox_neighbours();
        // Only reading is replaced, so the error arises when the stored inverses are fetched for
        // the gradient.
        nb.file_read = &failing_read;
        double f = 0;
        std::vector<double> g;
        // The read error must surface as return code 13, and the objective must be set to the
        // failure value rather than keep a plausible number.
        EXPECT_EQ(iatest::evaluate(ctx, {-0.2, 0.7, 1.44}, 2, &f, &g), 13);
        EXPECT_EQ(f, kFailedObjective);
    });
    iatest::install(nullptr);
}

// The inverse Hessians held in memory give the same value, gradient and
// mode derivatives, bit for bit, as the records written to and read back
// from the file, over several passes at moving parameters.
TEST(MarginalGradient, InverseHessiansHeldInMemoryEqualTheFileRoute) {
    const Case cases[] = {
        {"cbpp laplace", &iatest::cbpp_model, kMethodLaplace, 0, {-1.3, -1.0, -1.1, -1.6, 0.64}},
        {"poisson UN quad 3", &iatest::poisson_slope_model, kMethodQuad, 3, {0.35, 0.25, 0.36, 0.06, 0.0725}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model m = c.model();
        iatest::install(&m);
        std::vector<double> runs[2];
        // A budget of 0 takes the file route and fills runs[0]; 1048576 bytes takes the memory
        // route and fills runs[1].
        for (int64_t budget : {int64_t(0), int64_t(1) << 20}) {
            live::run_step([&] {
                PelFitContext* ctx = iatest::make_context(m, c.method, c.points);
                IntegralApproxState* st = intapprox_state(ctx);
                st->inverse_hessian_bytes = budget;
                st->prediction_variance = 1;
                std::vector<double>& out = runs[budget == 0 ? 0 : 1];
                // Each shift starts from the original parameters, so 0.64 becomes 0.64, 0.69 and
                // 0.61. The shifts are small enough to keep the Poisson G positive definite.
                for (double shift : {0.0, 0.05, -0.03}) {
                    std::vector<double> p = c.params;
                    for (double& v : p) v += shift;
                    double f = 0;
                    std::vector<double> g;
                    ASSERT_EQ(iatest::evaluate(ctx, p, 2, &f, &g), 0);
                    out.push_back(f);
                    out.insert(out.end(), g.begin(), g.end());
                    ASSERT_EQ(intapprox_postfit_pass(ctx), 0);
                    // The buffer is read for npar * q values, the size of one subject's block, not
                    // of the whole file.
                    out.insert(out.end(), st->mode_derivatives,
                               st->mode_derivatives + size_t(st->npar) * size_t(st->q));
                }
                // Confirms that each run took its intended route; without this, two runs by the
                // same route would agree and prove nothing.
                EXPECT_EQ(st->held_inverses != nullptr, budget > 0);
            });
        }
        ASSERT_EQ(runs[0].size(), runs[1].size());
        for (size_t i = 0; i < runs[0].size(); ++i) EXPECT_EQ(runs[0][i], runs[1][i]) << i;
    }
    iatest::install(nullptr);
}

}  // namespace

// One generalized logit with its intercept per subject (the response's
// categories 'event' and the reference) is the binary logit model: the same
// value and gradient under either method.
TEST(MarginalGradient, OneGeneralizedLogitPerCategoryIsTheBinaryModel) {
    const Model binary = iatest::binary_model();
    Model nominal = binary;
    nominal.dist = kDistMultinomial;
    nominal.link = kLinkGlogit;
    nominal.categories = 1;
    nominal.reference = 1;
    nominal.stride = {1};
    // The event moves from answer 1 to category 0, and answer 0 becomes 1, the index set as the
    // reference above. Without the flip the logit would change sign.
    for (double& y : nominal.y) y = 1.0 - y;
    const std::vector<double> params = {-0.2, 0.7, 1.44};
    for (int32_t method : {kMethodLaplace, kMethodQuad}) {
        SCOPED_TRACE(method);
        double f[2];
        std::vector<double> g[2];
        for (int i = 0; i < 2; ++i) {
            const Model& m = i == 0 ? binary : nominal;
            iatest::install(&m);
            live::run_step([&] {
                PelFitContext* ctx = iatest::make_context(m, method, 5);
                ASSERT_EQ(iatest::evaluate(ctx, params, 2, &f[i], &g[i]), 0);
                // The index doubles as the expected flag: 0 for the binary model, 1 for the
                // nominal one. This shows the two fits really go through different settings.
                EXPECT_EQ(intapprox_state(ctx)->category_effects, i);
            });
        }
        EXPECT_NEAR(f[1], f[0], 1e-10 * std::fabs(f[0]));
        // Stops here on a size mismatch, since the loop indexes both gradients by the length of
        // the first.
        ASSERT_EQ(g[1].size(), g[0].size());
        for (size_t k = 0; k < g[0].size(); ++k) EXPECT_NEAR(g[1][k], g[0][k], 1e-9 * std::max(1.0, std::fabs(g[0][k])));
    }
    iatest::install(nullptr);
}
