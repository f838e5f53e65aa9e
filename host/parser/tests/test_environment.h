// A parse environment for tests: a fixed set of data-set variables, and a
// record of callbacks, programming statements, effect actions and messages.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/parser/engine.h"
#include "host/parser/node_dump.h"

namespace host::parser::testing {

class RecordingEnv : public ParseEnvironment {
  public:
    std::map<std::string, int> variables;
    std::vector<std::string> programs;
    std::vector<std::string> messages;
    std::vector<std::string> data_sets;

    // Exact, case-sensitive lookup, so the keys must be spelled as the engine passes them. 0 means
    // there is no such variable.
    int find_variable(std::string_view name) override {
        auto it = variables.find(std::string(name));
        return it == variables.end() ? 0 : it->second;
    }
    void program_statement(Engine&, const ProgramStatement& p) override {
        programs.push_back(p.text);
    }
    void* data_set(const DataSetRef& ref, std::string& error) override {
        // Clearing the error and returning a non-null handle makes every reference succeed.
        error.clear();
        // Logged as library.member with > for output and < for input; the library and its period
        // are left out when empty.
        data_sets.push_back((ref.library.empty() ? "" : ref.library + ".") + ref.member +
                            (ref.output ? ">" : "<"));
        // The handle is just the running count, starting at 1 so that it is not null. It must not
        // be dereferenced.
        return reinterpret_cast<void*>(static_cast<uintptr_t>(data_sets.size()));
    }
    void message(const Diagnostic& d) override { messages.push_back(d.text); }
};

// Effect actions as "code,arg" strings.
inline std::vector<std::string>& effect_log() {
    // Shared by the whole test program, because log_effect is a plain function and makes no use of
    // its context arguments.
    static std::vector<std::string> log;
    return log;
}
inline void log_effect(void*, const ovr::abi::TokenRecord*, const ovr::abi::ParseActionRecord* a,
                       void*) {
    effect_log().push_back(std::to_string(a->code) +
                           (a->argument ? "," + std::to_string(a->argument) : ""));
}

// Parses in its constructor and keeps the results for inspection afterwards.
struct ParsedProgram {
    RecordingEnv env;
    ovr::abi::StatementListRecord list{};
    std::unique_ptr<ParseArena> arena;
    int status = 0;
    std::string dump;

    ParsedProgram(const ovr::abi::GrammarDescriptor* g, const std::string& text,
                  std::map<std::string, int> vars = {}, ParseOptions options = {}) {
        env.variables = std::move(vars);
        list.effect_action = log_effect;
        // Removes the actions of earlier parses before the engine can log new ones.
        effect_log().clear();
        Engine e(g, &list, env, options);
        status = e.parse(text);
        dump = dump_statements(list);
        // The engine is local to the constructor, so the arena is taken over to keep the parse
        // memory alive along with list.
        arena = e.take_arena();
    }
    std::string messages() const {
        std::string s;
        for (const std::string& m : env.messages) s += m + "\n";
        return s;
    }
};

}  // namespace host::parser::testing
