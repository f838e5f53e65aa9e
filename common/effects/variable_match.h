// Whether a model variable and its namesake in another data set agree in type
// and format.
#pragma once

#include "common/effects/effect_messages.h"
#include "common/host/abi/records_data.h"

namespace ovr::effects {

inline constexpr int32_t kMsgFormatOnlyInOther = 288;
inline constexpr int32_t kMsgFormatsDiffer = 289;
inline constexpr int32_t kMsgTypesDiffer = 291;
inline constexpr int32_t kMsgFormatNotCarried = 292;
inline constexpr int32_t kStatusTypeMismatch = 1008;
// Length of the host's blank-padded format names.
inline constexpr int32_t kFormatNameLength = 32;

// 1008 after message 183/291 when the types differ; 4 after 183/288 (only o
// has a format) or 183/289 (the formats differ); 0 otherwise. When only m has
// a format and a data-set handle is given, o is given m's format; failing
// that, or without a handle, message 183/292 and 0.
int32_t check_variable_match(const HostVarDescriptor& m, HostVarDescriptor& o, HostDataSet* handle,
                             const MessageSink& messages);

}  // namespace ovr::effects
