// The matrix debug printers write to the real host's log: the labelled forms
// as a label line and indented rows of " %10.6f " values, the ruled forms
// between two rules of 68 dashes with the caller's element format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/host/matrix_printers.h"
#include "common/host/tests/live_host.h"

namespace {

// The log lines a body writes.
std::vector<std::string> lines_of(const std::function<void()>& body) {
    live::bind();
    const size_t before = host::hostLog().lines().size();
    live::run_step(body);
    const auto& all = host::hostLog().lines();
    std::vector<std::string> out;
    for (size_t i = before; i < all.size(); ++i) out.push_back(all[i]);
    return out;
}

// The lines between the first rule and the next one.
std::vector<std::string> ruled(const std::vector<std::string>& lines) {
    const std::string rule = " " + std::string(68, '-') + " ";
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string& l : lines) {
        if (l == rule) {
            if (inside) return out;
            inside = true;
            continue;
        }
        if (inside) out.push_back(l);
    }
    ADD_FAILURE() << "no closing rule";
    return out;
}

std::vector<std::string> from(const std::vector<std::string>& lines, const std::string& first) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == first) return std::vector<std::string>(lines.begin() + long(i), lines.end());
    ADD_FAILURE() << "no line " << first;
    return {};
}

TEST(MatrixPrinters, RuledForms) {
    const double packed[] = {1, 2, 3, 4, 5, 6};
    // Six stored values: rows of 1, 2 and 3; five: the two whole rows.
    EXPECT_EQ(ruled(lines_of([&] { print_packed_lower("%-6g ", packed, 6); })),
              (std::vector<std::string>{" 1      ", " 2      3      ", " 4      5      6      "}));
    EXPECT_EQ(ruled(lines_of([&] { print_packed_lower("%-6g ", packed, 5); })),
              (std::vector<std::string>{" 1      ", " 2      3      "}));
    EXPECT_EQ(ruled(lines_of([&] { print_row_blocks("%-6g ", packed, 2, 3); })),
              (std::vector<std::string>{" 1      2      3      ", " 4      5      6      "}));
    // No values a row: count empty lines.
    EXPECT_EQ(ruled(lines_of([&] { print_row_blocks("%-6g ", packed, 2, 0); })),
              (std::vector<std::string>{"", ""}));
}

// Five blanks before every row of a labelled matrix.
const std::string kIndent = "     ";

TEST(MatrixPrinters, LabelledForms) {
    const double packed[] = {1, 2, 3};  // [[1, 2], [2, 3]]
    const std::vector<std::string> full = from(lines_of([&] { print_packed_full("hess1", packed, 2); }), "hess1 =");
    ASSERT_GE(full.size(), 3u);
    EXPECT_EQ(full[1], kIndent + "   1.000000    2.000000 ");
    EXPECT_EQ(full[2], kIndent + "   2.000000    3.000000 ");
    const double one = 0.5;
    const std::vector<std::string> single = from(lines_of([&] { print_packed_full("g", &one, 1); }), "g =");
    ASSERT_GE(single.size(), 2u);
    EXPECT_EQ(single[1], kIndent + "   0.500000 ");
    const double dense[] = {1, -2, 3, 4, 5, 6};
    const std::vector<std::string> rows =
        from(lines_of([&] { print_dense_labeled("Information matrix", dense, 2, 3); }), "Information matrix =");
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[1], kIndent + "   1.000000   -2.000000    3.000000 ");
    EXPECT_EQ(rows[2], kIndent + "   4.000000    5.000000    6.000000 ");
    const std::vector<std::string> v = lines_of([&] { print_vector_labeled("grad1", dense, 2); });
    EXPECT_TRUE(live::log_has("grad1 =   1.000000   -2.000000 ")) << (v.empty() ? "" : v.back());
}

}  // namespace
