// Host status words and step statuses.
#pragma once

#include <cstdint>

// A 32-bit host status word: negative is failure; bits 11-21 are the class and
// bits 0-10 the code.
using HostStatus = int32_t;

inline constexpr uint32_t kHostStatusClassMask = 0x3ff800;
inline constexpr uint32_t kHostStatusCodeMask = 0x7ff;
// The one failure callers tolerate: class 0x1f800 with code 0x35.
inline constexpr uint32_t kHostStatusToleratedClass = 0x1f800;
inline constexpr uint32_t kHostStatusToleratedCode = 0x35;

constexpr bool host_status_failed(HostStatus s) { return s < 0; }
constexpr uint32_t host_status_class(HostStatus s) {
    return static_cast<uint32_t>(s) & kHostStatusClassMask;
}
constexpr uint32_t host_status_code(HostStatus s) {
    return static_cast<uint32_t>(s) & kHostStatusCodeMask;
}
constexpr HostStatus make_host_status(uint32_t bits) { return static_cast<HostStatus>(bits); }

// Status words with a fixed meaning.
inline constexpr HostStatus kStatusNoMethod = make_host_status(0x80008001u);  // no class answers
inline constexpr HostStatus kStatusRouteRefused = make_host_status(0x80000805u);  // writer refused
inline constexpr HostStatus kStatusNoTask = make_host_status(0x803fc009u);  // nothing to wait on
inline constexpr HostStatus kStatusWaitInterrupted = make_host_status(0x803fc211u);
inline constexpr HostStatus kStatusFieldOverflow = make_host_status(0x8000200du);
inline constexpr HostStatus kStatusKeyAbsent = make_host_status(0x803fc26au);  // name/value store
inline constexpr HostStatus kStatusKeyWrongType =
    make_host_status(0x803fc264u);  // name/value store
// A utility-file creation succeeded when (status & mask) == value.
inline constexpr uint32_t kUtilCreateOkMask = 0x803FFFFFu;
inline constexpr uint32_t kUtilCreateOk = 0x1F822u;

// Step statuses: the argument of hostExitStep. The invocation keeps the highest.
inline constexpr int32_t kStepOk = 0;
inline constexpr int32_t kStepWarning = 4;
inline constexpr int32_t kStepHostRequestFailed = 120;
inline constexpr int32_t kStepError = 1012;
inline constexpr int32_t kStepNoMemory = 1016;
inline constexpr int32_t kStepDataPassFailed = 1020;
inline constexpr int32_t kStepSyntaxError = 2000;
inline constexpr int32_t kStepModelError = 3000;

// Message catalogues.
inline constexpr int32_t kCatalogueHost = 0;
inline constexpr int32_t kCataloguePeltrax = 839;
inline constexpr int32_t kCatalogueKorvel = 337;
inline constexpr int32_t kCatalogueShared172 = 172;
inline constexpr int32_t kCatalogueShared174 = 174;
inline constexpr int32_t kCatalogueShared183 = 183;
inline constexpr int32_t kCatalogueShared205 = 205;
inline constexpr int32_t kCatalogueShared210 = 210;
inline constexpr int32_t kCatalogueShared372 = 372;
inline constexpr int32_t kCatalogueShared505 = 505;
