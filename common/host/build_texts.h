// Texts of the start-up records shared by both modules. The build passes the
// date, time and tree of the build (see procedure_module.cmake).
#pragma once

#include <cstdint>

#include "common/host/module_image.h"

#ifndef OVR_BUILD_EPOCH
#define OVR_BUILD_EPOCH 0ull
#define OVR_BUILD_DATE "Jan 01 1970"
#define OVR_BUILD_DATE_TIME "Thu Jan 01 00:00:00 UTC 1970"
#define OVR_BUILD_TREE ":"
#define OVR_BUILD_PLATFORM "unknown"
#endif

namespace build_texts {

inline constexpr char kRelease[] = "1.0";
inline constexpr char kReleaseStamp[] = "OVR 1.0";
inline constexpr char kFullReleaseStamp[] = "OVR 1.0 mixed-model procedures";
inline constexpr char kFamily[] = "vell";
inline constexpr char kFamilyCopy[] = "vell";
inline constexpr char kHotfixSlot[] =
    "OVR_VERSION_HOTFIX_NUMBER=                                       ";
inline constexpr char kImageDescription[] =
    "OVR_IMAGE_DESCRIPTION_ID=                                        ";
inline constexpr char kBuildDate[] = OVR_BUILD_DATE;
inline constexpr char kBuildDateTime[] = OVR_BUILD_DATE_TIME;
inline constexpr char kBuildTree[] = OVR_BUILD_TREE;
inline constexpr char kPlatform[] = OVR_BUILD_PLATFORM;
inline constexpr uint64_t kBuildTime = OVR_BUILD_EPOCH;

// The version record of a module built with these texts; `stamp`,
// `stamp_short` and `stamp_platform` are the module's own.
constexpr VersionRecord module_version(const char* stamp, const char* stamp_short,
                                       const char* stamp_platform) {
    return module_image::make_version({
        kFullReleaseStamp,
        kBuildTree,
        kBuildTime,
        kFamily,
        kFamilyCopy,
        stamp,
        stamp_short,
        stamp_platform,
        kHotfixSlot,
        kImageDescription,
        kPlatform,
        kBuildDateTime,
    });
}

static_assert(sizeof(kHotfixSlot) - 1 == 65);
static_assert(sizeof(kImageDescription) - 1 == 65);

}  // namespace build_texts
