// Test support of the posterior sampler: CSV reference files, the
// Kolmogorov-Smirnov distance, and a balanced one-way random-effects model
// whose restricted likelihood and Hessian are computed in closed form.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/prior/kor_posterior.h"
#include "korvel/prior/tests/ks_distance.h"

namespace prior_test {

// Rows of a CSV file as text fields (quotes dropped).
inline std::vector<std::vector<std::string>> read_csv(const std::string& name) {
    std::ifstream in(std::string(OVR_PRIOR_DATA_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::string cell;
        std::stringstream ss(line);
        while (std::getline(ss, cell, ',')) {
            cell.erase(std::remove(cell.begin(), cell.end(), '"'), cell.end());
            f.push_back(cell);
        }
        rows.push_back(f);
    }
    return rows;
}

// Column two of a (name, value) file by name.
inline std::map<std::string, double> named_values(const std::string& name) {
    std::map<std::string, double> m;
    for (const auto& r : read_csv(name)) m[r[0]] = std::stod(r[1]);
    return m;
}

// Balanced one-way model y_ij = mu + u_i + e_ij, a groups of size m:
// -2 REML = (a-1) log L + a(m-1) log se + log N + SSB/L + SSW/se + (N-1) log 2pi,
// L = se + m su.
struct OneWay {
    double a = 8, m = 5, ssb = 0, ssw = 0;
    double objective(const double* th) const {
        const double su = th[0], se = th[1], lam = se + m * su;
        if (!(se > 0) || !(lam > 0)) return kKorLargest;
        return (a - 1) * std::log(lam) + a * (m - 1) * std::log(se) + std::log(a * m) + ssb / lam + ssw / se +
               (a * m - 1) * 1.8378770664093453;
    }
    void hessian(const double* th, double* h) const {
        const double su = th[0], se = th[1], lam = se + m * su;
        const double d = -(a - 1) / (lam * lam) + 2 * ssb / (lam * lam * lam);
        h[0] = m * m * d;
        h[1] = m * d;
        h[2] = d - a * (m - 1) / (se * se) + 2 * ssw / (se * se * se);
    }
    // The expected Hessian: ssb and ssw replaced by their expectations
    // (a - 1) lam and a (m - 1) se.
    void expected(const double* th, double* h) const {
        const double su = th[0], se = th[1], lam = se + m * su;
        const double d = (a - 1) / (lam * lam);
        h[0] = m * m * d;
        h[1] = m * d;
        h[2] = d + a * (m - 1) / (se * se);
    }
    static double cb_objective(void* c, const double* th) { return static_cast<OneWay*>(c)->objective(th); }
    static int32_t cb_expected(void* c, const double* th, double* h) {
        static_cast<OneWay*>(c)->expected(th, h);
        return 0;
    }
    static int32_t cb_hessian(void* c, const double* th, double* h) {
        static_cast<OneWay*>(c)->hessian(th, h);
        return 0;
    }
    // The target at the estimates (asymptotic covariance 2 H^-1).
    KorPosteriorTarget target(double est_su, double est_se) {
        KorPosteriorTarget t;
        t.context = this;
        t.n = 2;
        t.neg2_loglik = &cb_objective;
        t.objective_hessian = &cb_hessian;
        t.expected_hessian = &cb_expected;
        t.estimates = {est_su, est_se};
        t.lower = {0, 1e-12};
        t.upper = {kKorLargest, kKorLargest};
        double h[3];
        const double th[2] = {est_su, est_se};
        hessian(th, h);
        const double det = h[0] * h[2] - h[1] * h[1];
        t.asymptotic_cov = {2 * h[2] / det, -2 * h[1] / det, 2 * h[0] / det};
        t.held = {0, 0};
        t.kind = {kKorParamVariance, kKorParamVariance};
        t.un_order = {0, 0};
        t.observation_count = int32_t(a * m - 1);
        return t;
    }
};

// A posterior that is exactly inverted Wishart over one UN block of order 2
// (nu = 9, Psi below): the fitted base recovers it and its draws have the
// known mean Psi / (nu - p - 1).
struct WishartPosterior {
    KorPriorSpec spec;
    WishartPosterior() {
        const double psi[3] = {4, 1, 3};
        spec.items = {kor_wishart_item(2, 9, psi)};
        kor_density_layout(&spec);
        kor_density_constants(&spec, 1e-12);
    }
    // One UN block at the mode Psi / (nu + p + 1), on the identity transformation.
    KorPosteriorTarget target() {
        KorPosteriorTarget tg;
        tg.context = this;
        tg.n = 3;
        tg.neg2_loglik = &objective;
        tg.estimates = {4.0 / 12, 1.0 / 12, 3.0 / 12};
        tg.lower = {1e-12, -kKorLargest, 1e-12};
        tg.upper = {kKorLargest, kKorLargest, kKorLargest};
        tg.asymptotic_cov = {0.01, 0, 0.01, 0, 0, 0.01};
        tg.held = {0, 0, 0};
        tg.kind = {kKorParamUnstructured, kKorParamUnstructured, kKorParamUnstructured};
        tg.un_order = {2, 0, 0};
        tg.random_columns = false;
        tg.observation_count = 50;
        return tg;
    }
    static double objective(void* c, const double* th) {
        if (!(th[0] > 0 && th[2] > 0 && th[0] * th[2] - th[1] * th[1] > 0)) return kKorLargest;
        return -2 * kor_log_density(&static_cast<WishartPosterior*>(c)->spec, th, 0, 1e-12);
    }
};

// Rows written by the sampler.
struct Capture {
    std::vector<std::vector<double>> rows, search, grid;
    std::vector<int32_t> messages;
    static void message(void* c, int32_t number, const char*, double, double) {
        static_cast<Capture*>(c)->messages.push_back(number);
    }
    static void row(void* c, const double* v, int32_t count) {
        static_cast<Capture*>(c)->rows.emplace_back(v, v + count);
    }
    static void grid_row(void* c, bool, const double* v) {
        auto* s = static_cast<Capture*>(c);
        s->grid.emplace_back(v, v + 5);
    }
    KorPosteriorReport report() {
        KorPosteriorReport r;
        r.context = this;
        r.message = &message;
        r.sample_row = &row;
        r.grid_row = &grid_row;
        return r;
    }
    bool said(int32_t number) const {
        return std::find(messages.begin(), messages.end(), number) != messages.end();
    }
};

}  // namespace prior_test
