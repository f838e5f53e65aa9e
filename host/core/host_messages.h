// The host's own messages: catalogue 0, numbers from 9001 (texts in
// host/messages/cat0000.msg).
#pragma once

#include <cstdint>

namespace host {

inline constexpr int32_t kHostCatalogue = 0;
inline constexpr int32_t kMsgProcedureNotFound = 9001;  // s
inline constexpr int32_t kMsgModuleUnusable = 9002;     // s, s
inline constexpr int32_t kMsgProgramUnreadable = 9003;  // s, s
inline constexpr int32_t kMsgOptionRefused = 9004;      // s, s
inline constexpr int32_t kMsgStrayText = 9005;          // i, s
inline constexpr int32_t kMsgModuleLoaded = 9006;       // s, s
inline constexpr int32_t kMsgMainReturned = 9007;       // s
inline constexpr int32_t kMsgWorkerEnded = 9008;        // i
inline constexpr int32_t kMsgHostRequestStatus = 9009;  // i
inline constexpr int32_t kMsgServiceMissing = 9010;     // i, i, s
inline constexpr int32_t kMsgMacroEcho = 9011;          // s, s
inline constexpr int32_t kMsgInterrupted = 9020;        // none
inline constexpr int32_t kMsgRunInterrupted = 9021;     // none
inline constexpr int32_t kMsgOutOfMemory = 9022;        // none
inline constexpr int32_t kMsgOutOfMemoryRequest = 9023; // s
inline constexpr int32_t kMsgInterruptNotReached = 9024; // i
inline constexpr int32_t kMsgOutOfMemoryBuilding = 9025;  // s, s
inline constexpr int32_t kMsgOutOfMemoryBuildingOption = 9026;  // s, s, s
inline constexpr int32_t kMsgOutOfMemoryWhile = 9027;  // s
inline constexpr int32_t kMsgOutOfMemoryWhileOption = 9028;  // s, s
inline constexpr int32_t kMsgThreadNotStarted = 9029;  // s

}  // namespace host
