/*
 * Advances a data set by one observation, either by a request to the host or by the data set's own
 * routine, whose count and current observation are then kept here.
 */
#include "common/host/data_set_reading.h"

#include <cstdint>

#include "common/host/abi/records_data.h"
#include "common/host/abi/service_stubs.h"

namespace ovr {

bool next_data_set_observation(HostDataSet* ds) {
    HostDataRequest block{};
    block.data_set = ds;
    block.code = kHostRequestNext;
    if (ds->flags & kHostDataSetHostRequests) {
        hostDataSetRequest(&block, ds);
        return block.observation != nullptr;
    }
    block.flags = kHostRequestCounted;
    // Without a reading routine the status is -1, which leads into the same completion branch as a
    // failed read.
    const int32_t status = ds->read_routine ? ds->read_routine(&block) : -1;
    if (status != 0 || block.observation == nullptr) {
        hostCompleteRead(&block, status, kHostCompleteRead);
        ds->current_observation = nullptr;
        return false;
    }
    ++ds->observations_read;
    ds->current_observation = block.observation;
    return true;
}

}  // namespace ovr
