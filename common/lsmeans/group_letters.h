// Connecting letters of the lines display: LS-means in decreasing order, and a
// letter shared by every run of LS-means that are not significantly different.
#pragma once

#include <cstdint>
#include <vector>

#include "common/host/abi/lsmeans_sim_extension.h"

namespace ovr::lsmeans {

inline constexpr int32_t kLetterColumns = 60;

struct LetterEntry {
    int32_t column = 0;  // display column from 1, after compaction
    int32_t first = 0;   // first display position of the group
    int32_t last = 0;    // its last display position
    char letter = ' ';
};

struct LetterDisplay {
    int32_t column_count = 0;          // display columns that carry a letter
    std::vector<int32_t> display_order;  // LS-mean index at each display position
    std::vector<int32_t> column_used;    // 60 flags, one per physical column
    std::vector<int32_t> group_end;      // per display position: last position its line reaches
    std::vector<char> rows;              // (2n - 1) x 60 characters, no terminators
    std::vector<LetterEntry> letters;
    int32_t letter_count = 0;
};

// Position of the p-value of LS-means a and b (a != b) in the request's
// adj_p, or -1 when the comparison kind gives that pair none.
int32_t pair_p_index(const SimRequest& request, int32_t a, int32_t b);

// Fills the display from the request's estimates, adj_p (ncompare values),
// kind, control_level and alpha. 0 done; 1 out of letters or columns (the rows
// and letters so far kept); 2 estimates missing or n < 1; 3 p-values missing.
// A pair without a p-value counts as significantly different.
int assign_group_letters(const SimRequest& request, LetterDisplay& display);

}  // namespace ovr::lsmeans
