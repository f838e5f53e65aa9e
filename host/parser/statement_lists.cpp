/*
 * Builds the lists that option slots hold, taking memory from the parse arena. Numbers and codes
 * go into one array that is copied to a larger one when full, while names go into a chain of
 * blocks as a length byte plus characters. Indexes start at 0 and run on across blocks, which is
 * how chained_name finds a name again.
 */
#include "host/parser/statement_lists.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace host::parser {

using namespace ovr::abi;

// Capacity goes from 0 to 10, 20, 40 and so on. Growth moves the array, so pointers into it go
// stale, and a slot must be given the same `bytes` on each call.
int StatementLists::add_entry(OptionSlot& s, int bytes) {
    s.present = 1;
    int n = s.value.count;
    if (n >= s.capacity) {
        int cap = s.capacity == 0 ? kFirstListCapacity : s.capacity * 2;
        void* grown = arena_.allocate(static_cast<size_t>(cap) * bytes);
        if (s.list && n > 0) std::memcpy(grown, s.list, static_cast<size_t>(n) * bytes);
        s.list = grown;
        s.capacity = cap;
    }
    s.value.count = n + 1;
    return n;
}

void StatementLists::append_number(OptionSlot& s, double v) {
    if (s.elem_type == 0) s.elem_type = kListElemDouble;
    int i = add_entry(s, sizeof(double));
    static_cast<double*>(s.list)[i] = v;
}

void StatementLists::append_code(OptionSlot& s, int32_t code) {
    if (s.elem_type == 0) s.elem_type = kListElem4Byte;
    int i = add_entry(s, sizeof(int32_t));
    static_cast<int32_t*>(s.list)[i] = code;
}

int StatementLists::append_name(OptionSlot& s, std::string_view name) {
    s.present = 1;
    if (s.type == 0) s.type = kListTexts;
    int i = append_name(reinterpret_cast<NameListBlock**>(&s.list), name);
    s.value.count = i + 1;
    return i;
}

int StatementLists::append_name(NameListBlock** head, std::string_view name) {
    // The length is stored in one byte, so longer names are cut to 255.
    if (name.size() > 255) name = name.substr(0, 255);
    NameListBlock* last = *head;
    while (last && last->next) last = last->next;
    int index = last ? last->last_index + 1 : 0;
    // Bytes in use in the last block: walk its names.
    int used = 0;
    if (last) {
        int first = 0;
        for (NameListBlock* b = *head; b != last; b = b->next) first = b->last_index + 1;
        // Names A and BC take 2 + 3 = 5 bytes.
        for (int k = first; k <= last->last_index; ++k) used += 1 + last->names[used];
    }
    if (!last || used + 1 + static_cast<int>(name.size()) > last->capacity) {
        int cap = std::max<int>(kNameBlockBytes, static_cast<int>(name.size()) + 1);
        auto* b =
            static_cast<NameListBlock*>(arena_.allocate(offsetof(NameListBlock, names) + cap));
        b->capacity = cap;
        // Marks the new block as empty until the name is written below.
        b->last_index = index - 1;
        if (last)
            last->next = b;
        else
            *head = b;
        last = b;
        used = 0;
    }
    last->names[used] = static_cast<uint8_t>(name.size());
    std::memcpy(&last->names[used + 1], name.data(), name.size());
    last->last_index = index;
    return index;
}

bool chained_name(const NameListBlock* list, int n, std::string_view& name) {
    int first = 0;
    for (const NameListBlock* b = list; b; b = b->next) {
        if (n <= b->last_index) {
            const uint8_t* p = b->names;
            // Steps over the block's earlier names by their length bytes.
            for (int k = first; k < n; ++k) p += 1 + *p;
            name = {reinterpret_cast<const char*>(p + 1), *p};
            return true;
        }
        first = b->last_index + 1;
    }
    return false;
}

}  // namespace host::parser
