/*
 * Carries one run from its settings to an exit status, and can also print the versions of the
 * procedure modules. The host's shared state is reset first, then the message catalogues are
 * loaded and the log is opened, because a refused setting or an unreadable program is reported
 * through both. The program is then split, and each step is echoed, matched to a module and run,
 * leaving one StepLine behind. A failure before the steps returns at once, while a failed step
 * normally lets the next one run. The collected lines give the summary and, once the log is
 * closed, the exit status.
 */
#include "host/cli/run_program.h"

#include "host/data/data_context.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/numeric/blas_threads.h"
#include "host/cli/program_text.h"
#include "host/core/interrupts.h"
#include "host/core/host_messages.h"
#include "host/core/host_runtime.h"
#include "host/core/issue_message.h"
#include "host/core/log.h"
#include "host/core/macro_vars.h"
#include "host/core/module_loader.h"
#include "host/core/name_value_store.h"
#include "host/core/names.h"
#include "host/core/pool.h"
#include "host/core/safe_files.h"
#include "host/core/step_runner.h"
#include "host/core/system_options.h"
#include "host/core/thread_start.h"
#include "host/data/data_context.h"
#include "host/messages/catalogue.h"
#include "host/text/format_engine.h"

namespace host::cli {
namespace {

// hostFailed marks a step whose module was not found or not loaded. Its status and seconds stay 0,
// so the summary prints "host" in place of the status.
struct StepLine {
    std::string procedure;
    int32_t status = 0;
    double seconds = 0;
    bool hostFailed = false;
};

// Fills text and returns true, or sets why and returns false; text may then hold part of the
// program. The file is opened in binary, so a '\r' before a new line stays in the text.
bool readProgram(const std::string& path, std::string& text, std::string& why) {
    std::istream* in = &std::cin;
    std::ifstream file;
    if (path != "-") {
        // With ec given, a missing path does not throw here; it goes on to fail at the open.
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            why = "it is a directory";
            return false;
        }
        file.open(path, std::ios::binary);
        if (!file) {
            why = "it cannot be opened";
            return false;
        }
        in = &file;
    }
    text.clear();
    char buf[65536];
    // The last read usually falls short and fails, yet has delivered bytes, so gcount must be
    // tested too. For 70000 bytes the reads give 65536, then 4464 with a failure, then 0, which
    // ends the loop.
    while (in->read(buf, sizeof buf) || in->gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in->gcount()));
        // Checked after each block, so endless standard input is stopped at most one buffer past
        // the limit. Exactly 16 MiB is still accepted.
        if (text.size() > kMaxProgramBytes) {
            why = "it is larger than 16 MiB";
            return false;
        }
    }
    // End of input sets only the eof and fail bits; bad means a real read error.
    if (in->bad()) {
        why = "it cannot be read";
        return false;
    }
    return true;
}

// Line numbers count from 1, the vector from 0. Two steps written on one source line each echo
// that line.
void echoLines(const std::vector<std::string_view>& lines, int first, int last) {
    for (int n = first; n <= last && n <= static_cast<int>(lines.size()); ++n)
        hostLog().programLine(n, lines[static_cast<std::size_t>(n - 1)]);
}

// The lines are views into text, so the caller's string must outlive them unchanged. A final new
// line adds no empty line: "a\n" gives one line, "a\n\n" gives two.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// std::to_chars ignores the locale, so the decimal mark is a point everywhere.
std::string fixed(double v, int decimals) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

// A string longer than w is not cut, so a long procedure name pushes the later columns to the
// right.
std::string padRight(std::string s, std::size_t w) {
    if (s.size() < w) s.append(w - s.size(), ' ');
    return s;
}

void writeSummary(const std::vector<StepLine>& steps) {
    Log& log = hostLog();
    log.write("");
    log.write("Step    Procedure   Status  Time (seconds)");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const StepLine& s = steps[i];
        // The widths 8, 12 and 8 match the column starts in the heading above; change them
        // together.
        log.write(padRight(std::to_string(i + 1), 8) + padRight(s.procedure, 12) +
                  padRight(s.hostFailed ? "host" : std::to_string(s.status), 8) +
                  fixed(s.seconds, 3));
    }
}

