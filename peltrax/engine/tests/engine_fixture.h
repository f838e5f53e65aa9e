// A small dense model for the engine's tests: subjects given as X, Z and y,
// G of type VC, UN or CS, R = phi I or AR(1), V built explicitly. It stands
// in for the loader and the covariance structures through the callee table,
// and gives an independent reference of the criteria through LAPACK.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/thread_runner.h"
#include "peltrax/engine/tests/local_runner.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"

namespace peng_test {

enum GType { kGNone, kGVC, kGUN, kGCS, kGAR1 };  // AR(1): G_ab = s2 rho^|a-b|
enum RType { kRScaled, kRAR1 };

struct Subject {
    int n;
    std::vector<double> X, Z, y;  // by rows
};

struct DenseModel {
    int p = 0;
    int q = 0;
    GType g = kGNone;
    RType r = kRScaled;
    bool profiled = false;  // the residual scale is profiled out of theta
    std::vector<Subject> subjects;
    // A model whose R is block-diagonal within each subject: the row counts
    // of every subject's blocks (R's structure within each), loaded one block
    // at a time through the block callees. Empty: R over all the subject's
    // rows.
    std::vector<int> r_blocks;
    std::vector<double> theta;
    int g_params() const;
    int r_params() const;
    int params() const { return g_params() + r_params(); }
    // V of a subject and its derivatives (dense n x n).
    std::vector<double> v(const Subject& s) const;
    std::vector<double> dv(const Subject& s, int j) const;
    std::vector<double> d2v(const Subject& s, int j, int k, bool* any) const;
    int total_rows() const;
};

// A heap pool that counts its blocks and can be made to fail.
struct TestPool {
    HostPool base;
    int64_t live;
    int64_t fail_after;  // allocations still granted; negative: never fail
    std::vector<void*>* blocks;  // what is not given back, freed with the pool
    uint8_t dirty;               // blocks not asked to be zeroed come filled with dirty_byte
    uint8_t dirty_byte;
    int64_t refuse_above = -1;  // a block of more bytes is refused (negative: none)
    int64_t largest_asked = 0;  // the most bytes asked for at once
    ~TestPool();
};
HostPool* make_pool(TestPool* p);

struct Message {
    int32_t number;
    int32_t value;
    std::string text;
};

// The fit context around a dense model, with every store the engine needs.
// The memory the fixture's environments report, in kilobytes (a gigabyte
// unless a test sets less).
extern int32_t g_memory_kb;

struct EngineEnv {
    explicit EngineEnv(DenseModel m, bool restricted);
    ~EngineEnv();
    EngineEnv(const EngineEnv&) = delete;
    EngineEnv& operator=(const EngineEnv&) = delete;

    // Moves the parameters to theta (the optimisation state's params).
    void set_theta(const std::vector<double>& t);
    // -2 log likelihood from the engine's terms (0 status expected).
    double criterion();
    int32_t objective_status();
    std::vector<double> gradient(int32_t* status = nullptr);
    std::vector<double> hessian(int32_t* status = nullptr);  // packed

    DenseModel model;
    TestPool pool{};
    ovr::peltrax::PelFitContext ctx{};
    ovr::peltrax::LinearFitTerms terms{};
    ovr::peltrax::OptimState optim{};
    ovr::peltrax::EngineSubject subject{};
    ovr::peltrax::EngineCallees calls{};
    std::vector<ovr::peltrax::CovParmEntry> entries;
    std::vector<double> xy_store, xy_swept, objective_params, params, grad, hess;
    std::vector<double> s_trace, s_quad, s_reml, g_store, h_trace, h_quad, h_reml, h_store;
    std::vector<double> v_inverse;
    std::vector<Message> messages;
    std::string label;
    int32_t current = -1;
    int32_t block = -1;       // the block of r_blocks loaded, -1 the whole subject
    bool fail_v = false;      // every V counts as not positive definite
    int fail_subject = -1;    // only this subject's V fails
};

// Independent reference: -2 log (restricted) likelihood by dense LAPACK
// Cholesky of the whole V (profiled form when the model is profiled).
double reference_criterion(const DenseModel& m, bool restricted);

// Models of the tests.
DenseModel small_model(GType g, RType r, int q, uint32_t seed);
DenseModel sleep_model(const std::string& dir);

// The chunks of a threaded pass.
struct Chunks {
    explicit Chunks(int32_t count, int32_t per_chunk) : chunks(size_t(count)), ptrs(size_t(count)) {
        set.chunk_count = count;
        set.chunks = chunks.data();
        set.chunk_ptrs = ptrs.data();
        set.records_per_chunk_option = per_chunk;
    }
    std::vector<ovr::peltrax::ObsChunk> chunks;
    std::vector<void*> ptrs;
    ovr::peltrax::ObsChunkSet set{};
};

}  // namespace peng_test
