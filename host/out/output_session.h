// One procedure step's output objects: the root object that output
// initialisation hands out, every object made from it, the BY line of the
// current group, and the run's document they publish into.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/out/output_document.h"
#include "host/out/output_objects.h"
#include "host/out/template_store.h"

namespace host::out {

struct TableRowCells;

class OutputSession {
  public:
    explicit OutputSession(OutputDocument& doc);
    ~OutputSession();
    OutputSession(const OutputSession&) = delete;
    OutputSession& operator=(const OutputSession&) = delete;

    OutputObject* root() { return &root_->header; }
    OutputDocument& document() { return doc_; }
    const OutputSettings& settings() const { return doc_.settings(); }
    TemplateStore& templates() { return templates_; }

    // The BY line of the group being processed (set by the data-set service).
    void set_by_line(std::string text) { by_line_ = std::move(text); }
    const std::string& by_line() const { return by_line_; }

    ObjectBox* make(ObjectKind kind);
    // The state of an object of this session; null for anything else.
    ObjectState* lookup(const void* object) const;
    static ObjectState* state_of(const OutputObject* object);

    // Ends the step: open groups are closed, tables never published are
    // dropped, a MAKE request that no table met is warned of, and the
    // document is written.
    void finish();

    int next_graph_number() { return ++graphs_; }

    // MAKE requests: tables of this name also go to the given data set.
    struct MakeRequest {
        std::string table_name;
        void* data_set;
        std::shared_ptr<TableRowCells> cells;  // what the data set's variables are bound to
        bool met = false;                      // the step published a table of this name
    };
    void add_make_request(std::string name, void* data_set) {
        makes_.push_back({std::move(name), data_set, nullptr, false});
    }
    std::vector<MakeRequest>& make_requests() { return makes_; }

    // The step's number in the run (from 1), for the names of saved tables.
    void set_step_number(int n) { step_number_ = n; }
    int step_number() const { return step_number_; }
    // Counts a table about to be saved: its BY group (0 without a BY line,
    // else the groups numbered from 1 in the order the step meets them) and
    // how many tables of its name that group has saved, this one included.
    std::pair<int, int> note_saved_table(const std::string& name, const std::string& by_line);

  private:
    OutputDocument& doc_;
    TemplateStore templates_;
    std::string by_line_;
    std::vector<std::unique_ptr<ObjectBox>> boxes_;
    std::vector<std::unique_ptr<ObjectState>> states_;
    std::unordered_map<const void*, ObjectState*> live_;
    ObjectBox* root_ = nullptr;
    bool finished_ = false;
    int graphs_ = 0;
    std::vector<MakeRequest> makes_;
    int step_number_ = 1;
    std::vector<std::string> saved_groups_;
    std::map<std::pair<int, std::string>, int, std::less<>> saved_counts_;
};

// The session that output initialisation serves (one step at a time).
void set_current_session(OutputSession* session);
OutputSession* current_session();

// The data-set view behind an object that request 708 handed out, or null:
// the data-set services read its rows (view->rows of view->table).
const DataView* data_view_of(const void* object);

// Output initialisation for a module's output handle: stores the root
// object in the handle's first word. Returns 0, or a failing status when no
// session is running or the handle is null.
int32_t output_init(void* handle, int64_t reserved);

// Catalogue 0 of labels resolves through this catalogue first (0: none).
void set_manager_catalogue(int catalogue);
int manager_catalogue();

}  // namespace host::out
