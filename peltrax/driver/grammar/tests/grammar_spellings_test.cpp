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
    // True only if the step parsed without error and held exactly one matching statement. When
    // false, the other two members stay empty.
    bool parsed = false;
    std::vector<uint8_t> flags;
    // Indexed by the node's own slot number, because absent slots are kept as entries too.
    std::vector<std::string> slots;
};

// Renders a slot as type:element type:value, or type:element type:count[entries] for a list, so
// that two slots can be compared as strings and a mismatch can be read in the test output. A list
// holding the one double 2 under type 0 and element type 12 becomes 0:12:1[2.000000,].
std::string slot_image(const abi::OptionSlot& s) {
    // An absent slot gets its own mark, so it cannot be confused with a present slot whose value
    // is zero.
    if (!s.present) return "-";
    std::string out = std::to_string(int(s.type)) + ":" + std::to_string(int(s.elem_type)) + ":";
    // The list pointer decides how value is read: as a number when it is null, otherwise as the
    // count of the list's entries.
    if (s.list == nullptr) return out + std::to_string(s.value.number);
    out += std::to_string(s.value.count) + "[";
    // Lists of numbers and codes (doubles or 4-byte integers).
    for (int32_t i = 0; i < s.value.count; ++i) {
        // Doubles print with six decimals, so 1e-6 still shows as 0.000001 but smaller differences
        // vanish. Element types other than these two add no text, and such a list shows only its
        // count before empty brackets.
        if (s.elem_type == abi::kListElemDouble)
            out += std::to_string(static_cast<const double*>(s.list)[i]) + ",";
        else if (s.elem_type == abi::kListElem4Byte)
            out += std::to_string(static_cast<const int32_t*>(s.list)[i]) + ",";
    }
    return out + "]";
}

// The node of `keyword` in a PELTRAX step of the statement `text`.
NodeImage parse(const std::string& text, const char* keyword) {
    // Each call gets a fresh host, so no statement or status from one spelling can reach the next.
    host::testkit::TestHost host;
    // The step functions called below take no host argument, so the host has to be bound before
    // the step runs.
    bind_host(host.object(), nullptr);
    NodeImage image;
    // The body compiles the step's text into the task's statement list and then searches it. The
    // text opens with CLASS, MODEL and RANDOM statements that give the tested statement its
    // effects a and b, and the closing semicolon is added here, so callers pass their text without
    // one.
    host.runStep(
        [&] {
            begin_procedure_step();
            StatementListRecord* list = current_task_record()->statement_area->inner->statement_list;
            hostProgCompile(build_grammar_descriptor(), list, 0, nullptr, 0, nullptr, nullptr, 1, nullptr);
            abi::StatementNode* node = nullptr;
            // Requiring a count of exactly 1 ensures that the node examined is the one statement
            // under test. The search comes after the status check, so a failed parse is never
            // searched.
            image.parsed = list->parse_status == 0 && find_statements(keyword, &node) == 1 && node != nullptr;
            if (!image.parsed) return;
            // Flags and slots are copied into vectors and strings, so the returned image holds no
            // pointer into the step or its host, which is destroyed when parse returns.
            image.flags.assign(node->flags, node->flags + abi::kNodeFlagBytes);
            for (int32_t k = 0; k < node->slot_count; ++k) image.slots.push_back(slot_image(node->options[k]));
        },
        "peltrax; class a b; model y = a b; random int / subject=b;\n" + text + ";");
    return image;
}

// Two texts of the same statement kind that must give equal nodes; keyword is what the node is
// searched by in both.
struct Alias {
    const char* keyword;
    const char* alias;
    const char* main;
};

