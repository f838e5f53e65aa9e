// Shared pieces of the covariance tests: a heap-backed pool that can be made
// to fail, a covariance context whose stop throws the status, records.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/cov_workspace.h"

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
    std::vector<void*>* blocks;  // what is not given back, freed with the pool
};
TestPool make_pool();

struct CovEnv {
    CovEnv();
    ~CovEnv();
    CovEnv(const CovEnv&) = delete;
    CovEnv& operator=(const CovEnv&) = delete;
    TestPool pool;
    std::vector<double> powa = std::vector<double>(8);
    ovr::peltrax::PelCovContext ctx{};
};

ovr::peltrax::RandomEffectRecord make_record(int32_t type, int32_t n, int32_t band = 0,
                                             bool has_variance = false);

// A model and one loaded subject held in vectors, bound into the context.
struct Model {
    Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
    CovEnv env;
    std::vector<ovr::peltrax::RandomEffectRecord> records;
    std::vector<std::vector<double>> stores;  // primary, secondary per G record
    std::vector<double> params;
    std::vector<double> scales;
    std::vector<std::vector<double>> z;  // per G block
    std::vector<char> mask;
    int32_t q = 0;
    bool has_subject = false;

    ovr::peltrax::PelCovContext& ctx() { return env.ctx; }
    // Adds a G-side statement of one record; returns its index.
    int add_g(ovr::peltrax::RandomEffectRecord r) {
        r.closes_statement = 1;
        r.opens_statement = 1;
        const int64_t h = r.store_order;
        const int64_t size = r.diagonal ? h : h * (h + 1) / 2;
        stores.emplace_back(size);
        stores.emplace_back(size);
        records.push_back(r);
        q += r.store_order;
        return static_cast<int>(records.size()) - 1;
    }
    void add_r(ovr::peltrax::RandomEffectRecord r) {
        r.closes_statement = 1;
        r.opens_statement = 1;
        r.r_side = 1;
        records.push_back(r);
        env.ctx.r_side = 1;
    }
    void bind(int32_t n) {
        size_t s = 0;
        for (ovr::peltrax::RandomEffectRecord& r : records) {
            if (r.r_side) continue;
            r.g_primary = stores[s].data();
            r.g_secondary = stores[s + 1].data();
            s += 2;
        }
        ovr::peltrax::PelCovContext& c = env.ctx;
        c.records = records.data();
        c.record_count = static_cast<int32_t>(records.size());
        c.params = params.data();
        c.q = q;
        mask.assign(q > 0 ? q : 1, '0');
        c.pivot_mask = mask.data();
        c.largest_subject = n;
        c.subject_obs_count = n;
        c.row_pseudo_scale = scales.data();
        c.scale = 1.0;
        c.has_subject_effect = has_subject ? 1 : 0;
        ovr::peltrax::cov_workspace_create(&c);
        for (int32_t b = 0; b < c.ws->block_count; ++b) c.ws->z_block[b] = z[b].data();
    }
};

inline std::vector<double> unpack(const double* p, int n) {
    std::vector<double> d(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) d[i * n + j] = d[j * n + i] = p[i * (i + 1) / 2 + j];
    return d;
}

// A G-side VC statement of two effects with 2 and 3 levels and the
// variances (4, 9).
inline void add_vc_two_effects(Model& m) {
    ovr::peltrax::RandomEffectRecord r = make_record(ovr::peltrax::kCovVC, 5);
    r.diagonal = 1;
    r.store_order = r.struct_order = 5;
    r.group_count = 1;
    r.param_count = 2;
    r.replicates_none = 1;
    static const int32_t rows[] = {2, 5};
    r.vc_rows = rows;
    m.add_g(r);
    m.params = {4, 9};
    m.z = {std::vector<double>(5)};
}

inline bool near(double x, double y, double rel, double abs_tol) {
    return std::fabs(x - y) <= abs_tol + rel * std::fabs(y);
}

}  // namespace pcov_test
