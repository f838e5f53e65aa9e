#include "peltrax/driver/subject_order.h"

#include <vector>

namespace ovr::peltrax {
namespace {

// Depth-first over the permutations in lexicographic order, cutting every
// prefix whose last pair does not nest: the first complete order it reaches
// is the first nested one of the full lexicographic walk, and no prefix that
// cannot nest is extended.
bool extend(int32_t n, const ContainsFn& contains, std::vector<int32_t>& prefix, std::vector<char>& used) {
    if (int32_t(prefix.size()) == n) return true;
    for (int32_t e = 0; e < n; ++e) {
        if (used[size_t(e)]) continue;
        if (!prefix.empty()) {
            const int c = contains(e, prefix.back());
            if (c != 0 && c != 1) continue;
        }
        used[size_t(e)] = 1;
        prefix.push_back(e);
        if (extend(n, contains, prefix, used)) return true;
        prefix.pop_back();
        used[size_t(e)] = 0;
    }
    return false;
}

}  // namespace

bool nested_subject_order(int32_t n, const ContainsFn& contains, int32_t* order) {
    if (n <= 0) return false;
    for (int32_t k = 0; k < n; ++k) order[k] = k;
    std::vector<int32_t> prefix;
    std::vector<char> used(size_t(n), 0);
    if (!extend(n, contains, prefix, used)) return false;
    for (int32_t k = 0; k < n; ++k) order[k] = prefix[size_t(k)];
    return true;
}

}  // namespace ovr::peltrax
