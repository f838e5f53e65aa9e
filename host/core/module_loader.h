// Loading procedure modules. Only the allow-listed modules are loaded, and
// only from the module directory fixed when the host was built; nothing at
// run time can change either. A module is loaded on first use and stays.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/host/abi/host_abi.h"

namespace host {

struct LoadedModule {
    std::string name;  // "ovrpeltr"
    void* handle = nullptr;
    const ImageInformation* image = nullptr;
    ProcedureMainFn main = nullptr;
    VersionCopyFn versionCopy = nullptr;
    std::string releaseText;
};

// The module that serves a procedure (PELTRAX -> ovrpeltr, KORVEL -> ovrkorvl).
std::optional<std::string> moduleForProcedure(std::string_view procedure);
bool isAllowedModule(std::string_view name);
// The procedure modules, in the order --version lists them.
std::vector<std::string> procedureModuleNames();
std::string moduleDirectory();
// For in-process tests only: serve modules from another directory (the
// program itself has no way to change the directory).
void setModuleDirectoryForTests(const std::string& dir);

// Loads (once) and checks an allow-listed module. Nothing and a reason in
// *error when it is missing or its records are not right.
const LoadedModule* loadModule(std::string_view name, std::string* error);

// The checks themselves, on a library at any path; the loader and the tests
// use it. The module's duz_main is called with the host object.
std::optional<LoadedModule> openModule(const std::string& path, std::string_view name,
                                       void* loadContext, std::string* error);

// The version record of a loaded module, as its texts.
std::string describeVersion(const LoadedModule& module);

}  // namespace host
