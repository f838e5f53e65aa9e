// Box plots by level; see box_plot.h.
#include "common/host/box_plot.h"

#include <cstddef>
#include <utility>

#include "common/host/abi/host_kernel.h"
#include "common/host/abi/thread_objects.h"
#include "common/host/abi/tree_objects.h"
#include "common/host/host_context.h"

LevelTree::~LevelTree() { close(); }

// Reopening first drops the old tree and its rows. A failure at any step leaves nothing held.
bool LevelTree::open(const char* title) {
    close();
    HostKernel* kernel = g_host.kernel;
    if (kernel == nullptr) return false;
    auto load = reinterpret_cast<KernelExtensionLoadFn>(kernel->slot[kKernelExtensionLoad]);
    if (load == nullptr) return false;
    extension_ = load(kernel, kTreeExtensionName, kTreeExtensionNameLength, 0);
    if (extension_ == nullptr) return false;
    // The tree uses the first bytes of each node for itself, so the key must lie behind them.
    static_assert(offsetof(Node, level) >= kTreeNodeReservedBytes);
    const TreeCreateSpec spec{1, int32_t(offsetof(Node, level)), kTreeKeyInt32, 1, nullptr};
    tree_ = slot_entry<ExtensionCreateFn>(extension_, kExtensionCreate)(extension_, &spec, 0, title);
    if (tree_ == nullptr) {
        close();
        return false;
    }
    return true;
}

void LevelTree::add(int32_t level, int64_t row) {
    if (tree_ == nullptr) return;
    // The tree refers to nodes by address. A deque keeps its elements in place when one is added
    // or removed at the end, which a vector would not.
    Node& fresh = nodes_.emplace_back();
    fresh.level = level;
    // This is the index the level's list will have if the level is new. Adding (5, 0), (3, 1), (5,
    // 2) gives level 5 slot 0 with rows 0 and 2, and level 3 slot 1 with row 1.
    fresh.slot = int32_t(rows_.size());
    auto* held = static_cast<Node*>(slot_entry<TreeInsertFn>(tree_, kTreeInsert)(tree_, &fresh));
    if (held == nullptr) {
        nodes_.pop_back();
        return;
    }
    if (held != &fresh) nodes_.pop_back();  // the level was there already
    else rows_.emplace_back();
    rows_[size_t(held->slot)].push_back(row);
}

const void* LevelTree::first() const {
    return tree_ != nullptr ? slot_entry<TreeFirstFn>(tree_, kTreeFirst)(tree_) : nullptr;
}

const void* LevelTree::next(const void* node) const {
    // Needs an open tree, unlike first, which returns null without one.
    return slot_entry<TreeNextFn>(tree_, kTreeNext)(tree_, const_cast<void*>(node));
}

void LevelTree::close() {
    // The tree goes before the extension that made it, and both before nodes_, which owns the
    // memory of the tree's nodes.
    if (tree_ != nullptr) slot_entry<TreeDestroyFn>(tree_, kTreeDestroy)(tree_);
    if (extension_ != nullptr) slot_entry<ExtensionReleaseFn>(extension_, kExtensionRelease)(extension_);
    tree_ = extension_ = nullptr;
    nodes_.clear();
    rows_.clear();
}

int32_t send_box_plot(OutputObject* manager, const BoxPlotGraph& b) {
    GraphRequest g;
    g.name = b.name;
    g.label = b.label;
    g.has_description = b.has_description;
    g.description = b.description;
    g.template_path = b.template_path;
    g.data = b.data;
    // Without a panel setting, the request keeps its own defaults for both fields.
    if (b.panel_levels > 0) {
        g.panel_levels = b.panel_levels;
        g.panel_variable = b.panel_variable;
    }
    g.variables.push_back(graph_text("_TITLE", b.title));
    if (b.has_short_y_label) g.variables.push_back(graph_text("_SHORTYLABEL", b.short_y_label));
    g.variables.push_back(graph_text("_YVAR", b.y_variable));
    for (const GraphVariable& v : b.more) g.variables.push_back(v);
    if (b.has_data_label) g.variables.push_back(graph_text("_DATALABEL", b.data_label));
    // Any positive fill is sent as 1; a negative one leaves the variable out.
    if (b.fill >= 0) g.variables.push_back(graph_int("_FILL", b.fill != 0 ? 1 : 0));
    return send_graph_request(manager, g);
}
