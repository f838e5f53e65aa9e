/*
 * A table-driven predictive parser that reads a program statement by statement and fills a list of
 * statement nodes with their option slots. parse() keeps a stack of grammar symbols and actions;
 * step() takes one entry off and matches a token, expands a nonterminal or performs an action.
 * Actions that need a value leave a note in pending_, which apply_value() settles when the value's
 * token is matched. load_statement() saves the stack before each statement so that recover() can
 * drop a failed one and go on. Token records live in an arena that is reset for each statement,
 * nodes and their values in another.
 */
#include "host/parser/engine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/host/abi/parse_actions.h"
#include "host/parser/missing_values.h"
#include "host/parser/parser_hooks.h"
#include "host/parser/statement_lists.h"
#include "host/parser/variable_lists.h"

namespace host::parser {

using namespace ovr::abi;

namespace {

std::string number_text(double v) {
    // to_chars writes the shortest text that reads back as the same double, which fits in 32
    // characters. It adds no NUL, hence the explicit end.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

bool is_value_kind(int t) {
    return t == kTermINT || t == kTermNBR || t == kTermMISSING || t == kTermQS || t == kTermNAMEX ||
           t == kTermVLITERAL || t == kTermDATE || t == kTermTIME || t == kTermDATETIME;
}

}  // namespace

// Values waiting for the token that follows an action.
struct Engine::Pending {
    // Slot numbers start at 0, so -1 stands for none.
    int store_slot = -1;
    int list_slot = -1;
    int list_kind = 0;
    bool range = false;
    bool has_high = false;
    double low = 0, high = 0;
    bool negate = false;
    // Left out of any(): it waits for the next statement node, not for a value.
    bool proc_next = false;
    bool any() const { return store_slot >= 0 || list_slot >= 0 || range; }
};

Engine::Engine(const GrammarDescriptor* grammar, StatementListRecord* list, ParseEnvironment& env,
               ParseOptions options)
    : grammar_(grammar),
      list_(list),
      env_(env),
      options_(options),
      arena_(std::make_unique<ParseArena>()),
      pending_(std::make_unique<Pending>()) {}

// Defined here because Pending is a complete type only in this file, and destroying pending_ needs
// that.
Engine::~Engine() = default;

void Engine::report(int number, std::vector<std::string> args) {
    // Passes the message on and keeps a copy, but does not fail the statement; error() does that
    // as well, which makes step() return false and sends parse() to recover().
    Diagnostic d = make_diagnostic(number, std::move(args));
    env_.message(d);
    diagnostics_.push_back(std::move(d));
}

void Engine::error(int number, std::vector<std::string> args) {
    report(number, std::move(args));
    statement_failed_ = true;
}

int Engine::parse(std::string_view text, int first_line) {
    text_ = text;
    // A text of exactly the limit is refused too.
    if (text.size() >= kMaxProgramBytes) {
        report(kMsgProgramTooLarge,
               {std::to_string(text.size()), std::to_string(kMaxProgramBytes)});
        errors_ = 1;
        list_->parse_status = 1;
        return kStatusSyntaxError;
    }
    scanner_ = std::make_unique<Scanner>(text, first_line);
    stack_.clear();
    const int base = grammar_.nonterminal_base();
    if (options_.mode == ParseMode::Generated) {
        // The start symbol's alternative that begins with the generated-text action.
        int alt = -1;
        // Terminals are tried until one predicts the alternative of the start symbol that opens
        // with the generated-text action. That alternative goes on the stack directly, since
        // step() would choose by the first token.
        for (int t = 1; alt < 0 && t <= grammar_.terminals(); ++t) {
            int a = grammar_.predict(0, t);
            if (a < 0) continue;
            if (is_generated_alternative(a)) alt = a;
        }
        if (alt < 0) {
            report(kMsgBadGrammar, {"it has no form for generated statements"});
            errors_ = 1;
            list_->parse_status = 1;
            return kStatusSyntaxError;
        }
        int n = 0;
        const int16_t* s = grammar_.alternative(alt, n);
        // The grammar stores an alternative's symbols last first, so pushing them in stored order
        // leaves the first one on top.
        for (int k = 0; k < n; ++k) stack_.push_back({s[k], 0});
    } else {
        // Owner -1 tells that no phrase has put this symbol here.
        stack_.push_back({static_cast<int16_t>(base), -1});
    }
    done_ = false;
    if (!load_statement()) return kStatusSyntaxError;
    while (!done_) {
        if (!step()) recover();
    }
    // The status field has 16 bits, hence the cap.
    if (errors_ > 0) list_->parse_status = static_cast<int16_t>(std::min(errors_, 32767));
    // A status set in the list fails the parse even when no error was counted here.
    return errors_ || list_->parse_status ? kStatusSyntaxError : 0;
}

void Engine::start_statement(const TokenRecord& first) {
    const std::string w = keyword_form(first.upper);
    std::memset(input_.statement_word, 0, sizeof input_.statement_word);
    // Copies one byte less than the field holds, so the zeroed last byte ends even a word that is
    // too long.
    std::memcpy(input_.statement_word, w.data(), std::min(w.size(), sizeof input_.statement_word - 1));
    input_.statement_number = statement_index_;
    input_.line = statement_line_;
    env_.statement_started(*this);
}

// Runs through the statements for the hooks alone: no grammar, no stack and no nodes. The first
// and last token of a statement are hooked here; those between are hooked when a hook asks for
// them with next_token().
int Engine::replay(std::string_view text) {
    text_ = text;
    scanner_ = std::make_unique<Scanner>(text, 1);
    done_ = false;
    while (!done_ && load_statement()) {
        hook_token(0);
        TokenRecord& first = *tokens_.front();
        last_matched_ = &first;
        input_.current = first;
        if (static_cast<ScanKind>(first.scan_kind) == ScanKind::EndInput) {
            env_.input_ended(*this, end_word_);
            break;
        }
        start_statement(first);
        // Jumps to the statement's last token wherever the hooks left the position.
        pos_ = tokens_.size() - 1;
        hook_token(pos_);
        last_matched_ = tokens_[pos_];
        input_.current = *last_matched_;
        if (static_cast<ScanKind>(last_matched_->scan_kind) == ScanKind::EndInput) {
            env_.input_ended(*this, end_word_);  // a last statement without its ";"
            break;
        }
        env_.statement_ended(*this);
    }
    done_ = true;
    return 0;
}

TokenRecord Engine::make_record(const ScanToken& s, size_t) {
    TokenRecord r{};
    r.number = s.number;
    r.line = s.line;
    r.column = s.column;
    r.offset = s.offset;
    r.scan_kind = static_cast<int32_t>(s.kind);
    // The length field has 16 bits; a longer text is copied whole but counted as 32767.
    r.length = static_cast<int16_t>(std::min<size_t>(s.text.size(), 32767));
    r.text = statement_arena_->copy(s.text);
    r.upper = statement_arena_->copy(s.upper);
    // The end of the text (no RUN or QUIT): nothing follows it.
    if (s.kind == ScanKind::EndInput && end_word_.empty()) r.class_word = kClassNoFurtherToken;
    // A keyword that also names a variable is marked here when the option asks for it;
    // candidates() then offers the name reading before the keyword.
    if (s.kind == ScanKind::Word && options_.names_shadow_keywords &&
        grammar_.keyword(keyword_form(s.upper)) && env_.find_variable(s.upper) > 0) {
        r.class_word = 1;
        r.extra = 1;
    }
    return r;
}

bool Engine::load_statement() {
    // Repeats until a statement scans without error. The grammar stack is not touched by a scan
    // error, so the next statement that scans takes the place of the bad one.
    for (;;) {
        if (!statement_arena_) statement_arena_ = std::make_unique<ParseArena>();
        // Ends the life of the previous statement's token records and their texts; pointers to
        // them must not be used after this.
        statement_arena_->reset();
        // Needed because a new record can have the address and position of an old one, and step()
        // would then reuse the wrong candidates.
        cached_pos_ = static_cast<size_t>(-1);
        statement_failed_ = false;
        statement_open_ = false;
        list_names_.clear();
        next_descending_ = false;
        next_range_type_ = 0;
        *pending_ = Pending{};
        ScanError err;
        bool ok = scanner_->next_statement(scanned_, err);
        if (!ok) {
            std::string word =
                scanned_.empty() ? std::string("first") : keyword_form(scanned_.front().upper);
            report(kMsgScanError,
                   {word, std::to_string(err.line), std::to_string(err.column), err.what});
            report(kMsgProgramLine,
                   {std::to_string(err.line), std::string(scanner_->line_text(err.line))});
            ++errors_;
            list_->parse_status = static_cast<int16_t>(std::min(errors_, 32767));
            if (errors_ > kMaxReportedErrors) {
                report(kMsgTooManyErrors, {std::to_string(errors_)});
                done_ = true;
                return false;
            }
            continue;
        }
        ++statement_index_;
        // RUN and QUIT end the step's statements.
        end_word_.clear();
        // A lone RUN or QUIT becomes a single end-of-input token that keeps the word's text and
        // position, and end_word_ tells input_ended() which word it was. A statement such as RUN=3
        // is not caught, since its second token ends nothing.
        if (scanned_.size() >= 2 && scanned_[0].kind == ScanKind::Word &&
            (scanned_[0].upper == "RUN" || scanned_[0].upper == "QUIT") &&
            (scanned_[1].kind == ScanKind::EndStatement ||
             scanned_[1].kind == ScanKind::EndInput)) {
            end_word_ = scanned_[0].upper;
            ScanToken end = scanned_[0];
            end.kind = ScanKind::EndInput;
            scanned_.assign(1, end);
        }
        // The records form one block: candidates() finds a token's index by subtracting addresses.
        records_ = statement_arena_->make<TokenRecord>(scanned_.size());
        tokens_.clear();
        for (size_t i = 0; i < scanned_.size(); ++i) {
            records_[i] = make_record(scanned_[i], i);
            tokens_.push_back(&records_[i]);
        }
        hooked_.assign(tokens_.size(), false);
        pos_ = 0;
        statement_line_ = scanned_.front().line;
        // recover() returns to this state when the statement fails.
        statement_stack_ = stack_;
        return true;
    }
}

void Engine::hook_token(size_t i) {
    if (i >= tokens_.size() || hooked_[i]) return;
    // Marked before the call, so that a hook which asks for the same token again does not start a
    // second call. A token is thus shown to the hook at most once per statement.
    hooked_[i] = true;
    hook_index_ = i;
    env_.token_read(*this, *tokens_[i]);
}

TokenRecord* Engine::read_token() {
    return hook_index_ < tokens_.size() ? tokens_[hook_index_] : nullptr;
}

TokenRecord* Engine::current_token() { return last_matched_; }

TokenRecord* Engine::next_token(const TokenRecord* after) {
    // The statement input's copy of the current token stands for the token.
    if (after == &input_.current && last_matched_) after = last_matched_;
    // Without a token to start from, or with one that is not in this statement, the answer is the
    // token at pos_. Looking ahead does not move the position.
    size_t i = pos_;
    if (after) {
        for (size_t k = 0; k < tokens_.size(); ++k)
            if (tokens_[k] == after) {
                i = k + 1;
                break;
            }
    }
    if (i >= tokens_.size()) i = tokens_.size() - 1;  // the statement's end stays in view
    hook_token(i);
    return tokens_[i];
}

// Skips the token without matching it: the stack stays as it is, and the token's value reaches no
// slot.
void Engine::consume_token() {
    // The end of a statement is never consumed by a hook.
    if (pos_ + 1 < tokens_.size()) ++pos_;
}

Engine::Candidates Engine::candidates(const TokenRecord& t) const {
    // The terminals a token may stand for, in order of preference. step() expands by the first one
    // that predicts an alternative, so the order of the calls to add() decides between readings.
    Candidates c;
    auto add_keywords = [&](const std::string& w) {
        if (const std::vector<int>* k = grammar_.keyword(w))
            for (int x : *k) c.add(x);
    };
    switch (static_cast<ScanKind>(t.scan_kind)) {
        case ScanKind::Word: {
            size_t idx = static_cast<size_t>(&t - records_);
            // A first word followed by "=", "[" or "{" is read as a name and nothing else, so that
            // a variable called like a statement can still be assigned to.
            bool assignment = idx == 0 && tokens_.size() > 1 &&
                              (std::strcmp(tokens_[1]->text, "=") == 0 ||
                               std::strcmp(tokens_[1]->text, "[") == 0 ||
                               std::strcmp(tokens_[1]->text, "{") == 0);
            if (assignment) {
                c.add(kTermNAMEX);
                break;
            }
            if (t.extra) c.add(kTermNAMEX);
            add_keywords(keyword_form(t.upper));
            if (!t.extra) c.add(kTermNAMEX);
            break;
        }
        // A whole number may stand where any number may, but the integer reading comes first.
        case ScanKind::Int:
            c.add(kTermINT);
            c.add(kTermNBR);
            break;
        case ScanKind::Number:
            c.add(kTermNBR);
            break;
        case ScanKind::String:
            c.add(kTermQS);
            break;
        case ScanKind::NameLiteral:
            c.add(kTermVLITERAL);
            c.add(kTermNAMEX);
            break;
        case ScanKind::DateLiteral:
            c.add(kTermDATE);
            break;
        case ScanKind::TimeLiteral:
            c.add(kTermTIME);
            break;
        case ScanKind::DateTimeLiteral:
            c.add(kTermDATETIME);
            break;
        case ScanKind::Missing:
            c.add(kTermMISSING);
            break;
        case ScanKind::Operator:
            add_keywords(t.upper);
            // A lone period may be punctuation or a missing value; the symbol on the stack
            // decides.
            if (std::strcmp(t.upper, ".") == 0) c.add(kTermMISSING);
            break;
        case ScanKind::EndStatement:
            c.add(kTermENDJB);
            break;
        case ScanKind::EndInput:
            c.add(grammar_.end_terminal());
            break;
    }
    return c;
}

bool Engine::is_generated_alternative(int alt) const {
    int n = 0;
    const int16_t* s = grammar_.alternative(alt, n);
    // The first symbol of an alternative is stored last. A negative symbol is an action, with -1
    // for action 0 and -5 for action 4.
    return n > 0 && s[n - 1] < 0 && grammar_.action(-s[n - 1] - 1).code == kActGenerated;
}

bool Engine::step() {
    if (stack_.empty()) {
        done_ = true;
        return true;
    }
    StackEntry top = stack_.back();
    stack_.pop_back();
    // The owner is the phrase the action came from; begin_statement_node() takes the statement's
    // keyword from it.
    if (top.symbol < 0) {
        perform(-top.symbol - 1, top.owner);
        return !statement_failed_;
    }
    // The hook runs before the token is fetched because it may move pos_ through consume_token().
    hook_token(pos_);
    TokenRecord& look = *tokens_[pos_];
    // Many symbols are tried against the same token, so its candidates are kept until the position
    // or the record changes.
    if (cached_pos_ != pos_ || cached_token_ != &look) {
        cached_ = candidates(look);
        cached_pos_ = pos_;
        cached_token_ = &look;
    }
    const Candidates& cands = cached_;
    const int T = grammar_.terminals();
    if (top.symbol <= T) {
        if (!cands.has(top.symbol)) {
            stack_.push_back(top);
            syntax_error(top.symbol, true);
            return false;
        }
        // Records the reading the grammar chose: the same whole number can be INT in one place and
        // NBR in another. apply_value() and skip_procedure_statement() depend on it.
        look.kind = top.symbol;
        matched(look);
        return !statement_failed_;
    }
    int a = top.symbol - grammar_.nonterminal_base();
    // A nonterminal is expanded without consuming the token, by the first candidate with an
    // alternative. When ordinary statements are parsed, the start symbol's form for generated text
    // is passed over.
    for (int ci = 0; ci < cands.n; ++ci) {
        int alt = grammar_.predict(a, cands.t[ci]);
        if (alt < 0 ||
            (a == 0 && options_.mode == ParseMode::Statements && is_generated_alternative(alt)))
            continue;
        int n = 0;
        const int16_t* syms = grammar_.alternative(alt, n);
        // Checked before pushing, so the stack does not grow past the limit.
        if (stack_.size() + static_cast<size_t>(n) > kMaxStackDepth) {
            error(kMsgTooDeep, {statement_name(), std::to_string(statement_line_)});
            return false;
        }
        for (int k = 0; k < n; ++k) stack_.push_back({syms[k], static_cast<int16_t>(a)});
        return true;
    }
    stack_.push_back(top);
    syntax_error(a, false);
    return false;
}

// The order matters here: the current token is set before the hooks that may look at it, and its
// value is stored before the statement is reported as ended.
void Engine::matched(TokenRecord& t) {
    last_matched_ = &t;
    input_.current = t;
    if (!statement_open_ && t.kind != grammar_.end_terminal()) {
        statement_open_ = true;
        start_statement(t);
    }
    apply_value(t);
    if (t.kind == kTermENDJB) {
        env_.statement_ended(*this);
        // Done once, at the end of the procedure statement. The input data set is settled first,
        // so that the hook finds it in the list.
        if (node_ && node_ == proc_node_ && !proc_ended_) {
            proc_ended_ = true;
            settle_input_data_set();
            env_.proc_statement_ended(*this);
        }
        // This resets the arena that holds `t`, so nothing may touch the token afterwards. The
        // position is set by the load, which is why the increment below is skipped.
        load_statement();
        return;
    }
    if (t.kind == grammar_.end_terminal()) {
        env_.input_ended(*this, end_word_);
        done_ = true;
        return;
    }
    ++pos_;
}

OptionSlot* Engine::slot(int k) {
    // Checks the slot against the current node; a bad number fails the statement and gives null,
    // which callers must test for.
    if (!node_ || k < 0 || k >= node_->slot_count) {
        error(kMsgSlotOutOfRange, {std::to_string(k), statement_name()});
        return nullptr;
    }
    return &node_->options[k];
}

// Called for each matched token, but does nothing unless an action is waiting for a value.
void Engine::apply_value(TokenRecord& t) {
    Pending& p = *pending_;
    if (!p.any()) return;
    // A minus sign turns the sign and leaves the action waiting, so "- - 5" gives 5. A quoted "-"
    // is a value and must not be taken for a sign.
    if (std::strcmp(t.upper, "-") == 0 && !is_value_kind(t.kind)) {
        p.negate = !p.negate;
        return;
    }
    // Punctuation and keywords between the action and its value, such as "=" or "(", leave the
    // action waiting.
    if (!is_value_kind(t.kind)) return;
    const bool numeric = t.kind == kTermINT || t.kind == kTermNBR || t.kind == kTermMISSING;
    double v = t.kind == kTermMISSING ? missing_value(t.text) : t.number;
    if (p.negate) v = -v;
    // A missing value lies in no range: an option with bounds needs a number.
    if (p.range && numeric && (t.kind == kTermMISSING || v < p.low || (p.has_high && v > p.high))) {
        // The option word: the last word before "=" or "(" ahead of the value.
        std::string option = statement_name();
        // pos_ still stands on the value, so the search starts one token before it: in ALPHA=1.5
        // it passes "=" and stops at ALPHA.
        for (size_t k = pos_; k-- > 0;)
            if (static_cast<ScanKind>(tokens_[k]->scan_kind) == ScanKind::Word) {
                option = tokens_[k]->upper;
                break;
            }
        // With bounds 0 and 1 the value 1.5 ends up here and is not stored. The pending action is
        // cleared when the next statement is loaded.
        error(kMsgOutOfRange,
              {(p.negate ? "-" : "") + std::string(t.text), option, number_text(p.low),
               p.has_high ? number_text(p.high) : std::string("any larger value")});
        return;
    }
    if (p.store_slot >= 0) {
        if (OptionSlot* s = slot(p.store_slot)) {
            s->present = 1;
            if (numeric) {
                s->value.number = v;
            } else {
                // A text's count includes its terminating NUL.
                s->list = arena_->copy(t.text);
                s->value.count = t.length + 1;
            }
        }
    }
    if (p.list_slot >= 0) {
        if (OptionSlot* s = slot(p.list_slot)) {
            StatementLists lists(*arena_);
            // Kind 0 takes what comes: numbers here, other values as text in the last branch.
            if (numeric && (p.list_kind == kListNumbers || p.list_kind == 0)) {
                lists.append_number(*s, v);
            } else if ((p.list_kind == kListOneVariable || p.list_kind == kListVariables) && next_range_type_ != 0 &&
                       !list_names_.empty() && s->value.count > 0) {
                // The range replaces its first variable, which it selects again
                // when that has the range's type.
                const std::string first = list_names_.back().first;
                // The first variable is taken back from both places it was recorded, the names and
                // the slot's count. If it was the one entry, the count goes from 1 to 0 and grows
                // again by what the range selects.
                list_names_.pop_back();
                --s->value.count;
                const int type = next_range_type_;
                // Cleared at once, so that the next name is not taken for the end of another
                // range.
                next_range_type_ = 0;
                append_variables(*s, type, first, t.text);
            } else if (p.list_kind == kListOneVariable || p.list_kind == kListVariables) {
                // The descending mark holds for one variable, so it is used up here.
                list_names_.emplace_back(t.text, next_descending_);
                next_descending_ = false;
                // A known variable is stored by its positive number. An unknown one goes into the
                // node's name list and is coded as -2 less the value append_name() returns: 0
                // gives -2 and 3 gives -5.
                int var = env_.find_variable(t.upper);
                if (var <= 0)
                    var = -2 - lists.append_name(reinterpret_cast<NameListBlock**>(&node_->names),
                                                 t.text);
                lists.append_code(*s, var);
            } else if (numeric) {
                lists.append_number(*s, v);
            } else {
                lists.append_name(*s, t.text);
            }
        }
    }
    // The value is used up, but the mark for the procedure's node must outlast it until that node
    // is made.
    bool proc_next = p.proc_next;
    *pending_ = Pending{};
    pending_->proc_next = proc_next;
}

// Appends the input data set's variables that a list of `type` selects
// (a range from `first` to `last`, or every variable of a kind) in data-set
// order, as names for the BY machinery and as variable numbers.
void Engine::append_variables(OptionSlot& s, int type, std::string_view first, std::string_view last) {
    const DataServices& d = data_services();
    // Without a variable service or an input data set the choice is made from an empty list.
    const std::vector<VariableInfo> vars =
        d.variables && list_->data_set ? d.variables(list_->data_set) : std::vector<VariableInfo>{};
    std::string why;
    const std::vector<VariableInfo> chosen = select_variables(vars, static_cast<ListType>(type), first, last, why);
    if (!why.empty()) {
        error(kMsgVariableList, {statement_name(), why});
        return;
    }
    // The slot counts as given even if nothing was selected.
    s.present = 1;
    s.type = kListVariables;
    StatementLists lists(*arena_);
    for (const VariableInfo& v : chosen) {
        list_names_.emplace_back(v.name, false);
        lists.append_code(s, v.number);
    }
}

void Engine::begin_statement_node(int slots, int owner, bool proc) {
    StatementNode* n = arena_->make<StatementNode>();
    n->slot_count = std::max(slots, 0);
    // Room for one slot is made even for a count of 0, but slot_count keeps the 0, so slot()
    // refuses to hand it out.
    n->options = arena_->make<OptionSlot>(static_cast<size_t>(std::max(slots, 1)));
    n->line = statement_line_;
    std::string kw;
    // The keyword comes from the phrase that owns the action; the statement's first word is used
    // when the phrase gives none.
    if (owner >= 0)
        if (const int16_t* ph = grammar_.phrase(owner)) kw = keyword_form(grammar_.word(ph[1]));
    if (kw.empty()) kw = keyword_form(tokens_.front()->upper);
    // The blank is part of the stored keyword; statement_name() removes it again for messages.
    if (kw == "EFFECT") kw += ' ';
    std::memcpy(n->keyword, kw.data(), std::min(kw.size(), kNodeKeywordSize - 1));
    // Nodes are linked in the order in which they are made, with `last` saving a walk down the
    // chain.
    if (!list_->first)
        list_->first = n;
    else
        list_->last->next = n;
    list_->last = n;
    list_->current = n;
    list_->statement_count++;
    node_ = n;
    // Slot numbers belong to a node, so the list open in the previous one must not carry over.
    current_list_ = -1;
    if (proc) proc_node_ = n;
}

// Store, append and range actions come before their value and only fill pending_, where they can
// combine, as a range with a store. Most other actions work at once on the current node.
void Engine::perform(int index, int owner) {
    ActionView a = grammar_.action(index);
    Pending& p = *pending_;
    switch (a.code) {
        case kActProc:
            p.proc_next = true;
            break;
        case kActOnePerStep:
            // Such a statement puts its options into the procedure's own node. If there was no
            // procedure statement, a node with a default number of slots stands in for it.
            if (!proc_node_) begin_statement_node(kProcSlotsWhenMissing, owner, true);
            node_ = proc_node_;
            list_->current = node_;
            current_list_ = -1;
            break;
        case kActNode:
            begin_statement_node(a.arg(0), owner, p.proc_next);
            p.proc_next = false;
            break;
        case kActEnd:
            break;
        case kActFlag: {
            int f = a.arg(0);
            if (!node_ || f < 0 || f >= kNodeFlagCount) {
                error(kMsgSlotOutOfRange, {std::to_string(f), statement_name()});
                break;
            }
            // Flags count from the high bit of each byte: flag 0 is 0x80 in byte 0, flag 10 is
            // 0x20 in byte 1.
            node_->flags[f / 8] |= static_cast<uint8_t>(0x80u >> (f % 8));
            break;
        }
        case kActStore:
            p.store_slot = a.arg(0);
            break;
        case kActListAppend:
            // A negative number means the list opened last. The chosen list then becomes the
            // current one for later keywords and appends.
            p.list_slot = a.arg(0) < 0 ? current_list_ : a.arg(0);
            p.list_kind = a.arg(1);
            current_list_ = p.list_slot;
            if (p.list_slot < 0)
                error(kMsgSlotOutOfRange, {std::to_string(a.arg(0)), statement_name()});
            break;
        case kActClearFlag: {
            int f = a.arg(0);
            if (node_ && f >= 0 && f < kNodeFlagCount)
                node_->flags[f / 8] &= static_cast<uint8_t>(~(0x80u >> (f % 8)));
            break;
        }
        case kActListCount: {
            OptionSlot* target = slot(a.arg(0));
            // Looked up only when the target is good, so one bad action gives one message.
            OptionSlot* source = target ? slot(a.arg(1)) : nullptr;
            if (target && source)
                StatementLists(*arena_).append_number(*target,
                                                      source->present ? source->value.count : 0);
            break;
        }
        case kActListStart:
            // Marks the list as given before it has any entry, so an empty list can be told from
            // an absent one.
            if (OptionSlot* s = slot(a.arg(0))) {
                s->present = 1;
                s->type = static_cast<uint8_t>(a.arg(1));
                current_list_ = a.arg(0);
                if (a.arg(1) == kListEffects) list_->effect_slot = static_cast<int16_t>(a.arg(0));
            }
            break;
        case kActRange:
            p.range = true;
            p.low = a.arg(0);
            // One argument means a lower bound alone; apply_value() then ignores p.high.
            p.has_high = a.argc > 1;
            p.high = a.arg(1);
            break;
        case kActKeyword:
            // Keywords share the list with variables and are stored as negative codes, so 3
            // becomes -3. With no list open the keyword is ignored.
            if (current_list_ >= 0)
                if (OptionSlot* s = slot(current_list_))
                    StatementLists(*arena_).append_code(*s, -a.arg(0));
            break;
        case kActConst:
            // The value comes from the grammar, so the slot is filled without waiting for a token.
            if (OptionSlot* s = slot(a.arg(0))) {
                s->present = 1;
                s->value.number = a.arg(1);
            }
            break;
        case kActDescending:
            next_descending_ = true;
            break;
        case kActListRange:
            next_range_type_ = a.arg(0);
            break;
        case kActListAll:
            if (current_list_ >= 0)
                if (OptionSlot* s = slot(current_list_)) append_variables(*s, a.arg(0), {}, {});
            break;
        case kActByList:
            // Passes on the names collected so far in this statement. The last argument reads a
            // flag of the node, which must have been set by then; a negative flag number means
            // there is none.
            if (!list_names_.empty() && node_)
                env_.by_variables(*this, list_names_, a.arg(1) >= 0 && node_flag(node_, a.arg(1)));
            break;
        case kActInputSlot:
            // settle_input_data_set() and recover() both go by this slot number.
            input_slot_ = a.arg(0);
            break;
        case kActDataSetIn:
        case kActDataSetOut:
            data_set_action(a.arg(0), a.code == kActDataSetOut);
            break;
        case kActEffect:
            if (list_->effect_action) {
                ParseActionRecord rec{static_cast<int16_t>(a.arg(0)),
                                      static_cast<int16_t>(a.arg(1)), kActEffect, 0};
                list_->effect_action(this, last_matched_, &rec, nullptr);
            }
            break;
        case kActProgram:
            program_statement_action();
            break;
        default:
            break;  // kinds no statement handling relies on pass through
    }
}

void Engine::settle_input_data_set() {
    if (input_slot_ < 0 || !proc_node_ || input_slot_ >= proc_node_->slot_count) return;
    OptionSlot& s = proc_node_->options[input_slot_];
    // The default data set is asked for only when the statement named none.
    if (!s.present) {
        if (void* d = env_.default_data_set()) {
            s.present = 1;
            s.value.handle = d;
        }
    }
    // append_variables() takes the variables from here.
    if (s.present) list_->data_set = s.value.handle;
}

void Engine::data_set_action(int slot_number, bool output) {
    OptionSlot* s = slot(slot_number);
    if (!s) return;
    // The action runs before the name is matched, so the name is read ahead from pos_. Nothing is
    // consumed; the grammar still matches these tokens afterwards.
    size_t i = pos_;
    if (i >= tokens_.size() || static_cast<ScanKind>(tokens_[i]->scan_kind) != ScanKind::Word)
        return;
    DataSetRef ref;
    ref.output = output;
    ref.member = tokens_[i]->upper;
    std::string written = tokens_[i]->text;
    // A two-part name takes three tokens, LIB, "." and MEMBER. The upper-case forms serve the
    // lookup, the written form the messages and the slot's text.
    if (i + 2 < tokens_.size() && std::strcmp(tokens_[i + 1]->text, ".") == 0 &&
        static_cast<ScanKind>(tokens_[i + 2]->scan_kind) == ScanKind::Word) {
        ref.library = ref.member;
        ref.member = tokens_[i + 2]->upper;
        written += std::string(".") + tokens_[i + 2]->text;
    }
    // The option word in front of "=", for messages.
    if (i >= 2 && std::strcmp(tokens_[i - 1]->text, "=") == 0)
        ref.option = keyword_form(tokens_[i - 2]->upper) + "=";
    std::string err;
    void* h = env_.data_set(ref, err);
    // The error text decides whether the request failed, not the handle.
    if (!err.empty()) {
        // Remembered so that recover() can end the step if this turns out to be the input slot.
        if (!output && node_ && node_ == proc_node_) failed_input_slot_ = slot_number;
        if (err == kDataSetErrorReported)
            statement_failed_ = true;  // one message for one cause
        else
            error(kMsgDataSetName, {written, statement_name()});
        return;
    }
    s->present = 1;
    s->value.handle = h;
    s->list = arena_->copy(written);
}

void Engine::program_statement_action() {
    if (!options_.programs_allowed) {
        error(kMsgNotAllowedHere, {tokens_.front()->text, std::to_string(statement_line_)});
        return;
    }
    ProgramStatement ps;
    ps.line = statement_line_;
    size_t end = tokens_.size() - 1;  // the statement's ";" or the end of the step
    for (size_t i = 0; i < end; ++i) {
        // The parser will not step over these tokens one by one, so the hook is called for them
        // here.
        hook_token(i);
        ps.tokens.push_back(tokens_[i]);
    }
    size_t b = static_cast<size_t>(tokens_.front()->offset);
    size_t e = static_cast<size_t>(tokens_[end]->offset);
    // The statement as written, up to but not including its end. The token pointers gathered above
    // hold only until the next statement is loaded.
    ps.text = std::string(text_.substr(b, e > b ? e - b : 0));
    // Moves to the end token, so that the grammar goes on from there once the hook returns.
    pos_ = end;
    env_.program_statement(*this, ps);
}

std::string Engine::statement_name() const {
    // node_ may still be the previous statement's, which the line comparison is there to detect.
    // The word noted at the start comes next, then the first token.
    if (node_ && statement_open_ && node_->line == statement_line_ && node_->keyword[0]) {
        std::string k = node_->keyword;
        while (!k.empty() && k.back() == ' ') k.pop_back();
        return k;
    }
    if (input_.statement_word[0] && statement_open_) return input_.statement_word;
    if (!tokens_.empty() && static_cast<ScanKind>(tokens_.front()->scan_kind) == ScanKind::Word)
        return keyword_form(tokens_.front()->upper);
    // Chosen to read well in the messages, as in "the first statement".
    return "first";
}

// A terminal as the messages name it.
std::string Engine::expected_word(int t) const {
    if (t == kTermENDJB) return std::string(1, ';');
    if (t == grammar_.end_terminal()) return std::string("end of the step");
    std::string w = keyword_form(grammar_.word(t));
    // Terminals such as names and numbers are kinds of word, not fixed words, so they get an
    // article.
    if (t <= static_cast<int>(kGrammarSpecialTerminals)) w.insert(0, "a ");
    return w;
}

void Engine::syntax_error(int symbol, bool terminal) {
    const TokenRecord& look = *tokens_[pos_];
    const ScanKind k = static_cast<ScanKind>(look.scan_kind);
    std::string stmt = statement_name();
    // The text ended inside a statement: one message says so, and no list of expected words is
    // given.
    if (k == ScanKind::EndInput && pos_ > 0) {
        report(kMsgUnexpectedEnd, {stmt, std::to_string(statement_line_)});
    } else {
        // The words that could have stood here.
        std::vector<std::string> expected;
        // Tells an unknown option from a plain syntax error: if a name or a number could have
        // stood here too, the word is not called unknown.
        bool keywords_only = true;
        bool any_keyword = false;
        auto consider = [&](int t) {
            // A word where only keywords (and punctuation) may stand is an unknown option.
            std::string_view tw = grammar_.word(t);
            if (t != kTermENDJB && t <= static_cast<int>(kGrammarSpecialTerminals))
                keywords_only = false;
            if (!tw.empty() && std::isalpha(static_cast<unsigned char>(tw[0])) &&
                t > static_cast<int>(kGrammarSpecialTerminals))
                any_keyword = true;
            // The list stops at 12 words, but the two marks above still take in the terminals
            // after that.
            if (expected.size() < 12) {
                const std::string w = expected_word(t);
                if (std::find(expected.begin(), expected.end(), w) == expected.end())
                    expected.push_back(w);
            }
        };
        if (terminal) {
            consider(symbol);
        } else {
            // Goes through the terminals that would have led to an alternative, leaving out the
            // form for generated statements.
            for (int t = 1; t <= grammar_.terminals(); ++t) {
                int alt = grammar_.predict(symbol, t);
                if (alt >= 0 && !(symbol == 0 && is_generated_alternative(alt))) consider(t);
            }
        }
        std::string word = k == ScanKind::EndStatement ? std::string(";")
                           : k == ScanKind::Word       ? std::string(look.upper)
                                                       : std::string(look.text);
        if (k == ScanKind::EndInput) word = "end of the step";
        const bool after_equals =
            pos_ >= 2 && std::strcmp(tokens_[pos_ - 1]->text, "=") == 0 &&
            static_cast<ScanKind>(tokens_[pos_ - 2]->scan_kind) == ScanKind::Word;
        // Punctuation by itself does not count as keywords.
        keywords_only = keywords_only && any_keyword;
        // The place of the word picks the message: first in the statement, it begins no statement;
        // after "=", as FOO in METHOD=FOO, it is a bad value of METHOD; elsewhere it is an unknown
        // option.
        if (k == ScanKind::Word && keywords_only && pos_ == 0) {
            report(kMsgNotAllowedHere, {word, std::to_string(look.line)});
        } else if (k == ScanKind::Word && keywords_only && after_equals) {
            report(kMsgUnknownValue, {word, tokens_[pos_ - 2]->upper, stmt,
                                      std::to_string(look.line), std::to_string(look.column)});
        } else if (k == ScanKind::Word && keywords_only && pos_ > 0) {
            report(kMsgUnknownOption,
                   {word, stmt, std::to_string(look.line), std::to_string(look.column)});
        } else {
            report(kMsgSyntaxError,
                   {stmt, word, std::to_string(look.line), std::to_string(look.column)});
        }
        std::string list;
        for (const std::string& w : expected) list += (list.empty() ? "" : ", ") + w;
        if (!list.empty()) report(kMsgExpected, {list});
    }
    report(kMsgProgramLine,
           {std::to_string(look.line), std::string(scanner_->line_text(look.line))});
    statement_failed_ = true;
    // Without its procedure statement nothing else can be read.
    if (!terminal && symbol == 0) start_failed_ = true;
}

// The start symbol expanded down to the procedure statement, which is then
// dropped: the stack holds what follows it (the other statements and the end).
// The procedure statement is the first symbol whose expansion begins with the
// statement's first word.
void Engine::skip_procedure_statement() {
    const int base = grammar_.nonterminal_base();
    // The kind is set when a token is matched; recover() calls this only after the statement's
    // first token has been.
    const int first = tokens_.front()->kind;
    // Works on a copy, so that each early return leaves the stack as it was.
    std::vector<StackEntry> rebuilt = stack_;
    // The limit ends the loop for a grammar that would expand without end.
    for (int depth = 0; depth < kMaxStackDepth && !rebuilt.empty(); ++depth) {
        const StackEntry top = rebuilt.back();
        if (top.symbol < base) return;  // a terminal or an action: no statement to drop
        const int alt = grammar_.predict(top.symbol - base, first);
        if (alt < 0) return;
        int n = 0;
        const int16_t* syms = grammar_.alternative(alt, n);
        rebuilt.pop_back();
        // Symbols are stored last first; find the first one that is not an action.
        int k = n - 1;
        while (k >= 0 && syms[k] < 0) --k;
        if (k < 0) return;
        // The first real symbol is a terminal, so the phrase just taken off was the statement
        // itself, and the copy now holds what follows it.
        if (syms[k] < base) {
            stack_ = std::move(rebuilt);  // top was the procedure statement
            return;
        }
        // Pushed as step() does, with the phrase as owner, so that later actions find the same
        // keyword.
        for (int j = 0; j < n; ++j) rebuilt.push_back({syms[j], static_cast<int16_t>(top.symbol - base)});
    }
}

void Engine::recover() {
    // Counts a failed statement once, however many messages it gave.
    ++errors_;
    list_->parse_status = static_cast<int16_t>(std::min(errors_, 32767));
    if (errors_ > kMaxReportedErrors) {
        report(kMsgTooManyErrors, {std::to_string(errors_)});
        done_ = true;
        return;
    }
    // The step's data set cannot be opened: that error ends the step, for no
    // statement after it can be checked against a data set that is not there.
    if (failed_input_slot_ >= 0 && failed_input_slot_ == input_slot_) {
        done_ = true;
        return;
    }
    // Read before the next statement is loaded: a statement that ran to the end of the input has
    // none after it.
    const ScanKind last = static_cast<ScanKind>(tokens_.back()->scan_kind);
    // The next statement is read as if the failed one had not been there, though nodes the failed
    // one had added stay in the list.
    stack_ = statement_stack_;
    // A failed procedure statement: go on as if it had been read, so that the
    // statements after it are still checked.
    if (!start_failed_ && stack_.size() == 1 &&
        stack_.back().symbol == grammar_.nonterminal_base() && statement_open_) {
        skip_procedure_statement();
    }
    if (last == ScanKind::EndInput || start_failed_) {
        done_ = true;
        return;
    }
    load_statement();
}

int Engine::list_add(OptionSlot* s, int bytes) {
    // Nothing more is added once this statement has failed or the list carries an error status;
    // the caller gets -1.
    if (statement_failed_ || list_->parse_status) return -1;
    return StatementLists(*arena_).add_entry(*s, bytes);
}

}  // namespace host::parser
