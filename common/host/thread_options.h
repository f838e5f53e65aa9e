// The settings that decide whether code runs threaded: the THREADS and CPUCOUNT
// system options and the "_testthread" macro variables that force a path in tests.
#pragma once

#include <cstdint>

// Reads THREADS (flag 1 when non-zero) and CPUCOUNT (truncated); a failed read is
// logged and ends the step with 1012.
void read_thread_options(uint8_t* threads, int32_t* cpu_count);

// -1 when not set, 0 to force the unthreaded path, 1 to force the threaded one:
// "_testthread", raised by "_testthread" followed by the key when one is given.
int32_t thread_test_switch(const char* key, int32_t key_length);

// The number of cores the host reports under "host.cpucorecount" ("host.cpucount"
// when that key is absent); 1 when neither gives a positive count.
int32_t host_core_count();
