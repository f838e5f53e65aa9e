// Growable lists in option slots and chained name lists.
#pragma once

#include <string_view>

#include "common/host/abi/records_parser.h"
#include "host/parser/parse_arena.h"

namespace host::parser {

inline constexpr int kFirstListCapacity = 10;
inline constexpr int kNameBlockBytes = 256;

class StatementLists {
  public:
    explicit StatementLists(ParseArena& arena) : arena_(arena) {}

    // Appends a zero-filled entry of `bytes`; returns its index.
    int add_entry(ovr::abi::OptionSlot& s, int bytes);
    void append_number(ovr::abi::OptionSlot& s, double v);
    void append_code(ovr::abi::OptionSlot& s, int32_t code);
    // Appends to the slot's chained name list; returns the name's index.
    int append_name(ovr::abi::OptionSlot& s, std::string_view name);
    int append_name(ovr::abi::NameListBlock** head, std::string_view name);

  private:
    ParseArena& arena_;
};

// The n-th name of a chained name list, or false.
bool chained_name(const ovr::abi::NameListBlock* list, int n, std::string_view& name);

}  // namespace host::parser
