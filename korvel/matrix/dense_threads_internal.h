// What the threaded drivers of the dense side share: BLAS runs on one thread
// inside tile workers while a threaded run is on.
#pragma once

#include "common/numeric/blas_threads.h"

using OpenBlasSingleThread = ovr::numeric::BlasSingleThread;
