// The KORVEL module as the host loads it: its exports and start-up records.
#define OVR_MODULE_CATALOGUE 337
#include "common/host/tests/loaded_module_checks.h"
