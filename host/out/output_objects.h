// Output objects as the modules see them: a word that points to the class
// record, then the host's state. The classes and their method tables are
// built once; objects belong to the session (one procedure step).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "host/out/data_view.h"
#include "host/out/table_model.h"

namespace host::out {

class OutputSession;

enum class ObjectKind : std::uint8_t {
    kRoot,
    kManager,
    kTable,
    kTitle,
    kFactoid,
    kGroup,
    kPublished,  // a table bound to its template (422), handed back for 428
    kView,       // a data-set view of a published table (708)
    kStringService,
};

const char* object_kind_name(ObjectKind k);

struct FactoidLine {
    std::string label;
    std::string value;
};

// The host's state behind one object.
struct ObjectState {
    ObjectKind kind = ObjectKind::kRoot;
    OutputSession* session = nullptr;
    std::string name;
    std::string label;
    std::string text;  // title text
    bool closed = false;
    bool released = false;
    bool columns_ended = false;
    bool published = false;
    bool phantom = false;  // never printed
    bool group_open = false;
    int catalogue = 0;                   // manager: property 383
    std::shared_ptr<Table> table;        // table, factoid, published, view
    struct ObjectBox* source = nullptr;  // published: the table object
    std::vector<FactoidLine> lines;
    DataView view;
};

// What the module holds: word 0 is the class record.
struct ObjectBox {
    OutputObject header;
    ObjectState* state;
};
static_assert(offsetof(ObjectBox, header) == 0);

// The class record of each kind (with word 10), built on first use.
OutputClassRecordHost* class_record(ObjectKind k);
// The class every kind's class derives from.
OutputClassRecordHost* base_class_record();

// Looks a method up the way the modules' generic call does: from `cls` (or
// the object's own class), bucket = method AND mask, then the parent chain.
int32_t invoke_object(OutputObject* object, OutputClassRecord* cls, uint32_t method, int32_t count,
                      OutputRequestArg* args);

}  // namespace host::out
