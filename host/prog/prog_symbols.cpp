/*
 * Stores symbols and arrays in vectors and finds them by upper-cased name, while each keeps the
 * spelling it was added with. Adding a symbol also allocates its storage: a pointer slot with a
 * cell for a numeric one, a text cell for a character one. Duplicates are not checked, so callers
 * look a name up before adding it.
 */
#include "host/prog/prog_symbols.h"

#include <cctype>

#include "host/prog/prog_value.h"

namespace host::prog {

std::string SymbolTable::upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

int SymbolTable::find(std::string_view name) const {
    const auto it = by_name_.find(upper(name));
    return it == by_name_.end() ? -1 : it->second;
}

int SymbolTable::add(std::string_view name, Type type, int length) {
    Symbol s;
    s.name = std::string(name);
    s.type = type;
    s.length = type == Type::Num ? 8 : length;
    s.number = static_cast<int>(syms_.size()) + 1;
    s.slot = type == Type::Num ? new_cell(missing_value()) : new_text(std::string());
    const int index = static_cast<int>(syms_.size());
    syms_.push_back(std::move(s));
    by_name_.emplace(upper(name), index);
    return index;
}

int SymbolTable::find_array(std::string_view name) const {
    const auto it = arrays_by_name_.find(upper(name));
    return it == arrays_by_name_.end() ? -1 : it->second;
}

int SymbolTable::add_array(std::string_view name, Type type) {
    Array a;
    a.name = std::string(name);
    a.type = type;
    const int index = static_cast<int>(arrays_.size());
    arrays_.push_back(std::move(a));
    arrays_by_name_.emplace(upper(name), index);
    return index;
}

// A deque does not move its elements when it grows at the end, so the addresses kept in ptrs_ stay
// valid as cells are added.
int SymbolTable::new_cell(double init) {
    cells_.push_back(init);
    ptrs_.push_back(&cells_.back());
    return static_cast<int>(ptrs_.size()) - 1;
}

int SymbolTable::new_text(std::string init) {
    texts_.push_back(std::move(init));
    return static_cast<int>(texts_.size()) - 1;
}

}  // namespace host::prog
