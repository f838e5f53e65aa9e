// A stand-in procedure module for the host's tests. It carries the three
// start-up records and reaches the host only through the service tables of
// the host object, as a real module's stubs do. Compile definitions make
// the faulty variants: FIXTURE_BAD_TAG, FIXTURE_BAD_MAGIC, FIXTURE_NO_EXPORT,
// FIXTURE_NAME.
//
// Its main entry logs a line, registers a termination callback that logs
// once, and ends the step with the macro variable FIXTURE_STATUS (0 when
// unset); FIXTURE_RETURN=1 makes it return instead.
#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "common/host/abi/host_abi.h"

#ifndef FIXTURE_NAME
#define FIXTURE_NAME "ovrkorvl"
#endif

namespace {

HostObject* g_object = nullptr;

template <class Fn>
Fn* entry(int ext, int slot) {
    g_object->extension_used[ext] = 1;
    return reinterpret_cast<Fn*>(g_object->service_tables[ext]->slot[slot]);
}

void logLine(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    entry<hostLogPrintf_t>(hostLogPrintf_ext, hostLogPrintf_slot)(fmt, ap);
    va_end(ap);
}

double macro(const char* name) {
    double v = 0;
    void* ctx = entry<hostGetSymbolContext_t>(hostGetSymbolContext_ext, hostGetSymbolContext_slot)(
        nullptr, 0);
    if (entry<hostGetMacroVar_t>(hostGetMacroVar_ext, hostGetMacroVar_slot)(
            ctx, name, static_cast<int32_t>(std::strlen(name)), &v, 78, 0) < 0)
        return 0;
    return v;
}

void onTermination(void*, int64_t status, int64_t, int64_t) {
    logLine("fixture termination status %d", static_cast<int32_t>(status));
}

void fixtureMain(void*, void*, int64_t, int64_t) {
    logLine("fixture main ran");
    entry<hostSetTerminationCallback_t>(hostSetTerminationCallback_ext,
                                        hostSetTerminationCallback_slot)(&onTermination, 0);
    if (macro("FIXTURE_RETURN") == 1) return;
    entry<hostExitStep_t>(hostExitStep_ext, hostExitStep_slot)(
        static_cast<int32_t>(macro("FIXTURE_STATUS")), 0);
}

int32_t callbackOne() { return 1; }

extern const ModuleEntryTable kEntry;
const ModuleEntryTable kEntry = {
    kEntryWord0,
    kEntryWord4,
    kEntryWord8,
    {FIXTURE_NAME[0], FIXTURE_NAME[1], FIXTURE_NAME[2], FIXTURE_NAME[3], FIXTURE_NAME[4],
     FIXTURE_NAME[5], FIXTURE_NAME[6], FIXTURE_NAME[7]},
    0,
    &fixtureMain,
    kEntryWord32,
    kEntryWord36,
    1,
    kEntryWord44,
    &callbackOne,
    &callbackOne,
    &callbackOne,
    kEntryWord72,
    0};
const ModuleEntryTable* const kEntryPointer = &kEntry;

#ifdef FIXTURE_BAD_TAG
constexpr char kTag[24] = "OVR_Image_Informatio?";
#else
constexpr char kTag[24] = "OVR_Image_Information=";
#endif
#ifdef FIXTURE_BAD_MAGIC
constexpr uint32_t kMagic = 0xB0BDEBEE;
#else
constexpr uint32_t kMagic = kImageMagic;
#endif

const ImageInformation kImage = {
    {kTag[0],  kTag[1],  kTag[2],  kTag[3],  kTag[4],  kTag[5],  kTag[6],  kTag[7],
     kTag[8],  kTag[9],  kTag[10], kTag[11], kTag[12], kTag[13], kTag[14], kTag[15],
     kTag[16], kTag[17], kTag[18], kTag[19], kTag[20], kTag[21], 0,        0},
    kMagic,
    kImageWord28,
    "1.0",
    "fixture",
    "Jan 01 2026",
    &kEntryPointer,
    "fixture",
    "001",
    &kEntry,
    0};

const char kRelease[] = "fixture release";
const char kEmpty[] = "";

}  // namespace

#ifndef FIXTURE_NO_EXPORT
extern "C" [[gnu::visibility("default")]] const ImageInformation* duz_main(HostObject* host,
                                                                           void*) {
    g_object = host;
    return &kImage;
}

extern "C" [[gnu::visibility("default")]] int32_t qxvercn1(void* buffer) {
    const void* words[kVersionRecordBytes / 8] = {};
    words[0] = kRelease;
    for (int w : {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) words[w] = kEmpty;
    std::memcpy(buffer, words, kVersionRecordBytes);
    return 0;
}
#endif
