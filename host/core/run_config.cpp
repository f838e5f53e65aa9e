/*
 * Keeps the process's single settings object, built on first use.
 */
#include "host/core/run_config.h"

namespace host {

RunConfig& runConfig() {
    static RunConfig config;
    return config;
}

}  // namespace host
