// The output tables of an adjustment through the host's simulation extension:
// the step-down subsets (Subsets, SubsetSim) and the simulation report
// (SimDetails, SimResults) on a host output manager.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"

namespace ovr::lsmeans {

// What the report reads from the handle, fetched once by the caller.
struct SimReport {
    const SimOptions* options = nullptr;
    const SimSummary* summary = nullptr;
    double eps = 0.01;
    double acc = 0.005;
    double nsamples = 0;
    char sides = kSidesBoth;
    int32_t kind = 0;
    int32_t cvadjust = 0;
    int32_t ncompare = 0;
    int32_t exact = 0;
    int32_t status = 0;
};

// The Subsets table of the step-down subsets. Nothing without a manager.
void subsets_table(SimHandle* handle, const SimRequest& request, const SimSubsets& subsets,
                   OutputObject* manager);

// SimDetails and SimResults on the manager.
void sim_report_tables(const SimReport& report, OutputObject* manager);

}  // namespace ovr::lsmeans
