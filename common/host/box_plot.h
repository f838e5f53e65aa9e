// Box plots of values by the levels of a classification effect, shared by
// both procedures: the observations ordered by level in a tree of the host's
// tree extension (each level's observations in arrival order), and the graph
// request of one box plot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/host/graph_request.h"

// Observations by a 32-bit level key, through the host's tree extension.
class LevelTree {
public:
    LevelTree() = default;
    ~LevelTree();
    LevelTree(const LevelTree&) = delete;
    LevelTree& operator=(const LevelTree&) = delete;

    // Loads the tree extension and creates the tree; false (nothing held)
    // when either cannot be had.
    bool open(const char* title);
    bool is_open() const { return tree_ != nullptr; }
    // Appends the row to its level's list, making the level on first use.
    void add(int32_t level, int64_t row);
    // Calls visit(level, rows) for every level in ascending order.
    template <class Visit>
    void walk(Visit visit) const {
        for (const void* n = first(); n != nullptr; n = next(n)) {
            const Node* node = static_cast<const Node*>(n);
            visit(node->level, rows_[size_t(node->slot)]);
        }
    }
    size_t level_count() const { return rows_.size(); }
    // Releases the tree and the extension (also done on destruction).
    void close();

private:
    struct Node {
        unsigned char reserved[16];  // the tree's own words
        int32_t level;               // the key
        int32_t slot;                // its rows in rows_
    };
    const void* first() const;
    const void* next(const void* node) const;

    void* extension_ = nullptr;
    void* tree_ = nullptr;
    std::deque<Node> nodes_;
    std::vector<std::vector<int64_t>> rows_;
};

// One box plot of a published data object whose rows are ordered by level:
// the graph's name, label, optional description and template, the object,
// with a panel setting above 0 one graph per run of that many levels of the
// panel column, then "_TITLE", "_SHORTYLABEL" (when `short_y_label` is set),
// "_YVAR", the further variables in order, and "_DATALABEL" (the column whose
// texts label the values beyond the whiskers, blank for none) and "_FILL"
// (1 filled boxes, 0 hollow) when the plot sets them.
struct BoxPlotGraph {
    std::string name = "BoxPlot";
    std::string label;
    bool has_description = false;
    std::string description;
    std::string template_path;
    void* data = nullptr;
    int32_t panel_levels = 0;
    std::string panel_variable = "Level";
    std::string title;
    bool has_short_y_label = false;
    std::string short_y_label;
    std::string y_variable;
    bool has_data_label = false;
    std::string data_label;
    int32_t fill = -1;  // -1: not sent
    std::vector<GraphVariable> more;
};
// The request's status (0 when nothing was sent: no manager or no object).
int32_t send_box_plot(OutputObject* manager, const BoxPlotGraph& graph);
