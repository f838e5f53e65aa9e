// llgen GRAMMAR OUT_HEADER OUT_SOURCE HEADER_INCLUDE
// Reads a statement grammar, checks that it is LL(1) and writes its tables.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/llgen/emit.h"
#include "tools/llgen/ll1.h"
#include "tools/llgen/reader.h"
#include "tools/llgen/tables.h"

namespace {

// A file that cannot be opened raises the same GrammarError as a faulty grammar, so the single
// catch in main reports both. Binary mode keeps the bytes unchanged, which the comparison in
// write_file depends on.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw llgen::GrammarError("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes only when the content changed, so dependants are not rebuilt needlessly.
void write_file(const std::filesystem::path& p, const std::string& text) {
    // With an error code, exists() returns false on a failed lookup instead of throwing, and
    // control falls through to the write.
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        if (s.str() == text) return;
    }
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw llgen::GrammarError("cannot write " + p.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: llgen GRAMMAR OUT_HEADER OUT_SOURCE HEADER_INCLUDE\n";
        return 2;
    }
    try {
        std::filesystem::path grammar_path = argv[1];
        // Relative %terminals paths resolve against the directory of the grammar file, not the
        // working directory.
        std::filesystem::path base = grammar_path.parent_path();
        llgen::Grammar g =
            llgen::read_grammar(read_file(grammar_path), grammar_path.filename().string(),
                                [&](const std::string& p) { return read_file(base / p); });
        llgen::Analysis a = llgen::analyse(g);
        llgen::Tables t = llgen::build_tables(g, a);
        llgen::EmittedSources src = llgen::emit_sources(g, t, argv[4]);
        // Both texts are complete before the first write, so an error while reading, analysing or
        // encoding leaves existing outputs untouched.
        write_file(argv[2], src.header);
        write_file(argv[3], src.source);
    } catch (const llgen::GrammarError& e) {
        std::cerr << "llgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
