// The table-driven LL(1) statement parser. It reads a step's statements with
// a module's grammar, performs the grammar's semantic actions, builds the
// statement nodes in the statement-list record and hands programming
// statements to the program compiler.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/host/abi/records_parser.h"
#include "host/parser/diagnostics.h"
#include "host/parser/grammar_view.h"
#include "host/parser/parse_arena.h"
#include "host/parser/scanner.h"

namespace host::parser {

inline constexpr int kMaxStackDepth = 20000;
inline constexpr int kMaxReportedErrors = 20;
inline constexpr int kStatusSyntaxError = 2000;
// Slots of a procedure node made for a one-per-step statement that came first.
inline constexpr int kProcSlotsWhenMissing = 80;
// The class word of the token at the end of the text: no token follows it.
inline constexpr int16_t kClassNoFurtherToken = -1;

// A programming statement for the compiler: its tokens and its text.
struct ProgramStatement {
    std::vector<const ovr::abi::TokenRecord*> tokens;
    std::string text;
    int line = 0;
};

// A data set named by an option: one- or two-level name.
struct DataSetRef {
    std::string library;
    std::string member;
    bool output = false;
    std::string option;  // the option that names it ("DATA=", "OUT=", ...)
};

// The error of a data set whose service wrote its own message: the parser
// adds none of its own.
inline constexpr const char* kDataSetErrorReported = "(reported by the data service)";

class Engine;

// What the parser asks of its environment. Every member has a harmless default.
class ParseEnvironment {
  public:
    virtual ~ParseEnvironment() = default;
    // After the first word of each statement (the statement word is known).
    virtual void statement_started(Engine&) {}
    // After the ";" of each statement.
    virtual void statement_ended(Engine&) {}
    // At the end of the procedure statement.
    virtual void proc_statement_ended(Engine&) {}
    // The data set a procedure reads when its statement names none, or null.
    virtual void* default_data_set() { return nullptr; }
    // Each token as it becomes readable; may change the token's class words.
    virtual void token_read(Engine&, ovr::abi::TokenRecord&) {}
    virtual void program_statement(Engine&, const ProgramStatement&) {}
    // The variable number (from 1) of a name in the input data set, or 0.
    virtual int find_variable(std::string_view) { return 0; }
    // A handle for a data set named by an option, or null with `error` set:
    // to the reason, or to kDataSetErrorReported when the data service has
    // written its own message (the file that cannot be opened, say).
    virtual void* data_set(const DataSetRef&, std::string& error) {
        error.clear();
        return nullptr;
    }
    virtual void message(const Diagnostic&) {}
    // The BY variables with their descending markers.
    virtual void by_variables(Engine&, const std::vector<std::pair<std::string, bool>>& /*by*/,
                              bool /*notsorted*/) {}
    // At the end of the statements: `word` is RUN or QUIT when one ended them.
    virtual void input_ended(Engine&, std::string_view /*word*/) {}
};

enum class ParseMode { Statements, Generated };

struct ParseOptions {
    ParseMode mode = ParseMode::Statements;
    bool programs_allowed = true;        // programming statements go to the compiler
    bool names_shadow_keywords = false;  // a data-set variable's name is read as a name
};

class Engine {
  public:
    Engine(const ovr::abi::GrammarDescriptor* grammar, ovr::abi::StatementListRecord* list,
           ParseEnvironment& env, ParseOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Parses a whole program text. Returns 0, or 2000 when statements were in
    // error (their count is in the statement list's parse status).
    int parse(std::string_view text, int first_line = 1);
    // Reads the statements of a text already parsed into the statement list
    // again, without building nodes or performing actions: each statement's
    // first word starts it and its end ends it for the environment, with the
    // token services in place. Returns 0.
    int replay(std::string_view text);

    // Token services for the module's hooks.
    ovr::abi::TokenRecord* current_token();
    ovr::abi::TokenRecord* next_token(const ovr::abi::TokenRecord* after);
    ovr::abi::TokenRecord* read_token();  // the token the hook is asked about
    void consume_token();
    ovr::abi::StatementInputRecord* input_record() { return &input_; }
    ovr::abi::StatementListRecord* list() { return list_; }
    ovr::abi::StatementNode* current_node() { return node_; }
    ParseArena& arena() { return *arena_; }
    std::unique_ptr<ParseArena> take_arena() { return std::move(arena_); }

    // Appends an entry of `bytes` to a list slot; returns its index, -1 when
    // the statement is in error.
    int list_add(ovr::abi::OptionSlot* slot, int bytes);

    int error_count() const { return errors_; }
    const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
    int statement_index() const { return statement_index_; }

  private:
    struct StackEntry {
        int16_t symbol;
        int16_t owner;  // nonterminal whose alternative pushed the symbol
    };
    struct Pending;

    bool load_statement();
    // The terminals a token may stand for, in the order they are tried.
    struct Candidates {
        static constexpr int kMax = 8;
        int n = 0;
        int t[kMax];
        void add(int x) {
            if (n < kMax) t[n++] = x;
        }
        bool has(int x) const {
            for (int i = 0; i < n; ++i)
                if (t[i] == x) return true;
            return false;
        }
    };
    Candidates candidates(const ovr::abi::TokenRecord& t) const;
    bool step();
    bool is_generated_alternative(int alt) const;
    void perform(int action_index, int owner);
    void matched(ovr::abi::TokenRecord& t);
    // The statement word from its first token, then the environment's start.
    void start_statement(const ovr::abi::TokenRecord& first);
    void apply_value(ovr::abi::TokenRecord& t);
    void append_variables(ovr::abi::OptionSlot& s, int type, std::string_view first, std::string_view last);
    void begin_statement_node(int slots, int owner, bool proc);
    void syntax_error(int nonterminal_or_terminal, bool terminal);
    std::string expected_word(int terminal) const;
    void recover();
    void skip_procedure_statement();
    void report(int number, std::vector<std::string> args);
    void error(int number, std::vector<std::string> args);
    ovr::abi::OptionSlot* slot(int k);
    void hook_token(size_t i);
    std::string statement_name() const;
    void finish_statement();
    void settle_input_data_set();
    void program_statement_action();
    void data_set_action(int slot_number, bool output);
    ovr::abi::TokenRecord make_record(const ScanToken& s, size_t index);

    GrammarView grammar_;
    ovr::abi::StatementListRecord* list_;
    ParseEnvironment& env_;
    ParseOptions options_;
    std::unique_ptr<ParseArena> arena_;
    std::unique_ptr<ParseArena> statement_arena_;  // tokens of the current statement
    std::unique_ptr<Scanner> scanner_;
    std::string_view text_;
    ovr::abi::TokenRecord* records_ = nullptr;
    size_t hook_index_ = 0;
    std::string end_word_;
    bool proc_ended_ = false;
    bool start_failed_ = false;
    int input_slot_ = -1;  // the procedure node's input data set slot
    int failed_input_slot_ = -1;  // a slot of the procedure node whose input data set failed
    bool next_descending_ = false;
    int next_range_type_ = 0;  // a range closes with the next variable appended
    std::vector<std::pair<std::string, bool>> list_names_;  // variables appended in this statement
    std::vector<StackEntry> stack_;
    std::vector<StackEntry> statement_stack_;  // the stack where a statement begins
    std::vector<ScanToken> scanned_;
    std::vector<ovr::abi::TokenRecord*> tokens_;
    std::vector<bool> hooked_;
    size_t pos_ = 0;
    ovr::abi::TokenRecord* last_matched_ = nullptr;
    ovr::abi::StatementInputRecord input_{};
    ovr::abi::StatementNode* node_ = nullptr;
    ovr::abi::StatementNode* proc_node_ = nullptr;
    int current_list_ = -1;
    int errors_ = 0;
    bool statement_failed_ = false;
    bool statement_open_ = false;
    bool done_ = false;
    int statement_index_ = -1;
    int statement_line_ = 0;
    std::unique_ptr<Pending> pending_;
    Candidates cached_;  // the look-ahead's candidates
    size_t cached_pos_ = static_cast<size_t>(-1);
    const ovr::abi::TokenRecord* cached_token_ = nullptr;
    std::vector<Diagnostic> diagnostics_;
};

}  // namespace host::parser
