// The IterHistory table through the host's output service: its columns by
// the fit's flags, one row per call, the largest finite gradient, and a
// table of its own for every pass.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "host/out/output_session.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/records/fit_records.h"
#include "peltrax/estimation/neighbours.h"
#include "peltrax/graphics/iteration_history.h"
#include "peltrax/graphics/tests/graphics_step.h"

namespace ovr::peltrax {
namespace {

// Checks the reduction of a gradient to one number, then drives the history table inside a host
// step and searches the listing it leaves. two_passes builds optimiser state from locals, hangs it
// on a new fit context, calls the table once per iteration and returns the step's text and result.
// The table tests differ only in the flags they hand it. Those flags live in options shared beyond
// one run, so each run sets them first and restores the defaults last.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(IterationHistory, MaxGradientIsTheLargestFiniteMagnitude) {
    struct Case {
        std::vector<double> g;
        double want;  // NaN: missing
    } cases[] = {{{1, -3, 2}, 3},       {{kInf, -0.5, kNaN}, 0.5}, {{kNaN, kInf, -kInf}, kNaN},
                 {{}, kNaN},            {{-7}, 7},                  {{0, -0.0}, 0}};
    for (const Case& c : cases) {
        const double m = max_abs_finite(c.g.data(), int32_t(c.g.size()));
        // NaN compares unequal even to itself, so a missing result needs its own check; it is
        // wanted for an empty gradient and for one without a finite entry.
        if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(m));
        else
            EXPECT_EQ(m, c.want);
    }
}

struct HistoryRun {
    std::string listing;
    host::StepResult result;
};

// Rows of two passes: the pseudo-likelihood start (three iterations) and the
// fit after it (one optimiser iteration).
HistoryRun two_passes(bool itdetails, bool hide, bool off) {
    host::testkit::TestHost h;
    bind_host(h.object(), nullptr);
    HistoryRun run;
    iteration_history_options() = IterHistoryOptions{};
    iteration_history_options().itdetails = itdetails;
    iteration_history_options().hide_max_gradient = hide;
    iteration_history_options().off = off;
    run.result = h.runStep([&] {
        testing::GraphicsStep step;
        step.open();
        PelFitContext* ctx = step.ctx;
        ctx->output2 = &step.out;
        OptimState os{};
        double params[2] = {0.25, 1.5};
        // The raw and shown gradients differ in the second entry so that the listing tells which
        // was used: the raw one has 0.125 as its largest finite magnitude, and -4 occurs only in
        // the shown one.
        double gradient[2] = {0.125, -kInf};
        double shown[2] = {0.125, -4};
        os.params = params;
        os.gradient = gradient;
        os.gradient_copy = shown;
        os.param_count = 2;
        ctx->optim = &os;
        OptimizerRunState rs{};
        rs.progress.restarts = 2;
        // Differs from the 0.125 of the raw gradient, so the optimiser's row can be recognised by
        // 6.25000E-02.
        rs.progress.max_gradient = 0.0625;
        ctx->optimizer.run_state = &rs;
        ctx->initpl_pass = 1;
        for (int k = 1; k <= 3; ++k) {
            os.iteration = k;
            os.subiterations = 10 * k;
            os.evaluations = 100 + k;
            os.objective = 1000.5 - k;
            os.change = 1.0 / k;
            pel_est_neighbours().iteration_history_table(ctx);
        }
        // Without clearing this flag between the passes, the next call would not be told that a
        // new table is due; the test below expects each title exactly once.
        ctx->history_open = 0;  // the pass ends
        ctx->initpl_pass = 0;
        ctx->procedure_history = 1;
        os.iteration = 1;
        os.objective = 77.25;
        pel_est_neighbours().iteration_history_table(ctx);
        close_iteration_history(ctx);
        run.listing = step.listing();
        step.close();
        // The context points at locals of this lambda, so both pointers are cleared before those
        // go out of scope.
        ctx->optimizer.run_state = nullptr;
        ctx->optim = nullptr;
    });
    iteration_history_options() = IterHistoryOptions{};
    return run;
}

size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST(IterationHistory, OneTablePerPassWithColumnsByFlags) {
    const HistoryRun r = two_passes(false, false, false);
    EXPECT_EQ(r.result.status, 0);
    const std::string& l = r.listing;
    EXPECT_EQ(count_of(l, "Iteration History of the Pseudo-Likelihood Start"), 1u) << l;
    // The newline matters: the other title also begins with "Iteration History" but goes on with "
    // of", so only the plain title matches.
    EXPECT_EQ(count_of(l, "Iteration History\n"), 1u) << l;
    // The pseudo-likelihood rows: subiterations and the gradient's largest
    // finite magnitude; the optimiser row: its own maximum gradient.
    EXPECT_NE(l.find("Subiterations"), std::string::npos);
    // The first row's objective, 1000.5 - 1.
    EXPECT_NE(l.find("999.5"), std::string::npos);
    EXPECT_NE(l.find("1.25000E-01"), std::string::npos);
    EXPECT_NE(l.find("77.25"), std::string::npos);
    EXPECT_NE(l.find("6.25000E-02"), std::string::npos);
    EXPECT_EQ(l.find("Parameter"), std::string::npos);
    EXPECT_EQ(count_of(l, "Subiterations"), 1u);  // not in the optimiser's table
}

TEST(IterationHistory, DetailsHiddenGradientAndOff) {
    const HistoryRun d = two_passes(true, true, false);
    EXPECT_NE(d.listing.find("Parameter"), std::string::npos) << d.listing;
    EXPECT_NE(d.listing.find("Gradient"), std::string::npos);
    // With this heading gone, the "Gradient" found above must come from the details columns.
    EXPECT_EQ(d.listing.find("Max Gradient"), std::string::npos);
    EXPECT_NE(d.listing.find("-4"), std::string::npos);  // the shown gradient, not the raw one
    const HistoryRun off = two_passes(false, false, true);
    EXPECT_EQ(off.listing.find("Iteration History"), std::string::npos) << off.listing;
}

}  // namespace
}  // namespace ovr::peltrax