// The BLAS library's own threads follow the run's THREADS and CPUCOUNT: one
// thread when threading is off or CPUCOUNT=1. Left at the library's default,
// its workers wait spinning after every call large enough to share, which
// costs a run of many small fits more processor time than the fits.
void applyBlasThreads() {
    const double on = systemOptions().number("THREADS").value_or(1);
    const double cpus = systemOptions().number("CPUCOUNT").value_or(hardwareCpuCount());
    // THREADS=0 gives 1 whatever CPUCOUNT says; THREADS=1 with CPUCOUNT=4 gives 4. The lower bound
    // keeps a CPUCOUNT of 0 from asking for no threads.
    const int n = on == 0 ? 1 : std::max(1, static_cast<int>(cpus));
    openblas_set_num_threads(n);
}

// Applies the run's settings to the host; the option refused and why.
std::optional<std::pair<std::string, std::string>> applySettings(const RunConfig& config) {
    // Stops at the first refused option, leaving the earlier ones set and the rest of the settings
    // unapplied. The options must come first, because the DEBUG test and applyBlasThreads below
    // read them back.
    for (const auto& [k, v] : config.options)
        if (auto why = systemOptions().set(k, v)) return std::make_pair(k + "=" + v, *why);
    for (const auto& [k, v] : config.macros) macroVariables().setText(k, v);
    for (const auto& [k, v] : config.settings) nameValueStore().setFromText(k, v);
    hostLog().setDebug(!systemOptions().text("DEBUG").value_or("").empty());
    applyBlasThreads();
    setCpuBaseline(config.cpuBaseline);
    setPoolSettings({config.failAllocAfter, config.poison});
    setFailWriteAfter(config.failWriteAfter);
    setTraceMemoryPhases(config.traceMemoryPhases);
    setFailThreadAfter(config.failThreadAfter);
    return std::nullopt;
}

}  // namespace

// A module that does not load is reported and passed over, so the others are still listed, but the
// exit status becomes kExitHostFailed.
int printVersions() {
    int rc = kExitOk;
    for (const std::string& name : procedureModuleNames()) {
        std::string error;
        const LoadedModule* m = loadModule(name, &error);
        if (!m) {
            std::cerr << "ovr: " << error << "\n";
            rc = kExitHostFailed;
            continue;
        }
        std::cout << describeVersion(*m) << "\n";
    }
    return rc;
}

