// Symbols and arrays of a compiled program.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/prog/prog_ast.h"

namespace host::prog {

inline constexpr uint8_t kFlagUsed = 0x40;
inline constexpr uint8_t kFlagAssigned = 0x80;

struct Symbol {
    std::string name;   // as first written
    Type type = Type::Num;
    int length = 8;     // bytes of a character value
    uint8_t flags = 0;  // kFlagUsed, kFlagAssigned
    uint8_t marks = 0;  // owned by the caller
    int number = 0;     // 1-based symbol number
    int slot = -1;      // numeric: index into the value-pointer table; character: text cell
    int dataset_var = 0;      // 1 or more: bound to that input variable
    bool external = false;    // value lives in the caller's storage
    bool retained = false;
    double initial = 0.0;     // RETAIN initial value (missing when none given)
    bool has_initial = false;
    int deriv_of = -1;        // derivative symbols: of and with respect to
    int deriv_wrt = -1;
    bool internal = false;    // a temporary of the differentiator
};

struct Array {
    std::string name;
    Type type = Type::Num;
    std::vector<int> elems;  // symbol indices
    // Derivative arrays by variable of differentiation (symbol index -> array index).
    std::unordered_map<int, int> deriv;
};

// Information about an input variable, from the caller's data set.
struct InputVar {
    int number = 0;  // 1-based variable number
    Type type = Type::Num;
    int length = 8;
};
using InputResolver = std::function<bool(std::string_view name, InputVar& out)>;

class SymbolTable {
public:
    int find(std::string_view name) const;  // -1 when absent; case-insensitive
    // Creates a symbol; the caller must have checked that the name is new.
    int add(std::string_view name, Type type, int length);
    int find_array(std::string_view name) const;
    int add_array(std::string_view name, Type type);

    Symbol& operator[](int i) { return syms_[i]; }
    const Symbol& operator[](int i) const { return syms_[i]; }
    int size() const { return static_cast<int>(syms_.size()); }
    Array& array(int i) { return arrays_[i]; }
    const Array& array(int i) const { return arrays_[i]; }
    int array_count() const { return static_cast<int>(arrays_.size()); }

    // Numeric storage: value pointers indexed by slot. Own cells never move.
    double* const* pointers() const { return ptrs_.data(); }
    double*& pointer(int slot) { return ptrs_[slot]; }
    int new_cell(double init);       // a slot with a cell of the program's own
    std::string& text(int slot) { return texts_[slot]; }
    const std::string& text(int slot) const { return texts_[slot]; }
    int new_text(std::string init);  // a character cell
    int text_count() const { return static_cast<int>(texts_.size()); }
    int slot_count() const { return static_cast<int>(ptrs_.size()); }

    static std::string upper(std::string_view s);

private:
    std::vector<Symbol> syms_;
    std::unordered_map<std::string, int> by_name_;
    std::vector<Array> arrays_;
    std::unordered_map<std::string, int> arrays_by_name_;
    std::deque<double> cells_;
    std::vector<double*> ptrs_;
    std::deque<std::string> texts_;
};

}  // namespace host::prog
