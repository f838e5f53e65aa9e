// The start-up records of the KORVEL module.
#include "common/host/abi/service_stubs.h"
#include "common/host/build_texts.h"
#include "common/host/module_image.h"
#include "korvel/driver/korvel_main.h"

namespace {

// Defines the constant records that describe the module to the host: the entry table names
// korvel_main and the host's callback, the image record points to that table, and the version
// record carries the stamps.
constexpr char kModuleName[] = "ovrkorvl";
constexpr char kNotice[] = "KORVEL procedure module of the ovr project.";
constexpr char kStamp[] = "ovrkorvl 1.0";
constexpr char kStampShort[] = "kor-1.0";
constexpr char kStampPlatform[] = "kor-1.0-build";
constexpr uint32_t kStampSalt = 0x4b4f5256u;

}  // namespace

// constinit has the table finished at compile time; the build time is cut to 32 bits before the
// salt is mixed in.
constinit const ModuleEntryTable g_module_entry_table = module_image::make_entry_table(
    kModuleName, korvel_main, static_cast<uint32_t>(build_texts::kBuildTime) ^ kStampSalt,
    hostEntryCallback);

constinit const ImageInformation g_module_image = module_image::make_image(
    g_module_image, &g_module_entry_table,
    {build_texts::kRelease, build_texts::kReleaseStamp, build_texts::kBuildDate, kNotice});

constinit const VersionRecord g_module_version =
    build_texts::module_version(kStamp, kStampShort, kStampPlatform);
