// The binary contract between the procedure modules and their host: every record
// the two sides exchange and the type of every host service. Both sides include
// this header; neither includes the other's sources.
#pragma once

#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/records_core.h"
#include "common/host/abi/records_data.h"
#include "common/host/abi/records_output.h"
#include "common/host/abi/records_parser.h"
#include "common/host/abi/records_program.h"
#include "common/host/abi/service_types.h"
#include "common/host/abi/sweep_extension.h"
#include "common/host/abi/lsmeans_sim_extension.h"
#include "common/host/abi/optimizer_extension.h"
#include "common/host/abi/thread_objects.h"
#include "common/host/abi/tree_objects.h"
#include "common/host/abi/utility_file.h"
#include "common/host/abi/format_objects.h"
#include "common/host/abi/optimizer_bridge.h"
