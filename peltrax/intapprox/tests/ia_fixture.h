// Models for the integral-approximation tests: observations held in vectors
// and served through the subject loader's entry, a fit context with its
// records sized for them, and evaluation helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peltrax/records/fit_context.h"

namespace iatest {

using ovr::peltrax::PelFitContext;

struct Model {
    int32_t dist = 2;
    int32_t link = 4;
    int32_t p = 1;                 // fixed-effects columns
    int32_t q = 1;                 // random effects per subject
    bool unstructured = false;     // one UN block of order q, else VC per effect
    std::vector<int32_t> counts;   // observations per subject
    std::vector<double> x, z;      // rows of p and q values
    std::vector<double> y, trials;
    // Level weights of adaptive quadrature (empty: none): per observation
    // the multiplier of its log likelihood, per subject its term's weight.
    std::vector<double> obs_weight, subject_weight;
    // A nominal response (generalized logits): `categories` non-reference
    // categories, the reference one `reference` (y the category index); the
    // p columns are each design column once per non-reference category (c
    // categories + m). `stride` per random-effect column: the distance to
    // the same column of the next category (0 a column the categories share).
    int32_t categories = 0;
    int32_t reference = 0;
    std::vector<int32_t> stride;
    int32_t g_params() const { return unstructured ? q * (q + 1) / 2 : 1; }
    bool has_scale() const { return dist == 1; }
    int32_t npar() const { return p + g_params() + (has_scale() ? 1 : 0); }
};

// Reads a CSV of named numeric columns (quotes stripped).
std::vector<std::vector<std::string>> read_csv(const std::string& path);
// cbpp: incidence / size ~ period (4 levels) + random herd.
Model cbpp_model();
// A binary or Poisson data set written by the reference script: y, x by subject s.
Model csv_model(const std::string& path, int32_t dist, int32_t link, bool random_slope);
// The binary random-intercept and Poisson random-intercept-and-slope sets.
Model binary_model();
Model poisson_slope_model();
// A normal response with a random intercept and slope (simulated here).
Model normal_model();
// A Poisson response with a random intercept, slope and quadratic term (UN
// G of order 3; simulated here).
Model poisson_quadratic_model();
// Three nominal categories with an intercept per non-reference category and
// subject (UN G of order 2), with `shared` also a slope both categories
// share (order 3); the reference category first or last (simulated here).
Model nominal_model(bool shared, int32_t reference);

// Serves `m` and the VC or UN G of the context's records through the entry
// table (the host's files stay); null restores the bound table.
void install(const Model* m);
// The fit context: method 0 or 6 (with n quadrature points).
PelFitContext* make_context(const Model& m, int32_t method, int32_t points);
// One request at `params`: the status; the objective in *objective and the
// gradient (request 2) in *gradient.
int32_t evaluate(PelFitContext* ctx, const std::vector<double>& params, int32_t request,
                 double* objective, std::vector<double>* gradient = nullptr);
// Observations loaded since install.
int64_t loads();
// Reference value `case` with k points from reference/intapprox_refs.csv.
double reference(const std::string& name, int32_t k);

}  // namespace iatest
