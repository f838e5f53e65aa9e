/*
 * Runs the simulated or computed adjustment of LS-means comparisons through a kernel extension and
 * brings the results back into the caller's request. The main routine copies the request into an
 * options block, creates a handle from it, runs a prepare step and then, if still needed, a
 * simulate or compute step. Values leave the handle through numbered properties, so they are read,
 * and arrays copied into pool memory, before the handle is closed. The progress note is called
 * back during a simulation, and the result tables read the same handle after it. Grid settings
 * come from the kernel's name and value store and are read only for threaded runs.
 */
#include "common/lsmeans/sim_adjust.h"

#include "common/lsmeans/sim_tables.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/host/abi/host_kernel.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/message_route.h"
#include "common/host/wide_classes.h"
#include "common/host/wide_text.h"
#include "common/numeric/normal.h"

namespace ovr::lsmeans {

namespace {

constexpr int32_t kCatalogueChecks = 172;
constexpr int32_t kCatalogueLsmeans = 183;
constexpr char kThreadMacro[] = "_testthreadlsmsim";
// Must equal the characters of kThreadMacro without its terminator, because the name and this
// length are passed together.
constexpr int32_t kThreadMacroLength = 17;
constexpr int32_t kMacroNumeric = 78;
constexpr char16_t kEncodingKey[] = u"QXNLS.ZRB_SESSION_CEI";
constexpr int64_t kEncodingKeyLength = 21;
// Counted in bytes, so the buffers sized from it hold 1024 UTF-16 units.
constexpr int64_t kGridTextBytes = 2048;
constexpr int32_t kStatusWarning = 4;
constexpr int32_t kStatusStepError = 1012;

// The exponent bits are all ones and the fraction is not zero, so this is a NaN: it compares
// unequal even to itself. Copying the bits with memcpy keeps the exact payload, which arithmetic
// need not do.
double ordinary_missing() {
    uint64_t bits = 0xFFFFD10000000000ull;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Reads one numbered property into `destination`; callers take 0 as success. The cast hides the
// type from the compiler, so T must be exactly what the handle stores for that number, or the
// write overruns or misfills the variable.
template <class T>
int32_t property(SimHandle* h, int32_t number, T* destination) {
    auto get = reinterpret_cast<SimPropertyFn>(h->ops[kSimOpProperty]);
    return get(h, number, destination, 0);
}

// The returned code is left to the caller, which decides from it whether to go on, collect results
// or stop.
uint32_t run_op(SimHandle* h, int op) {
    return reinterpret_cast<SimComputeFn>(h->ops[op])(h);
}

void show_message(SimHandle* h) {
    if (h->message != nullptr) route_message_text(nullptr, h->message, 0);
}

HostKernel* kernel() { return g_host.kernel; }

// The key length is passed in UTF-16 units, while the value sizes exchanged below are in bytes.
bool name_value_exists(const char16_t* key) {
    HostKernel* k = kernel();
    const int64_t n = int64_t(std::char_traits<char16_t>::length(key));
    return reinterpret_cast<KernelNameValueExistsFn>(k->slot[kKernelNameValueExists])(k, key, n) !=
           0;
}

// A grid text copied into the pool (length plus 2 bytes); null when absent.
char16_t* grid_text(HostPool* pool, const char16_t* key, int32_t* length) {
    *length = 0;
    if (!name_value_exists(key)) return nullptr;
    HostKernel* k = kernel();
    char16_t buffer[kGridTextBytes / 2];
    int64_t size = kGridTextBytes;
    // `size` goes in as the capacity and comes back as the bytes of the text; a size outside the
    // buffer is treated as an absent text.
    if (reinterpret_cast<KernelNameValueGetFn>(k->slot[kKernelNameValueGet])(
            k, key, int64_t(std::char_traits<char16_t>::length(key)), kNameValueText, buffer,
            &size) != 0 ||
        size < 0 || size > kGridTextBytes)
        return nullptr;
    // The two extra zeroed bytes terminate the text. A 10-byte value takes 12 bytes and reports a
    // length of 5.
    auto* text = static_cast<char16_t*>(pool_alloc_zeroed(pool, size + 2));
    if (text == nullptr) return nullptr;
    std::memcpy(text, buffer, std::size_t(size));
    *length = int32_t(size / 2);
    return text;
}

// The first of two keys that is present, read as a grid number.
int32_t grid_number(const char16_t* key, const char16_t* fallback, int32_t otherwise) {
    // A key that is absent, or present but unreadable, passes the turn to the next one. A key that
    // is read settles the result even if its text is no number: that gives 0, not `otherwise`.
    for (const char16_t* k : {key, fallback}) {
        if (k == nullptr || !name_value_exists(k)) continue;
        HostKernel* kn = kernel();
        char16_t buffer[kGridTextBytes / 2];
        int64_t size = kGridTextBytes;
        if (reinterpret_cast<KernelNameValueGetFn>(kn->slot[kKernelNameValueGet])(
                kn, k, int64_t(std::char_traits<char16_t>::length(k)), kNameValueText, buffer,
                &size) != 0)
            continue;
        return read_grid_number(buffer, size / 2);
    }
    return otherwise;
}

}  // namespace

// Reads leading digits up to the first character that is not a name character. Decimal is assumed
// until an X switches to base 16, so "0x1F" goes 0, switch, 1, 31. Empty text, a stray letter or a
// value above the int32 range gives 0, which callers cannot tell from a real zero.
int32_t read_grid_number(const char16_t* text, int64_t length) {
    if (text == nullptr || length <= 0) return 0;
    std::u16string up(text, std::size_t(length));
    wide_upcase(up.data(), int64_t(up.size()));
    int64_t value = 0;
    int64_t base = 10;
    for (char16_t c : up) {
        if (wide_is_name_char(c) == 0) break;
        int64_t digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'A' && c <= u'F') {
            digit = 10 + (c - u'A');
        } else if (c == u'X' && base == 10) {
            // The digits before the X stay in `value`. A second X no longer matches this branch
            // and makes the whole text 0.
            base = 16;
            continue;
        } else {
            return 0;
        }
        value = value * base + digit;
        // Checking after each digit also keeps the 64-bit product from overflowing, since `value`
        // never enters the next round above the int32 maximum.
        if (value > std::numeric_limits<int32_t>::max()) return 0;
    }
    return int32_t(value);
}

// Fills the block from the grid keys when a master is named, and otherwise, or when no host count
// results, from host options. The texts are allocated in `pool` and belong to the caller, who must
// release them along with the block. The result is 0 on every path.
int32_t read_grid_options(HostPool* pool, GridOptions* g) {
    std::memset(g, 0, sizeof *g);
    g->size = sizeof(GridOptions);
    g->grid_hosts = 0;
    g->threads = 1;
    int32_t length = 0;
    g->master = grid_text(pool, u"OSENV.GRIDMASTER", &length);
    // The second key is tried only when the first yields nothing; grid_text resets `length` on
    // each call, so it always matches the text kept.
    if (g->master == nullptr) g->master = grid_text(pool, u"OSENV.GRIDHOST", &length);
    g->master_length = length;
    if (g->master != nullptr) {
        g->port = grid_number(u"OSENV.GRIDMASTERPORT", u"OSENV.GRIDPORT", 0);
        g->shell_command = grid_text(pool, u"OSENV.GRIDRSHCOMMAND", &g->shell_command_length);
        g->install_location =
            grid_text(pool, u"OSENV.GRIDINSTALLLOC", &g->install_location_length);
        g->grid_hosts = grid_number(u"OSENV.GRIDHOSTS", u"OSENV.GRIDPROCESSES", 0);
        g->threads = grid_number(u"OSENV.GRIDTHREADS", nullptr, g->threads);
    }
    // With a host count the thread number read above stands. Without one it is replaced by the
    // host option, or by 0 when the switching option is off; the caller counts that 0 as one
    // worker.
    if (g->grid_hosts != 0) return 0;
    int32_t on = 0, value2 = 0;
    hostExt0Slot408(4401, 0, &on, &value2, 0);
    int32_t threads = 0;
    if (on != 0) hostExt0Slot408(4153, 0, &threads, &value2, 0);
    g->threads = on != 0 ? threads : 0;
    return 0;
}

// Formats seconds as hours, minutes and seconds, dropping fractions: 3725 gives "1:02:05". The
// widths pad with blanks, which are then turned into zeros. Negative, non-finite or oversized
// times give an empty string, which callers use as the sign to print nothing.
std::string elapsed_text(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return {};
    const double hours = seconds / 3600.0;
    if (hours > 2147483647.0) return {};
    const long h = long(hours);
    const long m = long((seconds - double(h) * 3600.0) / 60.0);
    const long s = long(seconds - double(h) * 3600.0 - double(m) * 60.0);
    char text[64];
    std::snprintf(text, sizeof text, "%ld:%2ld:%2ld", h, m, s);
    for (char* p = text; *p != '\0'; ++p)
        if (*p == ' ') *p = '0';
    return text;
}

// Progress callback of the simulation. It returns 0 whether or not a note was written, so a
// missing total or an unprintable time does not disturb the run.
int32_t sim_progress_note(SimHandle* handle, double elapsed, double done) {
    double total = 0;
    if (property(handle, kSimPropNsamples, &total) != 0) return 0;
    const std::string spent = elapsed_text(elapsed);
    if (spent.empty()) return 0;
    // Nothing to say about the remaining time before any sample is done.
    if (!(done > 0)) return 0;
    // The remaining time assumes the rate so far holds: 30 seconds for 1000 of 4000 samples gives
    // 30 * 3000 / 1000 = 90 seconds, shown as "0:01:30".
    const std::string left = elapsed_text(elapsed * (total - done) / done);
    if (left.empty()) return 0;
    // Counts are converted to int32 only when the total fits; larger ones go as doubles to a
    // message of their own.
    if (total < 2147483647.0)
        hostIssueMessage(kCatalogueLsmeans, kMsgSimProgress, int32_t(done), int32_t(total),
                         int32_t(spent.size()), spent.c_str(), int32_t(left.size()), left.c_str());
    else
        hostIssueMessage(kCatalogueLsmeans, kMsgSimProgressLarge, done, total,
                         int32_t(spent.size()), spent.c_str(), int32_t(left.size()), left.c_str());
    return 0;
}

// Reports a finished simulation either as tables to `output` or, without one, as text in the log
// if the options ask for it. Options and summary are required; the other properties keep the
// defaults set here when they cannot be read.
void sim_result_tables(SimHandle* handle, void* output) {
    SimOptions* options = nullptr;
    if (property(handle, kSimPropOptions, &options) != 0 || options == nullptr) return;
    SimRequest* rq = options->request;
    double eps = 0.01, acc = 0.005, nsamples = 0;
    char sides = 'B';
    int32_t kind = 0, cvadjust = 0, ncompare = 0, exact = 0, status = 0;
    SimSummary* summary = nullptr;
    property(handle, kSimPropEps, &eps);
    property(handle, kSimPropAcc, &acc);
    property(handle, kSimPropSides, &sides);
    property(handle, kSimPropKind, &kind);
    property(handle, kSimPropCvadjust, &cvadjust);
    property(handle, kSimPropNcompare, &ncompare);
    property(handle, kSimPropExact, &exact);
    property(handle, kSimPropNsamples, &nsamples);
    property(handle, kSimPropStatus, &status);
    if (property(handle, kSimPropSummary, &summary) != 0 || summary == nullptr) return;
    // This branch returns before the log text, so the request's exact_name is filled only on the
    // log path.
    if (output != nullptr) {
        SimReport report;
        report.options = options;
        report.summary = summary;
        report.eps = eps;
        report.acc = acc;
        report.nsamples = nsamples;
        report.sides = sides;
        report.kind = kind;
        report.cvadjust = cvadjust;
        report.ncompare = ncompare;
        report.exact = exact;
        report.status = status;
        sim_report_tables(report, static_cast<OutputObject*>(output));
        return;
    }
    if (options->log_report == 0) return;

    const double z = numeric::normal_quantile(1.0 - eps / 2.0);
    // Half-width of the confidence interval around the simulated probability. With eps = 0.01 the
    // quantile is taken at 0.995, about 2.576 standard errors. It is printed only for
    // control-variate runs; the others print the requested accuracy `acc`.
    const double radius = z * std::sqrt(summary->variance);
    const char* test = "";
    // Each name is padded to 12 characters because the copy into the request goes by the size of
    // the field, not by the length of the literal. A shorter name would make that copy read past
    // its end.
    const char* name = "            ";
    if (kind == kCompareAllPairs) {
        test = "MCA";
        name = exact != 0 ? "Tukey       " : "Tukey-Kramer";
    } else if (kind == kCompareControl || kind == kCompareControlUpper ||
               kind == kCompareControlLower) {
        // All three control kinds share this branch; one- or two-sided wording follows `sides`,
        // not the kind.
        const bool two = sides == kSidesBoth;
        test = two ? "MCC2" : "MCC1";
        name = exact != 0 ? (two ? "Dunnett 2   " : "Dunnett 1   ")
                          : (two ? "Hsu 2       " : "Hsu 1       ");
    } else if (kind == kCompareMean) {
        test = "AOM";
        name = "Nelson      ";
    }
    if (rq != nullptr) std::memcpy(rq->exact_name, name, sizeof rq->exact_name);
    const double alpha = options->alpha;
    if (cvadjust != 0) {
        hostLogPrintf("Test=%s, CV simulated p = %6g +- %6g (%4g %%)", test, 1 - alpha, radius,
                      100 * (1 - eps));
        // The equivalent sample size needs a positive variance.
        const double variance = summary->variance;
        if (variance > 0 && std::isfinite(variance) && nsamples > 0) {
            // Inverts the binomial variance alpha * (1 - alpha) / n to find the plain sample size
            // of equal precision. With alpha 0.05 and variance 0.000001 this is 47500 - 2 = 47498;
            // for 10000 samples the printed ratio is 4.7498.
            const double u = alpha * (1 - alpha) / variance - 2;
            if (std::isfinite(u) && std::fabs(u) < 2147483647.0)
                hostLogPrintf("Equivalent unCV sample size = %d = %8g * %g", int32_t(u),
                              u / nsamples, nsamples);
        }
    } else {
        hostLogPrintf("Test=%s, Simulated p = %6g +- %6g (%4g %%)", test, 1 - alpha, acc,
                      100 * (1 - eps));
    }
    if (status == kStructureBalanced) hostLogPrintf("Means are uncorrelated and balanced.");
    if (status == kStructureUnbalanced) hostLogPrintf("Means are uncorrelated but unbalanced.");
    if (status == kStructureCorrelated) hostLogPrintf("Means are correlated.");
    hostLogPrintf(exact != 0 ? "                            Exact"
                             : "                          Simulated");
    hostLogPrintf("                    Q         P");
    hostLogPrintf("   Simulated    %9.4f (%7.4f)", summary->quantile, summary->p);
    // The rows of the adjustment methods follow the `ncompare` rows of the comparisons: with 3
    // comparisons, method row 2 is row 5 of the array.
    auto row = [&](int32_t r) { return summary->row + std::size_t(ncompare + r) * kSimRowDoubles; };
    // Six method rows are needed, the exact one and the five listed below; a shorter summary
    // prints only the simulated line.
    if (summary->row != nullptr && summary->rows >= ncompare + 6) {
        hostLogPrintf("   %12s %9.4f (%7.4f)", name, row(kSimRowExact)[kSimRowQuantile],
                      row(kSimRowExact)[kSimRowP]);
        const struct {
            const char* format;
            int32_t r;
        } lines[] = {{"   Bonferroni   %9.4f (%7.4f)", kSimRowBonferroni},
                     {"   Sidak        %9.4f (%7.4f)", kSimRowSidak},
                     {"   GT-2         %9.4f (%7.4f)", kSimRowGt2},
                     {"   Scheffe      %9.4f (%7.4f)", kSimRowScheffe},
                     {"   T            %9.4f (%7.4f)", kSimRowT}};
        for (const auto& l : lines)
            hostLogPrintf(l.format, row(l.r)[kSimRowQuantile], row(l.r)[kSimRowP]);
    }
}

// `rq` is both input and output. If the extension cannot be loaded or gives no handle, a message
// is issued, proc_status becomes a warning and the result arrays are left as they were. The
// options block lives on this stack frame and points back to `rq`, so both must stay in place
// until the handle is closed.
void simulate_adjusted_p(SimRequest& rq) {
    HostKernel* k = kernel();
    void* iface = reinterpret_cast<KernelExtensionLoadFn>(k->slot[kKernelExtensionLoad])(
        k, kLsmSimExtensionName, kLsmSimExtensionNameLength, 0);
    if (iface == nullptr) {
        // Tables would go out without adjusted values and no word of why.
        hostIssueMessage(kCatalogueChecks, kMsgSimUnavailable);
        rq.proc_status = kStatusWarning;
        return;
    }

    SimOptions o;
    // Fields not assigned below, such as the grid pointer and worker count of an unthreaded run,
    // must reach the extension as zero.
    std::memset(&o, 0, sizeof o);
    o.log_report = rq.log_report;
    o.one = 1;
    o.nestimates = rq.nestimates;
    o.sim_marker = rq.sim_marker;
    o.adjust = rq.adjust;
    o.kind = rq.kind;
    o.pass_18 = rq.pass_18;
    o.coef_rows = rq.coef_rows;
    o.ncols = rq.ncols;
    o.pass_2c = rq.pass_2c;
    o.sides = rq.sides;
    o.nqeval = rq.nqeval;
    o.stepdown_type = rq.stepdown_type;
    o.subset_report = rq.subset_report;
    o.stepdown_a = rq.stepdown_a;
    o.stepdown_flag1 = rq.stepdown_flag1;
    o.stepdown_flag2 = rq.stepdown_flag2;
    o.stepdown_b = rq.stepdown_b;
    o.control_level = rq.control_level;
    o.pass_54 = rq.pass_54;
    o.df = rq.df;
    o.df_each = rq.df_each;
    o.covariance = rq.covariance;
    o.weights = rq.pass_78;
    o.pass_80 = rq.pass_80;
    o.alpha = rq.alpha;
    o.pass_90 = rq.pass_90;
    o.seed = rq.seed;
    o.acc = rq.acc;
    o.eps = rq.eps;
    o.sim_value = rq.sim_value;
    o.sim_report = rq.sim_report;
    o.cvadjust = rq.cvadjust;
    o.pass_b8 = rq.pass_b8;
    o.sim_count = rq.sim_count;
    o.estimates = rq.estimates;
    o.pass_c8 = rq.pass_c8;
    o.scale = rq.scale;
    o.compare_ctx = rq.compare_ctx;
    o.compare_recs = rq.compare_recs;
    // The back pointer lets sim_result_tables, which receives only the handle, write the method
    // name into this request.
    o.request = &rq;
    // The session encoding is looked up only for log reports; -1 stands for a failed lookup.
    if (rq.log_report != 0) {
        int64_t encoding = 0;
        int64_t size = sizeof encoding;
        if (reinterpret_cast<KernelNameValueGetFn>(k->slot[kKernelNameValueGet])(
                k, kEncodingKey, kEncodingKeyLength, kNameValueInt64, &encoding, &size) != 0)
            encoding = -1;
        o.encoding = encoding;
    }

    double macro = 0;
    void* context = hostGetSymbolContext(current_task_handle(), 0);
    // The macro variable can switch threading on but not off: a zero, missing or unreadable value
    // leaves the request's own setting.
    if (hostGetMacroVar(context, kThreadMacro, kThreadMacroLength, &macro, kMacroNumeric, 0) ==
            0 &&
        std::isfinite(macro) && macro != 0)
        rq.threaded = 1;
    o.threaded = rq.threaded != 0 ? 1 : 0;
    HostPool* grid_pool = nullptr;
    if (o.threaded != 0) {
        grid_pool = procedure_pool();
        auto* grid = static_cast<GridOptions*>(pool_alloc_zeroed(grid_pool, sizeof(GridOptions)));
        if (grid != nullptr) {
            read_grid_options(grid_pool, grid);
            auto one = [](int32_t v) { return v == 0 ? 1 : v; };
            // Zero factors count as one, so no hosts and 4 threads give 1 * 1 * 4 = 4 workers.
            // reserved_count is still zero from the clearing in read_grid_options and so has no
            // effect on the product.
            o.workers = one(grid->grid_hosts) * one(grid->reserved_count) * one(grid->threads);
            o.grid_pool = grid_pool;
            o.grid = grid;
            o.grid_value = ordinary_missing();
        }
    }
    // Frees the texts before the block that holds their pointers. Clearing o.grid makes a further
    // call do nothing, and an unthreaded run passes straight through.
    auto release_grid = [&] {
        if (o.grid == nullptr) return;
        for (char16_t* t : {o.grid->master, o.grid->shell_command, o.grid->install_location})
            if (t != nullptr) pool_release(grid_pool, t);
        pool_release(grid_pool, o.grid);
        o.grid = nullptr;
    };

    auto create = slot_entry<LsmSimCreateFn>(iface, kLsmSimInterfaceCreate);
    SimHandle* h = create(iface, &o, 0, rq.compare_recs);
    // Without a handle there is nothing to close, but the grid memory and the loaded interface
    // still have to be given back here.
    if (h == nullptr) {
        release_grid();
        slot_entry<LsmSimReleaseFn>(iface, kLsmSimInterfaceRelease)(iface);
        hostIssueMessage(kCatalogueChecks, kMsgSimUnavailable);
        rq.proc_status = kStatusWarning;
        return;
    }
    // Callbacks are installed only for the simulation method, and before the prepare step so that
    // they are in place for every operation.
    if (rq.adjust == kAdjustSimulate) {
        h->callbacks[kSimCallbackProgress] = reinterpret_cast<HostCallable>(&sim_progress_note);
        if (rq.subset_report != 0)
            h->callbacks[kSimCallbackSubsets] = reinterpret_cast<HostCallable>(&subset_sim_table);
    }

    uint32_t code = run_op(h, kSimOpPrepare);
    show_message(h);
    // Cleared when an operation reports a stop; the request then keeps its earlier results and
    // proc_status. Other codes still collect, so that the severity of a failure reaches the
    // caller.
    bool collect = true;
    if (code == kSimStopped || code == kSimStoppedEndStep) {
        collect = false;
    } else if (code == kSimOk || code == kSimCompleteWithoutSampling) {
        const uint32_t prepared = code;
        int32_t status = -1;
        property(h, kSimPropStatus, &status);
        rq.status = status;
        // A negative status skips the computing step but not the collection, which then sets the
        // number of comparisons to 0.
        if (status >= 0) {
            SimOptions* ho = nullptr;
            property(h, kSimPropOptions, &ho);
            // The method is taken from the handle's own options when they can be read; the request
            // is only the fallback.
            const int32_t method = ho != nullptr ? ho->adjust : rq.adjust;
            SimSubsets* subsets = nullptr;
            if (ho != nullptr && ho->subset_report != 0 &&
                property(h, kSimPropSubsets, &subsets) == 0 && subsets != nullptr)
                subsets_table(h, rq, *subsets, static_cast<OutputObject*>(rq.output));
            // Prepare may already have finished a simulation request without sampling, and then
            // neither the run nor its result tables follow. Any other method still needs its
            // compute step even after that code.
            if (!(method == kAdjustSimulate && prepared == kSimCompleteWithoutSampling)) {
                code = run_op(h, method == kAdjustSimulate ? kSimOpSimulate : kSimOpCompute);
                show_message(h);
                if (code == kSimOk) {
                    if (method == kAdjustSimulate && ho != nullptr && ho->sim_report != 0)
                        sim_result_tables(h, rq.output);
                } else if (code == kSimStopped || code == kSimStoppedEndStep) {
                    collect = false;
                }
            }
        }
    }

    if (collect) {
        show_message(h);
        int32_t unused = 0, severity = 0;
        property(h, kSimPropMethod, &unused);
        property(h, kSimPropSeverity, &severity);
        // Severity 0 to 2 counts as success, 3 as a warning and anything higher as a step error.
        // The message below covers 1 to 3, so 1 and 2 are announced although the status stays 0.
        rq.proc_status = severity < 3 ? 0 : (severity == 3 ? kStatusWarning : kStatusStepError);
        if (severity >= 1 && severity <= 3) hostIssueMessage(kCatalogueChecks, kMsgSimSeverity);

        // Nonzero as soon as one of the five reads fails; `exact` is fetched only when all of them
        // succeeded.
        int32_t ok = 0;
        ok |= property(h, kSimPropStatus, &rq.status);
        ok |= property(h, kSimPropNcompare, &rq.ncompare);
        ok |= property(h, kSimPropKind, &rq.kind);
        ok |= property(h, kSimPropNcols, &rq.ncols);
        ok |= property(h, kSimPropSides, &rq.sides);
        if (ok == 0) property(h, kSimPropExact, &rq.exact);
        // A zero count also makes the copies below do nothing, so no array is sized from a
        // negative number.
        if (rq.status < 0 || rq.ncompare < 0) rq.ncompare = 0;
        property(h, kSimPropSeed, &rq.seed);
        property(h, kSimPropEps, &rq.eps);
        property(h, kSimPropAcc, &rq.acc);
        property(h, kSimPropSimValue, &rq.sim_value);
        property(h, kSimPropPass90, &rq.pass_90);
        property(h, kSimPropCvadjust, &rq.cvadjust);
        if (rq.result_pool == nullptr) rq.result_pool = procedure_pool();
        const int64_t bytes = int64_t(rq.ncompare) * int64_t(sizeof(double));
        // Duplicates a handle array into the result pool, since the handle is closed before the
        // caller sees the request. If the property, the count or the allocation fails, the target
        // pointer is left unchanged.
        auto copy = [&](int32_t number, double** into) {
            const double* from = nullptr;
            if (property(h, number, &from) != 0 || from == nullptr || rq.ncompare <= 0) return;
            auto* to = static_cast<double*>(pool_allocate(rq.result_pool, bytes, 0));
            if (to == nullptr) return;
            std::memcpy(to, from, std::size_t(bytes));
            *into = to;
        };
        SimOptions* ho = nullptr;
        property(h, kSimPropOptions, &ho);
        // Separate degrees of freedom per comparison mean one critical value for each, so an array
        // is copied; otherwise a single value serves all.
        if (ho != nullptr && ho->df_each != nullptr)
            copy(kSimPropCritEach, &rq.crit_each);
        else
            property(h, kSimPropCrit, &rq.crit);
        copy(kSimPropAdjP, &rq.adj_p);
    }

    release_grid();
    // Callbacks are detached before closing, so the close operation cannot call back into this
    // code through them.
    h->callbacks[kSimCallbackSubsets] = nullptr;
    h->callbacks[kSimCallbackProgress] = nullptr;
    // Close receives the address of the handle pointer, so `h` must not be used afterwards. The
    // interface is released after it, because the close operation is reached through the handle
    // that interface created.
    reinterpret_cast<SimCloseFn>(h->ops[kSimOpClose])(&h);
    slot_entry<LsmSimReleaseFn>(iface, kLsmSimInterfaceRelease)(iface);
    // The step is ended only after grid memory, handle and interface are released. A plain
    // kSimStopped just returns to the caller.
    if (code == kSimStoppedEndStep) hostExitStep(kStatusStepError, 0);
}

}  // namespace ovr::lsmeans
