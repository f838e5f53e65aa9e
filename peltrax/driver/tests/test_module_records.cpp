// The PELTRAX module as the host loads it: its exports and start-up records.
#define OVR_MODULE_CATALOGUE 839
#include "common/host/tests/loaded_module_checks.h"
