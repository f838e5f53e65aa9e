// Requests on a data set through its request block: next observation
// (within the current BY group), observation number, rewind.
#pragma once

#include <cstdint>

#include "common/host/abi/records_data.h"

namespace host::data {

// The data set's own routine and the body of hostDataSetRequest. Code 11:
// the next observation, or a null observation pointer at the end of the group
// (result 0 either way). Code 7: the current observation's number. Code 1:
// rewind to the group's start. Non-zero for a bad block or code.
int32_t data_request(HostDataRequest* block);
// The same, answering non-zero when code 11 finds no further observation.
int32_t data_request_strict(HostDataRequest* block);
// hostCompleteRead: records the status; always 0.
int32_t complete_request(HostDataRequest* block, int32_t status, int32_t kind);

}  // namespace host::data
