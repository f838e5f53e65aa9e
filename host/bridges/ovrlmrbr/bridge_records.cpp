// The start-up records of the item-store bridge module.
#include "common/host/abi/service_stubs.h"
#include "common/host/build_texts.h"
#include "common/host/module_image.h"
#include "host/bridges/ovrlmrbr/item_store_bridge.h"

namespace {

constexpr char kModuleName[] = "ovrlmrbr";
constexpr char kNotice[] = "Item-store bridge of the ovr project.";
constexpr char kStamp[] = "ovrlmrbr 1.0";
constexpr char kStampShort[] = "lmr-1.0";
constexpr char kStampPlatform[] = "lmr-1.0-build";
constexpr uint32_t kStampSalt = 0x4c4d5242u;

}  // namespace

// The main entry of a bridge's table is its interface entry: the procedure
// calls it with (bridge, &scratch) and reads its 32-bit result.
const ModuleEntryTable g_module_entry_table = module_image::make_entry_table(
    kModuleName, reinterpret_cast<ProcedureMainFn>(reinterpret_cast<void (*)()>(&item_store_bridge_entry)), static_cast<uint32_t>(build_texts::kBuildTime) ^ kStampSalt,
    hostEntryCallback);

constinit const ImageInformation g_module_image = module_image::make_image(
    g_module_image, &g_module_entry_table,
    {build_texts::kRelease, build_texts::kReleaseStamp, build_texts::kBuildDate, kNotice});

constinit const VersionRecord g_module_version =
    build_texts::module_version(kStamp, kStampShort, kStampPlatform);
