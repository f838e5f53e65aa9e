// Class records of the output objects and the method lookup; see output_objects.h.
#include "host/out/output_objects.h"

#include <array>
#include <map>
#include <mutex>

#include "host/out/handlers.h"

namespace host::out {
namespace {

// Builds the method tables of the output object classes and dispatches calls through them. Each
// class keeps its method entries in hash buckets and points to a parent, with one base class at
// the top that holds the methods common to all. invoke_object searches the class it starts from,
// then its ancestors, and runs the first entry whose number matches. The tables are built together
// on first use, shared by all objects, and not changed by the lookup.
constexpr uint32_t kBucketMask = 15;  // 16 buckets per class

struct MethodDef {
    uint32_t method;
    OutputHandlerFn routine;
};

// One class: its record, buckets, entries and handler records, kept together.
struct ClassStorage {
    OutputClassRecordHost rec{};
    std::array<OutputMethodEntry*, kBucketMask + 1> buckets{};
    std::vector<std::unique_ptr<OutputMethodEntry>> entries;
    std::vector<std::unique_ptr<OutputHandlerRecord>> handlers;

    // The record points into this same object (its buckets and itself as handler data), and child
    // classes point to its record. A ClassStorage must therefore stay at its address: a copied or
    // moved one would still refer to the old place. The parent has to outlive it.
    ClassStorage(ClassStorage* parent, const std::vector<MethodDef>& methods) {
        rec.record.parent = parent != nullptr ? &parent->rec.record : nullptr;
        rec.record.buckets = buckets.data();
        rec.record.default_handler = &handle_default;
        rec.record.default_data = this;
        rec.record.mask = kBucketMask;
        rec.slot_handler = &handle_default;
        rec.slot_data = this;
        for (const MethodDef& m : methods) {
            auto h = std::make_unique<OutputHandlerRecord>();
            h->routine = m.routine;
            // The handler gets this number back as its value argument, so a routine registered
            // under several numbers, such as handle_graph, can tell which one was called.
            h->value = static_cast<int32_t>(m.method);
            auto e = std::make_unique<OutputMethodEntry>();
            e->data = this;
            e->handler = h.get();
            e->method = m.method;
            auto b = static_cast<int32_t>(m.method & kBucketMask);
            // New entries go to the front of the chain, so a number listed twice in one class
            // would resolve to the later routine. Numbers 4 and 708 both land in bucket 4 (708 =
            // 44 * 16 + 4), which is why the lookup compares the full number.
            e->next = buckets[static_cast<std::size_t>(b)];
            buckets[static_cast<std::size_t>(b)] = e.get();
            // The vectors own the records through pointers, so their growth does not move the
            // records that the buckets and entries refer to.
            handlers.push_back(std::move(h));
            entries.push_back(std::move(e));
        }
    }
};

// Methods 1, 2, 4 and 10 reach the default handler by number as well.
int32_t default_by_method(OutputObject* o, void* d, int32_t value, int32_t n, OutputRequestArg* a) {
    return handle_default(o, d, value, n, a);
}

// Members are built in declaration order, and base must stay first because the others take the
// address of its record as they are built. A number listed in a derived class hides the same
// number in base.
struct Classes {
    ClassStorage base{nullptr,
                      {{kOutputSetProperties, default_by_method},
                       {kOutputGetProperties, default_by_method},
                       {kOutputRelease, default_by_method},
                       {static_cast<uint32_t>(kOutputClassRequest), default_by_method},
                       {kMethodCreateNamed, handle_create_group},
                       {kMethodClose, handle_close}}};
    ClassStorage root{&base, {{kMethodCreate, handle_create}}};
    ClassStorage manager{&base,
                         {{kMethodCreate, handle_create},
                          {kMethodSetupManager, handle_setup_manager},
                          {kMethodTextLine, handle_text_line},
                          {kMethodBindTemplate, handle_bind_template},
                          {kMethodPublish, handle_publish},
                          {kMethodNamedBuffer, handle_make_output},
                          {kMethodRenderGraph, handle_graph},
                          {kMethodRenderGraphAlt, handle_graph},
                          {kMethodGraph708, handle_view},
                          {kMethodGraph494, handle_release_view},
                          {kMethodGraph943, handle_combine},
                          {kMethodGraph644, handle_string_text}}};
    ClassStorage table{&base,
                       {{kMethodDefineColumn, handle_define_column},
                        {kMethodEndColumns, handle_end_columns},
                        {kMethodSetAttribute, handle_set_attribute},
                        {kMethodEmitRow, handle_emit_row},
                        {kMethodNamedBuffer, handle_make_output}}};
    ClassStorage factoid{
        &base,
        {{kMethodFactoidLine, handle_factoid_line}, {kMethodSetAttribute, handle_set_attribute}}};
    ClassStorage group{&base,
                       {{kMethodRenderGraph, handle_graph},
                        {kMethodRenderGraphAlt, handle_graph},
                        {kMethodTextLine, handle_text_line}}};
    // An empty list leaves a class with just the methods it inherits from base.
    ClassStorage title{&base, {}};
    ClassStorage published{&base, {}};
    ClassStorage view{&base, {}};
    ClassStorage strings{&base, {{kMethodGraph644, handle_string_text}}};
};

Classes& classes() {
    // Lives until the program exits, so class record pointers stay valid across steps and
    // sessions.
    static Classes c;
    return c;
}

}  // namespace

// The phrases carry their article so they can stand inside a sentence. The last return covers
// values outside the enum.
const char* object_kind_name(ObjectKind k) {
    switch (k) {
        case ObjectKind::kRoot:
            return "the root output object";
        case ObjectKind::kManager:
            return "the output manager";
        case ObjectKind::kTable:
            return "a table";
        case ObjectKind::kTitle:
            return "a title";
        case ObjectKind::kFactoid:
            return "a factoid";
        case ObjectKind::kGroup:
            return "an output group";
        case ObjectKind::kPublished:
            return "a bound template";
        case ObjectKind::kView:
            return "a data-set view";
        case ObjectKind::kStringService:
            return "the string service";
    }
    return "an output object";
}

OutputClassRecordHost* base_class_record() { return &classes().base.rec; }

// A new kind needs a member in Classes and a case here; without the case its objects get the base
// record and answer the common methods alone.
OutputClassRecordHost* class_record(ObjectKind k) {
    Classes& c = classes();
    switch (k) {
        case ObjectKind::kRoot:
            return &c.root.rec;
        case ObjectKind::kManager:
            return &c.manager.rec;
        case ObjectKind::kTable:
            return &c.table.rec;
        case ObjectKind::kTitle:
            return &c.title.rec;
        case ObjectKind::kFactoid:
            return &c.factoid.rec;
        case ObjectKind::kGroup:
            return &c.group.rec;
        case ObjectKind::kPublished:
            return &c.published.rec;
        case ObjectKind::kView:
            return &c.view.rec;
        case ObjectKind::kStringService:
            return &c.strings.rec;
    }
    return &c.base.rec;
}

// Passing cls starts the search there instead of at the object's class, so a caller can reach a
// parent's routine past an override. The object is read only when cls is null. The routine gets
// the data of the class where the entry was found, which may be an ancestor.
int32_t invoke_object(OutputObject* object, OutputClassRecord* cls, uint32_t method, int32_t count,
                      OutputRequestArg* args) {
    for (OutputClassRecord* c = cls != nullptr ? cls : object->cls; c != nullptr; c = c->parent) {
        // Each record's own mask is applied, so the bucket array must hold mask + 1 heads; with
        // mask 15 the index runs from 0 to 15.
        auto index = static_cast<int32_t>(method & c->mask);
        for (OutputMethodEntry* e = c->buckets[index]; e != nullptr; e = e->next)
            if (e->method == method)
                return e->handler->routine(object, e->data, e->handler->value, count, args);
    }
    return kStatusNoMethod;
}

}  // namespace host::out
