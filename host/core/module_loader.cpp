/*
 * Finds, checks and keeps the shared libraries that serve procedures. loadModule admits a name
 * from the fixed tables, looks in g_loaded, and otherwise has openModule load the library, call
 * its duz_main and check the records it returns. Only a module that passes is stored, so a failed
 * load is tried again on the next call. g_mutex covers the whole load, duz_main included, so
 * duz_main must not call loadModule on the same thread.
 */
#include "host/core/module_loader.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "host/core/host_messages.h"
#include "host/core/host_runtime.h"
#include "host/core/install_paths.h"
#include "host/core/issue_message.h"
#include "host/core/log.h"
#include "host/core/system_options.h"

namespace host {
namespace {

struct ProcedureModule {
    std::string_view procedure;
    std::string_view module;
};
constexpr ProcedureModule kProcedureModules[] = {{"PELTRAX", "ovrpeltr"}, {"KORVEL", "ovrkorvl"}};
constexpr std::string_view kBridgeModules[] = {"ovrlmrbr", "ovrnlobr"};

inline constexpr std::size_t kEntryWordOffset = offsetof(ImageInformation, entry_word);
inline constexpr std::size_t kEntryNameOffset = offsetof(ModuleEntryTable, name);
inline constexpr std::size_t kEntryMainOffset = offsetof(ModuleEntryTable, main);
// openModule copies only kEntryTableHostBytes of the table, so the main pointer must lie wholly
// within them.
static_assert(kEntryMainOffset + sizeof(void*) <= kEntryTableHostBytes);

std::mutex g_mutex;
// std::less<> allows lookup by string_view. The unique_ptr keeps each module at a fixed address,
// which callers and the module's load context rely on.
std::map<std::string, std::unique_ptr<LoadedModule>, std::less<>> g_loaded;

std::string dlerrorText() {
    // dlerror clears its message when read, so it is called just once per failure.
    const char* e = dlerror();
    return e ? e : "unknown error";
}

// Reads the release text out of the version record.
std::string releaseOf(VersionCopyFn copy) {
    alignas(8) unsigned char record[kVersionRecordBytes] = {};
    // A nonzero result means no record; the release is then empty and loadModule reports
    // "unknown".
    if (copy(record) != 0) return {};
    const char* stamp = nullptr;
    std::memcpy(&stamp, record, sizeof stamp);
    return stamp ? std::string(stamp) : std::string();
}

}  // namespace

// The procedure name is matched without regard to case: "peltrax" gives "ovrpeltr".
// isAllowedModule, in contrast, compares module names exactly.
std::optional<std::string> moduleForProcedure(std::string_view procedure) {
    const std::string upper = upperAscii(procedure);
    for (const auto& pm : kProcedureModules)
        if (pm.procedure == upper) return std::string(pm.module);
    return std::nullopt;
}

bool isAllowedModule(std::string_view name) {
    for (const auto& pm : kProcedureModules)
        if (pm.module == name) return true;
    for (std::string_view b : kBridgeModules)
        if (b == name) return true;
    return false;
}

std::vector<std::string> procedureModuleNames() {
    std::vector<std::string> names;
    for (const auto& pm : kProcedureModules) names.emplace_back(pm.module);
    return names;
}

std::string g_moduleDirOverride;

std::string moduleDirectory() {
    if (!g_moduleDirOverride.empty()) return g_moduleDirOverride;
    // Worked out on the first call without an override and kept from then on.
    static const std::string dir = beside_host_library("modules", OVR_MODULE_DIR);
    return dir;
}

// Unloads every module, so pointers from earlier loadModule calls and any code addresses in those
// libraries are dead afterwards.
void setModuleDirectoryForTests(const std::string& dir) {
    std::lock_guard lock(g_mutex);
    g_moduleDirOverride = dir;
    for (auto& [name, m] : g_loaded) dlclose(m->handle);
    g_loaded.clear();
}

std::optional<LoadedModule> openModule(const std::string& path, std::string_view name,
                                       void* loadContext, std::string* error) {
    auto fail = [&](std::string what) -> std::optional<LoadedModule> {
        if (error) *error = std::move(what);
        return std::nullopt;
    };
    LoadedModule m;
    m.name.assign(name);
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call.
    // RTLD_LOCAL keeps the modules' symbols apart, since each exports the same names.
    m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.handle) return fail("cannot load " + path + ": " + dlerrorText());
    // From here on each failure must go through this, or the library would stay open with no
    // owner.
    auto closeAndFail = [&](std::string what) {
        dlclose(m.handle);
        return fail(std::move(what));
    };
    auto duzMain = reinterpret_cast<DuzMainFn>(dlsym(m.handle, kExportDuzMain));
    m.versionCopy = reinterpret_cast<VersionCopyFn>(dlsym(m.handle, kExportVersion));
    if (!duzMain || !m.versionCopy)
        return closeAndFail(path + " does not export duz_main and qxvercn1");
    m.image = duzMain(hostObject(), loadContext);
    if (!m.image) return closeAndFail(m.name + ": duz_main gave no image information record");
    const auto* img = reinterpret_cast<const unsigned char*>(m.image);
    char tag[sizeof(ImageInformation::tag)] = {};
    // The rest of the tag is zero, and the comparison covers the full field, so the record's
    // padding must be zero too.
    std::memcpy(tag, kImageTag, kImageTagLength);
    if (std::memcmp(img, tag, sizeof tag) != 0)
        return closeAndFail(m.name + ": the image information record has the wrong tag");
    uint32_t magic = 0;
    std::memcpy(&magic, img + offsetof(ImageInformation, magic), sizeof magic);
    if (magic != kImageMagic)
        return closeAndFail(m.name + ": the image information record has the wrong magic number");
    const ModuleEntryTable* const* entryWord = nullptr;
    // The record holds a pointer to a word that in turn points to the entry table; both must be
    // non-null.
    std::memcpy(&entryWord, img + kEntryWordOffset, sizeof entryWord);
    if (!entryWord || !*entryWord)
        return closeAndFail(m.name + ": the image information record has no entry table");
    // Only the first 48 bytes of the entry table are read.
    unsigned char entry[kEntryTableHostBytes];
    std::memcpy(entry, *entryWord, sizeof entry);
    // The length is tested first, so that memcmp does not read past the end of a shorter name.
    if (name.size() != kModuleNameLength ||
        std::memcmp(entry + kEntryNameOffset, name.data(), kModuleNameLength) != 0)
        return closeAndFail(m.name + ": the entry table names another module");
    std::memcpy(&m.main, entry + kEntryMainOffset, sizeof m.main);
    if (!m.main) return closeAndFail(m.name + ": the entry table has no main entry");
    m.releaseText = releaseOf(m.versionCopy);
    return m;
}

