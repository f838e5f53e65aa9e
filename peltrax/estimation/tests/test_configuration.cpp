// The optimiser configuration on the loaded module: technique by model and
// method, objective label, which callbacks are installed, constraint rows,
// and the layout kept or carried over between configurations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/tests/est_fixture.h"
#include "peltrax/records/step_services.h"

namespace {

using namespace ovr::peltrax;

// Checks what prepare_optimizer leaves behind, reading it back through ctx->optimizer (problem and
// callbacks) and ctx->optim (label and parameter vector). Each case builds its own context inside
// live::run_step, sets the fields that steer the choice, prepares the optimiser and compares. The
// constraint tests fetch rows one at a time through the constraint_row callback, and another test
// prepares twice to see the vector survive. Tests that run to the end call close_optimizer before
// the step finishes. The last test instead expects the grid search to end the step itself, with
// status 1012 and a logged message.
TEST(OptimizerConfiguration, TechniqueLabelAndCallbacksByMethod) {
    struct Case {
        const char* name;
        int32_t method;  // method of the configuration; the model's is the same
        int32_t dist, link;
        uint8_t variance_program, no_gradient, noiter;
        int32_t technique;
        const char* label;
        bool gradient, hessian;
    } cases[] = {
        {"normal identity, no random effects", -1, kDistNormal, kLinkIdentity, 0, 0, 0, 1, "ML", true, true},
        {"user variance, no random effects", -1, kDistNormal, kLinkIdentity, 1, 0, 0, 3, "ML", true, true},
        {"Poisson, no random effects", -1, kDistPoisson, kLinkLog, 0, 0, 0, 3, "ML", true, true},
        {"binary by pseudo-likelihood", 1, kDistBinary, kLinkLogit, 0, 0, 0, 4, "PL", true, true},
        {"Poisson by pseudo-likelihood", 1, kDistPoisson, kLinkLog, 0, 0, 0, 10, "PL", true, true},
        {"PARMS NOITER", 1, kDistPoisson, kLinkLog, 0, 0, 1, 1, "PL", true, true},
        {"QUAD", 6, kDistBinary, kLinkLogit, 0, 0, 0, 10, "ML", true, false},
        {"LAPLACE without gradient", 0, kDistBinary, kLinkLogit, 0, 1, 0, 10, "ML", false, false},
        {"composite", 5, kDistBinary, kLinkLogit, 0, 0, 0, 10, "  ", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(c.method, 2, 1);
            ctx->dist = c.dist;
            ctx->link = c.link;
            ctx->specials->variance_assigned = c.variance_program;
            ctx->no_gradient = c.no_gradient;
            ctx->parms_noiter = c.noiter;
            ASSERT_EQ(prepare_optimizer(ctx, c.method, 0), 0);
            const OptimizerBridge& b = ctx->optimizer;
            EXPECT_EQ(b.problem->technique, c.technique);
            EXPECT_EQ(std::string(ctx->optim->objective_label, 2), c.label);
            EXPECT_EQ(b.callbacks->objective != nullptr, true);
            EXPECT_EQ(b.callbacks->gradient != nullptr, c.gradient);
            EXPECT_EQ(b.callbacks->hessian != nullptr, c.hessian);
            EXPECT_NE(b.iteration_callback, nullptr);
            EXPECT_EQ(b.problem->user_data, ctx);
            close_optimizer(ctx);
        });
        EXPECT_EQ(status, 0);
    }
}

// Method 6 with three fixed effects and one covariance parameter gives rows of four columns. Both
// constraint sources are in place before prepare_optimizer runs, and the row order is then read
// back through the callback.
TEST(OptimizerConfiguration, EqualityRowsComeBeforeTheOrdinalRows) {
    const int status = live::run_step([] {
        PelFitContext* ctx = esttest::make_context(6, 3, 1);
        ctx->fixed_effects_optimized = 1;
        ctx->structure_param_count = 1;
        // The equality row picks out the fourth parameter alone and sets it to 0.5. The set holds
        // pointers to these arrays, so they must outlive the calls that read them.
        static double eq_row[4] = {0, 0, 0, 1};
        static double eq_rhs[1] = {0.5};
        static LinearConstraintSet eq{4, 4, 1, 0, eq_row, eq_rhs};
        ctx->equality_constraints = &eq;
        // Three categories: one ordering row over the four parameters.
        build_ordinal_constraints(ctx, 3, 4);
        ASSERT_EQ(prepare_optimizer(ctx, 6, 0), 0);
        const OptimizerProblem* p = ctx->optimizer.problem;
        EXPECT_EQ(p->constraints_present, 1);
        EXPECT_EQ(p->constraint_count, 2);
        EXPECT_EQ(p->equality_count, 1);
        // The right-hand side starts at -1, a value neither row has, so a callback that failed to
        // write it would be noticed.
        double row[4], rhs = -1;
        ASSERT_EQ(ctx->optimizer.callbacks->constraint_row(&ctx->optimizer, 0, row, &rhs), 0);
        EXPECT_EQ(std::vector<double>(row, row + 4), (std::vector<double>{0, 0, 0, 1}));
        EXPECT_EQ(rhs, 0.5);
        // Row 1 is the ordering row: the second parameter minus the first, against 0. The last two
        // columns stay 0.
        ctx->optimizer.callbacks->constraint_row(&ctx->optimizer, 1, row, &rhs);
        EXPECT_EQ(std::vector<double>(row, row + 4), (std::vector<double>{-1, 1, 0, 0}));
        EXPECT_EQ(rhs, 0.0);
        close_optimizer(ctx);
    });
    EXPECT_EQ(status, 0);
}

