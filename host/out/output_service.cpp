// Output delivery inside the host: one document per run, one session per
// step (opened when the step begins, finished when it ends), the BY line of
// each group a data set moves to, the output initialisation service, and the
// reader of variable descriptors.
#include <filesystem>
#include <iostream>
#include <memory>

#include "host/core/install_paths.h"
#include "host/core/log.h"
#include "host/core/run_config.h"
#include "host/core/services.h"
#include "host/core/step_runner.h"
#include "host/data/data_context.h"
#include "host/out/output_session.h"

#if __has_include("common/host/abi/records_data.h")
#include "common/host/abi/records_data.h"
#define OVR_OUT_HAS_DESCRIPTORS 1
#endif

namespace host::out {
namespace {

std::unique_ptr<OutputDocument> g_document;
std::unique_ptr<OutputSession> g_session;

#ifdef OVR_OUT_HAS_DESCRIPTORS
bool read_descriptor(const void* p, VarDescriptorInfo* out) {
    const auto* d = static_cast<const HostVarDescriptor*>(p);
    auto text = [](const char* s, int n) {
        return s != nullptr && n > 0 ? std::string(s, static_cast<std::size_t>(n)) : std::string();
    };
    if (d->type != kHostVarNumeric && d->type != kHostVarCharacter) return false;
    out->name = text(d->name, d->name_length);
    out->label = text(d->label, d->label_length);
    out->type = d->type;
    out->length = d->length;
    if (d->format_name_length > 0 || d->format_name_length2 > 0) {
        out->format_name = text(d->format_name, d->format_name_length);
        if (out->format_name.empty()) out->format_name = "BEST";
        out->format_width = d->format_width;
        out->format_decimals = d->format_decimals;
    }
    return true;
}
#endif

OutputSettings settings_of_run() {
    const RunConfig& rc = runConfig();
    OutputSettings s;
    s.out_dir = rc.outDir;
    s.program_name = rc.programName;
    s.template_dir = beside_host_library("templates", (std::filesystem::path(OVR_SOURCE_DIR) / "host/templates").string());
    s.html = !rc.noHtml;
    s.no_graphics = rc.noGraphics;
    s.quiet = rc.quiet;
    s.log = [](char severity, std::string_view text) {
        const char* prefix = severity == 'E' ? "ERROR: " : severity == 'W' ? "WARNING: " : "NOTE: ";
        hostLog().write(prefix + std::string(text));
    };
    s.echo = [](std::string_view text) { std::cout << text << std::flush; };
#ifdef OVR_OUT_HAS_DESCRIPTORS
    s.read_descriptor = &read_descriptor;
#endif
    return s;
}

// A new run starts a new document: another output folder or program, or a
// listing that the run has emptied at its start.
bool starts_new_run(const OutputSettings& s) {
    if (!g_document) return true;
    const OutputSettings& d = g_document->settings();
    if (d.out_dir != s.out_dir || d.program_name != s.program_name) return true;
    std::error_code ec;
    auto lst = s.out_dir / (s.program_name + ".lst");
    auto size = std::filesystem::file_size(lst, ec);
    return !g_document->listing().empty() && (ec || size == 0);
}

int g_step_number = 0;

void begin_step(int32_t) {
    OutputSettings s = settings_of_run();
    if (starts_new_run(s)) {
        g_document = std::make_unique<OutputDocument>(std::move(s));
        g_step_number = 0;
    }
    g_session = std::make_unique<OutputSession>(*g_document);
    g_session->set_step_number(++g_step_number);
    set_current_session(g_session.get());
}

void end_step(int32_t) {
    if (g_session) g_session->finish();
    set_current_session(nullptr);
    g_session.reset();
}

// The group's values head every table the group publishes.
void set_session_by_line(HostDataSet* ds) {
    if (OutputSession* session = current_session()) session->set_by_line(data::by_line(ds));
}

struct StepHooks {
    StepHooks() {
        addStepBeginHook(&begin_step);
        addStepEndHook(StepEndPhase::Output, &end_step);
        data::set_by_group_listener(&set_session_by_line);
    }
} g_hooks;

}  // namespace
}  // namespace host::out

namespace host_svc {

int32_t hostOutputInit(void* handle, int64_t reserved) {
    return host::out::output_init(handle, reserved);
}

}  // namespace host_svc
