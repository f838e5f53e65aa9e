// The start-up records of the optimiser bridge module. The entry table's main
// entry is the bridge's entry routine (OptimizerEntryFn); hosts hand it out
// untyped through hostModuleInterface.
#include "common/host/abi/service_stubs.h"
#include "common/host/build_texts.h"
#include "common/host/module_image.h"
#include "host/bridges/ovrnlobr/nlo_entry.h"

namespace {

constexpr char kModuleName[] = "ovrnlobr";
constexpr char kNotice[] = "Optimiser bridge module of the ovr project.";
constexpr char kStamp[] = "ovrnlobr 1.0";
constexpr char kStampShort[] = "nlo-1.0";
constexpr char kStampPlatform[] = "nlo-1.0-build";
constexpr uint32_t kStampSalt = 0x4e4c4f42u;

}  // namespace

// Dynamic initialisation: the entry routine's type differs from the procedure
// main's, so its address cannot be converted in a constant expression.
const ModuleEntryTable g_module_entry_table = module_image::make_entry_table(
    kModuleName, reinterpret_cast<ProcedureMainFn>(reinterpret_cast<void*>(&nlo_entry)),
    static_cast<uint32_t>(build_texts::kBuildTime) ^ kStampSalt, hostEntryCallback);

constinit const ImageInformation g_module_image = module_image::make_image(
    g_module_image, &g_module_entry_table,
    {build_texts::kRelease, build_texts::kReleaseStamp, build_texts::kBuildDate, kNotice});

constinit const VersionRecord g_module_version =
    build_texts::module_version(kStamp, kStampShort, kStampPlatform);
