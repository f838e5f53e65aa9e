// Cost of the PELTRAX graphics on large inputs, each inside a step of the
// in-process host with the real output service:
//  - the diagnostics data pass of the regression graphics ("PhantomObs":
//    leverage, Cook's D, RStudent, DFFITS, COVRATIO, limits of every
//    observation) over 10^6 observations and 10 design columns; the data
//    set comes from a formula that diagnostics_pass_lm.R repeats, so R's lm
//    with influence.measures can be timed on the same data by hand;
//  - the hidden data object "Residuals" from 10^6 "UTOUT" records, graphs
//    off (the residual panel's SVG is not drawn);
//  - the odds-ratio plot of 1,000 odds ratios, ordered, in panels of 25,
//    with the SVG of every panel.
// The step fixture of the graphics tests is reused (it checks with gtest).
// The setup (writing and levelizing the data, writing the records) is not
// timed: each benchmark times the routine alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_temp_dir.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "common/levelize/levelize.h"
#include "host/core/run_config.h"
#include "host/out/output_session.h"
#include "host/out/table_model.h"
#include "host/testkit/test_host.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/driver/grammar/grammar_descriptor.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/graphics/odds_ratio_plot.h"
#include "peltrax/graphics/residual_graphics.h"
#include "peltrax/graphics/tests/graphics_step.h"
#include "peltrax/graphics/zreg_graph.h"

