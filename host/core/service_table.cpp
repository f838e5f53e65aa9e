/*
 * Builds one table of entry pointers for each extension the service list names and hands out raw
 * pointers into them. A single function-local static owns the tables, the array indexed by
 * extension and the used bytes, and its constructor fills them on first use.
 */
#include "host/core/service_table.h"

#include <array>
#include <memory>
#include <vector>

#include "host/core/services.h"

namespace host {
namespace {

struct Tables {
    std::array<HostServiceTable*, kHostExtensionCount> byExtension{};
    std::array<uint8_t, kHostExtensionCount> used{};
    std::vector<std::unique_ptr<HostServiceTable>> owned;

    // Creates the table on first request; owned keeps it alive, and its address stays the same
    // when the vector grows.
    HostServiceTable* table(int ext) {
        if (!byExtension[ext]) {
            owned.push_back(std::make_unique<HostServiceTable>());
            byExtension[ext] = owned.back().get();
        }
        return byExtension[ext];
    }

    Tables() {
        // A signature that differs from the list fails to compile here.
#define HOST_SVC(e, s, name, ret, args, kind) \
    table(e)->slot[s] = reinterpret_cast<void*>(static_cast<name##_t*>(&host_svc::name));
#include "common/host/abi/host_services.def"
#undef HOST_SVC
    }
};

Tables& tables() {
    static Tables t;
    return t;
}

}  // namespace

HostServiceTable** serviceTables() { return tables().byExtension.data(); }
uint8_t* extensionUsed() { return tables().used.data(); }

void* replaceServiceEntry(int extension, int slot, void* entry) {
    HostServiceTable* t = tables().table(extension);
    void* old = t->slot[slot];
    t->slot[slot] = entry;
    return old;
}

// Unlike replaceServiceEntry, a lookup creates no table.
void* serviceEntry(int extension, int slot) {
    HostServiceTable* t = tables().byExtension[extension];
    return t ? t->slot[slot] : nullptr;
}

}  // namespace host
