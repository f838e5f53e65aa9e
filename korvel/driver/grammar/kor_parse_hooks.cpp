/*
 * Steers the host's statement parser through a KorParseRecord hung on the statement list, whose
 * name_length stays 0 until the procedure statement has ended. The end hook then stores the
 * NAMELEN= width there, which also switches the token hook on. The start hook gives MODEL, RANDOM
 * and REPEATED an effect state and keeps their keyword in kor_blank_name, where the token hook
 * looks first when it decides whether a word such as INT is a keyword or a variable. MODEL has to
 * come before the statements that build on its state or its lookup word.
 */
#include "korvel/driver/grammar/kor_parse_hooks.h"

#include <cctype>
#include <cstring>

#include "common/host/abi/records_parser.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"

namespace {

constexpr int32_t kStatusInError = 2000;
constexpr int kBlankNameLength = 5;

KorEffectStateOps g_ops;
void (*g_name_width_sink)(void* ctx, int32_t width) = nullptr;

// PROC NAMELEN= once the procedure statement holds it, else 20.
int32_t proc_name_width(const StatementListRecord* list) {
    const auto* proc = reinterpret_cast<const ovr::abi::StatementNode*>(list->first);
    // The slot index counts from 0, so slot 21 is read only from a node with at least 22 slots.
    if (proc && proc->slot_count > kKorProcNamelenSlot && proc->options[kKorProcNamelenSlot].present)
        return static_cast<int32_t>(proc->options[kKorProcNamelenSlot].value.number);
    return kKorDefaultNameLength;
}
// Writers fill at most the five blanks, so the terminator at index 5 stays and the buffer can be
// compared as a string.
char g_blank_name[kBlankNameLength + 1] = "     ";

StatementListRecord* statement_list() {
    HostTaskRecord* t = current_task_record();
    return t && t->statement_area && t->statement_area->inner
               ? t->statement_area->inner->statement_list
               : nullptr;
}

// Case-insensitive equality of a token's text with a word.
bool token_is(const ovr::abi::TokenRecord* t, const char* word) {
    const size_t n = std::strlen(word);
    // A negative length is refused before the cast could make it huge. Lengths must agree exactly,
    // so INTER matches neither INT nor INTERCEPT.
    if (t->length < 0 || static_cast<size_t>(t->length) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(t->text[i])) !=
            std::toupper(static_cast<unsigned char>(word[i])))
            return false;
    return true;
}

bool keyword_begins(const char* kw, const char* prefix) {
    return std::strncmp(kw, prefix, std::strlen(prefix)) == 0;
}

void* new_state(int32_t name_length) {
    return g_ops.new_effect_parser ? g_ops.new_effect_parser(name_length, 1) : nullptr;
}

}  // namespace

char* kor_blank_name = g_blank_name;

void kor_set_effect_state_ops(const KorEffectStateOps& ops) { g_ops = ops; }

void kor_set_name_width_sink(void (*sink)(void* ctx, int32_t width)) { g_name_width_sink = sink; }

void* kor_token_hook(void* stream, void* a, void* b) {
    auto* tok = static_cast<ovr::abi::TokenRecord*>(hostReadToken(stream, a, b, 0));
    StatementListRecord* list = statement_list();
    if (!tok || !list) return tok;
    const auto* rec = static_cast<const KorParseRecord*>(list->hook_context);
    if (!rec || rec->name_length == 0) return tok;
    if (g_name_width_sink && rec->ctx) g_name_width_sink(rec->ctx, proc_name_width(list));
    // The statement keyword: kept by the start hook in a walk, else the one
    // the parser reads now.
    const char* kw = kor_blank_name;
    if (kw[0] == ' ')
        if (const auto* in = static_cast<const ovr::abi::StatementInputRecord*>(
                hostExt40Slot31(hostGetStatementInput(nullptr, nullptr), nullptr, nullptr, nullptr)))
            kw = in->statement_word;
    // Five-letter prefixes, because the kept keyword is cut to five characters: RANDOM is held as
    // RANDO.
    if (!keyword_begins(kw, "RANDO") && !keyword_begins(kw, "REPEA")) return tok;
    if (!token_is(tok, "INT") && !token_is(tok, "INTERCEPT") && !token_is(tok, "RESID") &&
        !token_is(tok, "RESIDUAL") && !token_is(tok, "DIAG"))
        return tok;
    int32_t number = 0;
    // A variable in the data set wins over the keyword: with a column named INT, the word means
    // that column. Without a data set, or when the lookup fails, it is the keyword.
    if (list->data_set && hostFindVariable(static_cast<HostDataSet*>(list->data_set), tok->text,
                                           tok->length, &number, 0) == 0 && number > 0) {
        tok->class_word = 1;  // a variable of that name: the word is read as a name
        tok->extra = 1;
        return tok;
    }
    tok->class_word = 0;
    hostTokenAsName(stream, tok, b);
    tok->extra = 0;  // read as the keyword
    return tok;
}

