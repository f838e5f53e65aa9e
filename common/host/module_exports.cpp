// The two exports of a procedure module. Everything else in the module is hidden.
#include <cstring>

#include "common/host/host_context.h"
#include "common/host/module_image.h"

#define OVR_EXPORT __attribute__((visibility("default")))

// Called once by the host after loading: binds the module to its host and answers
// with the image information record.
extern "C" OVR_EXPORT const ImageInformation* duz_main(HostObject* host, void* load_context) {
    bind_host(host, load_context);
    return &g_module_image;
}

// Copies the 208-byte version record into the caller's buffer. Needs no binding.
extern "C" OVR_EXPORT int32_t qxvercn1(void* buffer) {
    std::memcpy(buffer, &g_module_version, sizeof g_module_version);
    return 0;
}

extern "C" int32_t entry_callback_first() { return 1; }

extern "C" int32_t entry_callback_third() { return 1; }
