// Catalogue texts the optimiser bridge issues itself (host/messages/cat0856-nlo.msg).
#pragma once

#include <cstdint>

inline constexpr int32_t kNloCatalogue = 856;
// A technique code that names no technique: QUANEW runs instead (argument: the code).
inline constexpr int32_t kNloMsgUnknownTechnique = 301;
