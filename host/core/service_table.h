// The service tables of the host object: one HostServiceTable per extension
// of the service list, every entry filled at start-up from the list.
#pragma once

#include "common/host/abi/host_abi.h"

namespace host {

// The array indexed by extension number (null where no service exists).
HostServiceTable** serviceTables();
// The extension-used bytes that the module stubs set.
uint8_t* extensionUsed();

// Replaces one entry (the test kit's spy wraps entries this way); returns the
// previous entry.
void* replaceServiceEntry(int extension, int slot, void* entry);
void* serviceEntry(int extension, int slot);

}  // namespace host
