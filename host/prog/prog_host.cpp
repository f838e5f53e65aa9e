/*
 * Keeps one compiled program for each record and mirrors the engine's symbols into records that
 * modules can read. The free functions find the program in a registry guarded by a mutex; text is
 * added, compiled, and then sync rebuilds the mirror. Numeric records point straight at engine
 * values, whereas character values live in separate buffers that publish_texts fills after a run
 * and absorb_texts reads back. Input values come from the data set given to bind_input. All
 * programs are dropped when the step ends.
 */
#include "host/prog/prog_host.h"

#include <cstring>
#include <mutex>

#include "common/host/abi/records_data.h"
#include "host/core/log.h"
#include "host/core/services.h"
#include "host/core/step_runner.h"

namespace host::prog {
namespace {

// Guards the registry map only. A pointer handed out by program_of outlives the lock and stays
// valid until its record is freed, registered again or released at step end.
std::mutex g_mutex;

// Compiled programs belong to the step that made them.
const bool g_hooked = [] {
    host::addStepEndHook(host::StepEndPhase::Pools, [](int32_t) { release_all_programs(); });
    return true;
}();
std::unordered_map<const void*, std::unique_ptr<HostProgramImpl>>& registry() {
    // Built on first use, so it does not depend on the order in which static objects are
    // initialised.
    static std::unordered_map<const void*, std::unique_ptr<HostProgramImpl>> r;
    return r;
}

}  // namespace

HostProgramImpl::HostProgramImpl(HostProgram* r)
    : record(r), engine([this](std::string_view name, InputVar& out) {
          // Resolves a name against the bound data set. The lambda captures this, so the object
          // must stay at one address, which the registry's unique_ptr ensures. With no data set
          // bound, each lookup answers false.
          if (!input) return false;
          int32_t number = 0;
          if (host_svc::hostFindVariable(input, name.data(), static_cast<int32_t>(name.size()), &number, 0) != 0)
              return false;
          HostVarDescriptor* desc = nullptr;
          if (host_svc::hostGetVariableDescriptor(input, number, &desc) != 0 || !desc) return false;
          out.number = number;
          out.type = desc->type == kHostVarCharacter ? Type::Char : Type::Num;
          out.length = desc->type == kHostVarCharacter ? desc->length : 8;
          return true;
      }) {
    state.engine = this;
}

// New engine symbols get a record first, then every record is refreshed. With 3 records and 5
// engine symbols the first loop appends 3 and 4. Appending to a deque leaves existing elements in
// place, so record pointers held by modules and the keys of index_of remain valid.
void HostProgramImpl::sync() {
    text_symbols.clear();
    for (int i = static_cast<int>(symbols.size()); i < engine.symbol_count(); ++i) {
        symbols.emplace_back();
        names.emplace_back(engine.symbol(i).name);
        texts.emplace_back();
        index_of[&symbols.back()] = i;
    }
    for (int i = 0; i < engine.symbol_count(); ++i) {
        const Symbol& s = engine.symbol(i);
        ProgramSymbol& r = symbols[static_cast<size_t>(i)];
        r.name = names[static_cast<size_t>(i)].c_str();
        r.name_length = static_cast<int16_t>(names[static_cast<size_t>(i)].size());
        r.type = s.type == Type::Num ? kProgTypeNumeric : kProgTypeCharacter;
        r.flags = s.flags;
        r.number = s.number;
        r.dataset_var = s.dataset_var;
        r.length = s.length;
        if (s.type == Type::Num) {
            r.value = engine.value(i);
        } else {
            std::vector<char>& buf = texts[static_cast<size_t>(i)];
            // Contents survive unless the length changed. The pointer is set again afterwards
            // because assign may move the storage.
            if (buf.size() != static_cast<size_t>(s.length)) buf.assign(static_cast<size_t>(s.length), ' ');
            r.value = buf.data();
            if (!buf.empty()) text_symbols.push_back(i);
        }
    }
}

// A negative number gives null. A number beyond the known records means the engine has gained
// symbols, so they are synced first; sym must be below the engine's symbol count.
ProgramSymbol* HostProgramImpl::symbol_record(int sym) {
    if (sym < 0) return nullptr;
    if (sym >= static_cast<int>(symbols.size())) sync();
    return &symbols[static_cast<size_t>(sym)];
}

int HostProgramImpl::symbol_of(const void* word) const {
    if (!word) return -1;
    if (auto it = index_of.find(static_cast<const ProgramSymbol*>(word)); it != index_of.end()) return it->second;
    // A symbol number in a pointer-sized word.
    const auto number = reinterpret_cast<intptr_t>(word);
    // Numbers in a word count from 1, since 0 is the null pointer: word 5 means symbol 4.
    if (number >= 1 && number <= engine.symbol_count()) return static_cast<int>(number) - 1;
    return -1;
}

void HostProgramImpl::refresh_inputs() {
    if (!input) return;
    for (int i = 0; i < engine.symbol_count(); ++i) {
        const Symbol& s = engine.symbol(i);
        if (s.dataset_var <= 0 || s.external) continue;
        if (s.type == Type::Num) {
            double v = 0;
            // A failed read leaves the symbol's previous value in place.
            if (host_svc::hostGetNumValue(input, s.dataset_var, 0, &v) == 0) *engine.value(i) = v;
        } else {
            std::string v(static_cast<size_t>(s.length), ' ');
            if (host_svc::hostGetCharValue(input, s.dataset_var, s.length, v.data()) == 0)
                engine.set_text_value(i, std::move(v));
        }
    }
}

// After every run, so only the character symbols are visited: a program's
// numeric symbols (hundreds, with the derivatives' temporaries) have no
// buffer.
void HostProgramImpl::publish_texts() {
    for (const int i : text_symbols) {
        std::vector<char>& buf = texts[static_cast<size_t>(i)];
        if (buf.empty() || engine.symbol(i).type != Type::Char) continue;
        const std::string& v = engine.text_ref(i);
        // Longer values are cut to the buffer and shorter ones padded: "ab" in a 5-byte buffer is
        // followed by three blanks.
        const size_t n = std::min(v.size(), buf.size());
        std::memcpy(buf.data(), v.data(), n);
        std::memset(buf.data() + n, ' ', buf.size() - n);
    }
}

void HostProgramImpl::absorb_texts() {
    for (const int i : text_symbols) {
        std::vector<char>& buf = texts[static_cast<size_t>(i)];
        if (buf.empty() || engine.symbol(i).type != Type::Char) continue;
        const std::string& v = engine.text_ref(i);
        const size_t n = std::min(v.size(), buf.size());
        bool same = std::memcmp(buf.data(), v.data(), n) == 0;
        // Trailing blanks do not count as a change, so "ab" matches the padded buffer that
        // publish_texts wrote and the engine's value is left alone.
        for (size_t k = n; same && k < buf.size(); ++k) same = buf[k] == ' ';
        if (!same) engine.set_text_value(i, std::string(buf.data(), buf.size()));
    }
}

int HostProgramImpl::compile_pending() {
    // The engine's error list grows across compiles, so only entries past this mark are new. With
    // 2 before and 5 after, three are logged and 3 is returned.
    const size_t before = engine.errors().size();
    engine.compile();
    const auto& errs = engine.errors();
    for (size_t i = before; i < errs.size(); ++i) {
        hostLog().write("ERROR: " + errs[i].message + " (programming statements, line " +
                        std::to_string(errs[i].line) + ", column " + std::to_string(errs[i].column) + ").");
    }
    const int n = static_cast<int>(errs.size() - before);
    state.error_count += n;
    // Once set, the failure flag stays set, even if a later compile adds no errors.
    if (n > 0) state.failed = 1;
    if (args.compiler_status) *args.compiler_status = state.failed;
    sync();
    return n;
}

HostProgramImpl* program_of(const HostProgram* record) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = registry().find(record);
    return it == registry().end() ? nullptr : it->second.get();
}