const LoadedModule* loadModule(std::string_view name, std::string* error) {
    if (!isAllowedModule(name)) {
        if (error) *error = "\"" + std::string(name) + "\" is not a module this host loads";
        return nullptr;
    }
    std::lock_guard lock(g_mutex);
    auto it = g_loaded.find(name);
    if (it != g_loaded.end()) return it->second.get();
    // openModule fills a separate object, which is then moved into this one; the address given to
    // duz_main stays the one stored.
    auto owned = std::make_unique<LoadedModule>();  // its address is the module's load context
    auto m = openModule(moduleDirectory() + "/lib" + std::string(name) + ".so", name, owned.get(),
                        error);
    if (!m) return nullptr;
    *owned = std::move(*m);
    const LoadedModule* result = owned.get();
    const std::string release =
        result->releaseText.empty() ? std::string("unknown") : result->releaseText;
    // Reached only on the first successful load; a module found in g_loaded returns earlier,
    // without a note.
    issueMessage(kHostCatalogue, kMsgModuleLoaded, {result->name.c_str(), release.c_str()});
    g_loaded.emplace(std::string(name), std::move(owned));
    return result;
}

std::string describeVersion(const LoadedModule& module) {
    alignas(8) unsigned char raw[kVersionRecordBytes] = {};
    if (module.versionCopy(raw) != 0) return module.name + ": no version record";
    const void* words[kVersionRecordBytes / 8];
    std::memcpy(words, raw, sizeof words);
    // Reads word w of the record as a text pointer, with null as empty text. Word 3 is a number
    // and is copied out separately below.
    auto text = [&](int w) {
        return words[w] ? std::string(static_cast<const char*>(words[w])) : std::string();
    };
    uint64_t buildTime = 0;
    std::memcpy(&buildTime, raw + 3 * 8, sizeof buildTime);
    return module.name + ": " + text(0) + " (" + text(4) + " " + text(9) + " " + text(5) +
           ", built " + text(16) + ", " + std::to_string(buildTime) + ", " + text(15) + ")";
}

}  // namespace host
