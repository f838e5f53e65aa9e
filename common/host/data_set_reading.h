// Reading an open data set observation by observation through the host's
// data-set service.
#pragma once

struct HostDataSet;

namespace ovr {

// The next observation of an open data set whose record is prepared for
// reading: through the data set's own reading routine (counted), or the
// host's request when the data set asks for that. On success the
// observation is current (`current_observation`); false at the end or when
// it cannot be read.
bool next_data_set_observation(HostDataSet* ds);

}  // namespace ovr
