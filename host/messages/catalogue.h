// Message catalogues: the texts behind (catalogue, number) pairs that the
// modules issue. Each catalogue is one catNNNN.msg file of this folder,
// compiled into the host. Every text is checked at start-up against the
// argument signature written beside it, so no text can read an argument list
// other than the one its callers pass.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/text/arg_source.h"
#include "host/text/format_directive.h"
#include "host/text/format_engine.h"

namespace host::msg {

enum class Severity { Note, Warning, Error, Label };

struct MessageEntry {
    int catalogue = 0;
    int number = 0;
    Severity severity = Severity::Note;
    std::vector<text::ArgKind> signature;
    std::string text;
};

class CatalogueSet {
  public:
    // Parses one catalogue file. Problems (syntax, a duplicate number, a text
    // whose directives do not match its signature) are appended to errors as
    // "file:line: what"; returns false when there was any.
    bool addFile(std::string_view fileName, std::string_view content,
                 std::vector<std::string>& errors);

    const MessageEntry* find(int catalogue, int number) const;
    std::string_view catalogueTitle(int catalogue) const;
    std::size_t size() const { return entries_.size(); }

  private:
    std::map<std::pair<int, int>, MessageEntry> entries_;
    std::map<int, std::string> titles_;
};

// The host's catalogues, loaded once from the compiled-in files. Returns the
// problems found; the host must not start when there are any.
std::vector<std::string> loadHostCatalogues();
const CatalogueSet& hostCatalogues();

// Catalogue 0 is looked up first in the output manager's catalogue, which
// the output service installs here, then in the host's own catalogue 0.
using CatalogueZeroLookup = std::optional<std::string> (*)(int number);
void setCatalogueZeroLookup(CatalogueZeroLookup lookup);

// The raw text of a message, placeholders included; nothing when it has none.
std::optional<std::string> messageText(int catalogue, int number);

// A message formatted as a label: "839-16" when it has no text.
std::string formatLabel(int catalogue, int number, text::ArgSource& args);

// A message formatted for the log with its severity prefix; "NOTE: [839-16]
// (no text yet)" when it has no text. Label texts get no prefix.
struct LogMessage {
    std::string text;
    Severity severity = Severity::Note;
};
LogMessage formatLogMessage(int catalogue, int number, text::ArgSource& args);

}  // namespace host::msg
