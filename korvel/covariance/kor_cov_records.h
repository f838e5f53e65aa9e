// The records the covariance kernels read: the driver's fit context and
// covariance-structure record, and the caches of this folder.
#pragma once

#include "korvel/covariance/kor_cov_caches.h"
#include "korvel/records/kor_fit_context.h"
