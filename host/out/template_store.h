// Finds and caches templates by their dotted path: "Vell.Korvel.CovParms"
// is <root>/vell/korvel/CovParms.tpl (graph templates end in .gtpl).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "host/out/graph_template.h"
#include "host/out/table_template.h"

namespace host::out {

enum class TemplateLookup { kFound, kAbsent, kInvalid };

// The file a dotted path names; false (with a reason) when a component is
// not a plain name, so no path can leave the template folder.
bool template_file(const std::filesystem::path& root, std::string_view dotted,
                   std::string_view extension, std::filesystem::path* out, std::string* error);

// True when the path has a "Phantom" component (hidden data objects).
bool is_phantom_path(std::string_view dotted);

class TemplateStore {
  public:
    explicit TemplateStore(std::filesystem::path root) : root_(std::move(root)) {}

    TemplateLookup table(std::string_view dotted, const TableTemplate** out, std::string* error);
    TemplateLookup graph(std::string_view dotted, const GraphTemplate** out, std::string* error);

  private:
    template <class T>
    struct Entry {
        TemplateLookup state = TemplateLookup::kAbsent;
        std::unique_ptr<T> value;
        std::string error;
    };
    std::filesystem::path root_;
    std::map<std::string, Entry<TableTemplate>> tables_;
    std::map<std::string, Entry<GraphTemplate>> graphs_;
};

}  // namespace host::out
