// Routes the text output of a host writer object into the procedure's log.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"

// Installs a route on the writer, lets it deliver its output to the target and
// removes the route. Returns 0, or kStatusRouteRefused when the writer refuses.
int32_t route_message_text(void* target, void* writer, uint32_t flags);

// The route's callbacks (the host calls them while the writer delivers).
int32_t route_wide_text(MessageRouteRecord* route, const char16_t* text, int64_t length,
                        int32_t type);
int32_t route_byte_text(MessageRouteRecord* route, const char* bytes, int64_t length);

// Characters of UTF-16 text converted per chunk, the conversion buffer, and the
// piece size of byte text.
inline constexpr int64_t kRouteChunkChars = 8180;
inline constexpr int64_t kRouteConvertBytes = 16380;
inline constexpr int64_t kRouteBytePiece = 999;
// Output that ends with eight bytes of this value goes to hostExt39Slot105.
inline constexpr char kRouteMarkByte = 0x05;
inline constexpr int kRouteMarkLength = 8;
// Message types of the wide-text callback.
inline constexpr int32_t kRouteTypeNote = 2;
inline constexpr int32_t kRouteTypeWarning = 3;
