// The run's output: the text listing and the HTML report, built as output is
// published and written whole to OUT/<program>.lst and OUT/<program>.html.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/out/out_messages.h"
#include "host/out/out_settings.h"

namespace host::out {

class Table;

class OutputDocument {
  public:
    explicit OutputDocument(OutputSettings settings);

    const OutputSettings& settings() const { return settings_; }

    // A heading shown once before the next published output of a step.
    void set_procedure_title(std::string title);
    void publish_table(const Table& t);
    void publish_text(std::string_view line);
    void begin_group(std::string_view label);
    void end_group();
    // Writes graphs/<name>-<n>.svg and adds the SVG to the report. Returns
    // the file name relative to the output folder, empty on failure.
    std::string publish_graph(std::string_view name, std::string_view label,
                              const std::string& svg);

    // Writes the listing and the report (each whole). False on a write error.
    bool flush();
    // Something was published (a run without output writes no files).
    bool has_output() const { return !listing_.empty() || !body_.empty(); }

    const std::string& listing() const { return listing_; }
    std::string html() const;

    // One log line through the settings' log sink.
    void log(OutMessage m, const std::vector<std::string>& args) const;

  private:
    void emit_listing(std::string_view text);
    void heading();

    OutputSettings settings_;
    std::string listing_;
    std::string body_;
    std::string pending_title_;
    int open_groups_ = 0;
    std::map<std::string, int> graph_counts_;
};

}  // namespace host::out