// Each alias and its main spelling.
const std::vector<Alias> kAliases = {
    {"ESTIMATE", "estimate 'x' a 1 -1 / est", "estimate 'x' a 1 -1 / e"},
    {"ESTIMATE", "estimate 'x' a 1 -1 / mean", "estimate 'x' a 1 -1 / ilink"},
    {"ESTIMATE", "estimate 'x' a 1 -1 / oddsratio", "estimate 'x' a 1 -1 / exp"},
    {"ESTIMATE", "estimate 'x' a 1 -1 / or", "estimate 'x' a 1 -1 / exp"},
    {"ESTIMATE", "estimate 'x' a 1 -1 / epsilon=1e-6", "estimate 'x' a 1 -1 / singular=1e-6"},
    {"ESTIMATE", "estimate 'x' a 1 -1 / adjustment=sid", "estimate 'x' a 1 -1 / adjust=sidak"},
    {"CONTRAST", "contrast 'x' a 1 -1 / est", "contrast 'x' a 1 -1 / e"},
    {"CONTRAST", "contrast 'x' a 1 -1 / epsilon=1e-6", "contrast 'x' a 1 -1 / singular=1e-6"},
    {"COVTEST", "covtest", "covtest indep"},
    {"COVTEST", "covtest 'l'", "covtest 'l' indep"},
    {"COVTEST", "covtest / cl(type=plr)", "covtest indep / cl(type=plr)"},
    {"COVTEST", "covtest initial", "covtest start"},
    {"COVTEST", "covtest contrast 1 -1", "covtest general 1 -1"},
    {"COVTEST", "covtest diagr", "covtest cindep"},
    {"COVTEST", "covtest ronly", "covtest zerog"},
    {"COVTEST", "covtest zerog / cl(lowerbound)", "covtest zerog / cl(lower)"},
    {"COVTEST", "covtest zerog / cl(upperbound)", "covtest zerog / cl(upper)"},
    {"COVTEST", "covtest zerog / cl(lower)", "covtest zerog / cl lower"},
    {"COVTEST", "covtest zerog / cl(type=profile)", "covtest zerog / cl(type=plr)"},
    {"COVTEST", "covtest zerog / cl(type=estimated)", "covtest zerog / cl(type=elr)"},
    {"LSMEANS", "lsmeans a / diffs", "lsmeans a / diff"},
    {"LSMEANS", "lsmeans a / tdiff=control('1')", "lsmeans a / diff=control('1')"},
    {"LSMEANS", "lsmeans a / est", "lsmeans a / e"},
    {"LSMEANS", "lsmeans a / mean", "lsmeans a / ilink"},
    {"LSMEANS", "lsmeans a / epsilon=1e-6", "lsmeans a / singular=1e-6"},
    {"LSMEANS", "lsmeans a / adjustment=sid", "lsmeans a / adjust=sidak"},
    {"LSMEANS", "lsmeans a / adjust=bon adjdfe=pair", "lsmeans a / adjust=bon adjdfe=row"},
    {"LSMEANS", "lsmeans a / adjust=bon adjdfe=diff", "lsmeans a / adjust=bon adjdfe=row"},
    {"LSMEANS", "lsmeans a*b / simple=b", "lsmeans a*b / slice=b"},
    {"LSMEANS", "lsmeans a*b / simplediff=b", "lsmeans a*b / slicediff=b"},
    {"LSMEANS", "lsmeans a*b / slicediff=b simpledifftype=control", "lsmeans a*b / slicediff=b slicedifftype=control"},
    {"LSMEANS", "lsmeans a / plots=diffogram", "lsmeans a / plots=diffplot"},
    {"LSMEANS", "lsmeans a / plots=diff", "lsmeans a / plots=diffplot"},
    {"LSMEANS", "lsmeans a / plots=anom", "lsmeans a / plots=anomplot"},
    {"LSMEANS", "lsmeans a / plots=ctrlplot", "lsmeans a / plots=controlplot"},
    {"LSMEANS", "lsmeans a / plots=control", "lsmeans a / plots=controlplot"},
    {"LSMEANS", "lsmeans a / plots=mean", "lsmeans a / plots=meanplot"},
    {"LSMEANS", "lsmeans a / plots=lsmeanplot", "lsmeans a / plots=meanplot"},
    {"LSMEANS", "lsmeans a / plots=meanplot(asc)", "lsmeans a / plots=meanplot(ascending)"},
    {"LSMEANS", "lsmeans a / plots=meanplot(desc)", "lsmeans a / plots=meanplot(descending)"},
    {"LSMEANS", "lsmeans a / ilnk", "lsmeans a / ilink"},
    {"LSMEANS", "lsmeans a*b / plots=meanplot(sliceby=a panelby=b)", "lsmeans a*b / plots=meanplot(sliceby=a plotby=b)"},
    {"LSMESTIMATE", "lsmestimate a 'x' 1 -1 / joint chisq", "lsmestimate a 'x' 1 -1 / joint(chisq)"},
    {"LSMESTIMATE", "lsmestimate a 'x' 1 -1 / oddsratio", "lsmestimate a 'x' 1 -1 / exp"},
    {"LSMESTIMATE", "lsmestimate a 'x' 1 -1 / or", "lsmestimate a 'x' 1 -1 / exp"},
    {"LSMESTIMATE", "lsmestimate a 'x' 1 -1 / epsilon=1e-6", "lsmestimate a 'x' 1 -1 / singular=1e-6"},
    {"LSMESTIMATE", "lsmestimate a 'x' 1 -1 / adjustment=sid", "lsmestimate a 'x' 1 -1 / adjust=sidak"},
    {"LSMESTIMATE", "lsmestimate a 'x' 1 -1 / at (x z)=(2 3)", "lsmestimate a 'x' 1 -1 / at x=2 z=3"},
    {"LSMESTIMATE", "lsmestimate a 'x' 1 -1 / om", "lsmestimate a 'x' 1 -1 / obsmargins"},
    {"LSMESTIMATE", "lsmestimate a 'x' 1 -1 / stepdown(order=pvalue)", "lsmestimate a 'x' 1 -1 / stepdown"},
    {"LSMESTIMATE", "lsmestimate a 'x' 1 -1 / stepdown(order=pval)", "lsmestimate a 'x' 1 -1 / stepdown"},
    // C after TYPE=LOGICAL(n) is the default the letter L departs from.
    {"ESTIMATE", "estimate 'x' a 1 -1 / stepdown(type=logical(2 c))", "estimate 'x' a 1 -1 / stepdown(type=logical(2))"},
    {"LSMEANS", "lsmeans a / diff stepdown(type=logical(2 c))", "lsmeans a / diff stepdown(type=logical(2))"},
    {"LSMESTIMATE", "lsmestimate a 'x' 1 -1 / stepdown(type=logical(2 c))",
     "lsmestimate a 'x' 1 -1 / stepdown(type=logical(2))"},
};

