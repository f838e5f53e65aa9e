// The KORVEL module as the host loads it: its exports and start-up records.
#define OVR_MODULE_CATALOGUE 337
#define OVR_MODULE_RUNS 1
#include "common/host/tests/loaded_module_checks.h"
