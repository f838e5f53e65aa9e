// The chi-bar-square test of LSMESTIMATE: the statistic of estimates against
// an alternative restricted to a box, and its p-value by simulation under the
// null, the constrained minimisations done by the host's optimiser extension
// qxznlo. Every random number is drawn in the calling thread, so the p-value
// does not depend on the number of threads.
#pragma once

#include <cstdint>

namespace ovr::lsmeans {

struct ChibarRequest {
    const double* estimates = nullptr;   // y, k doubles
    const double* covariance = nullptr;  // V, packed lower triangle by rows
    const double* lower = nullptr;       // null: all 0
    const double* upper = nullptr;       // null: all the largest double
    double tolerance = 0;                // below 1.491668147e-154: 1.110223024625157e-12
    double alpha = 0.05;                 // missing or outside (0,1): 0.05
    double epsilon = 0.01;               // missing or not above 0: 0.01
    double accuracy = 0.005;             // missing or not above 0: 0.005
    double statistic = 0;                // out
    double p_value = 0;                  // out
    double seconds = 0;                  // out: wall time of the sampling
    double samples = 0;                  // out: samples counted
    double sample_size = 0;              // above 0: the number of samples to draw
    int32_t seed = 0;                    // in and out: 0 automatic; the next seed on return
    int32_t dimension = 0;               // k
    int32_t threads = 0;                 // below 1: 1
    void* context = nullptr;             // the run's working record while it runs
};

// 0 statistic and p-value computed; 1 the statistic could not be computed,
// the sampling could not start or no sample was counted (p-value missing); 2
// the request or the set-up is unusable (both missing). The seed written back
// is always a valid next seed (1 .. 2^31 - 1) once the stream was made.
// 3: the generator gave no usable normal deviates before every sample was
// drawn (both missing: a p-value of fewer samples than asked is not one).
int simulate_lsmestimate_p(ChibarRequest* request);

// The number of samples the defaults ask for: (sqrt(a(1-a)) z / acc)^2 - 2,
// z the normal quantile of 1 - eps/2.
double chibar_sample_size(double alpha, double epsilon, double accuracy);

}  // namespace ovr::lsmeans
