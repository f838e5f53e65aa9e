/*
 * Renders parsed statement nodes as text, one line each. dump_statements follows the next links,
 * dump_node adds the flags that are set and the slots that are present, and slot_text picks a form
 * from the slot's type and element type. The nodes themselves are left unchanged.
 */
#include "host/parser/node_dump.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "host/parser/statement_lists.h"

namespace host::parser {

using namespace ovr::abi;

namespace {

std::string num(double v) {
    if (std::isnan(v)) {
        // The kind of missing value sits inverted in bits 40 to 47: a byte of 0xBE gives ~0xBE =
        // 0x41, so the text is ".A".
        auto kind = static_cast<uint8_t>(~(std::bit_cast<uint64_t>(v) >> 40));
        if (kind == static_cast<uint8_t>(~0xD1u)) return ".";
        if (kind == static_cast<uint8_t>(~0xD2u)) return "._";
        return std::string(".") + static_cast<char>(kind);
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string slot_text(const OptionSlot& s) {
    if (s.type == kListTexts) {
        std::string t = "names(";
        std::string_view n;
        for (int i = 0; chained_name(static_cast<const NameListBlock*>(s.list), i, n); ++i)
            t += (i ? "," : "") + std::string(n);
        return t + ")";
    }
    if (s.type == kListEffects) return "effects[" + std::to_string(s.value.count) + "]";
    // These element tests come before the general type test, which would otherwise print such
    // lists as a bare count. A slot of type 0 that gets past both is text when it has a list
    // pointer and a number when it has none.
    if (s.elem_type == kListElemDouble || s.elem_type == kListElem4Byte) {
        std::string t = s.elem_type == kListElemDouble ? "numbers(" : "codes(";
        for (int i = 0; i < s.value.count; ++i) {
            if (i) t += ",";
            t += s.elem_type == kListElemDouble
                     ? num(static_cast<const double*>(s.list)[i])
                     : std::to_string(static_cast<const int32_t*>(s.list)[i]);
        }
        return t + ")";
    }
    if (s.type != 0)
        return "list" + std::to_string(s.type) + "[" + std::to_string(s.value.count) + "]";
    if (s.list) return "\"" + std::string(static_cast<const char*>(s.list)) + "\"";
    return num(s.value.number);
}

}  // namespace

std::string dump_node(const StatementNode& n) {
    std::string out = n.keyword;
    std::string flags;
    for (int f = 0; f < kNodeFlagCount; ++f)
        if (node_flag(&n, f)) flags += (flags.empty() ? "" : ",") + std::to_string(f);
    if (!flags.empty()) out += " flags=" + flags;
    for (int k = 0; k < n.slot_count; ++k)
        if (n.options[k].present) out += " s" + std::to_string(k) + "=" + slot_text(n.options[k]);
    return out;
}

std::string dump_statements(const StatementListRecord& list) {
    std::string out;
    for (const StatementNode* n = list.first; n; n = n->next) out += dump_node(*n) + "\n";
    return out;
}

}  // namespace host::parser
