// Parsing a long PELTRAX program, and generating the grammar tables.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/parser/engine.h"
#include "peltrax_tables.h"
#include "tools/llgen/emit.h"
#include "tools/llgen/ll1.h"
#include "tools/llgen/reader.h"
#include "tools/llgen/tables.h"

namespace {

// Times two stages of the language front end: parsing a long generated program with the built-in
// tables, and building such tables from the grammar text. The parser benchmark makes its program
// once, then sets up a new environment, statement list and engine in each round, so that setup is
// part of the time. The generator benchmark reads the main grammar file once and repeats reading,
// analysis, table building and source output on that text.
constexpr int kStatements = 10000;

// A program of kStatements statements mixing the statement kinds.
std::string long_program() {
    std::string p =
        "peltrax data=d method=rspl noitprint plots=(residualpanel(blup) boxplot);\n"
        "class a b c / truncate;\n";
    // Eight entries, matching the % 8 below; adjacent literals without a comma join into one, so
    // adding an entry means changing the modulus.
    const char* kinds[] = {
        "model y = a b a*b c(a) x x*a / dist=binomial link=logit solution ddfm=kr htype=1,3 "
        "alpha=0.05;\n",
        "random intercept x / subject=c(a) type=un g gcorr v=1;\n",
        "lsmeans a*b / diff=control('1') adjust=simulate(seed=12 nsamp=1000) cl;\n",
        "estimate 'a1 vs a2' a 1 -1 | intercept 1 x 0.5 / cl alpha=0.1;\n",
        "z = exp(x) / (1 + exp(x)); if z > 0.5 then w = 1; else w = 0;\n",
        "contrast 'c' a 1 -1, a 1 0 -1 / chisq;\n",
        "output out=o pred(blup ilink)=p resid=r student=s / alpha=0.1 allstats;\n",
        "parms (1) (2 3) (0.5) / hold=1 lowerb=0,.,.;\n",
    };
    // Starts at 2 because the opening text already holds the peltrax and class statements. The
    // first line added is therefore kinds[2], the lsmeans statement.
    for (int i = 2; i < kStatements; ++i) p += kinds[i % 8];
    return p;
}

// Overrides nothing, so the parser runs with the base class's default behaviour.
class NullEnv : public host::parser::ParseEnvironment {};

void BM_ParseLongProgram(benchmark::State& state) {
    const std::string program = long_program();
    for (auto _ : state) {
        NullEnv env;
        ovr::abi::StatementListRecord list{};
        host::parser::Engine e(&peltrax_grammar::kGrammarTemplate, &list, env);
        int status = e.parse(program);
        if (status != 0) state.SkipWithError("the program did not parse");
        benchmark::DoNotOptimize(list.first);
    }
    // Total bytes over all rounds, from which the library reports throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(program.size()));
    state.counters["statements"] = kStatements;
}
BENCHMARK(BM_ParseLongProgram)->Unit(benchmark::kMillisecond);

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void BM_GenerateTables(benchmark::State& state) {
    const std::filesystem::path path = OVR_PELTRAX_GRAMMAR;
    const std::string text = read_file(path);
    for (auto _ : state) {
        // The callback looks up a named file beside the main grammar; whatever it reads is read
        // within the timed loop, unlike the main text.
        llgen::Grammar g = llgen::read_grammar(text, "peltrax.grm", [&](const std::string& f) {
            return read_file(path.parent_path() / f);
        });
        llgen::Tables t = llgen::build_tables(g, llgen::analyse(g));
        llgen::EmittedSources s = llgen::emit_sources(g, t, "peltrax_tables.h");
        benchmark::DoNotOptimize(s.source.data());
    }
}
BENCHMARK(BM_GenerateTables)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