// Compares whole nodes rather than the one option concerned, so an alias that also sets a stray
// flag or fills another slot fails as well.
TEST(PeltraxGrammarSpellings, AliasesBuildTheNodeOfTheirMainSpelling) {
    for (const Alias& a : kAliases) {
        SCOPED_TRACE(a.alias);
        const NodeImage alias = parse(a.alias, a.keyword), main = parse(a.main, a.keyword);
        EXPECT_TRUE(alias.parsed);
        EXPECT_TRUE(main.parsed);
        // Two failed parses both leave empty images, which would compare equal. Moving on instead
        // of asserting lets the remaining aliases still be checked.
        if (!alias.parsed || !main.parsed) continue;
        EXPECT_EQ(alias.flags, main.flags);
        // Vector equality covers the number of slots as well as the text of each one.
        EXPECT_EQ(alias.slots, main.slots);
    }
}

// A statement text that must not parse, with the keyword its node would have been found under.
struct Refused {
    const char* keyword;
    const char* text;
};

// Options that no statement honours are refused by the grammar.
const std::vector<Refused> kRefused = {
    {"ESTIMATE", "estimate 'x' a 1 -1 / joint"},
    {"ESTIMATE", "estimate 'x' a 1 -1 / joint(chisq)"},
    {"LSMESTIMATE", "lsmestimate a 'x' 1 -1 / joint(timeinc=5)"},
    // A row's own divisor belongs to ESTIMATE, and ends its row.
    {"CONTRAST", "contrast 'x' a 1 -1 (divisor=2)"},
    {"ESTIMATE", "estimate 'x' a (divisor=2) 1 -1"},
    {"ESTIMATE", "estimate 'x' a 1 (divisor=2) -1"},
    {"LSMEANS", "lsmeans a / diff stepdown(order=rows)"},
};