namespace ovr::peltrax {
namespace {

namespace fs = std::filesystem;
namespace fx = ovr::effects;
namespace pt = ovr::peltrax;
using Clock = std::chrono::steady_clock;

constexpr int64_t kObservations = 1000000;
constexpr int kRegressors = 9;  // with the intercept, 10 design columns
constexpr int kPrimes[kRegressors] = {3, 7, 11, 13, 17, 19, 23, 29, 31};

// Observation i (from 1): x_j = ((i * p_j) mod 1009) / 1009, the noise
// e = ((i * 7919) mod 10007) / 10007 - 0.5 and y = 1 + sum_j j x_j / 10 + e.
fs::path regression_dir() {
    static const fs::path p = [] {
        const fs::path d = bench_temp_dir("ovr-bench-peltrax-graphics");
        const fs::path csv = d / "diag.csv";
        if (!fs::exists(csv)) {
            const fs::path tmp = d / "diag.csv.part";
            std::FILE* f = std::fopen(tmp.c_str(), "w");
            std::fputs("y", f);
            for (int j = 1; j <= kRegressors; ++j) std::fprintf(f, ",x%d", j);
            std::fputc('\n', f);
            for (int64_t i = 1; i <= kObservations; ++i) {
                double x[kRegressors];
                double y = 1;
                for (int j = 0; j < kRegressors; ++j) {
                    x[j] = double((i * kPrimes[j]) % 1009) / 1009.0;
                    y += (j + 1) * x[j] / 10.0;
                }
                y += double((i * 7919) % 10007) / 10007.0 - 0.5;
                std::fprintf(f, "%.17g", y);
                for (double v : x) std::fprintf(f, ",%.17g", v);
                std::fputc('\n', f);
            }
            std::fclose(f);
            fs::rename(tmp, csv);
        }
        std::ofstream(d / "small.csv") << "y,x1\n1,0\n2,1\n";
        fs::create_directories(d / "out");
        fs::create_directories(d / "out_graphs");
        return d;
    }();
    return p;
}

HostVarDescriptor* variable(void* data_set, const std::string& name) {
    auto* ds = static_cast<HostDataSet*>(data_set);
    HostDataSetInfoBlock info{};
    if (hostDataSetGetInfo(ds, &info) != 0) return nullptr;
    for (int32_t n = 1; n <= info.variable_count; ++n) {
        HostVarDescriptor* d = nullptr;
        if (hostGetVariableDescriptor(ds, n, &d) == 0 && d != nullptr &&
            std::string(d->name, size_t(d->name_length)) == name)
            return d;
    }
    return nullptr;
}

// The value of column `name` in row 0 of a published table; NaN if absent.
double first_value(void* handle, const std::string& name) {
    const host::out::ObjectState* o = handle != nullptr ? host::out::current_session()->lookup(handle) : nullptr;
    if (o == nullptr || !o->table || o->table->row_count() == 0) return std::nan("");
    const host::out::Table& t = *o->table;
    for (size_t c = 0; c < t.columns.size(); ++c)
        if (t.columns[c].name == name && t.columns[c].numeric()) return t.numeric_value(c, 0);
    return std::nan("");
}

bool near_rel(double got, double want) { return std::fabs(got - want) <= 1e-6 * std::fabs(want); }

void no_messages(void*, int32_t, int32_t, const std::vector<fx::MessageArg>&) {}

void use_dirs(bool graphics) {
    host::runConfig().dataDir = regression_dir().string();
    // A folder of its own for each setting: the output document of a run
    // keeps the settings it started with.
    host::runConfig().outDir = (regression_dir() / (graphics ? "out_graphs" : "out")).string();
    host::runConfig().noGraphics = !graphics;
}

// The diagnostics data pass over the levelized data set.
void BM_DiagnosticsDataPass(benchmark::State& state) {
    use_dirs(false);  // before the host, which reads the run configuration
    host::testkit::TestHost host;
    bind_host(host.object(), nullptr);
    std::string model = "model y =";
    for (int j = 1; j <= kRegressors; ++j) model += " x" + std::to_string(j);
    for (auto _ : state) {
        double seconds = 0;
        int64_t used = 0;
        int32_t status = -1;
        bool matches = false;
        const auto s0 = Clock::now();
        host.runStep(
            [&] {
                pt::testing::GraphicsStep step;
                step.open();
                auto* list = reinterpret_cast<abi::StatementListRecord*>(statement_list());
                fx::StatementModelOptions options;
                options.messages = fx::MessageSink{&no_messages, nullptr};
                fx::StatementParseSession session(options);
                fx::ModelDesc md;
                if (fx::build_model_from_statements(build_grammar_descriptor(), *list, session, md) != 0) return;
                md.model_flags |= ovr::levelize::kModelKeepRawContinuous;
                ovr::levelize::LevelReader reader;
                reader.dataSet = static_cast<HostDataSet*>(list->data_set);
                fx::ModelVarEntry y;
                y.var = variable(list->data_set, "y");
                ovr::levelize::LevelContext lc;
                lc.reader = &reader;
                lc.model = &md;
                lc.responses = &y;
                lc.responseCount = 1;
                if (y.var != nullptr && ovr::levelize::levelize(&lc) == ovr::levelize::kLevelizeOk) {
                    pt::ZregGraph g("Vell.Regression");
                    g.set_output_manager(step.out.manager);
                    g.regression().level_context = &lc;
                    g.regression().table = &step.out;
                    const auto t0 = Clock::now();
                    status = pt::zreg_diagnostics_data(g);
                    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
                    used = g.regression().used;
                    // Observation 1 as R's lm gives it (diagnostics_pass_lm.R).
                    matches = near_rel(first_value(g.data_handle(0), "Leverage"), 2.465089e-05) &&
                              near_rel(first_value(g.data_handle(0), "RStudent"), 1.0091599) &&
                              near_rel(first_value(g.data_handle(0), "CooksD"), 2.510517e-06);
                }
                ovr::levelize::release_level_context(&lc, ovr::levelize::kReleaseThreads |
                                                              ovr::levelize::kReleaseWorkVectors |
                                                              ovr::levelize::kReleaseReader);
                step.close();
            },
            "peltrax data=diag; " + model + "; run;");
        if (status != 0 || used != kObservations) {
            state.SkipWithError("the data pass did not use every observation");
            return;
        }
        if (!matches) {
            state.SkipWithError("observation 1 differs from lm");
            return;
        }
        // The whole step beside it: setup and what the host does at its end.
        state.counters["step_s"] = std::chrono::duration<double>(Clock::now() - s0).count();
        state.SetIterationTime(seconds);
    }
    state.SetLabel("n=1e6, p=10");
}
BENCHMARK(BM_DiagnosticsDataPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// "Residuals" from the records of "UTOUT": the predicted value and raw
// residual of each observation, its frequency 1 and its number.
void BM_ResidualsObject(benchmark::State& state) {
    const bool graphics = state.range(0) != 0;
    use_dirs(graphics);  // before the host, which reads the run configuration
    host::testkit::TestHost host;
    bind_host(host.object(), nullptr);
    for (auto _ : state) {
        double seconds = 0;
        int32_t status = -1;
        const auto s0 = Clock::now();
        host.runStep(
            [&] {
                pt::testing::GraphicsStep step;
                step.open();
                pt::PelFitContext* ctx = step.ctx;
                ctx->output = &step.out;
                ctx->dist = pt::kDistNormal;
                ctx->link = 1;
                ctx->method_code = -1;
                ctx->response_name = "y";
                ctx->work_files = pt::proc_new<pt::WorkFileSet>(ctx);
                pt::GraphicsRequests& g = pt::graphics_requests();
                g = pt::GraphicsRequests{};
                g.graphics_on = 1;
                g.residual.push_back(pt::ResidualPlotRequest{});
                pt::PlotDataRequest& pd = pt::plot_data_request();
                pd = pt::PlotDataRequest{};
                pd.slots = pt::residual_plot_slots(g);
                pd.record_count = kObservations;
                if (pt::open_work_file(ctx, pt::kPlotFileSlot, "UTOUT", pt::kOtherFileKind)) {
                    HostUtilFile* file = ctx->work_files->files[pt::kPlotFileSlot];
                    const size_t width = pt::plot_record_values(pd);
                    std::vector<double> block;
                    block.reserve(width * 4096);
                    bool ok = true;
                    for (int64_t i = 1; i <= kObservations && ok; ++i) {
                        const double predicted = 1 + double((i * 31) % 1009) / 1009.0;
                        const double residual = double((i * 7919) % 10007) / 10007.0 - 0.5;
                        const double rec[] = {predicted, residual, 1.0, double(i), predicted + residual};
                        block.insert(block.end(), rec, rec + width);
                        if (block.size() >= width * 4096 || i == kObservations) {
                            ok = hostUtilWrite(file, block.data(), int64_t(8 * block.size())) >= 0;
                            block.clear();
                        }
                    }
                    if (ok) {
                        const auto t0 = Clock::now();
                        status = pt::residual_graphics(ctx);
                        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
                    }
                }
                pt::close_work_files(ctx);
                pt::graphics_requests() = pt::GraphicsRequests{};
                pt::plot_data_request() = pt::PlotDataRequest{};
                step.close();
            },
            "peltrax data=small; model y = x1; run;");
        if (status != 0) {
            state.SkipWithError("the residual graphics failed");
            return;
        }
        // The whole step beside it: setup and what the host does at its end.
        state.counters["step_s"] = std::chrono::duration<double>(Clock::now() - s0).count();
        state.SetIterationTime(seconds);
    }
    state.SetLabel(graphics ? "1e6 records, with the panel's SVG" : "1e6 records, no SVG");
}
BENCHMARK(BM_ResidualsObject)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The odds-ratio plot of 1,000 odds ratios, ordered by estimate, balanced
// panels of 25, each panel's SVG written. The rows are a published table of
// the odds ratios (not timed); the plot sorts and splits it.
void BM_OddsRatioPlot(benchmark::State& state) {
    use_dirs(true);  // before the host, which reads the run configuration
    host::testkit::TestHost host;
    bind_host(host.object(), nullptr);
    for (auto _ : state) {
        double seconds = 0;
        size_t graphs = 0;
        const auto s0 = Clock::now();
        host.runStep(
            [&] {
                pt::testing::GraphicsStep step;
                step.open();
                step.ctx->output = &step.out;
                char label[24];
                double estimate = 0, lower = 0, upper = 0;
                pt::tbl_new_table(&step.out, nullptr, 900, "OddsRatios", 0);
                pt::tbl_add_text_column(&step.out, int32_t(sizeof label), label, 1015, "ShortLabel");
                pt::tbl_add_num_column(&step.out, &estimate, 904, "Estimate");
                pt::tbl_add_num_column(&step.out, &lower, 902, "Lower");
                pt::tbl_add_num_column(&step.out, &upper, 903, "Upper");
                pt::tbl_end_columns(&step.out);
                pt::tbl_bind_template(&step.out, "Vell.Peltrax.OddsRatios");
                for (int i = 0; i < 1000; ++i) {
                    const double log_or = double((i * 389) % 1000) / 250.0 - 2.0;
                    const double half = 0.1 + double(i % 17) / 40.0;
                    std::memset(label, ' ', sizeof label);
                    const std::string t = "x" + std::to_string(i + 1) + " unit=1";
                    std::memcpy(label, t.data(), std::min(t.size(), sizeof label));
                    estimate = std::exp(log_or), lower = std::exp(log_or - half), upper = std::exp(log_or + half);
                    pt::tbl_emit_row(&step.out);
                }
                void* published = step.out.published;
                pt::tbl_close_table(&step.out);
                pt::OrPlotOptions* options = pt::create_orplot_options();
                options->row_count = 1000;
                options->rows_per_panel = 25;
                options->balance_panels = 1;
                options->order = 1;
                options->output_manager = step.out.manager;
                options->product_proc = "Vell.Peltrax";
                options->table_handle = published;
                options->plot_label = "Odds Ratios with 95% Wald Confidence Limits";
                options->lower_column = "Lower";
                options->upper_column = "Upper";
                options->estimate_column = "Estimate";
                options->effect_column = "ShortLabel";
                const auto t0 = Clock::now();
                pt::draw_odds_ratio_plot(options);
                seconds = std::chrono::duration<double>(Clock::now() - t0).count();
                pt::free_orplot_options(options);
                const std::string listing = step.listing();
                for (size_t at = listing.find("(graph "); at != std::string::npos; at = listing.find("(graph ", at + 1))
                    ++graphs;
                step.close();
            },
            "peltrax data=small; model y = x1; run;");
        if (graphs != 40) {
            state.SkipWithError(("expected 40 panels, drew " + std::to_string(graphs)).c_str());
            return;
        }
        // The whole step beside it: setup and what the host does at its end.
        state.counters["step_s"] = std::chrono::duration<double>(Clock::now() - s0).count();
        state.SetIterationTime(seconds);
    }
    state.SetLabel("1000 odds ratios, ordered, 40 panels of 25, SVG");
}
BENCHMARK(BM_OddsRatioPlot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ovr::peltrax

BENCHMARK_MAIN();
