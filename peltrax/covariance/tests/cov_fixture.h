// Shared pieces of the covariance tests: a heap-backed pool that can be made
// to fail, a covariance context whose stop throws the status, records.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "peltrax/covariance/cov_element.h"

namespace pcov_test {

struct Stopped : std::runtime_error {
    explicit Stopped(int32_t s) : std::runtime_error("stopped"), status(s) {}
    int32_t status;
};

// A pool over the heap; fail_after counts the allocations still granted
// (negative: never fail). live counts the blocks not given back.
struct TestPool {
    HostPool base;
    int64_t live;
    int64_t fail_after;
};
TestPool make_pool();

struct CovEnv {
    CovEnv();
    TestPool pool;
    std::vector<double> powa = std::vector<double>(8);
    ovr::peltrax::PelCovContext ctx{};
};

ovr::peltrax::RandomEffectRecord make_record(int32_t type, int32_t n, int32_t band = 0,
                                             bool has_variance = false);

inline bool near(double x, double y, double rel, double abs_tol) {
    return std::fabs(x - y) <= abs_tol + rel * std::fabs(y);
}

}  // namespace pcov_test
