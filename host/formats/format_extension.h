// The format extension qxefmt of the host: format sessions, the prepared
// formats of data-set variables and the format handles that apply them. A
// handle formats with the same routines the data sets use for their own
// formatted values (host/data/formats.h), so both give the same text.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"

namespace host::formats {

// The extension object handed out by qxExtensionLoad("qxefmt").
void* createFormatExtension();
// The host object of hostExt0Slot412.
void* formatHostObject();

// Prepares the format of variable `number` of the data set: a new handle in
// the descriptor's format_handle, the prepared format's id in format_id.
// Returns the id, 0 when the data set or the variable is not known.
int64_t prepareVariableFormat(void* dataSet, int32_t number);
// Releases a prepared format by its id; false when the id is not known.
bool releasePreparedFormat(int64_t id);
// The blank-padded name (kHostFormatNameBytes) of a descriptor's format index,
// null for an index the host does not know.
const char* formatNameOfIndex(int32_t index);

// Prepared formats and handles still alive (tests).
int64_t livePreparedFormats();
int64_t liveFormatHandles();

}  // namespace host::formats
