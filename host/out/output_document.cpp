// The run's listing and report; see output_document.h.
#include "host/out/output_document.h"

#include "common/host/abi/host_status.h"
#include "host/core/step_runner.h"
#include "host/out/file_output.h"
#include "host/out/html_report.h"
#include "host/out/table_model.h"
#include "host/out/text_listing.h"

namespace host::out {

// Collects a run's output twice, as listing text and as an HTML body, and holds both in memory
// until flush writes them. Each publishing call first goes through heading, which puts out a
// pending title, and then appends to both buffers. Graphs do not wait for flush: publish_graph
// writes each SVG file at once. Groups leave a trace only in the HTML, where open_groups_ counts
// the sections still to be closed.
OutputDocument::OutputDocument(OutputSettings settings) : settings_(std::move(settings)) {}

void OutputDocument::log(OutMessage m, const std::vector<std::string>& args) const {
    if (settings_.log) settings_.log(out_message_severity(m), format_out_message(m, args));
}

void OutputDocument::set_procedure_title(std::string title) { pending_title_ = std::move(title); }

void OutputDocument::emit_listing(std::string_view text) {
    // Text is kept even when quiet, because flush writes the listing file from this buffer.
    listing_ += text;
    if (!settings_.quiet && settings_.echo) settings_.echo(text);
}

void OutputDocument::heading() {
    if (pending_title_.empty()) return;
    emit_listing("\n" + centred(pending_title_, settings_.line_size) + "\n");
    body_ += "<h1 class=\"proc\">" + html_escape(pending_title_) + "</h1>\n";
    pending_title_.clear();
}

void OutputDocument::publish_table(const Table& t) {
    heading();
    emit_listing(render_listing(t, ListingOptions{settings_.line_size}));
    body_ += render_table_html(t);
}

void OutputDocument::publish_text(std::string_view line) {
    heading();
    emit_listing(std::string(line) + "\n");
    body_ += "<p class=\"text\">" + html_escape(line) + "</p>\n";
}

void OutputDocument::begin_group(std::string_view label) {
    ++open_groups_;
    body_ += "<section class=\"group\">\n";
    if (!label.empty()) body_ += "<h2 class=\"group\">" + html_escape(label) + "</h2>\n";
}

void OutputDocument::end_group() {
    // An end without a begin is ignored, so no stray closing tag reaches the page.
    if (open_groups_ == 0) return;
    --open_groups_;
    body_ += "</section>\n";
}

std::string OutputDocument::publish_graph(std::string_view name, std::string_view label,
                                          const std::string& svg) {
    heading();
    std::string stem = safe_file_stem(name);
    // Counted per stem, not per name, so names that reduce to one stem still get separate files:
    // plot-1.svg, then plot-2.svg. A failed write uses up its number.
    int n = ++graph_counts_[stem];
    std::string rel = "graphs/" + stem + "-" + std::to_string(n) + ".svg";
    std::string error;
    // The file goes first: on failure neither the listing nor the page mentions a graph that was
    // not written.
    if (!write_file_atomic(settings_.out_dir / rel, svg, &error)) {
        log(OutMessage::kWriteFailed, {(settings_.out_dir / rel).string(), error});
        host::raiseStepOutputStatus(kStepError);
        return {};
    }
    std::string caption(label.empty() ? name : label);
    emit_listing(centred(caption, settings_.line_size) + "\n" +
                 centred("(graph " + rel + ")", settings_.line_size) + "\n\n");
    body_ += "<figure class=\"graph\">\n" + svg + "<figcaption>" + html_escape(caption) +
             "</figcaption>\n</figure>\n";
    return rel;
}

std::string OutputDocument::html() const {
    std::string h = html_page_begin(settings_.program_name);
    h += body_;
    // Open sections are closed in the copy only, so the page is complete while publishing can go
    // on in the same group.
    for (int i = 0; i < open_groups_; ++i) h += "</section>\n";
    h += html_page_end();
    return h;
}

bool OutputDocument::flush() {
    std::string error;
    bool ok = true;
    const std::string stem = safe_file_stem(settings_.program_name);
    auto lst = settings_.out_dir / (stem + ".lst");
    // A failed listing does not keep the report from being tried; either failure makes the result
    // false.
    if (!write_file_atomic(lst, listing_, &error)) {
        log(OutMessage::kWriteFailed, {lst.string(), error});
        ok = false;
    }
    if (settings_.html) {
        auto html_path = settings_.out_dir / (stem + ".html");
        if (!write_file_atomic(html_path, html(), &error)) {
            log(OutMessage::kWriteFailed, {html_path.string(), error});
            ok = false;
        }
    }
    return ok;
}

}  // namespace host::out