int32_t kor_statement_start_hook(void*, void*, void*, void*) {
    StatementListRecord* list = statement_list();
    if (!list) return 0;
    if (list->parse_status) hostExitStep(kStatusInError, 0);
    auto* rec = static_cast<KorParseRecord*>(list->hook_context);
    const auto* tok = static_cast<const ovr::abi::TokenRecord*>(hostExt40Slot31(
        hostGetStatementInput(nullptr, nullptr), rec ? rec->parse : nullptr, nullptr, nullptr));
    // Blanked ahead of the keyword tests, so a CONTRAST after MODEL leaves five blanks instead of
    // the stale MODEL.
    std::memset(kor_blank_name, ' ', kBlankNameLength);
    if (!tok || !rec) return 0;
    const char* kw = tok->upper;
    const int32_t width = rec->name_length ? rec->name_length : kKorDefaultNameLength;
    auto keep_keyword = [&] {
        for (int i = 0; i < kBlankNameLength && kw[i]; ++i) kor_blank_name[i] = kw[i];
    };
    // Tests the state itself, so a MODEL whose new_state gave null, as when no operations are set,
    // counts as absent too.
    auto model_first = [&] {
        if (rec->model_state) return true;
        hostIssueMessage(kKorCatalogue, kKorMsgModelFirst, static_cast<int32_t>(std::strlen(kw)),
                         kw);
        hostExitStep(kStatusInError, 0);
        return false;
    };
    if (keyword_begins(kw, "MODEL")) {
        rec->model_state = new_state(width);
        rec->saved_lookup = list->lookup_word;
        keep_keyword();
    } else if (std::strcmp(kw, "RANDOM") == 0 || std::strcmp(kw, "REPEATED") == 0) {
        if (!model_first()) return 0;
        // Puts back the lookup word as it stood after MODEL made its state, whatever the
        // statements in between left there.
        list->lookup_word = rec->saved_lookup;
        void* s = new_state(width);
        // The second letter tells the two keywords apart: the A of RANDOM gives 1, the E of
        // REPEATED gives 2.
        if (s && g_ops.set_variant) g_ops.set_variant(s, kw[1] == 'A' ? 1 : 2);
        keep_keyword();
    } else if (keyword_begins(kw, "CON") || keyword_begins(kw, "EST") ||
               keyword_begins(kw, "LSM") || keyword_begins(kw, "SLI")) {
        if (!model_first()) return 0;
        // No new state here: MODEL's becomes current again, since a RANDOM or REPEATED in between
        // has set up its own.
        list->effect_state = rec->model_state;
    }
    return 0;
}

int32_t kor_statement_end_hook(void*, void*, void*, void*) {
    StatementListRecord* list = statement_list();
    if (!list) return 0;
    if (list->parse_status) hostExitStep(kStatusInError, 0);
    auto* rec = static_cast<KorParseRecord*>(list->hook_context);
    if (!rec || rec->name_length != 0) return 0;
    // After the procedure statement: the effect-name width from NAMELEN=.
    const int32_t width = proc_name_width(list);
    rec->name_length = width;
    // Called for its side effect of making the state current, so the result is not kept in the
    // record.
    new_state(width);
    return 0;
}
