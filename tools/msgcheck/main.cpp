// msgcheck [--strict] --messages DIR SOURCE_DIR...
// Lists the (catalogue, number) pairs that the sources pass to the message
// services and that no catalogue of DIR gives a text, one per line:
//   file:line: catalogue-number has no text
// A pair with catalogue 0 counts as covered when any catalogue has the number.
// With --strict the exit status is 1 when a pair is listed.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/msgcheck/msgcheck_scan.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sources of the modules; test fixtures use numbers of their own and are skipped.
bool is_source(const fs::path& p) {
    for (const auto& part : p) {
        if (part == "tests") return false;
    }
    const std::string e = p.extension().string();
    return e == ".cpp" || e == ".h" || e == ".cc" || e == ".hpp";
}

}  // namespace

int main(int argc, char** argv) {
    bool strict = false;
    fs::path messages;
    std::vector<fs::path> roots;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--strict") {
            strict = true;
        } else if (a == "--messages" && i + 1 < argc) {
            messages = argv[++i];
        } else {
            roots.emplace_back(a);
        }
    }
    if (messages.empty() || roots.empty()) {
        std::cerr << "usage: msgcheck [--strict] --messages DIR SOURCE_DIR...\n";
        return 2;
    }

    std::map<int64_t, std::set<int64_t>> texts;
    std::error_code ec;
    if (fs::is_directory(messages, ec)) {
        for (const auto& entry : fs::directory_iterator(messages)) {
            if (entry.path().extension() != ".msg") continue;
            int64_t catalogue = 0;
            std::set<int64_t> numbers;
            if (msgcheck::read_catalogue(read_file(entry.path()), catalogue, numbers)) {
                texts[catalogue].insert(numbers.begin(), numbers.end());
            }
        }
    } else {
        std::cerr << "msgcheck: no message directory " << messages << "\n";
    }

    std::vector<std::pair<fs::path, std::string>> sources;
    msgcheck::Constants constants;
    for (const fs::path& root : roots) {
        if (!fs::is_directory(root, ec)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file() || !is_source(entry.path())) continue;
            sources.emplace_back(entry.path(), read_file(entry.path()));
            msgcheck::collect_constants(sources.back().second, constants);
        }
    }

    auto covered = [&](int64_t catalogue, int64_t number) {
        if (catalogue == 0) {
            for (const auto& [c, numbers] : texts) {
                if (numbers.count(number)) return true;
            }
            return false;
        }
        const auto it = texts.find(catalogue);
        return it != texts.end() && it->second.count(number) > 0;
    };
    int missing = 0;
    for (const auto& [path, text] : sources) {
        // A file's own constants win over same-named ones of other files.
        msgcheck::Constants local;
        msgcheck::collect_constants(text, local);
        msgcheck::Constants visible = constants;
        for (const auto& [name, value] : local) visible[name] = value;
        for (const msgcheck::MessageUse& use :
             msgcheck::find_uses(path.string(), text, visible)) {
            if (covered(use.catalogue, use.number)) continue;
            std::cout << use.file << ":" << use.line << ": " << use.catalogue << "-" << use.number
                      << " has no text\n";
            ++missing;
        }
    }
    return strict && missing > 0 ? 1 : 0;
}