// The ordering rows of a cumulative response's cut-points: k - 2 of them
// under the Laplace approximation and quadrature, none for other methods,
// a nominal response or fewer than three categories.
TEST(OptimizerConfiguration, CutPointsOfACumulativeResponseAreOrderedUnderIntegralMethods) {
    // Columns are method, cumulative flag, category count and expected rows. Four categories have
    // three cut-points, and each neighbouring pair gives one row, so 4 - 2 = 2.
    const struct {
        int32_t method;
        uint8_t cumulative;
        int32_t categories;
        int32_t rows;
    } cases[] = {{0, 1, 4, 2}, {6, 1, 4, 2}, {6, 1, 3, 1}, {0, 1, 2, 0}, {1, 1, 4, 0}, {0, 0, 4, 0}};
    for (const auto& c : cases) {
        // The trace number packs the case into digits: method 6, cumulative, 4 categories shows as
        // 614.
        SCOPED_TRACE(c.method * 100 + c.cumulative * 10 + c.categories);
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(c.method, 3, 1);
            ctx->fixed_effects_optimized = c.method != 1;
            ctx->structure_param_count = 1;
            ctx->dist = kDistMultinomial;
            ctx->cumulative_response = c.cumulative;
            auto* mt = ovr::peltrax::proc_new<MultinomialTerms>(ctx);
            mt->category_count = c.categories;
            // The cumulative flag is set on both the context and the multinomial terms, so the two
            // agree in every case.
            mt->cumulative = c.cumulative;
            ctx->dist_set->multinomial = mt;
            ASSERT_EQ(prepare_optimizer(ctx, c.method, 0), 0);
            // The ordering rows are requested after prepare_optimizer here, and the counts are
            // read from the problem only after this call.
            ordinal_ordering_rows(ctx);
            const OptimizerProblem* p = ctx->optimizer.problem;
            EXPECT_EQ(p->constraint_count, c.rows);
            EXPECT_EQ(p->equality_count, 0);
            double row[4] = {}, rhs = -1;
            for (int32_t r = 0; r < c.rows; ++r) {
                ASSERT_EQ(ctx->optimizer.callbacks->constraint_row(&ctx->optimizer, r, row, &rhs), 0);
                // Row r holds -1 at cut-point r and 1 at the next one, so r = 1 expects 0, -1, 1,
                // 0. The fourth column belongs to the covariance parameter and stays 0.
                std::vector<double> want(4, 0.0);
                want[size_t(r)] = -1;
                want[size_t(r) + 1] = 1;
                EXPECT_EQ(std::vector<double>(row, row + 4), want) << r;
                EXPECT_EQ(rhs, 0.0);
            }
            close_optimizer(ctx);
        });
        EXPECT_EQ(status, 0);
    }
}

// The first configuration copies the covariance parameters into the optimiser's vector; the
// second, with 1 as its last argument, must leave that vector untouched.
TEST(OptimizerConfiguration, KeepLeavesTheVectorAndALayoutCarriesValuesOver) {
    const int status = live::run_step([] {
        PelFitContext* ctx = esttest::make_context(1, 2, 2);
        ctx->structure_param_count = 2;
        ctx->covparms[0] = 0.25;
        ctx->covparms[1] = 4.0;
        ASSERT_EQ(prepare_optimizer(ctx, 1, 0), 0);
        double* first = ctx->optim->params;
        EXPECT_EQ(first[0], 0.25);
        EXPECT_EQ(first[1], 4.0);
        // The vector now differs from covparms[0], which is still 0.25, so a second copy from
        // there would show up as a changed value.
        first[0] = 0.5;
        // An outer iteration keeps the vector as it is.
        ASSERT_EQ(prepare_optimizer(ctx, 1, 1), 0);
        // Comparing the pointers shows that the storage itself is kept, not just the numbers in
        // it.
        EXPECT_EQ(ctx->optim->params, first);
        EXPECT_EQ(ctx->optim->params[0], 0.5);
        EXPECT_EQ(ctx->layout_method, 1);
        close_optimizer(ctx);
    });
    EXPECT_EQ(status, 0);
}

TEST(ParmsGrid, WrongCountOrEmptyListEndsTheStep) {
    struct Case {
        const char* name;
        int32_t list_count;
        // Running end positions in the shared value array: 1, 2, 3 gives three lists of one value
        // each, while 2, 2 puts both values in the first list and leaves the second empty.
        std::vector<int32_t> ends;
        const char* logged;
    } cases[] = {
        {"three lists for two parameters", 3, {1, 2, 3}, "must give 2 values; it gives 3"},
        {"empty second list", 2, {2, 2}, "Value list 2 of the PARMS statement is empty"},
    };
    static const double values[] = {1.0, 2.0, 3.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(1, 0, 2);
            ASSERT_EQ(prepare_optimizer(ctx, 1, 0), 0);
            ParmsOptions* po = ovr::peltrax::proc_new<ParmsOptions>(ctx);
            po->list_form = 1;
            po->list_count = c.list_count;
            po->list_ends = c.ends.data();
            po->values = values;
            ctx->parms = po;
            pel_parms_grid_search(ctx);
            // Reached only if the grid search returns. Without this line a search that accepted
            // the bad lists would be reported only by the status check.
            ADD_FAILURE() << "the step should have ended";
        });
        EXPECT_EQ(status, 1012);
        EXPECT_TRUE(live::log_has(c.logged));
    }
}

}  // namespace
