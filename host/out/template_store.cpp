// Template files by dotted path; see template_store.h.
#include "host/out/template_store.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "host/out/table_model.h"

namespace host::out {
namespace {

// Finds templates by dotted path below a root directory and parses each one on first use.
// template_file turns the path into a file name, read_small_file loads the text, and lookup runs
// both, hands the text to the parser it was given and caches the outcome. Absent and invalid
// results are cached like good ones, so a file added or changed later is not noticed while its
// entry remains. The table and graph methods differ in cache, extension and parser.
constexpr std::size_t kMaxTemplateBytes = 1 << 20;

// A part holds 1 to 64 letters, digits or underscores and does not start with a digit, so no path
// separator gets into a file name.
bool plain_name(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    if (!std::isalpha(static_cast<unsigned char>(s[0])) && s[0] != '_') return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

enum class ReadResult { kOk, kAbsent, kError };

// A path that is not a regular file, such as a directory, counts as absent and sets no message.
// The error_code overloads report failures through ec instead of throwing.
ReadResult read_small_file(const std::filesystem::path& p, std::string* text, std::string* error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return ReadResult::kAbsent;
    auto size = std::filesystem::file_size(p, ec);
    if (ec || size > kMaxTemplateBytes) {
        *error = "file is larger than 1 MiB or unreadable";
        return ReadResult::kError;
    }
    std::ifstream f(p, std::ios::binary);
    if (!f) {
        *error = "cannot open the file";
        return ReadResult::kError;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    *text = ss.str();
    return ReadResult::kOk;
}

template <class T, class Parse>
TemplateLookup lookup(std::map<std::string, T>& cache, const std::filesystem::path& root,
                      std::string_view dotted, std::string_view ext, Parse parse,
                      std::string* error) {
    std::string key(dotted);
    // The key is the path as spelled, so Stat.A and stat.A get separate entries although both lead
    // to the same file.
    auto it = cache.find(key);
    if (it == cache.end()) {
        T e;
        std::filesystem::path file;
        std::string why;
        if (!template_file(root, dotted, ext, &file, &why)) {
            e.state = TemplateLookup::kInvalid;
            e.error = why;
        } else {
            std::string text;
            switch (read_small_file(file, &text, &why)) {
                case ReadResult::kAbsent:
                    e.state = TemplateLookup::kAbsent;
                    break;
                case ReadResult::kError:
                    e.state = TemplateLookup::kInvalid;
                    e.error = file.string() + ": " + why;
                    break;
                case ReadResult::kOk: {
                    e.value = std::make_unique<typename decltype(e.value)::element_type>();
                    if (parse(text, file.filename().string(), e.value.get(), &why)) {
                        e.state = TemplateLookup::kFound;
                    } else {
                        e.state = TemplateLookup::kInvalid;
                        e.error = why;
                        e.value.reset();
                    }
                    break;
                }
            }
        }
        it = cache.emplace(key, std::move(e)).first;
    }
    // Runs for cached failures too, so each call reports the stored message; kAbsent leaves
    // `error` alone.
    if (it->second.state == TemplateLookup::kInvalid) *error = it->second.error;
    return it->second.state;
}

}  // namespace

// Whole parts are compared, in any case: Stat.phantom.X matches, Stat.PhantomX does not.
bool is_phantom_path(std::string_view dotted) {
    std::size_t start = 0;
    while (start <= dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        std::string_view part =
            dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start);
        if (iequals(part, "Phantom")) return true;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

// Directories are lower-cased, the file name keeps its case: Stat.Mixed.CovParms with .tpl gives
// stat/mixed/CovParms.tpl under the root. Empty parts are refused, as in "A..B" or "A.".
bool template_file(const std::filesystem::path& root, std::string_view dotted,
                   std::string_view extension, std::filesystem::path* out, std::string* error) {
    std::filesystem::path p = root;
    std::size_t start = 0;
    bool any = false;
    while (true) {
        std::size_t dot = dotted.find('.', start);
        std::string_view part =
            dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start);
        if (!plain_name(part)) {
            *error = "template path \"" + std::string(dotted) + "\" is not a dotted list of names";
            return false;
        }
        any = true;
        if (dot == std::string_view::npos) {
            p /= std::string(part) + std::string(extension);
            break;
        }
        std::string dir(part);
        for (char& c : dir) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        p /= dir;
        start = dot + 1;
    }
    if (!any) {
        *error = "empty template path";
        return false;
    }
    *out = p;
    return true;
}

// The template stays owned by the cache; adding other entries does not move it. lookup has just
// stored or found the key, so the find cannot miss.
TemplateLookup TemplateStore::table(std::string_view dotted, const TableTemplate** out,
                                    std::string* error) {
    auto r = lookup(tables_, root_, dotted, ".tpl", parse_table_template, error);
    *out = r == TemplateLookup::kFound ? tables_.find(std::string(dotted))->second.value.get()
                                       : nullptr;
    return r;
}

TemplateLookup TemplateStore::graph(std::string_view dotted, const GraphTemplate** out,
                                    std::string* error) {
    auto r = lookup(graphs_, root_, dotted, ".gtpl", parse_graph_template, error);
    *out = r == TemplateLookup::kFound ? graphs_.find(std::string(dotted))->second.value.get()
                                       : nullptr;
    return r;
}

}  // namespace host::out
