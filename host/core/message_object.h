// The kernel's message object: messages by their full 32-bit number and
// formatted lines, each written to the log at its level (1 and 2 as notes,
// 3 as a warning, 4 as an error). A message's number holds its catalogue in
// the high half and the message in the low half; its text comes from the
// host's catalogues.
#pragma once

#include <cstdint>

namespace host {

void* messageObject();

// The catalogue and the message of a full message number.
inline int messageCatalogueOf(uint32_t number) { return static_cast<int>(number >> 16); }
inline int messageNumberOf(uint32_t number) { return static_cast<int>(number & 0xFFFFu); }

}  // namespace host