HostProgramImpl* program_of_state(const void* state_or_record) {
    // The address is only compared, never read, so either kind of pointer may be passed. This
    // lookup must finish before the lock below, because program_of takes the same non-recursive
    // mutex.
    if (HostProgramImpl* p = program_of(static_cast<const HostProgram*>(state_or_record))) return p;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& [key, impl] : registry())
        if (&impl->state == state_or_record) return impl.get();
    return nullptr;
}

HostProgramImpl* create_program(HostProgram* record) {
    auto impl = std::make_unique<HostProgramImpl>(record);
    HostProgramImpl* p = impl.get();
    std::lock_guard<std::mutex> lock(g_mutex);
    // Registering a record again destroys its earlier program.
    registry()[record] = std::move(impl);
    return p;
}

void free_program(HostProgram* record) {
    std::lock_guard<std::mutex> lock(g_mutex);
    registry().erase(record);
}

void add_statement(HostProgram* record, std::string_view text, int line) {
    if (HostProgramImpl* p = program_of(record)) p->engine.add_text(text, line);
}

int compile_statements(HostProgram* record) {
    HostProgramImpl* p = program_of(record);
    // An unknown record counts as one error, though nothing is logged.
    return p ? p->compile_pending() : 1;
}

void bind_input(HostProgram* record, HostDataSet* ds) {
    // Only the pointer is stored; null detaches the input.
    if (HostProgramImpl* p = program_of(record)) p->input = ds;
}

void release_all_programs() {
    std::lock_guard<std::mutex> lock(g_mutex);
    registry().clear();
}

}  // namespace host::prog
