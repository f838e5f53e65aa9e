/*
 * Answers requests on a data set by moving its row cursor and mirroring the outcome in the
 * handle's observation pointer and at-end flag. data_request picks the operation from the block's
 * code and leaves the result in the block's status; data_request_strict wraps it and turns the end
 * of a group into a non-zero result.
 */
#include "host/data/requests.h"

#include "host/data/data_set.h"

namespace host::data {

namespace {
constexpr int32_t kBadRequest = -1;
constexpr int32_t kEndOfGroup = 1;
}  // namespace

int32_t data_request(HostDataRequest* block) {
    if (!block) return kBadRequest;
    DataSet* ds = DataSet::from_handle(block->data_set);
    if (!ds) {
        block->status = kBadRequest;
        block->observation = nullptr;
        return kBadRequest;
    }
    int32_t rc = 0;
    switch (block->code) {
        case kHostRequestNext:
            if (ds->cursor.next_row()) {
                // The handle's own address serves as a non-null mark that a row is current; it
                // does not point to row data.
                ds->handle.current_observation = &ds->handle;
                ds->handle.flags &= uint8_t(~kHostDataSetAtEnd);
            } else {
                ds->handle.current_observation = nullptr;
                ds->handle.flags |= kHostDataSetAtEnd;
            }
            block->observation = ds->handle.current_observation;
            break;
        case kHostRequestObsNumber:
            if (!ds->cursor.has_current()) {
                rc = kBadRequest;
                break;
            }
            // Cursor rows count from 0 and observations from 1, so row 0 is reported as 1.
            block->observation_number = ds->cursor.row() + 1;
            if (block->buffer) *static_cast<double*>(block->buffer) = double(ds->cursor.row() + 1);
            break;
        case kHostRequestRewind:
            ds->cursor.rewind_group();
            ds->handle.current_observation = nullptr;
            // Clearing the flag lets a group that was read to its end be read again.
            ds->handle.flags &= uint8_t(~kHostDataSetAtEnd);
            block->observation = nullptr;
            break;
        default:
            rc = kBadRequest;
    }
    // A handle that reads another object's rows (a temporary data set) sees the same state.
    if (block->data_set != &ds->handle) {
        block->data_set->current_observation = ds->handle.current_observation;
        block->data_set->flags = ds->handle.flags;
    }
    block->status = rc;
    return rc;
}

int32_t data_request_strict(HostDataRequest* block) {
    const int32_t rc = data_request(block);
    if (rc != 0) return rc;
    // Only the return value tells the end of the group; the block's status stays 0.
    if (block->code == kHostRequestNext && !block->observation) return kEndOfGroup;
    return 0;
}

int32_t complete_request(HostDataRequest* block, int32_t status, int32_t) {
    if (block) block->status = status;
    return 0;
}

}  // namespace host::data
