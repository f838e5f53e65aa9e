// A stand-in item-store bridge for the driver's tests: the start-up records
// the host's loader checks, and an interface entry that fills the operation
// table with routines that write each call to the host's log ("bridge: ...").
#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/item_store_bridge.h"

namespace {

// Set by duz_main; log_line reads it without a test, so duz_main must run before any bridge
// routine.
HostObject* g_object = nullptr;

// Looks the log routine up in the host's own service table and marks that extension as used. The
// slot takes a va_list, so the variable arguments are passed on as one.
void log_line(const char* fmt, ...) {
    g_object->extension_used[hostLogPrintf_ext] = 1;
    auto* fn = reinterpret_cast<hostLogPrintf_t*>(g_object->service_tables[hostLogPrintf_ext]->slot[hostLogPrintf_slot]);
    va_list ap;
    va_start(ap, fmt);
    fn(fmt, ap);
    va_end(ap);
}

ItemStoreModelSub g_sub{};
ItemStoreModelRecord g_model{};

void op_close(ItemStoreBridge*, int64_t flag, int64_t, int64_t) { log_line("bridge: close %d", int32_t(flag)); }
int32_t op_initialise(ItemStoreBridge*, int64_t code, const char* title) {
    log_line("bridge: title %d %s", int32_t(code), title != nullptr ? title : "-");
    return 0;
}
// The first element is read only when the count is positive and the pointer is set; otherwise the
// line gives the code and count alone.
int32_t op_typed(ItemStoreBridge*, const ItemDescriptor* d) {
    const auto* v = static_cast<const double*>(d->elements);
    if (d->count > 0 && v != nullptr)
        log_line("bridge: typed %d count %d first %.6g", d->item_code, d->count, v[0]);
    else
        log_line("bridge: typed %d count %d", d->item_code, d->count);
    return 0;
}
int32_t op_run(ItemStoreBridge*, int64_t flag) {
    log_line("bridge: run %d", int32_t(flag));
    return 0;
}
int32_t op_add(ItemStoreBridge*, int32_t code, const void*, int32_t) {
    log_line("bridge: item %d", code);
    return 0;
}
int32_t op_finish(ItemStoreBridge*, int32_t code) {
    log_line("bridge: finish %d", code);
    return 0;
}
int32_t op_begin(ItemStoreBridge*) {
    log_line("bridge: begin group");
    return 0;
}
// Logs the fields of the bridge itself, which shows what they held at the moment of the call.
int32_t op_store(ItemStoreBridge* b) {
    log_line("bridge: store dist %d link %d seed %d", b->distribution, b->link, b->seed);
    return 0;
}

// The entries are positional and must follow the order of ItemStoreOps. The fourth and eighth have
// no routine, so a driver path that calls them cannot be run against this bridge.
ItemStoreOps g_ops = {&op_close, &op_initialise, &op_typed, nullptr, &op_run,
                      &op_add,   &op_finish,     nullptr,   &op_begin, &op_store};

// Each entry starts from a cleared model record. The bridge receives pointers to static objects,
// which stay valid after the return but are shared by all bridges.
int32_t bridge_entry(ItemStoreBridge* b, void*) {
    g_model = ItemStoreModelRecord{};
    g_model.peltrax_sub = &g_sub;
    b->ops = &g_ops;
    b->model_record = &g_model;
    log_line("bridge: entry");
    return 0;
}

int32_t callback_one() { return 1; }

extern const ModuleEntryTable kEntry;
// The entry has another signature than ProcedureMainFn, hence the cast through void*; it must be
// called back with the bridge's own signature. The eight name characters have no terminator.
const ModuleEntryTable kEntry = {kEntryWord0,
                                 kEntryWord4,
                                 kEntryWord8,
                                 {'o', 'v', 'r', 'l', 'm', 'r', 'b', 'r'},
                                 0,
                                 reinterpret_cast<ProcedureMainFn>(reinterpret_cast<void*>(&bridge_entry)),
                                 kEntryWord32,
                                 kEntryWord36,
                                 1,
                                 kEntryWord44,
                                 &callback_one,
                                 &callback_one,
                                 &callback_one,
                                 kEntryWord72,
                                 0};
// The image record holds the address of this pointer, not of the table, so the pointer needs
// static storage too.
const ModuleEntryTable* const kEntryPointer = &kEntry;

// The tag is 22 characters and two zeros, 24 bytes in all.
const ImageInformation kImage = {
    {'O', 'V', 'R', '_', 'I', 'm', 'a', 'g', 'e', '_', 'I', 'n',
     'f', 'o', 'r', 'm', 'a', 't', 'i', 'o', 'n', '=', 0, 0},
    kImageMagic,
    kImageWord28,
    "1.0",
    "test bridge",
    "Jan 01 2026",
    &kEntryPointer,
    "test bridge",
    "001",
    &kEntry,
    0};

const char kRelease[] = "test bridge";
const char kEmpty[] = "";

}  // namespace

// C linkage and default visibility keep the name plain and exported, so that it can be looked up
// in the built library.
extern "C" [[gnu::visibility("default")]] const ImageInformation* duz_main(HostObject* host, void*) {
    g_object = host;
    return &kImage;
}

// Copies pointers, not text, which is why the strings are static. Word 3 is missing from the list
// and stays null. The buffer must hold kVersionRecordBytes bytes.
extern "C" [[gnu::visibility("default")]] int32_t qxvercn1(void* buffer) {
    const void* words[kVersionRecordBytes / 8] = {};
    words[0] = kRelease;
    for (int w : {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) words[w] = kEmpty;
    std::memcpy(buffer, words, kVersionRecordBytes);
    return 0;
}
