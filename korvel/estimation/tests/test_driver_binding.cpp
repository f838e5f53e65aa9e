// The estimation behind the driver's entries: a fit context as the set-up
// leaves it (dimensions, covariance structures with the residual
// pseudo-structure, the row buffers), the driver's loop over the states with
// its row loader, and the results in the context's fields.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "korvel/driver/kor_fit_context.h"
#include "korvel/driver/kor_table_writer.h"
#include "korvel/estimation/kor_driver_binding.h"
#include "korvel/estimation/tests/estimation_fixture.h"

using namespace kor_test;

namespace {
// Shared between the test and the row loader, which takes only the context. The loader
// dereferences it unchecked, so it must point at a live model before the first load.
Model* g_model = nullptr;
}

// The driver's row loader over the test's subjects.
int32_t load_subject_rows(KorFitContext* ctx) {
    // The subject number is used as a zero-based index, without a range check.
    const auto& sub = g_model->subjects[static_cast<std::size_t>(ctx->current_subject)];
    const int n = static_cast<int>(sub.y.size());
    for (int i = 0; i < n; ++i) {
        ctx->y_rows[i] = sub.y[i];
        ctx->obs_weights[i] = 1.0;
        // Rows are packed one after another with a stride of p columns: with p = 2, row 3 column 1
        // lands at index 7.
        for (int c = 0; c < g_model->p; ++c)
            ctx->x_rows[i * g_model->p + c] = sub.x[i * g_model->p + c];
        for (int c = 0; c < g_model->q; ++c)
            ctx->z_rows[i * g_model->q + c] = sub.z[i * g_model->q + c];
    }
    // Subjects may differ in length, so the count tells how much of the buffers belongs to this
    // one; entries past it keep older values.
    ctx->rows_loaded = n;
    return 0;
}

namespace {

TEST(DriverBinding, SleepstudyThroughTheEntriesMatchesLme4) {
    Model m;
    sleepstudy(m);
    g_model = &m;
    bind_host(&m.host.object, nullptr);
    m.host.install_recorders();
    // The context keeps raw pointers into these vectors, so they must neither be resized nor go
    // out of scope while it is in use. Ten rows of two columns fill 20 of the 40 places in x and
    // z.
    std::vector<double> x(40), z(40), y(20), w(20), covparms(5), previous(5), beta(2);
    std::vector<KorCovStructure> cs(2);
    cs[0] = KorCovStructure{};
    cs[0].order = 2;
    cs[0].columns_per_subject = 2;
    cs[0].param_count = 3;
    cs[0].first_param = 0;
    cs[0].type_code = kCovUn;
    cs[0].subtype = kCovNoBandLimit;
    cs[1] = KorCovStructure{};
    cs[1].order = 1;
    cs[1].param_count = 1;
    // The first structure owns parameters 0 to 2, so the residual variance follows at 3, which
    // makes the four parameters counted below.
    cs[1].first_param = 3;
    cs[1].type_code = kCovVc;
    cs[1].is_residual = 1;
    cs[1].r_side = 1;
    KorFitContext ctx;
    ctx.group_memory_pool = m.pool.pool();
    ctx.cov_structures = cs.data();
    ctx.n_cov_structures = 2;
    ctx.n_x_columns = 2;
    ctx.n_z_columns_per_subject = 2;
    ctx.n_cov_params = 4;
    ctx.n_subjects = 18;
    ctx.n_obs_used = 180;
    ctx.max_obs_per_subject = 10;
    ctx.conv_value = 1e-12;
    ctx.x_rows = x.data();
    ctx.z_rows = z.data();
    ctx.y_rows = y.data();
    ctx.obs_weights = w.data();
    ctx.covparms = covparms.data();
    ctx.covparms_previous = previous.data();
    ctx.beta = beta.data();
    // Both methods run on the same context and buffers, so the second pass also checks that
    // initialisation restarts a context that has already been fitted.
    for (const int method : {kMethodReml, kMethodMl}) {
        ctx.estimation_method = method;
        const char* c = method == kMethodReml ? "sleepstudy_un_reml" : "sleepstudy_un_ml";
        ASSERT_EQ(kor_bind_init_covparms(&ctx), 0);
        ASSERT_EQ(ctx.fit_state, 1);
        int steps = 0;
        // A negative state asks for the current subject's rows before the next step, and zero ends
        // the fit. The cap stops a fit that never reaches zero after 99999 steps.
        while (ctx.fit_state != 0 && ++steps < 100000) {
            if (ctx.fit_state < 0) {
                ASSERT_EQ(load_subject_rows(&ctx), 0);
            }
            kor_bind_fit_iteration_step(&ctx);
        }
        EXPECT_EQ(ctx.fit_complete, 1);
        EXPECT_EQ(kor_bind_final_derivatives(&ctx), 0);
        // The order follows the parameter layout: the lower triangle of UN by rows, then the
        // residual.
        const char* names[] = {"un11", "un21", "un22", "residual"};
        for (int i = 0; i < 4; ++i)
            EXPECT_LT(relative_error(covparms[i], oracle(c, names[i])), 1e-6)
                << c << " " << names[i];
        EXPECT_LT(relative_error(beta[1], oracle(c, "beta1")), 1e-8);
        EXPECT_EQ(ctx.pd_h, 1);
        // The objective is flat near its optimum, so it can be held to a tighter tolerance than
        // the covariance parameters.
        EXPECT_LT(relative_error(kor_minus_two_log_likelihood(ctx.estimation), oracle(c, "m2ll")),
                  1e-9);
    }
    // The model is local to the test, so the pointer would dangle after it returns.
    g_model = nullptr;
}

}  // namespace

// The driver's table layer, which this test does not exercise (the context
// has no table writer).
KorTable* kor_tbl_new_table(KorTableWriter*, const char*, int32_t, const char*) { return nullptr; }
void kor_tbl_add_text_column(KorTableWriter*, KorTable*, int32_t, char*, int32_t, const char*) {}
void kor_tbl_add_num_column(KorTableWriter*, KorTable*, double*, int32_t, const char*) {}
void kor_tbl_end_columns(KorTableWriter*, KorTable*) {}
void kor_tbl_bind_template(KorTableWriter*, KorTable*, const char*) {}
void kor_tbl_emit_row(KorTableWriter*, KorTable*) {}
void kor_tbl_close_table(KorTableWriter*, KorTable*) {}
void kor_convergence_status_table(KorFitContext*, int32_t) {}
int32_t kor_format_message(char*, int32_t, int32_t) { return 0; }
