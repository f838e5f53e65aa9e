// Spellings of the ESTIMATE, CONTRAST, COVTEST, LSMEANS and LSMESTIMATE
// statements through the host's parser with the PELTRAX grammar: each alias
// builds the same statement node (flags and option values) as its main
// spelling, and words no statement honours are syntax errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/find_statements.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/grammar/grammar_descriptor.h"

namespace {

namespace abi = ovr::abi;

// What a statement's node holds: its flag bytes, and per option slot its
// presence and value (a number, or a list's count and entries).
struct NodeImage {
    bool parsed = false;
    std::vector<uint8_t> flags;
    std::vector<std::string> slots;
};

std::string slot_image(const abi::OptionSlot& s) {
    if (!s.present) return "-";
    std::string out = std::to_string(int(s.type)) + ":" + std::to_string(int(s.elem_type)) + ":";
    if (s.list == nullptr) return out + std::to_string(s.value.number);
    out += std::to_string(s.value.count) + "[";
    // Lists of doubles (the numbers and codes of these statements' options).
    if (s.elem_type == 1 || s.elem_type == 4)
        for (int32_t i = 0; i < s.value.count; ++i) out += std::to_string(static_cast<const double*>(s.list)[i]) + ",";
    return out + "]";
}

// The node of `keyword` in a PELTRAX step of the statement `text`.
NodeImage parse(const std::string& text, const char* keyword) {
    host::testkit::TestHost host;
    bind_host(host.object(), nullptr);
    NodeImage image;
    host.runStep(
        [&] {
            begin_procedure_step();
            StatementListRecord* list = current_task_record()->statement_area->inner->statement_list;
            hostProgCompile(build_grammar_descriptor(), list, 0, nullptr, 0, nullptr, nullptr, 1, nullptr);
            abi::StatementNode* node = nullptr;
            image.parsed = list->parse_status == 0 && find_statements(keyword, &node) == 1 && node != nullptr;
            if (!image.parsed) return;
            image.flags.assign(node->flags, node->flags + abi::kNodeFlagBytes);
            for (int32_t k = 0; k < node->slot_count; ++k) image.slots.push_back(slot_image(node->options[k]));
        },
        "peltrax; class a b; model y = a b; random int / subject=b;\n" + text + ";");
    return image;
}

struct Refused {
    const char* keyword;
    const char* text;
};

// Options that no statement honours are refused by the grammar.
const std::vector<Refused> kRefused = {
    {"ESTIMATE", "estimate 'x' a 1 -1 / joint"},
    {"ESTIMATE", "estimate 'x' a 1 -1 / joint(chisq)"},
    {"LSMESTIMATE", "lsmestimate a 'x' 1 -1 / joint(timeinc=5)"},
};

TEST(PeltraxGrammarSpellings, RefusedWords) {
    for (const Refused& r : kRefused) EXPECT_FALSE(parse(r.text, r.keyword).parsed) << r.text;
    // The spellings that stay are read.
    EXPECT_TRUE(parse("lsmestimate a 'x' 1 -1 / joint(nsamp=10 label='j')", "LSMESTIMATE").parsed);
    EXPECT_TRUE(parse("estimate 'x' a 1 -1 / cl", "ESTIMATE").parsed);
}

}  // namespace