// parse also returns false when the step itself cannot be set up, which would let the loop pass
// for the wrong reason. The accepted statements at the end rule that out, and show that JOINT is
// read on LSMESTIMATE although ESTIMATE refuses it.
TEST(PeltraxGrammarSpellings, RefusedWords) {
    for (const Refused& r : kRefused) EXPECT_FALSE(parse(r.text, r.keyword).parsed) << r.text;
    // The spellings that stay are read.
    EXPECT_TRUE(parse("lsmestimate a 'x' 1 -1 / joint(nsamp=10 label='j')", "LSMESTIMATE").parsed);
    EXPECT_TRUE(parse("estimate 'x' a 1 -1 / cl", "ESTIMATE").parsed);
}

// An ESTIMATE row's own (DIVISOR=n): slot 14 holds the values, slot 15 the
// row (from 1) of each; after an effect name the parenthesis still opens its
// nesting.
TEST(PeltraxGrammarSpellings, EstimateRowDivisors) {
    // The expected strings are in the form slot_image writes, with "-" for a statement that has no
    // row divisor.
    struct Case {
        const char* text;
        const char* values;
        const char* rows;
    };
    // The two lists run in parallel and hold only rows that have a divisor. In the second case row
    // 1 has none, so the values 3 and -4 pair with rows 2 and 3. A comma starts a new row but a
    // bar does not: in the fifth case the divisor after b 1 still belongs to row 1. Row numbers
    // are stored as doubles, hence 1.000000. In a(b) the parenthesis is nesting, so both slots
    // stay absent.
    const std::vector<Case> cases = {
        {"estimate 'x' a 1 -1 (divisor=2)", "0:12:1[2.000000,]", "0:12:1[1.000000,]"},
        {"estimate 'x' a 1 -1, 'y' a 1 (divisor=3), 'z' b 1 (divisor=-4)", "0:12:2[3.000000,-4.000000,]",
         "0:12:2[2.000000,3.000000,]"},
        {"estimate 'x' a (divisor=5)", "0:12:1[5.000000,]", "0:12:1[1.000000,]"},
        {"estimate 'x' intercept 1 (divisor=2)", "0:12:1[2.000000,]", "0:12:1[1.000000,]"},
        {"estimate 'x' a 1 | b 1 (divisor=2), 'y' a 1 | b (divisor=3)", "0:12:2[2.000000,3.000000,]",
         "0:12:2[1.000000,2.000000,]"},
        {"estimate 'x' a(b) 1 -1", "-", "-"},
        {"estimate 'x' a 1 -1 | b(a) 1 (divisor=2)", "0:12:1[2.000000,]", "0:12:1[1.000000,]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const NodeImage n = parse(c.text, "ESTIMATE");
        // Asserting ends the whole test at the first text that fails to parse, since an empty
        // image has no slots to look at.
        ASSERT_TRUE(n.parsed);
        // Slots 14 and 15 are indexed next, so at least 16 entries must exist.
        ASSERT_GT(n.slots.size(), 15u);
        EXPECT_EQ(n.slots[14], c.values);
        EXPECT_EQ(n.slots[15], c.rows);
    }
}

}  // namespace