int runProgram(const RunConfig& config) {
    // Every run starts from the host's defaults (runs in one test process
    // must not see each other's settings).
    runConfig() = config;
    // Whoever made the settings, the log, the listing and the report take
    // one name, the one the command line would give.
    runConfig().programName = safeProgramName(config.programName);
    systemOptions() = SystemOptions();
    macroVariables().clear();
    nameValueStore().reset();
    // The data directories are the run's own: the next data set opened
    // opens a session on this run's --data, --out and --lib.
    data::reset_session();
    // An interrupt left from an earlier run in this process would otherwise end this one after its
    // first step.
    clearInterrupt();
    // No log is open yet, so these errors can go only to standard error.
    const auto catalogueErrors = msg::loadHostCatalogues();
    if (!catalogueErrors.empty()) {
        for (const std::string& e : catalogueErrors)
            std::cerr << "ovr: message catalogue: " << e << "\n";
        return kExitHostFailed;
    }
    std::error_code ec;
    // An existing directory is not an error, so ec is tested below rather than the return value.
    std::filesystem::create_directories(config.outDir, ec);
    const std::string logPath = config.outDir + "/" + runConfig().programName + ".log";
    const std::string listingPath = config.outDir + "/" + runConfig().programName + ".lst";
    runConfig().logPath = logPath;
    runConfig().listingPath = listingPath;
    Log& log = hostLog();
    if (ec || !log.open(logPath)) {
        std::cerr << "ovr: cannot write the log " << logPath << "\n";
        return kExitHostFailed;
    }
    log.setEcho(config.echoLog);
    // Creates the listing or empties the one left by an earlier run of the same name.
    if (std::FILE* lst = std::fopen(listingPath.c_str(), "w")) std::fclose(lst);

    // A failure of the host itself: the message goes to the log, and to
    // standard error unless the run is quiet.
    auto hostFailure = [&](int32_t number, std::initializer_list<text::ValueArgs::Value> values) {
        text::ValueArgs args(values);
        const std::string line = msg::formatLogMessage(kHostCatalogue, number, args).text;
        log.write(line);
        if (!config.quiet) std::cerr << "ovr: " << line << "\n";
    };
    if (auto refused = applySettings(config)) {
        hostFailure(kMsgOptionRefused, {refused->first.c_str(), refused->second.c_str()});
        log.close();
        return kExitHostFailed;
    }
    std::string program, why;
    if (!readProgram(config.programPath, program, why)) {
        hostFailure(kMsgProgramUnreadable, {config.programPath.c_str(), why.c_str()});
        log.close();
        return kExitHostFailed;
    }
    // Cut from the source and not from the blanked copy, so the log shows comments as written.
    // program must not change while lines is in use.
    const std::vector<std::string_view> lines = splitLines(program);
    SplitResult split = splitProgram(program);
    // Stray text is reported before the first step runs, wherever it stands in the program, and
    // adds no line to the summary.
    for (const StrayText& stray : split.stray)
        issueMessage(kHostCatalogue, kMsgStrayText, {int32_t{stray.line}, stray.text.c_str()});

    std::vector<StepLine> summary;
    bool hostFailed = false;
    // moduleForProcedure and loadModule can each fail; either way loaded stays null, and the
    // shared block below records the failure.
    for (const ProgramStep& step : split.steps) {
        if (&step != &split.steps.front()) log.write("");
        echoLines(lines, step.firstLine, step.lastLine);
        StepLine line{step.procedure.empty() ? "(none)" : step.procedure};
        const auto module = moduleForProcedure(step.procedure);
        std::string error;
        const LoadedModule* loaded = nullptr;
        if (!module) {
            hostFailure(kMsgProcedureNotFound,
                        {step.procedure.empty() ? "(no name)" : step.procedure.c_str()});
        } else if (!(loaded = loadModule(*module, &error))) {
            hostFailure(kMsgModuleUnusable, {step.procedure.c_str(), error.c_str()});
        }
        if (!loaded) {
            // The local hostFailed outlives the loop, so one such step makes the whole run end
            // with kExitHostFailed even if the later steps succeed.
            line.hostFailed = hostFailed = true;
            summary.push_back(line);
            if (config.stopOnError) break;
            continue;
        }
        setStepFirstLine(step.firstLine);
        const StepResult r = runStep(step.procedure, step.text, [&](void* task, void* record) {
            loaded->main(task, record, 0, 0);
        });
        // The step's first line is set only around its run; 1 is put back before the next step.
        setStepFirstLine(1);
        line.status = reportedStatus(r);
        line.seconds = r.seconds;
        summary.push_back(line);
        // Tested after the step's line is stored, so the interrupted step still appears in the
        // summary while the steps after it do not.
        if (interruptRequested()) {
            issueMessage(kHostCatalogue, kMsgRunInterrupted, {});
            break;
        }
        // A warning does not count as an error here, so the run goes on after it.
        if (config.stopOnError && line.status != 0 && line.status != kStepWarning) break;
    }
    writeSummary(summary);
    std::string logError;
    if (!log.close(&logError)) {
        // The log is the run's record: a run whose log is incomplete failed.
        std::cerr << "ovr: the log " << logPath << " could not be written completely: " << logError << "\n";
        hostFailed = true;
    }

    // A host-failed step has status 0 and so counts only through hostFailed. The returns below go
    // by rank: host failure, interrupt, failed step, warning. Since other catches each status that
    // is neither 0 nor kStepWarning, worst matters only when the statuses are all one of those
    // two: 0, kStepWarning, 0 gives kExitWarnings.
    int32_t worst = 0;
    bool other = false;
    for (const StepLine& s : summary) {
        worst = std::max(worst, s.status);
        if (s.status != 0 && s.status != kStepWarning) other = true;
    }
    if (hostFailed) return kExitHostFailed;
    if (interruptRequested()) return kExitInterrupted;
    if (other) return kExitStepFailed;
    return worst == kStepWarning ? kExitWarnings : kExitOk;
}

}  // namespace host::cli
